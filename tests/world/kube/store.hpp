#pragma once
// The stand-in's object store: resource types (built in and from custom resource definitions),
// objects with resource versions, generations, finalizers, owner-based clean-up, managed fields,
// pod logs and pod metrics, persisted to one file in the data folder after every change.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace kubeworld {

using Json = nlohmann::json;

struct ResourceType {
  std::string group;  // "" for the core group
  std::string version;
  std::string resource;  // plural
  std::string kind;
  std::string singular;
  bool namespaced = true;
  std::vector<std::string> shortNames;
  std::vector<std::string> categories;
  bool statusSubresource = false;
  bool builtin = true;
  bool metrics = false;  // metrics.k8s.io: read only, served from the metrics table
  std::vector<std::string> subresources;  // extra ones like "log", "proxy", "scale"

  std::string GroupResource() const { return group.empty() ? resource : resource + "." + group; }
  std::string ApiVersion() const { return group.empty() ? version : group + "/" + version; }
  std::string ListKind() const { return kind + "List"; }
};

// A failure in the form the API reports it (a Status object).
struct ApiError {
  int code = 500;
  std::string reason;
  std::string message;
  Json details = Json::object();

  Json ToStatus() const;
  static ApiError NotFound(const ResourceType& t, const std::string& name);
  static ApiError AlreadyExists(const ResourceType& t, const std::string& name);
  static ApiError Conflict(const ResourceType& t, const std::string& name, const std::string& why);
  static ApiError Invalid(const ResourceType& t, const std::string& name, const std::string& field,
                          const std::string& detail);
  static ApiError BadRequest(const std::string& message);
};

template <class T>
using ApiResult = std::expected<T, ApiError>;

struct LogLine {
  std::int64_t unixNanos = 0;
  std::string text;
};

struct WriteOptions {
  std::string fieldManager;
  bool statusOnly = false;  // the /status subresource
  bool force = false;       // server-side apply
  bool dryRun = false;
  bool internal = false;    // the world's own controllers: status and spec written as given
};

class Store {
 public:
  // Loads the state of `dataDir` (created when missing). `persist` false keeps it in memory.
  explicit Store(std::string dataDir, bool persist = true);

  // Resource types.
  std::optional<ResourceType> FindType(const std::string& group, const std::string& version,
                                       const std::string& resource) const;
  // A type by kind and apiVersion ("apps/v1").
  std::optional<ResourceType> FindKind(const std::string& apiVersion,
                                       const std::string& kind) const;
  std::vector<ResourceType> Types() const;

  // Object verbs. `ns` is ignored for cluster-scoped types; an empty ns lists all namespaces.
  ApiResult<Json> Get(const ResourceType& t, const std::string& ns, const std::string& name) const;
  ApiResult<Json> List(const ResourceType& t, const std::string& ns,
                       const std::string& labelSelector, const std::string& fieldSelector) const;
  ApiResult<Json> Create(const ResourceType& t, const std::string& ns, Json obj,
                         const WriteOptions& w);
  ApiResult<Json> Update(const ResourceType& t, const std::string& ns, const std::string& name,
                         Json obj, const WriteOptions& w);
  ApiResult<Json> Patch(const ResourceType& t, const std::string& ns, const std::string& name,
                        const std::string& contentType, const std::string& body,
                        const WriteOptions& w);
  ApiResult<Json> Delete(const ResourceType& t, const std::string& ns, const std::string& name,
                         bool dryRun = false);
  ApiResult<Json> DeleteCollection(const ResourceType& t, const std::string& ns,
                                   const std::string& labelSelector);

  // Read-modify-write for the world's own controllers: `fn` changes the object in place and
  // returns false to leave it alone. Missing objects give NotFound.
  ApiResult<Json> Mutate(const ResourceType& t, const std::string& ns, const std::string& name,
                         const std::function<bool(Json&)>& fn, const std::string& manager);

  // Pod logs.
  void AppendLog(const std::string& ns, const std::string& pod, const std::string& container,
                 bool previous, std::vector<LogLine> lines);
  // Rotates a container's current log into its previous one (a restart).
  void RotateLog(const std::string& ns, const std::string& pod, const std::string& container);
  struct LogQuery {
    std::string container;
    bool previous = false;
    bool timestamps = false;
    std::optional<std::int64_t> tailLines, limitBytes, sinceSeconds;
    std::optional<std::int64_t> sinceTimeNanos;
  };
  ApiResult<std::string> ReadLog(const std::string& ns, const std::string& pod,
                                 const LogQuery& q) const;

  // Metrics (kind "pods" or "nodes"); an empty value removes the entry.
  void SetMetrics(const std::string& kind, const std::string& ns, const std::string& name,
                  Json containersOrUsage);
  ApiResult<Json> GetMetrics(const std::string& kind, const std::string& ns,
                             const std::string& name) const;
  ApiResult<Json> ListMetrics(const std::string& kind, const std::string& ns,
                              const std::string& labelSelector) const;

  // Change counter; WaitChange returns when it differs from `seen` or at the deadline.
  std::uint64_t Revision() const;
  std::uint64_t WaitChange(std::uint64_t seen, std::chrono::steady_clock::time_point until) const;

  static std::string NowRfc3339();
  static std::string Rfc3339Nano(std::int64_t unixNanos);
  static std::int64_t NowNanos();
  static std::optional<std::int64_t> ParseRfc3339(const std::string& text);

 private:
  using Objects = std::map<std::string, Json>;  // "ns/name" -> object
  std::string key(const ResourceType& t, const std::string& ns, const std::string& name) const;
  const Json* findLocked(const ResourceType& t, const std::string& k) const;
  ApiResult<Json> commitLocked(const ResourceType& t, const Json* old, Json obj,
                               const WriteOptions& w, const std::string& operation);
  ApiResult<Json> deleteLocked(const ResourceType& t, const std::string& k, bool dryRun);
  ApiResult<Json> applyLocked(const ResourceType& t, const std::string& ns,
                              const std::string& name, const Json& applied,
                              const WriteOptions& w);
  void removeLocked(const ResourceType& t, const std::string& k);
  void collectGarbageLocked();
  void registerCrdLocked(const Json& crd);
  void unregisterCrdLocked(const Json& crd);
  void rebuildTypesLocked();
  void changedLocked();
  void saveLocked() const;
  void load();
  void bootstrapLocked();
  std::optional<ResourceType> findTypeLocked(const std::string& group, const std::string& version,
                                             const std::string& resource) const;

  std::string dataDir_;
  bool persist_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::uint64_t resourceVersion_ = 0;
  std::uint64_t changes_ = 0;
  std::vector<ResourceType> builtin_;
  std::vector<ResourceType> custom_;
  std::map<std::string, Objects> objects_;  // group resource -> objects
  // pod key -> container -> {current, previous}
  std::map<std::string, std::map<std::string, std::pair<std::vector<LogLine>, std::vector<LogLine>>>>
      logs_;
  std::map<std::string, Json> metrics_;  // "pods/ns/name" or "nodes//name"
};

// The text at j[a] (or j[a][b]); empty when a level is missing or not a text.
std::string str(const Json& j, const char* a, const char* b = nullptr);

}  // namespace kubeworld
