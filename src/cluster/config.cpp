#include "cluster/config.hpp"

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include "config/registries.hpp"
#include "core/bounded_read.hpp"
#include "platform/build_values.hpp"

namespace cluster {

std::string PortText(const config::Port& p) {
  const std::string proto = config::ProtocolString(p.Protocol);
  if (p.Host) return fmt::format("{}:{}:{}/{}", *p.Host, p.HostPort, p.ContainerPort, proto);
  return fmt::format("{}:{}/{}", p.HostPort, p.ContainerPort, proto);
}

// An empty local path counts as none, since it would otherwise give a mount without a source,
// ":/local-workload". isCurrentNodeOutdated later compares these texts with the container's binds,
// so changing one makes existing clusters outdated.
std::vector<std::string> NodeVolumes(const std::string& hostConfigPath,
                                     const std::optional<std::string>& workloadLocalPath) {
  std::vector<std::string> v;
  v.push_back(fmt::format("{}:{}", hostConfigPath, kContainerConfigPath));
  if (workloadLocalPath && !workloadLocalPath->empty()) {
    v.push_back(fmt::format("{}:{}", *workloadLocalPath, kLocalWorkloadMount));
  }
  v.push_back(fmt::format("{}:{}", kDataVolumeName, kDataVolumeMount));
  return v;
}

// The result is both the proxy's name and the host part of its mirror endpoint, and the outdated
// check finds the proxy by it, so these uses must stay in step. Cluster "vexa-node" and host
// "docker.io" give "k3d-vexa-node-registry-docker.io".
std::string makeRegistryContainerName(std::string_view clusterName, std::string_view host) {
  return fmt::format("k3d-{}-registry-{}", clusterName, host);
}

std::string makeRegistryImage(std::string_view image) {
  return image.empty() ? std::string(kDefaultRegistryImage) : std::string(image);
}

std::vector<std::string> makeRegistryVolumes(const ImageRegistry& reg) {
  if (reg.Volume.empty()) return {};
  return {fmt::format("{}:/var/lib/registry", reg.Volume)};
}

// The first failure ends the call, so a caller never gets a half-filled environment.
core::Result<NodeEnvironment> CurrentNodeEnvironment(const platform::HostEnv& host) {
  auto hostConfig = config::GetHostConfigPath(host);
  if (!hostConfig) {
    return core::Fail(core::Error::Wrap("failed to retrieve config directory", hostConfig.error()));
  }
  auto registries = config::MakeImageRegistries(host);
  if (!registries) return core::Fail(core::Error::Wrap("image registries", registries.error()));
  return NodeEnvironment{
      .hostConfigPath = *hostConfig,
      .backendUrl =
          config::getEnvValueOrDefault(host, platform::Environment(), "VEXA_NODE_BACKEND_URL",
                                       std::string(platform::DefaultBackendUrl())),
      .registries = std::move(*registries),
  };
}

core::Result<NodeEnvironment> CurrentNodeEnvironment() {
  return CurrentNodeEnvironment(platform::ProcessHost());
}

CreateOptions MakeCreateOptions(const std::string& cfgPath, const config::StartOptions& opts,
                                const std::vector<config::NetworkRequirements>& requirements,
                                const NodeEnvironment& env, const logging::Logger& log) {
  CreateOptions co;
  co.Name = std::string(kNodeClusterName);
  co.CfgPath = cfgPath;
  co.Env = {fmt::format("{}={}", "NODE_SERVER_URL", env.backendUrl)};
  // Duplicates are kept: two workloads asking for the same port yield two entries.
  for (const auto& req : requirements) {
    for (const auto& p : req.Ports) co.Ports.push_back(PortText(p));
  }
  co.Volumes = NodeVolumes(env.hostConfigPath, opts.WorkloadLocalPath);
  log.Info("creating cluster", "clusterName", co.Name, "cfgPath", cfgPath, "ports", co.Ports,
           "volumes", co.Volumes, "env", co.Env);
  co.K3dImage = std::string(platform::K3sClusterImage());
  co.ImageRegistryImage = opts.ImageRegistryImage;
  co.Registries = env.registries;
  co.UseProxies = !opts.DisableProxies;
  co.IsDevContainer = opts.IsDevContainer;
  co.NoRollback = opts.NoRollback;
  return co;
}

core::Result<CombinedOptions> createClusterCombinedOptions(
    const std::string& cfgPath, const config::StartOptions& opts,
    const std::vector<config::NetworkRequirements>& requirements, const NodeEnvironment& env,
    const logging::Logger& log, const OpScope& scope, const std::vector<std::string>& alsoPull) {
  return CreateCombinedOptions(MakeCreateOptions(cfgPath, opts, requirements, env, log), &log,
                               scope, alsoPull);
}

core::Result<CombinedOptions> createClusterCombinedOptions(
    const std::string& cfgPath, const config::StartOptions& opts,
    const std::vector<config::NetworkRequirements>& requirements, const logging::Logger& log,
    const OpScope& scope, const std::vector<std::string>& alsoPull) {
  auto env = CurrentNodeEnvironment();
  if (!env) return core::Fail(env.error());
  return createClusterCombinedOptions(cfgPath, opts, requirements, *env, log, scope, alsoPull);
}

namespace {

// Empty fields are left out, not written as empty strings, so a registry without credentials
// yields an empty map.
YAML::Node authNode(const RegistryAuthConfig& a) {
  YAML::Node n(YAML::NodeType::Map);
  if (!a.Username.empty()) n["username"] = a.Username;
  if (!a.Password.empty()) n["password"] = a.Password;
  if (!a.Auth.empty()) n["auth"] = a.Auth;
  if (!a.IdentityToken.empty()) n["identity_token"] = a.IdentityToken;
  return n;
}

// Adds the mirrors, the credentials and the proxy records of the registries to cfg.
core::Error addRegistries(const CreateOptions& opts, k3d::ClusterConfig& cfg,
                          std::vector<k3d::Registry>& proxies, const logging::Logger& log) {
  // yaml-cpp reports bad node access by throwing, so the whole edit sits in one try block. On
  // failure cfg keeps its old registry text, because the new text is stored last, but proxies may
  // already hold some records; the caller drops both.
  try {
    YAML::Node root;
    bool touched = false;
    if (!cfg.createOpts.registriesYaml.empty()) {
      auto loaded = core::ReadYaml(cfg.createOpts.registriesYaml);
      if (!loaded) return core::Error::Wrap("registries configuration", loaded.error());
      root = *loaded;
    }
    // A missing text and one that holds only null both end up as an empty map, since the keys
    // below are set on root.
    if (!root.IsDefined() || root.IsNull()) root = YAML::Node(YAML::NodeType::Map);
    for (const auto& [host, reg] : opts.Registries) {
      // Without proxies, a registry that needs no credentials is left to whatever the file says
      // about it.
      if (!reg.RequiresAuth() && !opts.UseProxies) continue;
      touched = true;
      log.Info("adding registry config", "url", host);
      if (!root["mirrors"]) root["mirrors"] = YAML::Node(YAML::NodeType::Map);
      if (!root["configs"]) root["configs"] = YAML::Node(YAML::NodeType::Map);
      // yaml-cpp nodes are handles to shared data, so writing through these two changes root
      // itself.
      YAML::Node mirrors = root["mirrors"];
      YAML::Node configs = root["configs"];
      if (mirrors[host]) log.Info("overwriting mirror config", "url", host);
      const std::string proxyName = makeRegistryContainerName(opts.Name, host);
      std::string endpoint;
      if (!opts.UseProxies) {
        endpoint = host;
      } else if (!reg.RemoteAddress.empty()) {
        endpoint = reg.RemoteAddress;
      } else {
        endpoint = fmt::format("http://{}:{}", proxyName, kRegistryPort);
      }
      // A fresh map replaces the file's whole mirror entry for this host, so this endpoint is the
      // only one left.
      YAML::Node mirror(YAML::NodeType::Map);
      mirror["endpoint"].push_back(endpoint);
      mirrors[host] = mirror;

      // Where no local proxy is run the node itself signs in, so the credentials go into its
      // configuration. Otherwise they go into the proxy record below and are not added to the
      // node's registry text.
      if (!opts.UseProxies || !reg.RemoteAddress.empty()) {
        if (configs[host]) log.Info("overwriting registry configuration", "url", host);
        YAML::Node c(YAML::NodeType::Map);
        c["auth"] = authNode(reg.AuthConfig);
        configs[host] = c;
        continue;
      }
      k3d::Registry proxy;
      proxy.name = proxyName;
      proxy.host = host;
      proxy.image = makeRegistryImage(opts.ImageRegistryImage);
      proxy.cluster = opts.Name;
      proxy.remoteUrl = reg.RemoteURL;
      proxy.username = reg.AuthConfig.Username;
      proxy.password = reg.AuthConfig.Password;
      proxy.volumes = makeRegistryVolumes(reg);
      // Reachable from this machine only, on a port the engine picks.
      proxy.ports = {k3d::PortMapping{"127.0.0.1", "", std::to_string(kRegistryPort), "tcp"}};
      proxies.push_back(std::move(proxy));
    }
    // Emitting loses the comments of the file's YAML, so the text is rewritten only when a
    // registry was added.
    if (touched) {
      YAML::Emitter out;
      out << root;
      cfg.createOpts.registriesYaml = std::string(out.c_str()) + "\n";
    }
  } catch (const std::exception& e) {
    return core::Errorf("registries configuration: {}", e.what());
  }
  return {};
}

}  // namespace

core::Result<CombinedOptions> BuildCombinedOptions(const CreateOptions& opts,
                                                   const logging::Logger& log) {
  auto read = k3d::ReadSimpleConfig(opts.CfgPath);
  if (!read) return core::Fail(read.error());
  CombinedOptions out;
  out.Options = opts;
  // Copied before the overrides: isCurrentNodeOutdated reads the file's own UDP ports from it to
  // tell them from the workloads' ports.
  out.Original = *read;
  k3d::SimpleConfig& s = *read;
  // The entries are appended to the file's own and replace none. Ports go to the first server
  // alone, as a host port can be published by one container only.
  for (const auto& e : opts.Env) s.env.push_back({e, {"all"}});
  for (const auto& p : opts.Ports) s.ports.push_back({p, {"servers:0:direct"}});
  for (const auto& v : opts.Volumes) s.volumes.push_back({v, {"all"}});
  s.name = opts.Name;
  if (!opts.K3dImage.empty()) s.image = opts.K3dImage;
  // Rollback can only be switched off here; a false NoRollback leaves the file's choice.
  if (opts.NoRollback) s.disableRollback = true;

  auto cfg = k3d::TransformSimpleToClusterConfig(s);
  if (!cfg) return core::Fail(cfg.error());
  // Must follow the transformation, because it extends the registry text of the derived
  // configuration.
  if (auto e = addRegistries(opts, *cfg, out.Registries, log)) return core::Fail(e);
  // The kubeconfig is merged once the server answers, so asking for the merge forces the wait even
  // if the file turned it off.
  if (cfg->kubeconfigOpts.updateDefaultKubeconfig) cfg->createOpts.waitForServer = true;
  // s refers to the content of read, so read must not be used after this move.
  out.Simple = std::move(s);
  out.Cluster = std::move(*cfg);
  return out;
}

core::Result<CombinedOptions> CreateCombinedOptions(const CreateOptions& opts,
                                                    const logging::Logger* log,
                                                    const OpScope& scope,
                                                    const std::vector<std::string>& alsoPull) {
  if (!log) return core::Fail(core::Error::New("log cannot be nil"));
  auto out = BuildCombinedOptions(opts, *log);
  if (!out) return out;
  auto cli = docker::Client::FromEnv();
  if (!cli) return core::Fail(cli.error());
  if (auto e = k3d::ValidateClusterConfig(scope.Ctx, **cli, out->Cluster,
                                          k3d::PullOpts{.log = *log, .progress = scope.Progress},
                                          alsoPull)) {
    return core::Fail(e);
  }
  return out;
}

}  // namespace cluster
