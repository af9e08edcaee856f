// Templates from the network that try to make the engine work without end through the library's
// functions: each one ends with an error that names the limit it ran into, under the limits the
// product renders with. (The workload template benchmark prints how long each takes.)
#include <gtest/gtest.h>

#include <string>

#include "workload/tmpl/template.hpp"

namespace {

TEST(TemplateLibrary, HostileCallsEndAtALimit) {
  struct Case {
    const char* name;
    const char* text;
  };
  const Case cases[] = {
      {"repeat of much", R"({{ repeat 100000000 "abcdefgh" }})"},
      {"until, huge", R"({{ range until 100000000 }}{{ end }})"},
      {"untilStep, huge", R"({{ range untilStep 0 9223372036854775807 1 }}{{ end }})"},
      {"seq, huge", R"({{ seq 1 100000000 }})"},
      {"wrap of a long text",
       R"({{ $s := repeat 3000000 "a " }}{{ range until 100 }}{{ $_ := wrap 1 $s }}{{ end }})"},
      {"replace that doubles",
       R"({{ $s := "a" }}{{ range until 100 }}{{ $s = replace "a" "aa" $s }}{{ end }})"},
      {"regex replace over a long text",
       R"({{ $s := repeat 1000000 "a" }}{{ range until 1000 }}{{ $_ := regexReplaceAll "a*b?" $s "xy" }}{{ end }})"},
      {"append without end",
       R"({{ $l := list }}{{ range until 10000000 }}{{ $l = append $l 1 }}{{ end }})"},
      {"indent by a huge count", R"({{ indent 9223372036854775807 "x" }})"},
      {"nested ranges",
       R"({{ range until 1000 }}{{ range until 1000 }}{{ range until 1000 }}{{ end }}{{ end }}{{ end }})"},
      {"join of a huge list", R"({{ join "," (until 100000000) }})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // (Repeating nothing any number of times is nothing, at once, as the reference has it.)
    auto t = workload::tmpl::Template::Parse("hostile", c.text);
    ASSERT_TRUE(t) << t.error().message();
    auto out = t->Execute(nlohmann::json::object());
    ASSERT_FALSE(out) << "rendered " << out->size() << " bytes";
    const std::string& msg = out.error().message();
    bool namesLimit = msg.find("exceed") != std::string::npos;
    EXPECT_TRUE(namesLimit) << msg;
  }
}

}  // namespace
