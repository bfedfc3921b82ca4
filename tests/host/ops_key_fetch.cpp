// Ops of the key fetch of runs and maintenance commands, on the handle of
// start_run_coordination, with the stand-ins it is given there:
//   - the credential store it asks forwards to the host's one until
//     `set_credential_store_stand_in` makes it fall silent, answer that it holds nothing, or
//     fail with a sentence;
//   - its key-file step reads the backup folder's real key file, unless `set_key_file_stand_in`
//     makes it hang, as a backup drive that stopped answering;
//   - its back-off is measured on the coordination's clock, the test clock once
//     `start_test_clock` has made one (start it before the first time-out).
#include <condition_variable>
#include <map>
#include <mutex>

#include "coordination.hpp"
#include "credentials.hpp"
#include "crypto/filecrypt.hpp"
#include "host.hpp"
#include "runs/key_fetch.hpp"
#include "util/error.hpp"

namespace {
using namespace tuckvault::host;
namespace runs = tuckvault::runs;
namespace crypto = tuckvault::crypto;
namespace platform = tuckvault::platform;
namespace util = tuckvault::util;
namespace tjson = tuckvault::json;
using nlohmann::json;

// The credential store of the key fetch: the host's one, or a stand-in answer.
class StandInStore final : public platform::CredentialStore {
 public:
  enum class Answer { store, silent, nothing, error };

  std::expected<util::SecretText, util::Error> get_secret(std::string_view account) override {
    std::unique_lock lock(mutex_);
    ++reads_;
    changed_.wait(lock, [&] { return answer_ != Answer::silent; });
    switch (answer_) {
      case Answer::nothing:
        return std::unexpected(platform::credential_no_entry());
      case Answer::error:
        return std::unexpected(util::make_error(util::ErrorCode::unavailable, error_));
      default:
        lock.unlock();
        return host_credential_store().get_secret(account);
    }
  }
  std::expected<void, util::Error> set_secret(std::string_view account,
                                              std::string_view secret) override {
    return host_credential_store().set_secret(account, secret);
  }
  std::expected<void, util::Error> delete_secret(std::string_view account) override {
    return host_credential_store().delete_secret(account);
  }

