// The parts of the log sources that reach the cluster's server container.
#include "cluster/cluster.hpp"
#include "docker/client.hpp"
#include "nats/adapters.hpp"

namespace natsclient::detail {

core::Result<std::string> findServerContainer(const core::Context& ctx, docker::Client& cli,
                                              const std::string& clusterName) {
  auto found = cluster::ServerNodeContainerFromClusterName(ctx, clusterName, cli);
  if (!found) return core::Fail(found.error());
  // The lookup answers "none" when the cluster knows its server but no container carries its
  // name (removed behind the cluster's back); that is an error here, not a crash.
  if (!*found) {
    return core::Fail(core::Errorf("no server container of cluster {}", clusterName));
  }
  return (*found)->id;
}

core::Error copyFromContainer(const core::Context& ctx, docker::Client& cli,
                              const std::string& containerId, const std::string& path,
                              const LogWriter& out) {
  return cluster::CopyFile(ctx, out, containerId, path, cli);
}

}  // namespace natsclient::detail
