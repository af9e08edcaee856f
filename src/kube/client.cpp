/*
 * Turns Kubernetes API calls into HTTP requests, and the answers into JSON, text or errors. The
 * methods of Clientset and ResourceClient build a Call, which RestClient::Do sends, either
 * directly or through DoJson when decoded JSON is wanted. A non-2xx answer becomes an error with a
 * Status payload, which IsNotFound, IsAlreadyExists and IsConflict read back later. The clients
 * hold a const RestClient by shared pointer, so its settings, its context and its request counter
 * are common to the clients built on it. The New functions make that RestClient from the default
 * kubeconfig.
 */
#include "kube/client.hpp"

#include <filesystem>

#include "core/bounded_read.hpp"
#include "core/strings.hpp"

namespace kube {

namespace {

// Gives a reason for answers that name none, so the Is... checks work on a bare HTTP code too. An
// unlisted code such as 418 gives "", and IsNotFound and IsConflict then fall back to
// Status::Code.
std::string reasonForCode(int code) {
  switch (code) {
    case 400: return "BadRequest";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "NotFound";
    case 405: return "MethodNotAllowed";
    case 409: return "Conflict";
    case 410: return "Expired";
    case 415: return "UnsupportedMediaType";
    case 422: return "Invalid";
    case 429: return "TooManyRequests";
    case 500: return "InternalError";
    case 503: return "ServiceUnavailable";
    case 504: return "Timeout";
    default: return "";
  }
}

// The error of a non-2xx answer: the API's Status when the body is one, else a text made from
// the code and (a bounded piece of) the body.
core::Error statusError(const http::Response& r) {
  Status st;
  // The HTTP code is the starting value; an integer "code" in the body replaces it below.
  st.Code = r.statusCode;
  try {
    auto parsed = core::ReadJson(r.body);
    // value() throws when "kind" is present but not a string. The catch below absorbs that, and
    // the error is then made from the HTTP code and the body text.
    if (parsed && parsed->is_object() && parsed->value("kind", "") == "Status") {
      const auto& j = *parsed;
      if (j.contains("code") && j["code"].is_number_integer()) st.Code = j["code"].get<int>();
      if (j.contains("reason") && j["reason"].is_string()) st.Reason = j["reason"];
      if (j.contains("message") && j["message"].is_string()) st.Message = j["message"];
    }
  } catch (const std::exception&) {
  }
  // A bare 409 becomes "Conflict" here, so "AlreadyExists" can only come from the body's own
  // reason.
  if (st.Reason.empty()) st.Reason = reasonForCode(r.statusCode);
  if (st.Message.empty()) {
    std::string body(core::TrimSpace(r.body));
    if (r.statusCode == 404 && body.empty())
      st.Message = "the server could not find the requested resource";
    else if (body.empty())
      st.Message = fmt::format("the server responded with the status code {} but did not "
                               "return more information",
                               r.statusCode);
    else {
      // A body of 2000 bytes is cut to its first 512 plus "...", which keeps a long error page out
      // of logs and wrapped errors.
      if (body.size() > 512) body = body.substr(0, 512) + "...";
      st.Message = fmt::format(
          "an error on the server (\"{}\") has prevented the request from succeeding", body);
    }
  }
  // Copied before st is moved: the arguments of one call have no fixed order, so reading
  // st.Message beside std::move(st) could yield an emptied string.
  std::string text = st.Message;
  return core::Error::WithPayload(std::move(text), std::move(st), {}, "StatusError");
}

std::string seg(std::string_view s) { return http::EscapePathSegment(s); }

// Escapes each segment of a path and keeps the separators.
std::string escapePath(std::string_view path) {
  // Empty parts are dropped and each kept part gets its own leading "/", so "a//b/" becomes
  // "/a/b/", "/" stays "/" and "" stays "".
  std::string out;
  for (const auto& part : core::Split(path, "/")) {
    if (part.empty()) continue;
    out += "/" + seg(part);
  }
  if (!path.empty() && path.back() == '/') out += "/";
  return out;
}

// An unset selector is left out of the query altogether instead of being sent as an empty value.
std::vector<std::pair<std::string, std::string>> listQuery(const ListOptions& o) {
  std::vector<std::pair<std::string, std::string>> q;
  if (!o.LabelSelector.empty()) q.emplace_back("labelSelector", o.LabelSelector);
  if (!o.FieldSelector.empty()) q.emplace_back("fieldSelector", o.FieldSelector);
  return q;
}

}  // namespace

const Status* StatusOf(const core::Error& err) { return core::as<Status>(err); }

// The reason decides when there is one; the code counts only without it. An error with no Status
// in its chain, such as a failed connection passed on by Do, gives false.
bool IsNotFound(const core::Error& err) {
  auto s = StatusOf(err);
  return s && (s->Reason == "NotFound" || (s->Reason.empty() && s->Code == 404));
}
// Has no fallback on the code, because 409 is shared with "Conflict" and would not tell the two
// apart.
bool IsAlreadyExists(const core::Error& err) {
  auto s = StatusOf(err);
  return s && s->Reason == "AlreadyExists";
}
bool IsConflict(const core::Error& err) {
  auto s = StatusOf(err);
  return s && (s->Reason == "Conflict" || (s->Reason.empty() && s->Code == 409));
}

// The body must read config_ and options_, not the parameters, which have already been moved from.
// The bearer token and the user agent become default headers of http_, so Do does not set them per
// call.
RestClient::RestClient(RestConfig config, RestClientOptions options)
    : config_(std::move(config)), options_(std::move(options)) {
  http::ClientOptions o;
  o.timeout = options_.timeout;
  o.verifyTls = !config_.Insecure;
  o.caPem = config_.CaPem;
  o.clientCertPem = config_.ClientCertPem;
  o.clientKeyPem = config_.ClientKeyPem;
  o.headers.Set("User-Agent", options_.userAgent);
  if (!config_.BearerToken.empty())
    o.headers.Set("Authorization", "Bearer " + config_.BearerToken);
  if (options_.freshConnectionPerRequest) o.headers.Set("Connection", "close");
  http_ = http::Client(std::move(o));
}

// Builds the URL, joins the two contexts, sends the request and sorts the answer by its status
// code. An error of the HTTP layer is passed on unchanged, while a non-2xx code goes through
// statusError. It is const, which is why the request counter is mutable and atomic.
core::Result<std::string> RestClient::Do(const Call& call) const {
  http::Request req;
  req.method = call.method;
  std::string path = call.path;
  if (path.empty() || path.front() != '/') path.insert(path.begin(), '/');
  req.url = config_.Host + path;
  if (!call.query.empty()) req.url += "?" + http::EncodeQuery(call.query);
  req.headers.Set("Accept", call.accept);
  if (call.body) {
    req.headers.Set("Content-Type", call.contentType);
    req.body = http::Body::FromString(*call.body);
  }
  req.ctx = call.ctx;
  // The client's own context joins the call's: its deadline and its cancellation end the call.
  std::optional<core::ContextCallback> link;
  if (options_.ctx) {
    const auto deadline = options_.ctx->Deadline();
    // The new context derives from the call's, so cancelling it through link below leaves the
    // caller's own context alone.
    req.ctx = deadline ? core::Context::WithDeadline(call.ctx, *deadline)
                       : core::Context::WithCancel(call.ctx);
    // The lambda holds its own copy of the context. link is declared outside this block so that it
    // lives until Do returns; inside it, the tie would be gone before the request is sent.
    link.emplace(*options_.ctx, [ctx = req.ctx] { ctx.Cancel(); });
  }
  if (call.stream) {
    http::BodyWriter sink = call.stream;
    // The choice is made on the head, before body data flows: a 2xx answer goes to the caller's
    // sink, and another code gets an empty writer, so the text of an error never mixes with
    // streamed data.
    req.onHead = [sink](const http::Response& head) -> core::Result<http::BodyWriter> {
      if (head.statusCode >= 200 && head.statusCode < 300) return sink;
      return http::BodyWriter{};
    };
  }
  // Counted before sending, so Requests() includes requests that fail to get an answer.
  requests_.fetch_add(1);
  auto r = http_.Do(std::move(req));
  if (!r) return core::Fail(r.error());
  if (r->statusCode < 200 || r->statusCode >= 300) return core::Fail(statusError(*r));
  return std::move(r->body);
}

// Errors from Do pass through untouched, so their Status stays readable. A decoding failure is a
// new error that names the method and path and has no Status.
core::Result<Object> RestClient::DoJson(const Call& call) const {
  auto body = Do(call);
  if (!body) return core::Fail(body.error());
  auto j = core::ReadJson(*body);
  if (!j) {
    return core::Fail(
        core::Errorf("decoding answer of {} {}: {}", call.method, call.path, j.error().message()));
  }
  return j;
}

// ---- typed helpers ----------------------------------------------------------------------

core::Result<Object> Clientset::GetNamespace(std::string_view name) const {
  return rest_->DoJson({.path = "/api/v1/namespaces/" + seg(name)});
}

core::Result<Object> Clientset::CreateNamespace(std::string_view name) const {
  // nlohmann::json turns a braced list of string-keyed pairs into an object, so the inner double
  // braces give "metadata": {"name": ...} and not an array.
  Object ns = {{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", name}}}};
  return rest_->DoJson({.method = "POST", .path = "/api/v1/namespaces", .body = ns.dump()});
}

core::Result<Object> Clientset::ListNamespaces() const {
  return rest_->DoJson({.path = "/api/v1/namespaces"});
}

core::Result<Object> Clientset::ListPods(std::string_view ns, const ListOptions& opts) const {
  return rest_->DoJson(
      {.path = "/api/v1/namespaces/" + seg(ns) + "/pods", .query = listQuery(opts)});
}

core::Result<Object> Clientset::GetPod(std::string_view ns, std::string_view name) const {
  return rest_->DoJson({.path = "/api/v1/namespaces/" + seg(ns) + "/pods/" + seg(name)});
}

namespace {
// Shared by the streaming and the buffered log calls, so both send the same query for the same
// options.
Call logCall(std::string_view ns, std::string_view pod, const PodLogOptions& o) {
  Call c{.path = "/api/v1/namespaces/" + seg(ns) + "/pods/" + seg(pod) + "/log"};
  // A log is plain text, so the JSON default of Call::accept does not fit.
  c.accept = "*/*";
  if (!o.Container.empty()) c.query.emplace_back("container", o.Container);
  if (o.Follow) c.query.emplace_back("follow", "true");
  if (o.Previous) c.query.emplace_back("previous", "true");
  if (o.Timestamps) c.query.emplace_back("timestamps", "true");
  // Tests whether a value is present, not whether it is non-zero: TailLines set to 0 is sent as
  // tailLines=0, while an unset one is left out.
  if (o.TailLines) c.query.emplace_back("tailLines", std::to_string(*o.TailLines));
  if (o.SinceSeconds) c.query.emplace_back("sinceSeconds", std::to_string(*o.SinceSeconds));
  if (o.LimitBytes) c.query.emplace_back("limitBytes", std::to_string(*o.LimitBytes));
  return c;
}
}  // namespace

// The log data reaches the caller through sink alone, so the string in a successful result is
// dropped and success is an empty error.
core::Error Clientset::StreamPodLogs(std::string_view ns, std::string_view pod,
                                     const PodLogOptions& opts, http::BodyWriter sink,
                                     core::Context ctx) const {
  Call c = logCall(ns, pod, opts);
  c.ctx = std::move(ctx);
  c.stream = std::move(sink);
  auto r = rest_->Do(c);
  return r ? core::Error() : r.error();
}

// Collects the whole log in memory before returning. It takes no context, so a bound can only come
// from the RestClient's options or from limits in opts.
core::Result<std::string> Clientset::GetPodLogs(std::string_view ns, std::string_view pod,
                                                const PodLogOptions& opts) const {
  return rest_->Do(logCall(ns, pod, opts));
}

core::Result<Object> Clientset::GetDeployment(std::string_view ns, std::string_view name) const {
  return rest_->DoJson(
      {.path = "/apis/apps/v1/namespaces/" + seg(ns) + "/deployments/" + seg(name)});
}

core::Result<Object> Clientset::ListDeployments(std::string_view ns,
                                                const ListOptions& opts) const {
  return rest_->DoJson(
      {.path = "/apis/apps/v1/namespaces/" + seg(ns) + "/deployments", .query = listQuery(opts)});
}

core::Result<Object> Clientset::GetNode(std::string_view name) const {
  return rest_->DoJson({.path = "/api/v1/nodes/" + seg(name)});
}

core::Result<Object> Clientset::ListNodes(const ListOptions& opts) const {
  return rest_->DoJson({.path = "/api/v1/nodes", .query = listQuery(opts)});
}

core::Result<Object> Clientset::GetService(std::string_view ns, std::string_view name) const {
  return rest_->DoJson({.path = "/api/v1/namespaces/" + seg(ns) + "/services/" + seg(name)});
}

core::Result<std::string> Clientset::ServiceProxyGet(
    std::string_view ns, std::string_view scheme, std::string_view service, std::string_view port,
    std::string_view path, const std::vector<std::pair<std::string, std::string>>& query) const {
  std::string target(service);
  // The API server takes "service", "service:port" or "scheme:service:port". For service "web",
  // scheme "http" and port "80" give "http:web:80", and "https" with no port gives "https:web:"
  // with its last colon kept.
  if (!scheme.empty() || !port.empty()) target = std::string(scheme) + ":" + target + ":" + std::string(port);
  // Overrides the line above when there is a port but no scheme: "web:80" instead of ":web:80".
  if (scheme.empty() && !port.empty()) target = std::string(service) + ":" + std::string(port);
  Call c{.path = "/api/v1/namespaces/" + seg(ns) + "/services/" + seg(target) + "/proxy" +
                 escapePath(path),
         .query = query};
  c.accept = "*/*";
  return rest_->Do(c);
}

// Returns the body undecoded. Since the path goes through escapePath, "version" is sent as
// "/version".
core::Result<std::string> Clientset::RawGet(std::string_view path) const {
  return rest_->Do({.path = escapePath(path)});
}

// ---- dynamic client ---------------------------------------------------------------------

std::string ResourceClient::Path(std::string_view name) const {
  // The core group lives under /api and named groups under /apis. Version "v1" with resource
  // "pods" gives "/api/v1/pods"; group "apps" in namespace "x" gives
  // "/apis/apps/v1/namespaces/x/deployments". An empty ns_ leaves the namespace part out, for
  // cluster-wide resources or a list across namespaces.
  std::string p = gvr_.Group.empty() ? "/api/" + seg(gvr_.Version)
                                     : "/apis/" + seg(gvr_.Group) + "/" + seg(gvr_.Version);
  if (!ns_.empty()) p += "/namespaces/" + seg(ns_);
  p += "/" + seg(gvr_.Resource);
  if (!name.empty()) p += "/" + seg(name);
  return p;
}

core::Result<Object> ResourceClient::Get(std::string_view name) const {
  // Path("") is the path of the collection, so without this check a Get would return a list as if
  // it were one object.
  if (name.empty()) return core::Fail(core::Error::New("resource name may not be empty"));
  return rest_->DoJson({.path = Path(name)});
}

core::Result<Object> ResourceClient::List(const ListOptions& opts) const {
  return rest_->DoJson({.path = Path(), .query = listQuery(opts)});
}

// Posts to the collection path, so the object's name travels in obj and not in the URL.
core::Result<Object> ResourceClient::Create(const Object& obj) const {
  return rest_->DoJson({.method = "POST", .path = Path(), .body = obj.dump()});
}

core::Result<Object> ResourceClient::Update(const Object& obj) const {
  // A missing or non-string name reads as "" and fails here, before a PUT could go to the
  // collection path.
  std::string name = NestedString(obj, {"metadata", "name"});
  if (name.empty()) return core::Fail(core::Error::New("resource name may not be empty"));
  return rest_->DoJson({.method = "PUT", .path = Path(name), .body = obj.dump()});
}

core::Error ResourceClient::Delete(std::string_view name) const {
  // Guards more than a bad request: DELETE on the collection path asks the API to remove the
  // objects in it.
  if (name.empty()) return core::Error::New("resource name may not be empty");
  auto r = rest_->Do({.method = "DELETE", .path = Path(name)});
  return r ? core::Error() : r.error();
}

// Sends a PATCH that creates the object or merges the given fields into it. The server records who
// owns which field under the field manager's name, so that name is required.
core::Result<Object> ResourceClient::Apply(std::string_view name, const Object& obj,
                                           const ApplyOptions& opts) const {
  if (name.empty()) return core::Fail(core::Error::New("resource name may not be empty"));
  if (opts.FieldManager.empty())
    return core::Fail(core::Error::New("fieldManager is required for apply requests"));
  Call c{.method = "PATCH", .path = Path(name), .body = obj.dump()};
  // Server-side apply is chosen by this content type. The JSON from dump() is valid under it
  // because JSON is also YAML.
  c.contentType = "application/apply-patch+yaml";
  c.query.emplace_back("fieldManager", opts.FieldManager);
  // With force, fields owned by another manager are taken over; without it, such a clash comes
  // back as a conflict that IsConflict recognises.
  if (opts.Force) c.query.emplace_back("force", "true");
  return rest_->DoJson(c);
}

// ---- construction -----------------------------------------------------------------------

namespace {
// Common start of the New functions. The existence check comes first so that a missing file yields
// ErrNotExist, which callers can tell apart from a broken configuration.
core::Result<std::shared_ptr<const RestClient>> defaultRest(const RestClientOptions& options) {
  std::string path = DefaultKubeconfigPath();
  if (path.empty())
    return core::Fail(core::Error::New("no kubeconfig: neither KUBECONFIG nor HOME is set"));
  std::error_code ec;
  // The error_code overload does not throw; a path that cannot be examined counts as missing.
  if (!std::filesystem::exists(path, ec))
    return core::Fail(core::Error::Wrap("stat " + path, core::ErrNotExist));
  auto cfg = RestConfigFromFile(path);
  if (!cfg) return core::Fail(cfg.error());
  return std::make_shared<const RestClient>(std::move(*cfg), options);
}
}  // namespace

core::Result<Clientset> NewKubernetesClient(const RestClientOptions& options) {
  auto rest = defaultRest(options);
  if (!rest) return core::Fail(rest.error());
  return Clientset(*rest);
}

core::Result<DynamicClient> NewDynamicClient(const RestClientOptions& options) {
  auto rest = defaultRest(options);
  if (!rest) return core::Fail(rest.error());
  return DynamicClient(*rest);
}

// Both clients share one RestClient, so Requests() on either counts the calls of both.
core::Result<std::pair<Clientset, DynamicClient>> NewClients(const RestClientOptions& options) {
  auto rest = defaultRest(options);
  if (!rest) return core::Fail(rest.error());
  return std::pair{Clientset(*rest), DynamicClient(*rest)};
}

// Builds a client with default options on each call, which reads the kubeconfig again. A namespace
// that is already there ends the work with no log line.
core::Error EnsureNamespace(std::string_view ns, const logging::Logger* log) {
  if (!log) return core::Error::New("log cannot be nil");
  auto client = NewKubernetesClient();
  if (!client) return client.error();
  auto got = client->GetNamespace(ns);
  if (got) return {};
  // Only a clear "not found" leads to creation; a refused or failed read is returned, since it
  // says nothing about whether the namespace exists.
  if (!IsNotFound(got.error())) return got.error();
  log->Info("creating namespace", "namespace", std::string(ns));
  auto made = client->CreateNamespace(ns);
  return made ? core::Error() : made.error();
}

// ---- JSON access ------------------------------------------------------------------------

const Object* Nested(const Object& obj, std::initializer_list<std::string_view> path) {
  const Object* cur = &obj;
  for (auto key : path) {
    if (!cur->is_object()) return nullptr;
    auto it = cur->find(std::string(key));
    if (it == cur->end()) return nullptr;
    cur = &*it;
  }
  return cur;
}

// Returns a copy. A missing field, a number and an empty string all read as "", so use Nested
// where the difference matters.
std::string NestedString(const Object& obj, std::initializer_list<std::string_view> path) {
  const Object* v = Nested(obj, path);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

}  // namespace kube
