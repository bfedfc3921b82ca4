/*
 * Checks the shape of random identifiers and texts, since their content cannot be predicted.
 */
#include "util/random.hpp"

#include <gtest/gtest.h>

namespace tuckvault::util {
namespace {
namespace TUCKVAULT_THIS_FILE {

TEST(Random, UuidV4HasVersionAndVariant) {
  std::string a = uuid_v4(), b = uuid_v4();
  ASSERT_EQ(a.size(), 36u);
  EXPECT_EQ(a[14], '4');
  // The variant fixes the top two bits of this digit to 10, leaving 8, 9, a or b.
  EXPECT_NE(std::string("89ab").find(a[19]), std::string::npos);
  for (int i : {8, 13, 18, 23}) EXPECT_EQ(a[i], '-');
  EXPECT_NE(a, b);
}

TEST(Random, TextsUseTheirAlphabet) {
  std::string s = random_alnum(500);
  ASSERT_EQ(s.size(), 500u);
  for (char c : s) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)));
  // isxdigit also accepts A to F, so capitals are ruled out separately.
  for (char c : random_hex(64)) EXPECT_TRUE(std::isxdigit(static_cast<unsigned char>(c)) && !std::isupper(c));
}

}  // namespace TUCKVAULT_THIS_FILE
}  // namespace
}  // namespace tuckvault::util
