#pragma once
// The cluster's shape: the "cluster.yml" start file with the fields only the node knows laid
// over it (name, workload ports, the node's folders, backend URL, node image, registry mirrors
// and their local caching proxies).
#include <string>
#include <string_view>
#include <vector>

#include "cluster/cluster.hpp"
#include "config/node_config.hpp"
#include "config/port.hpp"
#include "log/logger.hpp"
#include "platform/user_dirs.hpp"
#include "workload/requirements.hpp"

namespace cluster {

// Folder in the node container where the host configuration folder is mounted.
inline constexpr std::string_view kContainerConfigPath = "/.config/vexa-node";
inline constexpr std::string_view kLocalWorkloadMount = "/local-workload";
inline constexpr std::string_view kDataVolumeName = "vexa-node";
inline constexpr std::string_view kDataVolumeMount = "/var/lib/vexa-node/data";
inline constexpr std::string_view kDefaultRegistryImage = "registry:2";
inline constexpr int kRegistryPort = 5000;

// "hostPort:containerPort/proto", or "host:hostPort:containerPort/proto" with a host address.
std::string PortText(const config::Port& p);
// The volumes of every node, in order: the host configuration folder, the local workload
// folder (when given), the data volume.
std::vector<std::string> NodeVolumes(const std::string& hostConfigPath,
                                     const std::optional<std::string>& workloadLocalPath);

// "k3d-<cluster>-registry-<host>".
std::string makeRegistryContainerName(std::string_view clusterName, std::string_view host);
// The image, or "registry:2" when empty.
std::string makeRegistryImage(std::string_view image);
// "<volume>:/var/lib/registry" when the registry has a cache folder, else nothing.
std::vector<std::string> makeRegistryVolumes(const ImageRegistry& reg);

// What the node knows besides the file: where the host configuration folder is and which
// backend the cluster's workloads talk to.
struct NodeEnvironment {
  std::string hostConfigPath;
  std::string backendUrl;
  ImageRegistryMap registries;  // the mirrored registries with their cache folders
};
// The running process's: GetHostConfigPath, VEXA_NODE_BACKEND_URL (builds other than
// production) or the built-in backend URL, and the registry table. Failures "failed to
// retrieve config directory: %w" and "image registries: %w".
core::Result<NodeEnvironment> CurrentNodeEnvironment();
// The same as seen by the given host.
core::Result<NodeEnvironment> CurrentNodeEnvironment(const platform::HostEnv& host);

// The CreateOptions of the node's cluster: name "vexa-node", the backend URL in NODE_SERVER_URL,
// one port text per workload port in list order, the node volumes, the node image, the
// environment's registry table; logs "creating cluster".
CreateOptions MakeCreateOptions(const std::string& cfgPath, const config::StartOptions& opts,
                                const std::vector<config::NetworkRequirements>& requirements,
                                const NodeEnvironment& env, const logging::Logger& log);

// Fills CreateOptions from the start options and the workloads' ports and builds the
// combined options from the file.
core::Result<CombinedOptions> createClusterCombinedOptions(
    const std::string& cfgPath, const config::StartOptions& opts,
    const std::vector<config::NetworkRequirements>& requirements, const logging::Logger& log,
    const OpScope& scope = {}, const std::vector<std::string>& alsoPull = {});
// The same with the node's environment given (tests, other users' views).
core::Result<CombinedOptions> createClusterCombinedOptions(
    const std::string& cfgPath, const config::StartOptions& opts,
    const std::vector<config::NetworkRequirements>& requirements, const NodeEnvironment& env,
    const logging::Logger& log, const OpScope& scope = {},
    const std::vector<std::string>& alsoPull = {});

// Reads the file (with $VAR expansion and K3D_ overrides), applies the overrides, derives the
// full configuration, adds the registry mirrors and proxies and validates it against the engine
// (pulling the node image when the engine lacks it, side by side with the images of alsoPull
// that it lacks).
core::Result<CombinedOptions> CreateCombinedOptions(const CreateOptions& opts,
                                                    const logging::Logger* log,
                                                    const OpScope& scope = {},
                                                    const std::vector<std::string>& alsoPull = {});
// Everything but the engine validation, for callers that check the result themselves.
core::Result<CombinedOptions> BuildCombinedOptions(const CreateOptions& opts,
                                                   const logging::Logger& log);

}  // namespace cluster
