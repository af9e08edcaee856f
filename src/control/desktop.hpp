#pragma once
// Opening URLs and files with the desktop's default application ("open" on macOS, "xdg-open"
// elsewhere), run from an argument vector, never through a shell.
#include <string>
#include <vector>

#include "core/context.hpp"
#include "core/error.hpp"

namespace control {

// The command line that opens target on this platform.
std::vector<std::string> OpenCommand(const std::string& target);

// Runs OpenCommand(target) and waits for it. Fails when the opener cannot be started or ends
// with a non-zero status (the error carries its error output).
core::Error OpenTarget(const std::string& target,
                       const core::Context& ctx = core::Context::Background());

}  // namespace control
