#include "platform/host_probe.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <fmt/format.h>
#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace platform {

namespace fs = std::filesystem;

core::Result<DiskSpace> DiskSpaceAt(const std::string& path) {
  fs::path p = path.empty() ? fs::path(".") : fs::path(path);
  std::error_code ec;
  // A folder the node makes later: its parent's file system is the one that fills up.
  while (!fs::exists(p, ec) && p.has_parent_path() && p.parent_path() != p) p = p.parent_path();
  struct statvfs st {};
  if (::statvfs(p.c_str(), &st) != 0)
    return core::Fail(
        core::Errorf("cannot read the free space of {}: {}", p.string(), std::strerror(errno)));
  DiskSpace d;
  const std::uint64_t unit = st.f_frsize ? st.f_frsize : st.f_bsize;
  d.total = static_cast<std::uint64_t>(st.f_blocks) * unit;
  d.available = static_cast<std::uint64_t>(st.f_bavail) * unit;
  return d;
}

FolderSize SizeOfFolder(const std::string& path, const core::Context& ctx) {
  FolderSize r;
  std::error_code ec;
  fs::recursive_directory_iterator it(path, fs::directory_options::skip_permission_denied, ec);
  if (ec) return r;
  std::size_t seen = 0;
  for (const fs::recursive_directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    // The clock is read now and then, not for every file of a large cache.
    if (++seen % 256 == 0 && ctx.Done()) {
      r.complete = false;
      break;
    }
    std::error_code fe;
    if (it->is_regular_file(fe) && !it->is_symlink(fe)) {
      const auto n = it->file_size(fe);
      if (!fe) r.bytes += n;
    }
  }
  return r;
}

core::Result<bool> PortFree(int port, std::string_view protocol, const std::string& address) {
  const bool tcp = protocol != "udp";
  in6_addr v6{};
  in_addr v4{};
  const bool isV6 = !address.empty() && ::inet_pton(AF_INET6, address.c_str(), &v6) == 1;
  if (!address.empty() && !isV6 && ::inet_pton(AF_INET, address.c_str(), &v4) != 1)
    return core::Fail(core::Errorf("\"{}\" is not an IP address", address));
  const int fd = ::socket(isV6 ? AF_INET6 : AF_INET, tcp ? SOCK_STREAM : SOCK_DGRAM, 0);
  if (fd < 0) return core::Fail(core::Errorf("socket: {}", std::strerror(errno)));
  // Connections of a program that ended (TIME_WAIT) do not keep the port from a new listener.
  const int one = 1;
  if (tcp) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  int rc = 0;
  if (isV6) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(static_cast<std::uint16_t>(port));
    a.sin6_addr = v6;
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr = address.empty() ? in_addr{htonl(INADDR_ANY)} : v4;
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  const int err = errno;
  ::close(fd);
  if (rc == 0) return true;
  if (err == EADDRINUSE) return false;
  // Below 1024 an ordinary user may not bind at all; that says nothing about other programs.
  if (err == EACCES) return core::Fail(core::Errorf("port {} needs privileges to bind", port));
  return core::Fail(core::Errorf("bind port {}: {}", port, std::strerror(err)));
}

std::vector<std::uint64_t> SocketInodesOnPort(std::string_view table, int port, bool tcp) {
  std::vector<std::uint64_t> inodes;
  std::istringstream in{std::string(table)};
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string slot, local, remote, state, queues, timer, retr, uid, timeout, inode;
    if (!(f >> slot >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >>
          inode))
      continue;
    const auto colon = local.rfind(':');
    if (colon == std::string::npos) continue;
    unsigned long p = 0;
    try {
      p = std::stoul(local.substr(colon + 1), nullptr, 16);
    } catch (...) {
      continue;
    }
    if (static_cast<int>(p) != port) continue;
    // tcp: 0A is LISTEN; udp: 07 is a bound socket without a peer.
    if (tcp && state != "0A") continue;
    if (!tcp && state != "07") continue;
    try {
      const std::uint64_t n = std::stoull(inode);
      if (n != 0) inodes.push_back(n);
    } catch (...) {
    }
  }
  return inodes;
}

