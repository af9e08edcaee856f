// Random templates from a small grammar over the library's functions, the control structures and
// the data, rendered by the engine and by the reference renderer: every one must agree. A fixed
// number runs in every test run; VEXA_TMPL_RANDOM=N runs N, VEXA_TMPL_SEED=S another sequence.
// A difference it finds becomes a corpus case and a fix.
#include <gtest/gtest.h>

#include <cstdint>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include "tmpl_reference.hpp"

namespace {

using nlohmann::json;

// Kinds of argument a function wants: text, int, float, bool, list, map, any value, a regular
// expression, a path, a version, a date layout.
enum class Arg { S, I, F, B, L, M, A, Re, Path, Ver, Layout };

struct Sig {
  const char* name;
  std::vector<Arg> args;
  bool variadic = false;  // the last kind may repeat
  bool exact = false;     // never given a value of another kind (see dates below)
};

// Deterministic functions only: nothing random, nothing of the clock or the network, and not
// `keys` and `values` (the reference lists a map's entries in its random order).
const std::vector<Sig>& signatures() {
  using enum Arg;
  static const std::vector<Sig> sigs = {
      // strings
      {"upper", {S}},
      {"lower", {S}},
      {"title", {S}},
      {"untitle", {S}},
      {"trim", {S}},
      {"trimAll", {S, S}},
      {"trimPrefix", {S, S}},
      {"trimSuffix", {S, S}},
      {"nospace", {S}},
      {"abbrev", {I, S}},
      {"abbrevboth", {I, I, S}},
      {"trunc", {I, S}},
      {"substr", {I, I, S}},
      {"repeat", {I, S}},
      {"initials", {S}},
      {"swapcase", {S}},
      {"snakecase", {S}},
      {"camelcase", {S}},
      {"kebabcase", {S}},
      {"wrap", {I, S}},
      {"wrapWith", {I, S, S}},
      {"contains", {S, S}},
      {"hasPrefix", {S, S}},
      {"hasSuffix", {S, S}},
      {"quote", {A}, true},
      {"squote", {A}, true},
      {"cat", {A}, true},
      {"indent", {I, S}},
      {"nindent", {I, S}},
      {"replace", {S, S, S}},
      {"plural", {S, S, I}},
      {"split", {S, S}},
      {"splitList", {S, S}},
      {"splitn", {S, I, S}},
      {"toStrings", {L}},
      {"join", {S, L}},
      {"sortAlpha", {L}},
      {"toString", {A}},
      {"printf", {S, A}, true},
      {"print", {A}, true},
      {"len", {A}},
      // regular expressions
      {"regexMatch", {Re, S}},
      {"regexFind", {Re, S}},
      {"regexFindAll", {Re, S, I}},
      {"regexReplaceAll", {Re, S, S}},
      {"regexReplaceAllLiteral", {Re, S, S}},
      {"regexSplit", {Re, S, I}},
      {"regexQuoteMeta", {S}},
      // lists
      {"list", {A}, true},
      {"first", {L}},
      {"last", {L}},
      {"rest", {L}},
      {"initial", {L}},
      {"reverse", {L}},
      {"uniq", {L}},
      {"compact", {L}},
      {"append", {L, A}},
      {"prepend", {L, A}},
      {"concat", {L, L}},
      {"without", {L, A}},
      {"has", {A, L}},
      {"slice", {L, I, I}},
      {"chunk", {I, L}},
      {"index", {L, I}},
      // dictionaries
      {"dict", {S, A, S, A}},
      {"get", {M, S}},
      {"hasKey", {M, S}},
      {"pick", {M, S}},
      {"omit", {M, S}},
      {"pluck", {S, M, M}},
      {"merge", {M, M}},
      {"mergeOverwrite", {M, M}},
      {"dig", {S, S, A, M}},
      {"deepCopy", {A}},
      // numbers
      {"add", {I, I}},
      {"add1", {I}},
      {"sub", {I, I}},
      {"mul", {I, I}},
      {"div", {I, I}},
      {"mod", {I, I}},
      {"max", {I, I}},
      {"min", {I, I}},
      {"addf", {F, F}},
      {"subf", {F, F}},
      {"mulf", {F, F}},
      {"divf", {F, F}},
      {"maxf", {F, F}},
      {"minf", {F, F}},
      {"floor", {F}},
      {"ceil", {F}},
      {"round", {F, I}},
      {"until", {I}},
      {"untilStep", {I, I, I}},
      {"seq", {I, I}},
      {"atoi", {S}},
      {"int", {A}},
      {"int64", {A}},
      {"float64", {A}},
      // defaults and flow
      {"default", {A, A}},
      {"empty", {A}},
      {"coalesce", {A, A}},
      {"all", {A, A}},
      {"any", {A, A}},
      {"ternary", {A, A, B}},
      {"not", {A}},
      {"and", {A, A}},
      {"or", {A, A}},
      {"eq", {A, A}},
      {"ne", {A, A}},
      {"lt", {I, I}},
      {"le", {S, S}},
      {"gt", {F, F}},
      // encoding
      {"b64enc", {S}},
      {"b64dec", {S}},
      {"b32enc", {S}},
      {"b32dec", {S}},
      {"sha1sum", {S}},
      {"sha256sum", {S}},
      {"adler32sum", {S}},
      {"toJson", {A}},
      {"toPrettyJson", {A}},
      {"toRawJson", {A}},
      {"fromJson", {S}},
      {"js", {A}},
      // types
      {"typeOf", {A}},
      {"kindOf", {A}},
      {"kindIs", {S, A}},
      {"typeIs", {S, A}},
      {"deepEqual", {A, A}},
      // paths and URLs
      {"base", {Path}},
      {"dir", {Path}},
      {"clean", {Path}},
      {"ext", {Path}},
      {"isAbs", {Path}},
      {"urlParse", {S}},
      {"urlJoin", {M}},
      // versions and dates (fixed times only)
      // date and dateInZone format the reference's real clock when given no time.
      {"semver", {Ver}},
      {"semverCompare", {S, Ver}},
      {"date", {Layout, I}, false, true},
      {"dateInZone", {Layout, I, S}, false, true},
      {"unixEpoch", {A}},
      {"duration", {I}},
      {"durationRound", {S}},
      {"toDate", {Layout, S}},
  };
  return sigs;
}

// The data every generated template sees: no numbers, since the engine keeps the data's whole
// numbers as integers where the reference decodes every JSON number as a float (a listed
// difference of its own); numbers come from literals instead.
const json& data() {
  static const json d = json::parse(R"({
    "name": "My App", "image": "nginx:1.25", "blank": "", "on": true, "off": false,
    "none": null, "uni": "héllo wörld ✓", "html": "<b>\"x\" & 'y'</b>", "path": "/a/b/c.txt",
    "url": "https://u:p@example.test:8443/p/a?q=1&r=2#frag", "ver": "v1.2.3-beta.1+b7",
    "tags": ["x", "y", "x", "", "z"], "words": ["banana", "Apple", "cherry"], "empty": [],
    "labels": {"app": "web", "tier": "front", "blank": ""},
    "nested": {"a": {"b": {"c": "deep"}}, "list": ["p", "q"]},
    "mixed": ["s", true, null, ["in"], {"k": "v"}]
  })");
  return d;
}

