// Ops of the Home Assistant side: the address rule, the token in the credential store, a
// session and its commands, the backup source, the undo of its backups and the notice after a
// run. Tokens go to the host's one credential store (credentials.hpp).
//
// TUCKVAULT_TEST_HA_POLL_MS, read by the test host only, shortens the pause between polls of
// Home Assistant's backup list for every stage the host runs; TUCKVAULT_TEST_HA_WAIT_MS
// shortens the time the sign-in and each command's reply may take.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "credentials.hpp"
#include "host.hpp"
#include "runs/app.hpp"
#include "runs/runtime.hpp"
#include "settings/notify.hpp"
#include "settings/source.hpp"
#include "sources/ha_notice.hpp"
#include "sources/ha_session.hpp"
#include "sources/home_assistant.hpp"
#include "sources/releases.hpp"
#include "sources/staging.hpp"
#include "sources/undo.hpp"
#include "util/clock.hpp"

namespace {
namespace TUCKVAULT_THIS_FILE {
using namespace tuckvault::host;
using nlohmann::json;
namespace sources = tuckvault::sources;
namespace settings = tuckvault::settings;
namespace runs = tuckvault::runs;
namespace tjson = tuckvault::json;

// The constant exists for its initialiser, which runs at program start, as the op registrations
// do. Both variables must therefore be in the environment before the host starts; setting them
// later changes nothing.
const bool test_settings_read = [] {
  // Only the interval follows the variable, the other members being fixed here. atol gives 0 for
  // text that is not a number, which would mean no pause between polls at all.
  if (const char* ms = std::getenv("TUCKVAULT_TEST_HA_POLL_MS"))
    sources::set_home_assistant_poll_policy_for_tests(
        sources::PollPolicy{std::chrono::milliseconds(std::atol(ms)), 720, {}});
  if (const char* ms = std::getenv("TUCKVAULT_TEST_HA_WAIT_MS"))
    sources::set_home_assistant_wait_for_tests(std::chrono::milliseconds(std::atol(ms)));
  return true;
}();

// For calls that yield nothing on success: the reply is then the JSON text null, so a caller can
// parse every successful reply in the same way.
Reply void_reply(const tuckvault::util::Result<void>& r) {
  if (!r) return std::unexpected(r.error().text());
  return std::string("null");
}

struct AddressArgs {
  std::string address;
  static constexpr auto fields =
      std::tuple{tjson::field("address", &AddressArgs::address).required()};
};

TUCKVAULT_HOST_OP("check_home_assistant_address", [](const AddressArgs& a) -> Reply {
  // On success the reply shows the host and port the rule took from the address, so a test can
  // check how an address was read and not only that it was accepted.
  auto r = sources::check_home_assistant_address(a.address);
  if (!r) return std::unexpected(r.error().text());
  return json_text({{"host", r->host}, {"port", r->port}});
});

struct KeepArgs {
  std::string source_id;
  std::string token;
  static constexpr auto fields =
      std::tuple{tjson::field("source_id", &KeepArgs::source_id).required(),
                 tjson::field("token", &KeepArgs::token).required()};
};

TUCKVAULT_HOST_OP("keep_home_assistant_token", [](const KeepArgs& a) -> Reply {
  // The token is filed under the source id. Ops that later need it, such as staging or sending a
  // notice, are given only that id and the same store, so this has to run before them for the
  // source.
  return void_reply(
      sources::keep_home_assistant_token(host_credential_store(), a.source_id, a.token));
});

struct SourceIdArgs {
  std::string source_id;
  static constexpr auto fields =
      std::tuple{tjson::field("source_id", &SourceIdArgs::source_id).required()};
};

TUCKVAULT_HOST_OP("read_home_assistant_token", [](const SourceIdArgs& a) -> Reply {
  auto r = sources::read_home_assistant_token(host_credential_store(), a.source_id);
  if (!r) return std::unexpected(r.error().text());
  return json_text(std::string(r->view()));
});

// {url, token, commands: [message...], agent?} → [{"ok": result} | {"err": text}...]: one session,
// the commands in turn; with agent, pick_backup_agent runs first and its answer leads the list.
struct SessionArgs {
  std::string url;
  std::string token;
  // Kept as ordered_json, so a message holds its keys in the order the test wrote them until it is
  // converted for sending.
  std::vector<nlohmann::ordered_json> commands;
  bool agent = false;
  using A = SessionArgs;
  static constexpr auto fields = std::tuple{
      tjson::field("url", &A::url).required(), tjson::field("token", &A::token).required(),
      tjson::field("commands", &A::commands), tjson::field("agent", &A::agent)};
};

TUCKVAULT_HOST_OP("home_assistant_session", [](const SessionArgs& a) -> Reply {
  // A failed connection fails the whole op, since there is no session to run anything on. Failures
  // after this point go into the reply list instead.
  auto session = sources::connect_home_assistant(a.url, a.token);
  if (!session) return std::unexpected(session.error().text());
  json out = json::array();
  if (a.agent) {
    auto agent = sources::pick_backup_agent(*session);
    // A failure to pick an agent is recorded as an "err" entry and does not keep the commands from
    // running.
    out.push_back(agent ? json{{"ok", *agent}} : json{{"err", agent.error().text()}});
  }
  for (const auto& c : a.commands) {
    // The trip through text turns the ordered message into plain json, which sorts its keys:
    // {"type": "x", "agent": "y"} goes on with "agent" first. A refused command does not end the
    // loop, so three commands with the second refused give ok, err, ok.
    auto r = sources::home_assistant_command(*session, json::parse(c.dump()));
    out.push_back(r ? json{{"ok", *r}} : json{{"err", r.error().text()}});
  }
  // `last_id` is read after the last command, so it shows where the session's numbering stands
  // once all of them have run.
  return json_text(
      {{"base_url", session->base_url()}, {"replies", out}, {"last_id", session->last_id}});
});

TUCKVAULT_HOST_OP("explain_home_assistant_refusal", [](const AddressArgs& a) -> Reply {
  // AddressArgs is reused for its single text field. The explanation is the whole reply, and this
  // op has no error branch.
  return json_text(sources::explain_home_assistant_refusal(a.address));
});

// {url, source_id, job_id, folder?, root?, poll_ms?, polls?} → the staged source: the token the
// host keeps for source_id, a new session, the backup named after now.
struct StageArgs {
  std::string url;
  std::string source_id;
  std::string job_id;
  std::optional<std::string> folder;
  std::optional<std::string> root;
  std::optional<std::uint32_t> poll_ms;
  std::optional<std::uint32_t> polls;
  using A = StageArgs;
  static constexpr auto fields = std::tuple{tjson::field("url", &A::url).required(),
                                            tjson::field("source_id", &A::source_id).required(),
                                            tjson::field("job_id", &A::job_id).required(),
                                            tjson::field("folder", &A::folder),
                                            tjson::field("root", &A::root),
                                            tjson::field("poll_ms", &A::poll_ms),
                                            tjson::field("polls", &A::polls)};
};

TUCKVAULT_HOST_OP("stage_home_assistant", ([](const StageArgs& a) -> Reply {
                    // This is a local copy of the host-wide policy, so the overrides below hold
                    // for this one stage. Each field replaces only its own part: with the
                    // environment's interval at 50 ms and `polls` 3 in the request, the stage uses
                    // 50 ms and 3 polls.
                    sources::PollPolicy policy = sources::home_assistant_poll_policy();
                    if (a.poll_ms) policy.interval = std::chrono::milliseconds(*a.poll_ms);
                    if (a.polls) policy.polls = *a.polls;
                    settings::Source source;
                    source.id = a.source_id;
                    source.name = "Home Assistant";
                    // The address goes in twice, once inside the source and once as a
                    // HomeAssistant of its own, because the stage takes both. The two have to name
                    // the same address.
                    source.kind = settings::HomeAssistant{a.url};
                    settings::HomeAssistant ha{a.url};
                    auto staged = sources::stage_home_assistant(
                        host_credential_store(), source, ha, a.job_id,
                        a.folder ? std::filesystem::path(*a.folder) : sources::config_folder(),
                        a.root ? std::filesystem::path(*a.root) : sources::staging_root(),
                        tuckvault::util::system_clock().now(), policy);
                    if (!staged) return std::unexpected(staged.error().text());
                    json owed = json::array();
                    // Each release is written by the record writer and parsed again so that it
                    // sits in the reply as an object; the written text alone would end up as a
                    // quoted string. It is the same record type that
                    // carry_out_release_with_home_assistant takes as `release`.
                    for (const auto& o : staged->owed)
                      owed.push_back({{"token", o.token},
                                      {"release", json::parse(tjson::write_compact(o.release))}});
                    return json_text({{"folder_to_back_up", staged->folder_to_back_up.string()},
                                      {"owed", owed},
                                      {"notes", staged->notes}});
                  }));

struct PathArgs {
  std::string path;
  static constexpr auto fields = std::tuple{tjson::field("path", &PathArgs::path).required()};
};

TUCKVAULT_HOST_OP("is_tar_archive", [](const PathArgs& a) -> Reply {
  return json_text(sources::is_tar_archive(a.path));
});

struct ReleaseArgs {
  sources::Release release;
  static constexpr auto fields =
      std::tuple{tjson::field("release", &ReleaseArgs::release).required()};
};

sources::Undoers host_undoers() {
  // The first member is left at its default, and only the deletion of Home Assistant backups is
  // wired in. The deleter gets the host's credential store, the one keep_home_assistant_token
  // writes to.
  return sources::Undoers{{}, sources::home_assistant_backup_deleter(host_credential_store())};
}

// carry_out_release and retry_owed_releases with the undo of Home Assistant backups wired in,
// as the run and the start-up carry them out.
TUCKVAULT_HOST_OP("carry_out_release_with_home_assistant", [](const ReleaseArgs& a) -> Reply {
  return void_reply(sources::carry_out_release(a.release, host_undoers()));
});

TUCKVAULT_HOST_OP("retry_owed_releases_with_home_assistant", [](const NoArgs&) -> Reply {
  // No result is looked at, so null says that the retry has run and not that every owed release
  // was carried out. carry_out_release_with_home_assistant, in contrast, reports its failure.
  sources::retry_owed_releases(host_undoers());
  return std::string("null");
});

// ---- the notice after a run --------------------------------------------------------------------

struct OutcomeArgs {
  std::string status;
  // Not required, so a request without it is judged on the status and an empty list of errors.
  std::vector<std::string> errors;
  static constexpr auto fields = std::tuple{tjson::field("status", &OutcomeArgs::status).required(),
                                            tjson::field("errors", &OutcomeArgs::errors)};
};

TUCKVAULT_HOST_OP("run_outcome_message", [](const OutcomeArgs& a) -> Reply {
  auto m = sources::run_outcome_message(a.status, a.errors);
  // A null reply means that this outcome has no message, which a test can tell apart from a
  // message with empty text.
  return json_text(m ? json(*m) : json(nullptr));
});

struct NotifyUrlArgs {
  std::string url;
  std::string service;
  static constexpr auto fields =
      std::tuple{tjson::field("url", &NotifyUrlArgs::url).required(),
                 tjson::field("service", &NotifyUrlArgs::service).required()};
};

TUCKVAULT_HOST_OP("home_assistant_notify_url", [](const NotifyUrlArgs& a) -> Reply {
  auto r = sources::home_assistant_notify_url(a.url, a.service);
  if (!r) return std::unexpected(r.error().text());
  return json_text(*r);
});

// The shell of an app without a window. Events go out through the host's own emit_event, which is
// how a warning raised in the notice task reaches the test. Exit does nothing, so code that asks
// the app to quit does not end the host.
class NoticeShell final : public runs::Shell {
 public:
  void emit(std::string_view event, std::string_view payload) override {
    emit_event(event, payload);
  }
  void exit(int) override {}
};

const runs::AppHandle& notice_app() {
  // Both statics are made once, on the first call, and every later notice shares them. The runtime
  // has to come first because the app takes its executor. The managed state is left at its
  // default, so a task run on this app finds nothing there that the host has set up.
  static auto* runtime = new runs::Runtime();  // never destroyed: the host leaves through _Exit
  static auto* app = new runs::AppHandle(std::make_shared<NoticeShell>(), runtime->executor(),
                                         runs::ManagedState{});
  return *app;
}

// {url, source_id, service, job_id, title, message} → null once the notice task has ended; a
// problem shows as its "backup-warning" event.
struct NoticeArgs {
  std::string url;
  std::string source_id;
  std::string service;
  std::string job_id;
  std::string title;
  std::string message;
  using A = NoticeArgs;
  static constexpr auto fields = std::tuple{tjson::field("url", &A::url).required(),
                                            tjson::field("source_id", &A::source_id).required(),
                                            tjson::field("service", &A::service).required(),
                                            tjson::field("job_id", &A::job_id).required(),
                                            tjson::field("title", &A::title).required(),
                                            tjson::field("message", &A::message).required()};
};

TUCKVAULT_HOST_OP("send_home_assistant_notification", ([](const NoticeArgs& a) -> Reply {
                    const runs::AppHandle& app = notice_app();
                    // The promise is shared because the task may still be inside set_value when
                    // the wait below ends and this op returns; the share held by the coroutine
                    // keeps it alive until then.
                    auto done = std::make_shared<std::promise<void>>();
                    auto finished = done->get_future();
                    settings::HomeAssistantNotifyTarget target{a.url, a.source_id, a.service};
                    // The lambda captures nothing and takes all it needs as parameters by value.
                    // Parameters are copied into the coroutine's frame, while captures would stay
                    // in the lambda object, which can be gone while the coroutine is still
                    // suspended.
                    auto task = [](runs::AppHandle app, settings::HomeAssistantNotifyTarget target,
                                   NoticeArgs a,
                                   std::shared_ptr<std::promise<void>> done) -> runs::Task<void> {
                      // The promise is set only after this await, so the op cannot answer before
                      // the notice has run its course. The title gets its prefix here: "Nightly"
                      // is sent as "TuckVault: Nightly".
                      co_await sources::send_home_assistant_notification(
                          app, host_credential_store(), target, a.job_id, "TuckVault: " + a.title,
                          a.message);
                      done->set_value();
                    };
                    (void)app.spawn(task(app, target, a, done));
                    // This blocks the calling thread until the task is done, so the task has to
                    // make its progress on the runtime's executor and must not need this thread.
                    finished.wait();
                    return std::string("null");
                  }));

}  // namespace TUCKVAULT_THIS_FILE
}  // namespace
