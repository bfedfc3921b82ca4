#include "store/point_blobs.hpp"

#include <blake3.h>
#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <string>

#include "crypto/hex.hpp"
#include "crypto/sealed.hpp"
#include "state/persist.hpp"
#include "store/blobs.hpp"
#include "store/file_io.hpp"
#include "store/hashing.hpp"
#include "store/store.hpp"
#include "util/folders.hpp"

namespace tuckvault::store {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kMagic = "TKVPB001";
// Path hash, stored-name hash, stored length, kind (bit 7: the length is known), blob.
constexpr std::size_t kEntrySize = ListedBlobs::kEntrySize;
constexpr std::uint8_t kSizeKnown = 0x80;
constexpr std::size_t kHeadSize = kMagic.size() + 4 * 8;  // magic, size, mtime s, ns, count
constexpr std::size_t kSumSize = 32;

// Which file a list was made from: its length and modification time to the nanosecond. A
// snapshot replaced under the same name is a new file with a new time.
struct FileIdentity {
  std::uint64_t size = 0;
  std::int64_t mtime_sec = 0;
  std::int64_t mtime_nsec = 0;
  bool operator==(const FileIdentity&) const = default;
};

std::optional<FileIdentity> identity_of(const fs::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return FileIdentity{static_cast<std::uint64_t>(st.st_size), st.st_mtim.tv_sec,
                      st.st_mtim.tv_nsec};
}

// Whether the snapshot file is sealed, told from its first four bytes as its readers tell it.
// Beside a sealed snapshot only a list sealed under the key stands for it: anyone who can write
// to the drive can put a plain list there without the key, and one that names nothing would
// have the sweep take every blob as unnamed.
bool point_is_sealed(const fs::path& snapshot_file) {
  const int fd = ::open(snapshot_file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::array<std::uint8_t, 4> head{};
  std::size_t have = 0;
  while (have < head.size()) {
    const ssize_t got = ::read(fd, head.data() + have, head.size() - have);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    have += static_cast<std::size_t>(got);
  }
  ::close(fd);
  return crypto::is_sealed_content(std::span<const std::uint8_t>(head.data(), have));
}

void put_u64(std::string& out, std::uint64_t value) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

std::uint64_t get_u64(const std::uint8_t* at) {
  std::uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = (value << 8) | at[i];
  return value;
}

std::array<std::uint8_t, 32> checksum(std::string_view bytes) {
  Blake3 hasher;
  hasher.update(bytes);
  return hasher.digest();
}

bool by_path(const NamedBlob& a, const NamedBlob& b) {
  return a.path_hash != b.path_hash ? a.path_hash < b.path_hash : a.stored_hash < b.stored_hash;
}

std::string encode(const FileIdentity& identity, const PointBlobs& blobs) {
  std::string out(kMagic);
  out.reserve(kHeadSize + blobs.size() * kEntrySize + kSumSize);
  put_u64(out, identity.size);
  put_u64(out, static_cast<std::uint64_t>(identity.mtime_sec));
  put_u64(out, static_cast<std::uint64_t>(identity.mtime_nsec));
  put_u64(out, blobs.size());
  for (const NamedBlob& one : blobs) {
    put_u64(out, one.path_hash);
    put_u64(out, one.stored_hash);
    put_u64(out, one.stored_size.value_or(0));
    out.push_back(static_cast<char>(static_cast<std::uint8_t>(one.kind) |
                                    (one.stored_size ? kSizeKnown : 0)));
    out.append(reinterpret_cast<const char*>(one.blob.data()), one.blob.size());
  }
  const auto sum = checksum(out);
  out.append(reinterpret_cast<const char*>(sum.data()), sum.size());
  return out;
}

// Where the entries of a sound list made from the file `wanted` begin, and how many there are;
// none when the bytes are no such list.
std::optional<std::pair<std::size_t, std::size_t>> entries_of(std::span<const std::uint8_t> bytes,
                                                              const FileIdentity& wanted) {
  if (bytes.size() < kHeadSize + kSumSize) return std::nullopt;
  const std::size_t body = bytes.size() - kSumSize;
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), body);
  if (!text.starts_with(kMagic)) return std::nullopt;
  const auto sum = checksum(text);
  if (std::memcmp(sum.data(), bytes.data() + body, kSumSize) != 0) return std::nullopt;
  const std::uint8_t* at = bytes.data() + kMagic.size();
  const FileIdentity made_from{get_u64(at), static_cast<std::int64_t>(get_u64(at + 8)),
                               static_cast<std::int64_t>(get_u64(at + 16))};
  const std::uint64_t count = get_u64(at + 24);
  if (made_from != wanted || count != (body - kHeadSize) / kEntrySize ||
      (body - kHeadSize) % kEntrySize != 0)
    return std::nullopt;
  at = bytes.data() + kHeadSize;
  for (std::uint64_t i = 0; i < count; ++i, at += kEntrySize)
    if ((at[24] & ~kSizeKnown) > static_cast<std::uint8_t>(NamedBlob::Kind::no_blob_name))
      return std::nullopt;
  return std::pair{kHeadSize, static_cast<std::size_t>(count)};
}

