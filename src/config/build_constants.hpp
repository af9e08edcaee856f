#pragma once
// Names fixed by this program: the start files and the node operator's resource kinds.
#include <array>
#include <string_view>

namespace config {

// The start files, in the order they are fetched and compared.
inline constexpr std::array<std::string_view, 4> StartFiles = {"cluster.yml", "operator.yml",
                                                               "vexanode.yml", "audit-policy.yml"};

// API group and version of the node operator's custom resources.
inline constexpr std::string_view NodeApiGroup = "node.vexa.network";
inline constexpr std::string_view NodeApiVersion = "v1";

struct GroupVersionResource {
  std::string_view Group;
  std::string_view Version;
  std::string_view Resource;
};

inline constexpr GroupVersionResource VexaNodeGvr{NodeApiGroup, NodeApiVersion, "vexanodes"};
inline constexpr GroupVersionResource HeartbeatGvr{NodeApiGroup, NodeApiVersion, "heartbeats"};
inline constexpr GroupVersionResource WorkloadGvr{NodeApiGroup, NodeApiVersion, "workloads"};
inline constexpr GroupVersionResource WorkloadUpdaterGvr{NodeApiGroup, NodeApiVersion,
                                                         "workloadupdaters"};

}  // namespace config
