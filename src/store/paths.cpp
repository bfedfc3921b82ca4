#include "store/paths.hpp"

#include <glib.h>

#include <algorithm>
#include <set>

#include "settings/blank.hpp"
#include "store/names.hpp"
#include "util/json/text_in.hpp"
#include "util/posix.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace tuckvault::store {

namespace fs = std::filesystem;

namespace {

using util::is_lower_hex;

// Whether `inner` lies strictly below `base`, compared component by component. A trailing
// separator on `base` ("/backup/") leaves an empty last component that is not a folder.
bool strictly_below(const fs::path& base, const fs::path& inner) {
  auto b = base.begin(), b_end = base.end();
  if (b != b_end && std::prev(b_end)->empty()) --b_end;
  auto i = inner.begin(), i_end = inner.end();
  for (; b != b_end; ++b, ++i)
    if (i == i_end || *b != *i) return false;
  return i != i_end;
}

}  // namespace

std::optional<fs::path> join_inside_folder(const fs::path& base, std::string_view relative) {
  if (settings::is_blank(relative)) return std::nullopt;
  if (relative.find('\0') != std::string_view::npos) return std::nullopt;
  // Joined as text, as `base / piece / piece ...` joins it: the path is split into its
  // components only once, which matters to a check that joins one name per file. Every piece is
  // a name of its own (never empty, "." or ".."), so the pieces are exactly the components
  // below `base`, and the result has no root of its own.
  std::string joined = base.native();
  if (!joined.empty() && joined.back() != '/') joined.push_back('/');
  for (std::size_t start = 0;;) {
    const std::size_t end = relative.find_first_of("\\/", start);
    const std::string_view piece = relative.substr(start, end - start);
    if (settings::is_blank(piece) || piece == "." || piece == "..") return std::nullopt;
    joined.append(util::from_reversible_text(piece));
    if (end == std::string_view::npos) break;
    joined.push_back('/');
    start = end + 1;
  }
  fs::path out(std::move(joined));
  if (!strictly_below(base, out)) return std::nullopt;
  return out;
}

std::string to_record_form(std::string_view text) { return store::with_forward_slashes(text); }

std::string record_text(std::string_view bytes) {
  return util::to_reversible_text(bytes, /*carry_backslash=*/true);
}

std::string as_text(std::string_view bytes) {
  if (json::is_valid_utf8(bytes)) return std::string(bytes);
  gchar* valid = g_utf8_make_valid(bytes.data(), static_cast<gssize>(bytes.size()));
  std::string text(valid);
  g_free(valid);
  return text;
}

fs::path native_relative_path(std::string_view record_form) {
  fs::path out;
  for (std::size_t start = 0; start <= record_form.size();) {
    std::size_t end = record_form.find('/', start);
    if (end == std::string_view::npos) end = record_form.size();
    if (end > start) out /= util::from_reversible_text(record_form.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

bool is_hidden_stored_name(std::string_view text) {
  if (text.size() != 67) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (i == 2) {
      if (text[i] != '/' && text[i] != '\\') return false;
    } else if (!is_lower_hex(text[i])) {
      return false;
    }
  }
  return true;
}

std::vector<std::string> superseded_dirs(const store::ManifestEntries& previous,
                                         const store::ManifestEntries& next) {
  for (const auto& [key, entry] : next)
    if (!is_hidden_stored_name(entry_name(key, entry))) return {};
  std::set<std::string> folders;
  for (const auto& [key, entry] : previous) {
    const std::string& name = entry_name(key, entry);
    if (is_hidden_stored_name(name)) continue;
    const std::string record = to_record_form(name);
    for (std::size_t slash = record.rfind('/'); slash != std::string::npos && slash > 0;
         slash = record.rfind('/', slash - 1))
      folders.insert(record.substr(0, slash));
  }
  std::vector<std::string> out(folders.begin(), folders.end());
  auto depth = [](const std::string& s) { return std::count(s.begin(), s.end(), '/'); };
  // `folders` is in byte order already; a stable sort by depth keeps it among equals.
  std::stable_sort(out.begin(), out.end(),
                   [&](const std::string& a, const std::string& b) { return depth(a) > depth(b); });
  return out;
}

std::optional<store::ManifestEntry> with_unix_meta(std::optional<store::ManifestEntry> facts,
                                                   const UnixMetaMap* map,
                                                   std::string_view relative) {
  if (!map || !facts) return facts;
  auto found = relative.find('\\') == std::string_view::npos ? map->find(relative)
                                                             : map->find(to_record_form(relative));
  facts->unix_ = found == map->end() ? std::nullopt : std::optional(found->second);
  return facts;
}

namespace {

// The folder's path with every link resolved.
std::expected<std::filesystem::path, std::string> resolved(const std::filesystem::path& path) {
  char* real = ::realpath(path.c_str(), nullptr);
  if (!real) return std::unexpected(util::os_error_text(errno));
  std::filesystem::path out(real);
  std::free(real);
  return out;
}

// Whether the resolved `inner` is the resolved `base` or lies below it, by whole components.
bool within(const std::filesystem::path& base, const std::filesystem::path& inner) {
  auto [b, i] = std::mismatch(base.begin(), base.end(), inner.begin(), inner.end());
  return b == base.end();
}

}  // namespace

std::expected<std::filesystem::path, std::string> folder_inside(
    const std::filesystem::path& backup_folder, const std::filesystem::path& path) {
  auto base = resolved(backup_folder);
  if (!base) return std::unexpected(base.error());
  auto parent = resolved(path.parent_path());
  if (!parent) return std::unexpected(parent.error());
  if (!within(*base, *parent))
    return std::unexpected("its folder leads outside the backup folder, to " + parent->string());
  return parent;
}

}  // namespace tuckvault::store
