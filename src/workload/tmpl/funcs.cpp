// The function library: the language's built-ins and the generic functions manifest templates
// commonly use.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <unordered_map>

#include <fmt/format.h>
#include <openssl/sha.h>
#include <re2/re2.h>

#include "core/strings.hpp"
#include "workload/tmpl/internal.hpp"

namespace workload::tmpl {
namespace {

using Args = std::span<const Value>;

// Raises ExecError with the wanted and the actual type name. Because it is noreturn, integer() can
// end with a call to it and needs no return after that.
[[noreturn]] void wrongType(const char* want, const Value& got) {
  throw ExecError(fmt::format("wrong type for value; expected {}; got {}", want, TypeName(got)));
}

// A text argument: only texts are accepted, as the host's typed parameters would.
const std::string& str(Env& env, const Value& v) {
  // No conversion happens here, so the int 5 is rejected; functions that accept anything go
  // through strval instead. The result is a reference into v, so it may be used only while v
  // lives, and each call charges the text's full size to env.
  if (v.kind() != Value::Kind::String) wrongType("string", v);
  env.charge(v.asString().size());
  return v.asString();
}

// Strict whole-number argument, for counts and positions. A float passes only when it has no
// fraction, so 3.0 gives 3 and 3.5 is a type error. Texts and bools are refused, unlike in
// toInt64.
std::int64_t integer(const Value& v) {
  if (v.kind() == Value::Kind::Int) return v.asInt();
  // NaN fails the trunc comparison because it never equals itself, and infinity fails the size
  // test. The bound lies just under 2^63 (about 9.223e18), so the cast below stays within int64
  // range; casting a larger double would be undefined.
  if (v.kind() == Value::Kind::Float && std::trunc(v.asFloat()) == v.asFloat() &&
      std::fabs(v.asFloat()) < 9.2e18) {
    return static_cast<std::int64_t>(v.asFloat());
  }
  wrongType("int", v);
}

// Strict bool argument: unlike the IsTrue test used by and, or and not, a non-empty text or a
// non-zero number does not count as true here.
bool boolean(const Value& v) {
  if (v.kind() != Value::Kind::Bool) wrongType("bool", v);
  return v.asBool();
}

// Returns the shared pointer held by v and not a copy of the map, so what fnSet and fnUnset do
// through it changes the caller's map.
const std::shared_ptr<Map>& mapArg(const Value& v) {
  if (v.kind() != Value::Kind::Map) wrongType("map[string]interface {}", v);
  return v.asMap();
}

// The text form any value takes where a function wants text of anything.
std::string strval(Env& env, const Value& v) {
  // A text is returned unchanged and charged once; any other kind is first rendered by FormatValue
  // and charged by the size of the result.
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
    case Value::Kind::Int: return v.asInt();
    case Value::Kind::Float: {
      double d = v.asFloat();
      // NaN, infinities and values too large for int64 become 0, as casting them would be
      // undefined. Other floats are cut towards zero, so 2.9 gives 2 and -2.9 gives -2.
      if (!std::isfinite(d) || std::fabs(d) >= 9.2e18) return 0;
      return static_cast<std::int64_t>(d);
    }
    case Value::Kind::Bool: return v.asBool() ? 1 : 0;
    case Value::Kind::String: {
      std::string s = v.asString();
      // "12.0" counts as 12.
      if (auto dot = s.find('.'); dot != std::string::npos &&
                                  s.find_first_not_of('0', dot + 1) == std::string::npos) {
        // Only a fraction made of nothing but zeros is dropped. "12.5" keeps its dot, fails the
        // full-length check below and gives 0, although the float 12.5 gives 12.
        s.resize(dot);
      }
      std::string_view t = s;
      bool neg = false;
      // The sign comes off before the base prefix is looked for, so that "-0x1A" is read as hex 1A
      // and negated to -26.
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
        // A bare leading zero means octal, and the zero can stay since it adds nothing. "010"
        // gives 8, while "08" gives 0 because 8 is not an octal digit. A lone "0" is too short for
        // this branch and is read as decimal.
        base = 8;
      }
      std::int64_t n = 0;
      auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), n, base);
      // The whole text must be consumed: from_chars would accept the 12 of "12ab", but the
      // leftover letters turn the result into 0. Values out of range also give 0.
      if (t.empty() || ec != std::errc() || p != t.data() + t.size()) return 0;
      return neg ? -n : n;
    }
    default: return 0;
  }
}

// Loose float conversion, the counterpart of toInt64: bools are 1 or 0, and nil, lists, maps and
// times give 0.
double toFloat64(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Int: return static_cast<double>(v.asInt());
    case Value::Kind::Float: return v.asFloat();
    case Value::Kind::Bool: return v.asBool() ? 1 : 0;
    case Value::Kind::String: {
      const std::string& s = v.asString();
      char* end = nullptr;
      double d = std::strtod(s.c_str(), &end);
      // strtod stops at the first character it cannot use, so end must reach the end of the text.
      // "1.5" gives 1.5, while "1.5x" and the empty text give 0.
      if (s.empty() || end != s.c_str() + s.size()) return 0;
      return d;
    }
    default: return 0;
  }
}

// Emptiness as default, empty and coalesce see it: the opposite of IsTrue, except that a time is
// never empty.
bool isEmpty(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Time: return false;
    default: return !IsTrue(v);
  }
}

