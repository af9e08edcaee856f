#pragma once
// The shell's access to the node in the product: configuration file, backend client built per
// call (key, program version, backend URL), the cluster's status through the default
// kubeconfig, and the operations that the node and cluster modules supply as functions.
#include <chrono>
#include <functional>
#include <memory>

#include "backend/client.hpp"
#include "control/node_access.hpp"
#include "kube/workload_ops.hpp"
#include "node/node_start.hpp"
#include "node/settings.hpp"

namespace control {

// Where and how the shell reaches the backend and the cluster.
struct NodeAccessSettings {
  std::string backendUrl{};  // empty: VEXA_NODE_BACKEND_URL or the built-in one
  backend::ClientOptions backend{};
  // One deadline for each reading of the cluster's status (all its requests together), so
  // an API server that does not answer cannot hold the menu's refreshes.
  std::chrono::milliseconds clusterReadTimeout{std::chrono::seconds(5)};
  // Where the checks look (its backend URL defaults to backendUrl above).
  CheckSettings checks{};
};

class NodeAccessImpl final : public NodeAccess {
 public:
  struct Operations {
    // Service core: queue a pull of the node's settings.
    std::function<void()> update;
    // Node settings operations.
    std::function<core::Error(const config::PersistedStartOptions&)> setPersistedStartOptions;
    std::function<core::Error(const std::string&)> setApiKey;
    std::function<core::Error(const std::string&)> rename;
    // Registry proxy caches.
    std::function<core::Result<std::vector<RegistryCacheInfo>>()> registryProxyInfo;
    std::function<core::Error()> purgeRegistryCache;
    // Cluster lookup and the node's forced removal.
    std::shared_ptr<const kube::ClusterLookup> clusters;
    std::function<core::Error()> removeNode;
    // Sends the node's short metadata after a workload change.
    std::function<core::Error(const config::NodeConfig&)> sendMetaData;
  };

  using Settings = NodeAccessSettings;

  NodeAccessImpl(Operations ops, logging::Logger log, Settings settings = {});
  // Replaces the operations; called before any thread of the shell uses this object.
  void SetOperations(Operations ops) { ops_ = std::move(ops); }

  core::Result<config::NodeConfig> GetConfig() override;
  core::Error SetRunState(const config::NodeConfig& cfg, const std::string& state) override;
  core::Error ProbeApiKey(const config::NodeConfig& cfg) override;
  core::Result<std::vector<backend::Workloads>> GetAllWorkloads(
      const config::NodeConfig& cfg) override;
  core::Result<backend::ClientConfig> GetClientConfig(const config::NodeConfig& cfg) override;
  core::Result<backend::WorkloadDescription> GetWorkloadDescription(
      const config::NodeConfig& cfg, const std::string& workloadName,
      const std::string& channel) override;
  void Update() override;
  core::Error SetPersistedStartOptions(const config::PersistedStartOptions& options) override;
  core::Error SetApiKey(const std::string& apiKey) override;
  core::Error Rename(const std::string& name) override;
  core::Error AddWorkload(const std::string& workloadName,
                          const std::map<std::string, std::string>& metadata,
                          const std::string& channel) override;
  core::Error RemoveWorkload(const std::string& workloadName) override;
  core::Result<kube::HeartbeatStatus> GetHeartbeatStatus() override;
  core::Result<std::optional<kube::PodStatusMap>> PodDeployStatus(bool all) override;
  core::Result<std::vector<RegistryCacheInfo>> GetRegistryProxyInfo() override;
  core::Error PurgeRegistryCache() override;
  core::Result<bool> ClusterExists() override;
  core::Error RemoveNode() override;
  std::vector<Check> RunChecks() override;
  void Close() override { ctx_.Cancel(); }

 private:
  // Options of a cluster reading: the deadline, under the shell's context.
  kube::RestClientOptions clusterRead() const;

  backend::NodeApiClient client(const config::NodeConfig& cfg) const;
  core::Result<kube::WorkloadOperations> workloads() const;

  Operations ops_;
  logging::Logger log_;
  Settings settings_;
  // Every call made for the shell derives from it; Close cancels it.
  core::Context ctx_ = core::Context::WithCancel(core::Context::Background());
};

// The operations over the node module's settings and node start, the cluster module's lookup
// and registry caches, and the service core's update.
NodeAccessImpl::Operations RealNodeOperations(std::shared_ptr<node::SettingsOperations> settings,
                                              std::shared_ptr<node::NodeStart> node,
                                              std::function<void()> update,
                                              const logging::Logger& log);

}  // namespace control
