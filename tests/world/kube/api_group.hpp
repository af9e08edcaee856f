#pragma once
// The API group of the node operator's custom resources as this test world serves them.
namespace kubeworld {
inline constexpr const char* kNodeApiGroup = "node.vexa.network";
}  // namespace kubeworld
