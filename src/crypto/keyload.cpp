#include "crypto/keyload.hpp"

#include <glib.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <map>
#include <system_error>
#include <vector>

#include "crypto/hex.hpp"
#include "state/config_dir.hpp"
#include "state/logging.hpp"
#include "state/persist.hpp"
#include "util/folders.hpp"

namespace tuckvault::crypto {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kKeyloadModule = "keystore";

std::string join_notice(std::string first, const std::optional<std::string>& then) {
  if (then) first += " " + *then;
  return first;
}

state::StateLoad<KeyFile> load(const fs::path& path, LoadMode mode) {
  return mode == LoadMode::writing ? state::load_state_file(path, parse_key_file)
                                   : state::peek_state_file(path, parse_key_file);
}

LoadedKeyFile from_drive(KeyFile key_file, std::optional<std::string> notice, bool has_local_copy) {
  return LoadedKeyFile{std::move(key_file), std::move(notice), false, has_local_copy};
}

// Two documents with the same written form; false when either cannot be written.
bool same_document(const KeyFile& a, const KeyFile& b) {
  auto a_text = serialize_key_file(a);
  auto b_text = serialize_key_file(b);
  return a_text && b_text && *a_text == *b_text;
}

// The drive's document was found (directly or through a ".bak"): check this computer's copy
// against it and put `notice`, if any, before what that check has to say.
LoadedKeyFile found_on_drive(KeyFile key_file, const fs::path& copy, LoadMode mode,
                             std::optional<std::string> notice, DriveCopy source) {
  LocalCopyRefresh refresh = refresh_local_key_copy(copy, key_file, mode, source);
  std::optional<std::string> joined;
  if (notice)
    joined = join_notice(std::move(*notice), refresh.notice);
  else
    joined = std::move(refresh.notice);
  return from_drive(std::move(key_file), std::move(joined), refresh.has_local_copy);
}

std::string copies_disagree_notice(const std::string& shown) {
  return "The encryption key file on this backup drive (" + shown +
         ") could not be used, and the last-known-good copy kept beside it does not match the "
         "copy kept on this computer, so this computer's copy was used instead. Neither copy has "
         "been changed. One of the two is out of date, and the older one may still open with a "
         "way in that has since been removed. Reconnect the drive this backup was made on, or "
         "copy " +
         std::string(KEY_FILE_NAME) +
         " back into this folder from a backup of this computer's settings.";
}

// The drive's ".bak" stands in for its key file. When this computer holds the same key with
// other ways in, one of the two is a step behind; a change saved from this computer wrote its
// copy last, so that copy is used (read only: changes wait for the drive's own file), and
// neither is written over the other.
LoadedKeyFile found_beside(KeyFile fallback, const fs::path& copy, LoadMode mode,
                           std::string notice, const std::string& shown) {
  std::optional<KeyFile> local = read_local_key_copy(copy);
  if (local && local->key_id == fallback.key_id && !same_document(*local, fallback))
    if (auto used = load_local_key_copy(copy, mode, copies_disagree_notice(shown)))
      return std::move(*used);
  return found_on_drive(std::move(fallback), copy, mode, std::move(notice), DriveCopy::fallback);
}

// The key id of the key file at `path`, read and decoded as this computer's copy is.
std::optional<KeyId> key_id_in(const fs::path& path) {
  auto key_file = read_local_key_copy(path);
  if (!key_file) return std::nullopt;
  return key_file->key_id;
}

// Leftover temporaries are judged by the key they hold: one that does not decode is a write cut
// short; one of another key than `expected` may be the only copy of that key, and stays.
state::TemporaryJudge key_file_judge(std::optional<KeyId> expected) {
  return [expected](std::string_view bytes) {
    auto key_file = decode_key_file(bytes);
    if (!key_file) return state::TemporaryContent::not_whole;
    if (expected && key_file->key_id != *expected) return state::TemporaryContent::foreign;
    return state::TemporaryContent::ours;
  };
}

// The ".bak" beside the key file is what a load falls back on when the key file goes missing.
// Left a step behind, it would open the backup with the ways in this change replaced, so it gets
// the same text; when that cannot be written it goes, since no companion beats a stale one.
void replace_key_file_companion(const fs::path& key_path, std::string_view text) {
  const fs::path bak = state::bak_path(key_path);
  auto written = state::write_private_file_atomically(bak, text);
  if (written) return;
  std::error_code ec;
  fs::remove(bak, ec);
  state::log::warn(kKeyloadModule,
                   ec ? "could not bring the key file's last-known-good copy up to date or remove "
                        "it; it may open this backup with ways in that have been replaced"
                      : "could not bring the key file's last-known-good copy up to date, so it "
                        "has been removed",
                   {{"path", bak}, {"error", written.error().text()}});
}

// Step 3 of a load: no copy anywhere. Companions of a key file left in the folder mean it held
// an encrypted backup whose key file went missing; setting up again there would mint a key
// that opens none of its files.
std::expected<std::optional<LoadedKeyFile>, std::string> missing_everywhere(
    const fs::path& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return std::nullopt;
  std::vector<std::string> names;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().native();
    if (g_utf8_validate(name.data(), static_cast<gssize>(name.size()), nullptr) &&
        state::is_key_file_name(name))
      names.push_back(name);
  }
  if (names.empty()) return std::nullopt;
  std::sort(names.begin(), names.end());
  std::string listed;
  for (std::size_t i = 0; i < names.size() && i < 3; ++i) listed += (i ? ", " : "") + names[i];
  if (names.size() > 3) listed += " and " + std::to_string(names.size() - 3) + " more like them";
  return std::unexpected(
      "This backup folder (" + folder.string() +
      ") has no encryption key file that can be read, but it does hold " + listed +
      " — a name TuckVault only ever writes beside one. So this folder has held an encrypted "
      "backup and its key file has gone missing, rather than never having had one. Setting up "
      "encryption again here would mint a key that opens none of the files already in this "
      "folder, so nothing has been changed. Reconnect the drive this backup was made on, or put "
      "a copy of " +
      std::string(KEY_FILE_NAME) +
      " back. If you are certain nothing in this folder is encrypted, delete those files and try "
      "again.");
}

