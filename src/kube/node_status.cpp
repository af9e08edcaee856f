/*
 * Builds a picture of the node from what the cluster reports, keeping nothing between calls. The
 * pod view first takes workload names and versions from the node resource, then reads each named
 * workload's annotations, and last lists the pods and joins all of it to them by their app label.
 * A failed read of the versions or the pod list ends the call, while a failed annotation or
 * metrics read is only logged and leaves its part of the entry blank. The JSON conversions serve
 * both directions: they decode the port annotation and write the finished report. The node state
 * and the heartbeat are separate, smaller reads.
 */
#include "kube/node_status.hpp"

#include <cmath>
#include <stdexcept>

#include "core/bounded_read.hpp"
#include "core/strings.hpp"
#include "kube/operator_resources.hpp"
#include "kube/quantity.hpp"
#include "kube/rfc3339.hpp"

namespace kube {

namespace {

using Json = nlohmann::json;

// Exact key first, then any key equal without regard to case.
const Json* field(const Json& j, std::string_view key) {
  // A value that is not an object has no fields, so callers can pass an entry of unknown shape
  // without checking it first.
  if (!j.is_object()) return nullptr;
  if (auto it = j.find(std::string(key)); it != j.end()) return &*it;
  // Keys are visited in sorted order, so with several spellings the first in that order wins:
  // asked for "port", an object holding "PORT" and "Port" yields "PORT".
  for (auto it = j.begin(); it != j.end(); ++it)
    if (core::EqualFold(it.key(), key)) return &*it;
  return nullptr;
}

// The names are Go's spellings of decoded JSON types and appear only in error messages. Signed and
// unsigned integers share one name.
std::string typeName(const Json& v) {
  switch (v.type()) {
    case Json::value_t::object: return "map[string]interface {}";
    case Json::value_t::array: return "[]interface {}";
    case Json::value_t::string: return "string";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return "int64";
    case Json::value_t::number_float: return "float64";
    default: return "<nil>";
  }
}

// A nested text that may be missing (empty) but must be text when present.
core::Result<std::string> nestedText(const Json& obj, std::initializer_list<std::string_view> path,
                                     std::string_view dotted) {
  const Json* v = Nested(obj, path);
  // An explicit null counts the same as a missing key; only a present value of another kind is an
  // error.
  if (!v || v->is_null()) return std::string();
  if (!v->is_string())
    return core::Fail(core::Errorf("{} accessor error: {} is of the type {}, expected string",
                                   dotted, v->dump(), typeName(*v)));
  return v->get<std::string>();
}

// A missing or null list reads as empty. The elements are not checked here, so the caller must
// test each one before use. The result is a copy and does not depend on obj staying alive.
core::Result<Json> nestedList(const Json& obj, std::initializer_list<std::string_view> path,
                              std::string_view dotted) {
  const Json* v = Nested(obj, path);
  if (!v || v->is_null()) return Json::array();
  if (!v->is_array())
    return core::Fail(core::Errorf("{} accessor error: {} is of the type {}, expected []interface {{}}",
                                   dotted, v->dump(), typeName(*v)));
  return *v;
}

// An ordered_json keeps keys in insertion order, so the order of the put calls below is the order
// of the keys in the output.
template <class T>
void put(nlohmann::ordered_json& j, const char* key, const T& v) {
  j[key] = v;
}

// The workload object and one of its annotations (nothing when the annotation is absent).
core::Result<std::optional<std::string>> workloadAnnotation(std::string_view workloadName,
                                                            const DynamicClient& dyn,
                                                            const std::string& annotation) {
  auto obj = dyn.Resource(config::WorkloadGvr)
                 .Namespace(std::string(UserNamespace))
                 .Get(workloadName);
  if (!obj) {
    // A missing workload object gets a plain message of its own, without the client's error; other
    // failures keep their cause.
    if (IsNotFound(obj.error())) return core::Fail(core::Error::New("workload is not running"));
    return core::Fail(core::Error::Wrap("unable to get resource", obj.error()));
  }
  const Json* ann = Nested(*obj, {"metadata", "annotations"});
  // Absent or null annotations are normal and mean that nothing is set. Only a value of another
  // kind is reported.
  if (ann && !ann->is_null() && !ann->is_object())
    return core::Fail(core::Error::Wrap(
        "status not found",
        core::Errorf(".metadata.annotations accessor error: {} is of the type {}, expected "
                     "map[string]string",
                     ann->dump(), typeName(*ann))));
  if (!ann || ann->is_null()) return std::optional<std::string>();
  auto it = ann->find(annotation);
  if (it == ann->end()) return std::optional<std::string>();
  // Only the requested annotation is checked for being text; the others are not looked at.
  if (!it->is_string())
    return core::Fail(core::Error::Wrap(
        "status not found", core::Errorf(".metadata.annotations accessor error: contains non-string "
                                         "value {}",
                                         it->dump())));
  return std::optional<std::string>(it->get<std::string>());
}

}  // namespace

// ---- JSON forms ---------------------------------------------------------------------------

void to_json(nlohmann::ordered_json& j, const PortStatus& p) {
  j = nlohmann::ordered_json::object();
  put(j, "port", p.Port);
  put(j, "protocol", p.Protocol);
  put(j, "status", p.Status);
  // Here only the error can be left out. Port 0 and empty texts are still written.
  if (p.Error) put(j, "error", *p.Error);
  put(j, "updated", p.Updated);
}

void from_json(const Json& j, PortStatus& p) {
  // Resetting first means that keys missing from the JSON end up as defaults instead of keeping
  // what p held before.
  p = {};
  if (!j.is_object()) throw std::runtime_error("port status is not an object");
  if (auto v = field(j, "port"); v && !v->is_null()) p.Port = v->get<std::int64_t>();
  if (auto v = field(j, "protocol"); v && !v->is_null()) p.Protocol = v->get<std::string>();
  if (auto v = field(j, "status"); v && !v->is_null()) p.Status = v->get<std::string>();
  if (auto v = field(j, "error"); v && !v->is_null()) p.Error = v->get<std::string>();
  if (auto v = field(j, "updated"); v && !v->is_null()) {
    p.Updated = v->get<std::string>();
    // The time is parsed only to check it, and the original text is kept, so writing the status
    // out again repeats it unchanged. A missing or null time stays empty and is not checked.
    if (!ParseRfc3339(p.Updated))
      throw std::runtime_error("parsing time \"" + p.Updated + "\" as RFC 3339 failed");
  }
}

void to_json(nlohmann::ordered_json& j, const PortStatusSummary& s) {
  j = nlohmann::ordered_json::object();
  if (s.DetectedIp) put(j, "detectedIp", *s.DetectedIp);
  if (!s.Ports.empty()) put(j, "ports", s.Ports);
}

void from_json(const Json& j, PortStatusSummary& s) {
  s = {};
  if (!j.is_object()) throw std::runtime_error("port status summary is not an object");
  if (auto v = field(j, "detectedIp"); v && !v->is_null()) s.DetectedIp = v->get<std::string>();
  if (auto v = field(j, "ports"); v && !v->is_null()) {
    if (!v->is_array()) throw std::runtime_error("ports is not a list");
    // An entry that cannot be read throws out of this loop, so one bad port rejects the whole
    // summary.
    for (const auto& e : *v) s.Ports.push_back(e.get<PortStatus>());
  }
}

void to_json(nlohmann::ordered_json& j, const PodStatus& s) {
  j = nlohmann::ordered_json::object();
  if (!s.Version.empty()) put(j, "version", s.Version);
  if (!s.Status.empty()) put(j, "status", s.Status);
  if (!s.Cpu.empty()) put(j, "cpu", s.Cpu);
  if (!s.Memory.empty()) put(j, "memory", s.Memory);
  if (!s.Age.empty()) put(j, "age", s.Age);
  if (!s.ExtendedStatus.empty()) put(j, "extendedStatus", s.ExtendedStatus);
  // Presence decides here, not content: a summary with neither an address nor ports is written as
  // an empty object.
  if (s.PortStatus) put(j, "portStatus", *s.PortStatus);
}

// ---- formatting ---------------------------------------------------------------------------

std::string FormatCpuPercent(double cores) {
  // For example, 0.125 cores gives 12.5, which rounds to 12. Rounding comes before the sign test,
  // so a tiny negative value prints as "0%".
  double pct = std::nearbyint(cores * 100.0);  // ties to even
  // Infinity and NaN have no digits to group, so they get the same placeholder the pod view uses
  // for a missing reading.
  if (!std::isfinite(pct)) return "---";
  bool neg = pct < 0;
  std::string digits = fmt::format("{:.0f}", std::fabs(pct));
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // A comma goes in wherever the number of digits left is a multiple of three. For 12.5 cores
    // the digits are "1250"; at i = 1 three remain, which gives "1,250%".
    if (i > 0 && (digits.size() - i) % 3 == 0) out.push_back(',');
    out.push_back(digits[i]);
  }
  return (neg && digits != "0" ? "-" : "") + out + "%";
}

