/*
 * Talks to the Docker engine's HTTP API over a Unix socket. A typical call builds a path and
 * query, gets a versioned address from url (which settles the API version through ApiVersion and
 * keeps it under mu_), sends it, turns statuses from 400 up into an ApiError and decodes the JSON
 * into plain structs. Long answers are handed out as a ReadStream fed by a transfer thread, while
 * logs are pushed to sinks as they arrive. Attached execs use a raw socket; the order there is
 * ExecCreate, ExecStartAttached, then ExecInspect for the exit code.
 */
#include "docker/client.hpp"

#include <fmt/format.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <thread>

#include "core/bounded_read.hpp"
#include "core/json.hpp"
#include "core/strings.hpp"
#include "core/sys.hpp"

namespace docker {

namespace {

using json = nlohmann::json;

// Compares "1.41"-style versions numerically.
int compareApiVersions(std::string_view a, std::string_view b) {
  // Splitting first keeps the order numeric: "1.9" against "1.41" compares 9 with 41 and gives -1,
  // where a text comparison would say the opposite.
  auto as = core::Split(a, ".");
  auto bs = core::Split(b, ".");
  for (std::size_t i = 0; i < std::max(as.size(), bs.size()); i++) {
    // A missing part counts as 0, so "1.41" and "1.41.0" are equal; atoi also gives 0 for a part
    // that does not start with a number.
    int x = i < as.size() ? std::atoi(as[i].c_str()) : 0;
    int y = i < bs.size() ? std::atoi(bs[i].c_str()) : 0;
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

// Reads a text field leniently: a missing key, a value of another type or a j that is no object
// gives an empty string, so callers cannot tell these apart from an empty value.
std::string str(const json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Takes null or any other non-object as no labels, and skips entries whose value is not text.
Labels labelsOf(const json& j) {
  Labels out;
  if (!j.is_object()) return out;
  for (auto it = j.begin(); it != j.end(); ++it) {
    if (it.value().is_string()) out[it.key()] = it.value().get<std::string>();
  }
  return out;
}

// Takes null or any other non-array as an empty list; elements that are not text are dropped, so
// positions may shift against the source.
std::vector<std::string> strings(const json& j) {
  std::vector<std::string> out;
  if (!j.is_array()) return out;
  for (const auto& v : j) {
    if (v.is_string()) out.push_back(v.get<std::string>());
  }
  return out;
}

// Builds the JSON object the engine expects in its "filters" query parameter, each key with its
// list of values, such as {"label":["a=b"]}. The caller still has to query-encode the result.
std::string filtersArg(const Filters& filters) {
  json f = json::object();
  for (const auto& [k, vs] : filters) f[k] = vs;
  return f.dump();
}

// The what argument only names the answer in the error text. The HTTP status is not looked at
// here, so error answers must be sorted out before.
core::Result<json> parseJson(const http::Response& r, std::string_view what) {
  auto j = core::ReadJson(r.body);
  if (!j) return core::Fail(core::Errorf("decode {} answer: {}", what, j.error().message()));
  return j;
}

// Splits an image reference into the name and the tag the pull asks for; a reference without
// tag asks for "latest", one with a digest is passed whole.
std::pair<std::string, std::string> nameAndTag(const std::string& ref) {
  // A digest reference such as "app@sha256:..." also contains a colon, so it has to be caught
  // before the search for a tag.
  if (ref.find('@') != std::string::npos) return {ref, ""};
  auto slash = ref.rfind('/');
  auto colon = ref.rfind(':');
  // Only a colon after the last slash starts a tag. "localhost:5000/app" has its colon before the
  // slash and gives {"localhost:5000/app", "latest"}, while "localhost:5000/app:1.2" gives
  // {"localhost:5000/app", "1.2"}.
  if (colon != std::string::npos && (slash == std::string::npos || colon > slash)) {
    return {ref.substr(0, colon), ref.substr(colon + 1)};
  }
  return {ref, "latest"};
}

// A response body handed from the transfer thread to the reader through a bounded queue.
class HttpStream : public ReadStream {
 public:
  // Threshold of 4 MiB at which push makes the transfer wait. It is tested before a chunk is added
  // and the chunk goes in whole, so the queue can exceed it by almost one chunk.
  static constexpr std::size_t kMaxBuffered = 4u << 20;

  // The stream gets a child context, so Close can end this transfer without cancelling the
  // caller's context, while a cancelled caller still ends the stream.
  HttpStream(const core::Context& parent) : ctx_(core::Context::WithCancel(parent)) {
    // Created in the constructor body because the callback uses mu_ and cv_, which are declared
    // after cb_ and would not exist yet in the initializer list. It wakes a push that waits for
    // room, which otherwise would not notice the cancellation.
    cb_ = std::make_unique<core::ContextCallback>(ctx_, [this] {
      std::lock_guard lk(mu_);
      cancelled_ = true;
      cv_.notify_all();
    });
  }
  ~HttpStream() override { Close(); }

  // Starts the transfer and waits for the answer's head; an error answer is returned whole.
  core::Error Start(const http::Client& client, http::Request req) {
    // Replaces whatever context the request carried, which is why openStream leaves it unset.
    req.ctx = ctx_;
    // Runs while the transfer thread is inside Do. For a status from 400 up it returns an empty
    // writer, which leaves the body in the response for ApiErrorFrom; otherwise the body goes
    // chunk by chunk into push.
    req.onHead = [this](const http::Response& head) -> core::Result<http::BodyWriter> {
      std::lock_guard lk(mu_);
      status_ = head.statusCode;
      headDone_ = true;
      cv_.notify_all();
      if (head.statusCode >= 400) return http::BodyWriter{};
      return http::BodyWriter([this](std::string_view chunk) { return push(chunk); });
    };
    // The client is captured by reference and used until the transfer ends, so it must outlive
    // this stream. For streams from openStream that is the http_ member, hence the Client itself.
    thread_ = std::thread([this, &client, req = std::move(req)]() mutable {
      auto r = client.Do(std::move(req));
      std::lock_guard lk(mu_);
      if (!r) {
        failure_ = r.error();
      } else if (r->statusCode >= 400) {
        failure_ = ApiErrorFrom(*r);
      }
      finished_ = true;
      // Set here as well because a request that fails before any head arrives, such as a refused
      // connection, never runs onHead, and Start would wait for ever.
      headDone_ = true;
      cv_.notify_all();
    });
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return headDone_; });
    // With an error status the head comes before failure_ is built from the body, so Start waits
    // once more for the end. A failure without a head leaves status_ at 0 and is caught by the
    // second condition.
    if (status_ >= 400 || (finished_ && failure_)) {
      cv_.wait(lk, [&] { return finished_; });
      return failure_;
    }
    return {};
  }

  // Returns 0 at the end of the body. Chunks already queued are handed out before a transfer
  // failure is reported, so the reader gets everything that arrived; after Close the queue is
  // ignored and ErrClosed comes back at once.
  core::Result<std::size_t> Read(char* buf, std::size_t n) override {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return !chunks_.empty() || finished_ || closed_; });
    if (closed_) return core::Fail(core::ErrClosed);
    if (chunks_.empty()) {
      if (failure_) return core::Fail(failure_);
      return std::size_t{0};
    }
    std::string& front = chunks_.front();
    // Serves at most the rest of the front chunk, so short reads are normal: a chunk of 10 bytes
    // read with n = 4 yields 4, 4 and 2 bytes, even when further chunks are waiting.
    std::size_t k = std::min(n, front.size() - offset_);
    std::memcpy(buf, front.data() + offset_, k);
    offset_ += k;
    buffered_ -= k;
    if (offset_ == front.size()) {
      chunks_.pop_front();
      offset_ = 0;
    }
    // Wakes a push that waits for buffered_ to fall below the limit.
    cv_.notify_all();
    return k;
  }

