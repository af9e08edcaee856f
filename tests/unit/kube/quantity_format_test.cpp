/*
 * Tables of input and expected output for text conversions that need no cluster: Kubernetes
 * quantities, CPU percentages, ages and RFC 3339 times. Quantities go through ParseQuantity and
 * are judged by what String prints, by the kind of error, or by their value as a double. The local
 * time test changes TZ for the whole process and puts it back at the end.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "kube/node_status.hpp"
#include "kube/quantity.hpp"
#include "kube/rfc3339.hpp"

namespace {

TEST(Quantity, CanonicalForms) {
  // Output keeps the input's style (decimal, exponent or binary) and takes the largest suffix that
  // leaves a whole number. 10240Ki is exactly 10Mi, but 52144Ki is about 50.9Mi and stays. 1.5Gi
  // becomes 1536Mi. Exponents go in steps of three, so 12e-1 prints as 1200e-3. Amounts below one
  // nano round up: 0.1n gives 1n.
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"250m", "250m"},     {"0.25", "250m"},     {"1", "1"},           {"1000m", "1"},
      {"1500m", "1500m"},   {"1.5", "1500m"},     {"52144Ki", "52144Ki"}, {"10240Ki", "10Mi"},
      {"1024", "1024"},     {"1Ki", "1Ki"},       {"0.5Ki", "512"},     {"1.5Gi", "1536Mi"},
      {"1k", "1k"},         {"1000", "1k"},       {"1M", "1M"},         {"2G", "2G"},
      {"1e3", "1e3"},       {"1E3", "1e3"},       {"1.5e3", "1500"},    {"12e-1", "1200e-3"},
      {"100n", "100n"},     {"1234567n", "1234567n"}, {"0.1n", "1n"},   {"-250m", "-250m"},
      {"0", "0"},           {"0Mi", "0"},         {"+5", "5"},          {"1E", "1E"},
      {".5", "500m"},       {"007", "7"},         {"1Ei", "1Ei"},       {"3000Gi", "3000Gi"},
      {"1536Ki", "1536Ki"}, {"2048Ki", "2Mi"},    {"0.001", "1m"},      {"1e-9", "1e-9"},
      // No whole number of Ki: plain digits, which then read as a decimal quantity.
      {"62.5Ki", "64000"},  {"64000", "64k"},
  };
  for (const auto& c : cases) {
    auto q = kube::ParseQuantity(c.in);
    ASSERT_TRUE(q.has_value()) << c.in << ": " << q.error().message();
    EXPECT_EQ(q->String(), c.out) << c.in;
  }
}

TEST(Quantity, RejectsMalformedText) {
  // The three kinds are kept apart. Format covers text without a number or with a character that
  // no suffix has, such as the b in 1Kb. Suffix covers 1mm or 1Ki5, whose characters are all
  // possible but form no known suffix. Range covers numbers too large to hold.
  struct Case {
    const char* in;
    const core::Error* kind;
  } cases[] = {
      {"", &kube::ErrQuantityFormat},      {"abc", &kube::ErrQuantityFormat},
      {"1.2.3", &kube::ErrQuantityFormat}, {"1Kb", &kube::ErrQuantityFormat},
      {"1KiB", &kube::ErrQuantityFormat},  {"m", &kube::ErrQuantityFormat},
      {"-", &kube::ErrQuantityFormat},     {"1e", &kube::ErrQuantitySuffix},
      {"1Ki5", &kube::ErrQuantitySuffix},  {"1mm", &kube::ErrQuantitySuffix},
      {"1e99999", &kube::ErrQuantityRange},
      {"1234567890123456789012345678901234567890", &kube::ErrQuantityRange},
      // Few digits, but more than 36 significant ones once the binary suffix is applied.
      {"999999999999999999900000000Ei", &kube::ErrQuantityRange},
  };
  for (const auto& c : cases) {
    auto q = kube::ParseQuantity(c.in);
    ASSERT_FALSE(q.has_value()) << c.in << " parsed as " << q->String();
    // Compared by error kind, so the wording of the message is free to change.
    EXPECT_TRUE(core::is(q.error(), *c.kind)) << c.in << ": " << q.error().message();
  }
}

TEST(Quantity, LargeBinaryValuesReadBackTheirCanonicalForm) {
  for (const char* in : {"99999999999999999Ei", "123456789012345678901Ki", "3000000000000000Ei"}) {
    auto q = kube::ParseQuantity(in);
    ASSERT_TRUE(q) << in << ": " << q.error().message();
    // Printing and parsing once more must change nothing. Such large values may print in another
    // form than they were given, so the two printed forms are compared, not the input.
    auto again = kube::ParseQuantity(q->String());
    ASSERT_TRUE(again) << in << " printed as " << q->String() << ": " << again.error().message();
    EXPECT_EQ(again->String(), q->String()) << in;
  }
}

TEST(Quantity, ApproximateFloat) {
  struct Case {
    const char* in;
    double want;
  } cases[] = {{"250m", 0.25}, {"12500m", 12.5}, {"1Ki", 1024}, {"52144Ki", 52144.0 * 1024},
               {"1234567n", 0.001234567}, {"-2", -2}};
  for (const auto& c : cases) {
    auto q = kube::ParseQuantity(c.in);
    ASSERT_TRUE(q.has_value()) << c.in;
    // EXPECT_DOUBLE_EQ allows a few units in the last place, needed for values such as 0.001234567
    // that binary cannot hold exactly. 52144Ki must give 53395456.
    EXPECT_DOUBLE_EQ(q->AsApproximateFloat64(), c.want) << c.in;
  }
}

TEST(StatusFormat, CpuPercentages) {
  // Cores times 100, with commas between thousands: 12.5 cores is 1,250%. Ties go to the even
  // number, so 12.5 becomes 12 while 13.5 becomes 14; rounding half up would give 13 for the
  // first.
  struct Case {
    double cores;
    const char* want;
  } cases[] = {{0.25, "25%"},   {0.5, "50%"},   {12.5, "1,250%"}, {0, "0%"},
               {0.004, "0%"},   {1, "100%"},    {1234.56, "123,456%"}, {9.99, "999%"},
               {0.125, "12%"},  {0.135, "14%"}};
  for (const auto& c : cases) EXPECT_EQ(kube::FormatCpuPercent(c.cores), c.want) << c.cores;
}

TEST(StatusFormat, Ages) {
  using std::chrono::seconds;
  // There is no unit above hours, so 26 hours are not split into a day and two hours. Leading zero
  // units are left out, but later ones stay, as in 4m0s.
  EXPECT_EQ(kube::FormatAge(seconds(26 * 3600 + 3 * 60 + 7)), "26h3m7s");
  EXPECT_EQ(kube::FormatAge(seconds(240)), "4m0s");
  EXPECT_EQ(kube::FormatAge(seconds(12)), "12s");
  EXPECT_EQ(kube::FormatAge(seconds(0)), "0s");
  EXPECT_EQ(kube::FormatAge(seconds(3600)), "1h0m0s");
  EXPECT_EQ(kube::FormatAge(seconds(-5)), "-5s");

  auto created = kube::ParseRfc3339("2026-01-02T03:04:05Z");
  ASSERT_TRUE(created);
  // 93787 seconds is 26h3m7s, and the extra half second puts the age exactly on a rounding
  // boundary. The cast brings the sum to the resolution of the system clock.
  auto now = std::chrono::time_point_cast<std::chrono::system_clock::duration>(
      *created + std::chrono::milliseconds(93787 * 1000 + 500));
  EXPECT_EQ(kube::AgeSince("2026-01-02T03:04:05Z", now), seconds(93788));  // half rounds up
  // 04:04:05 at +01:00 is the same instant as 03:04:05Z, so the age must not differ.
  EXPECT_EQ(kube::AgeSince("2026-01-02T04:04:05+01:00", now), seconds(93788));
  // Unreadable text gives no age, which a caller can tell from an age of zero.
  EXPECT_FALSE(kube::AgeSince("yesterday", now));
}

TEST(Rfc3339, ParsesAndRejects) {
  auto a = kube::ParseRfc3339("2026-01-02T03:04:05.5Z");
  // 04:34:05 less one and a half hours is 03:04:05, and .500000000 equals .5, so both texts name
  // one instant.
  auto b = kube::ParseRfc3339("2026-01-02T04:34:05.500000000+01:30");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  // Among the rejected: no time, no zone, month 13, a point without digits, trailing text, and an
  // offset without its colon.
  for (const char* bad : {"", "2026-01-02", "2026-01-02T03:04:05", "2026-13-02T03:04:05Z",
                          "2026-01-02T03:04:05.Z", "2026-01-02T03:04:05Zjunk",
                          "2026-01-02T03:04:05+0100"})
    EXPECT_FALSE(kube::ParseRfc3339(bad)) << bad;
}

TEST(Rfc3339, LocalFormatKeepsNanosecondsAndOffset) {
  std::string oldTz = std::getenv("TZ") ? std::getenv("TZ") : "";
  setenv("TZ", "XYZ-05:30", 1);  // five and a half hours east of UTC
  // The C library has to read TZ again after each change, otherwise the previous zone may stay in
  // use.
  tzset();
  auto t = kube::ParseRfc3339("2026-01-02T03:04:05.123456789Z");
  ASSERT_TRUE(t);
  // 03:04 plus 5:30 is 08:34, with all nine digits of the fraction kept.
  EXPECT_EQ(kube::FormatRfc3339NanoLocal(*t), "2026-01-02T08:34:05.123456789+05:30");
  // Trailing zeros of the fraction are dropped, and a whole second, as in the next check, has no
  // fraction at all.
  EXPECT_EQ(kube::FormatRfc3339NanoLocal(*kube::ParseRfc3339("2026-01-02T03:04:05.1Z")),
            "2026-01-02T08:34:05.1+05:30");
  EXPECT_EQ(kube::FormatRfc3339NanoLocal(*kube::ParseRfc3339("2026-01-02T03:04:05Z")),
            "2026-01-02T08:34:05+05:30");
  setenv("TZ", "UTC0", 1);
  tzset();
  // The same instant in another zone; a zero offset is written as Z, not +00:00.
  EXPECT_EQ(kube::FormatRfc3339NanoLocal(*t), "2026-01-02T03:04:05.123456789Z");
  setenv("TZ", "ABC+03", 1);  // three hours west
  tzset();
  EXPECT_EQ(kube::FormatRfc3339NanoLocal(*t), "2026-01-02T00:04:05.123456789-03:00");
  // An unset TZ must be removed again, because an empty one means UTC and not the system's zone.
  if (oldTz.empty())
    unsetenv("TZ");
  else
    setenv("TZ", oldTz.c_str(), 1);
  tzset();
}

}  // namespace
