#pragma once
// Enabling, disabling and restarting workloads, and nudging the node operator to re-read the
// workload configuration. Enable and disable are recorded in the backend; the running cluster
// learns of them through the workload updater; a restart deletes the workload object so the
// operator makes it anew.
#include <functional>
#include <iosfwd>
#include <map>
#include <string>
#include <string_view>

#include "config/node_config.hpp"
#include "core/error.hpp"
#include "log/logger.hpp"

namespace kube {

// The name of the node's cluster.
inline constexpr std::string_view NodeClusterName = "vexa-node";

// Whether a cluster of a given name exists (the cluster module answers it).
class ClusterLookup {
 public:
  virtual ~ClusterLookup() = default;
  virtual core::Result<bool> Exists(std::string_view clusterName) const = 0;
};

struct WorkloadOperationsOptions {
  const ClusterLookup* clusters = nullptr;  // required
  // Sends the node's short metadata to the backend (the node start's SendMetaData); required.
  std::function<core::Error(const config::NodeConfig&)> sendMetaData;
  // Reads "config.json"; defaults to config::GetConfig.
  std::function<core::Result<config::NodeConfig>()> readConfig;
  // Backend base URL; defaults to VEXA_NODE_BACKEND_URL or the built-in one.
  std::string backendUrl;
  // Program version and CPU architecture name; default to this build's.
  std::string version;
  std::string arch;
  // Where the restart lines are written besides the log; defaults to standard output.
  std::ostream* out = nullptr;
  logging::Logger log;
};

class WorkloadOperations {
 public:
  // Fails when a required option is missing.
  static core::Result<WorkloadOperations> New(WorkloadOperationsOptions options);

  core::Error AddWorkload(std::string_view workloadName,
                          const std::map<std::string, std::string>& metadata,
                          std::string_view channel, const logging::Logger& log) const;
  core::Error RemoveWorkload(std::string_view workloadName, const logging::Logger& log) const;
  core::Error TriggerWorkloadUpdate() const;
  core::Error RestartWorkload(std::string_view workloadName) const;

 private:
  explicit WorkloadOperations(WorkloadOperationsOptions o) : o_(std::move(o)) {}
  void say(std::string_view line) const;
  WorkloadOperationsOptions o_;
};

}  // namespace kube
