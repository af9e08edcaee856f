// Argument checks of the subscriber and closing while the server cannot be reached.
#include <gtest/gtest.h>

#include "capture_sink.hpp"
#include "nats/subscriber.hpp"
#include "recording_handler.hpp"

using natsclient::NatsSubscriber;

TEST(NatsSubscriber, RefusesMissingConfigurationOrMessageHandler) {
  auto cfg = natsclient::NewNatsConfig("k", "n");
  auto noCfg = NatsSubscriber::NewNatsSubscriber(nullptr, {},
                                                 std::make_shared<nats_test::RecordingHandler>());
  ASSERT_FALSE(noCfg);
  EXPECT_EQ(noCfg.error().message(), "cfg cannot be nil");
  // Handlers are passed as base pointers, so one of the wrong kind compiles and has to be refused
  // at run time. A null handler and one that only handles connects give the same message.
  for (std::shared_ptr<natsclient::NatsHandler> h :
       {std::shared_ptr<natsclient::NatsHandler>(),
        std::shared_ptr<natsclient::NatsHandler>(
            std::make_shared<nats_test::ConnectOnlyHandler>())}) {
    auto s = NatsSubscriber::NewNatsSubscriber(&cfg, {}, h);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), "handler interface must implement MessageHandler");
  }
}

TEST(NatsSubscriber, CloseWhileTheServerIsUnreachableEndsTheLoop) {
  auto sink = std::make_shared<nats_test::CaptureSink>();
  auto cfg = natsclient::NewNatsConfig("k", "n");
  cfg.NatsUrl = "nats://127.0.0.1:1";  // nothing listens there
  cfg.NodeUrl = "http://127.0.0.1:1";
  // The short delay keeps the loop moving between failed attempts and waits while the test closes
  // it.
  cfg.ConnectRetryDelay = core::Duration(std::chrono::milliseconds(50));
  auto handler = std::make_shared<nats_test::RecordingHandler>();
  auto s = NatsSubscriber::NewNatsSubscriber(&cfg, logging::Logger(sink), handler);
  ASSERT_TRUE(s) << s.error().message();
  // Waiting for this log line ensures that Close meets a loop that has already begun connecting.
  ASSERT_TRUE(sink->WaitFor("connect"));
  (*s)->Close();
  // The count is read without waiting, so Close must return only after the loop has ended.
  EXPECT_EQ(sink->Count("leaving run"), 1);
  EXPECT_EQ(handler->Connects(), 0);
}
