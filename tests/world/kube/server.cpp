/*
 * Serves a Kubernetes style HTTP API over TLS from a Store and a World. ApiServer owns an Impl,
 * whose handle method checks the client certificate, answers fixed and discovery paths itself and
 * turns the other URLs into Store calls, pod logs or proxied service requests; a logger then
 * appends an audit line. Bind has to come before Serve, and since Serve blocks, Stop is called
 * from another thread. Requests run on worker threads, so the audit stream and the set of
 * connection sockets each have a mutex.
 */
#include "server.hpp"

#include <httplib.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "world.hpp"

namespace kubeworld {

// Drops the smaller unit as the age grows: 119 gives 119s, 150 gives 2m30s, 600 gives 10m, 11100
// gives 3h5m, 180000 gives 2d2h and 63072000 gives 2y. A smaller unit of zero is left out, so 120
// gives 2m. A negative age, from a timestamp ahead of the clock, counts as 0.
std::string HumanAge(long long s) {
  if (s < 0) s = 0;
  if (s < 120) return fmt::format("{}s", s);
  long long m = s / 60;
  if (m < 10) return s % 60 ? fmt::format("{}m{}s", m, s % 60) : fmt::format("{}m", m);
  if (m < 180) return fmt::format("{}m", m);
  long long h = s / 3600;
  if (h < 8) return (m % 60) ? fmt::format("{}h{}m", h, m % 60) : fmt::format("{}h", h);
  if (h < 48) return fmt::format("{}h", h);
  long long d = h / 24;
  if (d < 8) return (h % 24) ? fmt::format("{}d{}h", d, h % 24) : fmt::format("{}d", d);
  if (d < 365 * 2) return fmt::format("{}d", d);
  return fmt::format("{}y", d / 365);
}

namespace {

const char* kAdminPrefix = "/vexa-admin/v1/";

void sendJson(httplib::Response& res, int code, const Json& body) {
  res.status = code;
  res.set_content(body.dump(), "application/json");
}

void sendError(httplib::Response& res, const ApiError& e) { sendJson(res, e.code, e.ToStatus()); }

// Empty segments are skipped, so repeated and trailing slashes vanish: "/api//v1/" gives "api" and
// "v1". A caller that cares about a trailing slash has to look at the path itself.
std::vector<std::string> segments(const std::string& path) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < path.size()) {
    if (path[i] == '/') {
      ++i;
      continue;
    }
    auto j = path.find('/', i);
    out.push_back(path.substr(i, j == std::string::npos ? std::string::npos : j - i));
    if (j == std::string::npos) break;
    i = j;
  }
  return out;
}

std::string param(const httplib::Request& req, const char* name) {
  return req.has_param(name) ? req.get_param_value(name) : std::string();
}

// Sets bad but does not clear it, so one flag can collect the outcome of several calls. A missing
// parameter is no error. "12x" sets bad because only 2 of its 3 characters were used, and a text
// without digits or out of range makes stoll throw.
std::optional<long long> intParam(const httplib::Request& req, const char* name, bool& bad) {
  if (!req.has_param(name)) return std::nullopt;
  try {
    std::size_t used = 0;
    long long v = std::stoll(req.get_param_value(name), &used);
    if (used != req.get_param_value(name).size()) bad = true;
    return v;
  } catch (...) {
    bad = true;
    return std::nullopt;
  }
}

// The last form is an IPv4 loopback address as an IPv6 socket reports it.
bool isLoopback(const std::string& addr) {
  return addr.rfind("127.", 0) == 0 || addr == "::1" || addr.rfind("::ffff:127.", 0) == 0;
}

// A missing or unreadable timestamp gives age 0 instead of an error, so the table still gets its
// row.
long long ageSeconds(const Json& obj) {
  std::string ts = obj.value("metadata", Json::object()).value("creationTimestamp", "");
  auto t = Store::ParseRfc3339(ts);
  if (!t) return 0;
  return (Store::NowNanos() - *t) / 1000000000;
}

