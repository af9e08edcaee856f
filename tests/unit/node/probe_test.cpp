/*
 * Checks how node and engine status become control states, and how a finished restart or remove is
 * passed to a callback. The monitor test moves one FakeNode through status codes, an engine that
 * is down and a status error, and reads GetState after each change. The notifier test collects
 * callback arguments in a vector and log output in a CaptureSink, first with an empty error, then
 * with a failing one.
 */
#include <gtest/gtest.h>

#include "fakes.hpp"
#include "node/controller_monitor.hpp"

TEST(ControllerMonitor, MapsStatusCodes) {
  auto n = std::make_shared<nodetest::FakeNode>();
  node::ControllerMonitor m(n);
  struct Case {
    const char* code;
    const char* want;
  } cases[] = {{"running", "RUN"},
               {"stopped", "STOP"},
               {"starting", "OPERATOR_STARTING"},
               {"exploded", "UNKNOWN"},
               {"", "UNKNOWN"}};
  for (const auto& tc : cases) {
    n->SetStatus(tc.code);
    auto r = m.GetState(logging::Logger());
    ASSERT_TRUE(r.has_value()) << tc.code;
    EXPECT_EQ(*r, tc.want) << tc.code;
  }
  // Engine down: DOCKER without error, whatever the node says.
  n->SetEngineUp(false);
  // The error stays set when the engine comes back up below, so the two GetState calls differ only
  // in the engine flag.
  n->SetStatusError(core::Error::New("unreachable"));
  auto r = m.GetState(logging::Logger());
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, "DOCKER");
  // Engine up, status unknown: the error comes back.
  n->SetEngineUp(true);
  r = m.GetState(logging::Logger());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "unreachable");
}

TEST(ControllerNotifier, SendsRunStateWithConditionAndLogsFailures) {
  std::vector<std::pair<std::string, std::string>> calls;
  // Captured by reference: assigning it later makes the same notifier's callback fail. A default
  // Error means success.
  core::Error fail;
  node::ControllerNotifier n([&](const std::string& s, const std::string& c) {
    calls.emplace_back(s, c);
    return fail;
  });
  auto sink = std::make_shared<nodetest::CaptureSink>();
  n.OnRestartComplete(logging::Logger(sink));
  n.OnRemoveComplete(logging::Logger(sink));
  EXPECT_EQ(calls, (std::vector<std::pair<std::string, std::string>>{{"RUN", "RESTART"},
                                                                     {"STOP", "REMOVE"}}));
  EXPECT_EQ(sink->Messages().size(), 0u);
  fail = core::Error::New("please set your api key first");
  n.OnRestartComplete(logging::Logger(sink));
  n.OnRemoveComplete(logging::Logger(sink));
  EXPECT_TRUE(sink->Has("restart complete, failed to notify backend"));
  EXPECT_TRUE(sink->Has("remove complete, failed to notify backend"));
}
