#include "commands/keys.hpp"

#include <algorithm>
#include <filesystem>
#include <memory>
#include <utility>
#include <variant>

#include "crypto/keyload.hpp"
#include "crypto/keysessions.hpp"
#include "runs/key_fetch.hpp"
#include "state/logging.hpp"

namespace tuckvault::commands {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kSettingUp = "Setting up encryption for this backup";
constexpr std::string_view kUnlocking = "Unlocking this backup";
constexpr std::string_view kLocking = "Locking this backup";
constexpr std::string_view kReadingState = "Reading this backup's encryption settings";
constexpr std::string_view kChangingPassphrase = "Changing this backup's passphrase";
constexpr std::string_view kReplacingRecovery = "Replacing this backup's recovery key";
constexpr std::string_view kForgettingSlot = "Removing a way into this backup";

constexpr std::string_view kNothingToUnlock =
    "This backup folder is not set up for encryption, so there is nothing to unlock.";
constexpr std::string_view kNoKeyFileToLock =
    "TuckVault could not find this backup's encryption key file, on the backup drive or on this "
    "computer, so it cannot tell which key belongs to this backup and could not lock it. If the "
    "backup drive is disconnected, reconnect it and try again. Closing TuckVault forgets every "
    "key it is holding.";
constexpr std::string_view kUnreadableKeyFileToLock =
    " Because of that, TuckVault cannot tell which encryption key this backup uses and could not "
    "lock it. Closing TuckVault forgets every key it is holding.";

std::string unknown_kind_sentence(std::string_view kind) {
  return "TuckVault does not know how to unlock a backup with a \"" + std::string(kind) +
         "\". It can be unlocked with a passphrase or with a recovery key.";
}

// The job's backup folder for a key command that needs one: job_destination's refusal, or the
// no-folder refusal of the key commands. Blocking (it reads the settings).
std::expected<fs::path, std::string> folder_for_key(std::string_view job_id) {
  auto folder = job_destination(job_id);
  if (!folder) return std::unexpected(std::move(folder.error()));
  if (!*folder) return std::unexpected(std::string(kNoFolderForKey));
  return fs::path(std::move(**folder));
}

// A credential store that cannot be reached: what set-up meets when the program registered
// none, so that keeping the backup unlocked is refused in the key layer's own words.
class NoCredentialStore final : public platform::CredentialStore {
 public:
  std::expected<util::SecretText, util::Error> get_secret(std::string_view) override {
    return std::unexpected(missing());
  }
  std::expected<void, util::Error> set_secret(std::string_view, std::string_view) override {
    return std::unexpected(missing());
  }
  std::expected<void, util::Error> delete_secret(std::string_view) override {
    return std::unexpected(missing());
  }

