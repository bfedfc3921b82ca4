// Reading and writing the program's JSON state files.
//
// Every state file ("config.json", "history.json", "checks.json", "queue.json", "releases.json",
// key files) is read through the capped reader and loaded with its own document reader; every
// state file, ".bak" copy, key file and backup-folder record is written through
// write_file_atomically, so a reader sees the old or the new document whole, never a mix.
//
// Companions of a state file N, all in N's folder:
//   N + ".bak"                  the exact bytes of the last load of N that parsed
//   N + ".corrupt-" + stamp     a copy of N taken when N did not parse (once per file per run)
//   "." + N + "." + 6 letters   a write temporary (left behind only by a process killed while
//                               writing; settle_write_temporaries clears those up). Three of
//                               the six are drawn at random, the other three are their check
//                               with N, which tells the program's temporaries from a person's
//                               own files of that shape
//
// Everything here but is_key_file_name and to_forward_slashes blocks on file access; call it
// where blocking is allowed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "util/error.hpp"

namespace tuckvault::state {

// A state file larger than this is refused unread; one of exactly this size is read.
inline constexpr std::uint64_t kStateFileSizeCap = 67'108'864;

// Passes when the file is at most kStateFileSizeCap bytes, or when its size cannot be learnt
// (the read that follows reports the real problem). A larger file gives code corrupt and
// the sentence "<path> is <n> bytes, which is larger than TuckVault reads for a file of this
// kind (67108864 bytes). It has not been changed.", with one warning in the log.
[[nodiscard]] util::Result<void> check_state_file_size(const std::filesystem::path& path);

// The whole file, under the size cap, in at most three tries 40 ms apart. "Not found" comes
// back at once without a warning; every other failed try logs a warning.
[[nodiscard]] util::Result<std::string> read_state_file(const std::filesystem::path& path);

// Three letters or digits: a keyed hash of a temporary's target name and the characters drawn
// at random for it. Put after the drawn ones they prove that this program drew the name, so a
// sweep of temporaries never takes a person's own file of that shape for one (such a name passes
// by chance once in 238,328).
std::string name_check(std::string_view target, std::string_view drawn);

// Writes `bytes` to a temporary beside `path` (created exclusively), syncs it, renames it over
// `path` and syncs the folder. The target's folder must exist. On failure the target is as it
// was and no temporary is left that could later land: what failed was reported as not written.
[[nodiscard]] util::Result<void> write_file_atomically(const std::filesystem::path& path,
                                                       std::string_view bytes);
// The same, for a document held in pieces: their bytes one after another.
[[nodiscard]] util::Result<void> write_file_atomically(const std::filesystem::path& path,
                                                       std::span<const std::string> pieces);
// The same for a file that only its owner may read or write: it is created with mode 0600.
// Everything written into a backup folder is, since the drive may be one that others use too.
[[nodiscard]] util::Result<void> write_private_file_atomically(const std::filesystem::path& path,
                                                               std::string_view bytes);
[[nodiscard]] inline util::Result<void> write_private_file_atomically(
    const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
  return write_private_file_atomically(
      path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}
// The same, for a document held in pieces: their bytes one after another.
[[nodiscard]] util::Result<void> write_private_file_atomically(
    const std::filesystem::path& path, std::span<const std::string> pieces);
[[nodiscard]] inline util::Result<void> write_file_atomically(const std::filesystem::path& path,
                                                              std::span<const std::byte> bytes) {
  return write_file_atomically(
      path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}
[[nodiscard]] inline util::Result<void> write_file_atomically(const std::filesystem::path& path,
                                                              std::span<const std::uint8_t> bytes) {
  return write_file_atomically(
      path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// Copies the file `from` to `to` the way write_file_atomically writes: through a temporary and
// a rename, so `to` is never seen half-copied. Links are followed.
[[nodiscard]] util::Result<void> copy_file_atomically(const std::filesystem::path& from,
                                                      const std::filesystem::path& to);

// Copies a file that did not parse to its name + ".corrupt-" + the UTC time as
// "%Y%m%dT%H%M%SZ", at most once per path in a run of the program. Never fails; the file itself
// is left in place.
void preserve_damaged_file(const std::filesystem::path& path);

// N + ".bak", the last-known-good copy of the state file N.
std::filesystem::path bak_path(const std::filesystem::path& path);

// True for the key file ".tuckvault-key.json" and its companions: its write temporaries, its
// ".bak" copy and its ".corrupt-" copies. Exact and case-sensitive.
bool is_key_file_name(std::string_view name);

// ---- Temporaries left behind -----------------------------------------------------------------

// What a leftover write temporary holds, as the owner of its target judges the bytes.
enum class TemporaryContent {
  not_whole,  // not a whole document of the target's kind: a write cut short; removed
  ours,       // a whole document that belongs where the target is
  foreign,    // a whole document that belongs to something else (another backup's key): kept
};
using TemporaryJudge = std::function<TemporaryContent(std::string_view bytes)>;

// Settles the write temporaries ("." + N + "." + six letters or digits) in `dir` of every target
// N that `wanted` accepts, skipping any a live write still holds (every write holds a lock on its
// temporary until its rename), anything that is not a plain file and every name this program did
// not draw (a person's ".config.json.backup" stays, whatever it holds). A temporary that is not
// whole is removed; a whole one of ours is taken as N when N is missing or holds no whole
// document (a damaged N is first preserved as a ".corrupt-" copy), and removed otherwise, the
// newest first; a foreign one is left alone, since it may be the only copy of what it holds, and
// so is every temporary of an N that exists but cannot be read. Never fails; what cannot be
// settled stays for the next time.
void settle_write_temporaries(const std::filesystem::path& dir,
                              const std::function<bool(std::string_view target)>& wanted,
                              const TemporaryJudge& judge);

// Crash tests stop the process at each step of an atomic write. The program installs no hook.
enum class WriteStep { created, half_written, written, synced, renamed };
using WriteStepHook = void (*)(WriteStep step);
void set_write_step_hook(WriteStepHook hook);

// Every "\" turned into "/", then trailing "/" dropped unless the text is only slashes.
std::string to_forward_slashes(std::string_view text);

// ---- Loading a document -----------------------------------------------------------------------

// The outcome of loading one state file.
template <class Doc>
struct Loaded {
  Doc document;  // read from the file itself
};
struct Missing {};  // the file or its folder does not exist
template <class Doc>
struct Recovered {
  Doc document;  // the file did not parse; this came from its ".bak" copy
};
struct Damaged {};  // the file did not parse and no usable ".bak" copy exists
struct Unreadable {
  std::string error;  // the file exists but could not be read, or is over the size cap
};

template <class Doc>
using StateLoad = std::variant<Loaded<Doc>, Missing, Recovered<Doc>, Damaged, Unreadable>;

// A document reader turns a file's bytes into its document: any callable taking
// std::string_view and returning std::expected<Doc, E>. The loaders only look at success or
// failure; the reader's error is discarded.
template <class R>
concept DocumentReader = requires(R& reader, std::string_view bytes) {
  typename std::invoke_result_t<R&, std::string_view>::value_type;
  typename std::invoke_result_t<R&, std::string_view>::error_type;
  { static_cast<bool>(std::invoke(reader, bytes)) };
};

template <DocumentReader R>
using DocumentOf = typename std::invoke_result_t<R&, std::string_view>::value_type;

namespace detail {

// The document-free half of the loaders. `parse` keeps the document it accepts and answers
// whether the bytes parsed.
enum class LoadStep { loaded, missing, recovered, damaged, unreadable };
struct RawLoad {
  LoadStep step;
  std::string error;  // for unreadable
};
using ParseFn = std::function<bool(std::string_view bytes)>;
enum class SideEffects { write_companions, none };
RawLoad load_raw(const std::filesystem::path& path, const ParseFn& parse, SideEffects effects);
bool read_bak_raw(const std::filesystem::path& path, const ParseFn& parse);

// A ParseFn that runs `reader` and keeps the last document it accepted in `doc`.
template <class R>
ParseFn keeping(R& reader, std::optional<DocumentOf<R>>& doc) {
  return [&reader, &doc](std::string_view bytes) {
    auto result = std::invoke(reader, bytes);
    if (!result) return false;
    doc.emplace(std::move(*result));
    return true;
  };
}

template <class R>
StateLoad<DocumentOf<R>> load_with(const std::filesystem::path& path, R& reader,
                                   SideEffects effects) {
  using Doc = DocumentOf<R>;
  std::optional<Doc> doc;
  RawLoad raw = load_raw(path, keeping(reader, doc), effects);
  switch (raw.step) {
    case LoadStep::loaded:
      return Loaded<Doc>{std::move(*doc)};
    case LoadStep::missing:
      return Missing{};
    case LoadStep::recovered:
      return Recovered<Doc>{std::move(*doc)};
    case LoadStep::damaged:
      return Damaged{};
    case LoadStep::unreadable:
      break;
  }
  return Unreadable{std::move(raw.error)};
}

}  // namespace detail

// Reads the file with the capped reader and parses it. A good load rewrites N + ".bak" with the
// same bytes (a failure of that write is ignored). A file that does not parse is preserved as a
// ".corrupt-" copy and the document is taken from N + ".bak" when that parses; N itself is never
// changed. Logs nothing beyond the reader's warnings: the caller reports the outcome.
template <DocumentReader R>
StateLoad<DocumentOf<R>> load_state_file(const std::filesystem::path& path, R&& reader) {
  return detail::load_with(path, reader, detail::SideEffects::write_companions);
}

// load_state_file that changes nothing on disk: no ".bak" rewrite, no ".corrupt-" copy.
template <DocumentReader R>
StateLoad<DocumentOf<R>> peek_state_file(const std::filesystem::path& path, R&& reader) {
  return detail::load_with(path, reader, detail::SideEffects::none);
}

// The last-known-good document from N + ".bak" (capped, one read), or none when it is missing,
// unreadable, too large or does not parse. For callers whose file was Unreadable or Missing.
template <DocumentReader R>
std::optional<DocumentOf<R>> read_bak_copy(const std::filesystem::path& path, R&& reader) {
  std::optional<DocumentOf<R>> doc;
  if (!detail::read_bak_raw(path, detail::keeping(reader, doc))) return std::nullopt;
  return doc;
}

}  // namespace tuckvault::state
