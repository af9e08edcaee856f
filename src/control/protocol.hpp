#pragma once
// The control socket's protocol: one JSON object per line each way. A request names its
// protocol version and operation, {"v":1,"op":"status","args":{...}}; the answer carries the
// same version and either {"ok":true,"result":...} or {"ok":false,"error":{"code","message"}}.
// docs/ctl.md describes every operation and its result.
#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace control {

using Json = nlohmann::ordered_json;

inline constexpr int kProtocolVersion = 1;
// A request line may not be longer than this (the API key is the longest argument we take).
inline constexpr std::size_t kMaxRequestLine = 64 * 1024;

// Error codes of an answer.
namespace code {
inline constexpr std::string_view BadRequest = "bad-request";  // not a request object
inline constexpr std::string_view TooLarge = "too-large";      // line over the cap
inline constexpr std::string_view UnsupportedVersion = "unsupported-version";
inline constexpr std::string_view UnknownOp = "unknown-op";
inline constexpr std::string_view Forbidden = "forbidden";  // another user
inline constexpr std::string_view Timeout = "timeout";      // request not sent in time
inline constexpr std::string_view Failed = "failed";        // the operation failed
}  // namespace code

struct Request {
  int version = kProtocolVersion;
  std::string op;
  Json args = Json::object();
};

// Builds the request line (without the line break).
std::string EncodeRequest(const std::string& op, const Json& args = Json::object());

// Reads one request line. A failure carries the answer's error code as the error's kind.
core::Result<Request> DecodeRequest(std::string_view line);

Json OkAnswer(Json result);
Json ErrorAnswer(std::string_view errorCode, std::string_view message);
// The answer as one line, line break included.
std::string AnswerLine(const Json& answer);

// An answer as the client reads it: a failed operation becomes an error carrying the server's
// message (and its code as the kind); a well-formed success gives the result.
core::Result<Json> ResultOf(const Json& answer);

}  // namespace control
