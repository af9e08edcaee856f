/*
 * Builds and reads the JSON messages of the control socket for both ends. A client sends what
 * EncodeRequest gives and passes the parsed answer to ResultOf; the node reads the line with
 * DecodeRequest and replies with OkAnswer or ErrorAnswer, turned into text by AnswerLine. Error
 * codes travel as the kind of a core::Error on both sides, so a code put into an answer comes out
 * of ResultOf unchanged.
 */
#include "control/protocol.hpp"

#include "core/bounded_read.hpp"
#include "core/json.hpp"

namespace control {

namespace {
core::Error fail(std::string_view errorCode, std::string text) {
  return core::Error::New(std::move(text), std::string(errorCode));
}
}  // namespace

std::string EncodeRequest(const std::string& op, const Json& args) {
  Json r = Json::object();
  r["v"] = kProtocolVersion;
  r["op"] = op;
  // Empty arguments are left out; DecodeRequest then keeps its default, an empty object, so both
  // forms mean the same.
  if (!args.empty()) r["args"] = args;
  return r.dump();
}

core::Result<Request> DecodeRequest(std::string_view line) {
  // Checked ahead of the parser, whose failures are all reported as bad-request. A line of exactly
  // 65536 bytes passes, one of 65537 is too large.
  if (line.size() > kMaxRequestLine)
    return core::Fail(
        fail(code::TooLarge, "request longer than " + std::to_string(kMaxRequestLine) + " bytes"));
  core::InputLimits limits;
  limits.maxBytes = kMaxRequestLine;
  limits.maxDepth = 16;  // requests are flat: an object of arguments at most two levels down
  auto parsed = core::ReadOrderedJson(line, limits);
  if (!parsed) return core::Fail(fail(code::BadRequest, "not JSON: " + parsed.error().message()));
  const Json& j = *parsed;
  if (!j.is_object()) return core::Fail(fail(code::BadRequest, "a request is a JSON object"));
  Request r;
  // The version is settled before the other members are looked at, so a request of another version
  // is told so whatever its shape. For example 2 gives unsupported-version, while "1" or 1.0 gives
  // bad-request, not being an integer.
  auto v = j.find("v");
  if (v == j.end() || !v->is_number_integer())
    return core::Fail(fail(code::BadRequest, "request without protocol version \"v\""));
  if (v->get<std::int64_t>() != kProtocolVersion)
    return core::Fail(fail(code::UnsupportedVersion, "protocol version " + v->dump() +
                                                         " is not supported (this node speaks " +
                                                         std::to_string(kProtocolVersion) + ")"));
  auto op = j.find("op");
  // The order matters: get_ref throws on a value that is not a string.
  if (op == j.end() || !op->is_string() || op->get_ref<const std::string&>().empty())
    return core::Fail(fail(code::BadRequest, "request without operation \"op\""));
  r.op = op->get<std::string>();
  if (auto a = j.find("args"); a != j.end()) {
    // An explicit null is refused too; leaving the member out is the way to send no arguments.
    if (!a->is_object()) return core::Fail(fail(code::BadRequest, "\"args\" must be an object"));
    r.args = *a;
  }
  return r;
}

Json OkAnswer(Json result) {
  Json a = Json::object();
  a["v"] = kProtocolVersion;
  a["ok"] = true;
  a["result"] = std::move(result);
  return a;
}

Json ErrorAnswer(std::string_view errorCode, std::string_view message) {
  Json a = Json::object();
  a["v"] = kProtocolVersion;
  a["ok"] = false;
  a["error"] = {{"code", std::string(errorCode)}, {"message", std::string(message)}};
  return a;
}

// Dumping without indentation escapes line breaks inside texts, so the one added at the end is the
// only one and marks the end of the answer.
std::string AnswerLine(const Json& answer) {
  // Texts from outside (backend messages) may hold invalid UTF-8; they are replaced, never
  // allowed to end the answer.
  return answer.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

core::Result<Json> ResultOf(const Json& answer) {
  // Presence is tested before indexing, because operator[] on a const object requires the key to
  // exist.
  if (!answer.is_object() || !answer.contains("ok") || !answer["ok"].is_boolean())
    return core::Fail(core::Error::New("the node sent an answer this program does not understand"));
  // A success without a result reads as JSON null.
  if (answer["ok"].get<bool>()) return answer.contains("result") ? answer["result"] : Json();
  // Members of another kind than text read as absent.
  const Json* err = core::JsonMember(answer, "error");
  std::string message = "the node refused the request";
  if (err && !err->is_object())
    message = "failed";
  else if (err)
    message = core::JsonStringOr(*err, "message", message);
  const std::string kind = err ? core::JsonStringOr(*err, "code") : "";
  return core::Fail(core::Error::New(message, kind));
}

}  // namespace control
