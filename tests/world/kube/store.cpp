/*
 * Holds Kubernetes-style objects in memory and answers reads and writes on them as an API server
 * would, with conflicts, field ownership, finalizers and cascading deletion. Creates, updates,
 * patches, applies and Mutate all end in commitLocked, which validates, restores server-owned
 * fields, fills defaults and stores; deletions run through deleteLocked, removeLocked and
 * collectGarbageLocked. The public operations take mu_ themselves, while a name ending in Locked
 * means the caller already holds it. Objects are filed by group-resource and then by a
 * "namespace/name" key, so the versions of one resource share a single stored copy. A finished
 * change goes through changedLocked, which counts it, writes state.json when persistence is on,
 * and wakes WaitChange.
 */
#include "store.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <set>
#include <sstream>

#include <fmt/format.h>

#include "patch.hpp"
#include "selector.hpp"
#include "yaml_json.hpp"

namespace kubeworld {
namespace fs = std::filesystem;

// ---- errors -------------------------------------------------------------------------------

Json ApiError::ToStatus() const {
  Json s = {{"kind", "Status"},     {"apiVersion", "v1"}, {"metadata", Json::object()},
            {"status", "Failure"},  {"message", message}, {"reason", reason},
            {"details", details},   {"code", code}};
  // BadRequest passes an empty details object, and its reply then carries no details key at all.
  if (details.empty()) s.erase("details");
  return s;
}

namespace {
// The kind entry normally holds the plural resource, such as "pods"; Invalid passes useKind to get
// "Pod" instead. The core group has an empty name and is left out.
Json detailsOf(const ResourceType& t, const std::string& name, bool useKind = false) {
  Json d = {{"name", name}, {"kind", useKind ? t.kind : t.resource}};
  if (!t.group.empty()) d["group"] = t.group;
  return d;
}
// Defaults the API server gives a pod's spec and its containers.
void defaultContainers(Json& list) {
  // Runs on client input before any schema check, so a list or an entry of the wrong shape is
  // passed over instead of rejected.
  if (!list.is_array()) return;
  for (auto& c : list) {
    if (!c.is_object()) continue;
    std::string image = c.value("image", "");
    // The last colon starts a tag only if no slash follows it. "registry:5000/app" ends in a port
    // and a path, so it counts as untagged and is pulled Always; "app:1.2" gets IfNotPresent. An
    // image pinned by digest, with '@', is not treated as latest whatever its tag.
    auto tagAt = image.rfind(':');
    bool latest = image.find('@') == std::string::npos &&
                  (tagAt == std::string::npos || image.find('/', tagAt) != std::string::npos ||
                   image.substr(tagAt + 1) == "latest");
    // Here and below only absent keys are filled, so a value the client chose survives and a
    // second pass over the same container changes nothing.
    if (!c.contains("imagePullPolicy")) c["imagePullPolicy"] = latest ? "Always" : "IfNotPresent";
    if (!c.contains("terminationMessagePath")) c["terminationMessagePath"] = "/dev/termination-log";
    if (!c.contains("terminationMessagePolicy")) c["terminationMessagePolicy"] = "File";
    if (!c.contains("resources")) c["resources"] = Json::object();
    if (c.contains("ports") && c["ports"].is_array())
      for (auto& p : c["ports"])
        if (p.is_object() && !p.contains("protocol")) p["protocol"] = "TCP";
  }
}

// Serves both bare pods and the pod template inside a deployment, which keeps their defaults the
// same.
void defaultPodSpec(Json& spec) {
  if (!spec.is_object()) return;
  const std::pair<const char*, Json> defaults[] = {
      {"restartPolicy", "Always"},
      {"terminationGracePeriodSeconds", 30},
      {"dnsPolicy", "ClusterFirst"},
      {"securityContext", Json::object()},
      {"schedulerName", "default-scheduler"},
      {"enableServiceLinks", true},
      {"preemptionPolicy", "PreemptLowerPriority"},
      {"priority", 0},
  };
  for (const auto& [k, v] : defaults)
    if (!spec.contains(k)) spec[k] = v;
  // The two account keys are kept equal. serviceAccountName wins when both are sent; with just
  // serviceAccount "ci" both become "ci", and with neither both become "default".
  std::string account = spec.value("serviceAccountName", spec.value("serviceAccount", "default"));
  spec["serviceAccountName"] = account;
  spec["serviceAccount"] = account;
  if (spec.contains("containers")) defaultContainers(spec["containers"]);
  if (spec.contains("initContainers")) defaultContainers(spec["initContainers"]);
}

// A deployment without a spec object is left as it came, unlike a service, for which
// defaultService creates the spec.
void defaultDeployment(Json& obj) {
  if (!obj.contains("spec") || !obj["spec"].is_object()) return;
  Json& spec = obj["spec"];
  if (!spec.contains("replicas")) spec["replicas"] = 1;
  if (!spec.contains("revisionHistoryLimit")) spec["revisionHistoryLimit"] = 10;
  if (!spec.contains("progressDeadlineSeconds")) spec["progressDeadlineSeconds"] = 600;
  if (!spec.contains("strategy")) spec["strategy"] = {{"type", "RollingUpdate"}};
  // The 25% limits belong to rolling updates, so a strategy of another type, such as Recreate,
  // gets no rollingUpdate block. The line above has already made sure that a strategy exists.
  if (spec["strategy"].is_object() && spec["strategy"].value("type", "") == "RollingUpdate" &&
      !spec["strategy"].contains("rollingUpdate"))
    spec["strategy"]["rollingUpdate"] = {{"maxUnavailable", "25%"}, {"maxSurge", "25%"}};
  if (spec.contains("template") && spec["template"].is_object() &&
      spec["template"].contains("spec"))
    defaultPodSpec(spec["template"]["spec"]);
}

void defaultService(Json& obj) {
  // Indexing creates a null spec when there is none, and the next line turns it into an object.
  // commitLocked relies on this when it later adds the cluster addresses to the spec.
  Json& spec = obj["spec"];
  if (!spec.is_object()) spec = Json::object();
  const std::pair<const char*, Json> defaults[] = {
      {"type", "ClusterIP"},
      {"sessionAffinity", "None"},
      {"ipFamilies", Json::array({"IPv4"})},
      {"ipFamilyPolicy", "SingleStack"},
      {"internalTrafficPolicy", "Cluster"},
  };
  for (const auto& [k, v] : defaults)
    if (!spec.contains(k)) spec[k] = v;
  if (spec.contains("ports") && spec["ports"].is_array())
    for (auto& p : spec["ports"]) {
      if (!p.is_object()) continue;
      if (!p.contains("protocol")) p["protocol"] = "TCP";
      // Traffic goes to the same number by default: port 80 alone yields targetPort 80. An entry
      // without a port has nothing to copy and stays without a targetPort.
      if (!p.contains("targetPort") && p.contains("port")) p["targetPort"] = p["port"];
    }
}

}  // namespace

// GroupResource, not the kind, names the type in the text. Delete looks for the 404 code set here.
ApiError ApiError::NotFound(const ResourceType& t, const std::string& name) {
  return {404, "NotFound", fmt::format("{} \"{}\" not found", t.GroupResource(), name),
          detailsOf(t, name)};
}
ApiError ApiError::AlreadyExists(const ResourceType& t, const std::string& name) {
  return {409, "AlreadyExists", fmt::format("{} \"{}\" already exists", t.GroupResource(), name),
          detailsOf(t, name)};
}
// The caller supplies the tail of the sentence; in this file that is the stale resourceVersion
// text. Field ownership conflicts build their own 409 in applyLocked, because they list several
// causes.
ApiError ApiError::Conflict(const ResourceType& t, const std::string& name,
                            const std::string& why) {
  return {409, "Conflict",
          fmt::format("Operation cannot be fulfilled on {} \"{}\": {}", t.GroupResource(), name,
                      why),
          detailsOf(t, name)};
}
// The field path appears twice, in the readable message and as a structured cause, so a client can
// pick it out without parsing text. Details name the kind here, not the plural resource.
ApiError ApiError::Invalid(const ResourceType& t, const std::string& name,
                           const std::string& field, const std::string& detail) {
  Json d = detailsOf(t, name, true);
  d["causes"] = Json::array({{{"reason", "FieldValueInvalid"},
                              {"message", detail},
                              {"field", field}}});
  return {422, "Invalid",
          fmt::format("{} \"{}\" is invalid: {}: {}", t.kind, name, field, detail), d};
}
ApiError ApiError::BadRequest(const std::string& message) {
  return {400, "BadRequest", message, Json::object()};
}

// ---- time ---------------------------------------------------------------------------------

std::int64_t Store::NowNanos() {
  // Uses the system clock, not a steady one, because AppendLog stamps lines with this value and
  // Rfc3339Nano later prints it as a calendar time.
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Splits the count into whole seconds and a nine-digit remainder: 1500000000 becomes
// "1970-01-01T00:00:01.500000000Z". The zero padding matters, as 5 nanoseconds must print as
// ".000000005".
std::string Store::Rfc3339Nano(std::int64_t unixNanos) {
  std::time_t secs = static_cast<std::time_t>(unixNanos / 1000000000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  return fmt::format("{}.{:09d}Z", buf, unixNanos % 1000000000);
}

// Whole seconds only, the form used for creationTimestamp, deletionTimestamp and managed field
// times.
std::string Store::NowRfc3339() {
  std::time_t secs = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

std::optional<std::int64_t> Store::ParseRfc3339(const std::string& text) {
  // Group 8 is the fraction without its dot and group 9 the zone. Text that does not match in
  // full, for instance a date without a time or a time without a zone, gives nullopt.
  static const std::regex re(
      R"(^(\d{4})-(\d{2})-(\d{2})[Tt](\d{2}):(\d{2}):(\d{2})(\.(\d{1,9}))?([Zz]|[+-]\d{2}:\d{2})$)");
  std::smatch m;
  if (!std::regex_match(text, m, re)) return std::nullopt;
  std::tm tm{};
  tm.tm_year = std::stoi(m[1]) - 1900;
  tm.tm_mon = std::stoi(m[2]) - 1;
  tm.tm_mday = std::stoi(m[3]);
  tm.tm_hour = std::stoi(m[4]);
  tm.tm_min = std::stoi(m[5]);
  tm.tm_sec = std::stoi(m[6]);
  // timegm reads the fields as UTC, so the time zone of the host plays no part; the offset written
  // in the text is taken off further down.
  std::int64_t secs = timegm(&tm);
  std::int64_t nanos = 0;
  if (m[8].matched) {
    std::string f = m[8].str();
    // Pads the fraction on the right to nanoseconds: ".5" holds "5", which becomes "500000000".
    // Converting it unpadded would give 5 nanoseconds.
    f.resize(9, '0');
    nanos = std::stoll(f);
  }
  std::string zone = m[9].str();
  if (zone != "Z" && zone != "z") {
    // An offset ahead of UTC is subtracted and one behind is added. "12:00:00+02:00" has an offset
    // of 7200 seconds and ends up as 10:00:00 UTC.
    int off = std::stoi(zone.substr(1, 2)) * 3600 + std::stoi(zone.substr(4, 2)) * 60;
    secs -= zone[0] == '+' ? off : -off;
  }
  return secs * 1000000000 + nanos;
}

// ---- types --------------------------------------------------------------------------------

namespace {

// Derives the singular by lower-casing the kind, so "ConfigMap" gives "configmap". The builtin
// flag keeps its default here; registerCrdLocked is what clears it for custom types.
ResourceType rt(std::string group, std::string version, std::string resource, std::string kind,
                bool namespaced, std::vector<std::string> shortNames = {}, bool status = false,
                std::vector<std::string> subs = {}) {
  ResourceType t;
  t.group = std::move(group);
  t.version = std::move(version);
  t.resource = std::move(resource);
  t.kind = std::move(kind);
  t.singular = t.kind;
  std::transform(t.singular.begin(), t.singular.end(), t.singular.begin(), ::tolower);
  t.namespaced = namespaced;
  t.shortNames = std::move(shortNames);
  t.statusSubresource = status;
  t.subresources = std::move(subs);
  return t;
}

// The constructor copies this table into builtin_ once. The core namespaces and pods entries and
// the two metrics entries must stay in it, because other methods look them up and dereference the
// result without a check.
std::vector<ResourceType> builtinTypes() {
  std::vector<ResourceType> v = {
      rt("", "v1", "namespaces", "Namespace", false, {"ns"}, true, {"finalize"}),
      rt("", "v1", "pods", "Pod", true, {"po"}, true, {"log"}),
      rt("", "v1", "services", "Service", true, {"svc"}, true, {"proxy"}),
      rt("", "v1", "configmaps", "ConfigMap", true, {"cm"}),
      rt("", "v1", "secrets", "Secret", true),
      rt("", "v1", "serviceaccounts", "ServiceAccount", true, {"sa"}),
      rt("", "v1", "nodes", "Node", false, {"no"}, true, {"proxy"}),
      rt("", "v1", "events", "Event", true, {"ev"}),
      rt("", "v1", "endpoints", "Endpoints", true, {"ep"}),
      rt("", "v1", "persistentvolumeclaims", "PersistentVolumeClaim", true, {"pvc"}, true),
      rt("", "v1", "persistentvolumes", "PersistentVolume", false, {"pv"}, true),
      rt("apps", "v1", "deployments", "Deployment", true, {"deploy"}, true, {"scale"}),
      rt("apps", "v1", "replicasets", "ReplicaSet", true, {"rs"}, true),
      rt("apps", "v1", "statefulsets", "StatefulSet", true, {"sts"}, true),
      rt("apps", "v1", "daemonsets", "DaemonSet", true, {"ds"}, true),
      rt("batch", "v1", "jobs", "Job", true, {}, true),
      rt("batch", "v1", "cronjobs", "CronJob", true, {"cj"}, true),
      rt("rbac.authorization.k8s.io", "v1", "roles", "Role", true),
      rt("rbac.authorization.k8s.io", "v1", "rolebindings", "RoleBinding", true),
      rt("rbac.authorization.k8s.io", "v1", "clusterroles", "ClusterRole", false),
      rt("rbac.authorization.k8s.io", "v1", "clusterrolebindings", "ClusterRoleBinding", false),
      rt("apiextensions.k8s.io", "v1", "customresourcedefinitions", "CustomResourceDefinition",
         false, {"crd", "crds"}, true),
      rt("coordination.k8s.io", "v1", "leases", "Lease", true),
      rt("networking.k8s.io", "v1", "networkpolicies", "NetworkPolicy", true, {"netpol"}),
      rt("networking.k8s.io", "v1", "ingresses", "Ingress", true, {"ing"}, true),
      rt("policy", "v1", "poddisruptionbudgets", "PodDisruptionBudget", true, {"pdb"}, true),
      rt("scheduling.k8s.io", "v1", "priorityclasses", "PriorityClass", false, {"pc"}),
      rt("storage.k8s.io", "v1", "storageclasses", "StorageClass", false, {"sc"}),
  };
  // The metrics types reuse the resource names pods and nodes under another group. Their values
  // live in metrics_ and not in objects_, and the metrics flag makes FindKind, namespace deletion
  // and garbage collection pass over them.
  auto pm = rt("metrics.k8s.io", "v1beta1", "pods", "PodMetrics", true);
  pm.singular = "";
  pm.metrics = true;
  auto nm = rt("metrics.k8s.io", "v1beta1", "nodes", "NodeMetrics", false);
  nm.singular = "";
  nm.metrics = true;
  v.push_back(pm);
  v.push_back(nm);
  v[0].categories = {};
  // Matches on the resource name alone, so the metrics flag is needed to keep PodMetrics out of
  // the "all" category that Pod belongs to.
  for (auto& t : v)
    if (t.resource == "pods" || t.resource == "services" || t.resource == "deployments" ||
        t.resource == "replicasets" || t.resource == "statefulsets" ||
        t.resource == "daemonsets" || t.resource == "jobs" || t.resource == "cronjobs")
      if (!t.metrics) t.categories = {"all"};
  return v;
}

// Dot-separated parts, each starting and ending with a letter or digit: "a.b-c" passes, "a..b" and
// "-a" do not. The length test comes first, so overlong names never reach the regex.
bool validSubdomain(const std::string& n) {
  static const std::regex re(R"(^[a-z0-9]([-a-z0-9]*[a-z0-9])?(\.[a-z0-9]([-a-z0-9]*[a-z0-9])?)*$)");
  return !n.empty() && n.size() <= 253 && std::regex_match(n, re);
}
// Stricter than validSubdomain: no dots and at most 63 characters. commitLocked applies it to
// namespace names.
bool validLabel(const std::string& n) {
  static const std::regex re(R"(^[a-z0-9]([-a-z0-9]*[a-z0-9])?$)");
  return !n.empty() && n.size() <= 63 && std::regex_match(n, re);
}

std::string newUid() {
  static std::mutex m;
  static std::mt19937_64 rng{std::random_device{}()};
  // The generator is shared by every Store in the process, so it needs its own lock; mu_ guards
  // just one store.
  std::lock_guard lk(m);
  // Builds a version 4 UUID from two random words. The third group starts with a literal 4, and
  // the fourth has its top two bits forced to 10: 0xffff is masked to 0x3fff and becomes 0xbfff,
  // so that group starts with 8, 9, a or b.
  std::uint64_t a = rng(), b = rng();
  return fmt::format("{:08x}-{:04x}-4{:03x}-{:04x}-{:012x}", a >> 32, (a >> 16) & 0xffff,
                     a & 0xfff, ((b >> 48) & 0x3fff) | 0x8000, b & 0xffffffffffffULL);
}

// Create calls this before it takes mu_, and the function guards its own generator. The modulus 27
// is the length of the alphabet and has to change along with it.
std::string randomSuffix(std::size_t n) {
  static std::mutex m;
  static std::mt19937 rng{std::random_device{}()};
  static const char* alphabet = "bcdfghjklmnpqrstvwxz2456789";
  std::lock_guard lk(m);
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += alphabet[rng() % 27];
  return s;
}

// Labels whose value is not a string are dropped, so the selector code receives plain text pairs.
std::map<std::string, std::string> labelsOf(const Json& obj) {
  std::map<std::string, std::string> out;
  if (obj.contains("metadata") && obj["metadata"].contains("labels") &&
      obj["metadata"]["labels"].is_object())
    for (auto it = obj["metadata"]["labels"].begin(); it != obj["metadata"]["labels"].end(); ++it)
      if (it.value().is_string()) out[it.key()] = it.value().get<std::string>();
  return out;
}

// Field selectors: a=b, a==b, a!=b joined by commas, on the fields the real server indexes.
std::optional<std::string> fieldValue(const Json& obj, const std::string& field) {
  if (field == "metadata.name") return str(obj, "metadata", "name");
  if (field == "metadata.namespace") return str(obj, "metadata", "namespace");
  if (field == "status.phase") return str(obj, "status", "phase");
  if (field == "spec.nodeName") return str(obj, "spec", "nodeName");
  // nullopt means the field cannot be selected on at all, whereas a known field that the object
  // lacks comes back as an empty string. List depends on this difference to reject unknown fields.
  return std::nullopt;
}

// What remains is the part whose change raises the generation; edits to metadata or status alone
// do not count.
Json objectWithoutMeta(const Json& o) {
  Json c = o;
  c.erase("metadata");
  c.erase("status");
  return c;
}

// Fields a write may not change.
void keepIdentity(Json& obj, const Json& old) {
  // Works in both directions: a field the stored object has is copied back, and one it lacks is
  // erased. A client therefore cannot set a deletionTimestamp itself or clear one that is already
  // there.
  for (const char* k : {"uid", "creationTimestamp", "namespace", "name", "deletionTimestamp",
                        "deletionGracePeriodSeconds", "generation"}) {
    if (old["metadata"].contains(k))
      obj["metadata"][k] = old["metadata"][k];
    else
      obj["metadata"].erase(k);
  }
}

// "/spec/config/nodeId" as ".spec.config.nodeId", the way conflicts name fields.
std::string dotted(const std::string& pointer) {
  std::string d = pointer;
  std::replace(d.begin(), d.end(), '/', '.');
  return d;
}

// A missing or malformed managedFields reads as an empty list, so callers can loop over the result
// without checking it.
Json managersOf(const Json& obj) {
  if (obj.contains("metadata") && obj["metadata"].contains("managedFields") &&
      obj["metadata"]["managedFields"].is_array())
    return obj["metadata"]["managedFields"];
  return Json::array();
}

}  // namespace

// ---- store --------------------------------------------------------------------------------

Store::Store(std::string dataDir, bool persist)
    : dataDir_(std::move(dataDir)), persist_(persist), builtin_(builtinTypes()) {
  // The order below is fixed. Types are rebuilt from the loaded definitions, and bootstrapping
  // comes last so that it sees restored namespaces and continues from the restored
  // resourceVersion.
  std::lock_guard lk(mu_);
  if (persist_) {
    // The directory has to exist before the first save, which bootstrapLocked may already trigger
    // through commitLocked.
    fs::create_directories(dataDir_);
    ::chmod(dataDir_.c_str(), 0700);
  }
  load();
  rebuildTypesLocked();
  bootstrapLocked();
}

void Store::bootstrapLocked() {
  auto ns = *findTypeLocked("", "v1", "namespaces");
  for (const char* n : {"default", "kube-system", "kube-public", "kube-node-lease"}) {
    // After a restart with saved state the namespaces are usually present, and skipping them keeps
    // their uid, labels and creation time.
    if (findLocked(ns, key(ns, "", n))) continue;
    Json o = {{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", n}}}};
    WriteOptions w;
    // With a manager name set, commitLocked records who owns the fields of these namespaces, as it
    // does for client writes.
    w.fieldManager = "k3s";
    (void)commitLocked(ns, nullptr, o, w, "Update");
  }
}

// A namespaced object gets "dev/web" and a cluster-scoped one "/web". The leading slash is how
// removeLocked tells that an object lies in no namespace; ns is ignored for cluster-scoped types.
std::string Store::key(const ResourceType& t, const std::string& ns,
                       const std::string& name) const {
  return (t.namespaced ? ns : std::string()) + "/" + name;
}

// Returns a pointer to the stored object itself, usable only while mu_ is held and the entry is in
// place. The version plays no part in the lookup, so every version of a resource finds the same
// object.
const Json* Store::findLocked(const ResourceType& t, const std::string& k) const {
  auto g = objects_.find(t.GroupResource());
  if (g == objects_.end()) return nullptr;
  auto it = g->second.find(k);
  return it == g->second.end() ? nullptr : &it->second;
}

void Store::rebuildTypesLocked() {
  // Starts from nothing each time, so the types of a removed or changed definition disappear
  // without being tracked. Call it after objects_ has been updated, since that is where it reads
  // the definitions.
  custom_.clear();
  auto g = objects_.find("customresourcedefinitions.apiextensions.k8s.io");
  if (g == objects_.end()) return;
  for (const auto& [k, crd] : g->second) registerCrdLocked(crd);
}

void Store::registerCrdLocked(const Json& crd) {
  // value returns a copy, and the const reference keeps that temporary alive to the end of the
  // function.
  const Json& spec = crd.value("spec", Json::object());
  const Json& names = spec.value("names", Json::object());
  bool hasStatus = false;
  for (const auto& v : spec.value("versions", Json::array())) {
    // Each served version becomes its own type, so a definition with v1 and v1beta1 adds two
    // entries with the same group and resource. A version without a served key counts as served.
    if (!v.value("served", true)) continue;
    ResourceType t;
    t.group = spec.value("group", "");
    t.version = v.value("name", "");
    t.resource = names.value("plural", "");
    t.kind = names.value("kind", "");
    t.singular = names.value("singular", "");
    if (t.singular.empty()) {
      t.singular = t.kind;
      std::transform(t.singular.begin(), t.singular.end(), t.singular.begin(), ::tolower);
    }
    // Namespaced is the fallback: only the exact scope "Cluster" makes the type cluster-scoped.
    t.namespaced = spec.value("scope", "Namespaced") != "Cluster";
    for (const auto& s : names.value("shortNames", Json::array()))
      if (s.is_string()) t.shortNames.push_back(s);
    for (const auto& s : names.value("categories", Json::array()))
      if (s.is_string()) t.categories.push_back(s);
    // Read per version, so one version can have a status subresource while another of the same
    // resource does not.
    hasStatus = v.contains("subresources") && v["subresources"].contains("status");
    t.statusSubresource = hasStatus;
    // This flag makes Patch refuse strategic merges for the type, and it is also handed to
    // ApplyMerge.
    t.builtin = false;
    custom_.push_back(t);
  }
}

void Store::unregisterCrdLocked(const Json&) { rebuildTypesLocked(); }

// Returns a copy, which stays usable after a rebuild has emptied and refilled custom_. Built-in
// types are searched first and win over a custom one with the same group, version and resource.
std::optional<ResourceType> Store::findTypeLocked(const std::string& group,
                                                  const std::string& version,
                                                  const std::string& resource) const {
  for (const auto* list : {&builtin_, &custom_})
    for (const auto& t : *list)
      if (t.group == group && t.version == version && t.resource == resource) return t;
  return std::nullopt;
}

std::optional<ResourceType> Store::FindType(const std::string& group, const std::string& version,
                                            const std::string& resource) const {
  std::lock_guard lk(mu_);
  return findTypeLocked(group, version, resource);
}

std::optional<ResourceType> Store::FindKind(const std::string& apiVersion,
                                            const std::string& kind) const {
  std::lock_guard lk(mu_);
  // Metrics kinds are skipped, so looking up PodMetrics by apiVersion and kind finds nothing even
  // though FindType knows the resource.
  for (const auto* list : {&builtin_, &custom_})
    for (const auto& t : *list)
      if (t.ApiVersion() == apiVersion && t.kind == kind && !t.metrics) return t;
  return std::nullopt;
}

std::vector<ResourceType> Store::Types() const {
  std::lock_guard lk(mu_);
  std::vector<ResourceType> all = builtin_;
  all.insert(all.end(), custom_.begin(), custom_.end());
  return all;
}

ApiResult<Json> Store::Get(const ResourceType& t, const std::string& ns,
                           const std::string& name) const {
  std::lock_guard lk(mu_);
  const Json* o = findLocked(t, key(t, ns, name));
  if (!o) return std::unexpected(ApiError::NotFound(t, name));
  Json out = *o;
  // The object may have been stored through another version of the resource, so the copy is
  // labelled with the version asked for; the stored one is untouched.
  out["apiVersion"] = t.ApiVersion();
  return out;
}

ApiResult<Json> Store::List(const ResourceType& t, const std::string& ns,
                            const std::string& labelSelector,
                            const std::string& fieldSelector) const {
  // Both selectors are parsed before the lock is taken, so a malformed one costs a 400 and no
  // scan. For a namespaced type an empty ns lists across all namespaces.
  std::string err;
  auto sel = LabelSelector::Parse(labelSelector, err);
  if (!sel) return std::unexpected(ApiError::BadRequest(err));
  struct FieldReq {
    std::string field, value;
    bool negate;
  };
  std::vector<FieldReq> fields;
  for (std::string part : [&] {
         std::vector<std::string> parts;
         std::stringstream ss(fieldSelector);
         std::string p;
         while (std::getline(ss, p, ',')) parts.push_back(p);
         return parts;
       }()) {
    if (part.empty()) continue;
    FieldReq r;
    // The two-character operators have to be tried before the single '='. Splitting "a!=b" at the
    // first '=' would give the field "a!", and "a==b" would give the value "=b".
    auto pos = part.find("!=");
    if (pos != std::string::npos) {
      r = {part.substr(0, pos), part.substr(pos + 2), true};
    } else if ((pos = part.find("==")) != std::string::npos) {
      r = {part.substr(0, pos), part.substr(pos + 2), false};
    } else if ((pos = part.find('=')) != std::string::npos) {
      r = {part.substr(0, pos), part.substr(pos + 1), false};
    } else {
      return std::unexpected(ApiError::BadRequest("invalid selector: '" + fieldSelector +
                                                  "'; can't understand '" + part + "'"));
    }
    // Probing with an empty object shows whether the field name is supported at all. It also
    // guarantees that the dereference in the matching loop below has a value.
    if (!fieldValue(Json::object(), r.field))
      return std::unexpected(ApiError::BadRequest(
          fmt::format("field label not supported: {}", r.field)));
    fields.push_back(r);
  }
  std::lock_guard lk(mu_);
  Json items = Json::array();
  auto g = objects_.find(t.GroupResource());
  if (g != objects_.end()) {
    for (const auto& [k, o] : g->second) {
      if (t.namespaced && !ns.empty() && str(o, "metadata", "namespace") != ns) continue;
      if (!sel->Matches(labelsOf(o))) continue;
      bool ok = true;
      // An item fails when its equality result equals the negate flag. For "a=b", negate is false
      // and a differing value gives false == false, so it drops out; for "a!=b", negate is true
      // and an equal value gives true == true. Requirements are combined with and.
      for (const auto& f : fields)
        if ((*fieldValue(o, f.field) == f.value) == f.negate) ok = false;
      if (!ok) continue;
      Json item = o;
      item["apiVersion"] = t.ApiVersion();
      items.push_back(std::move(item));
    }
  }
  // The list carries the counter of the whole store, not the highest version among its items.
  return Json{{"apiVersion", t.ApiVersion()},
              {"kind", t.ListKind()},
              {"metadata", {{"resourceVersion", std::to_string(resourceVersion_)}}},
              {"items", items}};
}

ApiResult<Json> Store::Create(const ResourceType& t, const std::string& ns, Json obj,
                              const WriteOptions& w) {
  if (!obj.is_object()) return std::unexpected(ApiError::BadRequest("body is not an object"));
  if (!obj.contains("metadata") || !obj["metadata"].is_object()) obj["metadata"] = Json::object();
  Json& md = obj["metadata"];
  if (t.namespaced) {
    // A body may leave its namespace out and take the one from the request, but it may not name a
    // different one. Objects of cluster-scoped types lose the field.
    std::string bodyNs = str(obj, "metadata", "namespace");
    if (!bodyNs.empty() && bodyNs != ns)
      return std::unexpected(ApiError::BadRequest(
          "the namespace of the provided object does not match the namespace sent on the "
          "request"));
    md["namespace"] = ns;
  } else {
    md.erase("namespace");
  }
  std::string name = str(obj, "metadata", "name");
  // An explicit name wins over generateName. With just "web-" the name becomes "web-" plus five
  // random characters, and it is written back so that the reply shows it.
  if (name.empty() && !str(obj, "metadata", "generateName").empty()) {
    name = str(obj, "metadata", "generateName") + randomSuffix(5);
    md["name"] = name;
  }
  std::lock_guard lk(mu_);
  if (name.empty())
    return std::unexpected(ApiError::Invalid(t, "", "metadata.name",
                                             "Required value: name or generateName is required"));
  // The check and the commit share one lock, so of two simultaneous creates with the same name one
  // gets AlreadyExists.
  if (findLocked(t, key(t, ns, name))) return std::unexpected(ApiError::AlreadyExists(t, name));
  return commitLocked(t, nullptr, std::move(obj), w, "Update");
}

ApiResult<Json> Store::Update(const ResourceType& t, const std::string& ns,
                              const std::string& name, Json obj, const WriteOptions& w) {
  if (!obj.is_object()) return std::unexpected(ApiError::BadRequest("body is not an object"));
  if (!obj.contains("metadata") || !obj["metadata"].is_object()) obj["metadata"] = Json::object();
  std::string bodyName = str(obj, "metadata", "name");
  if (!bodyName.empty() && bodyName != name)
    return std::unexpected(ApiError::BadRequest(fmt::format(
        "the name of the object ({}) does not match the name on the URL ({})", bodyName, name)));
  std::lock_guard lk(mu_);
  const Json* old = findLocked(t, key(t, ns, name));
  if (!old) return std::unexpected(ApiError::NotFound(t, name));
  // Optimistic locking at the client's choice: a body carrying "41" against a stored "42" gets a
  // 409, while a body without a resourceVersion overwrites whatever is there.
  std::string rv = str(obj, "metadata", "resourceVersion");
  if (!rv.empty() && rv != str(*old, "metadata", "resourceVersion"))
    return std::unexpected(ApiError::Conflict(
        t, name,
        "the object has been modified; please apply your changes to the latest version and try "
        "again"));
  // The old pointer leads into objects_, which is why lookup and commit happen under the same
  // lock.
  return commitLocked(t, old, std::move(obj), w, "Update");
}

ApiResult<Json> Store::Patch(const ResourceType& t, const std::string& ns,
                             const std::string& name, const std::string& contentType,
                             const std::string& body, const WriteOptions& w) {
  // Parameters are cut off before the comparison, so "application/merge-patch+json; charset=utf-8"
  // is still recognised.
  std::string ct = contentType.substr(0, contentType.find(';'));
  if (ct == "application/apply-patch+yaml") {
    std::vector<Json> docs;
    try {
      docs = YamlToJson(body);
    } catch (const std::exception& e) {
      return std::unexpected(ApiError::BadRequest(std::string("error decoding YAML: ") + e.what()));
    }
    // Apply addresses one object by URL, so a stream with several YAML documents, or with none, is
    // refused.
    if (docs.size() != 1 || !docs[0].is_object())
      return std::unexpected(ApiError::BadRequest("apply patch must hold exactly one object"));
    // Ownership is recorded under the manager's name, and without one applyLocked could not tell
    // its own earlier fields from those of others.
    if (w.fieldManager.empty())
      return std::unexpected(ApiError::BadRequest(
          "PATCH, fieldManager: Required value: is required for apply patch"));
    std::lock_guard lk(mu_);
    return applyLocked(t, ns, name, docs[0], w);
  }
  Json patch;
  try {
    patch = Json::parse(body);
  } catch (const std::exception& e) {
    return std::unexpected(ApiError::BadRequest(std::string("error decoding patch: ") + e.what()));
  }
  std::lock_guard lk(mu_);
  const Json* old = findLocked(t, key(t, ns, name));
  if (!old) return std::unexpected(ApiError::NotFound(t, name));
  Json merged;
  // The merge helpers work toward a separate result, so an exception in one of them becomes a 422
  // and leaves the stored object unchanged.
  try {
    if (ct == "application/json-patch+json") {
      merged = JsonPatch(*old, patch);
    } else if (ct == "application/merge-patch+json") {
      merged = MergePatch(*old, patch);
    } else if (ct == "application/strategic-merge-patch+json") {
      // Strategic merging is offered for built-in types alone; custom resources get a 415 that
      // names the accepted formats.
      if (!t.builtin)
        return std::unexpected(ApiError{415, "UnsupportedMediaType",
                                        "the body of the request was in an unknown format - "
                                        "accepted media types include: "
                                        "application/json-patch+json, "
                                        "application/merge-patch+json, "
                                        "application/apply-patch+yaml",
                                        Json::object()});
      merged = StrategicMerge(*old, patch);
    } else {
      return std::unexpected(ApiError{415, "UnsupportedMediaType",
                                      "unsupported patch type: " + contentType, Json::object()});
    }
  } catch (const std::exception& e) {
    return std::unexpected(ApiError{422, "Invalid", e.what(), Json::object()});
  }
  // The version is read from the patch, not from the merged result, so the check applies when the
  // client sent one. A JSON patch is an array, for which str gives an empty string, and so it
  // skips the comparison.
  std::string rv = str(patch, "metadata", "resourceVersion");
  if (patch.is_object() && !rv.empty() && rv != str(*old, "metadata", "resourceVersion"))
    return std::unexpected(ApiError::Conflict(
        t, name,
        "the object has been modified; please apply your changes to the latest version and try "
        "again"));
  // A merge may have changed or dropped the version; the stored one is put back so that a dry run
  // returns the object with its current version.
  if (merged.is_object() && merged.contains("metadata"))
    merged["metadata"]["resourceVersion"] = str(*old, "metadata", "resourceVersion");
  return commitLocked(t, old, std::move(merged), w, "Update");
}

ApiResult<Json> Store::applyLocked(const ResourceType& t, const std::string& ns,
                                   const std::string& name, const Json& applied,
                                   const WriteOptions& w) {
  // Unlike a plain update, apply insists that apiVersion, kind and name are present in the body
  // and match. Only the namespace may be left out.
  if (str(applied, "apiVersion") != t.ApiVersion() || str(applied, "kind") != t.kind)
    return std::unexpected(ApiError::BadRequest(fmt::format(
        "the API version in the data ({}) does not match the expected API version ({}) or the "
        "kind ({}) does not match {}",
        str(applied, "apiVersion"), t.ApiVersion(), str(applied, "kind"), t.kind)));
  std::string bodyName = str(applied, "metadata", "name");
  if (bodyName != name)
    return std::unexpected(ApiError::BadRequest(fmt::format(
        "the name of the object ({}) does not match the name on the URL ({})", bodyName, name)));
  std::string bodyNs = str(applied, "metadata", "namespace");
  if (t.namespaced && !bodyNs.empty() && bodyNs != ns)
    return std::unexpected(ApiError::BadRequest(
        "the namespace of the provided object does not match the namespace sent on the request"));
  // Holds JSON pointers such as "/spec/replicas". The set is used three times below: to find
  // conflicts, to find the fields this manager has given up, and as the new ownership entry.
  FieldSet mine = LeafFields(applied);
  if (w.statusOnly) {
    // Through the status subresource only the top-level keys of status are claimed, for example
    // "/status/conditions" as one field, and whatever else the body holds is not.
    mine.clear();
    if (applied.contains("status")) {
      FieldSet s;
      Json only = {{"status", applied["status"]}};
      // Status fields are owned like any other when applied through /status.
      for (auto it = applied["status"].begin(); applied["status"].is_object() &&
                                                 it != applied["status"].end();
           ++it)
        s.insert("/status/" + PointerEscape(it.key()));
      mine = s;
    }
  }
  const Json* old = findLocked(t, key(t, ns, name));
  // Applying to a missing object creates it. There can be no conflict yet, and commitLocked
  // records the ownership because the manager name is still set.
  if (!old) {
    Json obj = applied;
    obj["metadata"]["namespace"] = ns;
    if (!t.namespaced) obj["metadata"].erase("namespace");
    auto created = commitLocked(t, nullptr, obj, w, "Apply");
    return created;
  }
  // Conflicts: a field this manager sets to a new value while another manager owns it.
  Json managers = managersOf(*old);
  std::vector<std::string> conflicts;
  Json newManagers = Json::array();
  FieldSet previouslyMine;
  // Sorts the existing entries: this manager's own Apply entry is taken out and written anew at
  // the end, and the others are kept, less any fields taken from them by force.
  for (const auto& m : managers) {
    FieldSet owned = FieldsFromV1(m.value("fieldsV1", Json::object()));
    // Name and operation both have to match. An entry by the same manager from a plain Update
    // counts as another owner here and can conflict.
    bool same = m.value("manager", "") == w.fieldManager && m.value("operation", "") == "Apply";
    if (same) {
      previouslyMine = owned;
      continue;
    }
    for (const auto& f : mine) {
      if (!owned.count(f)) continue;
      Json::json_pointer p(f);
      // Setting a field to the value it already has is no conflict; both managers then own it.
      bool differs = !old->contains(p) || (*old)[p] != applied[p];
      if (!differs) continue;
      // With force the field leaves the other manager's set and passes to the applier, whose own
      // entry already includes it. Without force the conflict is noted and the loop goes on, so
      // the reply can list them together.
      if (w.force)
        owned.erase(f);
      else
        conflicts.push_back(fmt::format("conflict with \"{}\"{}: {}", m.value("manager", ""),
                                        m.value("operation", "") == "Update" ? " using " +
                                            m.value("apiVersion", std::string()) : "",
                                        dotted(f)));
    }
    Json kept = m;
    kept["fieldsV1"] = FieldsV1(owned);
    // A manager left without fields loses its entry.
    if (!owned.empty()) newManagers.push_back(kept);
  }
  // Nothing has been stored so far, so returning here leaves the object and its ownership as they
  // were.
  if (!conflicts.empty()) {
    std::string msg = fmt::format("Apply failed with {} conflict{}: ", conflicts.size(),
                                  conflicts.size() == 1 ? "" : "s");
    for (std::size_t i = 0; i < conflicts.size(); ++i) msg += (i ? "\n" : "") + conflicts[i];
    Json d = detailsOf(t, name);
    Json causes = Json::array();
    for (const auto& c : conflicts) causes.push_back({{"reason", "FieldManagerConflict"}, {"message", c}});
    d["causes"] = causes;
    return std::unexpected(ApiError{409, "Conflict", msg, d});
  }
  // For a status apply just the status part is merged, so a spec sent along in the body has no
  // effect.
  Json merged = ApplyMerge(*old, w.statusOnly ? Json{{"status", applied.value("status", Json::object())}}
                                              : applied,
                           t.builtin);
  // Fields this manager set before and no longer sets go, unless someone else owns them too.
  FieldSet othersOwn;
  for (const auto& m : newManagers)
    for (const auto& f : FieldsFromV1(m.value("fieldsV1", Json::object()))) othersOwn.insert(f);
  // This is how leaving a field out deletes it: if the manager applied "/spec/replicas" last time,
  // omits it now and nobody else owns it, the field is removed. A field with another owner stays.
  for (const auto& f : previouslyMine)
    if (!mine.count(f) && !othersOwn.count(f)) RemoveField(merged, f);
  newManagers.push_back({{"manager", w.fieldManager},
                         {"operation", "Apply"},
                         {"apiVersion", t.ApiVersion()},
                         {"time", NowRfc3339()},
                         {"fieldsType", "FieldsV1"},
                         {"fieldsV1", FieldsV1(mine)}});
  if (w.statusOnly) newManagers.back()["subresource"] = "status";
  // commitLocked keeps this list as it stands, because the cleared manager name further down makes
  // it skip its own bookkeeping.
  merged["metadata"]["managedFields"] = newManagers;
  merged["metadata"]["resourceVersion"] = str(*old, "metadata", "resourceVersion");
  WriteOptions keep = w;
  keep.fieldManager.clear();  // managed fields already settled above
  return commitLocked(t, old, std::move(merged), keep, "Apply");
}

// The one path that stores a new or changed object; a null old means creation. It takes obj by
// value and may edit it freely, but it must finish reading old before the store step, which
// overwrites or erases what old points to.
ApiResult<Json> Store::commitLocked(const ResourceType& t, const Json* old, Json obj,
                                    const WriteOptions& w, const std::string& operation) {
  if (!obj.is_object()) return std::unexpected(ApiError::BadRequest("object is not a map"));
  if (!obj.contains("metadata") || !obj["metadata"].is_object()) obj["metadata"] = Json::object();
  std::string name = str(obj, "metadata", "name");
  std::string ns = t.namespaced ? str(obj, "metadata", "namespace") : "";
  // On an update the stored name and namespace decide, so a body cannot rename or move an object.
  if (old) {
    name = str(*old, "metadata", "name");
    ns = t.namespaced ? str(*old, "metadata", "namespace") : "";
  }
  // A missing apiVersion or kind is accepted and filled in below; only a contradicting one is an
  // error.
  if (!str(obj, "apiVersion").empty() && str(obj, "apiVersion") != t.ApiVersion())
    return std::unexpected(ApiError::BadRequest(fmt::format(
        "the API version in the data ({}) does not match the expected API version ({})",
        str(obj, "apiVersion"), t.ApiVersion())));
  if (!str(obj, "kind").empty() && str(obj, "kind") != t.kind)
    return std::unexpected(ApiError::BadRequest(
        fmt::format("the kind in the data ({}) does not match the expected kind ({})",
                    str(obj, "kind"), t.kind)));
  obj["apiVersion"] = t.ApiVersion();
  obj["kind"] = t.kind;
  Json& md = obj["metadata"];
  // Validation.
  bool nameOk = t.resource == "namespaces" ? validLabel(name) : validSubdomain(name);
  // Names are checked at creation only, since keepIdentity restores the stored name on updates.
  if (!old && !nameOk)
    return std::unexpected(ApiError::Invalid(
        t, name, "metadata.name",
        fmt::format("Invalid value: \"{}\": a lowercase RFC 1123 {} must consist of lower case "
                    "alphanumeric characters, '-' or '.', and must start and end with an "
                    "alphanumeric character",
                    name, t.resource == "namespaces" ? "label" : "subdomain")));
  // Enforcing text values here lets ListMetrics read pod labels as strings without checking each
  // one.
  for (const char* f : {"labels", "annotations"}) {
    if (!md.contains(f)) continue;
    if (!md[f].is_object())
      return std::unexpected(ApiError::Invalid(t, name, std::string("metadata.") + f,
                                               "Invalid value: must be a map of texts"));
    for (auto it = md[f].begin(); it != md[f].end(); ++it)
      if (!it.value().is_string())
        return std::unexpected(ApiError::Invalid(
            t, name, std::string("metadata.") + f + "." + it.key(),
            "Invalid value: " + it.value().dump() + ": must be a text"));
  }
  // The deletion logic below calls empty() on this value and loops over it as a list.
  if (md.contains("finalizers") && !md["finalizers"].is_array())
    return std::unexpected(ApiError::Invalid(t, name, "metadata.finalizers", "Invalid value: must be a list"));
  // Applies to creation only. Updates inside a terminating namespace still go through, which is
  // needed so that finalizers can be taken off and the content can disappear.
  if (t.namespaced && !old) {
    auto nsType = *findTypeLocked("", "v1", "namespaces");
    const Json* nsObj = findLocked(nsType, "/" + ns);
    if (!nsObj) return std::unexpected(ApiError::NotFound(nsType, ns));
    if (nsObj->contains("metadata") && (*nsObj)["metadata"].contains("deletionTimestamp"))
      return std::unexpected(ApiError{
          403, "Forbidden",
          fmt::format("{} \"{}\" is forbidden: unable to create new content in namespace {} "
                      "because it is being terminated",
                      t.GroupResource(), name, ns),
          detailsOf(t, name)});
  }
  if (t.resource == "customresourcedefinitions") {
    const Json& spec = obj.value("spec", Json::object());
    // The name is fixed by the spec: plural "widgets" in group "example.com" has to be called
    // "widgets.example.com".
    std::string want = spec.value("names", Json::object()).value("plural", "") + "." +
                       spec.value("group", "");
    if (name != want)
      return std::unexpected(ApiError::Invalid(
          t, name, "metadata.name",
          fmt::format("Invalid value: \"{}\": must be spec.names.plural+\".\"+spec.group", name)));
  }
  if (old) {
    keepIdentity(obj, *old);
    if ((*old)["metadata"].contains("deletionTimestamp")) {
      // No new finalizers once deletion started.
      Json before = (*old)["metadata"].value("finalizers", Json::array());
      for (const auto& f : md.value("finalizers", Json::array()))
        if (std::find(before.begin(), before.end(), f) == before.end())
          return std::unexpected(ApiError{
              422, "Invalid",
              fmt::format("{} \"{}\" is invalid: metadata.finalizers: Forbidden: no new "
                          "finalizers can be added if the object is being deleted",
                          t.kind, name),
              detailsOf(t, name, true)});
    }
    // Splits the two halves of an object between two kinds of request. A status write takes just
    // the status from the body and everything else from the stored object; an ordinary write keeps
    // the stored status and ignores the one sent. Mutate sets internal and may change both at
    // once.
    if (t.statusSubresource && !w.internal) {
      if (w.statusOnly) {
        Json status = obj.value("status", Json());
        Json base = *old;
        // A status write whose body has no status, or a null one, removes the stored status.
        if (status.is_null())
          base.erase("status");
        else
          base["status"] = status;
        base["metadata"]["resourceVersion"] = md.value("resourceVersion", "");
        // applyLocked has already settled ownership in the incoming metadata, so the list has to
        // be carried over to the object that replaces it.
        if (md.contains("managedFields")) base["metadata"]["managedFields"] = md["managedFields"];
        obj = std::move(base);
      } else if (old->contains("status")) {
        obj["status"] = (*old)["status"];
      } else {
        obj.erase("status");
      }
    }
  } else {
    // These fields belong to the server, so whatever the client sent is overwritten or erased. The
    // resourceVersion follows at the store step, which means that a dry run of a creation returns
    // none.
    md["uid"] = newUid();
    md["creationTimestamp"] = NowRfc3339();
    md["generation"] = 1;
    md.erase("deletionTimestamp");
    md.erase("resourceVersion");
  }
  // The API server's defaults, filled before the change is judged, as the real one does. They
  // belong to no field manager.
  const Json requested = obj;
  // Defaults go into obj only; the copy taken above stays as the client sent it, and the ownership
  // step compares that copy with the old object.
  if (t.group.empty() && t.resource == "pods" && obj.contains("spec") && obj["spec"].is_object())
    defaultPodSpec(obj["spec"]);
  if (t.group == "apps" && t.resource == "deployments") defaultDeployment(obj);
  if (t.group.empty() && t.resource == "services") defaultService(obj);
  // The status branch may have replaced obj as a whole, after which md refers to a value that no
  // longer exists. Code from here on has to use meta.
  Json& meta = obj["metadata"];
  // Raising replicas on a deployment at generation 3 gives 4, while a new label or a status change
  // leaves it at 3.
  if (old && objectWithoutMeta(obj) != objectWithoutMeta(*old))
    meta["generation"] = (*old)["metadata"].value("generation", 1) + 1;
  // Managed fields of plain writes: the writer owns what it changed.
  if (!w.fieldManager.empty()) {
    // Starts from the stored list, not from the one in the body, so a client cannot rewrite
    // ownership by sending managedFields. An empty manager name skips the whole block.
    Json managers = old ? managersOf(*old) : Json::array();
    FieldSet now = LeafFields(requested), changed;
    if (t.statusSubresource && w.statusOnly) {
      // The status is placed under "spec" for the call and the prefix is then swapped:
      // "/spec/phase" loses its first 5 characters and becomes "/status/phase". Every leaf of the
      // status counts as written, with no comparison to the old value.
      for (const auto& f : LeafFields(Json{{"spec", obj.value("status", Json::object())}}))
        changed.insert("/status" + f.substr(5));
    } else {
      // For other writes a field counts as changed when it is new or has a different value. On
      // creation that covers every field sent.
      for (const auto& f : now) {
        Json::json_pointer p(f);
        if (!old || !old->contains(p) || (*old)[p] != requested[p]) changed.insert(f);
      }
    }
    Json out = Json::array();
    bool found = false;
    for (auto m : managers) {
      FieldSet owned = FieldsFromV1(m.value("fieldsV1", Json::object()));
      // One manager can hold separate entries for Apply and Update, so the operation is part of
      // the match.
      bool same = m.value("manager", "") == w.fieldManager && m.value("operation", "") == operation;
      for (auto it = owned.begin(); it != owned.end();) {
        // Fields that vanished are owned by nobody; changed ones move to the writer.
        bool gone = !obj.contains(Json::json_pointer(*it));
        // erase returns the next position, so the iterator advances by hand only when the field is
        // kept.
        if (gone || (!same && changed.count(*it)))
          it = owned.erase(it);
        else
          ++it;
      }
      if (same) {
        found = true;
        owned.insert(changed.begin(), changed.end());
        m["time"] = NowRfc3339();
      }
      m["fieldsV1"] = FieldsV1(owned);
      if (!owned.empty()) out.push_back(m);
    }
    // A plain update that changes nothing adds no entry. On Apply the manager claims the fields it
    // sent, while on Update it claims those it changed.
    if (!found && (!changed.empty() || operation == "Apply")) {
      FieldSet owned = operation == "Apply" ? now : changed;
      Json m = {{"manager", w.fieldManager},
                {"operation", operation},
                {"apiVersion", t.ApiVersion()},
                {"time", NowRfc3339()},
                {"fieldsType", "FieldsV1"},
                {"fieldsV1", FieldsV1(owned)}};
      if (w.statusOnly) m["subresource"] = "status";
      out.push_back(m);
    }
    meta["managedFields"] = out;
  }
  // Kind specific defaults.
  if (t.resource == "namespaces" && !t.group.size()) {
    // This finalizer lives in spec. The deletion code in this file looks at metadata.finalizers,
    // so it does not hold a namespace back.
    if (!obj.contains("spec")) obj["spec"] = {{"finalizers", Json::array({"kubernetes"})}};
    if (!obj.contains("status"))
      obj["status"] = {{"phase", meta.contains("deletionTimestamp") ? "Terminating" : "Active"}};
    // Set again on every write, so selecting namespaces by this label keeps working even after an
    // update that dropped or altered it.
    meta["labels"]["kubernetes.io/metadata.name"] = name;
  }
  if (t.resource == "services" && t.group.empty() && !old) {
    Json& spec = obj["spec"];
    // An address the client chose, including "None" for a headless service, is kept as it is.
    if (!spec.contains("clusterIP")) {
      std::uint64_t n = resourceVersion_ + 10;
      spec["clusterIP"] = fmt::format("10.43.{}.{}", (n / 250) % 250, 1 + n % 250);
    }
    spec["clusterIPs"] = Json::array({spec["clusterIP"]});
    if (!obj.contains("status")) obj["status"] = {{"loadBalancer", Json::object()}};
  }
  if (t.resource == "services" && t.group.empty() && old) {
    // The addresses are the server's: an update keeps them.
    const Json& before = (*old).value("spec", Json::object());
    for (const char* f : {"clusterIP", "clusterIPs"})
      if (before.contains(f) && !obj["spec"].contains(f)) obj["spec"][f] = before[f];
  }
  // A status sent along with the creation is kept; otherwise the pod starts as Pending.
  if (t.resource == "pods" && t.group.empty() && !old && !obj.contains("status"))
    obj["status"] = {{"phase", "Pending"}, {"qosClass", "BestEffort"}};
  if (t.resource == "customresourcedefinitions") {
    const Json& spec = obj.value("spec", Json::object());
    // The status is rebuilt on every write, replacing the stored one. The definition reports
    // Established at once, which fits the types being registered in this same call.
    Json stored = Json::array();
    for (const auto& v : spec.value("versions", Json::array()))
      if (v.value("storage", false)) stored.push_back(v.value("name", ""));
    obj["status"] = {
        {"acceptedNames", spec.value("names", Json::object())},
        {"storedVersions", stored},
        {"conditions",
         Json::array({{{"type", "NamesAccepted"}, {"status", "True"}, {"reason", "NoConflicts"},
                       {"lastTransitionTime", NowRfc3339()}},
                      {{"type", "Established"}, {"status", "True"},
                       {"reason", "InitialNamesAccepted"},
                       {"lastTransitionTime", NowRfc3339()}}})}};
  }
  // A dry run has passed the same checks and defaults as a real write, but it leaves before the
  // counter, the map and the waiters are touched.
  if (w.dryRun) return obj;
  // A marked object whose last finalizer went is removed now.
  std::string k = key(t, ns, name);
  // The second half of a deletion that deleteLocked began by marking the object. keepIdentity
  // carried the mark over, so an update that takes off the last finalizer ends here, and the
  // caller gets the object as it was last written.
  if (old && meta.contains("deletionTimestamp") &&
      (!meta.contains("finalizers") || meta["finalizers"].empty())) {
    Json gone = obj;
    removeLocked(t, k);
    collectGarbageLocked();
    changedLocked();
    return gone;
  }
  if (meta.contains("finalizers") && meta["finalizers"].empty()) meta.erase("finalizers");
  meta["resourceVersion"] = std::to_string(++resourceVersion_);
  // The custom types and the saved file are both derived from objects_, so the rebuild and
  // changedLocked have to come after this assignment.
  objects_[t.GroupResource()][k] = obj;
  if (t.resource == "customresourcedefinitions") rebuildTypesLocked();
  changedLocked();
  return obj;
}

ApiResult<Json> Store::Delete(const ResourceType& t, const std::string& ns,
                              const std::string& name, bool dryRun) {
  std::lock_guard lk(mu_);
  auto r = deleteLocked(t, key(t, ns, name), dryRun);
  if (!r && r.error().code == 404) return std::unexpected(ApiError::NotFound(t, name));
  return r;
}

// Has two outcomes. An object with finalizers, or a namespace, is marked and returned; anything
// else is removed at once and answered with a Success status. A dry run returns the object
// unchanged in both cases.
ApiResult<Json> Store::deleteLocked(const ResourceType& t, const std::string& k, bool dryRun) {
  const Json* cur = findLocked(t, k);
  if (!cur) return std::unexpected(ApiError::NotFound(t, k.substr(k.find('/') + 1)));
  // A copy, because cur stops being valid once the entry is erased, and the reply still needs the
  // name and uid.
  Json obj = *cur;
  Json& md = obj["metadata"];
  bool hasFinalizers = md.contains("finalizers") && !md["finalizers"].empty();
  bool isNamespace = t.resource == "namespaces" && t.group.empty();
  if (dryRun) return obj;
  if (hasFinalizers || isNamespace) {
    // Deleting an object that is already marked keeps the first timestamp and does not raise its
    // version.
    if (!md.contains("deletionTimestamp")) {
      md["deletionTimestamp"] = NowRfc3339();
      md["deletionGracePeriodSeconds"] = 0;
      if (isNamespace) obj["status"]["phase"] = "Terminating";
      md["resourceVersion"] = std::to_string(++resourceVersion_);
      // The mark has to be stored before the content is deleted, because removeLocked looks for it
      // on the stored namespace to decide whether the namespace goes with its last object.
      objects_[t.GroupResource()][k] = obj;
    }
    if (isNamespace) {
      // Everything in the namespace goes (or is marked when it has finalizers).
      std::string nsName = str(obj, "metadata", "name");
      for (const auto* list : {&builtin_, &custom_})
        for (const auto& other : *list) {
          if (!other.namespaced || other.metrics) continue;
          auto g = objects_.find(other.GroupResource());
          if (g == objects_.end()) continue;
          // Keys are collected first, since deleteLocked erases from the very map this loop walks
          // over.
          std::vector<std::string> keys;
          for (const auto& [ok, o] : g->second)
            if (str(o, "metadata", "namespace") == nsName) keys.push_back(ok);
          for (const auto& ok : keys) (void)deleteLocked(other, ok, false);
        }
      collectGarbageLocked();
    }
    changedLocked();
    // The namespace may have vanished with its last object in the meantime; the reply is then the
    // marked copy made earlier.
    const Json* now = findLocked(t, k);
    return now ? *now : obj;
  }
  removeLocked(t, k);
  // Runs after the removal, because owners are judged by the uids still stored.
  collectGarbageLocked();
  changedLocked();
  return Json{{"kind", "Status"},
              {"apiVersion", "v1"},
              {"metadata", Json::object()},
              {"status", "Success"},
              {"details",
               {{"name", str(obj, "metadata", "name")},
                {"kind", t.resource},
                {"uid", str(obj, "metadata", "uid")}}}};
}

ApiResult<Json> Store::DeleteCollection(const ResourceType& t, const std::string& ns,
                                        const std::string& labelSelector) {
  // List takes mu_ itself, so it has to finish before the lock below. An object that disappears in
  // between is ignored by the loop, and one created in between is not deleted. The reply is the
  // list as it was before deletion.
  auto list = List(t, ns, labelSelector, "");
  if (!list) return list;
  std::lock_guard lk(mu_);
  for (const auto& o : (*list)["items"])
    (void)deleteLocked(t, key(t, str(o, "metadata", "namespace"), str(o, "metadata", "name")),
                       false);
  return *list;
}

void Store::removeLocked(const ResourceType& t, const std::string& k) {
  auto g = objects_.find(t.GroupResource());
  if (g == objects_.end()) return;
  // The key is read again after this erase, so k must be the caller's own string and not a
  // reference to the key held in the map.
  g->second.erase(k);
  // Logs are filed under "dev/web" and metrics under "pods/dev/web". Clearing both keeps a later
  // pod of the same name from inheriting them.
  if (t.resource == "pods" && t.group.empty()) {
    logs_.erase(k);
    metrics_.erase("pods/" + k);
  }
  if (t.resource == "customresourcedefinitions") {
    rebuildTypesLocked();
  }
  if (t.resource != "namespaces" || !t.group.empty()) {
    // A terminating namespace goes with its last object.
    std::string ns = k.substr(0, k.find('/'));
    // Empty for a cluster-scoped key such as "/node1", whose removal cannot empty a namespace.
    if (!ns.empty()) {
      auto nsType = *findTypeLocked("", "v1", "namespaces");
      const Json* nsObj = findLocked(nsType, "/" + ns);
      if (nsObj && (*nsObj)["metadata"].contains("deletionTimestamp")) {
        // Looks through every type for a key that starts with this namespace. The namespace's own
        // key, "/dev", has nothing before the slash and so does not count as content.
        bool empty = true;
        for (const auto& [gr, objs] : objects_)
          for (const auto& [ok, o] : objs)
            if (ok.substr(0, ok.find('/')) == ns && ok[0] != '/') empty = false;
        if (empty) objects_["namespaces"].erase("/" + ns);
      }
    }
  }
}

void Store::collectGarbageLocked() {
  // Objects whose owners are all gone follow them (background propagation), bounded by the
  // number of objects.
  for (int round = 0; round < 16; ++round) {
    // Includes objects that are marked but still held by a finalizer, so dependents stay until
    // their owner has really gone.
    std::set<std::string> uids;
    for (const auto& [gr, objs] : objects_)
      for (const auto& [k, o] : objs) uids.insert(str(o, "metadata", "uid"));
    // Holds copies of the types, because a deletion can rebuild custom_ while this list is being
    // worked through.
    std::vector<std::pair<ResourceType, std::string>> doomed;
    for (const auto* list : {&builtin_, &custom_})
      for (const auto& t : *list) {
        auto g = objects_.find(t.GroupResource());
        if (g == objects_.end() || t.metrics) continue;
        for (const auto& [k, o] : g->second) {
          const Json& owners = o["metadata"].value("ownerReferences", Json::array());
          if (!owners.is_array() || owners.empty()) continue;
          // Without this, an orphan held by its own finalizer would be picked again in each round,
          // and the loop would not end early.
          if (o["metadata"].contains("deletionTimestamp")) continue;
          // One living owner is enough to keep an object that lists several.
          bool anyAlive = false;
          for (const auto& ref : owners)
            if (uids.count(ref.value("uid", ""))) anyAlive = true;
          if (!anyAlive) doomed.emplace_back(t, k);
        }
      }
    if (doomed.empty()) return;
    // A custom resource served in two versions is visited once per version, and both visits find
    // the same stored object. The group-resource plus key, such as "widgets.example.com|dev/a",
    // removes the repeat.
    std::set<std::string> seen;
    for (const auto& [t, k] : doomed) {
      if (!seen.insert(t.GroupResource() + "|" + k).second) continue;
      // An earlier deletion in this same loop may have cascaded to the object already.
      if (findLocked(t, k)) (void)deleteLocked(t, k, false);
    }
  }
}

ApiResult<Json> Store::Mutate(const ResourceType& t, const std::string& ns,
                              const std::string& name, const std::function<bool(Json&)>& fn,
                              const std::string& manager) {
  std::lock_guard lk(mu_);
  const Json* old = findLocked(t, key(t, ns, name));
  if (!old) return std::unexpected(ApiError::NotFound(t, name));
  Json obj = *old;
  // The callback edits a copy and returns false for "nothing to do", in which case no version is
  // used up and no waiter wakes. It runs with mu_ held, so it should be brief and work on the
  // object it was given.
  if (!fn(obj)) return *old;
  WriteOptions w;
  w.fieldManager = manager;
  // Lets the callback change spec and status in one write, where a client would need a separate
  // status request.
  w.internal = true;
  return commitLocked(t, old, std::move(obj), w, "Update");
}

// ---- logs and metrics ----------------------------------------------------------------------

void Store::AppendLog(const std::string& ns, const std::string& pod, const std::string& container,
                      bool previous, std::vector<LogLine> lines) {
  std::lock_guard lk(mu_);
  // Each container has a pair: first is the running log, second the log of the previous run.
  // Indexing creates the slot on first use, without checking that the pod exists.
  auto& slot = logs_[ns + "/" + pod][container];
  auto& target = previous ? slot.second : slot.first;
  for (auto& l : lines) {
    // A zero time means "now", so callers set one only when they want a particular moment.
    if (l.unixNanos == 0) l.unixNanos = NowNanos();
    target.push_back(std::move(l));
  }
  changedLocked();
}

void Store::RotateLog(const std::string& ns, const std::string& pod,
                      const std::string& container) {
  std::lock_guard lk(mu_);
  auto& slot = logs_[ns + "/" + pod][container];
  // The running log replaces the previous one, whose lines are lost. A moved-from vector has no
  // guaranteed content, hence the explicit clear.
  slot.second = std::move(slot.first);
  slot.first.clear();
  changedLocked();
}

ApiResult<std::string> Store::ReadLog(const std::string& ns, const std::string& pod,
                                      const LogQuery& q) const {
  // FindType takes mu_ itself, so it is called before this method locks.
  auto podType = *FindType("", "v1", "pods");
  std::lock_guard lk(mu_);
  const Json* p = findLocked(podType, ns + "/" + pod);
  if (!p) return std::unexpected(ApiError::NotFound(podType, pod));
  // Only spec.containers is read, so init containers cannot be asked for by name.
  std::vector<std::string> names;
  for (const auto& c : (*p).value("spec", Json::object()).value("containers", Json::array()))
    names.push_back(c.value("name", ""));
  std::string container = q.container;
  // The name may be left out only when the pod has exactly one container. With "app" and "proxy"
  // the reply is a 400 listing "[app proxy]".
  if (container.empty()) {
    if (names.size() != 1) {
      std::string all;
      for (const auto& n : names) all += (all.empty() ? "" : " ") + n;
      return std::unexpected(ApiError::BadRequest(fmt::format(
          "a container name must be specified for pod {}, choose one of: [{}]", pod, all)));
    }
    container = names[0];
  }
  if (std::find(names.begin(), names.end(), container) == names.end())
    return std::unexpected(
        ApiError::BadRequest(fmt::format("container {} is not valid for pod {}", container, pod)));
  const std::vector<LogLine>* lines = nullptr;
  // Static, so that lines can point to it when a valid container has not logged anything; the
  // result is then an empty text and no error.
  static const std::vector<LogLine> none;
  auto pit = logs_.find(ns + "/" + pod);
  if (pit != logs_.end()) {
    auto cit = pit->second.find(container);
    if (cit != pit->second.end()) lines = q.previous ? &cit->second.second : &cit->second.first;
  }
  // Asking for the previous run when there was none is an error, unlike asking for the current log
  // of a quiet container.
  if (q.previous && (!lines || lines->empty()))
    return std::unexpected(ApiError::BadRequest(fmt::format(
        "previous terminated container \"{}\" in pod \"{}\" not found", container, pod)));
  if (!lines) lines = &none;
  std::int64_t since = 0;
  if (q.sinceSeconds) since = NowNanos() - *q.sinceSeconds * 1000000000;
  // With both limits given the later moment wins, and a line stamped exactly at the limit is
  // included.
  if (q.sinceTimeNanos) since = std::max(since, *q.sinceTimeNanos);
  std::vector<const LogLine*> picked;
  for (const auto& l : *lines)
    if (l.unixNanos >= since) picked.push_back(&l);
  // The tail is counted after the time filter: with 5 lines left and a tail of 2, the first 3 go.
  // Zero drops them all, and a negative number is ignored.
  if (q.tailLines && *q.tailLines >= 0 &&
      picked.size() > static_cast<std::size_t>(*q.tailLines))
    picked.erase(picked.begin(), picked.end() - *q.tailLines);
  std::string out;
  for (const auto* l : picked) {
    if (q.timestamps) out += Rfc3339Nano(l->unixNanos) + " ";
    out += l->text + "\n";
  }
  // Cuts the finished text, timestamps included, and keeps its beginning, so the last line may end
  // in the middle. Zero or less means no limit.
  if (q.limitBytes && *q.limitBytes > 0 && out.size() > static_cast<std::size_t>(*q.limitBytes))
    out.resize(static_cast<std::size_t>(*q.limitBytes));
  return out;
}

void Store::SetMetrics(const std::string& kind, const std::string& ns, const std::string& name,
                       Json value) {
  std::lock_guard lk(mu_);
  // The kind here is the plural resource: "pods/dev/web" for a pod and "nodes//n1" for a node,
  // whose namespace part stays empty. GetMetrics builds the same key, and removeLocked does so for
  // pods.
  std::string k = kind + "/" + (kind == "pods" ? ns : "") + "/" + name;
  // A null or empty value removes the entry, after which GetMetrics answers NotFound.
  if (value.is_null() || value.empty())
    metrics_.erase(k);
  else
    metrics_[k] = std::move(value);
  changedLocked();
}

ApiResult<Json> Store::GetMetrics(const std::string& kind, const std::string& ns,
                                  const std::string& name) const {
  // The result is dereferenced unchecked, so kind has to be "pods" or "nodes".
  auto t = *FindType("metrics.k8s.io", "v1beta1", kind);
  std::lock_guard lk(mu_);
  std::string k = kind + "/" + (kind == "pods" ? ns : "") + "/" + name;
  auto it = metrics_.find(k);
  if (it == metrics_.end()) return std::unexpected(ApiError::NotFound(t, name));
  // Both timestamps are the moment of the request, not that of SetMetrics, so a fixed value looks
  // freshly measured on each read.
  Json m = {{"kind", t.kind},
            {"apiVersion", t.ApiVersion()},
            {"metadata", {{"name", name}, {"creationTimestamp", NowRfc3339()}}},
            {"timestamp", NowRfc3339()},
            {"window", "10.5s"}};
  if (kind == "pods") {
    m["metadata"]["namespace"] = ns;
    m["containers"] = it->second;
    auto podType = *findTypeLocked("", "v1", "pods");
    // Labels come from the pod as it is now, which lets ListMetrics filter by them. Metrics set
    // for a pod that does not exist are still returned, without labels.
    if (const Json* p = findLocked(podType, ns + "/" + name))
      if ((*p)["metadata"].contains("labels")) m["metadata"]["labels"] = (*p)["metadata"]["labels"];
  } else {
    m["usage"] = it->second;
  }
  return m;
}

ApiResult<Json> Store::ListMetrics(const std::string& kind, const std::string& ns,
                                   const std::string& labelSelector) const {
  std::string err;
  auto sel = LabelSelector::Parse(labelSelector, err);
  if (!sel) return std::unexpected(ApiError::BadRequest(err));
  // Names are gathered in a block of their own, so that mu_ is free again when FindType and
  // GetMetrics lock it.
  std::vector<std::pair<std::string, std::string>> names;
  {
    std::lock_guard lk(mu_);
    std::string prefix = kind + "/" + (kind == "pods" ? ns : "");
    for (const auto& [k, v] : metrics_) {
      if (k.rfind(kind + "/", 0) != 0) continue;
      // "pods/dev/web" leaves "dev/web", split into "dev" and "web"; "nodes//n1" leaves "/n1",
      // split into an empty namespace and "n1".
      std::string rest = k.substr(kind.size() + 1);
      std::string mns = rest.substr(0, rest.find('/'));
      if (kind == "pods" && !ns.empty() && mns != ns) continue;
      names.emplace_back(mns, rest.substr(rest.find('/') + 1));
    }
  }
  auto t = *FindType("metrics.k8s.io", "v1beta1", kind);
  Json items = Json::array();
  for (const auto& [mns, name] : names) {
    auto m = GetMetrics(kind, mns, name);
    // The entry may have been removed since the names were gathered, and then it is just left out.
    if (!m) continue;
    std::map<std::string, std::string> labels;
    if ((*m)["metadata"].contains("labels"))
      for (auto it = (*m)["metadata"]["labels"].begin(); it != (*m)["metadata"]["labels"].end();
           ++it)
        labels[it.key()] = it.value().get<std::string>();
    if (sel->Matches(labels)) items.push_back(*m);
  }
  return Json{{"kind", t.ListKind()},
              {"apiVersion", t.ApiVersion()},
              {"metadata", Json::object()},
              {"items", items}};
}

// ---- change tracking and persistence --------------------------------------------------------

std::uint64_t Store::Revision() const {
  std::lock_guard lk(mu_);
  // Differs from the resourceVersion: this counter also moves for logs, metrics and removals, and
  // it is not saved.
  return changes_;
}

std::uint64_t Store::WaitChange(std::uint64_t seen,
                                std::chrono::steady_clock::time_point until) const {
  std::unique_lock lk(mu_);
  // Returns at once if something changed since the caller read seen, so no change is missed
  // between two calls. On timeout the result equals seen. Passing the result back in as the next
  // seen makes a simple watch loop.
  cv_.wait_until(lk, until, [&] { return changes_ != seen; });
  return changes_;
}

// Call this after the change is complete and with mu_ held: it saves whatever the maps contain at
// this point.
void Store::changedLocked() {
  ++changes_;
  saveLocked();
  cv_.notify_all();
}

void Store::saveLocked() const {
  if (!persist_) return;
  // Writes the complete state on every change, so the cost of a single write grows with everything
  // stored, logs included.
  Json state = {{"resourceVersion", resourceVersion_}, {"objects", Json::object()},
                {"metrics", metrics_}, {"logs", Json::object()}};
  for (const auto& [gr, objs] : objects_)
    for (const auto& [k, o] : objs) state["objects"][gr][k] = o;
  for (const auto& [pod, containers] : logs_)
    for (const auto& [c, pair] : containers) {
      Json cur = Json::array(), prev = Json::array();
      // The braces make a two-element array of time and text, which load reads back by position.
      for (const auto& l : pair.first) cur.push_back({l.unixNanos, l.text});
      for (const auto& l : pair.second) prev.push_back({l.unixNanos, l.text});
      state["logs"][pod][c] = {{"current", cur}, {"previous", prev}};
    }
  fs::path file = fs::path(dataDir_) / "state.json";
  // The state is written to a side file and then renamed over the real one, so a process stopped
  // halfway through writing leaves the earlier state.json readable.
  fs::path tmp = fs::path(dataDir_) / "state.json.tmp";
  {
    std::ofstream out(tmp, std::ios::trunc);
    out << state.dump();
    if (!out) return;
  }
  // With an error code the rename reports failure without throwing, so a disk problem does not
  // fail the request that caused the save.
  std::error_code ec;
  fs::rename(tmp, file, ec);
}

void Store::load() {
  if (!persist_) return;
  fs::path file = fs::path(dataDir_) / "state.json";
  if (!fs::exists(file)) return;
  std::ifstream in(file);
  Json state;
  try {
    // A file that cannot be parsed is treated like a missing one: the store starts empty, and the
    // constructor then creates the standard namespaces.
    state = Json::parse(in);
  } catch (const std::exception&) {
    return;
  }
  // The counter goes on from its saved value, so versions handed out before a restart are not
  // given out again for other writes.
  resourceVersion_ = state.value("resourceVersion", 0ULL);
  // Indexing a section that is absent yields null, and looping over null does nothing, so a file
  // without metrics or logs still loads.
  for (auto g = state["objects"].begin(); g != state["objects"].end(); ++g)
    for (auto o = g.value().begin(); o != g.value().end(); ++o) objects_[g.key()][o.key()] = o.value();
  for (auto m = state["metrics"].begin(); m != state["metrics"].end(); ++m) metrics_[m.key()] = m.value();
  for (auto p = state["logs"].begin(); p != state["logs"].end(); ++p)
    for (auto c = p.value().begin(); c != p.value().end(); ++c) {
      // The counterpart of saveLocked: "current" fills the first half of the pair and "previous"
      // the second. A change to the layout has to be made in both places.
      auto& slot = logs_[p.key()][c.key()];
      for (const auto& l : c.value()["current"]) slot.first.push_back({l[0], l[1]});
      for (const auto& l : c.value()["previous"]) slot.second.push_back({l[0], l[1]});
    }
}

// Reads a text one or two levels deep, with a null b meaning one level. A missing key, a value of
// another type and a non-object all give an empty string, so callers can chain lookups on
// unchecked input but cannot tell "absent" from "empty".
std::string str(const Json& j, const char* a, const char* b) {
  if (!j.is_object() || !j.contains(a)) return "";
  const Json& x = j[a];
  if (!b) return x.is_string() ? x.get<std::string>() : "";
  if (!x.is_object() || !x.contains(b) || !x[b].is_string()) return "";
  return x[b].get<std::string>();
}

}  // namespace kubeworld
