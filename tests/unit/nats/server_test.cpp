// The command server through the world's real nats-server, with test doubles for the node.
#include "nats/server.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "fakes.hpp"
#include "recording_handler.hpp"
#include "requester.hpp"
#include "world_fixture.hpp"

using natsclient::NatsServer;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

// Runs the server against fakes that the fixture shares with it. A test changes a fake under its
// mutex, sends a command and checks the reply, or what the fake recorded.
class NatsServerTest : public nats_test::NatsWorldTest {
 protected:
  void SetUp() override {
    NatsWorldTest::SetUp();
    // Assertions in the base SetUp do not stop this one, so the check is made here.
    if (HasFatalFailure()) return;
    ctrl_ = std::make_shared<nats_test::FakeController>();
    cluster_ = std::make_shared<nats_test::FakeCluster>();
    workloads_ = std::make_shared<nats_test::FakeWorkloads>();
    handler_ = std::make_shared<nats_test::RecordingHandler>();
  }
  void TearDown() override {
    // Closes the server while the fakes it works with still exist. It is null if a test failed
    // before Start made it.
    if (server_) server_->Close();
  }

  // Starts the server and waits until it is connected and its first configuration pull ran.
  void Start(natsclient::NatsConfig cfg) {
    natsclient::NatsServerServices services;
    services.Cluster = cluster_;
    services.Workloads = workloads_;
    auto s = NatsServer::NewNatsServer(&cfg, ctrl_, log_, handler_, services);
    ASSERT_TRUE(s) << s.error().message();
    server_ = *s;
    // Each wait is fatal, so a test goes on with a commander only when the server has come up.
    ASSERT_TRUE(handler_->WaitConnects(1)) << sink_->Dump();
    ASSERT_TRUE(sink_->WaitFor("update desired state")) << sink_->Dump();
    commander_ = Commander();
    ASSERT_TRUE(commander_);
  }
  void Start() { Start(Config()); }

  // The node id and account are set last, so state can add fields but cannot point the update at
  // another node.
  void SetNode(const json& state) {
    json body = state;
    body["nodeId"] = nodeId_;
    body["account"] = account_;
    ASSERT_EQ(Admin("POST", "/nodes", body).status, 201);
  }

  std::shared_ptr<nats_test::FakeController> ctrl_;
  std::shared_ptr<nats_test::FakeCluster> cluster_;
  std::shared_ptr<nats_test::FakeWorkloads> workloads_;
  std::shared_ptr<nats_test::RecordingHandler> handler_;
  std::shared_ptr<NatsServer> server_;
};

}  // namespace

TEST_F(NatsServerTest, PullConfigAppliesTheBackendsRunStateAndStartOptions) {
  auto cfg = Config();
  // Keeps the failed first pull from being retried, as a retry could add a call between the two
  // counts taken below.
  cfg.PullConfigRetryDelay = core::Duration(10min);
  Start(cfg);

  struct Case {
    json node;
    std::string error;  // empty: success
    std::optional<std::string> applied;
  };
  // Run states must match exactly: "run" is refused like the unknown "QUIT". The last case sets no
  // state at all, which has an error of its own.
  const Case cases[] = {
      {{{"runState", "RUN"}, {"startOptions", {{"disableProxies", true}}}}, "", "RUN"},
      {{{"runState", "REMOVE"}}, "", "REMOVE"},
      {{{"runState", "QUIT"}}, "unknown desired state: QUIT", std::nullopt},
      {{{"runState", "run"}}, "unknown desired state: run", std::nullopt},
      {json::object(), "desired state is nil", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.node.dump());
    SetNode(c.node);
    std::size_t before;
    {
      // The list grows over all cases, so each one is compared with its length just before. The
      // lock ends before Ask, because the pull makes the server call this controller.
      std::lock_guard lk(ctrl_->mu);
      before = ctrl_->desiredCalls.size();
    }
    json reply = Ask("PULL_CONFIG");
    // The key must be there on success too, with null as its value.
    ASSERT_TRUE(reply.contains("error"));
    if (c.error.empty()) {
      EXPECT_TRUE(reply["error"].is_null()) << reply.dump();
    } else {
      EXPECT_EQ(ErrorText(reply), c.error);
      EXPECT_TRUE(reply["error"].contains("type"));
    }
    std::lock_guard lk(ctrl_->mu);
    if (c.applied) {
      ASSERT_EQ(ctrl_->desiredCalls.size(), before + 1);
      EXPECT_EQ(ctrl_->desiredCalls.back(), *c.applied);
    } else {
      // A refused state must not reach the controller.
      EXPECT_EQ(ctrl_->desiredCalls.size(), before);
    }
  }
  std::lock_guard lk(ctrl_->mu);
  // The first options recorded belong to the first case, the one that turned the proxies off.
  ASSERT_FALSE(ctrl_->optionCalls.empty());
  EXPECT_TRUE(ctrl_->optionCalls.front().DisableProxies);
  EXPECT_TRUE(workloads_->WaitTriggers(1));
}

