/*
 * Converts spans of nanoseconds to compact text and back, and carries them through JSON. String
 * fills a buffer from its end towards its start, so the smallest unit is written first and no
 * digits need reversing. ParseDuration adds up an unsigned magnitude and applies the sign last. A
 * JSON string goes through ParseDuration, while JSON numbers are range-checked as nanosecond
 * counts; from_json turns the resulting error value into an exception.
 */
#include "core/duration.hpp"

#include <limits>
#include <nlohmann/json.hpp>
#include <stdexcept>

namespace core {

namespace {

// Writes v/10^prec with trailing zeros of the fraction removed, into the tail of buf.
// Returns the new start index and leaves v = integer part.
int fmtFrac(char* buf, int w, std::uint64_t& v, int prec) {
  bool print = false;
  for (int i = 0; i < prec; i++) {
    int digit = static_cast<int>(v % 10);
    // Once a non-zero digit is seen, later zeros count: 1050000000 with prec 9 drops seven zeros,
    // then writes "5", "0" and the dot, giving ".05" and v = 1.
    print = print || digit != 0;
    if (print) {
      w--;
      buf[w] = static_cast<char>('0' + digit);
    }
    v /= 10;
  }
  if (print) {
    w--;
    buf[w] = '.';
  }
  return w;
}

// Writes v so that it ends just before index w and returns the new start. Zero needs its own
// branch because the loop would write nothing, and "1m0s" needs that digit.
int fmtInt(char* buf, int w, std::uint64_t v) {
  if (v == 0) {
    w--;
    buf[w] = '0';
    return w;
  }
  while (v > 0) {
    w--;
    buf[w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return w;
}

}  // namespace

std::string Duration::String() const {
  // The longest text, "-2562047h47m16.854775808s", takes 25 bytes.
  char buf[32];
  int w = sizeof buf;
  std::uint64_t u = static_cast<std::uint64_t>(ns);
  bool neg = ns < 0;
  // Negating the unsigned copy is defined even for the smallest int64, whose magnitude 2^63 has no
  // signed counterpart.
  if (neg) u = -u;
  // Below one second a smaller unit replaces a leading zero: 1500000 ns becomes "1.5ms", not
  // "0.0015s".
  if (u < static_cast<std::uint64_t>(Second)) {
    int prec = 0;
    w--;
    buf[w] = 's';
    w--;
    if (u == 0) {
      return "0s";
    } else if (u < static_cast<std::uint64_t>(Microsecond)) {
      prec = 0;
      buf[w] = 'n';
    } else if (u < static_cast<std::uint64_t>(Millisecond)) {
      prec = 3;
      // "µ" is two bytes in UTF-8.
      w--;
      buf[w] = '\xc2';
      buf[w + 1] = '\xb5';
    } else {
      prec = 6;
      buf[w] = 'm';
    }
    w = fmtFrac(buf, w, u, prec);
    w = fmtInt(buf, w, u);
  } else {
    w--;
    buf[w] = 's';
    // Takes off nine fraction digits and leaves whole seconds in u. For 5400 s the steps below
    // write "0s", "30m" and "1h" in turn, giving "1h30m0s".
    w = fmtFrac(buf, w, u, 9);
    w = fmtInt(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      w--;
      buf[w] = 'm';
      w = fmtInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        w--;
        buf[w] = 'h';
        w = fmtInt(buf, w, u);
      }
    }
  }
  if (neg) {
    w--;
    buf[w] = '-';
  }
  return std::string(buf + w, sizeof buf - w);
}

Result<Duration> ParseDuration(std::string_view text) {
  const std::string quoted = "\"" + std::string(text) + "\"";
  auto invalid = [&] { return Fail(Error::New("time: invalid duration " + quoted)); };
  std::string_view s = text;
  std::uint64_t d = 0;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return Duration(0);
  if (s.empty()) return invalid();
  // One above the largest int64, so that the magnitude of the smallest one can still be parsed;
  // the positive case is refused at the end.
  constexpr std::uint64_t kMax = static_cast<std::uint64_t>(1) << 63;
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return invalid();
    // integer part
    std::uint64_t v = 0;
    std::size_t i = 0;
    bool overflow = false;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // Tested before multiplying: a v that passes gives at most 9223372036854775809, which fits
      // 64 unsigned bits and is then compared with kMax.
      if (v > (kMax - 1) / 10) overflow = true;
      v = v * 10 + static_cast<std::uint64_t>(s[i] - '0');
      if (v > kMax) overflow = true;
      i++;
    }
    if (overflow) return invalid();
    bool pre = i != 0;
    s.remove_prefix(i);
    // fraction
    std::uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      std::size_t j = 0;
      bool fracOverflow = false;
      while (j < s.size() && s[j] >= '0' && s[j] <= '9') {
        // Fraction digits beyond what f can hold are skipped, not refused; f and scale stop
        // growing together, so their ratio stays right.
        if (!fracOverflow) {
          if (f > (kMax - 1) / 10) {
            fracOverflow = true;
          } else {
            f = f * 10 + static_cast<std::uint64_t>(s[j] - '0');
            scale *= 10;
          }
        }
        j++;
      }
      post = j != 0;
      s.remove_prefix(j);
    }
    // Digits are needed on at least one side of the dot: "1.s" and ".5s" pass, ".s" does not.
    if (!pre && !post) return invalid();
    // unit
    std::size_t k = 0;
    while (k < s.size() && s[k] != '.' && !(s[k] >= '0' && s[k] <= '9')) k++;
    if (k == 0) return Fail(Error::New("time: missing unit in duration " + quoted));
    std::string_view u = s.substr(0, k);
    s.remove_prefix(k);
    std::uint64_t unit = 0;
    if (u == "ns")
      unit = 1;
    else if (u == "us" || u == "\xc2\xb5s" || u == "\xce\xbcs")
      unit = Duration::Microsecond;
    else if (u == "ms")
      unit = Duration::Millisecond;
    else if (u == "s")
      unit = Duration::Second;
    else if (u == "m")
      unit = Duration::Minute;
    else if (u == "h")
      unit = Duration::Hour;
    else
      return Fail(
          Error::New("time: unknown unit \"" + std::string(u) + "\" in duration " + quoted));
    // Dividing the limit avoids a product that could wrap.
    if (v > kMax / unit) return invalid();
    v *= unit;
    if (f > 0) {
      // For "1.5h", f = 5 and scale = 10 add 5 * 3.6e11 = 1.8e12 ns to the 3.6e12 of the whole
      // hour. What is left below a nanosecond is cut off.
      v += static_cast<std::uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kMax) return invalid();
    }
    d += v;
    if (d > kMax) return invalid();
  }
  if (neg) return Duration(static_cast<std::int64_t>(-d));
  if (d > kMax - 1) return invalid();
  return Duration(static_cast<std::int64_t>(d));
}

