// Layouts and durations in the manner of the template language's host: formatting and parsing
// by a reference time ("Mon Jan 2 15:04:05 MST 2006"), duration texts.
#include <algorithm>
#include <array>
#include <limits>

#include "workload/tmpl/gotime.hpp"
#include "workload/tmpl/internal.hpp"

namespace workload::tmpl {

// Having no digits is a success with x at 0 and s unchanged, so callers that need a digit must
// compare lengths. On overflow s is left untrimmed. The first test keeps the multiplication from
// wrapping, the second catches the last digit: 9223372036854775808 passes and one more fails.
bool gotime::LeadingInt(std::string_view& s, std::uint64_t& x) {
  x = 0;
  std::size_t i = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    if (x > (1ULL << 63) / 10) return false;
    x = x * 10 + static_cast<std::uint64_t>(s[i] - '0');
    if (x > (1ULL << 63)) return false;
  }
  s.remove_prefix(i);
  return true;
}

using namespace gotime;

namespace {

// ---- layouts ----

enum Std : int {
  // The order of the values matters, as FormatTime and isZoneStd test ranges of them. kLongMonth
  // to kZeroYearDay need the date, kHour to kZeroSecond the clock, kISO8601TZ to
  // kNumColonSecondsTZ are numeric zones, and those of them up to kISO8601ColonSecondsTZ print Z
  // for a zero offset. A new value must go inside the right run.
  kNone = 0,
  kLongMonth,
  kMonth,
  kNumMonth,
  kZeroMonth,
  kLongWeekDay,
  kWeekDay,
  kDay,
  kUnderDay,
  kZeroDay,
  kUnderYearDay,
  kZeroYearDay,
  kHour,
  kHour12,
  kZeroHour12,
  kMinute,
  kZeroMinute,
  kSecond,
  kZeroSecond,
  kLongYear,
  kYear,
  kPM,
  kpm,
  kTZ,
  kISO8601TZ,
  kISO8601SecondsTZ,
  kISO8601ShortTZ,
  kISO8601ColonTZ,
  kISO8601ColonSecondsTZ,
  kNumTZ,
  kNumSecondsTz,
  kNumShortTZ,
  kNumColonTZ,
  kNumColonSecondsTZ,
  kFracSecond0,
  kFracSecond9,
};

// One step through a layout. Both views point into the layout given to nextChunk, whose text must
// outlive them; with kNone, prefix is all that was left and suffix is empty.
struct Chunk {
  std::string_view prefix;
  Std std = kNone;
  int digits = 0;  // fractional seconds
  char sep = '.';
  std::string_view suffix;
};

bool lowerAt(std::string_view s, std::size_t i) {
  return i < s.size() && s[i] >= 'a' && s[i] <= 'z';
}
bool digitAt(std::string_view s, std::size_t i) {
  return i < s.size() && s[i] >= '0' && s[i] <= '9';
}

// The next element of a layout, with the literal text before it.
Chunk nextChunk(std::string_view l) {
  auto at = [&](std::size_t i, std::string_view w) { return l.substr(i, w.size()) == w; };
  auto hit = [&](std::size_t i, std::size_t len, Std s) {
    return Chunk{l.substr(0, i), s, 0, '.', l.substr(i + len)};
  };
  for (std::size_t i = 0; i < l.size(); ++i) {
    switch (l[i]) {
      case 'J':
        if (at(i, "January")) return hit(i, 7, kLongMonth);
        // A lower-case letter after the short name makes it plain text, so "Janet" is not a month
        // followed by "et".
        if (at(i, "Jan") && !lowerAt(l, i + 3)) return hit(i, 3, kMonth);
        break;
      case 'M':
        if (at(i, "Monday")) return hit(i, 6, kLongWeekDay);
        if (at(i, "Mon") && !lowerAt(l, i + 3)) return hit(i, 3, kWeekDay);
        if (at(i, "MST")) return hit(i, 3, kTZ);
        break;
      case '0':
        // "01" to "06" index straight into the table: month, day, 12-hour clock, minute, second,
        // two-digit year.
        if (i + 1 < l.size() && l[i + 1] >= '1' && l[i + 1] <= '6') {
          static constexpr Std k0x[] = {kZeroMonth,  kZeroDay,    kZeroHour12,
                                        kZeroMinute, kZeroSecond, kYear};
          return hit(i, 2, k0x[l[i + 1] - '1']);
        }
        if (at(i, "002")) return hit(i, 3, kZeroYearDay);
        break;
      case '1':
        // The longer word is tried first, else "15" would read as the month 1 and a literal 5.
        if (at(i, "15")) return hit(i, 2, kHour);
        return hit(i, 1, kNumMonth);
      case '2':
        if (at(i, "2006")) return hit(i, 4, kLongYear);
        return hit(i, 1, kDay);
      case '_':
        if (at(i, "_2")) {
          // "_2006" is a literal underscore and the long year.
          if (at(i + 1, "2006"))
            return Chunk{l.substr(0, i + 1), kLongYear, 0, '.', l.substr(i + 5)};
          return hit(i, 2, kUnderDay);
        }
        if (at(i, "__2")) return hit(i, 3, kUnderYearDay);
        break;
      case '3':
        return hit(i, 1, kHour12);
      case '4':
        return hit(i, 1, kMinute);
      case '5':
        return hit(i, 1, kSecond);
      case 'P':
        if (at(i, "PM")) return hit(i, 2, kPM);
        break;
      case 'p':
        if (at(i, "pm")) return hit(i, 2, kpm);
        break;
      case '-':
        // The longer forms must come before their own beginnings: "-0700" also matches at the
        // start of "-070000", and "-07" at the start of the four others.
        if (at(i, "-070000")) return hit(i, 7, kNumSecondsTz);
        if (at(i, "-07:00:00")) return hit(i, 9, kNumColonSecondsTZ);
        if (at(i, "-0700")) return hit(i, 5, kNumTZ);
        if (at(i, "-07:00")) return hit(i, 6, kNumColonTZ);
        if (at(i, "-07")) return hit(i, 3, kNumShortTZ);
        break;
      case 'Z':
        if (at(i, "Z070000")) return hit(i, 7, kISO8601SecondsTZ);
        if (at(i, "Z07:00:00")) return hit(i, 9, kISO8601ColonSecondsTZ);
        if (at(i, "Z0700")) return hit(i, 5, kISO8601TZ);
        if (at(i, "Z07:00")) return hit(i, 6, kISO8601ColonTZ);
        if (at(i, "Z07")) return hit(i, 3, kISO8601ShortTZ);
        break;
      case '.':
      case ',':
        if (i + 1 < l.size() && (l[i + 1] == '0' || l[i + 1] == '9')) {
          char ch = l[i + 1];
          std::size_t j = i + 1;
          while (j < l.size() && l[j] == ch) ++j;
          // Only a run of digits that ends here is a fraction.
          if (!digitAt(l, j)) {
            // ".000" gives three digits, while in "15.04.05" the run of zeros after the point is
            // cut off by a 4, so the point stays literal and the scan goes on to find "04".
            Chunk c{l.substr(0, i), ch == '0' ? kFracSecond0 : kFracSecond9,
                    static_cast<int>(j - (i + 1)), l[i], l.substr(j)};
            return c;
          }
        }
        break;
      default:
        break;
    }
  }
  return Chunk{l, kNone, 0, '.', {}};
}

// The width counts digits without the sign: year -5 at width 4 becomes "-0005". Numbers longer
// than the width are written in full.
void appendInt(std::string& b, std::int64_t x, int width) {
  std::uint64_t u = static_cast<std::uint64_t>(x);
  if (x < 0) {
    b += '-';
    u = 0 - u;
  }
  char buf[20];
  int i = 20;
  while (u >= 10) {
    buf[--i] = static_cast<char>('0' + u % 10);
    u /= 10;
  }
  buf[--i] = static_cast<char>('0' + u);
  for (int w = 20 - i; w < width; ++w) b += '0';
  b.append(buf + i, static_cast<std::size_t>(20 - i));
}

bool isZoneStd(Std s) { return s >= kISO8601TZ && s <= kNumColonSecondsTZ; }

}  // namespace

