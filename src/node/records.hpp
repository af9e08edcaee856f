#pragma once
// The records the node machinery passes around. StartOptions and NodeConfig mirror the
// configuration file's records; the configuration module owns the file itself, so these are
// aliased to its types once it is part of the build. NatsConfig carries the connection settings
// the service core hands to the NATS command server.
#include <cstdint>
#include <optional>
#include <string>

#include "core/duration.hpp"

namespace node {

struct StartOptions {
  bool DisableProxies = false;
  std::optional<std::string> BootstrapLocalPath;
  std::optional<std::string> WorkloadLocalPath;
  std::string ImageRegistryImage;
  bool IsDevContainer = false;
  bool NoRollback = false;
  core::Duration NetworkRequirementTimeout;

  friend bool operator==(const StartOptions&, const StartOptions&) = default;
};

struct NodeConfig {
  std::string NodeId;
  std::string ApiKey;
  std::optional<StartOptions> LastStartOptions;
  bool StartOptionsImported = false;
};

struct NatsConfig {
  std::string NatsUrl;
  std::string ApiKey;
  std::string NodeId;
  core::Duration ConnectRetryDelay;
  core::Duration ConnectTimeout;
  bool RetryOnFailedConnect = true;
  int MaxReconnects = -1;
  core::Duration PingInterval;
  int MaxPingOut = 2;
};

}  // namespace node
