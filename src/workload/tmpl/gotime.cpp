// Zones, layouts and durations in the manner of the template language's host.
#include "workload/tmpl/gotime.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <limits>
#include <map>
#include <mutex>

#include "workload/tmpl/internal.hpp"
#include "workload/tmpl/methods.hpp"

namespace workload::tmpl {

namespace gotime {

// Turns instants into calendar fields and back, finds the offset a zone has at an instant, and
// gives time-like template values their methods. A time is seconds and nanoseconds from year 1
// plus a zone handle; the calendar works on unsigned absolute seconds from a far earlier year, so
// its divisions need no negative case. LookupZone decodes the handle or goes through the locked
// registry to lookupIn, which turns to tzset past the last transition. fieldsOf and MakeDate join
// calendar and zones. Add wraps in unsigned arithmetic, because signed overflow is undefined.
std::int64_t Add(std::int64_t a, std::int64_t b) {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) + static_cast<std::uint64_t>(b));
}

// Remainders are 0 on multiples for negative years too, so the test also holds before year 0. 2000
// is a leap year, 1900 is not.
bool IsLeap(std::int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

// month runs from 1 to 12. The length is the difference of two running totals for a common year,
// such as 59 - 31 = 28 for February, which is why the leap case is answered first.
int DaysIn(int month, std::int64_t year) {
  if (month == 2 && IsLeap(year)) return 29;
  return kDaysBefore[static_cast<std::size_t>(month)] -
         kDaysBefore[static_cast<std::size_t>(month - 1)];
}

// Year, month, day and day of year (from 0) of absolute seconds.
Civil AbsDate(std::uint64_t abs, bool full) {
  // Blocks of 400, 100, 4 and 1 years are taken off in turn and added to y. This works because the
  // absolute zero year opens a 400-year cycle, so a leap year falls at the end of its four-year
  // block.
  std::uint64_t d = abs / kSecondsPerDay;
  std::uint64_t n = d / kDaysPer400Years;
  std::uint64_t y = 400 * n;
  d -= kDaysPer400Years * n;
  n = d / kDaysPer100Years;
  // The last day of a 400-year cycle is day 146096, and 146096 / 36524 is 4, one century too many.
  // n >> 2 is 1 just for n = 4, so the count is held at 3.
  n -= n >> 2;
  y += 100 * n;
  d -= kDaysPer100Years * n;
  n = d / kDaysPer4Years;
  y += 4 * n;
  d -= kDaysPer4Years * n;
  n = d / 365;
  // The same cut for years: day 1460 of a four-year block gives 1460 / 365 = 4, brought back to 3,
  // which leaves day 365, December 31 of the leap year.
  n -= n >> 2;
  y += n;
  d -= 365 * n;
  Civil c;
  c.year = Add(static_cast<std::int64_t>(y), kAbsoluteZeroYear);
  c.yday = static_cast<int>(d);
  // Without full, month and day keep their defaults; tzset needs just the year and the day of the
  // year.
  if (!full) return c;
  int day = c.yday;
  if (IsLeap(c.year)) {
    if (day > 31 + 29 - 1) {
      // Days after February 29 move back by one so that the common-year table fits: March 1, day
      // 60 of a leap year, becomes 59.
      day--;
    } else if (day == 31 + 29 - 1) {
      c.month = 2;
      c.day = 29;
      return c;
    }
  }
  // No month is longer than 31 days, so day / 31 is the right month or one too low, and a single
  // comparison settles it. Day 59 gives 1, and 59 >= kDaysBefore[2] moves it on to March.
  int month = day / 31;
  int end = kDaysBefore[static_cast<std::size_t>(month + 1)];
  int begin;
  if (day >= end) {
    month++;
    begin = end;
  } else {
    begin = kDaysBefore[static_cast<std::size_t>(month)];
  }
  c.month = month + 1;
  c.day = day - begin + 1;
  return c;
}

// Counts the days from the absolute zero year to January 1 of year, the reverse of AbsDate. No
// clamp is needed here: y is below 400 after the first step, so y / 100 is at most 3.
std::uint64_t DaysSinceEpoch(std::int64_t year) {
  std::uint64_t y = static_cast<std::uint64_t>(Add(year, -kAbsoluteZeroYear));
  std::uint64_t n = y / 400;
  y -= 400 * n;
  std::uint64_t d = kDaysPer400Years * n;
  n = y / 100;
  y -= 100 * n;
  d += kDaysPer100Years * n;
  n = y / 4;
  y -= 4 * n;
  d += kDaysPer4Years * n;
  d += 365 * y;
  return d;
}

}  // namespace gotime

using namespace gotime;

namespace {

// ---- POSIX TZ rules, for times past a zone's last transition ----

bool tzNum(std::string_view& s, int lo, int hi, int& num) {
  // num is overwritten even on failure, while s moves on only when a number from lo to hi was
  // read.
  num = 0;
  std::size_t i = 0;
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (c < '0' || c > '9') break;
    num = num * 10 + (c - '0');
    // Tested at each digit, so a long run of digits is refused before num can overflow.
    if (num > hi) return false;
  }
  if (i == 0 || num < lo) return false;
  s.remove_prefix(i);
  return true;
}

// A name is either in angle brackets, as in "<-03>3", where it may hold digits and signs, or at
// least three characters long and ended by a digit, comma or sign. Without such an end it takes
// the rest of s.
bool tzName(std::string_view& s, std::string& name) {
  if (s.empty()) return false;
  if (s[0] == '<') {
    auto close = s.find('>');
    if (close == std::string_view::npos) return false;
    name = std::string(s.substr(1, close - 1));
    s.remove_prefix(close + 1);
    return true;
  }
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if ((c >= '0' && c <= '9') || c == ',' || c == '-' || c == '+') {
      if (i < 3) return false;
      name = std::string(s.substr(0, i));
      s.remove_prefix(i);
      return true;
    }
  }
  if (s.size() < 3) return false;
  name = std::string(s);
  s = {};
  return true;
}