class Gen {
 public:
  explicit Gen(std::uint64_t seed) : rng_(seed) {}

  std::string templ() {
    std::string t;
    int parts = pick(1, 4);
    for (int i = 0; i < parts; i++) t += part(0);
    return t;
  }

 private:
  int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
  bool chance(int percent) { return pick(1, 100) <= percent; }
  template <typename T>
  const T& oneOf(const std::vector<T>& v) {
    return v[static_cast<std::size_t>(pick(0, static_cast<int>(v.size()) - 1))];
  }

  std::string part(int depth) {
    int r = pick(1, 100);
    if (depth < 2 && r <= 10) {
      return "{{ if " + pipeline(depth) + " }}" + part(depth + 1) + "{{ else }}" + part(depth + 1) +
             "{{ end }}";
    }
    if (depth < 2 && r <= 18) {
      return "{{ range $i, $v := " +
             oneOf<std::string>(
                 {".tags", ".labels", ".empty", ".mixed", ".words", "(list 1 2 3)"}) +
             " }}{{ $i }}:" + part(depth + 1) + ";{{ end }}";
    }
    if (depth < 2 && r <= 24) {
      return "{{ with " + pipeline(depth) + " }}[{{ . }}]{{ else }}none{{ end }}";
    }
    // Literal text holds no markup: the reference escapes by context where markup opens, the
    // engine copies literal text as it stands (the corpus lists that difference).
    if (r <= 30) return oneOf<std::string>({"x: ", "\n", "- ", " ", "a;b"});
    return "{{ " + pipeline(depth) + " }}";
  }

  std::string pipeline(int depth) {
    std::string p = call(depth);
    // A second stage takes the first one's value as its last argument.
    if (chance(20)) {
      const Sig* s = &oneOf(signatures());
      // Not the dates: given no time they format the reference's real clock.
      while (s->exact) s = &oneOf(signatures());
      p += " | " + std::string(s->name);
      for (std::size_t i = 0; i + 1 < s->args.size(); i++) p += " " + operand(s->args[i], depth);
    }
    return p;
  }

  std::string call(int depth) {
    const Sig& s = oneOf(signatures());
    std::string c = s.name;
    std::size_t n = s.args.size();
    if (s.variadic) n += static_cast<std::size_t>(pick(0, 2));
    for (std::size_t i = 0; i < n; i++) {
      Arg a = i < s.args.size() ? s.args[i] : s.args.back();
      // Now and then a value of another kind, so errors are compared too.
      if (!s.exact && chance(4)) a = static_cast<Arg>(pick(0, 6));
      c += " " + operand(a, depth, s.exact);
    }
    return c;
  }

