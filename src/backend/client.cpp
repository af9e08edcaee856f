/*
 * Talks to the backend's HTTP API: each operation describes its request as a Call, and exchange
 * sends it and sorts the answer by status and content type. Operations that need a value go
 * through get, which decodes the JSON; the others call exchange directly and keep only success or
 * failure. Transport and decoding failures are wrapped by NewHttpClientError, while statuses from
 * 400 up become errors in HandleError. Log uploads add a multipart body that is produced while it
 * is being sent, so its content is never held in memory as a whole.
 */
#include "backend/client.hpp"

#include "platform/build_values.hpp"

#include <fmt/format.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <memory>

#include "core/bounded_read.hpp"
#include "core/strings.hpp"

namespace backend {

namespace {

// Error answers are only read for their message; anything beyond this is dropped.
constexpr std::size_t kMaxErrorBody = 64u << 10;

// Call.path goes into the URL as it stands, so each variable part of a path must pass through here
// first.
std::string seg(std::string_view s) { return http::EscapePathSegment(s); }

bool isJsonType(std::string_view contentType) {
  auto semi = contentType.find(';');
  // Without a semicolon semi is npos and substr takes the whole text. "application/problem+json;
  // charset=utf-8" is cut to "application/problem+json" and accepted, because the subtype only has
  // to contain "json".
  std::string media = core::ToLower(core::TrimSpace(contentType.substr(0, semi)));
  auto slash = media.find('/');
  if (slash == std::string::npos) return false;
  std::string_view type = std::string_view(media).substr(0, slash);
  std::string_view sub = std::string_view(media).substr(slash + 1);
  return (type == "application" || type == "text") && sub.find("json") != std::string_view::npos;
}

std::string dumpJson(const Json& j) {
  // Invalid UTF-8 in a text must not make the whole call fail with an exception.
  return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// A small content sniffer for the uploaded part: the kinds a log upload can carry.
std::string sniffContentType(std::string_view head) {
  auto starts = [&](std::string_view p) { return core::StartsWith(head, p); };
  // The signatures come before the byte scan, which would call gzip and zip data plain binary
  // because of their control bytes.
  if (starts(std::string_view("\x1f\x8b\x08", 3))) return "application/x-gzip";
  if (starts("PK\x03\x04")) return "application/zip";
  if (starts("%PDF-")) return "application/pdf";
  for (unsigned char c : head) {
    // Tab, line feed, form feed, carriage return and escape (0x1B) are left out of these ranges,
    // since text may contain them. An empty head passes the loop and counts as text.
    if (c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F)) {
      return "application/octet-stream";
    }
  }
  return "text/plain; charset=utf-8";
}

// A multipart form with one file part, streamed: prefix, the source's bytes, suffix.
struct MultipartStream {
  std::string prefix;
  std::string head;  // bytes already read from the source for sniffing
  http::BodyReader source;
  std::string suffix;
  std::size_t pos = 0;  // position within prefix+head, then within suffix
  int stage = 0;        // 0 prefix+head, 1 source, 2 suffix, 3 done

