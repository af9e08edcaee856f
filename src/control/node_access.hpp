#pragma once
// What the desktop shell asks of the node and its outside parties: the configuration file, the
// backend (through a client built per call from the configured key), the service core's update,
// the node settings operations, the workload operations and the local cluster. The product uses
// NodeAccessImpl (node_access_impl.hpp); tests give the shell a fake.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "backend/records.hpp"
#include "config/node_config.hpp"
#include "control/checks.hpp"
#include "core/error.hpp"
#include "kube/node_status.hpp"

namespace control {

// One registry proxy cache on disk.
struct RegistryCacheInfo {
  std::string name;
  std::string path;
  std::uint64_t size = 0;
  bool operator==(const RegistryCacheInfo&) const = default;
};

// The cluster's access configuration (kubeconfig) does not exist: the cluster was never made or
// is gone. Status reads treat it as "nothing to show" rather than as a failure worth logging.
extern const core::Error ErrClusterConfigMissing;

class NodeAccess {
 public:
  virtual ~NodeAccess() = default;

  // "config.json", read afresh.
  virtual core::Result<config::NodeConfig> GetConfig() = 0;

  // Backend calls with the configuration's API key and node id.
  virtual core::Error SetRunState(const config::NodeConfig& cfg, const std::string& state) = 0;
  // The API-key probe: only success or failure counts.
  virtual core::Error ProbeApiKey(const config::NodeConfig& cfg) = 0;
  virtual core::Result<std::vector<backend::Workloads>> GetAllWorkloads(
      const config::NodeConfig& cfg) = 0;
  virtual core::Result<backend::ClientConfig> GetClientConfig(const config::NodeConfig& cfg) = 0;
  virtual core::Result<backend::WorkloadDescription> GetWorkloadDescription(
      const config::NodeConfig& cfg, const std::string& workloadName,
      const std::string& channel) = 0;

  // Asks the service core to pull the node's settings from the backend.
  virtual void Update() = 0;

  // Node settings operations.
  virtual core::Error SetPersistedStartOptions(const config::PersistedStartOptions& options) = 0;
  virtual core::Error SetApiKey(const std::string& apiKey) = 0;
  virtual core::Error Rename(const std::string& name) = 0;

  // Workload operations.
  virtual core::Error AddWorkload(const std::string& workloadName,
                                  const std::map<std::string, std::string>& metadata,
                                  const std::string& channel) = 0;
  virtual core::Error RemoveWorkload(const std::string& workloadName) = 0;

  // The local cluster.
  virtual core::Result<kube::HeartbeatStatus> GetHeartbeatStatus() = 0;
  // Nothing when no workload pod exists.
  virtual core::Result<std::optional<kube::PodStatusMap>> PodDeployStatus(bool all) = 0;
  virtual core::Result<std::vector<RegistryCacheInfo>> GetRegistryProxyInfo() = 0;
  virtual core::Error PurgeRegistryCache() = 0;
  // Whether the cluster "vexa-node" exists.
  virtual core::Result<bool> ClusterExists() = 0;
  // Removes the node (cluster) directly, without the controller.
  virtual core::Error RemoveNode() = 0;

  // The checks of what the node needs (checks.hpp), as this process sees the machine.
  virtual std::vector<Check> RunChecks() = 0;

  // The application is ending: calls under way are cancelled and later ones fail at once, so
  // nothing keeps the quit waiting for a backend or cluster that does not answer.
  virtual void Close() = 0;
};

}  // namespace control
