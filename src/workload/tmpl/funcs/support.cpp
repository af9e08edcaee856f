// The shared argument helpers of the function library.
#include "workload/tmpl/funcs/support.hpp"

#include <fmt/format.h>
#include <unicode/uchar.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <optional>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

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
  // The host's int only: an int64 result, a byte or a JSON number (float64) is of another type.
  if (v.kind() == Value::Kind::Int) {
    if (v.host() != Value::Host::GoInt) wrongType("int", v);
    return v.asInt();
  }
  if (v.kind() == Value::Kind::Float && v.host() == Value::Host::FloatConstant &&
      std::trunc(v.asFloat()) == v.asFloat() &&
      std::fabs(v.asFloat()) < 9.2e18) {
    return static_cast<std::int64_t>(v.asFloat());
  }
  wrongType("int", v);
}

bool boolean(const Value& v) {
  if (v.kind() != Value::Kind::Bool) wrongType("bool", v);
  return v.asBool();
}

Map* mapArg(const Value& v) {
  if (v.isMissing() || v.host() == Value::Host::UntypedNil) return nullptr;
  if (v.kind() == Value::Kind::Null) {
    throw ExecError("wrong type for value; expected map[string]interface {}; got interface {}");
  }
  if (v.kind() != Value::Kind::Map || v.host() != Value::Host::Natural) {
    wrongType("map[string]interface {}", v);
  }
  return v.asMap().get();
}

// The text form any value takes where a function wants text of anything.
std::string strval(Env& env, const Value& v) {
  if (v.kind() == Value::Kind::String) {
    env.charge(v.asString().size());
    return v.asString();
  }
  if (v.host() == Value::Host::Bytes) {
    std::string s = BytesText(v);
    env.charge(s.size());
    return s;
  }
  std::string s = FormatValue(v, env);
  env.charge(s.size());
  return s;
}

namespace {

// Underscores may only separate digits (or follow a base prefix), as in the host's literals.
bool underscoresOk(std::string_view s) {
  char saw = '^';
  std::size_t i = 0;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0') {
    char b = static_cast<char>(s[1] | 0x20);
    if (b == 'b' || b == 'o' || b == 'x') {
      i = 2;
      saw = '0';
      hex = b == 'x';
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

// "12.00" reads as "12": trailing zeros of a fraction and then the point go.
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

// A whole number in the host's literal syntax (sign, 0x/0o/0b/0 prefixes, underscores), or
// nothing when the text is not one or does not fit in 64 bits.
std::optional<std::int64_t> parseGoInt(std::string_view t) {
  if (t.empty() || !underscoresOk(t)) return std::nullopt;
  std::string digits;
  for (char c : t) {
    if (c != '_') digits += c;
  }
  std::string_view d = digits;
  bool neg = false;
  if (d[0] == '-' || d[0] == '+') {
    neg = d[0] == '-';
    d.remove_prefix(1);
  }
  int base = 10;
  if (d.size() >= 2 && d[0] == '0') {
    char b = static_cast<char>(d[1] | 0x20);
    if (b == 'x' || b == 'o' || b == 'b') {
      base = b == 'x' ? 16 : b == 'o' ? 8 : 2;
      d.remove_prefix(2);
    } else {
      base = 8;
      d.remove_prefix(1);
    }
  }
  if (d.empty() || d[0] == '+' || d[0] == '-') return std::nullopt;
  std::uint64_t u = 0;
  auto [p, ec] = std::from_chars(d.data(), d.data() + d.size(), u, base);
  if (ec != std::errc() || p != d.data() + d.size()) return std::nullopt;
  if (neg) {
    if (u > static_cast<std::uint64_t>(INT64_MAX) + 1) return std::nullopt;
    return static_cast<std::int64_t>(0 - u);
  }
  if (u > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
  return static_cast<std::int64_t>(u);
}

// A float64 truncated to an integer as the host's amd64 conversion does: values out of range
// (and NaN) become the smallest int64.
std::int64_t truncFloat(double d) {
  if (!(d > -9223372036854775808.0 && d < 9223372036854775808.0)) return INT64_MIN;
  return static_cast<std::int64_t>(d);
}

}  // namespace

// Loose integer conversion: numbers truncate, texts parse (0 when they do not), bools are 0/1.
std::int64_t toInt64(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Int:
      return v.asInt();
    case Value::Kind::Float:
      return truncFloat(v.asFloat());
    case Value::Kind::Bool:
      return v.asBool() ? 1 : 0;
    case Value::Kind::String:
      return parseGoInt(trimZeroFraction(v.asString())).value_or(0);
    default:
      return 0;
  }
}

double toFloat64(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Int:
      if (v.host() == Value::Host::Uint64) {
        return static_cast<double>(static_cast<std::uint64_t>(v.asInt()));
      }
      return static_cast<double>(v.asInt());
    case Value::Kind::Float:
      return v.asFloat();
    case Value::Kind::Bool:
      return v.asBool() ? 1 : 0;
    case Value::Kind::String:
      return parseGoFloat(v.asString()).value_or(0);
    default:
      return 0;
  }
}

std::optional<double> parseGoFloat(std::string_view t) {
  // strtod is close to the host's parser; the differences are screened first: no leading
  // space, underscores between digits only, hex mantissas need a 'p' exponent, NaN unsigned.
  if (t.empty() || std::isspace(static_cast<unsigned char>(t[0]))) return std::nullopt;
  if (t.find('_') != std::string_view::npos && !underscoresOk(t)) return std::nullopt;
  std::string s;
  for (char c : t) {
    if (c != '_') s += c;
  }
  std::string_view body = s;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) body.remove_prefix(1);
  bool hex = body.size() >= 2 && body[0] == '0' && (body[1] | 0x20) == 'x';
  if (hex && body.find_first_of("pP") == std::string_view::npos) return std::nullopt;
  if (!body.empty() && (body[0] | 0x20) == 'n' && body.size() != s.size()) return std::nullopt;
  if (s.find('(') != std::string::npos) return std::nullopt;  // "nan(...)"
  errno = 0;
  char* end = nullptr;
  double d = std::strtod(s.c_str(), &end);
  if (end != s.c_str() + s.size()) return std::nullopt;
  if (errno == ERANGE && std::isinf(d)) return std::nullopt;
  return d;
}

