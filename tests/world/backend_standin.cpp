// Stand-in of the backend REST API and the static file host for tests and the local network.
// Listens on a loopback address only. State lives in memory; tests seed it, inject failures
// and read the request log through the admin API under /__admin.
//
//   vexa-backend-standin --port-file F --account-seed-file F [--host 127.0.0.1] [--port 0]
#include <arpa/inet.h>
#include <fcntl.h>
#include <httplib.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sodium.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/strings.hpp"
#include "nkeys/nkeys.hpp"
#include "world/config_schema.hpp"

namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

// The StartFile route compares the last path segment with this list, so a new file in a seeded
// folder stays a 404 until its name is added here.
const std::vector<std::string> kStartFiles = {"cluster.yml", "operator.yml", "vexanode.yml",
                                              "audit-policy.yml"};
// The values SetRunState accepts, compared exactly, so "run" is refused. The same list is joined
// into the error message, which therefore stays in step with the check.
const std::vector<std::string> kRunStates = {"RUN", "STOP", "QUIT", "RESTART", "REMOVE"};
// When the log grows past this count, record() drops the oldest entries. Sequence numbers keep
// counting, so a reader who fell behind sees a gap in them rather than renumbered entries.
constexpr std::size_t kRequestLogMax = 10000;
// The limit is inclusive: a body of 65536 bytes is logged in full, one of 65537 leaves just its
// size in the entry.
constexpr std::size_t kLoggedBodyMax = 64 * 1024;

