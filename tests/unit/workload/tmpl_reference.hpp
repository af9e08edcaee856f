#pragma once
// Comparison of the template engine with the reference renderer (Go's html/template with the
// generic function library, built from Debian's packages for the tests only): cases, both
// renderers, the corpus files and the rules by which two results count as the same.
//
// A corpus file (tests/unit/workload/tmpl_corpus/*.json) holds
//   {"data": <default data>, "now": <default clock, Unix ns>, "cases": [case, ...]}
// and a case
//   {"name": "...", "t": "<template>", "data": <data>, "now": <Unix ns>,
//    "form": "<regex>",          random results: both renders must match it whole
//    "check": "<checker>",       random results a named checker compares (tmpl_forms)
//    "ours": "...", "why": "..." a listed exception: ours renders exactly "ours", the reference
//                                renders something else, for the reason given
//   }
// Both renderers fail or both render; rendered texts are equal byte for byte unless the case
// says otherwise. Error messages are not compared.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tmpl_forms.hpp"
#include "workload/tmpl/template.hpp"

namespace tmplref {

using nlohmann::json;

// 2021-03-04 05:06:07.5 UTC: the clock of every case that names none.
inline constexpr std::int64_t kDefaultNow = 1614834367500000000LL;

struct Case {
  std::string file;  // corpus file, for messages
  std::string name;
  std::string text;
  json data;
  std::int64_t now = kDefaultNow;
  std::string form;   // regex both results must match
  std::string check;  // named checker
  std::optional<std::string> ours;
  std::string why;
};

struct Outcome {
  bool ok = false;
  std::string out;
  std::string err;
};

inline std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// The reference renderer's path, or why there is none.
inline std::string ReferencePath(std::string* why) {
  std::string p = Env("VEXA_TMPL_REFERENCE");
  if (p.empty() || p == "missing" || !std::filesystem::exists(p)) {
    *why =
        "the template reference renderer is not built: install golang-go and "
        "golang-github-masterminds-sprig-dev (scripts/setup does with VEXA_TEST_PACKAGES=1) "
        "and configure again";
    return "";
  }
  return p;
}

// Runs `argv` with `input` on standard input and returns its standard output; a time bound
// ends a renderer that hangs.
inline std::optional<std::string> RunProgram(const std::vector<std::string>& argv,
                                             const std::string& input, std::string* why) {
  namespace fs = std::filesystem;
  std::string dir = (fs::temp_directory_path() / "tmplref-XXXXXX").string();
  if (!::mkdtemp(dir.data())) {
    *why = "mkdtemp failed";
    return std::nullopt;
  }
  std::string in = dir + "/in.json", out = dir + "/out.json", err = dir + "/err.txt";
  std::ofstream(in, std::ios::binary) << input;
  pid_t pid = ::fork();
  if (pid == 0) {
    std::vector<char*> args;
    std::string bound = "120";
    std::vector<std::string> full = {"timeout", bound};
    full.insert(full.end(), argv.begin(), argv.end());
    for (auto& a : full) args.push_back(a.data());
    args.push_back(nullptr);
    if (!std::freopen(in.c_str(), "rb", stdin) || !std::freopen(out.c_str(), "wb", stdout) ||
        !std::freopen(err.c_str(), "wb", stderr)) {
      ::_exit(127);
    }
    ::execvp("timeout", args.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  std::stringstream o, e;
  o << std::ifstream(out, std::ios::binary).rdbuf();
  e << std::ifstream(err, std::ios::binary).rdbuf();
  std::error_code ec;
  fs::remove_all(dir, ec);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    *why = "reference renderer failed (status " + std::to_string(status) + "): " + e.str();
    return std::nullopt;
  }
  return o.str();
}

// Standard base64 with padding, as the reference writes rendered texts.
inline std::string Base64Decode(const std::string& in) {
  auto val = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  unsigned buf = 0;
  int bits = 0;
  for (char c : in) {
    int v = val(c);
    if (v < 0) continue;  // padding
    buf = (buf << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((buf >> bits) & 0xFF);
    }
  }
  return out;
}

// Cases [begin, end) through the reference renderer in one run. A run that dies (the reference's
// own stack overflows on some values, which no recover catches) is split in two until the cases
// that kill it stand alone: those count as failed renders.
inline bool RunReferenceRange(const std::string& path, const std::vector<Case>& cases,
                              std::size_t begin, std::size_t end, std::vector<Outcome>& res,
                              std::string* why) {
  json in = json::array();
  for (std::size_t i = begin; i < end; i++) {
    const Case& c = cases[i];
    in.push_back({{"name", c.name}, {"template", c.text}, {"data", c.data}, {"now", c.now}});
  }
  std::string failure;
  auto text = RunProgram({path}, in.dump(), &failure);
  if (!text) {
    if (end - begin == 1) {
      res[begin] = {false, "", "the reference renderer died: " + failure.substr(0, 300)};
      return true;
    }
    std::size_t mid = begin + (end - begin) / 2;
    return RunReferenceRange(path, cases, begin, mid, res, why) &&
           RunReferenceRange(path, cases, mid, end, res, why);
  }
  std::istringstream lines(*text);
  std::string line;
  std::size_t i = begin;
  while (std::getline(lines, line)) {
    auto j = json::parse(line, nullptr, false);
    if (j.is_discarded() || i >= end) {
      *why = "unreadable reference line: " + line;
      return false;
    }
    res[i++] = {j.value("ok", false), Base64Decode(j.value("out", "")), j.value("err", "")};
  }
  if (i != end) {
    *why = "the reference answered " + std::to_string(i - begin) + " of " +
           std::to_string(end - begin) + " cases";
    return false;
  }
  return true;
}

// Every case through the reference renderer, results in order.
inline std::optional<std::vector<Outcome>> RunReference(const std::vector<Case>& cases,
                                                        std::string* why) {
  std::string path = ReferencePath(why);
  if (path.empty()) return std::nullopt;
  std::vector<Outcome> res(cases.size());
  if (!cases.empty() && !RunReferenceRange(path, cases, 0, cases.size(), res, why)) {
    return std::nullopt;
  }
  return res;
}

// The names of every function the reference's templates may call.
inline std::optional<std::vector<std::string>> ReferenceNames(std::string* why) {
  std::string path = ReferencePath(why);
  if (path.empty()) return std::nullopt;
  auto text = RunProgram({path, "-names"}, "", why);
  if (!text) return std::nullopt;
  std::vector<std::string> names;
  std::istringstream lines(*text);
  std::string line;
  while (std::getline(lines, line)) {
    if (!line.empty()) names.push_back(line);
  }
  return names;
}

inline Outcome RunOurs(const Case& c) {
  auto t = workload::tmpl::Template::Parse("manifest", c.text);
  if (!t) return {false, "", t.error().message()};
  workload::tmpl::ExecOptions o;
  std::int64_t now = c.now;
  o.clock = [now] {
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::nanoseconds(now)));
  };
  auto out = t->Execute(c.data, o);
  if (!out) return {false, "", out.error().message()};
  return {true, *out, ""};
}

