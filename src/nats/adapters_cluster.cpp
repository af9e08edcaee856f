// The parts of the log sources that reach the cluster's server container.
#include "docker/client.hpp"
#include "nats/adapters.hpp"

namespace natsclient::detail {

core::Result<std::string> findServerContainer(const core::Context&, docker::Client&,
                                              const std::string& clusterName) {
  return core::Fail(core::Errorf(
      "server container of cluster {}: the cluster module is not part of this build yet",
      clusterName));
}

core::Error copyFromContainer(const core::Context&, docker::Client&, const std::string&,
                              const std::string& path, const LogWriter&) {
  return core::Errorf("copy {}: the cluster module is not part of this build yet", path);
}

}  // namespace natsclient::detail
