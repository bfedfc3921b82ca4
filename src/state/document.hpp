// StateDocument: one JSON state file of the configuration folder ("history.json", "checks.json",
// …) and the one way it is found, read, changed and written:
//
//   - its path beside "config.json", the folder made on demand;
//   - the capped read with its ".bak" and ".corrupt-" companions (state/persist.hpp);
//   - a load for reading, which never fails (an unreadable file is logged and its ".bak" copy, or
//     an empty document, stands in), and a load for a change, which refuses an unreadable file so
//     that the change cannot replace what it never saw;
//   - a shared load for reading, for a document that many callers read in a row;
//   - the UTF-8 guard before a write (the writer copies text as it stands, and a file that is not
//     UTF-8 would no longer parse);
//   - the atomic write;
//   - one process-wide lock per kind of document, held by update() from before the load to after
//     the save, so no change made by one task is lost to another's rewrite. Readers take no lock:
//     every save replaces the file by a rename, so they see it whole, before or after a change.
//
// A missing file, or a damaged one with no usable ".bak", reads as an empty document.
#pragma once

#include <algorithm>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "state/persist.hpp"
#include "state/read_cache.hpp"
#include "util/json/record.hpp"

namespace tuckvault::state {

// What went wrong; each document's module words the sentence around the reason.
struct DocumentError {
  enum class Kind {
    create_dir,  // the configuration folder could not be created
    unreadable,  // the file exists but could not be read
    serialize,   // the document could not be written as JSON text
    persist,     // the atomic write failed
  };
  Kind kind;
  std::string reason;
  // With kind unreadable: the file was read but does not parse (only for a document that keeps
  // no ".bak" copy; the others stand in their ".bak" or an empty document).
  bool damaged = false;
};

// Where the documents differ.
struct DocumentKind {
  std::string_view file_name;  // "history.json"
  std::string_view module;     // the log module its failures are logged under
  std::string_view not_utf8;   // the reason given when the document holds text that is not UTF-8
  bool log_path = true;        // whether the log line of an unreadable file names its path
  // False for a document whose ".bak" copy is never written nor used: a file that does not parse
  // is then refused as damaged (after its ".corrupt-" copy), never replaced by an older copy or
  // an empty document, because acting on either could repeat or forget work the file records.
  bool keeps_bak = true;
};

namespace detail {
[[nodiscard]] std::expected<std::filesystem::path, DocumentError> document_path(std::string_view file_name);
[[nodiscard]] std::expected<void, DocumentError> create_parent(const std::filesystem::path& path);
[[nodiscard]] std::expected<std::string, DocumentError> checked_utf8(std::string text, std::string_view not_utf8);
[[nodiscard]] std::expected<void, DocumentError> write_document(const std::filesystem::path& path,
                                                  const std::string& text);
void log_unreadable(const DocumentKind& kind, const std::filesystem::path& path,
                    const std::string& reason);
}  // namespace detail

template <class Doc>
class StateDocument {
 public:
  using Parser = std::expected<Doc, std::string> (*)(std::string_view bytes);

  constexpr StateDocument(DocumentKind kind, Parser parse) : kind_(kind), parse_(parse) {}

  // The path of the file beside "config.json", creating its folder with any missing parents.
  [[nodiscard]] std::expected<std::filesystem::path, DocumentError> path() const {
    return detail::document_path(kind_.file_name);
  }

  // The file's text: indented by two spaces, no line feed after the closing brace; refused when
  // it is not UTF-8.
  [[nodiscard]] std::expected<std::string, DocumentError> serialize(const Doc& doc) const {
    return detail::checked_utf8(json::write_pretty(doc), kind_.not_utf8);
  }

  // The loader's own outcome, for a document whose owner reports each outcome in its own words.
  StateLoad<Doc> load(const std::filesystem::path& path) const {
    return load_state_file(path, parse_);
  }

  [[nodiscard]] std::expected<Doc, DocumentError> load_for_update(const std::filesystem::path& path) const {
    if (!kind_.keeps_bak) return load_without_bak(path);
    return from_load(
        load_state_file(path, parse_),
        [](const std::string& reason) -> std::expected<Doc, DocumentError> {
          return std::unexpected(DocumentError{DocumentError::Kind::unreadable, reason});
        });
  }

  Doc load_for_reading(const std::filesystem::path& path) const {
    if (!kind_.keeps_bak) return load_without_bak(path).value_or(Doc{});
    return for_reading(path, load_state_file(path, parse_));
  }

  // load_for_reading's document, shared with every caller while the file stays as it was when
  // it was last loaded (state/read_cache.hpp): a file read by many callers in a row is read,
  // parsed and copied to ".bak" once per change. For a document that keeps a ".bak" copy.
  std::shared_ptr<const Doc> load_shared(const std::filesystem::path& path) const {
    return shared_reads().template get<Doc>(path, [&](std::optional<std::string>& bytes) {
      auto outcome = load_state_file(path, [&](std::string_view read) {
        auto doc = parse_(read);
        if (doc) bytes.emplace(read);
        return doc;
      });
      // Only the file's own bytes describe the document kept: not a ".bak" that stood in.
      if (!std::holds_alternative<Loaded<Doc>>(outcome)) bytes.reset();
      return for_reading(path, std::move(outcome));
    });
  }

