#include "backend/records.hpp"

#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <stdexcept>

#include "core/bounded_read.hpp"
#include "core/strings.hpp"

namespace backend {

namespace {

// Raised inside this file only; the public functions turn it into a core::Error.
struct ShapeError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

const char* kindName(const Json& j) {
  switch (j.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return "boolean";
    case Json::value_t::string:
      return "text";
    case Json::value_t::array:
      return "list";
    case Json::value_t::object:
      return "object";
    case Json::value_t::binary:
      return "binary";
    case Json::value_t::discarded:
      return "nothing";
    default:
      return "number";
  }
}

[[noreturn]] void wrongKind(std::string_view key, std::string_view want, const Json& got) {
  throw ShapeError(fmt::format("\"{}\": expected {}, got {}", key, want, kindName(got)));
}

// Reads the fields of one JSON object: an exactly named key wins, else the first key that
// matches without regard to case; null and missing keys leave the field as it is.
class Obj {
 public:
  Obj(const Json& j, std::string_view what) : j_(j) {
    if (!j.is_object() && !j.is_null()) {
      throw ShapeError(fmt::format("{}: expected object, got {}", what, kindName(j)));
    }
  }

  const Json* find(std::string_view key) const {
    if (!j_.is_object()) return nullptr;
    auto it = j_.find(std::string(key));
    if (it != j_.end()) return &*it;
    for (auto i = j_.begin(); i != j_.end(); ++i) {
      if (core::EqualFold(i.key(), key)) return &*i;
    }
    return nullptr;
  }

  const Json* present(std::string_view key) const {
    const Json* v = find(key);
    return (v && !v->is_null()) ? v : nullptr;
  }

  void text(std::string_view key, std::string& out) const {
    if (auto v = present(key)) out = asText(key, *v);
  }
  void text(std::string_view key, std::optional<std::string>& out) const {
    if (auto v = present(key)) out = asText(key, *v);
  }
  void boolean(std::string_view key, bool& out) const {
    if (auto v = present(key)) {
      if (!v->is_boolean()) wrongKind(key, "boolean", *v);
      out = v->get<bool>();
    }
  }
  template <class I>
  void integer(std::string_view key, I& out) const {
    if (auto v = present(key)) out = asInt<I>(key, *v);
  }
  template <class I>
  void integer(std::string_view key, std::optional<I>& out) const {
    if (auto v = present(key)) out = asInt<I>(key, *v);
  }
  template <class F>
  void number(std::string_view key, F& out) const {
    if (auto v = present(key)) out = asNumber<F>(key, *v);
  }
  template <class F>
  void number(std::string_view key, std::optional<F>& out) const {
    if (auto v = present(key)) out = asNumber<F>(key, *v);
  }
  void texts(std::string_view key, std::vector<std::string>& out) const {
    if (auto v = present(key)) {
      if (!v->is_array()) wrongKind(key, "list", *v);
      out.clear();
      for (const auto& e : *v) out.push_back(e.is_null() ? std::string() : asText(key, e));
    }
  }
  void textMap(std::string_view key, std::map<std::string, std::string>& out) const {
    if (auto v = present(key)) {
      if (!v->is_object()) wrongKind(key, "object", *v);
      out.clear();
      for (auto i = v->begin(); i != v->end(); ++i) {
        out[i.key()] = i->is_null() ? std::string() : asText(key, *i);
      }
    }
  }
  void dynamicObject(std::string_view key, Json& out) const {
    if (auto v = present(key)) {
      if (!v->is_object()) wrongKind(key, "object", *v);
      out = *v;
    }
  }
  template <class T, class Fn>
  void list(std::string_view key, std::vector<T>& out, Fn read) const {
    if (auto v = present(key)) {
      if (!v->is_array()) wrongKind(key, "list", *v);
      out.clear();
      for (const auto& e : *v) {
        T item{};
        read(e, item);
        out.push_back(std::move(item));
      }
    }
  }

