// Ops of the backup sources, second part: copying a folder with its times, reading one through
// the stage helper, the job rules, the Compose source and listing, and the restore guide.
// Errors are their sentences; paths are text.
//
// The stage helper is "/usr/lib/tuckvault/tuckvault-stage" unless TUCKVAULT_TEST_STAGE_HELPER
// names a stand-in, and the Compose listing gives Docker 30 s unless
// TUCKVAULT_TEST_SHORT_QUESTION_MS shortens the wait (both read here only, never by the program).
#include <chrono>
#include <clocale>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "host.hpp"
#include "settings/job.hpp"
#include "settings/source.hpp"
#include "sources/compose.hpp"
#include "sources/compose_listing.hpp"
#include "sources/copy_tree.hpp"
#include "sources/elevated.hpp"
#include "sources/releases.hpp"
#include "sources/restore_guide.hpp"
#include "sources/validation.hpp"

namespace {
namespace TUCKVAULT_THIS_FILE {
using namespace tuckvault::host;
using nlohmann::json;
namespace sources = tuckvault::sources;
namespace settings = tuckvault::settings;
namespace tjson = tuckvault::json;

// A variable that is set but empty counts as unset. It is read again at each call, so a change in
// the environment shows in the next op.
std::filesystem::path stage_helper() {
  const char* stand_in = std::getenv("TUCKVAULT_TEST_STAGE_HELPER");
  return stand_in && *stand_in ? std::filesystem::path(stand_in)
                               : std::filesystem::path(sources::kStageHelperProgram);
}

// The number is read with atol, which takes the leading digits and gives 0 for text without any:
// "250" waits 250 ms, "2s" waits 2 ms and "soon" waits 0 ms.
std::chrono::milliseconds short_question_wait() {
  const char* ms = std::getenv("TUCKVAULT_TEST_SHORT_QUESTION_MS");
  return ms && *ms ? std::chrono::milliseconds(std::atol(ms)) : sources::kShortQuestionWait;
}

std::filesystem::path folder_or_default(const std::optional<std::string>& folder) {
  return folder ? std::filesystem::path(*folder) : sources::config_folder();
}

std::filesystem::path root_or_default(const std::optional<std::string>& root) {
  return root ? std::filesystem::path(*root) : sources::staging_root();
}

// Starts as an object so that an empty map gives {} and not null, which staged_json uses for
// "nothing was recorded". The mode goes out as a plain decimal number, so octal 0644 is seen as
// 420.
json recorded_json(const std::map<std::string, tuckvault::store::UnixMeta>& recorded) {
  json out = json::object();
  for (const auto& [key, m] : recorded)
    out[key] = {{"mode", m.mode}, {"uid", m.uid}, {"gid", m.gid}};
  return out;
}

// Starts as an array for the same reason: no paths give [] and not null. The order of the list is
// kept.
json paths_json(const std::vector<std::filesystem::path>& paths) {
  json out = json::array();
  for (const auto& p : paths) out.push_back(p.string());
  return out;
}

// {folder_to_back_up, owed: [{token, release}], notes, recorded: {key: meta} or null}
std::string staged_json(const sources::StagedSource& s) {
  json owed = json::array();
  for (const auto& o : s.owed)
    owed.push_back({{"token", o.token}, {"release", json::parse(tjson::write_compact(o.release))}});
  // Null and {} differ here: null means the source has no record of metadata, {} that there is a
  // record with no entries.
  return json{{"folder_to_back_up", s.folder_to_back_up.string()},
              {"owed", owed},
              {"notes", s.notes},
              {"recorded", s.recorded ? recorded_json(*s.recorded) : json(nullptr)}}
      .dump();
}

// For answers where having nothing to say is a normal result. A present text, even an empty one,
// comes back as a quoted JSON string and an absent one as null; neither is an op error.
Reply optional_text(const std::optional<std::string>& text) {
  return text ? json(*text).dump() : std::string("null");
}

// When the patterns cannot be built, a default matcher takes their place and nothing is reported,
// so the reply of an op does not show that a pattern was refused.
settings::ExclusionMatcher matcher_of(const std::vector<std::string>& patterns) {
  auto built = settings::build_exclusion_matcher(patterns);
  return built ? *built : settings::ExclusionMatcher();
}

// Only the two paths are required. Without a label or exclusions the copy gets an empty label and
// a matcher built from no patterns.
struct CopyArgs {
  std::string source;
  std::string destination;
  std::string label;
  std::vector<std::string> exclusions;
  using A = CopyArgs;
  static constexpr auto fields = std::tuple{
      tjson::field("source", &A::source).required(),
      tjson::field("destination", &A::destination).required(),
      tjson::field("label", &A::label),
      tjson::field("exclusions", &A::exclusions),
  };
};

// What was left out does not make the op fail; those paths are listed in the reply next to the
// metadata recorded for what was copied.
TUCKVAULT_HOST_OP("copy_keeping_times", [](const CopyArgs& a) -> Reply {
  auto copied =
      sources::copy_keeping_times(a.source, a.destination, a.label, matcher_of(a.exclusions));
  if (!copied) return std::unexpected(copied.error().text());
  return (json{{"left_out", paths_json(copied->left_out)},
               {"recorded", recorded_json(copied->recorded)}}
              .dump());
});

struct HelperArgs {
  std::string source_folder;
  std::string destination;
  std::string label;
  using A = HelperArgs;
  static constexpr auto fields = std::tuple{
      tjson::field("source_folder", &A::source_folder).required(),
      tjson::field("destination", &A::destination).required(),
      tjson::field("label", &A::label),
  };
};

// Same reply as copy_keeping_times with "notes" added, so a test can compare a plain copy with one
// read through the helper.
TUCKVAULT_HOST_OP("read_with_helper", [](const HelperArgs& a) -> Reply {
  auto read = sources::read_with_helper(sources::ProgramRunner(), stage_helper(), a.source_folder,
                                        a.destination, a.label);
  if (!read) return std::unexpected(read.error().text());
  return (json{{"left_out", paths_json(read->left_out)},
               {"recorded", recorded_json(read->recorded)},
               {"notes", read->notes}}
              .dump());
});

// Shared by the two staging ops below. Each takes one kind of source and refuses the others, and
// the folder op does not look at `exclusions`.
struct StageArgs {
  std::optional<std::string> folder;  // absent: config_folder()
  std::optional<std::string> root;    // absent: staging_root()
  std::string job_id;
  settings::Source source;
  std::vector<std::string> exclusions;  // the job's and the source's patterns, for a Compose app
  using A = StageArgs;
  static constexpr auto fields = std::tuple{
      tjson::field("folder", &A::folder),
      tjson::field("root", &A::root),
      tjson::field("job_id", &A::job_id).required(),
      tjson::field("source", &A::source).required(),
      tjson::field("exclusions", &A::exclusions),
  };
};

TUCKVAULT_HOST_OP("stage_with_extra_permission", [](const StageArgs& a) -> Reply {
  // The kind is checked first, so a wrong source ends the op before the helper is run. The pointer
  // leads into the arguments and lives as long as they do.
  const auto* f = std::get_if<settings::Folder>(&a.source.kind);
  if (f == nullptr) return std::unexpected("argument `source` must be of kind folder");
  auto staged = sources::stage_with_extra_permission(sources::ProgramRunner(), a.source, f->path,
                                                     a.job_id, folder_or_default(a.folder),
                                                     root_or_default(a.root), stage_helper());
  if (!staged) return std::unexpected(staged.error().text());
  return staged_json(*staged);
});

TUCKVAULT_HOST_OP("stage_compose_app", [](const StageArgs& a) -> Reply {
  const auto* app = std::get_if<settings::DockerApp>(&a.source.kind);
  if (app == nullptr) return std::unexpected("argument `source` must be of kind docker_app");
  // Both the whole source and its Docker part are passed. `app` points into that same source, so
  // the two always agree.
  auto staged = sources::stage_compose_app(sources::ProgramRunner(), a.job_id, a.source, *app,
                                           folder_or_default(a.folder), root_or_default(a.root),
                                           matcher_of(a.exclusions), stage_helper());
  if (!staged) return std::unexpected(staged.error().text());
  return staged_json(*staged);
});

struct JobArgs {
  settings::BackupJob job;
  // The platform is an argument, so the rules for another system can be tried on the machine that
  // runs the tests.
  bool on_linux = true;
  using A = JobArgs;
  static constexpr auto fields =
      std::tuple{tjson::field("job", &A::job).required(), tjson::field("on_linux", &A::on_linux)};
};

TUCKVAULT_HOST_OP("sources_refusal", [](const JobArgs& a) -> Reply {
  // Only the helper's path and the platform are set; anything else in the services keeps its
  // default.
  sources::RefusalServices services;
  services.stage_helper = stage_helper();
  services.on_linux = a.on_linux;
  // A refusal is the answer being tested, so its sentence comes back as the value and null means
  // that the job is accepted.
  return optional_text(sources::sources_refusal(a.job, services));
});

TUCKVAULT_HOST_OP("check_destination_uuid", [](const JobArgs& a) -> Reply {
  return optional_text(sources::check_destination_uuid(a.job, a.on_linux));
});

// Takes the same arguments as the two ops above, but the check gets only the job, so `on_linux`
// has no effect here.
TUCKVAULT_HOST_OP("check_home_assistant_notify", [](const JobArgs& a) -> Reply {
  return optional_text(sources::check_home_assistant_notify(a.job));
});

TUCKVAULT_HOST_OP("read_compose_projects", [](const NoArgs&) -> Reply {
  auto projects = sources::read_compose_projects(sources::ProgramRunner(), short_question_wait());
  if (!projects) return std::unexpected(projects.error().text());
  return tjson::write_compact(*projects);
});

struct GuessArgs {
  sources::ComposeProject project;
  std::optional<std::string> env;  // the ".env" text; null or absent: none
  using A = GuessArgs;
  static constexpr auto fields =
      std::tuple{tjson::field("project", &A::project).required(), tjson::field("env", &A::env)};
};

// An empty ".env" text is passed on as a text and is not the same as null, which stands for having
// none.
TUCKVAULT_HOST_OP("guess_postgres_in_project", [](const GuessArgs& a) -> Reply {
  return tjson::write_compact(sources::guess_postgres_in_project(a.project, a.env));
});

struct EnvArgs {
  std::optional<std::string> text;
  std::string first;
  std::string second;
  using A = EnvArgs;
  static constexpr auto fields =
      std::tuple{tjson::field("text", &A::text), tjson::field("first", &A::first).required(),
                 tjson::field("second", &A::second).required()};
};

// The two names are passed on in the order given, so swapping them in a test asks a different
// question.
TUCKVAULT_HOST_OP("read_env_value", [](const EnvArgs& a) -> Reply {
  return optional_text(sources::read_env_value(a.text, a.first, a.second));
});

struct GuideArgs {
  std::string job_name;
  std::vector<settings::Source> sources;
  bool plain_copies = true;
  // Finished text, not numbers; restore_guide_date below is the op that makes such a text from a
  // date.
  std::string date;
  using A = GuideArgs;
  static constexpr auto fields = std::tuple{
      tjson::field("job_name", &A::job_name).required(),
      tjson::field("sources", &A::sources).required(),
      tjson::field("plain_copies", &A::plain_copies),
      tjson::field("date", &A::date).required(),
  };
};

TUCKVAULT_HOST_OP("restore_guide_text", [](const GuideArgs& a) -> Reply {
  // The guide is wrapped as one JSON string, so its line breaks and quotes are escaped and the
  // reply stays valid JSON.
  return json(sources::restore_guide_text(a.job_name, a.sources, a.plain_copies, a.date)).dump();
});

struct DateArgs {
  // All five are required, so these defaults are never seen in a call that succeeds. Month and day
  // count from 1, as people write them.
  int year = 0, month = 1, day = 1, hour = 0, minute = 0;
  using A = DateArgs;
  static constexpr auto fields = std::tuple{
      tjson::field("year", &A::year).required(),     tjson::field("month", &A::month).required(),
      tjson::field("day", &A::day).required(),       tjson::field("hour", &A::hour).required(),
      tjson::field("minute", &A::minute).required(),
  };
};

// Runs under the time names of the locale the host's environment names, as the program runs
// under its user's (its toolkit adopts the environment's locale at start); a locale that is not
// installed is an error, so a test never passes in the C locale by accident. The month names of
// that locale come back beside the date, to show it was in force.
TUCKVAULT_HOST_OP("restore_guide_date", [](const DateArgs& a) -> Reply {
  // Asking with a null pointer only reads the current locale. The name is copied into a string
  // because the next setlocale call may overwrite the text behind the returned pointer.
  const std::string before = std::setlocale(LC_TIME, nullptr);
  // A failed call leaves the locale as it was, so this early return has nothing to put back.
  if (std::setlocale(LC_TIME, "") == nullptr)
    return std::unexpected("the locale the environment names is not installed");
  // Starts with all fields zero, and mktime is not called, so the weekday and the day of the year
  // are not worked out from the date.
  std::tm t{};
  // The C calendar counts years from 1900 and months from 0, so March 2024 is stored as year 124
  // and month 2.
  t.tm_year = a.year - 1900;
  t.tm_mon = a.month - 1;
  t.tm_mday = a.day;
  t.tm_hour = a.hour;
  t.tm_min = a.minute;
  char month[64] = {};
  // Must run before the old locale is put back, as must the call below, because both take the
  // month name from the locale in force at that moment.
  std::strftime(month, sizeof month, "%B", &t);
  const std::string date = sources::restore_guide_date(t);
  // The locale belongs to the whole process, so without this step later ops in the same host would
  // run under the changed time names.
  std::setlocale(LC_TIME, before.c_str());
  json reply = json::object();
  reply["date"] = date;
  reply["locale_month"] = month;
  return reply.dump();
});

}  // namespace TUCKVAULT_THIS_FILE
}  // namespace
