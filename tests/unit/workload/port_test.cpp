/*
 * Exercises the parser for single port texts, made of an optional host, one or two port numbers
 * and an optional protocol, and the comma-separated list built on it. Accepted texts are checked
 * field by field, then printed and parsed again. Refused texts are matched against the whole
 * message, which also shows which piece was at fault.
 */
#include "workload/port.hpp"

#include <gtest/gtest.h>

namespace {

using config::Port;
using config::Protocol;

TEST(Port, ParsesTheTextForms) {
  struct Case {
    const char* text;
    std::optional<std::string> host;
    int hostPort, containerPort;
    Protocol proto;
    const char* printed;
  };
  // One number fills both ports, and a missing protocol means TCP. With two pieces the first may
  // be a host or a host port: "localhost:9000" gives a host and 9000 twice, while "8080:80" gives
  // no host and two ports. Numbers are decimal, so "080" is 80.
  const Case cases[] = {
      {"8080", std::nullopt, 8080, 8080, Protocol::TCP, "8080:8080/tcp"},
      {"30303/udp", std::nullopt, 30303, 30303, Protocol::UDP, "30303:30303/udp"},
      {"8080:80", std::nullopt, 8080, 80, Protocol::TCP, "8080:80/tcp"},
      {"8080:80/UDP", std::nullopt, 8080, 80, Protocol::UDP, "8080:80/udp"},
      {"localhost:9000", "localhost", 9000, 9000, Protocol::TCP, "localhost:9000:9000/tcp"},
      {"0.0.0.0:4001:4001/tcp", "0.0.0.0", 4001, 4001, Protocol::TCP, "0.0.0.0:4001:4001/tcp"},
      {"  127.0.0.1 :8080:80/ udp ", "127.0.0.1", 8080, 80, Protocol::UDP,
       "127.0.0.1:8080:80/udp"},
      {"080", std::nullopt, 80, 80, Protocol::TCP, "80:80/tcp"},
      {"+443", std::nullopt, 443, 443, Protocol::TCP, "443:443/tcp"},
      {"65535:1", std::nullopt, 65535, 1, Protocol::TCP, "65535:1/tcp"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto p = workload::PortFromString(c.text);
    ASSERT_TRUE(p) << p.error().message();
    // A text without a host must leave Host unset, which is not the same as an empty string.
    EXPECT_EQ(p->Host, c.host);
    EXPECT_EQ(p->HostPort, c.hostPort);
    EXPECT_EQ(p->ContainerPort, c.containerPort);
    EXPECT_EQ(p->Protocol, c.proto);
    EXPECT_EQ(p->String(), c.printed);
    // The printed form is canonical: it parses back to the same port.
    auto again = workload::PortFromString(p->String());
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *p);
  }
}

TEST(Port, RefusesBadTextsWithTheirMessages) {
  // "-5" converts and then fails the range check, while the twenty-digit number already fails in
  // conversion. Blanks are tolerated around a host or protocol but not after a host port, hence
  // the refusal of "8080 :80".
  const std::pair<const char*, const char*> cases[] = {
      {"0", "parse host port/protocol: parse port: port number 0 is out of range"},
      {"65536", "parse host port/protocol: parse port: port number 65536 is out of range"},
      {"-5", "parse host port/protocol: parse port: port number -5 is out of range"},
      {"8080:80/tcp/x",
       "parse container port/protocol: too many port pieces from fragment 80/tcp/x"},
      {"a:b:c:d", "too many colon-separated pieces from text a:b:c:d"},
      {"8080:80/sctp",
       "parse container port/protocol: protocol from string: sctp is not one of [tcp udp]"},
      {"abc", "parse host port/protocol: parse port: atoi abc: strconv.Atoi: parsing \"abc\": "
              "invalid syntax"},
      {"", "parse host port/protocol: parse port: atoi : strconv.Atoi: parsing \"\": invalid "
           "syntax"},
      {"99999999999999999999",
       "parse host port/protocol: parse port: atoi 99999999999999999999: strconv.Atoi: parsing "
       "\"99999999999999999999\": value out of range"},
      {"8080 :80", "parse host port: atoi 8080 : strconv.Atoi: parsing \"8080 \": invalid syntax"},
      {"host:x:80", "parse host port: atoi x: strconv.Atoi: parsing \"x\": invalid syntax"},
      {"h:70000/udp", "parse host port/protocol: parse port: port number 70000 is out of range"},
  };
  for (const auto& [text, message] : cases) {
    SCOPED_TRACE(text);
    auto p = workload::PortFromString(text);
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().message(), message);
  }
}

TEST(Port, ParsesAnnotations) {
  auto two = workload::ParsePortAnnotation("  8080, ,9000/udp  ");
  ASSERT_TRUE(two);
  ASSERT_EQ(two->size(), 2u);
  EXPECT_EQ((*two)[0].String(), "8080:8080/tcp");
  EXPECT_EQ((*two)[1].String(), "9000:9000/udp");

  auto empty = workload::ParsePortAnnotation("");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  // Both entries mean 53:53/tcp, yet both are kept: the list parser does not look for duplicates.
  auto repeated = workload::ParsePortAnnotation("53,53/tcp");
  ASSERT_TRUE(repeated);
  EXPECT_EQ(repeated->size(), 2u);

  // One bad entry fails the whole list, although its neighbours are valid; the message quotes the
  // entry after trimming.
  auto bad = workload::ParsePortAnnotation("8080, 1:2:3:4 ,9000");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(),
            "parse network port 1:2:3:4: too many colon-separated pieces from text 1:2:3:4");
}

}  // namespace
