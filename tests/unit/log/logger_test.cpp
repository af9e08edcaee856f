// Record format, name chains, verbosity, malformed pairs and the field-map helpers, written
// through a real file logger.
#include <fcntl.h>

#include <gtest/gtest.h>

#include "log/encoder.hpp"
#include "log/fields.hpp"
#include "log/file_log.hpp"
#include "log_test_util.hpp"

namespace {

using logtest::ReadLines;
using logtest::ReadRecords;
using logtest::Utc;
using nlohmann::ordered_json;

// Members are initialised from top to bottom, and path is built from dir, so dir must stay above
// it. The zone is pinned to UTC and the clock stands still, so records here carry ts
// 2024-04-09T23:01:17.123Z and can be compared as literal text.
class FileLoggerTest : public ::testing::Test {
 protected:
  // Builds a logger on path with the fixture's clock. clock.Fn() captures a pointer to the clock,
  // so a logger made here must not be used after the fixture is gone.
  logging::Logger Make(bool verbose, bool development = false, int stderrFd = -1) {
    logging::FileLogOptions o;
    o.path = path;
    o.verbose = verbose;
    o.development = development;
    o.stderrFd = stderrFd;
    o.clock = clock.Fn();
    auto log = logging::NewFileLogger(o);
    EXPECT_TRUE(log.has_value()) << (log ? "" : log.error().message());
    // A failed start has already marked the test as failed. A default Logger drops what it is
    // given, as NullSinkTest checks, so the caller can carry on without a crash.
    return log ? *log : logging::Logger();
  }

  logtest::ScopedTz tz{"UTC"};
  logtest::TempDir dir;
  std::string path = dir.file("service.log");
  logtest::ManualClock clock{Utc(2024, 4, 9, 23, 1, 17, 123)};
};

TEST_F(FileLoggerTest, WritesRecordsWithKeysInOrder) {
  auto log = Make(false);
  // The two names are joined with a dot into "desktop.controller", and the WithValues pair comes
  // before the pairs of the call itself.
  auto named = log.WithName("desktop").WithName("controller").WithValues("nodeId", "n1");
  // The duration is expected in seconds, so 1500 ms becomes the number 1.5, and the vector becomes
  // a JSON array.
  named.Info("cluster started", "path", "/x", "took", std::chrono::milliseconds(1500), "ok", true,
             "ports", std::vector<int>{80, 443}, "count", 3);
  // The error is written after the pairs of the call, as the last key, with its wrapped text
  // "start: boom".
  named.Error(core::Error::Wrap("start", core::Error::New("boom")), "start failed", "attempt", 2);
  // An empty error still gives a record at level error, but that record has no "error" key.
  named.Error({}, "no error given");
  log.Info("unnamed");
  log.Close();

  // The lines are compared as raw text rather than parsed, so the order of keys and the form of
  // numbers are checked too.
  EXPECT_EQ(ReadLines(path), (std::vector<std::string>{
                                 R"({"level":"info","ts":"2024-04-09T23:01:17.123Z",)"
                                 R"("logger":"desktop.controller","msg":"cluster started",)"
                                 R"("nodeId":"n1","path":"/x","took":1.5,"ok":true,)"
                                 R"("ports":[80,443],"count":3})",
                                 R"({"level":"error","ts":"2024-04-09T23:01:17.123Z",)"
                                 R"("logger":"desktop.controller","msg":"start failed",)"
                                 R"("nodeId":"n1","attempt":2,"error":"start: boom"})",
                                 R"({"level":"error","ts":"2024-04-09T23:01:17.123Z",)"
                                 R"("logger":"desktop.controller","msg":"no error given",)"
                                 R"("nodeId":"n1"})",
                                 R"({"level":"info","ts":"2024-04-09T23:01:17.123Z",)"
                                 R"("msg":"unnamed"})",
                             }));
}

TEST_F(FileLoggerTest, VerbosityDecidesWhatIsWritten) {
  struct Case {
    bool verbose;
    bool v1Enabled;
    std::vector<std::string> levels;  // of the records written, in order
  };
  const Case cases[] = {
      {false, false, {"info", "error", "error"}},
      {true, true, {"info", "debug", "error", "error"}},
  };
  // The second error is expected in both rows, because Error ignores verbosity even at V(2). V(1)
  // info shows up as "debug", and only when verbose is set.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.verbose);
    // A start moves an existing file aside as a backup, so the last case's file is removed first.
    // On the first round there is nothing to remove, which is not an error.
    std::filesystem::remove(path);
    auto log = Make(c.verbose);
    EXPECT_TRUE(log.Enabled());
    EXPECT_EQ(log.V(1).Enabled(), c.v1Enabled);
    EXPECT_FALSE(log.V(2).Enabled());
    // Levels add up: V(1).V(1) is level 2, which is off even in the verbose case.
    EXPECT_FALSE(log.V(1).V(1).Enabled());
    EXPECT_EQ(log.V(1).V(-3).Enabled(), c.v1Enabled);  // negative levels change nothing
    log.Info("level 0");
    log.V(1).Info("level 1");
    log.V(2).Info("level 2");
    log.V(1).Error({}, "error at 1");
    log.V(2).Error({}, "error at 2");  // error records are always written
    std::vector<std::string> levels;
    for (const auto& r : ReadRecords(path)) levels.push_back(r["level"]);
    EXPECT_EQ(levels, c.levels);
  }
}

