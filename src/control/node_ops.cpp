/*
 * Checks a requested change, stores it through NodeAccess, and then calls Update so the service
 * core fetches it. Update comes last because it pulls what was stored; after a failed store it is
 * not called. StatusFor stands apart: it turns a recorded state into the menu's line without any
 * calls to the node.
 */
#include "control/node_ops.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <map>

#include "node/control_state.hpp"

namespace control {

core::Error SetDesiredState(NodeAccess& node, const std::string& state) {
  const auto& states = node::RunStates;
  // Checked before the configuration is read, so a misspelt state fails at once with the list of
  // valid ones.
  if (std::find(states.begin(), states.end(), state) == states.end())
    return core::Errorf("state must be one of: [{}]", fmt::join(states, " "));
  auto cfg = node.GetConfig();
  if (!cfg) return core::Error::Wrap("cannot retrieve config", cfg.error());
  if (cfg->ApiKey.empty()) return config::ErrApiKeyNeeded;
  if (auto err = node.SetRunState(*cfg, state)) return err;
  node.Update();
  return {};
}

core::Error SetStartOptions(NodeAccess& node, const config::PersistedStartOptions& options) {
  if (auto err = node.SetPersistedStartOptions(options)) return err;
  node.Update();
  return {};
}

// The order of the tests sets the priority: a missing key hides everything else, and a lost
// connection hides a monitoring error. With desired "STOP" and actual "RUN", both connection and
// monitoring tests are skipped and the line stays green.
std::optional<StatusLine> StatusFor(const NodeState& state, bool hasApiKey,
                                    const std::optional<kube::HeartbeatStatus>& heartbeat) {
  if (!hasApiKey) return StatusLine{"RED", "API key not present"};
  if (state.desired == node::ControlStateRun && state.actual == node::ControlStateRun) {
    // An empty Connection counts as no news, so it does not turn the line orange.
    if (heartbeat && !heartbeat->Connection.empty() && heartbeat->Connection != "Success")
      return StatusLine{"ORANGE", "Lost connection with Vexa server"};
    if (state.monitorError) return StatusLine{"RED", "Error getting workload status"};
  }
  if (state.actual == node::ControlStateRun)
    return StatusLine{"GREEN", state.restartRecommended
                                   ? "Node is Running (RESTART TO APPLY CHANGES)"
                                   : "Node is Running"};
  // Built once, on the first call that gets here. "RUN" is absent because it has returned above.
  static const std::map<std::string, StatusLine> table = {
      {"CLUSTER_STARTING", {"ORANGE", "Node is Starting Cluster..."}},
      {"OPERATOR_STARTING", {"ORANGE", "Node is Starting Operator..."}},
      {"UNKNOWN", {"ORANGE", "Waiting for Update..."}},
      {"DOCKER", {"RED", "Waiting for Docker to start..."}},
      {"STOP", {"RED", "Node is Stopped"}},
      {"STOPPING", {"RED", "Node is Stopping..."}},
      {"RESTART", {"RED", "Node is Restarting..."}},
      {"RESTARTING", {"RED", "Node is Restarting..."}},
      {"REMOVE", {"RED", "Node is Removing Cluster..."}},
      {"REMOVING", {"RED", "Node is Removing Cluster..."}},
      {"QUIT", {"RED", "Exiting...."}},
      {"QUITTING", {"RED", "Node is Shutting Down..."}},
  };
  auto it = table.find(state.actual);
  if (it == table.end()) return std::nullopt;
  return it->second;
}

}  // namespace control
