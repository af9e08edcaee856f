/*
 * Checks two ways of reading members from a JSON document. Strict readers fail on a value of the
 * wrong kind or range, and inside JsonDecode that failure comes back as an error whose text starts
 * with the given name; lenient readers hand back a fallback instead. The table of strict reads
 * runs through one helper that reduces each outcome to "ok" or the error text.
 */
#include "core/json.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>

namespace {

using nlohmann::json;

// Inside a decoder a value of the wrong kind becomes an error naming the key; nothing throws
// out of JsonDecode.
TEST(Json, FieldsOfTheWrongKindAreErrors) {
  const json doc =
      json::parse(R"({"s":"x","b":true,"i":5,"big":18446744073709551615,"neg":-1,"f":1.5,"n":null,)"
                  R"("o":{"k":"v"},"a":[1]})");
  auto read = [&](auto fn) {
    auto r = core::JsonDecode("decode", fn);
    return r ? std::string("ok") : r.error().message();
  };
  struct Case {
    // Cases that should succeed check the value inside fn, since read only reports whether an
    // error came out.
    std::function<void()> fn;
    std::string want;
  };
  // Kind and range are told apart: 18446744073709551615 is an integer but does not fit 64 signed
  // bits, so it is out of range, while 1.5 read as int is the wrong kind. An integer may be read
  // as double, and null gives the default just as a missing key does.
  const Case cases[] = {
      {[&] { EXPECT_EQ(core::JsonField<std::string>(doc, "s"), "x"); }, "ok"},
      {[&] { core::JsonField<std::string>(doc, "i"); }, "decode: i: want string, got integer"},
      {[&] { EXPECT_TRUE(core::JsonField<bool>(doc, "b")); }, "ok"},
      {[&] { core::JsonField<bool>(doc, "s"); }, "decode: s: want bool, got string"},
      {[&] { EXPECT_EQ(core::JsonField<int>(doc, "i"), 5); }, "ok"},
      {[&] { core::JsonField<int>(doc, "f"); }, "decode: f: want integer, got float"},
      {[&] { core::JsonField<std::int64_t>(doc, "big"); },
       "decode: big: 18446744073709551615 is out of range"},
      {[&] { core::JsonField<unsigned>(doc, "neg"); }, "decode: neg: -1 is out of range"},
      {[&] { EXPECT_EQ(core::JsonField<double>(doc, "i"), 5.0); }, "ok"},
      {[&] { EXPECT_EQ(core::JsonField<int>(doc, "n", 7), 7); }, "ok"},
      {[&] { EXPECT_EQ(core::JsonField<int>(doc, "missing", 3), 3); }, "ok"},
      {[&] { EXPECT_EQ(core::JsonObjectField(doc, "o").size(), 1u); }, "ok"},
      {[&] { core::JsonObjectField(doc, "a"); }, "decode: a: want object, got array"},
      {[&] { EXPECT_TRUE(core::JsonArrayField(doc, "n").empty()); }, "ok"},
      {[&] { core::JsonArrayField(doc, "o"); }, "decode: o: want array, got object"},
      {[&] { core::JsonExpectArray(doc); }, "decode: want array, got object"},
      // nlohmann's own exceptions come out without their code prefix.
      {[&] { (void)doc.at("missing"); }, "decode: key 'missing' not found"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(read([&] { cases[i].fn(); }), cases[i].want);
  }
}

TEST(Json, LenientReadsGiveTheFallback) {
  const json doc = json::parse(R"({"s":"x","i":5,"b":false,"big":18446744073709551615})");
  EXPECT_EQ(core::JsonStringOr(doc, "s"), "x");
  EXPECT_EQ(core::JsonStringOr(doc, "i", "none"), "none");
  EXPECT_EQ(core::JsonStringOr(json("text"), "s", "none"), "none");
  EXPECT_EQ(core::JsonIntOr(doc, "i"), 5);
  EXPECT_EQ(core::JsonIntOr<int>(doc, "big", -1), -1);
  EXPECT_EQ(core::JsonIntOr(doc, "s", 9), 9);
  EXPECT_FALSE(core::JsonBoolOr(doc, "b", true));
  EXPECT_TRUE(core::JsonBoolOr(doc, "i", true));
  EXPECT_EQ(core::JsonMember(json::array(), "s"), nullptr);
  // The path runs through the text "x", which has no members, so the lookup ends in null instead
  // of throwing.
  EXPECT_EQ(core::JsonAt(doc, {"s", "deeper"}), nullptr);
  auto strict = core::JsonString(doc, "i");
  ASSERT_FALSE(strict);
  // No JsonDecode surrounds this call, so the text starts with the key itself.
  EXPECT_EQ(strict.error().message(), "i: want string, got integer");
  EXPECT_EQ(*core::JsonString(doc, "missing", "d"), "d");
}

}  // namespace
