// The subscriber against the world's real nats-server and the backend stand-in's JWT issuing.
#include "nats/subscriber.hpp"

#include <gtest/gtest.h>

#include "nkeys/nkeys.hpp"
#include "recording_handler.hpp"
#include "world_fixture.hpp"

using nats_test::NatsWorldTest;
using nats_test::RecordingHandler;
using nats_test::SilentListener;
using natsclient::NatsSubscriber;
using namespace std::chrono_literals;

TEST_F(NatsWorldTest, ConnectsReceivesCommandsAndReplies) {
  auto handler = std::make_shared<RecordingHandler>();
  auto cfg = Config();
  auto sub = NatsSubscriber::NewNatsSubscriber(&cfg, log_, handler);
  ASSERT_TRUE(sub) << sub.error().message();
  // Core NATS does not keep messages for later subscribers, so a command sent before the node has
  // connected would be lost and the request would time out.
  ASSERT_TRUE(handler->WaitConnects(1)) << sink_->Dump();

  auto commander = Commander();
  ASSERT_TRUE(commander);
  auto reply = commander->Request(nodeId_, "REPORT_STATUS", {{"x", 1}}, 10s);
  ASSERT_TRUE(reply) << reply.error().message() << "\n" << sink_->Dump();
  // The handler's reply repeats what it was given, so this comparison covers the command, its
  // arguments and the reply flag on the whole way there and back.
  EXPECT_EQ(*reply,
            (nlohmann::json{
                {"command", "REPORT_STATUS"}, {"args", {{"x", 1}}}, {"replyRequested", true}}));

  // One key pair for the connection; the backend issued its JWT for the node.
  auto keys = IssuedKeys(nodeId_);
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_TRUE(nkeys::IsValidPublicKey(nkeys::PrefixByte::User, keys[0]));
  EXPECT_GE(sink_->Count("requesting token"), 1);
  EXPECT_GE(sink_->Count("signing request"), 1);
  EXPECT_EQ(sink_->Count("processed message"), 1);

  (*sub)->Close();
  // Read straight after Close, this count shows that the loop has ended by the time Close returns.
  EXPECT_EQ(sink_->Count("leaving run"), 1);
  (*sub)->Close();  // a second close does nothing
  EXPECT_EQ(sink_->Count("handle close"), 1);
}

TEST_F(NatsWorldTest, PayloadThatIsNotJsonIsDroppedWithoutReply) {
  auto handler = std::make_shared<RecordingHandler>();
  auto cfg = Config();
  auto sub = NatsSubscriber::NewNatsSubscriber(&cfg, log_, handler);
  ASSERT_TRUE(sub) << sub.error().message();
  ASSERT_TRUE(handler->WaitConnects(1)) << sink_->Dump();
  auto commander = Commander();
  ASSERT_TRUE(commander);

  // Nothing answers either request: the requester gives up on its side.
  auto raw = commander->RequestRaw(nodeId_, "not json {", 1500ms);
  // The requester only sees a timeout, so the log line tells the reason. The handler's count of
  // zero shows that the payload was dropped before it got there.
  EXPECT_FALSE(raw);
  EXPECT_TRUE(sink_->WaitFor("failed to deserialize payload"));
  EXPECT_EQ(handler->MessageCount(), 0u);

  // Unlike the broken payload, this command does reach the handler, which gives no reply. It is
  // therefore one of the two messages counted at the end, with PULL_CONFIG as the other.
  auto silent = commander->Request(nodeId_, "SILENT", nullptr, 1500ms);
  EXPECT_FALSE(silent);
  EXPECT_TRUE(sink_->WaitFor("a reply was expected but not provided"));

  // The connection is still there for the next command.
  auto ok = commander->Request(nodeId_, "PULL_CONFIG", nullptr, 10s);
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ((*ok)["command"], "PULL_CONFIG");
  EXPECT_EQ(handler->MessageCount(), 2u);
}