  // Fields are read from the root, so that they mean the same inside range and with.
  std::string operand(Arg a, int depth, bool exact = false) {
    std::string o = literal(a, depth, exact);
    return o.starts_with(".") ? "$" + o : o;
  }

  std::string literal(Arg a, int depth, bool exact) {
    if (!exact && depth < 3 && chance(8)) return "(" + call(depth + 1) + ")";
    using enum Arg;
    switch (a) {
      case S:
        return oneOf<std::string>(
            {"\"\"", "\"abc\"", "\"Hello World\"", "\"a,b,,c\"", "\"  pad  \"", "\"ünï ✓\"",
             "\"x-y_z\"", "\"hello_world-wide web\"", "\"{\\\"a\\\":[1,2]}\"", "\"aGVsbG8=\"",
             ".name", ".blank", ".uni", ".html", ".image", ".none", ".nope", "\",\""});
      case I:
        return oneOf<std::string>({"0", "1", "2", "3", "-1", "5", "10", "-7", "100"});
      case F:
        return oneOf<std::string>({"0.5", "1.25", "-2.5", "3.0", "1e3", "0.1", "2", "-0.0"});
      case B:
        return oneOf<std::string>({"true", "false", ".on", ".off"});
      case L:
        return oneOf<std::string>({".tags", ".words", ".empty", ".mixed", ".nested.list",
                                   "(list 1 \"a\" 2.5)", "(list)", ".none"});
      case M:
        return oneOf<std::string>(
            {".labels", ".nested", "(dict \"a\" 1 \"b\" \"x\")", "(dict)", ".nested.a", ".none"});
      case A:
        return literal(static_cast<Arg>(pick(0, 5)), depth, exact);
      case Re:
        return oneOf<std::string>({"\"a+\"", "\"[a-z]+\"", "\"(\\\\w)(\\\\w)\"", "\"^$\"",
                                   "\"x|y\"", "\"(?i)app\"", "\"[\"", "\"\\\\d*\"", "\".\""});
      case Path:
        return oneOf<std::string>({".path", "\"\"", "\"a/../b/./c\"", "\"/\"", "\"file.tar.gz\"",
                                   "\"//x//y/\"", "\"..\""});
      case Ver:
        return oneOf<std::string>({".ver", "\"1.2.3\"", "\"v2.0\"", "\">=1.2.0\"", "\"^1.0\"",
                                   "\"~1.2.3\"", "\"1.2.x\"", "\"bad\"", "\"1.2.3 - 1.4\""});
      case Layout:
        return oneOf<std::string>({"\"2006-01-02\"", "\"15:04:05\"", "\"Jan _2 Mon\"",
                                   "\"2006-01-02T15:04:05Z07:00\"", "\"\"", "\".000 PM\""});
    }
    return "\"\"";
  }

  std::mt19937_64 rng_;
};

std::uint64_t envNumber(const char* name, std::uint64_t fallback) {
  std::string v = tmplref::Env(name);
  if (v.empty()) return fallback;
  return std::stoull(v);
}

TEST(TemplateReference, GeneratedTemplatesRenderAsTheReferenceDoes) {
  const std::uint64_t seed = envNumber("VEXA_TMPL_SEED", 20270104);
  const std::uint64_t count = envNumber("VEXA_TMPL_RANDOM", 300);
  Gen gen(seed);
  std::vector<tmplref::Case> cases;
  for (std::uint64_t i = 0; i < count; i++) {
    tmplref::Case c;
    c.name = "generated " + std::to_string(i);
    c.text = gen.templ();
    c.data = data();
    // Only templates whose every function the engine knows: the reference's other functions
    // are the business of the test that lists them.
    auto probe = workload::tmpl::Template::Parse("probe", c.text);
    if (!probe && probe.error().message().find("not defined") != std::string::npos) continue;
    cases.push_back(std::move(c));
  }
  std::string why;
  auto ref = tmplref::RunReference(cases, &why);
  ASSERT_TRUE(ref) << why;
  std::size_t differing = 0, rendered = 0, failed = 0;
  for (std::size_t i = 0; i < cases.size(); i++) {
    auto ours = tmplref::RunOurs(cases[i]);
    std::string diff = tmplref::Compare(cases[i], ours, (*ref)[i]);
    if (diff.empty()) {
      (ours.ok ? rendered : failed)++;
      continue;
    }
    if (++differing <= 25) {
      ADD_FAILURE() << cases[i].name << ": " << json(cases[i].text).dump() << "\n  " << diff;
    }
  }
  std::cout << "generated templates: seed " << seed << ", " << cases.size() << " run ("
            << count - cases.size() << " skipped for functions not defined): " << rendered
            << " rendered alike, " << failed << " failed in both, " << differing
            << " differing from the reference\n";
  EXPECT_EQ(differing, 0u);
}

}  // namespace