// Hashes the raw bytes with libsodium into a 32-byte digest and returns it as hex text. ETags and
// the digests of uploaded logs both come from here, so a test can compare them with a hash of its
// own.
std::string sha256Hex(std::string_view data) {
  unsigned char d[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(d, reinterpret_cast<const unsigned char*>(data.data()), data.size());
  return core::HexEncode(std::string_view(reinterpret_cast<char*>(d), sizeof d));
}

// Reads in binary mode, so the bytes and the hashes taken of them match the disk exactly. A file
// that cannot be opened gives nullopt, while an empty file gives an empty string; callers rely on
// that difference to tell an absent file from an empty one.
std::optional<std::string> readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The machine's own clock, without the configured offset. Whatever this server tells a client
// about time goes through serverNow() instead.
std::int64_t nowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The HTTP date (RFC 7231 IMF-fixdate) of a Unix time, as every real server sends it.
std::string httpDate(std::int64_t unixSeconds) {
  const std::time_t t = static_cast<std::time_t>(unixSeconds);
  // gmtime_r fills this local struct. The plain gmtime shares one static buffer, which worker
  // threads answering at the same time would overwrite for each other.
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  // The result has 29 characters, so 64 leaves ample room. Time 0 gives "Thu, 01 Jan 1970 00:00:00
  // GMT"; the day and month names are English in the C locale, which the HTTP format demands.
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

// ---- state ----

struct EnabledWorkload {
  std::string name;
  // AddWorkload stores the resolved channel name here. A node seeded through the admin API may
  // leave it empty, and channelOf() then takes the workload's first channel each time the
  // configuration is built.
  std::string channel;
  json metadata = json::object();  // text to text, as sent
};

// What the server knows of one node, keyed by node id in nodes_. It comes into being by
// association or by admin seeding. Deleting the client configuration clears the enabled workloads,
// run state and start options, but keeps the account, the metadata and the issued keys.
struct Node {
  std::string account;  // empty: not associated with any account
  std::vector<EnabledWorkload> enabled;
  // Unset until someone sets it; the client configuration then leaves the key out, and SetRunState
  // reports the old state as an empty string.
  std::optional<std::string> runState;
  // Kept for the admin view of the node; clientConfigJson() does not send it to the node.
  std::string runStateCondition;
  // When set through the API this holds just disableProxies; admin seeding may put any object
  // here, and it is passed on as it is.
  std::optional<json> startOptions;
  json metadata = json::object();
  std::vector<std::string> natsUserKeys;  // user public keys a JWT was issued for
};

// What was received for one log id. The first account to upload or report a status takes the id,
// and requests from another account then get 403. Repeated uploads and statuses are appended in
// order of arrival.
struct LogRecord {
  std::string account;
  std::vector<json> uploads;   // {fileName, contentType, size, sha256, dataBase64}
  std::vector<json> statuses;  // bodies as received
};

// One injected failure. applyFailure() takes the first rule in insertion order that fits the
// request, counts it down and removes it at zero. The fields combine: the delay comes first, then
// a drop, then a status, so a rule with both drop and status drops the connection.
struct FailureRule {
  std::string endpoint;  // endpoint name or "*"
  std::string path;      // when set, only requests to exactly this path
  // How many more matching requests this rule applies to. It is spent when a request picks the
  // rule, before its delay starts.
  int remaining = 1;
  int status = 0;  // 0: answer normally after the delay
  std::string body;
  // Also decides what an empty body means: with a JSON type the standard error object is sent,
  // with another type the answer really is empty.
  std::string contentType = "application/json";
  int delayMs = 0;
  bool drop = false;
};

// A file of the update folder held in memory. The etag includes its double quotes, so it can go
// into the header and be compared with If-None-Match unchanged.
struct Blob {
  std::string data;
  std::string etag;
};

// Declared ahead because sendMessage(), defined inside the class below, calls it.
std::string reasonPhrase(int status);

// Holds the whole server state and answers every request through dispatch(). The handlers run on
// several worker threads and take mu_ themselves, usually after parsing the body. The mutex is not
// recursive, so neither dispatch() nor a helper may hold it when calling something that locks it.
// The routes and the base URL are read without the lock, so they must be complete before the
// server starts listening.
class Standin {
 public:
  // Takes over the key pair that signs the user JWTs. The base URL may be empty at first, because
  // the port is unknown until the socket is bound.
  Standin(nkeys::KeyPair accountKey, std::string baseUrl)
      : accountKey_(std::move(accountKey)), baseUrl_(std::move(baseUrl)) {}

  void Register(httplib::Server& srv);
  // Ends the injected delays, so that shutting down does not wait for them. The flag changes under
  // mu_, since a handler between testing it and going to sleep would otherwise miss the
  // notification. It is not cleared again: later delays end at once.
  void Stop() {
    std::lock_guard lk(mu_);
    stopping_ = true;
    cv_.notify_all();
  }
  // Takes no lock, so it has to be called before requests are served; main() does so between
  // binding and listening.
  void SetBaseUrl(std::string u) { baseUrl_ = std::move(u); }

 private:
  using Params = std::vector<std::string>;
  using Handler = std::function<void(const httplib::Request&, httplib::Response&, const Params&,
                                     const std::string& account)>;
  // One entry of the routing table. The capture groups of the expression become the handler's
  // Params, with group 1 as p[0]. With auth set, dispatch() finds the account from the API key
  // first; without it the handler receives an empty account.
  struct Route {
    std::string method;
    std::regex re;
    // The name by which failure rules pick a request and by which it appears in the request log.
    // Several routes may share one, as the admin routes do.
    std::string endpoint;
    bool auth;
    Handler fn;
  };

  // Anchors the pattern at both ends, so "/api/v3/workloads" does not also catch
  // "/api/v3/workloads/x". The text is a regular expression, and dispatch() takes the first route
  // that matches, so the order of registration decides between overlapping patterns.
  void route(std::string method, const std::string& pattern, std::string endpoint, bool auth,
             Handler fn) {
    routes_.push_back({std::move(method), std::regex("^" + pattern + "$"), std::move(endpoint),
                       auth, std::move(fn)});
  }
  void dispatch(const httplib::Request& req, httplib::Response& res);
  bool applyFailure(const std::string& endpoint, const httplib::Request& req,
                    httplib::Response& res, bool& dropped);
  void record(const httplib::Request& req, const httplib::Response& res,
              const std::string& endpoint, bool dropped);

  // Answers
  static void sendJson(httplib::Response& res, int status, const json& body) {
    res.status = status;
    res.set_content(body.dump(), "application/json; charset=utf-8");
  }
  // The error object that clients parse: a readable message, the phrase for the status and the
  // status again as a number. Status 404 gives "error": "Not Found" and "statusCode": 404.
  static void sendMessage(httplib::Response& res, int status, const std::string& message) {
    sendJson(res, status,
             {{"message", message}, {"error", reasonPhrase(status)}, {"statusCode", status}});
  }
  // The answer for failed validation. Here "message" is an array with one text per problem, unlike
  // the single string of sendMessage(), so a client has to cope with both forms.
  static void sendMessages(httplib::Response& res, const std::vector<std::string>& messages) {
    sendJson(res, 400, {{"message", messages}, {"error", "Bad Request"}, {"statusCode", 400}});
  }
  static void sendText(httplib::Response& res, int status, const std::string& text) {
    res.status = status;
    res.set_content(text, "text/plain; charset=utf-8");
  }
  // Parses a JSON body; a body that is no JSON gets a plain-text 400, as a body parser does.
  static std::optional<json> parseBody(const httplib::Request& req, httplib::Response& res) {
    // An empty body counts as an empty object, so the handler's own field checks answer with the
    // names of the missing fields instead of a parse error.
    if (req.body.empty()) return json::object();
    try {
      return json::parse(req.body);
    } catch (const json::exception&) {
      sendText(res, 400, "Bad Request: request body is not valid JSON");
      return std::nullopt;
    }
  }
  // Looks up a node for an account under mu_; answers 404/403 and returns null when refused.
  Node* nodeFor(const std::string& nodeId, const std::string& account, httplib::Response& res) {
    // The returned pointer leads into nodes_. It stays valid while other nodes are added, but a
    // reset or a reseed may run as soon as mu_ is released, so callers finish with it under the
    // same lock. The refusal is already written when null comes back, and the caller just returns.
    auto it = nodes_.find(nodeId);
    // A node that exists without an account is answered like an unknown one, so a client has to
    // associate it first.
    if (it == nodes_.end() || it->second.account.empty()) {
      sendMessage(res, 404, "Node " + nodeId + " not found");
      return nullptr;
    }
    if (it->second.account != account) {
      sendMessage(res, 403, "Node " + nodeId + " belongs to another account");
      return nullptr;
    }
    return &it->second;
  }
  // Returns a pointer into catalogue_, or null for an unknown name. The caller holds mu_ for as
  // long as it uses the entry.
  const json* catalogueEntry(const std::string& name) const {
    auto it = catalogue_.find(name);
    return it == catalogue_.end() ? nullptr : &it->second;
  }
  // Picks a channel by name. An empty name means the first channel in the list, which makes the
  // order of channels in the catalogue meaningful; a name that is not there gives null.
  static const json* channelOf(const json& workload, const std::string& channel) {
    // Indexing a const json needs the key to exist. The catalogue route guarantees that, since it
    // refuses workloads without a non-empty channels array.
    const auto& chans = workload["channels"];
    if (!chans.is_array() || chans.empty()) return nullptr;
    if (channel.empty()) return &chans[0];
    for (const auto& c : chans) {
      if (c.value("name", std::string()) == channel) return &c;
    }
    return nullptr;
  }
  static json channelNames(const json& workload) {
    json names = json::array();
    for (const auto& c : workload["channels"]) names.push_back(c.value("name", std::string()));
    return names;
  }
  json resourceJson(const json& workload, const json& channel, const json& metadata) const;
  json clientConfigJson(const Node& n, const std::string& arch) const;

  void registerApi();
  void registerStatic();
  void registerAdmin();

  // Guards the seeded state, the failure rules, the request log and the stopping flag. Handlers
  // also build their answers under it, because the helpers return pointers into the maps.
  std::mutex mu_;
  // Used for the injected delays alone: waiting on it releases mu_, so one delayed request does
  // not hold up the others.
  std::condition_variable cv_;
  bool stopping_ = false;
  nkeys::KeyPair accountKey_;
  std::string baseUrl_;
  // Filled once by Register(). dispatch() keeps a pointer to an element while the handler runs, so
  // adding routes while serving would leave it dangling.
  std::vector<Route> routes_;

  std::map<std::string, std::string> apiKeys_;  // key -> account
  // Used to refuse admin-seeded nodes of an account nobody created.
  std::set<std::string> accounts_;
  std::map<std::string, Node> nodes_;
  std::map<std::string, json> catalogue_;  // name -> workload description with channels
  // Workload names in the order they were first seeded. The map sorts by name, so the list answers
  // walk this vector to keep the seeding order. Each name here has an entry in catalogue_, which
  // is why the handlers may use at().
  std::vector<std::string> catalogueOrder_;
  std::map<std::pair<std::string, std::string>, std::string> startFileDirs_;  // (env, ver) -> dir
  // The key may contain slashes, for example "folder/file.json"; nothing is written to disk.
  std::map<std::string, Blob> updates_;  // path below the update folder -> content
  std::map<std::string, LogRecord> logs_;
  std::deque<FailureRule> failures_;
  std::deque<json> requests_;
  // Starts at 1, so asking for requests since 0 returns the whole log.
  std::uint64_t nextSeq_ = 1;
  // Zero or less means that issued JWTs carry no expiry.
  std::int64_t jwtTtlSeconds_ = 0;
  // How far this server's clock is from the machine's: its Date headers and the times in the
  // JWTs it issues both follow it, as a server with a wrong clock would.
  std::atomic<std::int64_t> clockOffsetSeconds_{0};
  // Reads the atomic offset without mu_, because dispatch() needs the time for the Date header
  // before it takes any lock.
  std::int64_t serverNow() const { return nowSeconds() + clockOffsetSeconds_.load(); }
};

// Covers the statuses listed here; another code, such as 418, becomes plain "Error". Injected
// failures use it for their default body too.
std::string reasonPhrase(int status) {
  switch (status) {
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 409:
      return "Conflict";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "Error";
  }
}

// Describes one workload in one channel as a node receives it. File contents are replaced by URLs,
// and the configuration is the channel's defaults with the node's own values laid over them.
// Callers hold mu_, as both arguments usually point into the catalogue.
json Standin::resourceJson(const json& workload, const json& channel, const json& metadata) const {
  std::string name = workload.value("name", std::string());
  std::string version = channel.value("version", std::string());
  json files = json::object();
  if (channel.contains("files") && channel["files"].is_object()) {
    for (const auto& [key, _] : channel["files"].items()) {
      files[key] = baseUrl_ + "/files/workloads/" + name + "/" + version + "/" + key;
    }
  }
  json meta = json::object();
  // Defaults go in first so that the loop after this one can overwrite them. An option without a
  // default, or with a null one, adds no key.
  for (const auto& o : channel.value("configOptions", json::array())) {
    if (o.is_object() && o.contains("default") && !o["default"].is_null()) {
      meta[o.value("name", std::string())] = o["default"];
    }
  }
  if (metadata.is_object()) {
    // With defaults a=1 and b=2 and node metadata b=5, the result is a=1, b=5. Keys that match no
    // option are kept as well.
    for (const auto& [k, v] : metadata.items()) meta[k] = v;
  }
  return {{"name", name},
          {"displayName", workload.value("displayName", name)},
          {"version", version},
          {"files", files},
          {"metadata", meta},
          {"channel", channel.value("name", std::string())},
          {"supportedArchitectures", workload.value("supportedArchitectures", json::array())},
          {"workloadAccessLease", workload.value("workloadAccessLease", json::object())}};
}

// Builds the configuration a node polls for, in two passes: first the workloads enabled on it,
// then what those depend on. Entries that cannot be resolved, because the workload or channel is
// unknown or the architecture does not fit, are left out without an error.
json Standin::clientConfigJson(const Node& n, const std::string& arch) const {
  json enabled = json::array();
  json dependent = json::array();
  // Names already listed. It keeps a dependency shared by two workloads from appearing twice, and
  // one that is enabled itself from appearing as a dependency too.
  std::set<std::string> seen;
  // A workload that lists no architectures fits everywhere, and an empty arch fits every workload;
  // otherwise the name has to match exactly.
  auto fits = [&](const json& w) {
    const auto& archs = w.value("supportedArchitectures", json::array());
    if (arch.empty() || archs.empty()) return true;
    for (const auto& a : archs) {
      if (a == arch) return true;
    }
    return false;
  };
  for (const auto& e : n.enabled) {
    const json* w = catalogueEntry(e.name);
    if (!w || !fits(*w)) continue;
    const json* ch = channelOf(*w, e.channel);
    if (!ch) continue;
    enabled.push_back(resourceJson(*w, *ch, e.metadata));
    seen.insert(e.name);
  }
  // This needs a pass of its own after all enabled names are in seen. If A depends on B and B is
  // enabled later in the list, a single pass would report B as a dependency before reaching it.
  // Only direct dependencies are followed, not those of the dependencies.
  for (const auto& e : n.enabled) {
    const json* w = catalogueEntry(e.name);
    if (!w) continue;
    for (const auto& dep : w->value("dependsOn", json::array())) {
      std::string d = dep.is_string() ? dep.get<std::string>() : std::string();
      if (d.empty() || seen.contains(d)) continue;
      const json* dw = catalogueEntry(d);
      if (!dw || !fits(*dw)) continue;
      // A dependency has no settings on the node, so it takes the first channel and that channel's
      // default configuration.
      const json* dch = channelOf(*dw, "");
      if (!dch) continue;
      dependent.push_back(resourceJson(*dw, *dch, json::object()));
      seen.insert(d);
    }
  }
  json out = {{"enabledResources", enabled}, {"dependentResources", dependent}};
  // Unset values are left out rather than sent as null, so a client sees an absent key.
  if (n.runState) out["runState"] = *n.runState;
  if (n.startOptions) out["startOptions"] = *n.startOptions;
  return out;
}

// Closes the TCP connection of a request without an answer, as a crashed peer or a broken
// network would. The server library keeps the socket to itself, so find it by its addresses.
void dropConnection(int remotePort, int localPort) {
  // Starts after the three standard streams and tries each descriptor number up to 4095. Numbers
  // that are closed or are no sockets fail the fstat test and are skipped.
  for (int fd = 3; fd < 4096; ++fd) {
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
    sockaddr_storage peer{}, self{};
    socklen_t pl = sizeof peer, sl = sizeof self;
    // The listening socket has no peer, so this call fails for it and the loop leaves it alone.
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &pl) != 0) continue;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&self), &sl) != 0) continue;
    // Returns the port in host byte order, the form in which the request reports its ports.
    // Another address family gives 0, which no TCP connection has as its port.
    auto port = [](const sockaddr_storage& a) {
      if (a.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(a).sin_port);
      if (a.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(a).sin6_port);
      return static_cast<std::uint16_t>(0);
    };
    if (port(peer) == remotePort && port(self) == localPort) {
      linger lg{1, 0};  // reset rather than a polite close
      setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
      // Shuts the socket down but does not close the descriptor, which still belongs to the server
      // library. Closing it here would free the number for a new connection that the library could
      // then close by mistake.
      shutdown(fd, SHUT_RDWR);
      return;
    }
  }
}