PointBlobs decode(std::span<const std::uint8_t> bytes, std::size_t first, std::size_t count) {
  PointBlobs blobs(count);
  const std::uint8_t* at = bytes.data() + first;
  for (NamedBlob& one : blobs) {
    one.path_hash = get_u64(at);
    one.stored_hash = get_u64(at + 8);
    const std::uint8_t flags = at[24];
    if (flags & kSizeKnown) one.stored_size = get_u64(at + 16);
    one.kind = static_cast<NamedBlob::Kind>(flags & ~kSizeKnown);
    std::memcpy(one.blob.data(), at + 25, one.blob.size());
    at += kEntrySize;
  }
  return blobs;
}

bool in_path_order(std::span<const std::uint8_t> bytes, std::size_t first, std::size_t count) {
  const std::uint8_t* at = bytes.data() + first;
  for (std::size_t i = 1; i < count; ++i, at += kEntrySize) {
    const std::uint64_t a = get_u64(at), b = get_u64(at + kEntrySize);
    if (a > b || (a == b && get_u64(at + 8) > get_u64(at + kEntrySize + 8))) return false;
  }
  return true;
}

// A blob's name (64 lowercase hexadecimal digits, is_blob_name) decoded into its 32 bytes in
// one pass; false, with `out` all zeros, for any other text.
bool blob_name_into(std::string_view name, std::array<std::uint8_t, 32>& out) {
  if (name.size() != 2 * out.size()) return false;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < out.size(); ++i) {
    const int high = nibble(name[2 * i]);
    const int low = nibble(name[2 * i + 1]);
    if (high < 0 || low < 0) {
      out.fill(0);
      return false;
    }
    out[i] = static_cast<std::uint8_t>(high << 4 | low);
  }
  return true;
}

// Beside the snapshots folder.
fs::path lists_folder(const fs::path& snapshots_folder) {
  return snapshots_folder.parent_path() / "snapshot-blobs";
}

}  // namespace

std::uint64_t text_hash(std::string_view text) {
  // Called twice for every file of a point in time: the hasher is set up bare, without the full
  // digest or the wipe of its whole state that a Blake3 object costs, and only the bytes that
  // held the text are wiped. The first eight bytes of BLAKE3's output are the same whatever
  // length is asked for.
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  blake3_hasher_update(&hasher, text.data(), text.size());
  std::array<std::uint8_t, 8> out;
  blake3_hasher_finalize(&hasher, out.data(), out.size());
  OPENSSL_cleanse(hasher.chunk.buf, sizeof hasher.chunk.buf);
  return get_u64(out.data());
}

PointBlobs point_blobs_of(const SnapshotFiles& files) {
  PointBlobs blobs;
  blobs.reserve(files.size());
  for (const auto& [path, entry] : files) {
    // Most files are stored under their own paths.
    const std::uint64_t path_hash = text_hash(path);
    NamedBlob one{path_hash, entry.stored == path ? path_hash : text_hash(entry.stored),
                  entry.stored_size, NamedBlob::Kind::none, {}};
    if (entry.blob)
      one.kind = blob_name_into(*entry.blob, one.blob) ? NamedBlob::Kind::blob
                                                       : NamedBlob::Kind::no_blob_name;
    blobs.push_back(one);
  }
  std::sort(blobs.begin(), blobs.end(), by_path);
  return blobs;
}

