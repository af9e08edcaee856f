/*
 * Builds the settings of the NATS channel, makes a backend client from them and renders them for
 * the log. NewNatsConfig fills the URLs, the version and the identity; the timing and limit fields
 * keep the defaults of the struct.
 */
#include "nats/config.hpp"

#include "config/node_config.hpp"
#include "platform/build_values.hpp"

namespace natsclient {

NatsConfig NewNatsConfig(const std::string& apiKey, const std::string& nodeId) {
  NatsConfig c;
  c.NatsUrl = config::getEnvValueOrDefault("VEXA_NODE_NATS_URL", platform::DefaultNatsUrl());
  c.NodeUrl = config::getEnvValueOrDefault("VEXA_NODE_BACKEND_URL", platform::DefaultBackendUrl());
  c.NodeVersion = std::string(platform::Version());
  c.ApiKey = apiKey;
  c.NodeId = nodeId;
  return c;
}

backend::NodeApiClient NewApiClient(const NatsConfig& cfg) {
  return backend::NodeApiClient(cfg.NodeUrl, cfg.ApiKey, cfg.NodeVersion);
}

// Fields are listed by hand, so a new field of NatsConfig shows up in the log only once it is
// added here. Durations are written as text.
Json LogView(const NatsConfig& c) {
  return Json{{"NatsUrl", c.NatsUrl},
              {"NodeUrl", c.NodeUrl},
              {"NodeVersion", c.NodeVersion},
              {"NodeId", c.NodeId},
              {"ConnectRetryDelay", c.ConnectRetryDelay.String()},
              {"ConnectTimeout", c.ConnectTimeout.String()},
              {"RetryOnFailedConnect", c.RetryOnFailedConnect},
              {"MaxReconnects", c.MaxReconnects},
              {"PingInterval", c.PingInterval.String()},
              {"MaxPingOut", c.MaxPingOut},
              {"PullConfigRespLimit", c.PullConfigRespLimit.String()},
              {"PullConfigRetryDelay", c.PullConfigRetryDelay.String()},
              {"DefaultUploadTimeout", c.DefaultUploadTimeout.String()},
              {"NodeMonitorTimeout", c.NodeMonitorTimeout.String()},
              {"MaxConcurrentUploads", c.MaxConcurrentUploads}};
}

}  // namespace natsclient
