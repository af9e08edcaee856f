#include "kube/workload_ops.hpp"

#include <iostream>

#include "backend/client.hpp"
#include "core/json.hpp"
#include "core/strings.hpp"
#include "kube/client.hpp"
#include "kube/operator_resources.hpp"
#include "kube/rfc3339.hpp"
#include "platform/build_values.hpp"

namespace kube {

core::Result<WorkloadOperations> WorkloadOperations::New(WorkloadOperationsOptions o) {
  if (!o.clusters) return core::Fail(core::Error::New("clusters is required"));
  if (!o.sendMetaData) return core::Fail(core::Error::New("sendMetaData is required"));
  if (!o.readConfig) o.readConfig = [] { return config::GetConfig(); };
  if (o.backendUrl.empty())
    o.backendUrl =
        config::getEnvValueOrDefault("VEXA_NODE_BACKEND_URL", platform::DefaultBackendUrl());
  if (o.version.empty()) o.version = std::string(platform::Version());
  if (o.arch.empty()) o.arch = std::string(platform::ArchName());
  if (!o.out) o.out = &std::cout;
  return WorkloadOperations(std::move(o));
}

void WorkloadOperations::say(std::string_view line) const {
  *o_.out << line << "\n";
  // Flushing makes the line visible at once even when the stream is buffered.
  o_.out->flush();
  o_.log.Info(line);
}

core::Error WorkloadOperations::AddWorkload(std::string_view workloadName,
                                            const std::map<std::string, std::string>& metadata,
                                            std::string_view channel,
                                            const logging::Logger& log) const {
  auto cfg = o_.readConfig();
  if (!cfg) return core::Error::Wrap("opening config", cfg.error());
  if (cfg->ApiKey.empty()) return config::ErrApiKeyNeeded;
  backend::NodeApiClient api(o_.backendUrl, cfg->ApiKey, o_.version);
  auto desc = api.GetWorkloadDescription(workloadName, o_.version, channel);
  if (!desc) return core::Error::Wrap("retrieving workload description", desc.error());
  const auto& archs = desc->supportedArchitectures;
  if (!archs.empty() && std::find(archs.begin(), archs.end(), o_.arch) == archs.end())
    return core::Errorf(
        "unable to enable workload {} - cpu architecture {} is not in the supported set [{}]",
        workloadName, o_.arch, core::Join(archs, ", "));
  if (auto err = o_.sendMetaData(*cfg)) return core::Error::Wrap("setting metadata", err);
  if (auto err = api.AddWorkload(cfg->NodeId, workloadName, metadata, o_.version, channel))
    return core::Error::Wrap("saving config remotely", err);
  if (auto err = TriggerWorkloadUpdate()) log.Error(err, "triggering workload update");
  return {};
}

// Needs only the node id and the key, so it can remove a workload without fetching its
// description. The order is the same as for adding: backend first, then the nudge to the cluster.
core::Error WorkloadOperations::RemoveWorkload(std::string_view workloadName,
                                               const logging::Logger& log) const {
  auto cfg = o_.readConfig();
  // The causes' texts only: these two are not meant to be unwrapped.
  if (!cfg) return core::Errorf("opening config: {}", cfg.error().message());
  if (cfg->ApiKey.empty()) return config::ErrApiKeyNeeded;
  backend::NodeApiClient api(o_.backendUrl, cfg->ApiKey, o_.version);
  if (auto err = api.RemoveWorkload(cfg->NodeId, workloadName))
    return core::Errorf("removing workload remotely: {}", err.message());
  if (auto err = TriggerWorkloadUpdate()) log.Error(err, "triggering workload update");
  return {};
}

core::Error WorkloadOperations::TriggerWorkloadUpdate() const {
  auto exists = o_.clusters->Exists(NodeClusterName);
  if (!exists) return exists.error();
  if (!*exists) return {};
  auto dyn = NewDynamicClient();
  if (!dyn) return core::Errorf("unable to create client:{}", dyn.error().message());
  auto updaters = dyn->Resource(config::WorkloadUpdaterGvr).Namespace(std::string(UserNamespace));
  auto list = updaters.List();
  if (!list) {
    // The operator may not have made its updater yet; it reads the configuration when it does.
    o_.log.V(1).Info("list workload updaters", "error", list.error());
    return {};
  }
  const Object* items = Nested(*list, {"items"});
  if (!items || !items->is_array() || items->empty()) return {};
  if (items->size() > 1) return core::Error::New("multiple workload updater resources found");
  Object updater = (*items)[0];
  if (!updater.is_object())
    return core::Errorf("workload updater is of the type {}, expected an object",
                        updater.type_name());
  if (!updater.contains("apiVersion"))
    updater["apiVersion"] =
        std::string(config::NodeApiGroup) + "/" + std::string(config::NodeApiVersion);
  if (!updater.contains("kind")) {
    // A list's kind that is not text names no kind for its items.
    std::string listKind = core::JsonStringOr(*list, "kind");
    if (core::EndsWith(listKind, "List")) updater["kind"] = listKind.substr(0, listKind.size() - 4);
  }
  std::string now = FormatRfc3339NanoLocal(
      std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()));
  if (updater.contains("spec") && !updater["spec"].is_null() && !updater["spec"].is_object())
    return core::Error::Wrap("unable to update workload updater spec",
                             core::Errorf("value cannot be set because .spec is of the type {}",
                                          updater["spec"].type_name()));
  updater["spec"]["updateTriggeredAt"] = now;
  auto updated = updaters.Update(updater);
  if (!updated) return core::Error::WithCause("unable to update workload updater", updated.error());
  return {};
}

// A missing cluster or workload is told to the user through say and returned as success; only real
// failures to reach or change the object are errors.
core::Error WorkloadOperations::RestartWorkload(std::string_view workloadName) const {
  auto exists = o_.clusters->Exists(NodeClusterName);
  if (!exists) return exists.error();
  if (!*exists) {
    say("node is not running");
    return {};
  }
  auto dyn = NewDynamicClient();
  if (!dyn) return core::Error::Wrap("error creating kubernetes client", dyn.error());
  auto workloads = dyn->Resource(config::WorkloadGvr).Namespace(std::string(UserNamespace));
  auto obj = workloads.Get(workloadName);
  if (!obj) {
    if (IsNotFound(obj.error())) {
      say("workload is not running");
      return {};
    }
    return core::Error::Wrap("unable to get resource", obj.error());
  }
  const Object* finalizers = Nested(*obj, {"metadata", "finalizers"});
  // Kubernetes keeps a deleted object until its finalizer list is empty. Our entry is taken out
  // before the delete so that the delete does not wait on it; other parties' entries stay and are
  // still honoured.
  if (finalizers && finalizers->is_array() && !finalizers->empty()) {
    std::string ours = WorkloadFinalizer();
    // Built apart because finalizers is read from the same object that is assigned to afterwards.
    // A list of "a", ours, "b" becomes "a", "b".
    Object keep = Object::array();
    for (const auto& f : *finalizers)
      if (!(f.is_string() && f.get<std::string>() == ours)) keep.push_back(f);
    (*obj)["metadata"]["finalizers"] = keep;
    auto updated = workloads.Update(*obj);
    if (!updated) return core::Error::Wrap("unable to update workload", updated.error());
  }
  if (auto err = workloads.Delete(workloadName))
    return core::Error::Wrap("unable to delete workload", err);
  say("workload is restarting");
  return {};
}

}  // namespace kube
