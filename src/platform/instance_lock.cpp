/*
 * Lets one process at a time hold a lock on a file in the temporary folder. The lock lives as long
 * as the InstanceLock object keeps its descriptor open.
 */
#include "platform/instance_lock.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace platform {

// An unset or empty TMPDIR means "/tmp". "/var/tmp//" gives "/var/tmp/vexa-lock".
std::string InstanceLockPath() {
  const char* tmp = std::getenv("TMPDIR");
  std::string dir = (tmp != nullptr && *tmp != '\0') ? tmp : "/tmp";
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir == "/" ? "/vexa-lock" : dir + "/vexa-lock";
}

// Creates the file if needed without locking it.
core::Error InstanceLock::Prepare(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return core::Error::New(fmt::format("open {}: {}", path, std::strerror(errno)));
  ::close(fd);
  return {};
}

core::Result<std::unique_ptr<InstanceLock>> InstanceLock::Acquire(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    return core::Fail(core::Error::New(fmt::format("open {}: {}", path, std::strerror(errno))));
  }
  // LOCK_NB fails at once when another holder exists, instead of waiting.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    ::close(fd);
    return core::Fail(core::Error::New(fmt::format("lock {}: {}", path, std::strerror(err))));
  }
  return std::unique_ptr<InstanceLock>(new InstanceLock(path, fd));
}

InstanceLock::~InstanceLock() {
  // Closing releases the lock; the file itself stays.
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace platform
