#pragma once
// The HTTP client every module shares (backend REST calls, the static file host, the Docker
// socket, the Kubernetes API). It wraps libcurl:
//  - connections are kept alive and reused by later calls on the same thread (each thread owns
//    its own connection cache, so there is no lock on the hot path);
//  - one deadline bounds a whole exchange, redirects and body transfers included;
//  - a core::Context cancels an exchange at once from any thread;
//  - bodies stream both ways, and bodies collected in memory have a size cap;
//  - redirects are followed here rather than by libcurl, so credentials never travel to
//    another origin.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.hpp"
#include "core/error.hpp"

namespace http {

// An ordered list of header fields; names compare without regard to case.
class Headers {
 public:
  struct Field {
    std::string name;
    std::string value;
  };

  Headers() = default;
  Headers(std::initializer_list<Field> fields);

  // Appends a field (a name may repeat).
  void Add(std::string name, std::string value);
  // Replaces every field of this name with one field.
  void Set(std::string name, std::string value);
  void Remove(std::string_view name);
  // The first value of this name.
  std::optional<std::string> Get(std::string_view name) const;
  // The first value, or "" when absent.
  std::string Value(std::string_view name) const;
  bool Has(std::string_view name) const;
  const std::vector<Field>& All() const { return fields_; }
  bool Empty() const { return fields_.empty(); }

 private:
  std::vector<Field> fields_;
};

// Fills buf with up to len bytes of a request body; returns the count, 0 at the end.
using BodyReader = std::function<core::Result<std::size_t>(char* buf, std::size_t len)>;
// Takes one chunk of a response body; an error aborts the exchange and is returned by Do.
using BodyWriter = std::function<core::Error(std::string_view chunk)>;

// A request body: text in memory, or a stream.
struct Body {
  std::string data;
  BodyReader reader;                    // when set, data is ignored
  std::function<core::Error()> rewind;  // lets 307/308 redirects send a stream again
  std::int64_t size = -1;               // stream length, -1 when unknown (chunked transfer)

  static Body FromString(std::string text);
  // Streams the file; nothing is read before the exchange starts.
  static core::Result<Body> FromFile(const std::filesystem::path& path);
};

struct Response {
  int statusCode = 0;
  std::string status;  // code and reason phrase as received, e.g. "404 Not Found"
  std::string proto;   // "HTTP/1.1"
  Headers headers;
  std::string body;  // empty when the body went to a writer
  std::string url;   // the URL that gave this answer (after redirects)
};

struct Request {
  std::string method = "GET";
  std::string url{};
  Headers headers{};  // added to (and overriding) the client's default headers
  std::optional<Body> body{};
  core::Context ctx{};
  // Called once the final answer's head is in, before its body. Returning a writer streams the
  // body to it; returning an empty function collects it in Response::body (within the cap);
  // returning an error ends the exchange with that error.
  std::function<core::Result<BodyWriter>(const Response& head)> onHead{};
};

struct ClientOptions {
  // Bounds each whole exchange, redirects included; zero means no bound of the client's own
  // (the request's context may still carry a deadline).
  std::chrono::milliseconds timeout{0};
  bool followRedirects = true;
  int maxRedirects = 10;
  // Dropped from a request that is redirected to another origin (scheme, host or port).
  std::vector<std::string> privateHeaders{"Authorization", "Proxy-Authorization", "Cookie"};
  bool verifyTls = true;
  std::string caPem;                     // trust these CAs (PEM) instead of the system's
  std::string clientCertPem;             // client certificate (PEM)
  std::string clientKeyPem;              // its private key (PEM)
  std::string unixSocket;                // talk to this Unix socket whatever the URL's host
  Headers headers;                       // sent with every request
  std::size_t maxBodyBytes = 32u << 20;  // cap for bodies collected in memory
};

// Fixed errors found in transport failures' chains.
extern const core::Error ErrTimeout;       // "timeout exceeded"
extern const core::Error ErrBodyTooLarge;  // "response body too large"
extern const core::Error ErrRedirect;      // redirect refused or too many redirects

class Client {
 public:
  Client() = default;
  explicit Client(ClientOptions options) : options_(std::move(options)) {}

  // Runs one exchange. Any answer, whatever its status, is a success here; failures are
  // transport failures that read like `Get "url": cause`. Safe to call from many threads.
  core::Result<Response> Do(Request request) const;

  const ClientOptions& options() const { return options_; }

 private:
  ClientOptions options_;
};

// The reason phrase of a status code ("Not Found"), or "" for unknown codes.
std::string_view StatusText(int code);

// Percent-encodes text so that it stays one path segment: everything but unreserved
// characters and a few harmless sub-delimiters is escaped, and "." / ".." get encoded dots.
std::string EscapePathSegment(std::string_view segment);
// Percent-encodes a query key or value (spaces as "+").
std::string EscapeQuery(std::string_view text);
// "k1=v1&k2=v2" in the given order, each part escaped.
std::string EncodeQuery(const std::vector<std::pair<std::string, std::string>>& params);

}  // namespace http
