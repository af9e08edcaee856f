#pragma once
// A network port that a workload needs published from the cluster to the host, and its JSON
// form as stored in "config.json".
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace config {

enum class Protocol : int { TCP = 0, UDP = 1 };

// "tcp", "udp"; any other value "protocol(<number>)".
std::string ProtocolString(Protocol p);
// Blanks trimmed, compared without regard to case; failure "<text> is not one of [tcp udp]".
core::Result<Protocol> ProtocolFromString(std::string_view text);

struct Port {
  std::optional<std::string> Host;  // host address to bind on; absent when none was given
  int HostPort = 0;
  int ContainerPort = 0;
  config::Protocol Protocol = config::Protocol::TCP;

  // "host:hostPort:containerPort/proto", or "hostPort:containerPort/proto" without a host.
  std::string String() const;
  friend bool operator==(const Port&, const Port&) = default;
};

// JSON: {"Host":<text or null>,"HostPort":n,"ContainerPort":n,"Protocol":"tcp"}. Reading
// matches keys without regard to case and ignores unknown ones; from_json throws
// std::runtime_error on values of the wrong kind.
void to_json(nlohmann::ordered_json& j, const Protocol& p);
void from_json(const nlohmann::ordered_json& j, Protocol& p);
void to_json(nlohmann::ordered_json& j, const Port& p);
void from_json(const nlohmann::ordered_json& j, Port& p);
void to_json(nlohmann::json& j, const Port& p);
void from_json(const nlohmann::json& j, Port& p);

}  // namespace config