 private:
  static std::string asText(std::string_view key, const Json& v) {
    if (!v.is_string()) wrongKind(key, "text", v);
    return v.get<std::string>();
  }
  template <class I>
  static I asInt(std::string_view key, const Json& v) {
    if (v.is_number_unsigned()) {
      auto u = v.get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(std::numeric_limits<I>::max())) {
        throw ShapeError(fmt::format("\"{}\": number {} out of range", key, u));
      }
      return static_cast<I>(u);
    }
    if (v.is_number_integer()) {
      auto s = v.get<std::int64_t>();
      if (s < static_cast<std::int64_t>(std::numeric_limits<I>::min()) ||
          s > static_cast<std::int64_t>(std::numeric_limits<I>::max())) {
        throw ShapeError(fmt::format("\"{}\": number {} out of range", key, s));
      }
      return static_cast<I>(s);
    }
    wrongKind(key, "integer", v);
  }
  template <class F>
  static F asNumber(std::string_view key, const Json& v) {
    if (!v.is_number()) wrongKind(key, "number", v);
    double d = v.get<double>();
    if (!std::isfinite(d) || std::fabs(d) > static_cast<double>(std::numeric_limits<F>::max())) {
      throw ShapeError(fmt::format("\"{}\": number out of range", key));
    }
    return static_cast<F>(d);
  }