TEST_F(NatsServerTest, FailedUpdateIsRetriedAndTwoPullsRunTwice) {
  auto cfg = Config();
  cfg.PullConfigRetryDelay = core::Duration(100ms);
  Start(cfg);  // the node has no run state yet: the first pull fails and is retried
  // Three failures show that it goes on retrying, not just once.
  ASSERT_TRUE(sink_->WaitFor("update failed", 3)) << sink_->Dump();

  SetNode({{"runState", "STOP"}});
  // The three failed updates account for three of these records, so the fourth is a further
  // attempt.
  ASSERT_TRUE(sink_->WaitFor("update desired state", 4));
  {
    // The record is logged when an update runs, which need not mean the controller was called yet,
    // so that is awaited separately.
    std::unique_lock lk(ctrl_->mu);
    ASSERT_TRUE(ctrl_->cv.wait_for(lk, 20s, [&] { return !ctrl_->desiredCalls.empty(); }));
  }
  // Retries stop once an update succeeded; two pulls then run the update twice, in turn.
  int runs = sink_->Count("update desired state");
  // The reply comes after the update has run, so the count can be compared right after the two
  // pulls without waiting.
  EXPECT_TRUE(Ask("PULL_CONFIG")["error"].is_null());
  EXPECT_TRUE(Ask("PULL_CONFIG")["error"].is_null());
  EXPECT_EQ(sink_->Count("update desired state"), runs + 2);
  EXPECT_EQ(sink_->Count("queued update response received"), 2);
}

