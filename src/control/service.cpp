#include "control/service.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include "control/node_ops.hpp"
#include "control/workloads.hpp"
#include "core/strings.hpp"
#include "node/control_state.hpp"
#include "platform/build_values.hpp"

namespace control {

namespace {

// A text argument; absent gives nothing, another type fails.
core::Result<std::optional<std::string>> textArg(const Json& args, const char* key) {
  auto it = args.find(key);
  // A JSON null counts as absent, so {"channel": null} and {} give the same empty optional. An
  // empty string is still a present value, and the text is not trimmed here.
  if (it == args.end() || it->is_null()) return std::optional<std::string>();
  if (!it->is_string()) return core::Fail(core::Errorf("argument \"{}\" must be a text", key));
  return std::optional<std::string>(it->get<std::string>());
}

// Adds two rules to textArg: blank text is refused like a missing argument, and the result is
// trimmed, so "  abc " comes back as "abc".
core::Result<std::string> requiredText(const Json& args, const char* key) {
  auto v = textArg(args, key);
  if (!v) return core::Fail(v.error());
  if (!*v || core::TrimSpace(**v).empty())
    return core::Fail(core::Errorf("argument \"{}\" is required", key));
  return std::string(core::TrimSpace(**v));
}

// The error is true when it holds a failure; without one the field is a JSON null, not an empty
// string.
Json errorText(const core::Error& err) { return err ? Json(err.message()) : Json(); }

// Unset fields are written as null rather than left out, so the object has the same keys for each
// option. A null value means none is set, and an empty choices list means workloadOptions accepts
// any text.
Json optionJson(const WorkloadOption& o) {
  Json j = Json::object();
  j["name"] = o.Name;
  j["title"] = o.Title ? Json(*o.Title) : Json();
  j["description"] = o.Description ? Json(*o.Description) : Json();
  j["type"] = o.Type ? Json(*o.Type) : Json();
  j["default"] = o.Default ? *o.Default : Json();
  j["value"] = o.Value ? Json(*o.Value) : Json();
  j["choices"] = o.Enum;
  return j;
}

}  // namespace

Service::Service(ServiceOptions options) : o_(std::move(options)) {
  if (o_.version.empty()) o_.version = std::string(platform::Version());
  if (!o_.configSaved) {
    o_.configSaved = [] {
      auto path = config::ConfigFilePath();
      if (!path) return true;  // the read of the configuration reports the problem
      struct stat st {};
      // Only a file known to be absent means "no id yet"; anything unclear shows what was read.
      return ::stat(path->c_str(), &st) == 0 || (errno != ENOENT && errno != ENOTDIR);
    };
  }
}

Json Service::Handle(const Request& req) {
  if (!o_.node) return ErrorAnswer(code::Failed, "the node's operations are not available");
  NodeAccess& node = *o_.node;
  const std::string& op = req.op;
  const Json& args = req.args;
  auto answer = [](core::Result<Json> r) {
    return r ? OkAnswer(std::move(*r)) : ErrorAnswer(code::Failed, r.error().message());
  };
  auto done = [](const core::Error& err, Json result = Json::object()) {
    return err ? ErrorAnswer(code::Failed, err.message()) : OkAnswer(std::move(result));
  };

  if (op == "status") return OkAnswer(Status());
  static const std::map<std::string, std::string> runStates = {
      {"run", "RUN"}, {"stop", "STOP"}, {"restart", "RESTART"}, {"remove", "REMOVE"}};
  if (auto it = runStates.find(op); it != runStates.end()) {
    o_.log.Info("desired state asked through the control socket", "desiredState", it->second);
    return done(SetDesiredState(node, it->second), Json{{"desiredState", it->second}});
  }
  if (op == "set-api-key") {
    auto key = requiredText(args, "apiKey");
    if (!key) return ErrorAnswer(code::BadRequest, key.error().message());
    o_.log.Info("api key given through the control socket");
    return done(node.SetApiKey(*key));
  }
  if (op == "rename") {
    auto name = requiredText(args, "name");
    if (!name) return ErrorAnswer(code::BadRequest, name.error().message());
    return done(node.Rename(*name), Json{{"name", *name}});
  }
  if (op == "workloads.list") return answer(workloadsList());
  if (op == "workloads.enable") return answer(workloadEnable(args));
  if (op == "workloads.disable") return answer(workloadDisable(args));
  if (op == "workloads.options") return answer(workloadOptions(args));
  if (op == "proxies.list") return answer(proxiesList());
  if (op == "proxies.purge") {
    o_.log.Info("Purging image cache");
    return done(node.PurgeRegistryCache());
  }
  if (op == "doctor") {
    const auto checks = node.RunChecks();
    return OkAnswer(Json{{"checks", ChecksJson(checks)}, {"ok", !AnyFailing(checks)}});
  }
  if (op == "logs")
    return OkAnswer(Json{{"path", o_.logFilePath.empty() ? Json() : Json(o_.logFilePath)}});
  return ErrorAnswer(code::UnknownOp, fmt::format("unknown operation \"{}\"", op));
}

Json Service::Status() {
  NodeAccess& node = *o_.node;
  const NodeState st = o_.state ? o_.state().value_or(NodeState{}) : NodeState{};
  Json errors = Json::object();
  Json s = Json::object();
  s["running"] = true;
  s["version"] = o_.version;
  s["desiredState"] = st.desired;
  s["actualState"] = st.actual;

  bool hasKey = false;
  Json nodeId;  // null: none assigned yet
  // Asked before the read: a configuration saved in between is shown at the next call.
  const bool saved = o_.configSaved();
  if (auto cfg = node.GetConfig()) {
    hasKey = !cfg->ApiKey.empty();
    if (saved) nodeId = cfg->NodeId;
  } else {
    errors["config"] = cfg.error().message();
  }
  const bool running = st.desired == node::ControlStateRun && st.actual == node::ControlStateRun;
  std::optional<kube::HeartbeatStatus> heartbeat;
  if (running && hasKey) {
    if (auto hb = node.GetHeartbeatStatus()) {
      heartbeat = *hb;
    } else if (!core::is(hb.error(), ErrClusterConfigMissing)) {
      errors["heartbeat"] = hb.error().message();
    }
  }
  const auto line = StatusFor(st, hasKey, heartbeat);
  s["summary"] = line ? Json{{"color", line->color}, {"text", line->text}} : Json();
  s["service"] = {{"connected", st.natsConnected}};
  s["nodeId"] = nodeId;
  s["apiKeySet"] = hasKey;
  s["restartRecommended"] = st.restartRecommended;
  s["monitorError"] = errorText(st.monitorError);
  s["startError"] = errorText(st.startError);
  s["startProgress"] = st.progress.Step.empty() ? Json()
                                                : Json{{"step", st.progress.Step},
                                                       {"subject", st.progress.Subject},
                                                       {"done", st.progress.Done},
                                                       {"total", st.progress.Total}};
  s["startOptions"] =
      st.startOptions ? Json{{"disableProxies", st.startOptions->DisableProxies}} : Json();

  // Pods and ports are read while the node runs, as the menu does.
  Json pods = Json::array();
  Json ports = Json::array();
  if (running) {
    if (auto r = node.PodDeployStatus(false); !r) {
      errors["pods"] = r.error().message();
    } else if (*r) {
      for (const auto& [name, p] : **r) {
        pods.push_back({{"name", name},
                        {"version", p.Version},
                        {"status", p.Status},
                        {"cpu", p.Cpu},
                        {"memory", p.Memory},
                        {"age", p.Age},
                        {"extendedStatus", p.ExtendedStatus}});
      }
    }
    if (auto r = node.PodDeployStatus(true); !r) {
      errors["ports"] = r.error().message();
    } else if (*r) {
      for (const auto& [name, p] : **r) {
        if (!p.PortStatus) continue;
        for (const auto& port : p.PortStatus->Ports)
          ports.push_back({{"workload", name},
                           {"port", port.Port},
                           {"protocol", port.Protocol},
                           {"status", port.Status},
                           {"error", port.Error ? Json(*port.Error) : Json()}});
      }
    }
  }
  s["pods"] = std::move(pods);
  s["ports"] = std::move(ports);

  Json caches = Json::array();
  if (auto r = node.GetRegistryProxyInfo(); !r) {
    errors["registryCaches"] = r.error().message();
  } else {
    for (const auto& c : *r)
      caches.push_back({{"name", c.name}, {"path", c.path}, {"size", c.size}});
  }
  s["registryCaches"] = std::move(caches);
  s["errors"] = std::move(errors);
  return s;
}

// Joins the catalogue with the enabled workloads by name. With a and b offered and b and c
// enabled, the list is a (not enabled), b (enabled), then c with its own name as display name and
// no channels.
core::Result<Json> Service::workloadsList() {
  NodeAccess& node = *o_.node;
  auto cfg = node.GetConfig();
  if (!cfg) return core::Fail(cfg.error());
  if (cfg->ApiKey.empty()) return core::Fail(config::ErrApiKeyNeeded);
  auto all = node.GetAllWorkloads(*cfg);
  if (!all) return core::Fail(all.error());
  auto enabled = EnabledWorkloads(node, *cfg);
  if (!enabled) return core::Fail(enabled.error());
  Json out = Json::array();
  std::set<std::string> listed;
  // Also records the name in listed, so the catalogue loop must finish before the loop over the
  // enabled workloads tests that set. Channel and version stay null unless an enabled entry has
  // exactly this name.
  auto entry = [&](const std::string& name, const std::string& display,
                   const std::vector<std::string>& channels) {
    Json j = {{"name", name},     {"displayName", display}, {"channels", SortChannels(channels)},
              {"enabled", false}, {"channel", nullptr},     {"version", nullptr}};
    for (const auto& e : *enabled) {
      if (e.Name != name) continue;
      j["enabled"] = true;
      j["channel"] = e.Channel;
      j["version"] = e.Version;
    }
    listed.insert(name);
    return j;
  };
  for (const auto& w : *all) out.push_back(entry(w.name, w.displayName, w.channels));
  // Enabled workloads the catalogue no longer offers are still on the node.
  for (const auto& e : *enabled)
    if (!listed.contains(e.Name)) out.push_back(entry(e.Name, e.Name, {}));
  return out;
}

// Enables a workload or moves an enabled one to another channel; both go through the same
// AddWorkload call.
core::Result<Json> Service::workloadEnable(const Json& args) {
  NodeAccess& node = *o_.node;
  auto name = requiredText(args, "name");
  if (!name) return core::Fail(name.error());
  auto channelArg = textArg(args, "channel");
  if (!channelArg) return core::Fail(channelArg.error());
  auto cfg = node.GetConfig();
  if (!cfg) return core::Fail(cfg.error());
  if (cfg->ApiKey.empty()) return core::Fail(config::ErrApiKeyNeeded);
  auto all = node.GetAllWorkloads(*cfg);
  if (!all) return core::Fail(all.error());
  // The name must be in the catalogue, even for a workload already enabled. Disabling has no such
  // condition, so a workload no longer offered can still be removed.
  auto w = std::find_if(all->begin(), all->end(), [&](const auto& x) { return x.name == *name; });
  if (w == all->end())
    return core::Fail(core::Errorf("no workload named \"{}\" is offered", *name));
  const auto channels = SortChannels(w->channels);
  auto enabled = EnabledWorkloads(node, *cfg);
  if (!enabled) return core::Fail(enabled.error());
  auto current = std::find_if(enabled->begin(), enabled->end(),
                              [&](const auto& e) { return e.Name == *name; });

  // The channel is the one asked for, else the current one, else the first after sorting, else
  // empty. With channels a and b and the workload enabled on b, a request without a channel picks
  // b and changes nothing; were it not enabled, it would get the first.
  std::string channel;
  if (*channelArg && !core::TrimSpace(**channelArg).empty()) {
    channel = std::string(core::TrimSpace(**channelArg));
    // An asked channel is checked only when the workload lists channels; with an empty list it is
    // passed on as given.
    if (!channels.empty() && std::find(channels.begin(), channels.end(), channel) == channels.end())
      return core::Fail(core::Errorf("workload \"{}\" has no channel \"{}\" (channels: {})", *name,
                                     channel, fmt::join(channels, ", ")));
  } else if (current != enabled->end()) {
    channel = current->Channel;
  } else if (!channels.empty()) {
    channel = channels.front();
  }
  // Returning here matters for more than speed: the call below passes no option values, so
  // repeating it for an unchanged channel would submit the workload without its present options.
  if (current != enabled->end() && current->Channel == channel)
    return Json{{"name", *name}, {"channel", channel}, {"changed", false}};
  // A new channel starts from its own options, as a channel change in the menu does.
  o_.log.Info("enabling workload through the control socket", "workloadName", *name, "channel",
              channel);
  if (auto err = node.AddWorkload(*name, {}, channel)) return core::Fail(err);
  return Json{{"name", *name}, {"channel", channel}, {"changed", true}};
}

core::Result<Json> Service::workloadDisable(const Json& args) {
  NodeAccess& node = *o_.node;
  auto name = requiredText(args, "name");
  if (!name) return core::Fail(name.error());
  auto cfg = node.GetConfig();
  if (!cfg) return core::Fail(cfg.error());
  if (cfg->ApiKey.empty()) return core::Fail(config::ErrApiKeyNeeded);
  auto enabled = EnabledWorkloads(node, *cfg);
  if (!enabled) return core::Fail(enabled.error());
  // Disabling what is not enabled succeeds with "changed" false, so a client can repeat the
  // request.
  if (std::none_of(enabled->begin(), enabled->end(),
                   [&](const auto& e) { return e.Name == *name; }))
    return Json{{"name", *name}, {"changed", false}};
  o_.log.Info("disabling workload through the control socket", "workloadName", *name);
  if (auto err = node.RemoveWorkload(*name)) return core::Fail(err);
  return Json{{"name", *name}, {"changed", true}};
}

// Reads the options, and changes them first when "set" has entries. Changes are made on a local
// list and sent in one call after all of them passed, so one bad key or value refuses the whole
// set.
core::Result<Json> Service::workloadOptions(const Json& args) {
  NodeAccess& node = *o_.node;
  auto name = requiredText(args, "name");
  if (!name) return core::Fail(name.error());
  Json set = Json::object();
  // A missing "set", a null and an empty object all mean a plain read.
  if (auto it = args.find("set"); it != args.end() && !it->is_null()) {
    if (!it->is_object()) return core::Fail(core::Error::New("argument \"set\" must be an object"));
    set = *it;
  }
  auto cfg = node.GetConfig();
  if (!cfg) return core::Fail(cfg.error());
  if (cfg->ApiKey.empty()) return core::Fail(config::ErrApiKeyNeeded);
  auto enabled = EnabledWorkloads(node, *cfg);
  if (!enabled) return core::Fail(enabled.error());
  // The enabled entry supplies the channel whose options are looked up and the metadata with the
  // current values, so the workload has to be enabled even for a read.
  auto current = std::find_if(enabled->begin(), enabled->end(),
                              [&](const auto& e) { return e.Name == *name; });
  if (current == enabled->end())
    return core::Fail(core::Errorf("workload \"{}\" is not enabled", *name));
  auto options = WorkloadOptions(node, *cfg, *name, current->Channel);
  if (!options) return core::Fail(options.error());
  // Must come before the changes below: the whole list is submitted, so an option the request does
  // not name is sent with the value filled in here.
  updateWorkloadOptionValues(*options, current->Metadata);

  if (!set.empty()) {
    for (const auto& [key, value] : set.items()) {
      auto it = std::find_if(options->begin(), options->end(),
                             [&](const WorkloadOption& o) { return o.Name == key; });
      if (it == options->end())
        return core::Fail(core::Errorf("workload \"{}\" has no option \"{}\"", *name, key));
      // Tested before the type check, which would refuse a null. With {"a": "x", "b": null}, a
      // becomes "x" and b loses its value.
      if (value.is_null()) {
        it->Value.reset();  // back to the default
        continue;
      }
      // Numbers and booleans are not converted: 5 is refused, "5" is accepted.
      if (!value.is_string())
        return core::Fail(core::Errorf("the value of option \"{}\" must be a text", key));
      const std::string v = value.get<std::string>();
      if (!it->Enum.empty() && std::find(it->Enum.begin(), it->Enum.end(), v) == it->Enum.end())
        return core::Fail(
            core::Errorf("option \"{}\" takes one of: {}", key, fmt::join(it->Enum, ", ")));
      it->Value = v;
    }
    o_.log.Info("setting workload options through the control socket", "workloadName", *name);
    // The current channel is passed again, so that changing options does not move the workload.
    if (auto err = node.AddWorkload(*name, OptionValues(*options), current->Channel))
      return core::Fail(err);
  }
  // Built from the local list, so after a change it shows the values just submitted, not a fresh
  // read.
  Json list = Json::array();
  for (const auto& o : *options) list.push_back(optionJson(o));
  return Json{{"name", *name}, {"channel", current->Channel}, {"options", std::move(list)}};
}

// Unlike Status, a failed cache read fails the whole request. "enabled" is the reverse of
// DisableProxies, and null while the start options are not known.
core::Result<Json> Service::proxiesList() {
  const NodeState st = o_.state ? o_.state().value_or(NodeState{}) : NodeState{};
  Json caches = Json::array();
  auto r = o_.node->GetRegistryProxyInfo();
  if (!r) return core::Fail(r.error());
  for (const auto& c : *r) caches.push_back({{"name", c.name}, {"path", c.path}, {"size", c.size}});
  return Json{{"enabled", st.startOptions ? Json(!st.startOptions->DisableProxies) : Json()},
              {"caches", std::move(caches)}};
}

}  // namespace control
