#pragma once
// Runs outside programs from an argument vector (never through a shell).
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/context.hpp"
#include "core/error.hpp"

namespace core {

// When this program started: taken while the program loads, before main runs, so spans counted
// from it include everything the start-up does.
std::chrono::steady_clock::time_point ProcessStartTime();

struct ProcessOptions {
  std::string workingDir;                  // empty: inherit
  std::map<std::string, std::string> env;  // added to (or replacing in) the environment
  std::optional<std::string> stdinData;    // written to the child's standard input
  // When set, each output line (without its line end) is passed here as it arrives, and the
  // collected output stays empty for that stream.
  std::function<void(const std::string&)> onStdoutLine;
  std::function<void(const std::string&)> onStderrLine;
  std::size_t maxCapture = 16 * 1024 * 1024;  // bytes kept per stream
};

struct ProcessResult {
  int exitCode = -1;  // -1 when killed by a signal
  int signal = 0;
  std::string out;
  std::string err;
};

// Runs argv[0] (searched on PATH when it has no slash) and waits for it. A cancelled context
// kills the child. Fails when the program cannot be started; a non-zero exit is not a failure
// here (callers look at exitCode).
Result<ProcessResult> RunProcess(const std::vector<std::string>& argv,
                                 const ProcessOptions& opts = {},
                                 const Context& ctx = Context::Background());

// Finds a program on PATH (or the given search path); nothing when absent.
std::optional<std::string> LookPath(const std::string& name,
                                    std::optional<std::string> path = std::nullopt);

}  // namespace core