TEST_F(NatsServerTest, ReportStatus) {
  Start();
  {
    std::lock_guard lk(ctrl_->mu);
    // The desired state comes first and the actual one second, as the reply shows. The wrapped
    // error must appear as the joined text "probe: docker down" with the inner error nested below
    // it.
    ctrl_->status = {"RUN", "STOP", core::Error::Wrap("probe", core::Error::New("docker down")),
                     true};
    ctrl_->recommendRestart = true;
  }
  json stopped = Ask("REPORT_STATUS");
  EXPECT_EQ(stopped["version"], Config().NodeVersion);
  EXPECT_EQ(stopped["actualState"], "STOP");
  EXPECT_EQ(stopped["desiredState"], "RUN");
  EXPECT_EQ(stopped["recommendRestart"], true);
  EXPECT_EQ(stopped["monitorError"]["text"], "probe: docker down");
  EXPECT_EQ(stopped["monitorError"]["nested"]["text"], "docker down");
  // With an actual state of STOP, the pod and heartbeat parts each carry this error in place of
  // cluster data.
  EXPECT_EQ(stopped["podStatus"]["error"]["text"], "node is not running");
  EXPECT_EQ(stopped["heartbeatStatus"]["error"]["text"], "node is not running");
  // Arrays compare in order, so adding or moving a capability means changing this list too.
  EXPECT_EQ(stopped["capabilities"],
            json({"REPORT_STATUS", "PULL_CONFIG", "RESTART_WORKLOAD", "LIST_CONTAINERS",
                  "UPLOAD_LOG", "CANCEL_LOG_UPLOAD", "UPLOAD_SYSTEM_LOG", "NODE_MONITOR_REQUEST"}));
  EXPECT_EQ(stopped["systemLogs"], json({"kubeApi", "vexaNodeService", "k3dNodeServer"}));

  {
    std::lock_guard lk(ctrl_->mu);
    ctrl_->status = {"RUN", "RUN", {}, true};
  }
  {
    std::lock_guard lk(*cluster_->mu);
    natsclient::PodStatus p;
    // Only the version and status are filled in, yet every key checked below must be present, with
    // an unset portStatus given as null.
    p.Version = "1.2.0";
    p.Status = "Running";
    cluster_->pods["web"] = p;
  }
  json running = Ask("REPORT_STATUS");
  EXPECT_TRUE(running["monitorError"].is_null());
  json web = running["podStatus"]["workloads"]["web"];
  for (const char* key :
       {"version", "status", "cpu", "memory", "age", "extendedStatus", "portStatus"}) {
    EXPECT_TRUE(web.contains(key)) << key;
  }
  EXPECT_EQ(web["version"], "1.2.0");
  EXPECT_TRUE(web["portStatus"].is_null());
  EXPECT_EQ(running["heartbeatStatus"], json({{"status", "Healthy"}, {"message", "all good"}}));

  {
    // Two separate faults, to show that each part of the report carries its own error and the
    // command as a whole still answers.
    std::lock_guard lk(*cluster_->mu);
    cluster_->podError = core::Error::New("pods unavailable");
    cluster_->clientError = core::Error::New("no kubeconfig");
  }
  json failing = Ask("REPORT_STATUS");
  EXPECT_EQ(failing["podStatus"]["error"]["text"], "pods unavailable");
  EXPECT_EQ(failing["heartbeatStatus"]["error"]["text"], "dynamic client: no kubeconfig");
  {
    std::lock_guard lk(*cluster_->mu);
    // With the client working again, the heartbeat check gets as far as reading the status, where
    // the next error waits.
    cluster_->clientError = {};
    cluster_->script.heartbeatError = core::Error::New("not found");
  }
  EXPECT_EQ(Ask("REPORT_STATUS")["heartbeatStatus"]["error"]["text"],
            "retrieving status: not found");
}