  const Json& j_;
};

void read(const Json& j, PersistedStartOptions& v) {
  Obj o(j, "start options");
  o.boolean("disableProxies", v.disableProxies);
}

void read(const Json& j, Resource& v) {
  Obj o(j, "resource");
  o.text("name", v.name);
  o.text("displayName", v.displayName);
  o.text("version", v.version);
  o.textMap("files", v.files);
  o.dynamicObject("metadata", v.metadata);
  o.text("channel", v.channel);
  o.texts("supportedArchitectures", v.supportedArchitectures);
  o.dynamicObject("workloadAccessLease", v.workloadAccessLease);
}

void read(const Json& j, ClientConfig& v) {
  Obj o(j, "client config");
  auto res = [](const Json& e, Resource& r) { read(e, r); };
  o.list("enabledResources", v.enabledResources, res);
  o.list("dependentResources", v.dependentResources, res);
  o.text("runState", v.runState);
  if (auto s = o.present("startOptions")) {
    PersistedStartOptions p;
    read(*s, p);
    v.startOptions = p;
  }
}

void read(const Json& j, Workloads& v) {
  Obj o(j, "workload");
  o.text("name", v.name);
  o.text("displayName", v.displayName);
  o.texts("channels", v.channels);
}

void read(const Json& j, WorkloadDescriptionOption& v) {
  Obj o(j, "config option");
  o.text("name", v.name);
  o.text("title", v.title);
  o.text("description", v.description);
  o.text("type", v.type);
  o.text("pattern", v.pattern);
  o.text("format", v.format);
  if (auto d = o.present("default")) v.defaultValue = *d;
  o.integer("minLength", v.minLength);
  o.integer("maxLength", v.maxLength);
  o.number("minimum", v.minimum);
  o.number("exclusiveMinimum", v.exclusiveMinimum);
  o.number("maximum", v.maximum);
  o.number("exclusiveMaximum", v.exclusiveMaximum);
  if (auto e = o.present("enum")) {
    if (!e->is_array()) wrongKind("enum", "list", *e);
    std::vector<Json> values;
    for (const auto& x : *e) values.push_back(x);
    v.enumValues.emplace(std::move(values));
  }
}

void read(const Json& j, WorkloadDescription& v) {
  Obj o(j, "workload description");
  o.text("name", v.name);
  o.text("displayName", v.displayName);
  o.text("iconSrc", v.iconSrc);
  o.integer("estimatedStorage", v.estimatedStorage);
  o.text("version", v.version);
  o.texts("channels", v.channels);
  o.boolean("dependent", v.dependent);
  o.texts("supportedArchitectures", v.supportedArchitectures);
  o.list("configOptions", v.configOptions,
         [](const Json& e, WorkloadDescriptionOption& x) { read(e, x); });
}

void read(const Json& j, NodeMetadataPayload& v) {
  Obj o(j, "node metadata");
  o.text("nodeId", v.nodeId);
  o.text("customName", v.customName);
  o.integer("diskSizeMb", v.diskSizeMb);
  o.text("os", v.os);
  o.text("arch", v.arch);
  o.integer("processorCores", v.processorCores);
  o.number("processorSpeedMhz", v.processorSpeedMhz);
  o.integer("ramMb", v.ramMb);
  o.text("version", v.version);
  o.text("ipfsId", v.ipfsId);
}

void read(const Json& j, RunStateRequest& v) {
  Obj o(j, "run state request");
  o.text("runState", v.runState);
  o.text("runStateCondition", v.runStateCondition);
}

void read(const Json& j, RunStateResponse& v) {
  Obj o(j, "run state response");
  o.text("oldRunState", v.oldRunState);
  o.text("newRunState", v.newRunState);
}

void read(const Json& j, PublicKeyPayload& v) {
  Obj o(j, "public key");
  o.text("publicKey", v.publicKey);
  o.text("nodeId", v.nodeId);
}

void read(const Json& j, UserJwt& v) {
  Obj o(j, "user jwt");
  o.text("token", v.token);
}

void read(const Json& j, UploadLogError& v, int depth = 0) {
  // Nesting comes from outside input when decoding: keep it bounded.
  if (depth > 64) throw ShapeError("\"nested\": too deep");
  Obj o(j, "upload log error");
  o.text("type", v.type);
  o.text("text", v.text);
  if (auto n = o.present("nested")) {
    auto next = std::make_shared<UploadLogError>();
    read(*n, *next, depth + 1);
    v.nested = std::move(next);
  }
}

void read(const Json& j, UploadLogStatus& v) {
  Obj o(j, "upload log status");
  o.text("message", v.message);
  if (auto e = o.present("error")) {
    UploadLogError err;
    read(*e, err);
    v.error = std::move(err);
  }
}

void read(const Json& j, ServerHealth& v) {
  Obj o(j, "server health");
  o.text("status", v.status);
}

void read(const Json& j, AddWorkloadRequest& v) {
  Obj o(j, "add workload");
  o.text("nodeVersion", v.nodeVersion);
  if (auto m = o.present("metadata")) {
    std::map<std::string, std::string> md;
    o.textMap("metadata", md);
    v.metadata = std::move(md);
    (void)m;
  }
  o.text("channel", v.channel);
}

void read(const Json& j, BadRequestBody& v) {
  Obj o(j, "error body");
  o.text("message", v.message);
}

void read(const Json& j, std::vector<Workloads>& v) {
  if (j.is_null()) return;
  if (!j.is_array())
    throw ShapeError(fmt::format("workload list: expected list, got {}", kindName(j)));
  for (const auto& e : j) {
    Workloads w;
    read(e, w);
    v.push_back(std::move(w));
  }
}

Json texts(const std::vector<std::string>& v) {
  Json a = Json::array();
  for (const auto& s : v) a.push_back(s);
  return a;
}

Json textMap(const std::map<std::string, std::string>& m) {
  Json o = Json::object();
  for (const auto& [k, s] : m) o[k] = s;
  return o;
}

}  // namespace

bool UploadLogError::operator==(const UploadLogError& o) const {
  if (type != o.type || text != o.text) return false;
  if (!nested || !o.nested) return !nested && !o.nested;
  return *nested == *o.nested;
}

core::Result<Json> Resource::GetMetadata() const {
  return metadata.is_object() ? metadata : Json::object();
}

core::Result<Json> Resource::GetWorkloadAccessLease() const {
  return workloadAccessLease.is_object() ? workloadAccessLease : Json::object();
}

// ---- writing ----

Json ToJson(const PersistedStartOptions& v) { return Json{{"disableProxies", v.disableProxies}}; }

