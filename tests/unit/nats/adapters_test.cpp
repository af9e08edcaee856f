// The real command-server parts against the Kubernetes API stand-in, and the whole server over
// them through the world's NATS server.
#include "nats/adapters.hpp"

#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>
#include <zlib.h>

#include <condition_variable>
#include <filesystem>

#include "core/strings.hpp"
#include "fakes.hpp"
#include "gunzip.hpp"
#include "kube/operator_resources.hpp"
#include "recording_handler.hpp"
#include "unit/kube/kube_world.hpp"
#include "world_fixture.hpp"

using kubetest::KubeWorld;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

// A service behind the stand-in's service proxy: "/echo/..." answers with what it was asked,
// "/slow" waits until released.
class Upstream {
 public:
  Upstream() {
    // Sends back the path and query as the server decoded them, so a test can tell whether
    // escaping survived the way through the proxy. A parameter given twice would keep only its
    // last value.
    srv_.Get(R"(/echo/.*)", [](const httplib::Request& req, httplib::Response& res) {
      json q = json::object();
      for (const auto& [k, v] : req.params) q[k] = v;
      res.set_content(json{{"path", req.path}, {"query", q}}.dump(), "application/json");
    });
    // The wait ends when the destructor sets released_, or after 20 s at the latest. Both time
    // limits used against it, 300 ms and 3 s, are far shorter, so the caller always gives up
    // first.
    srv_.Get("/slow", [this](const httplib::Request&, httplib::Response& res) {
      std::unique_lock lk(mu_);
      cv_.wait_for(lk, 20s, [&] { return released_; });
      res.set_content("{}", "application/json");
    });
    // Valid JSON that is not an object, for the case where the monitor's answer parses but has the
    // wrong shape.
    srv_.Get("/list", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("[1,2]", "application/json");
    });
    srv_.set_tcp_nodelay(true);
    // Binding happens before the thread starts, so port_ is already known and fixed when Url() is
    // called. A port picked by the system avoids clashes with other tests.
    port_ = srv_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { srv_.listen_after_bind(); });
    // Waits for the accept loop to run, so that a test does not reach stop() before there is a
    // loop to end. It gives up after 10 s instead of hanging.
    auto until = std::chrono::steady_clock::now() + 10s;
    while (!srv_.is_running() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(5ms);
    }
  }
  // The handlers are released before the server is stopped: the listening thread ends only after
  // running handlers return, so join() could otherwise wait for /slow to use up its 20 s.
  ~Upstream() {
    {
      // The lock covers only the flag. A woken handler has to take mu_ again before it can return,
      // so holding it as far as join() would deadlock.
      std::lock_guard lk(mu_);
      released_ = true;
    }
    cv_.notify_all();
    srv_.stop();
    // Has to finish before the members go: mu_ and cv_ are declared after srv_ and are destroyed
    // before it, while a handler could still be using them.
    thread_.join();
  }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  httplib::Server srv_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  // Guarded by mu_; goes from false to true once, in the destructor.
  bool released_ = false;
};

// Runs f with a writer that gathers the chunks into one string. Text received before a failure is
// still returned, and the result of f goes to *err, which is overwritten on success too.
std::string collect(const std::function<core::Error(const natsclient::LogWriter&)>& f,
                    core::Error* err) {
  std::string out;
  *err = f([&](std::string_view c) {
    // The chunk is only a view, so its bytes are copied before the writer returns.
    out.append(c);
    return core::Error();
  });
  return out;
}

class AdapterKubeTest : public KubeWorld {
 protected:
  void SetUp() override {
    KubeWorld::SetUp();
    // A fatal assertion in the base SetUp() leaves only that function, so it has to be checked for
    // here before the API is used.
    if (HasFatalFailure()) return;
    logging::Logger log;
    ASSERT_FALSE(kube::EnsureNamespace(kube::UserNamespace, &log));
  }
  // Built on the fixture's own rest_, which lets a test read rest_->Requests() to see whether a
  // call of this client sent anything.
  natsclient::RestKubeClient client() const { return natsclient::RestKubeClient(rest_); }