TEST_F(NatsServerTest, CommandArgumentsAndErrors) {
  Start();
  {
    std::lock_guard lk(workloads_->mu);
    // Cleared so that the one valid restart below succeeds.
    workloads_->restartError = {};
  }
  struct Case {
    std::string command;
    json args;
    std::string error;  // empty: "error" is null
  };
  // Absent arguments and arguments without the name give the same error, while a name of the wrong
  // type has its own. Command names are matched exactly, so "report_status" is not supported.
  const Case cases[] = {
      {"RESTART_WORKLOAD", nullptr, "did not find workloadName in args"},
      {"RESTART_WORKLOAD", {{"other", "x"}}, "did not find workloadName in args"},
      {"RESTART_WORKLOAD", {{"workloadName", 5}}, "could not convert workloadName to string"},
      {"RESTART_WORKLOAD", {{"workloadName", "web"}}, ""},
      {"", nullptr, "not supported"},
      {"report_status", nullptr, "not supported"},
      {"NODE_MONITOR_REQUEST", nullptr, "missing required url"},
      {"NODE_MONITOR_REQUEST", {{"url", 5}}, "expected url to be string, found 5"},
      {"NODE_MONITOR_REQUEST",
       {{"url", "/x"}, {"params", "a=1"}},
       "expected params to be map[string]string"},
      {"NODE_MONITOR_REQUEST",
       {{"url", "/x"}, {"params", {{"a", 1}}}},
       "key a value 1 is not a string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + " " + c.args.dump());
    json reply = Ask(c.command, c.args);
    ASSERT_TRUE(reply.contains("error")) << reply.dump();
    if (c.error.empty()) {
      EXPECT_TRUE(reply["error"].is_null()) << reply.dump();
    } else {
      EXPECT_EQ(ErrorText(reply), c.error);
    }
  }
  std::lock_guard lk(workloads_->mu);
  // Only the valid request got through to the workloads; the rejected ones restarted nothing.
  EXPECT_EQ(workloads_->restarted, std::vector<std::string>{"web"});
}

TEST_F(NatsServerTest, NodeMonitorRequest) {
  Start();
  json reply =
      Ask("NODE_MONITOR_REQUEST", {{"url", "/api/./status//now"}, {"params", {{"since", "1h"}}}});
  EXPECT_EQ(reply["nodeVersion"], Config().NodeVersion);
  // Accepts ages such as "5s", "2m5s" or "1h2m5s": hours and minutes may be absent, seconds may
  // not.
  EXPECT_TRUE(std::regex_match(reply["nodeAge"].get<std::string>(),
                               std::regex("([0-9]+h)?([0-9]+m)?[0-9]+s")))
      << reply.dump();
  EXPECT_EQ(reply["response"], json({{"ok", true}}));
  {
    std::lock_guard lk(*cluster_->mu);
    // The path is normalised before use: "/api/./status//now" loses its dot segment and its
    // doubled slash.
    EXPECT_EQ(cluster_->script.lastPath, "/api/status/now");
    EXPECT_EQ(cluster_->script.lastPort, "8080");
    EXPECT_EQ(cluster_->script.lastQuery, (std::map<std::string, std::string>{{"since", "1h"}}));
    EXPECT_TRUE(cluster_->script.lastHadDeadline);
  }

  // A url from outside never leaves the node-monitor service.
  {
    std::lock_guard lk(*cluster_->mu);
    // Emptied so that a path still empty after the loop proves that none of these urls was passed
    // on.
    cluster_->script.lastPath.clear();
  }
  // Covers parent segments in plain form, percent-encoded once and twice ("%252e" decodes to "%2e"
  // and then to "."), and with a backslash, besides urls that name a scheme or a host.
  for (const char* url :
       {"../../api/v1/secrets", "/a/../../b", "%2e%2e/secrets", "%252e%252e/secrets", "..\\secrets",
        "http://127.0.0.1:6443/api", "//other-host/x", "https:/api"}) {
    SCOPED_TRACE(url);
    json r = Ask("NODE_MONITOR_REQUEST", {{"url", url}});
    EXPECT_NE(ErrorText(r).find("is not a path of the node monitor"), std::string::npos)
        << r.dump();
  }
  {
    std::lock_guard lk(*cluster_->mu);
    EXPECT_TRUE(cluster_->script.lastPath.empty());
  }

  struct Failure {
    std::function<void(nats_test::FakeCluster&)> set;
    std::string error;
  };
  // Each entry breaks a later step than the one before: making the client, finding the service,
  // finding its port, then the call itself. The error's prefixes tell how far the request got.
  const Failure failures[] = {
      {[](auto& c) { c.clientError = core::Error::New("no kubeconfig"); },
       "new client: new kubernetes client: no kubeconfig"},
      {[](auto& c) { c.script.serviceError = core::Error::New("services \"x\" not found"); },
       "new client: find service port: get service: services \"x\" not found"},
      {[](auto& c) { c.script.port.reset(); },
       "new client: find service port: port http-port not found"},
      {[](auto& c) { c.script.proxyError = core::Error::New("503"); }, "call: request stream: 503"},
  };
  for (const auto& f : failures) {
    SCOPED_TRACE(f.error);
    {
      // Client error and script are both reset before each fault is set, so faults do not add up.
      // The lock is released before the command is sent.
      std::lock_guard lk(*cluster_->mu);
      cluster_->clientError = {};
      cluster_->script = nats_test::KubeScript{};
      f.set(*cluster_);
    }
    EXPECT_EQ(ErrorText(Ask("NODE_MONITOR_REQUEST", {{"url", "/status"}})), f.error);
  }
  {
    std::lock_guard lk(*cluster_->mu);
    cluster_->script = nats_test::KubeScript{};
    // Valid JSON, but an array and not an object, which is reported as a decoding error.
    cluster_->script.proxyBody = "[1,2]";
  }
  EXPECT_EQ(ErrorText(Ask("NODE_MONITOR_REQUEST", {{"url", "/status"}})).rfind("json decode: ", 0),
            0u);
}

TEST_F(NatsServerTest, DeepCommandIsDroppedAndTheServerGoesOn) {
  Start();
  auto req = nats_test::Requester::Connect(env_);
  ASSERT_TRUE(req);
  // About 600 KB, inside the server's message limit.
  std::string params;
  // Each round adds 5 bytes and one level, so params alone opens 100,000 levels, far beyond the
  // limit of 200 named in the expected error.
  for (int i = 0; i < 100'000; ++i) params += R"({"a":)";
  params += "{}" + std::string(99'999, '}');
  std::string deep =
      R"({"data":{"command":"NODE_MONITOR_REQUEST","args":{"url":"/status","params":)" + params +
      "}}}";
  // Sent as raw text, since SendCommand would first need the arguments as a json value.
  ASSERT_TRUE(req->Send(nodeId_, 1, deep));
  ASSERT_TRUE(req->SendCommand(nodeId_, 2, "REPORT_STATUS"));
  ASSERT_TRUE(req->Flush());
  // Commands are handled in order, so once the second is answered the first was dealt with.
  ASSERT_TRUE(req->Wait([](const auto& c) { return c.count(2) > 0; }, std::chrono::seconds(20)))
      << sink_->Dump().substr(0, 2000);
  // The dropped command gets no reply at all, not even an error.
  EXPECT_EQ(req->Counts().count(1), 0u);
  EXPECT_EQ(json::parse(req->ReplyOf(2))["actualState"], "STOP");
  bool logged = false;
  for (const auto& r : sink_->Records()) {
    if (r.message == "failed to deserialize payload") {
      // The flag is needed because the loop would pass without checking anything if no such record
      // existed.
      logged = true;
      EXPECT_EQ(r.error.message(), "nesting deeper than 200 levels");
    }
  }
  EXPECT_TRUE(logged);
}

TEST_F(NatsServerTest, ListContainers) {
  Start();
  {
    std::lock_guard lk(*cluster_->mu);
    // Three kinds of pod: one with labels and two containers, one without containers, and one
    // without labels. The second is left out of the reply, and absent labels are given as null.
    cluster_->script.pods = {
        {"web-1", "vexa-user", std::map<std::string, std::string>{{"app", "web"}}, {"web", "side"}},
        {"empty", "kube-system", std::nullopt, {}},
        {"dns", "kube-system", std::nullopt, {"coredns"}},
    };
  }
  json reply = Ask("LIST_CONTAINERS");
  // The pods and the containers in each are compared in order, so the reply must keep the order of
  // the cluster's list.
  EXPECT_EQ(reply, json({{"pods",
                          {{{"name", "web-1"},
                            {"namespace", "vexa-user"},
                            {"labels", {{"app", "web"}}},
                            {"containers", {"web", "side"}}},
                           {{"name", "dns"},
                            {"namespace", "kube-system"},
                            {"labels", nullptr},
                            {"containers", {"coredns"}}}}}}));
  {
    std::lock_guard lk(*cluster_->mu);
    // A failed listing gives an error with a prefix of its own.
    cluster_->script.listError = core::Error::New("forbidden");
  }
  EXPECT_EQ(ErrorText(Ask("LIST_CONTAINERS")), "failed to retrieve pods: forbidden");
}