  // May be called repeatedly, and the destructor calls it too: joinable is false after the first
  // join and resetting an empty cb_ does nothing.
  void Close() override {
    {
      std::lock_guard lk(mu_);
      closed_ = true;
      cv_.notify_all();
    }
    // The lock is released before this point because both the cancel callback and the ending
    // transfer thread take mu_; holding it across the join would deadlock. closed_ is set earlier
    // so that a waiting push gives up.
    ctx_.Cancel();
    if (thread_.joinable()) thread_.join();
    // Dropped last, after the transfer thread has gone, and before the mutex and condition
    // variable it uses are destroyed.
    cb_.reset();
  }

 private:
  // Called on the transfer thread. Blocking here is what slows the transfer down to the reader's
  // pace, and a returned error tells the HTTP layer to stop.
  core::Error push(std::string_view chunk) {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return buffered_ < kMaxBuffered || closed_ || cancelled_; });
    if (closed_) return core::ErrClosed;
    // The flag can only come from the callback on ctx_, so the context's own error is preferred
    // and ErrCanceled is the fallback if it reports none.
    if (cancelled_) return ctx_.Err() ? ctx_.Err() : core::ErrCanceled;
    chunks_.emplace_back(chunk);
    buffered_ += chunk.size();
    cv_.notify_all();
    return {};
  }

  // Cancelled by the caller's context or by Close. The queue, counters, flags and failure_ below
  // are shared between reader and transfer thread and are touched only with mu_ held.
  core::Context ctx_;
  std::unique_ptr<core::ContextCallback> cb_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> chunks_;
  // Bytes of the front chunk already handed out; goes back to 0 when that chunk is popped.
  std::size_t offset_ = 0;
  // Unread bytes over the whole queue, the rest of the front chunk included. Kept in step by push
  // and Read, and compared with kMaxBuffered.
  std::size_t buffered_ = 0;
  // Stays 0 until an answer's head has arrived.
  int status_ = 0;
  // headDone_ releases Start, finished_ means no more chunks will come, closed_ is the reader
  // giving up and cancelled_ is the context ending. None of them is ever set back.
  bool headDone_ = false, finished_ = false, closed_ = false, cancelled_ = false;
  // Written before finished_ under the same lock, so whoever sees finished_ also sees the final
  // outcome.
  core::Error failure_;
  std::thread thread_;
};

