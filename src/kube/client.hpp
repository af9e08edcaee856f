#pragma once
// The Kubernetes REST client: one RestClient (kubeconfig values over the shared HTTP layer, TLS
// verified against the kubeconfig's CA with its client certificate), the typed helpers of the
// objects the node uses (Clientset) and the dynamic client of any resource by group, version
// and resource (DynamicClient). Objects travel as JSON.
//
// Connections: the HTTP layer keeps one connection cache per thread, so the calls one thread
// makes in sequence, through any client made from the same kubeconfig, reuse one TLS session.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/build_constants.hpp"
#include "core/context.hpp"
#include "core/error.hpp"
#include "http/http.hpp"
#include "kube/kubeconfig.hpp"
#include "log/logger.hpp"

namespace kube {

using Object = nlohmann::json;

// The API's answer to a failed request (a Status object), kept as the payload of the error.
struct Status {
  int Code = 0;
  std::string Reason;  // "NotFound", "AlreadyExists", "Conflict", ... or "" when not given
  std::string Message;
};

// The Status in err's chain, or nullptr.
const Status* StatusOf(const core::Error& err);
bool IsNotFound(const core::Error& err);
bool IsAlreadyExists(const core::Error& err);
bool IsConflict(const core::Error& err);

struct RestClientOptions {
  // Asks the server to close the connection after each answer, so every request opens a new
  // one. Only the benchmark's baseline uses it.
  bool freshConnectionPerRequest = false;
  std::chrono::milliseconds timeout{0};  // 0: no bound of the client's own
  std::string userAgent = "vexa-node";
  // Bounds every call of the client together with the call's own context: its deadline and
  // its cancellation apply to all of them (a status reading with one deadline for all reads).
  std::optional<core::Context> ctx{};
};

struct Call {
  std::string method = "GET";
  std::string path;  // absolute API path, e.g. "/api/v1/namespaces"
  std::vector<std::pair<std::string, std::string>> query{};
  std::optional<std::string> body{};
  std::string contentType = "application/json";
  std::string accept = "application/json";
  core::Context ctx{};
  http::BodyWriter stream{};  // when set, a successful body goes here instead of the result
};

class RestClient {
 public:
  explicit RestClient(RestConfig config, RestClientOptions options = {});

  // One exchange. A 2xx answer gives its body; any other answer fails with its Status.
  core::Result<std::string> Do(const Call& call) const;
  // Do, with the body decoded as JSON.
  core::Result<Object> DoJson(const Call& call) const;

  const RestConfig& Config() const { return config_; }
  // Requests sent by this client so far.
  std::uint64_t Requests() const { return requests_.load(); }

 private:
  RestConfig config_;
  RestClientOptions options_;
  http::Client http_;
  mutable std::atomic<std::uint64_t> requests_{0};
};

struct ListOptions {
  std::string LabelSelector{};
  std::string FieldSelector{};
};

struct PodLogOptions {
  std::string Container{};
  bool Follow = false;
  bool Previous = false;
  bool Timestamps = false;
  std::optional<std::int64_t> TailLines{};
  std::optional<std::int64_t> SinceSeconds{};
  std::optional<std::int64_t> LimitBytes{};
};

// Typed helpers for the core and apps objects the node works with.
class Clientset {
 public:
  explicit Clientset(std::shared_ptr<const RestClient> rest) : rest_(std::move(rest)) {}
  const RestClient& Rest() const { return *rest_; }
  const std::shared_ptr<const RestClient>& RestPtr() const { return rest_; }

  core::Result<Object> GetNamespace(std::string_view name) const;
  core::Result<Object> CreateNamespace(std::string_view name) const;
  core::Result<Object> ListNamespaces() const;

  core::Result<Object> ListPods(std::string_view ns, const ListOptions& opts = {}) const;
  core::Result<Object> GetPod(std::string_view ns, std::string_view name) const;
  // Streams the log of a pod's container to sink as it arrives (Follow keeps it open until the
  // pod ends or ctx is cancelled).
  core::Error StreamPodLogs(std::string_view ns, std::string_view pod, const PodLogOptions& opts,
                            http::BodyWriter sink, core::Context ctx = {}) const;
  core::Result<std::string> GetPodLogs(std::string_view ns, std::string_view pod,
                                       const PodLogOptions& opts = {}) const;

