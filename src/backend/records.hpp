#pragma once
// JSON records exchanged with the backend. Writing keeps the key order and omission rules the
// backend expects; reading matches key names without regard to case (an exact match wins),
// ignores unknown keys, leaves missing or null keys empty and fails on values of the wrong kind.
#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace backend {

using Json = nlohmann::ordered_json;

struct PersistedStartOptions {
  bool disableProxies = false;
  bool operator==(const PersistedStartOptions&) const = default;
};

// One workload version as the backend resolves it for this node.
struct Resource {
  std::string name;
  std::string displayName;
  std::string version;
  std::map<std::string, std::string> files;
  Json metadata;  // object of dynamic values, or null when absent
  std::string channel;
  std::vector<std::string> supportedArchitectures;
  Json workloadAccessLease;  // object of dynamic values, or null when absent

  const std::string& GetName() const { return name; }
  const std::string& GetVersion() const { return version; }
  const std::map<std::string, std::string>& GetFiles() const { return files; }
  // Never fail for backend resources: absent maps give an empty object.
  core::Result<Json> GetMetadata() const;
  core::Result<Json> GetWorkloadAccessLease() const;
  bool operator==(const Resource&) const = default;
};

struct ClientConfig {
  std::vector<Resource> enabledResources;
  std::vector<Resource> dependentResources;
  std::optional<std::string> runState;
  std::optional<PersistedStartOptions> startOptions;
  bool operator==(const ClientConfig&) const = default;
};

// One element of a workload list.
struct Workloads {
  std::string name;
  std::string displayName;
  std::vector<std::string> channels;
  bool operator==(const Workloads&) const = default;
};

struct WorkloadDescriptionOption {
  std::string name;
  std::optional<std::string> title, description, type, pattern, format;
  std::optional<Json> defaultValue;  // key "default"
  std::optional<std::int64_t> minLength, maxLength;
  std::optional<double> minimum, exclusiveMinimum, maximum, exclusiveMaximum;
  std::optional<std::vector<Json>> enumValues;  // key "enum"
  bool operator==(const WorkloadDescriptionOption&) const = default;
};

struct WorkloadDescription {
  std::string name;
  std::string displayName;
  std::string iconSrc;
  std::int64_t estimatedStorage = 0;
  std::string version;
  std::vector<std::string> channels;
  bool dependent = false;
  std::vector<std::string> supportedArchitectures;
  std::vector<WorkloadDescriptionOption> configOptions;
  bool operator==(const WorkloadDescription&) const = default;
};

// Sent with every key omitted when empty.
struct NodeMetadataPayload {
  std::string nodeId;
  std::string customName;
  std::int64_t diskSizeMb = 0;
  std::string os;
  std::string arch;
  std::int64_t processorCores = 0;
  float processorSpeedMhz = 0;
  std::int64_t ramMb = 0;
  std::string version;
  std::string ipfsId;
  bool operator==(const NodeMetadataPayload&) const = default;
};

struct RunStateRequest {
  std::string runState;
  std::string runStateCondition;
  bool operator==(const RunStateRequest&) const = default;
};

struct RunStateResponse {
  std::string oldRunState;
  std::string newRunState;
  bool operator==(const RunStateResponse&) const = default;
};

struct PublicKeyPayload {
  std::string publicKey;
  std::string nodeId;
  bool operator==(const PublicKeyPayload&) const = default;
};

struct UserJwt {
  std::string token;
  bool operator==(const UserJwt&) const = default;
};

// One error of a cause chain; "nested" is the next cause.
struct UploadLogError {
  std::string type;
  std::string text;
  std::shared_ptr<UploadLogError> nested;
  bool operator==(const UploadLogError& o) const;
};

// Exactly one of the two is meant to be present.
struct UploadLogStatus {
  std::optional<std::string> message;
  std::optional<UploadLogError> error;
  bool operator==(const UploadLogStatus&) const = default;
};

struct ServerHealth {
  std::string status;
  bool operator==(const ServerHealth&) const = default;
};

// Body of AddWorkload.
struct AddWorkloadRequest {
  std::string nodeVersion;
  std::optional<std::map<std::string, std::string>> metadata;  // null when absent
  std::string channel;
  bool operator==(const AddWorkloadRequest&) const = default;
};

// Error body of a 400 answer whose "message" is a text.
struct BadRequestBody {
  std::string message;
};

// Writing.
Json ToJson(const PersistedStartOptions& v);
Json ToJson(const Resource& v);
Json ToJson(const ClientConfig& v);
Json ToJson(const Workloads& v);
Json ToJson(const WorkloadDescriptionOption& v);
Json ToJson(const WorkloadDescription& v);
Json ToJson(const NodeMetadataPayload& v);
Json ToJson(const RunStateRequest& v);
Json ToJson(const RunStateResponse& v);
Json ToJson(const PublicKeyPayload& v);
Json ToJson(const UserJwt& v);
Json ToJson(const UploadLogError& v);
Json ToJson(const UploadLogStatus& v);
Json ToJson(const ServerHealth& v);
Json ToJson(const AddWorkloadRequest& v);

// Reading from an already parsed value, and from text. T is any record above, BadRequestBody,
// or a std::vector of Workloads.
template <class T>
core::Result<T> FromJson(const Json& j);
template <class T>
core::Result<T> Decode(std::string_view text);

// nlohmann's ADL hooks, so records nest in other JSON values. from_json throws
// nlohmann::json::other_error on a bad shape; catch it at the call.
#define VEXA_BACKEND_JSON_HOOKS(T)   \
  void to_json(Json& j, const T& v); \
  void from_json(const Json& j, T& v);
VEXA_BACKEND_JSON_HOOKS(PersistedStartOptions)
VEXA_BACKEND_JSON_HOOKS(Resource)
VEXA_BACKEND_JSON_HOOKS(ClientConfig)
VEXA_BACKEND_JSON_HOOKS(Workloads)
VEXA_BACKEND_JSON_HOOKS(WorkloadDescription)
VEXA_BACKEND_JSON_HOOKS(NodeMetadataPayload)
VEXA_BACKEND_JSON_HOOKS(RunStateRequest)
VEXA_BACKEND_JSON_HOOKS(RunStateResponse)
VEXA_BACKEND_JSON_HOOKS(PublicKeyPayload)
VEXA_BACKEND_JSON_HOOKS(UploadLogStatus)
VEXA_BACKEND_JSON_HOOKS(ServerHealth)
#undef VEXA_BACKEND_JSON_HOOKS

}  // namespace backend
