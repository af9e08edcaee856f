// The command server through the world's real nats-server when things go wrong: the server
// restarting, the backend refusing JWTs, a flood of commands, bursts of new settings and
// payloads that are not JSON.
#include <gtest/gtest.h>

#include "fakes.hpp"
#include "nats/server.hpp"
#include "recording_handler.hpp"
#include "requester.hpp"
#include "world_fixture.hpp"

using natsclient::NatsServer;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

// Workload operations that record each restart and notice overlapping calls.
class SerialWorkloads : public natsclient::WorkloadOperations {
 public:
  core::Error RestartWorkload(const std::string& name) override {
    if (inside_.fetch_add(1) != 0) overlapped_ = true;
    {
      std::lock_guard lk(mu);
      restarted.push_back(name);
    }
    inside_.fetch_sub(1);
    return {};
  }
  core::Error TriggerWorkloadUpdate() override { return {}; }
  bool Overlapped() const { return overlapped_.load(); }
  std::vector<std::string> Restarted() {
    std::lock_guard lk(mu);
    return restarted;
  }

  std::mutex mu;
  std::vector<std::string> restarted;

 private:
  std::atomic<int> inside_{0};
  std::atomic<bool> overlapped_{false};
};

class ReliabilityTest : public nats_test::NatsWorldTest {
 protected:
  void TearDown() override {
    if (server_) server_->Close();
    server_.reset();
  }

  void Start(natsclient::NatsConfig cfg) {
    natsclient::NatsServerServices services;
    services.Cluster = std::make_shared<nats_test::FakeCluster>();
    services.Workloads = workloads_;
    cfg.PullConfigRetryDelay = core::Duration(10min);
    auto s = NatsServer::NewNatsServer(&cfg, ctrl_, log_, handler_, services);
    ASSERT_TRUE(s) << s.error().message();
    server_ = *s;
  }

  // JWT requests the backend saw for node, answered or refused.
  std::size_t JwtRequests(const std::string& node) const {
    auto a = Admin("GET", "/requests?endpoint=GetNatsJwt");
    std::size_t n = 0;
    for (const auto& r : a.Json()) {
      if (r.value("endpoint", "") == "GetNatsJwt" &&
          r["body"].dump().find(node) != std::string::npos) {
        ++n;
      }
    }
    return n;
  }

  std::shared_ptr<nats_test::FakeController> ctrl_ = std::make_shared<nats_test::FakeController>();
  std::shared_ptr<SerialWorkloads> workloads_ = std::make_shared<SerialWorkloads>();
  std::shared_ptr<nats_test::RecordingHandler> handler_ =
      std::make_shared<nats_test::RecordingHandler>();
  std::shared_ptr<NatsServer> server_;
};

}  // namespace

TEST_F(ReliabilityTest, AnswersAgainAfterTheServerRestartsAndNeverTwice) {
  nats_test::OwnNatsServer nats(env_);
  ASSERT_TRUE(nats.Start());
  auto cfg = Config();
  cfg.NatsUrl = nats.Url();
  Start(cfg);
  ASSERT_TRUE(handler_->WaitConnects(1)) << sink_->Dump();
  auto req = nats_test::Requester::Connect(env_, nats.Url());
  ASSERT_TRUE(req);
  ASSERT_TRUE(req->SendCommand(nodeId_, 1, "REPORT_STATUS"));
  ASSERT_TRUE(req->Wait([](const auto& c) { return c.count(1) > 0; })) << sink_->Dump();

  nats.Stop();
  ASSERT_TRUE(handler_->WaitDisconnects(1)) << sink_->Dump();
  // Sent while the server is away: they wait in the requester's buffer and reach the node after
  // both are back, or are lost when they arrive before the node's subscription is back.
  for (int n = 2; n <= 4; ++n) {
    ASSERT_TRUE(req->SendCommand(nodeId_, n, "RESTART_WORKLOAD",
                                 {{"workloadName", "away-" + std::to_string(n)}}));
  }
  ASSERT_TRUE(nats.Start());
  ASSERT_TRUE(handler_->WaitConnects(2)) << sink_->Dump();
  ASSERT_TRUE(sink_->WaitFor("reconnected")) << sink_->Dump();

  // Commands of one sender arrive in order, so once 5 is answered everything sent before it
  // has been delivered or lost.
  bool answered = false;
  for (int attempt = 5; attempt < 25 && !answered; ++attempt) {
    ASSERT_TRUE(req->SendCommand(nodeId_, attempt, "REPORT_STATUS"));
    answered = req->Wait([&](const auto& c) { return c.count(attempt) > 0; }, 2s);
  }
  ASSERT_TRUE(answered) << sink_->Dump();

  auto counts = req->Counts();
  for (const auto& [n, c] : counts) EXPECT_EQ(c, 1) << "request " << n;
  std::map<std::string, int> restarts;
  for (const auto& w : workloads_->Restarted()) ++restarts[w];
  for (const auto& [w, c] : restarts) EXPECT_EQ(c, 1) << w;
  // A reconnect pulls the configuration again.
  EXPECT_GE(sink_->Count("update desired state"), 2);
}

