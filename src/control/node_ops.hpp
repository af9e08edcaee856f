#pragma once
// What the menu's clicks do, written once for the menu and the command line: the run state and
// start options go to the backend and the service core is asked to pull them, so the node
// changes only through the controller.
#include <optional>
#include <string>

#include "config/node_config.hpp"
#include "control/node_access.hpp"
#include "control/node_state.hpp"
#include "core/error.hpp"

namespace control {

// Stores the run state ("RUN", "STOP", "RESTART" or "REMOVE") in the backend and asks the
// service core to pull it. Errors: "state must be one of: [RUN STOP RESTART REMOVE]", the
// configuration read ("cannot retrieve config: ..."), the missing API key, the backend's.
core::Error SetDesiredState(NodeAccess& node, const std::string& state);

// Stores the persisted start options in the backend and asks the service core to pull them.
core::Error SetStartOptions(NodeAccess& node, const config::PersistedStartOptions& options);

// The status line of the menu: colour ("RED", "ORANGE", "GREEN") and text.
struct StatusLine {
  std::string color;
  std::string text;
};

// The status line for the node's state: no API key, a heartbeat that is not "Success" or a
// monitoring error while running, else the text of the actual state. Nothing for a state the
// line does not name (it keeps what it showed). heartbeat is read only while desired and
// actual state are "RUN"; an error reading it counts as no news.
std::optional<StatusLine> StatusFor(const NodeState& state, bool hasApiKey,
                                    const std::optional<kube::HeartbeatStatus>& heartbeat);

}  // namespace control
