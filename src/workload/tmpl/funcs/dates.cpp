// Date and time functions, on the engine's clock: the host's layouts, zones and durations.
#include <chrono>
#include <limits>

#include "workload/tmpl/funcs/support.hpp"
#include "workload/tmpl/gotime.hpp"

namespace workload::tmpl::funcs::dates {
namespace {

constexpr std::int64_t kSecond = 1'000'000'000;

Time clockNow(Env& env) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(env.now().time_since_epoch());
  return TimeFromUnix(0, ns.count(), kLocalZone);
}

// Unix seconds as the reference's type switches see them: ints of the template, int64 results
// and (for date, not ago) runes. A number of the data is its float64, and a byte is a uint8:
// neither is among them.
bool isSeconds(const Value& v, bool runes) {
  if (v.kind() != Value::Kind::Int) return false;
  switch (v.host()) {
    case Value::Host::Float64:
    case Value::Host::Uint8:
      return false;
    case Value::Host::Int32:
      return runes;
    default:
      return true;
  }
}

// A time.Time (a zone is held as a time too, but is not one).
bool isTime(const Value& v) {
  return v.kind() == Value::Kind::Time && v.host() != Value::Host::Location;
}

// The time a date argument stands for: a time, or Unix seconds; anything else is now.
Time dateArg(Env& env, const Value& v, bool runes = true) {
  if (isTime(v)) return v.asTime();
  if (isSeconds(v, runes)) return TimeFromUnix(v.asInt(), 0, kLocalZone);
  return clockNow(env);
}

Time timeArg(const Value& v) {
  if (!isTime(v)) wrongType("time.Time", v);
  return v.asTime();
}

Value formatIn(Env& env, const std::string& layout, const Value& date, std::string_view zone) {
  Time t = dateArg(env, date);
  // A named zone may be read from disk (unknown names are, every time): charged as such.
  if (!zone.empty() && zone != "UTC" && zone != "Local") env.step(10);
  // An unknown zone shows the time in UTC, as the reference does.
  t = InZone(t, LoadZone(zone).value_or(kUtcZone));
  env.step(1 + layout.size() / 8);
  return made(env, FormatTime(t, layout));
}

Value fnNow(Env& env, Args) { return Value(clockNow(env)); }
Value fnDate(Env& env, Args a) { return formatIn(env, str(env, a[0]), a[1], "Local"); }
Value fnDateInZone(Env& env, Args a) {
  const std::string& layout = str(env, a[0]);
  return formatIn(env, layout, a[1], str(env, a[2]));
}
Value fnHtmlDate(Env& env, Args a) { return formatIn(env, "2006-01-02", a[0], "Local"); }
Value fnHtmlDateInZone(Env& env, Args a) {
  return formatIn(env, "2006-01-02", a[0], str(env, a[1]));
}

Value fnDateModify(Env& env, Args a) {
  const std::string& d = str(env, a[0]);
  Time t = timeArg(a[1]);
  std::string err;
  auto dur = ParseDuration(d, &err);
  if (!dur) return Value(t);  // an unreadable change leaves the date as it was
  return Value(AddDuration(t, *dur));
}
Value fnMustDateModify(Env& env, Args a) {
  const std::string& d = str(env, a[0]);
  Time t = timeArg(a[1]);
  std::string err;
  auto dur = ParseDuration(d, &err);
  if (!dur) throw FuncError(err);
  return Value(AddDuration(t, *dur));
}

Value fnAgo(Env& env, Args a) {
  Time t = dateArg(env, a[0], false);
  std::int64_t d = RoundDuration(SubTimes(clockNow(env), t), kSecond);
  return Value(DurationString(d));
}

// strconv.ParseInt(s, 10, 64) as the reference uses it: 0 for a malformed text, the nearest
// end of the range for one too large. Digits are read in order, so a number that overflows 64
// unsigned bits before a stray character counts as too large, not as malformed.
std::int64_t parseSeconds(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return 0;
  constexpr std::uint64_t kMax =
      static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  auto farEnd = [neg] {
    return neg ? std::numeric_limits<std::int64_t>::min()
               : std::numeric_limits<std::int64_t>::max();
  };
  std::uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return 0;
    std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    if (n > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return farEnd();
    n = n * 10 + d;
  }
  if (neg) return n > kMax + 1 ? farEnd() : static_cast<std::int64_t>(0 - n);
  return n > kMax ? farEnd() : static_cast<std::int64_t>(n);
}

// An int64 as the reference's type switches see one: not the host's int (numbers written in
// the template, len...) nor a number of the data (float64 there, kept in integer form here).
bool isInt64(const Value& v) {
  return v.kind() == Value::Kind::Int && v.host() == Value::Host::Natural;
}

// Seconds as a duration text ("1h2m3s"). The reference reads texts and int64s only: other
// numbers count as zero.
Value fnDuration(Env& env, Args a) {
  std::int64_t n = 0;
  if (a[0].kind() == Value::Kind::String) n = parseSeconds(str(env, a[0]));
  if (isInt64(a[0])) n = a[0].asInt();
  return Value(DurationString(wrapMul(n, kSecond)));
}

// A duration rounded down to its largest unit ("2h", "3mo", "1y"), from a duration text or
// the time since a date.
Value fnDurationRound(Env& env, Args a) {
  std::int64_t d = 0;
  if (a[0].kind() == Value::Kind::String) {
    std::string err;
    d = ParseDuration(str(env, a[0]), &err).value_or(0);
  } else if (isTime(a[0])) {
    d = SubTimes(clockNow(env), a[0].asTime());
  } else if (isInt64(a[0])) {
    d = a[0].asInt();  // nanoseconds
  }
  std::uint64_t u = static_cast<std::uint64_t>(d);
  if (d < 0) u = 0 - u;
  constexpr std::uint64_t second = kSecond, minute = 60 * second, hour = 60 * minute,
                          day = 24 * hour, month = 30 * day, year = 365 * day;
  struct Unit {
    std::uint64_t size;
    const char* name;
  };
  for (Unit unit : {Unit{year, "y"}, Unit{month, "mo"}, Unit{day, "d"}, Unit{hour, "h"},
                    Unit{minute, "m"}, Unit{second, "s"}}) {
    if (u > unit.size) return Value(std::to_string(u / unit.size) + unit.name);
  }
  return Value("0s");
}

Value fnToDate(Env& env, Args a) {
  const std::string& layout = str(env, a[0]);
  const std::string& text = str(env, a[1]);
  env.step(1 + (layout.size() + text.size()) / 8);
  std::string err;
  // A text that does not parse is the zero time.
  return Value(ParseTime(layout, text, kLocalZone, &err).value_or(Time{}));
}
Value fnMustToDate(Env& env, Args a) {
  const std::string& layout = str(env, a[0]);
  const std::string& text = str(env, a[1]);
  env.step(1 + (layout.size() + text.size()) / 8);
  std::string err;
  auto t = ParseTime(layout, text, kLocalZone, &err);
  if (!t) throw FuncError(err);
  return Value(*t);
}

Value fnUnixEpoch(Env&, Args a) { return Value(std::to_string(UnixSeconds(timeArg(a[0])))); }

}  // namespace
}  // namespace workload::tmpl::funcs::dates

namespace workload::tmpl::funcs {

void AddDatesFuncs(FuncTable& t) {
  using namespace dates;
  AddFuncs(t, {
                  {"now", {0, 0, fnNow}},
                  {"date", {2, 2, fnDate}},
                  {"dateInZone", {3, 3, fnDateInZone}},
                  {"date_in_zone", {3, 3, fnDateInZone}},
                  {"htmlDate", {1, 1, fnHtmlDate}},
                  {"htmlDateInZone", {2, 2, fnHtmlDateInZone}},
                  {"dateModify", {2, 2, fnDateModify}},
                  {"date_modify", {2, 2, fnDateModify}},
                  {"mustDateModify", {2, 2, fnMustDateModify}},
                  {"must_date_modify", {2, 2, fnMustDateModify}},
                  {"ago", {1, 1, fnAgo}},
                  {"duration", {1, 1, fnDuration}},
                  {"durationRound", {1, 1, fnDurationRound}},
                  {"toDate", {2, 2, fnToDate}},
                  {"mustToDate", {2, 2, fnMustToDate}},
                  {"unixEpoch", {1, 1, fnUnixEpoch}},
              });
}

}  // namespace workload::tmpl::funcs
