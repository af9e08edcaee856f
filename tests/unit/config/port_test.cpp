/*
 * Pins down the text and JSON forms of a port mapping and the rules for reading them back. Writing
 * is strict, with exact text and key order, while reading forgives letter case and blanks around
 * the protocol but refuses values of the wrong kind. Both nlohmann JSON flavours must read the
 * same input alike.
 */
#include "config/port.hpp"

#include <gtest/gtest.h>

namespace {

using config::Port;
using config::Protocol;
using nlohmann::ordered_json;

TEST(Port, TextAndJsonForms) {
  // A missing host is left out of the text form but written as null in JSON.
  Port udp{std::nullopt, 30303, 30303, Protocol::UDP};
  Port local{"127.0.0.1", 8080, 80, Protocol::TCP};
  EXPECT_EQ(udp.String(), "30303:30303/udp");
  EXPECT_EQ(local.String(), "127.0.0.1:8080:80/tcp");
  // Comparing dumped text also fixes the key order, because ordered_json keeps insertion order
  // where plain json would sort the keys.
  EXPECT_EQ(ordered_json(udp).dump(),
            R"({"Host":null,"HostPort":30303,"ContainerPort":30303,"Protocol":"udp"})");
  EXPECT_EQ(ordered_json(local).dump(),
            R"({"Host":"127.0.0.1","HostPort":8080,"ContainerPort":80,"Protocol":"tcp"})");
  EXPECT_EQ(ordered_json::parse(ordered_json(local).dump()).get<Port>(), local);
  // A value outside the enumerators must still give printable text with its number.
  EXPECT_EQ(config::ProtocolString(static_cast<Protocol>(7)), "protocol(7)");
}

TEST(Port, ProtocolFromText) {
  struct Case {
    const char* text;
    std::optional<Protocol> want;
  };
  const Case cases[] = {{"tcp", Protocol::TCP},
                        {" UDP ", Protocol::UDP},
                        {"Tcp", Protocol::TCP},
                        {"sctp", std::nullopt},
                        {"", std::nullopt}};
  for (const auto& c : cases) {
    auto r = config::ProtocolFromString(c.text);
    if (c.want) {
      ASSERT_TRUE(r) << c.text;
      EXPECT_EQ(*r, *c.want);
    } else {
      ASSERT_FALSE(r) << c.text;
    }
  }
  // The message quotes the trimmed text, so the blanks around " sctp " are gone.
  EXPECT_EQ(config::ProtocolFromString(" sctp ").error().message(), "sctp is not one of [tcp udp]");
  // JSON: texts through the same rule; other kinds are refused.
  EXPECT_EQ(ordered_json::parse(R"({"protocol":" Udp "})").get<Port>().Protocol, Protocol::UDP);
  EXPECT_THROW(ordered_json::parse(R"({"Protocol":1})").get<Port>(), std::exception);
  EXPECT_THROW(ordered_json::parse(R"({"Protocol":"sctp"})").get<Port>(), std::exception);
}

TEST(Port, ReadsJsonLeniently) {
  // Key case and unknown keys do not matter; both JSON flavours read alike.
  const char* text = R"({"host":"h","HOSTPORT":5,"containerPort":6,"protocol":" Udp ","extra":1})";
  EXPECT_EQ(ordered_json::parse(text).get<Port>(), (Port{"h", 5, 6, Protocol::UDP}));
  EXPECT_EQ(nlohmann::json::parse(text).get<Port>(), (Port{"h", 5, 6, Protocol::UDP}));
  // Nothing is converted or cut to fit: "80" as a string is refused, and 99999999999 is beyond a
  // 32-bit integer and must throw instead of wrapping to some other port.
  for (const char* bad : {R"({"Protocol":3})", R"({"HostPort":"80"})", R"({"Host":5})", R"([1])",
                          R"({"HostPort":99999999999})"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(ordered_json::parse(bad).get<Port>(), std::exception);
    EXPECT_THROW(nlohmann::json::parse(bad).get<Port>(), std::exception);
  }
}

}  // namespace
