/*
 * Works out a user's folders from a HostEnv, which supplies the operating system, a variable
 * lookup and an account home. ProcessHost fills it from the running process and MapHost from fixed
 * values; the folder functions read only what it holds. UserConfigDir and UserLogDir fall back on
 * UserHomeDir, and nothing here creates a folder or checks that one exists.
 */
#include "platform/user_dirs.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <utility>
#include <vector>

#include "core/strings.hpp"

namespace platform {

std::optional<std::string> HostEnv::Get(const std::string& name) const {
  // Calling an empty std::function would throw, so a host without a lookup reports every variable
  // as unset.
  if (!lookup) return std::nullopt;
  return lookup(name);
}

HostEnv ProcessHost() {
  HostEnv h;
  h.os = CurrentOs();
  h.lookup = [](const std::string& name) -> std::optional<std::string> {
    const char* v = std::getenv(name.c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
  h.accountHome = []() -> std::optional<std::string> {
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf gives -1 when the system states no limit, hence the fallback size.
    std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd pw{};
    passwd* result = nullptr;
    // getpwuid_r also returns 0 when the user has no entry; only the null result tells that case
    // apart.
    if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &result) != 0 || result == nullptr ||
        result->pw_dir == nullptr || result->pw_dir[0] == '\0') {
      return std::nullopt;
    }
    // pw_dir points into buf, so the text is copied before buf goes.
    return std::string(result->pw_dir);
  };
  return h;
}

HostEnv MapHost(Os os, std::map<std::string, std::string> vars,
                std::optional<std::string> accountHome) {
  HostEnv h;
  h.os = os;
  h.lookup = [vars = std::move(vars)](const std::string& name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
  h.accountHome = [home = std::move(accountHome)] { return home; };
  return h;
}

core::Result<std::string> UserHomeDir(const HostEnv& host) {
  // An empty HOME counts as unset and falls through to the account entry.
  if (auto home = host.Get("HOME"); home && !home->empty()) return *home;
  if (host.accountHome) {
    if (auto home = host.accountHome(); home && !home->empty()) return *home;
  }
  return core::Fail(core::Error::New("$HOME is not defined"));
}

namespace {

// An XDG base folder variable counts only when it holds an absolute path; relative values are
// to be ignored.
std::optional<std::string> xdgDir(const HostEnv& host, const std::string& name) {
  auto v = host.Get(name);
  if (v && core::StartsWith(*v, "/")) return v;
  return std::nullopt;
}

}  // namespace

core::Result<std::string> UserConfigDir(const HostEnv& host) {
  if (host.os == Os::Darwin) {
    auto home = UserHomeDir(host);
    if (!home) return home;
    return core::PathJoin({*home, "Library", "Application Support"});
  }
  if (auto dir = xdgDir(host, "XDG_CONFIG_HOME")) return *dir;
  auto home = UserHomeDir(host);
  if (!home) {
    return core::Fail(core::Error::New("neither $XDG_CONFIG_HOME nor $HOME are defined"));
  }
  return core::PathJoin({*home, ".config"});
}

core::Result<std::string> UserLogDir(const HostEnv& host) {
  if (host.os == Os::Darwin) {
    auto home = UserHomeDir(host);
    if (!home) return home;
    return core::PathJoin({*home, "Library", "Logs"});
  }
  // With HOME=/home/a and XDG_STATE_HOME=state, the relative value is skipped and the result is
  // /home/a/.local/state/vexa-node.
  if (auto dir = xdgDir(host, "XDG_STATE_HOME")) return core::PathJoin({*dir, "vexa-node"});
  auto home = UserHomeDir(host);
  if (!home) return home;
  return core::PathJoin({*home, ".local", "state", "vexa-node"});
}

}  // namespace platform
