#pragma once
// Our k3s-in-Docker cluster library: k3s clusters whose nodes are containers of the local engine.
//
// It keeps no state of its own: a cluster is the set of containers labelled "app=k3d" and
// "k3d.cluster=<name>", plus its network "k3d-<name>", its image volume "k3d-<name>-images"
// (mounted at /k3d/images) and its kubeconfig entries "k3d-<name>". Everything needed to find,
// stop, start and delete a cluster is in those labels.
//
// How a caller uses it:
//   1. ReadSimpleConfig(path) reads the simple configuration file (apiVersion
//      "k3d.io/v1alpha5", kind "Simple"; $VAR and ${VAR} expanded; K3D_<KEY PATH> environment
//      variables override scalar keys, e.g. K3D_OPTIONS_K3D_DISABLEROLLBACK=true).
//   2. The caller may change the SimpleConfig (ports, volumes, env, image...).
//   3. TransformSimpleToClusterConfig turns it into a ClusterConfig: node records with names,
//      roles, ports, volumes, env and k3s arguments placed by node filters, the k3s registries
//      configuration, kubeconfig options. ValidateClusterConfig checks it against the engine.
//   4. RegistryRun starts pull-through registry proxies; ClusterRun creates and starts the
//      cluster and waits for its server ("k3s is up and running"), bounded.
//   5. ClusterList / ClusterGet / NodeList / NodeGet find clusters and nodes from labels
//      (ClusterGetRoles: only the nodes of some roles); ClusterStart / ClusterStop /
//      ClusterDelete act on a found cluster.
//   6. KubeconfigGet / KubeconfigWrite / KubeconfigGetWrite / KubeconfigRemoveClusterFromDefault
//      read the kubeconfig out of the server node and merge it into a kubeconfig file.
//   7. ImageImportIntoClusterMulti streams `docker save` into `ctr image import` in each node.
//   8. SetK3dLogger routes the library's log entries into a logging::Logger.
//   9. EnsureImages pulls what the engine lacks; validation, ClusterRun, RegistryRun and the
//      image import call it before they need an image, as a first start on a bare machine
//      finds none of them.
//
// Only single-server clusters without agents or load balancer are created (the node runs
// exactly that); the records still carry roles so that other shapes can be added.
#include <yaml-cpp/yaml.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/context.hpp"
#include "core/error.hpp"
#include "docker/client.hpp"
#include "log/logger.hpp"

namespace k3d {

// ---- names and labels ----
inline constexpr const char* kLabelApp = "app";
inline constexpr const char* kLabelAppValue = "k3d";
inline constexpr const char* kLabelCluster = "k3d.cluster";
inline constexpr const char* kLabelRole = "k3d.role";
inline constexpr const char* kLabelVersion = "k3d.version";
inline constexpr const char* kLabelImageVolume = "k3d.cluster.imageVolume";
inline constexpr const char* kLabelNetwork = "k3d.cluster.network";
inline constexpr const char* kLabelNetworkExternal = "k3d.cluster.network.external";
inline constexpr const char* kLabelClusterUrl = "k3d.cluster.url";
inline constexpr const char* kLabelToken = "k3d.cluster.token";
inline constexpr const char* kLabelApiPort = "k3d.server.api.port";
inline constexpr const char* kLabelApiHost = "k3d.server.api.host";
inline constexpr const char* kLabelApiHostIp = "k3d.server.api.hostIP";
inline constexpr const char* kLabelRegistryHost = "k3d.registry.host";
inline constexpr const char* kLabelHostAliases = "k3d.cluster.hostAliases";
inline constexpr const char* kLibraryVersion = "v5-vexa";

inline constexpr const char* kReadyLogServer = "k3s is up and running";
inline constexpr const char* kReadyLogRegistry = "listening on";
inline constexpr const char* kKubeconfigInNode = "/output/kubeconfig.yaml";
inline constexpr const char* kRegistriesInNode = "/etc/rancher/k3s/registries.yaml";
inline constexpr const char* kImageVolumeMount = "/k3d/images";

std::string NetworkName(const std::string& cluster);                // "k3d-<cluster>"
std::string ServerNodeName(const std::string& cluster, int index);  // "k3d-<cluster>-server-<i>"
std::string ImageVolumeName(const std::string& cluster);            // "k3d-<cluster>-images"
std::string ContextName(const std::string& cluster);                // "k3d-<cluster>"

enum class Role { Server, Agent, LoadBalancer, Registry, Unknown };
std::string RoleName(Role r);
Role RoleFromName(const std::string& name);

// ---- image pulls ----

// A long step's report while it runs: for an image pull, the image and the bytes done and in
// total over all its layers known so far (total 0 while no layer size is known).
struct Progress {
  std::string step;  // "pull" for image pulls; the cluster layer adds its own steps
  std::string image;
  std::int64_t done = 0;
  std::int64_t total = 0;
};
using ProgressFn = std::function<void(const Progress&)>;

struct PullOpts {
  // Where the pull lines go ("pulling image", "docker pull", at verbosity 1); none: nowhere.
  std::optional<logging::Logger> log;
  ProgressFn progress;
};

// Pulls the images the engine lacks, side by side, with the maker registry's credentials from the
// environment for its images. Each pull reports its own progress (the calls never overlap).
// The first pull to fail ends the others and the call fails with its "pull image <ref>:
// <cause>"; a cancelled ctx ends every pull.
core::Error EnsureImages(const core::Context& ctx, docker::Client& cli,
                         const std::vector<std::string>& refs, const PullOpts& opts);

// Adds up the layers of one pull's progress stream.
class PullTally {
 public:
  // Takes one object of the stream; true when the bytes done or total changed.
  bool Add(const nlohmann::json& object);
  std::int64_t Done() const;
  std::int64_t Total() const;
  // The stream's error message, when it reported one.
  const std::string& Error() const { return error_; }

