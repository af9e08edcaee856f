#pragma once
// Time as the template language's host has it: zones read from the system's tz database, its
// layout strings for formatting and parsing ("2006-01-02T15:04:05Z07:00"), its durations.
// Arithmetic wraps and saturates where the host's does, so far dates render as the host's do.
#include <array>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "workload/tmpl/value.hpp"

namespace workload::tmpl {

struct Zone {
  struct Period {
    std::string abbr;
    int offset = 0;  // seconds east of UTC
    bool isDST = false;
  };
  struct Transition {
    std::int64_t when = 0;  // Unix seconds
    std::uint8_t index = 0;
  };
  std::string name;
  std::vector<Period> periods;  // empty: UTC
  std::vector<Transition> tx;
  std::string extend;  // POSIX TZ rule for times past the last transition
};

// The host's calendar arithmetic, shared by the zone and the layout code.
namespace gotime {
constexpr std::int64_t kAlpha = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kOmega = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kSecondsPerDay = 86400;
constexpr std::uint64_t kDaysPer400Years = 365 * 400 + 97;
constexpr std::uint64_t kDaysPer100Years = 365 * 100 + 24;
constexpr std::uint64_t kDaysPer4Years = 365 * 4 + 1;
constexpr std::int64_t kAbsoluteZeroYear = -292277022399LL;
constexpr std::int64_t kAbsoluteToInternal = -9223371966579724800LL;
constexpr std::int64_t kInternalToAbsolute = -kAbsoluteToInternal;
constexpr std::int64_t kUnixToInternal = 62135596800LL;
constexpr std::int64_t kInternalToUnix = -kUnixToInternal;
constexpr std::array<int, 13> kDaysBefore = {0,   31,  59,  90,  120, 151, 181,
                                             212, 243, 273, 304, 334, 365};

inline constexpr std::array<std::string_view, 12> kLongMonths = {
    "January", "February", "March",     "April",   "May",      "June",
    "July",    "August",   "September", "October", "November", "December"};
inline constexpr std::array<std::string_view, 12> kShortMonths = {
    "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
inline constexpr std::array<std::string_view, 7> kLongDays = {
    "Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
inline constexpr std::array<std::string_view, 7> kShortDays = {"Sun", "Mon", "Tue", "Wed",
                                                               "Thu", "Fri", "Sat"};

struct Civil {
  std::int64_t year = 0;
  int month = 0, day = 0, yday = 0;  // yday from 0
};
std::int64_t Add(std::int64_t a, std::int64_t b);  // wraps
bool IsLeap(std::int64_t year);
// Takes the leading decimal digits of s into x; false on overflow past 2^63.
bool LeadingInt(std::string_view& s, std::uint64_t& x);
int DaysIn(int month, std::int64_t year);
// Calendar date of absolute seconds (counted from the host's absolute zero year).
Civil AbsDate(std::uint64_t abs, bool full);
std::uint64_t DaysSinceEpoch(std::int64_t year);
}  // namespace gotime

// Zones are named by handles (Time::zone): UTC, the machine's zone, zones read from the tz
// database (kept for the process's life, as there are only so many files) and fixed offsets.
using ZoneId = std::uint32_t;
inline constexpr ZoneId kUtcZone = 0;
inline constexpr ZoneId kLocalZone = 1;  // TZ, else /etc/localtime, else UTC; read once
// The host's zero Location: no name, and UTC's clock (what a deep copy of a zone is).
inline constexpr ZoneId kZeroLocation = 2;

// A calendar date and clock in `zone`, fields normalised as the host does.
Time MakeDate(std::int64_t year, std::int64_t month, std::int64_t day, std::int64_t hour,
              std::int64_t min, std::int64_t sec, std::int64_t nsec, ZoneId zone);

// What a zone says about one instant.
struct ZoneAt {
  std::string abbr;
  int offset = 0;
  std::int64_t start = 0, end = 0;  // the span of Unix seconds this holds for
  bool isDST = false;
};
ZoneAt LookupZone(ZoneId zone, std::int64_t unixSec);

// An IANA name, "UTC", "" or "Local". Names with "..", a leading slash or a NUL are refused, as
// are files that are not tz data: empty then.
std::optional<ZoneId> LoadZone(std::string_view name);
// A zone of one offset, named `abbr` (which may be empty).
ZoneId FixedZone(std::string abbr, int offset);
std::string ZoneName(ZoneId zone);  // "UTC", "Local", "Europe/Berlin", a fixed zone's name
std::vector<Zone::Period> ZonePeriods(ZoneId zone);

Time TimeFromUnix(std::int64_t sec, std::int64_t nsec, ZoneId zone);
std::int64_t UnixSeconds(const Time& t);
Time AddDuration(Time t, std::int64_t d);
// t - u in nanoseconds, saturated at the ends of the range.
std::int64_t SubTimes(const Time& t, const Time& u);
Time InZone(Time t, ZoneId zone);

// Parses `value` by `layout`; times without a zone are in `zone`. Sets *err on failure.
std::optional<Time> ParseTime(std::string_view layout, std::string_view value, ZoneId zone,
                              std::string* err);

// Durations are signed nanoseconds.
std::optional<std::int64_t> ParseDuration(std::string_view s, std::string* err);
std::string DurationString(std::int64_t d);
std::int64_t RoundDuration(std::int64_t d, std::int64_t m);

}  // namespace workload::tmpl
