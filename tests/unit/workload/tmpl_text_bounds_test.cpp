// The text, regular expression and lookup functions stop a hostile template on the engine's
// limits instead of looping, allocating or waiting without bound.
#include <gtest/gtest.h>

#include <string>

#include "workload/tmpl/template.hpp"

namespace tmpl_text_bounds {

using workload::tmpl::Limits;
using workload::tmpl::Template;

// The render's text, or its error's message.
std::string Render(const std::string& text, const Limits& limits) {
  auto t = Template::Parse("hostile", text, limits);
  if (!t) return t.error().message();
  auto out = t->Execute(nlohmann::json::object());
  return out ? *out : out.error().message();
}

Limits Small() {
  Limits l;
  l.maxSteps = 10000;
  l.maxValueBytes = 1 << 20;
  return l;
}

TEST(TemplateTextBounds, HostileCallsEndOnALimit) {
  struct Bound {
    const char* name;
    std::string text;
    const char* want;  // in the error
  };
  const Bound cases[] = {
      {"repeat of a huge count", "{{ repeat 9223372036854775807 \"ab\" }}",
       "template values exceed"},
      {"repeat just past the bytes", "{{ repeat 600000 \"ab\" }}", "template values exceed"},
      {"indent of a huge count", "{{ indent 9223372036854775807 \"a\\nb\" }}",
       "template values exceed"},
      {"nindent of a huge count", "{{ nindent 4611686018427387904 \"a\" }}",
       "template values exceed"},
      {"random text of a huge count", "{{ randAlpha 9223372036854775807 }}",
       "template values exceed"},
      {"random ascii past the bytes", "{{ randAscii 2000000 }}", "template values exceed"},
      {"split into characters", "{{ $s := repeat 100000 \"a\" }}{{ splitList \"\" $s }}",
       "template execution exceeds 10000 steps"},
      {"splitn into characters", "{{ $s := repeat 100000 \"a\" }}{{ splitn \"\" -1 $s }}",
       "template execution exceeds 10000 steps"},
      {"wrap at every character", "{{ $s := repeat 100000 \"a \" }}{{ wrap 1 $s }}",
       "template execution exceeds 10000 steps"},
      {"replace of the empty text", "{{ $s := repeat 400000 \"a\" }}{{ replace \"\" \"xyz\" $s }}",
       "template values exceed"},
      {"replace that grows", "{{ $s := repeat 100000 \"a\" }}{{ replace \"a\" \"0123456789\" $s }}",
       "template values exceed"},
      // Each match rescans the rest of the text: quadratic work, cut short by the step count.
      {"regex that rescans the rest",
       "{{ $s := repeat 200000 \"a\" }}{{ regexReplaceAll \"a(.*c)?\" $s \"x\" }}",
       "template execution exceeds 10000 steps"},
      {"regex find all of empty matches",
       "{{ $s := repeat 200000 \"a\" }}{{ regexFindAll \"\" $s -1 }}",
       "template execution exceeds 10000 steps"},
      {"regex split into characters", "{{ $s := repeat 200000 \"a\" }}{{ regexSplit \"\" $s -1 }}",
       "template execution exceeds 10000 steps"},
      {"regex replacement that grows",
       "{{ $s := repeat 1000 \"a\" }}{{ regexReplaceAll \"a\" $s (repeat 2000 \"$0\") }}",
       "template values exceed"},
      {"name lookups", "{{ range until 5 }}{{ getHostByName \"localhost\" }}{{ end }}",
       "template execution exceeds 10000 steps"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string got = Render(c.text, Small());
    EXPECT_NE(got.find(c.want), std::string::npos) << got.substr(0, 200);
  }
}

// Repeating nothing is nothing, whatever the count: no work is done, so no limit is reached.
TEST(TemplateTextBounds, EmptyRepeatOfAnyCountIsEmpty) {
  EXPECT_EQ(Render("[{{ repeat 9223372036854775807 \"\" }}]", Small()), "[]");
  EXPECT_EQ(Render("[{{ range until 100 }}{{ repeat 9223372036854775807 \"\" }}{{ end }}]", Small()),
            "[]");
}

// The same calls within the limits render in full.
TEST(TemplateTextBounds, WithinTheLimitsEverythingRenders) {
  struct Fits {
    const char* text;
    std::size_t size;
  };
  const Fits cases[] = {
      {"{{ repeat 1000 \"ab\" }}", 2000},
      {"{{ randAlphaNum 5000 }}", 5000},
      {"{{ $s := repeat 2000 \"a\" }}{{ regexReplaceAll \"a\" $s \"bb\" }}", 4000},
      {"{{ $s := repeat 2000 \"a\" }}{{ join \"\" (splitList \"\" $s) }}", 2000},
      {"{{ $s := repeat 1000 \"ab \" }}{{ wrap 2 $s | len }}", 4},
      // A needle that almost matches everywhere: the search stays linear.
      {"{{ $s := repeat 200000 \"a\" }}{{ replace (print (repeat 1000 \"a\") \"b\") \"x\" $s | len "
       "}}",
       6},
      {"{{ $s := repeat 200000 \"a\" }}{{ contains (print (repeat 1000 \"a\") \"b\") $s }}", 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Render(c.text, Small()).size(), c.size);
  }
}

}  // namespace tmpl_text_bounds
