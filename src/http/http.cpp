/*
 * Performs HTTP requests with libcurl and provides the header, body, escaping and status helpers
 * they need. Client::Do leases the thread's curl handles, then runs one transfer per hop, in which
 * callbacks fill a Transfer with the status, headers and body or pass the body to a writer. It
 * drives libcurl's multi interface itself so that a deadline or a cancelled context can stop the
 * wait. Redirects are followed in the same loop, which decides for the next hop what becomes of
 * the method, the body and the private headers.
 */
#include "http/http.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>

#include "core/strings.hpp"

namespace http {

const core::Error ErrTimeout = core::Error::New("timeout exceeded", "Timeout");
const core::Error ErrBodyTooLarge = core::Error::New("response body too large", "BodyTooLarge");
const core::Error ErrRedirect = core::Error::New("redirect not followed", "Redirect");

// ---- Headers ----

Headers::Headers(std::initializer_list<Field> fields) : fields_(fields) {}

// Keeps fields already present under the same name, so a header may occur several times.
void Headers::Add(std::string name, std::string value) {
  fields_.push_back({std::move(name), std::move(value)});
}

void Headers::Set(std::string name, std::string value) {
  // Must run before name is moved into Add. It drops every field of that name whatever its case,
  // so the new one is the only one left and goes to the end.
  Remove(name);
  Add(std::move(name), std::move(value));
}

void Headers::Remove(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return core::EqualFold(f.name, name); });
}

// With repeated fields the first one added wins.
std::optional<std::string> Headers::Get(std::string_view name) const {
  for (const auto& f : fields_) {
    if (core::EqualFold(f.name, name)) return f.value;
  }
  return std::nullopt;
}

// An absent header and an empty one look alike here; Get and Has tell them apart.
std::string Headers::Value(std::string_view name) const { return Get(name).value_or(""); }

bool Headers::Has(std::string_view name) const { return Get(name).has_value(); }

// ---- Body ----

Body Body::FromString(std::string text) {
  Body b;
  b.data = std::move(text);
  return b;
}

core::Result<Body> Body::FromFile(const std::filesystem::path& path) {
  std::FILE* raw = std::fopen(path.c_str(), "rb");
  if (!raw) {
    return core::Fail(core::Errorf("open {}: {}", path.string(), std::strerror(errno)));
  }
  // The reader and rewind closures share this handle, and the file closes when the last of them
  // goes. Copies of the Body therefore share one read position too.
  std::shared_ptr<std::FILE> f(raw, [](std::FILE* p) { std::fclose(p); });
  std::error_code ec;
  auto size = std::filesystem::file_size(path, ec);
  Body b;
  // A size of -1 stands for an unknown length, for example when the path is not a regular file.
  b.size = ec ? -1 : static_cast<std::int64_t>(size);
  b.reader = [f, name = path.string()](char* buf, std::size_t len) -> core::Result<std::size_t> {
    std::size_t n = std::fread(buf, 1, len, f.get());
    // fread returns 0 both at the end and on failure; ferror separates the two, so a plain end
    // yields 0 without an error.
    if (n == 0 && std::ferror(f.get())) return core::Fail(core::Errorf("read {}", name));
    return n;
  };
  b.rewind = [f]() -> core::Error {
    if (std::fseek(f.get(), 0, SEEK_SET) != 0) return core::Error::New("rewind failed");
    return {};
  };
  return b;
}

// ---- escaping ----

namespace {

bool isUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

// The high four bits pick the first digit and the low four the second: "/" is 0x2F, giving "%2F".
// The unsigned type keeps the index from going negative for bytes above 127.
void pctEncode(std::string& out, unsigned char c) {
  static const char* hex = "0123456789ABCDEF";
  out += '%';
  out += hex[c >> 4];
  out += hex[c & 15];
}

}  // namespace

