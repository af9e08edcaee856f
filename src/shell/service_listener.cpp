/*
 * Records controller events under mu_ and queues the menu refreshes that display them; the getters
 * copy values out under the same mutex. Refresher calls return at once, so several handlers make
 * them with the lock held. Repeated actual states, desired states, start options and progress
 * texts are dropped, while the other events queue a refresh each time. Progress goes through a
 * thread of its own that spaces its refreshes, and failure dialogs run as tasks; the destructor
 * waits for both.
 */
#include "shell/service_listener.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>

#include "shell/shell_dialogs.hpp"

namespace shell {

std::string ProgressText(const node::StartProgress& p) {
  if (p.Step == "pull") {
    const std::string subject = p.Subject.empty() ? "image" : p.Subject;
    // An unknown total gives a text without a percentage, which also keeps zero out of the
    // division below.
    if (p.Total <= 0) return fmt::format("pulling {}", subject);
    // Multiplies first, because integer Done / Total would stay 0 until the end. 150 of 200 gives
    // 75, and 250 of 200 gives 125, capped at 100.
    const auto pct = std::min<std::int64_t>(100, p.Done * 100 / p.Total);
    return fmt::format("pulling {} {}%", subject, pct);
  }
  if (p.Step == "network") return "creating network";
  if (p.Step == "proxies") return "starting registry proxies";
  if (p.Step == "server") return "starting server";
  if (p.Step == "api") return "waiting for the API";
  if (p.Step == "operator") return "installing operator";
  // A step not listed yields an empty text, which clears the suffix in the status line.
  return {};
}

// The thread starts during construction. It is the last member declared, so the mutex, flags and
// condition variable it uses already exist.
ServiceListener::ServiceListener(Refresher& refresher, Dialogs& dialogs, const logging::Logger& log)
    : refresher_(refresher),
      dialogBox_(dialogs),
      log_(log.WithName("service-listener")),
      progressThread_([this] { runProgressRefresh(); }) {}

ServiceListener::~ServiceListener() {
  {
    // Set under the lock so the thread can't miss the wake-up between testing its condition and
    // going to sleep.
    std::lock_guard lk(mu_);
    progressStopping_ = true;
  }
  progressCv_.notify_all();
  progressThread_.join();
  dialogs_.Join();
}

void ServiceListener::StartProgressed(const node::StartProgress& progress) {
  std::string text = ProgressText(progress);
  std::lock_guard lk(mu_);
  // Compares texts, not byte counts: 430 and 435 of 1000 both read 43%, so the second report
  // causes no refresh.
  if (text == progressText_) return;
  progressText_ = std::move(text);
  progressDirty_ = true;
  progressCv_.notify_one();
}

std::string ServiceListener::GetProgressText() const {
  std::lock_guard lk(mu_);
  return progressText_;
}

void ServiceListener::runProgressRefresh() {
  // Dated one gap back so that the first change is shown without delay.
  auto last = std::chrono::steady_clock::now() - kProgressRefreshGap;
  std::unique_lock lk(mu_);
  for (;;) {
    // The first wait ends on a change, the second only on the deadline or a stop, so new reports
    // don't shorten the gap. After a refresh at 0 ms, changes at 100 and 300 ms lead to one
    // refresh at 500 ms.
    progressCv_.wait(lk, [&] { return progressDirty_ || progressStopping_; });
    if (progressStopping_) return;
    // The gap since the last refresh; changes in the meantime fold into one.
    progressCv_.wait_until(lk, last + kProgressRefreshGap, [&] { return progressStopping_; });
    if (progressStopping_) return;
    // Cleared before the lock is released: a change that arrives during RefreshStatus sets it
    // again and gets another round.
    progressDirty_ = false;
    last = std::chrono::steady_clock::now();
    lk.unlock();
    refresher_.RefreshStatus();
    lk.lock();
  }
}

void ServiceListener::ActualStateChanged(const node::ControlState& state) {
  std::lock_guard lk(mu_);
  if (state == actualState_) return;
  log_.Info("ActualStateChanged", "actualState", state);
  // Told before actualState_ is overwritten, since it needs both the old and the new state. mu_ is
  // held here, so the notifier must not call this listener's getters from within the call.
  if (Notifier* n = notifier_.load()) n->ActualStateChanged(actualState_, state, desiredState_);
  actualState_ = state;
  refresher_.RefreshStatus();
}

void ServiceListener::ApiKeyChanged(bool newCluster) {
  log_.Info("ApiKeyChanged");
  refresher_.CheckApiKey(newCluster);
}

void ServiceListener::DesiredStateChanged(const node::ControlState& state) {
  std::lock_guard lk(mu_);
  if (state == desiredState_) return;
  log_.Info("DesiredStateChanged", "desiredState", state);
  // Only a change to Run allows the next failure dialog; a repeated Run has already returned
  // above.
  if (state == node::ControlStateRun) showStartError_ = true;
  desiredState_ = state;
  startError_.clear();
  refresher_.RefreshDesiredStateMenu();
  refresher_.RefreshPodStatus();
}

void ServiceListener::MonitoringErrorChanged(const core::Error& err) {
  if (err) {
    log_.Error(err, "MonitoringErrorChanged");
  } else {
    log_.Info("MonitoringErrorChanged");
  }
  std::lock_guard lk(mu_);
  monitoringError_ = err;
  refresher_.RefreshStatus();
}

void ServiceListener::NatsConnected(bool connected) {
  log_.Info("NatsConnected", "connected", connected);
  std::lock_guard lk(mu_);
  natsConnected_ = connected;
  refresher_.RefreshNatsStatus();
}

void ServiceListener::RecommendRestartChanged(bool recommend) {
  log_.Info("RecommendRestartChanged", "restartRecommended", recommend);
  std::lock_guard lk(mu_);
  recommendRestart_ = recommend;
  refresher_.RefreshStatus();
}

void ServiceListener::StartFailed(const core::Error& err) {
  // Read once so that the log, the notifier and the dialog decision agree.
  const bool show = showStartError_.load();
  log_.Error(err, "StartFailed", "showRestartError", show);
  {
    std::lock_guard lk(mu_);
    startError_ = err.message();
    refresher_.RefreshStatus();
  }
  if (Notifier* n = notifier_.load()) n->StartFailed(err.message(), show);
  if (!show) return;
  // Later failures open no dialog until a new request to run or a successful start sets this
  // again.
  showStartError_ = false;
  const std::string text = fmt::format("Error starting node: {}", err.message());
  // Runs as a task so the event's caller doesn't wait for the user. The text is captured by value
  // because it must outlive this call.
  dialogs_.Go([this, text] { (void)dialogBox_.Information(text, DefaultDialogOptions()); });
}

void ServiceListener::StartOptionsChanged(const node::StartOptions& options) {
  std::lock_guard lk(mu_);
  // The first options are stored whatever they hold, because nothing is there to compare them
  // with.
  if (startOptions_ && *startOptions_ == options) return;
  nlohmann::ordered_json j = options;
  log_.Info("StartOptionsChanged", "startOptions", j);
  startOptions_ = options;
  refresher_.RefreshStartOptions();
}

void ServiceListener::StartSucceeded() {
  log_.Info("StartSucceeded", "showRestartError", true);
  {
    std::lock_guard lk(mu_);
    // Cleared before the refresh is queued, so the menu it redraws no longer finds the old error.
    startError_.clear();
  }
  refresher_.RefreshAll();
  showStartError_ = true;
}

std::string ServiceListener::GetStartError() const {
  std::lock_guard lk(mu_);
  return startError_;
}

bool ServiceListener::IsNatsConnected() const {
  std::lock_guard lk(mu_);
  return natsConnected_;
}
bool ServiceListener::IsRestartRecommended() const {
  std::lock_guard lk(mu_);
  return recommendRestart_;
}
std::optional<node::StartOptions> ServiceListener::GetStartOptions() const {
  std::lock_guard lk(mu_);
  return startOptions_;
}
node::ControlState ServiceListener::GetDesiredState() const {
  std::lock_guard lk(mu_);
  return desiredState_;
}
node::ControlState ServiceListener::GetActualState() const {
  std::lock_guard lk(mu_);
  return actualState_;
}
core::Error ServiceListener::GetMonitoringError() const {
  std::lock_guard lk(mu_);
  return monitoringError_;
}

}  // namespace shell
