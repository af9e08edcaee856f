/*
 * Keeps the latest controller events in one NodeState behind one mutex. Each recording callback
 * overwrites its own field, so earlier values are lost.
 */
#include "control/node_state.hpp"

namespace control {

// Returns a copy taken under the lock, so the caller can read it at leisure while callbacks go on
// writing.
NodeState StateRecorder::Snapshot() const {
  std::lock_guard lk(mu_);
  return s_;
}

void StateRecorder::ActualStateChanged(const node::ControlState& state) {
  std::lock_guard lk(mu_);
  s_.actual = state;
}

void StateRecorder::DesiredStateChanged(const node::ControlState& state) {
  std::lock_guard lk(mu_);
  s_.desired = state;
}

void StateRecorder::MonitoringErrorChanged(const core::Error& err) {
  std::lock_guard lk(mu_);
  s_.monitorError = err;
}

void StateRecorder::NatsConnected(bool connected) {
  std::lock_guard lk(mu_);
  s_.natsConnected = connected;
}

void StateRecorder::RecommendRestartChanged(bool recommend) {
  std::lock_guard lk(mu_);
  s_.restartRecommended = recommend;
}

void StateRecorder::StartFailed(const core::Error& err) {
  std::lock_guard lk(mu_);
  s_.startError = err;
}

void StateRecorder::StartOptionsChanged(const node::StartOptions& options) {
  std::lock_guard lk(mu_);
  s_.startOptions = options;
}

// A default Error means no failure; without this reset an old start failure would still show after
// a good start.
void StateRecorder::StartSucceeded() {
  std::lock_guard lk(mu_);
  s_.startError = core::Error();
}

void StateRecorder::StartProgressed(const node::StartProgress& progress) {
  std::lock_guard lk(mu_);
  s_.progress = progress;
}

}  // namespace control