#ifdef __linux__
namespace {

std::string readSmall(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace
#endif

std::optional<PortHolder> FindPortHolder(int port, std::string_view protocol,
                                         const std::string& procRoot) {
#ifdef __linux__
  const bool tcp = protocol != "udp";
  std::vector<std::uint64_t> inodes;
  for (const char* t :
       tcp ? std::vector<const char*>{"tcp", "tcp6"} : std::vector<const char*>{"udp", "udp6"}) {
    auto found = SocketInodesOnPort(readSmall(procRoot + "/net/" + t), port, tcp);
    inodes.insert(inodes.end(), found.begin(), found.end());
  }
  if (inodes.empty()) return std::nullopt;
  std::vector<std::string> wanted;
  for (auto n : inodes) wanted.push_back(fmt::format("socket:[{}]", n));
  DIR* procs = ::opendir(procRoot.c_str());
  if (!procs) return std::nullopt;
  std::optional<PortHolder> holder;
  while (dirent* e = ::readdir(procs)) {
    const std::string pid = e->d_name;
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string fdDir = procRoot + "/" + pid + "/fd";
    DIR* fds = ::opendir(fdDir.c_str());
    if (!fds) continue;  // another user's process
    while (dirent* f = ::readdir(fds)) {
      char target[128];
      const std::string link = fdDir + "/" + f->d_name;
      const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
      if (n <= 0) continue;
      target[n] = '\0';
      for (const auto& w : wanted) {
        if (w == target) {
          std::string comm = readSmall(procRoot + "/" + pid + "/comm");
          while (!comm.empty() && (comm.back() == '\n' || comm.back() == '\r')) comm.pop_back();
          holder = PortHolder{std::stoi(pid), comm};
          break;
        }
      }
      if (holder) break;
    }
    ::closedir(fds);
    if (holder) break;
  }
  ::closedir(procs);
  return holder;
#else
  (void)port;
  (void)protocol;
  (void)procRoot;
  return std::nullopt;
#endif
}

UserGroups CurrentUserGroups() {
  UserGroups g;
  const int n = ::getgroups(0, nullptr);
  if (n > 0) {
    std::vector<gid_t> list(static_cast<std::size_t>(n));
    const int got = ::getgroups(n, list.data());
    for (int i = 0; i < got; ++i) g.process.push_back(static_cast<unsigned>(list[i]));
  }
  g.process.push_back(static_cast<unsigned>(::getegid()));
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found) {
    g.user = found->pw_name;
#ifdef __APPLE__
    std::vector<int> list(256);
    int count = static_cast<int>(list.size());
    if (::getgrouplist(found->pw_name, static_cast<int>(found->pw_gid), list.data(), &count) >= 0)
      for (int i = 0; i < count; ++i) g.account.push_back(static_cast<unsigned>(list[i]));
#else
    std::vector<gid_t> list(256);
    int count = static_cast<int>(list.size());
    if (::getgrouplist(found->pw_name, found->pw_gid, list.data(), &count) >= 0)
      for (int i = 0; i < count; ++i) g.account.push_back(static_cast<unsigned>(list[i]));
#endif
  }
  return g;
}

std::string GroupName(unsigned gid) {
  std::vector<char> buf(16384);
  group gr{};
  group* found = nullptr;
  if (::getgrgid_r(static_cast<gid_t>(gid), &gr, buf.data(), buf.size(), &found) == 0 && found)
    return found->gr_name;
  return std::to_string(gid);
}

core::Result<std::string> LoginEntryPath(const HostEnv& host) {
  auto home = UserHomeDir(host);
  if (!home) return core::Fail(home.error());
  if (host.os == Os::Darwin) return *home + "/Library/LaunchAgents/com.vexa.node.plist";
  auto cfg = UserConfigDir(host);
  if (!cfg) return core::Fail(cfg.error());
  return *cfg + "/autostart/com.vexa.node.desktop";
}

bool DesktopSession(const HostEnv& host) {
  if (host.os == Os::Darwin) return true;
  for (const char* v : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    auto value = host.Get(v);
    if (value && !value->empty()) return true;
  }
  return false;
}

}  // namespace platform
