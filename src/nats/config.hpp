#pragma once
// Settings of the NATS command channel, shared by the subscriber and the command server. The
// namespace is `natsclient` so that nothing here can clash with the C client's own names.
#include <nlohmann/json.hpp>
#include <string>

#include "backend/client.hpp"
#include "core/duration.hpp"

namespace natsclient {

using Json = nlohmann::ordered_json;

struct NatsConfig {
  std::string NatsUrl;
  std::string NodeUrl;
  std::string NodeVersion;
  std::string ApiKey;
  std::string NodeId;
  core::Duration ConnectRetryDelay{std::chrono::seconds(10)};
  core::Duration ConnectTimeout{std::chrono::seconds(10)};
  bool RetryOnFailedConnect = true;
  int MaxReconnects = -1;
  core::Duration PingInterval{std::chrono::seconds(120)};
  int MaxPingOut = 2;
  core::Duration PullConfigRespLimit{std::chrono::seconds(10)};
  core::Duration PullConfigRetryDelay{std::chrono::seconds(10)};
  core::Duration DefaultUploadTimeout{std::chrono::seconds(600)};
  core::Duration NodeMonitorTimeout{std::chrono::seconds(10)};
  int MaxConcurrentUploads = 10;

  // An independent copy (every field is a value, so this is a plain copy; it exists so that
  // callers say where a configuration is handed over).
  NatsConfig Copy() const { return *this; }
  friend bool operator==(const NatsConfig&, const NatsConfig&) = default;
};

// The defaults: NATS and backend URLs from "VEXA_NODE_NATS_URL" / "VEXA_NODE_BACKEND_URL"
// (outside production builds) or the built-in ones, the program version, and the given key and
// node id.
NatsConfig NewNatsConfig(const std::string& apiKey, const std::string& nodeId);

// A backend client from NodeUrl, ApiKey and NodeVersion.
backend::NodeApiClient NewApiClient(const NatsConfig& cfg);

// The configuration for the log, without the API key.
Json LogView(const NatsConfig& cfg);

}  // namespace natsclient