fs::path point_blobs_path(const fs::path& snapshot_file) {
  fs::path name = snapshot_file.filename();
  name.replace_extension();  // ".zst"
  name.replace_extension(".blobs");
  return lists_folder(snapshot_file.parent_path()) / name;
}

std::expected<void, util::Error> write_point_blobs(const fs::path& snapshot_file,
                                                   const PointBlobs& blobs,
                                                   const crypto::Key32* key) {
  auto identity = identity_of(snapshot_file);
  if (!identity)
    return std::unexpected(util::make_error(util::ErrorCode::not_found,
                                            snapshot_file.string() + " is not there any more"));
  const fs::path path = point_blobs_path(snapshot_file);
  std::error_code ec;
  util::make_private_folders(path.parent_path(), ec);
  if (ec)
    return std::unexpected(util::Error::from_error_code(
        ec, "Could not prepare " + path.parent_path().string() + ": " + ec.message()));
  std::string bytes = encode(*identity, blobs);
  if (key) {
    const std::span<const std::uint8_t> plain(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                              bytes.size());
    auto sealed = crypto::seal_bytes(plain, path.filename().string(), *key);
    if (!sealed) return std::unexpected(util::make_error(util::ErrorCode::io, sealed.error()));
    return state::write_private_file_atomically(path, std::span<const std::uint8_t>(*sealed));
  }
  return state::write_private_file_atomically(path, bytes);
}

namespace {

// The bytes of the snapshot file's list, opened when sealed, and where its entries are; none
// when there is no sound list made for this very file.
struct ReadList {
  std::string bytes;
  std::size_t first = 0;
  std::size_t count = 0;
  std::span<const std::uint8_t> span() const {
    return {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()};
  }
};

// The whole file into `out`, in the room it already has where that is enough: the sweep reads
// a list of several MB per point at every run, and fresh room for each is paid for in page
// faults on every thread that reads one.
bool read_into(const fs::path& path, std::string& out) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  // One byte over, so that a file that grew since shows without a second look.
  const std::size_t room = ok ? static_cast<std::size_t>(st.st_size) + 1 : 0;
  if (ok) {
    out.resize_and_overwrite(room, [&](char* data, std::size_t size) {
      std::size_t have = 0;
      while (have < size) {
        const ssize_t got = ::read(fd, data + have, size - have);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) ok = false;
        if (got <= 0) break;
        have += static_cast<std::size_t>(got);
      }
      return have;
    });
  }
  ::close(fd);
  if (ok && out.size() == room) {  // grew while read: read it as any file
    auto whole = read_whole_file(path);
    if (!whole) return false;
    out = std::move(*whole);
  }
  return ok;
}

std::optional<ReadList> read_list(const fs::path& snapshot_file, const crypto::Key32* key,
                                  std::string room = {}) {
  auto identity = identity_of(snapshot_file);
  if (!identity) return std::nullopt;
  const fs::path path = point_blobs_path(snapshot_file);
  ReadList list;
  list.bytes = std::move(room);
  if (!read_into(path, list.bytes)) return std::nullopt;
  const std::span<const std::uint8_t> read(reinterpret_cast<const std::uint8_t*>(list.bytes.data()),
                                           list.bytes.size());
  // A plain list is used where it was read: the sweep reads one per point at every run.
  if (!crypto::is_sealed_content(read)) {
    if (point_is_sealed(snapshot_file)) return std::nullopt;
  } else {
    auto opened = crypto::open_store_content(
        path, std::vector<std::uint8_t>(read.begin(), read.end()), path.filename().string(), key);
    if (!opened) return std::nullopt;
    list.bytes.assign(opened->begin(), opened->end());
  }
  auto entries = entries_of(list.span(), *identity);
  if (!entries) return std::nullopt;
  std::tie(list.first, list.count) = *entries;
  return list;
}

