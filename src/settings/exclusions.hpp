// A job's exclusion patterns, compiled once per run into one matcher.
//
// The dialect users type: "?" is one character, "*" any run of characters ("/" included),
// "**" standing as a whole path component any number of folders (none included; a leading
// "**/" matches at any depth), [abc], [a-z] and [!abc] character classes, {a,b} alternatives.
// A backslash is a path separator read as "/", never an escape. Matching is case-sensitive and
// anchored at both ends of the text.
//
// A path is excluded when a pattern matches its whole text, or one of its components below the
// folder being walked. The folder's own ancestors are never tried one by one: a source kept
// under a folder called "dist" or "target" must not lose every file to a default pattern.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace tuckvault::settings {

// "Invalid exclusion pattern '<p>': error parsing glob '<p>': <fault>".
struct ExclusionError {
  std::string message;
  const std::string& text() const { return message; }
};

class ExclusionMatcher {
 public:
  // Matches nothing.
  ExclusionMatcher();

  // True when any pattern matches the whole of `text`, every "\" in it read as "/". Text that is
  // not valid UTF-8 is matched with each faulty byte read as U+FFFD. Safe from any thread.
  bool matches(std::string_view text) const;

 private:
  struct Compiled;
  friend std::expected<ExclusionMatcher, ExclusionError> build_exclusion_matcher(
      std::span<const std::string> patterns);
  explicit ExclusionMatcher(std::shared_ptr<const Compiled> compiled)
      : compiled_(std::move(compiled)) {}

  std::shared_ptr<const Compiled> compiled_;
};

// Compiles the patterns in list order into one matcher; the first pattern that does not compile
// ends the call with its fault. An empty list gives a matcher that matches nothing.
[[nodiscard]] std::expected<ExclusionMatcher, ExclusionError> build_exclusion_matcher(
    std::span<const std::string> patterns);

// Whether `folder` / `relative` is excluded: the whole joined path is tried, then each component
// of `relative` alone, first to last. The components of `folder` itself are not tried alone.
// The backup walk passes the source folder and an entry's path below it; the restore passes its
// target folder and a recorded relative path.
bool is_excluded(const std::filesystem::path& folder, const std::filesystem::path& relative,
                 const ExclusionMatcher& matcher);

}  // namespace tuckvault::settings
