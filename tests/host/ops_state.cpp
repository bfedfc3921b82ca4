// Ops of the configuration folder, the state-file layer, the log, the settings store with its
// job edits, and the run history with its summaries.
#include <openssl/evp.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "host.hpp"
#include "runs/stamps.hpp"
#include "settings/job.hpp"
#include "state/config_dir.hpp"
#include "state/history.hpp"
#include "state/job_edits.hpp"
#include "state/logging.hpp"
#include "state/persist.hpp"
#include "state/settings_store.hpp"

namespace {
namespace TUCKVAULT_THIS_FILE {
using namespace tuckvault::host;
namespace state = tuckvault::state;
namespace tjson = tuckvault::json;
using nlohmann::json;

// A reply is JSON text, so an op with nothing to report still has to send a valid document. The
// bare word null serves for that, and the ops that only act end with it.
Reply ok_null() { return std::string("null"); }

// Turns an outcome without a value into a reply. Of an error only its text is kept, so the caller
// sees a sentence and no error code; success becomes null.
Reply io_result(const tuckvault::util::Result<void>& r) {
  if (!r) return std::unexpected(r.error().text());
  return ok_null();
}

// Gives the SHA-256 of the bytes as lowercase hex. The buffer has room for the largest digest the
// library makes, and the loop stops at the length EVP_Digest wrote, which is 32 for SHA-256, so
// the text has 64 characters.
std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    // The high half comes first, as hex is read: the byte 0xa7 adds "a" here and "7" on the next
    // line.
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0x0f]);
  }
  return out;
}

// The host's stand-in document reader: every state file is a JSON object carrying an unsigned
// `version`. The real documents' readers get ops of their own.
std::expected<json, std::string> read_versioned_json(std::string_view bytes) {
  // With exceptions off, broken text gives a discarded value instead of a throw, and the check
  // that follows turns it into an ordinary refusal.
  json doc = json::parse(bytes, nullptr, /*allow_exceptions=*/false);
  // Checked from left to right: `version` has to be known to exist before operator[] reads it,
  // because on a non-const object that operator inserts a missing key. A version of 3 passes; -3,
  // 1.5 and "3" do not.
  if (doc.is_discarded() || !doc.is_object() || !doc.contains("version") ||
      !doc["version"].is_number_unsigned())
    return std::unexpected(std::string("not a versioned JSON document"));
  return doc;
}

// Flattens the variant into one object whose `outcome` word tells a test which alternative came
// back. Four alternatives are named, and the last branch takes what is left and reads its `error`,
// so a new alternative without that member stops the build here instead of being reported under a
// wrong word.
json load_reply(const state::StateLoad<json>& load) {
  return std::visit(
      [](const auto& outcome) -> json {
        using T = std::decay_t<decltype(outcome)>;
        // Only the branch that fits the alternative is compiled, which is why a branch may use
        // members that the other alternatives lack. The braces hold pairs that begin with a
        // string, and the JSON library makes an object of those, not an array.
        if constexpr (std::is_same_v<T, state::Loaded<json>>)
          return {{"outcome", "loaded"}, {"document", outcome.document}};
        else if constexpr (std::is_same_v<T, state::Missing>)
          return {{"outcome", "missing"}};
        else if constexpr (std::is_same_v<T, state::Recovered<json>>)
          return {{"outcome", "recovered"}, {"document", outcome.document}};
        else if constexpr (std::is_same_v<T, state::Damaged>)
          return {{"outcome", "damaged"}};
        else
          return {{"outcome", "unreadable"}, {"error", outcome.error}};
      },
      load);
}

TUCKVAULT_HOST_OP("config_file_path", [](const NoArgs&) -> Reply {
  return json_text(state::config_file_path().string());
});

TUCKVAULT_HOST_OP("keys_dir",
                  [](const NoArgs&) -> Reply { return json_text(state::keys_dir().string()); });

// Answers null whatever the call did, so a test has to look at the folders to see the effect.
TUCKVAULT_HOST_OP("migrate_former_config_dir", [](const NoArgs&) -> Reply {
  state::migrate_former_config_dir();
  return ok_null();
});

