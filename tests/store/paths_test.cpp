/*
 * These tests cover the rules for turning recorded relative paths into places on disk, and for
 * recognising and replacing plain stored names. Joining treats both kinds of slash as separators
 * and refuses a path that could leave the base folder or is ambiguous, while the native conversion
 * splits at forward slashes alone. The remaining tests check the shape of hidden names, which
 * plain folders become obsolete once hidden names take over, and how Unix metadata is attached to
 * an entry. The expected paths assume a POSIX system.
 */
#include "store/paths.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tuckvault::store {
namespace {
namespace TUCKVAULT_THIS_FILE {

namespace fs = std::filesystem;

TEST(JoinInsideFolder, RefusesAnythingThatIsNotStrictlyInside) {
  // The explicit length keeps the NUL and the b; without it the string would end at "a", which is
  // an acceptable name.
  const std::string with_nul("a\0b", 3);
  // Each component is checked, not just the whole: an empty, blank, "." or ".." piece is refused
  // wherever it stands. The bytes C2 A0 are a UTF-8 no-break space, so blank means more than ASCII
  // spaces.
  for (std::string_view refused :
       {std::string_view(""), std::string_view("   "), std::string_view("\t\xC2\xA0"),
        std::string_view(with_nul), std::string_view("/a"), std::string_view("\\a"),
        std::string_view("//server/share"), std::string_view("a/"), std::string_view("a//b"),
        std::string_view("a/ /b"), std::string_view("a/./b"), std::string_view("a/../b"),
        std::string_view(".."), std::string_view("."), std::string_view("a\\..\\..\\etc")})
    EXPECT_EQ(join_inside_folder("/backup", refused), std::nullopt) << refused;
}

TEST(JoinInsideFolder, JoinsOrdinaryNamesComponentByComponent) {
  const std::string hidden = "ab/" + std::string(64, 'c');
  // Dots are refused only when they are the entire component, so "..a" and "a..b" pass, and a
  // trailing space is kept because the component is not blank.
  const std::pair<const char*, fs::path> cases[] = {
      {"a/b.txt", "/backup/a/b.txt"},
      {"a\\b.txt", "/backup/a/b.txt"},
      {"..a", "/backup/..a"},
      {"a..b", "/backup/a..b"},
      {".hidden", "/backup/.hidden"},
      // Ordinary names on this platform, which the backup collects and must get back.
      {"name.", "/backup/name."},
      {"dir./x", "/backup/dir./x"},
      {"name ", "/backup/name "},
      {"C:", "/backup/C:"},
      {"c:x", "/backup/c:x"},
      {"1:x", "/backup/1:x"},
      {"CON", "/backup/CON"},
      {hidden.c_str(), fs::path("/backup/ab") / std::string(64, 'c')},
  };
  for (const auto& [relative, expected] : cases)
    EXPECT_EQ(join_inside_folder("/backup", relative), expected) << relative;
  EXPECT_EQ(join_inside_folder("/backup/", "a/b"), fs::path("/backup/a/b"));
  EXPECT_EQ(join_inside_folder("rel", "a"), fs::path("rel/a"));
  // The text handed to the system is the folder's own, one separator, then the pieces.
  const std::pair<const char*, std::string> texts[] = {
      {"/backup", "/backup/a/b/c"}, {"/backup/", "/backup/a/b/c"}, {"/", "/a/b/c"}, {"", "a/b/c"},
      {"./x/.", "./x/./a/b/c"},
  };
  // If a join is refused, "?" makes the comparison fail with a readable message. Comparing native
  // text matters because path equality would overlook a doubled separator.
  for (const auto& [base, text] : texts)
    EXPECT_EQ(join_inside_folder(base, "a\\b/c").value_or("?").native(), text) << base;
}

TEST(IsHiddenStoredName, ChecksTheExactShape) {
  const std::string hex64(64, 'f');
  EXPECT_TRUE(is_hidden_stored_name("0a/" + hex64));
  EXPECT_TRUE(is_hidden_stored_name("0a\\" + hex64));
  EXPECT_FALSE(is_hidden_stored_name("0a/" + hex64.substr(1)));
  EXPECT_FALSE(is_hidden_stored_name("0a/" + hex64 + "f"));
  EXPECT_FALSE(is_hidden_stored_name("0A/" + hex64));
  EXPECT_FALSE(is_hidden_stored_name("0a/" + std::string(63, 'f') + "F"));
  // This name and the next have the right total length of 67, so they fail on where the slashes
  // stand and not on size.
  EXPECT_FALSE(is_hidden_stored_name("0a" + hex64 + "/"));
  EXPECT_FALSE(is_hidden_stored_name("0a/" + std::string(31, 'f') + "/" + std::string(32, 'f')));
}

store::ManifestEntry stored_as(std::optional<std::string> stored) {
  store::ManifestEntry e;
  e.stored = std::move(stored);
  return e;
}

TEST(SupersededDirs, ListsThePlainTreeOnlyOnceEverythingIsHidden) {
  const std::string hidden = "ab/" + std::string(64, '0');
  const store::ManifestEntries previous = {{"x/y/z.txt", stored_as(std::nullopt)},
                                           {"x/w.txt", stored_as("x/w.txt.zst")},
                                           {"top.txt", stored_as(std::nullopt)},
                                           {"was/hidden.txt", stored_as(hidden)},
                                           {"win\\path.txt", stored_as("win\\path.txt")}};
  const store::ManifestEntries all_hidden = {{"x/y/z.txt", stored_as(hidden)}};
  // The folder x/y comes before its parent x, so folders can be removed in list order. A top-level
  // file adds no folder, and "was" is absent because its entry was already hidden.
  EXPECT_EQ(superseded_dirs(previous, all_hidden), (std::vector<std::string>{"x/y", "win", "x"}));
  // An empty new manifest holds no plain name, so it counts as everything being hidden.
  EXPECT_EQ(superseded_dirs(previous, {}), (std::vector<std::string>{"x/y", "win", "x"}));

  // One entry still stored plainly empties the whole list, even for folders that entry does not
  // use.
  const store::ManifestEntries one_plain = {{"x/y/z.txt", stored_as(hidden)},
                                            {"top.txt", stored_as(std::nullopt)}};
  EXPECT_TRUE(superseded_dirs(previous, one_plain).empty());
}

TEST(NativeRelativePath, SplitsAtSlashesOnly) {
  EXPECT_EQ(native_relative_path("a/b/c.txt"), fs::path("a") / "b" / "c.txt");
  EXPECT_EQ(native_relative_path("/a//b/"), fs::path("a") / "b");
  // A backslash is an ordinary file name character on POSIX, so it stays inside one component
  // here, unlike in join_inside_folder.
  EXPECT_EQ(native_relative_path("a\\b"), fs::path("a\\b"));
  EXPECT_EQ(native_relative_path(""), fs::path());
}

TEST(WithUnixMeta, TakesTheMapsValueOrClearsIt) {
  store::ManifestEntry facts;
  facts.size = 3;
  facts.unix_ = store::UnixMeta{0644, 1, 1};
  const UnixMetaMap map = {{"a/b.txt", store::UnixMeta{0600, 1000, 1000}}};

  // No map means nothing is known and the old metadata stays; a map without the path means there
  // is none, so it is cleared. The lookup turns "a\\b.txt" into "a/b.txt" first.
  EXPECT_EQ(with_unix_meta(facts, nullptr, "a/b.txt"), facts);
  EXPECT_EQ(with_unix_meta(std::nullopt, &map, "a/b.txt"), std::nullopt);
  EXPECT_EQ(with_unix_meta(facts, &map, "a\\b.txt")->unix_, (store::UnixMeta{0600, 1000, 1000}));
  EXPECT_EQ(with_unix_meta(facts, &map, "other.txt")->unix_, std::nullopt);
}

}  // namespace TUCKVAULT_THIS_FILE
}  // namespace
}  // namespace tuckvault::store