// Structural equality for uniq and has. It is stricter than equalBasic: kinds must match, so the
// int 1 and the float 1.0 differ here though eq calls them equal. Mismatched kinds give false and
// not an error. Each value visited costs one step.
bool deepEqual(Env& env, const Value& a, const Value& b, int depth = 0) {
  env.step();
  // Bounds the recursion, so that very deep nesting ends in an ExecError before it can exhaust the
  // stack.
  if (depth > env.limits().maxValueDepth) {
    throw ExecError(fmt::format("value nested deeper than {} levels", env.limits().maxValueDepth));
  }
  // Missing and Null are separate kinds but count as equal, so this test has to come before the
  // comparison of kinds.
  if (a.isNil() && b.isNil()) return true;
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Value::Kind::Bool: return a.asBool() == b.asBool();
    case Value::Kind::Int: return a.asInt() == b.asInt();
    case Value::Kind::Float: return a.asFloat() == b.asFloat();
    case Value::Kind::String: return a.asString() == b.asString();
    case Value::Kind::Time: return a.asTime().unixNanos == b.asTime().unixNanos;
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
      // Both maps are walked in lockstep, which relies on equal maps listing their keys in the
      // same order. The size check above keeps j from running past the end of y.
      for (auto i = x.begin(), j = y.begin(); i != x.end(); ++i, ++j) {
        if (i->first != j->first || !deepEqual(env, i->second, j->second, depth + 1)) return false;
      }
      return true;
    }
    default: return true;
  }
}

// Requires a list; nil is refused too, so callers that accept nil test for it first. The fn text
// only completes the message, as in "cannot push on type ...".
std::shared_ptr<List> listArg(const Value& v, const char* fn) {
  if (v.kind() == Value::Kind::List) return v.asList();
  throw FuncError(fmt::format("cannot {} on type {}", fn, TypeName(v)));
}

// ---- comparison built-ins ----

enum class Basic { Bool, Int, Float, String, Other, Nil };
// Sorts kinds into the groups the comparison built-ins tell apart. Both nil kinds fall together,
// and lists, maps and times share Other, which can be neither compared nor ordered.
Basic basic(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Bool: return Basic::Bool;
    case Value::Kind::Int: return Basic::Int;
    case Value::Kind::Float: return Basic::Float;
    case Value::Kind::String: return Basic::String;
    case Value::Kind::Missing:
    case Value::Kind::Null: return Basic::Nil;
    default: return Basic::Other;
  }
}