// {path, text} writes once; {path, texts: [...], repeat: n} writes texts[i % size] for i < n,
// for the crash tests that kill the host in the middle of a rewrite.
struct WriteArgs {
  std::string path;
  // Used only when `texts` is absent. Neither of the two is marked required, so the op itself
  // refuses a call that brings none.
  std::optional<std::string> text;
  std::optional<std::vector<std::string>> texts;
  // Counts for a single `text` too, which is then written again and again. With 0 nothing is
  // written and the reply is still null.
  std::uint64_t repeat = 1;
  using A = WriteArgs;
  static constexpr auto fields = std::tuple{
      tjson::field("path", &A::path).required(),
      tjson::field("text", &A::text),
      tjson::field("texts", &A::texts),
      tjson::field("repeat", &A::repeat),
  };
};

TUCKVAULT_HOST_OP("write_file_atomically", [](const WriteArgs& a) -> Reply {
  std::vector<std::string> texts;
  if (a.texts)
    texts = *a.texts;
  else if (a.text)
    texts.push_back(*a.text);
  else
    return std::unexpected("argument `text` of op `write_file_atomically` is missing");
  // An empty list would make the remainder in the loop a division by zero, so it is refused first.
  if (texts.empty()) return std::unexpected("argument `texts` must not be empty");
  // Walks the texts in a ring: with two texts and repeat 5 the writes use 0, 1, 0, 1, 0, which
  // leaves the first text in the file. The first failure ends the loop, and the writes before it
  // stay.
  for (std::uint64_t i = 0; i < a.repeat; ++i)
    if (auto r = state::write_file_atomically(a.path, texts[i % texts.size()]); !r)
      return std::unexpected(r.error().text());
  return ok_null();
});

struct CopyArgs {
  std::string from;
  std::string to;
  static constexpr auto fields = std::tuple{tjson::field("from", &CopyArgs::from).required(),
                                            tjson::field("to", &CopyArgs::to).required()};
};

TUCKVAULT_HOST_OP("copy_file_atomically", [](const CopyArgs& a) -> Reply {
  return io_result(state::copy_file_atomically(a.from, a.to));
});

// Shared by the ops that need nothing but the path of one file.
struct PathArgs {
  std::string path;
  static constexpr auto fields = std::tuple{tjson::field("path", &PathArgs::path).required()};
};

TUCKVAULT_HOST_OP("check_state_file_size", [](const PathArgs& a) -> Reply {
  return io_result(state::check_state_file_size(a.path));
});

// The bytes are summarised (size and SHA-256) rather than sent: a state file may be 64 MiB.
TUCKVAULT_HOST_OP("read_state_file", [](const PathArgs& a) -> Reply {
  auto bytes = state::read_state_file(a.path);
  if (!bytes) return std::unexpected(bytes.error().text());
  return json_text({{"size", bytes->size()}, {"sha256", sha256_hex(*bytes)}});
});

// A missing or damaged file is an outcome in the reply and not an error of the op, so a test has
// to read the `outcome` word. The reader given here turns down valid JSON without an unsigned
// version just as it does broken text.
TUCKVAULT_HOST_OP("load_state_file", [](const PathArgs& a) -> Reply {
  return json_text(load_reply(state::load_state_file(a.path, read_versioned_json)));
});

// Uses the reader and the reply shape of load_state_file, so a test can run both ops on one file
// and compare the answers directly.
TUCKVAULT_HOST_OP("peek_state_file", [](const PathArgs& a) -> Reply {
  return json_text(load_reply(state::peek_state_file(a.path, read_versioned_json)));
});

TUCKVAULT_HOST_OP("read_bak_copy", [](const PathArgs& a) -> Reply {
  auto doc = state::read_bak_copy(a.path, read_versioned_json);
  // The reader lets only objects through, so a null reply cannot be mistaken for a document. It
  // says that no copy could be given, but not why.
  return json_text(doc ? *doc : json(nullptr));
});

// The call's effect does not show in the reply, which is null in any case; it has to be checked on
// disk.
TUCKVAULT_HOST_OP("preserve_damaged_file", [](const PathArgs& a) -> Reply {
  state::preserve_damaged_file(a.path);
  return ok_null();
});

struct NameArgs {
  std::string name;
  static constexpr auto fields = std::tuple{tjson::field("name", &NameArgs::name).required()};
};

TUCKVAULT_HOST_OP("is_key_file_name", [](const NameArgs& a) -> Reply {
  return json_text(state::is_key_file_name(a.name));
});

struct TextArgs {
  std::string text;
  static constexpr auto fields = std::tuple{tjson::field("text", &TextArgs::text).required()};
};