std::string EscapePathSegment(std::string_view segment) {
  // "." and ".." would be squashed or resolved by URL normalisation and climb out of the
  // intended path; their dots are encoded so the server sees a plain name.
  if (segment == "." || segment == "..") {
    std::string out;
    for (std::size_t i = 0; i < segment.size(); i++) out += "%2E";
    return out;
  }
  // These characters may stand as they are within a path segment. "/" is not among them, so "a/b
  // c" becomes "a%2Fb%20c" and stays one segment.
  static const std::string_view subDelims = "!$&'()*+,;=:@";
  std::string out;
  out.reserve(segment.size());
  for (unsigned char c : segment) {
    if (isUnreserved(c) || subDelims.find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else {
      pctEncode(out, c);
    }
  }
  return out;
}

// Form encoding: a space becomes "+", so a real plus must be escaped. "a b+c" gives "a+b%2Bc".
std::string EscapeQuery(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if (isUnreserved(c)) {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      pctEncode(out, c);
    }
  }
  return out;
}

std::string EncodeQuery(const std::vector<std::pair<std::string, std::string>>& params) {
  std::string out;
  for (const auto& [k, v] : params) {
    // An empty out marks the first pair. Even a pair of empty strings writes "=", so the next one
    // still gets its separator.
    if (!out.empty()) out += '&';
    out += EscapeQuery(k);
    out += '=';
    out += EscapeQuery(v);
  }
  return out;
}

// An unlisted code gives an empty view, which onHeader takes as having no reason to add.
std::string_view StatusText(int code) {
  switch (code) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 206:
      return "Partial Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 413:
      return "Request Entity Too Large";
    case 415:
      return "Unsupported Media Type";
    case 422:
      return "Unprocessable Entity";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "";
  }
}

// ---- transport ----