// The sign is taken off first so that division and remainder work on a positive number: -90
// becomes "-1m30s". Once a larger unit is shown the smaller ones stay even when zero, so 3600
// gives "1h0m0s". Hours are the largest unit, so 93787 seconds is 26 hours with 187 left, or
// "26h3m7s".
std::string FormatAge(std::chrono::seconds age) {
  long long s = age.count();
  std::string sign = s < 0 ? "-" : "";
  if (s < 0) s = -s;
  long long h = s / 3600, m = (s % 3600) / 60, sec = s % 60;
  if (h > 0) return fmt::format("{}{}h{}m{}s", sign, h, m, sec);
  if (m > 0) return fmt::format("{}{}m{}s", sign, m, sec);
  return fmt::format("{}{}s", sign, sec);
}

std::optional<std::chrono::seconds> AgeSince(std::string_view rfc3339,
                                             std::chrono::system_clock::time_point now) {
  auto created = ParseRfc3339(rfc3339);
  if (!created) return std::nullopt;
  auto d = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()) -
           created->time_since_epoch();
  // Half a second rounds away from zero.
  long long ns = d.count();
  // Integer division cuts toward zero, so half a second is added to the magnitude and the sign put
  // back afterwards: 1.5 s becomes 2 and -1.5 s becomes -2. The result is negative when the given
  // time lies after now.
  long long secs = ns >= 0 ? (ns + 500'000'000) / 1'000'000'000
                           : -((-ns + 500'000'000) / 1'000'000'000);
  return std::chrono::seconds(secs);
}