// A file descriptor closed on scope exit.
struct Fd {
  // A negative value means nothing is held. The struct has one owner in mind: a copy would close
  // the same descriptor a second time.
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

core::Error sysError(std::string_view what) {
  return core::Errorf("{}: {}", what, std::strerror(errno));
}

// One send may take only part of the data: of 1000 bytes it may accept 600, and the loop then
// offers the remaining 400. On error there is no telling the caller how much went out.
core::Error writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error; without it SIGPIPE
    // would by default end the whole process.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return sysError("write to engine");
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Image references travel in the path with their "/" and ":" as they are (the engine's route
// takes the rest of the path); anything that could end the path is escaped.
std::string refPath(const std::string& ref) {
  // For example "team/app:1" passes unchanged, while "a b%" becomes "a%20b%25". The percent sign
  // must be escaped too, or the engine would decode text that was meant literally.
  std::string out;
  for (char c : ref) {
    // The cast matters where char is signed: bytes from 0x80 up would be negative, compare below
    // 0x20 and be escaped as control characters.
    if (c == '?' || c == '#' || c == '%' || c == ' ' || static_cast<unsigned char>(c) < 0x20) {
      out += fmt::format("%{:02X}", static_cast<unsigned char>(c));
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

// Works only on errors that carry an ApiError payload, so a transport failure is never taken for a
// missing object.
bool IsNotFound(const core::Error& err) {
  auto* p = core::as<ApiError>(err);
  return p && p->status == 404;
}

// Same test as IsNotFound for status 409, which the engine uses for clashes such as a container
// name already taken.
bool IsConflict(const core::Error& err) {
  auto* p = core::as<ApiError>(err);
  return p && p->status == 409;
}

// Picks the text in steps: the "message" field of a JSON body, the trimmed body when it is not
// JSON, then the status text, then the bare number. The prefix goes only into the error's message;
// the payload keeps the plain text and the status that IsNotFound and IsConflict test.
core::Error ApiErrorFrom(const http::Response& resp) {
  std::string message;
  auto j = core::ReadJson(resp.body);
  if (j) {
    message = str(*j, "message");
  } else {
    message = std::string(core::TrimSpace(resp.body));
  }
  if (message.empty())
    message = resp.status.empty() ? std::to_string(resp.statusCode) : resp.status;
  return core::Error::WithPayload("Error response from daemon: " + message,
                                  ApiError{resp.statusCode, message}, {}, "docker.ApiError");
}

// Collects until Read returns 0. A failure part way drops what was gathered, so the caller gets
// either the whole stream or an error.
core::Result<std::string> ReadStream::ReadAll(std::size_t maxBytes) {
  std::string out;
  char buf[16384];
  for (;;) {
    auto n = Read(buf, sizeof buf);
    if (!n) return core::Fail(n.error());
    if (*n == 0) return out;
    // Checked before appending, so out never grows past maxBytes; a stream of exactly maxBytes
    // still succeeds.
    if (out.size() + *n > maxBytes)
      return core::Fail(core::Errorf("stream exceeds {} bytes", maxBytes));
    out.append(buf, *n);
  }
}

// Unset and empty variables are treated alike and leave the defaults of ClientOptions in place.
core::Result<ClientOptions> OptionsFromEnv() {
  ClientOptions o;
  const char* host = std::getenv("DOCKER_HOST");
  if (host && *host) {
    std::string_view h(host);
    if (!core::StartsWith(h, "unix://") || h.size() <= 7) {
      return core::Fail(
          core::Errorf("unsupported DOCKER_HOST \"{}\": only unix:// sockets are used", h));
    }
    o.socketPath = std::string(h.substr(7));
  }
  const char* ver = std::getenv("DOCKER_API_VERSION");
  if (ver && *ver) o.apiVersion = ver;
  return o;
}

Client::Client(ClientOptions options) : options_(std::move(options)) {
  http::ClientOptions ho;
  ho.unixSocket = options_.socketPath;
  ho.followRedirects = false;
  // The shift gives 64 MiB.
  ho.maxBodyBytes = 64u << 20;
  ho.headers.Set("User-Agent", "vexa-node-docker");
  http_ = http::Client(std::move(ho));
  // A version set in the options fills the cache from the start, so ApiVersion returns it without
  // asking the engine and without applying the kMaxApiVersion cap.
  version_ = options_.apiVersion;
}

Client::~Client() = default;

// Fails only on settings that OptionsFromEnv rejects. The engine is not pinged here, so an engine
// that is down shows up at the first call.
core::Result<std::unique_ptr<Client>> Client::FromEnv() {
  auto o = OptionsFromEnv();
  if (!o) return core::Fail(o.error());
  return std::make_unique<Client>(std::move(*o));
}

// Only sets the flag that later calls check. Requests under way and streams already handed out
// carry on.
void Client::Close() { closed_ = true; }

// Settles the version once and keeps it in version_. A known version is returned even after Close,
// since the cache is looked at first; failed pings are not cached, so the next call tries again.
core::Result<std::string> Client::ApiVersion(const core::Context& ctx) {
  {
    // The lock covers only the look at the cache, not the ping, so a slow engine does not hold up
    // others on mu_. Several first callers may therefore each ping and store their result.
    std::lock_guard lk(mu_);
    if (!version_.empty()) return version_;
  }
  if (closed_) return core::Fail(core::ErrClosed);
  http::Request req;
  req.method = "GET";
  // The ping carries no version prefix, since its answer is what decides the prefix. It cannot go
  // through url, which calls this method.
  req.url = "http://docker/_ping";
  req.ctx = ctx;
  auto r = http_.Do(std::move(req));
  if (!r) return core::Fail(r.error());
  std::string server = r->headers.Value("API-Version");
  // Engines too old to say which version they speak get the oldest one still served.
  std::string use = server.empty() ? "1.24" : server;
  // Speaks the older of the two versions: a newer engine is addressed with kMaxApiVersion, an
  // older one with its own version.
  if (compareApiVersions(use, kMaxApiVersion) > 0) use = std::string(kMaxApiVersion);
  std::lock_guard lk(mu_);
  version_ = use;
  return version_;
}

core::Result<std::string> Client::url(const core::Context& ctx, const std::string& path,
                                      const std::string& query) {
  auto v = ApiVersion(ctx);
  if (!v) return core::Fail(v.error());
  std::string u = fmt::format("http://docker/v{}{}", *v, path);
  if (!query.empty()) u += "?" + query;
  return u;
}

// Call has already turned error statuses into errors, so parseJson sees only successful answers.
core::Result<json> Client::callJson(const core::Context& ctx, std::string_view what,
                                    const std::string& method, const std::string& path,
                                    const std::string& query, const std::optional<json>& body) {
  auto r = Call(ctx, method, path, query, body);
  if (!r) return core::Fail(r.error());
  return parseJson(*r, what);
}

// Common path for requests whose answer fits in memory. An error is either a transport failure or
// an ApiError built from a status of 400 or more; anything below 400 counts as success, including
// 304, which the engine sends when a container is already started or stopped.
core::Result<http::Response> Client::Call(const core::Context& ctx, const std::string& method,
                                          const std::string& path, const std::string& query,
                                          const std::optional<nlohmann::json>& body,
                                          http::Headers headers) {
  if (closed_) return core::Fail(core::ErrClosed);
  auto u = url(ctx, path, query);
  if (!u) return core::Fail(u.error());
  http::Request req;
  req.method = method;
  req.url = *u;
  req.ctx = ctx;
  req.headers = std::move(headers);
  if (body) {
    req.headers.Set("Content-Type", "application/json");
    // The JSON text is built before the request is sent, so body need not outlive this call.
    req.body = http::Body::FromString(body->dump());
  } else if (method == "POST") {
    req.body = http::Body::FromString("");
  }
  auto r = http_.Do(std::move(req));
  if (!r) return core::Fail(r.error());
  if (r->statusCode >= 400) return core::Fail(ApiErrorFrom(*r));
  return r;
}

// Returns once the answer's head is known, with the body still on its way. The caller owns the
// stream, and destroying it cancels and joins the transfer.
core::Result<std::unique_ptr<ReadStream>> Client::openStream(const core::Context& ctx,
                                                             const std::string& method,
                                                             const std::string& path,
                                                             const std::string& query,
                                                             http::Headers headers) {
  if (closed_) return core::Fail(core::ErrClosed);
  auto u = url(ctx, path, query);
  if (!u) return core::Fail(u.error());
  http::Request req;
  req.method = method;
  req.url = *u;
  req.headers = std::move(headers);
  if (method == "POST") req.body = http::Body::FromString("");
  // The context goes to the stream rather than to the request, because Start puts its own child
  // context there. When Start fails, the stream's destructor joins the thread before this method
  // returns.
  auto s = std::make_unique<HttpStream>(ctx);
  if (auto err = s->Start(http_, std::move(req))) return core::Fail(err);
  return std::unique_ptr<ReadStream>(std::move(s));
}

core::Result<VersionInfo> Client::ServerVersion(const core::Context& ctx) {
  auto j = callJson(ctx, "version", "GET", "/version");
  if (!j) return core::Fail(j.error());
  // The decoding runs inside JsonDecode because the field helpers it uses are meant to be called
  // there; its first argument labels a decoding failure.
  return core::JsonDecode("decode version answer", [&] {
    const json& o = core::JsonExpectObject(*j);
    VersionInfo v;
    v.version = str(o, "Version");
    v.apiVersion = str(o, "ApiVersion");
    v.minApiVersion = str(o, "MinAPIVersion");
    v.os = str(o, "Os");
    v.arch = str(o, "Arch");
    v.platformName = str(core::JsonObjectField(o, "Platform"), "Name");
    return v;
  });
}

// ---- containers ----

core::Result<std::vector<ContainerSummary>> Client::ContainerList(const core::Context& ctx,
                                                                  bool all,
                                                                  const Filters& filters) {
  // Without "all" the engine lists only running containers.
  std::vector<std::pair<std::string, std::string>> q;
  if (all) q.emplace_back("all", "1");
  if (!filters.empty()) q.emplace_back("filters", filtersArg(filters));
  auto j = callJson(ctx, "container list", "GET", "/containers/json", http::EncodeQuery(q));
  if (!j) return core::Fail(j.error());
  return core::JsonDecode("decode container list answer", [&] {
    std::vector<ContainerSummary> out;
    for (const auto& c : core::JsonExpectArray(*j)) {
      core::JsonExpectObject(c);
      ContainerSummary s;
      s.id = str(c, "Id");
      s.names = strings(core::JsonArrayField(c, "Names"));
      s.image = str(c, "Image");
      s.imageId = str(c, "ImageID");
      s.state = str(c, "State");
      s.status = str(c, "Status");
      s.labels = labelsOf(core::JsonObjectField(c, "Labels"));
      for (const auto& p : core::JsonArrayField(c, "Ports")) {
        core::JsonExpectObject(p);
        s.ports.push_back(Port{str(p, "IP"), core::JsonField<int>(p, "PrivatePort"),
                               core::JsonField<int>(p, "PublicPort"), str(p, "Type")});
      }
      out.push_back(std::move(s));
    }
    return out;
  });
}

core::Result<ContainerInfo> Client::ContainerInspect(const core::Context& ctx,
                                                     const std::string& id) {
  auto j = callJson(ctx, "container inspect", "GET",
                    "/containers/" + http::EscapePathSegment(id) + "/json");
  if (!j) return core::Fail(j.error());
  auto decoded = core::JsonDecode("decode container inspect answer", [&] {
    const json& o = core::JsonExpectObject(*j);
    ContainerInfo c;
    c.id = str(o, "Id");
    // The engine reports names with a leading slash, such as "/web", and it is kept here.
    c.name = str(o, "Name");
    c.image = str(o, "Image");
    const json& state = core::JsonObjectField(o, "State");
    c.running = core::JsonField<bool>(state, "Running");
    c.status = str(state, "Status");
    c.exitCode = core::JsonField<int>(state, "ExitCode");
    const json& cfg = core::JsonObjectField(o, "Config");
    c.configImage = str(cfg, "Image");
    c.tty = core::JsonField<bool>(cfg, "Tty");
    c.hostname = str(cfg, "Hostname");
    c.env = strings(core::JsonArrayField(cfg, "Env"));
    c.cmd = strings(core::JsonArrayField(cfg, "Cmd"));
    c.labels = labelsOf(core::JsonObjectField(cfg, "Labels"));
    // Keyed by network name, so a container attached to two networks gets two addresses; a network
    // without an address yields an empty string.
    const json& nets =
        core::JsonObjectField(core::JsonObjectField(o, "NetworkSettings"), "Networks");
    for (auto it = nets.begin(); it != nets.end(); ++it)
      c.networkIps[it.key()] = str(it.value(), "IPAddress");
    // Readers of the whole answer find a HostConfig object (or none) there.
    core::JsonObjectField(o, "HostConfig");
    return c;
  });
  if (!decoded) return core::Fail(decoded.error());
  // Moved only now because the decoding above reads *j through references. The struct's fields are
  // copies and stay valid.
  decoded->raw = std::move(*j);
  return decoded;
}

// Empty settings are left out of the request instead of being sent as empty values, so that the
// image's or the engine's defaults apply to them.
core::Result<std::string> Client::ContainerCreate(const core::Context& ctx, const std::string& name,
                                                  const ContainerConfig& config) {
  json body = {{"Image", config.image}, {"Tty", config.tty}, {"OpenStdin", config.openStdin}};
  if (!config.cmd.empty()) body["Cmd"] = config.cmd;
  // Tested for presence, not for emptiness, so a caller can send an empty entrypoint on purpose.
  if (config.entrypoint) body["Entrypoint"] = *config.entrypoint;
  if (!config.env.empty()) body["Env"] = config.env;
  if (!config.labels.empty()) body["Labels"] = config.labels;
  if (!config.hostname.empty()) body["Hostname"] = config.hostname;
  if (!config.user.empty()) body["User"] = config.user;
  json host = {{"Privileged", config.privileged}};
  if (!config.tmpfs.empty()) host["Tmpfs"] = config.tmpfs;
  if (!config.binds.empty()) host["Binds"] = config.binds;
  if (!config.extraHosts.empty()) host["ExtraHosts"] = config.extraHosts;
  if (!config.restartPolicy.empty()) host["RestartPolicy"] = {{"Name", config.restartPolicy}};
  if (!config.networkMode.empty()) host["NetworkMode"] = config.networkMode;
  if (!config.portBindings.empty()) {
    json exposed = json::object();
    json bindings = json::object();
    // Each port goes into two places: ExposedPorts in the container's settings and PortBindings in
    // the host's. Bindings are lists, so "80/tcp" bound to host ports 8080 and 8081 gives one
    // exposed entry and a list of two.
    for (const auto& b : config.portBindings) {
      exposed[b.containerPort] = json::object();
      bindings[b.containerPort].push_back({{"HostIp", b.hostIp}, {"HostPort", b.hostPort}});
    }
    body["ExposedPorts"] = exposed;
    host["PortBindings"] = bindings;
  }
  body["HostConfig"] = host;
  if (!config.networkMode.empty()) {
    // Aliases belong to a network endpoint, so they are sent only when networkMode names a
    // network, and the endpoint is keyed by that same name.
    json ep = json::object();
    if (!config.networkAliases.empty()) ep["Aliases"] = config.networkAliases;
    body["NetworkingConfig"] = {{"EndpointsConfig", {{config.networkMode, ep}}}};
  }
  // The name travels in the query, not in the body; without one the engine makes up a name.
  std::string q = name.empty() ? "" : http::EncodeQuery({{"name", name}});
  auto j = callJson(ctx, "container create", "POST", "/containers/create", q, body);
  if (!j) return core::Fail(j.error());
  return str(*j, "Id");
}

core::Error Client::ContainerStart(const core::Context& ctx, const std::string& id) {
  auto r = Call(ctx, "POST", "/containers/" + http::EscapePathSegment(id) + "/start");
  return r ? core::Error() : r.error();
}

core::Error Client::ContainerStop(const core::Context& ctx, const std::string& id,
                                  StopOptions options) {
  std::string q;
  // An unset timeout leaves the waiting time to the engine, while 0 is sent as t=0 and differs
  // from unset.
  if (options.timeoutSeconds)
    q = http::EncodeQuery({{"t", std::to_string(*options.timeoutSeconds)}});
  auto r = Call(ctx, "POST", "/containers/" + http::EscapePathSegment(id) + "/stop", q);
  return r ? core::Error() : r.error();
}

core::Error Client::ContainerRemove(const core::Context& ctx, const std::string& id,
                                    RemoveOptions options) {
  std::string q = http::EncodeQuery(
      {{"force", options.force ? "1" : "0"}, {"v", options.removeVolumes ? "1" : "0"}});
  auto r = Call(ctx, "DELETE", "/containers/" + http::EscapePathSegment(id), q);
  return r ? core::Error() : r.error();
}

// Takes the multiplexed output apart: every frame has an 8-byte head, with the stream number in
// byte 0 and the payload length in bytes 4 to 7, followed by the payload. Chunks may be cut
// anywhere, so head_, stream_ and left_ carry the state from one call to the next and chunks must
// be fed in order.
core::Error Demuxer::Feed(std::string_view chunk) {
  while (!chunk.empty()) {
    if (left_ == 0) {
      // With 3 head bytes kept from the last chunk, need is 5. If the chunk has fewer, they are
      // stored and the next call goes on from there.
      std::size_t need = 8 - head_.size();
      std::size_t k = std::min(need, chunk.size());
      head_.append(chunk.substr(0, k));
      chunk.remove_prefix(k);
      if (head_.size() < 8) return {};
      stream_ = static_cast<unsigned char>(head_[0]);
      // The length is big-endian: the bytes 0, 0, 1, 4 give 1 * 256 + 4 = 260. The casts to
      // unsigned char keep bytes from 0x80 up from being sign-extended into the other bits.
      left_ = (std::uint32_t(static_cast<unsigned char>(head_[4])) << 24) |
              (std::uint32_t(static_cast<unsigned char>(head_[5])) << 16) |
              (std::uint32_t(static_cast<unsigned char>(head_[6])) << 8) |
              std::uint32_t(static_cast<unsigned char>(head_[7]));
      head_.clear();
      if (stream_ > 3)
        return core::Errorf("unrecognised output stream {} in multiplexed answer", stream_);
      // A frame of length 0 leaves left_ at 0, so the next round simply reads another head.
      continue;
    }
    std::size_t k = std::min<std::size_t>(left_, chunk.size());
    std::string_view part = chunk.substr(0, k);
    chunk.remove_prefix(k);
    left_ -= static_cast<std::uint32_t>(k);
    // Stream 0 is stdin echoed back; stream 3 carries the engine's own error text.
    const OutputSink& sink = stream_ == 1 || stream_ == 0 ? out_ : err_;
    // Without a sink the payload is still counted off, which keeps the frame boundaries right; it
    // is just not delivered.
    if (sink) {
      if (auto e = sink(part)) return e;
    }
  }
  return {};
}

core::Error Client::ContainerLogs(const core::Context& ctx, const std::string& id,
                                  const LogsOptions& options, const OutputSink& out,
                                  const OutputSink& err) {
  // Inspected first because the log format depends on the container: with a terminal the engine
  // sends raw bytes, without one it sends the frames that Demuxer expects.
  auto info = ContainerInspect(ctx, id);
  if (!info) return info.error();
  std::vector<std::pair<std::string, std::string>> q{
      {"stdout", options.stdoutStream ? "1" : "0"},
      {"stderr", options.stderrStream ? "1" : "0"},
      {"follow", options.follow ? "1" : "0"},
      {"timestamps", options.timestamps ? "1" : "0"},
      {"tail", options.tail.empty() ? "all" : options.tail}};
  if (!options.since.empty()) q.emplace_back("since", options.since);
  auto u = url(ctx, "/containers/" + http::EscapePathSegment(id) + "/logs", http::EncodeQuery(q));
  if (!u) return u.error();
  Demuxer demux(out, err);
  bool tty = info->tty;
  // Tells a request that never produced output from one that broke off after its body had begun.
  bool streaming = false;
  http::Request req;
  req.url = *u;
  req.ctx = ctx;
  req.onHead = [&](const http::Response& head) -> core::Result<http::BodyWriter> {
    if (head.statusCode >= 400) return http::BodyWriter{};
    streaming = true;
    // Captures locals by reference, which works because Do returns only after the transfer is
    // over. An error from a sink is passed back to the HTTP layer.
    return http::BodyWriter([&](std::string_view chunk) -> core::Error {
      if (tty) return out ? out(chunk) : core::Error();
      return demux.Feed(chunk);
    });
  };
  auto r = http_.Do(std::move(req));
  if (!r) {
    if (!streaming) return r.error();
    // Marks the failure with LogStreamFailure, so a caller can tell that output may already have
    // reached the sinks and that starting over could repeat it.
    return core::Error::WithPayload(r.error().message(), LogStreamFailure{}, r.error());
  }
  if (r->statusCode >= 400) return ApiErrorFrom(*r);
  return {};
}

// The stream is a tar archive, even when path names a single file.
core::Result<std::unique_ptr<ReadStream>> Client::CopyFromContainer(const core::Context& ctx,
                                                                    const std::string& id,
                                                                    const std::string& path) {
  return openStream(ctx, "GET", "/containers/" + http::EscapePathSegment(id) + "/archive",
                    http::EncodeQuery({{"path", path}}), {});
}

// The archive is unpacked in dir, which must already exist in the container. The bytes are held in
// memory and moved into the request.
core::Error Client::CopyToContainer(const core::Context& ctx, const std::string& id,
                                    const std::string& dir, std::string tarBytes) {
  if (closed_) return core::ErrClosed;
  auto u = url(ctx, "/containers/" + http::EscapePathSegment(id) + "/archive",
               http::EncodeQuery({{"path", dir}}));
  if (!u) return u.error();
  http::Request req;
  req.method = "PUT";
  req.url = *u;
  req.ctx = ctx;
  req.headers.Set("Content-Type", "application/x-tar");
  req.body = http::Body::FromString(std::move(tarBytes));
  auto r = http_.Do(std::move(req));
  if (!r) return r.error();
  if (r->statusCode >= 400) return ApiErrorFrom(*r);
  return {};
}

// ---- exec ----

core::Result<std::string> Client::ExecCreate(const core::Context& ctx, const std::string& container,
                                             const ExecConfig& config) {
  // Tty stays false so that the output comes in frames; ExecStartAttached feeds it to a Demuxer,
  // which could not read a terminal's raw bytes.
  json body = {{"AttachStdin", config.attachStdin},
               {"AttachStdout", config.attachStdout},
               {"AttachStderr", config.attachStderr},
               {"Tty", false},
               {"Cmd", config.cmd}};
  if (!config.env.empty()) body["Env"] = config.env;
  if (!config.user.empty()) body["User"] = config.user;
  auto j = callJson(ctx, "exec create", "POST",
                    "/containers/" + http::EscapePathSegment(container) + "/exec", {}, body);
  if (!j) return core::Fail(j.error());
  return str(*j, "Id");
}

// Blocks until the process's output ends, with the calling thread delivering output and a second
// thread sending input. Success only means that the exchange went through; the process's exit code
// has to be asked for with ExecInspect.
core::Error Client::ExecStartAttached(const core::Context& ctx, const std::string& execId,
                                      const http::BodyReader& stdinReader, const OutputSink& out,
                                      const OutputSink& err) {
  if (closed_) return core::ErrClosed;
  auto v = ApiVersion(ctx);
  if (!v) return v.error();
  if (auto e = ctx.Err()) return e;
  // The attached exec takes over the connection (the engine "hijacks" it), which the HTTP layer
  // cannot hand over, so this one exchange is spoken on a socket of its own.
  Fd sock;
  auto opened = core::OpenSocket(AF_UNIX, SOCK_STREAM);
  if (!opened) return opened.error();
  sock.fd = *opened;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path needs room for its terminating zero as well, so one exactly as long as sun_path is
  // refused. The copy below includes that zero.
  if (options_.socketPath.size() >= sizeof addr.sun_path)
    return core::Error::New("socket path too long");
  std::memcpy(addr.sun_path, options_.socketPath.c_str(), options_.socketPath.size() + 1);
  if (::connect(sock.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0) {
    return sysError("connect " + options_.socketPath);
  }
  // Cancellation shuts the socket down, which wakes both directions.
  int fd = sock.fd;
  // Declared after sock and therefore destroyed before it, so the callback is gone by the time the
  // descriptor is closed and its number can be reused.
  core::ContextCallback onCancel(ctx, [fd] { ::shutdown(fd, SHUT_RDWR); });

  std::string body = json{{"Detach", false}, {"Tty", false}}.dump();
  std::string head = fmt::format(
      "POST /v{}/exec/{}/start HTTP/1.1\r\nHost: docker\r\nUser-Agent: vexa-node-docker\r\n"
      "Content-Type: application/json\r\nConnection: Upgrade\r\nUpgrade: tcp\r\n"
      "Content-Length: {}\r\n\r\n{}",
      *v, http::EscapePathSegment(execId), body.size(), body);
  // A cancellation shows up as a failed write on the shut-down socket, so the context's error is
  // returned in its place.
  if (auto e = writeAll(fd, head)) return ctx.Err() ? ctx.Err() : e;

  std::string buf;
  char tmp[16384];
  std::size_t headEnd = std::string::npos;
  // Collects until the blank line that ends the head. The size is tested before each read, so buf
  // can pass 64 KiB by at most one read of 16 KiB.
  while ((headEnd = buf.find("\r\n\r\n")) == std::string::npos) {
    if (buf.size() > 64 * 1024) return core::Error::New("engine answer head too long");
    ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0)
      return ctx.Err() ? ctx.Err() : core::Error::New("engine closed the exec connection");
    buf.append(tmp, static_cast<std::size_t>(n));
  }
  std::string_view statusLine(buf.data(), buf.find("\r\n"));
  int code = 0;
  // From "HTTP/1.1 101 UPGRADED" the three characters after the first space give 101. Without a
  // space the code stays 0 and is handled as an error below.
  if (auto sp = statusLine.find(' '); sp != std::string_view::npos) {
    code = std::atoi(std::string(statusLine.substr(sp + 1, 3)).c_str());
  }
  // The last read may have gone past the head, and these bytes are already the start of the
  // output. They have to reach the demuxer before anything newly received.
  std::string rest = buf.substr(headEnd + 4);
  // The engine answers 101 when it accepts the upgrade and 200 when it takes over the connection
  // without one; both go on to the raw stream.
  if (code != 101 && code != 200) {
    // Error answers are short JSON documents; read what comes, bounded.
    for (int i = 0; i < 64 && rest.find('}') == std::string::npos; i++) {
      ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
      if (n <= 0) break;
      rest.append(tmp, static_cast<std::size_t>(n));
    }
    // Built by hand so that errors on this path read the same as those from Call and carry the
    // same ApiError payload.
    http::Response resp;
    resp.statusCode = code;
    resp.status = std::to_string(code);
    // A chunked body starts with its size line; the JSON object is what matters.
    auto open = rest.find('{');
    auto close = rest.rfind('}');
    resp.body = open != std::string::npos && close != std::string::npos
                    ? rest.substr(open, close - open + 1)
                    : rest;
    return ApiErrorFrom(resp);
  }

  // Set only by the writer thread and read only after the join, so it needs no lock.
  core::Error writeErr;
  std::thread writer;
  if (stdinReader) {
    // Input is sent on its own thread because the process may stop reading until its output is
    // taken; one thread doing both in turn could block for ever. The lambda holds references to
    // locals, so it must be joined before this method returns.
    writer = std::thread([&] {
      std::vector<char> chunk(64 * 1024);
      for (;;) {
        auto n = stdinReader(chunk.data(), chunk.size());
        if (!n) {
          writeErr = n.error();
          break;
        }
        if (*n == 0) break;
        if (auto e = writeAll(fd, std::string_view(chunk.data(), *n))) {
          writeErr = e;
          break;
        }
      }
      // End of input for the process: the engine closes its stdin on our half-close.
      ::shutdown(fd, SHUT_WR);
    });
  }
  Demuxer demux(out, err);
  core::Error readErr = demux.Feed(rest);
  // Ends on a read error, on the engine closing the connection, or on an error from Feed, which
  // may come from a sink.
  while (!readErr) {
    ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      readErr = sysError("read from engine");
      break;
    }
    if (n == 0) break;
    readErr = demux.Feed(std::string_view(tmp, static_cast<std::size_t>(n)));
  }
  // The output ends when the process does; input it did not read is dropped, and the writer,
  // which may wait on a connection nobody reads any more, is woken.
  ::shutdown(fd, SHUT_RDWR);
  // Only after the join may writeErr be read and the locals used by the writer go away.
  if (writer.joinable()) writer.join();
  // Checked first because the cancel callback's shutdown makes recv return 0, which looks just
  // like a normal end of output.
  if (auto e = ctx.Err()) return e;
  if (readErr) return readErr;
  // A process that ends before reading all its input breaks the pipe; its exit code tells more.
  if (writeErr && writeErr.message().find("Broken pipe") == std::string::npos &&
      writeErr.message().find("Connection reset") == std::string::npos) {
    return writeErr;
  }
  return {};
}

// While the process runs, the engine sends null as its exit code, so running has to be checked
// before exitCode means anything.
core::Result<ExecInfo> Client::ExecInspect(const core::Context& ctx, const std::string& execId) {
  auto j =
      callJson(ctx, "exec inspect", "GET", "/exec/" + http::EscapePathSegment(execId) + "/json");
  if (!j) return core::Fail(j.error());
  return core::JsonDecode("decode exec inspect answer", [&] {
    const json& o = core::JsonExpectObject(*j);
    ExecInfo e;
    e.running = core::JsonField<bool>(o, "Running");
    // Passes the struct's own initial value as the fallback.
    e.exitCode = core::JsonField<int>(o, "ExitCode", e.exitCode);
    return e;
  });
}

// ---- images ----

core::Result<std::unique_ptr<ReadStream>> Client::ImagePull(const core::Context& ctx,
                                                            const std::string& ref,
                                                            const std::string& registryAuth) {
  // "app" asks for the tag "latest". Leaving the tag out altogether would make the engine pull all
  // tags of the repository, so it is omitted only for a digest.
  auto [name, tag] = nameAndTag(ref);
  std::vector<std::pair<std::string, std::string>> q{{"fromImage", name}};
  if (!tag.empty()) q.emplace_back("tag", tag);
  http::Headers h;
  if (!registryAuth.empty()) h.Set("X-Registry-Auth", registryAuth);
  // An error here covers only the request itself. Failures during the pull come as JSON messages
  // in a stream that began with success, so the caller has to read and check it to the end.
  return openStream(ctx, "POST", "/images/create", http::EncodeQuery(q), std::move(h));
}

core::Result<ImageInfo> Client::ImageInspect(const core::Context& ctx, const std::string& ref) {
  // A reference holds "/" and ":" which the engine expects as they are in the path.
  auto j = callJson(ctx, "image inspect", "GET", "/images/" + refPath(ref) + "/json");
  if (!j) return core::Fail(j.error());
  auto decoded = core::JsonDecode("decode image inspect answer", [&] {
    const json& o = core::JsonExpectObject(*j);
    ImageInfo i;
    i.id = str(o, "Id");
    i.repoTags = strings(core::JsonArrayField(o, "RepoTags"));
    i.repoDigests = strings(core::JsonArrayField(o, "RepoDigests"));
    return i;
  });
  if (!decoded) return core::Fail(decoded.error());
  // As in ContainerInspect, the document is moved only once the decoding no longer refers to it.
  decoded->raw = std::move(*j);
  return decoded;
}

core::Result<std::unique_ptr<ReadStream>> Client::ImageSave(const core::Context& ctx,
                                                            const std::vector<std::string>& refs) {
  // A list of pairs instead of a map because the key repeats: two references give names=a&names=b,
  // and the engine packs both images into one tar stream.
  std::vector<std::pair<std::string, std::string>> q;
  for (const auto& r : refs) q.emplace_back("names", r);
  return openStream(ctx, "GET", "/images/get", http::EncodeQuery(q), {});
}

core::Error Client::ImageTag(const core::Context& ctx, const std::string& source,
                             const std::string& target) {
  // The engine wants the new name in two parts: "registry:5000/app:2" goes out as repo
  // "registry:5000/app" and tag "2", and a target without a tag gets "latest".
  auto [repo, tag] = nameAndTag(target);
  auto r = Call(ctx, "POST", "/images/" + refPath(source) + "/tag",
                http::EncodeQuery({{"repo", repo}, {"tag", tag}}));
  return r ? core::Error() : r.error();
}

core::Error Client::ImageRemove(const core::Context& ctx, const std::string& ref, bool force) {
  auto r = Call(ctx, "DELETE", "/images/" + refPath(ref),
                http::EncodeQuery({{"force", force ? "1" : "0"}}));
  return r ? core::Error() : r.error();
}

// ---- networks ----

namespace {
// Inside a JsonDecode.
NetworkInfo networkFrom(const json& j) {
  core::JsonExpectObject(j);
  NetworkInfo n;
  n.id = str(j, "Id");
  n.name = str(j, "Name");
  n.driver = str(j, "Driver");
  n.labels = labelsOf(core::JsonObjectField(j, "Labels"));
  const json& cs = core::JsonObjectField(j, "Containers");
  for (auto it = cs.begin(); it != cs.end(); ++it) {
    n.containers[it.key()] =
        NetworkEndpoint{str(it.value(), "Name"), str(it.value(), "IPv4Address")};
  }
  return n;
}
}  // namespace

core::Result<std::string> Client::NetworkCreate(const core::Context& ctx, const std::string& name,
                                                const Labels& labels) {
  json body = {{"Name", name}, {"CheckDuplicate", true}, {"Driver", "bridge"}};
  if (!labels.empty()) body["Labels"] = labels;
  auto j = callJson(ctx, "network create", "POST", "/networks/create", {}, body);
  if (!j) return core::Fail(j.error());
  return str(*j, "Id");
}

core::Result<NetworkInfo> Client::NetworkInspect(const core::Context& ctx, const std::string& id) {
  auto j = callJson(ctx, "network inspect", "GET", "/networks/" + http::EscapePathSegment(id));
  if (!j) return core::Fail(j.error());
  return core::JsonDecode("decode network inspect answer", [&] { return networkFrom(*j); });
}

core::Result<std::vector<NetworkInfo>> Client::NetworkList(const core::Context& ctx,
                                                           const Filters& filters) {
  std::string q = filters.empty() ? "" : http::EncodeQuery({{"filters", filtersArg(filters)}});
  auto j = callJson(ctx, "network list", "GET", "/networks", q);
  if (!j) return core::Fail(j.error());
  return core::JsonDecode("decode network list answer", [&] {
    std::vector<NetworkInfo> out;
    // The list answer is a bare array of the same objects that NetworkInspect gets singly, so both
    // share networkFrom.
    for (const auto& n : core::JsonExpectArray(*j)) out.push_back(networkFrom(n));
    return out;
  });
}

core::Error Client::NetworkConnect(const core::Context& ctx, const std::string& network,
                                   const std::string& container,
                                   const std::vector<std::string>& aliases) {
  // The endpoint settings are sent even without aliases, as an empty object.
  json ep = json::object();
  if (!aliases.empty()) ep["Aliases"] = aliases;
  json body = {{"Container", container}, {"EndpointConfig", ep}};
  auto r =
      Call(ctx, "POST", "/networks/" + http::EscapePathSegment(network) + "/connect", {}, body);
  return r ? core::Error() : r.error();
}

core::Error Client::NetworkDisconnect(const core::Context& ctx, const std::string& network,
                                      const std::string& container, bool force) {
  json body = {{"Container", container}, {"Force", force}};
  auto r =
      Call(ctx, "POST", "/networks/" + http::EscapePathSegment(network) + "/disconnect", {}, body);
  return r ? core::Error() : r.error();
}

core::Error Client::NetworkRemove(const core::Context& ctx, const std::string& id) {
  auto r = Call(ctx, "DELETE", "/networks/" + http::EscapePathSegment(id));
  return r ? core::Error() : r.error();
}

// ---- volumes ----

namespace {
// Inside a JsonDecode.
VolumeInfo volumeFrom(const json& j) {
  core::JsonExpectObject(j);
  return VolumeInfo{str(j, "Name"), str(j, "Mountpoint"),
                    labelsOf(core::JsonObjectField(j, "Labels"))};
}
}  // namespace

core::Result<VolumeInfo> Client::VolumeCreate(const core::Context& ctx, const std::string& name,
                                              const Labels& labels) {
  json body = {{"Name", name}, {"Driver", "local"}};
  if (!labels.empty()) body["Labels"] = labels;
  auto j = callJson(ctx, "volume create", "POST", "/volumes/create", {}, body);
  if (!j) return core::Fail(j.error());
  return core::JsonDecode("decode volume create answer", [&] { return volumeFrom(*j); });
}

core::Result<std::vector<VolumeInfo>> Client::VolumeList(const core::Context& ctx,
                                                         const Filters& filters) {
  std::string q = filters.empty() ? "" : http::EncodeQuery({{"filters", filtersArg(filters)}});
  auto j = callJson(ctx, "volume list", "GET", "/volumes", q);
  if (!j) return core::Fail(j.error());
  return core::JsonDecode("decode volume list answer", [&] {
    std::vector<VolumeInfo> out;
    // Unlike the network list, this answer is an object that holds the array under "Volumes".
    for (const auto& v : core::JsonArrayField(core::JsonExpectObject(*j), "Volumes"))
      out.push_back(volumeFrom(v));
    return out;
  });
}

core::Error Client::VolumeRemove(const core::Context& ctx, const std::string& name, bool force) {
  // Volume names are escaped as one path segment, unlike image references, whose slashes must stay
  // as they are.
  auto r = Call(ctx, "DELETE", "/volumes/" + http::EscapePathSegment(name),
                http::EncodeQuery({{"force", force ? "1" : "0"}}));
  return r ? core::Error() : r.error();
}

}  // namespace docker
