#pragma once
// The registry proxies' cache folders: one folder per mirrored registry below the node's
// "registry" folder. Listing with sizes for the tray, and the purge that empties them, each
// proxy stopped only while its own cache is removed.
#include <cstdint>
#include <string>
#include <vector>

#include "cluster/cluster.hpp"
#include "core/error.hpp"
#include "log/logger.hpp"

namespace cluster {

struct RegistryProxyInfo {
  std::string Name;
  std::string Path;       // cache folder as this program sees it
  std::int64_t Size = 0;  // bytes of every non-directory entry below Path
  friend bool operator==(const RegistryProxyInfo&, const RegistryProxyInfo&) = default;
};

// Names of the folders directly below the registry folder, sorted; none when it is missing.
core::Result<std::vector<std::string>> GetRegistryListFromDisk(const logging::Logger& log);
core::Result<std::vector<std::string>> GetRegistryListFromDiskFromPath(const std::string& base,
                                                                       const logging::Logger& log);
core::Result<std::vector<RegistryProxyInfo>> GetRegistryProxyInfo(const logging::Logger& log);

// The proxy whose container name ends in "-<name>".
const NodeContainer* findRegistry(const std::string& name,
                                  const std::vector<NodeContainer>& proxies,
                                  const logging::Logger& log);

// Empties every cache folder, stopping its proxy while the folder is removed and starting it
// again when it ran before. Fails only when the folders or the proxies cannot be listed.
core::Error PurgeRegistryCache(const logging::Logger& log);

// The same over explicit places (tests): the folder holding the caches and the cluster.
struct PurgeTarget {
  std::string registryBase;  // program-side registry folder
  std::string clusterName;
};
core::Error PurgeRegistryCache(const PurgeTarget& target, const logging::Logger& log);
core::Result<std::vector<RegistryProxyInfo>> GetRegistryProxyInfo(const std::string& registryBase,
                                                                  const logging::Logger& log);

}  // namespace cluster
