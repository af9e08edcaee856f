/*
 * Maps the answers of the engine and node probes to controller states, and turns finished removals
 * and restarts into conditional run-state writes at the backend. A failed write is logged and goes
 * no further, since the notices return nothing.
 */
#include "node/controller_monitor.hpp"

namespace node {

core::Result<ControlState> ControllerMonitor::GetState(const logging::Logger& log) {
  // The engine is asked first: when it does not answer, the node query is skipped and the result
  // is a state, not an error.
  if (const core::Error err = probe_->EngineVersion(log)) {
    log.V(1).Info("assuming docker is not running", "error", err);
    return ControlStateDocker;
  }
  auto code = probe_->NodeStatusCode(log);
  if (!code) {
    log.V(1).Info("failed to get node status", "error", code.error());
    return core::Fail(code.error());
  }
  if (*code == "running") return ControlStateRun;
  if (*code == "stopped") return ControlStateStop;
  if (*code == "starting") return ControlStateOperatorStarting;
  return ControlStateUnknown;
}

void ControllerNotifier::OnRestartComplete(const logging::Logger& log) {
  if (const core::Error err = setRunState_(ControlStateRun, ControlStateRestart)) {
    log.Error(err, "restart complete, failed to notify backend");
  }
}

void ControllerNotifier::OnRemoveComplete(const logging::Logger& log) {
  if (const core::Error err = setRunState_(ControlStateStop, ControlStateRemove)) {
    log.Error(err, "remove complete, failed to notify backend");
  }
}

}  // namespace node
