// Rendering the template corpus: the engine's time per template (parse and execute) side by side
// with the reference renderer's on the same cases and the same machine, then the time each
// hostile template takes to end with its error.
//
//   workload_template_bench [rounds]
//
// The corpus and the reference renderer are found as the tests find them (VEXA_TMPL_CORPUS and
// VEXA_TMPL_REFERENCE), or from the paths file written next to this program. Cases whose results
// are random are left out: they time key generation, not templates.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "test_env.hpp"
#include "unit/workload/tmpl_reference.hpp"
#include "workload/tmpl/template.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  for (const char* name : {"VEXA_TMPL_CORPUS", "VEXA_TMPL_REFERENCE"}) {
    ::setenv(name, vexa::test::Path(name).c_str(), 1);
  }
  int rounds = argc > 1 ? std::atoi(argv[1]) : 20;
  if (rounds < 1) rounds = 1;

  std::string why;
  std::vector<tmplref::Case> all = tmplref::LoadCorpus(&why);
  if (all.empty()) {
    std::fprintf(stderr, "template bench: %s\n", why.c_str());
    return 2;
  }
  std::vector<tmplref::Case> cases;
  for (auto& c : all) {
    bool random =
        !c.form.empty() || !c.check.empty() || c.text.find("getHostByName") != std::string::npos;
    if (!random) cases.push_back(std::move(c));
  }

  // Ours: every case parsed and executed once a round.
  std::vector<double> ours;
  for (int r = 0; r < rounds; r++) {
    auto start = Clock::now();
    for (const auto& c : cases) (void)tmplref::RunOurs(c);
    double ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count();
    ours.push_back(ns / static_cast<double>(cases.size()));
  }

  // The reference: the same cases, the same rounds, timed inside its own process.
  std::vector<double> ref;
  std::string path = tmplref::ReferencePath(&why);
  if (!path.empty()) {
    nlohmann::json in = nlohmann::json::array();
    for (const auto& c : cases) {
      in.push_back({{"name", c.name}, {"template", c.text}, {"data", c.data}, {"now", c.now}});
    }
    auto out = tmplref::RunProgram({path, "-bench", std::to_string(rounds)}, in.dump(), &why);
    if (out) {
      std::istringstream lines(*out);
      std::string line;
      while (std::getline(lines, line)) {
        if (!line.empty()) ref.push_back(std::stod(line));
      }
    }
  }

  std::printf("template corpus: %zu cases (random ones left out), %d rounds, medians\n",
              cases.size(), rounds);
  std::printf("%-28s %14s\n", "renderer", "per template");
  std::printf("%-28s %11.1f us\n", "engine", median(ours) / 1000);
  if (!ref.empty()) {
    std::printf("%-28s %11.1f us\n", "reference (html/template)", median(ref) / 1000);
    std::printf("%-28s %14.2f\n", "engine / reference", median(ours) / median(ref));
  } else {
    std::printf("reference: not run (%s)\n", why.c_str());
  }

  // Hostile templates: each must end with an error naming a limit, and soon.
  const std::vector<std::string> hostile = {
      R"({{ repeat 9223372036854775807 "" }})",
      R"({{ repeat 100000000 "abcdefgh" }})",
      R"({{ range until 100000000 }}{{ end }})",
      R"({{ range untilStep 0 9223372036854775807 1 }}{{ end }})",
      R"({{ seq 1 100000000 }})",
      R"({{ wrap 1 (repeat 1000000 "a ") }})",
      R"({{ $s := repeat 1000000 "a" }}{{ range until 1000 }}{{ $s = replace "a" "aa" $s }}{{ end }})",
      R"({{ regexReplaceAll "(a*)*b" (repeat 100000 "a") "x" }})",
      R"({{ define "t" }}{{ template "t" . }}{{ end }}{{ template "t" . }})",
      R"({{ range $i := until 1000 }}{{ range until 1000 }}{{ range until 1000 }}{{ end }}{{ end }}{{ end }})",
      R"({{ $l := list }}{{ range until 10000000 }}{{ $l = append $l 1 }}{{ end }})",
      R"({{ indent 9223372036854775807 "x" }})",
      R"({{ trunc -9223372036854775808 "x" }}{{ substr 0 9223372036854775807 "x" }}{{ printf "%999999999d" 1 }})",
  };
  std::printf("\n%-70s %10s  %s\n", "hostile template", "ms", "result");
  for (const auto& h : hostile) {
    auto start = Clock::now();
    std::string result;
    auto t = workload::tmpl::Template::Parse("hostile", h);
    if (!t) {
      result = t.error().message();
    } else {
      auto out = t->Execute(nlohmann::json::object());
      result = out ? fmt::format("rendered {} bytes", out->size()) : out.error().message();
    }
    double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    std::string shown = h.size() > 68 ? h.substr(0, 65) + "..." : h;
    if (result.size() > 110) result = result.substr(0, 107) + "...";
    std::printf("%-70s %10.1f  %s\n", shown.c_str(), ms, result.c_str());
  }
  return 0;
}