TEST(TimestampTest, LocalTimeWithMillisecondsAndOffset) {
  struct Case {
    const char* tz;
    std::string want;
  };
  // In POSIX zone strings the sign counts westwards. "XYZ-2" is therefore two hours ahead of UTC,
  // which takes 23:01 to 01:01 on the next day, and "ABC+5:30" is behind it, giving 17:31 with
  // offset -05:30.
  const Case cases[] = {
      {"UTC", "2024-04-09T23:01:17.123Z"},
      {"XYZ-2", "2024-04-10T01:01:17.123+02:00"},
      {"ABC+5:30", "2024-04-09T17:31:17.123-05:30"},
  };
  for (const auto& c : cases) {
    logtest::ScopedTz tz(c.tz);
    // The extra 999 microseconds make the time 17.123999 s. Expecting .123 shows that the fraction
    // is cut off, not rounded up to .124.
    EXPECT_EQ(
        logging::FormatLocalTime(Utc(2024, 4, 9, 23, 1, 17, 123) + std::chrono::microseconds(999)),
        c.want)
        << c.tz;
  }
}

TEST_F(FileLoggerTest, MalformedPairsAreReportedAndDropped) {
  struct Case {
    std::string name;
    std::function<void(const logging::Logger&)> call;
    std::vector<std::string> lines;  // expected records without "ts"
  };
  // The report comes first, at level error, and the record itself follows with the pairs read
  // before the fault. In the second case 7 stands where a key belongs, so the well-formed pair
  // "c", 3 after it is lost as well. With WithValues the report is made once and the good pair
  // "a", 1 stays on the derived logger.
  const std::vector<Case> cases = {
      {"odd list",
       [](const logging::Logger& l) { l.Info("m", "a", 1, "b"); },
       {R"({"level":"error","logger":"t","msg":"malformed key/value list: odd number of entries","ignoredKey":"b"})",
        R"({"level":"info","logger":"t","msg":"m","a":1})"}},
      {"key that is not a text drops the rest",
       [](const logging::Logger& l) { l.Error({}, "m", "a", 1, 7, "x", "c", 3); },
       {R"({"level":"error","logger":"t","msg":"malformed key/value list: key is not a text","invalidKey":7})",
        R"({"level":"error","logger":"t","msg":"m","a":1})"}},
      {"odd list in WithValues",
       [](const logging::Logger& l) { l.WithValues("a", 1, "b").Info("m", "c", 2); },
       {R"({"level":"error","logger":"t","msg":"malformed key/value list: odd number of entries","ignoredKey":"b"})",
        R"({"level":"info","logger":"t","msg":"m","a":1,"c":2})"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(path);
    auto log = Make(false).WithName("t");
    c.call(log);
    std::vector<std::string> got;
    // Each record is taken by copy so that "ts" can be erased from it before the comparison.
    for (auto r : ReadRecords(path)) {
      r.erase("ts");
      // ordered_json keeps the keys as they were read, so the dumped text still checks their
      // order.
      got.push_back(r.dump());
    }
    EXPECT_EQ(got, c.lines);
  }
}

TEST_F(FileLoggerTest, MalformedPairsAbortInDevelopment) {
  // In this style the child runs the test binary again instead of going on from a fork, so it
  // builds its own fixture with its own folder.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The logger is made inside the statement so that it lives in the child that dies. The text is
  // matched against what the child writes to stderr.
  EXPECT_DEATH(
      {
        auto log = Make(false, true);
        log.Info("m", "a", 1, "b");
      },
      "malformed key/value list: odd number of entries");
  EXPECT_DEATH(
      {
        auto log = Make(false, true);
        log.Info("m", 1, 2);
      },
      "malformed key/value list: key is not a text");
}

TEST_F(FileLoggerTest, InvalidUtf8StaysValidJson) {
  auto log = Make(false);
  // The bytes ff and fe never occur in UTF-8, and c3 opens a two-byte sequence that is not
  // finished. The literal is split because "b" directly after \xfe would be read as another hex
  // digit.
  const std::string bad =
      "a\xff\xfe"
      "b\xc3";
  // The bad text is used as message, key and value at once. The second pair checks that quotes,
  // newlines and tabs are escaped and come back unchanged.
  log.Info(bad, bad, bad, "quote\"and\nnewline", "tab\t");
  log.Error(core::Error::New(bad), "e");
  const auto recs = ReadRecords(path);
  ASSERT_EQ(recs.size(), 2u);
  // Each of the three bad bytes turns into its own U+FFFD, encoded as EF BF BD, while the letters
  // around them stay.
  const std::string repl =
      "a\xEF\xBF\xBD\xEF\xBF\xBD"
      "b\xEF\xBF\xBD";
  EXPECT_EQ(recs[0]["msg"], repl);
  EXPECT_EQ(recs[0][repl], repl);
  EXPECT_EQ(recs[0]["quote\"and\nnewline"], "tab\t");
  EXPECT_EQ(recs[1]["error"], repl);
}

TEST_F(FileLoggerTest, RecordsAlsoGoToTheStderrStream) {
  const std::string errPath = dir.file("stderr.txt");
  const int fd = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  auto log = Make(false, false, fd);
  ::close(fd);  // the logger keeps its own copy
  log.Info("one", "k", "v");
  log.V(1).Info("not written");
  log.Error({}, "two");
  const auto lines = ReadLines(path);
  // The V(1) record is missing from both places, since the logger is not verbose. What remains
  // must be the same text in the file and in the stream.
  EXPECT_EQ(lines.size(), 2u);
  EXPECT_EQ(ReadLines(errPath), lines);
}

TEST_F(FileLoggerTest, RecordsFromManyThreadsStayWhole) {
  const std::string errPath = dir.file("stderr.txt");
  const int fd = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  auto log = Make(false, false, fd);
  ::close(fd);
  constexpr int kThreads = 4, kEach = 300;
  // The 1200 records of a little over 3000 bytes come to less than 4 MB in total. That is below
  // the 10 MiB at which the file rotates, so path holds them all.
  const std::string payload(3000, 'p');  // larger than the atomic write size of a pipe
  {
    // The jthreads join when this block ends, so the files are read only after the last record has
    // been made. That also keeps the captured references valid.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // t is captured by value because the loop changes it while the threads run.
      threads.emplace_back([&, t] {
        auto l = log.WithName("worker").WithValues("thread", t);
        for (int i = 0; i < kEach; ++i) l.Info("record", "i", i, "payload", payload);
      });
    }
  }
  for (const auto& p : {path, errPath}) {
    std::map<int, int> next;  // per thread, records keep their order
    const auto recs = ReadRecords(p);
    ASSERT_EQ(recs.size(), static_cast<std::size_t>(kThreads * kEach)) << p;
    for (const auto& r : recs) {
      const int t = r["thread"];
      // next[t] starts at 0 for a new thread, so a record that is lost, repeated or swapped within
      // its thread makes the numbers differ.
      EXPECT_EQ(r["i"], next[t]++);
      EXPECT_EQ(r["payload"], payload);
    }
  }
}

TEST_F(FileLoggerTest, RecordsReachTheFileAsTheyAreMade) {
  auto log = Make(false);
  for (int i = 0; i < 3; ++i) {
    log.Info("record", "i", i);
    // The file is read while the logger is open and without a Close, so a record held back in a
    // buffer would fail here.
    EXPECT_EQ(ReadLines(path).size(), static_cast<std::size_t>(i + 1));
  }
}

TEST_F(FileLoggerTest, OnlyTheOwnerCloses) {
  auto log = Make(false);
  auto derived = log.WithName("x").V(0).WithValues("k", 1);
  // Close returns an error, so false means success, also on a derived logger that does not own the
  // file.
  EXPECT_FALSE(derived.Close());
  EXPECT_FALSE(log.Close());
  EXPECT_FALSE(log.Close());  // a second close is harmless
  // A logger derived earlier must still get its record into the file after the owner has been
  // closed.
  derived.Info("still writes");
  EXPECT_EQ(ReadLines(path).size(), 1u);
}

TEST(NullSinkTest, DropsEverything) {
  logging::Logger log;
  EXPECT_FALSE(log.Enabled());
  auto d = log.WithName("a").WithValues("k", 1).V(1);
  // Loggers derived from a default one share the same null sink, so names, values and levels do
  // not switch anything on.
  EXPECT_EQ(d.sink(), logging::NullSink());
  EXPECT_FALSE(d.Enabled());
  d.Info("x");
  d.Error(core::Error::New("e"), "y");
  EXPECT_FALSE(log.Close());
}

}  // namespace