  void monitorService(const std::string& upstream) {
    create({"", "v1", "services"}, "vexa-user",
           {{"metadata", {{"name", "node-monitor-service"}}},
            {"spec",
             {{"ports", json::array({{{"name", "metrics"}, {"port", 9100}},
                                     {{"name", "http-port"}, {"port", 8080}}})}}}});
    admin("PUT", "proxy/vexa-user/node-monitor-service", {{"upstream", upstream}});
  }
};

}  // namespace

TEST_F(AdapterKubeTest, ClientReadsPodsServicePortsAndHeartbeat) {
  installOperatorTypes();
  logging::Logger log;
  // A second namespace, so that listing the pods of vexa-user alone would not be enough.
  ASSERT_FALSE(kube::EnsureNamespace("other", &log));
  pod("web-1", {{"app", "web"}});
  // This pod has no labels and also has an init container. The expected list is a and b, so
  // "setup" must not be counted among the containers.
  create({"", "v1", "pods"}, "other",
         {{"metadata", {{"name", "bare"}}},
          {"spec",
           {{"initContainers", json::array({{{"name", "setup"}, {"image", "x:1"}}})},
            {"containers", json::array({{{"name", "a"}, {"image", "x:1"}},
                                        {{"name", "b"}, {"image", "x:1"}}})}}}});
  auto c = client();
  core::Context ctx = core::Context::Background();

  auto pods = c.ListAllPods(ctx);
  ASSERT_TRUE(pods) << pods.error().message();
  // Keyed by namespace and name, which makes the checks independent of the order of the listing.
  std::map<std::string, natsclient::PodInfo> byName;
  for (const auto& p : *pods) byName[p.Namespace + "/" + p.Name] = p;
  // These stop the test when a pod is missing; operator[] below would otherwise insert an empty
  // PodInfo, whose Labels would then be dereferenced.
  ASSERT_TRUE(byName.count("vexa-user/web-1"));
  ASSERT_TRUE(byName.count("other/bare"));
  EXPECT_EQ(byName["vexa-user/web-1"].Labels->at("app"), "web");
  EXPECT_EQ(byName["vexa-user/web-1"].Containers, (std::vector<std::string>{"main"}));
  EXPECT_EQ(byName["other/bare"].Containers, (std::vector<std::string>{"a", "b"}));

  // Nothing in this test sends a request through the proxy, so the upstream address does not have
  // to answer.
  monitorService("http://127.0.0.1:1");
  auto port = c.ServicePort(ctx, "vexa-user", "node-monitor-service", "http-port");
  ASSERT_TRUE(port) << port.error().message();
  EXPECT_EQ(*port, 8080);
  // Two kinds of absence are kept apart: a service without the named port gives a successful but
  // empty result, while a missing service is a NotFound error.
  auto noPort = c.ServicePort(ctx, "vexa-user", "node-monitor-service", "grpc");
  ASSERT_TRUE(noPort);
  EXPECT_FALSE(*noPort);
  auto noService = c.ServicePort(ctx, "vexa-user", "absent", "http-port");
  ASSERT_FALSE(noService);
  EXPECT_TRUE(kube::IsNotFound(noService.error()));

  EXPECT_FALSE(c.GetHeartbeatStatus(ctx));  // no heartbeat object yet
  create(config::HeartbeatGvr, "vexa-user",
         {{"apiVersion", "node.vexa.network/v1"},
          {"kind", "Heartbeat"},
          {"metadata", {{"name", "vexa-node"}}}});
  admin("PATCH", "objects/node.vexa.network/v1/heartbeats/vexa-user/vexa-node",
        {{"status", {{"connection", "Connected"}, {"message", "heartbeat accepted"}}}});
  auto hb = c.GetHeartbeatStatus(ctx);
  ASSERT_TRUE(hb) << hb.error().message();
  // The object's "connection" field is what comes back as Status.
  EXPECT_EQ(hb->Status, "Connected");
  EXPECT_EQ(hb->Message, "heartbeat accepted");

  // A cancelled context stops every call before it is sent.
  core::Context done = core::Context::WithCancel(ctx);
  // Only the derived context is cancelled. Checking for ErrCanceled, and not just for failure,
  // rules out an error that came from the API.
  done.Cancel();
  EXPECT_TRUE(core::is(c.ListAllPods(done).error(), core::ErrCanceled));
  EXPECT_TRUE(core::is(c.GetHeartbeatStatus(done).error(), core::ErrCanceled));
}