// Applies at most one failure rule to a request. It returns true when the answer is settled, by a
// drop or a status, and the handler must not run. It returns false when no rule fits or when the
// rule was just a delay, and the request is then answered normally.
bool Standin::applyFailure(const std::string& endpoint, const httplib::Request& req,
                           httplib::Response& res, bool& dropped) {
  // A unique_lock, because the wait below has to release the mutex and the code after it unlocks
  // early.
  std::unique_lock lk(mu_);
  auto it = std::find_if(failures_.begin(), failures_.end(), [&](const FailureRule& f) {
    return f.remaining > 0 && (f.endpoint == "*" || f.endpoint == endpoint) &&
           (f.path.empty() || f.path == req.path);
  });
  if (it == failures_.end()) return false;
  // A copy is needed: the next line may erase the element, and during the delay other requests can
  // change the deque while the mutex is free.
  FailureRule rule = *it;
  // Counting down before the delay makes the count exact for parallel requests. With a count of 1
  // and two requests arriving together, one takes the rule and the other finds it gone.
  if (--it->remaining <= 0) failures_.erase(it);
  if (rule.delayMs > 0) {
    // Sleeps for the delay or until Stop() is called, whichever is sooner. The predicate keeps
    // spurious wake-ups from shortening the delay.
    cv_.wait_for(lk, std::chrono::milliseconds(rule.delayMs), [&] { return stopping_; });
  }
  lk.unlock();
  if (rule.drop) {
    dropConnection(req.remote_port, req.local_port);
    dropped = true;
    // A value for the library alone, since the socket is already shut down; record() logs status 0
    // for a dropped request.
    res.status = 599;
    return true;
  }
  if (rule.status > 0) {
    res.status = rule.status;
    if (rule.body.empty() && rule.contentType.starts_with("application/json")) {
      sendMessage(res, rule.status, reasonPhrase(rule.status));
    } else {
      res.set_content(rule.body, rule.contentType);
    }
    return true;
  }
  return false;
}

// Turns a finished request and its status into a log entry that tests can read. The entry is built
// before the lock is taken, so large requests do not hold up other handlers.
void Standin::record(const httplib::Request& req, const httplib::Response& res,
                     const std::string& endpoint, bool dropped) {
  json headers = json::object();
  // The library adds these four names itself to describe the connection. They are filtered out so
  // that "headers" shows what the client sent; the remote address and port have fields of their
  // own below.
  for (const auto& [k, v] : req.headers) {
    if (k == "REMOTE_ADDR" || k == "REMOTE_PORT" || k == "LOCAL_ADDR" || k == "LOCAL_PORT")
      continue;
    headers[k] = v;
  }
  json query = json::object();
  // A parameter given twice keeps its last value, as each assignment replaces the one before.
  for (const auto& [k, v] : req.params) query[k] = v;
  json files = json::array();
  for (const auto& [field, f] : req.files) {
    files.push_back({{"field", field},
                     {"fileName", f.filename},
                     {"contentType", f.content_type},
                     {"size", f.content.size()}});
  }
  json entry = {{"endpoint", endpoint},
                {"method", req.method},
                {"path", req.path},
                {"query", query},
                {"headers", headers},
                {"status", dropped ? 0 : res.status},
                {"dropped", dropped},
                {"remoteAddr", req.remote_addr},
                {"remotePort", req.remote_port},
                {"connection", req.remote_addr + ":" + std::to_string(req.remote_port)}};
  // A multipart request is logged by the names and sizes of its files, not their contents; an
  // uploaded log can be read in full through the admin logs route.
  if (!req.files.empty()) {
    entry["files"] = files;
  } else if (req.body.size() <= kLoggedBodyMax) {
    entry["body"] = req.body;
  } else {
    entry["bodySize"] = req.body.size();
  }
  std::lock_guard lk(mu_);
  // The number is given under the same lock as the append, so the deque stays sorted by seq even
  // when requests finish at the same time. The order is that of finishing, not of arrival.
  entry["seq"] = nextSeq_++;
  requests_.push_back(std::move(entry));
  while (requests_.size() > kRequestLogMax) requests_.pop_front();
}

// The path of every request: find the route, set the Date header, apply an injected failure, check
// the API key, run the handler, record the outcome. Failures come before the key check, so a rule
// also strikes requests that would have got 401, and unknown paths under the endpoint name
// "NotFound".
void Standin::dispatch(const httplib::Request& req, httplib::Response& res) {
  // The library sends HEAD requests to the GET handlers, so they are matched against the GET
  // routes here. The log keeps the method as it was received.
  std::string method = req.method == "HEAD" ? "GET" : req.method;
  const Route* found = nullptr;
  // The matches refer into req.path, which outlives them. The loop stops at the first hit, so they
  // hold the groups of the route that was found.
  std::smatch m;
  for (const auto& r : routes_) {
    if (r.method == method && std::regex_match(req.path, m, r.re)) {
      found = &r;
      break;
    }
  }
  std::string endpoint = found ? found->endpoint : "NotFound";
  // Admin requests skip both failure rules and the log. A "*" rule therefore cannot lock a test
  // out of clearing it, and reading the log does not add to it.
  bool admin = req.path.starts_with("/__admin/");
  // Set before anything can return, so that injected errors and 404 answers carry the shifted
  // clock as well.
  res.set_header("Date", httpDate(serverNow()));
  bool dropped = false;
  if (!admin && applyFailure(endpoint, req, res, dropped)) {
    record(req, res, endpoint, dropped);
    return;
  }
  if (!found) {
    sendMessage(res, 404, "Cannot " + req.method + " " + req.path);
  } else {
    std::string account;
    bool allowed = true;
    if (found->auth) {
      // The lock ends with this block. The handler called below locks mu_ again, which would
      // deadlock if it were still held here.
      std::lock_guard lk(mu_);
      auto it = apiKeys_.find(req.get_header_value("X-API-KEY"));
      if (it == apiKeys_.end()) {
        allowed = false;
      } else {
        account = it->second;
      }
    }
    if (!allowed) {
      sendMessage(res, 401, "Unauthorized");
    } else {
      Params params;
      // Starts at 1 because group 0 is the whole path.
      for (std::size_t i = 1; i < m.size(); ++i) params.push_back(m[i].str());
      found->fn(req, res, params, account);
    }
  }
  if (!admin) record(req, res, endpoint, false);
}

