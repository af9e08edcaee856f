#pragma once
// Small questions about this machine that the node's checks ask: free space under a folder,
// who holds a port, the groups of the user, where the login start entry lives and whether a
// desktop session runs. Linux answers from /proc and the account database; on macOS the port
// holder is not looked up (there is no /proc) and the rest is plain POSIX.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.hpp"
#include "core/error.hpp"
#include "platform/user_dirs.hpp"

namespace platform {

struct DiskSpace {
  std::uint64_t total = 0;
  std::uint64_t available = 0;  // to an ordinary user
};

// The file system holding path, or its nearest existing parent when path does not exist yet.
core::Result<DiskSpace> DiskSpaceAt(const std::string& path);

// The bytes of the regular files under path, counted until ctx ends (then `complete` is false).
struct FolderSize {
  std::uint64_t bytes = 0;
  bool complete = true;
};
FolderSize SizeOfFolder(const std::string& path, const core::Context& ctx);

// Whether a socket of this protocol ("tcp", "udp") can be bound on the address and port now
// (the address empty: every address). A failure other than "in use" is an error.
core::Result<bool> PortFree(int port, std::string_view protocol, const std::string& address = {});

struct PortHolder {
  int pid = 0;
  std::string command;  // the process's short name
};

// The inodes of sockets bound to the port in a /proc/net/{tcp,tcp6,udp,udp6} table: listening
// ones for tcp, every bound one for udp.
std::vector<std::uint64_t> SocketInodesOnPort(std::string_view table, int port, bool tcp);

// The process that holds the port, when it can be found (Linux: /proc/net and the processes'
// open files that this user may read). Nothing when it cannot be told.
std::optional<PortHolder> FindPortHolder(int port, std::string_view protocol,
                                         const std::string& procRoot = "/proc");

// The user's groups as the process has them and as the account database lists them (a group
// added after the session began is only in the second).
struct UserGroups {
  std::string user;
  std::vector<unsigned> process;
  std::vector<unsigned> account;
};
UserGroups CurrentUserGroups();
// The group's name, or its number as text.
std::string GroupName(unsigned gid);

// Where the login start entry is written: "~/Library/LaunchAgents/com.vexa.node.plist" on
// macOS, "<XDG config>/autostart/com.vexa.node.desktop" on Linux.
core::Result<std::string> LoginEntryPath(const HostEnv& host);

// A graphical session the tray can live in: always on macOS, DISPLAY or WAYLAND_DISPLAY on
// Linux.
bool DesktopSession(const HostEnv& host);

}  // namespace platform