TEST_F(AdapterKubeTest, ProxyGetReachesOnlyTheServiceAndHonoursTheDeadline) {
  Upstream up;
  monitorService(up.Url());
  auto c = client();
  core::Context ctx = core::Context::Background();
  // The space and the "&" have to be escaped on the way out and decoded once: a bare "&" would
  // split the query, and double escaping would show up in the echoed text.
  auto body = c.ServiceProxyGet(ctx, "vexa-user", "http", "node-monitor-service", "8080",
                                "/echo/a b", {{"q", "1 2"}, {"z", "&"}});
  ASSERT_TRUE(body) << body.error().message();
  json got = json::parse(*body);
  EXPECT_EQ(got["path"], "/echo/a b");
  EXPECT_EQ(got["query"], (json{{"q", "1 2"}, {"z", "&"}}));

  // A path that climbs out is refused before anything is sent.
  auto before = rest_->Requests();
  EXPECT_FALSE(c.ServiceProxyGet(ctx, "vexa-user", "http", "node-monitor-service", "8080",
                                 "/../../../pods", {}));
  // The unchanged counter shows that the client itself refused the path; an error answer from the
  // API would also fail the call but would raise the count.
  EXPECT_EQ(rest_->Requests(), before);

  // The deadline ends a request whose service does not answer.
  auto limited = core::Context::WithTimeout(ctx, 300ms);
  auto slow =
      c.ServiceProxyGet(limited, "vexa-user", "http", "node-monitor-service", "8080", "/slow", {});
  ASSERT_FALSE(slow);
  // Confirms that the time limit had run out by the time the call failed, so an early failure for
  // some other reason does not pass as a timeout.
  EXPECT_TRUE(limited.Done());
}

