// Regular expressions: the linear-time engine, with the host language's syntax, match order and
// replacement templates ($1, ${name}).
#include <fmt/format.h>
#include <re2/re2.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "workload/tmpl/funcs/support.hpp"

namespace workload::tmpl::funcs::regex {
namespace {

using Piece = re2::StringPiece;

// What the host's syntax rejects but the engine would take: the any-byte escape \C, and group
// names other than ASCII letters, digits and '_'. Empty when the pattern has neither.
std::string hostOnlyError(std::string_view p) {
  bool inClass = false;
  for (std::size_t i = 0; i < p.size(); ++i) {
    char c = p[i];
    if (c == '\\') {
      if (i + 1 < p.size() && p[i + 1] == 'C') return "invalid escape sequence: `\\C`";
      if (!inClass && i + 1 < p.size() && p[i + 1] == 'Q') {
        // Literal text up to \E.
        auto e = p.find("\\E", i + 2);
        if (e == std::string_view::npos) return "";
        i = e + 1;
        continue;
      }
      ++i;
      continue;
    }
    if (inClass) {
      if (c == '[' && i + 1 < p.size() && p[i + 1] == ':') {
        auto e = p.find(":]", i + 2);
        if (e != std::string_view::npos) i = e + 1;
      } else if (c == ']') {
        inClass = false;
      }
      continue;
    }
    if (c == '[') {
      inClass = true;
      // A ']' first in the class (after an optional '^') is a literal.
      if (i + 1 < p.size() && p[i + 1] == '^') ++i;
      if (i + 1 < p.size() && p[i + 1] == ']') ++i;
      continue;
    }
    if (p.substr(i).starts_with("(?P<")) {
      auto close = p.find('>', i + 4);
      if (close == std::string_view::npos) return "";
      std::string_view name = p.substr(i + 4, close - i - 4);
      for (char n : name) {
        bool word =
            (n >= 'a' && n <= 'z') || (n >= 'A' && n <= 'Z') || (n >= '0' && n <= '9') || n == '_';
        if (!word) return fmt::format("invalid named capture: `{}`", p.substr(i, close - i + 1));
      }
    }
  }
  return "";
}

// A compiled pattern, or why the pattern does not compile.
struct Compiled {
  std::unique_ptr<RE2> re;
  std::string error;
};
Compiled compile(Env& env, const std::string& pattern) {
  env.step(1 + pattern.size() / 16);
  if (std::string why = hostOnlyError(pattern); !why.empty()) return {nullptr, why};
  RE2::Options o;
  o.set_log_errors(false);
  o.set_max_mem(8 << 20);
  auto re = std::make_unique<RE2>(pattern, o);
  if (!re->ok()) return {nullptr, re->error()};
  return {std::move(re), ""};
}
// A pattern that does not compile fails the call (the plain forms panic in the library, the
// must forms return the error: both end the render).
std::unique_ptr<RE2> compileOrFail(Env& env, const std::string& pattern) {
  auto c = compile(env, pattern);
  if (!c.re) throw FuncError(fmt::format("regexp: Compile({}): {}", QuoteGo(pattern), c.error));
  return std::move(c.re);
}

// Where the character that holds byte i ends, when i is inside one (not its first byte); 0 when
// i starts a character.
std::size_t insideRune(std::string_view s, std::size_t i) {
  if (i >= s.size() || (static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) return 0;
  for (std::size_t back = 1; back <= 3 && back <= i; ++back) {
    std::size_t j = i - back;
    if ((static_cast<unsigned char>(s[j]) & 0xC0) == 0x80) continue;
    auto d = text::decodeRune(s, j);
    return j + d.size > i ? j + d.size : 0;
  }
  return 0;
}

// One search from pos. Each search may read the rest of the text, so it costs steps by that
// length: a pattern that rescans the rest for every match ends on the step limit. Matches are
// found at character boundaries only: the engine would let an empty assertion such as \B
// match between the bytes of one character, which the host never does.
bool search(Env& env, const RE2& re, std::string_view s, std::size_t pos, std::vector<Piece>& m) {
  for (;;) {
    env.step(1 + (s.size() - pos) / 256);
    if (!re.Match(Piece(s.data(), s.size()), pos, s.size(), RE2::UNANCHORED, m.data(),
                  static_cast<int>(m.size()))) {
      return false;
    }
    std::size_t b = static_cast<std::size_t>(m[0].data() - s.data());
    std::size_t next = insideRune(s, b);
    if (next == 0) return true;
    pos = next;
  }
}
std::size_t runeWidth(std::string_view s, std::size_t pos) {
  return pos < s.size() ? text::decodeRune(s, pos).size : 0;
}
struct Span {
  std::size_t begin, end;
};

// Every match (at most n when n >= 0), no empty match right after another match.
std::vector<Span> findAll(Env& env, const RE2& re, std::string_view s, std::int64_t n) {
  std::vector<Span> out;
  std::vector<Piece> m(1);
  std::size_t pos = 0;
  std::int64_t prevEnd = -1;
  while ((n < 0 || static_cast<std::int64_t>(out.size()) < n) && pos <= s.size()) {
    if (!search(env, re, s, pos, m)) break;
    std::size_t b = static_cast<std::size_t>(m[0].data() - s.data());
    std::size_t e = b + m[0].size();
    bool accept = true;
    if (e == pos) {
      if (static_cast<std::int64_t>(b) == prevEnd) accept = false;
      std::size_t w = runeWidth(s, pos);
      pos = w > 0 ? pos + w : s.size() + 1;
    } else {
      pos = e;
    }
    prevEnd = static_cast<std::int64_t>(e);
    if (accept) {
      env.charge(e - b + 16);
      out.push_back({b, e});
    }
  }
  return out;
}

// Appends the replacement template with $1, ${1}, $name, ${name} and $$ expanded from the match;
// a malformed reference stays as written, a group that did not take part adds nothing.
void expand(std::string& out, std::string_view tmpl, const RE2& re, const std::vector<Piece>& m) {
  while (!tmpl.empty()) {
    std::size_t dollar = tmpl.find('$');
    if (dollar == std::string_view::npos) break;
    out += tmpl.substr(0, dollar);
    tmpl.remove_prefix(dollar + 1);
    if (!tmpl.empty() && tmpl[0] == '$') {
      out += '$';
      tmpl.remove_prefix(1);
      continue;
    }
    // The name: letters, digits and '_', optionally in braces.
    std::string_view t = tmpl;
    bool brace = !t.empty() && t[0] == '{';
    if (brace) t.remove_prefix(1);
    std::size_t i = 0;
    while (i < t.size()) {
      auto d = text::decodeRune(t, i);
      if (!text::isLetter(d.r) && !text::isDigit(d.r) && d.r != '_') break;
      i += d.size;
    }
    if (i == 0 || (brace && (i >= t.size() || t[i] != '}'))) {
      out += '$';
      continue;
    }
    std::string_view name = t.substr(0, i);
    tmpl = t.substr(brace ? i + 1 : i);
    std::int64_t num = 0;
    for (char c : name) {
      if (c < '0' || c > '9' || num >= 100000000) {
        num = -1;
        break;
      }
      num = num * 10 + (c - '0');
    }
    if (name[0] == '0' && name.size() > 1) num = -1;
    int group = -1;
    if (num >= 0) {
      group = static_cast<int>(num);
    } else {
      // The first group of that name that took part in the match.
      for (int g = 1; g < static_cast<int>(m.size()); ++g) {
        auto it = re.CapturingGroupNames().find(g);
        if (it != re.CapturingGroupNames().end() && it->second == name &&
            m[static_cast<std::size_t>(g)].data() != nullptr) {
          group = g;
          break;
        }
      }
    }
    if (group >= 0 && group < static_cast<int>(m.size())) {
      const Piece& p = m[static_cast<std::size_t>(group)];
      if (p.data() != nullptr) out.append(p.data(), p.size());
    }
  }
  out += tmpl;
}

std::string replaceAll(Env& env, const RE2& re, std::string_view s, std::string_view repl,
                       bool literal) {
  bool expanding = !literal && repl.find('$') != std::string_view::npos;
  std::vector<Piece> m(expanding ? static_cast<std::size_t>(re.NumberOfCapturingGroups()) + 1 : 1);
  std::string out;
  std::size_t lastEnd = 0, pos = 0;
  while (pos <= s.size()) {
    if (!search(env, re, s, pos, m)) break;
    std::size_t b = static_cast<std::size_t>(m[0].data() - s.data());
    std::size_t e = b + m[0].size();
    out.append(s.substr(lastEnd, b - lastEnd));
    // No replacement for an empty match right after another match.
    if (e > lastEnd || b == 0) {
      std::size_t before = out.size();
      if (expanding) {
        expand(out, repl, re, m);
      } else {
        out += repl;
      }
      env.charge(out.size() - before);
    }
    lastEnd = e;
    std::size_t w = runeWidth(s, pos);
    if (pos + w > e) {
      pos += w;
    } else if (pos + 1 > e) {
      pos += 1;
    } else {
      pos = e;
    }
  }
  out.append(s.substr(lastEnd));
  return out;
}

std::vector<std::string> split(Env& env, const RE2& re, const std::string& pattern,
                               const std::string& s, std::int64_t n) {
  std::vector<std::string> out;
  if (n == 0) return out;
  if (!pattern.empty() && s.empty()) return {""};
  auto matches = findAll(env, re, s, n);
  std::size_t beg = 0, end = 0;
  for (const auto& mt : matches) {
    if (n > 0 && static_cast<std::int64_t>(out.size()) >= n - 1) break;
    end = mt.begin;
    if (mt.end != 0) out.push_back(s.substr(beg, end - beg));
    beg = mt.end;
  }
  if (end != s.size()) out.push_back(s.substr(beg));
  return out;
}

Value fnRegexMatch(Env& env, Args a) {
  auto c = compile(env, str(env, a[0]));
  const std::string& s = str(env, a[1]);
  if (!c.re) return Value(false);
  std::vector<Piece> m(1);
  return Value(search(env, *c.re, s, 0, m));
}
Value fnMustRegexMatch(Env& env, Args a) {
  auto re = compileOrFail(env, str(env, a[0]));
  const std::string& s = str(env, a[1]);
  std::vector<Piece> m(1);
  return Value(search(env, *re, s, 0, m));
}
Value fnRegexFindAll(Env& env, Args a) {
  auto re = compileOrFail(env, str(env, a[0]));
  const std::string& s = str(env, a[1]);
  std::int64_t n = integer(a[2]);
  std::vector<std::string> out;
  for (const auto& mt : findAll(env, *re, s, n))
    out.push_back(s.substr(mt.begin, mt.end - mt.begin));
  // No match is the host's nil list of texts (JSON null), not an empty one.
  if (out.empty()) return TextList(env, {}).withHost(Value::Host::NilStrings);
  return TextList(env, std::move(out));
}
Value fnRegexFind(Env& env, Args a) {
  auto re = compileOrFail(env, str(env, a[0]));
  const std::string& s = str(env, a[1]);
  std::vector<Piece> m(1);
  if (!search(env, *re, s, 0, m)) return Value(std::string());
  return Value(std::string(m[0].data(), m[0].size()));
}
Value fnRegexReplaceAll(Env& env, Args a) {
  auto re = compileOrFail(env, str(env, a[0]));
  const std::string& s = str(env, a[1]);
  return made(env, replaceAll(env, *re, s, str(env, a[2]), false));
}
Value fnRegexReplaceAllLiteral(Env& env, Args a) {
  auto re = compileOrFail(env, str(env, a[0]));
  const std::string& s = str(env, a[1]);
  return made(env, replaceAll(env, *re, s, str(env, a[2]), true));
}
Value fnRegexSplit(Env& env, Args a) {
  const std::string& pattern = str(env, a[0]);
  auto re = compileOrFail(env, pattern);
  const std::string& s = str(env, a[1]);
  std::int64_t n = integer(a[2]);
  return TextList(env, split(env, *re, pattern, s, n));
}
Value fnRegexQuoteMeta(Env& env, Args a) {
  const std::string& s = str(env, a[0]);
  static constexpr std::string_view kSpecial = "\\.+*?()|[]{}^$";
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (kSpecial.find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return made(env, std::move(out));
}

}  // namespace
}  // namespace workload::tmpl::funcs::regex

namespace workload::tmpl::funcs {

void AddRegexFuncs(FuncTable& t) {
  using namespace regex;
  // Both forms fail on a pattern that does not compile; only the match test differs (the
  // plain form is false there).
  AddFuncs(t, {
                  {"regexMatch", {2, 2, fnRegexMatch}},
                  {"mustRegexMatch", {2, 2, fnMustRegexMatch}},
                  {"regexFindAll", {3, 3, fnRegexFindAll}},
                  {"mustRegexFindAll", {3, 3, fnRegexFindAll}},
                  {"regexFind", {2, 2, fnRegexFind}},
                  {"mustRegexFind", {2, 2, fnRegexFind}},
                  {"regexReplaceAll", {3, 3, fnRegexReplaceAll}},
                  {"mustRegexReplaceAll", {3, 3, fnRegexReplaceAll}},
                  {"regexReplaceAllLiteral", {3, 3, fnRegexReplaceAllLiteral}},
                  {"mustRegexReplaceAllLiteral", {3, 3, fnRegexReplaceAllLiteral}},
                  {"regexSplit", {3, 3, fnRegexSplit}},
                  {"mustRegexSplit", {3, 3, fnRegexSplit}},
                  {"regexQuoteMeta", {1, 1, fnRegexQuoteMeta}},
              });
}

}  // namespace workload::tmpl::funcs
