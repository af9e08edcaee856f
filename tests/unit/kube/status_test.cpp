#include <gtest/gtest.h>

#include "kube/node_status.hpp"
#include "kube_world.hpp"

namespace {

using kubetest::Json;
using kubetest::KubeWorld;

// A plain TEST without the fixture, so no server is started. A kubeconfig that does not exist is a
// normal state of the node and gives a value, not an error.
TEST(NodeStatusCodeOffline, MissingKubeconfigIsStoppedWithoutError) {
  setenv("KUBECONFIG", "/nonexistent/kubeconfig.yaml", 1);
  auto s = kube::NodeStatusCode();
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(*s, "stopped");
  // The client itself refuses before trying any connection.
  auto c = kube::NewKubernetesClient();
  ASSERT_FALSE(c);
  // The missing file can still be recognised as the cause, whatever text was put around it.
  EXPECT_TRUE(core::is(c.error(), core::ErrNotExist)) << c.error().message();
}

TEST_F(KubeWorld, NodeStatusCodeFollowsTheOperator) {
  // Asks the server again on each call, so it sees the state set just before. On failure it
  // returns a word that matches none of the expected codes.
  auto code = [] {
    auto s = kube::NodeStatusCode();
    EXPECT_TRUE(s) << s.error().message();
    return s ? *s : std::string("error");
  };
  // Not even the operator's namespace exists yet, and that still counts as starting.
  EXPECT_EQ(code(), "starting");  // no operator pod at all
  logging::Logger log;
  ASSERT_FALSE(kube::EnsureNamespace(kube::OperatorNamespace, &log));
  ASSERT_FALSE(kube::EnsureNamespace(kube::UserNamespace, &log));
  create({"", "v1", "pods"}, std::string(kube::OperatorNamespace),
         {{"metadata", {{"name", "operator-1"}}},
          {"spec", {{"containers", Json::array({{{"name", "manager"}, {"image", "op:1"}}})}}}});
  // The namespace is written out in the admin path and must be the one that
  // kube::OperatorNamespace names, where the pod was created.
  admin("PUT", "pods/node-operator-system/operator-1/status", {{"phase", "Pending"}});
  EXPECT_EQ(code(), "starting");
  admin("PUT", "pods/node-operator-system/operator-1/status", {{"phase", "Running"}});
  EXPECT_EQ(code(), "running");
  // An unreachable cluster with its kubeconfig left behind.
  world_->Stop();
  // A failed connection gives the same answer as a missing kubeconfig. This comes last because the
  // server is not started again.
  EXPECT_EQ(code(), "stopped");
}

TEST_F(KubeWorld, PodDeployStatusCoversEachPodState) {
  installOperatorTypes();
  logging::Logger log;
  const std::string ns(kube::UserNamespace);
  // No node resource yet: the whole status fails, and the cause is still a "not found".
  auto missing = kube::PodDeployStatus(true, log);
  ASSERT_FALSE(missing);
  // rfind with position 0 can match nowhere but at the start, which makes it a prefix test. The
  // rest of the message comes from the API.
  EXPECT_EQ(missing.error().message().rfind("error getting workload versions: error getting "
                                            "cluster resource: ",
                                            0),
            0u)
      << missing.error().message();
  EXPECT_TRUE(kube::IsNotFound(missing.error()));

  // Versions come from both lists: helper has its version under resources, not workloads. The
  // entry without a name and the plain string must be passed over without failing the rest. delta
  // is left out, so its version will be empty.
  create(config::VexaNodeGvr, ns,
         {{"apiVersion", "node.vexa.network/v1"},
          {"kind", "VexaNode"},
          {"metadata", {{"name", "vexa-node"}}},
          {"spec",
           {{"workloads", Json::array({{{"name", "alpha"}, {"version", "1.0"}},
                                       {{"name", "bravo"}, {"version", "2.0"}},
                                       {{"name", "charlie"}, {"version", "3.0"}},
                                       {{"name", "echo"}, {"version", "5.0"}},
                                       {{"name", "foxtrot"}, {"version", "6.0"}},
                                       {{"version", "no name"}},
                                       "not an object"})},
            {"resources", Json::array({{{"name", "helper"}, {"version", "0.1"}}})}}}});
  // No workload pods: nothing, and no error.
  auto none = kube::PodDeployStatus(true, log);
  ASSERT_TRUE(none) << none.error().message();
  // The outer result says that the query worked, the inner optional that there was nothing to
  // show.
  EXPECT_FALSE(none->has_value());

  // The keys are taken from the code under test, so the annotations are stored exactly where it
  // looks for them. Their values are JSON kept as strings, hence the dump() of the port summary
  // below.
  std::string ext = kube::WorkloadExtendedStatusAnnotation(), ping = kube::PingStatusAnnotation();
  Json portSummary = {{"detectedIp", "203.0.113.7"},
                      {"ports", Json::array({{{"port", 4001},
                                              {"protocol", "tcp"},
                                              {"status", "open"},
                                              {"updated", "2026-01-02T03:04:05Z"}}})}};
  create(config::WorkloadGvr, ns,
         {{"apiVersion", "node.vexa.network/v1"},
          {"kind", "Workload"},
          {"metadata",
           {{"name", "alpha"},
            {"annotations", {{ext, R"(["synced","peers: 12"])"}, {ping, portSummary.dump()}}}}}});
  // bravo has an extended status that is not JSON and no ping annotation at all, so it covers both
  // an unreadable and an absent detail.
  create(config::WorkloadGvr, ns,
         {{"apiVersion", "node.vexa.network/v1"},
          {"kind", "Workload"},
          {"metadata", {{"name", "bravo"}, {"annotations", {{ext, "not json"}}}}}});
  // charlie has no workload object at all.

  auto enabled = [](const char* app) { return Json{{"app", app}, {"vexaNodeStatus", "enabled"}}; };
  pod("alpha-1", enabled("alpha"));
  podStatus("alpha-1", {{"phase", "Running"}});
  podMetrics("alpha-1", "250m", "52144Ki");
  pod("bravo-1", enabled("bravo"));
  podStatus("bravo-1", {{"phase", "Pending"}, {"reason", "ContainerCreating"}});
  pod("charlie-1", enabled("charlie"));
  podStatus("charlie-1", {{"phase", "Running"}});  // no metrics yet
  Json initLabels = enabled("delta");
  // delta and echo get the same phase and reason. This label alone turns delta's status into
  // "Restart Required", while echo shows PodInitializing.
  initLabels["metPortRequirements"] = "false";
  pod("delta-1", initLabels);
  podStatus("delta-1", {{"phase", "Pending"}, {"reason", "PodInitializing"}});
  pod("echo-1", enabled("echo"));
  podStatus("echo-1", {{"phase", "Pending"}, {"reason", "PodInitializing"}});
  pod("foxtrot-1", enabled("foxtrot"));
  // No reason is given and the main container already runs, yet the phase is what gets shown:
  // Pending.
  podStatus("foxtrot-1",
            {{"phase", "Pending"},
             {"containerStatuses",
              Json::array({{{"name", "main"}, {"state", {{"running", Json::object()}}}}})}});
  // Marked dependent, not enabled, so it is listed when the first argument is true and left out
  // when it is false.
  pod("helper-1", {{"app", "helper"}, {"vexaNodeStatus", "dependent"}});
  podStatus("helper-1", {{"phase", "Running"}});
  // 12500m is 12.5 cores, shown as 1,250%, and 1.5Gi is shown as 1536Mi, so measured values pass
  // through the quantity formatting.
  podMetrics("helper-1", "12500m", "1.5Gi");
  // Without the vexaNodeStatus label this pod must not appear; the size check below would catch
  // it.
  pod("unrelated", {{"app", "other"}});

  // Exactly the documented requests: the node resource, two reads per listed workload, the pod
  // list and one metrics read per running pod.
  auto rest = std::make_shared<const kube::RestClient>(rest_->Config());
  // Both clients share a new RestClient whose count starts at zero. The calls that make their own
  // clients from KUBECONFIG could not be counted this way.
  kube::Clientset cs(rest);
  kube::DynamicClient dyn(rest);
  auto all = kube::getPodDeployStatus(true, &cs, &dyn, log);
  ASSERT_TRUE(all) << all.error().message();
  ASSERT_TRUE(all->has_value());
  // 17 in all. The last 3 are alpha, charlie and helper; charlie's read counts although it finds
  // no metrics. foxtrot has a running container, but its phase is Pending, so its metrics are not
  // asked for.
  EXPECT_EQ(rest->Requests(), 1u + 2u * 6u + 1u + 3u);
  const auto& m = **all;

  // Where a pod has a reason, it replaces the phase: bravo shows ContainerCreating, not Pending.
  // "---" marks a missing measurement, either because the pod is not running or because, like
  // charlie, it has no metrics yet.
  struct Want {
    const char* workload;
    const char* version;
    const char* status;
    const char* cpu;
    const char* memory;
  } wants[] = {
      {"alpha", "1.0", "Running", "25%", "52144Ki"},
      {"bravo", "2.0", "ContainerCreating", "---", "---"},
      {"charlie", "3.0", "Running", "---", "---"},
      {"delta", "", "Restart Required", "---", "---"},
      {"echo", "5.0", "PodInitializing", "---", "---"},
      {"foxtrot", "6.0", "Pending", "---", "---"},
      {"helper", "0.1", "Running", "1,250%", "1536Mi"},
  };
  EXPECT_EQ(m.size(), std::size(wants));
  for (const auto& w : wants) {
    auto it = m.find(w.workload);
    ASSERT_NE(it, m.end()) << w.workload;
    EXPECT_EQ(it->second.Version, w.version) << w.workload;
    EXPECT_EQ(it->second.Status, w.status) << w.workload;
    EXPECT_EQ(it->second.Cpu, w.cpu) << w.workload;
    EXPECT_EQ(it->second.Memory, w.memory) << w.workload;
    // The age depends on how long the test has run, so just its shape is checked: it is there and
    // ends in seconds.
    EXPECT_FALSE(it->second.Age.empty()) << w.workload;
    EXPECT_EQ(it->second.Age.back(), 's') << w.workload;
  }
  EXPECT_EQ(m.at("alpha").ExtendedStatus, (std::vector<std::string>{"synced", "peers: 12"}));
  ASSERT_TRUE(m.at("alpha").PortStatus);
  EXPECT_EQ(m.at("alpha").PortStatus->DetectedIp, "203.0.113.7");
  ASSERT_EQ(m.at("alpha").PortStatus->Ports.size(), 1u);
  EXPECT_EQ(m.at("alpha").PortStatus->Ports[0].Port, 4001);
  // Unreadable annotation, or no workload object: no details, the pod is still listed.
  EXPECT_TRUE(m.at("bravo").ExtendedStatus.empty());
  EXPECT_FALSE(m.at("bravo").PortStatus);
  EXPECT_TRUE(m.at("charlie").ExtendedStatus.empty());
  EXPECT_FALSE(m.at("charlie").PortStatus);

  // ordered_json keeps the order in which the fields were written, whereas the plain json type
  // sorts its keys. The comparison stops at the age, whose value varies.
  nlohmann::ordered_json j = m.at("alpha");
  EXPECT_EQ(j.dump().rfind(R"({"version":"1.0","status":"Running","cpu":"25%","memory":"52144Ki","age":")", 0), 0u)
      << j.dump();
  EXPECT_NE(j.dump().find(R"("portStatus":{"detectedIp":"203.0.113.7","ports":[{"port":4001,"protocol":"tcp","status":"open","updated":"2026-01-02T03:04:05Z"}]})"),
            std::string::npos)
      << j.dump();

  // Enabled workloads only: the dependent helper drops out.
  auto onlyEnabled = kube::PodDeployStatus(false, log);
  ASSERT_TRUE(onlyEnabled && onlyEnabled->has_value());
  EXPECT_EQ((*onlyEnabled)->count("helper"), 0u);
  // Exactly one row fewer: the pods without metrics or a workload object are still there.
  EXPECT_EQ((*onlyEnabled)->size(), std::size(wants) - 1);

  // The detail errors say what went wrong.
  auto notRunning = kube::getExtendedWorkloadStatus("charlie", dyn);
  // charlie's pod is running, but it has no Workload object, and that is what this message stands
  // for.
  ASSERT_FALSE(notRunning);
  EXPECT_EQ(notRunning.error().message(), "workload is not running");
  auto bad = kube::getExtendedWorkloadStatus("bravo", dyn);
  ASSERT_FALSE(bad);
  // The message quotes the text that could not be parsed, here "not json".
  EXPECT_EQ(bad.error().message().rfind("failed to unmarshal status not json: ", 0), 0u);
  // A missing ping annotation is no error: value() succeeds and holds an empty optional.
  EXPECT_FALSE(kube::getPortStatus("bravo", dyn).value().has_value());
}

TEST_F(KubeWorld, HeartbeatMessages) {
  installOperatorTypes();
  auto dyn = dynamic();
  auto missing = kube::GetHeartbeatStatus(dyn);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message().rfind("error getting heartbeat CRD: ", 0), 0u);
  create(config::HeartbeatGvr, "vexa-user",
         {{"apiVersion", "node.vexa.network/v1"},
          {"kind", "Heartbeat"},
          {"metadata", {{"name", "vexa-node"}}}});
  // An object without a status is not a failure; both fields are simply empty.
  auto empty = kube::GetHeartbeatStatus(dyn);
  ASSERT_TRUE(empty) << empty.error().message();
  EXPECT_EQ(empty->Connection, "");
  EXPECT_EQ(empty->Message, "");

  // A failed name lookup and a refused connection are both replaced by one readable sentence,
  // while the message of a working connection is passed on unchanged.
  struct Case {
    Json status;
    const char* connection;
    const char* message;
  } cases[] = {
      {{{"connection", "Disconnected"}, {"message", "dial tcp: lookup api: server misbehaving"}},
       "Disconnected", "Cannot connect to Vexa server"},
      {{{"connection", "Disconnected"},
        {"message", "dial tcp 127.0.0.1:443: connect: connection refused"}},
       "Disconnected", "Cannot connect to Vexa server"},
      {{{"connection", "Connected"}, {"message", "heartbeat accepted"}}, "Connected",
       "heartbeat accepted"},
  };
  for (const auto& c : cases) {
    // The cases patch the same object one after another. Each sets both fields, so nothing is left
    // over from the case before.
    admin("PATCH", "objects/node.vexa.network/v1/heartbeats/vexa-user/vexa-node",
          {{"status", c.status}});
    auto hb = kube::GetHeartbeatStatus(dyn);
    ASSERT_TRUE(hb) << hb.error().message();
    EXPECT_EQ(hb->Connection, c.connection);
    EXPECT_EQ(hb->Message, c.message);
  }
  // A number where text is expected. The status is then refused as a whole instead of being shown
  // with an empty connection.
  admin("PATCH", "objects/node.vexa.network/v1/heartbeats/vexa-user/vexa-node",
        {{"status", {{"connection", 5}}}});
  auto wrong = kube::GetHeartbeatStatus(dyn);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message().rfind("error un-structure heartbeat status: ", 0), 0u);
}

}  // namespace