// Fills the routing table and then hands every path of the five methods to dispatch(), so that
// unknown paths also get the failure rules, the log and the JSON 404. Call it once, before
// listening; the server keeps a pointer to this object, which has to live as long as requests are
// served.
void Standin::Register(httplib::Server& srv) {
  registerApi();
  registerStatic();
  registerAdmin();
  auto h = [this](const httplib::Request& req, httplib::Response& res) { dispatch(req, res); };
  srv.Get(".*", h);
  srv.Post(".*", h);
  srv.Put(".*", h);
  srv.Patch(".*", h);
  srv.Delete(".*", h);
}

void Standin::registerApi() {
  // One non-empty path segment without a slash. The brackets make it a capture group, so each use
  // in a pattern adds one Param, counted from the left.
  const std::string seg = "([^/]+)";

  route("GET", "/health", "Health", false,
        [](const httplib::Request&, httplib::Response& res, const Params&, const std::string&) {
          sendJson(res, 200, {{"status", "ok"}});
        });

  // The account's own workloads: what any of its nodes has enabled.
  route("GET", "/api/v3/account/workloads", "WorkLoads", true,
        [this](const httplib::Request&, httplib::Response& res, const Params&,
               const std::string& account) {
          std::lock_guard lk(mu_);
          // A set, because several nodes of the account may have the same workload enabled.
          std::set<std::string> names;
          for (const auto& [_, n] : nodes_) {
            if (n.account != account) continue;
            for (const auto& e : n.enabled) names.insert(e.name);
          }
          json out = json::array();
          // Walking the catalogue order gives a stable answer and leaves out enabled names that
          // the catalogue does not hold.
          for (const auto& name : catalogueOrder_) {
            if (!names.contains(name)) continue;
            const json& w = catalogue_.at(name);
            out.push_back({{"name", name},
                           {"displayName", w.value("displayName", name)},
                           {"channels", channelNames(w)}});
          }
          sendJson(res, 200, out);
        });

  route("GET", "/api/v3/workloads", "GetAllWorkloads", true,
        [this](const httplib::Request&, httplib::Response& res, const Params&, const std::string&) {
          std::lock_guard lk(mu_);
          json out = json::array();
          for (const auto& name : catalogueOrder_) {
            const json& w = catalogue_.at(name);
            out.push_back({{"name", name},
                           {"displayName", w.value("displayName", name)},
                           {"channels", channelNames(w)},
                           {"dependent", w.value("dependent", false)}});
          }
          sendJson(res, 200, out);
        });

  route("GET", "/api/v3/workloads/" + seg, "GetWorkloadDescription", true,
        [this](const httplib::Request& req, httplib::Response& res, const Params& p,
               const std::string&) {
          std::lock_guard lk(mu_);
          const json* w = catalogueEntry(p[0]);
          if (!w) return sendMessage(res, 404, "Workload " + p[0] + " not found");
          // An absent parameter reads as an empty string, which channelOf() takes as the first
          // channel.
          std::string channel = req.get_param_value("channel");
          const json* ch = channelOf(*w, channel);
          if (!ch) return sendMessage(res, 400, "Unknown channel " + channel + " for " + p[0]);
          sendJson(res, 200,
                   {{"name", p[0]},
                    {"displayName", w->value("displayName", p[0])},
                    {"iconSrc", w->value("iconSrc", std::string())},
                    {"estimatedStorage", w->value("estimatedStorage", 0LL)},
                    {"version", ch->value("version", std::string())},
                    {"channels", channelNames(*w)},
                    {"dependent", w->value("dependent", false)},
                    {"supportedArchitectures", w->value("supportedArchitectures", json::array())},
                    {"configOptions", ch->value("configOptions", json::array())}});
        });

  route("GET", "/api/v3/client-config/" + seg + "/node/" + seg, "GetClientConfig", true,
        [this](const httplib::Request& req, httplib::Response& res, const Params& p,
               const std::string& account) {
          std::string arch = req.get_param_value("arch");
          // Checked before the node is looked up, so a request without arch gets 400 even for an
          // unknown node.
          if (arch.empty()) return sendMessages(res, {"arch should not be empty"});
          std::lock_guard lk(mu_);
          Node* n = nodeFor(p[0], account, res);
          if (!n) return;
          sendJson(res, 200, clientConfigJson(*n, arch));
        });

  route("DELETE", "/api/v3/client-config/" + seg, "DeleteClientConfig", true,
        [this](const httplib::Request&, httplib::Response& res, const Params& p,
               const std::string& account) {
          std::lock_guard lk(mu_);
          Node* n = nodeFor(p[0], account, res);
          if (!n) return;
          // Clears the configuration but leaves the node associated, so the next GetClientConfig
          // answers with empty lists instead of 404.
          n->enabled.clear();
          n->runState.reset();
          n->runStateCondition.clear();
          n->startOptions.reset();
          sendJson(res, 200, json::object());
        });

  route("POST", "/api/v3/client-config/" + seg + "/workload/" + seg, "AddWorkload", true,
        [this](const httplib::Request& req, httplib::Response& res, const Params& p,
               const std::string& account) {
          auto body = parseBody(req, res);
          if (!body) return;
          // Problems are collected rather than returned one at a time, so a single 400 names
          // everything wrong with the body.
          std::vector<std::string> problems;
          if (!body->is_object()) {
            problems.push_back("body must be an object");
          } else {
            // Indexing a non-const object adds an absent key with the value null. A missing field
            // therefore fails the type test like one of the wrong type, and for metadata null
            // means that none was given.
            if (!(*body)["nodeVersion"].is_string())
              problems.push_back("nodeVersion must be a string");
            if (!(*body)["channel"].is_string()) problems.push_back("channel must be a string");
            const auto& md = (*body)["metadata"];
            if (!md.is_null() && !md.is_object()) problems.push_back("metadata must be an object");
          }
          if (!problems.empty()) return sendMessages(res, problems);
          std::lock_guard lk(mu_);
          Node* n = nodeFor(p[0], account, res);
          if (!n) return;
          const json* w = catalogueEntry(p[1]);
          if (!w) return sendMessage(res, 404, "Workload " + p[1] + " not found");
          std::string channel = (*body)["channel"].get<std::string>();
          const json* ch = channelOf(*w, channel);
          if (!ch) return sendMessage(res, 400, "Unknown channel " + channel + " for " + p[1]);
          const json& md = (*body)["metadata"];
          // Checked against the options of the chosen channel, so the channel must be resolved
          // first. A returned text is the reason for refusal; the node is still unchanged at this
          // point.
          if (auto bad = world::CheckMetadata(ch->value("configOptions", json::array()), md)) {
            return sendMessage(res, 400, "Bad configuration: " + *bad);
          }
          // Stores the resolved channel name, not the requested one. An empty request for a
          // workload with channels "stable" and "beta" is kept as "stable", and the node stays on
          // it even if the catalogue order changes later.
          EnabledWorkload e{p[1], ch->value("name", std::string()),
                            md.is_object() ? md : json::object()};
          // Enabling a workload again replaces its channel and metadata in place, so a name occurs
          // once per node and keeps its position in the list.
          auto it = std::find_if(n->enabled.begin(), n->enabled.end(),
                                 [&](const EnabledWorkload& x) { return x.name == p[1]; });
          if (it != n->enabled.end()) {
            *it = std::move(e);
          } else {
            n->enabled.push_back(std::move(e));
          }
          // Uses md from the body because e has been moved from by now. A null md is fine, as
          // resourceJson() then leaves the defaults alone.
          sendJson(res, 201, resourceJson(*w, *ch, md));
        });

  route("DELETE", "/api/v3/client-config/" + seg + "/workload/" + seg, "RemoveWorkload", true,
        [this](const httplib::Request&, httplib::Response& res, const Params& p,
               const std::string& account) {
          std::lock_guard lk(mu_);
          Node* n = nodeFor(p[0], account, res);
          if (!n) return;
          auto it = std::find_if(n->enabled.begin(), n->enabled.end(),
                                 [&](const EnabledWorkload& x) { return x.name == p[1]; });
          if (it == n->enabled.end()) {
            return sendMessage(res, 404, "Workload " + p[1] + " is not enabled on node " + p[0]);
          }
          n->enabled.erase(it);
          sendJson(res, 200, json::object());
        });

  route("POST", "/api/v3/client-config/" + seg + "/run-state", "SetRunState", true,
        [this](const httplib::Request& req, httplib::Response& res, const Params& p,
               const std::string& account) {
          auto body = parseBody(req, res);
          if (!body) return;
          std::vector<std::string> problems;
          // A missing field, like a body that is no object, becomes null here, so the type checks
          // below handle all these cases together.
          const json rs = body->is_object() ? body->value("runState", json()) : json();
          const json cond = body->is_object() ? body->value("runStateCondition", json()) : json();
          // The type test must come first: get<std::string>() throws on a value that is not a
          // string.
          if (!rs.is_string() || std::find(kRunStates.begin(), kRunStates.end(),
                                           rs.get<std::string>()) == kRunStates.end()) {
            problems.push_back("runState must be one of the following values: " +
                               core::Join(kRunStates, ", "));
          }
          if (!cond.is_string()) problems.push_back("runStateCondition must be a string");
          if (!problems.empty()) return sendMessages(res, problems);
          std::lock_guard lk(mu_);
          Node* n = nodeFor(p[0], account, res);
          if (!n) return;
          // Read before the assignment, since the answer reports both the old and the new state.
          std::string old = n->runState.value_or("");
          n->runState = rs.get<std::string>();
          n->runStateCondition = cond.get<std::string>();
          sendJson(res, 201, {{"oldRunState", old}, {"newRunState", *n->runState}});
        });

  route("POST", "/api/v3/client-config/" + seg + "/start-options", "SetStartOptions", true,
        [this](const httplib::Request& req, httplib::Response& res, const Params& p,
               const std::string& account) {
          auto body = parseBody(req, res);
          if (!body) return;
          if (!body->is_object() || !(*body)["disableProxies"].is_boolean()) {
            return sendMessages(res, {"disableProxies must be a boolean value"});
          }
          std::lock_guard lk(mu_);
          Node* n = nodeFor(p[0], account, res);
          if (!n) return;
          // Keeps the one known field and drops the rest of the body; earlier options are replaced
          // as a whole, not merged.
          n->startOptions = json{{"disableProxies", (*body)["disableProxies"]}};
          sendJson(res, 201, *n->startOptions);
        });

  route("PATCH", "/api/v3/node-metadata", "UpdateNodeMetadata", true,
        [this](const httplib::Request& req, httplib::Response& res, const Params&,
               const std::string& account) {
          auto body = parseBody(req, res);
          if (!body) return;
          // The fields that are checked and stored, with the type each must have. Other fields of
          // the body are ignored, so a new one has to be listed here to be kept.
          static const std::vector<std::pair<std::string, std::string>> kFields = {
              {"nodeId", "string"},
              {"customName", "string"},
              {"diskSizeMb", "integer"},
              {"os", "string"},
              {"arch", "string"},
              {"processorCores", "integer"},
              {"processorSpeedMhz", "number"},
              {"ramMb", "integer"},
              {"version", "string"},
              {"ipfsId", "string"}};
          std::vector<std::string> problems;
          // A body that is no object is treated as an empty one, so the client gets the message
          // about the missing nodeId.
          if (!body->is_object()) body = json::object();
          for (const auto& [k, type] : kFields) {
            auto it = body->find(k);
            if (it == body->end()) continue;
            // "integer" refuses numbers with a fraction part while "number" takes both: 2400.5
            // passes for processorSpeedMhz but not for ramMb.
            bool ok = type == "string"    ? it->is_string()
                      : type == "integer" ? it->is_number_integer()
                                          : it->is_number();
            if (!ok) {
              problems.push_back(k + (type == "string"    ? " must be a string"
                                      : type == "integer" ? " must be an integer number"
                                                          : " must be a number"));
            }
          }
          // A nodeId of the wrong type counts as empty, so it yields two messages, one about the
          // type and one about the missing value.
          std::string nodeId = body->value("nodeId", json()).is_string()
                                   ? (*body)["nodeId"].get<std::string>()
                                   : std::string();
          if (nodeId.empty()) problems.push_back("nodeId should not be empty");
          if (!problems.empty()) return sendMessages(res, problems);
          std::lock_guard lk(mu_);
          Node* n = nodeFor(nodeId, account, res);
          if (!n) return;
          // Merges the sent fields into what is stored, so a later request with just "version"
          // leaves the others as they were.
          for (const auto& [k, _] : kFields) {
            if (body->contains(k)) n->metadata[k] = (*body)[k];
          }
          sendJson(res, 200, n->metadata);
        });

  route("GET", "/api/v3/node-metadata/" + seg, "GetNodeMetadata", true,
        [this](const httplib::Request&, httplib::Response& res, const Params& p,
               const std::string& account) {
          std::lock_guard lk(mu_);
          Node* n = nodeFor(p[0], account, res);
          if (!n) return;
          sendJson(res, 200, n->metadata);
        });

  route("POST", "/api/v3/association/node-to-api-key/" + seg, "AssociateNodeIdToApiKey", true,
        [this](const httplib::Request&, httplib::Response& res, const Params& p,
               const std::string& account) {
          std::lock_guard lk(mu_);
          // Creates the node on first association. A node that already exists keeps its workloads,
          // metadata and run state and takes on the calling account.
          Node& n = nodes_[p[0]];
          n.account = account;
          sendJson(res, 201, {{"nodeId", p[0]}});
        });

  // Issues a user JWT for the public key a node sends, signed with the account key. The node
  // proves itself through its API key and account, and the private part of its key never reaches
  // this server.
  route("POST", "/api/v3/nats-jwt", "GetNatsJwt", true,
        [this](const httplib::Request& req, httplib::Response& res, const Params&,
               const std::string& account) {
          auto body = parseBody(req, res);
          if (!body) return;
          std::vector<std::string> problems;
          json pk = body->is_object() ? body->value("publicKey", json()) : json();
          json nid = body->is_object() ? body->value("nodeId", json()) : json();
          if (!pk.is_string() || pk.get<std::string>().empty())
            problems.push_back("publicKey should not be empty");
          if (!nid.is_string() || nid.get<std::string>().empty())
            problems.push_back("nodeId should not be empty");
          if (!problems.empty()) return sendMessages(res, problems);
          std::string userKey = pk.get<std::string>();
          std::string nodeId = nid.get<std::string>();
          // Checks that the text is a well-formed key of the user kind; an account key, for
          // example, is refused before any JWT is made.
          if (!nkeys::IsValidPublicKey(nkeys::PrefixByte::User, userKey)) {
            return sendMessage(res, 400, "publicKey is not a valid NATS user public key");
          }
          std::lock_guard lk(mu_);
          Node* n = nodeFor(nodeId, account, res);
          if (!n) return;
          std::optional<std::int64_t> exp;
          // Uses the shifted clock on purpose. With a TTL of 60, an offset of -300 and a machine
          // time of 1000000, the expiry is 999760, already past for a client whose clock is right.
          if (jwtTtlSeconds_ > 0) exp = serverNow() + jwtTtlSeconds_;
          auto claims = nkeys::UserClaims(userKey, "node-" + nodeId, {"_INBOX.>"},
                                          {"node." + nodeId + ".command"}, exp);
          // Replaces the issue time so that it follows the same clock as the expiry. It must
          // happen before encoding, as the signature covers the claims.
          claims["iat"] = serverNow();
          auto jwt = nkeys::EncodeJwt(claims, accountKey_);
          if (!jwt) return sendMessage(res, 500, "Internal server error");
          // Added after the JWT was made, so the list seen through the admin API holds just keys
          // that really got one.
          n->natsUserKeys.push_back(userKey);
          sendJson(res, 201, {{"token", *jwt}});
        });

  route("POST", "/api/v1/log/" + seg, "UploadLog", true,
        [this](const httplib::Request& req, httplib::Response& res, const Params& p,
               const std::string& account) {
          if (!req.is_multipart_form_data()) {
            return sendMessage(res, 400, "Expected a multipart form upload");
          }
          auto it = req.files.find("file");
          if (it == req.files.end()) return sendMessage(res, 400, "Missing form field file");
          const auto& f = it->second;
          // A gzip stream starts with the bytes 1f 8b. The casts matter where char is signed,
          // since 0x8b would then read as -117 and not compare equal. The length is tested first
          // so that both bytes exist.
          if (f.content.size() < 2 || static_cast<unsigned char>(f.content[0]) != 0x1f ||
              static_cast<unsigned char>(f.content[1]) != 0x8b) {
            return sendMessage(res, 400, "Uploaded file is not gzip compressed");
          }
          std::lock_guard lk(mu_);
          // Creates the record on the first request for this log id, with an empty account that
          // the lines below fill in.
          LogRecord& rec = logs_[p[0]];
          if (!rec.account.empty() && rec.account != account) {
            return sendMessage(res, 403, "Log " + p[0] + " belongs to another account");
          }
          rec.account = account;
          // The content is kept as base64 because JSON text cannot hold arbitrary bytes; the size
          // and the hash are those of the raw file.
          rec.uploads.push_back({{"fileName", f.filename},
                                 {"contentType", f.content_type},
                                 {"size", f.content.size()},
                                 {"sha256", sha256Hex(f.content)},
                                 {"dataBase64", core::Base64Encode(f.content)}});
          sendJson(res, 201, json::object());
        });

  route("POST", "/api/v1/log/" + seg + "/status", "SetUploadLogStatus", true,
        [this](const httplib::Request& req, httplib::Response& res, const Params& p,
               const std::string& account) {
          auto body = parseBody(req, res);
          if (!body) return;
          bool hasMessage = body->is_object() && body->contains("message");
          bool hasError = body->is_object() && body->contains("error");
          // Equal flags mean that both fields were given or neither, and each of these is refused.
          if (hasMessage == hasError) {
            return sendMessages(res, {"exactly one of message or error must be given"});
          }
          std::vector<std::string> problems;
          if (hasMessage && !(*body)["message"].is_string()) {
            problems.push_back("message must be a string");
          }
          if (hasError) {
            // Walks the chain of nested errors, checking type and text at each level. An error
            // with a valid outer level whose "nested" holds just a type is refused at the second
            // step. The chain ends where "nested" is absent or null; the pointer leads into body,
            // so nothing is copied.
            for (const json* e = &(*body)["error"]; e && !e->is_null();) {
              if (!e->is_object() || !e->value("type", json()).is_string() ||
                  !e->value("text", json()).is_string()) {
                problems.push_back("error must have text fields type and text");
                break;
              }
              auto nested = e->find("nested");
              e = nested == e->end() ? nullptr : &*nested;
            }
          }
          if (!problems.empty()) return sendMessages(res, problems);
          std::lock_guard lk(mu_);
          LogRecord& rec = logs_[p[0]];
          if (!rec.account.empty() && rec.account != account) {
            return sendMessage(res, 403, "Log " + p[0] + " belongs to another account");
          }
          rec.account = account;
          rec.statuses.push_back(*body);
          sendJson(res, 201, json::object());
        });
}