// Equality behind eq, ne, le and gt. Numbers compare by value across int and float, while other
// mixed kinds raise an error and do not simply count as unequal.
bool equalBasic(const Value& a, const Value& b) {
  Basic ka = basic(a), kb = basic(b);
  // Nil may be compared with anything and equals only nil. This must precede the kind check, which
  // would otherwise throw for nil against a text.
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

// Ordering behind lt, le, gt and ge, defined for numbers and texts only. Two bools or two nils
// pass the mismatch check and then fail as an invalid type. Texts are ordered by their bytes.
bool lessBasic(const Value& a, const Value& b) {
  Basic ka = basic(a), kb = basic(b);
  bool numA = ka == Basic::Int || ka == Basic::Float;
  bool numB = kb == Basic::Int || kb == Basic::Float;
  if (numA && numB) {
    // Two ints are compared as ints because a double cannot hold every whole number above 2^53:
    // 9007199254740992 and 9007199254740993 would look the same.
    if (ka == Basic::Int && kb == Basic::Int) return a.asInt() < b.asInt();
    return toFloat64(a) < toFloat64(b);
  }
  if (ka != kb) throw FuncError("incompatible types for comparison");
  if (ka != Basic::String) throw FuncError("invalid type for comparison");
  return a.asString() < b.asString();
}

// Returns the first false argument itself, or the last one when all are true, and not a bool: 1,
// 0, 2 gives 0. The back() call needs at least one argument, which the minimum of 1 in table()
// stands for; fnOr relies on the same.
Value fnAnd(Env&, Args a) {
  for (const auto& v : a) {
    if (!IsTrue(v)) return v;
  }
  return a.back();
}
Value fnOr(Env&, Args a) {
  for (const auto& v : a) {
    if (IsTrue(v)) return v;
  }
  return a.back();
}
Value fnNot(Env&, Args a) { return Value(!IsTrue(a[0])); }
// True if the first argument equals at least one of the others. It stops at the first match, so 1,
// 1, "x" gives true, while 1, "x", 1 raises the incompatible types error before it reaches the
// match.
Value fnEq(Env&, Args a) {
  for (std::size_t i = 1; i < a.size(); ++i) {
    if (equalBasic(a[0], a[i])) return Value(true);
  }
  if (a.size() == 1) throw FuncError("missing argument for comparison");
  return Value(false);
}
Value fnNe(Env&, Args a) { return Value(!equalBasic(a[0], a[1])); }
Value fnLt(Env&, Args a) { return Value(lessBasic(a[0], a[1])); }
// Built from lessBasic and equalBasic. lessBasic runs first, so kinds without an order raise an
// error even where equalBasic could compare them, such as two bools.
Value fnLe(Env&, Args a) { return Value(lessBasic(a[0], a[1]) || equalBasic(a[0], a[1])); }
Value fnGt(Env&, Args a) { return Value(!lessBasic(a[0], a[1]) && !equalBasic(a[0], a[1])); }
Value fnGe(Env&, Args a) { return Value(!lessBasic(a[0], a[1])); }

// The length of a text is in bytes, not characters, so "é" in UTF-8 has length 2.
Value fnLen(Env&, Args a) {
  const Value& v = a[0];
  switch (v.kind()) {
    case Value::Kind::String: return Value(static_cast<std::int64_t>(v.asString().size()));
    case Value::Kind::List: return Value(static_cast<std::int64_t>(v.asList()->size()));
    case Value::Kind::Map: return Value(static_cast<std::int64_t>(v.asMap()->size()));
    case Value::Kind::Missing:
    case Value::Kind::Null: throw FuncError("len of nil pointer");
    default: throw FuncError(fmt::format("len of type {}", TypeName(v)));
  }
}

// Follows the keys one level at a time: v starts as the first argument and each key replaces it
// with the element found. With no keys the first argument comes back unchanged.
Value fnIndex(Env& env, Args a) {
  Value v = a[0];
  for (std::size_t i = 1; i < a.size(); ++i) {
    env.step();
    const Value& key = a[i];
    switch (v.kind()) {
      case Value::Kind::List: {
        if (key.kind() != Value::Kind::Int) {
          throw FuncError(fmt::format("cannot index slice/array with type {}", TypeName(key)));
        }
        std::int64_t k = key.asInt();
        auto& l = *v.asList();
        if (k < 0 || static_cast<std::size_t>(k) >= l.size()) {
          throw FuncError(fmt::format("index out of range: {}", k));
        }
        v = l[static_cast<std::size_t>(k)];
        break;
      }
      case Value::Kind::String: {
        if (key.kind() != Value::Kind::Int) {
          throw FuncError(fmt::format("cannot index slice/array with type {}", TypeName(key)));
        }
        std::int64_t k = key.asInt();
        if (k < 0 || static_cast<std::size_t>(k) >= v.asString().size()) {
          throw FuncError(fmt::format("index out of range: {}", k));
        }
        // Indexing a text yields the byte as a number, so "abc" at 1 gives 98. The unsigned cast
        // keeps bytes from 0x80 up in 128 to 255 instead of turning negative.
        v = Value(static_cast<std::int64_t>(static_cast<unsigned char>(v.asString()[static_cast<std::size_t>(k)])));
        break;
      }
      case Value::Kind::Map: {
        if (key.kind() != Value::Kind::String) {
          if (key.isNil()) throw FuncError("value is nil; should be of type string");
          throw FuncError(fmt::format("value has type {}; should be string", TypeName(key)));
        }
        auto it = v.asMap()->find(key.asString());
        // An absent key is no error; it leaves a default Value, unlike fnGet, which gives an empty
        // text.
        v = it == v.asMap()->end() ? Value() : it->second;
        break;
      }
      case Value::Kind::Missing:
      case Value::Kind::Null: throw FuncError("index of untyped nil");
      default: throw FuncError(fmt::format("can't index item of type {}", TypeName(v)));
    }
  }
  return v;
}

Value fnPrint(Env& env, Args a) { return Value(Sprint(a, env)); }
Value fnPrintln(Env& env, Args a) { return Value(Sprintln(a, env)); }
Value fnPrintf(Env& env, Args a) { return Value(Sprintf(str(env, a[0]), a.subspan(1), env)); }

// The escapers read one text argument as is, several as print would join them, except that a
// nil argument reads as the text "<no value>" (print would write "<nil>").
std::string escaperInput(Env& env, Args a) {
  if (a.size() == 1 && a[0].kind() == Value::Kind::String) return str(env, a[0]);
  // The argument span is read-only, so nils are replaced in a copy.
  std::vector<Value> args(a.begin(), a.end());
  for (auto& v : args) {
    if (v.isNil()) v = Value(std::string("<no value>"));
  }
  return Sprint(args, env);
}
Value fnHtml(Env& env, Args a) { return Value(HtmlEscapeString(escaperInput(env, a))); }
Value fnJs(Env& env, Args a) { return Value(JsEscapeString(escaperInput(env, a))); }
Value fnUrlquery(Env& env, Args a) { return Value(QueryEscape(escaperInput(env, a))); }

// ---- strings ----

Value made(Env& env, std::string s) {
  env.charge(s.size());
  return Value(std::move(s));
}

Value fnUpper(Env& env, Args a) { return made(env, core::ToUpper(str(env, a[0]))); }
Value fnLower(Env& env, Args a) { return made(env, core::ToLower(str(env, a[0]))); }
// Upper-cases the first character of every word, leaving the rest alone: "foo-bar baz" becomes
// "Foo-Bar Baz".
Value fnTitle(Env& env, Args a) {
  std::string s = str(env, a[0]);
  bool start = true;
  for (auto& c : s) {
    unsigned char u = static_cast<unsigned char>(c);
    // Bytes from 0x80 up belong to UTF-8 characters and count as part of a word, so the letter
    // after an accented one is not taken for a new start.
    bool word = std::isalnum(u) || c == '_' || u >= 0x80;
    if (word && start) c = static_cast<char>(std::toupper(u));
    start = !word;
  }
  return made(env, std::move(s));
}
// The result cannot be longer than the input, which str has already charged, so it is returned
// without made.
Value fnTrim(Env& env, Args a) { return Value(std::string(core::TrimSpace(str(env, a[0])))); }
// The first argument is a set of bytes to strip, not a prefix: with "$-" the text "-$5$" becomes
// "5".
Value fnTrimAll(Env& env, Args a) {
  const std::string& cut = str(env, a[0]);
  std::string_view s = str(env, a[1]);
  while (!s.empty() && cut.find(s.front()) != std::string::npos) s.remove_prefix(1);
  while (!s.empty() && cut.find(s.back()) != std::string::npos) s.remove_suffix(1);
  return Value(std::string(s));
}
Value fnTrimPrefix(Env& env, Args a) {
  const std::string& p = str(env, a[0]);
  std::string_view s = str(env, a[1]);
  if (core::StartsWith(s, p)) s.remove_prefix(p.size());
  return Value(std::string(s));
}
Value fnTrimSuffix(Env& env, Args a) {
  const std::string& p = str(env, a[0]);
  std::string_view s = str(env, a[1]);
  if (core::EndsWith(s, p)) s.remove_suffix(p.size());
  return Value(std::string(s));
}
Value fnReplace(Env& env, Args a) {
  const std::string& from = str(env, a[0]);
  const std::string& to = str(env, a[1]);
  const std::string& s = str(env, a[2]);
  std::string out;
  if (from.empty()) {
    // An empty pattern matches before every character and at the end.
    for (unsigned char c : s) {
      // Bytes of the form 10xxxxxx continue a UTF-8 character, so nothing is inserted before them.
      // Replacing "" with "-" in "ab" gives "-a-b-".
      if ((c & 0xC0) != 0x80) out += to;
      out += static_cast<char>(c);
      env.charge(to.size());
    }
    out += to;
    return made(env, std::move(out));
  }
  std::size_t pos = 0;
  for (;;) {
    std::size_t hit = s.find(from, pos);
    if (hit == std::string::npos) break;
    out.append(s, pos, hit - pos);
    out += to;
    // Charged at every hit, so that a short pattern with a long replacement counts against the
    // budget while the output grows and not only at the end.
    env.charge(to.size());
    // The search resumes after the hit, so matches do not overlap and inserted text is not
    // searched again: "aa" to "b" turns "aaa" into "ba".
    pos = hit + from.size();
  }
  out.append(s, pos);
  return made(env, std::move(out));
}
Value fnContains(Env& env, Args a) {
  return Value(str(env, a[1]).find(str(env, a[0])) != std::string::npos);
}
Value fnHasPrefix(Env& env, Args a) { return Value(core::StartsWith(str(env, a[1]), str(env, a[0]))); }
Value fnHasSuffix(Env& env, Args a) { return Value(core::EndsWith(str(env, a[1]), str(env, a[0]))); }
// Nil arguments are left out entirely, so they add neither quotes nor a space; with only nils the
// result is empty.
Value fnQuote(Env& env, Args a) {
  std::vector<std::string> parts;
  for (const auto& v : a) {
    if (!v.isNil()) parts.push_back(QuoteGo(strval(env, v)));
  }
  return made(env, core::Join(parts, " "));
}
Value fnSquote(Env& env, Args a) {
  std::vector<std::string> parts;
  for (const auto& v : a) {
    if (!v.isNil()) parts.push_back("'" + strval(env, v) + "'");
  }
  return made(env, core::Join(parts, " "));
}
// Puts n spaces before every line, including empty ones: with n = 2, "a\nb" becomes "  a\n  b". An
// empty text still counts as one line and yields just the padding.
std::string indentText(Env& env, std::int64_t n, const std::string& s) {
  if (n < 0) throw FuncError("strings: negative Repeat count");
  std::size_t lines = static_cast<std::size_t>(std::count(s.begin(), s.end(), '\n')) + 1;
  // The padding is charged before it is allocated. Capping n keeps the product with the line count
  // from wrapping round to a small charge.
  env.charge(static_cast<std::size_t>(std::min<std::int64_t>(n, INT32_MAX)) * lines);
  std::string pad(static_cast<std::size_t>(n), ' ');
  return pad + core::ReplaceAll(s, "\n", "\n" + pad);
}
Value fnIndent(Env& env, Args a) { return made(env, indentText(env, integer(a[0]), str(env, a[1]))); }
Value fnNindent(Env& env, Args a) {
  return made(env, "\n" + indentText(env, integer(a[0]), str(env, a[1])));
}
// Shared by fnSplit and fnSplitList. With an empty separator an empty text gives no pieces at all.
std::vector<std::string> splitText(Env& env, const std::string& sep, const std::string& s) {
  std::vector<std::string> parts;
  if (sep.empty()) {
    // One piece per UTF-8 character.
    for (std::size_t i = 0; i < s.size();) {
      std::size_t n = 1;
      while (i + n < s.size() && (static_cast<unsigned char>(s[i + n]) & 0xC0) == 0x80) ++n;
      parts.push_back(s.substr(i, n));
      i += n;
    }
  } else {
    parts = core::Split(s, sep);
  }
  env.step(parts.size());
  // Besides the text itself, each piece costs a flat 16 bytes, so many tiny pieces are not almost
  // free.
  env.charge(s.size() + parts.size() * 16);
  return parts;
}
// Gives a map and not a list, with the keys "_0", "_1" and so on: "a.b" split at "." gives _0 =
// "a" and _1 = "b". fnSplitList gives the same pieces as a list.
Value fnSplit(Env& env, Args a) {
  auto parts = splitText(env, str(env, a[0]), str(env, a[1]));
  auto m = env.newMap();
  for (std::size_t i = 0; i < parts.size(); ++i) m->emplace("_" + std::to_string(i), Value(parts[i]));
  return Value(m);
}
Value fnSplitList(Env& env, Args a) {
  auto parts = splitText(env, str(env, a[0]), str(env, a[1]));
  auto l = env.newList();
  for (auto& p : parts) l->push_back(Value(std::move(p)));
  return Value(l);
}
Value fnJoin(Env& env, Args a) {
  const std::string& sep = str(env, a[0]);
  const Value& v = a[1];
  std::vector<std::string> parts;
  if (v.kind() == Value::Kind::List) {
    for (const auto& e : *v.asList()) {
      env.step();
      // Nil elements are dropped before joining, so "a", nil, "b" with "-" gives "a-b" without a
      // doubled separator.
      if (!e.isNil()) parts.push_back(strval(env, e));
    }
  } else if (!v.isNil()) {
    // A value that is not a list is treated as a list of one, and nil gives an empty text.
    parts.push_back(strval(env, v));
  }
  env.charge(sep.size() * parts.size());
  return made(env, core::Join(parts, sep));
}
Value fnRepeat(Env& env, Args a) {
  std::int64_t n = integer(a[0]);
  const std::string& s = str(env, a[1]);
  if (n < 0) throw FuncError("strings: negative Repeat count");
  // Dividing the limit, instead of multiplying n by the size, keeps the check itself from
  // overflowing. With a limit of 100 and a 30-byte text, 100 / 30 = 3, so n = 4 is refused.
  if (!s.empty() && static_cast<std::uint64_t>(n) > env.limits().maxValueBytes / s.size()) {
    throw ExecError(
        fmt::format("template values exceed {} bytes in total", env.limits().maxValueBytes));
  }
  env.charge(static_cast<std::size_t>(n) * s.size());
  std::string out;
  out.reserve(static_cast<std::size_t>(n) * s.size());
  for (std::int64_t i = 0; i < n; ++i) out += s;
  return Value(std::move(out));
}
Value fnSubstr(Env& env, Args a) {
  std::int64_t start = integer(a[0]), end = integer(a[1]);
  const std::string& s = str(env, a[2]);
  std::int64_t len = static_cast<std::int64_t>(s.size());
  std::int64_t from = start < 0 ? 0 : start;
  // With a start of 0 or more, an end that is negative or too large means the end of the text: 2,
  // -1 on "hello" gives "llo". With a negative start the range begins at 0 and end is taken as
  // given, so an end outside the text raises the error below. Positions are bytes.
  std::int64_t to = (start < 0) ? end : (end < 0 || end > len) ? len : end;
  if (from > len || to > len || to < 0 || from > to) {
    throw FuncError(fmt::format("slice bounds out of range [{}:{}] with length {}", from, to, len));
  }
  return Value(s.substr(static_cast<std::size_t>(from), static_cast<std::size_t>(to - from)));
}
Value fnTrunc(Env& env, Args a) {
  std::int64_t c = integer(a[0]);
  const std::string& s = str(env, a[1]);
  std::int64_t len = static_cast<std::int64_t>(s.size());
  // A negative count keeps the tail: -3 on "hello" starts at 5 - 3 = 2 and gives "llo". If the
  // tail would cover the whole text, the last return hands it back unchanged. Counts are bytes.
  if (c < 0 && len + c > 0) return Value(s.substr(static_cast<std::size_t>(len + c)));
  if (c >= 0 && len > c) return Value(s.substr(0, static_cast<std::size_t>(c)));
  return Value(s);
}

// ---- defaults ----

Value fnDefault(Env&, Args a) {
  if (a.size() < 2 || isEmpty(a[1])) return a[0];
  return a[1];
}
Value fnEmpty(Env&, Args a) { return Value(isEmpty(a[0])); }
Value fnCoalesce(Env&, Args a) {
  for (const auto& v : a) {
    if (!isEmpty(v)) return v;
  }
  return Value::Null();
}
// The condition is the third argument and must be a real bool; true picks the first value and
// false the second.
Value fnTernary(Env&, Args a) { return boolean(a[2]) ? a[0] : a[1]; }

// ---- lists and dicts ----

Value fnList(Env& env, Args a) {
  auto l = env.newList();
  env.step(a.size());
  l->assign(a.begin(), a.end());
  return Value(l);
}
// Arguments are read as key and value in turn, keys being turned into text by strval. A repeated
// key keeps its last value, and a final key without a partner gets an empty text.
Value fnDict(Env& env, Args a) {
  auto m = env.newMap();
  for (std::size_t i = 0; i < a.size(); i += 2) {
    env.step();
    std::string key = strval(env, a[i]);
    (*m)[key] = i + 1 < a.size() ? a[i + 1] : Value("");
  }
  return Value(m);
}
Value fnGet(Env& env, Args a) {
  const auto& m = mapArg(a[0]);
  auto it = m->find(str(env, a[1]));
  return it == m->end() ? Value("") : it->second;
}
// Changes the map in place and returns that same map, so the new entry is visible wherever the map
// is shared. fnUnset works the same way, and removing an absent key does nothing.
Value fnSet(Env& env, Args a) {
  const auto& m = mapArg(a[0]);
  env.step();
  (*m)[str(env, a[1])] = a[2];
  return a[0];
}
Value fnUnset(Env& env, Args a) {
  const auto& m = mapArg(a[0]);
  m->erase(str(env, a[1]));
  return a[0];
}
Value fnHasKey(Env& env, Args a) { return Value(mapArg(a[0])->count(str(env, a[1])) > 0); }
// Puts the keys of all given maps into one list; a key found in two maps appears twice.
Value fnKeys(Env& env, Args a) {
  auto l = env.newList();
  for (const auto& v : a) {
    for (const auto& [k, e] : *mapArg(v)) {
      env.step();
      env.charge(k.size());
      l->push_back(Value(k));
    }
  }
  return Value(l);
}
Value fnValues(Env& env, Args a) {
  auto l = env.newList();
  for (const auto& [k, e] : *mapArg(a[0])) {
    env.step();
    l->push_back(e);
  }
  return Value(l);
}
// Nil and an empty list both give Null; other kinds raise the error from listArg. fnLast follows
// the same rules.
Value fnFirst(Env&, Args a) {
  if (a[0].isNil()) return Value::Null();
  auto l = listArg(a[0], "find first");
  return l->empty() ? Value::Null() : l->front();
}
Value fnLast(Env&, Args a) {
  if (a[0].isNil()) return Value::Null();
  auto l = listArg(a[0], "find last");
  return l->empty() ? Value::Null() : l->back();
}
// Builds a new list, so the one passed in stays as it was, unlike fnSet, which edits its map. Nil
// counts as an empty list. The table offers this function as both append and push.
Value fnAppend(Env& env, Args a) {
  auto src = a[0].isNil() ? std::make_shared<List>() : listArg(a[0], "push");
  auto l = env.newList();
  env.step(src->size() + 1);
  l->reserve(src->size() + 1);
  l->assign(src->begin(), src->end());
  l->push_back(a[1]);
  return Value(l);
}
// Keeps the first of each group of equal values, in their original order. Every value is compared
// with those kept so far, so the work can grow with the square of the length; deepEqual counts
// each comparison as a step.
Value fnUniq(Env& env, Args a) {
  auto src = listArg(a[0], "uniq");
  auto l = env.newList();
  for (const auto& v : *src) {
    bool seen = false;
    for (const auto& u : *l) {
      if (deepEqual(env, u, v)) {
        seen = true;
        break;
      }
    }
    if (!seen) l->push_back(v);
  }
  return Value(l);
}
// The needle comes first and the list second. A nil list simply contains nothing, while any other
// non-list is an error.
Value fnHas(Env& env, Args a) {
  if (a[1].isNil()) return Value(false);
  for (const auto& v : *listArg(a[1], "find has")) {
    if (deepEqual(env, a[0], v)) return Value(true);
  }
  return Value(false);
}

// ---- math (64-bit integers, wrapping like the host's) ----

std::int64_t wrapAdd(std::int64_t x, std::int64_t y) {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(x) + static_cast<std::uint64_t>(y));
}
std::int64_t wrapMul(std::int64_t x, std::int64_t y) {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(x) * static_cast<std::uint64_t>(y));
}
// Goes through toInt64, so floats lose their fraction before adding: 1.5 and 1.5 give 2. No
// arguments give 0.
Value fnAdd(Env&, Args a) {
  std::int64_t s = 0;
  for (const auto& v : a) s = wrapAdd(s, toInt64(v));
  return Value(s);
}
Value fnAdd1(Env&, Args a) { return Value(wrapAdd(toInt64(a[0]), 1)); }
Value fnSub(Env&, Args a) { return Value(wrapAdd(toInt64(a[0]), 0 - toInt64(a[1]) )); }
Value fnMul(Env&, Args a) {
  std::int64_t p = 1;
  for (const auto& v : a) p = wrapMul(p, toInt64(v));
  return Value(p);
}
Value fnDiv(Env&, Args a) {
  std::int64_t x = toInt64(a[0]), y = toInt64(a[1]);
  if (y == 0) throw FuncError("runtime error: integer divide by zero");
  // The true quotient, 2^63, does not fit in int64 and the division could trap, so the wrapped
  // result, x itself, is returned. Other quotients are cut towards zero: -7 / 2 gives -3.
  if (x == INT64_MIN && y == -1) return Value(x);
  return Value(x / y);
}
Value fnMod(Env&, Args a) {
  std::int64_t x = toInt64(a[0]), y = toInt64(a[1]);
  if (y == 0) throw FuncError("runtime error: integer divide by zero");
  // Any number modulo -1 is 0; answering directly avoids INT64_MIN % -1, which overflows just as
  // the division does. Otherwise the sign follows x, so -7 mod 2 gives -1.
  if (y == -1) return Value(std::int64_t{0});
  return Value(x % y);
}
// Compares after toInt64, so 2.7 and 2 give 2, and a text that is no number takes part as 0. fnMin
// does the same.
Value fnMax(Env&, Args a) {
  std::int64_t m = toInt64(a[0]);
  for (const auto& v : a.subspan(1)) m = std::max(m, toInt64(v));
  return Value(m);
}
Value fnMin(Env&, Args a) {
  std::int64_t m = toInt64(a[0]);
  for (const auto& v : a.subspan(1)) m = std::min(m, toInt64(v));
  return Value(m);
}

