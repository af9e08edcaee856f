// The shared argument helpers of the function library.
#include "workload/tmpl/funcs/support.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>

namespace workload::tmpl::funcs {

void AddFuncs(FuncTable& t, std::initializer_list<FuncEntry> entries) {
  for (const auto& [name, def] : entries) {
    if (!t.emplace(name, def).second) {
      std::fprintf(stderr, "template function %.*s defined twice\n", static_cast<int>(name.size()),
                   name.data());
      std::abort();
    }
  }
}

[[noreturn]] void wrongType(const char* want, const Value& got) {
  throw ExecError(fmt::format("wrong type for value; expected {}; got {}", want, TypeName(got)));
}

// A text argument: only texts are accepted, as the host's typed parameters would.
const std::string& str(Env& env, const Value& v) {
  if (v.kind() != Value::Kind::String) wrongType("string", v);
  env.charge(v.asString().size());
  return v.asString();
}

std::int64_t integer(const Value& v) {
  if (v.kind() == Value::Kind::Int) return v.asInt();
  if (v.kind() == Value::Kind::Float && std::trunc(v.asFloat()) == v.asFloat() &&
      std::fabs(v.asFloat()) < 9.2e18) {
    return static_cast<std::int64_t>(v.asFloat());
  }
  wrongType("int", v);
}

bool boolean(const Value& v) {
  if (v.kind() != Value::Kind::Bool) wrongType("bool", v);
  return v.asBool();
}

const std::shared_ptr<Map>& mapArg(const Value& v) {
  if (v.kind() != Value::Kind::Map) wrongType("map[string]interface {}", v);
  return v.asMap();
}

// The text form any value takes where a function wants text of anything.
std::string strval(Env& env, const Value& v) {
  if (v.kind() == Value::Kind::String) {
    env.charge(v.asString().size());
    return v.asString();
  }
  std::string s = FormatValue(v, env);
  env.charge(s.size());
  return s;
}

namespace {

// Underscores as digit separators the way the host's number syntax allows them: only between
// digits, or between a base prefix and a digit.
bool underscoresOk(std::string_view s) {
  char saw = '^';
  std::size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0') {
    char p = static_cast<char>(s[1] | 0x20);
    if (p == 'b' || p == 'o' || p == 'x') {
      i = 2;
      saw = '0';
      hex = p == 'x';
    }
  }
  for (; i < s.size(); ++i) {
    char c = s[i];
    char l = static_cast<char>(c | 0x20);
    if ((c >= '0' && c <= '9') || (hex && l >= 'a' && l <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// "12.00" -> "12": a whole number written with a zero fraction. "1." and ".0" stay as they are
// (and then fail to parse), as the conversion library of the reference leaves them.
std::string_view trimZeroFraction(std::string_view s) {
  bool zero = false;
  for (std::size_t i = s.size(); i > 0; --i) {
    char c = s[i - 1];
    if (c == '.') {
      if (zero) return s.substr(0, i - 1);
    } else if (c == '0') {
      zero = true;
    } else {
      return s;
    }
  }
  return s;
}

// The host's float-to-int64 conversion on x86-64: out of range and NaN give the minimum.
std::int64_t truncToInt64(double d) {
  if (!(d > -9223372036854775808.0 - 1024 && d < 9223372036854775808.0)) return INT64_MIN;
  if (d <= -9223372036854775808.0) return INT64_MIN;
  return static_cast<std::int64_t>(d);
}

}  // namespace

std::optional<std::int64_t> parseIntGo(std::string_view s, int base) {
  std::string_view t = s;
  bool neg = false;
  if (!t.empty() && (t[0] == '-' || t[0] == '+')) {
    neg = t[0] == '-';
    t.remove_prefix(1);
  }
  bool base0 = base == 0;
  if (base0) {
    base = 10;
    if (!t.empty() && t[0] == '0') {
      char p = t.size() >= 3 ? static_cast<char>(t[1] | 0x20) : 0;
      if (p == 'x' || p == 'b' || p == 'o') {
        base = p == 'x' ? 16 : p == 'b' ? 2 : 8;
        t.remove_prefix(2);
      } else {
        base = 8;
        t.remove_prefix(1);
        if (t.empty()) return 0;
      }
    }
    if (!underscoresOk(s)) return std::nullopt;
  }
  if (t.empty()) return std::nullopt;
  std::uint64_t n = 0;
  const std::uint64_t limit = neg ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
  for (char c : t) {
    if (c == '_' && base0) continue;
    int d;
    char l = static_cast<char>(c | 0x20);
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (l >= 'a' && l <= 'z') {
      d = l - 'a' + 10;
    } else {
      return std::nullopt;
    }
    if (d >= base) return std::nullopt;
    if (n > (limit - static_cast<std::uint64_t>(d)) / static_cast<std::uint64_t>(base)) {
      return std::nullopt;
    }
    n = n * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(d);
  }
  return neg ? static_cast<std::int64_t>(0 - n) : static_cast<std::int64_t>(n);
}

std::optional<double> parseFloatGo(std::string_view s) {
  std::string_view t = s;
  bool neg = false;
  bool sign = false;
  if (!t.empty() && (t[0] == '-' || t[0] == '+')) {
    neg = t[0] == '-';
    sign = true;
    t.remove_prefix(1);
  }
  auto lowerIs = [](std::string_view x, std::string_view word) {
    if (x.size() != word.size()) return false;
    for (std::size_t i = 0; i < x.size(); ++i) {
      if (static_cast<char>(x[i] | 0x20) != word[i]) return false;
    }
    return true;
  };
  if (lowerIs(t, "inf") || lowerIs(t, "infinity")) {
    return neg ? -HUGE_VAL : HUGE_VAL;
  }
  if (!sign && lowerIs(t, "nan")) return std::nan("");
  // The host's float syntax: decimal digits with an optional point and exponent, or a hex
  // mantissa with a required binary exponent; underscores between digits.
  bool hex = t.size() > 2 && t[0] == '0' && (t[1] | 0x20) == 'x';
  std::size_t i = hex ? 2 : 0;
  bool digits = false, dot = false;
  for (; i < t.size(); ++i) {
    char c = t[i];
    char l = static_cast<char>(c | 0x20);
    if ((c >= '0' && c <= '9') || (hex && l >= 'a' && l <= 'f')) {
      digits = true;
    } else if (c == '_') {
    } else if (c == '.' && !dot) {
      dot = true;
    } else {
      break;
    }
  }
  if (!digits) return std::nullopt;
  if (i < t.size()) {
    char l = static_cast<char>(t[i] | 0x20);
    if (l != (hex ? 'p' : 'e')) return std::nullopt;
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    bool expDigits = false;
    for (; i < t.size(); ++i) {
      if (t[i] >= '0' && t[i] <= '9') {
        expDigits = true;
      } else if (t[i] != '_') {
        return std::nullopt;
      }
    }
    if (!expDigits) return std::nullopt;
  } else if (hex) {
    return std::nullopt;
  }
  if (s.find('_') != std::string_view::npos && !underscoresOk(s)) return std::nullopt;
  std::string clean;
  clean.reserve(s.size());
  for (char c : s) {
    if (c != '_') clean += c;
  }
  errno = 0;
  char* end = nullptr;
  double d = std::strtod(clean.c_str(), &end);
  if (end != clean.c_str() + clean.size()) return std::nullopt;
  if (std::isinf(d)) return std::nullopt;  // out of range
  return d;
}

// Loose integer conversion: numbers truncate, texts parse (0 when they do not), bools are 0/1.
std::int64_t toInt64(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Int:
      return v.asInt();
    case Value::Kind::Float:
      return truncToInt64(v.asFloat());
    case Value::Kind::Bool:
      return v.asBool() ? 1 : 0;
    case Value::Kind::String:
      return parseIntGo(trimZeroFraction(v.asString()), 0).value_or(0);
    default:
      return 0;
  }
}

double toFloat64(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Int:
      return static_cast<double>(v.asInt());
    case Value::Kind::Float:
      return v.asFloat();
    case Value::Kind::Bool:
      return v.asBool() ? 1 : 0;
    case Value::Kind::String:
      return parseFloatGo(v.asString()).value_or(0);
    default:
      return 0;
  }
}

bool isEmpty(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Time:
      return false;
    default:
      return !IsTrue(v);
  }
}

bool deepEqual(Env& env, const Value& a, const Value& b, int depth) {
  env.step();
  if (depth > env.limits().maxValueDepth) {
    throw ExecError(fmt::format("value nested deeper than {} levels", env.limits().maxValueDepth));
  }
  if (a.isNil() && b.isNil()) return true;
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Value::Kind::Bool:
      return a.asBool() == b.asBool();
    case Value::Kind::Int:
      return a.asInt() == b.asInt();
    case Value::Kind::Float:
      return a.asFloat() == b.asFloat();
    case Value::Kind::String:
      return a.asString() == b.asString();
    case Value::Kind::Time:
      return a.asTime().unixNanos == b.asTime().unixNanos;
    case Value::Kind::List: {
      const auto &x = *a.asList(), &y = *b.asList();
      if (x.size() != y.size()) return false;
      for (std::size_t i = 0; i < x.size(); ++i) {
        if (!deepEqual(env, x[i], y[i], depth + 1)) return false;
      }
      return true;
    }
    case Value::Kind::Map: {
      const auto &x = *a.asMap(), &y = *b.asMap();
      if (x.size() != y.size()) return false;
      for (auto i = x.begin(), j = y.begin(); i != x.end(); ++i, ++j) {
        if (i->first != j->first || !deepEqual(env, i->second, j->second, depth + 1)) return false;
      }
      return true;
    }
    default:
      return true;
  }
}