// ---- status -------------------------------------------------------------------------------

core::Result<std::string> NodeStatusCode(const RestClientOptions& options) {
  // The checks run from the outside in: a usable client, then the operator's pods, then the
  // workload pods. Failing either of the first two steps is an answer ("stopped"), not an error.
  auto client = NewKubernetesClient(options);
  if (!client) return std::string(NodeStatusStopped);
  auto op = client->ListPods(OperatorNamespace);
  if (!op) return std::string(NodeStatusStopped);
  const Json* items = Nested(*op, {"items"});
  // Only the first operator pod in the list decides. An empty or malformed list also counts as
  // still starting.
  if (!items || !items->is_array() || items->empty() ||
      NestedString((*items)[0], {"status", "phase"}) != "Running")
    return std::string(NodeStatusStarting);
  // Only the success of this listing matters. Its content is not examined, so a node with no
  // workload pods is still "running".
  auto pods = client->ListPods(UserNamespace, {.LabelSelector = "vexaNodeStatus=enabled"});
  if (!pods) return core::Fail(pods.error());
  return std::string(NodeStatusRunning);
}

core::Result<std::optional<PodStatusMap>> PodDeployStatus(bool all, const logging::Logger& log,
                                                          const RestClientOptions& options) {
  // One REST client serves both views, so the whole call runs over one connection.
  auto rest = NewKubernetesClient(options);
  if (!rest) return core::Fail(core::Error::Wrap("error creating kubernetes client", rest.error()));
  DynamicClient dyn(rest->RestPtr());
  // Both pointers refer to locals of this function and are used only during the call.
  return getPodDeployStatus(all, &*rest, &dyn, log);
}

