// An API server whose answers hold values of an unexpected kind, at each endpoint the node
// reads: every operation ends with an error value or a defined result, and none ends the
// process (the process of this test would die with it).
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <string>

#include "kube/node_status.hpp"
#include "kube/operator_resources.hpp"
#include "kube/workload_ops.hpp"
#include "unit/http/local_server.hpp"

namespace {

namespace fs = std::filesystem;

// Answers GET with the body set for its path (404 otherwise); PUT echoes the object sent and
// DELETE succeeds.
class FakeApi {
 public:
  // The order matters: the handlers are in place before Start(), and the kubeconfig is written
  // afterwards because it holds the URL of the running server. KUBECONFIG is set last, once the
  // file is complete.
  FakeApi() {
    // Runs on a server thread while the test thread may call Set(), so the map is read under mu_.
    // The lookup uses req.path, which carries no query string, so an answer is found whatever
    // parameters the client adds.
    auto get = [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lk(mu_);
      auto it = answers_.find(req.path);
      if (it == answers_.end()) {
        // A path without an answer gets a proper Status object, so the caller sees an ordinary
        // missing object and not a second malformed answer.
        res.status = 404;
        res.set_content(R"({"kind":"Status","code":404,"reason":"NotFound","message":"not found"})",
                        "application/json");
        return;
      }
      res.set_content(it->second, "application/json");
    };
    server_.svr.Get(".*", get);
    server_.svr.Put(".*", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(req.body, "application/json");
    });
    server_.svr.Delete(".*", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"kind":"Status","status":"Success"})", "application/json");
    });
    server_.Start();
    // mkdtemp writes the chosen name over the X characters, so the template has to be a writable
    // array and not a literal.
    char tmpl[] = "/tmp/kube-wrong-types-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    kubeconfig_ = (dir_ / "config").string();
    // The stream is a temporary that closes at the end of this statement, which puts the whole
    // text on disk before anything can read it.
    std::ofstream(kubeconfig_) << "apiVersion: v1\nkind: Config\nclusters:\n- name: fake\n"
                                  "  cluster:\n    server: "
                               << server_.Url()
                               << "\ncontexts:\n- name: fake\n  context:\n    cluster: fake\n"
                                  "    user: fake\ncurrent-context: fake\nusers:\n- name: fake\n"
                                  "  user: {}\n";
    ::setenv("KUBECONFIG", kubeconfig_.c_str(), 1);
  }
  ~FakeApi() {
    // The server has to stop here and not in its own destructor: server_ is declared first and so
    // destroyed last, when mu_ and answers_, which its handlers use, would already be gone.
    server_.Stop();
    ::unsetenv("KUBECONFIG");
    // The overload with an error code keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  // Replaces the whole map, so no answer of an earlier case stays behind; paths left out go back
  // to 404.
  void Set(std::map<std::string, std::string> answers) {
    std::lock_guard lk(mu_);
    answers_ = std::move(answers);
  }

 private:
  testing_http::LocalServer server_;
  std::mutex mu_;
  std::map<std::string, std::string> answers_;
  fs::path dir_;
  std::string kubeconfig_;
};

// Says yes to every cluster lookup, so no case can fail for want of a cluster and the outcome
// depends on the API answers alone.
class AlwaysThere : public kube::ClusterLookup {
 public:
  core::Result<bool> Exists(std::string_view) const override { return true; }
};

// Ends with a slash because the cases append a resource name, and where needed an object name, to
// it. The two pod paths below are complete list paths and have none.
const std::string kNs = "/apis/node.vexa.network/v1/namespaces/vexa-user/";
const std::string kPods = "/api/v1/namespaces/vexa-user/pods";
const std::string kOperatorPods = "/api/v1/namespaces/node-operator-system/pods";