std::shared_ptr<List> listArg(const Value& v, const char* fn) {
  if (v.kind() == Value::Kind::List) return v.asList();
  throw FuncError(fmt::format("cannot {} on type {}", fn, TypeName(v)));
}

Basic basic(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Bool:
      return Basic::Bool;
    case Value::Kind::Int:
      return Basic::Int;
    case Value::Kind::Float:
      return Basic::Float;
    case Value::Kind::String:
      return Basic::String;
    case Value::Kind::Missing:
    case Value::Kind::Null:
      return Basic::Nil;
    default:
      return Basic::Other;
  }
}

bool equalBasic(const Value& a, const Value& b) {
  Basic ka = basic(a), kb = basic(b);
  if (ka == Basic::Nil || kb == Basic::Nil) return ka == kb;
  bool numA = ka == Basic::Int || ka == Basic::Float;
  bool numB = kb == Basic::Int || kb == Basic::Float;
  if (numA && numB) {
    // Whole numbers compare across int and float.
    if (ka == Basic::Int && kb == Basic::Int) return a.asInt() == b.asInt();
    return toFloat64(a) == toFloat64(b);
  }
  if (ka != kb) throw FuncError("incompatible types for comparison");
  if (ka == Basic::Other) throw FuncError("non-comparable type");
  if (ka == Basic::Bool) return a.asBool() == b.asBool();
  return a.asString() == b.asString();
}

