#include "platform/drives.hpp"

#include <blkid.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <charconv>
#include <fstream>
#include <iterator>
#include <memory>
#include <system_error>
#include <vector>

#include "util/posix.hpp"

namespace tuckvault::platform {

namespace fs = std::filesystem;

namespace {

constexpr const char* kMountInfo = "/proc/self/mountinfo";

using util::ErrorCode;
using util::make_error;

// "<words>" and the system's text for `err`, with its code.
util::Error system_failure(std::string_view words, int err) {
  return util::Error::from_errno(err, std::string(words) + util::os_error_text(err));
}

// The kernel writes a space, tab, newline or backslash in a mount point or source as "\" and
// three octal digits; anything else after a backslash is kept as it stands.
std::string unescape_octal(std::string_view field) {
  std::string out;
  out.reserve(field.size());
  for (std::size_t i = 0; i < field.size(); ++i) {
    auto octal = [&](std::size_t at) {
      return at < field.size() && field[at] >= '0' && field[at] <= '7';
    };
    if (field[i] == '\\' && octal(i + 1) && octal(i + 2) && octal(i + 3)) {
      out += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 +
                               (field[i + 3] - '0'));
      i += 3;
    } else {
      out += field[i];
    }
  }
  return out;
}

std::vector<std::string_view> split_fields(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t at = 0;
  while (at < line.size()) {
    const std::size_t end = std::min(line.find(' ', at), line.size());
    if (end > at) fields.push_back(line.substr(at, end - at));
    at = end + 1;
  }
  return fields;
}

bool parse_number(std::string_view text, unsigned& out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

// Field 3 of a mountinfo line, "major:minor".
std::optional<dev_t> parse_device(std::string_view field) {
  const std::size_t colon = field.find(':');
  unsigned maj = 0, min = 0;
  if (colon == std::string_view::npos || !parse_number(field.substr(0, colon), maj) ||
      !parse_number(field.substr(colon + 1), min))
    return std::nullopt;
  return makedev(maj, min);
}

// One line: ID PARENT MAJ:MIN ROOT MOUNT_POINT OPTIONS [OPTIONAL…] - FSTYPE SOURCE SUPER_OPTIONS.
// The optional fields vary in number, so the source is found after the "-" that ends them.
std::optional<std::pair<dev_t, DeviceMount>> parse_mount_line(std::string_view line) {
  const auto fields = split_fields(line);
  if (fields.size() < 6) return std::nullopt;
  auto device = parse_device(fields[2]);
  if (!device) return std::nullopt;
  std::size_t dash = 6;
  while (dash < fields.size() && fields[dash] != "-") ++dash;
  if (dash + 2 >= fields.size()) return std::nullopt;
  return std::pair{*device,
                   DeviceMount{unescape_octal(fields[4]), unescape_octal(fields[dash + 2])}};
}

util::Result<std::string> read_mount_info() {
  // The file reports no size, so it is read to its end rather than by its length.
  std::ifstream in(kMountInfo, std::ios::binary);
  if (!in)
    return std::unexpected(system_failure("the list of mounted drives could not be read: ", errno));
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The nearest of the folder and its parents that exists. A folder the run has still to create
// will be created on the drive that holds that ancestor.
util::Result<struct stat> stat_nearest_existing(const fs::path& folder) {
  std::error_code ec;
  fs::path p = fs::absolute(folder, ec);
  if (ec)
    return std::unexpected(
        util::Error::from_error_code(ec, "the folder could not be examined: " + ec.message()));
  for (;;) {
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0) return st;
    const int err = errno;
    const fs::path parent = p.parent_path();
    if (util::error_code_for_errno(err) != ErrorCode::not_found || parent == p)
      return std::unexpected(system_failure("the folder could not be examined: ", err));
    p = parent;
  }
}

struct ProbeFree {
  void operator()(blkid_struct_probe* probe) const { blkid_free_probe(probe); }
};

}  // namespace

std::vector<DeviceMount> mounts_in(std::string_view mountinfo_text) {
  std::vector<DeviceMount> mounts;
  while (!mountinfo_text.empty()) {
    const auto end = mountinfo_text.find('\n');
    const auto line = mountinfo_text.substr(0, end);
    mountinfo_text.remove_prefix(end == std::string_view::npos ? mountinfo_text.size() : end + 1);
    if (auto parsed = parse_mount_line(line)) mounts.push_back(std::move(parsed->second));
  }
  return mounts;
}

util::Result<std::vector<DeviceMount>> current_mounts() {
  auto text = read_mount_info();
  if (!text) return std::unexpected(std::move(text.error()));
  return mounts_in(*text);
}

std::optional<DeviceMount> mount_of_device(std::string_view mountinfo_text, dev_t device) {
  std::optional<DeviceMount> found;
  std::size_t at = 0;
  while (at < mountinfo_text.size()) {
    const std::size_t end = std::min(mountinfo_text.find('\n', at), mountinfo_text.size());
    auto parsed = parse_mount_line(mountinfo_text.substr(at, end - at));
    if (parsed && parsed->first == device) found = std::move(parsed->second);
    at = end + 1;
  }
  return found;
}

util::Result<std::string> filesystem_uuid_of_device(const fs::path& device) {
  errno = 0;
  std::unique_ptr<blkid_struct_probe, ProbeFree> probe(
      blkid_new_probe_from_filename(device.c_str()));
  if (!probe)
    return std::unexpected(system_failure("the drive could not be read: ", errno ? errno : EIO));
  blkid_probe_enable_superblocks(probe.get(), 1);
  blkid_probe_set_superblocks_flags(probe.get(), BLKID_SUBLKS_UUID);
  errno = 0;
  // The safe probe refuses a device that carries the signatures of two filesystems, where the
  // plain one would pick one of them.
  switch (blkid_do_safeprobe(probe.get())) {
    case 0:
      break;
    case 1:
      return std::unexpected(
          make_error(ErrorCode::not_found, "no filesystem was found on the drive"));
    case -2:
      return std::unexpected(make_error(
          ErrorCode::invalid, "the drive carries the signatures of more than one filesystem"));
    default:
      return std::unexpected(system_failure("the drive could not be read: ", errno ? errno : EIO));
  }
  const char* uuid = nullptr;
  if (blkid_probe_lookup_value(probe.get(), "UUID", &uuid, nullptr) != 0 || !uuid || !*uuid)
    return std::unexpected(make_error(ErrorCode::not_found, "the drive has no filesystem UUID"));
  return std::string(uuid);
}

util::Result<FolderDrive> drive_of_folder(const fs::path& folder) {
  auto st = stat_nearest_existing(folder);
  if (!st) return std::unexpected(std::move(st.error()));
  auto mounts = read_mount_info();
  if (!mounts) return std::unexpected(std::move(mounts.error()));
  auto mount = mount_of_device(*mounts, st->st_dev);
  if (!mount)
    return std::unexpected(make_error(ErrorCode::unavailable, "no mounted drive holds the folder"));

  // A source that is no device path (tmpfs, overlay, a network share) has no filesystem UUID.
  if (!mount->source.starts_with('/'))
    return std::unexpected(
        make_error(ErrorCode::invalid, "the folder's drive is not a block device"));
  struct stat source {};
  if (::stat(mount->source.c_str(), &source) != 0)
    return std::unexpected(system_failure("the drive could not be read: ", errno));
  if (!S_ISBLK(source.st_mode))
    return std::unexpected(
        make_error(ErrorCode::invalid, "the folder's drive is not a block device"));
  auto uuid = filesystem_uuid_of_device(mount->source);
  if (!uuid) return std::unexpected(std::move(uuid.error()));
  return FolderDrive{std::move(*uuid), std::move(mount->mount_point)};
}

}  // namespace tuckvault::platform