// Reads hours with optional minutes and seconds. The sign is applied last so that it covers all
// parts: "-3:30" is -(10800 + 1800) = -12600. Hours may reach 168, and tzRule reads its times here
// too, so a change can lie days away from the day its rule names.
bool tzOffset(std::string_view& s, int& off) {
  if (s.empty()) return false;
  bool neg = false;
  if (s[0] == '+') {
    s.remove_prefix(1);
  } else if (s[0] == '-') {
    s.remove_prefix(1);
    neg = true;
  }
  int n = 0;
  if (!tzNum(s, 0, 24 * 7, n)) return false;
  off = n * 3600;
  if (!s.empty() && s[0] == ':') {
    s.remove_prefix(1);
    if (!tzNum(s, 0, 59, n)) return false;
    off += n * 60;
    if (!s.empty() && s[0] == ':') {
      s.remove_prefix(1);
      if (!tzNum(s, 0, 59, n)) return false;
      off += n;
    }
  }
  if (neg) off = -off;
  return true;
}

struct Rule {
  // The meaning of day depends on kind: 1 to 365 with February 29 left out for Julian, 0 to 365
  // with it counted for DayOfYear, and a weekday from 0 (Sunday) for MonthWeekDay, where week 5
  // means the last one in the month. time is in seconds from midnight and may be negative.
  enum Kind { Julian, DayOfYear, MonthWeekDay } kind = Julian;
  int day = 0, week = 0, mon = 0, time = 0;
};

bool tzRule(std::string_view& s, Rule& r) {
  if (s.empty()) return false;
  if (s[0] == 'J') {
    s.remove_prefix(1);
    if (!tzNum(s, 1, 365, r.day)) return false;
    r.kind = Rule::Julian;
  } else if (s[0] == 'M') {
    s.remove_prefix(1);
    if (!tzNum(s, 1, 12, r.mon) || s.empty() || s[0] != '.') return false;
    s.remove_prefix(1);
    if (!tzNum(s, 1, 5, r.week) || s.empty() || s[0] != '.') return false;
    s.remove_prefix(1);
    if (!tzNum(s, 0, 6, r.day)) return false;
    r.kind = Rule::MonthWeekDay;
  } else {
    if (!tzNum(s, 0, 365, r.day)) return false;
    r.kind = Rule::DayOfYear;
  }
  if (s.empty() || s[0] != '/') {
    // A rule without a time changes at 02:00 on the clock in force.
    r.time = 2 * 3600;
    return true;
  }
  s.remove_prefix(1);
  return tzOffset(s, r.time);
}

// Gives the change as UTC seconds from the start of the year, so off must be the offset in force
// just before it. For M3.2.0 in 2024 with off = -18000, dow is 5 (Friday), d goes from 2 to 9 and
// then to 9 + 59 + 1 = 69, which is March 10, and the result is 69 * 86400 + 7200 + 18000 =
// 5986800.
std::int64_t ruleTime(std::int64_t year, const Rule& r, int off) {
  std::int64_t s = 0;
  switch (r.kind) {
    case Rule::Julian:
      s = static_cast<std::int64_t>(r.day - 1) * kSecondsPerDay;
      // J60 means March 1 in leap years too, so from there on the day sits one later in them.
      if (IsLeap(year) && r.day >= 60) s += kSecondsPerDay;
      break;
    case Rule::DayOfYear:
      s = static_cast<std::int64_t>(r.day) * kSecondsPerDay;
      break;
    case Rule::MonthWeekDay: {
      // Zeller's congruence for the weekday of the month's first day.
      int m1 = (r.mon + 9) % 12 + 1;
      std::int64_t yy0 = year;
      // The formula counts January and February as the last months of the year before.
      if (r.mon <= 2) yy0--;
      std::int64_t yy1 = yy0 / 100, yy2 = yy0 % 100;
      std::int64_t dow = ((26 * m1 - 2) / 10 + 1 + yy2 + yy2 / 4 + yy1 / 4 - 2 * yy1) % 7;
      if (dow < 0) dow += 7;
      std::int64_t d = r.day - dow;
      if (d < 0) d += 7;
      for (int i = 1; i < r.week; i++) {
        // d is zero-based, and a fifth such weekday may not exist. Stopping before the month's end
        // makes week 5 the last one.
        if (d + 7 >= DaysIn(r.mon, year)) break;
        d += 7;
      }
      d += kDaysBefore[static_cast<std::size_t>(r.mon - 1)];
      if (IsLeap(year) && r.mon > 2) d++;
      s = d * kSecondsPerDay;
      break;
    }
  }
  return s + r.time - off;
}

// Works out the period at sec from a rule such as "EST5EDT,M3.2.0,M11.1.0". A malformed rule or
// text left over gives nullopt, and lookupIn then keeps the last recorded period.
std::optional<ZoneAt> tzset(std::string_view s, std::int64_t lastTx, std::int64_t sec) {
  std::string stdName, dstName;
  int stdOffset = 0, dstOffset = 0;
  if (!tzName(s, stdName) || !tzOffset(s, stdOffset)) return std::nullopt;
  // POSIX counts offsets west of Greenwich as positive, while ZoneAt counts east as positive: EST5
  // becomes -18000.
  stdOffset = -stdOffset;
  if (s.empty() || s[0] == ',') return ZoneAt{stdName, stdOffset, lastTx, kOmega, false};
  if (!tzName(s, dstName)) return std::nullopt;
  if (s.empty() || s[0] == ',') {
    // Daylight time with no offset of its own is one hour ahead of standard time.
    dstOffset = stdOffset + 3600;
  } else {
    if (!tzOffset(s, dstOffset)) return std::nullopt;
    dstOffset = -dstOffset;
  }
  if (s.empty()) s = ",M3.2.0,M11.1.0";
  if (s[0] != ',' && s[0] != ';') return std::nullopt;
  s.remove_prefix(1);
  Rule startRule, endRule;
  if (!tzRule(s, startRule) || s.empty() || s[0] != ',') return std::nullopt;
  s.remove_prefix(1);
  if (!tzRule(s, endRule) || !s.empty()) return std::nullopt;

  Civil c =
      AbsDate(static_cast<std::uint64_t>(Add(sec, kUnixToInternal + kInternalToAbsolute)), false);
  // ysec, startSec and endSec count from the start of the UTC year. abs becomes that start in Unix
  // seconds and is added back when a ZoneAt is made.
  std::int64_t ysec = static_cast<std::int64_t>(c.yday) * kSecondsPerDay + sec % kSecondsPerDay;
  std::int64_t abs = static_cast<std::int64_t>(DaysSinceEpoch(c.year) * kSecondsPerDay);
  abs = Add(abs, kAbsoluteToInternal + kInternalToUnix);
  // Daylight time starts by the standard clock and ends by the daylight clock, hence the two
  // different offsets.
  std::int64_t startSec = ruleTime(c.year, startRule, stdOffset);
  std::int64_t endSec = ruleTime(c.year, endRule, dstOffset);
  bool dstIsDST = true, stdIsDST = false;
  // South of the equator daylight time spans the new year, so its end comes first. The swap makes
  // startSec to endSec the middle stretch of the year in both cases; from here on the std
  // variables hold what applies outside that stretch, which may be daylight time.
  if (endSec < startSec) {
    std::swap(startSec, endSec);
    std::swap(stdName, dstName);
    std::swap(stdOffset, dstOffset);
    std::swap(stdIsDST, dstIsDST);
  }
  if (ysec < startSec) return ZoneAt{stdName, stdOffset, abs, startSec + abs, stdIsDST};
  if (ysec >= endSec) {
    return ZoneAt{stdName, stdOffset, endSec + abs, abs + 365 * kSecondsPerDay, stdIsDST};
  }
  return ZoneAt{dstName, dstOffset, startSec + abs, endSec + abs, dstIsDST};
}

