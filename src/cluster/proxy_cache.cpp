/*
 * Lists the registry cache folders on disk, measures them, and purges them one registry at a time.
 * The listing yields folder names, a path function turns each name into a folder, and shared
 * helpers then either add up sizes or delete. That path function is what lets the configured
 * location and an explicitly given one run through the same code. A purge also matches each name
 * to a proxy container, so that a running proxy is stopped before its folder is removed and
 * started afterwards.
 */
#include "cluster/proxy_cache.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <system_error>

#include "backend/start_files.hpp"
#include "config/node_config.hpp"

namespace cluster {

namespace fs = std::filesystem;

namespace {

core::Error fsError(const std::error_code& ec, const std::string& path) {
  return core::Errorf("{}: {}", path, ec.message());
}

using PathOf = std::function<core::Result<std::string>(const std::string& name)>;

// All or nothing: the first path or size that fails ends the call with an error, and the entries
// gathered so far are dropped. Results keep the order of the names.
core::Result<std::vector<RegistryProxyInfo>> proxyInfo(
    const core::Result<std::vector<std::string>>& names, const PathOf& pathOf) {
  if (!names) return core::Fail(core::Error::Wrap("failed to get registries", names.error()));
  std::vector<RegistryProxyInfo> out;
  for (const auto& name : *names) {
    auto path = pathOf(name);
    if (!path) return core::Fail(core::Error::Wrap("get registry proxy info", path.error()));
    auto [size, err] = backend::DirSize(*path);
    if (err) {
      return core::Fail(
          core::Error::Wrap("get registry proxy info, failed to get directory size", err));
    }
    out.push_back(RegistryProxyInfo{name, *path, size});
  }
  return out;
}

// Trouble with a single registry is only logged and the loop moves on, so an empty error does not
// mean that every folder was removed.
core::Error purge(const core::Result<std::vector<std::string>>& names, const PathOf& pathOf,
                  const std::string& clusterName, const logging::Logger& log) {
  if (!names) return core::Error::Wrap("failed to get registries", names.error());
  // Returns before the containers are looked up, so nothing to purge is a success whatever state
  // the cluster is in.
  if (names->empty()) {
    log.Info("no registries found");
    return {};
  }
  auto proxies = ProxyContainersFromClusterName(clusterName);
  if (!proxies) return core::Error::Wrap("failed to get containers", proxies.error());
  std::unique_ptr<docker::Client> cli;  // made when a proxy has to be stopped
  // The client is shared by all later stops and starts. When creating it fails, cli stays null, so
  // the next call tries again.
  auto engine = [&]() -> core::Result<docker::Client*> {
    if (!cli) {
      auto c = docker::Client::FromEnv();
      if (!c) return core::Fail(c.error());
      cli = std::move(*c);
    }
    return cli.get();
  };
  const auto ctx = core::Context::Background();

  for (const auto& name : *names) {
    const NodeContainer* proxy = findRegistry(name, *proxies, log);
    // Remembered before the stop because the proxies list is a snapshot taken once. A proxy that
    // was already stopped stays stopped, and a folder with no matching proxy is still removed.
    const bool wasRunning = proxy && proxy->Node.running;
    if (wasRunning) {
      log.Info("stopping node", "nodeName", proxy->Node.name);
      auto c = engine();
      core::Error e = c ? (*c)->ContainerStop(ctx, proxy->Node.name, {}) : c.error();
      if (e) {
        log.Error(e, "failed to stop node", "nodeName", proxy->Node.name, "registryName", name);
        // The folder is left alone when its proxy could not be stopped, since the proxy may still
        // be using it; no start is attempted either.
        continue;
      }
    }
    auto path = pathOf(name);
    if (!path) {
      log.Error(path.error(), "failed to make registry path", "registryName", name);
      // The proxy was stopped for nothing: bring it back.
    } else {
      log.Info("removing directory", "path", *path);
      std::error_code ec;
      // Deletes the folder itself along with its contents. A path that is already gone is not an
      // error.
      fs::remove_all(*path, ec);
      if (ec) {
        log.Error(fsError(ec, *path), "failed to remove directory", "registryName", name, "path",
                  *path);
      }
    }
    // Also reached when the path or the removal failed, so a proxy stopped above gets its start
    // attempt in each case.
    if (wasRunning) {
      log.Info("starting node", "nodeName", proxy->Node.name);
      auto c = engine();
      core::Error e = c ? (*c)->ContainerStart(ctx, proxy->Node.name) : c.error();
      if (e) log.Error(e, "failed to start node", "nodeName", proxy->Node.name);
    }
  }
  return {};
}

}  // namespace

core::Result<std::vector<std::string>> GetRegistryListFromDiskFromPath(const std::string& base,
                                                                       const logging::Logger& log) {
  const logging::Logger debug = log.V(1);
  std::error_code ec;
  // Looks at the entry itself rather than a link's target, so a base that is a link to a folder
  // counts as no folder and gives an empty list.
  auto st = fs::symlink_status(base, ec);
  if (ec || !fs::exists(st)) {
    // A missing base may show up as an error code or only as a "not found" status; both mean an
    // empty list, while other errors, such as denied access, fail.
    if (!ec || ec == std::errc::no_such_file_or_directory) return std::vector<std::string>{};
    return core::Fail(core::Error::Wrap("registry list from disk, walk dir", fsError(ec, base)));
  }
  debug.Info("registry walkdir", "baseDir", base, "path", base, "name",
             fs::path(base).filename().string(), "isDir", fs::is_directory(st));
  if (!fs::is_directory(st)) return std::vector<std::string>{};

  std::vector<fs::directory_entry> entries;
  fs::directory_iterator it(base, ec);
  if (ec)
    return core::Fail(core::Error::Wrap("registry list from disk, walk dir", fsError(ec, base)));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    entries.push_back(*it);
  }
  // A failed increment turns the iterator into the end iterator, which leaves the loop before the
  // check inside it runs; without this test a partial listing would pass as complete.
  if (ec)
    return core::Fail(core::Error::Wrap("registry list from disk, walk dir", fsError(ec, base)));
  // Directory iteration has no defined order. The comparison is by character code, so "B" comes
  // before "a".
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    return a.path().filename().string() < b.path().filename().string();
  });
  std::vector<std::string> names;
  for (const auto& e : entries) {
    // Errors here are not reported: an entry whose type cannot be read counts as no folder and is
    // left out. With folders "b" and "a" and a file "x", the result is "a", "b".
    std::error_code dec;
    // Links are not followed: a link to a folder is not a cache of ours.
    bool isDir = e.is_directory(dec) && !e.is_symlink(dec);
    std::string name = e.path().filename().string();
    debug.Info("registry walkdir", "baseDir", base, "path", e.path().string(), "name", name,
               "isDir", isDir);
    if (isDir) names.push_back(name);
  }
  return names;
}