TUCKVAULT_HOST_OP("to_forward_slashes", [](const TextArgs& a) -> Reply {
  return json_text(state::to_forward_slashes(a.text));
});

TUCKVAULT_HOST_OP("log_dir",
                  [](const NoArgs&) -> Reply { return json_text(state::log_dir().string()); });

// The error goes out as it is, unlike the errors of the file ops, which are first asked for their
// text().
TUCKVAULT_HOST_OP("init_logging", [](const NoArgs&) -> Reply {
  if (auto r = state::init_logging(); !r) return std::unexpected(r.error());
  return ok_null();
});

// The reply is null in any case, while init_logging passes its error on. A test that wants the
// reason for a failure has to use that op.
TUCKVAULT_HOST_OP("start_logging", [](const NoArgs&) -> Reply {
  state::start_logging();
  return ok_null();
});

struct DirArgs {
  std::string dir;
  static constexpr auto fields = std::tuple{tjson::field("dir", &DirArgs::dir).required()};
};

// Works on the folder named in the call and not on the one log_dir gives, so a test can prepare a
// scratch folder and check the three numbers against what it put there.
TUCKVAULT_HOST_OP("trim_log_dir", [](const DirArgs& a) -> Reply {
  const state::TrimReport r = state::trim_log_dir(a.dir);
  return json_text({{"removed", r.removed}, {"bytes_freed", r.bytes_freed}, {"kept", r.kept}});
});

// The map is built on the first call and lives until the program ends, so the reference and the
// iterator that log_event takes from it stay valid. Names have to match exactly: "info" is found,
// "Info" is not.
const std::map<std::string, state::log::Level, std::less<>>& level_names() {
  static const std::map<std::string, state::log::Level, std::less<>> names = {
      {"trace", state::log::Level::trace},
      {"debug", state::log::Level::debug},
      {"info", state::log::Level::info},
      {"warn", state::log::Level::warn},
      {"error", state::log::Level::error}};
  return names;
}

// {level: "info", module: "persist", message, fields: [[name, text], ...]} (a list keeps the order)
struct LogEventArgs {
  std::string level;
  std::string module;
  std::string message;
  // The member cannot be called `fields`, since that is the name of the argument table in the same
  // struct; the JSON key is `fields` all the same. When it is left out, the event carries no
  // fields.
  std::vector<std::vector<std::string>> log_fields;
  using A = LogEventArgs;
  static constexpr auto fields = std::tuple{
      tjson::field("level", &A::level).required(),
      tjson::field("module", &A::module).required(),
      tjson::field("message", &A::message).required(),
      tjson::field("fields", &A::log_fields),
  };
};

TUCKVAULT_HOST_OP("log_event", [](const LogEventArgs& a) -> Reply {
  const auto& levels = level_names();
  auto level = levels.find(a.level);
  if (level == levels.end()) return std::unexpected("argument `level` must be a level name");
  std::vector<state::log::Field> fields;
  for (const auto& pair : a.log_fields) {
    // The inner lists can arrive with any length, so the length is checked before two elements are
    // read. One bad entry, such as ["job"], refuses the whole event before anything is logged.
    if (pair.size() != 2) return std::unexpected("argument `fields` holds [name, text] pairs");
    fields.emplace_back(pair[0], pair[1]);
  }
  // The module comes without its prefix: "persist" is logged under the target
  // "tuckvault_lib::persist".
  state::log::event_for_target(level->second, "tuckvault_lib::" + a.module, a.message, fields);
  return ok_null();
});

// ---- the settings store and job edits ------------------------------------------------------

namespace settings = tuckvault::settings;
namespace runs = tuckvault::runs;

// Settings and jobs as held (secrets included: the tests check what is stored), compact.
std::string config_text(const settings::AppConfig& config) { return tjson::write_compact(config); }
std::string job_text(const settings::BackupJob& job) { return tjson::write_compact(job); }

// One edit of a settings change, read before the update starts. It gives its value (null, or
// the refusal a nested call met) or the error that cancels the save.
using Edit = std::function<std::expected<json, std::string>(settings::AppConfig&)>;

