#pragma once
// Node start: makes sure that the local cluster "vexa-node" exists, runs and matches what this
// version would build, installs the node operator and the node resource into it and reports the
// machine's hardware; Stop and Remove are its counterparts.
#include <string>

#include "backend/records.hpp"
#include "core/error.hpp"
#include "node/records.hpp"

namespace node {

inline constexpr std::string_view NodeClusterName = "vexa-node";

// The version text the backend keeps: every ASCII letter and "-" removed ("v3.6.6" -> "3.6.6").
std::string NumericVersion(std::string_view version);

// The short metadata SendMetaData sends: node id, operating system, CPU and version.
backend::NodeMetadataPayload MetaDataPayload(const NodeConfig& cfg, std::string_view version);

// Whether the local cluster "vexa-node" exists (asks the container engine).
core::Result<bool> LocalClusterExists();

}  // namespace node
