#include "cluster/cluster.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <filesystem>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "core/thread.hpp"
#include "docker/operations.hpp"
#include "docker/tar.hpp"

namespace cluster {

namespace {

core::Context bg() { return core::Context::Background(); }

core::Result<std::unique_ptr<docker::Client>> engine() { return docker::Client::FromEnv(); }

core::Result<std::string> hostName() {
  std::array<char, 256> buf{};
  if (::gethostname(buf.data(), buf.size() - 1) != 0) {
    return core::Fail(core::Error::New(std::error_code(errno, std::system_category()).message()));
  }
  return std::string(buf.data());
}

std::vector<k3d::Node> servers(const k3d::Cluster& c) {
  return k3d::NodeFilterByRoles(c.nodes, {k3d::Role::Server});
}

// Removes a cluster that failed to come up; the library looks it up again, so a cluster of which
// nothing was made ends in an error that is only logged.
void rollback(docker::Client& cli, const k3d::Cluster& c, const logging::Logger& log) {
  auto e = k3d::ClusterDelete(bg(), cli, c, {.skipRegistryCheck = true});
  if (!e) return;
  log.Error(e, "error deleting cluster");
  // No container was made, but the network may have been: remove it when it is this
  // cluster's own and empty, so that a failed create leaves nothing behind.
  const std::string network = c.network.empty() ? k3d::NetworkName(c.name) : c.network;
  auto info = cli.NetworkInspect(bg(), network);
  if (!info) return;
  auto label = info->labels.find(k3d::kLabelCluster);
  if (label == info->labels.end() || label->second != c.name || !info->containers.empty()) return;
  if (auto r = cli.NetworkRemove(bg(), network); r && !docker::IsNotFound(r)) {
    log.Error(r, "error deleting cluster network", "network", network);
  }
}

void report(const OpScope& scope, const char* step) {
  if (scope.Progress)
    scope.Progress(k3d::Progress{.step = step, .image = {}, .done = 0, .total = 0});
}

// The proxies' image comes first: one the engine lacks and cannot get fails the creation before
// anything is made.
core::Error ensureProxyImages(const OpScope& scope, docker::Client& cli,
                              const std::vector<k3d::Registry>& registries,
                              const k3d::PullOpts& pull) {
  for (const auto& reg : registries) {
    if (auto e = k3d::EnsureImages(scope.Ctx, cli, {reg.image}, pull)) {
      return core::Error::Wrap(fmt::format("failed to start registry {}", reg.name), e);
    }
  }
  return {};
}

// The registry proxies of a creation, started side by side once the server's container runs:
// the engine makes containers one at a time and holds a container's lock while it starts it,
// so proxies started before the server delayed the server by their whole start. The first
// failing proxy cancels the server's run; a failing server cancels the proxies (Cancel).
class ProxyRuns {
 public:
  ProxyRuns(const core::Context& parent, core::Context serverRun,
            const std::vector<k3d::Registry>& registries, const logging::Logger& log)
      : ctx_(core::Context::WithCancel(parent)),
        serverRun_(std::move(serverRun)),
        registries_(registries),
        log_(log) {}
  ~ProxyRuns() { Wait(); }
  ProxyRuns(const ProxyRuns&) = delete;
  ProxyRuns& operator=(const ProxyRuns&) = delete;

  // Starts every proxy, each on its own thread with its own engine client (the client keeps
  // one connection per call in flight).
  void Start() {
    runs_.reserve(registries_.size());
    for (const auto& reg : registries_) {
      runs_.emplace_back([this, &reg] {
        auto own = engine();
        const k3d::PullOpts pull{.log = log_, .progress = {}};  // the image is there already
        core::Error e = own ? k3d::RegistryRun(ctx_, **own, reg, pull) : own.error();
        if (!e && ctx_.Err()) e = ctx_.Err();  // cancelled: not made, whatever it reached
        if (!e) return;
        std::lock_guard lk(mu_);
        if (failure_ || serverFailed_) return;
        failure_ = core::Error::Wrap(fmt::format("failed to start registry {}", reg.name), e);
        serverRun_.Cancel();
      });
    }
  }
  // The server failed first: its error is the one to report, and the proxies stop.
  void ServerFailed() {
    {
      std::lock_guard lk(mu_);
      if (!failure_) serverFailed_ = true;
    }
    ctx_.Cancel();
    Wait();
  }
  // Joins every proxy run (each is bounded by its ready wait).
  void Wait() { runs_.clear(); }
  // The first proxy's failure, unless the server failed before it.
  core::Error Failure() const {
    std::lock_guard lk(mu_);
    return failure_;
  }

