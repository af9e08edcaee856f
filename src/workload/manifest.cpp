/*
 * Turns a workload's manifest template into checked Kubernetes objects. GetManifestTemplate gets
 * the template text from the local workload folder or through the downloader it is handed;
 * GetManifestObjects renders it with the workload's metadata, access lease and data path, splits
 * the result at "---" and passes the pieces that are not blank to DecodeObject. That converts YAML
 * to JSON and checks kind and apiVersion against a Scheme. getPorts reads port settings from an
 * annotation of a finished object. Errors travel up as core::Result values, and one bad document
 * fails the whole list.
 */
#include "workload/manifest.hpp"

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "core/bounded_read.hpp"
#include "core/strings.hpp"
#include "http/http.hpp"

namespace workload {
namespace {

using json = nlohmann::json;

// Returns null unless obj is an object whose "metadata" is an object too, so callers need one
// check. The pointer leads into obj and is valid only while obj lives unchanged.
const json* metadataOf(const json& obj) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find("metadata");
  return it == obj.end() || !it->is_object() ? nullptr : &*it;
}

std::map<std::string, std::string> stringMap(const json& obj, const char* key) {
  std::map<std::string, std::string> out;
  const json* md = metadataOf(obj);
  if (!md) return out;
  auto it = md->find(key);
  if (it == md->end() || !it->is_object()) return out;
  for (auto e = it->begin(); e != it->end(); ++e) {
    // Values that are not strings are left out rather than converted. Objects from DecodeObject
    // have none in labels or annotations, since checkMetadata refuses them.
    if (e.value().is_string()) out[e.key()] = e.value().get<std::string>();
  }
  return out;
}

// ---- YAML to JSON, the way Kubernetes reads manifests ----

// Resolves a plain (unquoted) scalar: null, booleans (with the YAML 1.1 words), integers, floats;
// anything else stays text.
json plainScalar(const std::string& s) {
  // The patterns are tried in the order int, hex, octal, float. A leading zero rules out kInt, so
  // "017" falls through to kOct and becomes 15, while "08" has no octal reading and ends as the
  // float 8.0.
  static const std::regex kInt("[-+]?(0|[1-9][0-9_]*)");
  static const std::regex kHex("0x[0-9a-fA-F_]+");
  static const std::regex kOct("0o?[0-7_]+");
  static const std::regex kFloat("[-+]?(\\.[0-9]+|[0-9][0-9_]*(\\.[0-9_]*)?)([eE][-+]?[0-9]+)?");
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return nullptr;
  // Only these exact spellings count: "on" becomes true, but "oN" stays text.
  for (const char* t : {"true", "True", "TRUE", "yes", "Yes", "YES", "on", "On", "ON", "y", "Y"}) {
    if (s == t) return true;
  }
  for (const char* f :
       {"false", "False", "FALSE", "no", "No", "NO", "off", "Off", "OFF", "n", "N"}) {
    if (s == f) return false;
  }
  if (s.size() > 64) return s;  // long texts are never numbers; keeps the regex work small
  // YAML 1.1 allows underscores between digits, which the standard conversions do not accept:
  // "1_000" is turned into "1000" first.
  auto noUnderscore = [](std::string t) {
    t.erase(std::remove(t.begin(), t.end(), '_'), t.end());
    return t;
  };
  // The conversions throw when a number does not fit or no digits are left. "99999999999999999999"
  // matches kInt but exceeds long long, so it is kept as text.
  try {
    if (std::regex_match(s, kInt)) {
      std::string t = noUnderscore(s);
      std::size_t used = 0;
      long long v = std::stoll(t, &used, 10);
      if (used == t.size()) return v;
    }
    if (std::regex_match(s, kHex)) return std::stoll(noUnderscore(s.substr(2)), nullptr, 16);
    if (s.size() > 1 && std::regex_match(s, kOct)) {
      // Both octal spellings lose their prefix here: "0o17" and "017" each leave "17", which base
      // 8 reads as 15. A lone "0" was already taken by kInt.
      std::string t = noUnderscore(s[1] == 'o' ? s.substr(2) : s.substr(1));
      return std::stoll(t, nullptr, 8);
    }
    if (std::regex_match(s, kFloat)) return std::stod(noUnderscore(s));
  } catch (const std::exception&) {
    return s;  // out of range: keep the text
  }
  if (s == ".inf" || s == ".Inf" || s == ".INF" || s == "+.inf") return s;  // JSON has no infinity
  return s;
}

// Recursion is safe here: documents reach this only through the bounded reader.
core::Result<json> yamlToJson(const YAML::Node& n) {
  switch (n.Type()) {
    case YAML::NodeType::Undefined:
    case YAML::NodeType::Null:
      return json(nullptr);
    case YAML::NodeType::Scalar: {
      const std::string& tag = n.Tag();
      // yaml-cpp gives plain scalars the tag "?" and quoted ones "!". So 8080 becomes a number
      // while "8080" in quotes stays text, which matters for fields that must be strings.
      if (tag == "?") return plainScalar(n.Scalar());
      if (tag == "tag:yaml.org,2002:int" || tag == "tag:yaml.org,2002:float" ||
          tag == "tag:yaml.org,2002:bool" || tag == "tag:yaml.org,2002:null") {
        return plainScalar(n.Scalar());
      }
      return json(n.Scalar());  // quoted or explicitly tagged as text
    }
    case YAML::NodeType::Sequence: {
      json arr = json::array();
      for (const auto& e : n) {
        auto v = yamlToJson(e);
        if (!v) return v;
        arr.push_back(std::move(*v));
      }
      return arr;
    }
    case YAML::NodeType::Map: {
      json obj = json::object();
      for (const auto& kv : n) {
        if (!kv.first.IsScalar() && !kv.first.IsNull()) {
          return core::Fail(core::Error::New("yaml: map keys must be scalars"));
        }
        // Keys keep their written text and skip plainScalar: a key written on stays "on" and does
        // not turn into a boolean. A null key becomes the text "null", as JSON keys must be
        // strings.
        std::string key = kv.first.IsNull() ? "null" : kv.first.Scalar();
        auto v = yamlToJson(kv.second);
        if (!v) return v;
        // Assignment by key means that a repeated key keeps the value read last.
        obj[key] = std::move(*v);
      }
      return obj;
    }
  }
  return json(nullptr);
}

// Checks the types of the metadata fields that the accessors read. Missing or null metadata
// passes, as do missing or null fields; it is a value of the wrong type that fails, with the field
// named in the error.
core::Error checkMetadata(const json& obj) {
  auto it = obj.find("metadata");
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_object()) return core::Error::New("metadata must be an object");
  for (const char* key : {"name", "namespace", "generateName"}) {
    auto f = it->find(key);
    if (f != it->end() && !f->is_null() && !f->is_string()) {
      return core::Errorf("metadata.{} must be a string, not {}", key, f->type_name());
    }
  }
  for (const char* key : {"labels", "annotations"}) {
    auto f = it->find(key);
    if (f == it->end() || f->is_null()) continue;
    if (!f->is_object()) return core::Errorf("metadata.{} must be a map of strings", key);
    for (auto e = f->begin(); e != f->end(); ++e) {
      // Typically caught here is an unquoted value: a label written as enabled: true arrives as a
      // boolean and is refused, while enabled: "true" passes.
      if (!e.value().is_string()) {
        return core::Errorf("metadata.{}[{}] must be a string, not {}", key, e.key(),
                            e.value().type_name());
      }
    }
  }
  return {};
}