  // Writes the document (creating its folder). The ".bak" copy is left to the next good load.
  [[nodiscard]] std::expected<void, DocumentError> save(const std::filesystem::path& path, const Doc& doc) const {
    auto text = serialize(doc);
    if (!text) return std::unexpected(std::move(text.error()));
    if (auto made = detail::create_parent(path); !made) return made;
    auto written = detail::write_document(path, *text);
    // The rename already gives the file a new stamp; forgetting makes the next read plainly fresh.
    shared_reads().forget();
    return written;
  }

  // Under the document's lock: loads for a change, lets `change(doc)` alter it, and saves unless
  // the change answers false ("nothing to write: leave the file as it is").
  template <class Change>
  [[nodiscard]] std::expected<void, DocumentError> update(const std::filesystem::path& path,
                                            Change&& change) const {
    std::lock_guard lock(document_lock());
    auto doc = load_for_update(path);
    if (!doc) return std::unexpected(std::move(doc.error()));
    if (!change(*doc)) return {};
    return save(path, *doc);
  }

 private:
  // One lock per kind of document for the whole process. A std::mutex is released when its
  // holder unwinds, so a failed change never blocks the next one.
  static std::mutex& document_lock() {
    static std::mutex m;
    return m;
  }

  static ReadCache& shared_reads() {
    static ReadCache cache;
    return cache;
  }

  Doc for_reading(const std::filesystem::path& path, StateLoad<Doc>&& load) const {
    auto doc = from_load(std::move(load),
                         [&](const std::string& reason) -> std::expected<Doc, DocumentError> {
                           detail::log_unreadable(kind_, path, reason);
                           return read_bak_copy(path, parse_).value_or(Doc{});
                         });
    return std::move(*doc);
  }

  // The load of a document that keeps no ".bak": nothing is written beside the file but the
  // ".corrupt-" copy of one that does not parse.
  [[nodiscard]] std::expected<Doc, DocumentError> load_without_bak(const std::filesystem::path& path) const {
    return std::visit(
        [&](auto&& outcome) -> std::expected<Doc, DocumentError> {
          using T = std::decay_t<decltype(outcome)>;
          if constexpr (std::is_same_v<T, Loaded<Doc>>) {
            return std::move(outcome.document);
          } else if constexpr (std::is_same_v<T, Missing>) {
            return Doc{};
          } else if constexpr (std::is_same_v<T, Unreadable>) {
            return std::unexpected(
                DocumentError{DocumentError::Kind::unreadable, std::move(outcome.error)});
          } else {  // Damaged, or Recovered: a ".bak" left by someone else is not used either
            preserve_damaged_file(path);
            return std::unexpected(DocumentError{DocumentError::Kind::unreadable, {}, true});
          }
        },
        peek_state_file(path, parse_));
  }

  template <class OnUnreadable>
  [[nodiscard]] static std::expected<Doc, DocumentError> from_load(StateLoad<Doc>&& load,
                                                     OnUnreadable on_unreadable) {
    return std::visit(
        [&](auto&& outcome) -> std::expected<Doc, DocumentError> {
          using T = std::decay_t<decltype(outcome)>;
          if constexpr (std::is_same_v<T, Loaded<Doc>> || std::is_same_v<T, Recovered<Doc>>)
            return std::move(outcome.document);
          else if constexpr (std::is_same_v<T, Unreadable>)
            return on_unreadable(outcome.error);
          else  // Missing, or Damaged with no usable ".bak" (already copied aside by the loader)
            return Doc{};
        },
        std::move(load));
  }

  DocumentKind kind_;
  Parser parse_;
};

// Drops, for every key, the records before its last `keep`, keeping the order of the rest: one
// walk from the end with a count per key, then one compaction only when needed. "Last" is the
// position in the list, not a time in the records.
template <class Record, class KeyOf>
void keep_last_per_key(std::vector<Record>& records, std::size_t keep, KeyOf key_of) {
  std::unordered_map<std::string_view, std::size_t> seen;
  std::vector<bool> drop(records.size(), false);
  bool any = false;
  for (std::size_t i = records.size(); i-- > 0;)
    if (++seen[key_of(records[i])] > keep) drop[i] = any = true;
  if (!any) return;
  std::size_t kept = 0;
  for (std::size_t i = 0; i < records.size(); ++i)
    if (!drop[i]) {
      if (kept != i) records[kept] = std::move(records[i]);
      ++kept;
    }
  records.resize(kept);
}

}  // namespace tuckvault::state
