/*
 * Runs real programs and checks the captured output, the exit code and the errors. A nonzero exit
 * is an ordinary result; an error means that the program could not start or its context ended
 * first.
 */
#include "core/process.hpp"

#include <gtest/gtest.h>

using namespace std::chrono_literals;

TEST(Process, RunsArgvWithoutShell) {
  // A shell would split at the semicolon, expand $HOME and run x, so unchanged output shows that
  // echo got the arguments as given.
  auto r = core::RunProcess({"echo", "a;b", "$HOME", "`x`"});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->exitCode, 0);
  EXPECT_EQ(r->out, "a;b $HOME `x`\n");
}

TEST(Process, StdinLinesExitCodeAndEnv) {
  std::vector<std::string> lines;
  core::ProcessOptions o;
  // One line ends in CRLF, one in LF and the last in nothing; the callback gets all three without
  // terminators.
  o.stdinData = "one\r\ntwo\nthree";
  o.onStdoutLine = [&](const std::string& l) { lines.push_back(l); };
  auto r = core::RunProcess({"cat"}, o);
  ASSERT_TRUE(r);
  EXPECT_EQ(lines, (std::vector<std::string>{"one", "two", "three"}));

  core::ProcessOptions e;
  e.env["VX_TEST"] = "val";
  auto r2 = core::RunProcess({"sh", "-c", "printf %s \"$VX_TEST\"; exit 3"}, e);
  ASSERT_TRUE(r2);
  EXPECT_EQ(r2->out, "val");
  EXPECT_EQ(r2->exitCode, 3);
}

TEST(Process, MissingProgramAndCancellation) {
  auto r = core::RunProcess({"no-such-program-vx"});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("executable file not found"), std::string::npos);
  auto ctx = core::Context::WithTimeout(core::Context::Background(), 100ms);
  auto r2 = core::RunProcess({"sleep", "30"}, {}, ctx);
  ASSERT_FALSE(r2);
  EXPECT_TRUE(core::is(r2.error(), core::ErrDeadlineExceeded));
}
