#pragma once
// The user's folders, computed from an injectable view of the host (operating system,
// environment variables, account database) so that the rules of every platform can be checked
// on any machine.
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "core/error.hpp"
#include "platform/build_values.hpp"

namespace platform {

struct HostEnv {
  Os os = CurrentOs();
  // Value of an environment variable; nullopt when it is not set (set but empty gives "").
  std::function<std::optional<std::string>(const std::string&)> lookup;
  // Home folder from the account database; nullopt when there is none.
  std::function<std::optional<std::string>()> accountHome;

  std::optional<std::string> Get(const std::string& name) const;
};

// The running process: its environment and its user's account entry.
HostEnv ProcessHost();
// A host that sees only the given variables and account home, for computing paths of another
// platform or user.
HostEnv MapHost(Os os, std::map<std::string, std::string> vars,
                std::optional<std::string> accountHome = std::nullopt);

// The user's home folder: $HOME, else the account database's entry.
core::Result<std::string> UserHomeDir(const HostEnv& host);
// The user's configuration folder: "~/Library/Application Support" on macOS; on Linux
// $XDG_CONFIG_HOME when it is an absolute path, else "~/.config".
core::Result<std::string> UserConfigDir(const HostEnv& host);
// The folder that holds the node's log files: "~/Library/Logs" on macOS; on Linux
// "vexa-node" inside $XDG_STATE_HOME (when absolute) or "~/.local/state".
core::Result<std::string> UserLogDir(const HostEnv& host);

}  // namespace platform