// The locks of the key files in use, by canonical folder. An entry lives while someone holds or
// waits for its lock; the expired ones are swept out whenever a lock is asked for.
struct KeyFileLocks {
  std::mutex mutex;
  std::map<std::string, std::weak_ptr<std::mutex>, std::less<>> by_folder;
};

KeyFileLocks& key_file_locks() {
  static KeyFileLocks locks;
  return locks;
}

std::string lock_name(const fs::path& folder) {
  std::error_code ec;
  fs::path name = fs::weakly_canonical(folder, ec);
  if (ec) {
    name = fs::absolute(folder, ec);
    if (ec) name = folder;
  }
  std::string text = name.lexically_normal().native();
  while (text.size() > 1 && text.ends_with('/')) text.pop_back();
  return text;
}

}  // namespace

KeyFileLock::KeyFileLock(std::shared_ptr<std::mutex> mutex)
    : mutex_(std::move(mutex)), lock_(*mutex_) {}

KeyFileLock lock_key_file(const fs::path& folder) {
  const std::string name = lock_name(folder);
  std::shared_ptr<std::mutex> mutex;
  {
    KeyFileLocks& locks = key_file_locks();
    std::lock_guard guard(locks.mutex);
    std::erase_if(locks.by_folder, [](const auto& entry) { return entry.second.expired(); });
    std::weak_ptr<std::mutex>& entry = locks.by_folder[name];
    mutex = entry.lock();
    if (!mutex) {
      mutex = std::make_shared<std::mutex>();
      entry = mutex;
    }
  }
  return KeyFileLock(std::move(mutex));
}

