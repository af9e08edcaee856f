/*
 * Connects the command server's interfaces to the Kubernetes API and the Docker engine. Pure
 * helpers check names, build request paths and turn API objects into plain structs; the adapter
 * classes send the requests and pass errors back as values. Pod logs come through the Kubernetes
 * API, while the server's own files and log come out of its Docker container. The factory
 * functions at the end check the required options, fill in defaults and hand the finished services
 * to the server.
 */
#include "nats/adapters.hpp"

#include "cluster/cluster.hpp"
#include "core/strings.hpp"
#include "docker/client.hpp"
#include "kube/node_status.hpp"

namespace natsclient {

namespace detail {
// The server container of the cluster (an absent one is an error) and a regular file copied
// out of a container; both come from the cluster module.
core::Result<std::string> findServerContainer(const core::Context& ctx, docker::Client& cli,
                                              const std::string& clusterName);
core::Error copyFromContainer(const core::Context& ctx, docker::Client& cli,
                              const std::string& containerId, const std::string& path,
                              const LogWriter& out);
}  // namespace detail

namespace {

// Percent-escapes everything but the unreserved characters and the few that are safe inside a
// path segment, so that no byte of a name or path can end the segment or the path.
std::string escapeSegment(std::string_view s) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  // The loop variable must be unsigned: a byte such as 0xC3 held in a signed char would be
  // negative, and the shift below would index before the start of the table.
  for (unsigned char c : s) {
    // '%' and '/' are not in the kept set. A slash becomes "%2F" and cannot start a new segment,
    // and text that is already escaped is escaped again: "%20" turns into "%2520". Callers
    // therefore pass raw text.
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                c == '-' || c == '.' || c == '_' || c == '~' || c == ':' || c == '@' || c == '!' ||
                c == '$' || c == '&' || c == '\'' || c == '(' || c == ')' || c == '*' || c == '+' ||
                c == ',' || c == ';' || c == '=';
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      // High four bits first, then the low four: a space is 0x20, which gives digits 2 and 0 and
      // so "%20".
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

// A name that is a whole path segment of the API (namespace, pod, service).
core::Error checkName(std::string_view what, const std::string& name) {
  if (name.empty()) return core::Errorf("{} may not be empty", what);
  // escapeSegment keeps dots as they are, so "." and ".." would reach the URL as path navigation
  // and have to be refused here.
  if (name == "." || name == ".." || name.find('/') != std::string::npos) {
    return core::Errorf("{} {:?} is not a valid name", what, name);
  }
  return {};
}

// Returns the shared REST part of a new client, so the result stays usable after the local client
// object is gone. Serves as the default client source for both the cluster access and the log
// sources.
core::Result<std::shared_ptr<const kube::RestClient>> defaultKubeRest() {
  auto c = kube::NewKubernetesClient();
  if (!c) return core::Fail(c.error());
  return c->RestPtr();
}

}  // namespace

// ---- pure helpers ----

std::vector<PodInfo> PodsFromList(const kube::Object& list) {
  // Reads the list leniently: a missing or non-array "items" gives an empty result, and entries
  // that are not objects are skipped, so a malformed answer is not reported as an error.
  std::vector<PodInfo> pods;
  const kube::Object* items = kube::Nested(list, {"items"});
  if (!items || !items->is_array()) return pods;
  for (const auto& item : *items) {
    if (!item.is_object()) continue;
    PodInfo p;
    p.Name = kube::NestedString(item, {"metadata", "name"});
    p.Namespace = kube::NestedString(item, {"metadata", "namespace"});
    // Labels stays unset when the pod has no label object, which differs from an empty map for a
    // label object without entries. Values that are not text are left out.
    if (const kube::Object* labels = kube::Nested(item, {"metadata", "labels"});
        labels && labels->is_object()) {
      std::map<std::string, std::string> m;
      for (auto it = labels->begin(); it != labels->end(); ++it) {
        if (it.value().is_string()) m[it.key()] = it.value().get<std::string>();
      }
      p.Labels = std::move(m);
    }
    if (const kube::Object* cs = kube::Nested(item, {"spec", "containers"}); cs && cs->is_array()) {
      for (const auto& c : *cs) {
        if (c.is_object() && c.contains("name") && c["name"].is_string()) {
          p.Containers.push_back(c["name"].get<std::string>());
        }
      }
    }
    pods.push_back(std::move(p));
  }
  return pods;
}

// Builds the API server's proxy path and reports an error for parts that could change its
// structure. For example, namespace "default", scheme "http", service "web", port "80" and path
// "/a b/c" give "/api/v1/namespaces/default/services/http:web:80/proxy/a%20b/c". A '?' in the path
// is escaped too, so query values have to travel separately, as ServiceProxyGet does.
core::Result<std::string> ServiceProxyPath(const std::string& ns, const std::string& scheme,
                                           const std::string& service, const std::string& port,
                                           const std::string& path) {
  if (auto e = checkName("namespace", ns)) return core::Fail(e);
  if (auto e = checkName("service", service)) return core::Fail(e);
  // Scheme, service and port are joined with colons below, so a colon inside the scheme or port
  // would shift the parts.
  if (scheme.find_first_of(":/") != std::string::npos ||
      port.find_first_of(":/") != std::string::npos) {
    return core::Fail(core::Errorf("invalid scheme {:?} or port {:?}", scheme, port));
  }
  if (path.empty() || path.front() != '/') {
    return core::Fail(core::Errorf("proxy path {:?} is not absolute", path));
  }
  std::string escaped;
  // The path is split before escaping so that its own slashes remain separators. The leading slash
  // is cut off first and put back in front of each segment.
  for (const auto& seg : core::Split(path.substr(1), "/")) {
    if (seg == "." || seg == "..") {
      return core::Fail(core::Errorf("proxy path {:?} has a {:?} segment", path, seg));
    }
    escaped += "/" + escapeSegment(seg);
  }
  std::string target = service;
  // Once either part is given, both colons are written, even around an empty one: port "http"
  // without a scheme gives ":web:http". The colons survive escapeSegment, which keeps them.
  if (!scheme.empty() || !port.empty()) target = scheme + ":" + service + ":" + port;
  return "/api/v1/namespaces/" + escapeSegment(ns) + "/services/" + escapeSegment(target) +
         "/proxy" + escaped;
}

// Describes the request only; the caller still sets the context and the stream, as RetrieveLog
// does. The container name is sent in every case, the other parameters only when their flag or
// optional value is set.
kube::Call PodLogCall(const LogRequest& r) {
  kube::Call c;
  c.path = "/api/v1/namespaces/" + escapeSegment(r.Namespace) + "/pods/" +
           escapeSegment(r.PodName) + "/log";
  c.accept = "*/*";
  c.query.emplace_back("container", r.ContainerName);
  if (r.Follow) c.query.emplace_back("follow", "true");
  if (r.Previous) c.query.emplace_back("previous", "true");
  if (r.Timestamps) c.query.emplace_back("timestamps", "true");
  if (r.TailLines) c.query.emplace_back("tailLines", std::to_string(*r.TailLines));
  if (r.LimitBytes) c.query.emplace_back("limitBytes", std::to_string(*r.LimitBytes));
  if (r.Since) {
    // The parameter takes whole seconds, so fractions are cut off: 90.9 seconds becomes "90".
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(r.Since->chrono()).count();
    c.query.emplace_back("sinceSeconds", std::to_string(secs));
  }
  if (r.SinceTime) c.query.emplace_back("sinceTime", *r.SinceTime);
  return c;
}

PodStatus ToReportPodStatus(const kube::PodStatus& s) {
  PodStatus p;
  p.Version = s.Version;
  p.Status = s.Status;
  p.Cpu = s.Cpu;
  p.Memory = s.Memory;
  p.Age = s.Age;
  p.ExtendedStatus = s.ExtendedStatus;
  // Without a port status the JSON field keeps its default value instead of receiving an empty
  // object.
  if (s.PortStatus) {
    Json j;
    to_json(j, *s.PortStatus);
    p.PortStatus = std::move(j);
  }
  return p;
}

// ---- RestKubeClient ----

core::Result<std::vector<PodInfo>> RestKubeClient::ListAllPods(const core::Context& ctx) {
  auto list = rest_->DoJson({.path = "/api/v1/pods", .ctx = ctx});
  if (!list) return core::Fail(list.error());
  return PodsFromList(*list);
}

// Tells three outcomes apart: a number, an empty optional when the service has no port of that
// name, and an error when the request fails or the named port carries no integer. The first port
// with a matching name decides.
core::Result<std::optional<int>> RestKubeClient::ServicePort(const core::Context& ctx,
                                                             const std::string& ns,
                                                             const std::string& service,
                                                             const std::string& portName) {
  if (auto e = checkName("namespace", ns)) return core::Fail(e);
  if (auto e = checkName("service", service)) return core::Fail(e);
  auto svc = rest_->DoJson(
      {.path = "/api/v1/namespaces/" + escapeSegment(ns) + "/services/" + escapeSegment(service),
       .ctx = ctx});
  if (!svc) return core::Fail(svc.error());
  const kube::Object* ports = kube::Nested(*svc, {"spec", "ports"});
  if (!ports || !ports->is_array()) return std::optional<int>();
  for (const auto& p : *ports) {
    if (!p.is_object() || kube::NestedString(p, {"name"}) != portName) continue;
    if (!p.contains("port") || !p["port"].is_number_integer()) {
      return core::Fail(
          core::Errorf("service {}/{}: port {} has no number", ns, service, portName));
    }
    return std::optional<int>(p["port"].get<int>());
  }
  return std::optional<int>();
}

core::Result<std::string> RestKubeClient::ServiceProxyGet(
    const core::Context& ctx, const std::string& ns, const std::string& scheme,
    const std::string& service, const std::string& port, const std::string& path,
    const std::map<std::string, std::string>& query) {
  auto p = ServiceProxyPath(ns, scheme, service, port, path);
  if (!p) return core::Fail(p.error());
  kube::Call c{.path = *p, .ctx = ctx};
  c.accept = "*/*";
  for (const auto& [k, v] : query) c.query.emplace_back(k, v);
  return rest_->Do(c);
}

core::Result<HeartbeatStatus> RestKubeClient::GetHeartbeatStatus(const core::Context& ctx) {
  // The heartbeat lookup below is not given the context, so a cancelled one is noticed only here,
  // before the lookup starts.
  if (auto e = ctx.Err()) return core::Fail(e);
  auto hb = kube::GetHeartbeatStatus(kube::DynamicClient(rest_));
  if (!hb) return core::Fail(hb.error());
  return HeartbeatStatus{hb->Connection, hb->Message};
}

// ---- KubeClusterAccess ----

core::Result<std::unique_ptr<KubeClient>> KubeClusterAccess::NewKubeClient() {
  auto rest = defaultKubeRest();
  if (!rest) return core::Fail(rest.error());
  return std::unique_ptr<KubeClient>(std::make_unique<RestKubeClient>(*rest));
}

core::Result<std::map<std::string, PodStatus>> KubeClusterAccess::PodDeployStatus(
    const core::Context& ctx) {
  if (auto e = ctx.Err()) return core::Fail(e);
  auto st = kube::PodDeployStatus(true, log_);
  if (!st) return core::Fail(st.error());
  std::map<std::string, PodStatus> out;
  // The result can succeed and still hold no map; that is reported as an empty map, not as an
  // error.
  if (*st) {
    for (const auto& [name, s] : **st) out[name] = ToReportPodStatus(s);
  }
  return out;
}

// ---- KubeWorkloadOperations ----

core::Result<std::shared_ptr<KubeWorkloadOperations>> KubeWorkloadOperations::New(
    std::shared_ptr<const kube::ClusterLookup> clusters, kube::WorkloadOperationsOptions options) {
  if (!clusters) return core::Fail(core::Error::New("cluster lookup cannot be nil"));
  // Only a raw pointer goes into the options, replacing any the caller set. The shared pointer is
  // therefore passed on to the new object along with the operations; moving it leaves the lookup
  // at the same address.
  options.clusters = clusters.get();
  auto ops = kube::WorkloadOperations::New(std::move(options));
  if (!ops) return core::Fail(ops.error());
  return std::shared_ptr<KubeWorkloadOperations>(
      new KubeWorkloadOperations(std::move(clusters), std::move(*ops)));
}

core::Error KubeWorkloadOperations::RestartWorkload(const std::string& workloadName) {
  return ops_.RestartWorkload(workloadName);
}

core::Error KubeWorkloadOperations::TriggerWorkloadUpdate() { return ops_.TriggerWorkloadUpdate(); }

// ---- NodeLogSources ----

NodeLogSources::NodeLogSources(NodeLogSourcesOptions options) : o_(std::move(options)) {
  // Fills the gaps once, so the other methods can call both client sources without testing for
  // empty functions. Replacing them in the options lets a caller supply its own clients.
  if (o_.ClusterName.empty()) o_.ClusterName = std::string(kube::NodeClusterName);
  if (!o_.NewDockerClient) o_.NewDockerClient = [] { return docker::Client::FromEnv(); };
  if (!o_.NewKubeRest) o_.NewKubeRest = defaultKubeRest;
}

// Succeeds when a client can be created. The client is dropped again without a request being made
// through it here.
core::Error NodeLogSources::CheckKubeClient() {
  auto rest = o_.NewKubeRest();
  return rest ? core::Error() : rest.error();
}

core::Error NodeLogSources::RetrieveLog(const core::Context& ctx, const LogRequest& request,
                                        const LogWriter& out) {
  auto rest = o_.NewKubeRest();
  if (!rest) return core::Error::Wrap("creating kubernetes client", rest.error());
  kube::Call c = PodLogCall(request);
  c.ctx = ctx;
  // The log text goes to the writer through the stream, so the result below is only tested for an
  // error.
  c.stream = out;
  auto r = (*rest)->Do(c);
  return r ? core::Error() : r.error();
}

core::Error NodeLogSources::CopyServerFile(const core::Context& ctx, const std::string& path,
                                           const LogWriter& out) {
  auto found = serverContainer(ctx);
  if (!found) return found.error();
  // These names refer into the found pair, which owns the client, so it must outlive their use.
  auto& [cli, id] = *found;
  core::Error err = detail::copyFromContainer(ctx, *cli, id, path, out);
  // Closing comes before the error test so that the client is closed on both outcomes.
  cli->Close();
  if (err) return core::Error::Wrap("copy file", err);
  return {};
}

core::Error NodeLogSources::ServerContainerLog(const core::Context& ctx, const LogWriter& out) {
  auto found = serverContainer(ctx);
  if (!found) return found.error();
  auto& [cli, id] = *found;
  // Both streams go to the one writer in the order their frames arrive; a writer failure is
  // told apart from the engine's.
  core::Error writeErr;
  // Remembers the first writer error and refuses later chunks without calling the writer again.
  // The capture is by reference, so the stdout and stderr uses of this sink share that one error.
  auto sink = [&](std::string_view chunk) -> core::Error {
    if (writeErr) return writeErr;
    writeErr = out(chunk);
    return writeErr;
  };
  docker::LogsOptions lo;
  lo.stdoutStream = true;
  lo.stderrStream = true;
  // Without following, the call ends after the output logged so far instead of waiting for more.
  lo.follow = false;
  lo.timestamps = false;
  core::Error err = cli->ContainerLogs(ctx, id, lo, sink, sink);
  cli->Close();
  // The writer's error is tested first because a failing writer can also make the log call fail,
  // and that would otherwise be reported as an engine error.
  if (writeErr) return core::Error::Wrap("std copy", writeErr);
  // Once the log streams, a broken stream or frame is a failure of the copy, not of the request.
  if (core::as<docker::LogStreamFailure>(err)) return core::Error::Wrap("std copy", err.cause());
  if (err) return core::Error::Wrap("container logs", err);
  return {};
}

// On success the caller owns the client and has to close it after use, as both callers do; the
// returned id is looked up through that same client.
core::Result<std::pair<std::unique_ptr<docker::Client>, std::string>>
NodeLogSources::serverContainer(const core::Context& ctx) {
  auto cli = o_.NewDockerClient();
  if (!cli) return core::Fail(core::Error::Wrap("docker client", cli.error()));
  auto id = detail::findServerContainer(ctx, **cli, o_.ClusterName);
  // No caller receives the client on this path, so it is closed here before the error is returned.
  if (!id) {
    (*cli)->Close();
    return core::Fail(core::Error::Wrap("find container", id.error()));
  }
  return std::pair{std::move(*cli), std::move(*id)};
}

// ---- the factory ----

core::Result<NatsServerServices> NewNodeServices(const NodeNatsServerOptions& options) {
  // Checked before anything is built, so a missing callback fails at setup.
  if (!options.SendMetaData) return core::Fail(core::Error::New("sendMetaData cannot be nil"));
  NatsServerServices s;
  s.Cluster = std::make_shared<KubeClusterAccess>(options.Log.WithName("cluster-access"));
  kube::WorkloadOperationsOptions wo;
  wo.sendMetaData = options.SendMetaData;
  wo.log = options.Log.WithName("workload-operations");
  std::shared_ptr<const kube::ClusterLookup> clusters = options.Clusters;
  // A lookup supplied by the caller wins; the cluster module's own is only the fallback.
  if (!clusters) clusters = std::make_shared<cluster::ClusterLookup>();
  auto ops = KubeWorkloadOperations::New(std::move(clusters), std::move(wo));
  if (!ops) return core::Fail(ops.error());
  s.Workloads = std::move(*ops);
  s.Logs = options.Logs;
  // The separate log source options matter only when no ready-made source was given.
  if (!s.Logs.Sources) s.Logs.Sources = std::make_shared<NodeLogSources>(options.LogSources);
  s.ProcessStart = options.ProcessStart;
  return s;
}

// Checks the configuration and controller first, then builds the services and moves them into the
// server. Any failure on the way is returned and no server is created.
core::Result<std::shared_ptr<NatsServer>> NewNodeNatsServer(const NatsConfig* cfg,
                                                            NodeNatsServerOptions options) {
  if (!cfg) return core::Fail(core::Error::New("cfg cannot be nil"));
  if (!options.Controller) return core::Fail(core::Error::New("ctrl cannot be nil"));
  auto services = NewNodeServices(options);
  if (!services) return core::Fail(services.error());
  return NatsServer::NewNatsServer(cfg, options.Controller, options.Log, options.Handler,
                                   std::move(*services));
}

}  // namespace natsclient