// The edits' own arguments.
struct RunTimeEdit {
  std::string job_id;
  std::string backup_type;
  // May be left out and then counts as false.
  bool covers_auto = false;
  // Handed on as text without being parsed here, so the test picks the time and the result does
  // not depend on the clock.
  std::string stamp;
  using A = RunTimeEdit;
  static constexpr auto fields = std::tuple{
      tjson::field("job_id", &A::job_id).required(),
      tjson::field("backup_type", &A::backup_type).required(),
      tjson::field("covers_auto", &A::covers_auto),
      tjson::field("stamp", &A::stamp).required(),
  };
};

struct BackupAllTimeEdit {
  std::vector<std::string> job_ids;
  std::string stamp;
  static constexpr auto fields =
      std::tuple{tjson::field("job_ids", &BackupAllTimeEdit::job_ids).required(),
                 tjson::field("stamp", &BackupAllTimeEdit::stamp).required()};
};

struct LastSuccessEdit {
  std::string job_id;
  std::string stamp;
  static constexpr auto fields =
      std::tuple{tjson::field("job_id", &LastSuccessEdit::job_id).required(),
                 tjson::field("stamp", &LastSuccessEdit::stamp).required()};
};

struct SourcesSuccessEdit {
  std::string job_id;
  std::vector<std::string> source_ids;
  std::string stamp;
  using A = SourcesSuccessEdit;
  static constexpr auto fields = std::tuple{
      tjson::field("job_id", &A::job_id).required(),
      tjson::field("source_ids", &A::source_ids).required(),
      tjson::field("stamp", &A::stamp).required(),
  };
};

// For an edit that names a job and nothing else. stamp_last_verification is the one stamping edit
// that is not given a time by the test.
struct JobIdEdit {
  std::string job_id;
  static constexpr auto fields = std::tuple{tjson::field("job_id", &JobIdEdit::job_id).required()};
};

// Turns one JSON edit, such as {"remove_job": "a1"}, into a function that can be applied to a
// configuration later. The key picks the edit and the value holds its arguments, which are read
// and checked here. No configuration is touched, so a wrong argument or an unknown name shows up
// before an update has begun.
std::expected<Edit, std::string> edit_from(const json& edit) {
  // The size check also guards begin() below, which has nothing to point at in an empty object.
  if (!edit.is_object() || edit.size() != 1)
    return std::unexpected(std::string("an edit is an object with one key"));
  // Both are references into the caller's JSON. The returned edits may outlive it, so they capture
  // copies of their arguments and not these two.
  const std::string& name = edit.begin().key();
  const json& value = edit.begin().value();
  // Reads the edit's value by T's table and makes the edit of it with `make`.
  const auto with = [&]<class T>(std::type_identity<T>,
                                 auto make) -> std::expected<Edit, std::string> {
    // T arrives through an empty type_identity argument, because a lambda's template parameter
    // cannot be named in a plain call. An error gets the edit's name in front, so in a long list
    // it is clear which kind of edit was wrong.
    auto a = tjson::read_value<T>(value);
    if (!a) return std::unexpected("edit `" + name + "`: " + a.error().message);
    return make(std::move(*a));
  };
  // Wraps a change that reports no failure: the edit applies it and gives null as its value. The
  // change is copied into the edit, because it runs only after edit_from has returned.
  const auto done = [](auto apply) -> Edit {
    return [apply](settings::AppConfig& c) -> std::expected<json, std::string> {
      apply(c);
      return json(nullptr);
    };
  };
  if (name == "add_job")
    return with(std::type_identity<settings::BackupJob>{}, [&](settings::BackupJob job) {
      // Appends the job as given, without looking for its id first, so adding the same job twice
      // leaves two entries.
      return done([job](settings::AppConfig& c) { c.jobs.push_back(job); });
    });
  if (name == "replace_job")
    return with(std::type_identity<settings::BackupJob>{}, [&](settings::BackupJob job) {
      return done([job](settings::AppConfig& c) {
        // Overwrites the whole job and merges nothing, so a setting left out of the edit does not
        // keep its old value. An id that no job has changes nothing and still gives null.
        if (settings::BackupJob* found = tuckvault::state::find_job(c, job.id)) *found = job;
      });
    });
  if (name == "remove_job")
    return with(std::type_identity<std::string>{}, [&](std::string id) {
      return done([id](settings::AppConfig& c) {
        // Removes all jobs with this id; when there are none, the list stays as it is and the edit
        // still gives null.
        std::erase_if(c.jobs, [&](const settings::BackupJob& j) { return j.id == id; });
      });
    });
  if (name == "record_run_time")
    return with(std::type_identity<RunTimeEdit>{}, [&](RunTimeEdit e) {
      return done([e](settings::AppConfig& c) {
        runs::record_run_time(c, e.job_id, e.backup_type, e.covers_auto, e.stamp);
      });
    });
  if (name == "record_backup_all_time")
    return with(std::type_identity<BackupAllTimeEdit>{}, [&](BackupAllTimeEdit e) {
      return done(
          [e](settings::AppConfig& c) { runs::record_backup_all_time(c, e.job_ids, e.stamp); });
    });
  if (name == "set_job_last_success")
    return with(std::type_identity<LastSuccessEdit>{}, [&](LastSuccessEdit e) {
      return done(
          [e](settings::AppConfig& c) { state::set_job_last_success(c, e.job_id, e.stamp); });
    });
  if (name == "set_sources_last_success")
    return with(std::type_identity<SourcesSuccessEdit>{}, [&](SourcesSuccessEdit e) {
      return done([e](settings::AppConfig& c) {
        state::set_sources_last_success(c, e.job_id, e.source_ids, e.stamp);
      });
    });
  if (name == "stamp_last_verification")
    return with(std::type_identity<JobIdEdit>{}, [&](JobIdEdit e) {
      return done([e](settings::AppConfig& c) { state::stamp_last_verification(c, e.job_id); });
    });
  // Breaks an update off on purpose. Its value is the error text, which ends the edit list at this
  // point and comes back as the error of the change.
  if (name == "fail")
    return with(std::type_identity<std::string>{}, [](std::string text) -> Edit {
      return [text](settings::AppConfig&) -> std::expected<json, std::string> {
        return std::unexpected(text);
      };
    });
  // Starts an update from inside the change of another one. The inner refusal is returned as a
  // value and not as an error, so the outer update can go on and its reply shows the refusal's
  // text; null means that the inner call went through. The value beside the key is not read.
  if (name == "nested_update")
    return Edit([](settings::AppConfig&) -> std::expected<json, std::string> {
      auto inner = state::update_config([](settings::AppConfig&) {});
      return inner ? json(nullptr) : json(inner.error().text());
    });
  // The same probe as nested_update, with a reset as the inner call.
  if (name == "nested_reset")
    return Edit([](settings::AppConfig&) -> std::expected<json, std::string> {
      auto inner = state::reset_config();
      return inner ? json(nullptr) : json(inner.error().text());
    });
  return std::unexpected("unknown edit `" + name + "`");
}

