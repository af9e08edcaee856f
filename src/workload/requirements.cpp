#include "workload/requirements.hpp"

#include <fmt/format.h>

#include <set>

#include "config/build_constants.hpp"
#include "core/strings.hpp"
#include "platform/build_values.hpp"

namespace workload {
std::string PortAnnotationKey() { return std::string(config::NodeApiGroup) + "/clusterPorts"; }

core::Result<std::vector<NetworkRequirements>> GetNetworkRequirements(
    const core::Context& ctx, const config::NodeConfig* cfg, const std::string& localWorkloadPath,
    const logging::Logger& log, const ClientConfigFetcher& fetch,
    const TemplateDownloader& download) {
  if (!cfg) return core::Fail(core::Error::New("nil cfg"));
  RequirementsConfig rc{cfg->ApiKey, cfg->NodeId, cfg->StartNetworkRequirements};
  RequirementsSources sources;
  sources.FetchClientConfig = fetch;
  sources.Download = download;
  sources.BackendUrl =
      config::getEnvValueOrDefault("VEXA_NODE_BACKEND_URL", platform::DefaultBackendUrl());
  sources.NodeVersion = std::string(platform::Version());
  return GetNetworkRequirements(ctx, &rc, localWorkloadPath, log, sources);
}

core::Result<std::vector<NetworkRequirements>> GetNetworkRequirements(
    const core::Context& ctx, const RequirementsConfig* cfg, const std::string& localWorkloadPath,
    const logging::Logger& log, const RequirementsSources& sources) {
  if (!cfg) return core::Fail(core::Error::New("nil cfg"));

  auto local = GetWorkloadsLocal(localWorkloadPath, log);
  if (local.Err) log.V(1).Info("get workloads local", "error", local.Err);

  auto remote = GetWorkloadsRemote(ctx, cfg->ApiKey, sources.BackendUrl, sources.NodeVersion,
                                   cfg->NodeId, log, sources.FetchClientConfig);
  if (!remote) return core::Fail(core::Error::Wrap("get workloads remote", remote.error()));

  auto workloads = CombineWorkloads(local.Workloads, *remote, log);
  const Scheme scheme = Scheme::BuiltIn();
  const DataPathFunc noDataPath = [](const std::string&) -> core::Result<std::string> {
    return std::string();
  };
  const std::string annotationKey = PortAnnotationKey();

  std::vector<NetworkRequirements> out;
  std::vector<config::Port> derived;
  for (const auto& w : workloads) {
    std::string name = w->GetName();
    if (name == "ping") continue;
    std::string version = w->GetVersion();
    auto stored =
        std::find_if(cfg->StartNetworkRequirements.begin(), cfg->StartNetworkRequirements.end(),
                     [&](const NetworkRequirements& r) { return r.WorkloadName == name; });
    if (stored != cfg->StartNetworkRequirements.end() && stored->Version == version) {
      out.push_back(*stored);
      continue;
    }
    auto text = GetManifestTemplate(ctx, *w, localWorkloadPath, sources.Download);
    if (!text) return core::Fail(core::Error::Wrap("get manifest template", text.error()));
    auto objects = GetManifestObjects(w.get(), *text, noDataPath, &scheme, log);
    if (!objects) return core::Fail(core::Error::Wrap("get manifest objects", objects.error()));
    NetworkRequirements req{name, version, {}};
    for (const auto& obj : *objects) {
      auto ports = getPorts(&obj, annotationKey);
      if (!ports) return core::Fail(core::Error::Wrap("get required ports", ports.error()));
      req.Ports.insert(req.Ports.end(), ports->begin(), ports->end());
    }
    derived.insert(derived.end(), req.Ports.begin(), req.Ports.end());
    out.push_back(std::move(req));
  }

  // The host port of each protocol can be published once; host address and container port do
  // not matter. Reused records are not checked again.
  std::set<std::string> seen;
  for (const auto& p : derived) {
    std::string key = fmt::format("{}:{}", config::ProtocolString(p.Protocol), p.HostPort);
    if (!seen.insert(key).second) {
      return core::Fail(core::Errorf("duplicate workload host port {}", key));
    }
  }
  return out;
}

std::map<std::string, config::Port> MakePortMap(
    const std::vector<NetworkRequirements>& requirements) {
  std::map<std::string, config::Port> out;
  for (const auto& r : requirements) {
    for (const auto& p : r.Ports) out[p.String()] = p;
  }
  return out;
}

// Order, repeats and the owning workload do not count: a port that moves from one workload to
// another still compares equal.
bool EqualPorts(const std::vector<NetworkRequirements>& lhs,
                const std::vector<NetworkRequirements>& rhs) {
  return MakePortMap(lhs) == MakePortMap(rhs);
}

}  // namespace workload