namespace {

void globalInit() {
  // call_once makes other threads wait until the first initialisation is complete.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// A multi handle holds the connection cache. It is shared with context callbacks, which may
// still wake it after the exchange that registered them has ended.
struct Multi {
  CURLM* m = nullptr;
  Multi() : m(curl_multi_init()) {}
  ~Multi() {
    if (m) curl_multi_cleanup(m);
  }
  Multi(const Multi&) = delete;
  Multi& operator=(const Multi&) = delete;
};

// Each thread keeps one multi handle and one easy handle, so successive calls reuse the open
// connection. A call made from inside a callback of another call on the same thread gets a
// handle pair of its own for its duration.
struct Handles {
  std::shared_ptr<Multi> multi;
  CURL* easy = nullptr;
  Handles() : multi(std::make_shared<Multi>()), easy(curl_easy_init()) {}
  ~Handles() {
    // The easy handle goes first, while the multi handle is still held. The multi itself may live
    // on if a context callback still shares it.
    if (easy) curl_easy_cleanup(easy);
    easy = nullptr;
    multi.reset();
  }
  Handles(const Handles&) = delete;
  Handles& operator=(const Handles&) = delete;
};

struct ThreadHandles {
  std::unique_ptr<Handles> cached;
  // True while a Lease on this thread is using the cached pair.
  bool busy = false;
};

thread_local ThreadHandles tlsHandles;

// Borrows the thread's cached handles, or owns a fresh pair when they are in use. A multi handle
// cannot be driven again from inside its own callbacks, so a nested call must not share it. The
// destructor clears busy only for a lease that set it; a lease must end on the thread that made
// it.
class Lease {
 public:
  Lease() {
    if (!tlsHandles.busy) {
      if (!tlsHandles.cached) tlsHandles.cached = std::make_unique<Handles>();
      tlsHandles.busy = true;
      h_ = tlsHandles.cached.get();
      shared_ = true;
    } else {
      own_ = std::make_unique<Handles>();
      h_ = own_.get();
    }
  }
  ~Lease() {
    if (shared_) tlsHandles.busy = false;
  }
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  Handles& operator*() { return *h_; }
  Handles* operator->() { return h_; }

 private:
  Handles* h_ = nullptr;
  std::unique_ptr<Handles> own_;
  bool shared_ = false;
};

std::string methodName(std::string_view method) {
  // Errors read like `Get "url": cause`.
  std::string m = core::ToLower(method);
  if (!m.empty()) m[0] = static_cast<char>(m[0] - 'a' + 'A');
  return m;
}

struct Origin {
  std::string scheme, host, port;
  bool operator==(const Origin&) const = default;
};

// Empty result if libcurl cannot parse the URL. Scheme and host are lowercased and a missing port
// is filled with the scheme's default, so http on host "A" and http on host "a" with port 80
// compare equal.
std::optional<Origin> originOf(const std::string& url) {
  CURLU* u = curl_url();
  if (!u) return std::nullopt;
  std::optional<Origin> out;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    auto part = [&](CURLUPart p, unsigned flags) -> std::string {
      char* v = nullptr;
      std::string s;
      if (curl_url_get(u, p, &v, flags) == CURLUE_OK && v) s = v;
      curl_free(v);
      return s;
    };
    out = Origin{core::ToLower(part(CURLUPART_SCHEME, 0)), core::ToLower(part(CURLUPART_HOST, 0)),
                 part(CURLUPART_PORT, CURLU_DEFAULT_PORT)};
  }
  curl_url_cleanup(u);
  return out;
}

// State of one transfer (one hop of an exchange), reached from libcurl's callbacks.
struct Transfer {
  const ClientOptions* opts = nullptr;
  const Request* req = nullptr;
  Response resp;
  bool headComplete = false;
  bool redirectHop = false;  // this answer is a redirect that will be followed: drop its body
  BodyWriter writer;
  core::Error failure;  // our own reason for aborting, preferred over libcurl's code
  // request body
  const Body* body = nullptr;
  std::size_t memOffset = 0;
};

// 304 is left out: it reports an unchanged resource and names no new location.
bool isRedirect(int code) {
  return code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
}

// libcurl calls this once per header line, including the status line and the blank line that ends
// the head. Returning anything but the full length aborts the transfer.
size_t onHeader(char* data, size_t size, size_t n, void* userp) {
  auto* t = static_cast<Transfer*>(userp);
  std::string_view line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (core::StartsWith(line, "HTTP/")) {
    // A new answer begins (an interim 1xx answer may come first).
    t->resp.headers = Headers();
    t->headComplete = false;
    auto sp = line.find(' ');
    t->resp.proto = std::string(line.substr(0, sp));
    // "HTTP/1.1 404 Not Found" leaves "404 Not Found", which is kept as the status. "HTTP/2 404"
    // leaves only "404", so the reason is added from StatusText below.
    std::string_view rest = sp == std::string_view::npos ? "" : core::TrimSpace(line.substr(sp));
    int code = 0;
    for (std::size_t i = 0; i < rest.size() && i < 3 && rest[i] >= '0' && rest[i] <= '9'; i++) {
      code = code * 10 + (rest[i] - '0');
    }
    t->resp.statusCode = code;
    t->resp.status = std::string(rest);
    if (rest.size() <= 3) {
      auto reason = StatusText(code);
      if (!reason.empty()) t->resp.status = fmt::format("{} {}", code, reason);
    }
    return size * n;
  }
  if (line.empty()) {
    // The blank line after an interim answer does not complete the head, and a later one, after
    // trailers, must not call onHead a second time.
    if (t->resp.statusCode < 200 || t->headComplete) return size * n;
    t->headComplete = true;
    // Decided once the whole head is known, because Location may come in any header line. For a
    // hop that will be followed, onHead is not called, so the caller sees only the final answer.
    t->redirectHop = t->opts->followRedirects && isRedirect(t->resp.statusCode) &&
                     t->resp.headers.Has("Location");
    if (!t->redirectHop && t->req->onHead) {
      auto w = t->req->onHead(t->resp);
      if (!w) {
        t->failure = w.error();
        return 0;
      }
      // If onHead returns an empty writer, the body is collected in resp.body as usual.
      t->writer = std::move(*w);
    }
    return size * n;
  }
  if (line.front() == ' ' || line.front() == '\t') return size * n;  // obsolete folding
  auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    t->resp.headers.Add(std::string(core::TrimSpace(line.substr(0, colon))),
                        std::string(core::TrimSpace(line.substr(colon + 1))));
  }
  return size * n;
}