// A list of edits, each read whole before any is applied.
struct EditList {
  static constexpr std::string_view expecting = "a list of edits";
  template <class In>
  static tjson::Result<std::vector<Edit>> read(In& in) {
    if (!in.current().is_array()) return std::unexpected(in.invalid_type(expecting));
    std::vector<Edit> edits;
    // The edits keep the order of the list. One that cannot be read refuses the whole argument, so
    // the op does not start its update.
    for (const json& e : in.current()) {
      auto edit = edit_from(e);
      if (!edit) return std::unexpected(in.fail(edit.error()));
      edits.push_back(std::move(*edit));
    }
    // An empty list is allowed. For `edits` it means an update that changes nothing and answers
    // [], while an empty `cycle` is refused by the op.
    return edits;
  }
};

TUCKVAULT_HOST_OP("load_config",
                  [](const NoArgs&) -> Reply { return config_text(state::load_config()); });

TUCKVAULT_HOST_OP("config_health", [](const NoArgs&) -> Reply {
  return json_text(std::string(state::config_health_text(state::config_health())));
});

// {edits: [...]}: one update whose change applies the edits in order; the reply lists their
// values. {cycle: [...], repeat: n}: n updates, the i-th applying cycle[i % len] alone (crash
// tests kill the host inside this loop).
struct UpdateConfigArgs {
  std::optional<std::vector<Edit>> edits;
  // Wins over `edits` when both are given.
  std::optional<std::vector<Edit>> cycle;
  // Read only together with `cycle`; an `edits` list is applied once whatever stands here.
  std::uint64_t repeat = 1;
  using A = UpdateConfigArgs;
  static constexpr auto fields = std::tuple{
      tjson::field<OrNull<EditList>>("edits", &A::edits),
      tjson::field<OrNull<EditList>>("cycle", &A::cycle),
      tjson::field("repeat", &A::repeat),
  };
};

