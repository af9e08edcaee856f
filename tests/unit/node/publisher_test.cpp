/*
 * Checks what a publisher delivers to listeners that are present and what it replays to those that
 * join later. Each test feeds events straight into a Publisher and compares the text entries that
 * RecordingListener keeps in order. The replay is done by the time AddListener returns, so the
 * lists are read without waiting.
 */
#include "node/publisher.hpp"

#include <gtest/gtest.h>

#include "fakes.hpp"
#include "node/controller.hpp"

using nodetest::RecordingListener;

TEST(Publisher, LateListenerGetsRememberedValuesInOrder) {
  node::Publisher p;
  auto early = std::make_shared<RecordingListener>();
  EXPECT_EQ(p.AddListener(early), 1u);
  EXPECT_TRUE(early->Events().empty());  // nothing known yet, nothing replayed

  p.StartSucceeded();
  p.NatsConnected(true);
  p.ApiKeyChanged(true);
  p.RecommendRestartChanged(false);
  p.StartOptionsChanged(node::DefaultStartOptions());
  p.MonitoringErrorChanged(core::Error::New("probe failed"));
  p.ActualStateChanged("STOP");
  p.DesiredStateChanged("RUN");
  p.StartFailed(core::Error::New("no cluster"));

  auto late = std::make_shared<RecordingListener>();
  EXPECT_EQ(p.AddListener(late), 2u);
  // A failed start replaces the success: StartFailed first, no StartSucceeded.
  EXPECT_EQ(late->Events(),
            (std::vector<std::string>{"startFailed:no cluster", "desired:RUN", "actual:STOP",
                                      "monitorError:probe failed", "startOptions:proxies",
                                      "recommend:false", "nats:true", "apiKey:true"}));
  // Nine calls give nine live entries, both start results included. The replay above has eight,
  // because only the last start result is remembered.
  EXPECT_EQ(early->Events().size(), 9u);
}

TEST(Publisher, ClearedErrorAndSuccessReplay) {
  node::Publisher p;
  p.StartFailed(core::Error::New("x"));
  p.StartSucceeded();
  p.MonitoringErrorChanged(core::Error::New("probe failed"));
  // An empty error clears the remembered one, so the late listener gets no monitorError entry at
  // all, not an empty one.
  p.MonitoringErrorChanged({});
  auto l = std::make_shared<RecordingListener>();
  p.AddListener(l);
  EXPECT_EQ(l->Events(), std::vector<std::string>{"startSucceeded"});
}

// A listener that comes while a start runs sees its last step; after the start, nothing.
TEST(Publisher, StartProgressReplaysOnlyWhileAStartRuns) {
  node::Publisher p;
  p.StartProgressed({"pull", "node image", 1, 2});
  p.StartProgressed({"server", "", 0, 0});
  auto during = std::make_shared<RecordingListener>();
  p.AddListener(during);
  EXPECT_EQ(during->Events(), std::vector<std::string>{"progress:server"});
  // An empty step ends the start: present listeners still receive it as "progress:", but nothing
  // is left to replay.
  p.StartProgressed({});
  auto after = std::make_shared<RecordingListener>();
  p.AddListener(after);
  EXPECT_TRUE(after->Events().empty());
  EXPECT_EQ(during->Events(), (std::vector<std::string>{"progress:server", "progress:"}));
}

TEST(Publisher, TokensCountUpAndRemoveOnlyTheirListener) {
  node::Publisher p;
  std::vector<std::shared_ptr<RecordingListener>> ls;
  for (int i = 0; i < 3; ++i) {
    ls.push_back(std::make_shared<RecordingListener>());
    EXPECT_EQ(p.AddListener(ls.back()), static_cast<node::SubscriberToken>(i + 1));
  }
  p.RemoveListener(2);
  p.RemoveListener(42);  // unknown: nothing happens
  p.NatsConnected(false);
  EXPECT_EQ(ls[0]->Count("nats:false"), 1u);
  EXPECT_EQ(ls[1]->Count("nats:false"), 0u);
  EXPECT_EQ(ls[2]->Count("nats:false"), 1u);
  // Token 2 was given back, yet the next one is 4. Tokens are not reused, so a stale token cannot
  // remove a newer listener.
  EXPECT_EQ(p.AddListener(std::make_shared<RecordingListener>()), 4u);
}
