// The stand-in's objects carry what a real API server always fills, so that a client that checks
// the API's required fields accepts them.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "store.hpp"
#include "world.hpp"

namespace kubeworld {
namespace {

using nlohmann::json;

// The JSON types a field may be required to have. Any is for values the API allows in more than
// one type, such as a port given as a number or a name, so it rejects null alone.
enum class Kind { Text, Bool, Int, Object, Array, Any };

struct Field {
  std::string path;  // JSON pointer; "*" stands for every element of a list
  Kind kind;
};

// Strict type test with no conversion: an Int given as the string "80" or as the float 80.0 fails,
// since is_number_integer accepts signed and unsigned integers but no floating-point number.
bool hasKind(const json& v, Kind k) {
  switch (k) {
    case Kind::Text:
      return v.is_string();
    case Kind::Bool:
      return v.is_boolean();
    case Kind::Int:
      return v.is_number_integer();
    case Kind::Object:
      return v.is_object();
    case Kind::Array:
      return v.is_array();
    case Kind::Any:
      return !v.is_null();
  }
  // Reached only by a value outside the enumerators. The switch has no default, so a compiler can
  // still warn when a new Kind is left out of it.
  return false;
}

// Every value the path names in obj; a missing step is reported as a failure.
void checkField(const json& obj, const std::string& path, Kind kind, const std::string& where) {
  auto star = path.find("/*");
  if (star == std::string::npos) {
    json::json_pointer p(path);
    // The contains test must come before the lookup, because operator[] on a const json may not be
    // used for a key that is absent. A failed ASSERT leaves this call only, so the caller goes on
    // with its remaining fields.
    ASSERT_TRUE(obj.contains(p)) << where << ": missing " << path;
    EXPECT_TRUE(hasKind(obj[p], kind)) << where << ": " << path << " = " << obj[p].dump();
    return;
  }
  json::json_pointer listPath(path.substr(0, star));
  ASSERT_TRUE(obj.contains(listPath)) << where << ": missing " << path.substr(0, star);
  const json& list = obj[listPath];
  // An empty list is a failure: the loop below would otherwise run zero times and pass without
  // having checked a single element.
  ASSERT_TRUE(list.is_array() && !list.empty()) << where << ": " << path.substr(0, star);
  // The recursion applies the remainder to each element as its own root. The index is added to
  // where, so a message can read "pods/default/x/spec/containers/1: missing /image".
  for (std::size_t i = 0; i < list.size(); ++i)
    checkField(list[i], path.substr(star + 2), kind,
               where + path.substr(0, star) + "/" + std::to_string(i));
}

// Items of a list carry no apiVersion and kind of their own.
const std::vector<Field> kObjectMeta = {
    {"/metadata/name", Kind::Text},
    {"/metadata/uid", Kind::Text},
    {"/metadata/resourceVersion", Kind::Text},
    {"/metadata/creationTimestamp", Kind::Text},
};

// What one listed resource must carry beyond kObjectMeta. An empty group is the core API group,
// and namespaced adds /metadata/namespace to the required paths.
struct KindShape {
  const char* group;
  const char* resource;
  bool namespaced;
  std::vector<Field> fields;
};

// The paths are required of every listed object of the kind, not just of those the test creates.
// Some hold only in a settled cluster: state/running/startedAt exists for a running container, so
// the lists may be read only after the pods have started. A new row also needs at least one such
// object to exist by then, or the test fails on an empty list.
const KindShape kShapes[] = {
    {"",
     "pods",
     true,
     {{"/spec/containers/*/name", Kind::Text},
      {"/spec/containers/*/image", Kind::Text},
      {"/spec/containers/*/imagePullPolicy", Kind::Text},
      {"/spec/containers/*/terminationMessagePath", Kind::Text},
      {"/spec/containers/*/terminationMessagePolicy", Kind::Text},
      {"/spec/containers/*/resources", Kind::Object},
      {"/spec/restartPolicy", Kind::Text},
      {"/spec/dnsPolicy", Kind::Text},
      {"/spec/schedulerName", Kind::Text},
      {"/spec/serviceAccountName", Kind::Text},
      {"/spec/terminationGracePeriodSeconds", Kind::Int},
      {"/spec/nodeName", Kind::Text},
      {"/status/phase", Kind::Text},
      {"/status/qosClass", Kind::Text},
      {"/status/hostIP", Kind::Text},
      {"/status/podIP", Kind::Text},
      {"/status/podIPs/*/ip", Kind::Text},
      {"/status/startTime", Kind::Text},
      {"/status/conditions/*/type", Kind::Text},
      {"/status/conditions/*/status", Kind::Text},
      {"/status/conditions/*/lastTransitionTime", Kind::Text},
      {"/status/containerStatuses/*/name", Kind::Text},
      {"/status/containerStatuses/*/image", Kind::Text},
      {"/status/containerStatuses/*/imageID", Kind::Text},
      {"/status/containerStatuses/*/containerID", Kind::Text},
      {"/status/containerStatuses/*/ready", Kind::Bool},
      {"/status/containerStatuses/*/restartCount", Kind::Int},
      {"/status/containerStatuses/*/started", Kind::Bool},
      {"/status/containerStatuses/*/state/running/startedAt", Kind::Text},
      {"/status/containerStatuses/*/lastState", Kind::Object}}},
    {"",
     "nodes",
     false,
     {{"/status/nodeInfo/bootID", Kind::Text},
      {"/status/nodeInfo/machineID", Kind::Text},
      {"/status/nodeInfo/systemUUID", Kind::Text},
      {"/status/nodeInfo/kernelVersion", Kind::Text},
      {"/status/nodeInfo/osImage", Kind::Text},
      {"/status/nodeInfo/containerRuntimeVersion", Kind::Text},
      {"/status/nodeInfo/kubeletVersion", Kind::Text},
      {"/status/nodeInfo/kubeProxyVersion", Kind::Text},
      {"/status/nodeInfo/operatingSystem", Kind::Text},
      {"/status/nodeInfo/architecture", Kind::Text},
      {"/status/capacity/cpu", Kind::Text},
      {"/status/allocatable/memory", Kind::Text},
      {"/status/addresses/*/type", Kind::Text},
      {"/status/addresses/*/address", Kind::Text},
      {"/status/conditions/*/type", Kind::Text},
      {"/status/conditions/*/status", Kind::Text},
      {"/status/conditions/*/lastHeartbeatTime", Kind::Text},
      {"/status/daemonEndpoints/kubeletEndpoint/Port", Kind::Int}}},
    {"",
     "services",
     true,
     {{"/spec/ports/*/port", Kind::Int},
      {"/spec/ports/*/protocol", Kind::Text},
      {"/spec/ports/*/targetPort", Kind::Any},
      {"/spec/type", Kind::Text},
      {"/spec/clusterIP", Kind::Text},
      {"/spec/clusterIPs", Kind::Array},
      {"/spec/sessionAffinity", Kind::Text},
      {"/spec/ipFamilies", Kind::Array},
      {"/spec/ipFamilyPolicy", Kind::Text},
      {"/spec/internalTrafficPolicy", Kind::Text},
      {"/status/loadBalancer", Kind::Object}}},
    {"apps",
     "deployments",
     true,
     {{"/metadata/generation", Kind::Int},
      {"/spec/replicas", Kind::Int},
      {"/spec/selector", Kind::Object},
      {"/spec/template/spec/containers/*/name", Kind::Text},
      {"/spec/template/spec/containers/*/terminationMessagePolicy", Kind::Text},
      {"/spec/template/spec/restartPolicy", Kind::Text},
      {"/spec/strategy/type", Kind::Text},
      {"/spec/strategy/rollingUpdate/maxSurge", Kind::Any},
      {"/spec/revisionHistoryLimit", Kind::Int},
      {"/spec/progressDeadlineSeconds", Kind::Int},
      {"/status/observedGeneration", Kind::Int},
      {"/status/replicas", Kind::Int},
      {"/status/readyReplicas", Kind::Int},
      {"/status/conditions/*/type", Kind::Text},
      {"/status/conditions/*/status", Kind::Text},
      {"/status/conditions/*/reason", Kind::Text},
      {"/status/conditions/*/message", Kind::Text},
      {"/status/conditions/*/lastUpdateTime", Kind::Text},
      {"/status/conditions/*/lastTransitionTime", Kind::Text}}},
    {"",
     "events",
     true,
     {{"/involvedObject/kind", Kind::Text},
      {"/involvedObject/name", Kind::Text},
      {"/involvedObject/namespace", Kind::Text},
      {"/involvedObject/uid", Kind::Text},
      {"/reason", Kind::Text},
      {"/message", Kind::Text},
      {"/type", Kind::Text},
      {"/count", Kind::Int},
      {"/source/component", Kind::Text},
      {"/firstTimestamp", Kind::Text},
      {"/lastTimestamp", Kind::Text},
      {"/reportingComponent", Kind::Text}}},
};

// Creates a sparse Deployment and Service, lets the simulated cluster work until they settle,
// stops it, and then checks all listed objects against kShapes. Nodes, pods and events are not
// created here, so their presence is itself part of what is tested.
TEST(StandinShapes, ObjectsCarryTheFieldsARealServerFills) {
  Store store{"", false};
  WorldOptions opts;
  opts.operatorSim = false;
  opts.startDelay = std::chrono::milliseconds(50);
  World world(store, opts);
  world.Start();

  WriteOptions w;
  w.fieldManager = "shapes-test";
  auto dt = *store.FindType("apps", "v1", "deployments");
  auto st = *store.FindType("", "v1", "services");
  // The spec leaves out replicas, strategy, restartPolicy, the history limit and the like, so
  // these must be filled in for the deployment row to pass. Two containers make the "*" paths
  // cover more than the first element, and one image has a tag while the other has none.
  ASSERT_TRUE(store.Create(dt, "default",
                           {{"apiVersion", "apps/v1"},
                            {"kind", "Deployment"},
                            {"metadata", {{"name", "web"}}},
                            {"spec",
                             {{"selector", {{"matchLabels", {{"app", "web"}}}}},
                              {"template",
                               {{"metadata", {{"labels", {{"app", "web"}}}}},
                                {"spec",
                                 {{"containers",
                                   {{{"name", "web"}, {"image", "nginx:1.27"}},
                                    {{"name", "sidecar"}, {"image", "busybox"}}}}}}}}}}},
                           w));
  // Gives a port number and a selector only; protocol, targetPort, type, clusterIP and the IP
  // family fields must come from the server side.
  ASSERT_TRUE(
      store.Create(st, "default",
                   {{"apiVersion", "v1"},
                    {"kind", "Service"},
                    {"metadata", {{"name", "web"}}},
                    {"spec", {{"selector", {{"app", "web"}}}, {"ports", {{{"port", 80}}}}}}},
                   w));

  // Until every deployment is available and every pod of it runs.
  auto settled = [&] {
    auto ds = store.List(dt, "", "", "");
    // An empty list counts as not settled, since the loop over no items would otherwise report
    // success before anything was created.
    if (!ds || (*ds)["items"].empty()) return false;
    // The defaults make a deployment without a status, or without readyReplicas, read as 0 and so
    // as not ready, where a plain lookup could throw.
    for (const auto& d : (*ds)["items"])
      if (d.value("status", json::object()).value("readyReplicas", 0) < 1) return false;
    auto pods = store.List(*store.FindType("", "v1", "pods"), "", "", "");
    if (!pods || (*pods)["items"].empty()) return false;
    // A pod whose status or phase is not yet written reads as "", which differs from "Running" and
    // keeps the wait going.
    for (const auto& p : (*pods)["items"])
      if (p.value("status", json::object()).value("phase", "") != "Running") return false;
    return true;
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Taken before the first settled() call, so a change that lands between that check and the wait
  // has a revision newer than seen and is not overlooked.
  std::uint64_t seen = store.Revision();
  // Each wait is capped at 200 ms and also at the overall deadline. With 50 ms left, min picks the
  // deadline, so the loop does not run a full slice past it.
  while (!settled() && std::chrono::steady_clock::now() < deadline)
    seen = store.WaitChange(seen, std::min(deadline, std::chrono::steady_clock::now() +
                                                         std::chrono::milliseconds(200)));
  // The loop also ends on timeout, so the condition is tested once more to tell the two outcomes
  // apart.
  ASSERT_TRUE(settled());
  // Stopped before the lists are read, so that the checks look at the settled state and not at one
  // the simulation is still changing.
  world.Stop();

  for (const auto& shape : kShapes) {
    SCOPED_TRACE(shape.resource);
    // All rows are looked up under version "v1"; a resource served under another version would
    // need a version field in KindShape.
    auto type = store.FindType(shape.group, "v1", shape.resource);
    ASSERT_TRUE(type);
    auto list = store.List(*type, "", "", "");
    ASSERT_TRUE(list);
    // Without this, a kind with no objects would pass unchecked.
    ASSERT_FALSE((*list)["items"].empty());
    for (const auto& item : (*list)["items"]) {
      // Gives labels such as "services/default/web". A cluster-scoped object has no namespace and
      // shows an empty middle part, as in "nodes//name".
      std::string where = std::string(shape.resource) + "/" +
                          item["metadata"].value("namespace", "") + "/" +
                          item["metadata"].value("name", "");
      // A copy, because the paths of this kind are appended to it and kObjectMeta is shared by all
      // rows.
      std::vector<Field> fields = kObjectMeta;
      if (shape.namespaced) fields.push_back({"/metadata/namespace", Kind::Text});
      fields.insert(fields.end(), shape.fields.begin(), shape.fields.end());
      for (const auto& f : fields) checkField(item, f.path, f.kind, where);
    }
  }
}

}  // namespace
}  // namespace kubeworld