// Serves a stored content with a quoted content hash as its ETag.
void sendBlob(const httplib::Request& req, httplib::Response& res, const std::string& data,
              const std::string& etag, const std::string& type) {
  // Set before the comparison, so that the 304 answer carries the ETag too.
  res.set_header("ETag", etag);
  // Compares the whole header text with the quoted tag. A request without the header reads as
  // empty, which does not equal a quoted hash, so it gets the full content.
  if (req.get_header_value("If-None-Match") == etag) {
    res.status = 304;
    return;
  }
  res.status = 200;
  res.set_content(data, type);
}

// Judges by the file name's ending alone, so "cluster.yml" is sent as application/x-yaml whatever
// it contains; unknown endings are sent as raw bytes.
std::string contentTypeFor(const std::string& name) {
  if (name.ends_with(".json")) return "application/json";
  if (name.ends_with(".yml") || name.ends_with(".yaml")) return "application/x-yaml";
  return "application/octet-stream";
}

// These routes need no API key. They serve three sources: start files read from disk on each
// request, update files from memory, and workload files out of the catalogue.
void Standin::registerStatic() {
  const std::string seg = "([^/]+)";
  route("GET", "/vexa-net/" + seg + "/vexa-node/" + seg + "/" + seg, "StartFile", false,
        [this](const httplib::Request& req, httplib::Response& res, const Params& p,
               const std::string&) {
          std::string dir;
          {
            // The lock covers the lookup alone. The folder name is copied out so that the disk is
            // read without blocking other requests.
            std::lock_guard lk(mu_);
            auto it = startFileDirs_.find({p[0], p[1]});
            if (it != startFileDirs_.end()) dir = it->second;
          }
          // Only the published start file names exist; nothing else of the folder is served.
          if (dir.empty() ||
              std::find(kStartFiles.begin(), kStartFiles.end(), p[2]) == kStartFiles.end()) {
            return sendText(res, 404, "Not Found");
          }
          // Read anew each time, so a test can change a file in the folder and the next request
          // sees the new content under a new ETag.
          auto data = readFile(fs::path(dir) / p[2]);
          if (!data) return sendText(res, 404, "Not Found");
          sendBlob(req, res, *data, "\"" + sha256Hex(*data) + "\"", contentTypeFor(p[2]));
        });

  // Unlike the single-segment pattern, this one also matches slashes, so files in subfolders can
  // be served.
  route("GET", "/vexa-net/updates/(.+)", "UpdateFile", false,
        [this](const httplib::Request& req, httplib::Response& res, const Params& p,
               const std::string&) {
          std::lock_guard lk(mu_);
          auto it = updates_.find(p[0]);
          if (it == updates_.end()) return sendText(res, 404, "Not Found");
          sendBlob(req, res, it->second.data, it->second.etag, contentTypeFor(p[0]));
        });

  route("GET", "/files/workloads/" + seg + "/" + seg + "/" + seg, "WorkloadFile", false,
        [this](const httplib::Request& req, httplib::Response& res, const Params& p,
               const std::string&) {
          std::lock_guard lk(mu_);
          const json* w = catalogueEntry(p[0]);
          if (w) {
            // Several channels may share a version. If the first of them lacks the file, the
            // search goes on to the next one instead of answering 404 at once.
            for (const auto& ch : (*w)["channels"]) {
              if (ch.value("version", std::string()) != p[1]) continue;
              auto files = ch.value("files", json::object());
              if (files.contains(p[2]) && files[p[2]].is_string()) {
                std::string data = files[p[2]].get<std::string>();
                return sendBlob(req, res, data, "\"" + sha256Hex(data) + "\"",
                                "application/x-yaml");
              }
            }
          }
          sendText(res, 404, "Not Found");
        });
}

