// The template engine against the reference renderer: every corpus case renders as the reference
// renders it (or, for random functions, to a result of its form), and every function the
// reference knows is defined here and tried by the corpus.
#include "tmpl_reference.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <cctype>
#include <iostream>
#include <set>

namespace {

// One test per corpus file, so that the files run side by side and each stays short under the
// sanitizers (the crypto file generates keys). A new file is named here; the test after this
// one fails until it is.
const char* const kCorpusFiles[] = {"basics",  "builtins", "crypto",  "dates",   "defaults",
                                    "dicts",   "encoding", "lists",   "manifests", "numbers",
                                    "paths",   "regex",    "strings", "types",   "versions"};

class TemplateCorpus : public testing::TestWithParam<const char*> {};

TEST_P(TemplateCorpus, RendersAsTheReferenceDoes) {
  std::string why;
  auto cases = tmplref::LoadCorpus(&why, {GetParam()});
  ASSERT_FALSE(cases.empty()) << why;
  auto ref = tmplref::RunReference(cases, &why);
  ASSERT_TRUE(ref) << why;
  std::size_t differing = 0, forms = 0;
  std::vector<const tmplref::Case*> exceptions;
  for (std::size_t i = 0; i < cases.size(); i++) {
    const tmplref::Case& c = cases[i];
    tmplref::Outcome ours = tmplref::RunOurs(c);
    std::string diff = tmplref::Compare(c, ours, (*ref)[i]);
    if (!diff.empty()) {
      differing++;
      ADD_FAILURE() << c.file << " / " << c.name << ": " << c.text << "\n  " << diff;
      continue;
    }
    if (c.ours) exceptions.push_back(&c);
    if (!c.form.empty() || !c.check.empty()) forms++;
  }
  std::cout << "template corpus " << GetParam() << ": " << cases.size() << " cases, "
            << cases.size() - differing - forms - exceptions.size() << " equal to the reference, "
            << forms << " of its form (random), " << exceptions.size() << " listed exceptions, "
            << differing << " differing\n";
  for (const tmplref::Case* c : exceptions) {
    std::cout << "  exception " << c->file << " / " << c->name << ": " << c->why << "\n";
  }
}

INSTANTIATE_TEST_SUITE_P(Files, TemplateCorpus, testing::ValuesIn(kCorpusFiles),
                         [](const testing::TestParamInfo<const char*>& i) {
                           return std::string(i.param);
                         });

TEST(TemplateReference, EveryCorpusFileIsRun) {
  std::string why;
  auto files = tmplref::CorpusFiles(&why);
  ASSERT_FALSE(files.empty()) << why;
  std::vector<std::string> named(std::begin(kCorpusFiles), std::end(kCorpusFiles));
  std::sort(named.begin(), named.end());
  EXPECT_EQ(files, named);
}

// A name used as a function in a template: followed by a character that cannot continue it.
bool usesFunction(const std::string& text, const std::string& name) {
  for (std::size_t p = text.find(name); p != std::string::npos; p = text.find(name, p + 1)) {
    auto word = [](char ch) { return std::isalnum(static_cast<unsigned char>(ch)) || ch == '_'; };
    bool before = p > 0 && (word(text[p - 1]) || text[p - 1] == '.' || text[p - 1] == '$');
    bool after = p + name.size() < text.size() && word(text[p + name.size()]);
    if (!before && !after) return true;
  }
  return false;
}

TEST(TemplateReference, EveryFunctionOfTheReferenceIsDefinedAndTried) {
  std::string why;
  auto names = tmplref::ReferenceNames(&why);
  ASSERT_TRUE(names) << why;
  ASSERT_GT(names->size(), 150u);
  auto cases = tmplref::LoadCorpus(&why);
  ASSERT_FALSE(cases.empty()) << why;
  std::vector<std::string> undefined, untried;
  for (const auto& name : *names) {
    // An unknown function fails at parse time; a known one parses whatever its arguments.
    auto t = workload::tmpl::Template::Parse("names", "{{ " + name + " }}");
    if (!t) undefined.push_back(name);
    bool tried = std::any_of(cases.begin(), cases.end(),
                             [&](const tmplref::Case& c) { return usesFunction(c.text, name); });
    if (!tried) untried.push_back(name);
  }
  std::sort(undefined.begin(), undefined.end());
  std::sort(untried.begin(), untried.end());
  auto join = [](const std::vector<std::string>& v) {
    std::string s;
    for (const auto& n : v) s += (s.empty() ? "" : " ") + n;
    return s;
  };
  EXPECT_TRUE(undefined.empty()) << undefined.size() << " not defined: " << join(undefined);
  EXPECT_TRUE(untried.empty()) << untried.size() << " in no corpus case: " << join(untried);
}

}  // namespace