// The names of the corpus files ("strings" for strings.json), sorted.
inline std::vector<std::string> CorpusFiles(std::string* why) {
  namespace fs = std::filesystem;
  std::string dir = Env("VEXA_TMPL_CORPUS");
  std::vector<std::string> names;
  if (dir.empty() || !fs::is_directory(dir)) {
    *why = "VEXA_TMPL_CORPUS names no folder";
    return names;
  }
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().extension() == ".json") names.push_back(e.path().stem().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The cases of the corpus files named (every one when `only` is empty), in file and case order.
inline std::vector<Case> LoadCorpus(std::string* why, const std::vector<std::string>& only = {}) {
  namespace fs = std::filesystem;
  std::vector<Case> cases;
  std::vector<std::string> names = only.empty() ? CorpusFiles(why) : only;
  if (names.empty()) return cases;
  std::vector<fs::path> files;
  for (const auto& n : names) files.push_back(fs::path(Env("VEXA_TMPL_CORPUS")) / (n + ".json"));
  for (const auto& f : files) {
    std::ifstream in(f, std::ios::binary);
    if (!in) {
      *why = f.string() + ": cannot be read";
      return {};
    }
    json doc = json::parse(in, nullptr, false);
    if (doc.is_discarded() || !doc.is_object() || !doc.contains("cases")) {
      *why = f.string() + ": not a corpus file";
      return {};
    }
    json data = doc.value("data", json());
    std::int64_t now = doc.value("now", kDefaultNow);
    for (const auto& j : doc["cases"]) {
      Case c;
      c.file = f.filename().string();
      c.name = j.value("name", "");
      c.text = j.value("t", "");
      c.data = j.contains("data") ? j["data"] : data;
      c.now = j.value("now", now);
      c.form = j.value("form", "");
      c.check = j.value("check", "");
      if (j.contains("ours")) c.ours = j["ours"].get<std::string>();
      c.why = j.value("why", "");
      cases.push_back(std::move(c));
    }
  }
  return cases;
}

// Empty when `ours` and `ref` agree as the case asks, else what differs.
inline std::string Compare(const Case& c, const Outcome& ours, const Outcome& ref) {
  auto show = [](const Outcome& o) {
    return o.ok ? "rendered \"" + o.out + "\"" : "failed: " + o.err;
  };
  if (c.ours) {
    if (!ours.ok || ours.out != *c.ours) {
      return "listed exception: ours should render \"" + *c.ours + "\", " + show(ours);
    }
    if (ref.ok && ref.out == *c.ours) {
      return "listed exception no longer differs from the reference: remove it";
    }
    return "";
  }
  if (ours.ok != ref.ok) return "ours " + show(ours) + "; the reference " + show(ref);
  if (!ours.ok) return "";
  if (!c.form.empty()) {
    std::regex re(c.form);
    for (const auto* o : {&ours, &ref}) {
      if (!std::regex_match(o->out, re)) {
        return std::string(o == &ours ? "ours" : "the reference's") + " \"" + o->out +
               "\" is not of the form " + c.form;
      }
    }
    return "";
  }
  if (!c.check.empty()) {
    auto it = Checkers().find(c.check);
    if (it == Checkers().end()) return "no checker named " + c.check;
    return it->second(ours.out, ref.out);
  }
  if (ours.out != ref.out) return "ours " + show(ours) + "; the reference " + show(ref);
  return "";
}

}  // namespace tmplref
