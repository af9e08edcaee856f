#pragma once
// Node start: makes sure that the local cluster "vexa-node" exists, runs and matches what this
// version would build, installs the node operator and the node resource into it and reports the
// machine's hardware; Stop and Remove are its counterparts. All of it runs on the caller's
// thread (the controller's reconcile loop), one operation at a time.
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "backend/client.hpp"
#include "backend/records.hpp"
#include "backend/start_files.hpp"
#include "core/context.hpp"
#include "core/error.hpp"
#include "docker/operations.hpp"
#include "kube/client.hpp"
#include "log/logger.hpp"
#include "node/controller.hpp"
#include "node/controller_monitor.hpp"
#include "node/records.hpp"
#include "platform/build_values.hpp"

namespace node {

// The backend's base URL: VEXA_NODE_BACKEND_URL where set, else the build's default.
std::string BackendUrlFromEnv();

inline constexpr std::string_view NodeClusterName = "vexa-node";
// The node's data folder inside the cluster, given to the operator.
inline constexpr std::string_view NodeDataPath = "/var/lib/vexa-node/data";
// Field manager of the node resource's server-side apply.
inline constexpr std::string_view NodeFieldManager = "application/apply-patch";

// The version text the backend keeps: every ASCII letter and "-" removed ("v3.6.6" -> "3.6.6").
std::string NumericVersion(std::string_view version);

// The short metadata SendMetaData sends: node id, operating system, CPU and version.
backend::NodeMetadataPayload MetaDataPayload(const NodeConfig& cfg, std::string_view version);

// The fuller payload a start sends: the short one plus the Kubernetes node's capacity (CPU
// rounded up to whole cores, memory and ephemeral storage in MiB with the fraction dropped; a
// missing capacity counts as 0).
backend::NodeMetadataPayload HardwarePayload(const NodeConfig& cfg, std::string_view version,
                                             const kube::Object& kubeNode);

// Whether the local cluster "vexa-node" exists (asks the container engine).
core::Result<bool> LocalClusterExists();

// A start's hold on its cluster steps: cancelling Ctx ends image pulls and waits; Progress
// hears the steps (pull subjects are image references at this level).
struct StartScope {
  core::Context Ctx = core::Context::Background();
  StartProgressFn Progress;
};

// The failure of the image proxies' image pull, as Configure reports it: "pull image registry
// image <image>: <cause>". A start returns it as it is, not as a failure of the configuration.
struct RegistryImagePull {
  std::string Image;
};
core::Error RegistryImagePullError(const std::string& image, const core::Error& cause);

// The cluster steps of a start, stop and removal. The real one works through the cluster
// module; Configure prepares the cluster configuration (and an empty image cache) that the
// calls after it use, until the next Configure; its scope holds for them too.
class ClusterDriver {
 public:
  virtual ~ClusterDriver() = default;
  virtual core::Result<bool> Exists(const logging::Logger& log) = 0;
  virtual core::Error Start(const logging::Logger& log) = 0;
  virtual core::Error Stop(const logging::Logger& log) = 0;
  virtual core::Error Delete(bool isDevContainer, const logging::Logger& log) = 0;
  // Reads the cluster configuration and gets the images of the start side by side: the node
  // image and `images` where the engine lacks them, and, unless options disable the proxies,
  // options.ImageRegistryImage as LatestImageId would (which then answers without a pull).
  // Fails on the first failure, which ends the other pulls; that pull's failure is a
  // RegistryImagePullError.
  virtual core::Error Configure(const std::string& clusterConfigPath, const StartOptions& options,
                                const std::vector<config::NetworkRequirements>& requirements,
                                const std::vector<std::string>& images, const logging::Logger& log,
                                const StartScope& scope) = 0;
  // Pulls the image (once per Configure) and returns its id.
  virtual core::Result<std::string> LatestImageId(const std::string& image,
                                                  const logging::Logger& log) = 0;
  virtual core::Error UpdateKubeconfig(const logging::Logger& log) = 0;
  virtual core::Result<bool> IsOperatorOutdated(const logging::Logger& log) = 0;
  virtual core::Result<bool> IsNodeOutdated(const docker::Spec& desiredImage,
                                            const logging::Logger& log) = 0;
  virtual core::Result<bool> IsProxyOutdated(const StartOptions& options,
                                             const logging::Logger& log) = 0;
  // Creates the cluster. serverUp, when given, may be called once (on any thread) as soon as
  // the server answers, before serverReady; serverReady may be called once on this thread when
  // the kubeconfig names the server too, while the rest of the cluster (the registry proxies)
  // still comes up. A driver that never calls them leaves that work to the caller.
  virtual core::Error Create(const logging::Logger& log, const std::function<void()>& serverUp,
                             const std::function<void()>& serverReady) = 0;
  virtual core::Error ImportImages(const std::vector<std::string>& images,
                                   const logging::Logger& log) = 0;
};

// What a start reaches. Empty members take the process's own (configuration file, backend URL
// from "VEXA_NODE_BACKEND_URL" or the built-in one, this build's version and environment, the
// static file host, the default kubeconfig, "kubectl" on the search path).
struct StartEnv {
  std::function<core::Result<NodeConfig>()> GetConfig;
  std::function<core::Error(const NodeConfig&)> SaveConfig;
  std::function<std::string()> BackendUrl;
  std::string Version;
  std::optional<platform::EnvironmentType> Environment;
  backend::ClientOptions ClientOptions;
  // Where remote start files come from.
  std::function<backend::StartFileSource()> StartFileSource;
  // The enabled workloads' network requirements for the configuration, bounded by ctx.
  std::function<core::Result<std::vector<config::NetworkRequirements>>(
      const core::Context& ctx, const NodeConfig& cfg, const std::string& workloadLocalPath,
      const logging::Logger& log)>
      GetNetworkRequirements;
  // The folder the cluster nodes mount (the configuration base folder).
  std::function<core::Result<std::string>()> ConfigBaseDir;
  std::function<core::Result<std::pair<kube::Clientset, kube::DynamicClient>>()> NewClients;
  // The kubectl program (looked up on the search path when it has no slash).
  std::string Kubectl = "kubectl";
  // The maker's operator image imported for local start files; default
  // "<maker registry>/vexa/node-operator:<version>".
  std::string OperatorImage;
  // Attempts and first pause of the Kubernetes node lookup of sendHardwareInfo.
  int HardwareAttempts = 8;
  std::chrono::milliseconds HardwareDelay{100};
  // How the lookup waits between attempts; default: the calling thread sleeps.
  std::function<void(std::chrono::milliseconds)> Pause;
};

// Node start with the real cluster module behind it.
std::shared_ptr<ClusterDriver> NewClusterDriver();

class NodeStart final : public NodeOperations {
 public:
  NodeStart(std::shared_ptr<ClusterDriver> cluster, StartEnv env = {});

