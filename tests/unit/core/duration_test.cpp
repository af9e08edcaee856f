/*
 * Checks the conversions between a signed 64-bit count of nanoseconds and its text, and the
 * reading of that count from JSON. Tables pair an input with its exact result or error text, and
 * loops run them through String, ParseDuration and DurationFromJson. Many cases sit at zero, at
 * unit changes and at both ends of the 64-bit range, where a careless sign change or cast would go
 * wrong.
 */
#include "core/duration.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <nlohmann/json.hpp>
#include <optional>

using core::Duration;

TEST(Duration, TextForm) {
  // A nonzero span below a second is written in one unit with a fraction; from a minute up the
  // smaller units stay even when zero, as in 10m0s. The smallest count has no positive counterpart
  // in 64 bits, so its sign cannot simply be flipped before printing.
  struct Case {
    std::int64_t ns;
    const char* text;
  } cases[] = {
      {0, "0s"},
      {1, "1ns"},
      {1100, "1.1\xc2\xb5s"},
      {2200000, "2.2ms"},
      {3300000000, "3.3s"},
      {90 * Duration::Second, "1m30s"},
      {10 * Duration::Minute, "10m0s"},
      {Duration::Hour + 30 * Duration::Minute, "1h30m0s"},
      {-5 * Duration::Second, "-5s"},
      {Duration::Hour + 1, "1h0m0.000000001s"},
      {std::numeric_limits<std::int64_t>::min(), "-2562047h47m16.854775808s"},
  };
  for (auto& c : cases) EXPECT_EQ(Duration(c.ns).String(), c.text) << c.ns;
}

TEST(Duration, Parse) {
  struct Case {
    const char* text;
    std::int64_t ns;
  } ok[] = {
      {"0", 0},
      {"+0", 0},
      {"1h30m", 90 * Duration::Minute},
      {"2.5s", 2500 * Duration::Millisecond},
      {"300ms", 300 * Duration::Millisecond},
      {"-1.5h", -90 * Duration::Minute},
      {"1us", 1000},
      {"1\xc2\xb5s", 1000},
      {"1\xce\xbcs", 1000},
      {".5s", 500 * Duration::Millisecond},
      {"1.s", Duration::Second},
      {"10s", 10 * Duration::Second},
      {"9223372036854775807ns", std::numeric_limits<std::int64_t>::max()},
      {"-9223372036854775808ns", std::numeric_limits<std::int64_t>::min()},
  };
  for (auto& c : ok) {
    auto r = core::ParseDuration(c.text);
    ASSERT_TRUE(r) << c.text << ": " << r.error().message();
    EXPECT_EQ(r->ns, c.ns) << c.text;
  }
  // A bare 1 is refused although a bare 0 is accepted. 3000000h is 1.08e19 ns, past the maximum of
  // about 9.22e18, and 9223372036854775808ns fails here while the same digits with a minus are
  // accepted above.
  struct Bad {
    const char* text;
    const char* err;
  } bad[] = {
      {"", "time: invalid duration \"\""},
      {"1", "time: missing unit in duration \"1\""},
      {"1x", "time: unknown unit \"x\" in duration \"1x\""},
      {".s", "time: invalid duration \".s\""},
      {"-", "time: invalid duration \"-\""},
      {"9223372036854775808ns", "time: invalid duration \"9223372036854775808ns\""},
      {"3000000h", "time: invalid duration \"3000000h\""},
  };
  for (auto& c : bad) {
    auto r = core::ParseDuration(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message(), c.err);
  }
}

TEST(Duration, Json) {
  using nlohmann::json;
  EXPECT_EQ(json(Duration(90 * Duration::Second)).dump(), "\"1m30s\"");
  EXPECT_EQ(core::DurationFromJson(json(90000000000LL))->ns, 90 * Duration::Second);
  EXPECT_EQ(core::DurationFromJson(json("1m30s"))->ns, 90 * Duration::Second);
  // The fraction is cut off, not rounded: 1.9 gives 1 ns.
  EXPECT_EQ(core::DurationFromJson(json(1.9))->ns, 1);
  for (auto j : {json(true), json::object(), json::array()}) {
    auto r = core::DurationFromJson(j);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "invalid duration");
  }
  EXPECT_FALSE(core::DurationFromJson(json("soon")));
}

// Numbers at and past the edges of the signed nanosecond count: inside they are read as they
// are, outside they are "invalid duration" rather than a wrapped or undefined span.
TEST(Duration, JsonNumbersOutOfRange) {
  using nlohmann::json;
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  struct Case {
    const char* text;
    std::optional<std::int64_t> ns;  // nothing: "invalid duration"
  };
  // nlohmann keeps 9223372036854775808 as unsigned, and casting 18446744073709551615 to signed
  // would give -1. As a double -2^63 is exact and in range, but kMax rounds up to 2^63, so a plain
  // "not above kMax" test would let 9.223372036854775808e18 through.
  const Case cases[] = {
      {"9223372036854775807", kMax},
      {"-9223372036854775808", kMin},
      {"9223372036854775808", std::nullopt},
      {"18446744073709551615", std::nullopt},
      {"9.2e18", 9'200'000'000'000'000'000},
      {"-9.223372036854775808e18", kMin},
      {"9.223372036854775808e18", std::nullopt},
      {"9.25e18", std::nullopt},
      {"9.29e18", std::nullopt},
      {"-9.25e18", std::nullopt},
      {"1e300", std::nullopt},
      {"-1e300", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = core::DurationFromJson(json::parse(c.text));
    if (c.ns) {
      ASSERT_TRUE(r) << c.text << ": " << r.error().message();
      EXPECT_EQ(r->ns, *c.ns) << c.text;
    } else {
      // The streamed text is evaluated only when the assertion fails, and then r holds a value to
      // read.
      ASSERT_FALSE(r) << c.text << " read as " << r->ns;
      EXPECT_EQ(r.error().message(), "invalid duration") << c.text;
    }
  }
}