bool isEmpty(const Value& v) {
  switch (v.host()) {
    case Value::Host::SemverVersion:
    case Value::Host::SemverValue:
    case Value::Host::Certificate:
      return false;  // a pointer or a struct: never empty
    default:
      break;
  }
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
  if (a.isNil() || b.isNil()) return a.isNil() && b.isNil();
  // Values of different host types are never equal (int 1 is not int64 1 nor float64 1).
  if ((a.host() != b.host() || a.kind() != b.kind()) && TypeName(a) != TypeName(b)) return false;
  if (a.isNumber() && b.isNumber()) {
    if (a.kind() == Value::Kind::Int && b.kind() == Value::Kind::Int) return a.asInt() == b.asInt();
    return toFloat64(a) == toFloat64(b);
  }
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Value::Kind::Bool:
      return a.asBool() == b.asBool();
    case Value::Kind::String:
      return a.asString() == b.asString();
    case Value::Kind::Time:
      // The host compares the instant and the zone it is shown in.
      return a.asTime().sec == b.asTime().sec && a.asTime().nsec == b.asTime().nsec &&
             a.asTime().zone == b.asTime().zone;
    case Value::Kind::List: {
      // A nil list equals only a nil list, not an empty one.
      auto nil = [](const Value& v) {
        return v.host() == Value::Host::NilList || v.host() == Value::Host::NilStrings;
      };
      if (nil(a) != nil(b)) return false;
      const auto &x = *a.asList(), &y = *b.asList();
      if (&x == &y) return true;
      if (x.size() != y.size()) return false;
      for (std::size_t i = 0; i < x.size(); ++i) {
        if (!deepEqual(env, x[i], y[i], depth + 1)) return false;
      }
      return true;
    }
    case Value::Kind::Map: {
      const auto &x = *a.asMap(), &y = *b.asMap();
      if (&x == &y) return true;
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
      // A JSON number is the host's float64 even when it is kept in integer form.
      return v.host() == Value::Host::Float64 ? Basic::Float : Basic::Int;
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

// As the language's eq compares two values: the same basic kind (int with int of any size, float
// with float, ...), nil equal only to nil, and neither lists nor maps comparable.
bool equalBasic(Env& env, const Value& a, const Value& b) {
  Basic ka = basic(a), kb = basic(b);
  auto nilList = [](const Value& v) {
    return v.host() == Value::Host::NilList || v.host() == Value::Host::NilStrings;
  };
  if (ka != kb) {
    // nil against a list, map or time: equal only to a nil list.
    if (ka == Basic::Nil || kb == Basic::Nil) return nilList(a) || nilList(b);
    throw FuncError("incompatible types for comparison");
  }
  switch (ka) {
    case Basic::Nil:
      return true;
    case Basic::Bool:
      return a.asBool() == b.asBool();
    case Basic::Int:
      return a.asInt() == b.asInt();
    case Basic::Float:
      return toFloat64(a) == toFloat64(b);
    case Basic::String:
      return a.asString() == b.asString();
    case Basic::Other:
      break;
  }
  if (nilList(a) || nilList(b)) {
    if (KindName(a) == KindName(b)) return nilList(a) && nilList(b);
  }
  if (KindName(a) != KindName(b)) {
    throw FuncError(fmt::format("non-comparable types {}: {}, {}", KindName(a), TypeName(a),
                                TypeName(b)));
  }
  if (a.kind() == Value::Kind::Time) return deepEqual(env, a, b);  // a time compares as a whole
  if (a.host() == Value::Host::SemverVersion && b.host() == a.host()) {
    return a.asMap() == b.asMap();  // pointers: the same version object
  }
  if (a.host() == Value::Host::SemverValue && b.host() == a.host()) {
    return deepEqual(env, a, b);  // versions themselves: equal when every field is
  }
  throw FuncError(fmt::format("non-comparable type {}", TypeName(b)));
}

bool lessBasic(const Value& a, const Value& b) {
  Basic ka = basic(a), kb = basic(b);
  if (ka == Basic::Nil || ka == Basic::Other || kb == Basic::Nil || kb == Basic::Other) {
    throw FuncError("invalid type for comparison");
  }
  if (ka != kb) throw FuncError("incompatible types for comparison");
  switch (ka) {
    case Basic::Int:
      return a.asInt() < b.asInt();
    case Basic::Float:
      return toFloat64(a) < toFloat64(b);
    case Basic::String:
      return a.asString() < b.asString();
    default:
      throw FuncError("invalid type for comparison");
  }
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

// ---- strings: text as the host language sees it ----
namespace text {

Rune decodeRune(std::string_view s, std::size_t i) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  auto cont = [&](std::size_t k) { return i + k < s.size() && (b(k) & 0xC0) == 0x80; };
  unsigned char c = b(0);
  if (c < 0x80) return {c, 1};
  if (c >= 0xC2 && c <= 0xDF) {
    if (cont(1)) return {static_cast<char32_t>(((c & 0x1F) << 6) | (b(1) & 0x3F)), 2};
  } else if (c >= 0xE0 && c <= 0xEF) {
    if (cont(1) && cont(2)) {
      char32_t r = ((c & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
      if (r >= 0x800 && (r < 0xD800 || r > 0xDFFF)) return {r, 3};
    }
  } else if (c >= 0xF0 && c <= 0xF4) {
    if (cont(1) && cont(2) && cont(3)) {
      char32_t r =
          ((c & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
      if (r >= 0x10000 && r <= 0x10FFFF) return {r, 4};
    }
  }
  return {kRuneError, 1};
}

Rune decodeLastRune(std::string_view s, std::size_t end) {
  // A sequence is at most four bytes: find its start, then check it decodes to exactly the rest.
  std::size_t lim = end >= 4 ? end - 4 : 0;
  std::size_t start = end - 1;
  while (start > lim && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
  Rune d = decodeRune(s.substr(0, end), start);
  if (start + d.size != end) return {kRuneError, 1};
  return d;
}

std::vector<char32_t> runes(std::string_view s) {
  std::vector<char32_t> out;
  for (std::size_t i = 0; i < s.size();) {
    Rune d = decodeRune(s, i);
    out.push_back(d.r);
    i += d.size;
  }
  return out;
}

std::string fromRunes(const std::vector<char32_t>& rs) {
  std::string out;
  out.reserve(rs.size());
  for (char32_t r : rs) appendUtf8(out, static_cast<std::uint32_t>(r));
  return out;
}

namespace {
int category(char32_t r) { return u_charType(static_cast<UChar32>(r)); }
}  // namespace

bool isSpace(char32_t r) {
  if (r <= 0xFF) {
    return r == ' ' || (r >= '\t' && r <= '\r') || r == 0x85 || r == 0xA0;
  }
  return u_hasBinaryProperty(static_cast<UChar32>(r), UCHAR_WHITE_SPACE) != 0;
}
bool isUpper(char32_t r) { return category(r) == U_UPPERCASE_LETTER; }
bool isLower(char32_t r) { return category(r) == U_LOWERCASE_LETTER; }
bool isTitle(char32_t r) { return category(r) == U_TITLECASE_LETTER; }
bool isLetter(char32_t r) {
  switch (category(r)) {
    case U_UPPERCASE_LETTER:
    case U_LOWERCASE_LETTER:
    case U_TITLECASE_LETTER:
    case U_MODIFIER_LETTER:
    case U_OTHER_LETTER:
      return true;
    default:
      return false;
  }
}
bool isDigit(char32_t r) { return category(r) == U_DECIMAL_DIGIT_NUMBER; }
bool isNumber(char32_t r) {
  int c = category(r);
  return c == U_DECIMAL_DIGIT_NUMBER || c == U_LETTER_NUMBER || c == U_OTHER_NUMBER;
}
bool isPunct(char32_t r) {
  switch (category(r)) {
    case U_CONNECTOR_PUNCTUATION:
    case U_DASH_PUNCTUATION:
    case U_START_PUNCTUATION:
    case U_END_PUNCTUATION:
    case U_INITIAL_PUNCTUATION:
    case U_FINAL_PUNCTUATION:
    case U_OTHER_PUNCTUATION:
      return true;
    default:
      return false;
  }
}
char32_t toUpper(char32_t r) { return static_cast<char32_t>(u_toupper(static_cast<UChar32>(r))); }
char32_t toLower(char32_t r) { return static_cast<char32_t>(u_tolower(static_cast<UChar32>(r))); }
char32_t toTitle(char32_t r) { return static_cast<char32_t>(u_totitle(static_cast<UChar32>(r))); }

void chargeProduct(Env& env, std::uint64_t a, std::uint64_t b) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::size_t>::max() / 4;
  if (a != 0 && b > kMax / a) {
    env.charge(env.limits().maxValueBytes + 1);
    return;
  }
  env.charge(static_cast<std::size_t>(a * b));
}

}  // namespace text

}  // namespace workload::tmpl::funcs