 private:
  static util::Error missing() {
    return util::make_error(util::ErrorCode::unavailable,
                            "this computer's credential store is not available");
  }
};

std::shared_ptr<platform::CredentialStore> store_of(const runs::AppHandle& app) {
  if (app.credential_store()) return app.credential_store();
  return std::make_shared<NoCredentialStore>();
}

// The key an unlock opened, for the task to hold.
struct OpenedKey {
  crypto::KeyId key_id{};
  crypto::Key32 key;
};

// The unlock's step: the folder, its key file (loaded with changes allowed, under the key-file
// lock, since the load may bring this computer's copy up to date), then the way in.
std::expected<OpenedKey, std::string> open_folder_key(std::string_view job_id,
                                                      std::string_view kind,
                                                      const util::SecretText& secret) {
  auto folder = folder_for_key(job_id);
  if (!folder) return std::unexpected(std::move(folder.error()));
  auto loaded = [&] {
    const crypto::KeyFileLock locked = crypto::lock_key_file(*folder);
    return crypto::load_key_file(*folder, crypto::LoadMode::writing);
  }();
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  if (!*loaded) return std::unexpected(std::string(kNothingToUnlock));
  const crypto::KeyFile& key_file = (*loaded)->key_file;

  if (kind == "passphrase") {
    auto key = crypto::unlock_with_passphrase(key_file, secret.view());
    if (!key) return std::unexpected(crypto::key_error_text(key.error()));
    return OpenedKey{key_file.key_id, std::move(*key)};
  }
  if (kind == "recovery") {
    auto key = crypto::unlock_with_recovery_words(key_file, secret.view());
    // The word-list sentence names a mistyped word by its position only.
    if (!key) return std::unexpected(key.error().unquoted_text());
    return OpenedKey{key_file.key_id, std::move(*key)};
  }
  return std::unexpected(unknown_kind_sentence(kind));
}

// What read_folder_key_file found for a job.
struct NoFolder {};
struct NoKeyFile {};
struct KeyFileUnreadable {
  std::string sentence;
};
using FolderKeyFile = std::variant<NoFolder, NoKeyFile, KeyFileUnreadable, crypto::LoadedKeyFile>;

// The one step of lock and state: the job's folder and its key file, read without changing
// anything on disk. Only a refused job lookup is a refusal. Blocking.
std::expected<FolderKeyFile, std::string> read_folder_key_file(std::string_view job_id) {
  auto folder = job_destination(job_id);
  if (!folder) return std::unexpected(std::move(folder.error()));
  if (!*folder) return NoFolder{};
  auto loaded = crypto::load_key_file(**folder, crypto::LoadMode::reading);
  if (!loaded) return KeyFileUnreadable{std::move(loaded.error())};
  if (!*loaded) return NoKeyFile{};
  return std::move(**loaded);
}

bool has_kind(const crypto::KeyFile& key_file, crypto::SlotKind::Tag tag) {
  return std::ranges::any_of(key_file.slots,
                             [tag](const crypto::Slot& slot) { return slot.kind.tag() == tag; });
}

RepositoryKeyState describe_key_state(const FolderKeyFile& found,
                                      const crypto::KeySessions* sessions) {
  RepositoryKeyState state;
  if (const auto* unreadable = std::get_if<KeyFileUnreadable>(&found))
    state.problem = unreadable->sentence;
  const auto* loaded = std::get_if<crypto::LoadedKeyFile>(&found);
  if (!loaded) return state;
  const crypto::KeyFile& key_file = loaded->key_file;
  state.configured = true;
  state.unlocked = sessions && sessions->is_key_held(key_file.key_id);
  state.key_id_short = crypto::short_key_id(key_file.key_id);
  state.source = loaded->from_local_copy ? "mirror" : "destination";
  state.slots = crypto::summarize_slots(key_file.slots);
  state.has_recovery = has_kind(key_file, crypto::SlotKind::Tag::Recovery);
  state.has_machine = has_kind(key_file, crypto::SlotKind::Tag::Machine);
  state.has_local_copy = loaded->has_local_copy;
  state.problem = loaded->notice;
  return state;
}

std::expected<void, std::string> drop_key_of_folder(const FolderKeyFile& found,
                                                    crypto::KeySessions* sessions) {
  if (const auto* loaded = std::get_if<crypto::LoadedKeyFile>(&found)) {
    if (sessions) sessions->drop_held_key(loaded->key_file.key_id);
    return {};
  }
  if (std::holds_alternative<NoKeyFile>(found)) {
    // Without a key file there is no telling which held key is this backup's: locking is only
    // a success when nothing is held at all.
    if (sessions && sessions->held_count() > 0)
      return std::unexpected(std::string(kNoKeyFileToLock));
    return {};
  }
  if (const auto* unreadable = std::get_if<KeyFileUnreadable>(&found))
    return std::unexpected(unreadable->sentence + std::string(kUnreadableKeyFileToLock));
  return {};  // no backup folder: nothing to lock
}

Reply null_reply() { return std::string(kNull); }

// The secret a change is refused on is the current passphrase the person typed: it is told as
// that, not in the words of an unlock.
std::string change_refusal_text(std::string text) {
  const std::string wrong = crypto::key_error_text({crypto::KeyFileError::Kind::WrongSecret});
  if (text != wrong) return text;
  return "That is not this backup's current passphrase, so nothing was changed. Type the "
         "passphrase that opens it now.";
}

}  // namespace

runs::Task<Reply> set_up_repository_key(const Context& cx, std::string job_id,
                                        std::string passphrase, bool keep_unlocked) {
  auto step = blocking_step(
      kSettingUp,
      [job_id = std::move(job_id), passphrase = util::SecretText::taken_from(passphrase),
       keep_unlocked,
       store = store_of(cx.app)]() -> std::expected<crypto::CreatedRepository, std::string> {
        auto folder = folder_for_key(job_id);
        if (!folder) return std::unexpected(std::move(folder.error()));
        return crypto::create_repository(*folder, passphrase.view(), keep_unlocked, *store);
      });
  auto done = co_await std::move(step);
  if (!done) co_return std::unexpected(std::move(done.error()));
  if (!*done) co_return std::unexpected(std::move(done->error()));
  crypto::CreatedRepository& made = **done;
  IssuedRecoveryKey reply{std::move(made.recovery_words), crypto::short_key_id(made.key_id)};
  // Held whatever keep_unlocked said: the backup is unlocked from its set-up on.
  runs::keep_unlocked_key(cx.app, made.key_id, std::move(made.repository_key));
  co_return reply_json(reply);
}

runs::Task<Reply> unlock_repository_key(const Context& cx, std::string job_id, std::string kind,
                                        std::string secret) {
  const std::string unlocked_job = job_id;
  auto step = blocking_step(kUnlocking, [job_id = std::move(job_id), kind = std::move(kind),
                                         secret = util::SecretText::taken_from(secret)]() {
    return open_folder_key(job_id, kind, secret);
  });
  auto done = co_await std::move(step);
  if (!done) co_return std::unexpected(std::move(done.error()));
  if (!*done) co_return std::unexpected(std::move(done->error()));
  runs::keep_unlocked_key(cx.app, (*done)->key_id, std::move((*done)->key));
  // A person just opened the backup: the next unattended run asks this computer's credential
  // store again instead of waiting out a back-off.
  runs::key_store_backoff().clear();
  // A refusal that waited on this key no longer stands: its banner goes with it.
  if (state::NotificationPolicy* policy = cx.app.notification_policy())
    state::key_now_available(*policy, unlocked_job);
  co_return null_reply();
}

