/*
 * Plays the parts of a small Kubernetes cluster over a shared Store: the Deployment controller,
 * the scheduler and kubelet, and a node operator. Start writes the node and system Deployments,
 * then a background thread wakes on store changes or after 100 ms and runs the reconcilers in
 * order. They hand work to each other through stored objects, so a Deployment leads to Pods,
 * running operator Pods lead to workloads, and workloads lead to further Deployments. Proxy and
 * Admin serve requests beside that thread; pins, pending times, proxy routes and recorded updates
 * are shared under mu_. A pin set through Admin makes the reconcilers leave a test's values alone.
 */
#include "world.hpp"

#include <fmt/format.h>
#include <httplib.h>
#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <tuple>

#include "api_group.hpp"

namespace kubeworld {
namespace {

// The operator is simulated only while a Running pod owned by this Deployment exists; see
// operatorRunning.
const char* kOperatorNs = "node-operator-system";
const char* kOperatorDeployment = "node-operator-controller-manager";
// The operator's objects are looked up and created in this namespace, and nothing happens until
// the namespace itself exists.
const char* kUserNs = "vexa-user";

HttpAnswer jsonAnswer(int status, const Json& body) { return {status, "application/json", body.dump()}; }
// The body is a Kubernetes Status object, so a client can read admin errors the same way as API
// errors.
HttpAnswer adminError(int status, const std::string& msg) {
  return jsonAnswer(status, ApiError{status, status == 404 ? "NotFound" : "BadRequest", msg, Json::object()}.ToStatus());
}

// Empty parts are dropped, so "/pods/a//b/" gives pods, a, b. Admin can therefore match on the
// number of segments without caring about leading or trailing slashes.
std::vector<std::string> split(const std::string& path) {
  std::vector<std::string> out;
  std::stringstream ss(path);
  std::string p;
  while (std::getline(ss, p, '/'))
    if (!p.empty()) out.push_back(p);
  return out;
}

// Reads key, number and unit as triples. That is enough because MemTotal is the first line of
// /proc/meminfo; the fixed size is used when the file cannot be read.
std::string machineMemory() {
  std::ifstream in("/proc/meminfo");
  std::string key;
  long long kb = 0;
  std::string unit;
  while (in >> key >> kb >> unit)
    if (key == "MemTotal:") return fmt::format("{}Ki", kb);
  return "8Gi";
}

// 64 hex digits that stay the same for the same seed (container and image ids).
std::string hex64(const std::string& seed) {
  // Each round hashes the seed with its own number ("#0", "#1" and so on) and adds 16 digits, so
  // four rounds fill the 64. std::hash promises equal results only within one run of the program,
  // so these values must not be compared between runs.
  std::string out;
  for (int i = 0; out.size() < 64; ++i)
    out += fmt::format("{:016x}", std::hash<std::string>{}(seed + "#" + std::to_string(i)));
  return out.substr(0, 64);
}

// The image a kubelet reports as pulled: the repository with the digest of what it ran.
std::string imageId(const std::string& image) {
  // The digest goes first and the tag second. A colon counts as a tag only after the last slash,
  // so "localhost:5000/app:v1" becomes "localhost:5000/app" and keeps its port.
  std::string repo = image.substr(0, image.find('@'));
  auto slash = repo.rfind('/');
  auto colon = repo.rfind(':');
  if (colon != std::string::npos && (slash == std::string::npos || colon > slash))
    repo = repo.substr(0, colon);
  // Short names are filled in as a container runtime does: "nginx:1.27" ends as
  // "docker.io/library/nginx". A first part with a dot or a colon, or "localhost", is already a
  // registry and stays as it is.
  if (repo.find('/') == std::string::npos) repo = "library/" + repo;
  auto first = repo.substr(0, repo.find('/'));
  if (first.find('.') == std::string::npos && first.find(':') == std::string::npos &&
      first != "localhost")
    repo = "docker.io/" + repo;
  // The whole reference is hashed, tag included, so two tags of one repository report different
  // digests.
  return repo + "@sha256:" + hex64(image);
}

// A container status as the kubelet writes it. A container that was never created has no id
// and its image no digest yet, as on a real node.
Json containerStatus(const std::string& podKey, const Json& container, const Json& state,
                     bool ready, long long restartCount) {
  const std::string name = container.value("name", "");
  const std::string image = container.value("image", "");
  // Only a waiting state, or an empty one, means the container does not exist yet.
  const bool created = state.contains("running") || state.contains("terminated");
  Json cs = {{"name", name},
             {"image", image},
             {"imageID", created ? imageId(image) : ""},
             {"ready", ready},
             {"restartCount", restartCount},
             {"started", state.contains("running")},
             {"state", state},
             {"lastState", Json::object()}};
  // The id depends on pod, container name and restart count. Rewriting a status keeps the id,
  // while a higher count gives a new one. The restart branch in Admin builds the same seed by
  // hand, so change both together.
  if (created)
    cs["containerID"] =
        "containerd://" + hex64(podKey + "/" + name + "/" + std::to_string(restartCount));
  return cs;
}

// Completes statuses given by a test with what the kubelet always writes.
Json completeContainerStatuses(const std::string& podKey, const Json& pod, const Json& given) {
  // Anything that is not an array is stored as the test gave it, which lets a test write malformed
  // statuses too.
  if (!given.is_array()) return given;
  const Json containers = pod.value("spec", Json::object()).value("containers", Json::array());
  Json out = Json::array();
  for (const auto& g : given) {
    // Odd entries inside the array are passed through for the same reason.
    if (!g.is_object()) {
      out.push_back(g);
      continue;
    }
    // This stands in when the pod's spec has no container of the given name; the status then
    // starts with an empty image.
    Json spec = {{"name", g.value("name", "")}, {"image", ""}};
    for (const auto& c : containers)
      if (c.value("name", "") == g.value("name", "")) spec = c;
    // The given image is applied before the status is built, so that the derived imageID follows
    // it.
    if (g.contains("image") && g["image"].is_string()) spec["image"] = g["image"];
    // Without a usable state the container counts as not yet created, and so gets no containerID
    // of its own.
    Json state = g.contains("state") && g["state"].is_object()
                     ? g["state"]
                     : Json{{"waiting", {{"reason", "ContainerCreating"}}}};
    Json full =
        containerStatus(podKey, spec, state, g.value("ready", false), g.value("restartCount", 0LL));
    // Copied last, so what the test gave wins over each derived field, a containerID or imageID
    // included.
    for (auto it = g.begin(); it != g.end(); ++it) full[it.key()] = it.value();
    out.push_back(full);
  }
  return out;
}

// A file that is missing or cannot be read gives an empty string, which nodeInfo uses as the sign
// to make up a value.
std::string readFirstLine(const char* path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

// 8-4-4-4-12 hex digits made from 32 of them.
std::string asUuid(const std::string& hex) {
  // Needs at least 32 digits. Longer input is cut, so the 64 digits of hex64 can be passed
  // directly.
  return fmt::format("{}-{}-{}-{}-{}", hex.substr(0, 8), hex.substr(8, 4), hex.substr(12, 4),
                     hex.substr(16, 4), hex.substr(20, 12));
}

// The node's system information from this machine, as the kubelet reports it.
Json nodeInfo() {
  std::string machineId = readFirstLine("/etc/machine-id");
  // A machine id is 32 hex digits; any other length, as in a container without the file, is
  // replaced by a made-up one.
  if (machineId.size() != 32) machineId = hex64("machine").substr(0, 32);
  std::string bootId = readFirstLine("/proc/sys/kernel/random/boot_id");
  if (bootId.empty()) bootId = asUuid(hex64("boot"));
  struct utsname u {};
  std::string kernel = uname(&u) == 0 ? u.release : "6.1.0";
  // Only the ids and the kernel release come from this machine. The versions, the system and the
  // architecture are fixed, so they read the same wherever the tests run.
  return {{"machineID", machineId},
          {"systemUUID", asUuid(hex64(machineId + "/system"))},
          {"bootID", bootId},
          {"kernelVersion", kernel},
          {"osImage", "K3s dev"},
          {"containerRuntimeVersion", "containerd://1.7.23-k3s2"},
          {"kubeletVersion", "v1.32.5+k3s1"},
          {"kubeProxyVersion", "v1.32.5+k3s1"},
          {"operatingSystem", "linux"},
          {"architecture", "amd64"}};
}

// An event as the scheduler or the kubelet records one about a pod.
Json podEvent(const Json& pod, const std::string& component, const std::string& host,
              const std::string& reason, const std::string& message) {
  const std::string now = Store::NowRfc3339();
  const std::string podName = str(pod, "metadata", "name");
  // The name's suffix mixes pod name, reason and time, which keeps the Scheduled and Started
  // events of one pod apart. An empty host, as the scheduler passes it, is left out of the source.
  // The pod should be the object returned by the last write, since its uid and resourceVersion are
  // copied here.
  return {{"apiVersion", "v1"},
          {"kind", "Event"},
          {"metadata",
           {{"name", fmt::format("{}.{}", podName, hex64(podName + reason + now).substr(0, 16))},
            {"namespace", str(pod, "metadata", "namespace")}}},
          {"involvedObject",
           {{"apiVersion", "v1"},
            {"kind", "Pod"},
            {"namespace", str(pod, "metadata", "namespace")},
            {"name", podName},
            {"uid", str(pod, "metadata", "uid")},
            {"resourceVersion", str(pod, "metadata", "resourceVersion")}}},
          {"reason", reason},
          {"message", message},
          {"source", host.empty() ? Json{{"component", component}}
                                  : Json{{"component", component}, {"host", host}}},
          {"firstTimestamp", now},
          {"lastTimestamp", now},
          {"count", 1},
          {"type", "Normal"},
          {"eventTime", nullptr},
          {"reportingComponent", component},
          {"reportingInstance", host}};
}

std::string diskSize(const std::string& dir) {
  struct statvfs s{};
  // An empty data directory means the root file system is measured; a failed call falls back to a
  // fixed size.
  if (statvfs(dir.empty() ? "/" : dir.c_str(), &s) != 0) return "100Gi";
  // Blocks are counted in units of f_frsize. The cast comes before the multiplication so that the
  // product is computed in 64 bits even where the fields are narrower.
  unsigned long long bytes = static_cast<unsigned long long>(s.f_blocks) * s.f_frsize;
  return fmt::format("{}Ki", bytes / 1024);
}

// Looks at the phase alone. A pod whose containers are not ready still counts as running, and so
// as a ready replica of its Deployment.
bool running(const Json& pod) { return str(pod, "status", "phase") == "Running"; }

}  // namespace

// Nothing is written to the store and no thread runs until Start.
World::World(Store& store, WorldOptions opts) : store_(store), opts_(std::move(opts)) {}

// The thread is joined before the members are destroyed, because loop uses them until its last
// pass ends.
World::~World() { Stop(); }

// The node and the system Deployments are written before the thread exists, so the first pass
// already finds them. The system Deployments are left out without controllers, since nothing would
// then make pods for them.
void World::Start() {
  ensureNode();
  if (opts_.controllers) bootstrapSystem();
  thread_ = std::jthread([this](std::stop_token st) { loop(st); });
}

// Can be called again, as the destructor does after an explicit Stop, because a joined thread is
// no longer joinable. The call blocks until the loop's wait of at most 100 ms, or the pass under
// way, is over.
void World::Stop() {
  if (thread_.joinable()) {
    thread_.request_stop();
    thread_.join();
  }
}

void World::ensureNode() {
  // The result is used unchecked here and for the other built-in types below: the store must know
  // them before Start is called. Types of the operator's own group are checked instead.
  auto t = *store_.FindType("", "v1", "nodes");
  // A capacity given in the options wins over the one measured on this machine.
  // hardware_concurrency may return 0 when the count is unknown, hence the minimum of 1.
  std::string cpu = opts_.capacityCpu.empty()
                        ? std::to_string(std::max(1u, std::thread::hardware_concurrency()))
                        : opts_.capacityCpu;
  std::string mem = opts_.capacityMemory.empty() ? machineMemory() : opts_.capacityMemory;
  std::string disk = opts_.capacityStorage.empty() ? diskSize(opts_.dataDir) : opts_.capacityStorage;
  Json capacity = {{"cpu", cpu}, {"memory", mem}, {"ephemeral-storage", disk}, {"pods", "110"}};
  char host[256] = {0};
  // The size leaves out the last byte, which stays zero: gethostname need not terminate a name it
  // had to cut.
  gethostname(host, sizeof host - 1);
  Json status = {{"capacity", capacity},
                 {"allocatable", capacity},
                 {"conditions", Json::array()},
                 {"addresses", Json::array({{{"type", "InternalIP"}, {"address", "10.89.0.2"}},
                                            {{"type", "Hostname"}, {"address", host}}})},
                 {"daemonEndpoints", {{"kubeletEndpoint", {{"Port", 10250}}}}},
                 {"images", Json::array()},
                 {"nodeInfo", nodeInfo()}};
  // One time is taken for the whole set, so the four conditions agree with each other.
  const std::string now = Store::NowRfc3339();
  for (const auto& [type, reason, message] :
       {std::tuple<const char*, const char*, const char*>{
            "MemoryPressure", "KubeletHasSufficientMemory",
            "kubelet has sufficient memory available"},
        {"DiskPressure", "KubeletHasNoDiskPressure", "kubelet has no disk pressure"},
        {"PIDPressure", "KubeletHasSufficientPID", "kubelet has sufficient PID available"},
        {"Ready", "KubeletReady", "kubelet is posting ready status"}}) {
    // A healthy node has Ready at "True" and the pressure conditions at "False".
    status["conditions"].push_back({{"type", type},
                                    {"status", std::string(type) == "Ready" ? "True" : "False"},
                                    {"reason", reason},
                                    {"message", message},
                                    {"lastHeartbeatTime", now},
                                    {"lastTransitionTime", now}});
  }
  // On a store that already holds the node, only its status is refreshed. Labels and spec keep
  // what was changed in them earlier.
  auto existing = store_.Get(t, "", opts_.nodeName);
  if (!existing) {
    Json node = {{"apiVersion", "v1"},
                 {"kind", "Node"},
                 {"metadata",
                  {{"name", opts_.nodeName},
                   {"labels",
                    {{"kubernetes.io/hostname", opts_.nodeName},
                     {"kubernetes.io/os", "linux"},
                     {"kubernetes.io/arch", "amd64"},
                     {"node-role.kubernetes.io/control-plane", "true"},
                     {"node-role.kubernetes.io/master", "true"}}}}},
                 {"spec", {{"podCIDR", "10.42.0.0/24"}}},
                 {"status", status}};
    WriteOptions w;
    w.fieldManager = "k3s";
    (void)store_.Create(t, "", node, w);
  } else {
    (void)store_.Mutate(t, "", opts_.nodeName, [&](Json& o) {
      o["status"] = status;
      return true;
    }, "k3s");
  }
}

void World::bootstrapSystem() {
  auto t = *store_.FindType("apps", "v1", "deployments");
  struct Sys {
    const char* name;
    const char* image;
  };
  for (Sys s : {Sys{"coredns", "rancher/mirrored-coredns-coredns:1.12.0"},
                Sys{"metrics-server", "rancher/mirrored-metrics-server:v0.7.2"},
                Sys{"local-path-provisioner", "rancher/local-path-provisioner:v0.0.30"}}) {
    // An existing Deployment is left alone, so changes made to it survive another Start on the
    // same store.
    if (store_.Get(t, "kube-system", s.name)) continue;
    Json d = {{"apiVersion", "apps/v1"},
              {"kind", "Deployment"},
              {"metadata", {{"name", s.name}, {"namespace", "kube-system"}, {"labels", {{"k8s-app", s.name}}}}},
              {"spec",
               {{"replicas", 1},
                {"selector", {{"matchLabels", {{"k8s-app", s.name}}}}},
                {"template",
                 {{"metadata", {{"labels", {{"k8s-app", s.name}}}}},
                  {"spec", {{"containers", Json::array({{{"name", s.name}, {"image", s.image}}})}}}}}}}};
    WriteOptions w;
    w.fieldManager = "deploy@" + opts_.nodeName;
    (void)store_.Create(t, "kube-system", d, w);
  }
}

void World::loop(std::stop_token st) {
  // Changes made before this point do not wake the loop, but the first wait runs out after 100 ms
  // and the pass then sees them.
  std::uint64_t seen = store_.Revision();
  while (!st.stop_requested()) {
    // Wake on changes, and at least every 100 ms for the pending pods' start delay.
    seen = store_.WaitChange(seen, std::chrono::steady_clock::now() + std::chrono::milliseconds(100));
    // The stop may have been requested during the wait; checking again avoids one more pass of
    // writes while shutting down.
    if (st.stop_requested()) break;
    if (opts_.controllers) {
      // Deployments come first, so that pods created here are picked up by reconcilePods in the
      // same pass.
      reconcileDeployments();
      reconcilePods();
    }
    // Runs last and sees pods that have just become Running. The Deployments it creates wait for
    // the next pass to get their pods.
    if (opts_.operatorSim) reconcileOperator();
    // Taken after the pass so that the loop's own writes do not wake it at once. A change by
    // another thread during the pass may be skipped over as well; the 100 ms limit makes sure it
    // is handled soon after.
    seen = store_.Revision();
  }
}

// Works on one snapshot of Deployments and pods. Pods created or deleted in this pass enter the
// counts only in the next one. Pods are owned by the Deployment directly; a ReplicaSet appears
// only as a name in the condition messages.
void World::reconcileDeployments() {
  auto dt = *store_.FindType("apps", "v1", "deployments");
  auto pt = *store_.FindType("", "v1", "pods");
  auto deployments = store_.List(dt, "", "", "");
  auto pods = store_.List(pt, "", "", "");
  // Without both lists nothing may be done: taking a failed pod list for an empty one would create
  // every replica again.
  if (!deployments || !pods) return;
  for (const auto& d : (*deployments)["items"]) {
    if (d["metadata"].contains("deletionTimestamp")) continue;
    std::string ns = str(d, "metadata", "namespace"), name = str(d, "metadata", "name");
    std::string uid = str(d, "metadata", "uid");
    // A missing replica count means one, the Kubernetes default.
    long long want = d.value("spec", Json::object()).value("replicas", 1);
    std::vector<Json> owned;
    // Owners are matched by uid, not by name, so a Deployment that was deleted and created again
    // does not adopt the pods of the earlier one.
    for (const auto& p : (*pods)["items"])
      for (const auto& ref : p["metadata"].value("ownerReferences", Json::array()))
        if (ref.value("uid", "") == uid) owned.push_back(p);
    // The mask keeps 40 bits, which are exactly ten hex digits. The hash covers the template only,
    // so changing the replica count does not replace pods.
    std::string hash = fmt::format("{:010x}", std::hash<std::string>{}(
                                                  d["spec"].value("template", Json::object()).dump()) & 0xffffffffffULL);
    // Pods of an older template are replaced.
    for (const auto& p : owned)
      if (str(p["metadata"], "labels", "pod-template-hash") != hash &&
          !p["metadata"].contains("deletionTimestamp"))
        (void)store_.Delete(pt, ns, str(p, "metadata", "name"));
    // Only pods of the current template count, so new ones are created below while the old ones
    // are still going away.
    long long current = 0, ready = 0;
    for (const auto& p : owned)
      if (str(p["metadata"], "labels", "pod-template-hash") == hash) {
        ++current;
        if (running(p)) ++ready;
      }
    // Creates just the shortfall: with three wanted and one present, i runs over 1 and 2 and adds
    // two pods.
    for (long long i = current; i < want; ++i) {
      Json tmpl = d["spec"].value("template", Json::object());
      Json pod = {{"apiVersion", "v1"}, {"kind", "Pod"}, {"metadata", tmpl.value("metadata", Json::object())},
                  {"spec", tmpl.value("spec", Json::object())}};
      // The metadata started as a copy of the template's. The namespace must be the Deployment's,
      // and a name in the template has to go, or the replicas would ask for the same one instead
      // of using generateName.
      pod["metadata"]["namespace"] = ns;
      pod["metadata"].erase("name");
      pod["metadata"]["generateName"] = name + "-" + hash + "-";
      // This label is what the next pass compares with the hash. It is set on the pod and not in
      // the template, so it does not alter the hash.
      pod["metadata"]["labels"]["pod-template-hash"] = hash;
      pod["metadata"]["ownerReferences"] =
          Json::array({{{"apiVersion", "apps/v1"}, {"kind", "Deployment"}, {"name", name},
                        {"uid", uid}, {"controller", true}, {"blockOwnerDeletion", true}}});
      WriteOptions w;
      w.fieldManager = "kube-controller-manager";
      (void)store_.Create(pt, ns, pod, w);
    }
    // With zero replicas wanted this holds at once, so a Deployment scaled to zero counts as
    // available.
    const bool available = ready >= want;
    const std::string replicaSet = name + "-" + hash;
    // With three wanted and one current, running pod this gives replicas 3, updatedReplicas 1,
    // readyReplicas 1 and, further down, unavailableReplicas 2, with Available at "False".
    Json status = {
        {"observedGeneration", d["metadata"].value("generation", 1)},
        {"replicas", std::max(current, want)},
        {"updatedReplicas", std::min(current, want)},
        {"readyReplicas", ready},
        {"availableReplicas", ready},
        {"conditions",
         Json::array(
             {{{"type", "Available"},
               {"status", available ? "True" : "False"},
               {"reason", available ? "MinimumReplicasAvailable" : "MinimumReplicasUnavailable"},
               {"message", available ? "Deployment has minimum availability."
                                     : "Deployment does not have minimum availability."}},
              {{"type", "Progressing"},
               {"status", "True"},
               {"reason", available ? "NewReplicaSetAvailable" : "ReplicaSetUpdated"},
               {"message",
                available
                    ? fmt::format("ReplicaSet \"{}\" has successfully progressed.", replicaSet)
                    : fmt::format("ReplicaSet \"{}\" is progressing.", replicaSet)}}})}};
    // Zero counts are left out, as the real API does with these optional fields.
    if (ready == 0) status.erase("readyReplicas"), status.erase("availableReplicas");
    if (want > ready) status["unavailableReplicas"] = want - ready;
    // Times do not count as a change; a condition keeps its transition time while its status
    // stays.
    Json old = d.value("status", Json::object());
    // This copy keeps the times for the loop below, before they are stripped from the version used
    // in the comparison.
    Json oldConditions = old.value("conditions", Json::array());
    for (auto& c : old["conditions"]) c.erase("lastUpdateTime"), c.erase("lastTransitionTime");
    // The index above adds a null entry when there were no conditions; it is removed again here.
    if (old.value("conditions", Json::array()).empty()) old.erase("conditions");
    // Writing only on a real difference matters: otherwise each pass would store a new revision
    // and send watchers an update although nothing had happened.
    if (old != status) {
      const std::string now = Store::NowRfc3339();
      for (auto& c : status["conditions"]) {
        c["lastUpdateTime"] = now;
        c["lastTransitionTime"] = now;
        // A condition with the same type and status as before takes over its old transition time.
        // Only a switch, such as Available from "False" to "True", gets the current time.
        for (const auto& o : oldConditions)
          if (o.value("type", "") == c["type"] && o.value("status", "") == c["status"] &&
              o.contains("lastTransitionTime"))
            c["lastTransitionTime"] = o["lastTransitionTime"];
      }
      (void)store_.Mutate(dt, ns, name, [&](Json& o) {
        o["status"] = status;
        return true;
      }, "k3s");
    }
  }
}

// Takes a pod through two steps in separate passes: on first sight it gets a node and waiting
// containers, and once the start delay is over it becomes Running. Pods in other phases, pinned
// pods and pods being deleted are not touched.
void World::reconcilePods() {
  auto pt = *store_.FindType("", "v1", "pods");
  auto pods = store_.List(pt, "", "", "");
  if (!pods) return;
  auto now = std::chrono::steady_clock::now();
  for (const auto& p : (*pods)["items"]) {
    std::string ns = str(p, "metadata", "namespace"), name = str(p, "metadata", "name");
    // The same "namespace/name" key is used for pins, for pending times and as the seed of
    // container ids.
    std::string k = ns + "/" + name;
    {
      std::lock_guard lk(mu_);
      // A test has set this pod's status through Admin, and starting the pod would overwrite it.
      if (pinned_.count(k)) continue;
    }
    if (p["metadata"].contains("deletionTimestamp")) continue;
    std::string phase = str(p, "status", "phase");
    // A pod just created by a controller has no phase yet, so an empty one counts as Pending.
    if (phase != "Pending" && !phase.empty()) continue;
    bool startNow = false;
    bool firstSight = false;
    {
      std::lock_guard lk(mu_);
      auto it = pendingSince_.find(k);
      if (it == pendingSince_.end()) {
        // The delay runs from here, not from the pod's creation. With a delay of 250 ms and passes
        // 100 ms apart, the pod starts on the third pass after this one. Even a delay of zero
        // needs a second pass.
        pendingSince_[k] = now;
        firstSight = true;
      } else if (now - it->second >= opts_.startDelay) {
        startNow = true;
        // Forgetting the time here lets a pod that is put back to Pending go through both steps
        // again.
        pendingSince_.erase(it);
      }
    }
    const Json containers = p.value("spec", Json::object()).value("containers", Json::array());
    auto condition = [](const char* type, const std::string& at) {
      return Json{{"type", type},
                  {"status", "True"},
                  {"lastProbeTime", nullptr},
                  {"lastTransitionTime", at}};
    };
    auto evType = store_.FindType("", "v1", "events");
    auto record = [&](const Json& pod, const char* component, const std::string& host,
                      const char* reason, const std::string& message) {
      // Events are optional: a store without that type still runs pods.
      if (!evType) return;
      WriteOptions w;
      w.fieldManager = component;
      (void)store_.Create(*evType, ns, podEvent(pod, component, host, reason, message), w);
    };
    if (firstSight) {
      std::string scheduled = Store::NowRfc3339();
      auto r = store_.Mutate(
          pt, ns, name,
          [&](Json& o) {
            // The phase is left as it is, so the next passes still find the pod pending.
            o["spec"]["nodeName"] = opts_.nodeName;
            Json cs = Json::array();
            for (const auto& c : containers)
              cs.push_back(containerStatus(k, c, {{"waiting", {{"reason", "ContainerCreating"}}}},
                                           false, 0));
            o["status"]["containerStatuses"] = cs;
            o["status"]["conditions"] = Json::array({condition("PodScheduled", scheduled)});
            o["status"]["hostIP"] = "10.89.0.2";
            o["status"]["hostIPs"] = Json::array({{{"ip", "10.89.0.2"}}});
            o["status"]["startTime"] = scheduled;
            return true;
          },
          "k3s");
      // The event uses the pod as Mutate returned it, and is skipped when the write failed, for
      // instance because the pod has been deleted since the list was read.
      if (r)
        record(*r, "default-scheduler", "", "Scheduled",
               fmt::format("Successfully assigned {}/{} to {}", ns, name, opts_.nodeName));
    } else if (startNow) {
      std::string started = Store::NowRfc3339();
      auto r = store_.Mutate(
          pt, ns, name,
          [&](Json& o) {
            o["status"]["phase"] = "Running";
            // Normally set in the first step and kept, so that the start time does not move when
            // the containers come up.
            if (!o["status"].contains("startTime")) o["status"]["startTime"] = started;
            // The last number lies between 2 and 251, inside the node's podCIDR and clear of its
            // lowest and highest addresses. It comes from the pod's key, so the same pod gets the
            // same address again.
            std::string ip = fmt::format("10.42.0.{}", 2 + std::hash<std::string>{}(k) % 250);
            o["status"]["podIP"] = ip;
            o["status"]["podIPs"] = Json::array({{{"ip", ip}}});
            Json cs = Json::array();
            for (const auto& c : containers)
              cs.push_back(containerStatus(k, c, {{"running", {{"startedAt", started}}}}, true, 0));
            o["status"]["containerStatuses"] = cs;
            // Scheduling and initialization are dated to the pod's start time, the readiness
            // conditions to the moment the containers started.
            std::string since = str(o["status"], "startTime");
            o["status"]["conditions"] = Json::array(
                {condition("PodReadyToStartContainers", started), condition("Initialized", since),
                 condition("Ready", started), condition("ContainersReady", started),
                 condition("PodScheduled", since)});
            return true;
          },
          "k3s");
      for (const auto& c : containers)
        store_.AppendLog(ns, name, c.value("name", ""), false,
                         {{0, fmt::format("container {} started", c.value("name", ""))}});
      if (r)
        for (const auto& c : containers)
          record(*r, "kubelet", opts_.nodeName, "Started",
                 fmt::format("Started container {}", c.value("name", "")));
    }
  }
}

// Requires both the Deployment and a Running pod that carries its uid as owner. Deleting the
// Deployment, or holding its pod in another phase, therefore stops the simulated operator. Called
// by the loop and by Proxy, so it must not rely on running in the loop's thread.
bool World::operatorRunning() {
  auto pt = *store_.FindType("", "v1", "pods");
  auto dt = *store_.FindType("apps", "v1", "deployments");
  auto d = store_.Get(dt, kOperatorNs, kOperatorDeployment);
  if (!d) return false;
  auto pods = store_.List(pt, kOperatorNs, "", "");
  if (!pods) return false;
  for (const auto& p : (*pods)["items"])
    for (const auto& ref : p["metadata"].value("ownerReferences", Json::array()))
      if (ref.value("uid", "") == str(*d, "metadata", "uid") && running(p)) return true;
  return false;
}

// Derives the operator's objects from the stored node object. Each step looks first and creates
// only what is absent, so running it again on every pass is harmless and a deleted object comes
// back.
void World::reconcileOperator() {
  if (!operatorRunning()) return;
  std::string g = kNodeApiGroup;
  // These types belong to the operator's own API group and may not be registered. Each one is
  // tested before its step, and a missing one skips only the work that needs it.
  auto nodes = store_.FindType(g, "v1", "vexanodes");
  auto hbs = store_.FindType(g, "v1", "heartbeats");
  auto wls = store_.FindType(g, "v1", "workloads");
  auto ups = store_.FindType(g, "v1", "workloadupdaters");
  auto dt = *store_.FindType("apps", "v1", "deployments");
  auto pt = *store_.FindType("", "v1", "pods");
  auto st = *store_.FindType("", "v1", "services");
  auto nsType = *store_.FindType("", "v1", "namespaces");
  if (!nodes || !store_.Get(nsType, "", kUserNs)) return;
  auto list = store_.List(*nodes, kUserNs, "", "");
  if (!list || (*list)["items"].empty()) return;
  // Only the first node object of the list is used.
  const Json node = (*list)["items"][0];
  WriteOptions w;
  w.fieldManager = "node-operator";

  if (hbs && !store_.Get(*hbs, kUserNs, "vexa-node")) {
    Json hb = {{"apiVersion", g + "/v1"}, {"kind", hbs->kind},
               {"metadata", {{"name", "vexa-node"}, {"namespace", kUserNs}}},
               {"spec", {{"nodeId", node.value("spec", Json::object()).value("config", Json::object()).value("nodeId", "")}}},
               // "Success" is the operator's word for a working link to the backend.
               {"status", {{"connection", "Success"}, {"message", "heartbeat accepted"},
                           {"lastHeartbeat", Store::NowRfc3339()}}}};
    (void)store_.Create(*hbs, kUserNs, hb, w);
  }

  // Proxy answers requests to this service name itself while the operator runs, so the two names
  // must stay equal.
  if (!store_.Get(st, kUserNs, "node-monitor-service")) {
    Json svc = {{"apiVersion", "v1"}, {"kind", "Service"},
                {"metadata", {{"name", "node-monitor-service"}, {"namespace", kUserNs},
                              {"labels", {{"app", "node-monitor"}}}}},
                {"spec", {{"selector", {{"app", "node-monitor"}}},
                          {"ports", Json::array({{{"name", "http-port"}, {"port", 8080},
                                                  {"targetPort", 8080}, {"protocol", "TCP"}}})}}}};
    (void)store_.Create(st, kUserNs, svc, w);
  }

  if (ups) {
    auto updaters = store_.List(*ups, kUserNs, "", "");
    // An updater is created only when there is none under any name, so one made by a test is used
    // instead.
    if (updaters && (*updaters)["items"].empty()) {
      Json u = {{"apiVersion", g + "/v1"}, {"kind", ups->kind},
                {"metadata", {{"name", "vexa-node"}, {"namespace", kUserNs}}},
                {"spec", Json::object()}};
      (void)store_.Create(*ups, kUserNs, u, w);
    } else if (updaters) {
      for (const auto& u : (*updaters)["items"]) {
        std::string at = str(u, "spec", "updateTriggeredAt");
        std::string name = str(u, "metadata", "name");
        bool fresh = false;
        {
          // The lock covers only the bookkeeping and is released before the store is called. mu_
          // is never held across a store call in this code; keep it so, to avoid waiting on two
          // locks at once.
          std::lock_guard lk(mu_);
          // Each new trigger time counts once. An empty one means that no update was asked for,
          // and a value already seen is ignored on later passes. The recorded times are what Admin
          // returns for "workloadupdates".
          if (!at.empty() && seenUpdaters_[name] != at) {
            seenUpdaters_[name] = at;
            workloadUpdates_.push_back(at);
            fresh = true;
          }
        }
        // Answered only for a new trigger, or the status would be written again on every pass.
        if (fresh)
          (void)store_.Mutate(*ups, kUserNs, name, [&](Json& o) {
            o["status"]["lastUpdateTriggeredAt"] = at;
            return true;
          }, "node-operator");
      }
    }
  }

  if (!wls) return;
  std::map<std::string, std::pair<std::string, std::string>> wanted;  // name -> version, status
  const Json& spec = node.value("spec", Json::object());
  // Workloads are read before resources, and try_emplace keeps the first entry, so a name found in
  // both lists stays "enabled". Entries without a string name are skipped.
  for (const auto& [field, status] : {std::pair{"workloads", "enabled"}, std::pair{"resources", "dependent"}})
    for (const auto& e : spec.value(field, Json::array()))
      if (e.is_object() && e.contains("name") && e["name"].is_string())
        wanted.try_emplace(e["name"].get<std::string>(), e.value("version", ""), status);
  std::string finalizer = g + "/workload-finalizer";
  auto current = store_.List(*wls, kUserNs, "", "");
  if (!current) return;
  std::set<std::string> have;
  for (const auto& wl : (*current)["items"]) {
    std::string name = str(wl, "metadata", "name");
    have.insert(name);
    if (wl["metadata"].contains("deletionTimestamp")) {
      // Clean up, then let the object go; it comes back below while the node still wants it.
      (void)store_.Mutate(*wls, kUserNs, name, [&](Json& o) {
        Json keep = Json::array();
        for (const auto& f : o["metadata"].value("finalizers", Json::array()))
          if (f != finalizer) keep.push_back(f);
        // Nothing was taken off, so the callback reports no change. Otherwise an object held by
        // someone else's finalizer would be written on every pass.
        if (keep.size() == o["metadata"].value("finalizers", Json::array()).size()) return false;
        o["metadata"]["finalizers"] = keep;
        return true;
      }, "node-operator");
      continue;
    }
    // The node no longer lists this workload. If its finalizer keeps the object in the store, the
    // branch above releases it in a later pass.
    if (!wanted.count(name)) (void)store_.Delete(*wls, kUserNs, name);
  }
  for (const auto& [name, vs] : wanted) {
    const auto& [version, status] = vs;
    // Read again, because the list above is older than the deletions and finalizer changes just
    // made.
    auto obj = store_.Get(*wls, kUserNs, name);
    if (!obj) {
      Json wl = {{"apiVersion", g + "/v1"}, {"kind", wls->kind},
                 {"metadata", {{"name", name}, {"namespace", kUserNs},
                               {"finalizers", Json::array({finalizer})},
                               {"annotations",
                                {{g + "/workloadExtendedStatus", Json::array({"workload " + name + " " + version + " deployed"}).dump()},
                                 {g + "/pingStatus", Json{{"ports", Json::array()}}.dump()}}}}},
                 {"spec", {{"name", name}, {"version", version}, {"status", status}}}};
      // The stored object replaces the empty result because its uid is needed for the owner
      // reference below.
      obj = store_.Create(*wls, kUserNs, wl, w);
      if (!obj) continue;
    }
    // An object on its way out gets no new Deployment, which would point to an owner that is about
    // to vanish.
    if ((*obj)["metadata"].contains("deletionTimestamp")) continue;
    if (!store_.Get(dt, kUserNs, name)) {
      // The labels go on the Deployment and on its pod template. The pods thus carry
      // vexaNodeStatus, by which the usage step below finds them.
      Json labels = {{"app", name}, {"vexaNodeStatus", status}};
      Json d = {{"apiVersion", "apps/v1"}, {"kind", "Deployment"},
                {"metadata", {{"name", name}, {"namespace", kUserNs}, {"labels", labels},
                              {"ownerReferences", Json::array({{{"apiVersion", g + "/v1"}, {"kind", wls->kind},
                                                                {"name", name}, {"uid", str(*obj, "metadata", "uid")},
                                                                {"controller", true}}})}}},
                {"spec", {{"replicas", 1}, {"selector", {{"matchLabels", {{"app", name}}}}},
                          {"template", {{"metadata", {{"labels", labels}}},
                                        {"spec", {{"containers", Json::array({{{"name", name},
                                                                               {"image", "vexa-world/" + name + ":" + version}}})}}}}}}}};
      (void)store_.Create(dt, kUserNs, d, w);
    }
  }
  // Running workload pods report usage unless a test set their figures.
  auto pods = store_.List(pt, kUserNs, "vexaNodeStatus", "");
  if (!pods) return;
  for (const auto& p : (*pods)["items"]) {
    std::string name = str(p, "metadata", "name");
    {
      std::lock_guard lk(mu_);
      // The prefix gives metrics pins three parts, so they cannot be mistaken for the
      // "namespace/name" pins of pod statuses in the same set.
      if (pinned_.count("metrics/" + std::string(kUserNs) + "/" + name)) continue;
    }
    bool has = static_cast<bool>(store_.GetMetrics("pods", kUserNs, name));
    // Existing figures are never replaced, so each pod gets these defaults at most once while they
    // stay in the store.
    if (running(p) && !has) {
      Json cs = Json::array();
      for (const auto& c : p.value("spec", Json::object()).value("containers", Json::array()))
        cs.push_back({{"name", c.value("name", "")}, {"usage", {{"cpu", "5m"}, {"memory", "10240Ki"}}}});
      store_.SetMetrics("pods", kUserNs, name, cs);
    }
  }
}

// Tries the sources in order: a configured upstream, a fixed answer for the path, then the
// simulated node monitor. An empty result means that none of them applies, and the caller has to
// decide what to answer.
std::optional<HttpAnswer> World::Proxy(const std::string& ns, const std::string& service,
                                       const std::string& port, const std::string& path,
                                       const std::string& query) {
  ProxyRoute route;
  bool haveRoute = false;
  {
    std::lock_guard lk(mu_);
    auto it = proxies_.find(ns + "/" + service);
    if (it != proxies_.end()) {
      // The route is copied so that the lock is free during the HTTP request, which may take many
      // seconds and would otherwise hold up the loop and Admin.
      route = it->second;
      haveRoute = true;
    }
  }
  // An upstream takes over the whole service; fixed answers for its paths are not looked at while
  // it is set.
  if (haveRoute && !route.upstream.empty()) {
    httplib::Client cli(route.upstream);
    cli.set_connection_timeout(5);
    cli.set_read_timeout(10);
    auto r = cli.Get(query.empty() ? path : path + "?" + query);
    // Only a failed connection or exchange becomes a 503 here. An error status sent by the
    // upstream itself is passed on unchanged.
    if (!r) return HttpAnswer{503, "application/json", ApiError{503, "ServiceUnavailable", "error trying to reach service: " + httplib::to_string(r.error()), Json::object()}.ToStatus().dump()};
    return HttpAnswer{r->status, r->get_header_value("Content-Type"), r->body};
  }
  if (haveRoute) {
    // The path must match exactly and the query plays no part. A path without an answer falls
    // through to the node monitor.
    auto it = route.byPath.find(path);
    if (it != route.byPath.end()) return it->second;
  }
  // The simulated node monitor answers every path it is asked with what it was asked.
  if (opts_.operatorSim && ns == kUserNs && service == "node-monitor-service" && operatorRunning()) {
    // Query values are returned as strings, so "a=1&b=2" becomes {"a":"1","b":"2"}.
    Json q = Json::object();
    httplib::Params params;
    httplib::detail::parse_query_text(query, params);
    for (const auto& [k, v] : params) q[k] = v;
    return jsonAnswer(200, {{"path", path}, {"query", q}, {"port", port}});
  }
  (void)port;
  return std::nullopt;
}

// Lets a test read and override the simulated state. The path's segments and the method choose the
// branch, and a combination that no branch takes ends in the 404 at the bottom.
HttpAnswer World::Admin(const std::string& method, const std::string& path,
                        const std::string& body) {
  auto seg = split(path);
  Json in;
  if (!body.empty()) {
    try {
      in = Json::parse(body);
    } catch (const std::exception& e) {
      // The body is checked before the path, so broken JSON gives a 400 even for an unknown path.
      return adminError(400, std::string("body is not JSON: ") + e.what());
    }
  }
  auto pt = *store_.FindType("", "v1", "pods");
  if (seg.size() == 1 && seg[0] == "state" && method == "GET") {
    std::lock_guard lk(mu_);
    // pinnedPods shows the raw set, so pins on metrics appear in it too, with their "metrics/"
    // prefix.
    return jsonAnswer(200, {{"controllers", opts_.controllers}, {"operator", opts_.operatorSim},
                            {"workloadUpdates", workloadUpdates_},
                            {"pinnedPods", std::vector<std::string>(pinned_.begin(), pinned_.end())}});
  }
  if (seg.size() == 1 && seg[0] == "workloadupdates" && method == "GET") {
    std::lock_guard lk(mu_);
    return jsonAnswer(200, workloadUpdates_);
  }
  // pods/{ns}/{name}/status | log | restart
  if (seg.size() == 4 && seg[0] == "pods") {
    const std::string &ns = seg[1], &name = seg[2], &what = seg[3];
    auto pod = store_.Get(pt, ns, name);
    if (!pod) return jsonAnswer(404, pod.error().ToStatus());
    if (what == "status" && method == "DELETE") {
      std::lock_guard lk(mu_);
      // Removing the pin leaves the status as it stands. The loop takes the pod up again only if
      // its phase is Pending or empty.
      pinned_.erase(ns + "/" + name);
      return jsonAnswer(200, Json::object());
    }
    if (what == "status" && (method == "PUT" || method == "POST")) {
      {
        std::lock_guard lk(mu_);
        // Pinned before the write, so that a pass starting in between does not overwrite the
        // status the test is setting.
        pinned_.insert(ns + "/" + name);
      }
      auto r = store_.Mutate(pt, ns, name, [&](Json& o) {
        Json& s = o["status"];
        // Set before the containers are handled, because their default states below follow the
        // phase.
        if (in.contains("phase")) s["phase"] = in["phase"];
        // Explicit container statuses win; the short fields such as reason and ready are then not
        // used to build any.
        if (in.contains("containerStatuses")) {
          s["containerStatuses"] =
              completeContainerStatuses(ns + "/" + name, o, in["containerStatuses"]);
        } else if (in.contains("reason") || in.contains("ready") || in.contains("restartCount") ||
                   in.contains("phase")) {
          Json cs = Json::array();
          for (const auto& c : o.value("spec", Json::object()).value("containers", Json::array())) {
            Json st;
            // A reason overrides the phase.
            // {"phase":"Running","reason":"CrashLoopBackOff","restartCount":3} leaves the pod
            // Running, with each container waiting for that reason, not ready and with three
            // restarts.
            std::string phase = s.value("phase", "Pending");
            if (in.contains("reason"))
              st = {{"waiting", {{"reason", in["reason"]}, {"message", in.value("message", "")}}}};
            else if (phase == "Running")
              st = {{"running", {{"startedAt", Store::NowRfc3339()}}}};
            else if (phase == "Succeeded" || phase == "Failed")
              st = {{"terminated", {{"exitCode", phase == "Succeeded" ? 0 : 1}, {"reason", phase == "Succeeded" ? "Completed" : "Error"}}}};
            else
              st = {{"waiting", {{"reason", "ContainerCreating"}}}};
            cs.push_back(
                containerStatus(ns + "/" + name, c, st,
                                in.value("ready", phase == "Running" && !in.contains("reason")),
                                in.value("restartCount", 0LL)));
          }
          s["containerStatuses"] = cs;
        }
        if (in.contains("message")) s["message"] = in["message"];
        if (in.contains("labels") && in["labels"].is_object())
          for (auto it = in["labels"].begin(); it != in["labels"].end(); ++it) {
            // A null value removes the label, as in a JSON merge patch.
            if (it.value().is_null())
              o["metadata"]["labels"].erase(it.key());
            else
              o["metadata"]["labels"][it.key()] = it.value();
          }
        return true;
      }, "vexa-world-admin");
      if (!r) return jsonAnswer(r.error().code, r.error().ToStatus());
      return jsonAnswer(200, *r);
    }
    if (what == "log" && method == "POST") {
      std::vector<LogLine> lines;
      // A line is either plain text or an object with time and text, and the two may be mixed in
      // one request.
      for (const auto& l : in.value("lines", Json::array())) {
        if (l.is_string()) {
          lines.push_back({0, l.get<std::string>()});
        } else if (l.is_object()) {
          auto t = Store::ParseRfc3339(l.value("time", ""));
          // All lines are parsed before the log is touched, so one bad time leaves it unchanged.
          if (!t) return adminError(400, "log line time is not RFC 3339: " + l.value("time", ""));
          lines.push_back({*t, l.value("text", "")});
        }
      }
      std::string container = in.value("container", "");
      // Without a name the pod's first container is meant.
      if (container.empty()) {
        auto cs = (*pod).value("spec", Json::object()).value("containers", Json::array());
        if (cs.empty()) return adminError(400, "pod has no containers");
        container = cs[0].value("name", "");
      }
      store_.AppendLog(ns, name, container, in.value("previous", false), std::move(lines));
      return jsonAnswer(200, Json::object());
    }
    if (what == "restart" && method == "POST") {
      std::string container = in.value("container", "");
      auto cs = (*pod).value("spec", Json::object()).value("containers", Json::array());
      if (container.empty() && !cs.empty()) container = cs[0].value("name", "");
      store_.RotateLog(ns, name, container);
      auto r = store_.Mutate(pt, ns, name, [&](Json& o) {
        for (auto& c : o["status"]["containerStatuses"])
          if (c.value("name", "") == container) {
            // Raised before the id is built, so the new id matches what containerStatus derives
            // for the same count. State and readiness stay as they are.
            c["restartCount"] = c.value("restartCount", 0) + 1;
            // A restarted container is a new one.
            if (c.contains("containerID"))
              c["containerID"] = "containerd://" + hex64(ns + "/" + name + "/" + container + "/" +
                                                         c["restartCount"].dump());
          }
        return true;
      }, "k3s");
      if (!r) return jsonAnswer(r.error().code, r.error().ToStatus());
      return jsonAnswer(200, *r);
    }
  }
  // metrics/pods/{ns}/{name} | metrics/nodes/{name}
  if (seg.size() >= 3 && seg[0] == "metrics" && (method == "PUT" || method == "DELETE")) {
    bool podsKind = seg[1] == "pods";
    // Pod metrics need a namespace and a name, node metrics only a name.
    if ((podsKind && seg.size() != 4) || (!podsKind && (seg[1] != "nodes" || seg.size() != 3)))
      return adminError(404, "unknown admin path: " + path);
    std::string ns = podsKind ? seg[2] : "", name = seg.back();
    Json value = method == "DELETE" ? Json() : (podsKind ? in.value("containers", Json::array()) : in.value("usage", Json::object()));
    {
      // The pin is set before the figures, so that reconcileOperator leaves them to the test.
      // DELETE lifts it, and a running workload pod without figures then gets the defaults again.
      std::lock_guard lk(mu_);
      if (method == "DELETE")
        pinned_.erase("metrics/" + ns + "/" + name);
      else
        pinned_.insert("metrics/" + ns + "/" + name);
    }
    store_.SetMetrics(seg[1], ns, name, value);
    return jsonAnswer(200, Json::object());
  }
  // objects/{group|core}/{version}/{resource}/{ns|_}/{name}: labels, annotations, status
  if (seg.size() == 6 && seg[0] == "objects" && (method == "PATCH" || method == "POST")) {
    // The core group is written "core" here because its real name is empty and split would drop an
    // empty segment. "_" serves the same purpose for objects without a namespace.
    auto t = store_.FindType(seg[1] == "core" ? "" : seg[1], seg[2], seg[3]);
    if (!t) return adminError(404, "unknown resource " + seg[3]);
    std::string ns = seg[4] == "_" ? "" : seg[4];
    auto r = store_.Mutate(*t, ns, seg[5], [&](Json& o) {
      for (const char* f : {"labels", "annotations"}) {
        if (!in.contains(f) || !in[f].is_object()) continue;
        for (auto it = in[f].begin(); it != in[f].end(); ++it) {
          // Label and annotation values must be strings, so other JSON is stored as its text: 5
          // becomes "5". Null removes the key.
          if (it.value().is_null())
            o["metadata"][f].erase(it.key());
          else
            o["metadata"][f][it.key()] = it.value().is_string() ? it.value() : Json(it.value().dump());
        }
      }
      // Replaces the whole status instead of merging. Nothing is pinned here, so the loop rewrites
      // a Deployment's status on its next pass while the controllers run.
      if (in.contains("status")) o["status"] = in["status"];
      return true;
    }, "vexa-world-admin");
    if (!r) return jsonAnswer(r.error().code, r.error().ToStatus());
    return jsonAnswer(200, *r);
  }
  // proxy/{ns}/{service}
  if (seg.size() == 3 && seg[0] == "proxy") {
    std::string k = seg[1] + "/" + seg[2];
    std::lock_guard lk(mu_);
    if (method == "DELETE") {
      // Drops the upstream and the fixed answers together. It is also the way back from an
      // upstream to fixed answers, which are hidden as long as it is set.
      proxies_.erase(k);
      return jsonAnswer(200, Json::object());
    }
    if (method != "PUT" && method != "POST") return adminError(405, "method not allowed");
    if (in.contains("upstream")) {
      std::string up = in.value("upstream", "");
      // Forwarding stays on this machine.
      if (up.rfind("http://127.", 0) != 0 && up.rfind("http://localhost:", 0) != 0)
        return adminError(400, "upstream must be an http address on loopback");
      proxies_[k].upstream = up;
      return jsonAnswer(200, Json::object());
    }
    // A string body is sent as plain text and any other value as JSON, with {} when there is none.
    // Path and status default to "/" and 200; a second call for the same path replaces the first
    // answer.
    const Json& b = in.contains("body") ? in["body"] : Json::object();
    proxies_[k].byPath[in.value("path", "/")] =
        HttpAnswer{in.value("status", 200), b.is_string() ? "text/plain" : "application/json",
                   b.is_string() ? b.get<std::string>() : b.dump()};
    return jsonAnswer(200, Json::object());
  }
  return adminError(404, "unknown admin path: " + path);
}

}  // namespace kubeworld