void Standin::registerAdmin() {
  // The handlers capture this by value, because they outlive the call to registerAdmin().
  auto bad = [](httplib::Response& res, const std::string& why) { sendMessage(res, 400, why); };

  // Returns the server to an empty state between tests. The sequence counter is left running, so a
  // "since" value remembered from before the reset does not hide new requests.
  route("POST", "/__admin/reset", "Admin", false,
        [this](const httplib::Request&, httplib::Response& res, const Params&, const std::string&) {
          std::lock_guard lk(mu_);
          apiKeys_.clear();
          accounts_.clear();
          nodes_.clear();
          catalogue_.clear();
          catalogueOrder_.clear();
          startFileDirs_.clear();
          updates_.clear();
          logs_.clear();
          failures_.clear();
          requests_.clear();
          jwtTtlSeconds_ = 0;
          clockOffsetSeconds_ = 0;
          sendJson(res, 200, json::object());
        });

  // {"id": "acct-1", "apiKeys": ["key-1"]}: adds the account and binds the keys to it.
  route("POST", "/__admin/accounts", "Admin", false,
        [this, bad](const httplib::Request& req, httplib::Response& res, const Params&,
                    const std::string&) {
          auto body = parseBody(req, res);
          if (!body) return;
          if (!body->is_object() || !(*body)["id"].is_string()) return bad(res, "id required");
          std::string id = (*body)["id"].get<std::string>();
          std::lock_guard lk(mu_);
          // A first pass over all keys before anything is written, so a conflict leaves the
          // accounts and keys as they were. Binding a key again to the same account is accepted.
          for (const auto& k : body->value("apiKeys", json::array())) {
            if (!k.is_string()) continue;
            auto it = apiKeys_.find(k.get<std::string>());
            if (it != apiKeys_.end() && it->second != id) {
              return sendMessage(res, 409, "api key is bound to another account");
            }
          }
          accounts_.insert(id);
          for (const auto& k : body->value("apiKeys", json::array())) {
            if (k.is_string()) apiKeys_[k.get<std::string>()] = id;
          }
          sendJson(res, 201, json::object());
        });

  // {"nodeId", "account", "runState", "runStateCondition", "startOptions", "metadata",
  //  "enabled": [{"name", "channel", "metadata"}]}: replaces the node's state.
  route("POST", "/__admin/nodes", "Admin", false,
        [this, bad](const httplib::Request& req, httplib::Response& res, const Params&,
                    const std::string&) {
          auto body = parseBody(req, res);
          if (!body) return;
          if (!body->is_object() || !(*body)["nodeId"].is_string()) {
            return bad(res, "nodeId required");
          }
          // Built in full before the lock is taken and then swapped in whole. Fields left out of
          // the body fall back to their defaults, and the list of issued NATS keys starts empty
          // again.
          Node n;
          n.account = body->value("account", std::string());
          if (body->contains("runState") && (*body)["runState"].is_string()) {
            n.runState = (*body)["runState"].get<std::string>();
          }
          n.runStateCondition = body->value("runStateCondition", std::string());
          if (body->contains("startOptions") && (*body)["startOptions"].is_object()) {
            n.startOptions = (*body)["startOptions"];
          }
          n.metadata = body->value("metadata", json::object());
          for (const auto& e : body->value("enabled", json::array())) {
            if (!e.is_object() || !e["name"].is_string())
              return bad(res, "enabled entry needs a name");
            n.enabled.push_back({e["name"].get<std::string>(), e.value("channel", std::string()),
                                 e.value("metadata", json::object())});
          }
          std::lock_guard lk(mu_);
          // An empty account is allowed and makes a node that exists but is not associated, for
          // which nodeFor() answers 404.
          if (!n.account.empty() && !accounts_.contains(n.account)) {
            return bad(res, "unknown account " + n.account);
          }
          nodes_[(*body)["nodeId"].get<std::string>()] = std::move(n);
          sendJson(res, 201, json::object());
        });

  route(
      "GET", "/__admin/nodes/([^/]+)", "Admin", false,
      [this](const httplib::Request&, httplib::Response& res, const Params& p, const std::string&) {
        std::lock_guard lk(mu_);
        auto it = nodes_.find(p[0]);
        if (it == nodes_.end()) return sendMessage(res, 404, "no such node");
        const Node& n = it->second;
        json enabled = json::array();
        for (const auto& e : n.enabled) {
          enabled.push_back({{"name", e.name}, {"channel", e.channel}, {"metadata", e.metadata}});
        }
        // Shows unset values as null, where the client configuration leaves the keys out. Nodes
        // without an account are visible here too.
        json out = {{"nodeId", p[0]},
                    {"account", n.account},
                    {"enabled", enabled},
                    {"runState", n.runState ? json(*n.runState) : json()},
                    {"runStateCondition", n.runStateCondition},
                    {"startOptions", n.startOptions ? *n.startOptions : json()},
                    {"metadata", n.metadata},
                    {"natsUserKeys", n.natsUserKeys}};
        sendJson(res, 200, out);
      });

  // A workload description with its channels:
  // {"name", "displayName", "iconSrc", "estimatedStorage", "dependent", "supportedArchitectures",
  //  "dependsOn": [names], "workloadAccessLease": {...},
  //  "channels": [{"name", "version", "configOptions": [...], "files": {"manifest": "text"}}]}
  route("POST", "/__admin/catalogue", "Admin", false,
        [this, bad](const httplib::Request& req, httplib::Response& res, const Params&,
                    const std::string&) {
          auto body = parseBody(req, res);
          if (!body) return;
          // A single object is wrapped into a list of one, so both forms take the same path.
          json list = body->is_array() ? *body : json::array({*body});
          // All entries are checked before the first is stored, so a bad one in the middle does
          // not leave half a list behind.
          for (const auto& w : list) {
            if (!w.is_object() || !w["name"].is_string() || !w["channels"].is_array() ||
                w["channels"].empty()) {
              return bad(res, "workload needs a name and at least one channel");
            }
          }
          std::lock_guard lk(mu_);
          for (const auto& w : list) {
            std::string name = w["name"].get<std::string>();
            // Must come before the assignment, which would make the name known. Replacing an
            // existing workload thus keeps its place in the order.
            if (!catalogue_.contains(name)) catalogueOrder_.push_back(name);
            catalogue_[name] = w;
          }
          sendJson(res, 201, json::object());
        });

  // {"environment": "production", "version": "v3.6.6", "folder": "/path"}
  route("POST", "/__admin/start-files", "Admin", false,
        [this, bad](const httplib::Request& req, httplib::Response& res, const Params&,
                    const std::string&) {
          auto body = parseBody(req, res);
          if (!body) return;
          if (!body->is_object() || !(*body)["environment"].is_string() ||
              !(*body)["version"].is_string() || !(*body)["folder"].is_string()) {
            return bad(res, "environment, version and folder required");
          }
          std::error_code ec;
          std::string folder = (*body)["folder"].get<std::string>();
          // The overload with an error code reports an unreadable path as false instead of
          // throwing. Only the folder is checked now; its files are looked for when they are
          // requested.
          if (!fs::is_directory(folder, ec)) return bad(res, "folder does not exist");
          std::lock_guard lk(mu_);
          startFileDirs_[{(*body)["environment"].get<std::string>(),
                          (*body)["version"].get<std::string>()}] = folder;
          sendJson(res, 201, json::object());
        });

  // Raw body stored as a file of the update folder, e.g.
  // PUT /__admin/updates/vexa-node-desktop/darwin_production_release.json
  route("PUT", "/__admin/updates/(.+)", "Admin", false,
        [this](const httplib::Request& req, httplib::Response& res, const Params& p,
               const std::string&) {
          std::lock_guard lk(mu_);
          // The hash is computed once here, so requests for the file need not repeat it. Storing
          // under an existing path replaces both content and ETag.
          updates_[p[0]] = Blob{req.body, "\"" + sha256Hex(req.body) + "\""};
          sendJson(res, 201, json::object());
        });
  route(
      "DELETE", "/__admin/updates/(.+)", "Admin", false,
      [this](const httplib::Request&, httplib::Response& res, const Params& p, const std::string&) {
        std::lock_guard lk(mu_);
        // Erasing a path that is not there does nothing and still answers 200, so cleaning up
        // twice is harmless.
        updates_.erase(p[0]);
        sendJson(res, 200, json::object());
      });

  // {"endpoint": "GetClientConfig" | "*", "path": "/exact/path" (optional), "count": N, "status":
  // 500, "body": "...",
  //  "contentType": "...", "delayMs": 0, "drop": false}
  route("POST", "/__admin/failures", "Admin", false,
        [this, bad](const httplib::Request& req, httplib::Response& res, const Params&,
                    const std::string&) {
          auto body = parseBody(req, res);
          if (!body) return;
          if (!body->is_object() || !(*body)["endpoint"].is_string()) {
            return bad(res, "endpoint required");
          }
          FailureRule f;
          f.endpoint = (*body)["endpoint"].get<std::string>();
          f.path = body->value("path", std::string());
          f.remaining = body->value("count", 1);
          f.status = body->value("status", 0);
          f.body = body->value("body", std::string());
          f.contentType = body->value("contentType", std::string("application/json"));
          // Limits the delay to two minutes: 500000 becomes 120000 and -5 becomes 0.
          f.delayMs = std::clamp(body->value("delayMs", 0), 0, 120000);
          f.drop = body->value("drop", false);
          // Status 0 is allowed and means that the rule sets no status of its own, which suits a
          // pure delay or a drop.
          if (f.remaining < 1 || (f.status != 0 && (f.status < 100 || f.status > 599))) {
            return bad(res, "count must be positive and status a valid code");
          }
          std::lock_guard lk(mu_);
          // Appended at the end, so an earlier rule that fits the same request is used up first.
          failures_.push_back(std::move(f));
          sendJson(res, 201, json::object());
        });
  route("DELETE", "/__admin/failures", "Admin", false,
        [this](const httplib::Request&, httplib::Response& res, const Params&, const std::string&) {
          std::lock_guard lk(mu_);
          failures_.clear();
          sendJson(res, 200, json::object());
        });

  // Requests with a sequence number above ?since=N, optionally only ?endpoint=Name.
  route("GET", "/__admin/requests", "Admin", false,
        [this](const httplib::Request& req, httplib::Response& res, const Params&,
               const std::string&) {
          std::uint64_t since = 0;
          if (req.has_param("since"))
            since = std::strtoull(req.get_param_value("since").c_str(), nullptr, 10);
          std::string endpoint = req.get_param_value("endpoint");
          std::lock_guard lk(mu_);
          json out = json::array();
          for (const auto& r : requests_) {
            // Strictly greater, so a client passes the last number it has seen: with entries 1 to
            // 5, since=3 returns 4 and 5.
            if (r["seq"].get<std::uint64_t>() <= since) continue;
            if (!endpoint.empty() && r["endpoint"] != endpoint) continue;
            out.push_back(r);
          }
          sendJson(res, 200, out);
        });

  route(
      "GET", "/__admin/logs/([^/]+)", "Admin", false,
      [this](const httplib::Request&, httplib::Response& res, const Params& p, const std::string&) {
        std::lock_guard lk(mu_);
        auto it = logs_.find(p[0]);
        if (it == logs_.end()) return sendMessage(res, 404, "no such log");
        sendJson(res, 200,
                 {{"logId", p[0]},
                  {"account", it->second.account},
                  {"uploads", it->second.uploads},
                  {"statuses", it->second.statuses}});
      });

  // {"jwtTtlSeconds": N}: lifetime of issued user JWTs (0: no expiry).
  // {"clockOffsetSeconds": N}: this server's clock runs N seconds ahead (negative: behind).
  route("POST", "/__admin/settings", "Admin", false,
        [this](const httplib::Request& req, httplib::Response& res, const Params&,
               const std::string&) {
          auto body = parseBody(req, res);
          if (!body) return;
          std::lock_guard lk(mu_);
          // Each setting is changed only when it is given as an integer, so a test can alter one
          // and leave the other; the answer reports both as they now stand.
          if (body->is_object() && (*body)["jwtTtlSeconds"].is_number_integer()) {
            jwtTtlSeconds_ = (*body)["jwtTtlSeconds"].get<std::int64_t>();
          }
          if (body->is_object() && (*body)["clockOffsetSeconds"].is_number_integer()) {
            clockOffsetSeconds_ = (*body)["clockOffsetSeconds"].get<std::int64_t>();
          }
          sendJson(res, 200,
                   {{"jwtTtlSeconds", jwtTtlSeconds_},
                    {"clockOffsetSeconds", clockOffsetSeconds_.load()}});
        });
}

