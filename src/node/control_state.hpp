#pragma once
// Node states, the controller's status record and the error classes of a node start.
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace node {

// A state of the node as text; values outside the constants below can arrive from outside and
// are rejected where it matters.
using ControlState = std::string;

inline const ControlState ControlStateUnknown = "UNKNOWN";
inline const ControlState ControlStateDocker = "DOCKER";
inline const ControlState ControlStateRun = "RUN";
inline const ControlState ControlStateStop = "STOP";
inline const ControlState ControlStateQuit = "QUIT";
inline const ControlState ControlStateRestart = "RESTART";
inline const ControlState ControlStateRemove = "REMOVE";
inline const ControlState ControlStateClusterStarting = "CLUSTER_STARTING";
inline const ControlState ControlStateOperatorStarting = "OPERATOR_STARTING";
inline const ControlState ControlStateStopping = "STOPPING";
inline const ControlState ControlStateQuitting = "QUITTING";
inline const ControlState ControlStateRemoving = "REMOVING";
inline const ControlState ControlStateRestarting = "RESTARTING";

// Accepted by SetDesiredState.
inline const std::vector<ControlState> LegalDesiredStates = {"RUN", "STOP", "QUIT", "RESTART",
                                                             "REMOVE"};
// Accepted from the backend's run state.
inline const std::vector<ControlState> DesiredStates = {"RUN", "STOP", "RESTART", "REMOVE"};
// Accepted by SetDesiredRunState.
inline const std::vector<ControlState> RunStates = {"RUN", "STOP", "RESTART", "REMOVE"};

bool Contains(const std::vector<ControlState>& list, std::string_view state);

struct ControllerStatus {
  ControlState DesiredState = ControlStateUnknown;
  ControlState ActualState = ControlStateUnknown;
  core::Error MonitorError;
  bool NatsConnected = false;
};

// Payloads of the two wrapper errors; core::as<T> finds them anywhere in a chain.
struct ErrExistingClusterStart {
  core::Error Err;
};
struct ErrExistingClusterTest {
  core::Error Err;
};

// "existing cluster failed to start: <err>", unwrapping to err.
core::Error NewErrExistingClusterStart(const core::Error& err);
// "existing cluster failed to test: <err>", unwrapping to err.
core::Error NewErrExistingClusterTest(const core::Error& err);

// The one shared value of an outdated node operator, matched with core::is.
extern const core::Error ErrNodeOperatorOutdated;

}  // namespace node