// Every text of four or more characters in a value (object values and list items).
void collectTextsInto(const json& v, std::vector<std::string>& out) {
  if (v.is_string()) {
    if (v.get_ref<const std::string&>().size() >= 4) out.push_back(v.get<std::string>());
  } else if (v.is_structured()) {
    for (const auto& e : v) collectTextsInto(e, out);
  }
}

// Longest first, so that replacing one never leaves part of a longer one behind.
void collectTexts(const json& v, std::vector<std::string>& out) {
  // Take the texts "abcd" and "abcdef": with the shorter one replaced first, "abcdef" would become
  // "[redacted]ef" and the longer one would no longer match.
  collectTextsInto(v, out);
  std::sort(out.begin(), out.end(),
            [](const auto& a, const auto& b) { return a.size() > b.size(); });
}

// Keeps the shape and the keys but replaces each leaf other than null, numbers and booleans
// included: {"user": "bob", "ttl": 60, "x": null} becomes {"user": "[redacted]", "ttl":
// "[redacted]", "x": null}. Null stays visible, so the log still tells an absent value from a set
// one.
json maskAll(const json& v) {
  if (v.is_structured()) {
    json out = v;
    for (auto& e : out) e = maskAll(e);
    return out;
  }
  return v.is_null() ? v : json("[redacted]");
}

}  // namespace