// The versions must come first because their names decide whose annotations are read. Null clients
// are turned into errors before anything is dereferenced.
core::Result<std::optional<PodStatusMap>> getPodDeployStatus(bool all, const Clientset* clientset,
                                                             const DynamicClient* dynamicClient,
                                                             const logging::Logger& log) {
  if (!clientset) return core::Fail(core::Error::New("clientset cannot be nil"));
  if (!dynamicClient) return core::Fail(core::Error::New("dynamicClient cannot be nil"));
  auto versions = getWorkloadVersions(all, *dynamicClient);
  if (!versions)
    return core::Fail(core::Error::Wrap("error getting workload versions", versions.error()));

  std::map<std::string, std::vector<std::string>> extended;
  std::map<std::string, std::optional<PortStatusSummary>> ports;
  // Each workload is read on its own, so one with a missing object or a malformed annotation does
  // not cost the others theirs. A failed read leaves no map entry, and the pod loop below then
  // leaves that field at its default.
  for (const auto& [name, version] : *versions) {
    auto ext = getExtendedWorkloadStatus(name, *dynamicClient);
    if (ext)
      extended[name] = std::move(*ext);
    else
      log.V(1).Info("get extended workload status", "workloadName", name, "error", ext.error());
    auto ps = getPortStatus(name, *dynamicClient);
    if (ps)
      ports[name] = std::move(*ps);
    else
      log.V(1).Info("get workload port status", "workloadName", name, "error", ps.error());
  }

  // The flag widens both sides of the join: the names taken from the node resource above and the
  // pods matched here.
  std::string selector = all ? "vexaNodeStatus in (enabled, dependent)" : "vexaNodeStatus=enabled";
  auto pods = clientset->ListPods(UserNamespace, {.LabelSelector = selector});
  if (!pods) return core::Fail(core::Error::Wrap("error listing pods", pods.error()));
  const Json* items = Nested(*pods, {"items"});
  if (!items || !items->is_array() || items->empty()) return std::optional<PodStatusMap>();

  // Taken once, so that all ages in one report are measured from the same moment.
  auto now = std::chrono::system_clock::now();
  PodStatusMap out;
  for (const auto& pod : *items) {
    std::string podName = NestedString(pod, {"metadata", "name"});
    std::string workload = NestedString(pod, {"metadata", "labels", AppLabel});
    std::string phase = NestedString(pod, {"status", "phase"});
    std::string status = phase;
    std::string cpu = "---", memory = "---";
    // A pending pod shows why its first container waits, if that is known, and otherwise stays
    // "Pending". "PodInitializing" together with a port requirements label of "false" is reported
    // as "Restart Required"; other reasons are passed on as they are.
    if (phase == "Pending") {
      const Json* cs = Nested(pod, {"status", "containerStatuses"});
      if (cs && cs->is_array() && !cs->empty()) {
        const Json* waiting = Nested((*cs)[0], {"state", "waiting"});
        if (waiting && waiting->is_object()) {
          status = NestedString(*waiting, {"reason"});
          if (status == "PodInitializing" &&
              NestedString(pod, {"metadata", "labels", PortRequirementsLabel}) == "false")
            status = "Restart Required";
        }
      }
    } else if (phase == "Running") {
      // Metrics are requested only for running pods. A failed request is logged, while an
      // unreadable answer arrives as a reading without containers; either way the "---"
      // placeholders remain.
      auto m = getPodMetrics(*clientset, podName);
      if (!m) {
        log.V(1).Info("get pod metrics", "podName", podName, "error", m.error());
      } else if (!m->Containers.empty()) {
        // The figures are those of the first container, not a sum over the pod.
        const auto& c = m->Containers.front();
        // "250m" parses to 25 with scale -2, which is 0.25 cores and prints as "25%". CPU and
        // memory are parsed separately, so one may be shown when the other is unreadable.
        if (auto q = ParseQuantity(c.Cpu); q)
          cpu = FormatCpuPercent(q->AsApproximateFloat64());
        else
          log.V(1).Info("parsing pod cpu", "podName", podName, "error", q.error());
        // Memory stays a quantity and is only brought to its canonical form: "131072Ki" prints as
        // "128Mi".
        if (auto q = ParseQuantity(c.Memory); q)
          memory = q->String();
        else
          log.V(1).Info("parsing pod memory", "podName", podName, "error", q.error());
      }
    }
    PodStatus ps;
    // A pod whose label matches no listed workload is still reported, with an empty version.
    if (auto v = versions->find(workload); v != versions->end()) ps.Version = v->second;
    ps.Status = status;
    ps.Cpu = cpu;
    ps.Memory = memory;
    if (auto age = AgeSince(NestedString(pod, {"metadata", "creationTimestamp"}), now))
      ps.Age = FormatAge(*age);
    // These are copied, not moved, because another pod with the same label may need them again.
    if (auto e = extended.find(workload); e != extended.end()) ps.ExtendedStatus = e->second;
    if (auto p = ports.find(workload); p != ports.end()) ps.PortStatus = p->second;
    // The map holds one entry for each workload label, so when several pods share a label the last
    // one listed is kept.
    out[workload] = std::move(ps);
  }
  return std::optional<PodStatusMap>(std::move(out));
}

