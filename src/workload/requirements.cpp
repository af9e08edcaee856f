#include "workload/requirements.hpp"

#include <set>

#include <fmt/format.h>

#include "config/build_constants.hpp"
#include "core/strings.hpp"
#include "platform/build_values.hpp"

namespace workload {
namespace {

using json = nlohmann::json;

const json* findKey(const json& obj, std::string_view key) {
  if (auto it = obj.find(std::string(key)); it != obj.end()) return &*it;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (core::EqualFold(it.key(), key)) return &*it;
  }
  return nullptr;
}

}  // namespace

std::string PortAnnotationKey() { return std::string(config::NodeApiGroup) + "/clusterPorts"; }

std::vector<config::NetworkRequirements> ToConfigRequirements(
    const std::vector<NetworkRequirements>& requirements) {
  std::vector<config::NetworkRequirements> out;
  for (const auto& r : requirements) {
    config::NetworkRequirements c{r.WorkloadName, r.Version, {}};
    for (const auto& p : r.Ports) {
      c.Ports.push_back(config::Port{p.Host, p.HostPort, p.ContainerPort,
                                     static_cast<config::Protocol>(static_cast<int>(p.Protocol))});
    }
    out.push_back(std::move(c));
  }
  return out;
}

std::vector<NetworkRequirements> FromConfigRequirements(
    const std::vector<config::NetworkRequirements>& requirements) {
  std::vector<NetworkRequirements> out;
  for (const auto& c : requirements) {
    NetworkRequirements r{c.WorkloadName, c.Version, {}};
    for (const auto& p : c.Ports) {
      r.Ports.push_back(Port{p.Host, p.HostPort, p.ContainerPort,
                             static_cast<PortProtocol>(static_cast<int>(p.Protocol))});
    }
    out.push_back(std::move(r));
  }
  return out;
}

core::Result<std::vector<NetworkRequirements>> GetNetworkRequirements(
    const core::Context& ctx, const config::NodeConfig* cfg, const std::string& localWorkloadPath,
    const logging::Logger& log, const ClientConfigFetcher& fetch,
    const TemplateDownloader& download) {
  if (!cfg) return core::Fail(core::Error::New("nil cfg"));
  RequirementsConfig rc{cfg->ApiKey, cfg->NodeId, FromConfigRequirements(cfg->StartNetworkRequirements)};
  RequirementsSources sources;
  sources.FetchClientConfig = fetch;
  sources.Download = download;
  sources.BackendUrl = config::getEnvValueOrDefault("VEXA_NODE_BACKEND_URL",
                                                    platform::DefaultBackendUrl());
  sources.NodeVersion = std::string(platform::Version());
  return GetNetworkRequirements(ctx, &rc, localWorkloadPath, log, sources);
}

core::Result<NetworkRequirements> NetworkRequirementsFromJson(const json& j) {
  if (!j.is_object()) {
    return core::Fail(core::Errorf("network requirements must be a JSON object, not {}", j.type_name()));
  }
  NetworkRequirements r;
  for (auto [key, field] : {std::pair{"workloadName", &r.WorkloadName}, std::pair{"version", &r.Version}}) {
    const json* v = findKey(j, key);
    if (!v || v->is_null()) continue;
    if (!v->is_string()) return core::Fail(core::Errorf("network requirements {} must be a string", key));
    *field = v->get<std::string>();
  }
  if (const json* p = findKey(j, "ports")) {
    auto ports = PortsFromJson(*p);
    if (!ports) return core::Fail(ports.error());
    r.Ports = std::move(*ports);
  }
  return r;
}

void from_json(const json& j, NetworkRequirements& r) {
  auto v = NetworkRequirementsFromJson(j);
  if (!v) throw json::other_error::create(501, v.error().message(), &j);
  r = std::move(*v);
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
  std::vector<Port> derived;
  for (const auto& w : workloads) {
    std::string name = w->GetName();
    if (name == "ping") continue;
    std::string version = w->GetVersion();
    auto stored = std::find_if(
        cfg->StartNetworkRequirements.begin(), cfg->StartNetworkRequirements.end(),
        [&](const NetworkRequirements& r) { return r.WorkloadName == name; });
    if (stored != cfg->StartNetworkRequirements.end() && stored->Version == version) {
      out.push_back(*stored);
      continue;
    }
    auto text = GetManifestTemplate(ctx, *w, sources.Download);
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
    std::string key = fmt::format("{}:{}", String(p.Protocol), p.HostPort);
    if (!seen.insert(key).second) {
      return core::Fail(core::Errorf("duplicate workload host port {}", key));
    }
  }
  return out;
}

std::map<std::string, Port> MakePortMap(const std::vector<NetworkRequirements>& requirements) {
  std::map<std::string, Port> out;
  for (const auto& r : requirements) {
    for (const auto& p : r.Ports) out[p.String()] = p;
  }
  return out;
}

bool EqualPorts(const std::vector<NetworkRequirements>& lhs,
                const std::vector<NetworkRequirements>& rhs) {
  return MakePortMap(lhs) == MakePortMap(rhs);
}

}  // namespace workload