// Counts how often it is turned into a log value, to see whether pairs were built.
namespace counted {
// The counter sits behind a pointer, so a const Counted or a copy of one still adds to the same
// number.
struct Counted {
  int* conversions;
};
// It must stay in the namespace of Counted, where argument-dependent lookup finds it.
inline logging::Value ToValue(const Counted& c) {
  ++*c.conversions;
  return logging::Value("counted");
}
}  // namespace counted

namespace {

TEST(FieldsTest, LogInfoBuildsNothingWhenDisabled) {
  auto sink = std::make_shared<logtest::MemorySink>(0);
  logging::Logger log(sink);
  int conversions = 0;
  const std::map<std::string, counted::Counted> fields = {{"c", {&conversions}}};
  // The sink is enabled up to level 0, so V(1) is off. The check has to come before the map is
  // turned into pairs, or the count would rise.
  logging::LogInfo("hidden", fields, log.V(1));
  EXPECT_EQ(conversions, 0);
  EXPECT_TRUE(sink->Records().empty());

  logging::LogInfo("shown", fields, log);
  EXPECT_EQ(conversions, 1);
  const auto recs = sink->Records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].message, "shown");
  EXPECT_EQ(recs[0].pairs, (std::vector<logging::Value>{"c", "counted"}));
}