// Empty when metadata or the name is missing or is not a string; callers cannot tell these cases
// apart.
std::string ManifestObject::Name() const {
  const json* md = metadataOf(Object);
  if (!md) return "";
  auto it = md->find("name");
  return it != md->end() && it->is_string() ? it->get<std::string>() : "";
}

std::string ManifestObject::Namespace() const {
  const json* md = metadataOf(Object);
  if (!md) return "";
  auto it = md->find("namespace");
  return it != md->end() && it->is_string() ? it->get<std::string>() : "";
}

std::map<std::string, std::string> ManifestObject::Labels() const {
  return stringMap(Object, "labels");
}

std::map<std::string, std::string> ManifestObject::Annotations() const {
  return stringMap(Object, "annotations");
}

// Adding a pair again overwrites its flag, so the last call wins.
void Scheme::Add(std::string apiVersion, std::string kind, bool hasObjectMeta) {
  kinds_[{std::move(apiVersion), std::move(kind)}] = hasObjectMeta;
}

bool Scheme::Knows(const std::string& apiVersion, const std::string& kind) const {
  return kinds_.count({apiVersion, kind}) > 0;
}

// False both for an unknown pair and for a known one without object metadata. Knows tells the two
// apart, which is why DecodeObject asks that first.
bool Scheme::HasObjectMeta(const std::string& apiVersion, const std::string& kind) const {
  auto it = kinds_.find({apiVersion, kind});
  return it != kinds_.end() && it->second;
}