// ---- conversion ----

Value fnToString(Env& env, Args a) { return Value(strval(env, a[0])); }
Value fnToJson(Env& env, Args a) {
  try {
    return Value(JsonText(a[0], env));
  } catch (const FuncError&) {
    return Value("");  // values JSON cannot hold give an empty text
  }
}
// Decimal only and stricter than fnInt: "010" gives 10 here but 8 there, and "0x10" gives 0 here
// but 16 there. The argument must be a text; one that does not parse gives 0.
Value fnAtoi(Env& env, Args a) {
  const std::string& s = str(env, a[0]);
  std::string_view t = s;
  // from_chars accepts a leading minus but not a plus, so the plus is removed first.
  if (!t.empty() && t[0] == '+') t.remove_prefix(1);
  std::int64_t n = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
  if (t.empty() || ec != std::errc() || p != t.data() + t.size()) return Value(std::int64_t{0});
  return Value(n);
}
Value fnInt(Env&, Args a) { return Value(toInt64(a[0])); }
Value fnFloat64(Env&, Args a) { return Value(toFloat64(a[0])); }

// ---- encoding ----

Value fnB64enc(Env& env, Args a) { return made(env, core::Base64Encode(str(env, a[0]))); }
Value fnB64dec(Env& env, Args a) {
  // Standard alphabet with padding; a failure gives the decoder's message as the result.
  const std::string& s = str(env, a[0]);
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  std::size_t i = 0;
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (c == '\r' || c == '\n') continue;
    if (c == '=') break;
    auto k = kAlphabet.find(c);
    if (k == std::string_view::npos) {
      return Value(fmt::format("illegal base64 data at input byte {}", i));
    }
    // Each character adds 6 bits, and a byte is written whenever 8 are waiting. For "TWE=": 19 and
    // 22 make 12 bits, giving 77 ('M') with 4 left; 4 makes it 10 bits, giving 97 ('a') with 2
    // left over. Old high bits may fall off acc, since only the lowest ones are read.
    acc = (acc << 6) | static_cast<std::uint32_t>(k);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  // Padding must complete the last quantum exactly.
  std::size_t dataChars = 0;
  // Line breaks were skipped while decoding but are included in i, so the data characters are
  // counted again without them.
  for (std::size_t k = 0; k < i; ++k) dataChars += (s[k] != '\r' && s[k] != '\n');
  std::size_t rem = dataChars % 4;
  std::size_t pads = 0;
  std::size_t j = i;
  for (; j < s.size(); ++j) {
    if (s[j] == '\r' || s[j] == '\n') continue;
    // Once padding has begun, only more padding or line breaks may follow.
    if (s[j] != '=') return Value(fmt::format("illegal base64 data at input byte {}", j));
    ++pads;
  }
  // One leftover character holds just 6 bits and can never form a byte. Two leftovers need two '='
  // and three need one; a complete group of four allows none.
  if (rem == 1 || (rem != 0 && pads != 4 - rem) || (rem == 0 && pads != 0)) {
    return Value(fmt::format("illegal base64 data at input byte {}", i < s.size() ? i : s.size()));
  }
  return made(env, std::move(out));
}
Value fnSha256sum(Env& env, Args a) {
  const std::string& s = str(env, a[0]);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), digest);
  // The raw digest bytes are written as hex, two characters each, so the result has 64 characters.
  return Value(core::HexEncode(std::string_view(reinterpret_cast<char*>(digest), sizeof digest)));
}

