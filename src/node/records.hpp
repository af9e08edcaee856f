#pragma once
// The records the node machinery passes around: the configuration file's records (owned by the
// configuration module) and the NATS connection settings the service core hands to the NATS
// command server.
#include <string>

#include "config/node_config.hpp"
#include "core/duration.hpp"

namespace node {

using StartOptions = config::StartOptions;
using NodeConfig = config::NodeConfig;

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
