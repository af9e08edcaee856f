#pragma once
// The controller events. Implementations are called with the publisher's lock held (and
// often the controller's): they must return quickly and never call back into either.
#include "core/error.hpp"
#include "node/control_state.hpp"
#include "node/records.hpp"

namespace node {

class ControllerListener {
 public:
  virtual ~ControllerListener() = default;
  virtual void ActualStateChanged(const ControlState& state) = 0;
  virtual void ApiKeyChanged(bool newCluster) = 0;
  virtual void DesiredStateChanged(const ControlState& state) = 0;
  virtual void MonitoringErrorChanged(const core::Error& err) = 0;
  virtual void NatsConnected(bool connected) = 0;
  virtual void RecommendRestartChanged(bool recommend) = 0;
  virtual void StartFailed(const core::Error& err) = 0;
  virtual void StartOptionsChanged(const StartOptions& options) = 0;
  virtual void StartSucceeded() = 0;
  // A running start's step and pull bytes; an empty Step when it ends. Listeners that show
  // nothing of it need not override this.
  virtual void StartProgressed(const StartProgress& progress) { (void)progress; }
};

}  // namespace node
