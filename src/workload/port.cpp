/*
 * Parses port texts into config::Port records, from single numbers up to comma-separated
 * annotation lists. The parsers build on one another: ParsePortAnnotation splits the list,
 * PortFromString sorts out host and ports, ParsePortProtocolFromString takes off the protocol, and
 * PortNumberFromString checks the number through atoi. An error from a lower parser is wrapped on
 * its way up, so the final message names the step that failed.
 */
#include "workload/port.hpp"

#include <charconv>
#include <cstdint>

#include <fmt/format.h>

#include "core/strings.hpp"

namespace workload {
namespace {

// Double-quoted text with the escapes a Go-style %q uses for control bytes.
std::string quoteText(std::string_view s) {
  std::string out = "\"";
  // The unsigned type keeps bytes from 0x80 up out of the control range, so UTF-8 text passes
  // through unchanged; byte 0x01 becomes \x01.
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

// The conversion error of a strict decimal integer parse, worded like the usual Atoi failure.
core::Result<std::int64_t> atoi(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  // The sign is taken off by hand because from_chars accepts none for an unsigned type. A lone "+"
  // leaves no digits and is a syntax error.
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  bool ok = !digits.empty();
  for (char c : digits) ok = ok && c >= '0' && c <= '9';
  if (!ok) {
    return core::Fail(core::Errorf("strconv.Atoi: parsing {}: invalid syntax", quoteText(text)));
  }
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  // The negative side reaches one further: 9223372036854775808 is accepted only with a minus.
  // Negating in unsigned arithmetic below avoids signed overflow for that value.
  const std::uint64_t limit = negative ? (std::uint64_t{1} << 63) : (std::uint64_t{1} << 63) - 1;
  if (ec != std::errc() || p != digits.data() + digits.size() || v > limit) {
    return core::Fail(core::Errorf("strconv.Atoi: parsing {}: value out of range", quoteText(text)));
  }
  if (negative) return static_cast<std::int64_t>(0 - v);
  return static_cast<std::int64_t>(v);
}

}  // namespace

core::Result<int> PortNumberFromString(std::string_view text) {
  auto n = atoi(text);
  if (!n) return core::Fail(core::Error::Wrap(fmt::format("atoi {}", text), n.error()));
  if (*n < 1 || *n > 65535) return core::Fail(core::Errorf("port number {} is out of range", *n));
  return static_cast<int>(*n);
}

core::Result<PortAndProtocol> ParsePortProtocolFromString(std::string_view fragment) {
  auto pieces = core::Split(fragment, "/");
  if (pieces.size() > 2) {
    return core::Fail(core::Errorf("too many port pieces from fragment {}", fragment));
  }
  PortAndProtocol out;
  auto port = PortNumberFromString(pieces[0]);
  if (!port) return core::Fail(core::Error::Wrap("parse port", port.error()));
  out.Port = *port;
  if (pieces.size() == 2) {
    auto proto = config::ProtocolFromString(pieces[1]);
    if (!proto) return core::Fail(core::Error::Wrap("protocol from string", proto.error()));
    out.Protocol = *proto;
  }
  return out;
}

core::Result<config::Port> PortFromString(std::string_view text) {
  std::string_view whole = core::TrimSpace(text);
  auto pieces = core::Split(whole, ":");
  if (pieces.size() > 3) {
    return core::Fail(core::Errorf("too many colon-separated pieces from text {}", whole));
  }
  config::Port port;
  // Either one or two pieces remain from here on: "8080:80" keeps rest at 0 and leaves two,
  // "localhost:80" moves it to 1 and leaves one.
  std::size_t rest = 0;  // index of the first piece after the host
  if (pieces.size() == 3) {
    port.Host = std::string(core::TrimSpace(pieces[0]));
    rest = 1;
  } else if (pieces.size() == 2) {
    std::string_view first = core::TrimSpace(pieces[0]);
    // With two pieces the first is ambiguous, so whatever fails as a port number is taken as the
    // host.
    if (!PortNumberFromString(first)) {
      port.Host = std::string(first);
      rest = 1;
    }
  }
  if (pieces.size() - rest == 2) {
    auto hostPort = PortNumberFromString(pieces[rest]);
    if (!hostPort) return core::Fail(core::Error::Wrap("parse host port", hostPort.error()));
    auto container = ParsePortProtocolFromString(pieces[rest + 1]);
    if (!container) {
      return core::Fail(core::Error::Wrap("parse container port/protocol", container.error()));
    }
    port.HostPort = *hostPort;
    port.ContainerPort = container->Port;
    port.Protocol = container->Protocol;
    return port;
  }
  // A single port serves both sides: "53/udp" gives host port 53 and container port 53 over UDP.
  auto single = ParsePortProtocolFromString(pieces[rest]);
  if (!single) return core::Fail(core::Error::Wrap("parse host port/protocol", single.error()));
  port.HostPort = single->Port;
  port.ContainerPort = single->Port;
  port.Protocol = single->Protocol;
  return port;
}

core::Result<std::vector<config::Port>> ParsePortAnnotation(std::string_view text) {
  std::vector<config::Port> ports;
  // "8080:80, ,53/udp" gives two ports; the first malformed piece fails the whole list.
  for (const std::string& raw : core::Split(core::TrimSpace(text), ",")) {
    std::string_view piece = core::TrimSpace(raw);
    if (piece.empty()) continue;
    auto port = PortFromString(piece);
    if (!port) {
      return core::Fail(core::Error::Wrap(fmt::format("parse network port {}", piece), port.error()));
    }
    ports.push_back(std::move(*port));
  }
  return ports;
}

}  // namespace workload
