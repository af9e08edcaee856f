// Console option types: text forms, parsing, time encoders, process-wide defaults.
#include <gtest/gtest.h>

#include "log/console.hpp"
#include "log_test_util.hpp"

namespace {

using logging::ConsoleMode;
using logging::NameFormat;
using logging::TimeFormat;

TEST(ConsoleOptionsTest, TextForms) {
  EXPECT_EQ(logging::ToString(ConsoleMode::Normal), "Normal");
  EXPECT_EQ(logging::ToString(ConsoleMode::Color), "Color");
  EXPECT_EQ(logging::ToString(ConsoleMode::Json), "Json");
  // A value outside the enumeration is printed with its number instead of failing.
  EXPECT_EQ(logging::ToString(static_cast<ConsoleMode>(7)), "mode(7)");
  EXPECT_EQ(logging::ToString(NameFormat::Full), "Full");
  EXPECT_EQ(logging::ToString(NameFormat::Tail), "Tail");
  EXPECT_EQ(logging::ToString(static_cast<NameFormat>(-1)), "nameformat(-1)");
  // Listed in the order of the enumerator values, since the loop uses one index for both tables.
  const std::vector<std::string> timeTexts = {"None",    "Epoch",   "EpochMillis", "EpochNano",
                                              "ISO8601", "RFC3339", "RFC3339Nano"};
  for (std::size_t i = 0; i < logging::kTimeFormats.size(); ++i) {
    // Ties each position in kTimeFormats to its numeric value: index 4 must be the enumerator with
    // value 4, printed as "ISO8601". Reordering either one breaks this.
    EXPECT_EQ(static_cast<std::size_t>(logging::kTimeFormats[i]), i);
    EXPECT_EQ(logging::ToString(logging::kTimeFormats[i]), timeTexts[i]);
  }
  EXPECT_EQ(logging::ToString(static_cast<TimeFormat>(9)), "timeformat(9)");
}

TEST(ConsoleOptionsTest, Parsing) {
  // One row per parse: kind picks the parser, and want is the numeric value of the expected
  // enumerator, such as 2 for ConsoleMode::Json.
  struct Case {
    std::string kind, text;
    int want;  // -1: fails
    std::string error;
  };
  // Letter case and surrounding white space do not matter, but numbers are not accepted as names.
  // The error repeats the text as given, untrimmed, so " Plain " leaves two spaces after "mode".
  const Case cases[] = {
      {"mode", " JSON ", 2, ""},
      {"mode", "normal", 0, ""},
      {"mode", "\tColor\n", 1, ""},
      {"mode", "plain", -1, "unknown console mode plain"},
      {"mode", " Plain ", -1, "unknown console mode  Plain "},
      {"mode", "2", -1, "unknown console mode 2"},
      {"name", "TAIL", 1, ""},
      {"name", "full", 0, ""},
      {"name", "short", -1, "unknown name format short"},
      {"time", "rfc3339nano", 6, ""},
      {"time", " iso8601", 4, ""},
      {"time", "epochmillis", 2, ""},
      {"time", "none", 0, ""},
      {"time", "unix", -1, "unknown time encoder unix"},
      {"time", "", -1, "unknown time encoder "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind + " '" + c.text + "'");
    // The parsers return Results of three different enum types; this brings them to Result<int>,
    // so one set of checks serves them all.
    const auto asInt = [](const auto& r) -> core::Result<int> {
      if (!r) return core::Fail(r.error());
      return static_cast<int>(*r);
    };
    const core::Result<int> got = c.kind == "mode"   ? asInt(logging::ParseConsoleMode(c.text))
                                  : c.kind == "name" ? asInt(logging::ParseNameFormat(c.text))
                                                     : asInt(logging::ParseTimeFormat(c.text));
    if (c.want >= 0) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
}

TEST(ConsoleOptionsTest, TimeEncoders) {
  // The sign is reversed in POSIX zone strings: "XYZ-2" is two hours ahead of UTC, so 23:01:17 on
  // April 9 becomes 01:01:17 on April 10.
  logtest::ScopedTz tz("XYZ-2");
  // 123 ms plus 450 µs make a fraction of .12345 s, which tells the millisecond form from the
  // nanosecond one.
  const auto t = logtest::Utc(2024, 4, 9, 23, 1, 17, 123) + std::chrono::microseconds(450);
  const long long ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  // None yields no value at all, rather than an empty text.
  EXPECT_FALSE(logging::EncodeTime(TimeFormat::None, t));
  EXPECT_DOUBLE_EQ(logging::EncodeTime(TimeFormat::Epoch, t)->get<double>(), ns / 1e9);
  EXPECT_DOUBLE_EQ(logging::EncodeTime(TimeFormat::EpochMillis, t)->get<double>(), ns / 1e6);
  // Compared as an integer: a count near 1.7e18 is beyond what a double holds exactly.
  EXPECT_EQ(logging::EncodeTime(TimeFormat::EpochNano, t)->get<long long>(), ns);
  // The three texts differ in the fraction: ISO8601 has three digits, RFC3339 none, and
  // RFC3339Nano as many as needed without trailing zeros.
  EXPECT_EQ(*logging::EncodeTime(TimeFormat::ISO8601, t), "2024-04-10T01:01:17.123+02:00");
  EXPECT_EQ(*logging::EncodeTime(TimeFormat::RFC3339, t), "2024-04-10T01:01:17+02:00");
  EXPECT_EQ(*logging::EncodeTime(TimeFormat::RFC3339Nano, t), "2024-04-10T01:01:17.12345+02:00");
}

TEST(ConsoleOptionsTest, ProcessWideDefaults) {
  // Expects the initial values, so it holds only if nothing earlier in the same process has
  // changed them.
  EXPECT_EQ(logging::DefaultConsoleMode(), ConsoleMode::Color);
  EXPECT_EQ(logging::DefaultNameFormat(), NameFormat::Tail);
  EXPECT_EQ(logging::DefaultTimeFormat(), TimeFormat::None);
  logging::SetDefaultConsoleMode(ConsoleMode::Json);
  logging::SetDefaultNameFormat(NameFormat::Full);
  logging::SetDefaultTimeFormat(TimeFormat::RFC3339);
  EXPECT_EQ(logging::DefaultConsoleMode(), ConsoleMode::Json);
  EXPECT_EQ(logging::DefaultNameFormat(), NameFormat::Full);
  EXPECT_EQ(logging::DefaultTimeFormat(), TimeFormat::RFC3339);
  // Puts the initial values back, because the defaults outlive this test and would affect later
  // ones.
  logging::SetDefaultConsoleMode(ConsoleMode::Color);
  logging::SetDefaultNameFormat(NameFormat::Tail);
  logging::SetDefaultTimeFormat(TimeFormat::None);
}

}  // namespace