TEST(FieldsTest, LogErrorWritesFieldsAsPairs) {
  auto sink = std::make_shared<logtest::MemorySink>(0);
  logging::Logger log(sink);
  const auto err = core::Error::New("bad");
  // V(2) is above the sink's limit of 0, yet the record must arrive, since errors are not held
  // back by verbosity.
  logging::LogError(err, "with fields", logging::Fields{{"a", 1}, {"b", "x"}}, log.V(2));
  logging::LogError(err, "empty map", logging::Fields{}, log);
  // nullptr stands for a map that is absent and gives the same empty pairs as an empty map.
  logging::LogError({}, "absent map", nullptr, log);
  logging::LogInfo("absent map", nullptr, log);
  const auto recs = sink->Records();
  ASSERT_EQ(recs.size(), 4u);
  EXPECT_EQ(recs[0].kind, logging::Record::Kind::Error);
  // This asks for the same error object, not merely for equal text.
  EXPECT_TRUE(recs[0].error.same(err));
  EXPECT_EQ(recs[0].pairs, (std::vector<logging::Value>{"a", 1, "b", "x"}));
  EXPECT_TRUE(recs[1].pairs.empty());
  EXPECT_TRUE(recs[2].pairs.empty());
  EXPECT_FALSE(recs[2].error);
  EXPECT_EQ(recs[3].kind, logging::Record::Kind::Info);
}

}  // namespace