  core::Result<Object> GetDeployment(std::string_view ns, std::string_view name) const;
  core::Result<Object> ListDeployments(std::string_view ns, const ListOptions& opts = {}) const;

  core::Result<Object> GetNode(std::string_view name) const;
  core::Result<Object> ListNodes(const ListOptions& opts = {}) const;

  core::Result<Object> GetService(std::string_view ns, std::string_view name) const;
  // GET through the API server's service proxy: scheme ("http"/"https" or ""), service name and
  // port (name or number, "" for the only one), the path behind the service and a query.
  core::Result<std::string> ServiceProxyGet(
      std::string_view ns, std::string_view scheme, std::string_view service,
      std::string_view port, std::string_view path,
      const std::vector<std::pair<std::string, std::string>>& query = {}) const;

  // GET of any API path ("/apis/metrics.k8s.io/v1beta1/..."; a missing leading "/" is added).
  core::Result<std::string> RawGet(std::string_view path) const;

 private:
  std::shared_ptr<const RestClient> rest_;
};

struct GroupVersionResource {
  std::string Group;  // "" for the core group
  std::string Version;
  std::string Resource;
  GroupVersionResource() = default;
  GroupVersionResource(std::string g, std::string v, std::string r)
      : Group(std::move(g)), Version(std::move(v)), Resource(std::move(r)) {}
  GroupVersionResource(const config::GroupVersionResource& gvr)  // NOLINT: implicit on purpose
      : Group(gvr.Group), Version(gvr.Version), Resource(gvr.Resource) {}
};

struct ApplyOptions {
  std::string FieldManager{};
  bool Force = false;
};

// One resource, optionally inside one namespace.
class ResourceClient {
 public:
  ResourceClient(std::shared_ptr<const RestClient> rest, GroupVersionResource gvr,
                 std::string ns = {})
      : rest_(std::move(rest)), gvr_(std::move(gvr)), ns_(std::move(ns)) {}
  ResourceClient Namespace(std::string ns) const { return ResourceClient(rest_, gvr_, std::move(ns)); }

  core::Result<Object> Get(std::string_view name) const;
  core::Result<Object> List(const ListOptions& opts = {}) const;
  core::Result<Object> Create(const Object& obj) const;
  // Replaces the object named in obj's metadata.
  core::Result<Object> Update(const Object& obj) const;
  core::Error Delete(std::string_view name) const;
  // Server-side apply of obj as the given field manager.
  core::Result<Object> Apply(std::string_view name, const Object& obj,
                             const ApplyOptions& opts) const;

  // The API path of the collection, or of one object when name is given.
  std::string Path(std::string_view name = {}) const;

 private:
  std::shared_ptr<const RestClient> rest_;
  GroupVersionResource gvr_;
  std::string ns_;
};

class DynamicClient {
 public:
  explicit DynamicClient(std::shared_ptr<const RestClient> rest) : rest_(std::move(rest)) {}
  ResourceClient Resource(GroupVersionResource gvr) const {
    return ResourceClient(rest_, std::move(gvr));
  }
  const RestClient& Rest() const { return *rest_; }

 private:
  std::shared_ptr<const RestClient> rest_;
};

// Clients from the default kubeconfig. The file must exist: a missing one fails before any
// connection is tried.
core::Result<Clientset> NewKubernetesClient(const RestClientOptions& options = {});
core::Result<DynamicClient> NewDynamicClient(const RestClientOptions& options = {});
// Both over one REST client (one kubeconfig read).
core::Result<std::pair<Clientset, DynamicClient>> NewClients(const RestClientOptions& options = {});

// Creates the namespace when the API says it does not exist.
core::Error EnsureNamespace(std::string_view ns, const logging::Logger* log);

// Nested field access on JSON objects; absent or of another kind gives nothing.
const Object* Nested(const Object& obj, std::initializer_list<std::string_view> path);
std::string NestedString(const Object& obj, std::initializer_list<std::string_view> path);

}  // namespace kube
