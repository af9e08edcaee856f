#pragma once
// The shell's listener of controller events: it keeps the last value of each event for the
// menu to read and queues the refreshes that show a change. A failed node start becomes one
// dialog after each request to run (or successful start); further failures are only logged.
// A start's progress becomes a suffix of the status line; its refreshes are spaced at least
// kProgressRefreshGap apart, the last change always shown.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "log/logger.hpp"
#include "node/listener.hpp"
#include "shell/dialogs.hpp"
#include "shell/notifier.hpp"
#include "shell/refresher.hpp"
#include "shell/task_group.hpp"

namespace shell {

// The status line's suffix for a start's step, e.g. "pulling node image 43%"; empty when the
// start left its steps.
std::string ProgressText(const node::StartProgress& progress);

inline constexpr std::chrono::milliseconds kProgressRefreshGap{500};

class ServiceListener final : public node::ControllerListener {
 public:
  // log: the shell's logger; the listener names it "service-listener".
  ServiceListener(Refresher& refresher, Dialogs& dialogs, const logging::Logger& log);
  ~ServiceListener() override;

  void ActualStateChanged(const node::ControlState& state) override;
  void ApiKeyChanged(bool newCluster) override;
  void DesiredStateChanged(const node::ControlState& state) override;
  void MonitoringErrorChanged(const core::Error& err) override;
  void NatsConnected(bool connected) override;
  void RecommendRestartChanged(bool recommend) override;
  void StartFailed(const core::Error& err) override;
  void StartOptionsChanged(const node::StartOptions& options) override;
  void StartSucceeded() override;
  void StartProgressed(const node::StartProgress& progress) override;

  // Notifications of the node's own changes go to it; set before the first event.
  void SetNotifier(Notifier* notifier) { notifier_ = notifier; }

  bool IsNatsConnected() const;
  // The last start failure's text while the node has not started since (and the desired state
  // has not changed); empty otherwise.
  std::string GetStartError() const;
  // ProgressText of the running start's last report.
  std::string GetProgressText() const;
  bool IsRestartRecommended() const;
  // A copy the caller may change; nothing before the first StartOptionsChanged.
  std::optional<node::StartOptions> GetStartOptions() const;
  node::ControlState GetDesiredState() const;
  node::ControlState GetActualState() const;
  core::Error GetMonitoringError() const;

  // Waits for the start-failure dialogs still open (tests).
  void JoinDialogs() { dialogs_.Join(); }

 private:
  Refresher& refresher_;
  Dialogs& dialogBox_;
  logging::Logger log_;
  mutable std::mutex mu_;
  node::ControlState desiredState_ = node::ControlStateUnknown;
  node::ControlState actualState_ = node::ControlStateUnknown;
  std::optional<node::StartOptions> startOptions_;
  core::Error monitoringError_;
  bool recommendRestart_ = false;
  bool natsConnected_ = false;
  std::string startError_;
  std::atomic<Notifier*> notifier_{nullptr};
  // Events are serialised by the publisher; atomic so that the read under DesiredStateChanged's
  // lock and the unlocked ones in StartFailed/StartSucceeded never race.
  std::atomic<bool> showStartError_{true};
  TaskGroup dialogs_;

  // Progress refreshes, coalesced on a thread of their own (a pull reports many times a second).
  void runProgressRefresh();
  std::string progressText_;
  bool progressDirty_ = false;
  bool progressStopping_ = false;
  std::condition_variable progressCv_;
  std::thread progressThread_;
};

}  // namespace shell
