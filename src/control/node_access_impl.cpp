/*
 * Routes the shell's calls to three places: the backend, the local cluster, and the functions held
 * in ops_. A backend call builds its client from the configuration passed in, makes one request
 * and drops the client, so no key is kept between calls. Backend requests, cluster status reads
 * and the checks run under ctx_, which Close cancels. The rest goes through Operations, whose
 * entries may be empty; each method decides what an empty one means. RealNodeOperations fills
 * these entries from the node and cluster modules.
 */
#include "control/node_access_impl.hpp"

#include <algorithm>
#include <filesystem>

#include "backend/client.hpp"
#include "cluster/cluster.hpp"
#include "cluster/proxy_cache.hpp"
#include "kube/client.hpp"
#include "kube/kubeconfig.hpp"
#include "platform/build_values.hpp"

namespace control {

// GetHeartbeatStatus wraps this with the kubeconfig path, so the message names the file while the
// cause can still be told apart from other failures.
const core::Error ErrClusterConfigMissing =
    core::Error::New("the cluster's access configuration does not exist");

namespace {
// The common answer for an operation that was not supplied. Callers test the entry first, because
// calling an empty std::function throws std::bad_function_call.
core::Error notAvailable(std::string_view what) {
  return core::Errorf("{} is not available in this build", what);
}
}  // namespace

NodeAccessImpl::NodeAccessImpl(Operations ops, logging::Logger log, Settings settings)
    : ops_(std::move(ops)), log_(std::move(log)), settings_(std::move(settings)) {}

core::Result<config::NodeConfig> NodeAccessImpl::GetConfig() { return config::GetConfig(); }

backend::NodeApiClient NodeAccessImpl::client(const config::NodeConfig& cfg) const {
  std::string url = settings_.backendUrl;
  // A URL from the settings wins; the environment variable and then the built-in URL are
  // considered when it is empty.
  if (url.empty())
    url = config::getEnvValueOrDefault("VEXA_NODE_BACKEND_URL", platform::DefaultBackendUrl());
  return backend::NodeApiClient(std::move(url), cfg.ApiKey, platform::Version(), settings_.backend);
}

core::Error NodeAccessImpl::SetRunState(const config::NodeConfig& cfg, const std::string& state) {
  auto r = client(cfg).SetRunState(cfg.NodeId, backend::RunStateRequest{state, ""}, ctx_);
  return r ? core::Error() : r.error();
}

core::Error NodeAccessImpl::ProbeApiKey(const config::NodeConfig& cfg) {
  // The workload list itself is thrown away. The key tried is the one in cfg, which need not be
  // the stored one, so a key can be tested before it is saved.
  auto r = client(cfg).WorkLoads(ctx_);
  return r ? core::Error() : r.error();
}

core::Result<std::vector<backend::Workloads>> NodeAccessImpl::GetAllWorkloads(
    const config::NodeConfig& cfg) {
  return client(cfg).GetAllWorkloads(ctx_);
}

core::Result<backend::ClientConfig> NodeAccessImpl::GetClientConfig(const config::NodeConfig& cfg) {
  return client(cfg).GetClientConfig(ctx_, cfg.NodeId, platform::Version());
}

core::Result<backend::WorkloadDescription> NodeAccessImpl::GetWorkloadDescription(
    const config::NodeConfig& cfg, const std::string& workloadName, const std::string& channel) {
  return client(cfg).GetWorkloadDescription(workloadName, platform::Version(), channel, ctx_);
}

void NodeAccessImpl::Update() {
  // With no function supplied the request is dropped silently, since the method has no way to
  // report it.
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

core::Result<kube::WorkloadOperations> NodeAccessImpl::workloads() const {
  if (!ops_.clusters) return core::Fail(notAvailable("the cluster lookup"));
  kube::WorkloadOperationsOptions o;
  // A borrowed pointer: ops_ keeps the lookup alive, so the object returned must not outlive this
  // one or a SetOperations call. AddWorkload and RemoveWorkload keep it just for the length of one
  // call.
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

kube::RestClientOptions NodeAccessImpl::clusterRead() const {
  kube::RestClientOptions o;
  // The deadline starts running here, so options are made anew for each reading and not stored.
  // With the default of 5 seconds, a first request that takes 3 leaves 2 for the others.
  o.ctx = core::Context::WithTimeout(ctx_, settings_.clusterReadTimeout);
  return o;
}

core::Result<kube::HeartbeatStatus> NodeAccessImpl::GetHeartbeatStatus() {
  const std::string path = kube::DefaultKubeconfigPath();
  std::error_code ec;
  // Tested before a client is made, so that an absent cluster gives its own error. With ec the
  // test does not throw; a path that cannot be examined counts as missing.
  if (path.empty() || !std::filesystem::exists(path, ec))
    return core::Fail(core::Error::Wrap(path, ErrClusterConfigMissing));
  auto dyn = kube::NewDynamicClient(clusterRead());
  if (!dyn) return core::Fail(dyn.error());
  return kube::GetHeartbeatStatus(*dyn);
}

core::Result<std::optional<kube::PodStatusMap>> NodeAccessImpl::PodDeployStatus(bool all) {
  return kube::PodDeployStatus(all, log_, clusterRead());
}

core::Result<std::vector<RegistryCacheInfo>> NodeAccessImpl::GetRegistryProxyInfo() {
  // Unlike the purge, an unsupplied listing is an empty list and no error, so there is simply
  // nothing to show.
  if (!ops_.registryProxyInfo) return std::vector<RegistryCacheInfo>{};
  return ops_.registryProxyInfo();
}

core::Error NodeAccessImpl::PurgeRegistryCache() {
  if (!ops_.purgeRegistryCache) return notAvailable("purging the registry cache");
  return ops_.purgeRegistryCache();
}

core::Result<bool> NodeAccessImpl::ClusterExists() {
  // An error and not false, which would claim that the cluster is gone.
  if (!ops_.clusters) return core::Fail(notAvailable("the cluster lookup"));
  return ops_.clusters->Exists(kube::NodeClusterName);
}

core::Error NodeAccessImpl::RemoveNode() {
  if (!ops_.removeNode) return notAvailable("removing the node");
  return ops_.removeNode();
}

std::vector<Check> NodeAccessImpl::RunChecks() {
  CheckSettings s = settings_.checks;
  // Works on a copy, so settings_ stays as configured; a URL set for the checks themselves takes
  // precedence.
  if (s.backendUrl.empty()) s.backendUrl = settings_.backendUrl;
  return control::RunChecks(s, ctx_);
}

// The lambdas hold the shared pointers by value, so settings and node live as long as the
// operations do. A null settings or node leaves its entries empty, and the methods above then
// answer for them.
NodeAccessImpl::Operations RealNodeOperations(std::shared_ptr<node::SettingsOperations> settings,
                                              std::shared_ptr<node::NodeStart> node,
                                              std::function<void()> update,
                                              const logging::Logger& log) {
  NodeAccessImpl::Operations ops;
  ops.update = std::move(update);
  const logging::Logger keyLog = log.WithName("settings");
  if (settings) {
    ops.setApiKey = [settings, keyLog](const std::string& key) {
      return settings->SetApiKey(key, keyLog);
    };
    ops.rename = [settings](const std::string& name) { return settings->Rename(name); };
    ops.setPersistedStartOptions = [settings](const config::PersistedStartOptions& p) {
      // Just DisableProxies is carried over; the other start options are sent with their default
      // values. The pointer passed below refers to this local and is valid for that call alone.
      config::StartOptions o = config::DefaultStartOptions();
      o.DisableProxies = p.DisableProxies;
      return settings->SetPersistedStartOptions(&o);
    };
  }
  const logging::Logger purgeLog = log.WithName("purge-registry-cache");
  ops.registryProxyInfo = [log]() -> core::Result<std::vector<RegistryCacheInfo>> {
    auto infos = cluster::GetRegistryProxyInfo(log);
    if (!infos) return core::Fail(infos.error());
    std::vector<RegistryCacheInfo> out;
    // Negative sizes become 0 before the cast: -1 would otherwise turn into 18446744073709551615
    // bytes.
    for (const auto& i : *infos)
      out.push_back(
          {i.Name, i.Path, static_cast<std::uint64_t>(std::max<std::int64_t>(i.Size, 0))});
    return out;
  };
  ops.purgeRegistryCache = [purgeLog] { return cluster::PurgeRegistryCache(purgeLog); };
  ops.clusters = std::make_shared<cluster::ClusterLookup>();
  if (node) {
    ops.removeNode = [node, log] { return node->Remove(false, log); };
    ops.sendMetaData = [node](const config::NodeConfig& cfg) { return node->SendMetaData(cfg); };
  }
  return ops;
}

}  // namespace control
