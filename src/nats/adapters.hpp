#pragma once
// The command server's parts, made of the real node: the Kubernetes API of the node's cluster
// (through the default kubeconfig), the workload operations, and the log sources (the API's pod
// logs, and the cluster's server container through the container engine). NewNodeNatsServer
// puts them together into a running NatsServer.
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/node_config.hpp"
#include "core/context.hpp"
#include "core/error.hpp"
#include "core/process.hpp"
#include "kube/client.hpp"
#include "kube/node_status.hpp"
#include "kube/workload_ops.hpp"
#include "log/logger.hpp"
#include "nats/access.hpp"
#include "nats/config.hpp"
#include "nats/log_upload.hpp"
#include "nats/server.hpp"

namespace docker {
class Client;
}

namespace natsclient {

// The pods of an API list answer ({"items": [...]}) as the pod list carries them.
std::vector<PodInfo> PodsFromList(const kube::Object& list);

// The path of a service proxy request: "/api/v1/namespaces/<ns>/services/<scheme>:<service>:
// <port>/proxy<path>", every piece escaped. The path must be absolute and free of "." and ".."
// segments (NodeMonitorPath gives that form); anything else is refused, so a request can never
// leave the service's proxy for another API path.
core::Result<std::string> ServiceProxyPath(const std::string& ns, const std::string& scheme,
                                           const std::string& service, const std::string& port,
                                           const std::string& path);

// The pod log request of a LogRequest: path and query (sinceSeconds in whole seconds, the
// fraction cut off).
kube::Call PodLogCall(const LogRequest& request);

// KubeClient over one REST client of the node's cluster. Every call honours its context
// (cancellation and deadline).
class RestKubeClient : public KubeClient {
 public:
  explicit RestKubeClient(std::shared_ptr<const kube::RestClient> rest) : rest_(std::move(rest)) {}

  core::Result<std::vector<PodInfo>> ListAllPods(const core::Context& ctx) override;
  core::Result<std::optional<int>> ServicePort(const core::Context& ctx, const std::string& ns,
                                               const std::string& service,
                                               const std::string& portName) override;
  core::Result<std::string> ServiceProxyGet(
      const core::Context& ctx, const std::string& ns, const std::string& scheme,
      const std::string& service, const std::string& port, const std::string& path,
      const std::map<std::string, std::string>& query) override;
  core::Result<HeartbeatStatus> GetHeartbeatStatus(const core::Context& ctx) override;

  const std::shared_ptr<const kube::RestClient>& Rest() const { return rest_; }

 private:
  std::shared_ptr<const kube::RestClient> rest_;
};

// The node's cluster through the default kubeconfig, read afresh for every client.
class KubeClusterAccess : public ClusterAccess {
 public:
  explicit KubeClusterAccess(logging::Logger log) : log_(std::move(log)) {}

  core::Result<std::unique_ptr<KubeClient>> NewKubeClient() override;
  // Enabled and dependent workloads; an empty map when no workload pod exists.
  core::Result<std::map<std::string, PodStatus>> PodDeployStatus(const core::Context& ctx) override;

 private:
  logging::Logger log_;
};

// The status report's form of one workload's pod status (all seven keys; "portStatus" null
// when the workload has none).
PodStatus ToReportPodStatus(const kube::PodStatus& s);

// WorkloadOperations over kube::WorkloadOperations; keeps the cluster lookup those use alive.
class KubeWorkloadOperations : public WorkloadOperations {
 public:
  // options.clusters is replaced by clusters.
  static core::Result<std::shared_ptr<KubeWorkloadOperations>> New(
      std::shared_ptr<const kube::ClusterLookup> clusters, kube::WorkloadOperationsOptions options);

  core::Error RestartWorkload(const std::string& workloadName) override;
  core::Error TriggerWorkloadUpdate() override;

 private:
  KubeWorkloadOperations(std::shared_ptr<const kube::ClusterLookup> clusters,
                         kube::WorkloadOperations ops)
      : clusters_(std::move(clusters)), ops_(std::move(ops)) {}
  std::shared_ptr<const kube::ClusterLookup> clusters_;
  kube::WorkloadOperations ops_;
};

// Where NodeLogSources find the cluster's server container.
struct NodeLogSourcesOptions {
  // The node's cluster.
  std::string ClusterName = "vexa-node";
  // Makes a client of the container engine (default: from the environment, API version
  // negotiated).
  std::function<core::Result<std::unique_ptr<docker::Client>>()> NewDockerClient;
  // Makes a client of the cluster's API (default: from the default kubeconfig).
  std::function<core::Result<std::shared_ptr<const kube::RestClient>>()> NewKubeRest;
};

// Log sources of the real node.
class NodeLogSources : public LogSources {
 public:
  explicit NodeLogSources(NodeLogSourcesOptions options = {});

  // A client from the kubeconfig can be made (the file exists and reads).
  core::Error CheckKubeClient() override;
  // Errors of opening the stream and of copying are returned unchanged; a missing kubeconfig
  // fails with "creating kubernetes client: %w".
  core::Error RetrieveLog(const core::Context& ctx, const LogRequest& request,
                          const LogWriter& out) override;
  // "docker client: %w", "find container: %w", "copy file: %w".
  core::Error CopyServerFile(const core::Context& ctx, const std::string& path,
                             const LogWriter& out) override;
  // "docker client: %w", "find container: %w", "container logs: %w" (the engine refused or
  // could not be reached), "std copy: %w" (the stream broke, was malformed or the writer failed).
  core::Error ServerContainerLog(const core::Context& ctx, const LogWriter& out) override;

 private:
  // The engine client and the id of the server container; a missing container is an error.
  core::Result<std::pair<std::unique_ptr<docker::Client>, std::string>> serverContainer(
      const core::Context& ctx);
  NodeLogSourcesOptions o_;
};

// The real parts of a node's command server.
struct NodeNatsServerOptions {
  std::shared_ptr<NatsController> Controller;  // required
  // Told of connects and disconnects; optional.
  std::shared_ptr<NatsHandler> Handler;
  logging::Logger Log;
  // Whether a cluster exists (default: the cluster module's lookup).
  std::shared_ptr<const kube::ClusterLookup> Clusters;
  // Sends the node's metadata to the backend when a workload restarts (required).
  std::function<core::Error(const config::NodeConfig&)> SendMetaData;
  // When the process started ("nodeAge" of node-monitor answers).
  std::chrono::steady_clock::time_point ProcessStart = core::ProcessStartTime();
  // Optional overrides of the log upload's configuration reader, service log path and
  // temporary folder, and of the log sources' clients.
  LogUploadDeps Logs;
  NodeLogSourcesOptions LogSources;
};

// The server's services made of the real node.
core::Result<NatsServerServices> NewNodeServices(const NodeNatsServerOptions& options);

// A running NatsServer over the real node: fails with "cfg cannot be nil", "ctrl cannot be nil"
// or "sendMetaData cannot be nil".
core::Result<std::shared_ptr<NatsServer>> NewNodeNatsServer(const NatsConfig* cfg,
                                                            NodeNatsServerOptions options);

}  // namespace natsclient
