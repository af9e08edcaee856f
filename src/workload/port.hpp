#pragma once
// Workload ports: the protocol type, the Port record with its text and JSON forms, the port text
// parser and the reader of the port annotation on Kubernetes objects.
//
// This file depends only on core and nlohmann/json so that lower modules (the configuration file
// stores lists of ports) can share the one definition.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.hpp"

namespace workload {

enum class PortProtocol : int { Tcp = 0, Udp = 1 };

// Every protocol, in the order used when matching names.
const std::vector<PortProtocol>& AllProtocols();
// "tcp", "udp"; any other value prints as "protocol(N)".
std::string String(PortProtocol p);
// Trims blanks and matches the names without regard to case; the first match wins.
core::Result<PortProtocol> FromString(std::string_view text);

struct Port {
  std::optional<std::string> Host;
  int HostPort = 0;
  int ContainerPort = 0;
  PortProtocol Protocol = PortProtocol::Tcp;

  // "host:hostPort:containerPort/proto" or "hostPort:containerPort/proto".
  std::string String() const;
  bool operator==(const Port&) const = default;
};

// A decimal integer (optional sign, leading zeros allowed, no blanks) from 1 to 65535.
core::Result<int> PortNumberFromString(std::string_view text);

struct PortAndProtocol {
  int Port = 0;
  PortProtocol Protocol = PortProtocol::Tcp;
};
// "port" or "port/protocol".
core::Result<PortAndProtocol> ParsePortProtocolFromString(std::string_view fragment);

// "[host:]hostPort[:containerPort][/protocol]" and the shorter forms.
core::Result<Port> PortFromString(std::string_view text);

// A comma-separated list of port texts; blank pieces are skipped, order and repeats kept.
core::Result<std::vector<Port>> ParsePortAnnotation(std::string_view text);

// Non-throwing JSON reading; keys are matched without regard to case, unknown keys ignored.
core::Result<PortProtocol> ProtocolFromJson(const nlohmann::json& j);
core::Result<Port> PortFromJson(const nlohmann::json& j);
core::Result<std::vector<Port>> PortsFromJson(const nlohmann::json& j);  // null gives none

// nlohmann hooks. from_json throws nlohmann::json::other_error on bad input (catch at the call).
// to_json works for json and ordered_json alike; the latter keeps the key order
// Host, HostPort, ContainerPort, Protocol.
template <class BasicJson>
void to_json(BasicJson& j, PortProtocol p) {
  j = String(p);
}
template <class BasicJson>
void to_json(BasicJson& j, const Port& p) {
  j = BasicJson::object();
  j["Host"] = p.Host ? BasicJson(*p.Host) : BasicJson(nullptr);
  j["HostPort"] = p.HostPort;
  j["ContainerPort"] = p.ContainerPort;
  j["Protocol"] = String(p.Protocol);
}
void from_json(const nlohmann::json& j, PortProtocol& p);
void from_json(const nlohmann::json& j, Port& p);
void from_json(const nlohmann::ordered_json& j, PortProtocol& p);
void from_json(const nlohmann::ordered_json& j, Port& p);

}  // namespace workload
