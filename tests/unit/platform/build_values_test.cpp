/*
 * Checks values fixed when the program is built: version, environment, service addresses, image
 * names and platform names. Expected values come from the version file, a build macro and the
 * compiler's own platform macros. Addresses are checked by shape only, so a host can change
 * without touching these tests.
 */
#include "platform/build_values.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "core/strings.hpp"
#include "test_env.hpp"

namespace {

TEST(BuildValues, EnvironmentTextForms) {
  // The number is cast to the enum, so values without a name can be tried as well: 3 and -1 must
  // print as "env(3)" and "env(-1)".
  struct Case {
    int value;
    const char* text;
  };
  const Case cases[] = {{0, "unknown"}, {1, "staging"},  {2, "production"},
                        {3, "env(3)"},  {-1, "env(-1)"}, {42, "env(42)"}};
  for (const auto& c : cases) {
    EXPECT_EQ(platform::EnvironmentString(static_cast<platform::EnvironmentType>(c.value)), c.text)
        << c.value;
  }
}

TEST(BuildValues, VersionIsTheTrimmedVersionFile) {
  const std::string versionFile = vexa::test::Path("VEXA_TEST_VERSION_FILE");
  std::ifstream f(versionFile);
  ASSERT_TRUE(f) << versionFile;
  std::stringstream ss;
  ss << f.rdbuf();
  std::string raw = ss.str();
  std::string trimmed(core::TrimSpace(raw));
  EXPECT_EQ(platform::Version(), trimmed);
  EXPECT_TRUE(core::StartsWith(platform::Version(), "v"));
  // Trimming only cleans the ends; this also rules out blanks or line breaks inside the version.
  EXPECT_EQ(platform::Version().find_first_of(" \t\r\n"), std::string_view::npos);
}

TEST(BuildValues, EnvironmentComesFromTheBuildSetting) {
  EXPECT_EQ(platform::EnvironmentString(platform::Environment()), VEXA_TEST_ENVIRONMENT);
}

TEST(BuildValues, ImagesEndpointsAndPlatformNames) {
  EXPECT_TRUE(core::StartsWith(platform::DefaultBackendUrl(), "https://"));
  EXPECT_TRUE(core::StartsWith(platform::DefaultDashboardUrl(), "https://"));
  EXPECT_TRUE(core::EndsWith(platform::DefaultNatsUrl(), ":4222"));
  EXPECT_TRUE(core::EndsWith(platform::K3sClusterImage(), ":v1.0.7"));
  // Equal to its own trimmed form, so no line break has slipped in at either end, which would
  // spoil an image reference.
  EXPECT_EQ(platform::K3sClusterImage(), core::TrimSpace(platform::K3sClusterImage()));
  EXPECT_FALSE(platform::DefaultRegistryProxyImage().empty());
  EXPECT_FALSE(platform::MakerRegistryHost().empty());
  // Must be a bare host: a scheme or a path would bring in a slash.
  EXPECT_EQ(platform::StaticFileHost().find('/'), std::string_view::npos);

  EXPECT_EQ(platform::OsName(platform::Os::Darwin), "darwin");
  EXPECT_EQ(platform::OsName(platform::Os::Linux), "linux");
#if defined(__linux__)
  EXPECT_EQ(platform::OsName(), "linux");
#endif
#if defined(__x86_64__)
  EXPECT_EQ(platform::ArchName(), "amd64");
#elif defined(__aarch64__)
  EXPECT_EQ(platform::ArchName(), "arm64");
#endif
}

}  // namespace
