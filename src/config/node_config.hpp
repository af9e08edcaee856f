#pragma once
// The node's persistent state: the record stored in "config.json", how it is read and saved,
// and the folders derived from the configuration folder.
#include <sys/types.h>

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/port.hpp"
#include "core/duration.hpp"
#include "core/error.hpp"
#include "platform/build_values.hpp"
#include "platform/user_dirs.hpp"

namespace config {

// The part of the start options that the backend keeps for the node.
struct PersistedStartOptions {
  bool DisableProxies = false;
  friend bool operator==(const PersistedStartOptions&, const PersistedStartOptions&) = default;
};

// Options with which the node is started.
struct StartOptions : PersistedStartOptions {
  std::optional<std::string> BootstrapLocalPath;
  std::optional<std::string> WorkloadLocalPath;
  std::string ImageRegistryImage;
  bool IsDevContainer = false;
  bool NoRollback = false;
  core::Duration NetworkRequirementTimeout;

  // True when every field equals DefaultStartOptions().
  bool IsDefault() const;
  friend bool operator==(const StartOptions&, const StartOptions&) = default;
};

// The controller's start options when nothing else was chosen.
StartOptions DefaultStartOptions();

// Kind of a start file's version tag: "etag" or "checksum".
using StartFileVersionType = std::string;
inline constexpr std::string_view StartFileVersionEtag = "etag";
inline constexpr std::string_view StartFileVersionChecksum = "checksum";

struct StartFileVersion {
  StartFileVersionType Type;
  std::string Value;
  friend bool operator==(const StartFileVersion&, const StartFileVersion&) = default;
};

// Start file name -> version tag.
using FileVersionMap = std::map<std::string, StartFileVersion>;

struct NetworkRequirements {
  std::string WorkloadName;
  std::string Version;
  std::vector<Port> Ports;  // written as null when empty
  friend bool operator==(const NetworkRequirements&, const NetworkRequirements&) = default;
};

struct NodeConfig {
  std::string NodeId;
  std::string ApiKey;
  std::optional<StartOptions> LastStartOptions;
  FileVersionMap StartFileVersions;
  std::vector<NetworkRequirements> StartNetworkRequirements;
  bool StartOptionsImported = false;
  std::map<std::string, std::string> Environment;
  friend bool operator==(const NodeConfig&, const NodeConfig&) = default;
};

// JSON forms. Writing keeps the documented key order and leaves out empty optional members;
// reading matches keys without regard to case and ignores unknown keys. from_json throws
// std::runtime_error on a value of the wrong kind (callers outside this module use
// DecodeNodeConfig, which never throws).
void to_json(nlohmann::ordered_json& j, const PersistedStartOptions& o);
void from_json(const nlohmann::ordered_json& j, PersistedStartOptions& o);
void to_json(nlohmann::ordered_json& j, const StartOptions& o);
void from_json(const nlohmann::ordered_json& j, StartOptions& o);
void to_json(nlohmann::ordered_json& j, const StartFileVersion& v);
void from_json(const nlohmann::ordered_json& j, StartFileVersion& v);
void to_json(nlohmann::ordered_json& j, const NetworkRequirements& r);
void from_json(const nlohmann::ordered_json& j, NetworkRequirements& r);
void to_json(nlohmann::ordered_json& j, const NodeConfig& c);
void from_json(const nlohmann::ordered_json& j, NodeConfig& c);

// The exact bytes written to "config.json": compact JSON, no line break at the end.
std::string EncodeNodeConfig(const NodeConfig& c);
// Parses the bytes of "config.json" as they are, without filling in defaults.
core::Result<NodeConfig> DecodeNodeConfig(std::string_view bytes);

// A fresh node id: a random version 4 UUID as 32 lower-case hexadecimal digits.
std::string NewNodeId();

// The error of every operation that needs an API key and finds none.
extern const core::Error ErrApiKeyNeeded;

// Folders and files. Each has a variant over an explicit host view (for tests and for computing
// another user's paths) and one over the running process.
core::Result<std::string> GetConfigBaseDir(const platform::HostEnv& host);
core::Result<std::string> GetConfigBaseDir();
core::Result<std::string> ConfigFilePath(const platform::HostEnv& host);
core::Result<std::string> ConfigFilePath();
core::Result<std::string> GetHostConfigPath(const platform::HostEnv& host);
core::Result<std::string> GetHostConfigPath();
core::Result<std::string> GetRegistryPath(const platform::HostEnv& host, bool hostPath);
core::Result<std::string> GetRegistryPath(bool hostPath);
core::Result<std::string> MakeRegistryVolumePath(const platform::HostEnv& host,
                                                 std::string_view name, bool hostPath);
core::Result<std::string> MakeRegistryVolumePath(std::string_view name, bool hostPath);
// The user's log folder joined with the elements (macOS "~/Library/Logs", Linux the XDG state
// folder's "vexa-node").
core::Result<std::string> MakeLogFilePath(const platform::HostEnv& host,
                                          const std::vector<std::string>& elems);
core::Result<std::string> MakeLogFilePath(const std::vector<std::string>& elems);

// Makes the folder and any missing parents with this mode; folders that exist stay as they are.
core::Error MakeDirAll(const std::string& dir, mode_t mode);

// Reads "config.json" afresh. A missing file gives a new configuration with a fresh node id
// (not written). Never writes.
core::Result<NodeConfig> GetConfig(const platform::HostEnv& host);
core::Result<NodeConfig> GetConfig();

// Replaces "config.json" with the whole record: written to a temporary file (mode 0600) in
// the same folder, flushed to disk, then renamed over the old file, so that a crash or a full
// disk leaves either the old or the new content.
core::Error SaveConfig(const platform::HostEnv& host, const NodeConfig& cfg);
core::Error SaveConfig(const NodeConfig& cfg);

// In the production build: the default, unconditionally. Otherwise the environment variable
// when set (even empty), else the configuration's Environment entry, else the default.
std::string getEnvValueOrDefault(const platform::HostEnv& host, platform::EnvironmentType env,
                                 const std::string& name, std::string_view def);
std::string getEnvValueOrDefault(const std::string& name, std::string_view def);

}  // namespace config
