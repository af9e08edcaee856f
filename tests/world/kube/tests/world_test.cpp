// The stand-in over HTTPS: authentication, error objects, and the simulated cluster and node
// operator as the node meets them.
#include <gtest/gtest.h>

#include "standin_fixture.hpp"

namespace kubeworld::testing {
namespace {

using nlohmann::json;

// Names the API group in request paths and also prefixes the finalizer and annotation keys checked
// below.
const std::string kGroup = "node.vexa.network";

// Every test gets its own server process and data folder through s, so names used in one test
// cannot clash with another's.
class WorldTest : public ::testing::Test {
 protected:
  WorldTest() = default;
  explicit WorldTest(std::vector<std::string> extra) : s(std::move(extra)) {}
  // A failed ASSERT here keeps the test body from running, and the server's log is shown as the
  // reason.
  void SetUp() override { ASSERT_TRUE(s.Up()) << ReadText(s.Dir() + "/standin.log"); }
  // Returns the HTTP status, or -1 when no response came, in which case out is left untouched. A
  // body that is not JSON puts a discarded value in out instead of throwing. Any method other than
  // POST, PUT and PATCH is sent as DELETE, without the body, so this cannot be used for GET.
  int Send(const std::string& method, const std::string& path, const json& body,
           json* out = nullptr, const std::string& ct = "application/json") {
    auto c = s.Client();
    httplib::Result r = method == "POST"    ? c->Post(path, body.dump(), ct.c_str())
                        : method == "PUT"   ? c->Put(path, body.dump(), ct.c_str())
                        : method == "PATCH" ? c->Patch(path, body.dump(), ct.c_str())
                                            : c->Delete(path);
    if (!r) return -1;
    if (out) *out = json::parse(r->body, nullptr, false);
    return r->status;
  }
  StandIn s;
};

TEST_F(WorldTest, RequestsWithoutClientCertificateAreUnauthorized) {
  auto r = s.Client(false)->Get("/api/v1/namespaces");
  // A response must exist: the connection itself succeeds without a certificate and the refusal
  // comes as an HTTP answer. The same path with the certificate then gives 200, so the certificate
  // is what makes the difference.
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 401);
  EXPECT_EQ(json::parse(r->body)["reason"], "Unauthorized");
  int status = 0;
  s.GetJson("/api/v1/namespaces", &status);
  EXPECT_EQ(status, 200);
}

TEST_F(WorldTest, ErrorsAreStatusObjects) {
  json ns = {{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", "errs"}}}};
  ASSERT_EQ(Send("POST", "/api/v1/namespaces", ns), 201);
  json cm = {{"apiVersion", "v1"}, {"kind", "ConfigMap"}, {"metadata", {{"name", "c"}}},
             {"data", {{"k", "v"}}}};
  json created;
  ASSERT_EQ(Send("POST", "/api/v1/namespaces/errs/configmaps", cm, &created), 201);
  // Keeps the resourceVersion from creation. The first PUT matches it and succeeds, which outdates
  // it, so the same body sent again from the table below gives 409.
  json stale = created;
  stale["data"]["k"] = "w";
  ASSERT_EQ(Send("PUT", "/api/v1/namespaces/errs/configmaps/c", stale), 200);

  struct Case {
    std::string name, method, path;
    json body;
    int code;
    std::string reason;
  } cases[] = {
      {"missing", "GET", "/api/v1/namespaces/errs/configmaps/nope", nullptr, 404, "NotFound"},
      {"duplicate", "POST", "/api/v1/namespaces/errs/configmaps", cm, 409, "AlreadyExists"},
      {"stale version", "PUT", "/api/v1/namespaces/errs/configmaps/c", stale, 409, "Conflict"},
      {"bad name", "POST", "/api/v1/namespaces/errs/configmaps",
       {{"apiVersion", "v1"}, {"kind", "ConfigMap"}, {"metadata", {{"name", "Bad_Name"}}}}, 422,
       "Invalid"},
      {"no namespace", "POST", "/api/v1/namespaces/absent/configmaps", cm, 404, "NotFound"},
  };
  for (const auto& c : cases) {
    json out;
    // GET goes through GetJson because Send would turn it into a DELETE.
    int code = c.method == "GET" ? 0 : Send(c.method, c.path, c.body, &out);
    if (c.method == "GET") out = s.GetJson(c.path, &code);
    EXPECT_EQ(code, c.code) << c.name;
    EXPECT_EQ(out["kind"], "Status") << c.name;
    EXPECT_EQ(out["reason"], c.reason) << c.name << ": " << out.dump();
    // The code is repeated in the body and must agree with the HTTP status.
    EXPECT_EQ(out["code"], c.code) << c.name;
  }
  EXPECT_EQ(s.GetJson("/api/v1/namespaces/errs/configmaps/nope")["message"],
            "configmaps \"nope\" not found");
}

// Without the simulated kubelet, so that only the lines written here are in the log.
class QuietWorldTest : public WorldTest {
 protected:
  QuietWorldTest() : WorldTest({"--no-controllers"}) {}
};

TEST_F(QuietWorldTest, PodLogsHonourTheirOptions) {
  json ns = {{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", "logs"}}}};
  ASSERT_EQ(Send("POST", "/api/v1/namespaces", ns), 201);
  // Two containers, so that a log request naming none is ambiguous and must be refused with 400.
  json pod = {{"apiVersion", "v1"}, {"kind", "Pod"}, {"metadata", {{"name", "p"}}},
              {"spec", {{"containers", {{{"name", "main"}, {"image", "x"}}, {{"name", "side"}, {"image", "y"}}}}}}};
  ASSERT_EQ(Send("POST", "/api/v1/namespaces/logs/pods", pod), 201);
  // The times are 0, 10 and 20.5 seconds past midnight; the cases below use the second as a
  // boundary and the fraction to check how timestamps are printed.
  json lines = {{"container", "main"},
                {"lines",
                 {{{"time", "2024-01-01T00:00:00Z"}, {"text", "one"}},
                  {{"time", "2024-01-01T00:00:10Z"}, {"text", "two"}},
                  {{"time", "2024-01-01T00:00:20.5Z"}, {"text", "three"}}}}};
  ASSERT_EQ(Send("POST", "/vexa-admin/v1/pods/logs/p/log", lines), 200);
  // Sets the log of the previous run for main alone, so previous=true works for main and gives 400
  // for side. A line may also be a bare string without a time.
  ASSERT_EQ(Send("POST", "/vexa-admin/v1/pods/logs/p/log",
                 {{"container", "main"}, {"previous", true}, {"lines", {"old"}}}),
            200);
  // limitBytes=6 cuts inside a line: "one" and its newline take 4 bytes, leaving 2 for "tw".
  // sinceTime is inclusive, so the line at exactly 10 s is kept. sinceSeconds=3600 gives nothing
  // because the lines are dated 2024, far more than an hour ago. Timestamps are printed with nine
  // fraction digits, so 20.5 becomes 20.500000000.
  struct Case {
    std::string query;
    int code;
    std::string body;
  } cases[] = {
      {"container=main", 200, "one\ntwo\nthree\n"},
      {"container=main&tailLines=2", 200, "two\nthree\n"},
      {"container=main&tailLines=0", 200, ""},
      {"container=main&limitBytes=6", 200, "one\ntw"},
      {"container=main&sinceTime=2024-01-01T00:00:10Z", 200, "two\nthree\n"},
      {"container=main&sinceSeconds=3600", 200, ""},
      {"container=main&tailLines=1&timestamps=true", 200,
       "2024-01-01T00:00:20.500000000Z three\n"},
      {"container=main&previous=true", 200, "old\n"},
      {"container=side&previous=true", 400, ""},
      {"", 400, ""},
      {"container=ghost", 400, ""},
      {"container=main&limitBytes=0", 422, ""},
  };
  for (const auto& c : cases) {
    auto r = s.Client()->Get("/api/v1/namespaces/logs/pods/p/log?" + c.query);
    ASSERT_TRUE(r) << c.query;
    EXPECT_EQ(r->status, c.code) << c.query << ": " << r->body;
    // For the error cases the body column is just a filler and is not compared.
    if (c.code == 200) {
      EXPECT_EQ(r->body, c.body) << c.query;
    }
  }
  int status = 0;
  // A pod that does not exist gives 404, unlike an unknown container of an existing pod, which
  // gives 400.
  s.GetJson("/api/v1/namespaces/logs/pods/none/log", &status);
  EXPECT_EQ(status, 404);
}

// The selector is encoded because it can hold spaces, commas, parentheses and "=". If no response
// comes, the result is null with size 0, so a polling caller simply tries again.
json Pods(const StandIn& s, const std::string& ns, const std::string& selector) {
  return s.GetJson("/api/v1/namespaces/" + ns + "/pods?labelSelector=" +
                   httplib::detail::encode_query_param(selector))["items"];
}

TEST_F(WorldTest, OperatorAnswersTheNodeResource) {
  if (!HaveKubectl()) GTEST_SKIP() << "kubectl is not installed";
  const std::string operatorYml = vexa::test::Path("VEXA_KUBE_MANIFESTS") + "/operator.yml";
  ASSERT_EQ(s.Kubectl({"apply", "-f", operatorYml}).exitCode, 0);
  // The operator pod starts Pending and then runs.
  ASSERT_TRUE(StandIn::Eventually([&] {
    // The size is tested first, so p[0] is read only when there is an element.
    auto p = Pods(s, "node-operator-system", "control-plane=controller-manager");
    return p.size() == 1 && p[0]["status"]["phase"] == "Running";
  }));
  ASSERT_EQ(Send("POST", "/api/v1/namespaces",
                 {{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", "vexa-user"}}}}),
            201);
  json node = {{"apiVersion", kGroup + "/v1"}, {"kind", "VexaNode"},
               {"metadata", {{"name", "vexa-node"}, {"namespace", "vexa-user"}}},
               {"spec", {{"config", {{"nodeId", "n1"}}},
                         {"workloads", {{{"name", "alpha"}, {"version", "1.0.0"}}}},
                         {"resources", {{{"name", "beta"}, {"version", "2.0.0"}}}}}}};
  std::string base = "/apis/" + kGroup + "/v1/namespaces/vexa-user/";
  // A server-side apply on an object that does not exist yet creates it, hence 201. The body is
  // JSON under a YAML content type, which works because JSON is accepted as YAML.
  ASSERT_EQ(Send("PATCH", base + "vexanodes/vexa-node?fieldManager=application/apply-patch&force=true",
                 node, nullptr, "application/apply-patch+yaml"),
            201);

  ASSERT_TRUE(StandIn::Eventually([&] {
    return s.GetJson(base + "heartbeats/vexa-node")["status"].value("connection", "") != "";
  }));
  // Waits for both pods together. The narrower selector that follows must find one, alpha's, which
  // leaves the other pod as the dependent one.
  ASSERT_TRUE(StandIn::Eventually([&] {
    auto p = Pods(s, "vexa-user", "vexaNodeStatus in (enabled, dependent)");
    return p.size() == 2 && p[0]["status"]["phase"] == "Running" &&
           p[1]["status"]["phase"] == "Running";
  }));
  auto enabled = Pods(s, "vexa-user", "vexaNodeStatus=enabled");
  ASSERT_EQ(enabled.size(), 1u);
  EXPECT_EQ(enabled[0]["metadata"]["labels"]["app"], "alpha");
  // The pod's name is not known beforehand, so it is read here for the metrics and status paths
  // below.
  std::string alphaPod = enabled[0]["metadata"]["name"];

  json wl = s.GetJson(base + "workloads/alpha");
  EXPECT_EQ(wl["metadata"]["finalizers"][0], kGroup + "/workload-finalizer");
  EXPECT_TRUE(wl["metadata"]["annotations"].contains(kGroup + "/workloadExtendedStatus"));
  EXPECT_TRUE(wl["metadata"]["annotations"].contains(kGroup + "/pingStatus"));

  // Metrics appear for running workload pods; tests may set their own figures.
  ASSERT_TRUE(StandIn::Eventually([&] {
    int st = 0;
    s.GetJson("/apis/metrics.k8s.io/v1beta1/namespaces/vexa-user/pods/" + alphaPod, &st);
    return st == 200;
  }));
  ASSERT_EQ(Send("PUT", "/vexa-admin/v1/metrics/pods/vexa-user/" + alphaPod,
                 {{"containers", {{{"name", "alpha"}, {"usage", {{"cpu", "250m"}, {"memory", "52144Ki"}}}}}}}),
            200);
  json m = s.GetJson("/apis/metrics.k8s.io/v1beta1/namespaces/vexa-user/pods/" + alphaPod);
  EXPECT_EQ(m["containers"][0]["usage"]["cpu"], "250m");

  // The tests steer pod phases and reasons.
  ASSERT_EQ(Send("PUT", "/vexa-admin/v1/pods/vexa-user/" + alphaPod + "/status",
                 {{"phase", "Pending"}, {"reason", "ImagePullBackOff"}}),
            200);
  json p = s.GetJson("/api/v1/namespaces/vexa-user/pods/" + alphaPod);
  EXPECT_EQ(p["status"]["phase"], "Pending");
  EXPECT_EQ(p["status"]["containerStatuses"][0]["state"]["waiting"]["reason"], "ImagePullBackOff");

  // Restarting a workload: the node drops the finalizer and deletes; the operator recreates it.
  std::string oldUid = wl["metadata"]["uid"];
  // In a merge patch an array replaces the old one whole, so [] clears the finalizers. With one
  // left, the delete would just mark the object and nothing would be recreated.
  ASSERT_EQ(Send("PATCH", base + "workloads/alpha", {{"metadata", {{"finalizers", json::array()}}}},
                 nullptr, "application/merge-patch+json"),
            200);
  ASSERT_EQ(Send("DELETE", base + "workloads/alpha", nullptr), 200);
  ASSERT_TRUE(StandIn::Eventually([&] {
    // Between deletion and recreation the GET returns an error object; the kind test rejects it
    // before its uid is looked at.
    json again = s.GetJson(base + "workloads/alpha");
    return again.value("kind", "") == "Workload" && again["metadata"]["uid"] != oldUid;
  }));

  // A touched workload updater is recorded.
  json updaters = s.GetJson(base + "workloadupdaters");
  ASSERT_EQ(updaters["items"].size(), 1u);
  json upd = updaters["items"][0];
  // Nine fraction digits and an offset other than UTC: the recorded text must come back exactly as
  // sent, neither rounded nor converted.
  upd["spec"]["updateTriggeredAt"] = "2024-05-06T07:08:09.123456789+02:00";
  ASSERT_EQ(Send("PUT", base + "workloadupdaters/" + upd["metadata"]["name"].get<std::string>(), upd), 200);
  ASSERT_TRUE(StandIn::Eventually([&] {
    json rec = s.GetJson("/vexa-admin/v1/workloadupdates");
    return rec.is_array() && rec.size() == 1 && rec[0] == "2024-05-06T07:08:09.123456789+02:00";
  }));

  // The node-monitor service answers through the service proxy.
  json svc = s.GetJson("/api/v1/namespaces/vexa-user/services/node-monitor-service");
  EXPECT_EQ(svc["spec"]["ports"][0]["name"], "http-port");
  // Sets the reply for one path of the service. The request below names the service as
  // scheme:name:port and must receive this body unchanged.
  ASSERT_EQ(Send("PUT", "/vexa-admin/v1/proxy/vexa-user/node-monitor-service",
                 {{"path", "/status"}, {"body", {{"healthy", true}}}}),
            200);
  json answer = s.GetJson(
      "/api/v1/namespaces/vexa-user/services/http:node-monitor-service:8080/proxy/status");
  EXPECT_EQ(answer, json({{"healthy", true}}));
  int st = 0;
  // An unknown service must give 404 through the proxy as well.
  s.GetJson("/api/v1/namespaces/vexa-user/services/http:absent:80/proxy/x", &st);
  EXPECT_EQ(st, 404);
}

TEST_F(WorldTest, NodeHasCapacityAndStateSurvivesRestart) {
  json nodes = s.GetJson("/api/v1/nodes");
  ASSERT_EQ(nodes["items"].size(), 1u);
  const json& cap = nodes["items"][0]["status"]["capacity"];
  for (const char* k : {"cpu", "memory", "ephemeral-storage"}) EXPECT_TRUE(cap.contains(k)) << k;
  json ns = {{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", "kept"}}}};
  ASSERT_EQ(Send("POST", "/api/v1/namespaces", ns), 201);
  // The data folder is kept while the port changes. Client() reads port_ on each call, so later
  // requests reach the new process without further setup.
  s.Restart();
  // Start does not fail by itself when the server stays down, so this has to be asserted again
  // after a restart.
  ASSERT_TRUE(s.Up());
  int status = 0;
  json kept = s.GetJson("/api/v1/namespaces/kept", &status);
  EXPECT_EQ(status, 200);
  EXPECT_EQ(kept["status"]["phase"], "Active");
}

}  // namespace
}  // namespace kubeworld::testing