// Columns for "kubectl get": pods and deployments as the real server shows them, the rest with
// name and age.
Json tableFor(const ResourceType& t, const Json& items, const std::string& rv, bool fullObject) {
  // The cells of a row are matched to the columns by position. A column added here needs a cell
  // pushed at the same place in the row loop below, under the same pods or deploys condition.
  Json cols = Json::array();
  auto col = [&](const char* n, const char* type, const char* format = "") {
    Json c = {{"name", n}, {"type", type}, {"format", format}, {"description", ""},
              {"priority", 0}};
    cols.push_back(c);
  };
  col("Name", "string", "name");
  bool pods = t.group.empty() && t.resource == "pods";
  bool deploys = t.group == "apps" && t.resource == "deployments";
  if (pods) {
    col("Ready", "string");
    col("Status", "string");
    col("Restarts", "string");
  } else if (deploys) {
    col("Ready", "string");
    col("Up-to-date", "integer");
    col("Available", "integer");
  }
  col("Age", "string");
  Json rows = Json::array();
  for (const auto& o : items) {
    Json cells = Json::array({o["metadata"].value("name", "")});
    if (pods) {
      const Json& st = o.value("status", Json::object());
      int total = static_cast<int>(o.value("spec", Json::object()).value("containers", Json::array()).size());
      int ready = 0, restarts = 0;
      // Starts from the phase and lets more specific facts override it. A pod in phase Running
      // with a container waiting for reason CrashLoopBackOff shows CrashLoopBackOff; a waiting
      // state without a reason keeps the text found so far. With several waiting containers the
      // last reason wins, and a deletion timestamp overrides them all.
      std::string status = st.value("phase", "Pending");
      for (const auto& cs : st.value("containerStatuses", Json::array())) {
        if (cs.value("ready", false)) ++ready;
        restarts += cs.value("restartCount", 0);
        if (cs.contains("state") && cs["state"].contains("waiting"))
          status = cs["state"]["waiting"].value("reason", status);
      }
      if (o["metadata"].contains("deletionTimestamp")) status = "Terminating";
      cells.push_back(fmt::format("{}/{}", ready, total));
      cells.push_back(status);
      cells.push_back(std::to_string(restarts));
    } else if (deploys) {
      const Json& st = o.value("status", Json::object());
      // Counters missing from the status read as 0, while a missing spec.replicas reads as 1, the
      // default Kubernetes gives a deployment. A new one without either shows 0/1.
      cells.push_back(fmt::format("{}/{}", st.value("readyReplicas", 0),
                                  o.value("spec", Json::object()).value("replicas", 1)));
      cells.push_back(st.value("updatedReplicas", 0));
      cells.push_back(st.value("availableReplicas", 0));
    }
    cells.push_back(HumanAge(ageSeconds(o)));
    // Unless the full object was asked for, a row carries only the metadata, under the kind
    // Kubernetes uses for such trimmed objects.
    Json obj = fullObject ? o
                          : Json{{"kind", "PartialObjectMetadata"},
                                 {"apiVersion", "meta.k8s.io/v1"},
                                 {"metadata", o["metadata"]}};
    rows.push_back({{"cells", cells}, {"object", obj}});
  }
  return {{"kind", "Table"},
          {"apiVersion", "meta.k8s.io/v1"},
          {"metadata", {{"resourceVersion", rv}}},
          {"columnDefinitions", cols},
          {"rows", rows}};
}

// Describes the types whose group and version equal gv, which is "v1" for the core group and has
// the form "apps/v1" for others. A subresource becomes an entry of its own named after its parent,
// such as "pods/log", next to the entry of the type.
Json resourceList(const std::vector<ResourceType>& types, const std::string& gv) {
  Json res = Json::array();
  for (const auto& t : types) {
    if (t.ApiVersion() != gv) continue;
    Json verbs = t.metrics ? Json::array({"get", "list"})
                           : Json::array({"create", "delete", "deletecollection", "get", "list",
                                          "patch", "update", "watch"});
    Json r = {{"name", t.resource},   {"singularName", t.singular}, {"namespaced", t.namespaced},
              {"kind", t.kind},       {"verbs", verbs}};
    if (!t.shortNames.empty()) r["shortNames"] = t.shortNames;
    if (!t.categories.empty()) r["categories"] = t.categories;
    res.push_back(r);
    if (t.statusSubresource)
      res.push_back({{"name", t.resource + "/status"}, {"singularName", ""},
                     {"namespaced", t.namespaced}, {"kind", t.kind},
                     {"verbs", {"get", "patch", "update"}}});
    for (const auto& s : t.subresources) {
      // Verbs and kind depend on the subresource and not on its parent: a log can only be read and
      // has the kind Pod, while a proxy takes the writing verbs too. A subresource not named here
      // gets update and the kind of its parent.
      Json sv = s == "log" ? Json::array({"get"})
                : s == "proxy" ? Json::array({"create", "delete", "get", "patch", "update"})
                : s == "scale" ? Json::array({"get", "patch", "update"})
                               : Json::array({"update"});
      std::string kind = s == "log" ? "Pod" : s == "proxy" ? (t.resource == "nodes" ? "NodeProxyOptions" : "ServiceProxyOptions") : s == "scale" ? "Scale" : t.kind;
      res.push_back({{"name", t.resource + "/" + s}, {"singularName", ""},
                     {"namespaced", t.namespaced}, {"kind", kind}, {"verbs", sv}});
    }
  }
  return {{"kind", "APIResourceList"}, {"apiVersion", "v1"}, {"groupVersion", gv},
          {"resources", res}};
}

}  // namespace

// The state behind ApiServer. Store and World are held by reference and have to outlive the
// server, while the TLS material and the options are its own copies.
struct ApiServer::Impl {
  Store& store;
  World& world;
  TlsMaterial tls;
  ServerOptions opts;
  std::unique_ptr<httplib::SSLServer> srv;
  std::mutex auditMu;
  std::ofstream audit;
  // Sockets of the connections taken (a reused number is told apart at shutdown by its port).
  std::mutex connMu;
  // Filled by onTlsInfo and emptied by closeConnections. A socket that closes in between is not
  // taken out, so an entry may be stale and is checked before use.
  std::set<int> connections;
  // These two flags link Serve and Stop across threads: stopRequested keeps a late Serve from
  // listening, and served tells a waiting Stop that Serve has returned.
  std::atomic<bool> stopRequested{false};
  std::atomic<bool> served{false};