TEST_F(AdapterKubeTest, PodLogsFollowTheRequest) {
  pod("logger", {{"app", "logger"}});
  // The lines are a day apart, so a SinceTime can fall clearly between two of them.
  admin("POST", "pods/vexa-user/logger/log",
        {{"lines", json::array({{{"time", "2026-01-01T00:00:00Z"}, {"text", "old line"}},
                                {{"time", "2026-01-02T00:00:00Z"}, {"text", "mid line"}},
                                {{"time", "2026-01-03T00:00:00Z"}, {"text", "new line"}}})}});
  natsclient::NodeLogSourcesOptions o;
  // A local copy of the shared pointer, so the factory below owns a share of the client and does
  // not depend on the fixture.
  auto rest = rest_;
  o.NewKubeRest = [rest]() -> core::Result<std::shared_ptr<const kube::RestClient>> {
    return rest;
  };
  natsclient::NodeLogSources sources(o);

  // Each row changes one plain request through set. The since time, noon on 2 January, is after
  // "mid line" and before "new line", so only the last remains. A limit of 4 bytes cuts inside the
  // first line and leaves "old " without a line end.
  struct Case {
    const char* name;
    std::function<void(natsclient::LogRequest&)> set;
    std::string want;
    bool stamped = false;  // each line starts with its time
  } cases[] = {
      {"all", [](natsclient::LogRequest&) {}, "old line\nmid line\nnew line\n"},
      {"tail", [](natsclient::LogRequest& r) { r.TailLines = 1; }, "new line\n"},
      {"since time", [](natsclient::LogRequest& r) { r.SinceTime = "2026-01-02T12:00:00Z"; },
       "new line\n"},
      {"limit", [](natsclient::LogRequest& r) { r.LimitBytes = 4; }, "old "},
      {"timestamps",
       [](natsclient::LogRequest& r) {
         // Cut down to one line, so that checking the start and the end of the output covers that
         // line.
         r.Timestamps = true;
         r.TailLines = 1;
       },
       " new line\n", true},
  };
  for (const auto& c : cases) {
    // A fresh request for each row, so that a tail or limit set by one does not carry over to the
    // next.
    natsclient::LogRequest r;
    r.Namespace = "vexa-user";
    r.PodName = "logger";
    r.ContainerName = "main";
    c.set(r);
    core::Error err;
    std::string got = collect(
        [&](const natsclient::LogWriter& w) {
          return sources.RetrieveLog(core::Context::Background(), r, w);
        },
        &err);
    EXPECT_FALSE(err) << c.name << ": " << err.message();
    // The stamp is compared only down to the second. What follows it, up to the space before the
    // text, is left open, so the precision and zone notation are not fixed by this test.
    if (c.stamped) {
      EXPECT_TRUE(core::StartsWith(got, "2026-01-03T00:00:00")) << got;
      EXPECT_TRUE(core::EndsWith(got, c.want)) << got;
    } else {
      EXPECT_EQ(got, c.want) << c.name;
    }
  }

  // The previous instance's log after a restart.
  admin("POST", "pods/vexa-user/logger/restart", json::object());
  // Gives the restarted container a different log, so that returning the current one for Previous
  // would be noticed: that would read "after restart" and not the three older lines.
  admin("POST", "pods/vexa-user/logger/log", {{"lines", {"after restart"}}});
  natsclient::LogRequest prev;
  prev.Namespace = "vexa-user";
  prev.PodName = "logger";
  prev.ContainerName = "main";
  prev.Previous = true;
  core::Error err;
  std::string got = collect(
      [&](const natsclient::LogWriter& w) {
        return sources.RetrieveLog(core::Context::Background(), prev, w);
      },
      &err);
  EXPECT_FALSE(err) << err.message();
  EXPECT_EQ(got, "old line\nmid line\nnew line\n");

  // Errors come back unchanged: an unknown pod, and a writer that fails.
  natsclient::LogRequest absent = prev;
  // Only the pod name differs from the request that has just succeeded, so the NotFound can come
  // from nothing else.
  absent.PodName = "nobody";
  EXPECT_TRUE(kube::IsNotFound(sources.RetrieveLog(
      core::Context::Background(), absent, [](std::string_view) { return core::Error(); })));
  // Kept in a variable so that core::is can look for this very error in the result, whatever text
  // may have been put around it.
  auto full = core::Error::New("disk full");
  auto werr = sources.RetrieveLog(core::Context::Background(), prev,
                                  [&](std::string_view) { return full; });
  EXPECT_TRUE(core::is(werr, full)) << werr.message();
}

// With default options the sources have to build their own client from KUBECONFIG, which names a
// file that does not exist.
TEST(NatsAdaptersOffline, MissingKubeconfigFailsBeforeAnyConnection) {
  setenv("KUBECONFIG", "/nonexistent/kubeconfig.yaml", 1);
  natsclient::NodeLogSources sources;
  natsclient::LogRequest r;
  r.Namespace = "n";
  r.PodName = "p";
  r.ContainerName = "c";
  auto err = sources.RetrieveLog(core::Context::Background(), r,
                                 [](std::string_view) { return core::Error(); });
  // Searching backwards from position 0 can match only at the start, so a result of 0 means that
  // the message begins with this prefix. The check after it shows that the cause is still found
  // behind the added text.
  EXPECT_EQ(err.message().rfind("creating kubernetes client: ", 0), 0u) << err.message();
  EXPECT_TRUE(core::is(err, core::ErrNotExist));
  EXPECT_TRUE(core::is(sources.CheckKubeClient(), core::ErrNotExist));
  // The braces matter: with parentheses this line would declare a function.
  natsclient::KubeClusterAccess access{logging::Logger()};
  auto client = access.NewKubeClient();
  ASSERT_FALSE(client);
  EXPECT_TRUE(core::is(client.error(), core::ErrNotExist));
}