TUCKVAULT_HOST_OP("update_config", [](const UpdateConfigArgs& a) -> Reply {
  if (a.cycle) {
    const std::vector<Edit>& cycle = *a.cycle;
    if (cycle.empty()) return std::unexpected("argument `cycle` must not be empty");
    // Each round is an update of its own, so those that succeeded before a failure stay in place.
    for (std::uint64_t i = 0; i < a.repeat; ++i) {
      auto r =
          state::update_config([&](settings::AppConfig& c) -> std::expected<void, std::string> {
            // With three edits in the cycle, round 4 applies cycle[1]. The value is used only to
            // see whether the edit failed and is then dropped, so the refusal that a nested call
            // gives as its value does not show in this form.
            auto value = cycle[i % cycle.size()](c);
            if (!value) return std::unexpected(value.error());
            return {};
          });
      if (!r) return std::unexpected(r.error().text());
    }
    return ok_null();
  }
  if (!a.edits) return std::unexpected("argument `edits` of op `update_config` is missing");
  const std::vector<Edit>& edits = *a.edits;
  // This change returns a value, unlike the one in the cycle form: the list of edit values travels
  // back through update_config's own result.
  auto r = state::update_config([&](settings::AppConfig& c) -> std::expected<json, std::string> {
    // Made an array at once, because a default JSON value is null and an empty edit list has to
    // answer [].
    json values = json::array();
    for (const Edit& edit : edits) {
      auto value = edit(c);
      // Leaving at the first error drops the list as a whole. With add_job followed by `fail`, the
      // job was already added to `c`, but the save is cancelled, so it is not kept.
      if (!value) return std::unexpected(value.error());
      values.push_back(std::move(*value));
    }
    return values;
  });
  if (!r) return std::unexpected(r.error().text());
  return json_text(*r);
});

TUCKVAULT_HOST_OP("reset_config", [](const NoArgs&) -> Reply {
  if (auto r = state::reset_config(); !r) return std::unexpected(r.error().text());
  return ok_null();
});

// Jobs travel in their settings form.
struct RefreshTokensArgs {
  settings::BackupJob incoming;
  settings::BackupJob stored;
  static constexpr auto fields =
      std::tuple{tjson::field("incoming", &RefreshTokensArgs::incoming).required(),
                 tjson::field("stored", &RefreshTokensArgs::stored).required()};
};

// Takes its arguments by value, unlike the other ops here, because `incoming` is changed in place
// and then sent back as the reply.
TUCKVAULT_HOST_OP("keep_stored_refresh_tokens", [](RefreshTokensArgs a) -> Reply {
  state::keep_stored_refresh_tokens(a.incoming, a.stored);
  return job_text(a.incoming);
});

struct JobArgs {
  settings::BackupJob job;
  static constexpr auto fields = std::tuple{tjson::field("job", &JobArgs::job).required()};
};

// Null says that there is no refusal; otherwise the reply is the refusal itself. Either way the op
// succeeds.
TUCKVAULT_HOST_OP("single_folder_backup_refusal", [](const JobArgs& a) -> Reply {
  auto refusal = state::single_folder_backup_refusal(a.job);
  return json_text(refusal ? json(*refusal) : json(nullptr));
});

// ---- the run history ------------------------------------------------------------------------

// `path`, or the history file's own path when it is not given.
std::expected<std::filesystem::path, std::string> history_path(
    const std::optional<std::string>& path) {
  // Tests whether a path was given, not whether it is empty, so "" is used as it stands. With a
  // path in the call, the history file's own path is not looked up and cannot fail.
  if (path) return *path;
  auto own = state::history_file_path();
  if (!own) return std::unexpected(own.error().text());
  return *own;
}

TUCKVAULT_HOST_OP("history_file_path", [](const NoArgs&) -> Reply {
  auto path = state::history_file_path();
  if (!path) return std::unexpected(path.error().text());
  return json_text(path->string());
});

struct HistoryArgs {
  std::optional<std::string> path;
  static constexpr auto fields = std::tuple{tjson::field("path", &HistoryArgs::path)};
};

// Finding the path is the one step that can fail here; what load_history returns is written out as
// it is.
TUCKVAULT_HOST_OP("load_history", [](const HistoryArgs& a) -> Reply {
  auto path = history_path(a.path);
  if (!path) return std::unexpected(path.error());
  return tjson::write_compact(state::load_history(*path));
});

