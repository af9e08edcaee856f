#pragma once
// The one-shot operations that change the node's settings: the API key, the display name, the
// run state and start options the backend keeps, and the preparation of the process at start.
// Each reads "config.json" afresh; none touches the controller (the backend's values come back
// through the next update pull, a new key through the configuration monitor).
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "backend/client.hpp"
#include "core/error.hpp"
#include "kube/client.hpp"
#include "log/logger.hpp"
#include "node/control_state.hpp"
#include "node/records.hpp"

namespace node {

// The backend's run state before and after a SetDesiredRunState.
struct RunStateChange {
  std::string OldRunState;
  std::string NewRunState;
};

// The settings operations as the desktop shell and the controller use them; an interface so
// that callers can be tested with a fake.
class SettingsOperations {
 public:
  virtual ~SettingsOperations() = default;
  // Associates the node with the key at the backend, sends the node's metadata with it,
  // updates the running node's resource (failure only logged) and saves the key.
  virtual core::Error SetApiKey(const std::string& apiKey, const logging::Logger& log) = 0;
  // Sends the node's display name to the backend.
  virtual core::Error Rename(const std::string& name) = 0;
  // Stores the run state (one of RunStates: "RUN", "STOP", "RESTART", "REMOVE") in the backend; conditionalState may be absent.
  virtual core::Result<RunStateChange> SetDesiredRunState(
      const std::string& desiredState, const std::optional<std::string>& conditionalState) = 0;
  // Sends the persisted part of the options to the backend; options may not be null.
  virtual core::Error SetPersistedStartOptions(const StartOptions* options) = 0;
  // Copies the last start's options to the backend once per configuration.
  virtual core::Error ImportStartOptionsToNodeBackend(const logging::Logger& log) = 0;
};

// What the real operations reach. Empty members take the process's own: config::GetConfig and
// config::SaveConfig, the backend URL from "VEXA_NODE_BACKEND_URL" or the built-in one, this
// build's version, the cluster "vexa-node" looked up through the container engine and the
// default kubeconfig.
struct SettingsEnv {
  std::function<core::Result<NodeConfig>()> GetConfig;
  std::function<core::Error(const NodeConfig&)> SaveConfig;
  std::function<std::string()> BackendUrl;
  std::string Version;
  backend::ClientOptions ClientOptions;
  // Whether the local cluster "vexa-node" exists.
  std::function<core::Result<bool>()> ClusterExists;
  // A dynamic client for that cluster.
  std::function<core::Result<kube::DynamicClient>()> NewDynamicClient;
};

class Settings final : public SettingsOperations {
 public:
  explicit Settings(SettingsEnv env = {});

  core::Error SetApiKey(const std::string& apiKey, const logging::Logger& log) override;
  core::Error Rename(const std::string& name) override;
  core::Result<RunStateChange> SetDesiredRunState(
      const std::string& desiredState, const std::optional<std::string>& conditionalState) override;
  core::Error SetPersistedStartOptions(const StartOptions* options) override;
  core::Error ImportStartOptionsToNodeBackend(const logging::Logger& log) override;

  // Puts the configuration's node id and key into the running node's resource; nothing when
  // there is no cluster, no resource, or both already match.
  core::Error setVexaNodeResourceConfig(const NodeConfig& cfg) const;
  core::Error setPersistedStartOptions(const NodeConfig* cfg, const StartOptions* options) const;

  const SettingsEnv& Env() const { return env_; }

 private:
  backend::NodeApiClient client(const std::string& apiKey) const;
  SettingsEnv env_;
};

// The same operations over the process's own configuration, backend and cluster.
core::Error SetApiKey(const std::string& apiKey, const logging::Logger& log);
core::Error Rename(const std::string& name);
core::Result<RunStateChange> SetDesiredRunState(const std::string& desiredState,
                                                const std::optional<std::string>& conditionalState);
core::Error SetPersistedStartOptions(const StartOptions* options);
core::Error ImportStartOptionsToNodeBackend(const logging::Logger& log);

// Run once at application start: appends "/usr/local/bin" to the search path and imports the
// last start options into the backend (a failure of the import is only logged at verbosity 1).
core::Error BootstrapConfig(const logging::Logger& log);
core::Error BootstrapConfig(SettingsOperations& settings, const logging::Logger& log);

}  // namespace node