namespace {

class AlwaysCluster : public kube::ClusterLookup {
 public:
  core::Result<bool> Exists(std::string_view) const override { return true; }
};

// The command server over the real parts: the stand-in's API through its kubeconfig, the
// world's NATS server and backend.
class NodeServerTest : public nats_test::NatsWorldTest {
 protected:
  // KubeWorld is a plain helper here, so gtest does not run its SetUp() and TearDown(); this
  // fixture calls them itself. The server is not started yet, because a test first fills the
  // cluster and then calls Start().
  void SetUp() override {
    NatsWorldTest::SetUp();
    if (HasFatalFailure()) return;
    kube_ = std::make_unique<Kube>();
    kube_->SetUp();
  }
  void TearDown() override {
    if (server_) server_->Close();
    server_.reset();
    if (kube_) kube_->TearDown();
    std::error_code ec;
    if (!tmp_.empty()) std::filesystem::remove_all(tmp_, ec);
  }

  // Starts the server and returns once it is connected. Its assertions leave only this function,
  // so the caller has to check HasFatalFailure() before sending commands.
  void Start() {
    char tmpl[] = "/tmp/vexa-node-server-test-XXXXXX";
    ASSERT_TRUE(mkdtemp(tmpl));
    tmp_ = tmpl;
    ctrl_ = std::make_shared<nats_test::FakeController>();
    ctrl_->status = {"RUN", "RUN", {}, true};
    natsclient::NodeNatsServerOptions o;
    o.Controller = ctrl_;
    o.Handler = handler_;
    o.Log = log_;
    o.Clusters = std::make_shared<AlwaysCluster>();
    o.SendMetaData = [](const config::NodeConfig&) { return core::Error(); };
    // Copied into locals so that the callback owns its values and does not refer to the fixture.
    std::string key = apiKey_, node = nodeId_;
    o.Logs.GetNodeConfig = [key, node]() -> core::Result<config::NodeConfig> {
      config::NodeConfig c;
      c.ApiKey = key;
      c.NodeId = node;
      return c;
    };
    o.Logs.TempDir = tmp_;
    auto cfg = Config();
    // Far longer than the test should take, so no retry of the configuration pull falls into it.
    cfg.PullConfigRetryDelay = core::Duration(10min);
    // Long enough for a loaded machine, short enough for the test of the limit.
    cfg.NodeMonitorTimeout = core::Duration(3s);
    auto s = natsclient::NewNodeNatsServer(&cfg, o);
    ASSERT_TRUE(s) << s.error().message();
    server_ = *s;
    // Commands are sent only after the first connection; before that there would be no server to
    // answer them.
    ASSERT_TRUE(handler_->WaitConnects(1)) << sink_->Dump();
    commander_ = Commander();
    ASSERT_TRUE(commander_);
  }

  // A kubetest::KubeWorld used as a helper outside gtest's own fixture machinery.
  struct Kube : kubetest::KubeWorld {
    // gtest leaves TestBody() pure virtual, so the helper needs this empty one to be created as an
    // ordinary object. The using lines make the protected members of the base reachable from the
    // tests.
    void TestBody() override {}
    using KubeWorld::admin;
    using KubeWorld::create;
    using KubeWorld::installOperatorTypes;
    using KubeWorld::pod;
    using KubeWorld::podMetrics;
    using KubeWorld::podStatus;
    using KubeWorld::rest_;
    using KubeWorld::SetUp;
    using KubeWorld::TearDown;
  };

  std::unique_ptr<Kube> kube_;
  std::shared_ptr<nats_test::FakeController> ctrl_;
  std::shared_ptr<nats_test::RecordingHandler> handler_ =
      std::make_shared<nats_test::RecordingHandler>();
  std::shared_ptr<natsclient::NatsServer> server_;
  // Empty until Start() has made the folder, which is how TearDown() knows whether there is one to
  // remove.
  std::string tmp_;
};

}  // namespace