// Builds the table as the product of versions and kinds within each group. The rbac group, with
// two versions and four kinds, yields eight pairs and eight more for their lists. A kind served
// under only some versions therefore needs a group of its own, as DaemonSet does with
// apps/v1beta1.
Scheme Scheme::BuiltIn() {
  struct Group {
    std::vector<std::string> versions;
    std::vector<std::string> kinds;
  };
  const Group groups[] = {
      {{"v1"},
       {"Pod", "Service", "ConfigMap", "Secret", "Namespace", "ServiceAccount", "PersistentVolume",
        "PersistentVolumeClaim", "Endpoints", "Event", "LimitRange", "ResourceQuota",
        "ReplicationController", "Node", "PodTemplate", "Binding", "ComponentStatus"}},
      {{"apps/v1"}, {"Deployment", "StatefulSet", "DaemonSet", "ReplicaSet", "ControllerRevision"}},
      {{"apps/v1beta1"}, {"Deployment", "StatefulSet", "ControllerRevision"}},
      {{"apps/v1beta2"},
       {"Deployment", "StatefulSet", "DaemonSet", "ReplicaSet", "ControllerRevision"}},
      {{"batch/v1"}, {"Job", "CronJob"}},
      {{"batch/v1beta1"}, {"CronJob"}},
      {{"networking.k8s.io/v1"}, {"Ingress", "IngressClass", "NetworkPolicy"}},
      {{"networking.k8s.io/v1beta1"}, {"Ingress", "IngressClass"}},
      {{"policy/v1"}, {"PodDisruptionBudget", "Eviction"}},
      {{"policy/v1beta1"}, {"PodDisruptionBudget", "PodSecurityPolicy", "Eviction"}},
      {{"rbac.authorization.k8s.io/v1", "rbac.authorization.k8s.io/v1beta1"},
       {"Role", "RoleBinding", "ClusterRole", "ClusterRoleBinding"}},
      {{"autoscaling/v1", "autoscaling/v2", "autoscaling/v2beta1", "autoscaling/v2beta2"},
       {"HorizontalPodAutoscaler"}},
      {{"storage.k8s.io/v1"},
       {"StorageClass", "VolumeAttachment", "CSIDriver", "CSINode", "CSIStorageCapacity"}},
      {{"storage.k8s.io/v1beta1"},
       {"StorageClass", "VolumeAttachment", "CSIDriver", "CSINode", "CSIStorageCapacity"}},
      {{"scheduling.k8s.io/v1", "scheduling.k8s.io/v1beta1"}, {"PriorityClass"}},
      {{"coordination.k8s.io/v1", "coordination.k8s.io/v1beta1"}, {"Lease"}},
      {{"discovery.k8s.io/v1", "discovery.k8s.io/v1beta1"}, {"EndpointSlice"}},
      {{"admissionregistration.k8s.io/v1", "admissionregistration.k8s.io/v1beta1"},
       {"ValidatingWebhookConfiguration", "MutatingWebhookConfiguration"}},
      {{"certificates.k8s.io/v1", "certificates.k8s.io/v1beta1"}, {"CertificateSigningRequest"}},
      {{"node.k8s.io/v1", "node.k8s.io/v1beta1"}, {"RuntimeClass"}},
      {{"events.k8s.io/v1", "events.k8s.io/v1beta1"}, {"Event"}},
      {{"flowcontrol.apiserver.k8s.io/v1beta2", "flowcontrol.apiserver.k8s.io/v1beta3"},
       {"FlowSchema", "PriorityLevelConfiguration"}},
  };
  Scheme s;
  for (const auto& g : groups) {
    for (const auto& v : g.versions) {
      for (const auto& k : g.kinds) {
        s.Add(v, k);
        s.Add(v, k + "List", false);  // lists decode but have no object metadata
      }
    }
  }
  // The generic list is added by itself because it has no item kind from which the loop could form
  // its name.
  s.Add("v1", "List", false);
  return s;
}

// Parses one YAML document and returns it only when it is an object with a non-empty kind and
// apiVersion that the scheme knows and with well-typed metadata. Kinds without object metadata,
// such as lists, still pass here; GetManifestObjects refuses them.
core::Result<ManifestObject> DecodeObject(std::string_view document, const Scheme& scheme) {
  auto node = core::ReadYaml(document);
  if (!node) {
    const auto* where = core::as<core::YamlSyntax>(node.error());
    if (!where) return core::Fail(core::Error::Wrap("yaml", node.error()));
    if (where->line == 0) return core::Fail(core::Errorf("yaml: {}", where->message));
    return core::Fail(
        core::Errorf("yaml: line {}, column {}: {}", where->line, where->column, where->message));
  }
  json obj;
  // yaml-cpp reports errors by throwing, also while nodes are being read; they are turned into a
  // Result here so that no exception leaves the function.
  try {
    auto j = yamlToJson(*node);
    if (!j) return core::Fail(j.error());
    obj = std::move(*j);
  } catch (const YAML::Exception& e) {
    return core::Fail(core::Errorf("yaml: {}", e.msg));
  }
  auto shortText = [&] {
    // The replace handler matters: by default dump throws on invalid UTF-8, and an error message
    // must not fail while it is being built. The text is cut after 200 bytes to keep the message
    // short.
    std::string t = obj.dump(-1, ' ', false, json::error_handler_t::replace);
    return t.size() > 200 ? t.substr(0, 200) + "..." : t;
  };
  if (!obj.is_object()) {
    return core::Fail(core::Errorf("Object 'Kind' is missing in '{}'", shortText()));
  }
  auto kindIt = obj.find("kind");
  auto verIt = obj.find("apiVersion");
  if (kindIt == obj.end() || !kindIt->is_string() || kindIt->get<std::string>().empty()) {
    return core::Fail(core::Errorf("Object 'Kind' is missing in '{}'", shortText()));
  }
  if (verIt == obj.end() || !verIt->is_string() || verIt->get<std::string>().empty()) {
    return core::Fail(core::Errorf("Object 'apiVersion' is missing in '{}'", shortText()));
  }
  ManifestObject m;
  // Both fields are copied out before obj is moved below, since the iterators point into obj.
  m.ApiVersion = verIt->get<std::string>();
  m.Kind = kindIt->get<std::string>();
  if (!scheme.Knows(m.ApiVersion, m.Kind)) {
    return core::Fail(core::Errorf("no kind \"{}\" is registered for version \"{}\" in scheme",
                                   m.Kind, m.ApiVersion));
  }
  if (auto e = checkMetadata(obj)) return core::Fail(e);
  m.Object = std::move(obj);
  return m;
}