// ---- dates ----

Value fnNow(Env& env, Args) {
  auto t = env.now();
  return Value(Time{std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count()});
}
Value fnDate(Env& env, Args a) {
  const std::string& layout = str(env, a[0]);
  Time t;
  switch (a[1].kind()) {
    case Value::Kind::Time: t = a[1].asTime(); break;
    // An int is a Unix time in seconds, scaled to nanoseconds; wrapMul keeps very large values
    // from being undefined behaviour.
    case Value::Kind::Int: t.unixNanos = wrapMul(a[1].asInt(), 1'000'000'000); break;
    default: t = fnNow(env, {}).asTime();  // anything else means now
  }
  env.step(layout.size());
  return made(env, FormatTime(t, layout));
}

// ---- regular expressions (linear-time engine, the host language's syntax) ----

std::unique_ptr<RE2> compile(Env& env, const std::string& pattern) {
  env.step(1 + pattern.size() / 16);
  RE2::Options o;
  // A bad pattern is not logged by RE2; callers must check ok() and decide for themselves. The
  // line below limits the memory of one pattern to 8 MiB.
  o.set_log_errors(false);
  o.set_max_mem(8 << 20);
  auto re = std::make_unique<RE2>(pattern, o);
  return re;
}
Value fnRegexMatch(Env& env, Args a) {
  auto re = compile(env, str(env, a[0]));
  const std::string& s = str(env, a[1]);
  env.step(1 + s.size() / 64);
  // A pattern that does not compile counts as no match, whereas fnRegexReplaceAll raises an error
  // for it.
  if (!re->ok()) return Value(false);
  return Value(RE2::PartialMatch(s, *re));
}
// Copies the text between matches and expands the replacement at each match, with special handling
// of empty matches. For example, "a*" replaced by "X" turns "baac" into "XbXcX".
Value fnRegexReplaceAll(Env& env, Args a) {
  auto re = compile(env, str(env, a[0]));
  if (!re->ok()) throw FuncError(fmt::format("regexp: Compile({}): {}", QuoteGo(a[0].asString()), re->error()));
  const std::string& s = str(env, a[1]);
  const std::string& repl = str(env, a[2]);
  int groups = re->NumberOfCapturingGroups();
  std::vector<re2::StringPiece> m(static_cast<std::size_t>(groups) + 1);
  const auto& named = re->NamedCapturingGroups();
  std::string out;
  std::size_t pos = 0;       // next search start
  std::size_t copied = 0;    // end of text already copied
  std::ptrdiff_t lastMatchEnd = -1;
  while (pos <= s.size()) {
    env.step(1 + (s.size() - pos) / 64);
    // The whole text is passed with a start offset, not a cut-off rest, so that anchors and word
    // boundaries still see what comes before pos.
    if (!re->Match(s, pos, s.size(), RE2::UNANCHORED, m.data(), static_cast<int>(m.size()))) break;
    std::size_t ms = static_cast<std::size_t>(m[0].data() - s.data());
    std::size_t me = ms + m[0].size();
    if (m[0].empty() && static_cast<std::ptrdiff_t>(ms) == lastMatchEnd) {
      // No empty match right after the previous match: step one character on.
      std::size_t step = 1;
      while (ms + step < s.size() && (static_cast<unsigned char>(s[ms + step]) & 0xC0) == 0x80) ++step;
      // Nothing is copied here and copied stays put; the skipped character is written with the
      // next match or by the final append.
      pos = ms + step;
      continue;
    }
    out.append(s, copied, ms - copied);
    // Expand $1, ${1}, $name, ${name} and $$.
    for (std::size_t i = 0; i < repl.size(); ++i) {
      if (repl[i] != '$' || i + 1 >= repl.size()) {
        out += repl[i];
        continue;
      }
      if (repl[i + 1] == '$') {
        out += '$';
        ++i;
        continue;
      }
      std::string name;
      std::size_t j = i + 1;
      if (repl[j] == '{') {
        std::size_t close = repl.find('}', j);
        // Without a closing brace only the '$' is written; i has not moved, so the '{' and what
        // follows are then copied as plain text.
        if (close == std::string::npos) {
          out += '$';
          continue;
        }
        name = repl.substr(j + 1, close - j - 1);
        j = close + 1;
      } else {
        // The name runs as far as letters, digits and underscores go, so "$1x" asks for a group
        // called "1x"; "${1}x" is the way to put an x after group 1.
        while (j < repl.size() && (std::isalnum(static_cast<unsigned char>(repl[j])) || repl[j] == '_')) {
          name += repl[j++];
        }
      }
      if (name.empty()) {
        out += '$';
        continue;
      }
      int idx = -1;
      if (std::all_of(name.begin(), name.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); })) {
        // The length limit keeps stoi within int range. Longer numbers leave idx at -1, and like
        // unknown names and numbers above the group count they expand to nothing.
        if (name.size() < 6) idx = std::stoi(name);
      } else if (auto it = named.find(name); it != named.end()) {
        idx = it->second;
      }
      if (idx >= 0 && idx <= groups) out.append(m[static_cast<std::size_t>(idx)].data(), m[static_cast<std::size_t>(idx)].size());
      // j is the first position after the reference; the loop's own ++i then lands on it.
      i = j - 1;
    }
    // Normally charges nothing, since made charges the finished text once. Only when the output
    // has passed the size limit is it charged here, during the loop.
    env.charge(out.size() > env.limits().maxValueBytes ? out.size() : 0);
    copied = me;
    lastMatchEnd = static_cast<std::ptrdiff_t>(me);
    if (m[0].empty()) {
      std::size_t step = 1;
      while (me + step < s.size() && (static_cast<unsigned char>(s[me + step]) & 0xC0) == 0x80) ++step;
      // After an empty match the next whole UTF-8 character is copied and stepped over; otherwise
      // the search would find the same empty match again.
      if (me < s.size()) out.append(s, me, step);
      copied = me + step;
      // At the end of the text this moves pos beyond s.size(), which ends the loop. copied goes
      // beyond it too, which is why the final append is guarded.
      pos = me + step;
    } else {
      pos = me;
    }
  }
  if (copied < s.size()) out.append(s, copied);
  return made(env, std::move(out));
}

