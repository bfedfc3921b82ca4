/*
 * Compares the compact JSON of two reply types with exact strings, which fixes the key names,
 * their order and the absence of spaces. An optional that is not set has to appear as null, since
 * leaving out the key would change the reply's shape.
 */
#include "commands/replies.hpp"
#include "sources/compose_listing.hpp"

#include <gtest/gtest.h>

namespace tuckvault::commands {
namespace {
namespace TUCKVAULT_THIS_FILE {

TEST(Replies, AreWrittenCompactWithNothingLeftOut) {
  const struct {
    sources::PostgresGuess guess;
    const char* text;
  } cases[] = {
      {{}, R"({"container":null,"database":null,"user":null})"},
      {{"db-1", std::nullopt, "postgres"},
       R"({"container":"db-1","database":null,"user":"postgres"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(json::write_compact(c.guess), c.text);

  EXPECT_EQ(json::write_compact(FolderDrive{"1234-ABCD", "/media/u/disk"}),
            R"({"uuid":"1234-ABCD","mountPoint":"/media/u/disk"})");
}

}  // namespace TUCKVAULT_THIS_FILE
}  // namespace
}  // namespace tuckvault::commands
