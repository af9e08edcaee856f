/*
 * Turns a message's JSON text into a NatsPayload, a payload back into JSON, and single values into
 * text. The field readers report a value of the wrong kind by throwing; DecodeNatsPayload catches
 * that and returns it as an error.
 */
#include "nats/envelope.hpp"

#include "config/json_read.hpp"
#include "core/bounded_read.hpp"

namespace natsclient {

namespace jr = config::jsonread;

namespace {

void readObject(const Json& v, std::string_view field, std::optional<Json>& out) {
  if (v.is_null()) {
    out.reset();
    return;
  }
  if (!v.is_object()) jr::typeMismatch(jr::kindName(v), field, "object");
  out = v;
}

}  // namespace

core::Result<NatsPayload> DecodeNatsPayload(std::string_view data) {
  auto parsed = core::ReadOrderedJson(data);
  if (!parsed) return core::Fail(parsed.error());
  try {
    const Json& j = *parsed;
    if (!j.is_object()) jr::typeMismatch(jr::kindName(j), "NatsPayload", "object");
    NatsPayload p;
    jr::forFields(j, "NatsPayload", {"pattern", "data"}, [&](std::string_view f, const Json& v) {
      if (f == "pattern") {
        jr::readOptString(v, "NatsPayload.pattern", p.Pattern);
        return;
      }
      // Data starts afresh here, so a second spelling of the key would replace an earlier object
      // whole instead of mixing its fields with the new ones.
      p.Data = NatsMessage{};
      jr::forFields(v, "NatsPayload.data", {"command", "args"},
                    [&](std::string_view g, const Json& w) {
                      if (g == "command") {
                        jr::readOptString(w, "NatsMessage.command", p.Data.Command);
                      } else {
                        readObject(w, "NatsMessage.args", p.Data.Args);
                      }
                    });
    });
    return p;
  } catch (const Json::exception& e) {
    return core::Fail(core::Error::New(e.what()));
  } catch (const jr::JsonReadError& e) {
    return core::Fail(core::Error::New(e.what()));
  }
}

Json ToJson(const NatsPayload& p) {
  Json data = Json::object();
  data["command"] = p.Data.Command ? Json(*p.Data.Command) : Json(nullptr);
  data["args"] = p.Data.Args ? *p.Data.Args : Json(nullptr);
  return Json{{"pattern", p.Pattern ? Json(*p.Pattern) : Json(nullptr)}, {"data", data}};
}

std::string ValueText(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  // Invalid UTF-8 inside the value is replaced; with the default handler dump would throw, here
  // while an error message is being built.
  return v.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace natsclient