// The returned function shares ownership of one client, so it can be copied and outlive this call.
// A transport failure comes back as an error, but any HTTP status counts as an answer;
// GetManifestTemplate decides which statuses are good.
TemplateDownloader HttpTemplateDownloader(std::size_t maxBodyBytes) {
  // A client of its own: no API key, no extra headers and no timeout beyond the context's.
  http::ClientOptions options;
  options.maxBodyBytes = maxBodyBytes;
  auto client = std::make_shared<const http::Client>(std::move(options));
  return [client](const core::Context& ctx, const std::string& url) -> core::Result<HttpAnswer> {
    http::Request request;
    request.method = "GET";
    request.url = url;
    request.ctx = ctx;
    auto answer = client->Do(std::move(request));
    if (!answer) return core::Fail(answer.error());
    HttpAnswer a;
    a.Status = answer->statusCode;
    // HTTP/2 answers carry no reason phrase; the usual one is added.
    a.StatusText = answer->status;
    // A status text without a space has no reason phrase: "404" becomes "404 Not Found", and a
    // code without a known reason stays a bare number.
    if (a.StatusText.find(' ') == std::string::npos) {
      std::string_view reason = http::StatusText(answer->statusCode);
      a.StatusText = reason.empty() ? std::to_string(answer->statusCode)
                                    : fmt::format("{} {}", answer->statusCode, reason);
    }
    a.Body = std::move(answer->body);
    return a;
  };
}

namespace {

// The path with every link resolved, when it lies inside the local workload folder. Both are
// resolved before the comparison, so neither "..", nor a link inside the folder, leads out.
core::Result<std::filesystem::path> localWorkloadFile(const std::string& path,
                                                      const std::string& localWorkloadPath) {
  namespace fs = std::filesystem;
  // Without a configured folder there is nothing to compare against, so local files are refused
  // altogether.
  if (localWorkloadPath.empty()) {
    return core::Fail(core::Errorf(
        "{} is not in a local workload folder: local files are read only from there, and none "
        "is set",
        path));
  }
  std::error_code ec;
  // The folder itself may be reached through a link. Comparing a resolved file with an unresolved
  // root would put files that belong to it outside.
  const fs::path root = fs::canonical(localWorkloadPath, ec);
  if (ec) {
    return core::Fail(core::Errorf("local workload folder {}: {}", localWorkloadPath,
                                   core::ToLower(ec.message())));
  }
  auto outside = [&root](const fs::path& p) {
    // Compares whole path components: for the root /srv/w, the file /srv/w/a/m.yaml gives
    // "a/m.yaml" and is inside, while /srv/w2/m.yaml gives "../w2/m.yaml" and is outside, though
    // the two share a text prefix. The root itself gives "." and passes, which the directory check
    // in GetManifestTemplate then catches.
    const fs::path rel = p.lexically_relative(root);
    return rel.empty() || *rel.begin() == "..";
  };
  const fs::path real = fs::canonical(path, ec);
  if (ec) {
    // Whether a file outside exists is none of the caller's business either.
    std::error_code absEc;
    // canonical needs an existing path, so for one that cannot be resolved the check falls back to
    // its normalized text. Only a path inside the folder gets the real cause, such as a missing
    // file.
    if (outside(fs::absolute(path, absEc).lexically_normal()))
      return core::Fail(
          core::Errorf("{} is outside the local workload folder {}", path, root.string()));
    return core::Fail(core::Errorf("open {}: {}", path, core::ToLower(ec.message())));
  }
  if (outside(real)) {
    // When resolving changed nothing, the path itself names a place outside. Otherwise a link led
    // there, and the message below also names the target.
    if (real == fs::path(path).lexically_normal())
      return core::Fail(
          core::Errorf("{} is outside the local workload folder {}", path, root.string()));
    return core::Fail(core::Errorf("{} leads to {}, outside the local workload folder {}", path,
                                   real.string(), root.string()));
  }
  return real;
}

}  // namespace

