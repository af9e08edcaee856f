#include "core/sys.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/strings.hpp"

namespace core {

namespace {

Error sysError(const char* what, int err) { return Errorf("{}: {}", what, std::strerror(err)); }

}  // namespace

Error SetCloseOnExec(int fd) {
  const int flags = ::fcntl(fd, F_GETFD);
  if (flags < 0 || ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) < 0) return sysError("fcntl", errno);
  return {};
}

Error OpenPipe(int fds[2]) {
#if defined(__linux__)
  // Atomic: no window in which a concurrent spawn could inherit the ends.
  if (::pipe2(fds, O_CLOEXEC) != 0) return sysError("pipe", errno);
  return {};
#else
  // No pipe2 here; process spawning closes what it does not hand over where the system allows
  // (see process.cpp), which covers the window between pipe and fcntl.
  if (::pipe(fds) != 0) return sysError("pipe", errno);
  for (int i = 0; i < 2; ++i) {
    if (auto e = SetCloseOnExec(fds[i])) {
      ::close(fds[0]);
      ::close(fds[1]);
      fds[0] = fds[1] = -1;
      return e;
    }
  }
  return {};
#endif
}

Result<int> OpenSocket(int domain, int type, int protocol) {
#if defined(SOCK_CLOEXEC)
  const int fd = ::socket(domain, type | SOCK_CLOEXEC, protocol);
  if (fd < 0) return Fail(sysError("socket", errno));
#else
  const int fd = ::socket(domain, type, protocol);
  if (fd < 0) return Fail(sysError("socket", errno));
  if (auto e = SetCloseOnExec(fd)) {
    ::close(fd);
    return Fail(e);
  }
#endif
#if defined(SO_NOSIGPIPE)
  const int one = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one) != 0) {
    const int err = errno;
    ::close(fd);
    return Fail(sysError("setsockopt", err));
  }
#endif
  return fd;
}

std::chrono::system_clock::time_point ModTime(const struct stat& st) {
#if defined(__APPLE__)
  const struct timespec& t = st.st_mtimespec;
#else
  const struct timespec& t = st.st_mtim;
#endif
  using Clock = std::chrono::system_clock;
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(
      std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec)));
}

void RandomBytes(void* buf, std::size_t n) {
  // getentropy exists on both systems (glibc 2.25, macOS 10.12) and never returns short; it
  // takes at most 256 bytes a call.
  constexpr std::size_t kMaxChunk = 256;
  auto* p = static_cast<unsigned char*>(buf);
  while (n > 0) {
    const std::size_t chunk = std::min(n, kMaxChunk);
    if (::getentropy(p, chunk) != 0) {
      if (errno == EINTR) continue;
      std::fprintf(stderr, "random source failed: %s\n", std::strerror(errno));
      std::abort();
    }
    p += chunk;
    n -= chunk;
  }
}

}  // namespace core
