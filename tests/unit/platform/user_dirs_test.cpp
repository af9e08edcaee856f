/*
 * Checks the rules for the home, config and log folders on macOS and Linux, whatever system runs
 * the tests. A table of made-up variables goes through MapHost, and expectDir compares each of the
 * three results with a path or an error text. A last test looks at the real process environment
 * and account database.
 */
#include "platform/user_dirs.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

using platform::MapHost;
using platform::Os;
using Vars = std::map<std::string, std::string>;

struct DirCase {
  const char* what;
  Os os;
  Vars vars;
  std::optional<std::string> accountHome;
  const char* home;    // expected, or error text when prefixed with "!"
  const char* config;  // same
  const char* logs;    // same
};

// An expectation starting with "!" asks for a failure, and want + 1 skips that mark to leave the
// message. A failed ASSERT leaves only this function, so the remaining folders and cases are still
// checked.
void expectDir(const core::Result<std::string>& r, const char* want, const char* what,
               const char* which) {
  if (want[0] == '!') {
    ASSERT_FALSE(r) << what << " " << which << ": " << *r;
    EXPECT_EQ(r.error().message(), want + 1) << what << " " << which;
  } else {
    ASSERT_TRUE(r) << what << " " << which << ": " << r.error().message();
    EXPECT_EQ(*r, want) << what << " " << which;
  }
}

TEST(UserDirs, PerPlatformRules) {
  const DirCase cases[] = {
      {"macos",
       Os::Darwin,
       {{"HOME", "/Users/ann"}, {"XDG_CONFIG_HOME", "/x"}},
       std::nullopt,
       "/Users/ann",
       "/Users/ann/Library/Application Support",
       "/Users/ann/Library/Logs"},
      {"linux plain",
       Os::Linux,
       {{"HOME", "/home/ann"}},
       std::nullopt,
       "/home/ann",
       "/home/ann/.config",
       "/home/ann/.local/state/vexa-node"},
      {"linux xdg",
       Os::Linux,
       {{"HOME", "/home/ann"}, {"XDG_CONFIG_HOME", "/cfg"}, {"XDG_STATE_HOME", "/st/"}},
       std::nullopt,
       "/home/ann",
       "/cfg",
       "/st/vexa-node"},
      {"linux relative xdg ignored",
       Os::Linux,
       {{"HOME", "/home/ann"}, {"XDG_CONFIG_HOME", "rel"}, {"XDG_STATE_HOME", ""}},
       std::nullopt,
       "/home/ann",
       "/home/ann/.config",
       "/home/ann/.local/state/vexa-node"},
      {"account home when HOME is empty",
       Os::Linux,
       {{"HOME", ""}},
       "/var/lib/ann",
       "/var/lib/ann",
       "/var/lib/ann/.config",
       "/var/lib/ann/.local/state/vexa-node"},
      {"linux no home but xdg",
       Os::Linux,
       {{"XDG_CONFIG_HOME", "/c"}, {"XDG_STATE_HOME", "/s"}},
       std::nullopt,
       "!$HOME is not defined",
       "/c",
       "/s/vexa-node"},
      {"linux no home",
       Os::Linux,
       {},
       std::nullopt,
       "!$HOME is not defined",
       "!neither $XDG_CONFIG_HOME nor $HOME are defined",
       "!$HOME is not defined"},
      {"macos no home",
       Os::Darwin,
       {},
       std::nullopt,
       "!$HOME is not defined",
       "!$HOME is not defined",
       "!$HOME is not defined"},
  };
  for (const auto& c : cases) {
    // Some rows as examples: XDG_STATE_HOME "/st/" gives "/st/vexa-node" with a single slash, a
    // relative "rel" is ignored in favour of /home/ann/.config, and an XDG variable has no effect
    // on macOS.
    auto host = MapHost(c.os, c.vars, c.accountHome);
    expectDir(platform::UserHomeDir(host), c.home, c.what, "home");
    // On Linux this error differs from the others: it names both variables, since either one would
    // have been enough.
    expectDir(platform::UserConfigDir(host), c.config, c.what, "config");
    expectDir(platform::UserLogDir(host), c.logs, c.what, "logs");
  }
}

TEST(UserDirs, ProcessHostSeesTheEnvironment) {
  // Taken before the variables are changed, so the test also shows that Get reads the environment
  // when called and not from an earlier copy.
  auto host = platform::ProcessHost();
  ::setenv("VX_PLATFORM_TEST_SET", "", 1);
  ::unsetenv("VX_PLATFORM_TEST_UNSET");
  // Set but empty is not the same as unset: the first gives an empty string, the second no value.
  EXPECT_EQ(host.Get("VX_PLATFORM_TEST_SET"), std::optional<std::string>(""));
  EXPECT_EQ(host.Get("VX_PLATFORM_TEST_UNSET"), std::nullopt);
  ::unsetenv("VX_PLATFORM_TEST_SET");
  // The account database knows the user running the tests.
  ASSERT_TRUE(host.accountHome);
  auto home = host.accountHome();
  ASSERT_TRUE(home);
  // The real home differs from machine to machine, so only its being an absolute path is checked.
  EXPECT_EQ(home->front(), '/');
}

}  // namespace
