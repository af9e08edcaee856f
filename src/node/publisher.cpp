/*
 * Stores the latest value of each controller event, then calls the registered listeners, both
 * under one mutex. That lock gives all listeners the same order of events from different threads,
 * and it puts the replay to a newcomer wholly before or after a live event. Callbacks run on the
 * sender's thread with this non-recursive lock held, so a listener must not call back into the
 * publisher, and a slow one holds up every sender.
 */
#include "node/publisher.hpp"

namespace node {

// The caller must hold mutex_. Listeners are called in ascending token order, and no entry is null
// because AddListener never stores one.
template <class F>
void Publisher::forEach(F&& f) {
  for (auto& [token, l] : listeners_) f(*l);
}

SubscriberToken Publisher::AddListener(std::shared_ptr<ControllerListener> listener) {
  std::lock_guard lk(mutex_);
  const SubscriberToken token = ++nextToken_;
  // A null listener still uses up a token but leaves no entry, so removing that token later does
  // nothing.
  if (!listener) return token;
  listeners_[token] = listener;
  ControllerListener& l = *listener;
  // At most one start result is replayed, because each result's event clears the other.
  if (startSucceeded_) l.StartSucceeded();
  if (startFailed_) l.StartFailed(startFailed_);
  if (desiredState_) l.DesiredStateChanged(*desiredState_);
  if (actualState_) l.ActualStateChanged(*actualState_);
  // An empty error is stored like any other but not replayed, so a newcomer hears only of a
  // problem that still stands.
  if (monitoringError_) l.MonitoringErrorChanged(monitoringError_);
  if (startOptions_) {
    const StartOptions copy = *startOptions_;
    l.StartOptionsChanged(copy);
  }
  if (recommendRestart_) l.RecommendRestartChanged(*recommendRestart_);
  if (natsConnected_) l.NatsConnected(*natsConnected_);
  if (apiKeyChanged_) l.ApiKeyChanged(*apiKeyChanged_);
  if (!progress_.Step.empty()) l.StartProgressed(progress_);
  return token;
}

void Publisher::RemoveListener(SubscriberToken token) {
  std::lock_guard lk(mutex_);
  listeners_.erase(token);
}

void Publisher::ActualStateChanged(const ControlState& state) {
  std::lock_guard lk(mutex_);
  actualState_ = state;
  forEach([&](ControllerListener& l) { l.ActualStateChanged(state); });
}

void Publisher::ApiKeyChanged(bool newCluster) {
  std::lock_guard lk(mutex_);
  apiKeyChanged_ = newCluster;
  forEach([&](ControllerListener& l) { l.ApiKeyChanged(newCluster); });
}

void Publisher::DesiredStateChanged(const ControlState& state) {
  std::lock_guard lk(mutex_);
  desiredState_ = state;
  forEach([&](ControllerListener& l) { l.DesiredStateChanged(state); });
}

void Publisher::MonitoringErrorChanged(const core::Error& err) {
  std::lock_guard lk(mutex_);
  monitoringError_ = err;
  forEach([&](ControllerListener& l) { l.MonitoringErrorChanged(err); });
}

void Publisher::NatsConnected(bool connected) {
  std::lock_guard lk(mutex_);
  natsConnected_ = connected;
  forEach([&](ControllerListener& l) { l.NatsConnected(connected); });
}

void Publisher::RecommendRestartChanged(bool recommend) {
  std::lock_guard lk(mutex_);
  recommendRestart_ = recommend;
  forEach([&](ControllerListener& l) { l.RecommendRestartChanged(recommend); });
}

void Publisher::StartFailed(const core::Error& err) {
  std::lock_guard lk(mutex_);
  startFailed_ = err;
  startSucceeded_ = false;
  forEach([&](ControllerListener& l) { l.StartFailed(err); });
}

void Publisher::StartProgressed(const StartProgress& progress) {
  std::lock_guard lk(mutex_);
  progress_ = progress;
  forEach([&](ControllerListener& l) { l.StartProgressed(progress); });
}

void Publisher::StartOptionsChanged(const StartOptions& options) {
  std::lock_guard lk(mutex_);
  startOptions_ = options;
  forEach([&](ControllerListener& l) { l.StartOptionsChanged(options); });
}

void Publisher::StartSucceeded() {
  std::lock_guard lk(mutex_);
  startSucceeded_ = true;
  startFailed_ = {};
  forEach([&](ControllerListener& l) { l.StartSucceeded(); });
}

}  // namespace node
