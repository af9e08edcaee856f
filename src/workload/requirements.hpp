#pragma once
// Network requirements: the host ports each workload needs, derived from the port annotation of
// the objects in its rendered manifest.
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "config/node_config.hpp"
#include "core/context.hpp"
#include "core/error.hpp"
#include "log/logger.hpp"
#include "workload/catalogue.hpp"
#include "workload/manifest.hpp"
#include "workload/port.hpp"

namespace workload {

// The annotation that lists a workload object's ports ("8080,9000/udp").
std::string PortAnnotationKey();

// One record per workload: its name, the version the ports were derived for and the ports in
// annotation order. The node configuration stores these records as they are.
using NetworkRequirements = config::NetworkRequirements;

// What the computation reads of the node configuration.
struct RequirementsConfig {
  std::string ApiKey;
  std::string NodeId;
  std::vector<NetworkRequirements> StartNetworkRequirements;  // stored at the last start
};

// Where workloads and templates come from.
struct RequirementsSources {
  ClientConfigFetcher FetchClientConfig = BackendClientConfigFetcher();
  TemplateDownloader Download = HttpTemplateDownloader();
  std::string BackendUrl;
  std::string NodeVersion;
};

// One record per workload of the combined catalogue ("ping" left out), in catalogue order. A
// workload whose stored record has its version reuses that record without fetching anything.
// The context bounds the backend call and the template downloads.
core::Result<std::vector<NetworkRequirements>> GetNetworkRequirements(
    const core::Context& ctx, const RequirementsConfig* cfg, const std::string& localWorkloadPath,
    const logging::Logger& log, const RequirementsSources& sources);

// The same from the node configuration: its API key, node id and stored records; the backend
// URL is "VEXA_NODE_BACKEND_URL" (builds other than production) or the built-in one, the node
// version the program's.
core::Result<std::vector<NetworkRequirements>> GetNetworkRequirements(
    const core::Context& ctx, const config::NodeConfig* cfg, const std::string& localWorkloadPath,
    const logging::Logger& log, const ClientConfigFetcher& fetch = BackendClientConfigFetcher(),
    const TemplateDownloader& download = HttpTemplateDownloader());

// Port text -> port over all records; repeated ports collapse.
std::map<std::string, config::Port> MakePortMap(const std::vector<NetworkRequirements>& requirements);
// Both lists require the same set of ports (names, versions, order and repeats do not matter).
bool EqualPorts(const std::vector<NetworkRequirements>& lhs,
                const std::vector<NetworkRequirements>& rhs);

}  // namespace workload