TEST_F(ReliabilityTest, RefusedJwtsAreRetriedAtTheReconnectPaceUntilAccepted) {
  // A node no account has associated yet: the backend refuses its JWT requests.
  const std::string node = world_test::Unique("node");
  auto cfg = Config();
  cfg.NodeId = node;
  cfg.ConnectRetryDelay = core::Duration(200ms);
  auto begin = std::chrono::steady_clock::now();
  Start(cfg);
  auto deadline = begin + 30s;
  while (JwtRequests(node) < 5 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
  }
  std::size_t refused = JwtRequests(node);
  auto elapsed = std::chrono::steady_clock::now() - begin;
  ASSERT_GE(refused, 5u) << sink_->Dump();
  EXPECT_EQ(handler_->Connects(), 0);
  // No busy loop: at most one attempt per retry delay (and a few of slack for the first
  // connect and the client's own retry of it).
  auto paced = static_cast<std::size_t>(elapsed / 200ms) + 4;
  EXPECT_LE(refused, paced)
      << "attempts " << refused << " in "
      << std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count() << " ms\n"
      << sink_->Dump();
  EXPECT_GE(sink_->Count("failed to get Nats JWT"), 5) << sink_->Dump();

  // Once the backend knows the node, the next attempt connects and commands are answered.
  ASSERT_EQ(Call("POST", "/api/v3/association/node-to-api-key/" + node).status, 201);
  ASSERT_TRUE(handler_->WaitConnects(1)) << sink_->Dump();
  auto req = nats_test::Requester::Connect(env_);
  ASSERT_TRUE(req);
  bool answered = false;
  for (int attempt = 1; attempt < 20 && !answered; ++attempt) {
    ASSERT_TRUE(req->SendCommand(node, attempt, "REPORT_STATUS"));
    answered = req->Wait([&](const auto& c) { return c.count(attempt) > 0; }, 2s);
  }
  EXPECT_TRUE(answered) << sink_->Dump();
}

TEST_F(ReliabilityTest, FloodOfCommandsIsHandledOneAtATimeInOrder) {
  Start(Config());
  ASSERT_TRUE(handler_->WaitConnects(1)) << sink_->Dump();
  auto req = nats_test::Requester::Connect(env_);
  ASSERT_TRUE(req);
  // The subscription is in place once a first command is answered.
  ASSERT_TRUE(req->SendCommand(nodeId_, 0, "REPORT_STATUS"));
  ASSERT_TRUE(req->Wait([](const auto& c) { return c.count(0) > 0; })) << sink_->Dump();

  constexpr int kFlood = 1000;
  for (int n = 1; n <= kFlood; ++n) {
    ASSERT_TRUE(req->SendCommand(nodeId_, n, "RESTART_WORKLOAD",
                                 {{"workloadName", "w" + std::to_string(n)}}));
  }
  ASSERT_TRUE(req->Flush());
  ASSERT_TRUE(req->Wait([&](const auto& c) { return c.size() == kFlood + 1; }, 60s))
      << req->Counts().size() << " replies";

  auto restarted = workloads_->Restarted();
  ASSERT_EQ(restarted.size(), static_cast<std::size_t>(kFlood));
  for (int n = 1; n <= kFlood; ++n) ASSERT_EQ(restarted[n - 1], "w" + std::to_string(n));
  EXPECT_FALSE(workloads_->Overlapped());
  auto order = req->Order();
  ASSERT_EQ(order.size(), static_cast<std::size_t>(kFlood + 1));
  for (int n = 0; n <= kFlood; ++n) EXPECT_EQ(order[n], n);
  for (const auto& [n, c] : req->Counts()) ASSERT_EQ(c, 1) << n;
}

TEST_F(ReliabilityTest, SetConfigBurstReconnectsOnceAndGarbageGetsNoReply) {
  nats_test::SilentListener silent;
  auto first = Config();
  first.NatsUrl = silent.Url();  // the first connect hangs until its timeout
  first.ConnectTimeout = core::Duration(2s);
  first.RetryOnFailedConnect = false;
  first.ConnectRetryDelay = core::Duration(10min);
  Start(first);
  ASSERT_TRUE(silent.WaitClient());

  auto good = Config();
  good.ConnectRetryDelay = core::Duration(10min);
  for (int i = 0; i < 10; ++i) ASSERT_FALSE(server_->SetConfig(&good));
  ASSERT_TRUE(handler_->WaitConnects(1)) << sink_->Dump();
  EXPECT_EQ(sink_->Count("handle connect"), 2) << sink_->Dump();
  EXPECT_EQ(sink_->Count("connect already queued"), 9);
  EXPECT_EQ(server_->GetConfig(), good);
  EXPECT_EQ(IssuedKeys(nodeId_).size(), 1u);

  auto req = nats_test::Requester::Connect(env_);
  ASSERT_TRUE(req);
  ASSERT_TRUE(req->SendCommand(nodeId_, 0, "REPORT_STATUS"));
  ASSERT_TRUE(req->Wait([](const auto& c) { return c.count(0) > 0; })) << sink_->Dump();
  // Not JSON, JSON that is not an envelope, then a real command: only the last is answered,
  // and as the node handles one command after the other, the first two were dropped by then.
  ASSERT_TRUE(req->Send(nodeId_, 1, "this is not json"));
  ASSERT_TRUE(req->Send(nodeId_, 2, "[1,2,3]"));
  ASSERT_TRUE(req->SendCommand(nodeId_, 3, "REPORT_STATUS"));
  ASSERT_TRUE(req->Wait([](const auto& c) { return c.count(3) > 0; })) << sink_->Dump();
  auto counts = req->Counts();
  EXPECT_EQ(counts.count(1), 0u);
  EXPECT_EQ(counts.count(2), 0u);
  EXPECT_EQ(sink_->Count("failed to deserialize payload"), 2);
  EXPECT_EQ(json::parse(req->ReplyOf(3))["capabilities"].size(), natsclient::Capabilities.size());
}
