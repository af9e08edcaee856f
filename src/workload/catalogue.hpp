#pragma once
// The workload catalogue: the workloads this node runs, from the backend's client configuration
// ("remote") and from a folder on disk ("local"), which may add workloads or replace remote ones.
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/context.hpp"
#include "core/error.hpp"
#include "log/logger.hpp"

namespace workload {

// What every catalogue entry offers.
class Workload {
 public:
  virtual ~Workload() = default;
  virtual std::string GetName() const = 0;
  virtual std::string GetVersion() const = 0;
  // File key to URL; "manifest" names the manifest template.
  virtual std::map<std::string, std::string> GetFiles() const = 0;
  // A JSON object.
  virtual core::Result<nlohmann::json> GetMetadata() const = 0;
  // A JSON object, or null when the workload has none.
  virtual core::Result<nlohmann::json> GetWorkloadAccessLease() const = 0;
};
using WorkloadPtr = std::shared_ptr<const Workload>;

// One workload version as the backend resolves it for this node; local workloads take the same
// shape. Metadata and access lease never fail.
struct Resource : Workload {
  std::string Name;
  std::string DisplayName;
  std::string Version;
  std::map<std::string, std::string> Files;
  nlohmann::json Metadata = nlohmann::json::object();
  std::string Channel;
  std::vector<std::string> SupportedArchitectures;
  std::optional<nlohmann::json> WorkloadAccessLease;  // absent for local workloads

  std::string GetName() const override { return Name; }
  std::string GetVersion() const override { return Version; }
  std::map<std::string, std::string> GetFiles() const override { return Files; }
  core::Result<nlohmann::json> GetMetadata() const override { return Metadata; }
  core::Result<nlohmann::json> GetWorkloadAccessLease() const override {
    return WorkloadAccessLease ? *WorkloadAccessLease : nlohmann::json(nullptr);
  }
};

// Reads the backend's JSON form ("name", "displayName", "version", "files", "metadata",
// "channel", "supportedArchitectures", "workloadAccessLease"; key case ignored, unknown keys
// ignored, missing keys left empty).
core::Result<Resource> ResourceFromJson(const nlohmann::json& j);

// The two resource lists of the node's client configuration.
struct ClientConfigResources {
  std::vector<Resource> EnabledResources;
  std::vector<Resource> DependentResources;
};

struct ClientConfigRequest {
  std::string ApiKey;
  std::string BaseUrl;
  std::string NodeVersion;
  std::string NodeId;
};

// Fetches the node's client configuration from the backend (GetClientConfig of the backend
// client). Its error is handed on unchanged.
using ClientConfigFetcher = std::function<core::Result<ClientConfigResources>(
    const core::Context&, const ClientConfigRequest&)>;

// The fetcher over the backend client: a NodeApiClient built from the API key, the node version
// and the base URL, asked for GetClientConfig with the node id and version.
ClientConfigFetcher BackendClientConfigFetcher();

// Enabled resources in order, then dependent ones; a name seen twice fails the whole list.
core::Result<std::vector<WorkloadPtr>> GetWorkloadsRemote(const core::Context& ctx,
                                                           const std::string& apiKey,
                                                           const std::string& baseUrl,
                                                           const std::string& nodeVersion,
                                                           const std::string& nodeId,
                                                           const logging::Logger& log,
                                                           const ClientConfigFetcher& fetch);
// The same over the backend client.
core::Result<std::vector<WorkloadPtr>> GetWorkloadsRemote(const core::Context& ctx,
                                                           const std::string& apiKey,
                                                           const std::string& baseUrl,
                                                           const std::string& nodeVersion,
                                                           const std::string& nodeId,
                                                           const logging::Logger& log);

struct LocalWorkloads {
  std::vector<WorkloadPtr> Workloads;  // what was found, also when Err is set
  core::Error Err;                     // an error of the walk itself
};
// One workload per directory directly under the path (see the folder layout in the README).
LocalWorkloads GetWorkloadsLocal(const std::string& localWorkloadPath, const logging::Logger& log);

struct LocalMetadata {
  nlohmann::json Metadata = nlohmann::json::object();
  std::optional<std::chrono::system_clock::time_point> ModTime;  // absent without a file
};
core::Result<LocalMetadata> GetLocalWorkloadMetadata(const std::string& workloadDir,
                                                     const logging::Logger& log);

struct LocalFiles {
  std::map<std::string, std::string> Files;  // base name -> "file://" + path
  std::chrono::system_clock::time_point LatestModTime;
};
core::Result<LocalFiles> GetLocalWorkloadFiles(const std::string& workloadDir,
                                               const logging::Logger& log);

// The directory name made safe as a workload name: "-", digits and lower-case letters stay,
// upper-case letters are lowered, everything else is dropped; at most 63 characters.
std::string LocalWorkloadName(const std::string& dirName);

// Remote order kept; a local workload replaces the first remote one of its name in place, and new
// local ones are appended. Never fails.
std::vector<WorkloadPtr> CombineWorkloads(const std::vector<WorkloadPtr>& local,
                                          const std::vector<WorkloadPtr>& remote,
                                          const logging::Logger& log);

}  // namespace workload
