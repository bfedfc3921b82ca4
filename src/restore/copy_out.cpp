#include "restore/copy_out.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <system_error>
#include <vector>

#include "backup/paths.hpp"
#include "crypto/filecrypt.hpp"
#include "crypto/streams.hpp"
#include "platform/file_copy.hpp"
#include "restore/restore_points.hpp"
#include "state/logging.hpp"
#include "store/staging.hpp"

namespace tuckvault::restore {

namespace fs = std::filesystem;
namespace log = state::log;

namespace {

constexpr std::string_view kModule = "restore";

// Creates the staged file itself, exclusively: its name is random, and in a shared folder a file
// already standing at it is not ours to write into. Owner-only files get their mode set
// explicitly, since the umask could only take bits away from what open() asks for.
std::expected<int, std::string> create_staged_file(const fs::path& temp, FileAccess access) {
  const mode_t mode = access == FileAccess::owner_only ? 0600 : 0666;
  int fd;
  do fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(std::generic_category().message(errno));
  if (access == FileAccess::owner_only && ::fchmod(fd, 0600) != 0) {
    const int err = errno;
    ::close(fd);
    return std::unexpected(std::generic_category().message(err));
  }
  return fd;
}

// Passes writes on to a file and remembers whether the file refused one, so that a failure behind
// the decoder can be told from a stream the decoder refused.
class WatchedWriter final : public crypto::Writer {
 public:
  explicit WatchedWriter(crypto::FileWriter file) : file_(std::move(file)) {}
  std::expected<void, crypto::IoError> write(std::span<const std::uint8_t> data) override {
    return watch(file_.write(data));
  }
  std::expected<void, crypto::IoError> flush() override { return watch(file_.flush()); }
  bool failed() const { return failed_; }

