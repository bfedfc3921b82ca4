#include "settings/exclusions.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tuckvault::settings {
namespace {
namespace TUCKVAULT_THIS_FILE {

ExclusionMatcher matcher_of(std::vector<std::string> patterns) {
  auto m = build_exclusion_matcher(patterns);
  EXPECT_TRUE(m.has_value()) << (m ? "" : m.error().text());
  return m ? std::move(*m) : ExclusionMatcher();
}

struct MatchCase {
  const char* pattern;
  const char* text;
  bool matches;
};

TEST(ExclusionMatcher, FollowsTheGlobDialect) {
  const std::string many_a(200, 'a');
  const MatchCase cases[] = {
      // "*" crosses separators; matching is case-sensitive and anchored.
      {"*.tmp", "/data/a.tmp", true},
      {"*.tmp", "/data/sub/b.tmp", true},
      {"*.TMP", "/data/a.tmp", false},
      {"*.tmp", "/data/a.tmp.bak", false},
      {"node_modules", "node_modules", true},
      {"node_modules", "/x/node_modules", false},
      {"*", "anything/at/all", true},
      // "?" is one character, "/" and multi-byte characters included.
      {"a?c", "abc", true},
      {"a?c", "a/c", true},
      {"a?c",
       "a\xC3\xA9"
       "c",
       true},
      {"a?c", "ac", false},
      // "**" components.
      {"**/.git", ".git", true},
      {"**/.git", "/home/u/.git", true},
      {"**/.git", "/home/u/x.git", false},
      {"a/**/b", "a/b", true},
      {"a/**/b", "a/x/y/b", true},
      {"a/**/b", "ab", false},
      {"a/**", "a/x/y", true},
      {"a/**", "b/x", false},
      {"/src/**/*.o", "/src/x/y/m.o", true},
      {"/src/**/*.o", "/src/m.o", true},
      // Classes.
      {"[a-c]x", "bx", true},
      {"[a-c]x", "dx", false},
      {"[!a-c]x", "dx", true},
      {"[!a-c]x", "ax", false},
      {"[]]", "]", true},
      {"[a-]", "-", true},
      {"[!]]", "a", true},
      {"x[/]y", "x/y", true},
      // Alternatives, empty ones included.
      {"{foo,bar}.txt", "bar.txt", true},
      {"{foo,bar}.txt", "baz.txt", false},
      {"{,old-}log", "log", true},
      {"{,old-}log", "old-log", true},
      {"src/*.{c,h}", "src/a/b.h", true},
      {"src/*.{c,h}", "src/a.cc", false},
      // A backslash is a separator in patterns and texts alike; "," outside a group is literal.
      {"a\\b", "a/b", true},
      {"a/b", "a\\b", true},
      {"a,b", "a,b", true},
      // No pattern can make matching take exponential time.
      {"*a*a*a*a*a*a*a*a*a*a*b", many_a.c_str(), false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(matcher_of({c.pattern}).matches(c.text), c.matches)
        << "pattern " << c.pattern << " text " << c.text;
}

TEST(ExclusionMatcher, MatchesWhenAnyPatternDoes) {
  auto m = matcher_of({"*.log", "cache", "a/**/b", "{x,y}z"});
  EXPECT_TRUE(m.matches("/var/x.log"));
  EXPECT_TRUE(m.matches("cache"));
  EXPECT_TRUE(m.matches("a/q/b"));
  EXPECT_TRUE(m.matches("yz"));
  EXPECT_FALSE(m.matches("/var/x.txt"));
  EXPECT_FALSE(ExclusionMatcher().matches("anything"));
  EXPECT_FALSE(matcher_of({}).matches("anything"));
}

TEST(ExclusionMatcher, NamesTheFirstPatternThatDoesNotCompile) {
  const std::pair<const char*, const char*> faults[] = {
      {"a**", "invalid use of **; must be one path component"},
      {"**a", "invalid use of **; must be one path component"},
      {"x/**b/y", "invalid use of **; must be one path component"},
      {"***", "invalid use of **; must be one path component"},
      {"[abc", "unclosed character class; missing ']'"},
      {"[]", "unclosed character class; missing ']'"},
      {"[z-a]", "invalid range; 'z' > 'a'"},
      {"a}", "unopened alternate group; missing '{' (maybe escape '}' with '[}]'?)"},
      {"{a,b", "unclosed alternate group; missing '}' (maybe escape '{' with '[{]'?)"},
      {"{a,{b}}", "nested alternate groups are not allowed"},
  };
  for (auto [pattern, fault] : faults) {
    auto m = build_exclusion_matcher(std::vector<std::string>{"*.ok", pattern, "[also bad"});
    ASSERT_FALSE(m.has_value()) << pattern;
    EXPECT_EQ(m.error().text(), std::string("Invalid exclusion pattern '") + pattern +
                                    "': error parsing glob '" + pattern + "': " + fault);
  }
}

TEST(IsExcluded, TriesComponentsBelowTheFolderOnly) {
  auto defaults = matcher_of({"*.tmp", "node_modules", "**/.git", "dist", "target", "venv"});
  const std::filesystem::path source = "/home/u/dist/target/venv/app";
  // The source's own ancestors are named like default patterns: nothing is lost to them.
  EXPECT_FALSE(is_excluded(source, "src/main.c", defaults));
  // The same names below the source exclude as before.
  EXPECT_TRUE(is_excluded(source, "dist/bundle.js", defaults));
  EXPECT_TRUE(is_excluded(source, "web/node_modules/x/index.js", defaults));
  EXPECT_TRUE(is_excluded(source, "notes.tmp", defaults));
  EXPECT_TRUE(is_excluded(source, "lib/.git", defaults));
  // A whole-path pattern still sees the whole path.
  EXPECT_TRUE(is_excluded(source, "a.c", matcher_of({"/home/u/*"})));
  // A relative pattern naming a folder and what follows matches neither the whole path nor a
  // single component.
  EXPECT_FALSE(is_excluded("/work", "build/out.o", matcher_of({"build/*"})));
  // A name that is not UTF-8 is matched as it reads, its faulty byte as U+FFFD, so a restore
  // leaves out what the backup left out.
  EXPECT_TRUE(is_excluded(source, "caf\xe9.tmp", defaults));
  EXPECT_TRUE(is_excluded(source, "caf\xe9/x.c", matcher_of({"caf?"})));
}

}  // namespace TUCKVAULT_THIS_FILE
}  // namespace
}  // namespace tuckvault::settings
