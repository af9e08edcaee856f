#pragma once
// The node controller: keeps the local node at the state the backend and the user ask for.
// Three loops of its own (reconcile, monitor, start-file check) are driven through small
// queues; one mutex guards the states, the start options, the flags, the monitor error and the
// waiters. Lock order: controller, then the listener's.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/channel.hpp"
#include "core/context.hpp"
#include "core/duration.hpp"
#include "core/error.hpp"
#include "core/thread.hpp"
#include "log/logger.hpp"
#include "node/control_state.hpp"
#include "node/listener.hpp"
#include "node/records.hpp"

namespace node {

using namespace std::chrono_literals;

inline constexpr core::Duration DefaultStartFileCheckShortInterval{600s};
inline constexpr core::Duration DefaultStartFileCheckLongInterval{86400s};
inline constexpr core::Duration DefaultNetworkRequirementTimeout{60s};
inline constexpr core::Duration DefaultReconcileRetryDelay{5s};
// How often the monitor looks while the operator comes up after a start: its start is the last
// step before "RUN", and the normal period would add most of a probe interval to every start.
inline constexpr core::Duration DefaultOperatorStartingPoll{250ms};
// For how long after the node became "OPERATOR_STARTING" that closer look lasts. An operator
// that comes up does so well within it (its image is imported at the start, not pulled); one
// that never does is then looked at with the normal period.
inline constexpr core::Duration DefaultOperatorStartingWindow{120s};
// Bound of the network requirement computation inside RecommendRestart.
inline constexpr core::Duration RecommendRestartLimit{20s};

// The start options a controller begins with.
StartOptions DefaultStartOptions();

// Starting, stopping and removing the local node. Supplied by the node start module; every
// call runs on the controller's reconcile thread, one at a time, never during a probe.
class NodeOperations {
 public:
  virtual ~NodeOperations() = default;
  virtual core::Error Start(const StartOptions& options, const logging::Logger& log) = 0;
  // The same, ended early when ctx is cancelled (the user stopped or quit) and reporting its
  // steps to progress. Operations without either need not override it.
  virtual core::Error Start(const core::Context& ctx, const StartProgressFn& progress,
                            const StartOptions& options, const logging::Logger& log) {
    (void)ctx;
    (void)progress;
    return Start(options, log);
  }
  virtual core::Error Stop(const logging::Logger& log) = 0;
  virtual core::Error Remove(bool isDevContainer, const logging::Logger& log) = 0;
};

// Probes the real node for its state.
class Monitor {
 public:
  virtual ~Monitor() = default;
  virtual core::Result<ControlState> GetState(const logging::Logger& log) = 0;
};

// Tells the backend that a removal or restart was carried out.
class Notifier {
 public:
  virtual ~Notifier() = default;
  virtual void OnRemoveComplete(const logging::Logger& log) = 0;
  virtual void OnRestartComplete(const logging::Logger& log) = 0;
};

// The outcome of comparing the enabled workloads' network requirements with those the node was
// started with. pending/applied are only for the log.
struct NetworkRequirementsComparison {
  bool Equal = true;
  logging::Value Pending;
  logging::Value Applied;
};

// Computes the enabled workloads' network requirements (bounded by ctx) and compares them with
// the configuration's StartNetworkRequirements.
using NetworkRequirementsCheck = std::function<core::Result<NetworkRequirementsComparison>(
    const NodeConfig& cfg, const std::string& workloadLocalPath, const core::Context& ctx,
    const logging::Logger& log)>;

// What the controller reads about the configuration and the start files.
struct ConfigAccess {
  // Reads the node configuration afresh.
  std::function<core::Result<NodeConfig>()> GetConfig;
  // Whether newer start files than those of the last start are available.
  std::function<core::Result<bool>(const NodeConfig& cfg,
                                   const std::optional<std::string>& bootstrapLocalPath,
                                   const logging::Logger& log)>
      IsNewStartFileAvailable;
  NetworkRequirementsCheck CompareNetworkRequirements;
  // Bound of the comparison above; the default is RecommendRestartLimit.
  core::Duration RecommendRestartLimit = node::RecommendRestartLimit;
};

// Whether the pending start options or the workloads' network requirements differ from those
// of the node's last start. Errors come with a false recommendation.
core::Result<bool> RecommendRestart(const NodeConfig* cfg, const StartOptions* pending,
                                    const logging::Logger& log, const ConfigAccess& access);

struct ControllerOptions {
  std::optional<std::string> BootstrapLocalPath;
  std::optional<std::string> WorkloadLocalPath;
  core::Duration ReconcileRetryDelay = DefaultReconcileRetryDelay;
  core::Duration OperatorStartingPoll = DefaultOperatorStartingPoll;
  core::Duration OperatorStartingWindow = DefaultOperatorStartingWindow;
  core::Duration StartFileCheckShortInterval = DefaultStartFileCheckShortInterval;
  core::Duration StartFileCheckLongInterval = DefaultStartFileCheckLongInterval;
  bool IsDevContainer = false;
  // The clock of the operator-starting window; empty: the steady clock.
  std::function<std::chrono::steady_clock::time_point()> Now{};
};

class Controller {
 public:
  // Checks its arguments ("monitor is required", "notifier is required", "listener is
  // required", "options is required"), publishes the default start options and starts the
  // three loops.
  static core::Result<std::shared_ptr<Controller>> NewController(
      std::shared_ptr<Monitor> monitor, std::shared_ptr<Notifier> notifier,
      std::shared_ptr<ControllerListener> listener, logging::Logger log,
      const ControllerOptions* options, std::shared_ptr<NodeOperations> node, ConfigAccess access);