fs::path local_key_copy_path(const fs::path& folder) {
  // A path that is not UTF-8 gets U+FFFD for its faulty bytes, so every path has one name.
  const std::string& native = folder.native();
  gchar* valid = g_utf8_make_valid(native.data(), static_cast<gssize>(native.size()));
  std::string text(valid);
  g_free(valid);
  // Only the separator is made uniform; the rest of the text is taken as written.
  std::replace(text.begin(), text.end(), '\\', '/');
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), digest.data(), &len, EVP_sha256(), nullptr);
  return state::keys_dir() / (encode_hex(std::span(digest.data(), 8)) + ".json");
}

std::optional<KeyFile> read_local_key_copy(const fs::path& copy) {
  auto bytes = state::read_state_file(copy);
  if (!bytes) return std::nullopt;
  auto key_file = decode_key_file(*bytes);
  if (!key_file) return std::nullopt;
  return std::move(*key_file);
}

bool write_local_key_copy(const fs::path& copy, const KeyId& key_id, std::string_view text) {
  if (auto existing = read_local_key_copy(copy); existing && existing->key_id != key_id) {
    state::log::warn(
        kKeyloadModule,
        "this computer's copy of the key file is for a different backup in the same "
        "folder; it has been left alone rather than replaced, because it may be the "
        "only copy of the key that opens the files written under it",
        {{"existing", short_key_id(existing->key_id)}, {"writing", short_key_id(key_id)}});
    return false;
  }
  const fs::path dir = copy.parent_path();
  std::error_code ec;
  util::make_private_folders(dir, ec);
  if (ec) {
    state::log::warn(kKeyloadModule,
                     "could not create the local key file directory; this computer will have no "
                     "copy of this backup's key file",
                     {{"dir", dir}, {"error", ec.message()}});
    return false;
  }
  if (auto ok = state::write_private_file_atomically(copy, text); !ok) {
    state::log::warn(kKeyloadModule,
                     "could not write this computer's copy of the key file; the backup drive's "
                     "copy is the only one",
                     {{"path", copy}, {"error", ok.error().text()}});
    return false;
  }
  return true;
}

LocalCopyRefresh refresh_local_key_copy(const fs::path& copy, const KeyFile& drive, LoadMode mode,
                                        DriveCopy source) {
  std::optional<KeyFile> local = read_local_key_copy(copy);
  // A fallback is read, never written here: it may be a step behind this computer's copy.
  const bool may_write = mode == LoadMode::writing && source == DriveCopy::own_file;
  if (!local) {
    // A save cut short between the drive and this computer leaves no copy here; the drive's own
    // file makes it, as the save would have.
    std::error_code ec;
    const bool absent = fs::symlink_status(copy, ec).type() == fs::file_type::not_found;
    if (!may_write || !absent) return {};
    auto text = serialize_key_file(drive);
    return {std::nullopt, text && write_local_key_copy(copy, drive.key_id, *text)};
  }
  if (local->key_id != drive.key_id)
    return {
        "This computer also holds an encryption key for this folder, and it is for a "
        "different backup (" +
            short_key_id(local->key_id) + " rather than " + short_key_id(drive.key_id) +
            "). The drive's own key file is the one in use. That usually means this folder "
            "has been set up for encryption more than once; files written under the older "
            "key cannot be opened with the newer one.",
        true};
  auto local_text = serialize_key_file(*local);
  auto drive_text = serialize_key_file(drive);
  if (!local_text || !drive_text || *local_text == *drive_text) return {std::nullopt, true};
  // Only a copy that really was rewritten is reported as brought up to date: a failed write
  // leaves it stale, and the user is told what still has to be done.
  if (may_write && write_local_key_copy(copy, drive.key_id, *drive_text))
    return {
        "The copy of this backup's encryption key kept on this computer was out of date and "
        "has been brought up to date from the drive. A way into this backup had been added "
        "or removed somewhere else since it was written; had the drive's key file been lost "
        "first, this computer's copy would have opened the backup with the older set.",
        true};
  return {
      "The copy of this backup's encryption key kept on this computer is out of date — a way "
      "into this backup has been added or removed somewhere else since it was written. The "
      "drive's own key file is the one in use and is correct. Unlock this backup once to "
      "bring this computer's copy up to date.",
      true};
}