// Maps each template name to its smallest and largest argument count, -1 meaning no upper limit,
// and its function. The functions read a[0], a[1] and so on without checking the size, so a
// minimum here must cover every argument its function reads unconditionally. The map is built
// once, on the first call.
const std::unordered_map<std::string_view, FuncDef>& table() {
  static const std::unordered_map<std::string_view, FuncDef> t = {
      {"and", {1, -1, fnAnd}},
      {"or", {1, -1, fnOr}},
      {"not", {1, 1, fnNot}},
      {"eq", {1, -1, fnEq}},
      {"ne", {2, 2, fnNe}},
      {"lt", {2, 2, fnLt}},
      {"le", {2, 2, fnLe}},
      {"gt", {2, 2, fnGt}},
      {"ge", {2, 2, fnGe}},
      {"len", {1, 1, fnLen}},
      {"index", {1, -1, fnIndex}},
      {"print", {0, -1, fnPrint}},
      {"printf", {1, -1, fnPrintf}},
      {"println", {0, -1, fnPrintln}},
      {"html", {0, -1, fnHtml}},
      {"js", {0, -1, fnJs}},
      {"urlquery", {0, -1, fnUrlquery}},
      {"upper", {1, 1, fnUpper}},
      {"lower", {1, 1, fnLower}},
      {"title", {1, 1, fnTitle}},
      {"trim", {1, 1, fnTrim}},
      {"trimAll", {2, 2, fnTrimAll}},
      {"trimPrefix", {2, 2, fnTrimPrefix}},
      {"trimSuffix", {2, 2, fnTrimSuffix}},
      {"replace", {3, 3, fnReplace}},
      {"contains", {2, 2, fnContains}},
      {"hasPrefix", {2, 2, fnHasPrefix}},
      {"hasSuffix", {2, 2, fnHasSuffix}},
      {"quote", {0, -1, fnQuote}},
      {"squote", {0, -1, fnSquote}},
      {"indent", {2, 2, fnIndent}},
      {"nindent", {2, 2, fnNindent}},
      {"split", {2, 2, fnSplit}},
      {"splitList", {2, 2, fnSplitList}},
      {"join", {2, 2, fnJoin}},
      {"repeat", {2, 2, fnRepeat}},
      {"substr", {3, 3, fnSubstr}},
      {"trunc", {2, 2, fnTrunc}},
      {"default", {1, -1, fnDefault}},
      {"empty", {1, 1, fnEmpty}},
      {"coalesce", {0, -1, fnCoalesce}},
      {"ternary", {3, 3, fnTernary}},
      {"list", {0, -1, fnList}},
      {"dict", {0, -1, fnDict}},
      {"get", {2, 2, fnGet}},
      {"set", {3, 3, fnSet}},
      {"unset", {2, 2, fnUnset}},
      {"hasKey", {2, 2, fnHasKey}},
      {"keys", {0, -1, fnKeys}},
      {"values", {1, 1, fnValues}},
      {"first", {1, 1, fnFirst}},
      {"last", {1, 1, fnLast}},
      {"append", {2, 2, fnAppend}},
      {"push", {2, 2, fnAppend}},
      {"uniq", {1, 1, fnUniq}},
      {"has", {2, 2, fnHas}},
      {"add", {0, -1, fnAdd}},
      {"add1", {1, 1, fnAdd1}},
      {"sub", {2, 2, fnSub}},
      {"mul", {1, -1, fnMul}},
      {"div", {2, 2, fnDiv}},
      {"mod", {2, 2, fnMod}},
      {"max", {1, -1, fnMax}},
      {"min", {1, -1, fnMin}},
      {"toString", {1, 1, fnToString}},
      {"toJson", {1, 1, fnToJson}},
      {"atoi", {1, 1, fnAtoi}},
      {"int", {1, 1, fnInt}},
      {"int64", {1, 1, fnInt}},
      {"float64", {1, 1, fnFloat64}},
      {"b64enc", {1, 1, fnB64enc}},
      {"b64dec", {1, 1, fnB64dec}},
      {"sha256sum", {1, 1, fnSha256sum}},
      {"now", {0, 0, fnNow}},
      {"date", {2, 2, fnDate}},
      {"regexMatch", {2, 2, fnRegexMatch}},
      {"regexReplaceAll", {3, 3, fnRegexReplaceAll}},
  };
  return t;
}

}  // namespace

// Looks up a function by its exact, case-sensitive name and gives nullptr when there is none. The
// pointer refers to the static table, which is not changed after it is built, so it stays valid
// and must not be freed.
const FuncDef* FindFunc(std::string_view name) {
  const auto& t = table();
  auto it = t.find(name);
  return it == t.end() ? nullptr : &it->second;
}

}  // namespace workload::tmpl