  // Fills buf across the stages and returns 0 only at the end of the form or for a zero len. An
  // empty read from the source must therefore not be handed on: it moves to the suffix within the
  // same call.
  core::Result<std::size_t> read(char* buf, std::size_t len) {
    std::size_t out = 0;
    while (out < len && stage < 3) {
      if (stage == 0) {
        std::string_view a = prefix, b = head;
        std::size_t total = a.size() + b.size();
        while (out < len && pos < total) {
          // prefix and head are read as one text. With a prefix of 100 bytes, pos 99 is its last
          // byte and pos 100 is head[0].
          buf[out++] = pos < a.size() ? a[pos] : b[pos - a.size()];
          pos++;
        }
        if (pos == total) {
          stage = 1;
          // pos is reused for the suffix, so it has to start again at 0.
          pos = 0;
        }
      } else if (stage == 1) {
        auto n = source(buf + out, len - out);
        // Ends the read with the source's error, even if bytes of prefix or head were already
        // copied in this call.
        if (!n) return n;
        if (*n == 0) {
          stage = 2;
        } else {
          out += *n;
          return out;  // hand over what we have; libcurl asks again
        }
      } else {
        std::size_t k = std::min(len - out, suffix.size() - pos);
        std::memcpy(buf + out, suffix.data() + pos, k);
        out += k;
        pos += k;
        if (pos == suffix.size()) stage = 3;
      }
    }
    return out;
  }
};

}  // namespace

// The OS and CPU names come from the build values, like everywhere else.
std::string ClientOptions::DefaultOs() { return std::string(platform::OsName()); }

std::string ClientOptions::DefaultArch() { return std::string(platform::ArchName()); }

// The version is written without its "v": "v1.2.3" gives "vexa-net/1.2.3 (...)".
std::string UserAgent(std::string_view version, std::string_view os, std::string_view arch) {
  std::string v(version);
  if (auto p = v.find('v'); p != std::string::npos) v.erase(p, 1);
  return fmt::format("vexa-net/{} ({}; unknown; {})", v, os, arch);
}

// Sets what all requests of a client have in common. The JSON content type is only a default here;
// UploadLog sends its own.
http::Client createHttpClient(std::string_view apiKey, std::string_view version,
                              const ClientOptions& options) {
  http::ClientOptions o;
  o.timeout = options.timeout;
  o.followRedirects = true;
  o.maxBodyBytes = options.maxBodyBytes;
  o.privateHeaders.push_back("X-API-KEY");
  o.headers.Add("Content-Type", "application/json");
  o.headers.Add("User-Agent", UserAgent(version, options.os, options.arch));
  o.headers.Add("X-API-KEY", std::string(apiKey));
  return http::Client(std::move(o));
}

NodeApiClient::NodeApiClient(std::string host, std::string_view apiKey, std::string_view version,
                             ClientOptions options)
    : host_(std::move(host)),
      options_(std::move(options)),
      http_(createHttpClient(apiKey, version, options_)) {
  while (!host_.empty() && host_.back() == '/') host_.pop_back();
}

// Operations fill this with designated initializers, which C++ accepts only in the order of
// declaration. Moving a member can therefore break the call sites, and a member that is left out
// keeps its default, such as an empty context.
struct NodeApiClient::Call {
  std::string method{};
  std::string path{};  // escaped already
  std::vector<std::pair<std::string, std::string>> query{};
  std::optional<http::Body> body{};
  http::Headers headers{};
  core::Context ctx{};
  bool wantResult = false;
};

// Returns the body text only if the caller wants a result and the answer is a 2xx with JSON. Other
// answers below 400 count as success with an empty optional, and their bodies are read and
// dropped.
core::Result<std::optional<std::string>> NodeApiClient::exchange(Call call) const {
  http::Request req;
  req.method = call.method;
  req.url = host_ + call.path;
  if (!call.query.empty()) req.url += "?" + http::EncodeQuery(call.query);
  req.headers = std::move(call.headers);
  req.body = std::move(call.body);
  req.ctx = call.ctx;

  // These two locals are filled from inside the callbacks by reference, so they must outlive the
  // Do call below.
  std::string errorBody;
  bool decode = false;
  req.onHead = [&](const http::Response& head) -> core::Result<http::BodyWriter> {
    int code = head.statusCode;
    if (code >= 400) {
      return http::BodyWriter([&errorBody](std::string_view chunk) -> core::Error {
        // Cuts at the cap but keeps accepting data: with 60 KiB held, a chunk of 10 KiB adds 4 KiB
        // and the next ones add nothing. The transfer still ends normally, so the status reaches
        // HandleError instead of a write failure.
        if (errorBody.size() < kMaxErrorBody) {
          errorBody.append(chunk.substr(0, kMaxErrorBody - errorBody.size()));
        }
        return {};
      });
    }
    // 204 is excluded because it has no content to decode, whatever its headers say.
    decode = call.wantResult && code >= 200 && code <= 299 && code != 204 &&
             isJsonType(head.headers.Value("Content-Type"));
    if (decode) return http::BodyWriter();  // collected in memory within the cap
    return http::BodyWriter([](std::string_view) -> core::Error { return {}; });
  };

  auto answer = http_.Do(std::move(req));
  if (!answer) return core::Fail(NewHttpClientError(answer.error()));
  if (answer->statusCode >= 400) {
    // The writer above took the error text, so it is put back into the answer for HandleError to
    // read.
    answer->body = std::move(errorBody);
    return core::Fail(HandleError(*answer));
  }
  if (!decode) return std::optional<std::string>();
  return std::optional<std::string>(std::move(answer->body));
}

template <class T>
core::Result<T> NodeApiClient::get(Call call) const {
  call.wantResult = true;
  auto body = exchange(std::move(call));
  if (!body) return core::Fail(body.error());
  // Success without a JSON body yields a default value and no error. A 204 to WorkLoads, for
  // example, gives an empty list, which the caller cannot tell from a list the backend sent empty.
  if (!*body) return T{};
  auto v = Decode<T>(**body);
  if (!v) return core::Fail(NewHttpClientError(core::Error::Wrap("decode answer", v.error())));
  return v;
}

// ---- error mapping ----

core::Error HandleBadRequestResponse(const http::Response& answer) {
  // An empty error for other statuses, so callers can pass an answer without testing it first.
  if (answer.statusCode != 400) return {};
  core::Error cause;
  auto j = core::ReadOrderedJson(answer.body);
  if (j) {
    if (auto text = FromJson<BadRequestBody>(*j)) {
      // The marker may stand anywhere in the message, and the whole message is kept, marker
      // included.
      if (text->message.find("Bad configuration: ") != std::string::npos) {
        cause = NewBadConfiguration(text->message);
      } else {
        cause = core::Error::New(text->message);
      }
    } else if (j->is_object()) {
      // "message" as a list of texts.
      const Json* m = nullptr;
      for (auto it = j->begin(); it != j->end(); ++it) {
        // An exact "message" key wins and ends the search. Otherwise the first key that differs
        // only in case is used, so "Message" is still found.
        if (it.key() == "message") {
          m = &*it;
          break;
        }
        if (!m && core::EqualFold(it.key(), "message")) m = &*it;
      }
      if (m && m->is_array()) {
        std::vector<std::string> parts;
        bool allText = true;
        for (const auto& e : *m) {
          if (e.is_string()) {
            parts.push_back(e.get<std::string>());
          } else if (e.is_null()) {
            // A null entry counts as an empty text: ["a", null] becomes "a, ". An entry of another
            // type rejects the whole list, and the raw body is used below.
            parts.emplace_back();
          } else {
            allText = false;
            break;
          }
        }
        if (allText) cause = core::Error::New(core::Join(parts, ", "));
      }
    }
  }
  // Covers bodies that are not JSON or have no usable message, so the backend's answer is still
  // visible in the error.
  if (!cause) cause = core::Error::New(answer.body);
  return NewBadRequest(cause);
}

// "<status>: <sentinel>", wrapping the sentinel and carrying the status code.
static core::Error statusFailure(const http::Response& answer, const core::Error& sentinel) {
  return core::Error::WithPayload(fmt::format("{}: {}", answer.status, sentinel.message()),
                                  HttpStatusFailure{answer.statusCode}, sentinel);
}

// The wrapped sentinels let callers recognise 401, 404 and 500 by the error, not by its text;
// their bodies are not included. Other statuses, such as 503, have no sentinel and show the body
// instead, as far as exchange kept it.
core::Error HandleError(const http::Response& answer) {
  switch (answer.statusCode) {
    case 400:
      return HandleBadRequestResponse(answer);
    case 401:
      return statusFailure(answer, ErrUnauthorized);
    case 404:
      return statusFailure(answer, ErrRouteNotFound);
    case 500:
      return statusFailure(answer, ErrInternalServer);
    default:
      return core::Error::WithPayload(fmt::format("{}: {}", answer.status, answer.body),
                                      HttpStatusFailure{answer.statusCode});
  }
}

// ---- operations ----

core::Result<std::vector<Workloads>> NodeApiClient::WorkLoads(const core::Context& ctx) const {
  return get<std::vector<Workloads>>(
      {.method = "GET", .path = std::string(kWorkLoadsPath), .ctx = ctx});
}

core::Result<std::vector<Workloads>> NodeApiClient::GetAllWorkloads(
    const core::Context& ctx) const {
  return get<std::vector<Workloads>>({.method = "GET", .path = "/api/v3/workloads", .ctx = ctx});
}

// Both query values are sent even when empty.
core::Result<WorkloadDescription> NodeApiClient::GetWorkloadDescription(
    std::string_view workloadName, std::string_view nodeVersion, std::string_view channel,
    const core::Context& ctx) const {
  return get<WorkloadDescription>(
      {.method = "GET",
       .path = "/api/v3/workloads/" + seg(workloadName),
       .query = {{"nodeVersion", std::string(nodeVersion)}, {"channel", std::string(channel)}},
       .ctx = ctx});
}

core::Result<ClientConfig> NodeApiClient::GetClientConfig(const core::Context& ctx,
                                                          std::string_view nodeId,
                                                          std::string_view nodeVersion) const {
  return get<ClientConfig>(
      {.method = "GET",
       .path = fmt::format("/api/v3/client-config/{}/node/{}", seg(nodeId), seg(nodeVersion)),
       .query = {{"arch", options_.arch}},
       .ctx = ctx});
}

// Takes no context, so the request runs with a default one and the caller has no handle to cancel
// it. The same holds for the other operations without a ctx parameter.
core::Error NodeApiClient::AddWorkload(std::string_view nodeId, std::string_view workloadName,
                                       std::optional<std::map<std::string, std::string>> metadata,
                                       std::string_view nodeVersion,
                                       std::string_view channel) const {
  AddWorkloadRequest body{std::string(nodeVersion), std::move(metadata), std::string(channel)};
  auto r = exchange(
      {.method = "POST",
       .path = fmt::format("/api/v3/client-config/{}/workload/{}", seg(nodeId), seg(workloadName)),
       .body = http::Body::FromString(dumpJson(ToJson(body)))});
  return r ? core::Error() : r.error();
}

core::Error NodeApiClient::RemoveWorkload(std::string_view nodeId,
                                          std::string_view workloadName) const {
  auto r = exchange({.method = "DELETE",
                     .path = fmt::format("/api/v3/client-config/{}/workload/{}", seg(nodeId),
                                         seg(workloadName))});
  return r ? core::Error() : r.error();
}

core::Result<RunStateResponse> NodeApiClient::SetRunState(std::string_view nodeId,
                                                          const RunStateRequest& request,
                                                          const core::Context& ctx) const {
  return get<RunStateResponse>(
      {.method = "POST",
       .path = fmt::format("/api/v3/client-config/{}/run-state", seg(nodeId)),
       .body = http::Body::FromString(dumpJson(ToJson(request))),
       .ctx = ctx});
}

core::Error NodeApiClient::SetStartOptions(std::string_view nodeId,
                                           const PersistedStartOptions& options) const {
  auto r = exchange({.method = "POST",
                     .path = fmt::format("/api/v3/client-config/{}/start-options", seg(nodeId)),
                     .body = http::Body::FromString(dumpJson(ToJson(options)))});
  return r ? core::Error() : r.error();
}

// The path names no node, unlike the one in GetNodeMetadata, so only the payload can tell the
// backend which node is meant.
core::Error NodeApiClient::UpdateNodeMetadata(const NodeMetadataPayload& payload) const {
  auto r = exchange({.method = "PATCH",
                     .path = "/api/v3/node-metadata",
                     .body = http::Body::FromString(dumpJson(ToJson(payload)))});
  return r ? core::Error() : r.error();
}

core::Error NodeApiClient::AssociateNodeIdToApiKey(std::string_view nodeId) const {
  auto r =
      exchange({.method = "POST", .path = "/api/v3/association/node-to-api-key/" + seg(nodeId)});
  return r ? core::Error() : r.error();
}

core::Result<std::string> NodeApiClient::GetNatsJwt(const PublicKeyPayload& payload) const {
  auto jwt = get<UserJwt>({.method = "POST",
                           .path = "/api/v3/nats-jwt",
                           .body = http::Body::FromString(dumpJson(ToJson(payload)))});
  if (!jwt) return core::Fail(jwt.error());
  return jwt->token;
}

namespace {

// The multipart form around a stream of `size` bytes (-1 when unknown). The first bytes are
// read here to pick the part's content type; the rest is read while sending.
core::Result<http::Body> multipartBody(http::BodyReader reader, std::int64_t size,
                                       std::string& contentType) {
  auto stream = std::make_shared<MultipartStream>();
  std::string boundary = core::NewUuidHex();
  std::array<char, 512> head{};
  std::size_t got = 0;
  // A reader may return fewer bytes than asked for, so this repeats until 512 bytes are there or
  // the source ends. A short source is then wholly in head.
  while (got < head.size()) {
    auto n = reader(head.data() + got, head.size() - got);
    if (!n) return core::Fail(n.error());
    if (*n == 0) break;
    got += *n;
  }
  stream->head.assign(head.data(), got);
  stream->prefix = fmt::format(
      "--{}\r\nContent-Disposition: form-data; name=\"file\"; filename=\"upload.zip\"\r\n"
      "Content-Type: {}\r\n\r\n",
      boundary, sniffContentType(stream->head));
  stream->source = std::move(reader);
  stream->suffix = fmt::format("\r\n--{}--\r\n", boundary);
  http::Body b;
  if (size >= 0) {
    // head is not added, because its bytes are already part of size. With a prefix of 150 bytes, a
    // suffix of 40 and a source of 1000, the body is 1190 bytes, even if 512 of them were read
    // above.
    b.size = static_cast<std::int64_t>(stream->prefix.size() + stream->suffix.size()) + size;
  }
  // The stream is shared, so copies of this reader continue at one common position, and the form
  // can be read through only once.
  b.reader = [stream](char* buf, std::size_t len) { return stream->read(buf, len); };
  contentType = "multipart/form-data; boundary=" + boundary;
  return b;
}

}  // namespace

core::Error NodeApiClient::UploadLog(const core::Context& ctx, std::string_view logId,
                                     const std::filesystem::path& file) const {
  auto source = http::Body::FromFile(file);
  if (!source) return NewHttpClientError(source.error());
  return UploadLog(ctx, logId, std::move(source->reader), source->size);
}

core::Error NodeApiClient::UploadLog(const core::Context& ctx, std::string_view logId,
                                     http::BodyReader reader, std::int64_t size) const {
  // Tested first because multipartBody calls the reader at once, and calling an empty function
  // would throw.
  if (!reader) return core::Error::New("reader cannot be nil");
  std::string contentType;
  auto body = multipartBody(std::move(reader), size, contentType);
  if (!body) return NewHttpClientError(body.error());
  // The form's own type (with its boundary) replaces the gzip type of the content.
  http::Headers h;
  h.Set("Content-Type", contentType);
  auto r = exchange({.method = "POST",
                     .path = "/api/v1/log/" + seg(logId),
                     .body = std::move(*body),
                     .headers = std::move(h),
                     .ctx = ctx});
  return r ? core::Error() : r.error();
}

core::Error NodeApiClient::SetUploadLogStatus(const core::Context& ctx, std::string_view logId,
                                              const UploadLogStatus& status) const {
  // Exactly one of the two must be set; both checks run before anything is sent.
  if (!status.message && !status.error) {
    return core::Error::New("either Message or Error must be populated");
  }
  if (status.message && status.error) {
    return core::Error::New("only one of Message or Error should be populated, not both");
  }
  auto r = exchange({.method = "POST",
                     .path = fmt::format("/api/v1/log/{}/status", seg(logId)),
                     .body = http::Body::FromString(dumpJson(ToJson(status))),
                     .ctx = ctx});
  return r ? core::Error() : r.error();
}

core::Error NodeApiClient::SetUploadLogMessage(const core::Context& ctx, std::string_view logId,
                                               std::string message) const {
  UploadLogStatus s;
  s.message = std::move(message);
  return SetUploadLogStatus(ctx, logId, s);
}

// Turns the chain of causes into nested entries, outermost first: an error A caused by B gives A
// with B in nested. cur points at the entry to fill, and a nested entry is created only once a
// further cause is known, so the last one has none. An empty error gives a default entry.
UploadLogError ToUploadLogError(const core::Error& err) {
  UploadLogError top;
  UploadLogError* cur = &top;
  for (core::Error e = err; e;) {
    // Errors without a kind are reported under the general name "Error", so type is not left
    // empty.
    cur->type = e.kind().empty() ? "Error" : e.kind();
    cur->text = e.message();
    e = e.cause();
    if (!e) break;
    cur->nested = std::make_shared<UploadLogError>();
    cur = cur->nested.get();
  }
  return top;
}

core::Error NodeApiClient::SetUploadLogError(const core::Context& ctx, std::string_view logId,
                                             const core::Error& err) const {
  // Without this check an empty error would be sent as a failure with neither type nor text.
  if (!err) return core::Error::New("err cannot be nil");
  UploadLogStatus s;
  s.error = ToUploadLogError(err);
  return SetUploadLogStatus(ctx, logId, s);
}

core::Result<ServerHealth> NodeApiClient::Health() const {
  // This path lies outside the versioned API paths that the other operations use.
  return get<ServerHealth>({.method = "GET", .path = "/health"});
}

core::Error NodeApiClient::DeleteClientConfig(std::string_view nodeId) const {
  auto r = exchange({.method = "DELETE", .path = "/api/v3/client-config/" + seg(nodeId)});
  return r ? core::Error() : r.error();
}

core::Result<NodeMetadataPayload> NodeApiClient::GetNodeMetadata(std::string_view nodeId) const {
  return get<NodeMetadataPayload>(
      {.method = "GET", .path = "/api/v3/node-metadata/" + seg(nodeId)});
}

}  // namespace backend
