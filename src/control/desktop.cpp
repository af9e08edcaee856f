/*
 * Maps a target to the platform's opener and runs it under the caller's context; errors carry the
 * opener's name.
 */
#include "control/desktop.hpp"

#include "core/process.hpp"
#include "core/strings.hpp"

namespace control {

std::vector<std::string> OpenCommand(const std::string& target) {
#ifdef __APPLE__
  return {"open", target};
#else
  return {"xdg-open", target};
#endif
}

core::Error OpenTarget(const std::string& target, const core::Context& ctx) {
  const auto argv = OpenCommand(target);
  auto res = core::RunProcess(argv, {}, ctx);
  if (!res) return core::Error::Wrap(argv.front(), res.error());
  if (res->exitCode != 0) {
    std::string detail(core::TrimSpace(res->err));
    // With status 3 and no error output this reads "xdg-open exited with status 3", without a
    // colon.
    return core::Errorf("{} exited with status {}{}{}", argv.front(), res->exitCode,
                        detail.empty() ? "" : ": ", detail);
  }
  return {};
}

}  // namespace control