// Walks the layout chunk by chunk, copying literal text and rendering the elements from a single
// zone lookup. The date and the clock are worked out when an element first asks for them and kept
// for the rest of the layout.
std::string FormatTime(Time t, std::string_view layout) {
  std::int64_t sec = UnixSeconds(t);
  ZoneAt z = LookupZone(t.zone, sec);
  // The zone offset is added before splitting, so the plain division below yields local wall time.
  // The count from the absolute zero year is unsigned, which keeps its remainders from going
  // negative for dates before 1970.
  std::uint64_t abs =
      static_cast<std::uint64_t>(Add(Add(sec, z.offset), kUnixToInternal + kInternalToAbsolute));
  Civil c;
  bool haveDate = false, haveClock = false;
  int hour = 0, min = 0, s = 0;
  std::string b;
  while (!layout.empty()) {
    Chunk ch = nextChunk(layout);
    b += ch.prefix;
    if (ch.std == kNone) break;
    layout = ch.suffix;
    if (!haveDate && ((ch.std >= kLongMonth && ch.std <= kZeroYearDay) || ch.std == kLongYear ||
                      ch.std == kYear)) {
      c = AbsDate(abs, true);
      c.yday++;
      haveDate = true;
    }
    if (!haveClock &&
        ((ch.std >= kHour && ch.std <= kZeroSecond) || ch.std == kPM || ch.std == kpm)) {
      int daySec = static_cast<int>(abs % kSecondsPerDay);
      hour = daySec / 3600;
      min = daySec % 3600 / 60;
      s = daySec % 60;
      haveClock = true;
    }
    int hr12 = hour % 12 == 0 ? 12 : hour % 12;
    auto weekday = [&] {
      // Day 0 of the absolute count is a Monday, hence the one day added to index tables that
      // begin with Sunday.
      return static_cast<std::size_t>((abs + 86400ULL) % (7 * 86400ULL) / 86400);
    };
    switch (ch.std) {
      case kYear:
        appendInt(b, (c.year < 0 ? -c.year : c.year) % 100, 2);
        break;
      case kLongYear:
        appendInt(b, c.year, 4);
        break;
      case kMonth:
        b += kShortMonths[static_cast<std::size_t>(c.month - 1)];
        break;
      case kLongMonth:
        b += kLongMonths[static_cast<std::size_t>(c.month - 1)];
        break;
      case kNumMonth:
        appendInt(b, c.month, 0);
        break;
      case kZeroMonth:
        appendInt(b, c.month, 2);
        break;
      case kWeekDay:
        b += kShortDays[weekday()];
        break;
      case kLongWeekDay:
        b += kLongDays[weekday()];
        break;
      case kDay:
        appendInt(b, c.day, 0);
        break;
      case kUnderDay:
        if (c.day < 10) b += ' ';
        appendInt(b, c.day, 0);
        break;
      case kZeroDay:
        appendInt(b, c.day, 2);
        break;
      case kUnderYearDay:
        // Pads to three columns with spaces: day 7 gets two, day 45 one.
        if (c.yday < 100) b += c.yday < 10 ? "  " : " ";
        appendInt(b, c.yday, 0);
        break;
      case kZeroYearDay:
        appendInt(b, c.yday, 3);
        break;
      case kHour:
        appendInt(b, hour, 2);
        break;
      case kHour12:
        appendInt(b, hr12, 0);
        break;
      case kZeroHour12:
        appendInt(b, hr12, 2);
        break;
      case kMinute:
        appendInt(b, min, 0);
        break;
      case kZeroMinute:
        appendInt(b, min, 2);
        break;
      case kSecond:
        appendInt(b, s, 0);
        break;
      case kZeroSecond:
        appendInt(b, s, 2);
        break;
      case kPM:
        b += hour >= 12 ? "PM" : "AM";
        break;
      case kpm:
        b += hour >= 12 ? "pm" : "am";
        break;
      case kTZ:
        // A zone without an abbreviation falls through and prints its offset as sign, hours and
        // minutes.
        if (!z.abbr.empty()) {
          b += z.abbr;
          break;
        }
        [[fallthrough]];
      default:
        if (isZoneStd(ch.std) || ch.std == kTZ) {
          bool iso = ch.std >= kISO8601TZ && ch.std <= kISO8601ColonSecondsTZ;
          if (iso && z.offset == 0) {
            b += 'Z';
            break;
          }
          // Whole minutes east of UTC: an offset of -12600 seconds gives -210, written as a minus,
          // 03 and 30.
          int zone = z.offset / 60;
          int absOff = z.offset;
          if (zone < 0) {
            b += '-';
            zone = -zone;
            absOff = -absOff;
          } else {
            b += '+';
          }
          appendInt(b, zone / 60, 2);
          if (ch.std == kTZ) {
            appendInt(b, zone % 60, 2);
            break;
          }
          bool colon = ch.std == kISO8601ColonTZ || ch.std == kNumColonTZ ||
                       ch.std == kISO8601ColonSecondsTZ || ch.std == kNumColonSecondsTZ;
          if (colon) b += ':';
          if (ch.std != kNumShortTZ && ch.std != kISO8601ShortTZ) appendInt(b, zone % 60, 2);
          if (ch.std == kISO8601SecondsTZ || ch.std == kNumSecondsTz ||
              ch.std == kNumColonSecondsTZ || ch.std == kISO8601ColonSecondsTZ) {
            if (colon) b += ':';
            appendInt(b, absOff % 60, 2);
          }
        } else if (ch.std == kFracSecond0 || ch.std == kFracSecond9) {
          char buf[9];
          std::uint32_t u = static_cast<std::uint32_t>(t.nsec);
          for (int k = 8; k >= 0; --k) {
            buf[k] = static_cast<char>('0' + u % 10);
            u /= 10;
          }
          // With 120000000 nanoseconds ".000" prints ".120" and ".999" prints ".12". Runs longer
          // than nine digits still print nine at most.
          int n = std::min(ch.digits, 9);
          if (ch.std == kFracSecond9) {
            while (n > 0 && buf[n - 1] == '0') n--;
            if (n == 0) break;
          }
          b += ch.sep;
          b.append(buf, static_cast<std::size_t>(n));
        }
        break;
    }
  }
  return b;
}