  // Gives the number of reads asked of the store so far.
  std::uint64_t answer_with(Answer answer, std::string error) {
    {
      std::lock_guard lock(mutex_);
      answer_ = answer;
      error_ = std::move(error);
    }
    changed_.notify_all();
    std::lock_guard lock(mutex_);
    return reads_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  Answer answer_ = Answer::store;
  std::string error_;
  std::uint64_t reads_ = 0;
};

StandInStore& stand_in_store() {
  static auto* store = new StandInStore;  // never destroyed: the host leaves through _Exit
  return *store;
}

// The key-file step, held up while `hang` is set.
struct KeyFileGate {
  std::mutex mutex;
  std::condition_variable changed;
  bool hang = false;
};

KeyFileGate& key_file_gate() {
  static auto* gate = new KeyFileGate;
  return *gate;
}

}  // namespace

namespace tuckvault::host {

std::shared_ptr<platform::CredentialStore> key_fetch_credential_store() {
  return {&stand_in_store(), [](platform::CredentialStore*) {}};
}

runs::KeyFileStep key_fetch_key_file_step() {
  return [](bool encryption_enabled, const std::optional<std::string>& backup_folder) {
    auto& gate = key_file_gate();
    {
      std::unique_lock lock(gate.mutex);
      gate.changed.wait(lock, [&] { return !gate.hang; });
    }
    return runs::key_file_for_encrypted_run(encryption_enabled, backup_folder);
  };
}

}  // namespace tuckvault::host

namespace {

struct StandInArgs {
  std::string answer;  // "store", "silent", "nothing" or "error"
  std::string error;
  static constexpr auto fields = std::tuple{tjson::field("answer", &StandInArgs::answer).required(),
                                            tjson::field("error", &StandInArgs::error)};
};

// {answer, error?} → how many reads the key fetch has asked of its store so far. "silent" holds
// every read until another answer is set; "nothing" answers that no entry is stored; "error"
// fails with `error`; "store" asks the host's store.
Reply set_credential_store_stand_in(const StandInArgs& a) {
  using A = StandInStore::Answer;
  static const std::map<std::string, A, std::less<>> answers = {
      {"store", A::store}, {"silent", A::silent}, {"nothing", A::nothing}, {"error", A::error}};
  const auto answer = answers.find(a.answer);
  if (answer == answers.end())
    return std::unexpected("argument `answer` must be store, silent, nothing or error");
  return json_text(stand_in_store().answer_with(answer->second, a.error));
}

TUCKVAULT_HOST_OP("set_credential_store_stand_in", set_credential_store_stand_in);

struct HangArgs {
  bool hang = false;
  static constexpr auto fields = std::tuple{tjson::field("hang", &HangArgs::hang).required()};
};

// {hang} → null: while set, the key-file step of every run's key fetch waits (it goes on once
// it is cleared).
TUCKVAULT_HOST_OP("set_key_file_stand_in", [](const HangArgs& a) -> Reply {
  auto& gate = key_file_gate();
  {
    std::lock_guard lock(gate.mutex);
    gate.hang = a.hang;
  }
  gate.changed.notify_all();
  return "null";
});

std::string key_id_text(const crypto::Key32& key) {
  return crypto::key_id_hex(crypto::derive_key_id(key));
}

struct BackupKeyArgs {
  bool encryption_enabled = false;
  std::optional<std::string> backup_folder;
  bool attended = false;
  using A = BackupKeyArgs;
  static constexpr auto fields = std::tuple{
      tjson::field("encryption_enabled", &A::encryption_enabled).required(),
      tjson::field("backup_folder", &A::backup_folder),
      tjson::field("attended", &A::attended).required(),
  };
};

// {encryption_enabled, backup_folder?, attended} → {key, key_file_notice}: key is "not_needed",
// {"held": key id} or {"unavailable": the sentence}.
Reply fetch_backup_key(const BackupKeyArgs& a) {
  const auto& app = coordination_app();
  auto fetched =
      run_to_end(runs::fetch_backup_key(app, a.encryption_enabled, a.backup_folder, a.attended));
  json key = "not_needed";
  if (const auto* held = tuckvault::backup::held_key(fetched.key))
    key = {{"held", key_id_text(held->key)}};
  else if (const auto* problem = std::get_if<tuckvault::backup::KeyProblem>(&fetched.key))
    key = {{"unavailable", problem->text}};
  return json_text({{"key", key},
                    {"key_file_notice",
                     fetched.key_file_notice ? json(*fetched.key_file_notice) : json(nullptr)}});
}

TUCKVAULT_HOST_OP("fetch_backup_key", fetch_backup_key);

struct FolderArgs {
  std::string backup_folder;
  static constexpr auto fields =
      std::tuple{tjson::field("backup_folder", &FolderArgs::backup_folder).required()};
};

// {backup_folder} → the key id of the key, or the refusal sentence.
TUCKVAULT_HOST_OP("fetch_key_for_command", [](const FolderArgs& a) -> Reply {
  auto key = run_to_end(runs::fetch_key_for_command(coordination_app(), a.backup_folder));
  if (!key) return std::unexpected(key.error());
  return json_text(key_id_text(*key));
});

struct MachineKeyArgs {
  std::string backup_folder;
  bool attended = false;
  static constexpr auto fields =
      std::tuple{tjson::field("backup_folder", &MachineKeyArgs::backup_folder).required(),
                 tjson::field("attended", &MachineKeyArgs::attended).required()};
};

// {backup_folder, attended} → {"key_found": key id}, "no_key_stored", {"store_error": the
// sentence} or "no_answer", for the folder's key file (read first; its refusal is the error).
TUCKVAULT_HOST_OP("read_machine_key", [](const MachineKeyArgs& a) -> Reply {
  auto loaded = crypto::load_key_file(a.backup_folder, crypto::LoadMode::reading);
  if (!loaded) return std::unexpected(loaded.error());
  if (!*loaded) return std::unexpected("there is no key file in " + a.backup_folder);
  auto read = run_to_end(
      runs::read_machine_key(coordination_app(), std::move((*loaded)->key_file), a.attended));
  if (const auto* found = std::get_if<runs::KeyFound>(&read))
    return json_text({{"key_found", key_id_text(found->key)}});
  if (std::holds_alternative<runs::NoKeyStored>(read)) return json_text("no_key_stored");
  if (const auto* failed = std::get_if<runs::StoreError>(&read))
    return json_text({{"store_error", failed->text}});
  return json_text("no_answer");
});

// {} → null while the back-off is absent, else {refusing, period_secs}: whether unattended
// requests are refused now (on the coordination's clock) and the period last applied.
TUCKVAULT_HOST_OP("key_store_backoff", [](const NoArgs&) -> Reply {
  const auto& backoff = runs::key_store_backoff();
  const auto current = backoff.current();
  if (!current) return "null";
  return json_text({{"refusing", backoff.refusing_at(coordination_app().clock().steady_now())},
                    {"period_secs", current->period.count()}});
});

// {} → the new period in seconds, from now on the coordination's clock.
TUCKVAULT_HOST_OP("lengthen_key_store_backoff", [](const NoArgs&) -> Reply {
  return json_text(
      runs::key_store_backoff().lengthen(coordination_app().clock().steady_now()).count());
});

}  // namespace