size_t onWrite(char* data, size_t size, size_t n, void* userp) {
  auto* t = static_cast<Transfer*>(userp);
  std::size_t len = size * n;
  if (t->redirectHop) return len;
  if (t->writer) {
    if (auto err = t->writer(std::string_view(data, len))) {
      // libcurl would report only a generic write error for the 0 returned here, so the real cause
      // is kept for Do.
      t->failure = err;
      return 0;
    }
    return len;
  }
  // The limit covers only bodies collected in memory; a writer receives its data without it. With
  // a limit of 10 and 8 bytes held, a chunk of 3 is refused whole, while one of 2 still fits.
  if (t->resp.body.size() + len > t->opts->maxBodyBytes) {
    t->failure = core::Error::WithCause(
        fmt::format("response body exceeds {} bytes", t->opts->maxBodyBytes), ErrBodyTooLarge);
    return 0;
  }
  t->resp.body.append(data, len);
  return len;
}

size_t onRead(char* buf, size_t size, size_t n, void* userp) {
  auto* t = static_cast<Transfer*>(userp);
  std::size_t len = size * n;
  if (t->body->reader) {
    // A result of 0 from the reader ends the body.
    auto r = t->body->reader(buf, len);
    if (!r) {
      t->failure = r.error();
      return CURL_READFUNC_ABORT;
    }
    return *r;
  }
  // A 10-byte body read through a 4-byte buffer yields 4, 4, 2 and then 0, which tells libcurl
  // that the body is complete.
  std::size_t left = t->body->data.size() - t->memOffset;
  std::size_t k = std::min(left, len);
  std::memcpy(buf, t->body->data.data() + t->memOffset, k);
  t->memOffset += k;
  return k;
}

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

void setBlob(CURL* e, CURLoption opt, const std::string& pem) {
  // CURL_BLOB_COPY makes libcurl take its own copy, so pem need not outlive this call.
  curl_blob blob{const_cast<char*>(pem.data()), pem.size(), CURL_BLOB_COPY};
  curl_easy_setopt(e, opt, &blob);
}

}  // namespace