runs::Task<Reply> lock_repository_key(const Context& cx, std::string job_id) {
  auto step = blocking_step(kLocking,
                            [job_id = std::move(job_id)] { return read_folder_key_file(job_id); });
  auto done = co_await std::move(step);
  if (!done) co_return std::unexpected(std::move(done.error()));
  if (!*done) co_return std::unexpected(std::move(done->error()));
  if (auto dropped = drop_key_of_folder(**done, cx.app.key_sessions().get()); !dropped)
    co_return std::unexpected(std::move(dropped.error()));
  co_return null_reply();
}

runs::Task<Reply> get_repository_key_state(const Context& cx, std::string job_id) {
  auto step = blocking_step(kReadingState,
                            [job_id = std::move(job_id)] { return read_folder_key_file(job_id); });
  auto done = co_await std::move(step);
  if (!done) co_return std::unexpected(std::move(done.error()));
  if (!*done) co_return std::unexpected(std::move(done->error()));
  co_return reply_json(describe_key_state(**done, cx.app.key_sessions().get()));
}

runs::Task<Reply> change_repository_passphrase(const Context&, std::string job_id,
                                               std::string current, std::string next) {
  auto step = blocking_step(
      kChangingPassphrase,
      [job_id = std::move(job_id), current = util::SecretText::taken_from(current),
       next = util::SecretText::taken_from(next)]() -> std::expected<void, std::string> {
        auto folder = folder_for_key(job_id);
        if (!folder) return std::unexpected(std::move(folder.error()));
        return crypto::change_passphrase(*folder, current.view(), next.view());
      });
  auto done = co_await std::move(step);
  if (!done) co_return std::unexpected(std::move(done.error()));
  if (!*done) co_return std::unexpected(change_refusal_text(std::move(done->error())));
  co_return null_reply();
}

// The second save of a new recovery key. Its failure is only logged: the old words then keep
// opening beside the new ones until the next replacement.
void retire_replaced_recovery_key(const fs::path& folder, const crypto::IssuedRecoveryKey& issued) {
  if (auto ok = crypto::retire_replaced_recovery_slots(folder, issued); !ok)
    state::log::warn("keys",
                     "could not retire the recovery key that a new one replaced; both open this "
                     "backup until the next replacement",
                     {{"error", ok.error()}});
}

struct NewRecoveryKey {
  fs::path folder;
  crypto::IssuedRecoveryKey issued;
};

runs::Task<Reply> replace_recovery_key(const Context& cx, std::string job_id,
                                       std::string passphrase) {
  auto step = blocking_step(
      kReplacingRecovery,
      [job_id = std::move(job_id), passphrase = util::SecretText::taken_from(passphrase)]()
          -> std::expected<NewRecoveryKey, std::string> {
        auto folder = folder_for_key(job_id);
        if (!folder) return std::unexpected(std::move(folder.error()));
        auto issued = crypto::issue_new_recovery_key(*folder, passphrase.view());
        if (!issued) return std::unexpected(std::move(issued.error()));
        return NewRecoveryKey{std::move(*folder), std::move(*issued)};
      });
  auto done = co_await std::move(step);
  if (!done) co_return std::unexpected(std::move(done.error()));
  if (!*done) co_return std::unexpected(std::move(done->error()));
  NewRecoveryKey& made = **done;
  const std::string reply =
      reply_json(IssuedRecoveryKey{util::SecretText(made.issued.recovery_words.view()),
                                   crypto::short_key_id(made.issued.key_id)});
  // The words the reply replaces stop opening only once the reply is with the window: a person
  // is never left holding words that no longer open, with the new ones never shown.
  auto retire = [made = std::make_shared<NewRecoveryKey>(std::move(made))] {
    retire_replaced_recovery_key(made->folder, made->issued);
  };
  if (cx.after_answer) {
    cx.after_answer->then(std::move(retire));
  } else {
    auto retiring = runs::run_blocking(std::move(retire));
    (void)co_await std::move(retiring);
  }
  co_return reply;
}

runs::Task<Reply> forget_repository_slot(const Context&, std::string job_id, std::string slot_id) {
  auto step = blocking_step(kForgettingSlot,
                            [job_id = std::move(job_id),
                             slot_id = std::move(slot_id)]() -> std::expected<void, std::string> {
                              auto folder = folder_for_key(job_id);
                              if (!folder) return std::unexpected(std::move(folder.error()));
                              return crypto::forget_slot(*folder, slot_id);
                            });
  auto done = co_await std::move(step);
  if (!done) co_return std::unexpected(std::move(done.error()));
  if (!*done) co_return std::unexpected(std::move(done->error()));
  co_return null_reply();
}

}  // namespace tuckvault::commands
