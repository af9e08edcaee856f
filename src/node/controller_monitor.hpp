#pragma once
// The probe behind the controller's monitor loop, and the notices sent to the backend when a
// removal or restart is done.
#include <functional>
#include <memory>
#include <string>

#include "core/error.hpp"
#include "log/logger.hpp"
#include "node/controller.hpp"

namespace node {

// What the probe asks of the machine. Supplied by the container and status modules.
class NodeProbe {
 public:
  virtual ~NodeProbe() = default;
  // Succeeds when the container engine answers a version request.
  virtual core::Error EngineVersion(const logging::Logger& log) = 0;
  // "running", "stopped", "starting" or anything else the node reports.
  virtual core::Result<std::string> NodeStatusCode(const logging::Logger& log) = 0;
};

class ControllerMonitor final : public Monitor {
 public:
  explicit ControllerMonitor(std::shared_ptr<NodeProbe> probe) : probe_(std::move(probe)) {}
  core::Result<ControlState> GetState(const logging::Logger& log) override;

 private:
  std::shared_ptr<NodeProbe> probe_;
};

// Stores the node's run state in the backend: (state, condition) → error. Supplied by the
// settings operations (SetDesiredRunState).
using RunStateSetter =
    std::function<core::Error(const std::string& state, const std::string& condition)>;

class ControllerNotifier final : public Notifier {
 public:
  explicit ControllerNotifier(RunStateSetter setRunState) : setRunState_(std::move(setRunState)) {}
  void OnRemoveComplete(const logging::Logger& log) override;
  void OnRestartComplete(const logging::Logger& log) override;

 private:
  RunStateSetter setRunState_;
};

}  // namespace node
