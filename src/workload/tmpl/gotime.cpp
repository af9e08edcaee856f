// Zones, layouts and durations in the manner of the template language's host.
#include "workload/tmpl/gotime.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <limits>
#include <map>
#include <mutex>

#include "workload/tmpl/internal.hpp"

namespace workload::tmpl {

namespace gotime {

std::int64_t Add(std::int64_t a, std::int64_t b) {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) + static_cast<std::uint64_t>(b));
}

bool IsLeap(std::int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

int DaysIn(int month, std::int64_t year) {
  if (month == 2 && IsLeap(year)) return 29;
  return kDaysBefore[static_cast<std::size_t>(month)] -
         kDaysBefore[static_cast<std::size_t>(month - 1)];
}

// Year, month, day and day of year (from 0) of absolute seconds.
Civil AbsDate(std::uint64_t abs, bool full) {
  std::uint64_t d = abs / kSecondsPerDay;
  std::uint64_t n = d / kDaysPer400Years;
  std::uint64_t y = 400 * n;
  d -= kDaysPer400Years * n;
  n = d / kDaysPer100Years;
  n -= n >> 2;
  y += 100 * n;
  d -= kDaysPer100Years * n;
  n = d / kDaysPer4Years;
  y += 4 * n;
  d -= kDaysPer4Years * n;
  n = d / 365;
  n -= n >> 2;
  y += n;
  d -= 365 * n;
  Civil c;
  c.year = Add(static_cast<std::int64_t>(y), kAbsoluteZeroYear);
  c.yday = static_cast<int>(d);
  if (!full) return c;
  int day = c.yday;
  if (IsLeap(c.year)) {
    if (day > 31 + 29 - 1) {
      day--;
    } else if (day == 31 + 29 - 1) {
      c.month = 2;
      c.day = 29;
      return c;
    }
  }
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

std::uint64_t DaysSinceEpoch(std::int64_t year) {
  std::uint64_t y = static_cast<std::uint64_t>(year - kAbsoluteZeroYear);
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
  num = 0;
  std::size_t i = 0;
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (c < '0' || c > '9') break;
    num = num * 10 + (c - '0');
    if (num > hi) return false;
  }
  if (i == 0 || num < lo) return false;
  s.remove_prefix(i);
  return true;
}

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
    r.time = 2 * 3600;
    return true;
  }
  s.remove_prefix(1);
  return tzOffset(s, r.time);
}