std::optional<LoadedKeyFile> load_local_key_copy(const fs::path& copy, LoadMode mode,
                                                 std::string notice) {
  auto outcome = load(copy, mode);
  if (auto* loaded = std::get_if<state::Loaded<KeyFile>>(&outcome))
    return LoadedKeyFile{std::move(loaded->document), std::move(notice), true, true};
  if (auto* recovered = std::get_if<state::Recovered<KeyFile>>(&outcome))
    return LoadedKeyFile{
        std::move(recovered->document),
        std::move(notice) +
            " This computer's copy of the encryption key file was itself damaged and was read "
            "from the copy kept beside it, so there is now no undamaged copy of this key "
            "anywhere TuckVault can see.",
        true, true};
  return std::nullopt;
}

std::expected<std::optional<LoadedKeyFile>, std::string> load_key_file(const fs::path& folder,
                                                                       LoadMode mode) {
  const fs::path key_path = folder / KEY_FILE_NAME;
  const std::string shown = key_path.string();
  const fs::path copy = local_key_copy_path(folder);
  if (mode == LoadMode::writing) settle_key_file_temporaries(folder);
  auto outcome = load(key_path, mode);

  if (auto* loaded = std::get_if<state::Loaded<KeyFile>>(&outcome))
    return found_on_drive(std::move(loaded->document), copy, mode, std::nullopt,
                          DriveCopy::own_file);

  if (auto* recovered = std::get_if<state::Recovered<KeyFile>>(&outcome)) {
    std::string notice =
        "The encryption key file on this backup drive was damaged and the last-known-good copy "
        "kept beside it was used instead. The damaged file has not been overwritten.";
    if (mode == LoadMode::writing)
      notice += " It has been preserved under a name ending in `.corrupt` so it can be inspected.";
    notice += " Nothing was lost, but check the drive.";
    return found_beside(std::move(recovered->document), copy, mode, std::move(notice), shown);
  }

  if (std::holds_alternative<state::Missing>(outcome)) {
    if (auto bak = state::read_bak_copy(key_path, parse_key_file))
      return found_beside(
          std::move(*bak), copy, mode,
          "The encryption key file on this backup drive (" + shown +
              ") is missing, and the last-known-good copy TuckVault keeps beside it was used "
              "instead. The backup can still be opened, and nothing has been changed. Check the "
              "drive, and make sure nothing on this computer is deleting files whose names begin "
              "with a dot.",
          shown);
    if (auto local = load_local_key_copy(
            copy, mode,
            "There is no encryption key file on this backup drive (" + shown +
                "), so the copy kept on this computer was used instead. It is now the only copy: "
                "TuckVault does not put one back on the drive by itself, so if this computer is "
                "replaced or its settings are cleared, the encrypted files in this folder can no "
                "longer be opened. Reconnect the drive this backup was made on if it is a "
                "different one, or copy " +
                std::string(KEY_FILE_NAME) +
                " back into this folder from a backup of this computer's settings."))
      return std::move(*local);
    return missing_everywhere(folder);
  }

  if (std::holds_alternative<state::Damaged>(outcome)) {
    if (auto local = load_local_key_copy(
            copy, mode,
            "The encryption key file on this backup drive (" + shown +
                ") is damaged, and the last-known-good copy kept beside it is damaged too, so "
                "the copy kept on this computer was used instead. Neither damaged file has been "
                "overwritten. This computer's copy is now the only one that works, and TuckVault "
                "does not repair the drive's copy from it: if this computer is replaced or its "
                "settings are cleared, the encrypted files in this folder can no longer be "
                "opened. Copy this backup somewhere safe."))
      return std::move(*local);
    return std::unexpected(
        "The encryption key file on this backup drive (" + shown +
        ") is damaged, the copy kept beside it is damaged too, and this computer has no copy of "
        "its own. The damaged file has been preserved rather than overwritten. Without it, the "
        "encrypted files on this drive cannot be opened.");
  }

  const std::string& error = std::get<state::Unreadable>(outcome).error;
  if (auto local = load_local_key_copy(
          copy, mode,
          "The encryption key file on the backup drive could not be read (" + error +
              "), so this computer's own copy was used instead. The drive's copy has not been "
              "changed. This is usually temporary — close anything that might be holding the "
              "file open and try again."))
    return std::move(*local);
  return std::unexpected("The encryption key file on this backup drive (" + shown +
                         ") could not be read (" + error +
                         "), and this computer has no copy of its own. Close anything that might "
                         "be holding the file open and try again; nothing has been changed.");
}

