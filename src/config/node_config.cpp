#include "config/node_config.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "config/json_read.hpp"
#include "core/bounded_read.hpp"
#include "core/strings.hpp"

namespace config {

using nlohmann::ordered_json;

const core::Error ErrApiKeyNeeded =
    core::Error::New("please set your api key first", "ErrApiKeyNeeded");

// The registry image may come from the environment or config.json through getEnvValueOrDefault, so
// the result can differ between calls.
StartOptions DefaultStartOptions() {
  StartOptions o;
  o.DisableProxies = false;
  // A local network serves the proxy image from its own registry (not in production builds).
  o.ImageRegistryImage =
      getEnvValueOrDefault("VEXA_NODE_REGISTRY_IMAGE", platform::DefaultRegistryProxyImage());
  o.NetworkRequirementTimeout = core::Duration(60 * core::Duration::Second);
  return o;
}

// Compares with defaults computed now, so the answer follows the current environment and
// config.json as well as this object's own fields.
bool StartOptions::IsDefault() const { return *this == DefaultStartOptions(); }

std::string NewNodeId() { return core::NewUuidHex(); }

// ---- JSON ----------------------------------------------------------------------------------

void to_json(ordered_json& j, const PersistedStartOptions& o) {
  j = ordered_json::object();
  j["disableProxies"] = o.DisableProxies;
}

void from_json(const ordered_json& j, PersistedStartOptions& o) {
  jsonread::forFields(j, "PersistedStartOptions", {"disableProxies"},
                      [&](std::string_view, const ordered_json& v) {
                        jsonread::readBool(v, "disableProxies", o.DisableProxies);
                      });
}

void to_json(ordered_json& j, const StartOptions& o) {
  j = ordered_json::object();
  j["disableProxies"] = o.DisableProxies;
  if (o.BootstrapLocalPath) j["bootstrapLocalPath"] = *o.BootstrapLocalPath;
  if (o.WorkloadLocalPath) j["workloadLocalPath"] = *o.WorkloadLocalPath;
  j["imageRegistryImage"] = o.ImageRegistryImage;
  if (o.IsDevContainer) j["isDevContainer"] = true;
  if (o.NoRollback) j["noRollback"] = true;
  // Stored as a count of nanoseconds: the default of 60 seconds becomes 60000000000.
  j["networkRequirementTimeout"] = o.NetworkRequirementTimeout.ns;
}

// Fills only the fields whose keys are present and leaves the others as they were in o, so callers
// pass a freshly built object.
void from_json(const ordered_json& j, StartOptions& o) {
  jsonread::forFields(
      j, "StartOptions",
      {"disableProxies", "bootstrapLocalPath", "workloadLocalPath", "imageRegistryImage",
       "isDevContainer", "noRollback", "networkRequirementTimeout"},
      [&](std::string_view f, const ordered_json& v) {
        if (f == "disableProxies") {
          jsonread::readBool(v, f, o.DisableProxies);
        } else if (f == "bootstrapLocalPath") {
          jsonread::readOptString(v, f, o.BootstrapLocalPath);
        } else if (f == "workloadLocalPath") {
          jsonread::readOptString(v, f, o.WorkloadLocalPath);
        } else if (f == "imageRegistryImage") {
          jsonread::readString(v, f, o.ImageRegistryImage);
        } else if (f == "isDevContainer") {
          jsonread::readBool(v, f, o.IsDevContainer);
        } else if (f == "noRollback") {
          jsonread::readBool(v, f, o.NoRollback);
        } else {
          // The last branch takes the one listed name left over, networkRequirementTimeout. A name
          // added to the list above needs its own branch, or its value lands here.
          jsonread::readInt(v, f, o.NetworkRequirementTimeout.ns);
        }
      });
}

void to_json(ordered_json& j, const StartFileVersion& v) {
  j = ordered_json::object();
  j["type"] = v.Type;
  j["value"] = v.Value;
}

void from_json(const ordered_json& j, StartFileVersion& v) {
  jsonread::forFields(j, "StartFileVersion", {"type", "value"},
                      [&](std::string_view f, const ordered_json& x) {
                        jsonread::readString(x, f, f == "type" ? v.Type : v.Value);
                      });
}

void to_json(ordered_json& j, const NetworkRequirements& r) {
  j = ordered_json::object();
  j["workloadName"] = r.WorkloadName;
  j["version"] = r.Version;
  if (r.Ports.empty()) {
    // Null rather than [] stands for no ports; readList turns it back into an empty vector.
    j["ports"] = nullptr;
  } else {
    j["ports"] = ordered_json::array();
    for (const auto& p : r.Ports) j["ports"].push_back(ordered_json(p));
  }
}

namespace {

// Reads an array of any type that has a from_json into out, replacing its contents. Null counts as
// an empty list; any other kind but an array is an error reported under the field's name.
template <class T>
void readList(const ordered_json& v, std::string_view field, std::vector<T>& out) {
  out.clear();
  if (v.is_null()) return;
  if (!v.is_array()) jsonread::typeMismatch(jsonread::kindName(v), field, "array");
  for (const auto& e : v) {
    // A new item for each element, so a key missing from one element takes the type's default and
    // not the previous element's value.
    T item{};
    from_json(e, item);
    out.push_back(std::move(item));
  }
}

}  // namespace

void from_json(const ordered_json& j, NetworkRequirements& r) {
  jsonread::forFields(j, "NetworkRequirements", {"workloadName", "version", "ports"},
                      [&](std::string_view f, const ordered_json& v) {
                        if (f == "workloadName") {
                          jsonread::readString(v, f, r.WorkloadName);
                        } else if (f == "version") {
                          jsonread::readString(v, f, r.Version);
                        } else {
                          readList(v, f, r.Ports);
                        }
                      });
}

void to_json(ordered_json& j, const NodeConfig& c) {
  j = ordered_json::object();
  j["nodeId"] = c.NodeId;
  j["apiKey"] = c.ApiKey;
  if (c.LastStartOptions) j["lastStartOptions"] = ordered_json(*c.LastStartOptions);
  if (!c.StartFileVersions.empty()) {
    // Sorted by file name: the map keeps its keys ordered.
    ordered_json m = ordered_json::object();
    for (const auto& [name, v] : c.StartFileVersions) m[name] = ordered_json(v);
    j["startFileVersions"] = std::move(m);
  }
  if (!c.StartNetworkRequirements.empty()) {
    ordered_json a = ordered_json::array();
    for (const auto& r : c.StartNetworkRequirements) a.push_back(ordered_json(r));
    j["networkRequirements"] = std::move(a);
  }
  j["startOptionsImported"] = c.StartOptionsImported;
  if (!c.Environment.empty()) {
    ordered_json m = ordered_json::object();
    for (const auto& [k, v] : c.Environment) m[k] = v;
    j["environment"] = std::move(m);
  }
}

void from_json(const ordered_json& j, NodeConfig& c) {
  jsonread::forFields(j, "NodeConfig",
                      {"nodeId", "apiKey", "lastStartOptions", "startFileVersions",
                       "networkRequirements", "startOptionsImported", "environment"},
                      [&](std::string_view f, const ordered_json& v) {
                        if (f == "nodeId") {
                          jsonread::readString(v, f, c.NodeId);
                        } else if (f == "apiKey") {
                          jsonread::readString(v, f, c.ApiKey);
                        } else if (f == "lastStartOptions") {
                          if (v.is_null()) {
                            c.LastStartOptions.reset();
                          } else {
                            // Starts from the plain member defaults, not DefaultStartOptions():
                            // that function can call GetConfig, which would come back here while
                            // the file is still being decoded.
                            StartOptions o;
                            from_json(v, o);
                            c.LastStartOptions = std::move(o);
                          }
                        } else if (f == "startFileVersions") {
                          c.StartFileVersions.clear();
                          // Leaves only the callback for this key; the remaining keys are still
                          // read. The map was cleared above, so null means no entries.
                          if (v.is_null()) return;
                          if (!v.is_object())
                            jsonread::typeMismatch(jsonread::kindName(v), f, "object");
                          for (auto it = v.begin(); it != v.end(); ++it) {
                            StartFileVersion sv;
                            from_json(it.value(), sv);
                            c.StartFileVersions[it.key()] = std::move(sv);
                          }
                        } else if (f == "networkRequirements") {
                          readList(v, f, c.StartNetworkRequirements);
                        } else if (f == "startOptionsImported") {
                          jsonread::readBool(v, f, c.StartOptionsImported);
                        } else {
                          jsonread::readStringMap(v, f, c.Environment);
                        }
                      });
}

// ordered_json keeps insertion order, so the order of assignments in the to_json functions is the
// order in the file. The -1 asks for output without indentation or line breaks.
std::string EncodeNodeConfig(const NodeConfig& c) {
  // Texts that are not valid UTF-8 (an API key pasted from elsewhere) are written with the
  // replacement character rather than failing the save.
  return ordered_json(c).dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

// Malformed text comes back from ReadOrderedJson as an error, while the from_json functions throw
// for values of the wrong kind. Both leave here as a failed result.
core::Result<NodeConfig> DecodeNodeConfig(std::string_view bytes) {
  auto j = core::ReadOrderedJson(bytes);
  if (!j) {
    // nlohmann prefixes its texts with "[json.exception.parse_error.101] "; keep the reason.
    std::string_view what = j.error().message();
    if (core::StartsWith(what, "[json.exception.")) {
      // Drops everything up to and including the "] ", so "[json.exception.parse_error.101] parse
      // error" becomes "parse error". Without that mark the text is kept whole.
      if (auto pos = what.find("] "); pos != std::string_view::npos) what.remove_prefix(pos + 2);
    }
    return core::Fail(core::Error::New(std::string(what)));
  }
  try {
    NodeConfig c;
    from_json(*j, c);
    return c;
  } catch (const std::exception& e) {
    return core::Fail(core::Error::New(e.what()));
  }
}

// ---- paths ---------------------------------------------------------------------------------

namespace {

std::string slashes(std::string s) { return core::ReplaceAll(std::move(s), "\\", "/"); }

// The system's reason in the lower-case style of our messages ("no such file or directory").
std::string reasonText(int err) {
  std::string reason = std::strerror(err);
  if (!reason.empty()) {
    reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  }
  return reason;
}

std::string osError(std::string_view op, std::string_view path, int err) {
  return fmt::format("{} {}: {}", op, path, reasonText(err));
}

}  // namespace

// A container workspace folder of /work gives /work/.config/vexa-node; without the variable the
// base is the user's configuration folder. The config file sits directly in this folder.
core::Result<std::string> GetConfigBaseDir(const platform::HostEnv& host) {
  std::string base;
  if (auto ws = host.Get("VEXA_CONTAINER_WORKSPACE_FOLDER")) {
    base = core::PathJoin({*ws, ".config"});
  } else {
    auto dir = platform::UserConfigDir(host);
    if (!dir) {
      return core::Fail(core::Error::Wrap(
          "failed to get user directory while searching for base config directory", dir.error()));
    }
    base = *dir;
  }
  return slashes(core::PathJoin({base, "vexa-node"}));
}

core::Result<std::string> ConfigFilePath(const platform::HostEnv& host) {
  auto base = GetConfigBaseDir(host);
  if (!base) return base;
  return core::PathJoin({*base, "config.json"});
}

// The same folder as seen under VEXA_HOST_WORKSPACE_FOLDER when that is set, otherwise
// GetConfigBaseDir's result. The variable's value is converted to forward slashes before the join,
// so PathJoin works with one kind of separator.
core::Result<std::string> GetHostConfigPath(const platform::HostEnv& host) {
  if (auto ws = host.Get("VEXA_HOST_WORKSPACE_FOLDER")) {
    return slashes(core::PathJoin({slashes(*ws), ".config", "vexa-node"}));
  }
  auto base = GetConfigBaseDir(host);
  if (!base) return core::Fail(core::Error::Wrap("GetHostConfigPath", base.error()));
  return base;
}

// hostPath chooses the base: with VEXA_HOST_WORKSPACE_FOLDER=/h and
// VEXA_CONTAINER_WORKSPACE_FOLDER=/c, true gives /h/.config/vexa-node/registry and false gives
// /c/.config/vexa-node/registry.
core::Result<std::string> GetRegistryPath(const platform::HostEnv& host, bool hostPath) {
  auto base = hostPath ? GetHostConfigPath(host) : GetConfigBaseDir(host);
  if (!base) return core::Fail(core::Error::Wrap("get registry path", base.error()));
  return slashes(core::PathJoin({*base, "registry"}));
}

core::Result<std::string> MakeRegistryVolumePath(const platform::HostEnv& host,
                                                 std::string_view name, bool hostPath) {
  auto base = GetRegistryPath(host, hostPath);
  if (!base) return core::Fail(core::Error::Wrap("failed to get registry path", base.error()));
  return slashes(core::PathJoin({*base, name}));
}

core::Result<std::string> MakeLogFilePath(const platform::HostEnv& host,
                                          const std::vector<std::string>& elems) {
  auto dir = platform::UserLogDir(host);
  if (!dir) {
    return core::Fail(core::Error::Wrap("make log file path, user home dir", dir.error()));
  }
  std::vector<std::string> parts{*dir};
  parts.insert(parts.end(), elems.begin(), elems.end());
  return slashes(core::PathJoin(parts));
}

core::Result<std::string> GetConfigBaseDir() { return GetConfigBaseDir(platform::ProcessHost()); }
core::Result<std::string> ConfigFilePath() { return ConfigFilePath(platform::ProcessHost()); }
core::Result<std::string> GetHostConfigPath() { return GetHostConfigPath(platform::ProcessHost()); }
core::Result<std::string> GetRegistryPath(bool hostPath) {
  return GetRegistryPath(platform::ProcessHost(), hostPath);
}
core::Result<std::string> MakeRegistryVolumePath(std::string_view name, bool hostPath) {
  return MakeRegistryVolumePath(platform::ProcessHost(), name, hostPath);
}
core::Result<std::string> MakeLogFilePath(const std::vector<std::string>& elems) {
  return MakeLogFilePath(platform::ProcessHost(), elems);
}

// ---- reading and saving --------------------------------------------------------------------

namespace {

// The whole file; nullopt when it does not exist.
core::Result<std::optional<std::string>> readWholeFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // A missing file is a success with no content; an existing empty file gives an empty string
    // instead, so GetConfig can tell the two apart.
    if (errno == ENOENT) return std::optional<std::string>{};
    return core::Fail(core::Error::New(osError("open", path, errno)));
  }
  std::string data;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Kept before close, which may overwrite errno.
      int err = errno;
      ::close(fd);
      return core::Fail(core::Error::New(osError("read", path, err)));
    }
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return std::optional<std::string>(std::move(data));
}