// {path?, record} adds once; {path?, records: [...], repeat: n} adds records[i % len] for i < n
// (crash tests kill the host inside this loop). Records travel in their camelCase form.
struct AddRecordArgs {
  std::optional<std::string> path;
  std::optional<state::BackupRecord> record;
  std::optional<std::vector<state::BackupRecord>> records;
  std::uint64_t repeat = 1;
  using A = AddRecordArgs;
  static constexpr auto fields = std::tuple{
      tjson::field("path", &A::path),
      tjson::field("record", &A::record),
      tjson::field("records", &A::records),
      tjson::field("repeat", &A::repeat),
  };
};

TUCKVAULT_HOST_OP("add_history_record", [](const AddRecordArgs& a) -> Reply {
  // Looked up once before the loop, so all rounds write to the same file.
  auto path = history_path(a.path);
  if (!path) return std::unexpected(path.error());
  // `records` wins over `record`. A single record becomes a list of one, so the loop serves both
  // forms.
  std::vector<state::BackupRecord> records;
  if (a.records)
    records = *a.records;
  else if (a.record)
    records.push_back(*a.record);
  else
    return std::unexpected("argument `record` of op `add_history_record` is missing");
  if (records.empty()) return std::unexpected("argument `records` must not be empty");
  // With three records and repeat 7, the first is added three times and the other two twice. The
  // first failure ends the loop and leaves the records added before it.
  for (std::uint64_t i = 0; i < a.repeat; ++i)
    if (auto r = state::add_history_record(*path, records[i % records.size()]); !r)
      return std::unexpected(r.error().text());
  return ok_null();
});

struct RemoveRecordArgs {
  std::optional<std::string> path;
  std::string id;
  static constexpr auto fields = std::tuple{tjson::field("path", &RemoveRecordArgs::path),
                                            tjson::field("id", &RemoveRecordArgs::id).required()};
};

TUCKVAULT_HOST_OP("remove_history_record", [](const RemoveRecordArgs& a) -> Reply {
  auto path = history_path(a.path);
  if (!path) return std::unexpected(path.error());
  if (auto r = state::remove_history_record(*path, a.id); !r)
    return std::unexpected(r.error().text());
  return ok_null();
});

struct JobHistoryArgs {
  std::optional<std::string> path;
  std::string job_id;
  // Required in the call, so the 0 here is never used as a default limit.
  std::size_t limit = 0;
  using A = JobHistoryArgs;
  static constexpr auto fields = std::tuple{
      tjson::field("path", &A::path),
      tjson::field("job_id", &A::job_id).required(),
      tjson::field("limit", &A::limit).required(),
  };
};

TUCKVAULT_HOST_OP("job_history", [](const JobHistoryArgs& a) -> Reply {
  auto path = history_path(a.path);
  if (!path) return std::unexpected(path.error());
  return state::write_records_compact(state::job_history(*path, a.job_id, a.limit));
});

// The jobs default to those of the settings, as the dashboard asks.
struct HealthArgs {
  std::optional<std::string> path;
  std::optional<std::vector<settings::BackupJob>> jobs;
  static constexpr auto fields =
      std::tuple{tjson::field("path", &HealthArgs::path), tjson::field("jobs", &HealthArgs::jobs)};
};

TUCKVAULT_HOST_OP("health_summary", [](const HealthArgs& a) -> Reply {
  auto path = history_path(a.path);
  if (!path) return std::unexpected(path.error());
  // An empty `jobs` list is not the same as none: [] asks for a summary over no jobs, while
  // leaving it out loads the settings. With `jobs` given, the settings are not read, so a test
  // needs no configuration.
  const std::vector<settings::BackupJob> jobs = a.jobs ? *a.jobs : state::load_config().jobs;
  return state::write_health_summary_compact(state::health_summary(*path, jobs));
});

struct RecordsArgs {
  std::vector<state::BackupRecord> records;
  static constexpr auto fields =
      std::tuple{tjson::field("records", &RecordsArgs::records).required()};
};

// Works on the records in the call and takes no path, so a test can check the choice without a
// history file.
TUCKVAULT_HOST_OP("first_run_per_job", [](const RecordsArgs& a) -> Reply {
  return json_text(json(state::first_run_per_job(a.records)));
});

}  // namespace TUCKVAULT_THIS_FILE
}  // namespace
