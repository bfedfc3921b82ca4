// Ops of the cloud drive: the four backend operations, each made on a fresh backend from a
// destination and the drive's test settings, and the sign-in with a browser opener the test
// names. `drive` holds the test settings: {api_url, oauth_url, accounts_url, client_id,
// client_secret, ca_file, connect_timeout_ms, request_timeout_ms, callback_ports, wait_ms},
// every one optional (absent: the build's value). With `log` true the reply is {"value": …,
// "log": [[level, message, {fields}], …]} with every event the op logged.
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cloud/drive_backend.hpp"
#include "cloud/drive_signin.hpp"
#include "drive_host.hpp"
#include "host.hpp"
#include "settings/cloud_records.hpp"
#include "state/logging.hpp"

namespace {
namespace TUCKVAULT_THIS_FILE {
using namespace tuckvault::host;
using nlohmann::json;
namespace cloud = tuckvault::cloud;
namespace settings = tuckvault::settings;
namespace log = tuckvault::state::log;
namespace tjson = tuckvault::json;
using tuckvault::util::SecretText;

// Runs an op body, adding what it logged when asked.
template <class F>
Reply logged(bool with_log, F&& body) {
  // The capture has to exist before `body` runs, or the events of the body would be missed. It is
  // made even when no log was asked for.
  log::Capture capture;
  std::expected<json, std::string> result = body();
  // A failure returns before the events are looked at, so an error reply is the sentence alone,
  // also when `with_log` is true.
  if (!result) return std::unexpected(result.error());
  if (!with_log) return json_text(*result);
  json events = json::array();
  for (const auto& e : capture.events()) {
    json fields = json::object();
    for (const auto& [k, v] : e.fields) fields[k] = v;
    // Each event becomes a three-element array, for example ["warn", "some message", {"name":
    // "value"}]. A level that is none of the four tested ones is written as "error", so a new
    // level needs its own branch here.
    events.push_back({std::string(e.level == log::Level::trace   ? "trace"
                                  : e.level == log::Level::debug ? "debug"
                                  : e.level == log::Level::info  ? "info"
                                  : e.level == log::Level::warn  ? "warn"
                                                                 : "error"),
                      e.message, fields});
  }
  return json_text(json{{"value", *result}, {"log", events}});
}

std::unique_ptr<tuckvault::backup::CloudBackend> backend_for(
    const settings::CloudDestination& dest, const std::optional<DriveTestSettings>& drive) {
  // Each call makes a new backend. The single-step ops use theirs for one call and drop it, while
  // sync_files keeps one for its whole loop. An absent `drive` is passed on as it is, and
  // options_from settles what that means.
  return cloud::make_drive_backend(dest, options_from(drive));
}

struct TokenArgs {
  settings::CloudDestination destination;
  std::optional<DriveTestSettings> drive;
  std::string secret;
  bool log = false;
  static constexpr auto fields = std::tuple{
      tjson::field("destination", &TokenArgs::destination).required(),
      tjson::field("drive", &TokenArgs::drive),
      tjson::field("secret", &TokenArgs::secret).required(), tjson::field("log", &TokenArgs::log)};
};

TUCKVAULT_HOST_OP("drive_fetch_access_token", [](const TokenArgs& a) -> Reply {
  // The return type is spelled out because the body returns both std::unexpected and json, from
  // which no common type could be deduced. The other logged bodies do it for the same reason.
  return logged(a.log, [&]() -> std::expected<json, std::string> {
    // The backend is a temporary that is gone at the end of this statement, so the result must not
    // refer back into it.
    auto token = backend_for(a.destination, a.drive)->fetch_access_token(SecretText(a.secret));
    if (!token) return std::unexpected(token.error());
    // SecretText gives out its text as a view, so the text is copied into a string of its own
    // before it goes into the reply.
    return json(std::string(token->view()));
  });
});

struct FolderArgs {
  settings::CloudDestination destination;
  std::optional<DriveTestSettings> drive;
  // The caller brings the access token, so this op can be run with any token, without
  // drive_fetch_access_token having been called first.
  std::string access_token, folder_path;
  bool log = false;
  static constexpr auto fields =
      std::tuple{tjson::field("destination", &FolderArgs::destination).required(),
                 tjson::field("drive", &FolderArgs::drive),
                 tjson::field("access_token", &FolderArgs::access_token).required(),
                 tjson::field("folder_path", &FolderArgs::folder_path).required(),
                 tjson::field("log", &FolderArgs::log)};
};

TUCKVAULT_HOST_OP("drive_ensure_folder", [](const FolderArgs& a) -> Reply {
  return logged(a.log, [&]() -> std::expected<json, std::string> {
    auto id = backend_for(a.destination, a.drive)
                  ->ensure_folder(SecretText(a.access_token), a.folder_path);
    if (!id) return std::unexpected(id.error());
    return json(*id);
  });
});

struct ChecksumArgs {
  settings::CloudDestination destination;
  std::optional<DriveTestSettings> drive;
  std::string access_token, folder_id, name;
  bool log = false;
  static constexpr auto fields =
      std::tuple{tjson::field("destination", &ChecksumArgs::destination).required(),
                 tjson::field("drive", &ChecksumArgs::drive),
                 tjson::field("access_token", &ChecksumArgs::access_token).required(),
                 tjson::field("folder_id", &ChecksumArgs::folder_id).required(),
                 tjson::field("name", &ChecksumArgs::name).required(),
                 tjson::field("log", &ChecksumArgs::log)};
};

TUCKVAULT_HOST_OP("drive_fetch_remote_checksum", [](const ChecksumArgs& a) -> Reply {
  return logged(a.log, [&]() -> std::expected<json, std::string> {
    auto sum = backend_for(a.destination, a.drive)
                   ->fetch_remote_checksum(SecretText(a.access_token), a.folder_id, a.name);
    if (!sum) return std::unexpected(sum.error());
    // Two layers are unwrapped here: the outer one tells whether the lookup worked, the inner one
    // whether there is a checksum. A null reply thus means the lookup succeeded and found none,
    // which is not an error.
    return *sum ? json(**sum) : json(nullptr);
  });
});

struct UploadArgs {
  settings::CloudDestination destination;
  std::optional<DriveTestSettings> drive;
  std::string access_token, folder_id, path, name;
  bool log = false;
  static constexpr auto fields =
      std::tuple{tjson::field("destination", &UploadArgs::destination).required(),
                 tjson::field("drive", &UploadArgs::drive),
                 tjson::field("access_token", &UploadArgs::access_token).required(),
                 tjson::field("folder_id", &UploadArgs::folder_id).required(),
                 tjson::field("path", &UploadArgs::path).required(),
                 tjson::field("name", &UploadArgs::name).required(),
                 tjson::field("log", &UploadArgs::log)};
};

TUCKVAULT_HOST_OP("drive_upload_file", [](const UploadArgs& a) -> Reply {
  return logged(a.log, [&]() -> std::expected<json, std::string> {
    auto up = backend_for(a.destination, a.drive)
                  ->upload_file(SecretText(a.access_token), a.folder_id, a.path, a.name, "");
    if (!up) return std::unexpected(up.error());
    // Success has no value to tell, so the reply is null, or {"value": null, "log": [...]} when
    // the log was asked for.
    return json(nullptr);
  });
});

// One backend for a whole destination's work, as a run uses it: the token, the folder, then
// each file's checksum and, when it differs from `md5s[i]` (or is none), its upload. Replies
// {"folder_id", "uploaded": [names], "skipped": [names], "errors": [sentences]}.
struct SyncArgs {
  settings::CloudDestination destination;
  std::optional<DriveTestSettings> drive;
  std::string secret, folder_path;
  // The three lists belong together by index: paths[i], names[i] and md5s[i] describe one file.
  std::vector<std::string> paths, names, md5s;
  static constexpr auto fields =
      std::tuple{tjson::field("destination", &SyncArgs::destination).required(),
                 tjson::field("drive", &SyncArgs::drive),
                 tjson::field("secret", &SyncArgs::secret).required(),
                 tjson::field("folder_path", &SyncArgs::folder_path).required(),
                 tjson::field("paths", &SyncArgs::paths).required(),
                 tjson::field("names", &SyncArgs::names).required(),
                 tjson::field("md5s", &SyncArgs::md5s).required()};
};

Reply sync_files(const SyncArgs& a) {
  auto backend = backend_for(a.destination, a.drive);
  auto token = backend->fetch_access_token(SecretText(a.secret));
  // Without a token or a folder no file can be handled, so either failure ends the whole op. The
  // failure of a single upload further down is collected in `errors` instead, and the loop goes
  // on.
  if (!token) return std::unexpected(token.error());
  auto folder = backend->ensure_folder(*token, a.folder_path);
  if (!folder) return std::unexpected(folder.error());
  json out{{"folder_id", *folder},
           {"uploaded", json::array()},
           {"skipped", json::array()},
           {"errors", json::array()}};
  // The loop ends with the shorter of the two lists: three paths and two names handle files 0 and
  // 1 only. `md5s` may be shorter still, which is why it is checked separately inside.
  for (std::size_t i = 0; i < a.paths.size() && i < a.names.size(); ++i) {
    auto sum = backend->fetch_remote_checksum(*token, *folder, a.names[i]);
    // The order of the tests matters, since each one makes the next dereference or index valid. A
    // file is skipped only when all hold, so a failed lookup leads to an upload, just like a
    // missing or different checksum. With md5s ["a1"] and two files, file 0 is skipped if the
    // remote sum is "a1", while file 1 has no md5 and is uploaded whatever the remote holds.
    if (sum && *sum && i < a.md5s.size() && **sum == a.md5s[i]) {
      out["skipped"].push_back(a.names[i]);
      continue;
    }
    auto up = backend->upload_file(*token, *folder, a.paths[i], a.names[i],
                                   i < a.md5s.size() ? a.md5s[i] : "");
    // `uploaded` and `skipped` receive names but `errors` receives sentences, so an entry in
    // `errors` cannot be matched to a file by its position.
    if (up)
      out["uploaded"].push_back(a.names[i]);
    else
      out["errors"].push_back(up.error());
  }
  return json_text(out);
}
TUCKVAULT_HOST_OP("drive_sync_files", sync_files);

struct SignInArgs {
  std::optional<DriveTestSettings> drive;
  std::vector<std::string> opener;  // the program and its first arguments; the URL follows
  bool log = false;
  static constexpr auto fields = std::tuple{tjson::field("drive", &SignInArgs::drive),
                                            tjson::field("opener", &SignInArgs::opener).required(),
                                            tjson::field("log", &SignInArgs::log)};
};

// The sign-in through start_oauth_flow, as the window's command runs it: the flow on its own
// thread, this op waiting for its result.
TUCKVAULT_HOST_OP("drive_sign_in", [](const SignInArgs& a) -> Reply {
  return logged(a.log, [&]() -> std::expected<json, std::string> {
    auto opener = std::make_shared<cloud::ProgramBrowserOpener>(a.opener);
    // The callback refers to `done` in this frame, so the frame has to outlast the callback. A
    // return added between the start of the flow and result.get() would leave the flow's thread
    // with a dangling promise. The callback may also run only once, as a second set_value throws.
    std::promise<std::expected<SecretText, std::string>> done;
    auto result = done.get_future();
    cloud::start_oauth_flow(
        cloud::oauth_provider_config(options_from(a.drive)), opener,
        [&done](std::expected<SecretText, std::string> r) { done.set_value(std::move(r)); });
    // This waits without a time limit of its own: the op answers when the flow calls back, with a
    // token or with an error, and not before.
    auto token = result.get();
    if (!token) return std::unexpected(token.error());
    return json(std::string(token->view()));
  });
});

struct PortsArgs {
  std::vector<std::uint16_t> ports;
  static constexpr auto fields = std::tuple{tjson::field("ports", &PortsArgs::ports).required()};
};

// Binds the listener and closes it again: its port, or the sentence.
TUCKVAULT_HOST_OP("drive_start_callback_listener", [](const PortsArgs& a) -> Reply {
  auto listener = cloud::start_callback_listener(a.ports);
  if (!listener) return std::unexpected(listener.error());
  // The reply gives one port but a count of sockets, because the listener keeps its sockets in a
  // list. Both are read while the listener is still open.
  return json_text(json{{"port", listener->port}, {"sockets", listener->sockets.size()}});
});

}  // namespace TUCKVAULT_THIS_FILE
}  // namespace