namespace {

// Case-insensitive match of a table entry at the start of `val`; the index or -1.
int lookupName(std::string_view val, const auto& table, std::string_view& rest) {
  for (std::size_t i = 0; i < table.size(); ++i) {
    std::string_view v = table[i];
    if (val.size() < v.size()) continue;
    bool same = true;
    for (std::size_t k = 0; k < v.size() && same; ++k) {
      unsigned char c1 = static_cast<unsigned char>(val[k]), c2 = static_cast<unsigned char>(v[k]);
      if (c1 != c2) {
        // Setting bit 0x20 folds ASCII case but also pairs up some punctuation, hence the test
        // that the result is a letter.
        c1 |= 0x20;
        c2 |= 0x20;
        same = c1 == c2 && c1 >= 'a' && c1 <= 'z';
      }
    }
    if (same) {
      rest = val.substr(v.size());
      return static_cast<int>(i);
    }
  }
  return -1;
}

// A whole text as a signed number (the host's small atoi).
bool atoiAll(std::string_view s, std::int64_t& x) {
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  std::uint64_t q = 0;
  // Text after the digits is refused. Empty input counts as 0, because LeadingInt accepts having
  // no digits; callers therefore look at the length before they cut out a piece.
  if (!gotime::LeadingInt(s, q) || !s.empty()) return false;
  x = static_cast<std::int64_t>(q);
  if (neg) x = -x;
  return true;
}

// Reads one or two digits; with fixed set, as for "01" or "04", two are required. A third digit is
// left in s, where the next literal or element meets it. On failure s and n keep their values, so
// the range checks in ParseTime do not trip over a number that was not read.
bool getnum(std::string_view& s, bool fixed, std::int64_t& n) {
  if (!digitAt(s, 0)) return false;
  if (!digitAt(s, 1)) {
    if (fixed) return false;
    n = s[0] - '0';
    s.remove_prefix(1);
    return true;
  }
  n = (s[0] - '0') * 10 + (s[1] - '0');
  s.remove_prefix(2);
  return true;
}

bool getnum3(std::string_view& s, bool fixed, std::int64_t& n) {
  n = 0;
  std::size_t i = 0;
  for (; i < 3 && digitAt(s, i); ++i) n = n * 10 + (s[i] - '0');
  if (i == 0 || (fixed && i != 3)) return false;
  s.remove_prefix(i);
  return true;
}

// Removes `prefix` from `value`, runs of spaces matching runs of spaces.
bool skipPrefix(std::string_view& value, std::string_view prefix) {
  while (!prefix.empty()) {
    if (prefix[0] == ' ') {
      // An exhausted value passes here, so spaces at the end of a layout need no match. One space
      // in the layout also takes several in the value, and several take one.
      if (!value.empty() && value[0] != ' ') return false;
      while (!prefix.empty() && prefix[0] == ' ') prefix.remove_prefix(1);
      while (!value.empty() && value[0] == ' ') value.remove_prefix(1);
      continue;
    }
    if (value.empty() || value[0] != prefix[0]) return false;
    prefix.remove_prefix(1);
    value.remove_prefix(1);
  }
  return true;
}

// Length of a signed hour offset ("+03", "-4") within -23..+23, or 0.
std::size_t signedOffsetLen(std::string_view v) {
  if (v.empty() || (v[0] != '-' && v[0] != '+')) return 0;
  std::string_view rest = v.substr(1);
  std::uint64_t x = 0;
  if (!gotime::LeadingInt(rest, x) || rest.size() == v.size() - 1 || x > 23) return 0;
  return v.size() - rest.size();
}

// Length of what looks like a zone abbreviation at the start, or 0.
std::size_t zoneNameLen(std::string_view v) {
  if (v.size() < 3) return 0;
  if (v.size() >= 4 && (v.substr(0, 4) == "ChST" || v.substr(0, 4) == "MeST")) return 4;
  // "GMT" may carry an offset, so "GMT-8" takes five bytes; an unusable offset leaves just the
  // three letters.
  if (v.substr(0, 3) == "GMT") return v.size() == 3 ? 3 : 3 + signedOffsetLen(v.substr(3));
  if (v[0] == '+' || v[0] == '-') return signedOffsetLen(v);
  std::size_t upper = 0;
  while (upper < 6 && upper < v.size() && v[upper] >= 'A' && v[upper] <= 'Z') ++upper;
  // Only the shape is judged, not whether such a zone exists: three capitals pass, four must end
  // in T or be "WITA", five must end in T. The count above stops at six, enough to tell that a
  // word is too long.
  switch (upper) {
    case 5:
      return v[4] == 'T' ? 5 : 0;
    case 4:
      return v[3] == 'T' || v.substr(0, 4) == "WITA" ? 4 : 0;
    case 3:
      return 3;
    default:
      return 0;
  }
}

// nbytes covers the separator and the digits. Missing places are filled by multiplying: ".123" has
// nbytes 4, so 123 is multiplied by ten six times to 123000000. Digits beyond the ninth are cut,
// not rounded.
bool parseNanos(std::string_view value, std::size_t nbytes, std::int64_t& ns) {
  if (value.empty() || (value[0] != '.' && value[0] != ',')) return false;
  if (nbytes > 10) nbytes = 10;
  if (!atoiAll(value.substr(1, nbytes - 1), ns)) return false;
  for (std::size_t i = 0; i < 10 - nbytes; ++i) ns *= 10;
  return true;
}

std::string quoted(std::string_view s) { return QuoteGo(s); }

}  // namespace