core::Result<PodMetrics> getPodMetrics(const Clientset& clientset, std::string_view podName) {
  auto body = clientset.RawGet(fmt::format("apis/metrics.k8s.io/v1beta1/namespaces/{}/pods/{}",
                                           UserNamespace, podName));
  // A failed request is an error for the caller, unlike an answer that arrives but cannot be
  // decoded.
  if (!body) return core::Fail(body.error());
  PodMetrics m;
  auto parsed = core::ReadJson(*body);
  if (!parsed) return PodMetrics{};  // an unreadable answer counts as no reading
  try {
    const Json& j = *parsed;
    // A missing field or one that is not text becomes empty. An empty CPU or memory text then
    // fails in ParseQuantity, is logged by the caller and shows as "---".
    auto text = [](const Json* v) { return v && v->is_string() ? v->get<std::string>() : ""; };
    if (const Json* md = field(j, "metadata"); md && md->is_object()) {
      m.Name = text(field(*md, "name"));
      m.Namespace = text(field(*md, "namespace"));
      m.SelfLink = text(field(*md, "selfLink"));
      m.CreationTimestamp = text(field(*md, "creationTimestamp"));
    }
    m.Timestamp = text(field(j, "timestamp"));
    m.Window = text(field(j, "window"));
    // A container without usage is still added, with empty figures, so the list keeps the order
    // and length of the answer.
    if (const Json* cs = field(j, "containers"); cs && cs->is_array())
      for (const auto& c : *cs) {
        ContainerMetrics cm;
        cm.Name = text(field(c, "name"));
        if (const Json* u = field(c, "usage"); u && u->is_object()) {
          cm.Cpu = text(field(*u, "cpu"));
          cm.Memory = text(field(*u, "memory"));
        }
        m.Containers.push_back(std::move(cm));
      }
  } catch (const std::exception&) {
    // A fresh object is returned so that nothing from a half-filled reading gets out.
    return PodMetrics{};  // an unreadable answer counts as no reading
  }
  return m;
}