TEST_F(NatsWorldTest, SetConfigBurstWhileConnectingCausesOneReconnect) {
  SilentListener silent;
  auto handler = std::make_shared<RecordingHandler>();
  auto first = Config();
  first.NatsUrl = silent.Url();  // the first connect hangs until its timeout
  first.ConnectTimeout = core::Duration(2s);
  first.RetryOnFailedConnect = false;
  // With both kinds of retry out of the way, a second connect within the test can only come from
  // SetConfig.
  first.ConnectRetryDelay = core::Duration(10min);  // no retry of our own in this test
  auto sub = NatsSubscriber::NewNatsSubscriber(&first, log_, handler);
  ASSERT_TRUE(sub) << sub.error().message();
  // Without this wait the first connect might still be queued when SetConfig runs, and the counts
  // below would shift.
  ASSERT_TRUE(silent.WaitClient());  // the loop is inside its first connect

  auto good = Config();
  good.ConnectRetryDelay = core::Duration(10min);
  // SetConfig returns an error, so false means success. The first call queues a connect and the
  // nine after it find that one still waiting.
  for (int i = 0; i < 10; ++i) ASSERT_FALSE((*sub)->SetConfig(&good));

  ASSERT_TRUE(handler->WaitConnects(1)) << sink_->Dump();
  // Two are queued: the initial connect and the one for the whole burst. Both get handled; the
  // first fails at its 2 s timeout and the second succeeds with the new configuration.
  EXPECT_EQ(sink_->Count("queued connect"), 2) << sink_->Dump();
  EXPECT_EQ(sink_->Count("connect already queued"), 9);
  EXPECT_EQ(sink_->Count("handle connect"), 2);
  EXPECT_EQ(sink_->Count("connect failed"), 1);
  EXPECT_EQ((*sub)->GetConfig(), good);
  // The silent listener never sent the greeting that starts a NATS handshake, so only the good
  // connect led to a JWT.
  EXPECT_EQ(IssuedKeys(nodeId_).size(), 1u);

  auto commander = Commander();
  ASSERT_TRUE(commander);
  auto reply = commander->Request(nodeId_, "REPORT_STATUS", nullptr, 10s);
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ((*sub)->SetConfig(nullptr).message(), "cfg cannot be nil");
}

TEST_F(NatsWorldTest, ReconnectsAfterTheServerRestarts) {
  nats_test::OwnNatsServer server(env_);
  ASSERT_TRUE(server.Start());
  auto handler = std::make_shared<RecordingHandler>();
  auto cfg = Config();
  cfg.NatsUrl = server.Url();
  auto sub = NatsSubscriber::NewNatsSubscriber(&cfg, log_, handler);
  ASSERT_TRUE(sub) << sub.error().message();
  ASSERT_TRUE(handler->WaitConnects(1)) << sink_->Dump();

  world::Env env = env_;
  // The commander has to join the test's own server, since a command sent through the world's
  // server would not reach this node.
  env["VEXA_WORLD_NATS_URL"] = server.Url();
  auto commander = world::Commander::Connect(env);
  ASSERT_TRUE(commander) << commander.error().message();
  ASSERT_TRUE((*commander)->Request(nodeId_, "REPORT_STATUS", nullptr, 10s));
  // The commander is dropped before the server stops, and a fresh one connects after the restart,
  // so the later request does not depend on the commander's own reconnecting.
  commander->reset();

  server.Stop();
  // The client must notice the loss before the server returns; the second connect awaited below is
  // then a real reconnect to the same address.
  ASSERT_TRUE(handler->WaitDisconnects(1)) << sink_->Dump();
  ASSERT_TRUE(server.Start());
  ASSERT_TRUE(handler->WaitConnects(2)) << sink_->Dump();
  EXPECT_TRUE(sink_->WaitFor("reconnected"));

  commander = world::Commander::Connect(env);
  ASSERT_TRUE(commander) << commander.error().message();
  auto reply = (*commander)->Request(nodeId_, "LIST_CONTAINERS", nullptr, 10s);
  ASSERT_TRUE(reply) << reply.error().message() << "\n" << sink_->Dump();
  EXPECT_EQ((*reply)["command"], "LIST_CONTAINERS");

  // The client's own reconnect keeps the key pair and asks for a new JWT for it.
  auto keys = IssuedKeys(nodeId_);
  // One JWT belongs to the first connect and at least one to the reconnect. The bound is open
  // because repeated attempts may each ask for another.
  ASSERT_GE(keys.size(), 2u);
  for (const auto& k : keys) EXPECT_EQ(k, keys[0]);
  (*sub)->Close();
}
