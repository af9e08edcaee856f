#pragma once
// The node's own cluster layer: a thin, stateless set of operations over our k3s-in-Docker
// library (src/k3d), the engine client (src/docker) and the Kubernetes client (src/kube).
//
// Nothing is cached between calls: every operation takes the cluster name and finds the rest
// again from the labelled containers, the cluster network, the volumes and the kubeconfig. Each
// operation makes its own engine client from the standard Docker environment and drops it when
// it returns. Calls run without a deadline (a stalled engine blocks the calling thread).
//
//   cluster.hpp   create / start / stop / delete, kubeconfig, lookups of server and proxy
//                 containers, file copy out of a container, ClusterLookup for the workloads
//   config.hpp    building CombinedOptions from the "cluster.yml" start file
//   outdated.hpp  whether a running cluster is still what this program would build
//   proxy_cache.hpp  the registry proxies' cache folders: listing, sizes, purge
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/registries.hpp"
#include "core/context.hpp"
#include "core/error.hpp"
#include "docker/client.hpp"
#include "k3d/k3d.hpp"
#include "kube/workload_ops.hpp"
#include "log/logger.hpp"

namespace cluster {

// The one cluster the node runs, and the names derived from it.
inline constexpr std::string_view kNodeClusterName = "vexa-node";
inline constexpr std::string_view kNodeNetworkName = "k3d-vexa-node";

using ImageRegistry = config::ImageRegistry;
using RegistryAuthConfig = config::RegistryAuthConfig;
using ImageRegistryMap = config::ImageRegistryMap;

// What the node asks of a new cluster.
struct CreateOptions {
  std::string Name;
  std::string CfgPath;               // the cluster configuration file (simple schema, YAML)
  std::vector<std::string> Env;      // NAME=value, for every node
  std::vector<std::string> Ports;    // published on the first server node
  std::vector<std::string> Volumes;  // source:target, for every node
  std::string K3dImage;              // node image; empty keeps the file's
  std::string ImageRegistryImage;    // proxy image; empty means "registry:2"
  ImageRegistryMap Registries;       // registry host -> mirrored registry
  bool UseProxies = false;           // run a local caching proxy per registry
  bool IsDevContainer = false;       // this program runs in a container sharing the engine
  bool NoRollback = false;           // keep a half-created cluster when creation fails
};

// Everything needed to create one cluster.
struct CombinedOptions {
  CreateOptions Options;
  k3d::SimpleConfig Simple;    // after the node's overrides
  k3d::ClusterConfig Cluster;  // derived from Simple, with the registry configuration added
  k3d::SimpleConfig Original;  // the file's own configuration, before any override
  std::vector<k3d::Registry> Registries;  // the local proxies, run beside the server
};

// The caller's hold on a long operation: cancelling Ctx ends its image pulls and waits (the
// user stopped or quit), and Progress hears its steps and pull bytes as they happen.
struct OpScope {
  core::Context Ctx = core::Context::Background();
  k3d::ProgressFn Progress;
};

struct DeleteOptions {
  std::string Name;
  bool IsDevContainer = false;
};

struct StartClusterOptions {
  std::string Name;
};

// A registry proxy as found in the engine: the library's node record and the container that
// carries its name (absent when there is none).
struct NodeContainer {
  k3d::Node Node;
  std::optional<docker::ContainerSummary> Container;
};

// ---- lookups ----

// Whether a cluster of exactly that name exists (none is not an error).
core::Result<bool> Exists(const std::string& name);
core::Result<std::optional<k3d::Cluster>> findCluster(const std::string& name);

// The container one of whose names is "/" + name, stopped ones included; none is not an
// error, more than one is.
core::Result<std::optional<docker::ContainerSummary>> findContainer(const core::Context& ctx,
                                                                    docker::Client& cli,
                                                                    const std::string& name);
// The name of the cluster's single server node.
core::Result<std::string> ServerContainerName(const std::string& clusterName);
core::Result<std::optional<docker::ContainerSummary>> ServerNodeContainerFromClusterName(
    const core::Context& ctx, const std::string& clusterName, docker::Client& cli);
// The registry proxies labelled with the cluster's name, each with its container (absent when
// the container is gone).
core::Result<std::vector<NodeContainer>> ProxyContainersFromClusterName(
    const std::string& clusterName);
// The registry name of a proxy container: the text after the last "-".
core::Result<std::string> GetRegistryNameFromContainerName(std::string_view containerName);

// Where CopyFile writes the file's bytes.
using ByteSink = std::function<core::Error(std::string_view chunk)>;
// Copies one regular file out of a container. Anything else fails with "expected regular
// file: <type byte as a decimal number>" (a directory gives 53).
core::Error CopyFile(const core::Context& ctx, const ByteSink& dst, const std::string& containerId,
                     const std::string& path, docker::Client& cli);

// ---- life cycle ----

// Runs the cluster's server, and its proxies side by side once the server's container started;
// merges the kubeconfig once the server answers. Images the engine lacks are pulled first. A
// failing proxy ends the server's run and a failing server ends the proxies; either way the
// whole cluster is rolled back, proxies included (a failing server's only when the
// configuration allows rollback). serverReady, when given, is called once on this thread when
// the server answers and the kubeconfig (in a development container also the network) reaches
// it, while the proxies may still be starting; the creation's outcome follows when they are
// done. serverUp, when given, runs once on a thread of its own beside the kubeconfig update as
// soon as the server answers (work that needs only the server's container, such as an image
// import), and ends before serverReady is called or the creation returns. Reports the steps
// "network", "server", "proxies" and "api" to the scope.
core::Error Create(const CombinedOptions& opts, const logging::Logger* log,
                   const OpScope& scope = {}, const std::function<void()>& serverReady = {},
                   const std::function<void()>& serverUp = {});
// Merges the cluster's entries into the default kubeconfig when the configuration asks for it.
core::Error UpdateKubeconfig(const CombinedOptions& opts, const logging::Logger& log);
core::Error Delete(const DeleteOptions& opts, const logging::Logger* log);
// Starts a cluster whose server is not running. Containers of the cluster left stopped while
// the server runs (an engine restart that brought back only some of them) are started as well.
core::Error Start(const StartClusterOptions& opts, const logging::Logger& log);
core::Error Stop(const std::string& clusterName, const logging::Logger& log);
// Loads an image into the cluster's containerd, pulling it first when the engine lacks it.
core::Error ImportImage(const std::string& clusterName, const std::string& image,
                        const OpScope& scope = {}, const logging::Logger* log = nullptr);

// kube::ClusterLookup over Exists, for the workload operations.
class ClusterLookup : public kube::ClusterLookup {
 public:
  core::Result<bool> Exists(std::string_view clusterName) const override;
};

}  // namespace cluster
