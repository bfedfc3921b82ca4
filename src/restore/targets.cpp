#include "restore/targets.hpp"

#include <fmt/chrono.h>
#include <sys/stat.h>
#include <time.h>

#include <system_error>

#include "backup/paths.hpp"
#include "state/persist.hpp"

namespace tuckvault::restore {

namespace fs = std::filesystem;

ConflictMode conflict_mode_from_text(std::optional<std::string_view> text) {
  if (text == "overwrite_all") return ConflictMode::overwrite_all;
  if (text == "keep_both") return ConflictMode::keep_both;
  return ConflictMode::skip_newer;
}

std::string_view conflict_mode_text(ConflictMode mode) {
  switch (mode) {
    case ConflictMode::overwrite_all:
      return "overwrite_all";
    case ConflictMode::keep_both:
      return "keep_both";
    case ConflictMode::skip_newer:
      break;
  }
  return "skip_newer";
}

namespace {

fs::file_time_type epoch() {
  return fs::file_time_type::clock::from_sys(std::chrono::sys_seconds{});
}

fs::file_time_type from_timespec(const struct timespec& ts) {
  const auto sys = std::chrono::sys_time<std::chrono::nanoseconds>{
      std::chrono::seconds{ts.tv_sec} + std::chrono::nanoseconds{ts.tv_nsec}};
  return fs::file_time_type::clock::from_sys(sys);
}

}  // namespace

fs::file_time_type file_time_from_seconds(std::uint64_t seconds) {
  return fs::file_time_type::clock::from_sys(
      std::chrono::sys_seconds{std::chrono::seconds{static_cast<std::int64_t>(seconds)}});
}

fs::file_time_type file_time_of(const fs::path& stored_copy) {
  struct stat st {};
  if (::stat(stored_copy.c_str(), &st) != 0) return epoch();
  return from_timespec(st.st_mtim);
}

bool should_restore_over(fs::file_time_type backup_time, const fs::path& target,
                         ConflictMode mode) {
  struct stat st {};
  if (::stat(target.c_str(), &st) != 0) return true;
  if (mode != ConflictMode::skip_newer) return true;
  return backup_time > from_timespec(st.st_mtim);
}

fs::path conflict_copy_name(const fs::path& path) {
  return conflict_copy_name(path, std::chrono::system_clock::now());
}

fs::path conflict_copy_name(const fs::path& path, std::chrono::system_clock::time_point now) {
  const std::string name = path.filename().string();
  std::string stem = "file";
  std::string extension;
  if (!name.empty()) {
    // std::filesystem already treats a leading dot as part of the stem (".bashrc" has none).
    stem = backup::as_text(path.stem().string());
    const std::string ext = path.extension().string();
    if (!ext.empty()) extension = backup::as_text(ext);
  }
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  struct tm local {};
  ::localtime_r(&t, &local);
  const std::string stamp = fmt::format("{:%Y%m%d_%H%M%S}", local);
  const fs::path parent = path.has_parent_path() ? path.parent_path() : fs::path(".");
  return parent / (stem + "_" + stamp + extension);
}

bool passes_through_symlink(const fs::path& root, const fs::path& path) {
  const fs::path rel = path.lexically_relative(root);
  if (rel.empty() || *rel.begin() == "..") return true;
  fs::path running = root;
  auto it = rel.begin();
  while (it != rel.end()) {
    const fs::path& part = *it;
    if (++it == rel.end()) break;  // the last component is never tested
    if (part == ".") continue;
    running /= part;
    struct stat st {};
    if (::lstat(running.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return true;
  }
  return false;
}

namespace {

bool same_path(const fs::path& a, const fs::path& b) {
  return state::to_forward_slashes(a.string()) == state::to_forward_slashes(b.string());
}

constexpr std::string_view kOwnCopy =
    "That is the backup's own copy of the file, so restoring over it would destroy the only copy "
    "this backup has of it. Nothing was written. Choose a different name, in a folder outside "
    "the backup.";

}  // namespace

std::optional<std::string> check_single_restore_target(const fs::path& backup_folder,
                                                       const fs::path& stored_copy,
                                                       const fs::path& save_to) {
  if (same_path(save_to, stored_copy)) return std::string(kOwnCopy);
  std::error_code ec;
  const fs::path copy = fs::canonical(stored_copy, ec);
  if (!ec && save_to.has_parent_path() && !save_to.parent_path().empty()) {
    std::error_code ec2;
    const fs::path parent = fs::canonical(save_to.parent_path(), ec2);
    if (!ec2 && parent / save_to.filename() == copy) return std::string(kOwnCopy);
  }
  const std::string a = state::to_forward_slashes(backup_folder.string());
  const std::string b = state::to_forward_slashes(save_to.string());
  const bool inside =
      !a.empty() && (b == a || (b.size() > a.size() && b.starts_with(a) && b[a.size()] == '/'));
  // The textual test alone lets "/mnt/other/../backup/x" or a link to the backup through; the
  // resolved form of the save-to folder is compared too, so a plain copy never lands inside.
  bool inside_resolved = false;
  if (!inside) {
    std::error_code e1, e2;
    const fs::path folder = fs::weakly_canonical(backup_folder, e1);
    const fs::path dest = fs::weakly_canonical(save_to, e2);
    if (!e1 && !e2) {
      const std::string ra = state::to_forward_slashes(folder.string());
      const std::string rb = state::to_forward_slashes(dest.string());
      inside_resolved =
          !ra.empty() &&
          (rb == ra || (rb.size() > ra.size() && rb.starts_with(ra) && rb[ra.size()] == '/'));
    }
  }
  if (inside || inside_resolved)
    return "That is inside this backup, so TuckVault would be writing a plain copy of your file "
           "into the backup it came out of — where nothing records it, no later run replaces it "
           "and no check ever looks at it. Nothing was written. Choose a folder outside " +
           backup_folder.string() + ".";
  return std::nullopt;
}

}  // namespace tuckvault::restore
