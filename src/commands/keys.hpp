// The commands of a job's encryption panel: setting up a backup folder's key, unlocking and
// locking it, reporting its state, and changing its ways in.
//
// Each works on the job's backup folder as job_destination names it, does its file work in one
// blocking step, takes no folder claim and never changes the settings. Keys are held in, and
// dropped from, the handle's KeySessions; the recovery words of a set-up or a replacement exist
// only in the reply. Passphrases, recovery words and slot ids are passed on exactly as received,
// and none of them is logged or put into a sentence.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "commands/frame.hpp"
#include "crypto/keysetup.hpp"
#include "util/json/record.hpp"
#include "util/secret_text.hpp"

namespace tuckvault::commands {

// The refusal of a key command whose job has no backup folder.
inline constexpr std::string_view kNoFolderForKey =
    "This backup does not have a folder to back up to yet, so there is nowhere to keep an "
    "encryption key. Choose a backup folder first.";

// A newly issued recovery key, answered once.
struct IssuedRecoveryKey {
  util::SecretText recovery_words;
  std::string key_id_short;
};

// What a backup folder's key file says, and whether its key is held.
struct RepositoryKeyState {
  bool configured = false;
  bool unlocked = false;
  std::optional<std::string> key_id_short;
  std::string source = "none";  // "destination", "mirror" or "none"
  std::vector<crypto::SlotSummary> slots;
  bool has_recovery = false;
  bool has_machine = false;
  bool has_local_copy = false;
  std::optional<std::string> problem;
};

runs::Task<Reply> set_up_repository_key(const Context& cx, std::string job_id,
                                        std::string passphrase, bool keep_unlocked);
runs::Task<Reply> unlock_repository_key(const Context& cx, std::string job_id, std::string kind,
                                        std::string secret);
runs::Task<Reply> lock_repository_key(const Context& cx, std::string job_id);
runs::Task<Reply> get_repository_key_state(const Context& cx, std::string job_id);

runs::Task<Reply> change_repository_passphrase(const Context& cx, std::string job_id,
                                               std::string current, std::string next);
runs::Task<Reply> replace_recovery_key(const Context& cx, std::string job_id,
                                       std::string passphrase);
runs::Task<Reply> forget_repository_slot(const Context& cx, std::string job_id,
                                         std::string slot_id);

}  // namespace tuckvault::commands

namespace tuckvault::json {

// The words are written straight from their wiping buffer.
struct SecretTextCodec {
  static void write(Writer& w, const util::SecretText& text) { w.string(text.view()); }
};

template <>
struct Record<commands::IssuedRecoveryKey> {
  using R = commands::IssuedRecoveryKey;
  static constexpr std::string_view name = "IssuedRecoveryKey";
  static constexpr auto fields = std::tuple{
      field<SecretTextCodec>("recoveryWords", &R::recovery_words).required(),
      field("keyIdShort", &R::key_id_short).required(),
  };
};

template <>
struct Record<commands::RepositoryKeyState> {
  using R = commands::RepositoryKeyState;
  static constexpr std::string_view name = "RepositoryKeyState";
  static constexpr auto fields = std::tuple{
      field("configured", &R::configured).required(),
      field("unlocked", &R::unlocked).required(),
      field("keyIdShort", &R::key_id_short),
      field("source", &R::source).required(),
      field("slots", &R::slots).required(),
      field("hasRecovery", &R::has_recovery).required(),
      field("hasMachine", &R::has_machine).required(),
      field("hasLocalCopy", &R::has_local_copy).required(),
      field("problem", &R::problem),
  };
};

}  // namespace tuckvault::json
