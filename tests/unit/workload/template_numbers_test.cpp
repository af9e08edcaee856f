// Bounds of the number, encoding and version functions: hostile arguments end the run with an
// error naming the limit, with the engine's default limits (the reference renderer itself would
// loop or run out of memory on these, so they are not corpus cases).
#include <gtest/gtest.h>

#include <string>

#include "workload/tmpl/template.hpp"

namespace {

using nlohmann::json;
using workload::tmpl::Limits;
using workload::tmpl::Template;

std::string run(const std::string& text, const Limits& limits = {},
                const json& data = json::object()) {
  auto t = Template::Parse("hostile", text, limits);
  if (!t) return "PARSE ERROR: " + t.error().message();
  auto out = t->Execute(data);
  return out ? *out : "ERROR: " + out.error().message();
}

TEST(TemplateNumbers, HugeSequencesFailOnTheStepLimitBeforeMakingAnything) {
  struct Case {
    const char* name;
    const char* text;
  };
  const Case cases[] = {
      {"until max", "{{ until 9223372036854775807 }}"},
      {"until min", "{{ until -9223372036854775808 | len }}"},
      {"untilStep whole range", "{{ untilStep -9223372036854775808 9223372036854775807 1 }}"},
      {"untilStep downward", "{{ untilStep 9223372036854775807 -9223372036854775808 -1 }}"},
      {"untilStep just past the limit", "{{ untilStep 0 2000001 1 }}"},
      {"seq max", "{{ seq 9223372036854775806 }}"},
      {"seq two args", "{{ seq -9223372036854775807 9223372036854775806 }}"},
      {"seq with a step", "{{ seq 0 1 9223372036854775806 }}"},
      {"many small sequences", "{{ range until 1000 }}{{ $x := until 5000 }}{{ end }}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string got = run(c.text);
    EXPECT_NE(got.find("ERROR: "), std::string::npos) << got;
    EXPECT_NE(got.find("template execution exceeds 2000000 steps"), std::string::npos) << got;
  }
}

TEST(TemplateNumbers, SequencesUpToTheLimitsStillWork) {
  EXPECT_EQ(run("{{ until 1000000 | len }}"), "1000000");
  // Steps that would carry past the int64 range end at the last value inside it.
  EXPECT_EQ(run("{{ untilStep 0 9223372036854775807 4611686018427387904 }}"),
            "[0 4611686018427387904]");
  EXPECT_EQ(run("{{ untilStep 9223372036854775806 9223372036854775807 5 }}"),
            "[9223372036854775806]");
  EXPECT_EQ(run("{{ seq 9223372036854775805 9223372036854775806 }}"),
            "9223372036854775805 9223372036854775806");
}

TEST(TemplateNumbers, DecimalArithmeticIsCharged) {
  // Each product of exact decimals grows; a long chain of them runs into the budget instead of
  // into unbounded multiplication.
  std::string many = "{{ mulf";
  for (int i = 0; i < 20000; ++i) many += " 1.2345678901234567";
  many += " }}";
  Limits small;
  small.maxSteps = 100000;
  std::string got = run(many, small);
  EXPECT_NE(got.find("template execution exceeds 100000 steps"), std::string::npos) << got;
  // Sums across the widest exponents stay cheap and exact.
  EXPECT_EQ(run("{{ addf 1e308 5e-324 -1e308 }}"), "5e-324");
  EXPECT_EQ(run("{{ divf 1e308 5e-324 }}"), "&#43;Inf");  // escaped as inserted text
}

TEST(TemplateNumbers, JsonInputIsBoundedInDepthAndSize) {
  std::string deep(500, '[');
  deep += std::string(500, ']');
  std::string got = run("{{ fromJson .j }}", {}, json{{"j", deep}});
  EXPECT_NE(got.find("nested deeper than 100 levels"), std::string::npos) << got;
  Limits small;
  small.maxValueBytes = 1000;
  got = run("{{ fromJson .j | len }}", small, json{{"j", "\"" + std::string(5000, 'x') + "\""}});
  EXPECT_NE(got.find("template values exceed 1000 bytes"), std::string::npos) << got;
}

TEST(TemplateNumbers, LongConstraintsAreLinear) {
  // Many alternatives and many conjunctions: the patterns are RE2, so this stays fast and each
  // part is counted.
  std::string alts;
  for (int i = 0; i < 2000; ++i)
    alts += (i ? " || " : "") + std::string(">=1.") + std::to_string(i) + " <2";
  EXPECT_EQ(run("{{ semverCompare .c \"1.5.0\" }}", {}, json{{"c", alts}}), "true");
  Limits small;
  small.maxSteps = 1000;
  std::string got = run("{{ semverCompare .c \"1.5.0\" }}", small, json{{"c", alts}});
  EXPECT_NE(got.find("template execution exceeds 1000 steps"), std::string::npos) << got;
  // Hyphen ranges are rewritten one by one through the whole text: many of them in a long text
  // end on the step limit.
  std::string ranges;
  for (int i = 0; i < 40000; ++i) ranges += "1.0 - 2.0 || ";
  ranges += "3";
  got = run("{{ semverCompare .c \"3.0.0\" }}", {}, json{{"c", ranges}});
  EXPECT_NE(got.find("template execution exceeds 2000000 steps"), std::string::npos) << got;
  EXPECT_EQ(
      run("{{ semverCompare .c \"3.0.0\" }}", {}, json{{"c", "1.0 - 2.0 || 2.5 - 2.9 || 3 - 4"}}),
      "true");
}

}  // namespace
