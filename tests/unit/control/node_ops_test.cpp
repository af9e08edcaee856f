// The operations the menu's clicks do and its status line, as the command line shares them.
#include "control/node_ops.hpp"

#include <gtest/gtest.h>

#include "unit/shell/shell_fakes.hpp"

namespace control {
namespace {

// Runs StatusFor over a table of node states, then drives SetDesiredState and SetStartOptions
// against a FakeNode that records what reaches it. The table fixes which condition wins when
// several hold at once: a missing API key or a monitor error outranks a running node, but a
// stopped node still reads as stopped despite the monitor error. The second test is one sequence
// on a single node, so its update count and the backend error set midway carry over from step to
// step.
TEST(ControlNodeOps, StatusLineFollowsTheMenusRules) {
  auto state = [](std::string desired, std::string actual) {
    NodeState s;
    s.desired = std::move(desired);
    s.actual = std::move(actual);
    return s;
  };
  NodeState restart = state("RUN", "RUN");
  restart.restartRecommended = true;
  NodeState monitored = state("RUN", "RUN");
  monitored.monitorError = core::Error::New("pods unreadable");
  NodeState stoppedWithError = state("STOP", "STOP");
  stoppedWithError.monitorError = core::Error::New("pods unreadable");
  const kube::HeartbeatStatus ok{"Success", ""};
  // A failed heartbeat turns RUN/RUN orange, yet STOP/RUN stays green with it; having no heartbeat
  // yet is not a failure.
  const kube::HeartbeatStatus lost{"Failed", "timeout"};
  struct Case {
    NodeState state;
    bool key;
    std::optional<kube::HeartbeatStatus> heartbeat;
    std::optional<std::pair<std::string, std::string>> line;
  } cases[] = {
      {state("RUN", "RUN"), false, ok, {{"RED", "API key not present"}}},
      {state("RUN", "RUN"), true, ok, {{"GREEN", "Node is Running"}}},
      {state("RUN", "RUN"), true, std::nullopt, {{"GREEN", "Node is Running"}}},
      {restart, true, ok, {{"GREEN", "Node is Running (RESTART TO APPLY CHANGES)"}}},
      {state("RUN", "RUN"), true, lost, {{"ORANGE", "Lost connection with Vexa server"}}},
      {monitored, true, ok, {{"RED", "Error getting workload status"}}},
      {stoppedWithError, true, std::nullopt, {{"RED", "Node is Stopped"}}},
      {state("STOP", "RUN"), true, lost, {{"GREEN", "Node is Running"}}},
      {state("RUN", "CLUSTER_STARTING"),
       true,
       std::nullopt,
       {{"ORANGE", "Node is Starting Cluster..."}}},
      {state("UNKNOWN", "UNKNOWN"), true, std::nullopt, {{"ORANGE", "Waiting for Update..."}}},
      {state("QUIT", "QUIT"), true, std::nullopt, {{"RED", "Exiting...."}}},
      {state("RUN", "SOMETHING_NEW"), true, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto line = StatusFor(c.state, c.key, c.heartbeat);
    // Ends the test on a mismatch, so past the continue both optionals hold a value and c.line can
    // be dereferenced.
    ASSERT_EQ(line.has_value(), c.line.has_value()) << c.state.actual;
    if (!line) continue;
    EXPECT_EQ(line->color, c.line->first) << c.state.actual;
    EXPECT_EQ(line->text, c.line->second) << c.state.actual;
  }
}

TEST(ControlNodeOps, RunStateGoesToTheBackendThenAnUpdateIsAsked) {
  shell::testing::FakeNode node;
  node.config.ApiKey = "key";
  EXPECT_FALSE(SetDesiredState(node, "RESTART"));
  EXPECT_EQ(node.runStates, std::vector<std::string>{"RESTART"});
  EXPECT_EQ(node.updates, 1);

  // Refused before the backend: a state the backend does not keep, a missing key.
  auto quit = SetDesiredState(node, "QUIT");
  EXPECT_EQ(quit.message(), "state must be one of: [RUN STOP RESTART REMOVE]");
  node.runStateError = core::Error::New("backend down");
  EXPECT_EQ(SetDesiredState(node, "RUN").message(), "backend down");
  node.config.ApiKey.clear();
  // runStateError is still set, so getting ErrApiKeyNeeded instead of "backend down" shows that
  // the key is checked before the backend's answer counts.
  EXPECT_TRUE(core::is(SetDesiredState(node, "RUN"), config::ErrApiKeyNeeded));
  // Still 1 from the RESTART: none of the three failed calls asked for an update.
  EXPECT_EQ(node.updates, 1);

  config::PersistedStartOptions off;
  off.DisableProxies = true;
  // The key is still empty here: start options, unlike a run state, are accepted without one.
  EXPECT_FALSE(SetStartOptions(node, off));
  ASSERT_EQ(node.startOptions.size(), 1u);
  EXPECT_TRUE(node.startOptions[0].DisableProxies);
  EXPECT_EQ(node.updates, 2);
}

}  // namespace
}  // namespace control