// Works on the text alone: /a/b.json gives /a, /b.json gives /, and a name without a slash gives
// ".".
std::string dirName(const std::string& path) {
  auto pos = path.find_last_of('/');
  if (pos == std::string::npos) return ".";
  if (pos == 0) return "/";
  return path.substr(0, pos);
}

// Creates dir and its missing ancestors, outermost first. For /a/b/c where only /a exists, the
// call recurses to /a/b, finds /a, creates /a/b and then /a/b/c. An existing folder keeps its
// mode, and the umask narrows the mode of new ones.
core::Error mkdirAll(const std::string& dir, mode_t mode) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return core::Error::New(osError("mkdir", dir, ENOTDIR));
  }
  std::string parent = dirName(dir);
  if (parent != dir && parent != "." && parent != "/") {
    if (auto err = mkdirAll(parent, mode)) return err;
  }
  // EEXIST is accepted because another process may create the folder between the stat and this
  // call.
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) {
    return core::Error::New(osError("mkdir", dir, errno));
  }
  return {};
}

// write may take fewer bytes than asked, so the loop drops the accepted bytes from the front of
// data and goes on with the rest: 100 bytes with 60 accepted leaves 40.
core::Error writeAll(int fd, const std::string& path, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return core::Error::New(osError("write", path, errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Writes data to a fresh file next to `path` and renames it over `path`.
core::Error replaceFile(const std::string& path, std::string_view data) {
  std::string dir = dirName(path);
  std::string tmpl = path + ".tmp-XXXXXX";
  // mkostemp replaces the six X's in place, so from here on tmpl holds the real name. The file
  // shares the target's folder because rename cannot cross file systems.
  int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) return core::Error::New(osError("open", tmpl, errno));
  const std::string& tmp = tmpl;
  // Closes the descriptor if it is still open and removes the temporary file. Callers build err
  // before the call, so errno is read before close and unlink can change it.
  auto fail = [&](core::Error err) {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return err;
  };
  // The file holds the API key: owner only, whatever the umask.
  if (::fchmod(fd, 0600) != 0) return fail(core::Error::New(osError("chmod", tmp, errno)));
  if (auto err = writeAll(fd, tmp, data)) return fail(err);
  // The data must reach the disk before the rename does; in the other order a crash could leave
  // path naming a file with missing content.
  if (::fsync(fd) != 0) return fail(core::Error::New(osError("sync", tmp, errno)));
  int rc = ::close(fd);
  // Cleared before rc is checked, so that fail does not close the descriptor a second time. The
  // number might by then belong to another file in the process.
  fd = -1;
  if (rc != 0) return fail(core::Error::New(osError("close", tmp, errno)));
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    return fail(core::Error::New(fmt::format("rename {} {}: {}", tmp, path, reasonText(errno))));
  }
  // Make the rename itself durable. File systems that cannot sync a folder say so with EINVAL.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    int src = ::fsync(dfd);
    int err = errno;
    ::close(dfd);
    // The new content is already in place here, so an error means only that the rename may not
    // survive a power loss; no temporary file is left to remove.
    if (src != 0 && err != EINVAL && err != ENOTSUP) {
      return core::Error::New(osError("sync", dir, err));
    }
  }
  return {};
}

}  // namespace

