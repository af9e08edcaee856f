// The pipe-to-records copy: line splitting, long lines, bad bytes, never blocking a writer.
#include <unistd.h>

#include <future>

#include <gtest/gtest.h>

#include "log/file_to_log.hpp"
#include "log_test_util.hpp"

namespace {

using namespace std::chrono_literals;

// Picks messages of exactly the given verbosity. The default of 0 leaves out the closing "leaving
// file redirect" record, which has verbosity 1.
std::vector<std::string> Messages(const logtest::MemorySink& sink, int verbosity = 0) {
  std::vector<std::string> out;
  for (const auto& r : sink.Records()) {
    if (r.verbosity == verbosity) out.push_back(r.message);
  }
  return out;
}

TEST(FileToLogTest, EachLineBecomesAnInformationRecord) {
  struct Case {
    std::string name, input;
    std::vector<std::string> lines;
  };
  // A "\r" is dropped only right before "\n". A tail without a line end still becomes a record,
  // while empty input gives none.
  const Case cases[] = {
      {"plain lines", "one\ntwo\n", {"one", "two"}},
      {"carriage return before line feed dropped", "one\r\ntwo\r\n", {"one", "two"}},
      {"lone carriage return kept", "a\rb\n", {"a\rb"}},
      {"empty lines", "\n\nx\n", {"", "", "x"}},
      {"last line without line end", "one\ntail", {"one", "tail"}},
      {"nothing", "", {}},
      {"line of exactly the piece size stays whole",
       std::string(logging::FileToLog::kMaxLine, 'z') + "\nnext\n",
       {std::string(logging::FileToLog::kMaxLine, 'z'), "next"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built with 1, not 0 as in the other tests, since the closing record at verbosity 1 is
    // checked below.
    auto sink = std::make_shared<logtest::MemorySink>(1);
    logging::Logger log(sink);
    auto ftl = logging::NewFileToLog(log.WithName("stdout"));
    ASSERT_TRUE(ftl);
    ASSERT_TRUE(logtest::WriteAll((*ftl)->File(), c.input));
    (*ftl)->Close();
    // Read after Close, which must first have copied all that was still in the pipe.
    EXPECT_EQ(Messages(*sink), c.lines);
    const auto recs = sink->Records();
    // Holds for the empty input too, as closing adds a record of its own.
    ASSERT_FALSE(recs.empty());
    for (const auto& r : recs) {
      EXPECT_EQ(r.kind, logging::Record::Kind::Info);
      EXPECT_EQ(r.name, "stdout");
      EXPECT_TRUE(r.pairs.empty());
    }
    EXPECT_EQ(recs.back().message, "leaving file redirect");
    EXPECT_EQ(recs.back().verbosity, 1);
  }
}

TEST(FileToLogTest, LongLinesComeInPiecesWithoutBlockingTheWriter) {
  auto sink = std::make_shared<logtest::MemorySink>(0);
  auto ftl = logging::NewFileToLog(logging::Logger(sink));
  ASSERT_TRUE(ftl);
  // 1 MiB without a line end is far more than a pipe holds; the write only finishes when the
  // copy keeps reading. A multi-byte character straddles the first piece boundary.
  std::string big(logging::FileToLog::kMaxLine - 1, 'a');
  // These two bytes take offsets kMaxLine - 1 and kMaxLine, so a cut at exactly kMaxLine bytes
  // would split the character.
  big += "\xC3\xA9";
  while (big.size() < (1u << 20)) big += 'b';
  const std::string input = big + "\nshort\n";
  // Writes from a second thread, so that a stalled copy shows up as a timeout here instead of
  // hanging the test.
  auto writer = std::async(std::launch::async, [&] { ASSERT_TRUE(logtest::WriteAll((*ftl)->File(), input)); });
  if (writer.wait_for(60s) != std::future_status::ready) {
    ADD_FAILURE() << "writer blocked on the pipe";
    std::abort();  // the writer thread cannot be freed any other way
  }
  (*ftl)->Close();
  const auto msgs = Messages(*sink);
  ASSERT_GE(msgs.size(), 2u);
  EXPECT_EQ(msgs.back(), "short");
  std::string joined;
  // Leaves out the last message, "short"; the pieces before it must add up to the long line with
  // no byte lost or repeated.
  for (std::size_t i = 0; i + 1 < msgs.size(); ++i) {
    EXPECT_LE(msgs[i].size(), logging::FileToLog::kMaxLine);
    joined += msgs[i];
  }
  EXPECT_EQ(joined, big);
  // The first piece ends one byte early, and the whole character opens the second.
  EXPECT_EQ(msgs[0], std::string(logging::FileToLog::kMaxLine - 1, 'a'));  // not cut inside é
  EXPECT_EQ(msgs[1].substr(0, 2), "\xC3\xA9");
}

TEST(FileToLogTest, InvalidBytesPassThroughToTheRecord) {
  auto sink = std::make_shared<logtest::MemorySink>(0);
  auto ftl = logging::NewFileToLog(logging::Logger(sink));
  ASSERT_TRUE(ftl);
  ASSERT_TRUE(logtest::WriteAll((*ftl)->File(), "bad \xff\xfe end\nnext\n"));
  (*ftl)->Close();
  // The bytes stay as written at this stage; any replacement for output is left to what consumes
  // the record.
  EXPECT_EQ(Messages(*sink), (std::vector<std::string>{"bad \xff\xfe end", "next"}));
}

TEST(FileToLogTest, CloseEndsEvenWhileAnotherWriteEndIsOpen) {
  auto sink = std::make_shared<logtest::MemorySink>(0);
  auto ftl = logging::NewFileToLog(logging::Logger(sink));
  ASSERT_TRUE(ftl);
  // A pipe reports its end only when all write ends are closed, so with this copy open Close
  // cannot rely on that to finish.
  const int copy = ::dup((*ftl)->File());  // like fd 1 inherited by a child process
  ASSERT_TRUE(logtest::WriteAll(copy, "from the copy\n"));
  (*ftl)->Close();
  // What was written through the copy before Close still arrives.
  EXPECT_EQ(Messages(*sink), (std::vector<std::string>{"from the copy"}));
  EXPECT_FALSE((*ftl)->Close());  // again: nothing happens
  ::close(copy);
}

TEST(FileToLogTest, AbsentLogFails) {
  // The missing logger is reported as an error when the redirect is made, before there is a file
  // to write to.
  auto ftl = logging::NewFileToLog(std::nullopt);
  ASSERT_FALSE(ftl);
  EXPECT_EQ(ftl.error().message(), "log cannot be nil");
}

}  // namespace
