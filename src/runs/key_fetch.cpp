/*
 * Finds the encryption key for a backup run or a command and turns each failure into a sentence
 * for the user. The key file in the backup folder comes first, because it gives the key id; then a
 * key already held by the app's sessions is used, and only then is the computer's credential store
 * asked, through read_machine_key. Blocking reads go to the blocking pool. Unattended reads share
 * one back-off record for the whole process, so a silent store is not asked by every run, and a
 * key that arrives late is kept for the next fetch.
 */
#include "runs/key_fetch.hpp"

#include <memory>
#include <utility>

#include "crypto/keystore.hpp"
#include "state/logging.hpp"
#include "util/text.hpp"

namespace tuckvault::runs {

namespace log = state::log;

namespace {

constexpr std::string_view kKeyFetchModule = "key_fetch";

// Drops the fraction: 2500 ms reads as "2".
std::string whole_seconds_text(std::chrono::steady_clock::duration d) {
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

using util::trimmed;

using UnlockAnswer = std::expected<std::optional<crypto::Key32>, std::string>;

// Waits for a credential-store read that was given up, and keeps the key it brings.
Task<void> keep_late_machine_key(std::shared_ptr<detail::Slot<UnlockAnswer>> read, AppHandle app,
                                 crypto::KeyId key_id) {
  auto [ec] = co_await read->async_wait(asio::as_tuple(asio::use_awaitable));
  // The wait itself failed, so there is no answer to take.
  if (ec) co_return;
  auto answer = read->take();
  // Three layers have to hold: the read finished, the store gave no error, and it had a key. The
  // back-off is not cleared here, but later fetches for this key id look in the sessions before
  // they reach it.
  if (answer && *answer && **answer) keep_unlocked_key(app, key_id, std::move(***answer));
}

}  // namespace

// At the very instant `until` the store may be asked again. An expired record is kept, as lengthen
// needs its period.
bool KeyStoreBackoff::refusing_at(std::chrono::steady_clock::time_point now) const {
  std::lock_guard lock(mutex_);
  return record_ && record_->until > now;
}

void KeyStoreBackoff::clear() {
  std::lock_guard lock(mutex_);
  record_.reset();
}

std::optional<KeyStoreBackoff::Refusing> KeyStoreBackoff::current() const {
  std::lock_guard lock(mutex_);
  return record_;
}

// The new period runs from `now`, not from the end of the old one. Silences with no answer between
// them give the first period, then twice and four times that, up to the longest; time passing does
// not reset this, only clear does.
std::chrono::seconds KeyStoreBackoff::lengthen(std::chrono::steady_clock::time_point now) {
  std::lock_guard lock(mutex_);
  std::chrono::seconds period = kFirstKeyStoreBackoff;
  if (record_) period = std::min(record_->period * 2, kLongestKeyStoreBackoff);
  record_ = Refusing{now + period, period};
  return period;
}

// One record for the whole process, reached from runs on different threads, which is why its
// methods lock.
KeyStoreBackoff& key_store_backoff() {
  static KeyStoreBackoff record;
  return record;
}

// The last sentence promises that nothing changed, so this fits only steps that read, as its
// callers here do.
std::string unfinished_task_message(std::string_view label, std::string_view reason) {
  return std::string(label) + " did not finish (" + std::string(reason) +
         "). Nothing has been changed.";
}

std::expected<std::optional<crypto::LoadedKeyFile>, std::string> key_file_for_encrypted_run(
    bool encryption_enabled, const std::optional<std::string>& backup_folder) {
  // An empty result means "not encrypted" to the caller. That is why a missing folder or key file
  // further down is an error: returned as empty, it would let an encrypted job run unencrypted.
  if (!encryption_enabled) return std::nullopt;
  // A folder of nothing but blanks trims to empty and is refused like a missing one.
  const std::string folder = backup_folder ? trimmed(*backup_folder) : std::string();
  if (folder.empty())
    return std::unexpected(
        "This backup is set to be encrypted but it has no backup folder to write to, so there is "
        "nowhere for its encryption key to live. Choose a backup folder, or turn encryption off.");
  auto loaded = crypto::load_key_file(folder, crypto::LoadMode::reading);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  if (!*loaded)
    return std::unexpected("This backup is set to be encrypted, but " + folder +
                           " has no encryption key. Set up encryption for this backup folder, or "
                           "turn encryption off for this job. Nothing was copied.");
  return std::move(*loaded);
}

void keep_unlocked_key(const AppHandle& app, const crypto::KeyId& key_id, crypto::Key32 key) {
  if (const auto& sessions = app.key_sessions()) sessions->hold_key(key_id, std::move(key));
  // Without KeySessions the key wipes itself here.
}

std::string key_file_timed_out_sentence(std::chrono::seconds waited) {
  return "The backup folder did not answer within " + whole_seconds_text(waited) +
         " seconds when TuckVault asked whether it holds this backup's encryption key, so "
         "nothing was copied. Nothing was written to the backup folder unencrypted. Check that "
         "the backup drive is connected and working, then try again.";
}

std::string store_silent_for_run_sentence(std::chrono::seconds waited) {
  return "This computer's password store did not answer within " + whole_seconds_text(waited) +
         " seconds, so TuckVault could not get this backup's encryption key and nothing was "
         "copied. Nothing was written to the backup folder unencrypted. This usually means the "
         "keyring is locked and is waiting to be unlocked; sign in to it, or unlock this backup "
         "by hand in its settings. A backup you start yourself always asks the password store "
         "again, so pressing Back up now is the quickest way to see whether it is answering.";
}

// Says nothing about copying, unlike the sentence for a run, and tells the user to start the
// restore again.
std::string store_silent_for_command_sentence(std::chrono::seconds waited) {
  return "This computer's password store did not answer within " + whole_seconds_text(waited) +
         " seconds, so TuckVault could not get this backup's encryption key. This usually means "
         "the keyring is locked and is waiting to be unlocked; sign in to it, or unlock this "
         "backup by hand in its settings, and start the restore again.";
}

// NoAnswer has two causes: the wait ran out, or an unattended caller came during the back-off and
// the store was not asked. An attended caller always goes on to ask.
Task<MachineKeyRead> read_machine_key(AppHandle app, crypto::KeyFile key_file, bool attended) {
  const util::Clock& clock = app.clock();
  KeyStoreBackoff& backoff = key_store_backoff();
  // Refused before anything is posted, so a store that hangs does not tie up one more pool thread
  // for each unattended run.
  if (!attended && backoff.refusing_at(clock.steady_now())) co_return NoAnswer{};
  auto store = app.credential_store();
  if (!store) co_return StoreError{"This computer's credential store is not available."};

  // The read is posted by hand rather than through run_blocking_within: when the wait is given
  // up, the read's slot must stay reachable for the task that keeps a late key.
  const auto ex = co_await asio::this_coro::executor;
  auto slot = std::make_shared<detail::Slot<UnlockAnswer>>();
  // Copied now, because key_file is moved into the posted read and the late task still needs the
  // id.
  const crypto::KeyId key_id = key_file.key_id;
  const std::uint64_t number = next_task_number();
  // The read owns its slot, store and key file, since it may go on long after this coroutine has
  // returned.
  asio::post(state::blocking_pool().get_executor(),
             [slot, store, file = std::move(key_file), number]() mutable {
               auto step = [&] { return crypto::unlock_with_machine_key(*store, file); };
               detail::run_into(*slot, step, number);
             });
  const auto wait = app.key_waits().credential_store;
  bool answered = false;
  {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(ex, wait);
    // Whichever ends first cancels the other wait. The read on the pool is not cancelled and still
    // fills the slot.
    auto first = co_await (slot->async_wait(asio::as_tuple(asio::use_awaitable)) ||
                           timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    answered = first.index() == 0;
  }
  if (answered) {
    auto outcome = slot->take();
    // The read broke off without an answer from the store, so the back-off stays as it was.
    if (!outcome)
      co_return StoreError{unfinished_task_message("Reading this computer's key for this backup",
                                                   outcome.error().reason)};
    // Comes before the result is looked at: an error or "no key" is an answer too, and shows that
    // the store is responding.
    backoff.clear();
    if (!*outcome) co_return StoreError{std::move(outcome->error())};
    if (!**outcome) co_return NoKeyStored{};
    co_return KeyFound{std::move(***outcome)};
  }
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(wait).count();
  // Silence towards an attended caller leaves the back-off alone, so somebody trying by hand does
  // not make unattended runs refuse for longer.
  if (attended) {
    log::error(kKeyFetchModule,
               "This computer's credential store did not answer a backup somebody started; "
               "later backups will still ask it",
               {{"seconds", seconds}});
  } else {
    const auto period = backoff.lengthen(clock.steady_now());
    log::error(kKeyFetchModule,
               "This computer's credential store did not answer; unattended backups of encrypted "
               "jobs will refuse until it is asked again",
               {{"seconds", seconds}, {"refusing_for_secs", period.count()}});
  }
  // The slot keeps the answer until the late task takes it.
  app.spawn(keep_late_machine_key(slot, app, key_id));
  co_return NoAnswer{};
}

// The result of the key file step has three layers: whether it finished in time, whether it gave a
// sentence instead of a key file, and whether there is a key file at all. The first two end as a
// KeyProblem; the last, when empty, means a run without encryption.
Task<FetchedKey> fetch_backup_key(AppHandle app, bool encryption_enabled,
                                  std::optional<std::string> backup_folder, bool attended) {
  const auto waits = app.key_waits();
  // Made before it is awaited (see runtime.hpp on lambdas that own what they capture).
  auto read_key_file = run_blocking_within(
      waits.key_file,
      [encryption_enabled, folder = std::move(backup_folder), step = app.key_file_step()] {
        // A step set on the app takes the place of the usual check and must keep its meaning,
        // where an empty result stands for encryption turned off.
        return step ? step(encryption_enabled, folder)
                    : key_file_for_encrypted_run(encryption_enabled, folder);
      });
  auto step = co_await std::move(read_key_file);
  if (!step) {
    if (step.error().kind == TaskError::Kind::timed_out)
      co_return FetchedKey{backup::KeyProblem{key_file_timed_out_sentence(
                               std::chrono::duration_cast<std::chrono::seconds>(waits.key_file))},
                           std::nullopt};
    co_return FetchedKey{backup::KeyProblem{unfinished_task_message(
                             "Reading this backup's encryption key", step.error().reason)},
                         std::nullopt};
  }
  if (!*step) co_return FetchedKey{backup::KeyProblem{std::move(step->error())}, std::nullopt};
  if (!**step) co_return FetchedKey{std::monostate{}, std::nullopt};
  crypto::LoadedKeyFile loaded = std::move(***step);
  // Taken before the key file is moved into read_machine_key; the id is needed again when the key
  // is kept.
  const crypto::KeyId key_id = loaded.key_file.key_id;
  std::optional<std::string> notice = std::move(loaded.notice);

  // A held key spares the store altogether, so an unattended run can go ahead even during the
  // back-off.
  if (const auto& sessions = app.key_sessions())
    if (auto held = sessions->get_held_key(key_id))
      co_return FetchedKey{backup::HeldKey{std::move(*held), key_id}, std::move(notice)};

  auto read = co_await read_machine_key(app, std::move(loaded.key_file), attended);
  backup::RunKey key;
  if (auto* found = std::get_if<KeyFound>(&read)) {
    // The run and the sessions each need a key of their own. The copy has to be made before the
    // move on the next line gives the original away.
    crypto::Key32 copy(found->key.bytes());
    keep_unlocked_key(app, key_id, std::move(found->key));
    key = backup::HeldKey{std::move(copy), key_id};
  } else if (std::holds_alternative<NoKeyStored>(read)) {
    key = backup::KeyProblem{std::string(kNoMachineKeyForRun)};
  } else if (auto* failed = std::get_if<StoreError>(&read)) {
    key = backup::KeyProblem{std::move(failed->text)};
  } else {
    // Covers both causes of NoAnswer, so the seconds named are the configured wait even when the
    // back-off refused without asking.
    key = backup::KeyProblem{store_silent_for_run_sentence(
        std::chrono::duration_cast<std::chrono::seconds>(waits.credential_store))};
  }
  co_return FetchedKey{std::move(key), std::move(notice)};
}

// Takes the same path as fetch_backup_key, with two differences: the key file read has no time
// limit, and a folder without a key file is an error, since no encryption setting is passed that
// could explain its absence.
Task<std::expected<crypto::Key32, std::string>> fetch_key_for_command(AppHandle app,
                                                                      std::string backup_folder) {
  auto read_key_file = run_blocking([folder = std::move(backup_folder)] {
    return crypto::load_key_file(folder, crypto::LoadMode::reading);
  });
  auto step = co_await std::move(read_key_file);
  if (!step)
    co_return std::unexpected(
        unfinished_task_message("Reading this backup's encryption key", step.error().reason));
  if (!*step) co_return std::unexpected(std::move(step->error()));
  if (!**step) co_return std::unexpected(std::string(kNoKeyFileForCommand));
  crypto::KeyFile key_file = std::move((***step).key_file);
  const crypto::KeyId key_id = key_file.key_id;
  if (const auto& sessions = app.key_sessions())
    if (auto held = sessions->get_held_key(key_id)) co_return std::move(*held);

  // Passed as attended, so a command asks the store even during the back-off and does not lengthen
  // it when the store is silent.
  auto read = co_await read_machine_key(app, std::move(key_file), true);
  if (auto* found = std::get_if<KeyFound>(&read)) {
    // As in fetch_backup_key, copied before the original goes to the sessions.
    crypto::Key32 copy(found->key.bytes());
    keep_unlocked_key(app, key_id, std::move(found->key));
    co_return std::move(copy);
  }
  if (std::holds_alternative<NoKeyStored>(read))
    co_return std::unexpected(std::string(kNoMachineKeyForCommand));
  if (auto* failed = std::get_if<StoreError>(&read)) co_return std::unexpected(failed->text);
  co_return std::unexpected(store_silent_for_command_sentence(
      std::chrono::duration_cast<std::chrono::seconds>(app.key_waits().credential_store)));
}

}  // namespace tuckvault::runs