  core::Error Start(const StartOptions& options, const logging::Logger& log) override;
  core::Error Start(const core::Context& ctx, const StartProgressFn& progress,
                    const StartOptions& options, const logging::Logger& log) override;
  core::Error Stop(const logging::Logger& log) override;
  core::Error Remove(bool isDevContainer, const logging::Logger& log) override;
  // Start with absent options fails with "StartOptions cannot be nil".
  core::Error Start(const StartOptions* options, const logging::Logger& log);

  core::Error SendMetaData(const NodeConfig& cfg) const;

  // The steps, public for tests.
  core::Result<config::FileVersionMap> bootstrap(
      const NodeConfig& cfg, const StartOptions& options,
      const std::vector<config::NetworkRequirements>& requirements, const logging::Logger& log,
      const StartScope& scope = {});
  core::Result<bool> startClusterIfExists(const logging::Logger& log);
  core::Error setupAuditPolicy(const std::string& path);
  core::Error ensureOperatorExists(const std::string& path, const logging::Logger& log);
  // The start's scope with pull subjects named for the status line.
  StartScope namedScope(const core::Context& ctx, const StartProgressFn& progress,
                        const StartOptions& options) const;
  core::Error applyKubectl(const std::string& path, const logging::Logger& log);
  core::Error ensureVexaNodeResourceExists(
      const std::string& path, const NodeConfig& cfg,
      const std::vector<config::NetworkRequirements>& requirements, const logging::Logger& log);
  core::Error sendHardwareInfo(const NodeConfig& cfg);

  const StartEnv& Env() const { return env_; }

 private:
  backend::NodeApiClient client(const std::string& apiKey) const;
  core::Error start(const StartScope& scope, const StartOptions* options,
                    const logging::Logger& log);
  std::shared_ptr<ClusterDriver> cluster_;
  StartEnv env_;
};

// The probe behind the controller's monitor: the engine's version answer and the node's status
// code from the cluster.
class RealNodeProbe final : public NodeProbe {
 public:
  core::Error EngineVersion(const logging::Logger& log) override;
  core::Result<std::string> NodeStatusCode(const logging::Logger& log) override;
  // The engine's version text of the last successful answer ("" before).
  std::string LastEngineVersion() const;

 private:
  mutable std::mutex mu_;
  std::string version_;
};

}  // namespace node