// The period used before the first transition.
std::size_t firstPeriod(const Zone& z) {
  // Period 0 is taken if no transition leads to it. Otherwise, if the first transition enters
  // daylight time, the nearest standard period listed before it is chosen; failing that, the first
  // standard period of all, then 0. periods must not be empty.
  bool used = false;
  for (const auto& t : z.tx) used = used || t.index == 0;
  if (!used) return 0;
  if (!z.tx.empty() && z.periods[z.tx[0].index].isDST) {
    for (int i = static_cast<int>(z.tx[0].index) - 1; i >= 0; --i) {
      if (!z.periods[static_cast<std::size_t>(i)].isDST) return static_cast<std::size_t>(i);
    }
  }
  for (std::size_t i = 0; i < z.periods.size(); ++i) {
    if (!z.periods[i].isDST) return i;
  }
  return 0;
}

// ---- tz data files ----

struct Reader {
  std::string_view d;
  // Set when a read runs past the end, and not cleared again. d is emptied too, so later reads
  // give nothing and big gives 0, which lets a parser do a batch of reads and test bad once.
  bool bad = false;
  std::string_view take(std::size_t n) {
    if (n > d.size()) {
      bad = true;
      d = {};
      return {};
    }
    auto r = d.substr(0, n);
    d.remove_prefix(n);
    return r;
  }
  std::uint64_t big(std::size_t n) {
    auto b = take(n);
    std::uint64_t v = 0;
    for (unsigned char c : b) v = (v << 8) | c;
    return v;
  }
};

std::unique_ptr<Zone> parseTzData(std::string name, std::string_view data) {
  Reader r{data};
  if (r.take(4) != "TZif") return nullptr;
  auto head = r.take(16);
  if (r.bad) return nullptr;
  // A zero byte marks version 1, which has 32-bit times only. Values other than '2' and '3' are
  // refused.
  int version = head[0] == 0 ? 1 : head[0] == '2' ? 2 : head[0] == '3' ? 3 : 0;
  if (version == 0) return nullptr;
  enum { UTCLocal, StdWall, Leap, NTime, NZone, NChar };
  std::array<std::size_t, 6> n{};
  // The counts stand in the file in the order of the enum, so reordering the enum would misread
  // the sections that follow.
  for (auto& v : n) v = r.big(4);
  std::size_t size = 4;
  if (version > 1) {
    // Skip the 32-bit data for the 64-bit data that follows it.
    r.take(n[NTime] * 4 + n[NTime] + n[NZone] * 6 + n[NChar] + n[Leap] * 8 + n[StdWall] +
           n[UTCLocal] + 4 + 16);
    // The last 4 + 16 bytes skipped are the second header's magic and its version and reserved
    // bytes, so its own counts come next and replace the first ones.
    for (auto& v : n) v = r.big(4);
    size = 8;
  }
  if (r.bad) return nullptr;
  Reader times{r.take(n[NTime] * size)};
  std::string_view txZones = r.take(n[NTime]);
  Reader zoneData{r.take(n[NZone] * 6)};
  std::string_view abbrevs = r.take(n[NChar]);
  // A leap entry is a time and a 4-byte count. These three sections are read past just to reach
  // the footer.
  r.take(n[Leap] * (size + 4));
  r.take(n[StdWall]);
  r.take(n[UTCLocal]);
  if (r.bad || n[NZone] == 0) return nullptr;
  auto z = std::make_unique<Zone>();
  z->name = std::move(name);
  // What remains is the footer, a TZ rule between two newlines. A size above 2 leaves out an empty
  // rule.
  if (r.d.size() > 2 && r.d.front() == '\n' && r.d.back() == '\n') {
    z->extend = std::string(r.d.substr(1, r.d.size() - 2));
  }
  for (std::size_t i = 0; i < n[NZone]; ++i) {
    Zone::Period p;
    // Offsets are signed 32-bit numbers, so the casts bring back the sign: -18000 is read as
    // 4294949296.
    p.offset = static_cast<std::int32_t>(static_cast<std::uint32_t>(zoneData.big(4)));
    p.isDST = zoneData.big(1) != 0;
    // a is a byte position in the abbreviation section, and the name runs from there to the next
    // NUL.
    std::size_t a = zoneData.big(1);
    if (a >= abbrevs.size()) return nullptr;
    std::string_view rest = abbrevs.substr(a);
    p.abbr = std::string(rest.substr(0, rest.find('\0')));
    z->periods.push_back(std::move(p));
  }
  for (std::size_t i = 0; i < n[NTime]; ++i) {
    Zone::Transition t;
    t.when = size == 4 ? static_cast<std::int32_t>(static_cast<std::uint32_t>(times.big(4)))
                       : static_cast<std::int64_t>(times.big(8));
    t.index = static_cast<std::uint8_t>(txZones[i]);
    if (t.index >= z->periods.size()) return nullptr;
    z->tx.push_back(t);
  }
  // One transition at kAlpha makes period 0 hold from the start and lets lookupIn get as far as
  // the extend rule, which it does not reach when tx is empty.
  if (z->tx.empty()) z->tx.push_back({kAlpha, 0});
  return z;
}