 private:
  struct Layer {
    std::int64_t done = 0;
    std::int64_t total = 0;
  };
  std::map<std::string, Layer> layers_;
  std::string error_;
};

// ---- records ----

struct PortMapping {
  std::string hostIp;    // empty: all addresses
  std::string hostPort;  // empty: the engine chooses
  std::string containerPort;
  std::string protocol = "tcp";
};
// "[hostIP:][hostPort:]containerPort[/protocol]"; the ports may be ranges ("8000-8010"), the
// host's as long as the container's or absent, and the address a bracketed IPv6 one. One
// mapping per container port, in order.
core::Result<std::vector<PortMapping>> ParsePortMappings(const std::string& text);
// A mapping of exactly one port.
core::Result<PortMapping> ParsePortMapping(const std::string& text);

struct Node {
  std::string name;
  Role role = Role::Unknown;
  std::string image;
  bool running = false;
  std::string state;  // the engine's state text
  std::map<std::string, std::string> runtimeLabels;
  std::vector<std::string> volumes;  // "source:target[:mode]"
  std::vector<std::string> env;      // "NAME=value"
  std::vector<PortMapping> ports;
  std::vector<std::string> args;  // k3s arguments after the role's command
  std::string ip;                 // address on the cluster network, when known
  std::string containerId;
};

struct KubeAPI {
  std::string host;    // name in the server certificate and the kubeconfig
  std::string hostIp;  // address the API port is published on
  std::string hostPort;
};

struct Cluster {
  std::string name;
  std::string network;
  bool networkExternal = false;
  std::string token;
  std::string imageVolume;
  KubeAPI kubeApi;
  std::vector<Node> nodes;
};

struct HostAlias {
  std::string ip;
  std::vector<std::string> hostnames;
};

struct ClusterCreateOpts {
  bool waitForServer = true;
  std::chrono::milliseconds timeout{0};  // 0: the library's bound (kDefaultWaitBound)
  bool disableImageVolume = false;
  bool disableRollback = false;
  std::string registriesYaml;  // k3s registries configuration copied into every node
  std::vector<HostAlias> hostAliases;
  // k3s needs a privileged node; an engine that cannot grant capabilities (an engine inside an
  // unprivileged container) runs only nodes made without it.
  bool privileged = true;
};
inline constexpr std::chrono::minutes kDefaultWaitBound{5};

struct KubeconfigOpts {
  bool updateDefaultKubeconfig = true;
  bool switchCurrentContext = true;
};

struct ClusterConfig {
  Cluster cluster;
  ClusterCreateOpts createOpts;
  KubeconfigOpts kubeconfigOpts;
};

// A pull-through registry proxy.
struct Registry {
  std::string name;  // container name
  std::string host;  // registry host it mirrors (label k3d.registry.host)
  std::string image = "registry:2";
  std::string cluster;  // cluster whose network it joins and whose label it carries
  std::string remoteUrl;
  std::string username;
  std::string password;
  std::vector<std::string> volumes;  // "hostdir:/var/lib/registry"
  std::map<std::string, std::string> labels;
  // Published on the host (an empty host port lets the engine choose one).
  std::vector<PortMapping> ports;
};

// ---- simple configuration ----

struct NodeFiltered {
  std::string value;
  std::vector<std::string> nodeFilters;
};

struct SimpleConfig {
  std::string apiVersion = "k3d.io/v1alpha5";
  std::string kind = "Simple";
  std::string name;
  int servers = 1;
  int agents = 0;
  KubeAPI kubeApi;
  std::string image;
  std::string network;
  std::string token;
  std::vector<NodeFiltered> volumes;
  std::vector<NodeFiltered> ports;
  std::vector<NodeFiltered> env;
  std::vector<NodeFiltered> k3sExtraArgs;
  std::vector<NodeFiltered> k3sNodeLabels;
  std::vector<NodeFiltered> runtimeLabels;
  // options.runtime.privileged: k3s needs privileged nodes; a node image that does not (a
  // stand-in) may turn it off for engines that cannot grant capabilities.
  bool privileged = true;
  std::string registriesConfig;  // the k3s registries configuration text
  std::vector<std::string> registriesUse;
  bool wait = true;
  std::string timeout;  // duration text, empty for the library's bound
  bool disableLoadbalancer = true;
  bool disableImageVolume = false;
  bool disableRollback = false;
  bool updateDefaultKubeconfig = true;
  bool switchCurrentContext = true;
  std::vector<HostAlias> hostAliases;
};

// Reads the file with environment expansion and K3D_ overrides; checks apiVersion and kind.
core::Result<SimpleConfig> ReadSimpleConfig(const std::string& path);
core::Result<SimpleConfig> ParseSimpleConfig(std::string text);
// The configuration as YAML text in the file's schema.
std::string SimpleConfigToYaml(const SimpleConfig& cfg);

// Nodes matching a filter such as "all", "servers:0", "server:*", "agents:0,1", "agent:0-2",
// optionally with a ":direct" / ":proxy" suffix (ports).
core::Result<std::vector<std::size_t>> FilterNodes(const std::vector<Node>& nodes,
                                                   const std::string& filter);

core::Result<ClusterConfig> TransformSimpleToClusterConfig(const SimpleConfig& simple);
// Checks what only the engine knows: the image and the network names. Node images the engine
// lacks are pulled, side by side with alsoPull (images the caller needs later) where the engine
// lacks those.
core::Error ValidateClusterConfig(const core::Context& ctx, docker::Client& cli,
                                  const ClusterConfig& cfg, const PullOpts& pull = {},
                                  const std::vector<std::string>& alsoPull = {});

// ---- operations ----

core::Result<std::vector<Cluster>> ClusterList(const core::Context& ctx, docker::Client& cli);
// Fails with "cluster %s not found" when no container carries the name.
core::Result<Cluster> ClusterGet(const core::Context& ctx, docker::Client& cli,
                                 const std::string& name);
// The same with only the nodes of the given roles: only those containers are inspected (an
// inspect of a container the engine is still starting waits for its start). The cluster's own
// fields come from the labels of all its containers; no container at all: "cluster %s not found".
core::Result<Cluster> ClusterGetRoles(const core::Context& ctx, docker::Client& cli,
                                      const std::string& name, const std::vector<Role>& roles);
core::Result<std::vector<Node>> NodeList(const core::Context& ctx, docker::Client& cli);
core::Result<Node> NodeGet(const core::Context& ctx, docker::Client& cli, const std::string& name);
std::vector<Node> NodeFilterByRoles(const std::vector<Node>& nodes, const std::vector<Role>& roles);

// Creates the network (unless there is one of that name), the image volume, and the nodes,
// copies the registries configuration in, starts the nodes and waits for the servers. The
// host ports are checked first; a port in use fails naming port and protocol. A failure
// leaves what was made (the caller decides on rollback with ClusterDelete). Missing node images
// are pulled before anything is made; the steps "network", "server" and "api" (waiting for the
// servers) are reported to pull.progress. serverStarted, when given, is called once on this
// thread right after the first server's container started and before its wait, so that the
// caller can start what belongs beside it (registry proxies) while the server comes up; it must
// return quickly, and cancelling ctx ends the wait.
core::Error ClusterRun(const core::Context& ctx, docker::Client& cli, ClusterConfig& cfg,
                       const PullOpts& pull = {}, const std::function<void()>& serverStarted = {});

struct StartOpts {
  bool waitForServer = true;
  std::chrono::milliseconds timeout{0};
  std::vector<HostAlias> hostAliases;
  std::string intent = "cluster-start";
};
// Starts the stopped containers of the cluster, the registries side by side with the other
// nodes (each registry waits for its ready line), waiting for each started server's ready line
// when asked.
core::Error ClusterStart(const core::Context& ctx, docker::Client& cli, const Cluster& cluster,
                         const StartOpts& opts);
core::Error ClusterStop(const core::Context& ctx, docker::Client& cli, const Cluster& cluster);

struct DeleteOpts {
  bool skipRegistryCheck = false;
};
// Looks the cluster up again (absent: error), removes its nodes (a registry proxy also on
// another non-default network is only disconnected unless skipRegistryCheck), its network
// (unless it existed before) and its image volume.
core::Error ClusterDelete(const core::Context& ctx, docker::Client& cli, const Cluster& cluster,
                          const DeleteOpts& opts);

// Host aliases recorded in the labels at creation.
std::vector<HostAlias> HostAliasesFromLabels(const Cluster& cluster);

// Makes the cluster's network "k3d-<cluster>" unless one of that name exists; true when the
// existing one is another party's (external). Proxies that start side by side share it.
core::Result<bool> ClusterNetworkEnsure(const core::Context& ctx, docker::Client& cli,
                                        const std::string& cluster);

// Creates (the network too, when missing) and starts a registry proxy and waits for it; its
// image is pulled first when the engine lacks it.
core::Error RegistryRun(const core::Context& ctx, docker::Client& cli, const Registry& reg,
                        const PullOpts& pull = {});

// Checks that each host port can be bound; fails with "port <n>/<proto> is already in use on
// <address>".
core::Error CheckHostPorts(const std::vector<PortMapping>& ports);

// ---- kubeconfig ----

// The kubeconfig read out of the server node, entries renamed "k3d-<cluster>" and the server
// pointing at the published API address.
core::Result<YAML::Node> KubeconfigGet(const core::Context& ctx, docker::Client& cli,
                                       const Cluster& cluster);
core::Error KubeconfigWrite(const YAML::Node& config, const std::string& path);
struct WriteKubeconfigOptions {
  bool updateExisting = true;
  bool updateCurrentContext = true;
  bool overwriteExisting = false;
};
// Merges the cluster's entries into the file at path (empty: the default kubeconfig), keeping
// every other entry; returns the path written.
core::Result<std::string> KubeconfigGetWrite(const core::Context& ctx, docker::Client& cli,
                                             const Cluster& cluster, const std::string& path,
                                             const WriteKubeconfigOptions& opts);
core::Error KubeconfigMerge(const YAML::Node& add, const std::string& path,
                            const WriteKubeconfigOptions& opts);
core::Error KubeconfigRemoveClusterFromDefault(const Cluster& cluster);
// $KUBECONFIG's first entry, else ~/.kube/config.
core::Result<std::string> KubeconfigGetDefaultPath();
// The library's configuration folder ($XDG_CONFIG_HOME/k3d or ~/.config/k3d), created.
core::Result<std::string> GetConfigDirOrCreate();

// ---- images ----

struct ImageImportOpts {
  // Images the engine lacks are pulled before they are saved.
  PullOpts pull;
};
core::Error ImageImportIntoClusterMulti(const core::Context& ctx, docker::Client& cli,
                                        const std::vector<std::string>& images,
                                        const Cluster& cluster, const ImageImportOpts& opts);

// ---- the package-wide logger ----

enum class Level { Panic, Fatal, Error, Warn, Info, Debug, Trace };

struct Entry {
  Level level = Level::Info;
  std::string message;
  std::map<std::string, logging::Value> fields;
};

class LibLogger {
 public:
  using Formatter = std::function<void(const Entry&)>;
  LibLogger(Level level, Formatter f) : level_(level), formatter_(std::move(f)) {}
  Level level() const { return level_; }
  // Entries above the level are dropped before the formatter; fatal ends the process after
  // it is written.
  void Log(Level l, std::string message, std::map<std::string, logging::Value> fields = {}) const;

 private:
  Level level_;
  Formatter formatter_;
};

// The library's logger (discards everything until SetK3dLogger).
std::shared_ptr<const LibLogger> Log();
// Routes the library's entries into log: error levels as error records, warnings and infos as
// info records, debug and trace at verbosity 1. The level stays "info".
core::Result<std::shared_ptr<const LibLogger>> SetK3dLogger(
    const std::optional<logging::Logger>& log);

}  // namespace k3d
