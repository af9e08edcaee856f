/*
 * Turns console logger options into text and back, encodes record times in the chosen format, and
 * holds the process-wide defaults. Parsing compares the input with the ToString form of each
 * listed value, so the printed and accepted names cannot drift apart. The defaults are separate
 * atomics, which threads may read while another sets them.
 */
#include "log/console.hpp"

#include <atomic>
#include <ctime>

#include <fmt/format.h>

#include "core/strings.hpp"
#include "log/encoder.hpp"

namespace logging {

namespace {

// Each default is atomic by itself, but the three are not changed as a unit: a reader may see a
// new mode beside an old name format.
std::atomic<ConsoleMode> gMode{ConsoleMode::Color};
std::atomic<NameFormat> gNameFormat{NameFormat::Tail};
std::atomic<TimeFormat> gTimeFormat{TimeFormat::None};

// Relies on values listing each enumerator: one left out of the array can be printed but not
// parsed. Input " json " is trimmed and lowered to "json", which matches "Json"; the error quotes
// the text untrimmed.
template <class T, std::size_t N>
core::Result<T> parseAmong(std::string_view text, const std::array<T, N>& values,
                           std::string_view what) {
  const std::string want = core::ToLower(core::TrimSpace(text));
  for (T v : values) {
    if (core::ToLower(ToString(v)) == want) return v;
  }
  return core::Fail(core::Error::New(fmt::format("unknown {} {}", what, text)));
}

// Local time as RFC 3339; with `nano`, nanoseconds with trailing zeros trimmed.
std::string rfc3339(std::chrono::system_clock::time_point t, bool nano) {
  using namespace std::chrono;
  // Rounds down, also before 1970, so that the remainder used for the fraction is never negative.
  const auto secs = floor<seconds>(t);
  const std::time_t tt = system_clock::to_time_t(secs);
  std::tm tm{};
  localtime_r(&tt, &tm);
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", tm.tm_year + 1900,
                                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (nano) {
    // Padding to nine digits keeps leading zeros: 5000000 ns gives "005000000", trimmed to "005".
    // A whole second trims to nothing and gets no point.
    std::string frac = fmt::format("{:09d}", duration_cast<nanoseconds>(t - secs).count());
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    if (!frac.empty()) out += "." + frac;
  }
  long off = tm.tm_gmtoff;
  if (off == 0) return out + "Z";
  const char sign = off < 0 ? '-' : '+';
  // The sign is taken first because division and remainder of a negative offset would both be
  // negative: -12600 becomes "-03:30".
  if (off < 0) off = -off;
  return out + fmt::format("{}{:02d}:{:02d}", sign, off / 3600, (off % 3600) / 60);
}

}  // namespace

std::string ToString(ConsoleMode m) {
  switch (m) {
    case ConsoleMode::Normal:
      return "Normal";
    case ConsoleMode::Color:
      return "Color";
    case ConsoleMode::Json:
      return "Json";
  }
  // Reached only by a number cast to the enum that has no enumerator.
  return fmt::format("mode({})", static_cast<int>(m));
}

std::string ToString(NameFormat f) {
  switch (f) {
    case NameFormat::Full:
      return "Full";
    case NameFormat::Tail:
      return "Tail";
  }
  return fmt::format("nameformat({})", static_cast<int>(f));
}

std::string ToString(TimeFormat f) {
  switch (f) {
    case TimeFormat::None:
      return "None";
    case TimeFormat::Epoch:
      return "Epoch";
    case TimeFormat::EpochMillis:
      return "EpochMillis";
    case TimeFormat::EpochNano:
      return "EpochNano";
    case TimeFormat::ISO8601:
      return "ISO8601";
    case TimeFormat::RFC3339:
      return "RFC3339";
    case TimeFormat::RFC3339Nano:
      return "RFC3339Nano";
  }
  return fmt::format("timeformat({})", static_cast<int>(f));
}

core::Result<ConsoleMode> ParseConsoleMode(std::string_view text) {
  return parseAmong(text, kConsoleModes, "console mode");
}
core::Result<NameFormat> ParseNameFormat(std::string_view text) {
  return parseAmong(text, kNameFormats, "name format");
}
core::Result<TimeFormat> ParseTimeFormat(std::string_view text) {
  // The error label says "time encoder", unlike the type's name; callers see this wording.
  return parseAmong(text, kTimeFormats, "time encoder");
}

std::optional<Value> EncodeTime(TimeFormat f, std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  switch (f) {
    case TimeFormat::None:
      return std::nullopt;
    case TimeFormat::Epoch:
      // Fractions are kept: 1500 ms after the epoch gives 1.5 here and 1500.0 for EpochMillis.
      return Value(static_cast<double>(ns) / 1e9);
    case TimeFormat::EpochMillis:
      return Value(static_cast<double>(ns) / 1e6);
    case TimeFormat::EpochNano:
      // Stays an integer because present-day counts, about 1.7e18, exceed the 2^53 up to which a
      // double holds every integer.
      return Value(static_cast<std::int64_t>(ns));
    case TimeFormat::ISO8601:
      return Value(FormatLocalTime(t));
    case TimeFormat::RFC3339:
      return Value(rfc3339(t, false));
    case TimeFormat::RFC3339Nano:
      return Value(rfc3339(t, true));
  }
  return std::nullopt;
}

ConsoleMode DefaultConsoleMode() { return gMode.load(); }
NameFormat DefaultNameFormat() { return gNameFormat.load(); }
TimeFormat DefaultTimeFormat() { return gTimeFormat.load(); }
void SetDefaultConsoleMode(ConsoleMode m) { gMode.store(m); }
void SetDefaultNameFormat(NameFormat f) { gNameFormat.store(f); }
void SetDefaultTimeFormat(TimeFormat f) { gTimeFormat.store(f); }

}  // namespace logging
