/*
 * Changes a node's settings by reading the stored configuration, calling the backend with an API
 * key and, for a new key or an import, writing the configuration back. The Settings methods reach
 * everything outside through env_, whose empty members are filled at construction. The free
 * functions at the end forward to one Settings object shared by the process. Checks that need no
 * network come first, and SaveConfig comes last, so a failed backend call leaves the stored
 * configuration as it was.
 */
#include "node/settings.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "config/build_constants.hpp"
#include "kube/operator_resources.hpp"
#include "node/node_start.hpp"
#include "platform/build_values.hpp"

namespace node {

namespace {

// Fills each empty member, so that the methods can call them without testing first. A caller may
// replace just one, say GetConfig, and keep the process's own for the rest. ClientOptions passes
// through unchanged.
SettingsEnv withDefaults(SettingsEnv env) {
  if (!env.GetConfig) env.GetConfig = [] { return config::GetConfig(); };
  if (!env.SaveConfig) env.SaveConfig = [](const NodeConfig& c) { return config::SaveConfig(c); };
  if (!env.BackendUrl) env.BackendUrl = BackendUrlFromEnv;
  if (env.Version.empty()) env.Version = std::string(platform::Version());
  if (!env.ClusterExists) env.ClusterExists = [] { return LocalClusterExists(); };
  if (!env.NewDynamicClient) env.NewDynamicClient = [] { return kube::NewDynamicClient(); };
  return env;
}

// Of the start options only disableProxies is sent to the backend. An option that should be kept
// there as well has to be copied here.
backend::PersistedStartOptions persisted(const StartOptions& o) {
  backend::PersistedStartOptions p;
  p.disableProxies = o.DisableProxies;
  return p;
}

}  // namespace

Settings::Settings(SettingsEnv env) : env_(withDefaults(std::move(env))) {}

// A new client is built for each call, so BackendUrl is evaluated each time and SetApiKey can use
// a key that is not stored yet.
backend::NodeApiClient Settings::client(const std::string& apiKey) const {
  return backend::NodeApiClient(env_.BackendUrl(), apiKey, env_.Version, env_.ClientOptions);
}

core::Error Settings::SetApiKey(const std::string& apiKey, const logging::Logger& log) {
  auto cfg = env_.GetConfig();
  if (!cfg) return cfg.error();
  // The new key, not the stored one: the backend learns which account this node belongs to.
  if (auto err = client(apiKey).AssociateNodeIdToApiKey(cfg->NodeId)) {
    return core::Error::Wrap("associate node id to api-key", err);
  }
  // Only the copy in memory changes here. It must happen before setVexaNodeResourceConfig, which
  // takes the key from cfg.
  cfg->ApiKey = apiKey;
  if (auto err = client(apiKey).UpdateNodeMetadata(MetaDataPayload(*cfg, env_.Version))) {
    return core::Error::Wrap("failed to send metadata", err);
  }
  // A failure here does not stop the save below: the backend has already accepted the key, and the
  // cluster may simply be unreachable.
  if (auto err = setVexaNodeResourceConfig(*cfg)) {
    log.Error(err, "setting vexa node resource config");
  }
  // Any earlier return keeps the old key on disk, even when the backend has already associated the
  // node with the new one. Calling again with the same key repeats all the steps.
  return env_.SaveConfig(*cfg);
}

// Runs list, compare and update against the cluster. Success is also returned when there was
// nothing to change, so an empty error does not prove that a resource was written.
core::Error Settings::setVexaNodeResourceConfig(const NodeConfig& cfg) const {
  auto exists = env_.ClusterExists();
  if (!exists) return exists.error();
  if (!*exists) return {};
  auto dyn = env_.NewDynamicClient();
  if (!dyn) return dyn.error();
  const auto resources =
      dyn->Resource(config::VexaNodeGvr).Namespace(std::string(kube::UserNamespace));
  auto list = resources.List();
  // A cluster without the operator's resource definition (or not yet answering) has nothing
  // to update; the next start writes the key into the resource anyway.
  if (!list) return {};
  const kube::Object* items = kube::Nested(*list, {"items"});
  if (!items || !items->is_array() || items->empty()) return {};
  // With several resources there is no telling which one belongs to this node, so none is touched.
  if (items->size() > 1) return core::Error::New("multiple node resources found");
  // The whole listed object is copied and later sent back, so its other fields keep their values.
  // conf points into this copy, which therefore must not be reassigned before Update.
  kube::Object obj = (*items)[0];
  kube::Object* conf = nullptr;
  if (auto spec = obj.find("spec"); spec != obj.end() && spec->is_object()) {
    if (auto c = spec->find("config"); c != spec->end() && c->is_object()) conf = &*c;
  }
  if (!conf) return core::Error::New("unable to get resource config");
  // A missing or non-text value counts as different and is then overwritten, instead of raising a
  // type error in get.
  auto textEquals = [conf](const char* key, const std::string& want) {
    auto it = conf->find(key);
    return it != conf->end() && it->is_string() && it->get<std::string>() == want;
  };
  // Skipping the write when both values match spares the cluster an update that changes nothing.
  if (textEquals("nodeId", cfg.NodeId) && textEquals("apiKey", cfg.ApiKey)) return {};
  (*conf)["nodeId"] = cfg.NodeId;
  (*conf)["apiKey"] = cfg.ApiKey;
  if (auto updated = resources.Update(obj); !updated) {
    return core::Error::WithCause("unable to update running node's nodeId or apiKey",
                                  updated.error());
  }
  return {};
}

// The name goes only to the backend and is not checked, so an empty one is sent as it is. The
// local configuration stays unchanged.
core::Error Settings::Rename(const std::string& name) {
  auto cfg = env_.GetConfig();
  if (!cfg) return cfg.error();
  if (cfg->ApiKey.empty()) return config::ErrApiKeyNeeded;
  backend::NodeMetadataPayload payload;
  payload.nodeId = cfg->NodeId;
  payload.customName = name;
  payload.os = std::string(platform::OsName());
  payload.arch = std::string(platform::ArchName());
  payload.version = NumericVersion(env_.Version);
  return client(cfg->ApiKey).UpdateNodeMetadata(payload);
}

// The state is checked before the configuration is read, so a misspelt one costs no request. The
// comparison is exact: "run" does not match "RUN".
core::Result<RunStateChange> Settings::SetDesiredRunState(
    const std::string& desiredState, const std::optional<std::string>& conditionalState) {
  const auto& states = RunStates;
  if (std::find(states.begin(), states.end(), desiredState) == states.end()) {
    std::string list;
    // The blank goes before every state but the first: RUN and STOP give "[RUN STOP]" in the
    // message.
    for (const auto& s : states) list += (list.empty() ? "" : " ") + s;
    return core::Fail(core::Errorf("state must be one of: [{}]", list));
  }
  auto cfg = env_.GetConfig();
  if (!cfg) return core::Fail(cfg.error());
  if (cfg->ApiKey.empty()) return core::Fail(config::ErrApiKeyNeeded);
  backend::RunStateRequest req;
  req.runState = desiredState;
  // An absent condition and an empty one look the same to the backend.
  req.runStateCondition = conditionalState.value_or("");
  auto answer = client(cfg->ApiKey).SetRunState(cfg->NodeId, req);
  if (!answer) return core::Fail(answer.error());
  return RunStateChange{answer->oldRunState, answer->newRunState};
}

core::Error Settings::SetPersistedStartOptions(const StartOptions* options) {
  auto cfg = env_.GetConfig();
  if (!cfg) return core::Error::Wrap("failed to retrieve config", cfg.error());
  return setPersistedStartOptions(&*cfg, options);
}

core::Error Settings::setPersistedStartOptions(const NodeConfig* cfg,
                                               const StartOptions* options) const {
  // Both pointers are tested before the first dereference, since this method can also be called
  // directly.
  if (!cfg) return core::Error::New("cfg cannot be nil");
  if (!options) return core::Error::New("startOptions cannot be nil");
  if (cfg->ApiKey.empty()) return config::ErrApiKeyNeeded;
  return client(cfg->ApiKey).SetStartOptions(cfg->NodeId, persisted(*options));
}

core::Error Settings::ImportStartOptionsToNodeBackend(const logging::Logger& log) {
  auto cfg = env_.GetConfig();
  if (!cfg) return core::Error::Wrap("start option import", cfg.error());
  if (cfg->ApiKey.empty()) return config::ErrApiKeyNeeded;
  // Nothing to import and already imported both count as success. The key test comes before this,
  // so a node without a key gets an error even when there is nothing to import.
  if (!cfg->LastStartOptions || cfg->StartOptionsImported) return {};
  if (auto err = setPersistedStartOptions(&*cfg, &*cfg->LastStartOptions)) {
    return core::Error::Wrap("start option import", err);
  }
  nlohmann::ordered_json sent;
  // The cast picks the persisted base part, so the log line leaves out the options that belong
  // only to the derived type.
  config::to_json(sent, static_cast<const config::PersistedStartOptions&>(*cfg->LastStartOptions));
  log.Info("start options migrated", "startOptions", sent);
  // Set only after the backend has taken the options. If the save fails, the flag on disk stays
  // unset and the next call sends them again.
  cfg->StartOptionsImported = true;
  if (auto err = env_.SaveConfig(*cfg)) return core::Error::Wrap("start option import", err);
  log.Info("saved start option import flag");
  return {};
}

namespace {
// Built on first use, so the defaults are filled in then and not during static initialisation. C++
// makes this first construction safe between threads.
Settings& processSettings() {
  static Settings settings;
  return settings;
}
}  // namespace

core::Error SetApiKey(const std::string& apiKey, const logging::Logger& log) {
  return processSettings().SetApiKey(apiKey, log);
}
core::Error Rename(const std::string& name) { return processSettings().Rename(name); }
core::Result<RunStateChange> SetDesiredRunState(
    const std::string& desiredState, const std::optional<std::string>& conditionalState) {
  return processSettings().SetDesiredRunState(desiredState, conditionalState);
}
core::Error SetPersistedStartOptions(const StartOptions* options) {
  return processSettings().SetPersistedStartOptions(options);
}
core::Error ImportStartOptionsToNodeBackend(const logging::Logger& log) {
  return processSettings().ImportStartOptionsToNodeBackend(log);
}

core::Error BootstrapConfig(SettingsOperations& settings, const logging::Logger& log) {
  const char* old = std::getenv("PATH");
  // Appended at the end, so folders already listed win: "/usr/bin:/bin" becomes
  // "/usr/bin:/bin:/usr/local/bin". A second call would append it again.
  const std::string path = std::string(old ? old : "") + ":/usr/local/bin";
  // setenv copies the text, so path may go out of scope. It changes the environment of the whole
  // process and should run before other threads read it.
  if (::setenv("PATH", path.c_str(), 1) != 0) {
    return core::Error::Wrap("failed to set PATH", core::Error::New(std::strerror(errno)));
  }
  // A node without a key fails here on every start: a detail, not an error.
  if (auto err = settings.ImportStartOptionsToNodeBackend(log)) {
    log.V(1).Info("failed to import start options", "error", err);
  }
  return {};
}

core::Error BootstrapConfig(const logging::Logger& log) {
  return BootstrapConfig(processSettings(), log);
}

}  // namespace node