// An Error converts to true when it holds an error, a Result when it holds a value, so the tests
// in the two overloads are the reverse of each other. Both turn success into "ok".
std::string text(const core::Error& e) { return e ? e.message() : "ok"; }
template <class T>
std::string text(const core::Result<T>& r) {
  return r ? "ok" : r.error().message();
}

// Returns one string for each outcome, with a failure of New() reported like a failure of the
// operation. The options hold plain pointers to clusters and out, so both are declared before w
// and outlive it.
std::string trigger() {
  AlwaysThere clusters;
  std::ostringstream out;
  kube::WorkloadOperationsOptions o;
  o.clusters = &clusters;
  o.sendMetaData = [](const config::NodeConfig&) { return core::Error(); };
  o.out = &out;
  auto w = kube::WorkloadOperations::New(std::move(o));
  return w ? text(w->TriggerWorkloadUpdate()) : w.error().message();
}

// Same set-up as trigger(), but for the workload named "web"; the cases that use it set their
// answer at workloads/web.
std::string restart() {
  AlwaysThere clusters;
  std::ostringstream out;
  kube::WorkloadOperationsOptions o;
  o.clusters = &clusters;
  o.sendMetaData = [](const config::NodeConfig&) { return core::Error(); };
  o.out = &out;
  auto w = kube::WorkloadOperations::New(std::move(o));
  return w ? text(w->RestartWorkload("web")) : w.error().message();
}

// Unlike the helpers that reduce success to "ok", this returns the code itself, so a case can
// require "starting".
std::string statusCode() {
  auto r = kube::NodeStatusCode();
  return r ? *r : r.error().message();
}

// Only success or the error text is reported; the status that was read is dropped. A case wanting
// "ok" therefore shows that the call returned, not which values it found.
std::string heartbeat() {
  auto dyn = kube::NewDynamicClient();
  if (!dyn) return dyn.error().message();
  return text(kube::GetHeartbeatStatus(*dyn));
}

// Tells three outcomes apart: the error text, "none" when the call succeeds without a pod map, and
// otherwise one "[name status version]" group per entry. An empty field leaves its spaces, so an
// entry with nothing set reads "[  ]".
std::string pods() {
  auto r = kube::PodDeployStatus(true, logging::Logger());
  if (!r) return r.error().message();
  if (!*r) return "none";
  std::string out;
  for (const auto& [name, s] : **r) out += "[" + name + " " + s.Status + " " + s.Version + "]";
  return out;
}

