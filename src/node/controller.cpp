/*
 * Turns a requested node state into start, stop and remove calls, and feeds the observed state
 * back into the next decision. A request sets desiredState_ and wakes runReconcile, which compares
 * it with actualState_, parks the monitor, carries out the operation and looks again. With nothing
 * to carry out it asks runMonitor for a probe, whose result may change the actual state and wake
 * it in turn. The start option and start file checks each keep a flag of their own, and either one
 * is enough to recommend a restart. QUIT is final for both states, and the reconcile loop passes
 * it on to the other two loops.
 */
#include "node/controller.hpp"

#include <fmt/format.h>

namespace node {

StartOptions DefaultStartOptions() { return config::DefaultStartOptions(); }

// Runs the cheap tests first: a node that was never started needs no restart, and a differing
// proxy option settles the answer before the network requirements are computed. A missing
// configuration is an error, not a plain false.
core::Result<bool> RecommendRestart(const NodeConfig* cfg, const StartOptions* pending,
                                    const logging::Logger& log, const ConfigAccess& access) {
  if (cfg == nullptr) {
    log.Info("recommend restart", "result", false, "reason", "node config was nil");
    return core::Fail(core::Error::New("node config cannot be nil"));
  }
  if (!cfg->LastStartOptions) {
    log.Info("recommend restart", "result", false, "reason", "last start options are nil");
    return false;
  }
  const StartOptions& applied = *cfg->LastStartOptions;
  // DisableProxies is the one start option compared here. A null pending skips this test and
  // leaves the decision to the network requirements.
  if (pending != nullptr && pending->DisableProxies != applied.DisableProxies) {
    log.V(1).Info("recommend restart", "result", true, "reason", "persisted start option mismatch",
                  "pending", pending->DisableProxies, "applied", applied.DisableProxies);
    return true;
  }
  // Starts out as a failure, so an access without a comparison callback takes the same error path
  // as a comparison that failed.
  core::Result<NetworkRequirementsComparison> cmp =
      core::Fail(core::Error::New("network requirement check is not available"));
  if (access.CompareNetworkRequirements) {
    const core::Context ctx = core::Context::WithTimeout(core::Context::Background(),
                                                         access.RecommendRestartLimit.chrono());
    cmp = access.CompareNetworkRequirements(*cfg, applied.WorkloadLocalPath.value_or(""), ctx, log);
    ctx.Cancel();
  }
  if (!cmp) {
    log.V(1).Info("recommend restart", "result", false, "reason",
                  "failed to get network requirements", "error", cmp.error());
    return core::Fail(core::Error::Wrap("get network requirements", cmp.error()));
  }
  if (cmp->Equal) {
    log.V(1).Info("recommend restart", "result", false, "reason", "everything matches");
    return false;
  }
  log.V(1).Info("recommend restart", "result", true, "reason", "network requirements different",
                "pending", cmp->Pending, "applied", cmp->Applied);
  return true;
}

// A configuration that cannot be read makes creation fail. The start options are set and published
// before any thread exists, so the loops never see the unset ones.
core::Result<std::shared_ptr<Controller>> Controller::NewController(
    std::shared_ptr<Monitor> monitor, std::shared_ptr<Notifier> notifier,
    std::shared_ptr<ControllerListener> listener, logging::Logger log,
    const ControllerOptions* options, std::shared_ptr<NodeOperations> node, ConfigAccess access) {
  if (!monitor) return core::Fail(core::Error::New("monitor is required"));
  if (!notifier) return core::Fail(core::Error::New("notifier is required"));
  if (!listener) return core::Fail(core::Error::New("listener is required"));
  if (options == nullptr) return core::Fail(core::Error::New("options is required"));
  if (!node) return core::Fail(core::Error::New("node operations are required"));
  std::shared_ptr<Controller> c(new Controller(std::move(log), *options, std::move(monitor),
                                               std::move(notifier), std::move(listener),
                                               std::move(node), std::move(access)));
  if (auto r = c->setStartOptions(DefaultStartOptions(), true); !r) {
    return core::Fail(core::Error::Wrap("failed to initialize start options", r.error()));
  }
  // The threads capture a raw pointer. A shared_ptr held by the loops would keep the controller
  // alive, and the destructor that ends them would never run.
  c->reconcileThread_ = core::StoppableThread([c = c.get()] { c->runReconcile(); });
  c->monitorThread_ = core::StoppableThread([c = c.get()] { c->runMonitor(); });
  c->startFileThread_ = core::StoppableThread([c = c.get()] { c->runStartFileCheck(); });
  return c;
}

Controller::Controller(logging::Logger log, const ControllerOptions& options,
                       std::shared_ptr<Monitor> monitor, std::shared_ptr<Notifier> notifier,
                       std::shared_ptr<ControllerListener> listener,
                       std::shared_ptr<NodeOperations> node, ConfigAccess access)
    : log_(std::move(log)),
      options_(options),
      monitor_(std::move(monitor)),
      notifier_(std::move(notifier)),
      listener_(std::move(listener)),
      node_(std::move(node)),
      access_(std::move(access)) {}

// The reconcile thread is joined first because it is the one that sends Quit to the other two
// loops on its way out. If QUIT was requested earlier, the request made here is ignored and only
// the joins remain.
Controller::~Controller() {
  if (reconcileThread_.joinable()) {
    // Nobody ended the loops: take the node down the way the application's quit does.
    (void)SetDesiredState(ControlStateQuit);
    reconcileThread_.join();
  }
  if (monitorThread_.joinable()) monitorThread_.join();
  if (startFileThread_.joinable()) startFileThread_.join();
  std::vector<Notice> notices;
  {
    std::lock_guard lk(noticeMutex_);
    notices.swap(notices_);
  }
  notices.clear();  // joins
}

// ---- states ----

core::Result<ControlState> Controller::SetDesiredState(const ControlState& state) {
  // Returns the desired state now in force, which is not always the one asked for: after QUIT a
  // request for RUN succeeds but yields QUIT.
  if (!Contains(LegalDesiredStates, state)) {
    return core::Fail(core::Errorf("desired state {} is not a legal target state", state));
  }
  std::lock_guard lk(mutex_);
  setDesiredStateLocked(state);
  return desiredState_;
}

// The caller holds mutex_. The listener is called under that lock, so it sees changes in the order
// they happen, and it must not call back into a method that takes the lock again.
void Controller::setDesiredStateLocked(const ControlState& state) {
  if (desiredState_ == ControlStateQuit || desiredState_ == state) {
    log_.V(1).Info("ignoring desired state", "requestedState", state);
    return;
  }
  log_.Info("changing desired state", "previous", desiredState_, "desiredState", state);
  desiredState_ = state;
  // A start in progress (image pulls take minutes on a first run) ends early.
  if (state != ControlStateRun) startCtx_.Cancel();
  listener_->DesiredStateChanged(state);
  // The queue holds one wake-up. If it is full, the reconciler is already due to look and will
  // read the newest state then, so a dropped send loses nothing.
  reconcileQueue_.try_send(1);
}

// Test and change happen under one lock, so a newer request is not overwritten. If the user asks
// for STOP while a RESTART is being carried out, the follow-up change from RESTART to RUN finds
// STOP and does nothing.
void Controller::setDesiredStateIf(const ControlState& expected, const ControlState& state) {
  std::lock_guard lk(mutex_);
  if (desiredState_ == expected) setDesiredStateLocked(state);
}

void Controller::setActualState(const ControlState& state, const core::Error& monitorError,
                                bool notify, bool keepError) {
  std::lock_guard lk(mutex_);
  // The error is handled before the state, so a new probe error is stored even when the state
  // stays UNKNOWN. Two failures with the same text replace the stored error but call the listener
  // once; going from an error to none is reported.
  if (!keepError && !monitorError_.same(monitorError)) {
    const bool sameText =
        monitorError_ && monitorError && monitorError_.message() == monitorError.message();
    monitorError_ = monitorError;
    if (!sameText) listener_->MonitoringErrorChanged(monitorError);
  }
  if (actualState_ == ControlStateQuit || actualState_ == state) return;
  log_.Info("changing actual state", "previous", actualState_, "actualState", state);
  actualState_ = state;
  // Reached only on a real change of state, so later probes that still find OPERATOR_STARTING do
  // not restart the window.
  if (state == ControlStateOperatorStarting) operatorStartingSince_ = now();
  listener_->ActualStateChanged(state);
  // The monitor passes true to wake the reconciler. The reconciler passes false for its own
  // changes, since it looks at the states again anyway.
  if (notify) reconcileQueue_.try_send(1);
  // Each waiter has released the mutex before it waits, so the hand-over cannot deadlock.
  for (auto& w : waitStateQueue_) w->send(1);
  waitStateQueue_.clear();
}

ControlState Controller::GetDesiredState() const {
  std::lock_guard lk(mutex_);
  return desiredState_;
}

ControlState Controller::GetActualState() const {
  std::lock_guard lk(mutex_);
  return actualState_;
}

// Both states come from one lock, so the reconciler decides on a pair that existed at the same
// moment.
std::pair<ControlState, ControlState> Controller::GetDesiredAndActualState() const {
  std::lock_guard lk(mutex_);
  return {desiredState_, actualState_};
}

ControllerStatus Controller::GetStatus() const {
  std::lock_guard lk(mutex_);
  ControllerStatus s;
  s.DesiredState = desiredState_;
  s.ActualState = actualState_;
  s.MonitorError = monitorError_;
  s.NatsConnected = false;
  return s;
}

std::pair<StartOptions, bool> Controller::GetStartOptions() const {
  std::lock_guard lk(mutex_);
  return {startOptions_, recommendRestart_};
}

core::Result<bool> Controller::SetStartOptions(const StartOptions& options) {
  return setStartOptions(options, false);
}

void Controller::WaitForState(const ControlState& state) {
  std::unique_lock lk(mutex_);
  while (actualState_ != state) {
    log_.Info("actual state is not wait state", "actualState", actualState_, "waitState", state);
    // The waiter is queued before the mutex is released, so a change in between is not missed: the
    // sender finds it and hands over once recv is reached. Any change of the actual state wakes
    // it, hence the loop, and each round needs a new waiter because the queue is cleared after
    // use.
    auto waiter = std::make_shared<core::Channel<int>>(0);
    waitStateQueue_.push_back(waiter);
    lk.unlock();
    waiter->recv();
    lk.lock();
  }
  log_.Info("wait state reached", "waitState", state);
}

// ---- start options and the restart recommendation ----

void Controller::setRecommendLocked(bool recommend, bool force) {
  // The caller holds mutex_. Force publishes an unchanged value too, which gives the listener its
  // first recommendation at creation.
  if (force || recommend != recommendRestart_) {
    recommendRestart_ = recommend;
    listener_->RecommendRestartChanged(recommend);
  }
}

core::Result<bool> Controller::setStartOptions(const StartOptions& in, bool forcePublish) {
  if (!access_.GetConfig) return core::Fail(core::Error::New("get node configuration: no reader"));
  auto cfg = access_.GetConfig();
  if (!cfg) return core::Fail(core::Error::Wrap("get node configuration", cfg.error()));
  StartOptions options = in;
  // These three always come from the controller's own options; whatever the caller put there is
  // replaced.
  options.BootstrapLocalPath = options_.BootstrapLocalPath;
  options.WorkloadLocalPath = options_.WorkloadLocalPath;
  options.IsDevContainer = options_.IsDevContainer;

  std::lock_guard lk(mutex_);
  // The new options are compared before they are stored, under the same lock that publishes them,
  // so flag and options belong together. Others who need mutex_ wait for the length of the
  // comparison.
  auto changed = RecommendRestart(&*cfg, &options, log_, access_);
  if (!changed) log_.Error(changed.error(), "set start options, recommend restart");
  // A failed comparison counts as no change. The start file flag still applies: with it set, the
  // recommendation stays true.
  startOptionsChanged_ = changed.value_or(false);
  const bool recommend = startOptionsChanged_ || startFilesChanged_;
  if (forcePublish || !(options == startOptions_)) {
    startOptions_ = options;
    const StartOptions copy = options;
    listener_->StartOptionsChanged(copy);
  }
  setRecommendLocked(recommend, forcePublish);
  return recommendRestart_;
}

// Repeats the comparison with the stored options against a fresh configuration. startNode calls it
// after a successful start, so a recommendation that the start has settled is withdrawn.
core::Error Controller::updateStartOptionStatus() {
  if (!access_.GetConfig) return core::Error::New("get node configuration: no reader");
  auto cfg = access_.GetConfig();
  if (!cfg) return core::Error::Wrap("get node configuration", cfg.error());
  std::lock_guard lk(mutex_);
  auto changed = RecommendRestart(&*cfg, &startOptions_, log_, access_);
  if (!changed) log_.Error(changed.error(), "update start option status, recommend restart");
  startOptionsChanged_ = changed.value_or(false);
  const bool recommend = startOptionsChanged_ || startFilesChanged_;
  log_.V(1).Info("update start option status", "configFilesChanged", startFilesChanged_,
                 "startOptionsChanged", startOptionsChanged_, "recommendRestart", recommend);
  setRecommendLocked(recommend, false);
  return {};
}

// The result is inverted: true means no newer start files were found, false means there are some.
// runStartFileCheck picks its next interval from it.
core::Result<bool> Controller::updateStartFileStatus() {
  if (!access_.GetConfig) return core::Fail(core::Error::New("get config: no reader"));
  auto cfg = access_.GetConfig();
  if (!cfg) return core::Fail(core::Error::Wrap("get config", cfg.error()));
  std::optional<std::string> bootstrapPath;
  {
    // Only the path is copied under the lock. The availability check then runs without it, and the
    // lock is taken again to store the outcome.
    std::lock_guard lk(mutex_);
    bootstrapPath = startOptions_.BootstrapLocalPath;
  }
  core::Result<bool> available = core::Fail(core::Error::New("start file check is not available"));
  if (access_.IsNewStartFileAvailable) {
    available = access_.IsNewStartFileAvailable(*cfg, bootstrapPath, log_);
  }
  if (!available) return core::Fail(core::Error::Wrap("new start files", available.error()));
  std::lock_guard lk(mutex_);
  startFilesChanged_ = *available;
  const bool recommend = startOptionsChanged_ || startFilesChanged_;
  log_.V(1).Info("update start file status", "configFilesChanged", startFilesChanged_,
                 "startOptionsChanged", startOptionsChanged_, "recommendRestart", recommend);
  setRecommendLocked(recommend, false);
  return !*available;
}

// ---- loops ----

void Controller::waitForWake() { waitForWake(options_.ReconcileRetryDelay.chrono()); }

void Controller::waitForWake(std::chrono::nanoseconds limit) {
  // A wake-up and a timeout lead to the same thing, another look at the states. They differ only
  // in the log.
  if (reconcileQueue_.recv_for(limit)) {
    log_.V(1).Info("reconciler received notification");
  } else {
    log_.V(1).Info("reconciler reached time limit");
  }
}

void Controller::waitMonitorIdle() {
  log_.V(1).Info("requesting idle monitor");
  // Commands are handled in order, so a probe already queued or running ends before the reply.
  // Only the reconcile thread sends to this queue, so after the reply no probe can run beside a
  // node operation until that thread asks for one.
  monitorQueue_.send(MonitorCmd::Idle);
  log_.V(1).Info("waiting for idle monitor");
  monitorIdleChn_.recv();
  log_.V(1).Info("monitor is idle");
}

std::chrono::steady_clock::time_point Controller::now() const {
  return options_.Now ? options_.Now() : std::chrono::steady_clock::now();
}

bool Controller::operatorStartingWatched() {
  std::lock_guard lk(mutex_);
  // The comparison is strict: with a window of 120 s, a node 119 s into starting is still watched
  // closely and one at 120 s is not.
  return now() - operatorStartingSince_ < options_.OperatorStartingWindow.chrono();
}

void Controller::runReconcile() {
  for (;;) {
    const auto [d, a] = GetDesiredAndActualState();
    // An UNKNOWN or DOCKER actual state is waited out, since only a later probe can tell what to
    // do. OPERATOR_STARTING counts as good enough for RUN, or the node would be started again
    // while it comes up. QUIT is exempt and acted on from any state.
    const bool nothingToDo =
        d != ControlStateQuit &&
        (d == ControlStateUnknown || a == ControlStateUnknown || a == ControlStateDocker ||
         a == d || (a == ControlStateOperatorStarting && d == ControlStateRun));
    if (nothingToDo) {
      // Does not block: a full queue means a probe request is already waiting.
      monitorQueue_.try_send(MonitorCmd::Run);
      if (a == ControlStateOperatorStarting && d == ControlStateRun && operatorStartingWatched()) {
        // The smaller value wins, so with the defaults of 250 ms and 5 s the next look comes after
        // 250 ms, while a shorter retry delay would still be honoured.
        waitForWake(std::min(options_.OperatorStartingPoll.chrono(),
                             options_.ReconcileRetryDelay.chrono()));
      } else {
        waitForWake();
      }
      continue;
    }
    waitMonitorIdle();
    if (d == ControlStateRun) {
      if (a == ControlStateRun) continue;
      setActualState(ControlStateClusterStarting, {}, false, true);
      if (startNode(false)) {
        // A successful start does not set RUN. That comes from the monitor once a probe reports
        // it.
        setActualState(ControlStateOperatorStarting, {}, false, true);
      } else {
        // Cleans up what a failed start left running. With RUN still desired, the next attempt
        // comes after the retry delay or a wake-up; with a new desired state the loop goes on at
        // once.
        stopNode();
        setActualState(ControlStateStop, {}, false, true);
        if (GetDesiredState() == ControlStateRun) waitForWake();
      }
    } else if (d == ControlStateStop) {
      if (a == ControlStateStop) continue;
      setActualState(ControlStateStopping, {}, false, true);
      if (stopNode()) {
        setActualState(ControlStateStop, {}, false, true);
      } else {
        // UNKNOWN makes the next pass ask for a probe instead of repeating the stop blindly. If
        // the probe then finds RUN, the stop is tried again.
        setActualState(ControlStateUnknown, {}, false, true);
        if (GetDesiredState() == ControlStateStop) waitForWake();
      }
    } else if (d == ControlStateRemove) {
      setActualState(ControlStateRemoving, {}, false, true);
      stopNode();
      removeNode();
      // The actual state is still REMOVING here. The next pass therefore sees STOP against
      // REMOVING, runs the stop branch and settles on STOP.
      setDesiredStateIf(ControlStateRemove, ControlStateStop);
      notifyAsync(false);
    } else if (d == ControlStateRestart) {
      setActualState(ControlStateRestarting, {}, false, true);
      stopNode();
      removeNode();
      // The next pass sees RUN against RESTARTING and starts the node through the normal start
      // branch.
      setDesiredStateIf(ControlStateRestart, ControlStateRun);
      notifyAsync(true);
    } else if (d == ControlStateQuit) {
      setActualState(ControlStateQuitting, {}, false, true);
      stopNode();
      setActualState(ControlStateQuit, {}, false, true);
      // The monitor is idle at this point and takes the command at once. The start file loop may
      // be in the middle of a check, and its send can then wait for room in the queue.
      monitorQueue_.send(MonitorCmd::Quit);
      startFileChn_.send(StartFileCmd::Quit);
      return;
    }
  }
}

void Controller::notifyAsync(bool restart) {
  // The thread gets copies of what it needs and never touches the controller, so a slow notifier
  // does not hold up the reconcile loop. The flag is set as the last step, which the joining of
  // ended notices relies on.
  auto notifier = notifier_;
  auto log = log_.WithName("notifier");
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard lk(noticeMutex_);
  joinEndedNoticesLocked();
  notices_.push_back({done, core::StoppableThread([notifier, log, restart, done] {
                        if (restart) {
                          notifier->OnRestartComplete(log);
                        } else {
                          notifier->OnRemoveComplete(log);
                        }
                        done->store(true);
                      })});
}

// The caller holds noticeMutex_. Dropping a Notice from the vector is what joins its thread.
void Controller::joinEndedNoticesLocked() {
  // An ended notice's thread is past its last step, so joining it does not wait.
  std::erase_if(notices_, [](const Notice& n) { return n.done->load(); });
}

std::size_t Controller::RunningNotices() {
  std::lock_guard lk(noticeMutex_);
  joinEndedNoticesLocked();
  return notices_.size();
}

void Controller::runMonitor() {
  const logging::Logger probeLog = log_.WithName("monitor");
  for (;;) {
    auto cmd = monitorQueue_.recv();
    if (!cmd) return;
    switch (*cmd) {
      case MonitorCmd::Run: {
        log_.V(1).Info("requesting actual state update");
        // The probe runs without mutex_, so state readers are not held up by it. Success passes an
        // empty error, which clears one stored by an earlier failure.
        auto state = monitor_->GetState(probeLog);
        if (state) {
          setActualState(*state, {}, true);
        } else {
          setActualState(ControlStateUnknown, state.error(), true);
        }
        break;
      }
      case MonitorCmd::Idle:
        log_.V(1).Info("idle request received");
        monitorIdleChn_.send(1);
        break;
      case MonitorCmd::Quit:
        log_.V(1).Info("leaving runMonitor");
        return;
    }
  }
}

void Controller::runStartFileCheck() {
  // Zero makes the first check run right after the start of the loop.
  core::Duration interval{0};
  for (;;) {
    // An empty result means the interval has passed and leads to a check, just as an explicit
    // Check does. The next wait counts from the end of that check.
    auto cmd = startFileChn_.recv_for(interval.chrono());
    if (cmd && *cmd == StartFileCmd::Quit) {
      log_.V(1).Info("leaving runStartFileCheck");
      return;
    }
    if (cmd && *cmd != StartFileCmd::Check) continue;
    auto r = updateStartFileStatus();
    if (!r) {
      log_.Error(r.error(), "update start file status");
      interval = options_.StartFileCheckShortInterval;
    } else {
      // With the defaults, no newer files means another look after 600 s. Once some are found the
      // recommendation is already set, so the next look can wait 86400 s. A failed check also uses
      // the short interval.
      interval = *r ? options_.StartFileCheckShortInterval : options_.StartFileCheckLongInterval;
    }
  }
}

// ---- node operations ----

bool Controller::startNode(bool isRetry) {
  // Makes at most two attempts: a first failure removes the node and calls this again with isRetry
  // set, and a second one is reported through StartFailed.
  log_.Info("starting node");
  const StartOptions options = GetStartOptions().first;
  core::Context ctx;
  {
    std::lock_guard lk(mutex_);
    // Each attempt needs a new context, as a cancelled one stays cancelled. A STOP that came in
    // earlier cancelled the previous context, so the desired state is checked under the same lock;
    // a later STOP finds this one.
    startCtx_ = core::Context::WithCancel(core::Context::Background());
    ctx = startCtx_;
    if (desiredState_ != ControlStateRun) ctx.Cancel();
  }
  // The callback takes mutex_ itself, so Start has to be called without it.
  const StartProgressFn progress = [this](const StartProgress& p) {
    std::lock_guard lk(mutex_);
    listener_->StartProgressed(p);
  };
  const core::Error err = node_->Start(ctx, progress, options, log_);
  // Sent after success and failure alike, so the listener is not left showing the last step of a
  // start that has ended.
  progress(StartProgress{});
  if (!err) {
    log_.Info("vexa node successfully started");
    listener_->StartSucceeded();
    // A failure here is only logged; the node runs and the start still counts as successful.
    if (auto e = updateStartOptionStatus()) log_.Error(e, "update start option status");
    startFileChn_.try_send(StartFileCmd::Check);
    return true;
  }
  log_.Error(err, "starting node");
  // Looked at only after an error. A start that completed despite the cancel counts as a success,
  // and the reconcile loop then acts on the new desired state.
  if (ctx.Done()) {
    // Stopped or quit by the user: no removal and no second attempt.
    log_.Info("start cancelled", "error", err);
    return false;
  }
  if (isRetry) {
    log_.Info("start retries exhausted, failing", "error", err);
    listener_->StartFailed(err);
    return false;
  }
  // The kind of error only chooses the log text. Every failure that gets here leads to the same
  // removal and second attempt.
  if (core::is(err, ErrNodeOperatorOutdated)) {
    log_.Info("node operator image outdated, removing and restarting", "error", err);
  } else if (core::as<ErrExistingClusterStart>(err) != nullptr) {
    log_.Info("existing cluster failed to start, removing and restarting", "error", err);
  } else if (core::as<ErrExistingClusterTest>(err) != nullptr) {
    log_.Info("existing cluster failed to test, removing and restarting", "error", err);
  } else {
    log_.Info("uncategorized start failure, removing and restarting", "error", err);
  }
  removeNode();
  // The second attempt reads the start options again. If the user asked for STOP during the
  // removal, its context begins cancelled.
  return startNode(true);
}

// Only the STOP branch of runReconcile acts on the result; the other callers go on after a failed
// stop.
bool Controller::stopNode() {
  log_.Info("stopping node");
  if (const core::Error err = node_->Stop(log_)) {
    log_.Error(err, "error stopping node");
    return false;
  }
  log_.Info("node successfully stopped");
  return true;
}

// A failed removal is logged and not returned, so a restart or second start attempt goes ahead
// regardless.
void Controller::removeNode() {
  log_.Info("removing node");
  if (const core::Error err = node_->Remove(options_.IsDevContainer, log_)) {
    log_.Error(err, "error removing node");
  } else {
    log_.Info("node successfully removed");
  }
}

}  // namespace node
