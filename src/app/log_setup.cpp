/*
 * Opens the file log first and only then gives the cluster library a named child of it, so a path
 * or log failure returns a wrapped error.
 */
#include "app/log_setup.hpp"

#include "config/node_config.hpp"
#include "k3d/k3d.hpp"
#include "log/file_log.hpp"
#include "platform/build_values.hpp"

namespace app {

core::Result<std::pair<logging::Logger, std::string>> setupLogger(bool verbose) {
  auto path = config::MakeLogFilePath({"service.log"});
  if (!path) return core::Fail(core::Error::Wrap("failed to make log file path", path.error()));
  auto log = logging::NewFileLog(*path, true, verbose,
                                 platform::Environment() != platform::EnvironmentType::Production);
  if (!log) return core::Fail(core::Error::Wrap("failed to setup file logging", log.error()));
  // Cluster creation, start and removal report through the library's own logger.
  if (auto k = k3d::SetK3dLogger(log->WithName("k3d")); !k) {
    // Not fatal: the file log already works, so the caller still gets it, just without the
    // library's lines.
    log->Error(k.error(), "failed to route the cluster library's log");
  }
  return std::make_pair(*log, *path);
}

}  // namespace app
