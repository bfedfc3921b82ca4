// Ops of the backup sources: outside programs, Docker, the undo journal and its undo work, the
// staging area, the PostgreSQL dump and the system description. Errors are their sentences;
// paths are text. A release travels in its journal form ({"kind": ..., fields}).
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "host.hpp"
#include "settings/source.hpp"
#include "sources/docker.hpp"
#include "sources/postgres.hpp"
#include "sources/releases.hpp"
#include "sources/staging.hpp"
#include "sources/system_info.hpp"
#include "sources/undo.hpp"

namespace {
namespace TUCKVAULT_THIS_FILE {
using namespace tuckvault::host;
using nlohmann::json;
namespace sources = tuckvault::sources;
namespace tjson = tuckvault::json;

// The journal's folder and the staging root, when an op is not given them.
std::filesystem::path folder_or_default(const std::optional<std::string>& folder) {
  // Only an absent folder picks the default. An empty string counts as given and becomes an empty
  // path, so a caller who wants the default must leave the argument out.
  return folder ? std::filesystem::path(*folder) : sources::config_folder();
}

std::filesystem::path root_or_default(const std::optional<std::string>& root) {
  return root ? std::filesystem::path(*root) : sources::staging_root();
}

// Turns a call that yields nothing into a reply. Success is the JSON text null, written without
// quotes so that it parses as null and not as a string; failure carries the error's own sentence.
Reply void_reply(const tuckvault::util::Result<void>& r) {
  if (!r) return std::unexpected(r.error().text());
  return std::string("null");
}

// Shared by the ops that stage a source, so their replies have one shape. Here "recorded" tells
// only whether metadata was recorded, as true or false, and not what it holds.
std::string staged_json(const sources::StagedSource& s) {
  json owed = json::array();
  // The release has its own JSON writer, while this reply is built with nlohmann. Writing the
  // release to text and parsing it again puts it in as a nested object; without the parse it would
  // arrive as a quoted string. With nothing owed the reply holds an empty array, not null.
  for (const auto& o : s.owed)
    owed.push_back({{"token", o.token}, {"release", json::parse(tjson::write_compact(o.release))}});
  return json{{"folder_to_back_up", s.folder_to_back_up.string()},
              {"owed", owed},
              {"notes", s.notes},
              {"recorded", s.recorded.has_value()}}
      .dump();
}

// [copy, source path]: one of the files the system description copies.
struct SetupFilePair {
  static constexpr std::string_view expecting = "a pair [copy, path]";
  template <class In>
  static tjson::Result<sources::SetupFile> read(In& in) {
    // The whole array is read as strings before its length is looked at, so an entry that is not a
    // string fails in the codec and a wrong count fails in the next check.
    auto pair = tjson::Codec<std::vector<std::string>>::read(in);
    if (!pair) return std::unexpected(pair.error());
    // One or three strings are refused here, which makes the two index accesses below valid. For
    // ["fstab", "/etc/fstab"] the first string is the name of the copy and the second the file it
    // is taken from.
    if (pair->size() != 2) return std::unexpected(in.fail("expected a pair [copy, path]"));
    return sources::SetupFile{(*pair)[0], (*pair)[1]};
  }
};

// Reads a whole list of such pairs by hand, because each element needs the pair reader above and
// not a codec of its type. The first bad pair ends the reading with its error, and the pairs read
// so far are dropped.
struct SetupFileList {
  static constexpr std::string_view expecting = "a sequence";
  template <class In>
  static tjson::Result<std::vector<sources::SetupFile>> read(In& in) {
    auto kind = in.peek();
    if (!kind) return std::unexpected(kind.error());
    // The kind is peeked at before anything is consumed, so a value that is no array is reported
    // as a wrong type, together with the words in `expecting`.
    if (*kind != tjson::Kind::Array) return std::unexpected(in.invalid_type(expecting));
    if (auto r = in.begin_array(); !r) return std::unexpected(r.error());
    std::vector<sources::SetupFile> out;
    // The reader must be asked before each element. A failed question is an error, while a plain
    // "no" ends the loop; an empty array therefore gives an empty list and no error.
    for (;;) {
      auto more = in.has_next_element();
      if (!more) return std::unexpected(more.error());
      if (!*more) break;
      auto f = SetupFilePair::read(in);
      if (!f) return std::unexpected(f.error());
      out.push_back(std::move(*f));
    }
    if (auto r = in.end_array(); !r) return std::unexpected(r.error());
    return out;
  }
};

// The fields table ties each JSON name to a member. A field marked required must be present; one
// that is not marked keeps the member's initial value when it is absent.
struct RunArgs {
  std::string program;
  std::vector<std::string> arguments;  // absent: none
  static constexpr auto fields = std::tuple{tjson::field("program", &RunArgs::program).required(),
                                            tjson::field("arguments", &RunArgs::arguments)};
};

// There are two levels of failure. If the runner gives no result, the op itself fails with the
// runner's sentence; if it gives one, the op succeeds and the program's own failure is told by
// "success" being false, with both output streams beside it.
TUCKVAULT_HOST_OP("run_captured", [](const RunArgs& a) -> Reply {
  auto run = sources::ProgramRunner().run_captured(a.program, a.arguments);
  if (!run) return std::unexpected(run.error().text());
  return (
      json{{"stdout", run->stdout_text}, {"stderr", run->stderr_text}, {"success", run->success}}
          .dump());
});

struct RunToFileArgs {
  std::string program;
  std::vector<std::string> arguments;  // absent: none
  std::string output;
  using A = RunToFileArgs;
  static constexpr auto fields = std::tuple{
      tjson::field("program", &A::program).required(),
      tjson::field("arguments", &A::arguments),
      tjson::field("output", &A::output).required(),
  };
};

// The program's standard output is not in the reply, since it is meant for the file named by
// `output`. A program that is not installed can be told from one that ran and failed by the
// "not_installed" flag.
TUCKVAULT_HOST_OP("run_to_file", [](const RunToFileArgs& a) -> Reply {
  auto run = sources::ProgramRunner().run_to_file(a.program, a.arguments, a.output);
  if (!run) return std::unexpected(run.error().text());
  return (json{{"stderr", run->stderr_text},
               {"success", run->success},
               {"not_installed", run->not_installed}}
              .dump());
});

struct DockerArgs {
  std::vector<std::string> arguments;  // absent: none
  static constexpr auto fields = std::tuple{tjson::field("arguments", &DockerArgs::arguments)};
};

// The reply is one JSON string with the output. No success flag goes with it, so a failure
// reported by the call can only be seen as an op error.
TUCKVAULT_HOST_OP("run_docker", [](const DockerArgs& a) -> Reply {
  auto out = sources::run_docker(sources::ProgramRunner(), a.arguments);
  if (!out) return std::unexpected(out.error().text());
  return json_text(*out);
});

struct ProjectArgs {
  std::string project;
  // When the argument is absent, only running containers are asked for; a test that also wants
  // stopped ones must send false.
  bool running_only = true;
  static constexpr auto fields =
      std::tuple{tjson::field("project", &ProjectArgs::project).required(),
                 tjson::field("running_only", &ProjectArgs::running_only)};
};

TUCKVAULT_HOST_OP("list_project_containers", [](const ProjectArgs& a) -> Reply {
  auto ids = sources::list_project_containers(sources::ProgramRunner(), a.project, a.running_only);
  if (!ids) return std::unexpected(ids.error().text());
  return json_text(*ids);
});

struct IdsArgs {
  std::vector<std::string> ids;  // absent: none
  static constexpr auto fields = std::tuple{tjson::field("ids", &IdsArgs::ids)};
};

TUCKVAULT_HOST_OP("unpause_containers", [](const IdsArgs& a) -> Reply {
  return void_reply(sources::unpause_containers(sources::ProgramRunner(), a.ids));
});

struct NameArgs {
  std::string name;
  static constexpr auto fields = std::tuple{tjson::field("name", &NameArgs::name).required()};
};

// The outcome of the check is the value of the reply, so a name that is turned down does not make
// the op fail.
TUCKVAULT_HOST_OP("check_docker_name", [](const NameArgs& a) -> Reply {
  return json_text(sources::check_docker_name(a.name));
});

TUCKVAULT_HOST_OP("config_folder", [](const NoArgs&) -> Reply {
  return json_text(sources::config_folder().string());
});

struct LedgerArgs {
  std::optional<std::string> folder;  // absent: config_folder()
  static constexpr auto fields = std::tuple{tjson::field("folder", &LedgerArgs::folder)};
};

// The ledger is written with its own JSON writer, so the reply is the structure itself and not a
// string that holds JSON.
TUCKVAULT_HOST_OP("read_release_ledger", [](const LedgerArgs& a) -> Reply {
  auto ledger = sources::read_release_ledger(folder_or_default(a.folder));
  if (!ledger) return std::unexpected(ledger.error().text());
  return tjson::write_compact(*ledger);
});

struct OweArgs {
  std::optional<std::string> folder;  // absent: config_folder()
  std::string job_id;
  // The release is decoded while the arguments are read, so the op below starts only with a
  // well-formed one.
  sources::Release release;
  using A = OweArgs;
  static constexpr auto fields = std::tuple{
      tjson::field("folder", &A::folder),
      tjson::field("job_id", &A::job_id).required(),
      tjson::field("release", &A::release).required(),
  };
};

// Replies with the token of the new entry. A test keeps it and hands it to settle_release with the
// same folder, because a token means something only in the journal it came from.
TUCKVAULT_HOST_OP("owe_release", [](const OweArgs& a) -> Reply {
  auto token = sources::owe_release(folder_or_default(a.folder), a.job_id, a.release);
  if (!token) return std::unexpected(token.error().text());
  return json_text(*token);
});

struct SettleArgs {
  std::optional<std::string> folder;  // absent: config_folder()
  std::string token;
  static constexpr auto fields = std::tuple{tjson::field("folder", &SettleArgs::folder),
                                            tjson::field("token", &SettleArgs::token).required()};
};

TUCKVAULT_HOST_OP("settle_release", [](const SettleArgs& a) -> Reply {
  return void_reply(sources::settle_release(folder_or_default(a.folder), a.token));
});

// Shared by the op that puts a release into words and the op that performs it, so a test can send
// the same argument to both.
struct ReleaseArgs {
  sources::Release release;
  static constexpr auto fields =
      std::tuple{tjson::field("release", &ReleaseArgs::release).required()};
};

TUCKVAULT_HOST_OP("describe_release", [](const ReleaseArgs& a) -> Reply {
  return json_text(sources::describe_release(a.release));
});

// Takes neither a folder nor a token, so it is told of no journal entry. A test that wants an
// entry settled as well calls settle_release itself.
TUCKVAULT_HOST_OP("carry_out_release", [](const ReleaseArgs& a) -> Reply {
  return void_reply(sources::carry_out_release(a.release));
});

// The call returns nothing, so null says only that it came back, not that anything was undone. It
// takes no folder either, so a test cannot point it at another journal through an argument.
TUCKVAULT_HOST_OP("retry_owed_releases", [](const NoArgs&) -> Reply {
  sources::retry_owed_releases();
  return std::string("null");
});

TUCKVAULT_HOST_OP("staging_root", [](const NoArgs&) -> Reply {
  return json_text(sources::staging_root().string());
});

struct StagingFolderArgs {
  std::optional<std::string> root;  // absent: staging_root()
  std::string job_id;
  std::string source_id;
  using A = StagingFolderArgs;
  static constexpr auto fields = std::tuple{
      tjson::field("root", &A::root),
      tjson::field("job_id", &A::job_id).required(),
      tjson::field("source_id", &A::source_id).required(),
  };
};

// The ids can be refused, so this op can fail, unlike staging_root, which only reports a path.
TUCKVAULT_HOST_OP("staging_folder", [](const StagingFolderArgs& a) -> Reply {
  auto folder = sources::staging_folder(root_or_default(a.root), a.job_id, a.source_id);
  if (!folder) return std::unexpected(folder.error().text());
  return json_text(folder->string());
});

// The folder is required and has no fallback, unlike the optional folders of the other ops, so a
// forgotten argument cannot make the op reset a default place.
struct FolderArgs {
  std::string folder;
  static constexpr auto fields = std::tuple{tjson::field("folder", &FolderArgs::folder).required()};
};

TUCKVAULT_HOST_OP("reset_staging_folder", [](const FolderArgs& a) -> Reply {
  return void_reply(sources::reset_staging_folder(a.folder));
});

struct IdArgs {
  std::string id;
  static constexpr auto fields = std::tuple{tjson::field("id", &IdArgs::id).required()};
};

TUCKVAULT_HOST_OP("is_safe_id",
                  [](const IdArgs& a) -> Reply { return json_text(sources::is_safe_id(a.id)); });

struct DumpArgs {
  std::optional<std::string> folder;  // absent: config_folder()
  std::optional<std::string> root;    // absent: staging_root()
  std::string job_id;
  // A source of another kind also decodes without error, so the kind is checked in the op and not
  // by the fields table.
  tuckvault::settings::Source source;  // of kind postgres
  using A = DumpArgs;
  static constexpr auto fields = std::tuple{
      tjson::field("folder", &A::folder),
      tjson::field("root", &A::root),
      tjson::field("job_id", &A::job_id).required(),
      tjson::field("source", &A::source).required(),
  };
};

TUCKVAULT_HOST_OP("dump_postgres", [](const DumpArgs& a) -> Reply {
  // The pointer is null when the source holds another kind, and the op then ends before any
  // program runs. It points into the arguments, so it stays valid for the whole call below.
  const auto* pg = std::get_if<tuckvault::settings::Postgres>(&a.source.kind);
  if (pg == nullptr) return std::unexpected("argument `source` must be of kind postgres");
  auto staged = sources::dump_postgres(sources::ProgramRunner(), a.job_id, a.source, *pg,
                                       folder_or_default(a.folder), root_or_default(a.root));
  if (!staged) return std::unexpected(staged.error().text());
  return staged_json(*staged);
});

struct SetupArgs {
  std::optional<std::string> folder;  // absent: config_folder()
  std::optional<std::string> root;    // absent: staging_root()
  std::string job_id;
  tuckvault::settings::Source source;
  // [[copy, source path], ...] in place of the fixed table, for tests; absent: the fixed table.
  std::optional<std::vector<sources::SetupFile>> files;
  using A = SetupArgs;
  // The list goes through SetupFileList by name, because its pairs are plain arrays; the OrNull
  // around it lets the optional member stay empty.
  static constexpr auto fields = std::tuple{
      tjson::field("folder", &A::folder),
      tjson::field("root", &A::root),
      tjson::field("job_id", &A::job_id).required(),
      tjson::field("source", &A::source).required(),
      tjson::field<OrNull<SetupFileList>>("files", &A::files),
  };
};

TUCKVAULT_HOST_OP("write_down_system_setup", [](const SetupArgs& a) -> Reply {
  // The span only borrows the list held in the arguments, which outlive the call. An empty list
  // counts as given, so [] means no files at all, while leaving it out means the fixed table. The
  // commands cannot be replaced; they are the fixed ones in both cases.
  auto staged = sources::write_down_system_setup(
      sources::ProgramRunner(), a.job_id, a.source, folder_or_default(a.folder),
      root_or_default(a.root), sources::setup_commands(),
      a.files ? std::span<const sources::SetupFile>(*a.files) : sources::setup_files());
  if (!staged) return std::unexpected(staged.error().text());
  return staged_json(*staged);
});

}  // namespace TUCKVAULT_THIS_FILE
}  // namespace