core::Error MakeDirAll(const std::string& dir, mode_t mode) { return mkdirAll(dir, mode); }

// Reads, decodes and then completes the record. Any error other than a missing file is returned,
// so a damaged config.json is not silently taken for a new node.
core::Result<NodeConfig> GetConfig(const platform::HostEnv& host) {
  auto path = ConfigFilePath(host);
  if (!path) return core::Fail(core::Error::Wrap("GetConfig, configFilePath", path.error()));
  auto data = readWholeFile(*path);
  if (!data) return core::Fail(core::Error::Wrap("GetConfig, ReadFile", data.error()));
  if (!*data) {
    NodeConfig fresh;
    // The id exists only in the returned record, and the next call makes another unless the caller
    // saves this one. The same holds for the id filled in below.
    fresh.NodeId = NewNodeId();
    fresh.StartOptionsImported = true;
    return fresh;
  }
  auto cfg = DecodeNodeConfig(**data);
  if (!cfg) return core::Fail(core::Error::Wrap("GetConfig, Unmarshal", cfg.error()));
  if (cfg->NodeId.empty()) cfg->NodeId = NewNodeId();
  // Nothing to import before the node has ever started.
  if (!cfg->LastStartOptions) cfg->StartOptionsImported = true;
  return cfg;
}

