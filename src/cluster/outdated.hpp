#pragma once
// Whether an existing cluster is still what this program would build: the operator's version,
// the server node container (image, published workload UDP ports, mounts) and the registry
// proxies (image, mounts, upstream settings). A difference is a verdict (true), logged with a
// message naming it; a test that cannot be carried out is an error, never a guess.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cluster/cluster.hpp"
#include "config/node_config.hpp"
#include "docker/client.hpp"
#include "docker/operations.hpp"
#include "k3d/k3d.hpp"
#include "log/logger.hpp"

namespace cluster {

inline constexpr std::string_view kOperatorNamespace = "node-operator-system";
inline constexpr std::string_view kOperatorDeployment = "node-operator-controller-manager";

// Desired ports of a node: "<container port>/<protocol>" -> the mappings publishing it.
using PortMap = std::map<std::string, std::vector<k3d::PortMapping>>;
PortMap NodePortMap(const k3d::Node& node);

// True when running orders strictly before configured; either not a valid version fails
// with "<version> is not a valid semver".
core::Result<bool> isOutdatedVersion(std::string_view running, std::string_view configured);

// The image of the operator deployment's first container; empty when the cluster or the
// deployment does not exist.
core::Result<std::string> runningOperatorImage();
// The operator against the program version.
core::Result<bool> isCurrentOperatorOutdated();
core::Result<bool> isCurrentOperatorOutdated(std::string_view programVersion);

// Container port numbers of the UDP mappings the configuration file itself publishes.
core::Result<std::vector<std::uint16_t>> parseExposedUdpPorts(const k3d::SimpleConfig& simple);
// Whether the running port's "<public port>/<type>" is a key of the desired map.
core::Result<bool> findPort(const docker::Port& port, const PortMap& desired);
// Ports left out of the comparison: everything but UDP ports not published by the file.
bool ignoreNatPort(std::string_view desiredKey, const std::vector<std::uint16_t>& ignored);
bool ignoreDockerPort(const docker::Port& port, const std::vector<std::uint16_t>& ignored);

// The server node container of "vexa-node" against the desired image and options.
core::Result<bool> isCurrentNodeOutdated(const docker::Spec& desired, const CombinedOptions& opts,
                                         const logging::Logger& log);
// The same for a cluster of another name (tests).
core::Result<bool> isCurrentNodeOutdated(const std::string& clusterName,
                                         const docker::Spec& desired, const CombinedOptions& opts,
                                         const logging::Logger& log);

// The running registry proxies of "vexa-node" against the desired ones.
core::Result<bool> isImageProxyOutdated(const config::StartOptions& startOpts,
                                        const CombinedOptions& opts, docker::ImageCache& cache,
                                        const logging::Logger& log);
core::Result<bool> isImageProxyOutdated(const std::string& clusterName, const CombinedOptions& opts,
                                        docker::ImageCache& cache, const logging::Logger& log);

const NodeContainer* findNodeContainerByName(const std::vector<NodeContainer>& proxies,
                                             std::string_view name);
// The proxy's upstream settings from its node's environment entries ("" when absent).
std::string getProxyUrl(const NodeContainer& nc);
std::string getProxyUsername(const NodeContainer& nc);
std::string getProxyPassword(const NodeContainer& nc);

}  // namespace cluster
