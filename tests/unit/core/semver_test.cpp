/*
 * Checks version texts with a leading v: which are valid, how short ones are filled up, and how
 * two of them compare.
 */
#include "core/semver.hpp"

#include <gtest/gtest.h>

TEST(SemVer, Validity) {
  for (auto t : {"v3.6.6", "v1", "v1.2", "v1.0.0-rc.1", "v1.0.0+build.5", "v0.0.0", "v1.0.0-0.3.7",
                 "v1.0.0-x-y.z"})
    EXPECT_TRUE(core::SemVer::IsValid(t)) << t;
  // Leading zeros are refused in the main numbers and in numeric pre-release parts such as 01. A
  // pre-release needs all three numbers before it, so v1.2-rc.1 fails.
  for (auto t : {"3.6.6", "latest", "v", "v01.2.3", "v1.02.3", "v1.2.3.4", "v1.2-rc.1", "v1..2",
                 "v1.0.0-01", "v1.0.0-", "V1.0.0", "v1.0.0+", "v-1.0.0", ""})
    EXPECT_FALSE(core::SemVer::IsValid(t)) << t;
  EXPECT_EQ(core::SemVer::Parse("v1.2")->String(), "v1.2.0");
}

TEST(SemVer, Precedence) {
  struct Case {
    const char *a, *b;
    int want;
  } cases[] = {
      {"v3.6.7", "v3.6.6", 1},       {"v3.6.5", "v3.6.6", -1},
      {"v1", "v1.0.0", 0},           {"v1.0.0-rc.1", "v1.0.0", -1},
      {"v1.0.0-alpha", "v1.0.0-alpha.1", -1}, {"v1.0.0-alpha.1", "v1.0.0-alpha.beta", -1},
      {"v1.0.0-beta.2", "v1.0.0-beta.11", -1}, {"v1.0.0-rc.1", "v1.0.0-beta.11", 1},
      {"v1.0.0+a", "v1.0.0+b", 0},   {"v2.0.0", "v10.0.0", -1},
      {"latest", "v0.0.1", -1},      {"junk", "other", 0},
  };
  // Numeric parts compare as numbers (beta.2 before beta.11), build metadata is ignored, and an
  // invalid text ranks below a valid one.
  for (auto& c : cases) EXPECT_EQ(core::CompareVersionTexts(c.a, c.b), c.want) << c.a << " " << c.b;
}
