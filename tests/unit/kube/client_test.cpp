#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "core/process.hpp"
#include "kube_world.hpp"

namespace {

using kubetest::Json;
using kubetest::KubeWorld;

// The object carries no namespace, because the client call supplies it. The tier=node label is
// what the selector in the lifecycle test matches.
Json vexaNode(Json spec) {
  return {{"apiVersion", "node.vexa.network/v1"},
          {"kind", "VexaNode"},
          {"metadata", {{"name", "vexa-node"}, {"labels", {{"tier", "node"}}}}},
          {"spec", std::move(spec)}};
}

TEST_F(KubeWorld, DynamicClientLifecycleAndTypedErrors) {
  installOperatorTypes();
  auto nodes = dynamic().Resource(config::VexaNodeGvr).Namespace("vexa-user");
  EXPECT_EQ(nodes.Path("vexa-node"),
            "/apis/node.vexa.network/v1/namespaces/vexa-user/vexanodes/vexa-node");

  // The type and its namespace were installed above, so this 404 is about the object itself and
  // its message names the resource and the object.
  auto absent = nodes.Get("vexa-node");
  ASSERT_FALSE(absent);
  // The API's Status survives wrapping.
  core::Error wrapped = core::Error::Wrap("outer", core::Error::Wrap("inner", absent.error()));
  EXPECT_TRUE(kube::IsNotFound(wrapped));
  // The pointer has to be checked before Code is read: StatusOf gives null for an error that holds
  // no API answer, as the TLS test below shows.
  ASSERT_NE(kube::StatusOf(wrapped), nullptr);
  EXPECT_EQ(kube::StatusOf(wrapped)->Code, 404);
  EXPECT_EQ(wrapped.message(),
            "outer: inner: vexanodes.node.vexa.network \"vexa-node\" not found");

  ASSERT_TRUE(nodes.Create(vexaNode({{"config", {{"nodeId", "n1"}}}})));
  // Same name and namespace, so the create is refused whatever the spec holds. The two checks
  // after it keep the error classes apart: one error must not pass for both.
  auto again = nodes.Create(vexaNode({}));
  ASSERT_FALSE(again);
  EXPECT_TRUE(kube::IsAlreadyExists(again.error()));
  EXPECT_FALSE(kube::IsNotFound(again.error()));

  auto got = nodes.Get("vexa-node");
  ASSERT_TRUE(got);
  (*got)["spec"]["workloads"] = Json::array({{{"name", "alpha"}, {"version", "1"}}});
  // Update sends the resourceVersion that Get read, and this write moves the server's version on.
  // The returned object is not kept, so got is out of date from here and the same call fails when
  // it is repeated.
  ASSERT_TRUE(nodes.Update(*got));
  // A stale copy conflicts.
  auto stale = nodes.Update(*got);
  ASSERT_FALSE(stale);
  EXPECT_TRUE(kube::IsConflict(stale.error())) << stale.error().message();

  // The update sent the whole object back, label included, so the selector still finds it and the
  // list also shows that the added workload was stored.
  auto listed = nodes.List({.LabelSelector = "tier=node"});
  ASSERT_TRUE(listed);
  ASSERT_EQ((*listed)["items"].size(), 1u);
  EXPECT_EQ((*listed)["items"][0]["spec"]["workloads"][0]["name"], "alpha");
  // A selector that matches nothing gives a successful, empty list, not a "not found".
  auto none = nodes.List({.LabelSelector = "tier=other"});
  ASSERT_TRUE(none);
  EXPECT_TRUE((*none)["items"].empty());

  // Server-side apply: a second manager conflicts on a field it does not own unless forced.
  Json applied = vexaNode({{"config", {{"nodeId", "n2"}, {"apiKey", "k"}}}});
  // Force lets this manager take nodeId over from the create that set it to n1; the answer already
  // holds the merged object with n2.
  auto a1 = nodes.Apply("vexa-node", applied, {.FieldManager = "vexa-node", .Force = true});
  ASSERT_TRUE(a1) << a1.error().message();
  EXPECT_EQ((*a1)["spec"]["config"]["nodeId"], "n2");
  Json other = vexaNode({{"config", {{"nodeId", "n3"}}}});
  // Force is off by default. Moving nodeId from n2 to n3 touches a field that vexa-node now owns,
  // and the refusal is the same conflict class as for the stale update.
  auto conflict = nodes.Apply("vexa-node", other, {.FieldManager = "someone-else"});
  ASSERT_FALSE(conflict);
  EXPECT_TRUE(kube::IsConflict(conflict.error())) << conflict.error().message();
  auto forced = nodes.Apply("vexa-node", other, {.FieldManager = "someone-else", .Force = true});
  ASSERT_TRUE(forced) << forced.error().message();
  EXPECT_EQ((*forced)["spec"]["config"]["nodeId"], "n3");
  EXPECT_FALSE(nodes.Apply("vexa-node", other, {}));  // a field manager is required

  EXPECT_FALSE(nodes.Delete("vexa-node"));
  // A repeated delete reports "not found", so a caller that does not mind a missing object has to
  // test for that class.
  auto gone = nodes.Delete("vexa-node");
  EXPECT_TRUE(kube::IsNotFound(gone));
}

TEST_F(KubeWorld, TypedHelpersLogsProxyAndRawPaths) {
  logging::Logger log;
  ASSERT_FALSE(kube::EnsureNamespace("vexa-user", &log));
  ASSERT_FALSE(kube::EnsureNamespace("vexa-user", &log));  // already there: nothing to do
  // The missing logger is reported as an error even though the namespace is already there and
  // nothing would need creating.
  EXPECT_EQ(kube::EnsureNamespace("vexa-user", nullptr).message(), "log cannot be nil");
  auto cs = typed();
  ASSERT_TRUE(cs.GetNamespace("vexa-user"));

  pod("logger", {{"app", "logger"}});
  // The lines are handed over without line ends; the log is served with a newline after each,
  // which is why the expected text has them.
  admin("POST", "pods/vexa-user/logger/log", {{"lines", {"first line", "second line"}}});
  std::string streamed;
  int chunks = 0;
  // How the log is cut into chunks depends on the transport, so the pieces are joined before
  // comparing and just a minimum of one call is expected.
  ASSERT_FALSE(cs.StreamPodLogs("vexa-user", "logger", {}, [&](std::string_view c) {
    streamed.append(c);
    ++chunks;
    return core::Error();
  }));
  EXPECT_EQ(streamed, "first line\nsecond line\n");
  EXPECT_GE(chunks, 1);
  auto tail = cs.GetPodLogs("vexa-user", "logger", {.TailLines = 1});
  ASSERT_TRUE(tail);
  EXPECT_EQ(*tail, "second line\n");
  EXPECT_TRUE(kube::IsNotFound(cs.StreamPodLogs("vexa-user", "nobody", {}, [](std::string_view) {
    return core::Error();
  })));

  create({"", "v1", "services"}, "vexa-user",
         {{"metadata", {{"name", "node-monitor-service"}}},
          {"spec", {{"ports", Json::array({{{"name", "http-port"}, {"port", 8080}}})}}}});
  // Registers the answer that the service gives for one path. The proxy call below must name the
  // same service and path, and it picks the port by its name, http-port, not by 8080.
  admin("PUT", "proxy/vexa-user/node-monitor-service",
        {{"path", "/api/status"}, {"body", {{"ok", true}}}});
  ASSERT_TRUE(cs.GetService("vexa-user", "node-monitor-service"));
  auto proxied =
      cs.ServiceProxyGet("vexa-user", "http", "node-monitor-service", "http-port", "/api/status");
  ASSERT_TRUE(proxied) << proxied.error().message();
  EXPECT_EQ(Json::parse(*proxied), (Json{{"ok", true}}));
  // A path cannot climb out of the proxy into the rest of the API.
  auto climbed = cs.ServiceProxyGet("vexa-user", "http", "node-monitor-service", "http-port",
                                    "/../../../../pods");
  ASSERT_FALSE(climbed);

  podMetrics("logger", "5m", "10240Ki");
  // The path is given without a leading slash, and the body comes back as plain text for the
  // caller to parse.
  auto raw = cs.RawGet("apis/metrics.k8s.io/v1beta1/namespaces/vexa-user/pods/logger");
  ASSERT_TRUE(raw) << raw.error().message();
  EXPECT_EQ(Json::parse(*raw)["containers"][0]["usage"]["memory"], "10240Ki");
  ASSERT_TRUE(cs.ListNodes());
  ASSERT_TRUE(cs.ListDeployments("vexa-user"));
  EXPECT_TRUE(kube::IsNotFound(cs.GetDeployment("vexa-user", "absent").error()));
}

TEST_F(KubeWorld, TlsIsVerifiedAgainstTheKubeconfigCa) {
  // A copy of the working settings. Each variant below changes one aspect of it, so a refusal can
  // be put down to that change.
  auto cfg = rest_->Config();
  // Without the client certificate the server refuses us; with a foreign CA we refuse it.
  auto noCert = cfg;
  noCert.ClientCertPem.clear();
  noCert.ClientKeyPem.clear();
  auto anon = kube::Clientset(std::make_shared<const kube::RestClient>(noCert)).ListNamespaces();
  // Just the failure is checked, not whether it came during the handshake or as an answer.
  ASSERT_FALSE(anon);
  auto wrongCa = cfg;
  wrongCa.CaPem = cfg.ClientCertPem;  // a certificate, but not the one that signed the server's
  auto untrusted =
      kube::Clientset(std::make_shared<const kube::RestClient>(wrongCa)).ListNamespaces();
  ASSERT_FALSE(untrusted);
  EXPECT_EQ(kube::StatusOf(untrusted.error()), nullptr);  // a transport failure, no API answer
}

TEST_F(KubeWorld, KubectlAndOurClientSeeTheSameCluster) {
  if (!kubeworld::testing::HaveKubectl()) GTEST_SKIP() << "kubectl is not installed";
  installOperatorTypes();
  ASSERT_TRUE(dynamic().Resource(config::VexaNodeGvr).Namespace("vexa-user").Create(
      vexaNode({{"workloads", Json::array({{{"name", "alpha"}, {"version", "1"}}})}})));
  // The two pods carry the two label values that the set selector below has to match together.
  pod("alpha-1", {{"app", "alpha"}, {"vexaNodeStatus", "enabled"}});
  pod("beta-1", {{"app", "beta"}, {"vexaNodeStatus", "dependent"}});

  // The same credentials as files next to a second kubeconfig, as kubeconfigs often have them.
  auto cfg = rest_->Config();
  std::string dir = world_->Dir() + "/files";
  // The folders must exist first: an ofstream does not create them and would write nothing without
  // raising an error.
  std::filesystem::create_directories(dir + "/pki");
  // Each temporary stream closes at the end of its statement, so the files are complete before a
  // client reads them.
  std::ofstream(dir + "/pki/ca.crt") << cfg.CaPem;
  std::ofstream(dir + "/pki/me.crt") << cfg.ClientCertPem;
  std::ofstream(dir + "/pki/me.key") << cfg.ClientKeyPem;
  std::string kc = dir + "/config";
  // The certificate paths are relative, so both clients must resolve them from the kubeconfig's
  // folder. Taken from the working directory, pki/ca.crt would not be found.
  std::ofstream(kc) << "apiVersion: v1\nkind: Config\ncurrent-context: here\n"
                    << "clusters: [{name: c, cluster: {server: '" << cfg.Host
                    << "', certificate-authority: pki/ca.crt}}]\n"
                    << "contexts: [{name: here, context: {cluster: c, user: me}}]\n"
                    << "users: [{name: me, user: {client-certificate: pki/me.crt, "
                       "client-key: pki/me.key}}]\n";

  for (const std::string& kubeconfig : {world_->Kubeconfig(), kc}) {
    SCOPED_TRACE(kubeconfig);
    auto kubectl = [&](std::vector<std::string> args) {
      std::vector<std::string> argv = {"kubectl"};
      argv.insert(argv.end(), args.begin(), args.end());
      core::ProcessOptions o;
      o.env = {{"HOME", world_->Dir()}, {"KUBECONFIG", kubeconfig}};
      auto r = core::RunProcess(argv, o);
      // A failed run is reported with kubectl's stderr, or with the launch error if there was no
      // process to give one.
      EXPECT_TRUE(r && r->exitCode == 0) << (r ? r->err : r.error().message());
      return r && r->exitCode == 0 ? Json::parse(r->out) : Json();
    };
    // NewClients reads the variable from this process, while kubectl gets it through its options.
    // Both must name the same file in each round.
    setenv("KUBECONFIG", kubeconfig.c_str(), 1);
    auto clients = kube::NewClients();
    ASSERT_TRUE(clients) << clients.error().message();
    auto& [cs, dyn] = *clients;

    // Names are compared as sets, so the order of the items in the two lists does not matter.
    auto names = [](const Json& list) {
      std::set<std::string> s;
      for (const auto& i : list["items"]) s.insert(i["metadata"]["name"].get<std::string>());
      return s;
    };
    auto ours = cs.ListNamespaces();
    ASSERT_TRUE(ours);
    EXPECT_EQ(names(kubectl({"get", "namespaces", "-o", "json"})), names(*ours));
    auto pods = cs.ListPods("vexa-user", {.LabelSelector = "vexaNodeStatus in (enabled, dependent)"});
    ASSERT_TRUE(pods);
    EXPECT_EQ(names(kubectl({"get", "pods", "-n", "vexa-user", "-l",
                             "vexaNodeStatus in (enabled, dependent)", "-o", "json"})),
              names(*pods));
    // Two equal but empty answers would pass the comparison above; this pins the names themselves.
    EXPECT_EQ(names(*pods), (std::set<std::string>{"alpha-1", "beta-1"}));
    auto node = dyn.Resource(config::VexaNodeGvr).Namespace("vexa-user").Get("vexa-node");
    ASSERT_TRUE(node);
    Json theirs = kubectl({"get", "vexanodes.node.vexa.network", "vexa-node", "-n", "vexa-user",
                           "-o", "json"});
    EXPECT_EQ(theirs["spec"], (*node)["spec"]);
    // The equal uid shows that both read the same stored object, not two with the same content.
    EXPECT_EQ(theirs["metadata"]["uid"], (*node)["metadata"]["uid"]);
  }
}

}  // namespace
