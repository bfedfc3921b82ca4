// Ops of the repository keys: setting up encryption on a backup folder, unlocking it with each
// kind of slot, changing its ways in, and the held keys of this host process (what the
// program's KeySessions would hold). The credential store is the host's (credentials.hpp).
//
// Some replies carry recovery words or secrets back to the test: the host is a test tool, and
// checking them with independent tools is the point.
#include <openssl/crypto.h>

#include <optional>
#include <string>

#include "credentials.hpp"
#include "crypto/hex.hpp"
#include "crypto/keyfile.hpp"
#include "crypto/keyload.hpp"
#include "crypto/keysessions.hpp"
#include "crypto/keysetup.hpp"
#include "crypto/keystore.hpp"
#include "crypto/mnemonic.hpp"
#include "crypto/slots.hpp"
#include "host.hpp"
#include "util/secret_text.hpp"

namespace {
namespace TUCKVAULT_THIS_FILE {
using namespace tuckvault::host;
namespace crypto = tuckvault::crypto;
using nlohmann::json;
using tuckvault::util::SecretText;

crypto::KeySessions& sessions() { return *host_key_sessions(); }

namespace tjson = tuckvault::json;

// Most ops name one backup folder and nothing else.
struct FolderArgs {
  std::string folder;
  static constexpr auto fields = std::tuple{tjson::field("folder", &FolderArgs::folder).required()};
};

std::expected<crypto::LoadedKeyFile, std::string> load_existing(const std::string& folder,
                                                                crypto::LoadMode mode) {
  auto loaded = crypto::load_key_file(folder, mode);
  if (!loaded) return std::unexpected(loaded.error());
  if (!*loaded) return std::unexpected("no key file for " + folder);
  return std::move(**loaded);
}

Reply hold(const crypto::KeyId& id, crypto::Key32 key) {
  sessions().hold_key(id, std::move(key));
  return json_text(crypto::key_id_hex(id));
}

using AddResult = std::expected<void, crypto::KeyFileError>;

Reply done(const std::expected<void, std::string>& r) {
  if (!r) return std::unexpected(r.error());
  return std::string("null");
}

struct CreateArgs {
  std::string folder;
  SecretText passphrase;
  bool keep_unlocked = false;
  using A = CreateArgs;
  static constexpr auto fields = std::tuple{
      tjson::field("folder", &A::folder).required(),
      tjson::field<Secret>("passphrase", &A::passphrase).required(),
      tjson::field("keep_unlocked", &A::keep_unlocked),
  };
};

// → {recovery_words, key_id, key_id_short}; the key is held.
TUCKVAULT_HOST_OP("create_repository", [](const CreateArgs& a) -> Reply {
  auto made = crypto::create_repository(a.folder, a.passphrase.view(), a.keep_unlocked,
                                        host_credential_store());
  if (!made) return std::unexpected(made.error());
  sessions().hold_key(made->key_id, std::move(made->repository_key));
  return json_text({{"recovery_words", std::string(made->recovery_words.view())},
                    {"key_id", crypto::key_id_hex(made->key_id)},
                    {"key_id_short", crypto::short_key_id(made->key_id)}});
});

struct LoadArgs {
  std::string folder;
  bool may_write = false;
  static constexpr auto fields = std::tuple{tjson::field("folder", &LoadArgs::folder).required(),
                                            tjson::field("may_write", &LoadArgs::may_write)};
};

// → null (not encrypted) or {key_file (the document's text), notice, from_local_copy,
// has_local_copy}.
TUCKVAULT_HOST_OP("load_key_file", [](const LoadArgs& a) -> Reply {
  auto loaded = crypto::load_key_file(
      a.folder, a.may_write ? crypto::LoadMode::writing : crypto::LoadMode::reading);
  if (!loaded) return std::unexpected(loaded.error());
  if (!*loaded) return std::string("null");
  const crypto::LoadedKeyFile& l = **loaded;
  return json_text({{"key_file", *crypto::serialize_key_file(l.key_file)},
                    {"notice", l.notice ? json(*l.notice) : json(nullptr)},
                    {"from_local_copy", l.from_local_copy},
                    {"has_local_copy", l.has_local_copy}});
});

// The unlock ops load the key file in writing mode, as the unlock command does, and hold the
// key they find; each answers the key id.
struct PassphraseArgs {
  std::string folder;
  SecretText passphrase;
  static constexpr auto fields =
      std::tuple{tjson::field("folder", &PassphraseArgs::folder).required(),
                 tjson::field<Secret>("passphrase", &PassphraseArgs::passphrase).required()};
};

TUCKVAULT_HOST_OP("unlock_with_passphrase", [](const PassphraseArgs& a) -> Reply {
  auto loaded = load_existing(a.folder, crypto::LoadMode::writing);
  if (!loaded) return std::unexpected(loaded.error());
  auto key = crypto::unlock_with_passphrase(loaded->key_file, a.passphrase.view());
  if (!key) return std::unexpected(key.error().text());
  return hold(loaded->key_file.key_id, std::move(*key));
});

struct WordsArgs {
  std::string folder;
  SecretText words;
  static constexpr auto fields =
      std::tuple{tjson::field("folder", &WordsArgs::folder).required(),
                 tjson::field<Secret>("words", &WordsArgs::words).required()};
};

TUCKVAULT_HOST_OP("unlock_with_recovery_words", [](const WordsArgs& a) -> Reply {
  auto loaded = load_existing(a.folder, crypto::LoadMode::writing);
  if (!loaded) return std::unexpected(loaded.error());
  auto key = crypto::unlock_with_recovery_words(loaded->key_file, a.words.view());
  if (!key) return std::unexpected(std::string(key.error().text().view()));
  return hold(loaded->key_file.key_id, std::move(*key));
});

// → the key id, or null when this computer holds no key for the backup.
TUCKVAULT_HOST_OP("unlock_with_machine_key", [](const FolderArgs& a) -> Reply {
  auto loaded = load_existing(a.folder, crypto::LoadMode::reading);
  if (!loaded) return std::unexpected(loaded.error());
  auto key = crypto::unlock_with_machine_key(host_credential_store(), loaded->key_file);
  if (!key) return std::unexpected(key.error());
  if (!*key) return std::string("null");
  return hold(loaded->key_file.key_id, std::move(**key));
});

struct ChangeArgs {
  std::string folder;
  SecretText current;
  SecretText next;
  using A = ChangeArgs;
  static constexpr auto fields = std::tuple{
      tjson::field("folder", &A::folder).required(),
      tjson::field<Secret>("current", &A::current).required(),
      tjson::field<Secret>("next", &A::next).required(),
  };
};

TUCKVAULT_HOST_OP("change_passphrase", [](const ChangeArgs& a) -> Reply {
  return done(crypto::change_passphrase(a.folder, a.current.view(), a.next.view()));
});

TUCKVAULT_HOST_OP("issue_new_recovery_key", [](const PassphraseArgs& a) -> Reply {
  auto issued = crypto::issue_new_recovery_key(a.folder, a.passphrase.view());
  if (!issued) return std::unexpected(issued.error());
  if (auto retired = crypto::retire_replaced_recovery_slots(a.folder, *issued); !retired)
    return std::unexpected(retired.error());
  return json_text({{"recovery_words", std::string(issued->recovery_words.view())},
                    {"key_id", crypto::key_id_hex(issued->key_id)}});
});

struct ForgetSlotArgs {
  std::string folder;
  std::string slot_id;
  static constexpr auto fields =
      std::tuple{tjson::field("folder", &ForgetSlotArgs::folder).required(),
                 tjson::field("slot_id", &ForgetSlotArgs::slot_id).required()};
};

TUCKVAULT_HOST_OP("forget_slot", [](const ForgetSlotArgs& a) -> Reply {
  return done(crypto::forget_slot(a.folder, a.slot_id));
});

// `kind` is "passphrase" (which needs `passphrase`), "recovery" or "machine".
struct AddSlotArgs {
  std::string folder;
  std::string kind;
  std::optional<SecretText> passphrase;
  using A = AddSlotArgs;
  static constexpr auto fields = std::tuple{
      tjson::field("folder", &A::folder).required(),
      tjson::field("kind", &A::kind).required(),
      tjson::field<OrNull<Secret>>("passphrase", &A::passphrase),
  };
};

// Adds one slot with the key held for the folder and saves the key file → {slot_id,
// recovery_words?}. A machine slot's secret goes into the host's credential store.
TUCKVAULT_HOST_OP("add_slot", [](const AddSlotArgs& a) -> Reply {
  const std::string& folder = a.folder;
  auto loaded = load_existing(folder, crypto::LoadMode::writing);
  if (!loaded) return std::unexpected(loaded.error());
  auto key_file = crypto::refuse_changes_from_local_copy(std::move(*loaded));
  if (!key_file) return std::unexpected(key_file.error());
  auto key = sessions().get_held_key(key_file->key_id);
  if (!key) return std::unexpected("the key of " + folder + " is not held");

  const crypto::SlotKind kind = crypto::SlotKind::from_word(a.kind);
  json reply = json::object();
  AddResult added;
  if (kind.tag() == crypto::SlotKind::Tag::Passphrase) {
    if (!a.passphrase) return std::unexpected("argument `passphrase` of op `add_slot` is missing");
    added = crypto::add_slot(*key_file, kind,
                             crypto::UnlockSecret::passphrase(a.passphrase->view()), *key);
  } else {
    const crypto::Key32 secret = crypto::Key32::random();
    added = crypto::add_slot(*key_file, kind, crypto::UnlockSecret::secret(secret), *key);
    if (added && kind.tag() == crypto::SlotKind::Tag::Recovery)
      reply["recovery_words"] = std::string(crypto::recovery_words_from_secret(secret).view());
    if (added && kind.tag() == crypto::SlotKind::Tag::Machine)
      if (auto ok = crypto::save_machine_secret(host_credential_store(), key_file->key_id, secret);
          !ok)
        return std::unexpected(ok.error());
  }
  if (!added) return std::unexpected(added.error().text());
  if (auto ok = crypto::save_key_file(folder, *key_file); !ok) return std::unexpected(ok.error());
  reply["slot_id"] = key_file->slots.back().id;
  return json_text(reply);
});

TUCKVAULT_HOST_OP("summarize_slots", [](const FolderArgs& a) -> Reply {
  auto loaded = load_existing(a.folder, crypto::LoadMode::reading);
  if (!loaded) return std::unexpected(loaded.error());
  return tuckvault::json::write_compact(crypto::summarize_slots(loaded->key_file.slots));
});

// Locking: {folder} → whether a key was held.
TUCKVAULT_HOST_OP("drop_held_key", [](const FolderArgs& a) -> Reply {
  auto loaded = load_existing(a.folder, crypto::LoadMode::reading);
  if (!loaded) return std::unexpected(loaded.error());
  return json_text(sessions().drop_held_key(loaded->key_file.key_id));
});

// {folder} → the key id whose key is held for the folder, or null. The key itself stays here.
TUCKVAULT_HOST_OP("held_key_for_folder", [](const FolderArgs& a) -> Reply {
  auto key = crypto::held_key_for_folder(a.folder, sessions());
  if (!key) return std::string("null");
  return json_text(crypto::key_id_hex(crypto::derive_key_id(*key)));
});

// The secret is 64 hex digits; one that is not is the op's own refusal, the hex reader's
// sentence alone.
struct SecretArgs {
  std::string secret;
  static constexpr auto fields = std::tuple{tjson::field("secret", &SecretArgs::secret).required()};
};

// → the 24 words.
TUCKVAULT_HOST_OP("recovery_words_from_secret", [](SecretArgs a) -> Reply {
  auto secret = crypto::Key32::from_hex(a.secret);
  OPENSSL_cleanse(a.secret.data(), a.secret.size());
  if (!secret) return std::unexpected(secret.error().text());
  return json_text(std::string(crypto::recovery_words_from_secret(*secret).view()));
});

struct JustWordsArgs {
  SecretText words;
  static constexpr auto fields =
      std::tuple{tjson::field<Secret>("words", &JustWordsArgs::words).required()};
};

// → the secret as 64 hex digits.
TUCKVAULT_HOST_OP("recovery_secret_from_words", [](const JustWordsArgs& a) -> Reply {
  auto secret = crypto::recovery_secret_from_words(a.words.view());
  if (!secret) return std::unexpected(std::string(secret.error().text().view()));
  return json_text(crypto::encode_hex(secret->bytes()));
});

TUCKVAULT_HOST_OP("local_key_copy_path", [](const FolderArgs& a) -> Reply {
  return json_text(crypto::local_key_copy_path(a.folder).string());
});

TUCKVAULT_HOST_OP("forget_local_key_copy", [](const FolderArgs& a) -> Reply {
  switch (crypto::forget_local_key_copy(a.folder)) {
    case crypto::ForgetOutcome::removed:
      return json_text("removed");
    case crypto::ForgetOutcome::none_there:
      return json_text("none_there");
    case crypto::ForgetOutcome::could_not_remove:
      break;
  }
  return json_text("could_not_remove");
});

}  // namespace TUCKVAULT_THIS_FILE
}  // namespace