// Reads a regular file of at most 10 MiB (never a device or a pipe a name might lead to).
std::optional<std::string> readZoneFile(const std::string& path) {
  // O_NONBLOCK keeps the open of a pipe from waiting for a writer. The checks then run on the open
  // descriptor, so they concern the very file that is read.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::optional<std::string> out;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= (10 << 20)) {
    std::string data(static_cast<std::size_t>(st.st_size), '\0');
    std::size_t got = 0;
    while (got < data.size()) {
      ssize_t k = ::read(fd, data.data() + got, data.size() - got);
      if (k <= 0) break;
      got += static_cast<std::size_t>(k);
    }
    // A file that turns out shorter than its stated size is dropped, as the end of data would
    // still be zero bytes.
    if (got == data.size()) out = std::move(data);
  }
  ::close(fd);
  return out;
}

// Folders are tried in order, and one that lacks the file or holds one that does not parse is
// passed over. An empty folder means that name is already a full path.
std::unique_ptr<Zone> loadFrom(const std::string& name, std::initializer_list<const char*> dirs) {
  for (const char* dir : dirs) {
    std::string path = *dir ? std::string(dir) + "/" + name : name;
    if (auto data = readZoneFile(path)) {
      if (auto z = parseTzData(name, *data)) return z;
    }
  }
  return nullptr;
}

constexpr std::initializer_list<const char*> kZoneDirs = {
    "/usr/share/zoneinfo", "/usr/share/lib/zoneinfo", "/usr/lib/locale/TZ"};

// An unset TZ means /etc/localtime, an empty one UTC. A leading ':' is dropped, an absolute path
// is read as it is, and other names are looked up in kZoneDirs. Whatever fails to load becomes
// UTC, so the result is not null.
std::unique_ptr<Zone> makeLocal() {
  const char* tzEnv = std::getenv("TZ");
  std::unique_ptr<Zone> z;
  if (!tzEnv) {
    z = loadFrom("localtime", {"/etc"});
    if (z) z->name = "Local";
  } else if (*tzEnv) {
    std::string tz = tzEnv;
    if (tz[0] == ':') tz.erase(0, 1);
    if (!tz.empty() && tz[0] == '/') {
      z = loadFrom(tz, {""});
      if (z) z->name = tz == "/etc/localtime" ? "Local" : tz;
    } else if (!tz.empty() && tz != "UTC") {
      z = loadFrom(tz, kZoneDirs);
    }
  }
  if (!z) {
    // This zone has no periods, which lookupIn answers with offset 0.
    z = std::make_unique<Zone>();
    z->name = "UTC";
  }
  return z;
}

// Fixed zones without a name are written in the handle itself; the rest are kept in a table
// that only grows, so a handle stays valid for the process's life. Named fixed zones (from
// parsed abbreviations) are capped: past the cap a new one keeps its offset but not its name.
constexpr ZoneId kInlineFixed = 0x80000000u;
// Added to the offset so that negative ones fit in the 31 bits below the flag: -18000 is stored as
// 1073741824 - 18000 = 1073723824. Offsets must lie from -2^30 to 2^30 - 1.
constexpr std::int64_t kInlineBias = 1 << 30;
constexpr std::size_t kMaxFromDisk = 4096, kMaxNamedFixed = 4096;

// mu guards the three containers. A handle is an index into zones, so entries must keep their
// place. The Zone objects sit behind pointers and do not move when the vector grows.
struct Registry {
  std::mutex mu;
  std::vector<std::unique_ptr<const Zone>> zones;
  std::map<std::string, ZoneId, std::less<>> fromDisk;
  std::map<std::pair<std::string, int>, ZoneId> fixed;
};

Registry& registry() {
  // Built on first use, once even with several threads, and not freed, so it still works during
  // exit. TZ is therefore read one time. The order of the three pushes has to match kUtcZone,
  // kLocalZone and kZeroLocation.
  static Registry* r = [] {
    auto* reg = new Registry;
    auto utc = std::make_unique<Zone>();
    utc->name = "UTC";
    reg->zones.push_back(std::move(utc));
    reg->zones.push_back(makeLocal());
    reg->zones.push_back(std::make_unique<Zone>());  // kZeroLocation: no name, no periods
    return reg;
  }();
  return *r;
}

// Callers use the pointer after the lock is gone, which works because zones are const and stay in
// the table. An unknown handle gives UTC.
const Zone* zoneOf(ZoneId id) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  return id < r.zones.size() ? r.zones[id].get() : r.zones[kUtcZone].get();
}

ZoneAt lookupIn(const Zone* z, std::int64_t sec) {
  // A zone without periods, such as kZeroLocation, counts as UTC for all time.
  if (!z || z->periods.empty()) return ZoneAt{"UTC", 0, kAlpha, kOmega, false};
  if (z->tx.empty() || sec < z->tx[0].when) {
    const auto& p = z->periods[firstPeriod(*z)];
    return ZoneAt{p.abbr, p.offset, kAlpha, z->tx.empty() ? kOmega : z->tx[0].when, p.isDST};
  }
  std::int64_t end = kOmega;
  // A binary search that keeps tx[lo].when <= sec < end, so tx must be in ascending order of time.
  // end stays kOmega when the last transition applies.
  std::size_t lo = 0, hi = z->tx.size();
  while (hi - lo > 1) {
    std::size_t m = lo + (hi - lo) / 2;
    if (sec < z->tx[m].when) {
      end = z->tx[m].when;
      hi = m;
    } else {
      lo = m;
    }
  }
  const auto& p = z->periods[z->tx[lo].index];
  ZoneAt at{p.abbr, p.offset, z->tx[lo].when, end, p.isDST};
  if (lo == z->tx.size() - 1 && !z->extend.empty()) {
    if (auto e = tzset(z->extend, at.start, sec)) return *e;
  }
  return at;
}

}  // namespace

ZoneAt LookupZone(ZoneId zone, std::int64_t sec) {
  // The handle itself carries the offset, so neither the lock nor the table is needed.
  if (zone & kInlineFixed) {
    int offset = static_cast<int>(static_cast<std::int64_t>(zone & ~kInlineFixed) - kInlineBias);
    return ZoneAt{"", offset, kAlpha, kOmega, false};
  }
  return lookupIn(zoneOf(zone), sec);
}

