// Ops of the backup sources: outside programs, Docker, the undo journal and its undo work, the
// staging area, the PostgreSQL dump and the system description. Errors are their sentences;
// paths are text. A release travels in its journal form ({"kind": ..., fields}).
#include <algorithm>

#include "host.hpp"
#include "settings/source.hpp"
#include "sources/docker.hpp"
#include "sources/postgres.hpp"
#include "sources/releases.hpp"
#include "sources/staging.hpp"
#include "sources/system_info.hpp"
#include "sources/undo.hpp"

namespace {
using namespace tuckvault::host;
using nlohmann::json;
namespace sources = tuckvault::sources;
namespace tjson = tuckvault::json;

std::vector<std::string> arg_strings(const json& args, std::string_view key) {
  if (!has_arg(args, key)) return {};
  const json& list = args.at(std::string(key));
  if (!list.is_array() ||
      !std::all_of(list.begin(), list.end(), [](const json& v) { return v.is_string(); }))
    throw BadArgs{"argument `" + std::string(key) + "` must be a list of text"};
  return list.get<std::vector<std::string>>();
}

template <class T>
T arg_record(const json& args, std::string_view key) {
  if (!has_arg(args, key)) throw BadArgs{"missing argument `" + std::string(key) + "`"};
  auto v = tjson::read_value<T>(args.at(std::string(key)));
  if (!v) throw BadArgs{"argument `" + std::string(key) + "`: " + v.error().message};
  return std::move(*v);
}

std::filesystem::path folder_arg(const json& args) {
  return has_arg(args, "folder") ? std::filesystem::path(arg_string(args, "folder"))
                                 : sources::config_folder();
}

std::filesystem::path root_arg(const json& args) {
  return has_arg(args, "root") ? std::filesystem::path(arg_string(args, "root"))
                               : sources::staging_root();
}

Reply void_reply(const tuckvault::util::Result<void>& r) {
  if (!r) return std::unexpected(r.error().text());
  return std::string("null");
}

std::string staged_json(const sources::StagedSource& s) {
  json owed = json::array();
  for (const auto& o : s.owed)
    owed.push_back({{"token", o.token}, {"release", json::parse(tjson::write_compact(o.release))}});
  return json{{"folder_to_back_up", s.folder_to_back_up.string()},
              {"owed", owed},
              {"notes", s.notes},
              {"recorded", s.recorded.has_value()}}
      .dump();
}

TUCKVAULT_HOST_OP("run_captured", [](const json& args) -> Reply {
  auto run = sources::ProgramRunner().run_captured(arg_string(args, "program"),
                                                   arg_strings(args, "arguments"));
  if (!run) return std::unexpected(run.error().text());
  return (
      json{{"stdout", run->stdout_text}, {"stderr", run->stderr_text}, {"success", run->success}}
          .dump());
});

TUCKVAULT_HOST_OP("run_to_file", [](const json& args) -> Reply {
  auto run = sources::ProgramRunner().run_to_file(
      arg_string(args, "program"), arg_strings(args, "arguments"), arg_string(args, "output"));
  if (!run) return std::unexpected(run.error().text());
  return (json{{"stderr", run->stderr_text},
               {"success", run->success},
               {"not_installed", run->not_installed}}
              .dump());
});

TUCKVAULT_HOST_OP("run_docker", [](const json& args) -> Reply {
  auto out = sources::run_docker(sources::ProgramRunner(), arg_strings(args, "arguments"));
  if (!out) return std::unexpected(out.error().text());
  return json_text(*out);
});

TUCKVAULT_HOST_OP("list_project_containers", [](const json& args) -> Reply {
  auto ids = sources::list_project_containers(sources::ProgramRunner(), arg_string(args, "project"),
                                              args.value("running_only", true));
  if (!ids) return std::unexpected(ids.error().text());
  return json_text(*ids);
});

TUCKVAULT_HOST_OP("unpause_containers", [](const json& args) -> Reply {
  return void_reply(
      sources::unpause_containers(sources::ProgramRunner(), arg_strings(args, "ids")));
});

TUCKVAULT_HOST_OP("check_docker_name", [](const json& args) -> Reply {
  return json_text(sources::check_docker_name(arg_string(args, "name")));
});

TUCKVAULT_HOST_OP("config_folder", [](const json&) -> Reply {
  return json_text(sources::config_folder().string());
});

TUCKVAULT_HOST_OP("read_release_ledger", [](const json& args) -> Reply {
  auto ledger = sources::read_release_ledger(folder_arg(args));
  if (!ledger) return std::unexpected(ledger.error().text());
  return tjson::write_compact(*ledger);
});

TUCKVAULT_HOST_OP("owe_release", [](const json& args) -> Reply {
  auto token = sources::owe_release(folder_arg(args), arg_string(args, "job_id"),
                                    arg_record<sources::Release>(args, "release"));
  if (!token) return std::unexpected(token.error().text());
  return json_text(*token);
});

TUCKVAULT_HOST_OP("settle_release", [](const json& args) -> Reply {
  return void_reply(sources::settle_release(folder_arg(args), arg_string(args, "token")));
});

TUCKVAULT_HOST_OP("describe_release", [](const json& args) -> Reply {
  return json_text(sources::describe_release(arg_record<sources::Release>(args, "release")));
});

TUCKVAULT_HOST_OP("carry_out_release", [](const json& args) -> Reply {
  return void_reply(sources::carry_out_release(arg_record<sources::Release>(args, "release")));
});

TUCKVAULT_HOST_OP("retry_owed_releases", [](const json&) -> Reply {
  sources::retry_owed_releases();
  return std::string("null");
});

TUCKVAULT_HOST_OP("staging_root",
                  [](const json&) -> Reply { return json_text(sources::staging_root().string()); });

TUCKVAULT_HOST_OP("staging_folder", [](const json& args) -> Reply {
  auto folder = sources::staging_folder(root_arg(args), arg_string(args, "job_id"),
                                        arg_string(args, "source_id"));
  if (!folder) return std::unexpected(folder.error().text());
  return json_text(folder->string());
});

TUCKVAULT_HOST_OP("reset_staging_folder", [](const json& args) -> Reply {
  return void_reply(sources::reset_staging_folder(arg_string(args, "folder")));
});

TUCKVAULT_HOST_OP("is_safe_id", [](const json& args) -> Reply {
  return json_text(sources::is_safe_id(arg_string(args, "id")));
});

TUCKVAULT_HOST_OP("dump_postgres", [](const json& args) -> Reply {
  auto source = arg_record<tuckvault::settings::Source>(args, "source");
  const auto* pg = std::get_if<tuckvault::settings::Postgres>(&source.kind);
  if (pg == nullptr) throw BadArgs{"argument `source` must be of kind postgres"};
  auto staged = sources::dump_postgres(sources::ProgramRunner(), arg_string(args, "job_id"), source,
                                       *pg, folder_arg(args), root_arg(args));
  if (!staged) return std::unexpected(staged.error().text());
  return staged_json(*staged);
});

TUCKVAULT_HOST_OP("write_down_system_setup", [](const json& args) -> Reply {
  auto source = arg_record<tuckvault::settings::Source>(args, "source");
  // "files": [[copy, source path], ...] in place of the fixed table, for tests.
  std::vector<sources::SetupFile> files = sources::setup_files();
  if (has_arg(args, "files")) {
    files.clear();
    for (const json& f : args.at("files")) files.push_back({f.at(0), f.at(1).get<std::string>()});
  }
  auto staged = sources::write_down_system_setup(
      sources::ProgramRunner(), arg_string(args, "job_id"), source, folder_arg(args),
      root_arg(args), sources::setup_commands(), files);
  if (!staged) return std::unexpected(staged.error().text());
  return staged_json(*staged);
});

}  // namespace