Json ToJson(const Resource& v) {
  Json j = Json::object();
  j["name"] = v.name;
  j["displayName"] = v.displayName;
  j["version"] = v.version;
  j["files"] = textMap(v.files);
  j["metadata"] = v.metadata;
  j["channel"] = v.channel;
  j["supportedArchitectures"] = texts(v.supportedArchitectures);
  j["workloadAccessLease"] = v.workloadAccessLease;
  return j;
}

Json ToJson(const ClientConfig& v) {
  Json j = Json::object();
  Json en = Json::array(), dep = Json::array();
  for (const auto& r : v.enabledResources) en.push_back(ToJson(r));
  for (const auto& r : v.dependentResources) dep.push_back(ToJson(r));
  j["enabledResources"] = std::move(en);
  j["dependentResources"] = std::move(dep);
  if (v.runState) j["runState"] = *v.runState;
  if (v.startOptions) j["startOptions"] = ToJson(*v.startOptions);
  return j;
}

Json ToJson(const Workloads& v) {
  return Json{{"name", v.name}, {"displayName", v.displayName}, {"channels", texts(v.channels)}};
}

Json ToJson(const WorkloadDescriptionOption& v) {
  Json j = Json::object();
  j["name"] = v.name;
  auto opt = [&](const char* k, const auto& o) {
    if (o) j[k] = *o;
  };
  opt("title", v.title);
  opt("description", v.description);
  opt("type", v.type);
  opt("pattern", v.pattern);
  opt("format", v.format);
  opt("default", v.defaultValue);
  opt("minLength", v.minLength);
  opt("maxLength", v.maxLength);
  opt("minimum", v.minimum);
  opt("exclusiveMinimum", v.exclusiveMinimum);
  opt("maximum", v.maximum);
  opt("exclusiveMaximum", v.exclusiveMaximum);
  if (v.enumValues) j["enum"] = Json(*v.enumValues);
  return j;
}

Json ToJson(const WorkloadDescription& v) {
  Json j = Json::object();
  j["name"] = v.name;
  j["displayName"] = v.displayName;
  j["iconSrc"] = v.iconSrc;
  j["estimatedStorage"] = v.estimatedStorage;
  j["version"] = v.version;
  j["channels"] = texts(v.channels);
  j["dependent"] = v.dependent;
  j["supportedArchitectures"] = texts(v.supportedArchitectures);
  Json opts = Json::array();
  for (const auto& o : v.configOptions) opts.push_back(ToJson(o));
  j["configOptions"] = std::move(opts);
  return j;
}

Json ToJson(const NodeMetadataPayload& v) {
  Json j = Json::object();
  auto text = [&](const char* k, const std::string& s) {
    if (!s.empty()) j[k] = s;
  };
  auto num = [&](const char* k, auto n) {
    if (n != 0) j[k] = n;
  };
  text("nodeId", v.nodeId);
  text("customName", v.customName);
  num("diskSizeMb", v.diskSizeMb);
  text("os", v.os);
  text("arch", v.arch);
  num("processorCores", v.processorCores);
  num("processorSpeedMhz", v.processorSpeedMhz);
  num("ramMb", v.ramMb);
  text("version", v.version);
  text("ipfsId", v.ipfsId);
  return j;
}

Json ToJson(const RunStateRequest& v) {
  return Json{{"runState", v.runState}, {"runStateCondition", v.runStateCondition}};
}

Json ToJson(const RunStateResponse& v) {
  return Json{{"oldRunState", v.oldRunState}, {"newRunState", v.newRunState}};
}

Json ToJson(const PublicKeyPayload& v) {
  Json j = Json::object();
  if (!v.publicKey.empty()) j["publicKey"] = v.publicKey;
  if (!v.nodeId.empty()) j["nodeId"] = v.nodeId;
  return j;
}

Json ToJson(const UserJwt& v) { return Json{{"token", v.token}}; }

Json ToJson(const UploadLogError& v) {
  Json j = Json::object();
  j["type"] = v.type;
  j["text"] = v.text;
  if (v.nested) j["nested"] = ToJson(*v.nested);
  return j;
}