// Returns the answer of the last hop. Failures are wrapped with the method and URL of the original
// call, which is why both are copied before redirects rewrite request.
core::Result<Response> Client::Do(Request request) const {
  globalInit();
  const std::string firstMethod = request.method;
  const std::string firstUrl = request.url;
  auto fail = [&](const core::Error& cause) {
    return core::Fail(core::Error::Wrap(fmt::format("{} \"{}\"", methodName(firstMethod), firstUrl),
                                        cause, "Transport"));
  };
  if (auto err = request.ctx.Err()) return fail(err);

  std::optional<core::Context::Clock::time_point> deadline;
  // Fixed before the loop, so the timeout covers all hops together and not each one anew. A
  // timeout of zero or less sets no deadline.
  if (options_.timeout.count() > 0) deadline = core::Context::Clock::now() + options_.timeout;
  auto ctxDeadline = request.ctx.Deadline();

  Lease lease;
  CURL* e = lease->easy;
  CURLM* m = lease->multi->m;
  if (!e || !m) return fail(core::Error::New("cannot create HTTP handle"));
  // Cancellation wakes the poll below from whatever thread cancels.
  core::ContextCallback wake(request.ctx, [multi = lease->multi] { curl_multi_wakeup(multi->m); });

  // Once set it stays set: a chain that leaves the first origin and returns to it still goes
  // without the private headers.
  bool crossOrigin = false;
  std::optional<Origin> firstOrigin = originOf(request.url);

  // Hop 0 is the original request. With maxRedirects 3, hops 0 to 2 may lead on and a redirect
  // from hop 3 fails, so at most four requests are sent.
  for (int hop = 0;; hop++) {
    // Clears the options of the previous hop or call, while open connections are kept for reuse.
    curl_easy_reset(e);
    // A new Transfer per hop also sets memOffset back to 0, so an in-memory body is sent again
    // from its start without a rewind.
    Transfer t;
    t.opts = &options_;
    t.req = &request;
    char errbuf[CURL_ERROR_SIZE] = {0};

    curl_easy_setopt(e, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    // Keeps libcurl from using signals for its timeouts, which would be unsuitable with several
    // threads.
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
    // The loop follows redirects itself, because it must drop private headers and rewind bodies
    // between hops.
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, onWrite);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
    if (!options_.unixSocket.empty()) {
      curl_easy_setopt(e, CURLOPT_UNIX_SOCKET_PATH, options_.unixSocket.c_str());
    }
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, options_.verifyTls ? 1L : 0L);
    // 2 requires the certificate to match the host name; 0 turns that check off.
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, options_.verifyTls ? 2L : 0L);
    if (!options_.caPem.empty()) setBlob(e, CURLOPT_CAINFO_BLOB, options_.caPem);
    if (!options_.clientCertPem.empty()) {
      setBlob(e, CURLOPT_SSLCERT_BLOB, options_.clientCertPem);
      curl_easy_setopt(e, CURLOPT_SSLCERTTYPE, "PEM");
    }
    if (!options_.clientKeyPem.empty()) {
      setBlob(e, CURLOPT_SSLKEY_BLOB, options_.clientKeyPem);
      curl_easy_setopt(e, CURLOPT_SSLKEYTYPE, "PEM");
    }

    // Method and body.
    const std::string method = core::ToUpper(request.method);
    // Methods that normally carry a body announce an empty one ("Content-Length: 0"); some
    // servers refuse them otherwise.
    static const Body kEmptyBody;
    const bool emptyBody =
        !request.body && (method == "POST" || method == "PUT" || method == "PATCH");
    // Tested first, so a body set on a HEAD request is not sent.
    if (method == "HEAD") {
      curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else if (request.body || emptyBody) {
      t.body = request.body ? &*request.body : &kEmptyBody;
      // Selects libcurl's body-sending mode, fed by onRead. For other methods
      // CURLOPT_CUSTOMREQUEST then changes only the method word in the request.
      curl_easy_setopt(e, CURLOPT_POST, 1L);
      curl_easy_setopt(e, CURLOPT_READFUNCTION, onRead);
      curl_easy_setopt(e, CURLOPT_READDATA, &t);
      curl_off_t size = t.body->reader ? static_cast<curl_off_t>(t.body->size)
                                       : static_cast<curl_off_t>(t.body->data.size());
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, size);
      if (method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
    } else if (method == "GET") {
      curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    } else {
      curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
    }

    // Headers: the client's defaults, then the request's own, minus private ones after a
    // redirect to another origin.
    Headers merged = options_.headers;
    // Set replaces the default of the same name. If the request itself repeats a name, the last
    // value wins.
    for (const auto& f : request.headers.All()) merged.Set(f.name, f.value);
    if (crossOrigin) {
      for (const auto& name : options_.privateHeaders) merged.Remove(name);
    }
    Slist list;
    auto append = [&](const std::string& line) {
      // After the first line, curl_slist_append returns the same head it was given. The owner must
      // release it before the reset, or reset would free the list it has just stored.
      curl_slist* l = curl_slist_append(list.get(), line.c_str());
      if (l) {
        (void)list.release();
        list.reset(l);
      }
    };
    for (const auto& f : merged.All()) {
      // "Name;" is libcurl's way to send a header with an empty value.
      append(f.value.empty() ? f.name + ";" : f.name + ": " + f.value);
    }
    if (!merged.Has("Expect")) append("Expect:");  // no 100-continue round trip
    // libcurl would label any body as a urlencoded form; send no type unless one is given.
    if (request.body && !merged.Has("Content-Type")) append("Content-Type:");
    // libcurl does not copy this list, so it has to live until the transfer is over.
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, list.get());

    // Run the transfer, bounded by the client's deadline and the context.
    if (curl_multi_add_handle(m, e) != CURLM_OK) {
      return fail(core::Error::New("cannot start HTTP transfer"));
    }
    // Set when this loop gives up by itself; result holds libcurl's verdict once finished is true.
    core::Error abort;
    CURLcode result = CURLE_OK;
    bool finished = false;
    for (;;) {
      int running = 0;
      CURLMcode mc = curl_multi_perform(m, &running);
      if (mc != CURLM_OK) {
        abort = core::Error::New(curl_multi_strerror(mc));
        break;
      }
      int queued = 0;
      while (CURLMsg* msg = curl_multi_info_read(m, &queued)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == e) {
          result = msg->data.result;
          finished = true;
        }
      }
      // Comes before the context and deadline checks, so a transfer that has just completed is not
      // thrown away for a late cancellation.
      if (finished) break;
      if (auto err = request.ctx.Err()) {
        abort = err;
        break;
      }
      auto now = core::Context::Clock::now();
      if (deadline && now >= *deadline) {
        abort =
            core::Error::WithCause(fmt::format("timeout exceeded ({} ms) while awaiting the answer",
                                               options_.timeout.count()),
                                   ErrTimeout);
        break;
      }
      // The wait is the shortest of one second and the time left, rounded up: 250.3 ms left gives
      // 251 ms. The minimum of 1 ms prevents a busy loop when a deadline is about to pass.
      auto waitMs = std::chrono::milliseconds(1000);
      auto bound = [&](core::Context::Clock::time_point d) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(d - now);
        waitMs = std::min(waitMs, std::max(left, std::chrono::milliseconds(1)));
      };
      if (deadline) bound(*deadline);
      if (ctxDeadline) bound(*ctxDeadline);
      curl_multi_poll(m, nullptr, 0, static_cast<int>(waitMs.count()), nullptr);
    }
    // Must come before the handle is reset or added again for the next hop. The multi handle keeps
    // the connection.
    curl_multi_remove_handle(m, e);
    // The list and errbuf belong to this iteration, while the easy handle lives on in the thread's
    // cache, so both pointers are cleared before they dangle.
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, nullptr);

    if (abort) return fail(abort);
    // Checked ahead of result, since a callback that aborts also makes libcurl report an error of
    // its own.
    if (t.failure) return fail(t.failure);
    if (result != CURLE_OK) {
      // errbuf starts zeroed, so a first byte means libcurl wrote a detailed message; otherwise
      // the general text for the code is used.
      std::string text = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(result));
      if (result == CURLE_OPERATION_TIMEDOUT) return fail(core::Error::WithCause(text, ErrTimeout));
      return fail(core::Error::New(text, "Transport"));
    }

    char* effective = nullptr;
    curl_easy_getinfo(e, CURLINFO_EFFECTIVE_URL, &effective);
    t.resp.url = effective ? effective : request.url;

    if (!t.redirectHop) return std::move(t.resp);

    // Follow the redirect ourselves.
    if (hop + 1 > options_.maxRedirects) {
      return fail(core::Error::WithCause(
          fmt::format("stopped after {} redirects", options_.maxRedirects), ErrRedirect));
    }
    char* next = nullptr;
    curl_easy_getinfo(e, CURLINFO_REDIRECT_URL, &next);
    if (!next) {
      return fail(core::Error::WithCause("redirect without a usable Location", ErrRedirect));
    }
    // The pointer belongs to the easy handle and would not survive its reset, so the text is
    // copied.
    std::string nextUrl = next;
    auto nextOrigin = originOf(nextUrl);
    if (!nextOrigin || (nextOrigin->scheme != "http" && nextOrigin->scheme != "https")) {
      return fail(core::Error::WithCause(
          fmt::format("redirect to unsupported location \"{}\"", nextUrl), ErrRedirect));
    }
    // A first URL that could not be parsed counts as another origin, which withholds the private
    // headers.
    if (!firstOrigin || !(*nextOrigin == *firstOrigin)) crossOrigin = true;
    int code = t.resp.statusCode;
    // 307 and 308 repeat the same method and body. A streamed body has already been consumed by
    // this hop, so it must be rewound, and without a rewind function the redirect fails.
    if (code == 307 || code == 308) {
      if (request.body && request.body->reader) {
        if (!request.body->rewind) {
          return fail(core::Error::WithCause(
              fmt::format("cannot resend a streamed body to \"{}\"", nextUrl), ErrRedirect));
        }
        if (auto err = request.body->rewind()) return fail(err);
      }
    } else if (method != "GET" && method != "HEAD") {
      // 301/302/303 turn other methods into a GET without a body, as browsers do.
      request.method = "GET";
      request.body.reset();
      request.headers.Remove("Content-Type");
      request.headers.Remove("Content-Length");
    }
    request.url = std::move(nextUrl);
  }
}

}  // namespace http
