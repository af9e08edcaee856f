/*
 * Checks small text helpers on literals, Base64 by round trip, and generated ids by their shape.
 */
#include "core/strings.hpp"

#include <gtest/gtest.h>

TEST(Strings, Basics) {
  EXPECT_EQ(core::PathJoin({"/a/", "b", "", "/c/"}), "/a/b/c");
  EXPECT_TRUE(core::EqualFold("NodeId", "nodeid"));
  EXPECT_EQ(core::TrimSpace("  x \n"), "x");
  EXPECT_EQ(core::Split("a,b,,c", ","), (std::vector<std::string>{"a", "b", "", "c"}));
  std::string out;
  // Lengths 0 to 6 cover each padding case, and the last entry holds bytes that are not valid
  // UTF-8.
  for (std::string s : {"", "f", "fo", "foo", "foob", "fooba", "foobar", "\xff\xfe"}) {
    ASSERT_TRUE(core::Base64Decode(core::Base64Encode(s), out));
    EXPECT_EQ(out, s);
    ASSERT_TRUE(core::Base64Decode(core::Base64Encode(s, true, false), out));
    EXPECT_EQ(out, s);
  }
  EXPECT_EQ(core::Base64Encode("foob"), "Zm9vYg==");
  auto id = core::NewUuidHex();
  EXPECT_EQ(id.size(), 32u);
  // The 13th hex digit of a UUID is its version, 4 for a random one.
  EXPECT_EQ(id[12], '4');
  EXPECT_NE(id, core::NewUuidHex());
}