 private:
  std::expected<void, crypto::IoError> watch(std::expected<void, crypto::IoError> r) {
    if (!r) failed_ = true;
    return r;
  }
  crypto::FileWriter file_;
  bool failed_ = false;
};

std::expected<void, std::string> decrypt_into(const fs::path& source, const fs::path& temp,
                                              const crypto::Key32& key, std::string_view binding,
                                              bool compressed, FileAccess access) {
  auto in = crypto::FileReader::open(source);
  if (!in) return std::unexpected("Failed to read " + source.string() + ": " + in.error().text);
  auto fd = create_staged_file(temp, access);
  if (!fd) return std::unexpected("Failed to write " + temp.string() + ": " + fd.error());
  crypto::FileWriter out(*fd);
  auto decrypted =
      compressed
          ? crypto::decrypt_compressed_file(
                crypto::BLOCK_SIZE, std::move(*in),
                crypto::ZstdDecompressWriter(std::make_unique<crypto::FileWriter>(std::move(out)),
                                             crypto::kDecompressBufferSize),
                key, binding)
          : crypto::decrypt_file(crypto::BLOCK_SIZE, std::move(*in), std::move(out), key, binding);
  if (!decrypted)
    return std::unexpected("Could not restore " + source.string() + ": " +
                           crypto::crypt_error_text(decrypted.error()));
  return {};
}

// A compressed copy is decoded as a stream, like an encrypted one, rather than whole in memory:
// a copy of several gigabytes must not need as much memory to come back.
std::expected<void, std::string> decode_into(const fs::path& source, const fs::path& temp,
                                             FileAccess access) {
  auto in = crypto::FileReader::open(source);
  if (!in) return std::unexpected("Failed to read compressed file: " + in.error().text);
  auto fd = create_staged_file(temp, access);
  if (!fd) return std::unexpected("Failed to write decompressed file: " + fd.error());
  auto file = std::make_unique<WatchedWriter>(crypto::FileWriter(*fd));
  WatchedWriter& watched = *file;
  crypto::ZstdDecompressWriter decoder(std::move(file), crypto::kDecompressBufferSize);
  auto fail = [&](const crypto::IoError& e) -> std::expected<void, std::string> {
    return std::unexpected(
        (watched.failed() ? "Failed to write decompressed file: " : "Decompression failed: ") +
        e.text);
  };
  std::vector<std::uint8_t> buffer(crypto::kDecompressBufferSize);
  for (;;) {
    auto n = crypto::read_full(*in, buffer);
    if (!n) return std::unexpected("Failed to read compressed file: " + n.error().text);
    if (*n == 0) break;
    if (auto w = decoder.write(std::span(buffer).first(*n)); !w) return fail(w.error());
  }
  if (auto f = decoder.flush(); !f) return fail(f.error());
  return {};
}

// The copy for a check: the staged file made exclusively as owner-only, and the bytes alone
// carried over, not the copy's permission bits as the platform's whole-file copy does.
std::expected<void, std::string> copy_privately(const fs::path& source, const fs::path& temp) {
  auto in = crypto::FileReader::open(source);
  if (!in) return std::unexpected(in.error().text);
  auto fd = create_staged_file(temp, FileAccess::owner_only);
  if (!fd) return std::unexpected(fd.error());
  crypto::FileWriter out(*fd);
  std::vector<std::uint8_t> buffer(std::size_t{1} << 20);
  for (;;) {
    auto n = crypto::read_full(*in, buffer);
    if (!n) return std::unexpected(n.error().text);
    if (*n == 0) break;
    if (auto w = out.write(std::span(buffer).first(*n)); !w) return std::unexpected(w.error().text);
  }
  if (auto f = out.flush(); !f) return std::unexpected(f.error().text);
  return {};
}

std::expected<void, std::string> commit(store::StagedCopy staged,
                                        const BeforeCommit& before_commit) {
  if (before_commit) before_commit(staged.temp());
  if (auto done = store::commit_staged_copy(std::move(staged), /*sync=*/false); !done)
    return std::unexpected(done.error().text());
  return {};
}

// How a copy the record cannot name is read: by its header and its own name's endings, bound to
// the name it is left with (a hidden name stays bound to itself).
std::pair<StoredForm, std::string> form_from_the_copy(const fs::path& copy, std::string_view name) {
  StoredForm form;
  form.encrypted = header_says_encrypted(copy);
  const std::string record_form = backup::to_record_form(name);
  if (backup::is_hidden_stored_name(record_form)) return {form, record_form};
  fs::path rest(name);
  if (form.encrypted && rest.extension() == ".enc") rest.replace_extension();
  if (rest.extension() == ".zst") {
    rest.replace_extension();
    form.compressed = true;
  }
  return {form, rest.string()};
}

// Whether another entry of the record is stored under the same name: then nothing on the drive
// tells which of the two files the copy holds, and the record is no guide to it.
bool name_claimed_twice(const store::ManifestEntries& record, const std::string& path,
                        std::string_view stored) {
  const std::string wanted = backup::to_record_form(stored);
  for (const auto& [other, entry] : record)
    if (other != path && backup::to_record_form(backup::entry_name(other, entry)) == wanted)
      return true;
  return false;
}

std::expected<void, std::string> make_parent_folder(const fs::path& destination) {
  if (!destination.has_parent_path()) return {};
  std::error_code ec;
  fs::create_directories(destination.parent_path(), ec);
  if (ec) return std::unexpected("Failed to create directory: " + ec.message());
  return {};
}

}  // namespace

StoredForm stored_form_of(std::string_view path, const store::ManifestEntry& entry) {
  const std::string_view stored = entry.stored ? std::string_view(*entry.stored) : path;
  std::string_view rest;
  if (stored.size() >= path.size() && stored.substr(0, path.size()) == path)
    rest = stored.substr(path.size());
  StoredForm form;
  form.encrypted = entry.enc.has_value() || rest.ends_with(".enc");
  std::string_view inner = rest;
  if (inner.ends_with(".enc")) inner.remove_suffix(4);
  form.compressed = inner.ends_with(".zst");
  return form;
}

std::string binding_of(std::string_view path, const store::ManifestEntry& entry) {
  if (entry.bound_to_stored && entry.stored) return backup::to_record_form(*entry.stored);
  return std::string(path);
}

std::expected<void, std::string> restore_stored_file(const fs::path& source,
                                                     const fs::path& destination,
                                                     const crypto::Key32* key,
                                                     std::string_view binding, bool encrypted,
                                                     bool compressed, FileAccess access,
                                                     const BeforeCommit& before_commit) {
  if (auto made = make_parent_folder(destination); !made) return made;
  auto staged = store::create_staged_copy(destination);
  if (!staged) return std::unexpected(staged.error().text());
  // Whatever returns before the commit drops `staged`, which deletes the staged file.
  if (encrypted) {
    if (!key)
      return std::unexpected(
          "This file is encrypted and TuckVault is not holding the key for this backup, so it was "
          "not restored and nothing was written in its place. Unlock this backup's encryption key "
          "and start the restore again.");
    if (auto done = decrypt_into(source, staged->temp(), *key, binding, compressed, access); !done)
      return done;
  } else {
    if (auto done = decode_into(source, staged->temp(), access); !done) return done;
  }
  return commit(std::move(*staged), before_commit);
}

std::expected<void, std::string> copy_plain_file(const fs::path& source,
                                                 const fs::path& destination, FileAccess access,
                                                 const BeforeCommit& before_commit) {
  if (auto made = make_parent_folder(destination); !made) return made;
  auto staged = store::create_staged_copy(destination);
  if (!staged) return std::unexpected(staged.error().text());
  std::expected<void, std::string> copied;
  if (access == FileAccess::owner_only) {
    copied = copy_privately(source, staged->temp());
  } else if (auto whole = platform::copy_whole_file(source, staged->temp()); !whole) {
    copied = std::unexpected(std::move(whole.error()));
  }
  if (!copied)
    return std::unexpected("Failed to restore " + source.string() + ": " + copied.error());
  return commit(std::move(*staged), before_commit);
}

std::expected<SingleFileRestore, std::string> copy_out_latest_file(const fs::path& backup_folder,
                                                                   std::string_view path,
                                                                   const fs::path& destination,
                                                                   const crypto::Key32* key,
                                                                   FileAccess access) {
  struct stat folder_st {};
  if (::stat(backup_folder.c_str(), &folder_st) != 0)
    return std::unexpected("Backup folder not found: " + backup_folder.string() +
                           "\n\nMake sure the backup drive is connected.");

  // A record that is missing, locked or damaged does not stop this: the name given is then the
  // name on the drive.
  const store::RecordLookup lookup = store::look_up_record(backup_folder, key);
  static const store::ManifestEntries kNoRecord;
  const store::ManifestEntries* found_record = store::record_entries(lookup);
  const store::ManifestEntries& record = found_record ? *found_record : kNoRecord;
  const std::string wanted(path);
  auto found = record.find(wanted);
  const store::ManifestEntry* entry = found == record.end() ? nullptr : &found->second;
  const std::string stored = entry ? backup::entry_name(wanted, *entry) : wanted;

  auto copy = backup::join_inside_folder(backup_folder, stored);
  if (!copy)
    return std::unexpected("TuckVault will not follow \"" + stored +
                           "\" as a name inside this backup, so it cannot restore that file. "
                           "Nothing was written.");
  if (is_own_record_name(stored))
    return std::unexpected(
        "That file is one of TuckVault's own record files rather than one of yours, so there is "
        "nothing to restore from it. Nothing was written.");
  std::error_code ec;
  if (!fs::is_regular_file(*copy, ec))
    return std::unexpected(
        "This backup does not hold a copy of that file any more. TuckVault "
        "looked for it at " +
        copy->string() + ". Nothing was written.");

  StoredForm form;
  std::string binding;
  if (entry && !name_claimed_twice(record, wanted, stored)) {
    form = stored_form_of(wanted, *entry);
    binding = binding_of(wanted, *entry);
  } else {
    std::tie(form, binding) = form_from_the_copy(*copy, stored);
  }

  if (destination.has_parent_path()) {
    fs::create_directories(destination.parent_path(), ec);
    if (ec) return std::unexpected("Could not create the folder to restore into: " + ec.message());
  }
  auto written = form.encrypted || form.compressed
                     ? restore_stored_file(*copy, destination, key, binding, form.encrypted,
                                           form.compressed, access)
                     : copy_plain_file(*copy, destination, access);
  if (!written) return std::unexpected(std::move(written.error()));

  SingleFileRestore reply;
  reply.written_to = destination.string();
  const auto size = fs::file_size(destination, ec);
  reply.bytes = ec ? 0 : size;
  reply.was_encrypted = form.encrypted;
  reply.was_compressed = form.compressed;
  if (entry) reply.matches_recorded_size = reply.bytes == entry->size;
  log::info(kModule, "Restored a single file at the user's request",
            {{"file", wanted},
             {"stored", stored},
             {"encrypted", form.encrypted},
             {"bytes", reply.bytes}});
  return reply;
}

}  // namespace tuckvault::restore
