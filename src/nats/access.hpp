#pragma once
// What the command server needs of the modules above it. The node module adapts its controller,
// its cluster status collection and its workload operations to these small interfaces.
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "config/node_config.hpp"
#include "core/context.hpp"
#include "core/error.hpp"
#include "nats/config.hpp"

namespace natsclient {

// A node state as text ("RUN", "STOP", ...).
using ControlState = std::string;

// The run states accepted from the backend, in this order.
inline const std::vector<ControlState> DesiredStates = {"RUN", "STOP", "RESTART", "REMOVE"};

struct ControllerStatus {
  ControlState DesiredState = "UNKNOWN";
  ControlState ActualState = "UNKNOWN";
  core::Error MonitorError;
  bool NatsConnected = false;
};

// The controller operations the command server uses.
class NatsController {
 public:
  virtual ~NatsController() = default;
  virtual ControlState GetDesiredState() = 0;
  // A copy of the current start options and the recommend-restart flag.
  virtual std::pair<config::StartOptions, bool> GetStartOptions() = 0;
  virtual ControllerStatus GetStatus() = 0;
  virtual core::Result<ControlState> SetDesiredState(const ControlState& state) = 0;
  // Whether the options changed.
  virtual core::Result<bool> SetStartOptions(const config::StartOptions& options) = 0;
};

// The status of one workload's pods as the status report carries it.
struct PodStatus {
  std::string Version;
  std::string Status;
  std::string Cpu;
  std::string Memory;
  std::string Age;
  std::vector<std::string> ExtendedStatus;
  Json PortStatus;  // the port status summary, or null
};

struct HeartbeatStatus {
  std::string Status;
  std::string Message;
};

// One pod of the cluster's pod list.
struct PodInfo {
  std::string Name;
  std::string Namespace;
  std::optional<std::map<std::string, std::string>> Labels;
  std::vector<std::string> Containers;  // in spec order, init containers left out
};

// A Kubernetes client of the node's cluster, made per use and dropped afterwards.
class KubeClient {
 public:
  virtual ~KubeClient() = default;
  // The pods of all namespaces.
  virtual core::Result<std::vector<PodInfo>> ListAllPods(const core::Context& ctx) = 0;
  // The number of the service's port with that name; none when the service has no such port.
  virtual core::Result<std::optional<int>> ServicePort(const core::Context& ctx,
                                                       const std::string& ns,
                                                       const std::string& service,
                                                       const std::string& portName) = 0;
  // A GET through the API server's service proxy; returns the answer's body.
  virtual core::Result<std::string> ServiceProxyGet(
      const core::Context& ctx, const std::string& ns, const std::string& scheme,
      const std::string& service, const std::string& port, const std::string& path,
      const std::map<std::string, std::string>& query) = 0;
  // The heartbeat status the node operator keeps in the cluster.
  virtual core::Result<HeartbeatStatus> GetHeartbeatStatus(const core::Context& ctx) = 0;
};

// The node's cluster as the command server reaches it.
class ClusterAccess {
 public:
  virtual ~ClusterAccess() = default;
  virtual core::Result<std::unique_ptr<KubeClient>> NewKubeClient() = 0;
  // Pod status of every workload, by workload name.
  virtual core::Result<std::map<std::string, PodStatus>> PodDeployStatus(
      const core::Context& ctx) = 0;
};

// Workload operations.
class WorkloadOperations {
 public:
  virtual ~WorkloadOperations() = default;
  virtual core::Error RestartWorkload(const std::string& workloadName) = 0;
  // Makes the cluster's workloads match the enabled ones.
  virtual core::Error TriggerWorkloadUpdate() = 0;
};

}  // namespace natsclient
