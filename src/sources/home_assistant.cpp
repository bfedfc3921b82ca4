/*
 * Has a Home Assistant server make a backup and brings the archive into a staging folder. A stage
 * reads the token, opens a session, picks an agent, empties the folder, requests the backup, polls
 * the server's list until the requested name appears, then downloads the archive and checks it.
 * Each outside change joins one list of owed releases: a failure walks that list backwards, a
 * success hands it to the caller. The session runs one command at a time, so the steps depend on
 * their order. Between calls the code here keeps only the test poll policy, behind a mutex.
 */
#include "sources/home_assistant.hpp"

#include <openssl/crypto.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <mutex>
#include <thread>

#include "net/http.hpp"
#include "sources/undo.hpp"
#include "util/posix.hpp"

namespace tuckvault::sources {

namespace {

constexpr std::chrono::seconds kConnectTimeout{30};
// The download has no overall bound (a large archive takes what it takes), but a server that
// sends nothing at all for as long as the session's socket time-outs is given up.
constexpr std::chrono::seconds kStallTimeout{120};

// Gives the code `unavailable`. A download that arrived but is unusable is reported as `corrupt`
// instead, and make_home_assistant_backup relies on that difference when it decides whether to
// reword an error.
util::Error failure(std::string sentence) {
  return util::make_error(util::ErrorCode::unavailable, std::move(sentence));
}

// Works on a copy, so the error keeps its code and only the message changes.
util::Error refusal(const util::Error& e) {
  util::Error out = e;
  out.message = explain_home_assistant_refusal(e.text());
  return out;
}

// A function-local static is built on first use, so the lock does not depend on the order in which
// other globals are initialised. Hold it for every access to test_policy().
std::mutex& policy_mutex() {
  static std::mutex m;
  return m;
}
// Empty means the default PollPolicy applies.
std::optional<PollPolicy>& test_policy() {
  static std::optional<PollPolicy> p;
  return p;
}

// Gives nullptr for a value that is not an object as well as for a missing key, so replies of an
// unexpected shape do not throw. A key holding JSON null still gives a pointer. The pointer leads
// into `j` and must not outlive it.
const nlohmann::json* member(const nlohmann::json& j, std::string_view key) {
  if (!j.is_object()) return nullptr;
  auto it = j.find(key);
  return it == j.end() ? nullptr : &*it;
}

// Takes nullptr so that it can wrap member() directly. A number or a boolean counts as absent and
// is not converted.
std::optional<std::string> text_of(const nlohmann::json* j) {
  if (!j || !j->is_string()) return std::nullopt;
  return j->get<std::string>();
}

// Holds copies, because the reply they come from is gone after each poll. `size` stays empty when
// the server gives none or gives something other than a non-negative integer.
struct Found {
  std::string backup_id;
  std::optional<std::uint64_t> size;
  bool is_protected = false;
};

// The first listed backup of that name that the agent holds.
std::optional<Found> find_backup(const nlohmann::json& info, std::string_view name,
                                 std::string_view agent) {
  // A reply without a list reads as "not there yet", so the caller goes on polling.
  const nlohmann::json* backups = member(info, "backups");
  if (!backups || !backups->is_array()) return std::nullopt;
  for (const auto& b : *backups) {
    // An entry without a text name yields nullopt, which never equals `name`.
    if (text_of(member(b, "name")) != name) continue;
    // `agents` is an object keyed by agent id. A backup of the right name that this agent does not
    // hold is passed over, because the download asks this agent for it.
    const nlohmann::json* agents = member(b, "agents");
    const nlohmann::json* held = agents ? member(*agents, agent) : nullptr;
    if (!held || held->is_null()) continue;
    Found f;
    // A missing id becomes an empty string here; the id check in make_home_assistant_backup rules
    // on it.
    f.backup_id = text_of(member(b, "backup_id")).value_or("");
    // A negative size must not reach the unsigned conversion, where -1 would become
    // 18446744073709551615. The unsigned test comes first because a value above the signed range
    // would look negative when read as int64.
    if (const nlohmann::json* size = member(*held, "size");
        size && size->is_number_integer() &&
        (size->is_number_unsigned() || size->get<std::int64_t>() >= 0))
      f.size = size->get<std::uint64_t>();
    if (const nlohmann::json* p = member(*held, "protected"); p && p->is_boolean())
      f.is_protected = p->get<bool>();
    return f;
  }
  return std::nullopt;
}

}  // namespace

// Copies the policy out under the lock, so a later test setting does not alter a wait already
// running.
PollPolicy home_assistant_poll_policy() {
  std::lock_guard lock(policy_mutex());
  return test_policy().value_or(PollPolicy{});
}

void set_home_assistant_poll_policy_for_tests(std::optional<PollPolicy> policy) {
  std::lock_guard lock(policy_mutex());
  test_policy() = std::move(policy);
}

util::Result<std::string> pick_backup_agent(HomeAssistantSession& session) {
  auto result = home_assistant_command(session, {{"type", "backup/agents/info"}});
  if (!result) return std::unexpected(refusal(result.error()));
  // Both flags are gathered over the whole list before choosing; returning at the first match
  // would let the server's order decide. A missing or misshapen list leaves both false and ends in
  // the failure sentence.
  bool hassio = false, core = false;
  if (const nlohmann::json* agents = member(*result, "agents"); agents && agents->is_array())
    for (const auto& a : *agents) {
      const auto id = text_of(member(a, "agent_id"));
      hassio = hassio || id == kHassioAgent;
      core = core || id == kCoreAgent;
    }
  if (hassio) return std::string(kHassioAgent);
  if (core) return std::string(kCoreAgent);
  return std::unexpected(failure(
      "This Home Assistant has no local backup location for TuckVault to ask for a backup in."));
}

nlohmann::json generate_backup_command(std::string_view agent, std::string_view backup_name) {
  // json::array makes `agent_ids` a list even though it holds a single agent.
  nlohmann::json command = {
      {"type", "backup/generate"}, {"agent_ids", nlohmann::json::array({agent})},
      {"name", backup_name},       {"include_homeassistant", true},
      {"include_database", true},
  };
  // These keys are left out altogether for the core agent, whose backup covers Home Assistant and
  // its database only.
  if (agent == kHassioAgent) {
    command["include_all_addons"] = true;
    command["include_folders"] = {"share", "ssl", "addons/local", "media"};
  }
  return command;
}

std::string home_assistant_backup_name(std::chrono::system_clock::time_point now) {
  const time_t t = std::chrono::system_clock::to_time_t(now);
  // localtime_r fills this local struct, so other threads converting times cannot overwrite it.
  tm local{};
  localtime_r(&t, &local);
  // With a four-digit year the text takes 19 characters and a terminator, 20 of the 32 bytes.
  // strftime returns the length without the terminator.
  std::array<char, 32> text{};
  const std::size_t n = std::strftime(text.data(), text.size(), "%Y-%m-%d %H:%M:%S", &local);
  return "TuckVault " + std::string(text.data(), n);
}

util::Result<void> delete_home_assistant_backup(HomeAssistantSession& session,
                                                std::string_view backup_id) {
  auto r = home_assistant_command(session, {{"type", "backup/delete"}, {"backup_id", backup_id}});
  if (!r) return std::unexpected(std::move(r.error()));
  return {};
}

util::Error undo_home_assistant_staging(HomeAssistantSession& session,
                                        const std::filesystem::path& config_folder,
                                        const std::vector<OwedRelease>& owed, util::Error failure) {
  // The folder is owed first and the server's backup second, so the reverse walk deletes the
  // backup before the folder.
  for (auto it = owed.rbegin(); it != owed.rend(); ++it) {
    util::Result<void> undone;
    // The deletion uses the session that is already open instead of connecting again. Other kinds
    // of release must `continue`: `undone` starts out as success, so falling through would settle
    // an entry that was never carried out.
    if (const auto* del = std::get_if<release::DeleteHaBackup>(&it->release))
      undone = delete_home_assistant_backup(session, del->backup_id);
    else if (std::holds_alternative<release::RemoveDir>(it->release))
      undone = carry_out_release(it->release);
    else
      continue;
    // Only an undo that worked is settled. The result of settling is dropped because the caller
    // needs the failure that started the undo.
    if (undone) (void)settle_release(config_folder, it->token);
  }
  return failure;
}

util::Result<std::uint64_t> download_home_assistant_backup(const HomeAssistantSession& session,
                                                           std::string_view backup_id,
                                                           std::string_view agent,
                                                           const std::filesystem::path& file,
                                                           std::optional<std::uint64_t> announced) {
  // Id and agent enter the URL unescaped. make_home_assistant_backup passes an id that met
  // is_safe_id and one of the two agent constants; another caller must do likewise.
  const std::string url = session.base_url() + "/api/backup/download/" + std::string(backup_id) +
                          "?agent_id=" + std::string(agent);
  std::string bearer = "Bearer ";
  bearer += session.token();
  util::SecretText authorization(bearer);
  // Must follow the construction of `authorization`, which reads this buffer. OPENSSL_cleanse is
  // used because a compiler may drop a plain overwrite of memory that is not read again.
  OPENSSL_cleanse(bearer.data(), bearer.size());
  // Written by the worker and read only after join(), so it needs no lock. The locals captured by
  // reference stay alive for the same reason.
  std::optional<util::Result<std::uint64_t>> outcome;
  // Its own thread, joined at once: the transfer and the flush never run on a thread the
  // caller's runtime counts on, and a fault there ends this download only.
  std::thread worker([&]() noexcept {
    // The lambda is noexcept, so an exception leaving it would end the whole program. The catch
    // turns it into an ordinary failure.
    try {
      using K = net::DownloadFailure::Kind;
      auto got = net::download_to_file(url, authorization.view(), file, kConnectTimeout,
                                       kStallTimeout, announced);
      if (got) {
        outcome = *got;
        return;
      }
      const net::DownloadFailure& f = got.error();
      std::string text;
      switch (f.kind) {
        case K::setup:
        case K::file:
          text = f.reason;
          break;
        case K::no_answer:
          text = "Could not download the backup: " + f.reason;
          break;
        case K::body_broken:
          text = "The download stopped: " + f.reason;
          break;
        case K::status:
          // Uses the "<code>: <message>" form of a failed command, so
          // explain_home_assistant_refusal can treat a refused download like a refused command.
          text = f.status == 401 ? std::string("unauthorized: download refused")
                                 : "Home Assistant answered " + net::status_text(f.status) +
                                       " to the download.";
          break;
        case K::too_long:
          // Sets the outcome itself and returns, because the shared path after the switch would
          // give the code `unavailable` and the caller would reword the sentence.
          outcome = std::unexpected(util::make_error(
              util::ErrorCode::corrupt, "The backup downloaded longer than the " +
                                            std::to_string(announced.value_or(0)) +
                                            " bytes Home Assistant announced. It was not kept."));
          return;
      }
      outcome = std::unexpected(failure(std::move(text)));
    } catch (...) {
      outcome = std::unexpected(failure("The download stopped unexpectedly."));
    }
  });
  worker.join();
  if (!outcome) return std::unexpected(failure("The download stopped unexpectedly."));
  return std::move(*outcome);
}

bool is_tar_archive(const std::filesystem::path& file) {
  auto fd = util::open_regular_for_reading(file);
  if (!fd) return false;
  std::array<char, 512> header{};
  std::size_t got = 0;
  // read may deliver fewer bytes than asked, so the loop collects all 512. An interrupted call is
  // repeated; a file that ends earlier gives false.
  while (got < header.size()) {
    const ssize_t n = ::read(fd->get(), header.data() + got, header.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += static_cast<std::size_t>(n);
  }
  // Compares five bytes only, since POSIX and GNU archives differ in the byte that follows.
  return std::string_view(header.data() + 257, 5) == "ustar";
}

util::Result<StagedSource> make_home_assistant_backup(
    const settings::Source& source, const settings::HomeAssistant& home_assistant,
    std::string_view job_id, const std::filesystem::path& config_folder,
    const std::filesystem::path& staging_root, HomeAssistantSession& session,
    std::string_view backup_name, const PollPolicy& policy) {
  // Comes before begin_stage: a server without a usable agent fails while nothing is owed yet.
  auto agent = pick_backup_agent(session);
  if (!agent) return std::unexpected(std::move(agent.error()));

  // Owed, then emptied; a failed reset is undone inside begin_stage.
  auto stage = begin_stage(config_folder, staging_root, job_id, source.id);
  if (!stage) return std::unexpected(std::move(stage.error()));
  std::vector<OwedRelease> owed{stage->owed};
  // Captures `owed` by reference, so a call made after the deletion was added undoes that too.
  auto undo = [&](util::Error e) {
    return std::unexpected(undo_home_assistant_staging(session, config_folder, owed, std::move(e)));
  };

  if (auto r = home_assistant_command(session, generate_backup_command(*agent, backup_name)); !r)
    return undo(refusal(r.error()));

  std::optional<Found> found;
  // "idle" counts as finished only after another state was seen, because the first polls may still
  // show the state and last event from before this request. With idle, busy, idle, only the third
  // poll looks at the event. A reply without a state counts as busy.
  bool seen_busy = false;
  for (std::uint32_t poll = 0; poll < policy.polls && !found; ++poll) {
    auto info = home_assistant_command(session, {{"type", "backup/info"}});
    if (!info) return undo(refusal(info.error()));
    // Looked up before the state is judged, so a listed backup wins over any reported event.
    found = find_backup(*info, backup_name, *agent);
    if (found) break;
    const auto state = text_of(member(*info, "state"));
    if (seen_busy && state == "idle") {
      const nlohmann::json* event = member(*info, "last_action_event");
      if (event && text_of(member(*event, "state")) == "failed")
        return undo(failure("Home Assistant could not make the backup: " +
                            text_of(member(*event, "reason")).value_or("it gave no reason") + "."));
    } else {
      seen_busy = state != "idle";
    }
    if (policy.pause)
      policy.pause(policy.interval);
    else
      std::this_thread::sleep_for(policy.interval);
  }
  if (!found)
    return undo(failure(
        "Home Assistant did not finish making the backup in time, so nothing was downloaded."));

  // Checked before the id goes into the journal, the delete command or the download URL.
  if (!is_safe_id(found->backup_id))
    return undo(failure("Home Assistant named its backup \"" + found->backup_id +
                        "\", which TuckVault will not use."));

  // Carries the address and source id because a later run has no session and must find the token
  // and server from the journal alone.
  Release deletion = release::DeleteHaBackup{home_assistant.url, found->backup_id, source.id};
  auto token = owe_release(config_folder, job_id, deletion);
  if (!token) return undo(std::move(token.error()));
  owed.push_back(OwedRelease{std::move(*token), std::move(deletion)});

  // Tested only after the deletion is owed, so this undo also removes the backup from the server.
  if (found->is_protected)
    return undo(
        failure("Home Assistant encrypted the backup although TuckVault asked for one without a "
                "password, so it would not restore without the emergency kit. It was not kept."));

  const std::filesystem::path file = stage->folder / kHomeAssistantBackupFile;
  auto written =
      download_home_assistant_backup(session, found->backup_id, *agent, file, found->size);
  // A body longer than announced is no refusal of Home Assistant's: its sentence stands alone.
  if (!written)
    return undo(written.error().is(util::ErrorCode::corrupt) ? written.error()
                                                             : refusal(written.error()));
  // Only the short case is left here, as a longer body already failed in the download. With 1000
  // bytes announced, 900 written is refused. Without an announced size, the header check below
  // decides alone.
  if (found->size && *written < *found->size)
    return undo(util::make_error(util::ErrorCode::corrupt,
                                 "The backup downloaded short: " + std::to_string(*written) +
                                     " bytes of " + std::to_string(*found->size) +
                                     ". It was not kept."));
  if (!is_tar_archive(file))
    return undo(
        util::make_error(util::ErrorCode::corrupt,
                         "What Home Assistant sent is not a backup archive. It was not kept."));

  StagedSource staged;
  staged.folder_to_back_up = stage->folder;
  // The caller now has to carry out both releases; `undo` must not be called past this move, as
  // its list is empty.
  staged.owed = std::move(owed);
  return staged;
}

util::Result<StagedSource> stage_home_assistant(
    platform::CredentialStore& store, const settings::Source& source,
    const settings::HomeAssistant& home_assistant, std::string_view job_id,
    const std::filesystem::path& config_folder, const std::filesystem::path& staging_root,
    std::chrono::system_clock::time_point now, const PollPolicy& policy) {
  auto token = read_home_assistant_token(store, source.id);
  if (!token) return std::unexpected(std::move(token.error()));
  auto session = connect_home_assistant(home_assistant.url, token->view());
  // Cleared before the result is checked, so a failed connection drops this copy as well. The
  // session holds its own token for the download.
  token->clear();
  if (!session) return std::unexpected(std::move(session.error()));
  // The name is built once and passed on, so the request and the search in the list use the same
  // text.
  return make_home_assistant_backup(source, home_assistant, job_id, config_folder, staging_root,
                                    *session, home_assistant_backup_name(now), policy);
}

util::Result<void> delete_owed_home_assistant_backup(platform::CredentialStore& store,
                                                     const release::DeleteHaBackup& owed) {
  auto token = read_home_assistant_token(store, owed.source_id);
  if (!token) return std::unexpected(std::move(token.error()));
  auto session = connect_home_assistant(owed.url, token->view());
  token->clear();
  if (!session) return std::unexpected(std::move(session.error()));
  return delete_home_assistant_backup(*session, owed.backup_id);
}

std::function<util::Result<void>(const release::DeleteHaBackup&)> home_assistant_backup_deleter(
    platform::CredentialStore& store) {
  // Holds a reference to the store, not the token: each call reads the token then current and
  // opens its own session.
  return [&store](const release::DeleteHaBackup& owed) {
    return delete_owed_home_assistant_backup(store, owed);
  };
}

}  // namespace tuckvault::sources