TEST(KubeWrongTypes, EveryAnswerOfAnotherKindIsAnError) {
  FakeApi api;
  const std::string node = kNs + "vexanodes/vexa-node";
  // A valid node with one workload, web at 1.0. Cases about pods, annotations and metrics use it
  // to get past the node read, and the version in their expected text comes from here.
  const std::string goodNode = R"({"spec":{"workloads":[{"name":"web","version":"1.0"}]}})";
  // One row: the answers to serve, the helper to run and the exact text it must return. The full
  // text is compared, so a changed error message fails the row as surely as a changed result.
  struct Case {
    std::string name;
    std::map<std::string, std::string> answers;
    std::function<std::string()> call;
    std::string want;
  };
  // Not every odd value is an error: some rows want "ok" or a partial result. In "pod fields of
  // other kinds" the entries without a usable app label come out as "[  ]", while the Pending pod
  // labelled web, whose waiting reason is a number, gives "[web  1.0]" with an empty status.
  const Case cases[] = {
      // The workload updater list.
      {"list kind is a number",
       {{kNs + "workloadupdaters", R"({"kind":5,"items":[{"metadata":{"name":"u"}}]})"}},
       trigger,
       "ok"},
      {"list kind is text",
       {{kNs + "workloadupdaters", R"({"kind":"WorkloadUpdaterList",)"
                                   R"("items":[{"metadata":{"name":"u"}}]})"}},
       trigger,
       "ok"},
      {"updater is text",
       {{kNs + "workloadupdaters", R"({"items":["u"]})"}},
       trigger,
       "workload updater is of the type string, expected an object"},
      {"updater spec is text",
       {{kNs + "workloadupdaters", R"({"items":[{"metadata":{"name":"u"},"spec":"x"}]})"}},
       trigger,
       "unable to update workload updater spec: value cannot be set because .spec is of the "
       "type string"},
      {"items are an object", {{kNs + "workloadupdaters", R"({"items":{"a":1}})"}}, trigger, "ok"},
      {"list is a number", {{kNs + "workloadupdaters", "7"}}, trigger, "ok"},
      // The workload a restart removes.
      {"finalizers are text",
       {{kNs + "workloads/web", R"({"metadata":{"name":"web",)"
                                R"("finalizers":"x"}})"}},
       restart,
       "ok"},
      {"workload is a list", {{kNs + "workloads/web", "[1]"}}, restart, "ok"},
      // The operator's pods.
      {"operator items are an object",
       {{kOperatorPods, R"({"items":{"a":1}})"}},
       statusCode,
       "starting"},
      {"operator phase is a number",
       {{kOperatorPods, R"({"items":[{"status":{"phase":1}}]})"}},
       statusCode,
       "starting"},
      // The heartbeat.
      {"connection is a number",
       {{kNs + "heartbeats/vexa-node", R"({"status":{"connection":5}})"}},
       heartbeat,
       "error un-structure heartbeat status: .status.connection accessor error: 5 is of the type "
       "int64, expected string"},
      {"status is text", {{kNs + "heartbeats/vexa-node", R"({"status":"up"})"}}, heartbeat, "ok"},
      // The node resource, the workloads' annotations, the pods and their metrics.
      {"node workloads are text",
       {{node, R"({"spec":{"workloads":"x"}})"}},
       pods,
       "error getting workload versions: error un-structure cluster workloads: .spec.workloads "
       "accessor error: \"x\" is of the type string, expected []interface {}"},
      {"workload entries of other kinds",
       {{node, R"({"spec":{"workloads":[5,{"name":"web","version":2}]}})"},
        {kPods, R"({"items":[]})"}},
       pods,
       "none"},
      {"annotations of other kinds",
       {{node, goodNode},
        {kNs + "workloads/web", R"({"metadata":{"annotations":{")" +
                                    kube::WorkloadExtendedStatusAnnotation() + R"(":5,")" +
                                    kube::PingStatusAnnotation() +
                                    R"(":"{\"ports\":[{\"port\":\"80\"}]}"}}})"},
        {kPods, R"({"items":[{"metadata":{"name":"p","labels":{"app":"web"}},)"
                R"("status":{"phase":"Running"}}]})"},
        {"/apis/metrics.k8s.io/v1beta1/namespaces/vexa-user/pods/p", R"({"containers":"x"})"}},
       pods,
       "[web Running 1.0]"},
      {"pod fields of other kinds",
       {{node, goodNode},
        {kPods, R"({"items":[5,{"metadata":{"name":7,"labels":"x"},"status":{"phase":["a"]}},)"
                R"({"metadata":{"labels":{"app":"web"}},"status":{"phase":"Pending",)"
                R"("containerStatuses":[{"state":{"waiting":{"reason":3}}}]}}]})"}},
       pods,
       "[  ][web  1.0]"},
      {"metrics usage of other kinds",
       {{node, goodNode},
        {kPods, R"({"items":[{"metadata":{"name":"p","labels":{"app":"web"}},)"
                R"("status":{"phase":"Running"}}]})"},
        {"/apis/metrics.k8s.io/v1beta1/namespaces/vexa-user/pods/p",
         R"({"containers":[{"usage":{"cpu":5,"memory":[1]}},"x"]})"}},
       pods,
       "[web Running 1.0]"},
  };
  // One server serves all rows in turn. The trace adds the row's name to a failure, since the
  // comparison below is the same line for each of them.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    api.Set(c.answers);
    EXPECT_EQ(c.call(), c.want);
  }
}

}  // namespace