  // Ends the loops through "QUIT" when nobody did, and joins them.
  ~Controller();
  Controller(const Controller&) = delete;
  Controller& operator=(const Controller&) = delete;

  core::Result<ControlState> SetDesiredState(const ControlState& state);
  ControlState GetDesiredState() const;
  ControlState GetActualState() const;
  std::pair<ControlState, ControlState> GetDesiredAndActualState() const;
  ControllerStatus GetStatus() const;
  std::pair<StartOptions, bool> GetStartOptions() const;
  core::Result<bool> SetStartOptions(const StartOptions& options);
  // Returns once the actual state equals state; no time limit.
  void WaitForState(const ControlState& state);
  // Completion notices still running. Finished ones are joined here and whenever a notice
  // starts, so a node restarted daily for months holds no thread per past notice.
  std::size_t RunningNotices();

 private:
  enum class MonitorCmd { Run = 0, Quit = 1, Idle = 2 };
  enum class StartFileCmd { Check = 0, Quit = 1 };
  struct UseShortInterval {
    bool shortInterval = true;
  };

  Controller(logging::Logger log, const ControllerOptions& options,
             std::shared_ptr<Monitor> monitor, std::shared_ptr<Notifier> notifier,
             std::shared_ptr<ControllerListener> listener, std::shared_ptr<NodeOperations> node,
             ConfigAccess access);

  void setDesiredStateLocked(const ControlState& state);
  void setDesiredStateIf(const ControlState& expected, const ControlState& state);
  // keepError: the caller does not probe, so the stored monitor error stays as it is.
  void setActualState(const ControlState& state, const core::Error& monitorError, bool notify,
                      bool keepError = false);
  void setRecommendLocked(bool recommend, bool force);

  void runReconcile();
  void runMonitor();
  void runStartFileCheck();
  void waitForWake();
  void waitForWake(std::chrono::nanoseconds limit);
  void waitMonitorIdle();
  std::chrono::steady_clock::time_point now() const;
  // Whether the operator is still within its window of close looks after a start.
  bool operatorStartingWatched();
  bool startNode(bool isRetry);
  bool stopNode();
  void removeNode();
  void notifyAsync(bool restart);
  core::Result<bool> updateStartFileStatus();
  core::Error updateStartOptionStatus();
  core::Result<bool> setStartOptions(const StartOptions& options, bool forcePublish);

  logging::Logger log_;
  const ControllerOptions options_;
  std::shared_ptr<Monitor> monitor_;
  std::shared_ptr<Notifier> notifier_;
  std::shared_ptr<ControllerListener> listener_;
  std::shared_ptr<NodeOperations> node_;
  const ConfigAccess access_;

  core::Channel<MonitorCmd> monitorQueue_{1};
  core::Channel<int> monitorIdleChn_{0};
  core::Channel<int> reconcileQueue_{1};
  core::Channel<StartFileCmd> startFileChn_{1};

  mutable std::mutex mutex_;
  core::Error monitorError_;
  std::vector<std::shared_ptr<core::Channel<int>>> waitStateQueue_;
  StartOptions startOptions_;
  bool recommendRestart_ = false;
  bool startFilesChanged_ = false;
  bool startOptionsChanged_ = false;
  ControlState desiredState_ = ControlStateUnknown;
  // The running start's; cancelled when the desired state leaves "RUN".
  core::Context startCtx_ = core::Context::WithCancel(core::Context::Background());
  ControlState actualState_ = ControlStateUnknown;
  // When the actual state last became "OPERATOR_STARTING".
  std::chrono::steady_clock::time_point operatorStartingSince_{};

  // Completion notices run on threads of their own; each sets its flag when it has ended.
  struct Notice {
    std::shared_ptr<std::atomic<bool>> done;
    core::StoppableThread thread;
  };
  void joinEndedNoticesLocked();
  std::mutex noticeMutex_;
  std::vector<Notice> notices_;

  core::StoppableThread reconcileThread_;
  core::StoppableThread monitorThread_;
  core::StoppableThread startFileThread_;
};

}  // namespace node
