/*
 * Converts protocols and ports to and from text and JSON. The JSON work sits in templates, so the
 * ordered and the plain nlohmann types share one implementation behind the overloads at the end,
 * which the library finds by argument-dependent lookup. ProtocolString is the single source of the
 * names: parsing compares against its output, and writing emits it.
 */
#include "config/port.hpp"

#include <fmt/format.h>

#include "config/json_read.hpp"
#include "core/strings.hpp"

namespace config {

namespace {
// A protocol added to the enum must be listed here too, or its name is written but not accepted
// back.
constexpr Protocol kAllProtocols[] = {Protocol::TCP, Protocol::UDP};
}

std::string ProtocolString(Protocol p) {
  switch (p) {
    case Protocol::TCP:
      return "tcp";
    case Protocol::UDP:
      return "udp";
  }
  // Reached only by a value outside the enumerators: 7 gives "protocol(7)", which
  // ProtocolFromString rejects.
  return fmt::format("protocol({})", static_cast<int>(p));
}

core::Result<Protocol> ProtocolFromString(std::string_view text) {
  std::string_view t = core::TrimSpace(text);
  std::vector<std::string> names;
  for (Protocol p : kAllProtocols) {
    if (core::EqualFold(t, ProtocolString(p))) return p;
    names.push_back(ProtocolString(p));
  }
  return core::Fail(core::Errorf("{} is not one of [{}]", t, core::Join(names, " ")));
}

std::string Port::String() const {
  // Tests presence, not content: an empty Host still prints its colon, as in ":8080:80/tcp".
  if (Host)
    return fmt::format("{}:{}:{}/{}", *Host, HostPort, ContainerPort, ProtocolString(Protocol));
  return fmt::format("{}:{}/{}", HostPort, ContainerPort, ProtocolString(Protocol));
}

namespace {

template <class J>
void protocolFromJson(const J& j, Protocol& p) {
  if (!j.is_string()) jsonread::typeMismatch(jsonread::kindName(j), "Protocol", "string");
  auto r = ProtocolFromString(j.template get<std::string>());
  // from_json has no return value to carry a failure, so the Result becomes an exception.
  if (!r) throw jsonread::JsonReadError(r.error().message());
  p = *r;
}

template <class J>
void portToJson(J& j, const Port& p) {
  j = J::object();
  j["Host"] = p.Host ? J(*p.Host) : J(nullptr);
  j["HostPort"] = p.HostPort;
  j["ContainerPort"] = p.ContainerPort;
  j["Protocol"] = ProtocolString(p.Protocol);
}

template <class J>
void portFromJson(const J& j, Port& p) {
  jsonread::forFields(j, "Port", {"Host", "HostPort", "ContainerPort", "Protocol"},
                      [&](std::string_view f, const J& v) {
                        if (f == "Host") {
                          jsonread::readOptString(v, "Port.Host", p.Host);
                        } else if (f == "HostPort") {
                          jsonread::readInt(v, "Port.HostPort", p.HostPort);
                        } else if (f == "ContainerPort") {
                          jsonread::readInt(v, "Port.ContainerPort", p.ContainerPort);
                        } else {
                          // Stands for "Protocol"; a name added to the list above needs its own
                          // branch before this one.
                          protocolFromJson(v, p.Protocol);
                        }
                      });
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const Protocol& p) { j = ProtocolString(p); }
void from_json(const nlohmann::ordered_json& j, Protocol& p) { protocolFromJson(j, p); }
void to_json(nlohmann::ordered_json& j, const Port& p) { portToJson(j, p); }
void from_json(const nlohmann::ordered_json& j, Port& p) { portFromJson(j, p); }
void to_json(nlohmann::json& j, const Port& p) { portToJson(j, p); }
void from_json(const nlohmann::json& j, Port& p) { portFromJson(j, p); }

}  // namespace config
