// Bounds of the template library's date functions (the corpus compares their results with the
// reference renderer).
#include <gtest/gtest.h>

#include <string>

#include "workload/tmpl/template.hpp"

namespace {

TEST(TemplateDates, ZoneLookupsInALoopEndAtTheStepLimit) {
  // Unknown zone names are looked for on disk at every call: each is charged.
  nlohmann::json data = {{"l", nlohmann::json::array()}};
  for (int i = 0; i < 2000; ++i) data["l"].push_back(i);
  for (const char* zone : {"No/Such", "Europe/Berlin"}) {
    std::string text = std::string("{{ range $.l }}{{ range $.l }}{{ dateInZone \"x\" 0 \"") +
                       zone + "\" }}{{ end }}{{ end }}";
    auto t = workload::tmpl::Template::Parse("t", text);
    ASSERT_TRUE(t) << t.error().message();
    auto out = t->Execute(data);
    ASSERT_FALSE(out) << zone;
    EXPECT_NE(out.error().message().find("steps"), std::string::npos) << out.error().message();
  }
}

}  // namespace
