#pragma once
// The controller's picture as the control socket reports it: a listener that keeps the last
// value of every controller event, registered with the service core's publisher (which replays
// the current values to it at once).
#include <mutex>
#include <optional>
#include <string>

#include "core/error.hpp"
#include "node/listener.hpp"
#include "node/records.hpp"

namespace control {

struct NodeState {
  std::string desired = "UNKNOWN";
  std::string actual = "UNKNOWN";
  bool natsConnected = false;
  core::Error monitorError;
  bool restartRecommended = false;
  std::optional<node::StartOptions> startOptions;
  core::Error startError;  // the last start's failure; cleared when a start succeeds
  node::StartProgress progress;
};

class StateRecorder final : public node::ControllerListener {
 public:
  NodeState Snapshot() const;

  void ActualStateChanged(const node::ControlState& state) override;
  void ApiKeyChanged(bool) override {}
  void DesiredStateChanged(const node::ControlState& state) override;
  void MonitoringErrorChanged(const core::Error& err) override;
  void NatsConnected(bool connected) override;
  void RecommendRestartChanged(bool recommend) override;
  void StartFailed(const core::Error& err) override;
  void StartOptionsChanged(const node::StartOptions& options) override;
  void StartSucceeded() override;
  void StartProgressed(const node::StartProgress& progress) override;

 private:
  mutable std::mutex mu_;
  NodeState s_;
};

}  // namespace control
