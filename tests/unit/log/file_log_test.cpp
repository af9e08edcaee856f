// NewFileLog takes over the process's stdout and stderr, so each case runs in a child process.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <map>

#include <gtest/gtest.h>

#include "log/file_log.hpp"
#include "log_test_util.hpp"

namespace {

using logtest::ReadFile;
using logtest::ReadLines;
using logtest::WriteAll;

// Points fd at a fresh file so the test can see what reaches the process's own streams.
bool PointAt(int fd, const std::string& path) {
  const int f = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (f < 0 || ::dup2(f, fd) < 0) return false;
  ::close(f);
  return true;
}

TEST(NewFileLogTest, CapturesStdoutAndStderrUntilClosed) {
  logtest::TempDir dir;
  const std::string logPath = dir.file("logs/service.log");
  const std::string outPath = dir.file("stdout.txt");
  const std::string errPath = dir.file("stderr.txt");
  const std::string big(300 * 1024, 'x');  // far more than a pipe holds, without a line end

  const int rc = logtest::RunInChild([&] {
    if (!PointAt(1, outPath) || !PointAt(2, errPath)) return 10;
    auto log = logging::NewFileLog(logPath, true, true, false);
    if (!log) return 11;
    std::printf("hello stdout\n");
    std::cout << "from cout" << std::endl;
    if (!WriteAll(1, "raw\r\n")) return 12;
    std::fprintf(stderr, "to stderr\n");
    if (!WriteAll(1, big) || !WriteAll(1, "\n")) return 13;
    if (!WriteAll(2, "bad \xff end\n")) return 14;
    log->WithName("app").Info("direct", "k", 1);
    log->Close();
    std::printf("after close\n");
    std::fflush(stdout);
    std::fprintf(stderr, "stderr after close\n");
    return 0;
  });
  ASSERT_EQ(rc, 0);

  std::map<std::string, std::vector<std::string>> byLogger;
  for (const auto& r : logtest::ReadRecords(logPath)) {
    const std::string logger = r.value("logger", "");
    if (logger == "stdout" || logger == "stderr") {
      EXPECT_EQ(r["level"], r["msg"] == "leaving file redirect" ? "debug" : "info") << r.dump();
      EXPECT_EQ(logtest::Keys(r), (std::vector<std::string>{"level", "ts", "logger", "msg"}));
    }
    byLogger[logger].push_back(r["msg"]);
  }
  std::vector<std::string> wantOut = {"hello stdout", "from cout", "raw"};
  for (std::size_t i = 0; i < big.size(); i += 64 * 1024) {
    wantOut.push_back(big.substr(i, 64 * 1024));
  }
  wantOut.push_back("leaving file redirect");
  EXPECT_EQ(byLogger["stdout"], wantOut);
  EXPECT_EQ(byLogger["stderr"], (std::vector<std::string>{"to stderr", "bad \xEF\xBF\xBD end",
                                                          "leaving file redirect"}));
  EXPECT_EQ(byLogger["app"], (std::vector<std::string>{"direct"}));

  // The original stderr got every record, then the process's own writes once it was given back;
  // the original stdout got only what was written after the close.
  auto errLines = ReadLines(errPath);
  ASSERT_FALSE(errLines.empty());
  EXPECT_EQ(errLines.back(), "stderr after close");
  errLines.pop_back();
  EXPECT_EQ(errLines, ReadLines(logPath));
  EXPECT_EQ(ReadFile(outPath), "after close\n");
}

TEST(NewFileLogTest, FailureLeavesTheStreamsAlone) {
  logtest::TempDir dir;
  logtest::WriteFile(dir.path() / "file", "x");
  const std::string outPath = dir.file("stdout.txt");
  const int rc = logtest::RunInChild([&] {
    if (!PointAt(1, outPath)) return 10;
    auto log = logging::NewFileLog(dir.file("file/service.log"), false, false, false);
    if (log) return 11;
    std::printf("%s\n", log.error().message().c_str());
    std::fflush(stdout);
    return 0;
  });
  ASSERT_EQ(rc, 0);
  EXPECT_TRUE(ReadFile(outPath).starts_with("new file log: ")) << ReadFile(outPath);
}

TEST(NewFileLogTest, SecondCallAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  logtest::TempDir dir;
  EXPECT_DEATH(
      {
        auto first = logging::NewFileLog(dir.file("a.log"), false, false, false);
        auto second = logging::NewFileLog(dir.file("b.log"), false, false, false);
      },
      "too many calls to NewFileLog");
}

}  // namespace