// A list put in path-hash order, written again in that order (a list from before lists were
// kept so) so that it is put in order once, not at every run.
PointBlobs in_order(const fs::path& snapshot_file, const ReadList& list, const crypto::Key32* key,
                    bool write_back) {
  PointBlobs blobs = decode(list.span(), list.first, list.count);
  if (in_path_order(list.span(), list.first, list.count)) return blobs;
  std::sort(blobs.begin(), blobs.end(), by_path);
  if (write_back) (void)write_point_blobs(snapshot_file, blobs, key);
  return blobs;
}

std::expected<PointBlobs, util::Error> from_point(const fs::path& snapshot_file,
                                                  const crypto::Key32* key) {
  auto snapshot = open_snapshot(snapshot_file, key);
  if (!snapshot) return std::unexpected(std::move(snapshot.error()));
  PointBlobs blobs = point_blobs_of(snapshot->files);
  (void)write_point_blobs(snapshot_file, blobs, key);
  return blobs;
}

}  // namespace

std::optional<PointBlobs> read_point_blobs(const fs::path& snapshot_file,
                                           const crypto::Key32* key) {
  auto list = read_list(snapshot_file, key);
  if (!list) return std::nullopt;
  return in_order(snapshot_file, *list, key, false);
}

std::expected<PointBlobs, util::Error> blobs_of_point(const fs::path& snapshot_file,
                                                      const crypto::Key32* key) {
  if (auto list = read_list(snapshot_file, key)) return in_order(snapshot_file, *list, key, true);
  return from_point(snapshot_file, key);
}

std::expected<ListedBlobs, util::Error> listed_blobs_of_point(const fs::path& snapshot_file,
                                                              const crypto::Key32* key,
                                                              std::string room) {
  ListedBlobs listed;
  auto list = read_list(snapshot_file, key, std::move(room));
  if (list && in_path_order(list->span(), list->first, list->count)) {
    listed.bytes_ = std::move(list->bytes);
    listed.first_ = list->first;
    listed.count_ = list->count;
    return listed;
  }
  auto blobs = list ? in_order(snapshot_file, *list, key, true) : from_point(snapshot_file, key);
  if (!blobs) return std::unexpected(std::move(blobs.error()));
  listed.bytes_ = encode(FileIdentity{}, *blobs);
  listed.first_ = kHeadSize;
  listed.count_ = blobs->size();
  return listed;
}

std::optional<ListedBlobs> read_listed_blobs(const fs::path& snapshot_file,
                                             const crypto::Key32* key, std::string room) {
  auto list = read_list(snapshot_file, key, std::move(room));
  if (!list) return std::nullopt;
  ListedBlobs listed;
  if (in_path_order(list->span(), list->first, list->count)) {
    listed.bytes_ = std::move(list->bytes);
    listed.first_ = list->first;
  } else {
    listed.bytes_ = encode(FileIdentity{}, in_order(snapshot_file, *list, key, false));
    listed.first_ = kHeadSize;
  }
  listed.count_ = list->count;
  return listed;
}

void remove_point_blobs(const fs::path& snapshot_file) {
  std::error_code ec;
  fs::remove(point_blobs_path(snapshot_file), ec);
}

void remove_lists_without_point(const fs::path& backup_folder) {
  constexpr std::string_view kListEnd = ".blobs";
  const fs::path snapshots = snapshots_dir(backup_folder);
  std::vector<fs::path> orphans;
  std::error_code ec;
  for (fs::directory_iterator it(lists_folder(snapshots), ec);
       !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.ends_with(kListEnd)) continue;
    const fs::path point =
        snapshots / (name.substr(0, name.size() - kListEnd.size()) + ".json.zst");
    struct stat st {};
    if (::lstat(point.c_str(), &st) != 0 && errno == ENOENT) orphans.push_back(it->path());
  }
  for (const fs::path& orphan : orphans) {
    std::error_code remove_ec;
    fs::remove(orphan, remove_ec);
  }
}

}  // namespace tuckvault::store
