/*
 * Compares thin wrappers over system calls with what the kernel itself reports: descriptor flags,
 * socket options, file times, and what a spawned child can see. Opened descriptors go into a guard
 * that closes them even when a failed ASSERT leaves the function early.
 */
#include "core/sys.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/process.hpp"
#include "core/strings.hpp"

namespace {

bool closeOnExec(int fd) {
  // A failing fcntl gives -1, which has the flag's bit set, so the sign is tested before the bit.
  const int flags = ::fcntl(fd, F_GETFD);
  return flags >= 0 && (flags & FD_CLOEXEC) != 0;
}

// Whether a child started the usual way sees the descriptor: the check a leak would fail.
bool childSees(int fd) {
  auto r = core::RunProcess({"sh", "-c", "[ -e /dev/fd/" + std::to_string(fd) + " ]"});
  EXPECT_TRUE(r) << r.error().message();
  // A shell that could not be run gives false too, the same as a closed descriptor; the EXPECT
  // above turns that case into a failure.
  return r && r->exitCode == 0;
}

// Owns the listed descriptors and closes them at the end of the scope. A copy would close the same
// numbers a second time, so keep one object per set.
struct Fds {
  std::vector<int> fds;
  ~Fds() {
    for (int fd : fds) ::close(fd);
  }
};

}  // namespace

TEST(Sys, DescriptorsAreClosedOnExec) {
  struct Case {
    const char* name;
    std::function<std::vector<int>()> open;
    bool inherited;
  };
  const std::vector<Case> cases = {
      {"pipe, both ends",
       [] {
         int p[2];
         EXPECT_FALSE(core::OpenPipe(p));
         return std::vector<int>{p[0], p[1]};
       },
       false},
      {"unix stream socket",
       [] {
         auto s = core::OpenSocket(AF_UNIX, SOCK_STREAM);
         EXPECT_TRUE(s) << s.error().message();
         // A failed open becomes -1, which the ASSERT_GE in the loop stops before it is used.
         return std::vector<int>{s.value_or(-1)};
       },
       false},
      {"plain pipe marked afterwards",
       [] {
         int p[2];
         EXPECT_EQ(::pipe(p), 0);
         for (int fd : p) EXPECT_FALSE(core::SetCloseOnExec(fd));
         return std::vector<int>{p[0], p[1]};
       },
       false},
#ifndef POSIX_SPAWN_CLOEXEC_DEFAULT  // where spawning closes everything not handed over
      // The control: without the flag the child does see it, so the check above can fail.
      {"plain pipe left alone",
       [] {
         int p[2];
         EXPECT_EQ(::pipe(p), 0);
         return std::vector<int>{p[0], p[1]};
       },
       true},
#endif
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Opened inside the loop, so the descriptors of one case are closed before the next case opens
    // its own.
    Fds opened{c.open()};
    for (int fd : opened.fds) {
      ASSERT_GE(fd, 0);
      EXPECT_EQ(closeOnExec(fd), !c.inherited);
      EXPECT_EQ(childSees(fd), c.inherited);
    }
  }
}

TEST(Sys, PipeCarriesBytesAndSocketIsOfTheTypeAsked) {
  int p[2];
  ASSERT_FALSE(core::OpenPipe(p));
  Fds guard{{p[0], p[1]}};
  // Two bytes fit in the pipe's buffer, so one thread can write and then read without blocking.
  ASSERT_EQ(::write(p[1], "hi", 2), 2);
  char buf[2];
  ASSERT_EQ(::read(p[0], buf, 2), 2);
  EXPECT_EQ(std::string(buf, 2), "hi");

  for (int type : {SOCK_STREAM, SOCK_DGRAM}) {
    auto s = core::OpenSocket(AF_UNIX, type);
    ASSERT_TRUE(s) << s.error().message();
    Fds sg{{*s}};
    int got = 0;
    socklen_t len = sizeof got;
    ASSERT_EQ(::getsockopt(*s, SOL_SOCKET, SO_TYPE, &got, &len), 0);
    EXPECT_EQ(got, type);
  }
  auto bad = core::OpenSocket(-1, SOCK_STREAM);
  ASSERT_FALSE(bad);
  // rfind starting at 0 can match at the front alone, so this checks the prefix.
  EXPECT_EQ(bad.error().message().rfind("socket: ", 0), 0u) << bad.error().message();
}

TEST(Sys, ModTimeKeepsNanoseconds) {
  namespace fs = std::filesystem;
  // The process id keeps test runs at the same time from sharing the file.
  const fs::path file = fs::temp_directory_path() / ("vx-sys-mtime-" + std::to_string(::getpid()));
  {
    std::FILE* f = std::fopen(file.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
  }
  // The first time uses all nine nanosecond digits, the second has 1 ns that microsecond precision
  // would lose, and the third lies beyond a signed 32-bit count of seconds.
  for (timespec t :
       {timespec{1700000000, 123456789}, timespec{86400, 1}, timespec{4000000000, 0}}) {
    // The first element is the access time, the second the modification time.
    const timespec times[2] = {t, t};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    const auto got = core::ModTime(st).time_since_epoch();
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::nanoseconds>(got),
              std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec))
        << t.tv_sec;
  }
  fs::remove(file);
}

TEST(Sys, RandomBytesFillTheWholeBuffer) {
  // Sizes around the 256-byte step of the system call; 16 bytes or more, so an all-zero draw
  // has a chance of 2^-128.
  for (std::size_t n : {16u, 255u, 256u, 257u, 1000u}) {
    SCOPED_TRACE(n);
    std::vector<unsigned char> a(n, 0), b(n, 0);
    core::RandomBytes(a.data(), n);
    core::RandomBytes(b.data(), n);
    EXPECT_NE(a, b);
    // Every 16-byte window is filled, the last one too.
    for (std::size_t off = 0; off + 16 <= n; off += 16) {
      EXPECT_TRUE(std::any_of(a.begin() + off, a.begin() + off + 16, [](auto c) { return c; }))
          << off;
    }
    // The windows above start at multiples of 16: for 257 they end at byte 256 and for 1000 at
    // 992, so this one, counted from the end, covers the rest.
    EXPECT_TRUE(std::any_of(a.end() - 16, a.end(), [](auto c) { return c; }));
  }
}