core::Result<std::vector<std::string>> GetRegistryListFromDisk(const logging::Logger& log) {
  auto base = config::GetRegistryPath(false);
  if (!base) {
    return core::Fail(core::Error::Wrap("registry list from disk, registry path", base.error()));
  }
  return GetRegistryListFromDiskFromPath(*base, log);
}

core::Result<std::vector<RegistryProxyInfo>> GetRegistryProxyInfo(const logging::Logger& log) {
  return proxyInfo(GetRegistryListFromDisk(log), [](const std::string& name) {
    return config::MakeRegistryVolumePath(name, false);
  });
}

core::Result<std::vector<RegistryProxyInfo>> GetRegistryProxyInfo(const std::string& registryBase,
                                                                  const logging::Logger& log) {
  return proxyInfo(GetRegistryListFromDiskFromPath(registryBase, log),
                   [&](const std::string& name) -> core::Result<std::string> {
                     return (fs::path(registryBase) / name).string();
                   });
}

// Returns the first match, or null when there is none. The pointer refers into proxies, so it is
// valid only while that vector lives unchanged. A container name that yields no registry name is
// logged and skipped, not treated as a failure.
const NodeContainer* findRegistry(const std::string& name,
                                  const std::vector<NodeContainer>& proxies,
                                  const logging::Logger& log) {
  for (const auto& p : proxies) {
    auto reg = GetRegistryNameFromContainerName(p.Node.name);
    if (!reg) {
      log.Error(reg.error(), "failed to get container name", "nodeName", p.Node.name);
      continue;
    }
    if (*reg == name) return &p;
  }
  return nullptr;
}

core::Error PurgeRegistryCache(const logging::Logger& log) {
  return purge(
      GetRegistryListFromDisk(log),
      [](const std::string& name) { return config::MakeRegistryVolumePath(name, false); },
      std::string(kNodeClusterName), log);
}

core::Error PurgeRegistryCache(const PurgeTarget& target, const logging::Logger& log) {
  return purge(
      GetRegistryListFromDiskFromPath(target.registryBase, log),
      [&](const std::string& name) -> core::Result<std::string> {
        return (fs::path(target.registryBase) / name).string();
      },
      target.clusterName, log);
}

}  // namespace cluster