bool lessBasic(const Value& a, const Value& b) {
  Basic ka = basic(a), kb = basic(b);
  bool numA = ka == Basic::Int || ka == Basic::Float;
  bool numB = kb == Basic::Int || kb == Basic::Float;
  if (numA && numB) {
    if (ka == Basic::Int && kb == Basic::Int) return a.asInt() < b.asInt();
    return toFloat64(a) < toFloat64(b);
  }
  if (ka != kb) throw FuncError("incompatible types for comparison");
  if (ka != Basic::String) throw FuncError("invalid type for comparison");
  return a.asString() < b.asString();
}

Value made(Env& env, std::string s) {
  env.charge(s.size());
  return Value(std::move(s));
}

Value TextList(Env& env, std::vector<std::string> items) {
  auto l = env.newList();
  l->reserve(items.size());
  for (auto& s : items) {
    env.charge(s.size() + 1);
    l->push_back(Value(std::move(s)));
  }
  return Value(l);
}

Value TextMap(Env& env, std::vector<std::pair<std::string, std::string>> entries) {
  auto m = env.newMap();
  for (auto& [k, v] : entries) {
    env.charge(k.size() + v.size() + 1);
    m->insert_or_assign(std::move(k), Value(std::move(v)));
  }
  return Value(m);
}

Value IntList(Env& env, const std::vector<std::int64_t>& items) {
  auto l = env.newList();
  l->reserve(items.size());
  for (auto n : items) {
    env.charge(8);
    l->push_back(Value(n));
  }
  return Value(l);
}

Value GoInt(std::int64_t n) { return Value(n); }

std::int64_t wrapAdd(std::int64_t x, std::int64_t y) {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(x) + static_cast<std::uint64_t>(y));
}
std::int64_t wrapMul(std::int64_t x, std::int64_t y) {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(x) * static_cast<std::uint64_t>(y));
}

}  // namespace workload::tmpl::funcs
