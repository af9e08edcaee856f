#pragma once
// The application's log until the rotating file log is part of the build: JSON lines on the
// standard error stream, verbosity 1 only in verbose mode.
#include <memory>

#include "log/logger.hpp"

namespace app {

std::shared_ptr<logging::Sink> NewStderrSink(bool verbose);

}  // namespace app
