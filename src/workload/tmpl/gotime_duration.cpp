// Durations as the template language's host writes and reads them ("1h2m3.5s", "-1.5h").
#include <limits>
#include <string>

#include "workload/tmpl/gotime.hpp"
#include "workload/tmpl/internal.hpp"

namespace workload::tmpl {

using namespace gotime;

namespace {

}  // namespace

// Each pass of the loop takes one number with its unit and adds it to d, an unsigned count of
// nanoseconds; the sign, read once at the front, is applied last. Units may repeat and come in any
// order. The text is quoted before s is trimmed so that errors show all of it.
std::optional<std::int64_t> ParseDuration(std::string_view s, std::string* err) {
  const std::string orig = QuoteGo(s);
  auto invalid = [&] {
    *err = "time: invalid duration " + orig;
    return std::nullopt;
  };
  std::uint64_t d = 0;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero is the one number allowed without a unit: "0", "+0" and "-0" pass, while "00" or "5" fail
  // in the loop for want of one.
  if (s == "0") return 0;
  if (s.empty()) return invalid();
  while (!s.empty()) {
    std::uint64_t v = 0, f = 0;
    double scale = 1;
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return invalid();
    std::size_t pl = s.size();
    if (!LeadingInt(s, v)) return invalid();
    // LeadingInt succeeds on no digits at all, so the shrunken length tells whether there were
    // any; ".5s" and "5.s" are fine, a lone point is not.
    bool pre = pl != s.size();
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      std::size_t fl = s.size();
      // Digits past what 63 bits hold only stop adding precision.
      bool overflow = false;
      std::size_t i = 0;
      for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
        if (overflow) continue;
        if (f > (kOmega - 1) / 10) {
          overflow = true;
          continue;
        }
        std::uint64_t y = f * 10 + static_cast<std::uint64_t>(s[i] - '0');
        if (y > (1ULL << 63)) {
          overflow = true;
          continue;
        }
        f = y;
        scale *= 10;
      }
      s.remove_prefix(i);
      post = fl != s.size();
    }
    if (!pre && !post) return invalid();
    std::size_t i = 0;
    while (i < s.size() && s[i] != '.' && !(s[i] >= '0' && s[i] <= '9')) ++i;
    if (i == 0) {
      *err = "time: missing unit in duration " + orig;
      return std::nullopt;
    }
    std::string_view u = s.substr(0, i);
    s.remove_prefix(i);
    std::uint64_t unit = 0;
    if (u == "ns")
      unit = 1;
    else if (u == "us" || u == "\u00b5s" || u == "\u03bcs")
      unit = 1'000;
    else if (u == "ms")
      unit = 1'000'000;
    else if (u == "s")
      unit = 1'000'000'000;
    else if (u == "m")
      unit = 60'000'000'000;
    else if (u == "h")
      unit = 3'600'000'000'000;
    if (unit == 0) {
      *err = "time: unknown unit " + QuoteGo(u) + " in duration " + orig;
      return std::nullopt;
    }
    // 2^63 itself is let through so that the most negative duration can be read; a positive one
    // that large is refused after the loop.
    if (v > (1ULL << 63) / unit) return invalid();
    v *= unit;
    if (f > 0) {
      // For "1.5h" v is 3600000000000, f is 5 and scale 10, so 5 * 360000000000 adds the half
      // hour. Parts below a nanosecond are cut off.
      v += static_cast<std::uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > (1ULL << 63)) return invalid();
    }
    d += v;
    if (d > (1ULL << 63)) return invalid();
  }
  if (neg) return static_cast<std::int64_t>(0 - d);
  if (d > static_cast<std::uint64_t>(kOmega)) return invalid();
  return static_cast<std::int64_t>(d);
}

// Fills buf from its end towards the front, so a unit goes in before its number. The lambdas share
// w and u: frac must run before whole, as it divides the fraction's digits out of u. 3723500000000
// leaves 3723 after frac(9) and comes out as "1h2m3.5s".
std::string DurationString(std::int64_t d) {
  char buf[32];
  int w = 32;
  std::uint64_t u = static_cast<std::uint64_t>(d);
  bool neg = d < 0;
  if (neg) u = 0 - u;
  // Digits of the fraction, trailing zeros dropped with the point.
  auto frac = [&](int prec) {
    bool print = false;
    for (int i = 0; i < prec; ++i) {
      std::uint64_t digit = u % 10;
      print = print || digit != 0;
      if (print) buf[--w] = static_cast<char>('0' + digit);
      u /= 10;
    }
    if (print) buf[--w] = '.';
  };
  auto whole = [&](std::uint64_t v) {
    if (v == 0) {
      buf[--w] = '0';
      return;
    }
    while (v > 0) {
      buf[--w] = static_cast<char>('0' + v % 10);
      v /= 10;
    }
  };
  if (u < 1'000'000'000ULL) {
    int prec = 0;
    buf[--w] = 's';
    if (u == 0) return "0s";
    if (u < 1'000ULL) {
      buf[--w] = 'n';
    } else if (u < 1'000'000ULL) {
      prec = 3;
      buf[--w] = '\xb5';
      buf[--w] = '\xc2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    frac(prec);
    whole(u);
  } else {
    buf[--w] = 's';
    frac(9);
    whole(u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      whole(u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        whole(u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, static_cast<std::size_t>(32 - w));
}

// Halves go away from zero: 5 by 10 gives 10, and -8 by 5 gives -10. A step of zero or less leaves
// d as it is.
std::int64_t RoundDuration(std::int64_t d, std::int64_t m) {
  if (m <= 0) return d;
  std::int64_t r = d % m;
  auto lessThanHalf = [](std::int64_t x, std::int64_t y) {
    return static_cast<std::uint64_t>(x) + static_cast<std::uint64_t>(x) <
           static_cast<std::uint64_t>(y);
  };
  if (d < 0) {
    r = -r;
    if (lessThanHalf(r, m)) return d + r;
    std::int64_t d1 = Add(Add(d, -m), r);
    // Add wraps, so a result that did not move further from zero has overflowed and the end of the
    // range is returned.
    if (d1 < d) return d1;
    return std::numeric_limits<std::int64_t>::min();
  }
  if (lessThanHalf(r, m)) return d - r;
  std::int64_t d1 = Add(Add(d, m), -r);
  if (d1 > d) return d1;
  return kOmega;
}

}  // namespace workload::tmpl