Json ToJson(const UploadLogStatus& v) {
  Json j = Json::object();
  if (v.message) j["message"] = *v.message;
  if (v.error) j["error"] = ToJson(*v.error);
  return j;
}

Json ToJson(const ServerHealth& v) {
  Json j = Json::object();
  if (!v.status.empty()) j["status"] = v.status;
  return j;
}

Json ToJson(const AddWorkloadRequest& v) {
  Json j = Json::object();
  j["nodeVersion"] = v.nodeVersion;
  j["metadata"] = v.metadata ? textMap(*v.metadata) : Json(nullptr);
  j["channel"] = v.channel;
  return j;
}

// ---- reading ----

template <class T>
core::Result<T> FromJson(const Json& j) {
  T v{};
  try {
    read(j, v);
  } catch (const ShapeError& e) {
    return core::Fail(core::Error::New(e.what(), "DecodeError"));
  } catch (const Json::exception& e) {
    // The readers check every kind; this only keeps a slip there from ending the caller.
    return core::Fail(core::Error::New(e.what(), "DecodeError"));
  }
  return v;
}

template <class T>
core::Result<T> Decode(std::string_view text) {
  auto j = core::ReadOrderedJson(text);
  if (!j) {
    return core::Fail(
        core::Error::New(fmt::format("invalid JSON: {}", j.error().message()), "DecodeError"));
  }
  return FromJson<T>(*j);
}

#define VEXA_BACKEND_INSTANTIATE(T)                    \
  template core::Result<T> FromJson<T>(const Json& j); \
  template core::Result<T> Decode<T>(std::string_view text);
VEXA_BACKEND_INSTANTIATE(PersistedStartOptions)
VEXA_BACKEND_INSTANTIATE(Resource)
VEXA_BACKEND_INSTANTIATE(ClientConfig)
VEXA_BACKEND_INSTANTIATE(Workloads)
VEXA_BACKEND_INSTANTIATE(WorkloadDescriptionOption)
VEXA_BACKEND_INSTANTIATE(WorkloadDescription)
VEXA_BACKEND_INSTANTIATE(NodeMetadataPayload)
VEXA_BACKEND_INSTANTIATE(RunStateRequest)
VEXA_BACKEND_INSTANTIATE(RunStateResponse)
VEXA_BACKEND_INSTANTIATE(PublicKeyPayload)
VEXA_BACKEND_INSTANTIATE(UserJwt)
VEXA_BACKEND_INSTANTIATE(UploadLogError)
VEXA_BACKEND_INSTANTIATE(UploadLogStatus)
VEXA_BACKEND_INSTANTIATE(ServerHealth)
VEXA_BACKEND_INSTANTIATE(AddWorkloadRequest)
VEXA_BACKEND_INSTANTIATE(BadRequestBody)
VEXA_BACKEND_INSTANTIATE(std::vector<Workloads>)
#undef VEXA_BACKEND_INSTANTIATE

#define VEXA_BACKEND_HOOKS(T)                                                   \
  void to_json(Json& j, const T& v) { j = ToJson(v); }                          \
  void from_json(const Json& j, T& v) {                                         \
    auto r = FromJson<T>(j);                                                    \
    if (!r) throw Json::other_error::create(501, r.error().message(), nullptr); \
    v = std::move(*r);                                                          \
  }
VEXA_BACKEND_HOOKS(PersistedStartOptions)
VEXA_BACKEND_HOOKS(Resource)
VEXA_BACKEND_HOOKS(ClientConfig)
VEXA_BACKEND_HOOKS(Workloads)
VEXA_BACKEND_HOOKS(WorkloadDescription)
VEXA_BACKEND_HOOKS(NodeMetadataPayload)
VEXA_BACKEND_HOOKS(RunStateRequest)
VEXA_BACKEND_HOOKS(RunStateResponse)
VEXA_BACKEND_HOOKS(PublicKeyPayload)
VEXA_BACKEND_HOOKS(UploadLogStatus)
VEXA_BACKEND_HOOKS(ServerHealth)
#undef VEXA_BACKEND_HOOKS

}  // namespace backend