std::optional<ZoneId> LoadZone(std::string_view name) {
  if (name.empty() || name == "UTC") return kUtcZone;
  if (name == "Local") return kLocalZone;
  // No zone name has "..", a leading slash or a NUL: refusing them keeps names inside the
  // zone folders.
  if (name.find("..") != std::string_view::npos || name[0] == '/' || name[0] == '\\' ||
      name.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  Registry& r = registry();
  {
    std::lock_guard lock(r.mu);
    if (auto it = r.fromDisk.find(name); it != r.fromDisk.end()) return it->second;
  }
  // The lock is not held while files are read, so a slow disk does not hold up lookups in other
  // threads.
  std::unique_ptr<Zone> z = loadFrom(std::string(name), kZoneDirs);
  if (!z) return std::nullopt;
  std::lock_guard lock(r.mu);
  // Another thread may have loaded the same zone meanwhile. Its handle wins and this copy is
  // dropped, which keeps one handle for each name.
  if (auto it = r.fromDisk.find(name); it != r.fromDisk.end()) return it->second;
  // Past the cap new names fail, while those already loaded still resolve through the map.
  if (r.fromDisk.size() >= kMaxFromDisk) return std::nullopt;
  ZoneId id = static_cast<ZoneId>(r.zones.size());
  r.zones.push_back(std::move(z));
  r.fromDisk.emplace(std::string(name), id);
  return id;
}

ZoneId FixedZone(std::string abbr, int offset) {
  auto inlined = [offset] { return kInlineFixed | static_cast<ZoneId>(offset + kInlineBias); };
  if (abbr.empty()) return inlined();
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  // key copies abbr here, before abbr is moved into the period below.
  auto key = std::make_pair(abbr, offset);
  if (auto it = r.fixed.find(key); it != r.fixed.end()) return it->second;
  if (r.fixed.size() >= kMaxNamedFixed) return inlined();
  auto z = std::make_unique<Zone>();
  z->name = abbr;
  z->periods.push_back({std::move(abbr), offset, false});
  z->tx.push_back({kAlpha, 0});
  ZoneId id = static_cast<ZoneId>(r.zones.size());
  r.zones.push_back(std::move(z));
  r.fixed.emplace(std::move(key), id);
  return id;
}

std::string ZoneName(ZoneId zone) {
  if (zone & kInlineFixed) return "";
  return zoneOf(zone)->name;
}

std::vector<Zone::Period> ZonePeriods(ZoneId zone) {
  // The single period is made up from the handle. The 0 passed as the time has no effect, since an
  // inline zone has the same offset throughout.
  if (zone & kInlineFixed) return {{"", LookupZone(zone, 0).offset, false}};
  return zoneOf(zone)->periods;
}

// Brings nsec into 0 to 999999999, borrowing a second when it is negative: sec 0 with nsec -1
// becomes sec -1 with nsec 999999999. The stored seconds then count from year 1, not 1970.
Time TimeFromUnix(std::int64_t sec, std::int64_t nsec, ZoneId zone) {
  if (nsec < 0 || nsec >= 1'000'000'000) {
    std::int64_t n = nsec / 1'000'000'000;
    sec = Add(sec, n);
    nsec -= n * 1'000'000'000;
    if (nsec < 0) {
      nsec += 1'000'000'000;
      sec = Add(sec, -1);
    }
  }
  return Time{Add(sec, kUnixToInternal), static_cast<std::int32_t>(nsec), zone};
}

std::int64_t UnixSeconds(const Time& t) { return Add(t.sec, kInternalToUnix); }

Time AddDuration(Time t, std::int64_t d) {
  std::int64_t dsec = d / 1'000'000'000;
  // Both parts of d carry its sign, so nsec lies between -10^9 and 2 * 10^9 and one carry is
  // enough. With t.nsec = 200000000 and d = -500000000 it is -300000000 at first, then 700000000
  // with dsec = -1.
  std::int64_t nsec = t.nsec + d % 1'000'000'000;
  if (nsec >= 1'000'000'000) {
    dsec++;
    nsec -= 1'000'000'000;
  } else if (nsec < 0) {
    dsec--;
    nsec += 1'000'000'000;
  }
  t.nsec = static_cast<std::int32_t>(nsec);
  std::int64_t sum = Add(t.sec, dsec);
  // A sum that moved the wrong way for the sign of dsec has wrapped. dsec = 0 passes, as both
  // sides are then false.
  if ((sum > t.sec) == (dsec > 0)) {
    t.sec = sum;
  } else {
    t.sec = dsec > 0 ? kOmega : -kOmega;  // saturates as the host's does
  }
  return t;
}

std::int64_t SubTimes(const Time& t, const Time& u) {
  // The difference is taken with wrap-around and then tried out. If adding it to u does not lead
  // back to t, the gap is beyond what 64 bits of nanoseconds hold, about 292 years, and the
  // nearest limit is returned.
  std::int64_t d = static_cast<std::int64_t>(
      static_cast<std::uint64_t>(Add(t.sec, -u.sec)) * 1'000'000'000ULL +
      static_cast<std::uint64_t>(static_cast<std::int64_t>(t.nsec) - u.nsec));
  Time back = AddDuration(u, d);
  if (back.sec == t.sec && back.nsec == t.nsec) return d;
  bool before = t.sec < u.sec || (t.sec == u.sec && t.nsec < u.nsec);
  return before ? std::numeric_limits<std::int64_t>::min() : kOmega;
}

// The instant stays the same; only the zone it is shown in changes.
Time InZone(Time t, ZoneId zone) {
  t.zone = zone;
  return t;
}

namespace {
// Carries what a field holds past its base into the next larger one.
// Wraps as the host's int arithmetic does, so that far-off fields (AddDate's) stay defined.
void norm(std::int64_t& hi, std::int64_t& lo, std::int64_t base) {
  auto times = [](std::int64_t n, std::int64_t b) {
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(n) * static_cast<std::uint64_t>(b));
  };
  // Leaves lo in 0 to base - 1. For lo = -61 and base 60, ~lo is 60 and n is 2, so hi drops by 2
  // and lo becomes 59; lo = -60 gives n = 1 and lo = 0.
  if (lo < 0) {
    std::int64_t n = ~lo / base + 1;  // ~lo is -lo - 1, without overflow
    hi = Add(hi, -n);
    lo = Add(lo, times(n, base));
  }
  if (lo >= base) {
    std::int64_t n = lo / base;
    hi = Add(hi, n);
    lo = Add(lo, -times(n, base));
  }
}
}  // namespace

