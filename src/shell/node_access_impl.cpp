/*
 * Carries out the node operations by three routes. Questions to the backend go through a client
 * built for that call from the caller's config; changes to the node itself go to the callbacks in
 * ops_; workloads and cluster state go through the kube module. Callbacks are optional: without
 * one, most operations return a "not available in this build" error, while Update does nothing and
 * the registry cache listing comes back empty.
 */
#include "shell/node_access_impl.hpp"

#include <filesystem>

#include "backend/client.hpp"
#include "kube/client.hpp"
#include "kube/kubeconfig.hpp"
#include "platform/build_values.hpp"

namespace shell {

const core::Error ErrClusterConfigMissing =
    core::Error::New("the cluster's access configuration does not exist");

namespace {
core::Error notAvailable(std::string_view what) {
  return core::Errorf("{} is not available in this build", what);
}
}  // namespace

NodeAccessImpl::NodeAccessImpl(Operations ops, logging::Logger log)
    : ops_(std::move(ops)), log_(std::move(log)) {}

core::Result<config::NodeConfig> NodeAccessImpl::GetConfig() { return config::GetConfig(); }

// Built anew on each call, so a changed API key in cfg or a changed backend URL setting applies
// from the next request without any cached client to reset.
backend::NodeApiClient NodeAccessImpl::client(const config::NodeConfig& cfg) const {
  return backend::NodeApiClient(
      config::getEnvValueOrDefault("VEXA_NODE_BACKEND_URL", platform::DefaultBackendUrl()),
      cfg.ApiKey, platform::Version());
}

core::Error NodeAccessImpl::SetRunState(const config::NodeConfig& cfg, const std::string& state) {
  auto r = client(cfg).SetRunState(cfg.NodeId, backend::RunStateRequest{state, ""});
  return r ? core::Error() : r.error();
}

// Uses the workload listing as the test request and discards its content; just success or failure
// matters. The error is passed on unchanged so that the caller can tell a refused key from a
// failed connection.
core::Error NodeAccessImpl::ProbeApiKey(const config::NodeConfig& cfg) {
  auto r = client(cfg).WorkLoads();
  return r ? core::Error() : r.error();
}

core::Result<std::vector<backend::Workloads>> NodeAccessImpl::GetAllWorkloads(
    const config::NodeConfig& cfg) {
  return client(cfg).GetAllWorkloads();
}

core::Result<backend::ClientConfig> NodeAccessImpl::GetClientConfig(
    const config::NodeConfig& cfg) {
  // The background context carries no cancellation from the caller.
  return client(cfg).GetClientConfig(core::Context::Background(), cfg.NodeId, platform::Version());
}

core::Result<backend::WorkloadDescription> NodeAccessImpl::GetWorkloadDescription(
    const config::NodeConfig& cfg, const std::string& workloadName, const std::string& channel) {
  return client(cfg).GetWorkloadDescription(workloadName, platform::Version(), channel);
}

void NodeAccessImpl::Update() {
  if (ops_.update) ops_.update();
}

core::Error NodeAccessImpl::SetPersistedStartOptions(const config::PersistedStartOptions& o) {
  if (!ops_.setPersistedStartOptions) return notAvailable("storing start options");
  return ops_.setPersistedStartOptions(o);
}

core::Error NodeAccessImpl::SetApiKey(const std::string& apiKey) {
  if (!ops_.setApiKey) return notAvailable("setting the API key");
  return ops_.setApiKey(apiKey);
}

core::Error NodeAccessImpl::Rename(const std::string& name) {
  if (!ops_.rename) return notAvailable("renaming the node");
  return ops_.rename(name);
}

// Assembles the workload operations for a single call. They get a raw pointer to the cluster
// lookup that ops_ holds, so the result must not outlive this object.
core::Result<kube::WorkloadOperations> NodeAccessImpl::workloads() const {
  if (!ops_.clusters) return core::Fail(notAvailable("the cluster lookup"));
  kube::WorkloadOperationsOptions o;
  o.clusters = ops_.clusters.get();
  o.sendMetaData = ops_.sendMetaData ? ops_.sendMetaData
                                     : [](const config::NodeConfig&) { return core::Error(); };
  o.log = log_;
  return kube::WorkloadOperations::New(std::move(o));
}

core::Error NodeAccessImpl::AddWorkload(const std::string& workloadName,
                                        const std::map<std::string, std::string>& metadata,
                                        const std::string& channel) {
  auto ops = workloads();
  if (!ops) return ops.error();
  return ops->AddWorkload(workloadName, metadata, channel, log_);
}

core::Error NodeAccessImpl::RemoveWorkload(const std::string& workloadName) {
  auto ops = workloads();
  if (!ops) return ops.error();
  return ops->RemoveWorkload(workloadName, log_);
}

core::Result<kube::HeartbeatStatus> NodeAccessImpl::GetHeartbeatStatus() {
  const std::string path = kube::DefaultKubeconfigPath();
  std::error_code ec;
  // The error_code overload keeps exists from throwing; a path that cannot be examined is treated
  // like a missing file. Checking before the client is created gives callers
  // ErrClusterConfigMissing for this case instead of a general client error.
  if (path.empty() || !std::filesystem::exists(path, ec))
    return core::Fail(core::Error::Wrap(path, ErrClusterConfigMissing));
  auto dyn = kube::NewDynamicClient();
  if (!dyn) return core::Fail(dyn.error());
  return kube::GetHeartbeatStatus(*dyn);
}

core::Result<std::optional<kube::PodStatusMap>> NodeAccessImpl::PodDeployStatus(bool all) {
  return kube::PodDeployStatus(all, log_);
}

core::Result<std::vector<RegistryCacheInfo>> NodeAccessImpl::GetRegistryProxyInfo() {
  // An empty list, not an error: a build without this callback simply has no caches to show.
  if (!ops_.registryProxyInfo) return std::vector<RegistryCacheInfo>{};
  return ops_.registryProxyInfo();
}

core::Error NodeAccessImpl::PurgeRegistryCache() {
  if (!ops_.purgeRegistryCache) return notAvailable("purging the registry cache");
  return ops_.purgeRegistryCache();
}

core::Result<bool> NodeAccessImpl::ClusterExists() {
  // Fails instead of answering false, so that a missing lookup is not mistaken for a missing
  // cluster.
  if (!ops_.clusters) return core::Fail(notAvailable("the cluster lookup"));
  return ops_.clusters->Exists(kube::NodeClusterName);
}

core::Error NodeAccessImpl::RemoveNode() {
  if (!ops_.removeNode) return notAvailable("removing the node");
  return ops_.removeNode();
}

}  // namespace shell