// Layout and value are consumed side by side: nextChunk splits the layout, skipPrefix drops the
// literal text and the switch takes the element off the front of value. The loop only collects
// fields, since their order is up to the layout; am/pm, day of year and zone are settled
// afterwards. Of the zone forms, UTC outranks a numeric offset, which outranks an abbreviation,
// and `local` serves when there is none.
std::optional<Time> ParseTime(std::string_view layout, std::string_view value, ZoneId local,
                              std::string* err) {
  const std::string_view alayout = layout, avalue = value;
  auto fail = [&](std::string_view layoutElem, std::string_view valueElem,
                  std::string_view message) -> std::optional<Time> {
    if (message.empty()) {
      *err = "parsing time " + quoted(avalue) + " as " + quoted(alayout) + ": cannot parse " +
             quoted(valueElem) + " as " + quoted(layoutElem);
    } else {
      *err = "parsing time " + quoted(avalue) + std::string(message);
    }
    return std::nullopt;
  };
  bool amSet = false, pmSet = false;
  // -1 marks a field the layout did not give. Year stays 0 when absent; month and day become 1
  // further down.
  std::int64_t year = 0, month = -1, day = -1, yday = -1, hour = 0, min = 0, sec = 0, nsec = 0;
  bool utc = false;
  int zoneOffset = -1;
  bool haveOffset = false;
  std::string zoneName;
  for (;;) {
    Chunk ch = nextChunk(layout);
    std::string_view stdstr =
        layout.substr(ch.prefix.size(), layout.size() - ch.prefix.size() - ch.suffix.size());
    if (!skipPrefix(value, ch.prefix)) return fail(ch.prefix, value, "");
    if (ch.std == kNone) {
      if (!value.empty()) return fail("", value, ": extra text: " + quoted(value));
      break;
    }
    layout = ch.suffix;
    bool ok = true;
    const char* range = nullptr;
    switch (ch.std) {
      case kYear: {
        if (value.size() < 2) {
          ok = false;
          break;
        }
        std::int64_t y = 0;
        if (!atoiAll(value.substr(0, 2), y)) {
          ok = false;
          break;
        }
        value.remove_prefix(2);
        // Two digits cover 1969 to 2068: 69 becomes 1969 and 68 becomes 2068.
        year = y >= 69 ? y + 1900 : y + 2000;
        break;
      }
      case kLongYear:
        // The digit test is needed because atoiAll would take a sign, as in "-123".
        if (value.size() < 4 || !digitAt(value, 0) || !atoiAll(value.substr(0, 4), year)) {
          ok = false;
          break;
        }
        value.remove_prefix(4);
        break;
      case kMonth:
      case kLongMonth: {
        int m = ch.std == kMonth ? lookupName(value, kShortMonths, value)
                                 : lookupName(value, kLongMonths, value);
        ok = m >= 0;
        month = m + 1;
        break;
      }
      case kNumMonth:
      case kZeroMonth:
        ok = getnum(value, ch.std == kZeroMonth, month);
        if (ok && (month <= 0 || month > 12)) range = "month";
        break;
      case kWeekDay:
        // A weekday must be spelled right but is not compared with the date.
        ok = lookupName(value, kShortDays, value) >= 0;
        break;
      case kLongWeekDay:
        ok = lookupName(value, kLongDays, value) >= 0;
        break;
      case kDay:
      case kUnderDay:
      case kZeroDay:
        if (ch.std == kUnderDay && !value.empty() && value[0] == ' ') value.remove_prefix(1);
        ok = getnum(value, ch.std == kZeroDay, day);
        break;
      case kUnderYearDay:
      case kZeroYearDay:
        // Takes up to two spaces of padding, as FormatTime writes in front of a one-digit day.
        for (int i = 0; i < 2; ++i) {
          if (ch.std == kUnderYearDay && !value.empty() && value[0] == ' ') value.remove_prefix(1);
        }
        ok = getnum3(value, ch.std == kZeroYearDay, yday);
        break;
      case kHour:
        // Though FormatTime pads this field to two digits, a single digit is read too, so "15" in
        // the layout accepts "9".
        ok = getnum(value, false, hour);
        if (hour < 0 || hour >= 24) range = "hour";
        break;
      case kHour12:
      case kZeroHour12:
        ok = getnum(value, ch.std == kZeroHour12, hour);
        // 0 is accepted along with 1 to 12; am and pm are applied after the loop, as they may come
        // before the hour.
        if (hour < 0 || hour > 12) range = "hour";
        break;
      case kMinute:
      case kZeroMinute:
        ok = getnum(value, ch.std == kZeroMinute, min);
        if (min < 0 || min >= 60) range = "minute";
        break;
      case kSecond:
      case kZeroSecond: {
        ok = getnum(value, ch.std == kZeroSecond, sec);
        if (sec < 0 || sec >= 60) {
          range = "second";
          break;
        }
        // A fraction in the value that the layout does not name is taken all the same.
        if (value.size() >= 2 && (value[0] == '.' || value[0] == ',') && digitAt(value, 1)) {
          // Peeks ahead: if the next element is a fraction, the digits are left for it. Otherwise
          // "05.25" read by "05" sets 250000000 nanoseconds.
          Std next = nextChunk(layout).std;
          if (next == kFracSecond0 || next == kFracSecond9) break;
          std::size_t n = 2;
          while (n < value.size() && digitAt(value, n)) ++n;
          ok = ok && parseNanos(value, n, nsec);
          value.remove_prefix(n);
        }
        break;
      }
      case kPM:
      case kpm: {
        if (value.size() < 2) {
          ok = false;
          break;
        }
        std::string_view p = value.substr(0, 2);
        value.remove_prefix(2);
        bool upper = ch.std == kPM;
        if (p == (upper ? "PM" : "pm")) {
          pmSet = true;
        } else if (p == (upper ? "AM" : "am")) {
          amSet = true;
        } else {
          ok = false;
        }
        break;
      }
      case kTZ: {
        if (value.substr(0, 3) == "UTC") {
          utc = true;
          value.remove_prefix(3);
          break;
        }
        std::size_t n = zoneNameLen(value);
        if (n == 0) {
          ok = false;
          break;
        }
        zoneName = std::string(value.substr(0, n));
        value.remove_prefix(n);
        break;
      }
      case kFracSecond0: {
        std::size_t ndigit = 1 + static_cast<std::size_t>(ch.digits);
        if (value.size() < ndigit) {
          ok = false;
          break;
        }
        ok = parseNanos(value, ndigit, nsec);
        value.remove_prefix(ndigit);
        break;
      }
      case kFracSecond9: {
        // This form is optional, so a value without a fraction is no error and nothing is
        // consumed.
        if (value.size() < 2 || (value[0] != '.' && value[0] != ',') || !digitAt(value, 1)) break;
        std::size_t i = 0;
        while (i < 9 && i + 1 < value.size() && digitAt(value, i + 1)) ++i;
        ok = parseNanos(value, 1 + i, nsec);
        value.remove_prefix(1 + i);
        break;
      }
      default: {
        // Numeric zones.
        Std s = ch.std;
        if ((s == kISO8601TZ || s == kISO8601ShortTZ || s == kISO8601ColonTZ) && !value.empty() &&
            value[0] == 'Z') {
          value.remove_prefix(1);
          utc = true;
          break;
        }
        std::string_view sign, hh, mm, ss = "00";
        // The branches cut fixed columns for sign, hours, minutes and seconds after checking the
        // length; parts the form lacks are "00".
        if (s == kISO8601ColonTZ || s == kNumColonTZ) {
          if (value.size() < 6 || value[3] != ':') {
            ok = false;
            break;
          }
          sign = value.substr(0, 1), hh = value.substr(1, 2), mm = value.substr(4, 2);
          value.remove_prefix(6);
        } else if (s == kNumShortTZ || s == kISO8601ShortTZ) {
          if (value.size() < 3) {
            ok = false;
            break;
          }
          sign = value.substr(0, 1), hh = value.substr(1, 2), mm = "00";
          value.remove_prefix(3);
        } else if (s == kISO8601ColonSecondsTZ || s == kNumColonSecondsTZ) {
          if (value.size() < 9 || value[3] != ':' || value[6] != ':') {
            ok = false;
            break;
          }
          sign = value.substr(0, 1), hh = value.substr(1, 2), mm = value.substr(4, 2),
          ss = value.substr(7, 2);
          value.remove_prefix(9);
        } else if (s == kISO8601SecondsTZ || s == kNumSecondsTz) {
          if (value.size() < 7) {
            ok = false;
            break;
          }
          sign = value.substr(0, 1), hh = value.substr(1, 2), mm = value.substr(3, 2),
          ss = value.substr(5, 2);
          value.remove_prefix(7);
        } else {
          if (value.size() < 5) {
            ok = false;
            break;
          }
          sign = value.substr(0, 1), hh = value.substr(1, 2), mm = value.substr(3, 2);
          value.remove_prefix(5);
        }
        std::int64_t h = 0, m = 0, sc = 0;
        ok = atoiAll(hh, h) && atoiAll(mm, m) && atoiAll(ss, sc);
        // "-03:30" gives (3 * 60 + 30) * 60 = 12600, and the sign below makes it -12600.
        zoneOffset = static_cast<int>((h * 60 + m) * 60 + sc);
        haveOffset = true;
        if (sign[0] == '-') {
          zoneOffset = -zoneOffset;
        } else if (sign[0] != '+') {
          ok = false;
        }
        break;
      }
    }
    // Tested before ok, so a number that was read but does not fit gets the more telling message.
    if (range) return fail(stdstr, value, std::string(": ") + range + " out of range");
    if (!ok) return fail(stdstr, value, "");
  }
  // 12 pm stays 12, 12 am becomes 0 and 1 pm becomes 13. An hour already past 12 is left alone.
  if (pmSet && hour < 12) {
    hour += 12;
  } else if (amSet && hour == 12) {
    hour = 0;
  }
  if (yday >= 0) {
    std::int64_t d = 0, m = 0;
    // kDaysBefore describes a common year. In a leap year day 60 is 29 February and is set
    // directly, and later days move down by one to fit the table, so day 366 is looked up as 365.
    if (IsLeap(year)) {
      if (yday == 31 + 29) {
        m = 2;
        d = 29;
      } else if (yday > 31 + 29) {
        yday--;
      }
    }
    if (yday < 1 || yday > 365) return fail("", value, ": day-of-year out of range");
    if (m == 0) {
      // Dividing by 31 gives the right month or the one before it, and the table settles which.
      // Day 60 of a common year first guesses February, but 59 days precede March, so it is 1
      // March.
      m = (yday - 1) / 31 + 1;
      if (kDaysBefore[static_cast<std::size_t>(m)] < yday) m++;
      d = yday - kDaysBefore[static_cast<std::size_t>(m - 1)];
    }
    if (month >= 0 && month != m) return fail("", value, ": day-of-year does not match month");
    month = m;
    if (day >= 0 && day != d) return fail("", value, ": day-of-year does not match day");
    day = d;
  } else {
    if (month < 0) month = 1;
    if (day < 0) day = 1;
  }
  // getnum lets through 0 to 99, so the day is checked only here, once month and year are known
  // and 29 February can be judged.
  if (day < 1 || day > DaysIn(static_cast<int>(month), year)) {
    return fail("", value, ": day out of range");
  }
  int mon = static_cast<int>(month);
  if (utc) return MakeDate(year, mon, day, hour, min, sec, nsec, kUtcZone);
  if (haveOffset) {
    Time t = MakeDate(year, mon, day, hour, min, sec, nsec, kUtcZone);
    // The clock was read as if it were UTC; taking the offset away gives the true instant, so
    // 10:00 at +02:00 becomes 08:00 UTC.
    t.sec = Add(t.sec, -static_cast<std::int64_t>(zoneOffset));
    // The given zone when it had that offset then, else a zone of just that offset.
    ZoneAt z = LookupZone(local, UnixSeconds(t));
    if (z.offset == zoneOffset && (zoneName.empty() || z.abbr == zoneName)) {
      return InZone(t, local);
    }
    return InZone(t, FixedZone(zoneName, zoneOffset));
  }
  if (!zoneName.empty()) {
    Time t = MakeDate(year, mon, day, hour, min, sec, nsec, kUtcZone);
    std::int64_t unix = UnixSeconds(t);
    // A period of that name in effect then, else any period of that name.
    std::optional<int> offset;
    const std::vector<Zone::Period> periods = ZonePeriods(local);
    for (const auto& p : periods) {
      // The instant depends on the offset being sought, so the periods of that name are tried in
      // turn, and the zone is asked whether the name holds at the instant their offset leads to.
      if (p.abbr == zoneName && LookupZone(local, unix - p.offset).abbr == p.abbr) {
        // The offset comes from that lookup rather than from p, since one abbreviation can have
        // had different offsets over time.
        offset = LookupZone(local, unix - p.offset).offset;
        break;
      }
    }
    // Reached for a name out of season, such as a winter abbreviation on a summer date; the first
    // period of that name then decides.
    if (!offset) {
      for (const auto& p : periods) {
        if (p.abbr == zoneName) {
          offset = p.offset;
          break;
        }
      }
    }
    if (offset) {
      t.sec = Add(t.sec, -static_cast<std::int64_t>(*offset));
      return InZone(t, local);
    }
    int off = 0;
    // "GMT+3" carries its own offset, 3 hours or 10800 seconds.
    if (zoneName.size() > 3 && zoneName.substr(0, 3) == "GMT") {
      std::int64_t h = 0;
      atoiAll(std::string_view(zoneName).substr(3), h);
      off = static_cast<int>(h * 3600);
    }
    // An abbreviation that `local` does not know keeps its name but, GMT forms aside, gets offset
    // 0, so the clock is taken as UTC.
    return InZone(t, FixedZone(zoneName, off));
  }
  return MakeDate(year, mon, day, hour, min, sec, nsec, local);
}

}  // namespace workload::tmpl