std::expected<void, std::string> save_key_file(const fs::path& folder, const KeyFile& key_file) {
  auto text = serialize_key_file(key_file);
  if (!text) return std::unexpected(key_error_text(text.error()));
  const fs::path path = folder / KEY_FILE_NAME;
  if (auto ok = state::write_private_file_atomically(path, *text); !ok)
    return std::unexpected("The encryption key file could not be written to " + path.string() +
                           " (" + ok.error().text() +
                           "). Nothing was changed. Check that the drive is connected and not "
                           "write-protected.");
  replace_key_file_companion(path, *text);
  write_local_key_copy(local_key_copy_path(folder), key_file.key_id, *text);
  return {};
}

void settle_key_file_temporaries(const fs::path& folder) {
  const fs::path key_path = folder / KEY_FILE_NAME;
  const fs::path copy = local_key_copy_path(folder);
  const std::optional<KeyId> local = key_id_in(copy);
  std::optional<KeyId> drive = key_id_in(key_path);
  if (!drive) drive = key_id_in(state::bak_path(key_path));
  if (!drive) drive = local;
  state::settle_write_temporaries(
      folder, [](std::string_view target) { return target.starts_with(KEY_FILE_NAME); },
      key_file_judge(drive));
  const std::string copy_name = copy.filename().native();
  state::settle_write_temporaries(
      copy.parent_path(),
      [&copy_name](std::string_view target) { return target.starts_with(copy_name); },
      key_file_judge(local ? local : drive));
}

std::expected<KeyFile, std::string> refuse_changes_from_local_copy(LoadedKeyFile loaded) {
  if (loaded.from_local_copy)
    return std::unexpected(
        "The encryption key file on the backup drive could not be read, so TuckVault opened this "
        "backup with the copy kept on this computer. Changing a way into a backup writes a new "
        "key file to the drive, and TuckVault will not write over a file it could not read — it "
        "might be a different backup's key. Reconnect the drive, close anything holding the file "
        "open, and try again. Nothing has been changed.");
  return std::move(loaded.key_file);
}

ForgetOutcome forget_local_key_copy(const fs::path& folder) {
  const fs::path copy = local_key_copy_path(folder);
  std::error_code ec;
  if (fs::remove(copy, ec)) {
    state::log::info(kKeyloadModule,
                     "Removed this computer's copy of a deleted backup's encryption key file",
                     {{"path", copy}});
    return ForgetOutcome::removed;
  }
  if (!ec || ec == std::errc::no_such_file_or_directory) return ForgetOutcome::none_there;
  state::log::warn(kKeyloadModule,
                   "Could not remove this computer's copy of a deleted backup's encryption key "
                   "file; the folder may still read as an encrypted backup",
                   {{"path", copy}, {"error", ec.message()}});
  return ForgetOutcome::could_not_remove;
}

std::optional<Key32> held_key_for_folder(const fs::path& folder, const KeySessions& sessions) {
  auto loaded = load_key_file(folder, LoadMode::reading);
  if (!loaded || !*loaded) return std::nullopt;
  return sessions.get_held_key((*loaded)->key_file.key_id);
}

}  // namespace tuckvault::crypto