TEST_F(NodeServerTest, CommandsReachTheClusterThroughTheRealParts) {
  auto& k = *kube_;
  k.installOperatorTypes();
  const std::string ns(kube::UserNamespace);
  k.create(config::VexaNodeGvr, ns,
           {{"apiVersion", "node.vexa.network/v1"},
            {"kind", "VexaNode"},
            {"metadata", {{"name", "vexa-node"}}},
            {"spec", {{"workloads", json::array({{{"name", "alpha"}, {"version", "1.4"}}})}}}});
  k.create(config::WorkloadGvr, ns,
           {{"apiVersion", "node.vexa.network/v1"},
            {"kind", "Workload"},
            {"metadata", {{"name", "alpha"}}}});
  // The app label carries the workload's name, which ties the pod to the "alpha" entry checked in
  // the report.
  k.pod("alpha-1", {{"app", "alpha"}, {"vexaNodeStatus", "enabled"}});
  k.podStatus("alpha-1", {{"phase", "Running"}});
  k.podMetrics("alpha-1", "250m", "52144Ki");
  k.admin("POST", "pods/vexa-user/alpha-1/log", {{"lines", {"alpha says hello"}}});
  k.create(config::HeartbeatGvr, ns,
           {{"apiVersion", "node.vexa.network/v1"},
            {"kind", "Heartbeat"},
            {"metadata", {{"name", "vexa-node"}}}});
  k.admin("PATCH", "objects/node.vexa.network/v1/heartbeats/vexa-user/vexa-node",
          {{"status", {{"connection", "Connected"}, {"message", "ok"}}}});
  // Declared in the test body, so it is still answering for every monitor request below and is
  // released only when the test ends.
  Upstream up;
  k.create({"", "v1", "services"}, ns,
           {{"metadata", {{"name", "node-monitor-service"}}},
            {"spec", {{"ports", json::array({{{"name", "http-port"}, {"port", 8080}}})}}}});
  k.admin("PUT", "proxy/vexa-user/node-monitor-service", {{"upstream", up.Url()}});
  Start();
  if (HasFatalFailure()) return;

  json status = Ask("REPORT_STATUS");
  ASSERT_TRUE(status["podStatus"].contains("workloads")) << status.dump();
  const json& alpha = status["podStatus"]["workloads"]["alpha"];
  EXPECT_EQ(alpha["version"], "1.4");
  // The pod's metrics say 250m, which is 250 of the 1000 thousandths of a core, hence 25%.
  EXPECT_EQ(alpha["cpu"], "25%");
  // Values such as the age change from run to run, so for the full set of fields only their
  // presence is checked.
  for (const char* key :
       {"version", "status", "cpu", "memory", "age", "extendedStatus", "portStatus"}) {
    EXPECT_TRUE(alpha.contains(key)) << key << " missing in " << alpha.dump();
  }
  // Compares the whole object, so an added field such as an error would fail here as well.
  EXPECT_EQ(status["heartbeatStatus"], (json{{"status", "Connected"}, {"message", "ok"}}));

  json pods = Ask("LIST_CONTAINERS");
  ASSERT_TRUE(pods["pods"].is_array()) << pods.dump();
  // The listing may hold other pods too, so the loop looks for this one and the flag catches its
  // absence, which the checks inside the loop would miss.
  bool found = false;
  for (const auto& p : pods["pods"]) {
    if (p["name"] == "alpha-1") {
      found = true;
      EXPECT_EQ(p["namespace"], ns);
      EXPECT_EQ(p["containers"], json::array({"main"}));
      EXPECT_EQ(p["labels"]["app"], "alpha");
    }
  }
  EXPECT_TRUE(found) << pods.dump();

  // The address has no leading slash and contains a "." segment; the service must see the tidied
  // path /echo/peers.
  json monitor = Ask("NODE_MONITOR_REQUEST", {{"url", "echo/./peers"}, {"params", {{"n", "5"}}}});
  ASSERT_TRUE(monitor.contains("response")) << monitor.dump();
  EXPECT_EQ(monitor["response"]["path"], "/echo/peers");
  EXPECT_EQ(monitor["response"]["query"], (json{{"n", "5"}}));
  EXPECT_TRUE(monitor["nodeAge"].is_string());
  // Out of the service, not an object, and too slow: each an error.
  EXPECT_NE(ErrorText(Ask("NODE_MONITOR_REQUEST", {{"url", "/../../../api/v1/secrets"}})), "");
  // The prefixes tell the stages apart: "/list" is answered but holds an array, so decoding fails,
  // while "/slow" outlasts the 3 s set in Start(), so the call itself fails.
  EXPECT_EQ(ErrorText(Ask("NODE_MONITOR_REQUEST", {{"url", "/list"}})).rfind("json decode: ", 0),
            0u);
  EXPECT_EQ(ErrorText(Ask("NODE_MONITOR_REQUEST", {{"url", "/slow"}})).rfind("call: ", 0), 0u);

  // A restart shows here as the removal of the Workload object, and nothing in this set-up creates
  // it again. It therefore comes after the status checks. The pod is a separate object, and its
  // log is still needed below.
  json restart = Ask("RESTART_WORKLOAD", {{"workloadName", "alpha"}});
  EXPECT_TRUE(restart["error"].is_null()) << restart.dump();
  EXPECT_TRUE(kube::IsNotFound(kube::DynamicClient(k.rest_)
                                   .Resource(config::WorkloadGvr)
                                   .Namespace(ns)
                                   .Get("alpha")
                                   .error()));

  // A fresh id, so that a record left on the backend by another test cannot be taken for this one.
  const std::string logId = world_test::Unique("log");
  json upload =
      Ask("UPLOAD_LOG",
          {{"logId", logId}, {"namespace", ns}, {"podName", "alpha-1"}, {"containerName", "main"}});
  // The empty reply means only that the upload was accepted. It finishes later, which is why the
  // backend is polled below.
  EXPECT_EQ(upload, json::object());
  auto deadline = std::chrono::steady_clock::now() + 20s;
  json rec;
  while (std::chrono::steady_clock::now() < deadline) {
    auto a = Admin("GET", "/logs/" + logId);
    // A record may exist before its data arrives, so the loop waits for a non-empty "uploads"
    // list. If that never happens, rec stays null and the assertion after the loop prints the log.
    if (a.status == 200 && !a.Json().value("uploads", json::array()).empty()) {
      rec = a.Json();
      break;
    }
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_FALSE(rec.is_null()) << sink_->Dump();
  std::string gz;
  // The backend keeps the body as base64 around gzip data. The name in the gzip header joins the
  // pod and container names, and the content ends with the line end of the log line.
  ASSERT_TRUE(core::Base64Decode(rec["uploads"][0]["dataBase64"].get<std::string>(), gz));
  auto g = nats_test::Gunzip(gz);
  EXPECT_TRUE(g.ok);
  EXPECT_EQ(g.name, "alpha-1_main.log");
  EXPECT_EQ(g.data, "alpha says hello\n");

  // Without a kubeconfig an upload is refused at once and the report says why.
  setenv("KUBECONFIG", (tmp_ + "/absent.yaml").c_str(), 1);
  json refused = Ask("UPLOAD_LOG", {{"logId", world_test::Unique("log")},
                                    {"namespace", ns},
                                    {"podName", "alpha-1"},
                                    {"containerName", "main"}});
  EXPECT_EQ(ErrorText(refused).rfind("creating kubernetes client: ", 0), 0u) << refused.dump();
  // The report is still sent without a cluster: the heartbeat and pod parts each carry their own
  // error in place of data.
  json offline = Ask("REPORT_STATUS");
  EXPECT_EQ(ErrorText(offline["heartbeatStatus"]).rfind("dynamic client: ", 0), 0u)
      << offline.dump();
  EXPECT_TRUE(offline["podStatus"].contains("error")) << offline.dump();
}