  Impl(Store& s, World& w, TlsMaterial t, ServerOptions o)
      : store(s), world(w), tls(std::move(t)), opts(std::move(o)) {}

  // Reserves one slot number for the whole process on first use. setupCtx stores the Impl pointer
  // in that slot, and the plain C callback below gets it back from there.
  static int implIndex() {
    static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
  }

  // Every connection starts with a handshake: its socket is noted there.
  static void onTlsInfo(const SSL* ssl, int where, int) {
    // OpenSSL calls this for many events of a connection, and only the start of a handshake is of
    // interest. A repeated handshake inserts the same number again, which a set absorbs.
    if (!(where & SSL_CB_HANDSHAKE_START)) return;
    auto* self = static_cast<Impl*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), implIndex()));
    const int fd = SSL_get_fd(ssl);
    if (!self || fd < 0) return;
    std::lock_guard lk(self->connMu);
    self->connections.insert(fd);
  }

  // Ends the connections still open: a worker holding an idle kept-alive connection would
  // otherwise wait out the keep-alive before the server can end. Only sockets connected to this
  // server's port are touched, so a number since reused for something else is left alone.
  void closeConnections() {
    // Taking the set out under the lock keeps the socket calls below outside it, and a second call
    // finds nothing left to do.
    std::set<int> fds;
    {
      std::lock_guard lk(connMu);
      fds.swap(connections);
    }
    for (int fd : fds) {
      sockaddr_storage local{}, peer{};
      socklen_t n = sizeof local, m = sizeof peer;
      // Fails for a number that is closed or no longer a socket; getpeername below fails for one
      // without a peer, such as a listening socket. Both cases are skipped.
      if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &n) != 0) continue;
      if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &m) != 0) continue;
      // Stays -1 for other address families, so such a socket cannot equal the server's port.
      int port = -1;
      if (local.ss_family == AF_INET) {
        port = ntohs(reinterpret_cast<const sockaddr_in&>(local).sin_port);
      } else if (local.ss_family == AF_INET6) {
        port = ntohs(reinterpret_cast<const sockaddr_in6&>(local).sin6_port);
      }
      // opts.port has to be the port really bound, which is why Bind writes it back. The socket is
      // shut down and not closed because its number still belongs to the worker using it; the
      // worker sees the end of the stream and closes it.
      if (port == opts.port) ::shutdown(fd, SHUT_RDWR);
    }
  }

  // Runs while the SSLServer is being constructed, so srv is not set yet and must not be used
  // here. Returning false makes the server invalid, which Bind reports as -1.
  bool setupCtx(SSL_CTX& ctx) {
    SSL_CTX_set_ex_data(&ctx, implIndex(), this);
    SSL_CTX_set_info_callback(&ctx, &Impl::onTlsInfo);
    SSL_CTX_set_min_proto_version(&ctx, TLS1_2_VERSION);
    SSL_CTX_set_options(&ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_SESSION_RESUMPTION_ON_RENEGOTIATION);
    // Clients that resume TLS sessions (libcurl does) need a session id context when client
    // certificates are verified; without one OpenSSL fails the resumed handshake.
    static const unsigned char sidCtx[] = "vexa-kube-standin";
    // The length leaves out the terminating zero of the array.
    SSL_CTX_set_session_id_context(&ctx, sidCtx, sizeof sidCtx - 1);
    // The memory BIO reads the text in place without copying it, so the text has to stay alive
    // until the BIO is freed. Text that holds no certificate gives null, which the ok test below
    // picks up.
    auto loadCert = [](const std::string& pem) {
      BIO* b = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
      X509* c = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
      BIO_free(b);
      return c;
    };
    X509* cert = loadCert(tls.serverCertPem);
    BIO* kb = BIO_new_mem_buf(tls.serverKeyPem.data(), static_cast<int>(tls.serverKeyPem.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
    BIO_free(kb);
    X509* ca = loadCert(tls.caCertPem);
    // The tests run from left to right and stop at the first failure, so OpenSSL is not handed a
    // null certificate or key. The last one makes sure that the key belongs to the certificate.
    bool ok = cert && key && ca && SSL_CTX_use_certificate(&ctx, cert) == 1 &&
              SSL_CTX_use_PrivateKey(&ctx, key) == 1 && SSL_CTX_check_private_key(&ctx) == 1;
    if (ok) {
      X509_STORE* st = SSL_CTX_get_cert_store(&ctx);
      X509_STORE_add_cert(st, ca);
      // The list of names tells a client which authority its certificate should come from.
      // SSL_CTX_set_client_CA_list takes over the list, so it is not freed here.
      STACK_OF(X509_NAME)* names = sk_X509_NAME_new_null();
      sk_X509_NAME_push(names, X509_NAME_dup(X509_get_subject_name(ca)));
      SSL_CTX_set_client_CA_list(&ctx, names);
      // A certificate is asked for and checked when sent; a request without one is answered
      // 401 by the handler, as an API server without anonymous access does.
      SSL_CTX_set_verify(&ctx, SSL_VERIFY_PEER, nullptr);
    }
    // The context and its store hold references of their own, so the local ones are released on
    // success and on failure alike. Freeing null does nothing, which covers a certificate or key
    // that did not load.
    X509_free(cert);
    X509_free(ca);
    EVP_PKEY_free(key);
    return ok;
  }

  static bool hasClientCert(const httplib::Request& req) {
    if (!req.ssl) return false;
    // The certificate has to be looked for first: OpenSSL also reports X509_V_OK when the client
    // sent none. The call returns a new reference, which is given back at once because only its
    // presence matters here.
    X509* peer = SSL_get1_peer_certificate(req.ssl);
    if (!peer) return false;
    X509_free(peer);
    return SSL_get_verify_result(req.ssl) == X509_V_OK;
  }

  void writeAudit(const httplib::Request& req, const httplib::Response& res) {
    if (opts.auditLogPath.empty()) return;
    // Worker threads finish requests at the same time, and the lock keeps their lines whole. It
    // also covers the opening of the file, which happens at the first request and appends to what
    // is there.
    std::lock_guard lk(auditMu);
    if (!audit.is_open()) audit.open(opts.auditLogPath, std::ios::app);
    Json ev = {{"kind", "Event"},
               {"apiVersion", "audit.k8s.io/v1"},
               {"level", "Metadata"},
               {"stage", "ResponseComplete"},
               {"requestURI", req.target},
               {"verb", req.method},
               {"user", {{"username", "system:admin"}, {"groups", {"system:masters"}}}},
               {"sourceIPs", {req.remote_addr}},
               {"userAgent", req.get_header_value("User-Agent")},
               {"responseStatus", {{"code", res.status}}},
               {"requestReceivedTimestamp", Store::Rfc3339Nano(Store::NowNanos())}};
    // One JSON object per line. Flushing each time lets a reader see an event soon after its
    // request ended.
    audit << ev.dump() << "\n";
    audit.flush();
  }

  // Answers by path depth: /api lists the core versions, /api/v1 its resources, /apis the groups,
  // /apis/apps one group and /apis/apps/v1 the resources of that version. handle lets only GET
  // requests for these short paths through.
  void discovery(const std::vector<std::string>& seg, httplib::Response& res) {
    auto types = store.Types();
    if (seg.size() == 1 && seg[0] == "api") {
      sendJson(res, 200, {{"kind", "APIVersions"}, {"versions", {"v1"}},
                          {"serverAddressByClientCIDRs",
                           {{{"clientCIDR", "0.0.0.0/0"},
                             {"serverAddress", fmt::format("{}:{}", opts.host, opts.port)}}}}});
      return;
    }
    if (seg.size() == 2 && seg[0] == "api" && seg[1] == "v1") {
      sendJson(res, 200, resourceList(types, "v1"));
      return;
    }
    // Groups in first-seen order with their versions.
    std::vector<std::string> order;
    // A map alone would list the groups by name, so order keeps the sequence in which the types
    // name them. The first version seen of a group becomes its preferred one, so the order of the
    // types matters to clients.
    std::map<std::string, std::vector<std::string>> versions;
    for (const auto& t : types) {
      if (t.group.empty()) continue;
      if (!versions.count(t.group)) order.push_back(t.group);
      auto& v = versions[t.group];
      if (std::find(v.begin(), v.end(), t.version) == v.end()) v.push_back(t.version);
    }
    auto groupJson = [&](const std::string& g) {
      Json vs = Json::array();
      for (const auto& v : versions[g]) vs.push_back({{"groupVersion", g + "/" + v}, {"version", v}});
      return Json{{"name", g}, {"versions", vs}, {"preferredVersion", vs[0]}};
    };
    if (seg.size() == 1) {
      Json groups = Json::array();
      for (const auto& g : order) groups.push_back(groupJson(g));
      sendJson(res, 200, {{"kind", "APIGroupList"}, {"apiVersion", "v1"}, {"groups", groups}});
      return;
    }
    // Looked up with count because the index operator would add an empty entry, for which
    // groupJson would find no first version.
    if (!versions.count(seg[1])) {
      sendJson(res, 404, ApiError{404, "NotFound", "the server could not find the requested resource", Json::object()}.ToStatus());
      return;
    }
    if (seg.size() == 2) {
      Json g = groupJson(seg[1]);
      g["kind"] = "APIGroup";
      g["apiVersion"] = "v1";
      sendJson(res, 200, g);
      return;
    }
    auto& vs = versions[seg[1]];
    if (std::find(vs.begin(), vs.end(), seg[2]) == vs.end()) {
      sendJson(res, 404, ApiError{404, "NotFound", "the server could not find the requested resource", Json::object()}.ToStatus());
      return;
    }
    sendJson(res, 200, resourceList(types, seg[1] + "/" + seg[2]));
  }

  // Takes a request through its stages in a fixed order: certificate, admin calls, fixed paths,
  // discovery, splitting of the URL, type lookup, special subresources, checks of the options and
  // at last the Store call. A stage that answers returns at once, so later ones can rely on what
  // earlier ones established.
  void handle(const httplib::Request& req, httplib::Response& res) {
    // Comes before the path is looked at, so health checks and admin calls need a client
    // certificate as well.
    if (!hasClientCert(req)) {
      sendJson(res, 401, {{"kind", "Status"}, {"apiVersion", "v1"}, {"metadata", Json::object()},
                          {"status", "Failure"}, {"message", "Unauthorized"},
                          {"reason", "Unauthorized"}, {"code", 401}});
      return;
    }
    const std::string& path = req.path;
    if (path.rfind(kAdminPrefix, 0) == 0) {
      if (!opts.adminAnyPeer && !isLoopback(req.remote_addr)) {
        sendJson(res, 403, ApiError{403, "Forbidden", "admin requests are taken from loopback only", Json::object()}.ToStatus());
        return;
      }
      // The admin handler gets only what follows the prefix, along with the method and the raw
      // body.
      HttpAnswer a = world.Admin(req.method, path.substr(std::string(kAdminPrefix).size()), req.body);
      res.status = a.status;
      res.set_content(a.body, a.contentType.c_str());
      return;
    }
    auto seg = segments(path);
    if (path == "/version") {
      // Takes the digits between the first two dots: for v1.30.4 the search from position 3 finds
      // the dot at 5, which leaves 2 characters, "30". This relies on a version that starts with
      // "v1.".
      std::string minor = opts.gitVersion.substr(3, opts.gitVersion.find('.', 3) - 3);
      sendJson(res, 200, {{"major", "1"}, {"minor", minor}, {"gitVersion", opts.gitVersion},
                          {"gitCommit", "0000000000000000000000000000000000000000"},
                          {"gitTreeState", "clean"}, {"buildDate", "2025-01-01T00:00:00Z"},
                          {"goVersion", "go1.22.10"}, {"compiler", "gc"},
                          {"platform", "linux/amd64"}});
      return;
    }
    if (path == "/healthz" || path == "/livez" || path == "/readyz") {
      res.set_content("ok", "text/plain");
      return;
    }
    if (path == "/openapi/v2") {
      // An OpenAPI document without definitions: clients skip their own schema checks.
      static const std::string doc("\x0a\x03" "2.0", 5);
      res.set_content(doc, "application/com.github.proto-openapi.spec.v2.v1.0+protobuf");
      return;
    }
    if (path == "/openapi/v3") {
      sendJson(res, 200, {{"paths", Json::object()}});
      return;
    }
    // Core resources live under /api/VERSION and the others under /apis/GROUP/VERSION, so
    // discovery paths have up to two or three segments. Longer paths fall through, which
    // guarantees at least one segment in rest below.
    bool core = !seg.empty() && seg[0] == "api";
    bool grouped = !seg.empty() && seg[0] == "apis";
    if ((core && seg.size() <= 2) || (grouped && seg.size() <= 3)) {
      if (req.method != "GET") {
        sendJson(res, 405, ApiError{405, "MethodNotAllowed", "the server does not allow this method on the requested resource", Json::object()}.ToStatus());
        return;
      }
      discovery(seg, res);
      return;
    }
    if (!core && !grouped) {
      sendJson(res, 404, ApiError{404, "NotFound", "the server could not find the requested resource", Json::object()}.ToStatus());
      return;
    }
    std::string group = core ? "" : seg[1];
    std::string version = core ? seg[1] : seg[2];
    std::vector<std::string> rest(seg.begin() + (core ? 2 : 3), seg.end());
    std::string ns, resource, name;
    std::vector<std::string> sub;
    // /apis/apps/v1/namespaces/dev/deployments/web/status gives ns dev, resource deployments, name
    // web and sub [status]. With fewer than three segments "namespaces" is the resource itself, so
    // /api/v1/namespaces/dev reads the namespace dev.
    if (rest.size() >= 3 && rest[0] == "namespaces") {
      ns = rest[1];
      resource = rest[2];
      if (rest.size() >= 4) name = rest[3];
      // The minimum keeps the start of the range from passing its end when the path stops at the
      // resource.
      sub.assign(rest.begin() + std::min<std::size_t>(4, rest.size()), rest.end());
    } else {
      resource = rest[0];
      if (rest.size() >= 2) name = rest[1];
      sub.assign(rest.begin() + std::min<std::size_t>(2, rest.size()), rest.end());
    }
    auto type = store.FindType(group, version, resource);
    if (!type) {
      sendJson(res, 404, ApiError{404, "NotFound", "the server could not find the requested resource", Json::object()}.ToStatus());
      return;
    }
    // A cluster-wide type has no place below a namespace, so such a URL counts as unknown.
    if (!type->namespaced && !ns.empty()) {
      sendJson(res, 404, ApiError{404, "NotFound", "the server could not find the requested resource", Json::object()}.ToStatus());
      return;
    }
    if (type->metrics) {
      if (req.method != "GET") {
        sendJson(res, 405, ApiError{405, "MethodNotAllowed", "the server does not allow this method on the requested resource", Json::object()}.ToStatus());
        return;
      }
      auto r = name.empty() ? store.ListMetrics(resource, ns, param(req, "labelSelector"))
                            : store.GetMetrics(resource, ns, name);
      if (!r) return sendError(res, r.error());
      sendJson(res, 200, *r);
      return;
    }
    // Without a namespace a namespaced type can be listed but not addressed by name: /api/v1/pods
    // covers all namespaces, while /api/v1/pods/web is not found.
    if (type->namespaced && ns.empty() && !name.empty()) {
      sendJson(res, 404, ApiError{404, "NotFound", "the server could not find the requested resource", Json::object()}.ToStatus());
      return;
    }
    std::string subName = sub.empty() ? "" : sub[0];
    if (subName == "log" && type->resource == "pods" && group.empty()) return podLog(req, res, ns, name);
    if (subName == "proxy" && type->resource == "services" && group.empty()) {
      // Rebuilds the path meant for the service from the segments after "proxy": [proxy, a, b]
      // gives "/a/b", and nothing after it gives "/".
      std::string restPath;
      for (std::size_t i = 1; i < sub.size(); ++i) restPath += "/" + sub[i];
      if (restPath.empty()) restPath = "/";
      // Splitting lost a trailing slash, and to a web server "/a" and "/a/" can be different
      // pages, so it is put back. The test on restPath avoids a double slash for the root.
      if (!path.empty() && path.back() == '/' && restPath.back() != '/') restPath += "/";
      return serviceProxy(req, res, ns, name, restPath);
    }
    bool statusOnly = subName == "status";
    if (!subName.empty() && !statusOnly) {
      sendJson(res, 404, ApiError{404, "NotFound", "the server could not find the requested resource", Json::object()}.ToStatus());
      return;
    }
    if (statusOnly && !type->statusSubresource) {
      sendJson(res, 404, ApiError{404, "NotFound", "the server could not find the requested resource", Json::object()}.ToStatus());
      return;
    }
    WriteOptions w;
    w.fieldManager = param(req, "fieldManager");
    w.force = param(req, "force") == "true";
    w.dryRun = param(req, "dryRun") == "All";
    w.statusOnly = statusOnly;
    std::string fv = param(req, "fieldValidation");
    if (!fv.empty() && fv != "Strict" && fv != "Warn" && fv != "Ignore")
      return sendError(res, ApiError::BadRequest("fieldValidation must be one of Ignore, Warn, Strict"));
    // Compares only the start of the header, so a content type with parameters after it still
    // counts as an apply patch.
    if (w.force && req.method == "PATCH" &&
        req.get_header_value("Content-Type").rfind("application/apply-patch+yaml", 0) != 0)
      return sendError(res, ApiError::BadRequest("force flag must only be set for apply patches"));
    // Only JSON bodies are understood (and YAML for apply patches); clients that prefer a
    // binary encoding are told so and send JSON instead.
    std::string bodyType = req.get_header_value("Content-Type");
    if (!req.body.empty() && (bodyType.find("protobuf") != std::string::npos ||
                              bodyType.find("cbor") != std::string::npos)) {
      sendJson(res, 415, ApiError{415, "UnsupportedMediaType",
                                  "the body of the request was in an unknown format - accepted "
                                  "media types include: application/json, application/yaml",
                                  Json::object()}.ToStatus());
      return;
    }
    // Sends the error answer itself when the body is not JSON, so a caller only has to return on
    // false.
    auto parseBody = [&](Json& out) {
      try {
        out = Json::parse(req.body);
        return true;
      } catch (const std::exception& e) {
        sendError(res, ApiError::BadRequest(std::string("the body of the request could not be decoded: ") + e.what()));
        return false;
      }
    };
    // The branches below fill r and, where something was created, okCode; the shared end of the
    // method turns both into the answer. A branch that has already answered must return before it
    // gets there.
    ApiResult<Json> r;
    int okCode = 200;
    if (req.method == "GET") {
      if (param(req, "watch") == "true" || param(req, "watch") == "1") {
        sendJson(res, 405, ApiError{405, "MethodNotAllowed", "watch is not served by this server", Json::object()}.ToStatus());
        return;
      }
      r = name.empty() ? store.List(*type, ns, param(req, "labelSelector"), param(req, "fieldSelector"))
                       : store.Get(*type, ns, name);
      // kubectl asks for this form through its Accept header. A failed read skips it and is
      // reported as a plain Status below.
      if (r && req.get_header_value("Accept").find("as=Table") != std::string::npos) {
        bool full = param(req, "includeObject") == "Object";
        // A single object is wrapped in an array so that tableFor can treat it like a list of one.
        Json items = name.empty() ? (*r)["items"] : Json::array({*r});
        std::string rv = name.empty() ? (*r)["metadata"].value("resourceVersion", "")
                                      : (*r)["metadata"].value("resourceVersion", "");
        sendJson(res, 200, tableFor(*type, items, rv, full));
        return;
      }
    } else if (req.method == "POST" && name.empty()) {
      Json body;
      if (!parseBody(body)) return;
      r = store.Create(*type, ns, std::move(body), w);
      okCode = 201;
    } else if (req.method == "PUT" && !name.empty()) {
      Json body;
      if (!parseBody(body)) return;
      r = store.Update(*type, ns, name, std::move(body), w);
    } else if (req.method == "PATCH" && !name.empty()) {
      // Has to be asked before the patch runs, because an apply patch can create the object and it
      // exists afterwards in both cases. Success on an object that was not there answers 201
      // instead of 200.
      bool existed = static_cast<bool>(store.Get(*type, ns, name));
      // The body goes on unparsed, since its format depends on the content type: an apply patch
      // may be YAML.
      r = store.Patch(*type, ns, name, req.get_header_value("Content-Type"), req.body, w);
      if (r && !existed) okCode = 201;
    } else if (req.method == "DELETE" && !name.empty()) {
      r = store.Delete(*type, ns, name, w.dryRun);
    } else if (req.method == "DELETE") {
      r = store.DeleteCollection(*type, ns, param(req, "labelSelector"));
    } else {
      sendJson(res, 405, ApiError{405, "MethodNotAllowed", "the server does not allow this method on the requested resource", Json::object()}.ToStatus());
      return;
    }
    if (!r) return sendError(res, r.error());
    // Objects are answered under the version of the type the URL named. A Status, such as a delete
    // may return, is no object of that type and keeps the core version v1.
    if (r->is_object() && r->contains("metadata") && (*r)["metadata"].is_object()) {
      (*r)["apiVersion"] = r->value("kind", "") == "Status" ? "v1" : type->ApiVersion();
    }
    sendJson(res, okCode, *r);
  }

  // Turns the query into a LogQuery and checks it completely before the log is read. Options that
  // are absent stay unset, which is different from 0.
  void podLog(const httplib::Request& req, httplib::Response& res, const std::string& ns,
              const std::string& name) {
    Store::LogQuery q;
    bool bad = false;
    q.container = param(req, "container");
    q.previous = param(req, "previous") == "true";
    q.timestamps = param(req, "timestamps") == "true";
    q.tailLines = intParam(req, "tailLines", bad);
    q.limitBytes = intParam(req, "limitBytes", bad);
    q.sinceSeconds = intParam(req, "sinceSeconds", bad);
    // One test covers the three numbers above. It has to come before their values are used,
    // because "12x" leaves 12 in the option along with the flag.
    if (bad) return sendError(res, ApiError::BadRequest("invalid integer in log options"));
    if (q.limitBytes && *q.limitBytes < 1)
      return sendError(res, ApiError::Invalid(*store.FindType("", "v1", "pods"), name, "limitBytes", "Invalid value: must be greater than 0"));
    if (q.sinceSeconds && *q.sinceSeconds < 1)
      return sendError(res, ApiError::Invalid(*store.FindType("", "v1", "pods"), name, "sinceSeconds", "Invalid value: must be greater than 0"));
    // Zero lines is a valid request here, unlike zero bytes or zero seconds above.
    if (q.tailLines && *q.tailLines < 0)
      return sendError(res, ApiError::Invalid(*store.FindType("", "v1", "pods"), name, "tailLines", "Invalid value: must be greater than or equal to 0"));
    if (req.has_param("sinceTime")) {
      // Both options set the start of the log, so giving both is refused instead of one silently
      // winning.
      if (q.sinceSeconds)
        return sendError(res, ApiError::BadRequest("at most one of sinceTime or sinceSeconds may be specified"));
      q.sinceTimeNanos = Store::ParseRfc3339(param(req, "sinceTime"));
      if (!q.sinceTimeNanos)
        return sendError(res, ApiError::BadRequest("invalid sinceTime: " + param(req, "sinceTime")));
    }
    auto r = store.ReadLog(ns, name, q);
    if (!r) return sendError(res, r.error());
    res.status = 200;
    res.set_content(*r, "text/plain");
  }

  void serviceProxy(const httplib::Request& req, httplib::Response& res, const std::string& ns,
                    const std::string& nameField, const std::string& restPath) {
    // "name", "name:port" or "scheme:name:port".
    std::vector<std::string> parts;
    std::size_t start = 0;
    // The loop goes one step past the end so that the last part is stored like the others.
    // "https:web:8443" gives three parts, and "web" gives one.
    for (std::size_t i = 0; i <= nameField.size(); ++i)
      if (i == nameField.size() || nameField[i] == ':') {
        parts.push_back(nameField.substr(start, i - start));
        start = i + 1;
      }
    std::string scheme = "http", svc, port;
    if (parts.size() == 3) {
      // An empty scheme, as in ":web:80", means http.
      scheme = parts[0].empty() ? "http" : parts[0];
      svc = parts[1];
      port = parts[2];
    } else if (parts.size() == 2) {
      svc = parts[0];
      port = parts[1];
    } else {
      svc = parts[0];
    }
    auto svcType = *store.FindType("", "v1", "services");
    // The service is read first, so an unknown one answers with the error of the Store and not
    // with a complaint about its port or scheme.
    auto s = store.Get(svcType, ns, svc);
    if (!s) return sendError(res, s.error());
    const Json& ports = (*s).value("spec", Json::object()).value("ports", Json::array());
    // A name without a port is enough when the service has exactly one. Otherwise the given text
    // is compared with both the name and the number of each port, so "web:http" and "web:80" can
    // mean the same port.
    bool found = port.empty() && ports.size() == 1;
    std::string portName;
    for (const auto& p : ports) {
      if (p.value("name", "") == port || (p.contains("port") && std::to_string(p["port"].get<long long>()) == port)) {
        found = true;
        portName = p.value("name", "");
      }
    }
    if (scheme != "http" && scheme != "https")
      return sendError(res, ApiError::BadRequest("invalid scheme: " + scheme));
    if (!found)
      return sendJson(res, 503, ApiError{503, "ServiceUnavailable", fmt::format("no endpoints available for service \"{}\"", svc), Json::object()}.ToStatus());
    // The parameters were decoded when the request was read, so keys and values are encoded again;
    // a value such as "a&b" would otherwise split into two parameters. Repeated names stay
    // repeated.
    std::string query;
    for (const auto& [k, v] : req.params) {
      query += (query.empty() ? "" : "&") + httplib::detail::encode_query_param(k) + "=" +
               httplib::detail::encode_query_param(v);
    }
    auto answer = world.Proxy(ns, svc, port.empty() ? portName : port, restPath, query);
    // No answer from the World means that nothing serves this port, which a client sees as the
    // same 503 as for an unknown port.
    if (!answer)
      return sendJson(res, 503, ApiError{503, "ServiceUnavailable", fmt::format("no endpoints available for service \"{}\"", svc), Json::object()}.ToStatus());
    res.status = answer->status;
    res.set_content(answer->body, answer->contentType.c_str());
  }
};

ApiServer::ApiServer(Store& store, World& world, const TlsMaterial& tls, ServerOptions opts)
    : impl_(std::make_unique<Impl>(store, world, tls, std::move(opts))) {
  // The callbacks below hold this plain pointer. It stays valid because the Impl lives on the heap
  // and owns the server that calls them.
  Impl* impl = impl_.get();
  impl_->srv = std::make_unique<httplib::SSLServer>(
      [impl](SSL_CTX& ctx) { return impl->setupCtx(ctx); });
  auto h = [impl](const httplib::Request& req, httplib::Response& res) { impl->handle(req, res); };
  auto& s = *impl_->srv;
  // An API server keeps a client's connection for as long as the client likes.
  s.set_keep_alive_max_count(100000);
  // Answers go out at once, as from a real API server; with Nagle on, a kept connection waits
  // for the delayed acknowledgement of the head before the body leaves.
  s.set_tcp_nodelay(true);
  // The five methods share one handler, and the pattern takes any path, so routing happens in
  // handle alone. A method added here also needs a branch there, or it ends in a 405.
  s.Get(R"(/.*)", h);
  s.Post(R"(/.*)", h);
  s.Put(R"(/.*)", h);
  s.Patch(R"(/.*)", h);
  s.Delete(R"(/.*)", h);
  s.set_logger([impl](const httplib::Request& req, const httplib::Response& res) {
    impl->writeAudit(req, res);
  });
}

// Defined where Impl is a complete type, which unique_ptr needs in order to delete it.
ApiServer::~ApiServer() = default;

// Returns the port in use, or -1 when the TLS setup failed or the address could not be bound. Port
// 0 lets the system choose a free one.
int ApiServer::Bind() {
  if (!impl_->srv->is_valid()) return -1;
  int port = impl_->opts.port == 0 ? impl_->srv->bind_to_any_port(impl_->opts.host)
                                   : (impl_->srv->bind_to_port(impl_->opts.host, impl_->opts.port)
                                          ? impl_->opts.port
                                          : -1);
  // The real port is needed later: discovery shows it in the server address, and closeConnections
  // recognises the server's own sockets by it.
  if (port > 0) impl_->opts.port = port;
  return port;
}

// Blocks until the server is stopped. If Stop came first, it does not listen at all, and setting
// served ends the wait in Stop either way.
void ApiServer::Serve() {
  if (!impl_->stopRequested) impl_->srv->listen_after_bind();
  impl_->served = true;
}

// httplib ignores a stop that comes before the server listens, and the kubeconfig (which tells
// a client the server is up) is written before Serve: a SIGTERM sent right after it would be
// lost and the process would serve on. So a stop waits, bounded, for Serve to listen or return.
void ApiServer::Stop() {
  // Set before waiting, so a Serve that starts from now on returns without listening. A Serve that
  // has already passed its check begins to listen instead, and the loop below sees that.
  impl_->stopRequested = true;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!impl_->srv->is_running() && !impl_->served && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Ends the accepting of new connections. Those already held by workers are not closed by it,
  // which is why they are dealt with separately below.
  impl_->srv->stop();
  // As an API server does on shutdown: requests under way get a moment to finish, then every
  // connection still open (idle kept-alive ones above all) is closed.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  impl_->closeConnections();
}

}  // namespace kubeworld