void to_json(nlohmann::json& j, const Duration& d) { j = d.String(); }

Result<Duration> DurationFromJson(const nlohmann::json& j) {
  if (j.is_string()) return ParseDuration(j.get<std::string>());
  // Numbers the span cannot hold are refused rather than wrapped: an unsigned count above the
  // signed range, and a float outside [-2^63, 2^63) whose cast would be undefined.
  if (j.is_number_unsigned()) {
    auto u = j.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return Fail(Error::New("invalid duration"));
    return Duration(static_cast<std::int64_t>(u));
  }
  // Unsigned values also answer true here, so the range check above has to come first.
  if (j.is_number_integer()) return Duration(j.get<std::int64_t>());
  if (j.is_number_float()) {
    constexpr double kTwo63 = 9223372036854775808.0;
    double v = j.get<double>();
    // Written as a negated range so that NaN, which fails both comparisons, is refused too.
    if (!(v >= -kTwo63 && v < kTwo63)) return Fail(Error::New("invalid duration"));
    return Duration(static_cast<std::int64_t>(v));
  }
  return Fail(Error::New("invalid duration"));
}

void from_json(const nlohmann::json& j, Duration& d) {
  auto r = DurationFromJson(j);
  if (!r) throw std::runtime_error(r.error().message());
  d = *r;
}

}  // namespace core
