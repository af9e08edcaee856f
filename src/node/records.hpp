#pragma once
// The records the node machinery passes around: the configuration file's records (owned by the
// configuration module) and the NATS connection settings the service core hands to the NATS
// command server.
#include <cstdint>
#include <functional>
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

// What a running start is doing, for the status line. Step is one of "pull" (Subject names the
// image: "node image", "registry image", "operator image"; Done and Total count its bytes over
// all layers, Total 0 while unknown), "network", "proxies", "server", "api" (waiting for the
// cluster's API), "operator"; an empty Step means the start left its steps.
struct StartProgress {
  std::string Step;
  std::string Subject;
  std::int64_t Done = 0;
  std::int64_t Total = 0;
  bool operator==(const StartProgress&) const = default;
};
using StartProgressFn = std::function<void(const StartProgress&)>;

}  // namespace node
