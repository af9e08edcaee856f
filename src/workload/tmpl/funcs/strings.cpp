// Text functions, regular expressions among them.
#include "core/strings.hpp"

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <cctype>
#include <memory>

#include "workload/tmpl/funcs/support.hpp"

namespace workload::tmpl::funcs::strings {
namespace {

Value fnUpper(Env& env, Args a) { return made(env, core::ToUpper(str(env, a[0]))); }
Value fnLower(Env& env, Args a) { return made(env, core::ToLower(str(env, a[0]))); }
Value fnTitle(Env& env, Args a) {
  std::string s = str(env, a[0]);
  bool start = true;
  for (auto& c : s) {
    unsigned char u = static_cast<unsigned char>(c);
    bool word = std::isalnum(u) || c == '_' || u >= 0x80;
    if (word && start) c = static_cast<char>(std::toupper(u));
    start = !word;
  }
  return made(env, std::move(s));
}
Value fnTrim(Env& env, Args a) { return Value(std::string(core::TrimSpace(str(env, a[0])))); }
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
    env.charge(to.size());
    pos = hit + from.size();
  }
  out.append(s, pos);
  return made(env, std::move(out));
}
Value fnContains(Env& env, Args a) {
  return Value(str(env, a[1]).find(str(env, a[0])) != std::string::npos);
}
Value fnHasPrefix(Env& env, Args a) {
  return Value(core::StartsWith(str(env, a[1]), str(env, a[0])));
}
Value fnHasSuffix(Env& env, Args a) {
  return Value(core::EndsWith(str(env, a[1]), str(env, a[0])));
}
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
std::string indentText(Env& env, std::int64_t n, const std::string& s) {
  if (n < 0) throw FuncError("strings: negative Repeat count");
  std::size_t lines = static_cast<std::size_t>(std::count(s.begin(), s.end(), '\n')) + 1;
  env.charge(static_cast<std::size_t>(std::min<std::int64_t>(n, INT32_MAX)) * lines);
  std::string pad(static_cast<std::size_t>(n), ' ');
  return pad + core::ReplaceAll(s, "\n", "\n" + pad);
}
Value fnIndent(Env& env, Args a) {
  return made(env, indentText(env, integer(a[0]), str(env, a[1])));
}
Value fnNindent(Env& env, Args a) {
  return made(env, "\n" + indentText(env, integer(a[0]), str(env, a[1])));
}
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
  env.charge(s.size() + parts.size() * 16);
  return parts;
}
Value fnSplit(Env& env, Args a) {
  auto parts = splitText(env, str(env, a[0]), str(env, a[1]));
  auto m = env.newMap();
  for (std::size_t i = 0; i < parts.size(); ++i)
    m->emplace("_" + std::to_string(i), Value(parts[i]));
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
      if (!e.isNil()) parts.push_back(strval(env, e));
    }
  } else if (!v.isNil()) {
    parts.push_back(strval(env, v));
  }
  env.charge(sep.size() * parts.size());
  return made(env, core::Join(parts, sep));
}
Value fnRepeat(Env& env, Args a) {
  std::int64_t n = integer(a[0]);
  const std::string& s = str(env, a[1]);
  if (n < 0) throw FuncError("strings: negative Repeat count");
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
  if (c < 0 && len + c > 0) return Value(s.substr(static_cast<std::size_t>(len + c)));
  if (c >= 0 && len > c) return Value(s.substr(0, static_cast<std::size_t>(c)));
  return Value(s);
}

// ---- regular expressions (linear-time engine, the host language's syntax) ----

std::unique_ptr<RE2> compile(Env& env, const std::string& pattern) {
  env.step(1 + pattern.size() / 16);
  RE2::Options o;
  o.set_log_errors(false);
  o.set_max_mem(8 << 20);
  auto re = std::make_unique<RE2>(pattern, o);
  return re;
}
Value fnRegexMatch(Env& env, Args a) {
  auto re = compile(env, str(env, a[0]));
  const std::string& s = str(env, a[1]);
  env.step(1 + s.size() / 64);
  if (!re->ok()) return Value(false);
  return Value(RE2::PartialMatch(s, *re));
}
Value fnRegexReplaceAll(Env& env, Args a) {
  auto re = compile(env, str(env, a[0]));
  if (!re->ok())
    throw FuncError(fmt::format("regexp: Compile({}): {}", QuoteGo(a[0].asString()), re->error()));
  const std::string& s = str(env, a[1]);
  const std::string& repl = str(env, a[2]);
  int groups = re->NumberOfCapturingGroups();
  std::vector<re2::StringPiece> m(static_cast<std::size_t>(groups) + 1);
  const auto& named = re->NamedCapturingGroups();
  std::string out;
  std::size_t pos = 0;     // next search start
  std::size_t copied = 0;  // end of text already copied
  std::ptrdiff_t lastMatchEnd = -1;
  while (pos <= s.size()) {
    env.step(1 + (s.size() - pos) / 64);
    if (!re->Match(s, pos, s.size(), RE2::UNANCHORED, m.data(), static_cast<int>(m.size()))) break;
    std::size_t ms = static_cast<std::size_t>(m[0].data() - s.data());
    std::size_t me = ms + m[0].size();
    if (m[0].empty() && static_cast<std::ptrdiff_t>(ms) == lastMatchEnd) {
      // No empty match right after the previous match: step one character on.
      std::size_t step = 1;
      while (ms + step < s.size() && (static_cast<unsigned char>(s[ms + step]) & 0xC0) == 0x80)
        ++step;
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
        if (close == std::string::npos) {
          out += '$';
          continue;
        }
        name = repl.substr(j + 1, close - j - 1);
        j = close + 1;
      } else {
        while (j < repl.size() &&
               (std::isalnum(static_cast<unsigned char>(repl[j])) || repl[j] == '_')) {
          name += repl[j++];
        }
      }
      if (name.empty()) {
        out += '$';
        continue;
      }
      int idx = -1;
      if (std::all_of(name.begin(), name.end(),
                      [](char c) { return std::isdigit(static_cast<unsigned char>(c)); })) {
        if (name.size() < 6) idx = std::stoi(name);
      } else if (auto it = named.find(name); it != named.end()) {
        idx = it->second;
      }
      if (idx >= 0 && idx <= groups)
        out.append(m[static_cast<std::size_t>(idx)].data(),
                   m[static_cast<std::size_t>(idx)].size());
      i = j - 1;
    }
    env.charge(out.size() > env.limits().maxValueBytes ? out.size() : 0);
    copied = me;
    lastMatchEnd = static_cast<std::ptrdiff_t>(me);
    if (m[0].empty()) {
      std::size_t step = 1;
      while (me + step < s.size() && (static_cast<unsigned char>(s[me + step]) & 0xC0) == 0x80)
        ++step;
      if (me < s.size()) out.append(s, me, step);
      copied = me + step;
      pos = me + step;
    } else {
      pos = me;
    }
  }
  if (copied < s.size()) out.append(s, copied);
  return made(env, std::move(out));
}

}  // namespace
}  // namespace workload::tmpl::funcs::strings

namespace workload::tmpl::funcs {

void AddStringsFuncs(FuncTable& t) {
  using namespace strings;
  AddFuncs(t, {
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
                  {"regexMatch", {2, 2, fnRegexMatch}},
                  {"regexReplaceAll", {3, 3, fnRegexReplaceAll}},
              });
}

}  // namespace workload::tmpl::funcs
