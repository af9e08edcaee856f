#pragma once
// The Kubernetes objects the node shares with the node operator. The group, version and the
// four custom resources live with the other fixed names in config/build_constants.hpp; this
// adds the object names, namespaces, annotations and labels built from them.
#include <string>
#include <string_view>

#include "config/build_constants.hpp"

namespace kube {

inline constexpr std::string_view UserNamespace = "vexa-user";
inline constexpr std::string_view OperatorNamespace = "node-operator-system";
inline constexpr std::string_view OperatorDeployment = "node-operator-controller-manager";
// The node resource, the heartbeat and the cluster all carry this name.
inline constexpr std::string_view NodeResourceName = "vexa-node";
inline constexpr std::string_view HeartbeatName = "vexa-node";
inline constexpr std::string_view NodeMonitorService = "node-monitor-service";
inline constexpr std::string_view NodeMonitorPort = "http-port";

// Workload pod labels.
inline constexpr std::string_view AppLabel = "app";
inline constexpr std::string_view NodeStatusLabel = "vexaNodeStatus";
inline constexpr std::string_view PortRequirementsLabel = "metPortRequirements";

inline std::string WorkloadFinalizer() {
  return std::string(config::NodeApiGroup) + "/workload-finalizer";
}
inline std::string WorkloadExtendedStatusAnnotation() {
  return std::string(config::NodeApiGroup) + "/workloadExtendedStatus";
}
inline std::string PingStatusAnnotation() {
  return std::string(config::NodeApiGroup) + "/pingStatus";
}

}  // namespace kube