core::Result<std::string> GetManifestTemplate(const core::Context& ctx, const Workload& workload,
                                              const std::string& localWorkloadPath,
                                              const TemplateDownloader& download) {
  auto files = workload.GetFiles();
  auto it = files.find("manifest");
  if (it == files.end()) return core::Fail(core::Error::New("missing manifest url"));
  // Refers into files, the local copy of the map, which has to stay alive until the function
  // returns.
  const std::string& url = it->second;
  if (core::StartsWith(url, "file://")) {
    const std::string path = url.substr(7);
    auto fail = [&](core::Error cause) {
      return core::Fail(core::Error::Wrap(fmt::format("reading file {}", path), cause));
    };
    auto real = localWorkloadFile(path, localWorkloadPath);
    if (!real) return fail(real.error());
    // A folder opens as a stream that reads nothing, which would pass for an empty template.
    std::error_code ec;
    if (std::filesystem::is_directory(*real, ec)) {
      return fail(core::Errorf("read {}: is a directory", path));
    }
    // Opens the resolved path, the one that was checked, and not the path as written.
    std::ifstream in(*real, std::ios::binary);
    std::stringstream buf;
    // An empty file sets the fail bit on buf, not on in, so it passes the check below and yields
    // an empty template.
    if (in) buf << in.rdbuf();
    if (!in || in.bad()) {
      int err = errno;
      return core::Fail(
          core::Error::Wrap(fmt::format("reading file {}", path),
                            core::Errorf("open {}: {}", path,
                                         err ? core::ToLower(std::strerror(err)) : "read failed")));
    }
    return buf.str();
  }
  if (!download) return core::Fail(core::Error::New("template downloader is required"));
  auto answer = download(ctx, url);
  if (!answer) return core::Fail(core::Error::Wrap("http get manifest template", answer.error()));
  // Only 2xx counts as success; the body of an error page would otherwise be rendered as a
  // manifest.
  if (answer->Status < 200 || answer->Status > 299) {
    return core::Fail(core::Errorf("http error status {} for url {}", answer->StatusText, url));
  }
  return std::move(answer->Body);
}