core::Result<std::map<std::string, std::string>> getWorkloadVersions(bool all,
                                                                     const DynamicClient& dyn) {
  auto node = dyn.Resource(config::VexaNodeGvr)
                  .Namespace(std::string(UserNamespace))
                  .Get(NodeResourceName);
  if (!node) return core::Fail(core::Error::Wrap("error getting cluster resource", node.error()));
  auto workloads = nestedList(*node, {"spec", "workloads"}, ".spec.workloads");
  if (!workloads)
    return core::Fail(core::Error::Wrap("error un-structure cluster workloads", workloads.error()));
  Json entries = std::move(*workloads);
  if (all) {
    auto resources = nestedList(*node, {"spec", "resources"}, ".spec.resources");
    if (!resources)
      return core::Fail(
          core::Error::Wrap("error un-structure cluster resources", resources.error()));
    // Resources go after the workloads, and later entries overwrite earlier ones in the map below,
    // so a resource's version wins when both lists use the same name.
    for (auto& e : *resources) entries.push_back(std::move(e));
  }
  std::map<std::string, std::string> out;
  for (const auto& e : entries) {
    if (!e.is_object()) continue;
    auto n = e.find("name");
    auto v = e.find("version");
    // Entries without a textual name and version are skipped without an error. Such a workload's
    // annotations are then not read, and its pod appears without a version.
    if (n == e.end() || v == e.end() || !n->is_string() || !v->is_string()) continue;
    out[n->get<std::string>()] = v->get<std::string>();
  }
  return out;
}

namespace {

// The JSON of an annotation the operator wrote; throws what the callers turn into their error.
Json readAnnotation(const std::string& text) {
  auto j = core::ReadJson(text);
  // Throwing lets a parse failure take the same path as a value of the wrong kind, so each caller
  // needs only one catch block.
  if (!j) throw std::runtime_error(j.error().message());
  return std::move(*j);
}

}  // namespace

core::Result<std::vector<std::string>> getExtendedWorkloadStatus(std::string_view workloadName,
                                                                 const DynamicClient& dyn) {
  auto text = workloadAnnotation(workloadName, dyn, WorkloadExtendedStatusAnnotation());
  if (!text) return core::Fail(text.error());
  // No annotation is a success with no lines, which the JSON form then leaves out.
  if (!*text) return std::vector<std::string>();
  try {
    // The annotation must be a JSON list of texts; a single element of another kind fails the
    // whole list.
    return readAnnotation(**text).get<std::vector<std::string>>();
  } catch (const std::exception& e) {
    return core::Fail(core::Error::Wrap(fmt::format("failed to unmarshal status {}", **text),
                                        core::Error::New(e.what())));
  }
}

core::Result<std::optional<PortStatusSummary>> getPortStatus(std::string_view workloadName,
                                                             const DynamicClient& dyn) {
  auto text = workloadAnnotation(workloadName, dyn, PingStatusAnnotation());
  if (!text) return core::Fail(text.error());
  // Nothing is returned when the annotation is absent, which keeps that case distinct from an
  // annotation holding an empty summary.
  if (!*text) return std::optional<PortStatusSummary>();
  try {
    // The conversion goes through from_json above, so a malformed "updated" time or a missing
    // object also ends in the catch below.
    return std::optional<PortStatusSummary>(readAnnotation(**text).get<PortStatusSummary>());
  } catch (const std::exception& e) {
    return core::Fail(core::Error::Wrap(fmt::format("failed to unmarshal status {}", **text),
                                        core::Error::New(e.what())));
  }
}

core::Result<HeartbeatStatus> GetHeartbeatStatus(const DynamicClient& dyn) {
  auto hb = dyn.Resource(config::HeartbeatGvr)
                .Namespace(std::string(UserNamespace))
                .Get(HeartbeatName);
  if (!hb) return core::Fail(core::Error::Wrap("error getting heartbeat CRD", hb.error()));
  // A heartbeat that has no status yet gives two empty texts rather than an error.
  auto connection = nestedText(*hb, {"status", "connection"}, ".status.connection");
  if (!connection)
    return core::Fail(core::Error::Wrap("error un-structure heartbeat status", connection.error()));
  auto message = nestedText(*hb, {"status", "message"}, ".status.message");
  if (!message)
    return core::Fail(
        core::Error::Wrap("error un-structure heartbeat status message", message.error()));
  HeartbeatStatus out{std::move(*connection), std::move(*message)};
  // These fragments mark a failed name lookup or a refused connection. Wherever they occur, the
  // whole message is replaced by one readable sentence, and the connection value stays as
  // reported.
  if (out.Message.find("server misbehaving") != std::string::npos ||
      out.Message.find("connection refused") != std::string::npos)
    out.Message = "Cannot connect to Vexa server";
  return out;
}

}  // namespace kube
