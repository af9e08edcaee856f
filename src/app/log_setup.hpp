#pragma once
// The application's one file log.
#include <string>
#include <utility>

#include "core/error.hpp"
#include "log/logger.hpp"

namespace app {

// Makes the file log "service.log" in the user's log folder (its records also go to standard
// error, and the process's own output streams feed it until it is closed) and routes the cluster
// library's lines into it under the name "k3d". Gives the log and its path. Only one per process.
core::Result<std::pair<logging::Logger, std::string>> setupLogger(bool verbose);

}  // namespace app
