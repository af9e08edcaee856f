#pragma once
// What the node reports about itself, read afresh from the cluster on every call: the coarse
// node state, each workload pod's version, phase, CPU and memory use, age, the operator's
// extended status lines and port reachability, and the operator's heartbeat connection.
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "kube/client.hpp"
#include "log/logger.hpp"

namespace kube {

// Coarse node states.
inline constexpr std::string_view NodeStatusRunning = "running";
inline constexpr std::string_view NodeStatusStopped = "stopped";
inline constexpr std::string_view NodeStatusStarting = "starting";

struct PortStatus {
  std::int64_t Port = 0;
  std::string Protocol;
  std::string Status;
  std::optional<std::string> Error;
  std::string Updated;  // RFC 3339
  bool operator==(const PortStatus&) const = default;
};

struct PortStatusSummary {
  std::optional<std::string> DetectedIp;
  std::vector<PortStatus> Ports;
  bool operator==(const PortStatusSummary&) const = default;
};

struct PodStatus {
  std::string Version;
  std::string Status;
  std::string Cpu;
  std::string Memory;
  std::string Age;
  std::vector<std::string> ExtendedStatus;
  std::optional<PortStatusSummary> PortStatus;
  bool operator==(const PodStatus&) const = default;
};

struct ContainerMetrics {
  std::string Name;
  std::string Cpu;
  std::string Memory;
};

struct PodMetrics {
  std::string Name, Namespace, SelfLink, CreationTimestamp;
  std::string Timestamp;
  std::string Window;
  std::vector<ContainerMetrics> Containers;
};

using PodStatusMap = std::map<std::string, PodStatus>;

// JSON forms: keys "version", "status", "cpu", "memory", "age", "extendedStatus", "portStatus"
// (each left out when empty); "detectedIp", "ports"; "port", "protocol", "status", "error",
// "updated". Reading matches keys without regard to case; a value of the wrong kind throws.
void to_json(nlohmann::ordered_json& j, const PortStatus& p);
void from_json(const nlohmann::json& j, PortStatus& p);
void to_json(nlohmann::ordered_json& j, const PortStatusSummary& s);
void from_json(const nlohmann::json& j, PortStatusSummary& s);
void to_json(nlohmann::ordered_json& j, const PodStatus& s);

// "running", "stopped" or "starting". An unreachable cluster or a missing kubeconfig is
// "stopped" without error; only a failed listing of the workload pods comes with one.
core::Result<std::string> NodeStatusCode(const RestClientOptions& options = {});

// Status of each workload's pod, by workload name; nothing (not an empty map) when no workload
// pod exists. all: enabled and dependent workloads, else enabled ones only.
// options bound the reads (RestClientOptions::ctx: one deadline for the whole reading).
core::Result<std::optional<PodStatusMap>> PodDeployStatus(bool all, const logging::Logger& log,
                                                          const RestClientOptions& options = {});
core::Result<std::optional<PodStatusMap>> getPodDeployStatus(bool all, const Clientset* clientset,
                                                             const DynamicClient* dynamicClient,
                                                             const logging::Logger& log);
core::Result<PodMetrics> getPodMetrics(const Clientset& clientset, std::string_view podName);
core::Result<std::map<std::string, std::string>> getWorkloadVersions(bool all,
                                                                     const DynamicClient& dyn);
core::Result<std::vector<std::string>> getExtendedWorkloadStatus(std::string_view workloadName,
                                                                 const DynamicClient& dyn);
core::Result<std::optional<PortStatusSummary>> getPortStatus(std::string_view workloadName,
                                                             const DynamicClient& dyn);

struct HeartbeatStatus {
  std::string Connection;
  std::string Message;
};
core::Result<HeartbeatStatus> GetHeartbeatStatus(const DynamicClient& dyn);

// Formatting used by the status lines.
// Cores as a whole percentage of one core with English thousands separators (0.5 -> "50%").
std::string FormatCpuPercent(double cores);
// Whole-second spans as hours, minutes and seconds: "26h3m7s", "4m0s", "12s", "0s".
std::string FormatAge(std::chrono::seconds age);
// Seconds since an RFC 3339 time (rounded to the nearest second), or nothing when unreadable.
std::optional<std::chrono::seconds> AgeSince(std::string_view rfc3339,
                                             std::chrono::system_clock::time_point now);

}  // namespace kube