 private:
  core::Context ctx_;
  core::Context serverRun_;
  const std::vector<k3d::Registry>& registries_;
  logging::Logger log_;
  mutable std::mutex mu_;
  core::Error failure_;
  bool serverFailed_ = false;
  std::vector<core::StoppableThread> runs_;  // last: joined before the rest goes
};

}  // namespace

core::Result<std::optional<k3d::Cluster>> findCluster(const std::string& name) {
  auto cli = engine();
  if (!cli) return core::Fail(cli.error());
  auto list = k3d::ClusterList(bg(), **cli);
  if (!list) return core::Fail(list.error());
  for (auto& c : *list) {
    if (c.name == name) return std::optional<k3d::Cluster>(std::move(c));
  }
  return std::optional<k3d::Cluster>();
}

core::Result<bool> Exists(const std::string& name) {
  auto c = findCluster(name);
  if (!c) return core::Fail(c.error());
  return c->has_value();
}

core::Result<bool> ClusterLookup::Exists(std::string_view clusterName) const {
  return cluster::Exists(std::string(clusterName));
}

core::Result<std::optional<docker::ContainerSummary>> findContainer(const core::Context& ctx,
                                                                    docker::Client& cli,
                                                                    const std::string& name) {
  auto list = cli.ContainerList(ctx, true, {});
  if (!list) return core::Fail(list.error());
  std::optional<docker::ContainerSummary> found;
  const std::string want = "/" + name;
  for (auto& c : *list) {
    if (std::find(c.names.begin(), c.names.end(), want) == c.names.end()) continue;
    if (found)
      return core::Fail(core::Errorf("found more than one container matching name {}", name));
    found = std::move(c);
  }
  return found;
}

core::Result<std::string> ServerContainerName(const std::string& clusterName) {
  auto c = findCluster(clusterName);
  if (!c) return core::Fail(c.error());
  if (!*c) return core::Fail(core::Errorf("cluster {} not found", clusterName));
  auto s = servers(**c);
  if (s.size() != 1) {
    return core::Fail(
        core::Errorf("unexpected node count {} for cluster {}", s.size(), clusterName));
  }
  return s.front().name;
}

core::Result<std::optional<docker::ContainerSummary>> ServerNodeContainerFromClusterName(
    const core::Context& ctx, const std::string& clusterName, docker::Client& cli) {
  auto name = ServerContainerName(clusterName);
  if (!name) return core::Fail(name.error());
  return findContainer(ctx, cli, *name);
}

core::Result<std::vector<NodeContainer>> ProxyContainersFromClusterName(
    const std::string& clusterName) {
  auto cli = engine();
  if (!cli) return core::Fail(cli.error());
  auto nodes = k3d::NodeList(bg(), **cli);
  if (!nodes) return core::Fail(nodes.error());
  std::vector<NodeContainer> out;
  for (auto& n : k3d::NodeFilterByRoles(*nodes, {k3d::Role::Registry})) {
    auto label = n.runtimeLabels.find(k3d::kLabelCluster);
    if (label == n.runtimeLabels.end() || label->second != clusterName) continue;
    auto c = findContainer(bg(), **cli, n.name);
    if (!c) return core::Fail(core::Error::Wrap("failed to find proxy container", c.error()));
    out.push_back(NodeContainer{std::move(n), std::move(*c)});
  }
  return out;
}

core::Result<std::string> GetRegistryNameFromContainerName(std::string_view containerName) {
  auto dash = containerName.rfind('-');
  if (dash == std::string_view::npos) {
    return core::Fail(
        core::Errorf("container name \"{}\" doesn't match expected format", containerName));
  }
  auto name = containerName.substr(dash + 1);
  if (name.empty()) return core::Fail(core::Error::New("registry name was empty"));
  return std::string(name);
}

core::Error CopyFile(const core::Context& ctx, const ByteSink& dst, const std::string& containerId,
                     const std::string& path, docker::Client& cli) {
  auto stream = cli.CopyFromContainer(ctx, containerId, path);
  if (!stream) return core::Error::Wrap("copy from container", stream.error());
  struct Closer {
    docker::ReadStream& s;
    ~Closer() { s.Close(); }
  } closer{**stream};
  docker::TarReader tar(**stream);
  auto head = tar.Next();
  if (!head) return core::Error::Wrap("next tar header", head.error());
  if (head->typeflag != '0' && head->typeflag != '\0') {
    return core::Errorf("expected regular file: {}",
                        static_cast<int>(static_cast<unsigned char>(head->typeflag)));
  }
  std::array<char, 32 * 1024> buf{};
  for (;;) {
    auto n = tar.Read(buf.data(), buf.size());
    if (!n) return core::Error::Wrap("io copy", n.error());
    if (*n == 0) break;
    if (auto e = dst(std::string_view(buf.data(), *n))) return core::Error::Wrap("io copy", e);
  }
  return {};
}

core::Error Create(const CombinedOptions& opts, const logging::Logger* logp, const OpScope& scope,
                   const std::function<void()>& serverReady,
                   const std::function<void()>& serverUp) {
  if (!logp) return core::Error::New("log cannot be nil");
  const logging::Logger& log = *logp;
  const std::string& name = opts.Options.Name;
  auto found = findCluster(name);
  if (!found) return core::Error::Wrap("cluster exists", found.error());
  if (*found) return core::Errorf("cluster {} already exists", name);

  auto cli = engine();
  if (!cli) return cli.error();

  // A port already taken would only show once the containers run; refuse before making anything.
  std::vector<k3d::PortMapping> published;
  for (const auto& n : opts.Cluster.cluster.nodes) {
    published.insert(published.end(), n.ports.begin(), n.ports.end());
  }
  const auto& api = opts.Cluster.cluster.kubeApi;
  if (!api.hostPort.empty()) published.push_back({api.hostIp, api.hostPort, "6443", "tcp"});
  if (auto e = k3d::CheckHostPorts(published)) return e;

  const k3d::PullOpts pull{.log = log, .progress = scope.Progress};
  if (auto e = ensureProxyImages(scope, **cli, opts.Registries, pull)) {
    rollback(**cli, opts.Cluster.cluster, log);
    return e;
  }

  // The server first, the proxies beside its start; a failure on either side ends the other and
  // takes the whole cluster back, proxies included.
  const core::Context serverRun = core::Context::WithCancel(scope.Ctx);
  ProxyRuns proxies(scope.Ctx, serverRun, opts.Registries, log);
  auto startProxies = [&] {
    if (opts.Registries.empty()) return;
    report(scope, "proxies");
    proxies.Start();
  };
  k3d::ClusterConfig cfg = opts.Cluster;
  if (auto e = k3d::ClusterRun(serverRun, **cli, cfg, pull, startProxies)) {
    proxies.ServerFailed();
    if (auto failed = proxies.Failure()) {
      rollback(**cli, cfg.cluster, log);
      return failed;
    }
    if (opts.Simple.disableRollback) return core::Error::Wrap("cluster run, no rollback", e);
    rollback(**cli, cfg.cluster, log);
    return core::Error::Wrap("cluster run, rollback", e);
  }

  // The server answers: once the kubeconfig (and in a development container the network)
  // reaches it, the caller's work that needs only the server runs while the proxies finish.
  core::Error after;
  std::optional<std::string> connected;  // this container, once on the cluster network
  core::StoppableThread beside;          // the caller's work on the server alone
  if (serverUp) beside = core::StoppableThread([&serverUp] { serverUp(); });
  if (auto e = UpdateKubeconfig(opts, log)) after = core::Error::Wrap("update kubeconfig", e);
  if (!after && opts.Cluster.kubeconfigOpts.updateDefaultKubeconfig &&
      opts.Options.IsDevContainer) {
    log.V(1).Info("connecting network");
    auto host = hostName();
    if (!host) {
      after = core::Error::Wrap("get hostname", host.error());
    } else if (auto e = docker::DockerNetworkConnect(k3d::NetworkName(name), *host)) {
      after = core::Error::Wrap("connect network", e);
    } else {
      connected = *host;
    }
  } else if (!after) {
    log.V(1).Info("skipping network connect");
  }
  if (beside.joinable()) beside.join();
  if (!after && serverReady && !proxies.Failure()) serverReady();
  proxies.Wait();
  if (auto failed = proxies.Failure()) {
    // Nothing of the cluster stays: this container leaves the network first (the network cannot
    // go while it is on it), and the kubeconfig loses the entries written above.
    if (connected) {
      if (auto e = docker::DockerNetworkDisconnect(k3d::NetworkName(name), *connected)) {
        log.Error(e, "error disconnecting network");
      }
    }
    rollback(**cli, cfg.cluster, log);
    if (opts.Cluster.kubeconfigOpts.updateDefaultKubeconfig) {
      if (auto e = k3d::KubeconfigRemoveClusterFromDefault(cfg.cluster)) {
        log.Error(e, "error removing kubeconfig entries");
      }
    }
    return failed;
  }
  if (after) return after;
  log.Info("successfully created cluster", "clusterName", name);
  return {};
}

core::Error UpdateKubeconfig(const CombinedOptions& opts, const logging::Logger& log) {
  if (!opts.Cluster.kubeconfigOpts.updateDefaultKubeconfig) return {};
  log.Info("updating default kubeconfig");
  auto cli = engine();
  if (!cli) return cli.error();
  const std::string& name = opts.Options.Name;
  // Only the server is read: the proxies may still be starting, and an inspect waits for that.
  auto c = k3d::ClusterGetRoles(bg(), **cli, name, {k3d::Role::Server});
  if (!c) return c.error();
  k3d::WriteKubeconfigOptions wopts{.updateExisting = true,
                                    .updateCurrentContext = opts.Simple.switchCurrentContext,
                                    .overwriteExisting = false};
  auto path = k3d::KubeconfigGetDefaultPath();
  if (!path) return path.error();
  auto kc = k3d::KubeconfigGet(bg(), **cli, *c);
  if (!kc) return kc.error();
  if (!opts.Options.IsDevContainer) {
    log.V(1).Info("leaving node IP as-is");
  } else {
    log.V(1).Info("rewriting node IP");
    const std::string serverName = k3d::ServerNodeName(name, 0);
    auto node = std::find_if(c->nodes.begin(), c->nodes.end(),
                             [&](const k3d::Node& n) { return n.name == serverName; });
    if (node == c->nodes.end()) return core::Errorf("node {} not found", serverName);
    const std::string entry = k3d::ContextName(name);
    try {
      for (auto cl : (*kc)["clusters"]) {
        if (cl["name"] && cl["name"].as<std::string>() == entry) {
          cl["cluster"]["server"] = fmt::format("https://{}:6443", node->ip);
        }
      }
    } catch (const std::exception& e) {
      return core::Errorf("kubeconfig: {}", e.what());
    }
  }
  // Merged, not written whole: the default kubeconfig holds other clusters' entries too.
  return k3d::KubeconfigMerge(*kc, *path, wopts);
}

core::Error Delete(const DeleteOptions& opts, const logging::Logger* logp) {
  if (!logp) return core::Error::New("log cannot be nil");
  const logging::Logger& log = *logp;
  auto cli = engine();
  if (!cli) return cli.error();
  auto c = k3d::ClusterGet(bg(), **cli, opts.Name);
  if (!c) return core::Error::Wrap("cluster get", c.error());

  if (opts.IsDevContainer) {
    log.V(1).Info("disconnecting network");
    auto host = hostName();
    if (!host) return core::Error::Wrap("get hostname", host.error());
    if (auto e = docker::DockerNetworkDisconnect(k3d::NetworkName(opts.Name), *host)) {
      if (e.message().find("is not connected to network") == std::string::npos) {
        return core::Error::Wrap("disconnect network", e);
      }
      log.V(1).Info("disconnect network", "error", e);
    }
  } else {
    log.V(1).Info("skipping network disconnect");
  }

  if (auto e = k3d::ClusterDelete(bg(), **cli, *c, {.skipRegistryCheck = false})) {
    return core::Error::Wrap("cluster delete", e);
  }
  (void)k3d::KubeconfigRemoveClusterFromDefault(*c);
  auto dir = k3d::GetConfigDirOrCreate();
  if (!dir) {
    log.V(1).Info("get config dir", "error", dir.error());
  } else {
    std::string path =
        (std::filesystem::path(*dir) / fmt::format("kubeconfig-{}.yaml", opts.Name)).string();
    std::error_code ec;
    std::filesystem::remove(path, ec);
    if (ec) log.V(1).Info("remove kubeconfig", "error", ec.message(), "path", path);
  }
  log.Info("successfully deleted cluster", "clusterName", opts.Name);
  return {};
}

core::Error Start(const StartClusterOptions& opts, const logging::Logger& log) {
  log.Info("starting cluster", "clusterName", opts.Name);
  auto cli = engine();
  if (!cli) return cli.error();
  auto c = k3d::ClusterGet(bg(), **cli, opts.Name);
  if (!c) return c.error();
  std::size_t runningServers = 0;
  bool anyStopped = false;
  for (const auto& n : c->nodes) {
    if (n.role == k3d::Role::Server && n.running) ++runningServers;
    if (!n.running) anyStopped = true;
  }
  k3d::StartOpts sopts;
  sopts.waitForServer = false;
  sopts.timeout = std::chrono::milliseconds(0);
  sopts.hostAliases = k3d::HostAliasesFromLabels(*c);
  sopts.intent = "cluster-start";
  if (runningServers == 0) {
    if (auto e = k3d::ClusterStart(bg(), **cli, *c, sopts)) {
      return core::Error::Wrap("error starting cluster", e);
    }
    log.Info("cluster started", "clusterName", opts.Name);
    return {};
  }
  if (anyStopped) {
    // The server came back (the engine restarts it) but a proxy did not: without it image
    // pulls through the mirror fail, so bring the rest of the cluster back too.
    log.Info("starting stopped cluster containers", "clusterName", opts.Name);
    if (auto e = k3d::ClusterStart(bg(), **cli, *c, sopts)) {
      return core::Error::Wrap("error starting cluster", e);
    }
  }
  return {};
}

core::Error Stop(const std::string& clusterName, const logging::Logger& log) {
  log.Info("stopping cluster", "clusterName", clusterName);
  auto cli = engine();
  if (!cli) return cli.error();
  auto c = k3d::ClusterGet(bg(), **cli, clusterName);
  if (!c) return core::Errorf("cluster {} does not exist", clusterName);
  if (auto e = k3d::ClusterStop(bg(), **cli, *c)) return e;
  log.Info("cluster stopped", "clusterName", clusterName);
  return {};
}

core::Error ImportImage(const std::string& clusterName, const std::string& image,
                        const OpScope& scope, const logging::Logger* log) {
  auto cli = engine();
  if (!cli) return cli.error();
  // The nodes that take images only: the proxies may still be starting.
  auto c =
      k3d::ClusterGetRoles(scope.Ctx, **cli, clusterName, {k3d::Role::Server, k3d::Role::Agent});
  if (!c) return c.error();
  k3d::ImageImportOpts opts;
  if (log) opts.pull.log = *log;
  opts.pull.progress = scope.Progress;
  return k3d::ImageImportIntoClusterMulti(scope.Ctx, **cli, {image}, *c, opts);
}

}  // namespace cluster
