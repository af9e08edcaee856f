// Questions about this machine: free space, folder sizes, ports and who holds them, groups, the
// login entry's place and whether a desktop runs.
#include "platform/host_probe.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace platform {
namespace {

namespace fs = std::filesystem;

TEST(HostProbe, SocketTablesOfProcNet) {
  const std::string table =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
      "timeout inode\n"
      "   0: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 "
      "4242 1 0000000000000000 100 0 0 10 0\n"
      "   1: 0100007F:1F90 0100007F:D431 01 00000000:00000000 00:00000000 00000000     0        0 "
      "4343 1 0000000000000000 100 0 0 10 0\n"
      "   2: 00000000:0050 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 "
      "4444 1 0000000000000000 100 0 0 10 0\n";
  // Port 8080 (1F90): the listener only, not the established connection.
  EXPECT_EQ(SocketInodesOnPort(table, 8080, true), (std::vector<std::uint64_t>{4242}));
  // Port 80 is 0050 in the table, bound there to all addresses.
  EXPECT_EQ(SocketInodesOnPort(table, 80, true), (std::vector<std::uint64_t>{4444}));
  EXPECT_TRUE(SocketInodesOnPort(table, 81, true).empty());
  const std::string udp =
      "   sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
      "timeout inode ref pointer drops\n"
      "  120: 00000000:14E9 00000000:0000 07 00000000:00000000 00:00000000 00000000   104        0 "
      "5151 2 0000000000000000 0\n";
  // 14E9 is 5353. UDP has no listening state, so the last argument is false and the row in state
  // 07 counts.
  EXPECT_EQ(SocketInodesOnPort(udp, 5353, false), (std::vector<std::uint64_t>{5151}));
  EXPECT_TRUE(SocketInodesOnPort("", 5353, false).empty());
  // A row that cannot be parsed is skipped and does not fail the lookup.
  EXPECT_TRUE(SocketInodesOnPort("header\ngarbage line\n", 5353, false).empty());
}

TEST(HostProbe, PortFreeAndItsHolder) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays zero, so bind picks a free one and getsockname below reads it back.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  const int port = ntohs(a.sin_port);
  // The fallback is the opposite of the expected answer, so a failed probe cannot pass as a
  // correct one.
  EXPECT_EQ(PortFree(port, "tcp", "127.0.0.1").value_or(!false), false);
  EXPECT_EQ(PortFree(port, "tcp").value_or(!false), false);
  auto holder = FindPortHolder(port, "tcp");
  ASSERT_TRUE(holder);
  EXPECT_EQ(holder->pid, ::getpid());
  std::string comm;
  // The kernel's own name for this process, which need not match the name of the program file.
  std::ifstream("/proc/self/comm") >> comm;
  EXPECT_EQ(holder->command, comm);
  ::close(fd);
  // No connection was ever made, so closing the listener frees the port at once.
  EXPECT_EQ(PortFree(port, "tcp", "127.0.0.1").value_or(!true), true);
  EXPECT_FALSE(FindPortHolder(port, "tcp"));
  // An address that cannot be parsed gives no value at all, which differs from the answer "not
  // free".
  EXPECT_FALSE(PortFree(port, "tcp", "not-an-address"));
}

TEST(HostProbe, DiskSpaceAndFolderSize) {
  char tmpl[] = "/tmp/vexa-probe-XXXXXX";
  const fs::path dir = ::mkdtemp(tmpl);
  fs::create_directories(dir / "a" / "b");
  std::ofstream(dir / "a" / "one") << std::string(1000, 'x');
  std::ofstream(dir / "a" / "b" / "two") << std::string(234, 'y');
  auto size = SizeOfFolder(dir.string(), core::Context::Background());
  // 1000 bytes in a plus 234 in a/b, so nested folders are included.
  EXPECT_EQ(size.bytes, 1234u);
  EXPECT_TRUE(size.complete);
  // A missing folder counts as 0 bytes.
  EXPECT_EQ(SizeOfFolder((dir / "missing").string(), core::Context::Background()).bytes, 0u);
  auto space = DiskSpaceAt(dir.string());
  ASSERT_TRUE(space) << space.error().message();
  EXPECT_GT(space->total, 0u);
  EXPECT_LE(space->available, space->total);
  // A folder made later is measured on its nearest existing parent.
  auto later = DiskSpaceAt((dir / "not" / "yet").string());
  ASSERT_TRUE(later);
  // Compares the totals, because the available space can change between the two calls.
  EXPECT_EQ(later->total, space->total);
  fs::remove_all(dir);
}

TEST(HostProbe, LoginEntryAndDesktopSession) {
  EXPECT_EQ(*LoginEntryPath(MapHost(Os::Darwin, {{"HOME", "/Users/ann"}})),
            "/Users/ann/Library/LaunchAgents/com.vexa.node.plist");
  EXPECT_EQ(*LoginEntryPath(MapHost(Os::Linux, {{"HOME", "/home/ann"}})),
            "/home/ann/.config/autostart/com.vexa.node.desktop");
  // XDG_CONFIG_HOME takes the place of the .config folder under HOME.
  EXPECT_EQ(
      *LoginEntryPath(MapHost(Os::Linux, {{"HOME", "/home/ann"}, {"XDG_CONFIG_HOME", "/etc/ann"}})),
      "/etc/ann/autostart/com.vexa.node.desktop");
  // Darwin needs no variable, while Linux needs DISPLAY or WAYLAND_DISPLAY to be set.
  EXPECT_TRUE(DesktopSession(MapHost(Os::Darwin, {})));
  EXPECT_FALSE(DesktopSession(MapHost(Os::Linux, {})));
  // A variable that is set but empty counts as unset.
  EXPECT_FALSE(DesktopSession(MapHost(Os::Linux, {{"DISPLAY", ""}})));
  EXPECT_TRUE(DesktopSession(MapHost(Os::Linux, {{"DISPLAY", ":0"}})));
  EXPECT_TRUE(DesktopSession(MapHost(Os::Linux, {{"WAYLAND_DISPLAY", "wayland-0"}})));
}

TEST(HostProbe, GroupsOfTheUser) {
  const auto g = CurrentUserGroups();
  EXPECT_FALSE(g.user.empty());
  // The effective group has to be among the groups reported for the process.
  EXPECT_NE(std::find(g.process.begin(), g.process.end(), static_cast<unsigned>(::getegid())),
            g.process.end());
  EXPECT_EQ(GroupName(0), "root");
  // An id without a name comes back as its digits. This one is close to the 32-bit limit, so a
  // real group is unlikely to use it.
  EXPECT_EQ(GroupName(4294900000u), "4294900000");
}

}  // namespace
}  // namespace platform