// Collects the template's values, renders the text and decodes it piece by piece. The null checks
// come first because the pointers and dpf are used without further tests. Rendered text with
// nothing but blanks gives an empty list, not an error.
core::Result<std::vector<ManifestObject>> GetManifestObjects(
    const Workload* workload, std::string_view templateText, const DataPathFunc& dpf,
    const Scheme* scheme, const logging::Logger& log, const tmpl::Limits& limits,
    const tmpl::ExecOptions& opts) {
  if (!workload) return core::Fail(core::Error::New("workload cannot be nil"));
  if (!dpf) return core::Fail(core::Error::New("dpf cannot be nil"));
  if (!scheme) return core::Fail(core::Error::New("schema cannot be nil"));
  // The workload's name serves twice: it selects the data path and names the template for the
  // parser.
  std::string name = workload->GetName();
  auto dataPath = dpf(name);
  if (!dataPath) return core::Fail(core::Error::Wrap("get workload data path", dataPath.error()));
  auto metadata = workload->GetMetadata();
  if (!metadata) return core::Fail(core::Error::Wrap("workload metadata", metadata.error()));
  auto lease = workload->GetWorkloadAccessLease();
  if (!lease) return core::Fail(core::Error::Wrap("workload access lease", lease.error()));
  // Templates read both as maps: a workload without them (a local one has no lease) gets empty
  // maps, so a field of them renders empty instead of failing the whole render.
  auto asMap = [](const json& v) { return v.is_null() ? json::object() : v; };
  json data = {{"Metadata", asMap(*metadata)},
               {"WorkloadAccessLease", asMap(*lease)},
               {"NodeOperator", {{"WorkloadDataPath", *dataPath}}}};
  // The access lease holds credentials: the logs get the values with the lease masked, and the
  // rendered text with every lease text replaced.
  std::vector<std::string> secrets;
  // Gathered from the lease before rendering, because afterwards its texts can be found in the
  // output only by searching for them.
  collectTexts(*lease, secrets);
  if (log.V(1).Enabled()) {
    // Masks a copy; data itself must keep the real lease for the rendering below.
    json shown = data;
    shown["WorkloadAccessLease"] = maskAll(*lease);
    log.V(1).Info("workload.config.before", "yml", templateText, "values", shown);
  }

  auto parsed = tmpl::Template::Parse(name, templateText, limits);
  if (!parsed) return core::Fail(core::Error::Wrap("parse yml template", parsed.error()));
  auto rendered = parsed->Execute(data, opts);
  if (!rendered) return core::Fail(core::Error::Wrap("execute template", rendered.error()));
  if (log.V(1).Enabled()) {
    std::string shown = *rendered;
    // Relies on the order from collectTexts, longest first. Only the copy for the log is changed;
    // the objects are decoded from the unmasked text.
    for (const auto& s : secrets) shown = core::ReplaceAll(std::move(shown), s, "[redacted]");
    log.V(1).Info("workload.config.after", "yml", shown);
  }

  std::vector<ManifestObject> objects;
  // A view into the rendered text, which therefore must not change or go away while the loop runs.
  std::string_view rest = *rendered;
  for (;;) {
    auto sep = rest.find("---");
    // On the last piece sep is npos and substr takes all that is left. For "a\n---\nb" the first
    // piece is "a\n", and the next round starts after the three dashes.
    std::string_view piece = rest.substr(0, sep);
    // Blank pieces are skipped, so a leading or trailing separator, or a section that the template
    // rendered to nothing, does no harm.
    if (!core::TrimSpace(piece).empty()) {
      auto obj = DecodeObject(piece, *scheme);
      if (!obj) return core::Fail(core::Error::Wrap("decode resource yml", obj.error()));
      // Refuses kinds that the scheme knows but that carry no object metadata, such as List or
      // PodList: their items have to be written as separate documents.
      if (!scheme->HasObjectMeta(obj->ApiVersion, obj->Kind)) {
        return core::Fail(core::Error::New("object is not client object"));
      }
      objects.push_back(std::move(*obj));
    }
    if (sep == std::string_view::npos) break;
    rest.remove_prefix(sep + 3);
  }
  return objects;
}

// Reads the ports from the annotation with the given key. A missing annotation means no ports and
// gives an empty list, while one that is present but cannot be parsed is an error, so a typing
// mistake does not pass for "no ports".
core::Result<std::vector<config::Port>> getPorts(const ManifestObject* resource,
                                                 const std::string& annotationKey) {
  if (!resource) return core::Fail(core::Error::New("nil resource"));
  auto annotations = resource->Annotations();
  auto it = annotations.find(annotationKey);
  if (it == annotations.end()) return std::vector<config::Port>{};
  auto ports = ParsePortAnnotation(it->second);
  if (!ports) return core::Fail(core::Error::Wrap("parse ping ports", ports.error()));
  return ports;
}

}  // namespace workload