std::int64_t ruleTime(std::int64_t year, const Rule& r, int off) {
  std::int64_t s = 0;
  switch (r.kind) {
    case Rule::Julian:
      s = static_cast<std::int64_t>(r.day - 1) * kSecondsPerDay;
      if (IsLeap(year) && r.day >= 60) s += kSecondsPerDay;
      break;
    case Rule::DayOfYear:
      s = static_cast<std::int64_t>(r.day) * kSecondsPerDay;
      break;
    case Rule::MonthWeekDay: {
      // Zeller's congruence for the weekday of the month's first day.
      int m1 = (r.mon + 9) % 12 + 1;
      std::int64_t yy0 = year;
      if (r.mon <= 2) yy0--;
      std::int64_t yy1 = yy0 / 100, yy2 = yy0 % 100;
      std::int64_t dow = ((26 * m1 - 2) / 10 + 1 + yy2 + yy2 / 4 + yy1 / 4 - 2 * yy1) % 7;
      if (dow < 0) dow += 7;
      std::int64_t d = r.day - dow;
      if (d < 0) d += 7;
      for (int i = 1; i < r.week; i++) {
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

std::optional<ZoneAt> tzset(std::string_view s, std::int64_t lastTx, std::int64_t sec) {
  std::string stdName, dstName;
  int stdOffset = 0, dstOffset = 0;
  if (!tzName(s, stdName) || !tzOffset(s, stdOffset)) return std::nullopt;
  stdOffset = -stdOffset;
  if (s.empty() || s[0] == ',') return ZoneAt{stdName, stdOffset, lastTx, kOmega, false};
  if (!tzName(s, dstName)) return std::nullopt;
  if (s.empty() || s[0] == ',') {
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
  std::int64_t ysec = static_cast<std::int64_t>(c.yday) * kSecondsPerDay + sec % kSecondsPerDay;
  std::int64_t abs = static_cast<std::int64_t>(DaysSinceEpoch(c.year) * kSecondsPerDay);
  abs = Add(abs, kAbsoluteToInternal + kInternalToUnix);
  std::int64_t startSec = ruleTime(c.year, startRule, stdOffset);
  std::int64_t endSec = ruleTime(c.year, endRule, dstOffset);
  bool dstIsDST = true, stdIsDST = false;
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
  int version = head[0] == 0 ? 1 : head[0] == '2' ? 2 : head[0] == '3' ? 3 : 0;
  if (version == 0) return nullptr;
  enum { UTCLocal, StdWall, Leap, NTime, NZone, NChar };
  std::array<std::size_t, 6> n{};
  for (auto& v : n) v = r.big(4);
  std::size_t size = 4;
  if (version > 1) {
    // Skip the 32-bit data for the 64-bit data that follows it.
    r.take(n[NTime] * 4 + n[NTime] + n[NZone] * 6 + n[NChar] + n[Leap] * 8 + n[StdWall] +
           n[UTCLocal] + 4 + 16);
    for (auto& v : n) v = r.big(4);
    size = 8;
  }
  if (r.bad) return nullptr;
  Reader times{r.take(n[NTime] * size)};
  std::string_view txZones = r.take(n[NTime]);
  Reader zoneData{r.take(n[NZone] * 6)};
  std::string_view abbrevs = r.take(n[NChar]);
  r.take(n[Leap] * (size + 4));
  r.take(n[StdWall]);
  r.take(n[UTCLocal]);
  if (r.bad || n[NZone] == 0) return nullptr;
  auto z = std::make_unique<Zone>();
  z->name = std::move(name);
  if (r.d.size() > 2 && r.d.front() == '\n' && r.d.back() == '\n') {
    z->extend = std::string(r.d.substr(1, r.d.size() - 2));
  }
  for (std::size_t i = 0; i < n[NZone]; ++i) {
    Zone::Period p;
    p.offset = static_cast<std::int32_t>(static_cast<std::uint32_t>(zoneData.big(4)));
    p.isDST = zoneData.big(1) != 0;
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
  if (z->tx.empty()) z->tx.push_back({kAlpha, 0});
  return z;
}

// Reads a regular file of at most 10 MiB (never a device or a pipe a name might lead to).
std::optional<std::string> readZoneFile(const std::string& path) {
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
    if (got == data.size()) out = std::move(data);
  }
  ::close(fd);
  return out;
}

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
    z = std::make_unique<Zone>();
    z->name = "UTC";
  }
  return z;
}

// Fixed zones without a name are written in the handle itself; the rest are kept in a table
// that only grows, so a handle stays valid for the process's life. Named fixed zones (from
// parsed abbreviations) are capped: past the cap a new one keeps its offset but not its name.
constexpr ZoneId kInlineFixed = 0x80000000u;
constexpr std::int64_t kInlineBias = 1 << 30;
constexpr std::size_t kMaxFromDisk = 4096, kMaxNamedFixed = 4096;

struct Registry {
  std::mutex mu;
  std::vector<std::unique_ptr<const Zone>> zones;
  std::map<std::string, ZoneId, std::less<>> fromDisk;
  std::map<std::pair<std::string, int>, ZoneId> fixed;
};

Registry& registry() {
  static Registry* r = [] {
    auto* reg = new Registry;
    auto utc = std::make_unique<Zone>();
    utc->name = "UTC";
    reg->zones.push_back(std::move(utc));
    reg->zones.push_back(makeLocal());
    return reg;
  }();
  return *r;
}

const Zone* zoneOf(ZoneId id) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  return id < r.zones.size() ? r.zones[id].get() : r.zones[kUtcZone].get();
}

ZoneAt lookupIn(const Zone* z, std::int64_t sec) {
  if (!z || z->periods.empty()) return ZoneAt{"UTC", 0, kAlpha, kOmega, false};
  if (z->tx.empty() || sec < z->tx[0].when) {
    const auto& p = z->periods[firstPeriod(*z)];
    return ZoneAt{p.abbr, p.offset, kAlpha, z->tx.empty() ? kOmega : z->tx[0].when, p.isDST};
  }
  std::int64_t end = kOmega;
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
  std::unique_ptr<Zone> z = loadFrom(std::string(name), kZoneDirs);
  if (!z) return std::nullopt;
  std::lock_guard lock(r.mu);
  if (auto it = r.fromDisk.find(name); it != r.fromDisk.end()) return it->second;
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
  if (zone & kInlineFixed) return {{"", LookupZone(zone, 0).offset, false}};
  return zoneOf(zone)->periods;
}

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
  if ((sum > t.sec) == (dsec > 0)) {
    t.sec = sum;
  } else {
    t.sec = dsec > 0 ? kOmega : -kOmega;  // saturates as the host's does
  }
  return t;
}

std::int64_t SubTimes(const Time& t, const Time& u) {
  std::int64_t d = static_cast<std::int64_t>(
      static_cast<std::uint64_t>(Add(t.sec, -u.sec)) * 1'000'000'000ULL +
      static_cast<std::uint64_t>(static_cast<std::int64_t>(t.nsec) - u.nsec));
  Time back = AddDuration(u, d);
  if (back.sec == t.sec && back.nsec == t.nsec) return d;
  bool before = t.sec < u.sec || (t.sec == u.sec && t.nsec < u.nsec);
  return before ? std::numeric_limits<std::int64_t>::min() : kOmega;
}

Time InZone(Time t, ZoneId zone) {
  t.zone = zone;
  return t;
}

namespace {
// Carries what a field holds past its base into the next larger one.
void norm(std::int64_t& hi, std::int64_t& lo, std::int64_t base) {
  if (lo < 0) {
    std::int64_t n = (-lo - 1) / base + 1;
    hi -= n;
    lo += n * base;
  }
  if (lo >= base) {
    std::int64_t n = lo / base;
    hi += n;
    lo -= n * base;
  }
}
}  // namespace

Time MakeDate(std::int64_t year, int month, std::int64_t day, std::int64_t hour, std::int64_t min,
              std::int64_t sec, std::int64_t nsec, ZoneId zone) {
  std::int64_t m = month - 1;
  norm(year, m, 12);
  norm(sec, nsec, 1'000'000'000);
  norm(min, sec, 60);
  norm(hour, min, 60);
  norm(day, hour, 24);
  std::uint64_t d = DaysSinceEpoch(year);
  d += static_cast<std::uint64_t>(kDaysBefore[static_cast<std::size_t>(m)]);
  if (IsLeap(year) && m + 1 >= 3) d++;
  d += static_cast<std::uint64_t>(day - 1);
  std::uint64_t abs = d * kSecondsPerDay;
  abs += static_cast<std::uint64_t>(hour * 3600 + min * 60 + sec);
  std::int64_t unix = Add(static_cast<std::int64_t>(abs), kAbsoluteToInternal + kInternalToUnix);
  // The zone's offset at the wall time, then again at the instant if that crosses a change.
  ZoneAt z = LookupZone(zone, unix);
  if (z.offset != 0) {
    std::int64_t utc = unix - z.offset;
    if (utc < z.start || utc >= z.end) z = LookupZone(zone, utc);
    unix -= z.offset;
  }
  return TimeFromUnix(unix, nsec, zone);
}

std::optional<Value> TimeMethod(const Time& t, std::string_view name) {
  std::int64_t unix = UnixSeconds(t);
  ZoneAt z = LookupZone(t.zone, unix);
  std::uint64_t abs =
      static_cast<std::uint64_t>(Add(Add(unix, z.offset), kUnixToInternal + kInternalToAbsolute));
  Civil c = AbsDate(abs, true);
  auto whole = [](std::int64_t v) { return std::optional<Value>(Value(v)); };
  std::int64_t daySec = static_cast<std::int64_t>(abs % kSecondsPerDay);
  if (name == "Year") return whole(c.year);
  if (name == "Month")
    return Value(std::string(kLongMonths[static_cast<std::size_t>(c.month - 1)]));
  if (name == "Day") return whole(c.day);
  if (name == "YearDay") return whole(c.yday + 1);
  if (name == "Weekday") {
    return Value(std::string(kLongDays[(abs + 86400ULL) % (7 * 86400ULL) / 86400]));
  }
  if (name == "Hour") return whole(daySec / 3600);
  if (name == "Minute") return whole(daySec % 3600 / 60);
  if (name == "Second") return whole(daySec % 60);
  if (name == "Nanosecond") return whole(t.nsec);
  if (name == "Unix") return whole(unix);
  // The host's products wrap the same way.
  auto scaled = [&](std::int64_t per, std::int64_t div) {
    return whole(Add(static_cast<std::int64_t>(static_cast<std::uint64_t>(unix) *
                                               static_cast<std::uint64_t>(per)),
                     t.nsec / div));
  };
  if (name == "UnixMilli") return scaled(1'000, 1'000'000);
  if (name == "UnixMicro") return scaled(1'000'000, 1'000);
  if (name == "UnixNano") return scaled(1'000'000'000, 1);
  if (name == "IsZero") return Value(t.sec == 0 && t.nsec == 0);
  if (name == "UTC") return Value(InZone(t, kUtcZone));
  if (name == "Local") return Value(InZone(t, kLocalZone));
  if (name == "Location") return Value(ZoneName(t.zone));
  if (name == "String") return Value(FormatTime(t, "2006-01-02 15:04:05.999999999 -0700 MST"));
  return std::nullopt;
}

}  // namespace workload::tmpl
