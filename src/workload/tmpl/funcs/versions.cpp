// Semantic versions as the function library's version package reads them: a loose version
// syntax (an optional "v", missing minor and patch as 0) and constraints with comparison
// operators, tilde and caret ranges, wildcards, hyphen ranges, "||" and comma or space AND.
// These are the library's own rules, kept apart from the project's version handling.
#include <fmt/format.h>
#include <re2/re2.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "workload/tmpl/funcs/support.hpp"
#include "workload/tmpl/methods.hpp"

namespace workload::tmpl::funcs::versions {
namespace {

struct Version {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::string pre, metadata, original;

  std::string String() const {
    std::string s = fmt::format("{}.{}.{}", major, minor, patch);
    if (!pre.empty()) s += "-" + pre;
    if (!metadata.empty()) s += "+" + metadata;
    return s;
  }
};

// The patterns of the version package, in the same regular expression dialect.
constexpr std::string_view kVersionPattern = R"(v?([0-9]+)(\.[0-9]+)?(\.[0-9]+)?)"
                                             R"((-([0-9A-Za-z\-]+(\.[0-9A-Za-z\-]+)*))?)"
                                             R"((\+([0-9A-Za-z\-]+(\.[0-9A-Za-z\-]+)*))?)";
constexpr std::string_view kConstraintVersion =
    R"(v?([0-9|x|X|\*]+)(\.[0-9|x|X|\*]+)?(\.[0-9|x|X|\*]+)?)"
    R"((-([0-9A-Za-z\-]+(\.[0-9A-Za-z\-]+)*))?)"
    R"((\+([0-9A-Za-z\-]+(\.[0-9A-Za-z\-]+)*))?)";
constexpr std::string_view kOps = R"(=||!=|>|<|>=|=>|<=|=<|~|~>|\^)";

struct Patterns {
  RE2 version{fmt::format("^{}$", kVersionPattern)};
  RE2 constraint{fmt::format(R"(^\s*({})\s*({})\s*$)", kOps, kConstraintVersion)};
  RE2 range{fmt::format(R"(\s*({})\s+-\s+({})\s*)", kConstraintVersion, kConstraintVersion)};
  RE2 find{fmt::format(R"(({})\s*({}))", kOps, kConstraintVersion)};
  RE2 valid{fmt::format(R"(^(\s*({})\s*({})\s*)((?:\s+|,\s*)({})\s*({})\s*)*$)", kOps,
                        kConstraintVersion, kOps, kConstraintVersion)};
};
const Patterns& patterns() {
  static const Patterns p;
  return p;
}

// Submatches of a whole-text match (empty views for groups that took no part).
std::optional<std::vector<std::string>> match(const RE2& re, std::string_view s,
                                              RE2::Anchor anchor = RE2::UNANCHORED,
                                              std::size_t* start = nullptr,
                                              std::size_t* end = nullptr) {
  std::vector<re2::StringPiece> m(static_cast<std::size_t>(re.NumberOfCapturingGroups()) + 1);
  std::size_t from = start ? *start : 0;
  if (!re.Match(re2::StringPiece(s.data(), s.size()), from, s.size(), anchor, m.data(),
                static_cast<int>(m.size()))) {
    return std::nullopt;
  }
  if (start) *start = static_cast<std::size_t>(m[0].data() - s.data());
  if (end) *end = static_cast<std::size_t>(m[0].data() - s.data()) + m[0].size();
  std::vector<std::string> out;
  out.reserve(m.size());
  for (const auto& g : m) out.emplace_back(g.data() ? std::string(g.data(), g.size()) : "");
  return out;
}

std::vector<std::string_view> split(std::string_view s, std::string_view sep) {
  std::vector<std::string_view> out;
  for (;;) {
    auto k = s.find(sep);
    if (k == std::string_view::npos) break;
    out.push_back(s.substr(0, k));
    s.remove_prefix(k + sep.size());
  }
  out.push_back(s);
  return out;
}

bool onlyOf(std::string_view s, std::string_view set) {
  return s.find_first_not_of(set) == std::string_view::npos;
}
constexpr std::string_view kDigits = "0123456789";
constexpr std::string_view kAllowed =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ-0123456789";

std::optional<std::uint64_t> parseUint(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    auto d = static_cast<std::uint64_t>(c - '0');
    if (n > (UINT64_MAX - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

// The package's checks of a prerelease and of metadata (dot-separated parts).
std::optional<std::string> prereleaseError(std::string_view p) {
  for (auto part : split(p, ".")) {
    if (onlyOf(part, kDigits)) {
      if (part.size() > 1 && part[0] == '0') return "Version segment starts with 0";
    } else if (!onlyOf(part, kAllowed)) {
      return "Invalid Prerelease string";
    }
  }
  return std::nullopt;
}
std::optional<std::string> metadataError(std::string_view m) {
  for (auto part : split(m, ".")) {
    if (!onlyOf(part, kAllowed)) return "Invalid Metadata string";
  }
  return std::nullopt;
}

// nullopt and a message when `s` is not a version.
std::optional<Version> parseVersion(std::string_view s, std::string& error) {
  auto m = match(patterns().version, s, RE2::ANCHOR_BOTH);
  if (!m) {
    error = "Invalid Semantic Version";
    return std::nullopt;
  }
  Version v;
  v.original = std::string(s);
  v.pre = (*m)[5];
  v.metadata = (*m)[8];
  auto segment = [&](const std::string& text, std::uint64_t& out) {
    if (text.empty()) return true;
    auto n = parseUint(text[0] == '.' ? std::string_view(text).substr(1) : text);
    if (!n) {
      error = fmt::format(
          "Error parsing version segment: strconv.ParseUint: parsing {}: value out of range",
          QuoteGo(text[0] == '.' ? std::string_view(text).substr(1) : text));
      return false;
    }
    out = *n;
    return true;
  };
  if (!segment((*m)[1], v.major) || !segment((*m)[2], v.minor) || !segment((*m)[3], v.patch)) {
    return std::nullopt;
  }
  if (!v.pre.empty()) {
    if (auto e = prereleaseError(v.pre)) {
      error = std::move(*e);
      return std::nullopt;
    }
  }
  if (!v.metadata.empty()) {
    if (auto e = metadataError(v.metadata)) {
      error = std::move(*e);
      return std::nullopt;
    }
  }
  return v;
}

int compareNum(std::uint64_t a, std::uint64_t b) { return a < b ? -1 : a > b ? 1 : 0; }

// One dot-separated part of two prereleases; a missing part sorts first, numbers before words.
int comparePart(std::string_view s, std::string_view o) {
  if (s == o) return 0;
  if (s.empty()) return -1;
  if (o.empty()) return 1;
  auto oi = parseUint(o), si = parseUint(s);
  if (!oi && !si) return s > o ? 1 : -1;
  if (!oi) return -1;
  if (!si) return 1;
  return *si > *oi ? 1 : -1;
}

int comparePrerelease(std::string_view a, std::string_view b) {
  auto x = split(a, "."), y = split(b, ".");
  for (std::size_t i = 0; i < std::max(x.size(), y.size()); ++i) {
    int d = comparePart(i < x.size() ? x[i] : "", i < y.size() ? y[i] : "");
    if (d != 0) return d;
  }
  return 0;
}

int compare(const Version& v, const Version& o) {
  if (int d = compareNum(v.major, o.major)) return d;
  if (int d = compareNum(v.minor, o.minor)) return d;
  if (int d = compareNum(v.patch, o.patch)) return d;
  if (v.pre.empty() && o.pre.empty()) return 0;
  if (v.pre.empty()) return 1;
  if (o.pre.empty()) return -1;
  return comparePrerelease(v.pre, o.pre);
}

// ---- constraints ----

struct Constraint {
  Version con;
  std::string op;
  bool dirty = false, minorDirty = false, patchDirty = false;
};

bool isX(std::string_view s) { return s == "x" || s == "X" || s == "*"; }

std::optional<Constraint> parseConstraint(std::string_view s, std::string& error) {
  Constraint c;
  if (s.empty()) {
    c.dirty = true;
    return c;
  }
  auto m = match(patterns().constraint, s, RE2::ANCHOR_BOTH);
  if (!m) {
    error = fmt::format("improper constraint: {}", s);
    return std::nullopt;
  }
  const auto& g = *m;
  c.op = g[1];
  std::string ver = g[2];
  auto trimDot = [](const std::string& x) { return x.empty() ? x : x.substr(1); };
  // A wildcard or missing part makes the constraint loose from that part on.
  if (isX(g[3])) {
    ver = "0.0.0" + g[6];
    c.dirty = true;
  } else if (isX(trimDot(g[4])) || g[4].empty()) {
    c.minorDirty = c.dirty = true;
    ver = g[3] + ".0.0" + g[6];
  } else if (isX(trimDot(g[5])) || g[5].empty()) {
    c.patchDirty = c.dirty = true;
    ver = g[3] + g[4] + ".0" + g[6];
  }
  std::string ignored;
  auto v = parseVersion(ver, ignored);
  if (!v) {
    error = "constraint Parser Error";
    return std::nullopt;
  }
  c.con = std::move(*v);
  return c;
}

bool tilde(const Version& v, const Constraint& c) {
  if (!v.pre.empty() && c.con.pre.empty()) return false;
  if (compare(v, c.con) < 0) return false;
  if (c.con.major == 0 && c.con.minor == 0 && c.con.patch == 0 && !c.minorDirty && !c.patchDirty) {
    return true;
  }
  if (v.major != c.con.major) return false;
  if (v.minor != c.con.minor && !c.minorDirty) return false;
  return true;
}

bool check(const Version& v, const Constraint& c) {
  const Version& k = c.con;
  const std::string& op = c.op;
  bool preOnlyRelease = !v.pre.empty() && k.pre.empty();
  if (op == "!=") {
    if (c.dirty) {
      if (preOnlyRelease) return false;
      if (k.major != v.major) return true;
      if (k.minor != v.minor && !c.minorDirty) return true;
      if (c.minorDirty) return false;
      if (k.patch != v.patch && !c.patchDirty) return true;
      if (c.patchDirty) {
        if (!v.pre.empty() || !k.pre.empty()) return comparePrerelease(v.pre, k.pre) != 0;
        return false;
      }
    }
    return compare(v, k) != 0;
  }
  if (preOnlyRelease) return false;
  if (op.empty() || op == "=") return c.dirty ? tilde(v, c) : compare(v, k) == 0;
  if (op == ">") {
    if (!c.dirty) return compare(v, k) == 1;
    if (v.major > k.major) return true;
    if (v.major < k.major || c.minorDirty) return false;
    if (c.patchDirty) return v.minor > k.minor;
    return compare(v, k) == 1;
  }
  if (op == "<") return compare(v, k) < 0;
  if (op == ">=" || op == "=>") return compare(v, k) >= 0;
  if (op == "<=" || op == "=<") {
    if (!c.dirty) return compare(v, k) <= 0;
    if (v.major > k.major) return false;
    if (v.major == k.major && v.minor > k.minor && !c.minorDirty) return false;
    return true;
  }
  if (op == "~" || op == "~>") return tilde(v, c);
  // "^"
  if (compare(v, k) < 0) return false;
  if (k.major > 0 || c.minorDirty) return v.major == k.major;
  if (v.major > 0) return false;
  if (k.minor > 0 || c.patchDirty) return v.minor == k.minor;
  if (v.minor > 0) return false;
  return k.patch == v.patch;
}

// "1.2 - 1.4.5" becomes ">= 1.2, <= 1.4.5", each range replaced where it first occurs.
std::string rewriteRanges(Env& env, std::string s) {
  std::vector<std::vector<std::string>> found;
  std::size_t pos = 0;
  while (pos <= s.size()) {
    env.step();
    std::size_t start = pos, end = 0;
    auto m = match(patterns().range, s, RE2::UNANCHORED, &start, &end);
    if (!m) break;
    found.push_back(std::move(*m));
    pos = end > start ? end : end + 1;
  }
  for (const auto& m : found) {
    // Each replacement searches and copies the whole text: counted, so that many ranges in a
    // long text end on the step limit rather than in quadratic work.
    env.step(s.size() / 64 + 1);
    auto at = s.find(m[0]);
    if (at == std::string::npos) continue;
    s.replace(at, m[0].size(), fmt::format(">= {}, <= {}", m[1], m[11]));
  }
  return s;
}

// Alternatives of conjunctions; nullopt with a message when the text is not a constraint.
std::optional<std::vector<std::vector<Constraint>>> parseConstraints(Env& env,
                                                                     std::string_view text,
                                                                     std::string& error) {
  std::string c = rewriteRanges(env, std::string(text));
  std::vector<std::vector<Constraint>> ors;
  for (auto alt : split(c, "||")) {
    env.step();
    if (!match(patterns().valid, alt, RE2::ANCHOR_BOTH)) {
      error = fmt::format("improper constraint: {}", alt);
      return std::nullopt;
    }
    std::vector<std::string> parts;
    std::size_t pos = 0;
    while (pos < alt.size()) {
      env.step();
      std::size_t start = pos, end = 0;
      auto m = match(patterns().find, alt, RE2::UNANCHORED, &start, &end);
      if (!m) break;
      parts.push_back((*m)[0]);
      pos = end > start ? end : end + 1;
    }
    if (parts.empty()) parts.emplace_back(alt);
    std::vector<Constraint> all;
    for (const auto& p : parts) {
      auto pc = parseConstraint(p, error);
      if (!pc) return std::nullopt;
      all.push_back(std::move(*pc));
    }
    ors.push_back(std::move(all));
  }
  return ors;
}

// A part of a version: the package's uint64.
Value uintValue(std::uint64_t n) {
  return Value(static_cast<std::int64_t>(n)).withHost(Value::Host::Uint64);
}

// The version as templates see it: its parts by the names of the package's accessors, printed
// and encoded as its text. A pointer to it (what the package's functions return) or a version
// itself (what its Inc and Set methods return), which lacks the pointer's methods.
Value versionValue(Env& env, const Version& v, Value::Host host = Value::Host::SemverVersion) {
  auto m = env.newMap();
  auto num = uintValue;
  env.charge(v.original.size() + v.pre.size() + v.metadata.size() + 64);
  m->insert_or_assign("Major", num(v.major));
  m->insert_or_assign("Minor", num(v.minor));
  m->insert_or_assign("Patch", num(v.patch));
  m->insert_or_assign("Prerelease", Value(v.pre));
  m->insert_or_assign("Metadata", Value(v.metadata));
  m->insert_or_assign("Original", Value(v.original));
  m->insert_or_assign("String", Value(v.String()));
  return Value(m).withHost(host);
}

// The version a value holds, back from its parts.
Version versionOf(const Value& val) {
  const Map& m = *val.asMap();
  auto num = [&](const char* k) {
    auto it = m.find(k);
    return it != m.end() && it->second.kind() == Value::Kind::Int
               ? static_cast<std::uint64_t>(it->second.asInt())
               : 0;
  };
  auto text = [&](const char* k) {
    auto it = m.find(k);
    return it != m.end() && it->second.kind() == Value::Kind::String ? it->second.asString()
                                                                     : std::string();
  };
  Version v;
  v.major = num("Major");
  v.minor = num("Minor");
  v.patch = num("Patch");
  v.pre = text("Prerelease");
  v.metadata = text("Metadata");
  v.original = text("Original");
  return v;
}

// ---- methods ----

using MethodArgs = std::span<const Value>;

// The next version keeps a leading "v" of the original text.
Value next(Env& env, Version n, const Version& from) {
  std::string prefix = !from.original.empty() && from.original[0] == 'v' ? "v" : "";
  n.original = prefix + n.String();
  return versionValue(env, n, Value::Host::SemverValue);
}

Value incPatch(Env& env, const Value& self, MethodArgs) {
  Version v = versionOf(self), n = v;
  if (v.pre.empty()) n.patch = v.patch + 1;
  n.pre.clear();
  n.metadata.clear();
  return next(env, std::move(n), v);
}
Value incMinor(Env& env, const Value& self, MethodArgs) {
  Version v = versionOf(self), n = v;
  n.pre.clear();
  n.metadata.clear();
  n.patch = 0;
  n.minor = v.minor + 1;
  return next(env, std::move(n), v);
}
Value incMajor(Env& env, const Value& self, MethodArgs) {
  Version v = versionOf(self), n = v;
  n.pre.clear();
  n.metadata.clear();
  n.patch = 0;
  n.minor = 0;
  n.major = v.major + 1;
  return next(env, std::move(n), v);
}

Value setPrerelease(Env& env, const Value& self, MethodArgs a) {
  const std::string& p = str(env, a[0]);
  env.step(1 + p.size() / 16);
  if (!p.empty()) {
    if (auto e = prereleaseError(p)) throw FuncError(*e);
  }
  Version v = versionOf(self), n = v;
  n.pre = p;
  return next(env, std::move(n), v);
}
Value setMetadata(Env& env, const Value& self, MethodArgs a) {
  const std::string& m = str(env, a[0]);
  env.step(1 + m.size() / 16);
  if (!m.empty()) {
    if (auto e = metadataError(m)) throw FuncError(*e);
  }
  Version v = versionOf(self), n = v;
  n.metadata = m;
  return next(env, std::move(n), v);
}

// The other version of a comparison: a nil pointer fails as the host's dereference does.
Version otherVersion(const Value& o) {
  if (o.isNil())
    throw FuncError("runtime error: invalid memory address or nil pointer dereference");
  return versionOf(o);
}
int compareWith(Env& env, const Value& self, const Value& o) {
  Version b = otherVersion(o);
  env.step(1 + (b.pre.size() + versionOf(self).pre.size()) / 16);
  return compare(versionOf(self), b);
}

// Overwrites a version in place, as the pointer methods that read one do; every holder sees it.
Value assign(Env& env, const Value& self, std::string_view text) {
  std::string error;
  auto v = parseVersion(text, error);
  if (!v) return made(env, error);  // the method's one result is the error, printed as text
  Value fresh = versionValue(env, *v);
  for (const auto& [k, e] : *fresh.asMap()) self.asMap()->insert_or_assign(k, e);
  return Value::Null();
}

// A byte in the host's JSON error messages: 'x', '\x01', '\''.
std::string quoteByte(unsigned char c) {
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  std::string utf8;
  appendUtf8(utf8, c);
  std::string q = QuoteGo(utf8);
  return "'" + q.substr(1, q.size() - 2) + "'";
}

constexpr std::size_t kJsonPrefixSearch = 256;

// One JSON value, or the host decoder's message for text that is not one: in its own words for
// the usual faults (nothing, a character no value starts with, text after a whole value).
std::optional<nlohmann::json> parseJson(Env& env, std::string_view text, std::string& error) {
  try {
    return nlohmann::json::parse(text);
  } catch (const nlohmann::json::parse_error& e) {
    std::size_t at = e.byte == 0 ? 0 : e.byte - 1;
    // A whole value before the fault: the first character after it is the one refused. Short
    // texts only (each try reads the prefix again); past that the fault's own place is named.
    std::size_t whole = 0;
    for (std::size_t p = std::min(at, kJsonPrefixSearch); p > 0 && !whole; --p) {
      env.step(1 + p / 64);
      if (nlohmann::json::accept(text.substr(0, p))) whole = p;
    }
    if (whole) at = text.find_first_not_of(" \t\r\n", whole);
    if (whole && at != std::string_view::npos) {
      error = "invalid character " + quoteByte(static_cast<unsigned char>(text[at])) +
              " after top-level value";
    } else if (at >= text.size()) {
      error = "unexpected end of JSON input";
    } else {
      error = "invalid character " + quoteByte(static_cast<unsigned char>(text[at])) +
              " looking for beginning of value";
    }
    return std::nullopt;
  }
}

Value textOf(Env& env, const Value& self) { return made(env, versionOf(self).String()); }

// A method's body, given the environment, the receiver self and the arguments a.
#define VM(...)                                            \
  [](Env& env, const Value& self, MethodArgs a) -> Value { \
    (void)env;                                             \
    (void)a;                                               \
    __VA_ARGS__;                                           \
  }

using P = Param;

// The methods a version has (value receivers): a pointer to one has these as well.
const MethodDef kValueMethods[] = {
    {"String", 0, {}, 0, VM(return textOf(env, self))},
    {"Major", 0, {}, 0, VM(return uintValue(versionOf(self).major))},
    {"Minor", 0, {}, 0, VM(return uintValue(versionOf(self).minor))},
    {"Patch", 0, {}, 0, VM(return uintValue(versionOf(self).patch))},
    {"Prerelease", 0, {}, 0, VM(return made(env, versionOf(self).pre))},
    {"Metadata", 0, {}, 0, VM(return made(env, versionOf(self).metadata))},
    {"IncPatch", 0, {}, 0, incPatch},
    {"IncMinor", 0, {}, 0, incMinor},
    {"IncMajor", 0, {}, 0, incMajor},
    {"SetPrerelease", 1, {P::String}, 0, setPrerelease},
    {"SetMetadata", 1, {P::String}, 0, setMetadata},
    {"MarshalJSON", 0, {}, 0, VM({
       std::string s = "\"" + versionOf(self).String() + "\"";
       env.charge(s.size());
       return MakeBytes(env, s);
     })},
    {"MarshalText", 0, {}, 0, VM({
       std::string s = versionOf(self).String();
       env.charge(s.size());
       return MakeBytes(env, s);
     })},
    {"Value", 0, {}, 0, VM(return textOf(env, self))},
};

// The pointer's own methods.
const MethodDef kPointerMethods[] = {
    {"Original", 0, {}, 0, VM(return made(env, versionOf(self).original))},
    {"Compare", 1, {P::VersionPtr}, 0, VM(return GoInt(compareWith(env, self, a[0])))},
    {"LessThan", 1, {P::VersionPtr}, 0, VM(return Value(compareWith(env, self, a[0]) < 0))},
    {"GreaterThan", 1, {P::VersionPtr}, 0, VM(return Value(compareWith(env, self, a[0]) > 0))},
    {"Equal", 1, {P::VersionPtr}, 0, VM(return Value(compareWith(env, self, a[0]) == 0))},
    {"UnmarshalText", 1, {P::Bytes}, 0, VM({
       std::string text = a[0].isNil() ? std::string() : BytesText(a[0]);
       env.charge(text.size());
       return assign(env, self, text);
     })},
    {"UnmarshalJSON", 1, {P::Bytes}, 0, VM({
       std::string text = a[0].isNil() ? std::string() : BytesText(a[0]);
       env.charge(text.size());
       env.step(1 + text.size() / 16);
       std::string error;
       auto j = parseJson(env, text, error);
       if (!j) return made(env, error);
       if (j->is_null()) return assign(env, self, "");  // null leaves the text empty
       if (!j->is_string()) {
         return made(env, fmt::format("json: cannot unmarshal {} into Go value of type string",
                                      j->is_number()    ? "number"
                                      : j->is_boolean() ? "bool"
                                      : j->is_array()   ? "array"
                                                        : "object"));
       }
       return assign(env, self, j->get<std::string>());
     })},
    // A value that is not a text reads as the empty text.
    {"Scan", 1, {P::Any}, 0, VM({
       std::string text = a[0].kind() == Value::Kind::String ? a[0].asString() : std::string();
       env.charge(text.size());
       return assign(env, self, text);
     })},
};

#undef VM

template <std::size_t N>
const MethodDef* findIn(const MethodDef (&table)[N], std::string_view name) {
  for (const auto& m : table) {
    if (m.name == name) return &m;
  }
  return nullptr;
}

Value fnSemver(Env& env, Args a) {
  std::string error;
  auto v = parseVersion(str(env, a[0]), error);
  if (!v) throw FuncError(error);
  return versionValue(env, *v);
}

Value fnSemverCompare(Env& env, Args a) {
  std::string error;
  auto cs = parseConstraints(env, str(env, a[0]), error);
  if (!cs) throw FuncError(error);
  auto v = parseVersion(str(env, a[1]), error);
  if (!v) throw FuncError(error);
  for (const auto& all : *cs) {
    bool ok = true;
    for (const auto& c : all) {
      env.step();
      if (!check(*v, c)) {
        ok = false;
        break;
      }
    }
    if (ok) return Value(true);
  }
  return Value(false);
}

}  // namespace
}  // namespace workload::tmpl::funcs::versions

namespace workload::tmpl {

const MethodDef* FindVersionMethod(const Value& self, std::string_view name) {
  using namespace funcs::versions;
  if (const MethodDef* m = findIn(kValueMethods, name)) return m;
  if (self.host() == Value::Host::SemverVersion) return findIn(kPointerMethods, name);
  return nullptr;
}

}  // namespace workload::tmpl

namespace workload::tmpl::funcs {

Value ZeroVersion(Env& env, Value::Host host) {
  return versions::versionValue(env, versions::Version{}, host);
}

void AddVersionsFuncs(FuncTable& t) {
  using namespace versions;
  AddFuncs(t, {
                  {"semver", {1, 1, fnSemver}},
                  {"semverCompare", {2, 2, fnSemverCompare}},
              });
}

}  // namespace workload::tmpl::funcs
