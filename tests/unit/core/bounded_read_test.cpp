// The reader of JSON and YAML from outside: limits named in the error, never a crash.
#include "core/bounded_read.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string repeat(std::string_view s, int n) {
  std::string out;
  out.reserve(s.size() * static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// {"a":{"a":...{}...}} with `depth` objects.
std::string nestedObjects(int depth) {
  return repeat(R"({"a":)", depth - 1) + "{}" + repeat("}", depth - 1);
}

// A YAML read either succeeds (no error expected) or fails on a named input limit.
void ExpectYamlOutcome(const core::Result<YAML::Node>& y, const char* error) {
  if (!error) {
    EXPECT_TRUE(y) << y.error().message();
    return;
  }
  ASSERT_FALSE(y);
  EXPECT_EQ(y.error().message(), error);
  EXPECT_TRUE(core::hasKind(y.error(), core::kInputLimitKind));
}

}  // namespace

TEST(BoundedRead, JsonDepthAndSize) {
  struct Case {
    std::string name;
    std::string text;
    core::InputLimits limits;
    const char* error;  // nullptr: accepted
  };
  core::InputLimits small;
  small.maxBytes = 16;
  const Case cases[] = {
      {"objects 100000 deep", nestedObjects(100'000), {}, "nesting deeper than 200 levels"},
      {"arrays 100000 deep",
       repeat("[", 100'000) + repeat("]", 100'000),
       {},
       "nesting deeper than 200 levels"},
      {"unclosed and deep", repeat("[{\"k\":", 5'000), {}, "nesting deeper than 200 levels"},
      {"at the limit", nestedObjects(200), {}, nullptr},
      {"one past the limit", nestedObjects(201), {}, "nesting deeper than 200 levels"},
      {"brackets inside texts", "[\"" + repeat("[{", 1'000) + "\\\"[\"]", {}, nullptr},
      {"closings first", "]]]" + repeat("[", 1'000), {}, "parse error"},
      {"larger than the limit", R"({"key":"a long value"})", small,
       "input of 22 bytes is larger than 16 bytes"},
      {"within the limit", R"({"k":1})", small, nullptr},
      {"not json", "{\"a\":", {}, "parse error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto j = core::ReadJson(c.text, c.limits);
    auto o = core::ReadOrderedJson(c.text, c.limits);
    if (!c.error) {
      ASSERT_TRUE(j) << j.error().message();
      ASSERT_TRUE(o) << o.error().message();
      EXPECT_EQ(j->dump(), nlohmann::json::parse(o->dump()).dump());
      continue;
    }
    ASSERT_FALSE(j);
    ASSERT_FALSE(o);
    EXPECT_NE(j.error().message().find(c.error), std::string::npos) << j.error().message();
    EXPECT_EQ(o.error().message(), j.error().message());
    bool isLimit = std::string_view(c.error).find("parse error") == std::string_view::npos;
    EXPECT_EQ(core::hasKind(j.error(), core::kInputLimitKind), isLimit);
  }
}

TEST(BoundedRead, OrderedJsonKeepsKeyOrder) {
  auto o = core::ReadOrderedJson(R"({"z":1,"a":{"y":2,"b":3}})");
  ASSERT_TRUE(o);
  EXPECT_EQ(o->dump(), R"({"z":1,"a":{"y":2,"b":3}})");
}

TEST(BoundedRead, YamlDepthAliasesAndSyntax) {
  struct Case {
    std::string name;
    std::string text;
    const char* error;  // nullptr: accepted
  };
  std::string laughs = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  for (char c = 'b'; c <= 'j'; ++c) {
    laughs += fmt::format("{}: &{} [*{p}, *{p}, *{p}, *{p}, *{p}, *{p}, *{p}, *{p}, *{p}, *{p}]\n",
                          c, c, fmt::arg("p", std::string(1, c - 1)));
  }
  const Case cases[] = {
      {"flow 100000 deep", repeat("[", 100'000) + repeat("]", 100'000),
       "nesting deeper than 200 levels"},
      {"block sequences 100000 deep", repeat("- ", 100'000) + "x\n",
       "nesting deeper than 200 levels"},
      {"flow 1000 deep", repeat("{a: ", 1'000) + "b" + repeat("}", 1'000),
       "nesting deeper than 200 levels"},
      {"at the limit", repeat("[", 200) + repeat("]", 200), nullptr},
      {"one past the limit", repeat("[", 201) + repeat("]", 201), "nesting deeper than 200 levels"},
      {"anchor used inside itself", "a: &x [1, *x]\n", "nesting deeper than 200 levels"},
      {"billion laughs", laughs, "document expands to more than 1000000 nodes"},
      {"plain document",
       "apiVersion: v1\nkind: Pod\nmetadata: {name: p, labels: &l {a: b}}\n"
       "spec: {x: *l}\n",
       nullptr},
      {"empty", "", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectYamlOutcome(core::ReadYaml(c.text), c.error);
  }
}

TEST(BoundedRead, YamlSyntaxErrorSaysWhere) {
  auto y = core::ReadYaml("a: b\nc: [unclosed\n");
  ASSERT_FALSE(y);
  const auto* where = core::as<core::YamlSyntax>(y.error());
  ASSERT_NE(where, nullptr);
  EXPECT_EQ(where->line, 3);
  EXPECT_EQ(where->column, 1);
  EXPECT_EQ(where->message, "end of sequence flow not found");
  EXPECT_NE(y.error().message().find("end of sequence flow not found"), std::string::npos);

  core::InputLimits small;
  small.maxBytes = 4;
  auto big = core::ReadYaml("a: b\n", small);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message(), "input of 5 bytes is larger than 4 bytes");
}

// yaml-cpp's tree costs hundreds of bytes per byte of text, so YAML has a lower size limit than
// JSON; the same flow text is still read as JSON.
TEST(BoundedRead, YamlIsHeldToTwoMiB) {
  constexpr std::size_t limit = 2u << 20;
  std::string atLimit = "a: " + std::string(limit - 3, 'x');
  auto y = core::ReadYaml(atLimit);
  ASSERT_TRUE(y) << y.error().message();
  EXPECT_EQ((*y)["a"].as<std::string>().size(), limit - 3);

  auto over = core::ReadYaml(atLimit + "x");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "YAML input of 2097153 bytes is larger than 2097152 bytes");
  EXPECT_TRUE(core::hasKind(over.error(), core::kInputLimitKind));

  std::string flow = "[" + repeat("1,", 1 << 20) + "1]";
  auto asYaml = core::ReadYaml(flow);
  ASSERT_FALSE(asYaml);
  EXPECT_TRUE(core::hasKind(asYaml.error(), core::kInputLimitKind));
  auto asJson = core::ReadJson(flow);
  ASSERT_TRUE(asJson) << asJson.error().message();
  EXPECT_EQ(asJson->size(), (1u << 20) + 1);
}

// Nodes and depth are counted with aliases expanded: an alias stands for every node of what it
// names, placed where the alias is.
TEST(BoundedRead, YamlAliasesCountAsTheNodesTheyName) {
  struct Case {
    std::string name;
    std::string text;
    std::size_t maxNodes;
    const char* error;  // nullptr: accepted
  };
  auto nested = [](int depth, std::string_view inner) {
    return repeat("[", depth) + std::string(inner) + repeat("]", depth);
  };
  // An anchored node 150 levels high, used again under more levels.
  std::string tall = "[&a " + nested(150, "") + ", ";
  const Case cases[] = {
      // root, the anchored list and its two items, then two aliases of three nodes each
      {"sequence at the limit", "[&a [1, 2], *a, *a]", 10, nullptr},
      {"sequence one past the limit", "[&a [1, 2], *a, *a]", 9,
       "document expands to more than 9 nodes"},
      // root, k, the anchored map with its key and value, j, and the alias of three nodes
      {"map at the limit", "{k: &a {x: 1}, j: *a}", 9, nullptr},
      {"map one past the limit", "{k: &a {x: 1}, j: *a}", 8,
       "document expands to more than 8 nodes"},
      {"alias of a tall node, within the depth", tall + nested(40, "*a") + "]", 1'000'000, nullptr},
      {"alias of a tall node, too deep", tall + nested(60, "*a") + "]", 1'000'000,
       "nesting deeper than 200 levels"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    core::InputLimits limits;
    limits.maxYamlNodes = c.maxNodes;
    ExpectYamlOutcome(core::ReadYaml(c.text, limits), c.error);
  }
}
