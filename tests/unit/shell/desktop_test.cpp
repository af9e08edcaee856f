/*
 * Checks how a target is handed to the desktop's opener: first the argument list that is built,
 * then, outside macOS, a real run against a shell script standing in for xdg-open.
 */
#include "shell/desktop.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace shell {
namespace {

namespace fs = std::filesystem;

TEST(OpenTarget, CommandIsTheDesktopOpenerWithTheTargetAsOnlyArgument) {
  const std::string target = "https://dashboard.example/nodes?a=1&b=$(x)";
#ifdef __APPLE__
  EXPECT_EQ(OpenCommand(target), (std::vector<std::string>{"open", target}));
#else
  EXPECT_EQ(OpenCommand(target), (std::vector<std::string>{"xdg-open", target}));
#endif
}

#ifndef __APPLE__
// Runs the opener against a stand-in xdg-open first on PATH that records its arguments.
TEST(OpenTarget, RunsTheOpenerAndReportsItsFailure) {
  std::string tmpl = (fs::temp_directory_path() / "shell-open-XXXXXX").string();
  // mkdtemp rewrites the X's in place, so it needs a writable buffer.
  const fs::path dir = ::mkdtemp(tmpl.data());
  const fs::path script = dir / "xdg-open";
  const fs::path record = dir / "args";
  {
    std::ofstream out(script);
    // The script records its argument count and first argument, so "1" plus the unchanged target
    // shows that no shell split it at the space or semicolon.
    out << "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$1\" > '" << record.string() << "'\n"
        << "if [ \"$1\" = fail ]; then echo 'no handler' >&2; exit 4; fi\n";
  }
  fs::permissions(script, fs::perms::owner_all);
  const char* oldPath = std::getenv("PATH");
  const std::string saved = oldPath ? oldPath : "";
  ::setenv("PATH", (dir.string() + ":" + saved).c_str(), 1);

  const std::string target = "/var/log/vexa node/service.log; rm -rf x";
  EXPECT_FALSE(OpenTarget(target));
  std::ifstream in(record);
  std::stringstream ss;
  ss << in.rdbuf();
  EXPECT_EQ(ss.str(), "1\n" + target + "\n");

  // The script exits with 4 for this target; the message must carry that status and the stderr
  // text.
  auto err = OpenTarget("fail");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "xdg-open exited with status 4: no handler");

  ::setenv("PATH", saved.c_str(), 1);
  fs::remove_all(dir);
}
#endif

}  // namespace
}  // namespace shell
