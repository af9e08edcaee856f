#include "node/node_start.hpp"

#include <cctype>

#include "core/context.hpp"
#include "docker/client.hpp"
#include "k3d/k3d.hpp"
#include "platform/build_values.hpp"

namespace node {

std::string NumericVersion(std::string_view version) {
  std::string out;
  for (char c : version) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '-' || (u < 0x80 && std::isalpha(u))) continue;
    out += c;
  }
  return out;
}

backend::NodeMetadataPayload MetaDataPayload(const NodeConfig& cfg, std::string_view version) {
  backend::NodeMetadataPayload p;
  p.nodeId = cfg.NodeId;
  p.os = std::string(platform::OsName());
  p.arch = std::string(platform::ArchName());
  p.version = NumericVersion(version);
  return p;
}

core::Result<bool> LocalClusterExists() {
  auto cli = docker::Client::FromEnv();
  if (!cli) return core::Fail(cli.error());
  auto clusters = k3d::ClusterList(core::Context::Background(), **cli);
  (*cli)->Close();
  if (!clusters) return core::Fail(clusters.error());
  for (const auto& c : *clusters) {
    if (c.name == NodeClusterName) return true;
  }
  return false;
}

}  // namespace node