Time MakeDate(std::int64_t year, std::int64_t month, std::int64_t day, std::int64_t hour,
              std::int64_t min, std::int64_t sec, std::int64_t nsec, ZoneId zone) {
  // Fields may be out of range. After the month, carries go from the smallest unit up, so each
  // field has received its carry before its own turn. The day is not fitted to the month: its
  // surplus simply counts as days, so February 31, 2023 comes out as March 3.
  std::int64_t m = Add(month, -1);
  norm(year, m, 12);
  norm(sec, nsec, 1'000'000'000);
  norm(min, sec, 60);
  norm(hour, min, 60);
  norm(day, hour, 24);
  std::uint64_t d = DaysSinceEpoch(year);
  d += static_cast<std::uint64_t>(kDaysBefore[static_cast<std::size_t>(m)]);
  // m is zero-based, so this holds from March on, when the leap day has passed.
  if (IsLeap(year) && m + 1 >= 3) d++;
  d += static_cast<std::uint64_t>(Add(day, -1));
  std::uint64_t abs = d * kSecondsPerDay;
  abs += static_cast<std::uint64_t>(hour * 3600 + min * 60 + sec);
  std::int64_t unix = Add(static_cast<std::int64_t>(abs), kAbsoluteToInternal + kInternalToUnix);
  // The zone's offset at the wall time, then again at the instant if that crosses a change.
  ZoneAt z = LookupZone(zone, unix);
  // unix is still the wall time read as if it were UTC. For 03:30 in New York on March 10, 2024
  // the first lookup finds -5 hours, which gives 08:30 UTC, past the change at 07:00. The second
  // lookup finds -4 hours, and the result is 07:30 UTC.
  if (z.offset != 0) {
    std::int64_t utc = Add(unix, -z.offset);
    if (utc < z.start || utc >= z.end) z = LookupZone(zone, utc);
    unix = Add(unix, -z.offset);
  }
  return TimeFromUnix(unix, nsec, zone);
}

// ---- methods of times, durations, months, weekdays and zones ----

namespace {

using MethodArgs = std::span<const Value>;

Value goInt(std::int64_t n) { return Value(n).withHost(Value::Host::GoInt); }
Value durationValue(std::int64_t d) { return Value(d).withHost(Value::Host::Duration); }
// A location travels as a Time of which the zone alone matters, so readers take asTime().zone. The
// host tag tells it from a real time.
Value locationValue(ZoneId zone) { return Value(Time{0, 0, zone}).withHost(Value::Host::Location); }

// The calendar fields of a time in its zone.
struct Fields {
  std::int64_t unix = 0;
  ZoneAt zone;
  std::uint64_t abs = 0;  // absolute seconds of the wall clock
  Civil civil;
  std::int64_t daySec = 0;
};
Fields fieldsOf(const Time& t) {
  Fields f;
  f.unix = UnixSeconds(t);
  f.zone = LookupZone(t.zone, f.unix);
  // The offset is added before the split, so date and clock are those of the zone. abs is
  // unsigned, so its remainder is a second of the day from 0 to 86399 for early dates as well.
  f.abs = static_cast<std::uint64_t>(
      Add(Add(f.unix, f.zone.offset), kUnixToInternal + kInternalToAbsolute));
  f.civil = AbsDate(f.abs, true);
  f.daySec = static_cast<std::int64_t>(f.abs % kSecondsPerDay);
  return f;
}

Time self(const Value& v) { return v.asTime(); }

// a * b mod m for a, b < m < 2^63, without overflow.
std::uint64_t mulMod(std::uint64_t a, std::uint64_t b, std::uint64_t m) {
  std::uint64_t r = 0;
  // Doubles a for each bit of b and adds it to r where the bit is set. Both stay below m, so one
  // subtraction is enough after each addition. For 5 * 6 mod 7, a runs through 5, 3, 6 and r
  // through 0, 3, 2.
  for (; b != 0; b >>= 1) {
    if (b & 1) {
      r += a;
      if (r >= m) r -= m;
    }
    a += a;
    if (a >= m) a -= m;
  }
  return r;
}

// The remainder of a time since the host's zero time (year 1) modulo d > 0, as the host's
// Truncate and Round take it: times before it count back from the next multiple.
std::int64_t remainderOf(const Time& t, std::int64_t d) {
  // For a time before year 1 the magnitude is divided and the result turned round. Half a second
  // before it, sec = -1 and nsec = 500000000, has magnitude 0.5 s; with d = 2 s the remainder is 2
  // - 0.5 = 1.5 s, and taking that off lands on -2 s.
  bool neg = t.sec < 0;
  std::uint64_t sec = static_cast<std::uint64_t>(t.sec);
  std::int64_t nsec = t.nsec;
  if (neg) {
    sec = 0 - sec;
    nsec = -nsec;
    if (nsec < 0) {
      nsec += 1'000'000'000;
      sec--;
    }
  }
  auto m = static_cast<std::uint64_t>(d);
  std::uint64_t r = mulMod(sec % m, 1'000'000'000u % m, m) + static_cast<std::uint64_t>(nsec) % m;
  if (r >= m) r -= m;
  if (neg && r != 0) r = m - r;
  return static_cast<std::int64_t>(r);
}

Value timeBytes(Env& env, std::string s) {
  env.charge(s.size());
  return MakeBytes(env, s);
}

constexpr std::string_view kRfc3339Nano = "2006-01-02T15:04:05.999999999Z07:00";

std::string marshalText(const Time& t, const char* who) {
  // The year is the one in the time's own zone, and the limits keep it at the four digits RFC 3339
  // has room for.
  std::int64_t y = fieldsOf(t).civil.year;
  if (y < 0 || y >= 10000) throw FuncError(fmt::format("{}: year outside of range [0,9999]", who));
  return FormatTime(t, kRfc3339Nano);
}

std::string marshalBinary(const Time& t) {
  // The encoding is the version, 8 bytes of seconds, 4 of nanoseconds and 2 of offset in minutes,
  // high byte first: 15 bytes, or 16 in version 2, which adds the odd seconds of the offset.
  std::uint8_t version = 1;
  std::int16_t offsetMin = -1;
  std::int8_t offsetSec = 0;
  if (t.zone != kUtcZone) {
    int offset = LookupZone(t.zone, UnixSeconds(t)).offset;
    if (offset % 60 != 0) {
      // Both parts keep the sign of the offset, so -18030 is written as -300 minutes and -30
      // seconds.
      version = 2;
      offsetSec = static_cast<std::int8_t>(offset % 60);
    }
    offset /= 60;
    // -1 is what UTC is written as, so a real offset that comes to -1 minute is refused.
    if (offset < -32768 || offset == -1 || offset > 32767) {
      throw FuncError("Time.MarshalBinary: unexpected zone offset");
    }
    offsetMin = static_cast<std::int16_t>(offset);
  }
  std::string enc(1, static_cast<char>(version));
  auto sec = static_cast<std::uint64_t>(t.sec);
  for (int k = 56; k >= 0; k -= 8) enc += static_cast<char>(sec >> k);
  auto nsec = static_cast<std::uint32_t>(t.nsec);
  for (int k = 24; k >= 0; k -= 8) enc += static_cast<char>(nsec >> k);
  auto om = static_cast<std::uint16_t>(offsetMin);
  enc += static_cast<char>(om >> 8);
  enc += static_cast<char>(om);
  if (version == 2) enc += static_cast<char>(offsetSec);
  return enc;
}

std::string goString(const Time& t) {
  Fields f = fieldsOf(t);
  std::string out =
      fmt::format("time.Date({}, time.{}, {}, {}, {}, {}, {}, ", f.civil.year,
                  kLongMonths[static_cast<std::size_t>(f.civil.month - 1)], f.civil.day,
                  f.daySec / 3600, f.daySec % 3600 / 60, f.daySec % 60, t.nsec);
  // UTC and the local zone are told by handle, not by name. An unnamed fixed zone has an empty
  // name and prints as time.Location("").
  if (t.zone == kUtcZone) {
    out += "time.UTC";
  } else if (t.zone == kLocalZone) {
    out += "time.Local";
  } else {
    // The host's own quoting: bytes outside printable ASCII as \x escapes.
    out += "time.Location(\"";
    for (unsigned char c : ZoneName(t.zone)) {
      if (c >= 0x80 || c < ' ') {
        out += fmt::format("\\x{:02x}", c);
      } else {
        if (c == '"' || c == '\\') out += '\\';
        out += static_cast<char>(c);
      }
    }
    out += "\")";
  }
  out += ')';
  return out;
}

// A method's body, given the environment, the receiver v and the arguments a.
#define TM(...)                                         \
  [](Env& env, const Value& v, MethodArgs a) -> Value { \
    (void)env;                                          \
    (void)a;                                            \
    __VA_ARGS__;                                        \
  }

using P = Param;

// The methods of time.Time that a value (never addressable in a template) has. Date, Clock,
// ISOWeek, Zone and ZoneBounds have several results, which templates cannot take.
const MethodDef kTimeMethods[] = {
    {"Year", 0, {}, 0, TM(return goInt(fieldsOf(self(v)).civil.year))},
    {"Month",
     0,
     {},
     0,
     TM(return Value(fieldsOf(self(v)).civil.month).withHost(Value::Host::Month))},
    {"Day", 0, {}, 0, TM(return goInt(fieldsOf(self(v)).civil.day))},
    {"YearDay", 0, {}, 0, TM(return goInt(fieldsOf(self(v)).civil.yday + 1))},
    {"Weekday", 0, {}, 0, TM({
       auto abs = fieldsOf(self(v)).abs;
       return Value(static_cast<std::int64_t>((abs + 86400ULL) % (7 * 86400ULL) / 86400))
           .withHost(Value::Host::Weekday);
     })},
    {"Hour", 0, {}, 0, TM(return goInt(fieldsOf(self(v)).daySec / 3600))},
    {"Minute", 0, {}, 0, TM(return goInt(fieldsOf(self(v)).daySec % 3600 / 60))},
    {"Second", 0, {}, 0, TM(return goInt(fieldsOf(self(v)).daySec % 60))},
    {"Nanosecond", 0, {}, 0, TM(return goInt(self(v).nsec))},
    {"Unix", 0, {}, 0, TM(return Value(UnixSeconds(self(v))))},
    // The host's products wrap the same way.
    {"UnixMilli",
     0,
     {},
     0,
     TM(return Value(
         Add(static_cast<std::int64_t>(static_cast<std::uint64_t>(UnixSeconds(self(v))) * 1'000u),
             self(v).nsec / 1'000'000)))},
    {"UnixMicro",
     0,
     {},
     0,
     TM(return Value(Add(
         static_cast<std::int64_t>(static_cast<std::uint64_t>(UnixSeconds(self(v))) * 1'000'000u),
         self(v).nsec / 1'000)))},
    {"UnixNano",
     0,
     {},
     0,
     TM(return Value(Add(static_cast<std::int64_t>(
                             static_cast<std::uint64_t>(UnixSeconds(self(v))) * 1'000'000'000u),
                         self(v).nsec)))},
    {"IsZero", 0, {}, 0, TM(return Value(self(v).sec == 0 && self(v).nsec == 0))},
    {"IsDST", 0, {}, 0, TM(return Value(LookupZone(self(v).zone, UnixSeconds(self(v))).isDST))},
    {"UTC", 0, {}, 0, TM(return Value(InZone(self(v), kUtcZone)))},
    {"Local", 0, {}, 0, TM(return Value(InZone(self(v), kLocalZone)))},
    {"Location", 0, {}, 0, TM(return locationValue(self(v).zone))},
    {"String", 0, {}, 0, TM({
       std::string s = FormatTime(self(v), "2006-01-02 15:04:05.999999999 -0700 MST");
       env.charge(s.size());
       return Value(std::move(s));
     })},
    {"GoString", 0, {}, 0, TM({
       std::string s = goString(self(v));
       env.charge(s.size());
       return Value(std::move(s));
     })},
    {"Format", 1, {P::String}, 0, TM({
       const std::string& layout = a[0].asString();
       env.step(1 + layout.size() / 8);
       std::string s = FormatTime(self(v), layout);
       env.charge(s.size());
       return Value(std::move(s));
     })},
    {"AppendFormat", 2, {P::Bytes, P::String}, 0, TM({
       const std::string& layout = a[1].asString();
       env.step(1 + layout.size() / 8);
       std::string s = a[0].kind() == Value::Kind::List ? BytesText(a[0]) : std::string();
       s += FormatTime(self(v), layout);
       return timeBytes(env, std::move(s));
     })},
    {"MarshalJSON",
     0,
     {},
     0,
     TM(return timeBytes(env, "\"" + marshalText(self(v), "Time.MarshalJSON") + "\""))},
    {"MarshalText", 0, {}, 0, TM(return timeBytes(env, marshalText(self(v), "Time.MarshalText")))},
    {"MarshalBinary", 0, {}, 0, TM(return timeBytes(env, marshalBinary(self(v))))},
    {"GobEncode", 0, {}, 0, TM(return timeBytes(env, marshalBinary(self(v))))},
    {"Add", 1, {P::Duration}, 0, TM(return Value(AddDuration(self(v), a[0].asInt())))},
    {"Sub", 1, {P::Time}, 0, TM(return durationValue(SubTimes(self(v), a[0].asTime())))},
    {"AddDate", 3, {P::Int, P::Int, P::Int}, 0, TM({
       const Time& t = self(v);
       Fields f = fieldsOf(t);
       return Value(MakeDate(Add(f.civil.year, a[0].asInt()), Add(f.civil.month, a[1].asInt()),
                             Add(f.civil.day, a[2].asInt()), f.daySec / 3600, f.daySec % 3600 / 60,
                             f.daySec % 60, t.nsec, t.zone));
     })},
    {"After", 1, {P::Time}, 0, TM({
       const Time &t = self(v), &u = a[0].asTime();
       return Value(t.sec > u.sec || (t.sec == u.sec && t.nsec > u.nsec));
     })},
    {"Before", 1, {P::Time}, 0, TM({
       const Time &t = self(v), &u = a[0].asTime();
       return Value(t.sec < u.sec || (t.sec == u.sec && t.nsec < u.nsec));
     })},
    {"Equal", 1, {P::Time}, 0, TM({
       const Time &t = self(v), &u = a[0].asTime();
       return Value(t.sec == u.sec && t.nsec == u.nsec);
     })},
    {"Truncate", 1, {P::Duration}, 0, TM({
       std::int64_t d = a[0].asInt();
       if (d <= 0) return Value(self(v));
       return Value(AddDuration(self(v), -remainderOf(self(v), d)));
     })},
    {"Round", 1, {P::Duration}, 0, TM({
       std::int64_t d = a[0].asInt();
       if (d <= 0) return Value(self(v));
       std::int64_t r = remainderOf(self(v), d);
       if (static_cast<std::uint64_t>(r) + static_cast<std::uint64_t>(r) <
           static_cast<std::uint64_t>(d)) {
         // Less than half of d rounds down, and a tie rounds up to the later time: with d at 60
         // seconds, a remainder of 29 goes back and one of 30 goes forward. The doubling is done
         // unsigned, as 2 * r may exceed the signed range.
         return Value(AddDuration(self(v), -r));
       }
       return Value(AddDuration(self(v), d - r));
     })},
    {"In", 1, {P::Location}, 0, TM({
       if (a[0].isNil()) throw FuncError("time: missing Location in call to Time.In");
       return Value(InZone(self(v), a[0].asTime().zone));
     })},
    {"Date", 0, {}, 3, nullptr},
    {"Clock", 0, {}, 3, nullptr},
    {"ISOWeek", 0, {}, 2, nullptr},
    {"Zone", 0, {}, 2, nullptr},
    {"ZoneBounds", 0, {}, 2, nullptr},
};

// Whole units and the rest are converted apart, so a long duration does not lose its fraction in
// one large conversion. 90 minutes in hours is 1 + 0.5. Both parts share the sign of d.
Value durationFloat(std::int64_t d, std::int64_t unit) {
  return Value(static_cast<double>(d / unit) +
               static_cast<double>(d % unit) / static_cast<double>(unit));
}

// Receivers are nanosecond counts. Hours, Minutes and Seconds give fractions, while the smaller
// units divide towards zero. Truncate returns d unchanged for a multiple of 0 or less, and Abs
// turns kAlpha into kOmega because its negation does not fit.
const MethodDef kDurationMethods[] = {
    {"String", 0, {}, 0, TM(return Value(DurationString(v.asInt())))},
    {"Hours", 0, {}, 0, TM(return durationFloat(v.asInt(), 3600'000'000'000LL))},
    {"Minutes", 0, {}, 0, TM(return durationFloat(v.asInt(), 60'000'000'000LL))},
    {"Seconds", 0, {}, 0, TM(return durationFloat(v.asInt(), 1'000'000'000LL))},
    {"Milliseconds", 0, {}, 0, TM(return Value(v.asInt() / 1'000'000))},
    {"Microseconds", 0, {}, 0, TM(return Value(v.asInt() / 1'000))},
    {"Nanoseconds", 0, {}, 0, TM(return Value(v.asInt()))},
    {"Round",
     1,
     {P::Duration},
     0,
     TM(return durationValue(RoundDuration(v.asInt(), a[0].asInt())))},
    {"Truncate", 1, {P::Duration}, 0, TM({
       std::int64_t d = v.asInt(), m = a[0].asInt();
       return durationValue(m <= 0 ? d : d - d % m);
     })},
    {"Abs", 0, {}, 0, TM({
       std::int64_t d = v.asInt();
       if (d >= 0) return durationValue(d);
       return durationValue(d == kAlpha ? kOmega : -d);
     })},
};

// Months, weekdays and zones have their String method only.
const MethodDef kStringerMethods[] = {
    {"String", 0, {}, 0, TM(return Value(*StringerText(v)))},
};
const MethodDef kLocationMethods[] = {
    {"String", 0, {}, 0, TM(return Value(ZoneName(v.asTime().zone)))},
};

#undef TM

// The result points into a table that lives as long as the process, so callers may keep it.
template <std::size_t N>
const MethodDef* findIn(const MethodDef (&table)[N], std::string_view name) {
  for (const auto& m : table) {
    if (m.name == name) return &m;
  }
  return nullptr;
}

}  // namespace

const MethodDef* FindTimeMethod(const Value& v, std::string_view name) {
  // The host tag is tested before the kind, because a location is held as a Time and would
  // otherwise get the time methods. Null means no such method. Entries such as Date are found but
  // have a null body, so a caller must look at that before calling.
  switch (v.host()) {
    case Value::Host::Duration: return findIn(kDurationMethods, name);
    case Value::Host::Month:
    case Value::Host::Weekday: return findIn(kStringerMethods, name);
    case Value::Host::Location: return findIn(kLocationMethods, name);
    default: return v.kind() == Value::Kind::Time ? findIn(kTimeMethods, name) : nullptr;
  }
}

}  // namespace workload::tmpl