// Returns the exit status for a wrong command line, so callers can write "return usage()".
int usage() {
  std::fprintf(stderr,
               "usage: vexa-backend-standin --account-seed-file FILE --port-file FILE "
               "[--host 127.0.0.1] [--port 0]\n");
  return 2;
}

bool isLoopback(const std::string& host) {
  in_addr a{};
  if (inet_pton(AF_INET, host.c_str(), &a) != 1) return false;
  return (ntohl(a.s_addr) >> 24) == 127;
}

}  // namespace

int main(int argc, char** argv) {
  std::string host = "127.0.0.1", seedFile, portFile;
  int port = 0;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Takes the following argument and moves the loop past it. It gives nullopt at the end of the
    // line, so an option without its value fails its condition and ends up at usage().
    auto next = [&]() -> std::optional<std::string> {
      if (i + 1 >= argc) return std::nullopt;
      return std::string(argv[++i]);
    };
    std::optional<std::string> v;
    if (a == "--host" && (v = next())) {
      host = *v;
    } else if (a == "--port" && (v = next())) {
      // Text that is no number becomes 0, which means any free port.
      port = std::atoi(v->c_str());
    } else if (a == "--account-seed-file" && (v = next())) {
      seedFile = *v;
    } else if (a == "--port-file" && (v = next())) {
      portFile = *v;
    } else {
      return usage();
    }
  }
  if (seedFile.empty() || portFile.empty()) return usage();
  if (!isLoopback(host)) {
    std::fprintf(stderr, "vexa-backend-standin: listens on loopback addresses only\n");
    return 2;
  }
  if (sodium_init() < 0) return 1;
  auto seed = readFile(seedFile);
  if (!seed) {
    std::fprintf(stderr, "vexa-backend-standin: cannot read the account seed file\n");
    return 1;
  }
  // A copy of its own, needed because the file's text is wiped on the next line.
  std::string seedText(core::TrimSpace(*seed));
  nkeys::WipeText(*seed);
  auto account = nkeys::KeyPair::FromSeed(seedText);
  // Both texts that held the seed are overwritten once the key pair exists, and before the checks
  // that may return early.
  nkeys::WipeText(seedText);
  // The type matters as well as the format: user JWTs are signed by an account, so a valid seed of
  // another kind is refused.
  if (!account || account->Type() != nkeys::PrefixByte::Account) {
    std::fprintf(stderr, "vexa-backend-standin: the seed file holds no account seed\n");
    return 1;
  }

  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  // Blocked before any thread is started, because new threads inherit the mask. A worker with the
  // signals open could otherwise receive one, and its default action would end the process at
  // once.
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  httplib::Server srv;
  // Enough workers for delayed answers and kept-alive connections of several clients.
  srv.new_task_queue = [] { return new httplib::ThreadPool(32); };
  // Answers leave at once, as the real backend's and file host's do: with Nagle on, the body of
  // a kept-alive connection waits for the client's delayed acknowledgement of the head.
  srv.set_tcp_nodelay(true);
  srv.set_keep_alive_max_count(1000);
  srv.set_keep_alive_timeout(30);
  // 256 MiB, or 268435456 bytes; the library refuses larger bodies before a handler sees them.
  srv.set_payload_max_length(256 * 1024 * 1024);

  Standin standin(std::move(*account), "");
  standin.Register(srv);

  // Port 0 lets the system choose a free port, which the library returns. A fixed port is either
  // bound or turned into -1, so a single test below covers both failures.
  int bound = port == 0 ? srv.bind_to_any_port(host) : (srv.bind_to_port(host, port) ? port : -1);
  if (bound <= 0) {
    std::fprintf(stderr, "vexa-backend-standin: cannot listen on %s:%d\n", host.c_str(), port);
    return 1;
  }
  // Has to happen before listening starts, as the handlers read the base URL without a lock and
  // put it into the file URLs.
  standin.SetBaseUrl("http://" + host + ":" + std::to_string(bound));

  // Publish the port only once listening, atomically, so a waiting launcher never reads half.
  std::string tmp = portFile + ".tmp";
  {
    // The inner block closes the stream, which flushes the number to disk before the file is
    // renamed.
    std::ofstream out(tmp, std::ios::trunc);
    out << bound << "\n";
  }
  if (std::rename(tmp.c_str(), portFile.c_str()) != 0) return 1;

  // A plain thread waits for the stop signals, so no work happens in a signal handler.
  std::thread signals([&] {
    int sig = 0;
    sigwait(&stopSignals, &sig);
    // Comes before stopping the server: handlers sleeping in an injected delay are woken first, so
    // the worker threads can finish.
    standin.Stop();
    srv.stop();
  });
  std::fprintf(stderr, "vexa-backend-standin: listening on http://%s:%d\n", host.c_str(), bound);
  // Blocks here, serving requests, until the signal thread stops the server or listening fails.
  bool ok = srv.listen_after_bind();
  if (!ok) {
    // Listening ended without a signal: wake the signal thread so it can be joined.
    pthread_kill(signals.native_handle(), SIGTERM);
  }
  // Needed on both paths: destroying a thread object that is still joinable would terminate the
  // process.
  signals.join();
  return ok ? 0 : 1;
}