core::Result<NodeConfig> GetConfig() { return GetConfig(platform::ProcessHost()); }

core::Error SaveConfig(const platform::HostEnv& host, const NodeConfig& cfg) {
  auto path = ConfigFilePath(host);
  if (!path) return core::Error::Wrap("save config, configFilePath", path.error());
  // The record is encoded before the disk is touched, so a failure to encode leaves folders and
  // file as they were.
  std::string data;
  try {
    data = EncodeNodeConfig(cfg);
  } catch (const std::exception& e) {
    return core::Error::Wrap("save config, marshal", core::Error::New(e.what()));
  }
  std::string dir = dirName(*path);
  if (dir != "." && dir != "/") {
    if (auto err = mkdirAll(dir, 0755)) return core::Error::Wrap("save config, mkdir", err);
  }
  if (auto err = replaceFile(*path, data)) return core::Error::Wrap("save config, write file", err);
  return {};
}

core::Error SaveConfig(const NodeConfig& cfg) { return SaveConfig(platform::ProcessHost(), cfg); }

std::string getEnvValueOrDefault(const platform::HostEnv& host, platform::EnvironmentType env,
                                 const std::string& name, std::string_view def) {
  // Returns before host or config.json is consulted, so neither can change a production value.
  if (env == platform::EnvironmentType::Production) return std::string(def);
  if (auto v = host.Get(name)) return *v;
  // An unreadable or damaged config.json is passed over here and the default is used; the error
  // goes no further.
  if (auto cfg = GetConfig(host)) {
    if (auto it = cfg->Environment.find(name); it != cfg->Environment.end()) return it->second;
  }
  return std::string(def);
}

std::string getEnvValueOrDefault(const std::string& name, std::string_view def) {
  return getEnvValueOrDefault(platform::ProcessHost(), platform::Environment(), name, def);
}

}  // namespace config
