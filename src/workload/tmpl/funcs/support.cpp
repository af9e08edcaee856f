// The shared argument helpers of the function library.
#include "workload/tmpl/funcs/support.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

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

// Loose integer conversion: numbers truncate, texts parse (0 when they do not), bools are 0/1.
std::int64_t toInt64(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Int:
      return v.asInt();
    case Value::Kind::Float: {
      double d = v.asFloat();
      if (!std::isfinite(d) || std::fabs(d) >= 9.2e18) return 0;
      return static_cast<std::int64_t>(d);
    }
    case Value::Kind::Bool:
      return v.asBool() ? 1 : 0;
    case Value::Kind::String: {
      std::string s = v.asString();
      // "12.0" counts as 12.
      if (auto dot = s.find('.');
          dot != std::string::npos && s.find_first_not_of('0', dot + 1) == std::string::npos) {
        s.resize(dot);
      }
      std::string_view t = s;
      bool neg = false;
      if (!t.empty() && (t[0] == '-' || t[0] == '+')) {
        neg = t[0] == '-';
        t.remove_prefix(1);
      }
      int base = 10;
      if (t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) {
        base = 16;
        t.remove_prefix(2);
      } else if (t.size() > 2 && t[0] == '0' && (t[1] == 'b' || t[1] == 'B')) {
        base = 2;
        t.remove_prefix(2);
      } else if (t.size() > 2 && t[0] == '0' && (t[1] == 'o' || t[1] == 'O')) {
        base = 8;
        t.remove_prefix(2);
      } else if (t.size() > 1 && t[0] == '0') {
        base = 8;
      }
      std::int64_t n = 0;
      auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), n, base);
      if (t.empty() || ec != std::errc() || p != t.data() + t.size()) return 0;
      return neg ? -n : n;
    }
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
    case Value::Kind::String: {
      const std::string& s = v.asString();
      char* end = nullptr;
      double d = std::strtod(s.c_str(), &end);
      if (s.empty() || end != s.c_str() + s.size()) return 0;
      return d;
    }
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
  return Value(l).withHost(Value::Host::Strings);
}

Value TextMap(Env& env, std::vector<std::pair<std::string, std::string>> entries) {
  auto m = env.newMap();
  for (auto& [k, v] : entries) {
    env.charge(k.size() + v.size() + 1);
    m->insert_or_assign(std::move(k), Value(std::move(v)));
  }
  return Value(m).withHost(Value::Host::StringMap);
}

Value IntList(Env& env, const std::vector<std::int64_t>& items) {
  auto l = env.newList();
  l->reserve(items.size());
  for (auto n : items) {
    env.charge(8);
    l->push_back(Value(n).withHost(Value::Host::GoInt));
  }
  return Value(l).withHost(Value::Host::Ints);
}

Value GoInt(std::int64_t n) { return Value(n).withHost(Value::Host::GoInt); }

std::int64_t wrapAdd(std::int64_t x, std::int64_t y) {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(x) + static_cast<std::uint64_t>(y));
}
std::int64_t wrapMul(std::int64_t x, std::int64_t y) {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(x) * static_cast<std::uint64_t>(y));
}

}  // namespace workload::tmpl::funcs
