#pragma once
// The single-instance lock: an exclusive, non-blocking advisory lock on a file in the temporary
// folder, held until the process ends.
#include <memory>
#include <string>

#include "core/error.hpp"

namespace platform {

// "vexa-lock" in $TMPDIR, or in /tmp when TMPDIR is unset or empty.
std::string InstanceLockPath();

class InstanceLock {
 public:
  // Makes sure the file can be created or opened (0644, never truncated); failure here means
  // the file cannot be used at all.
  static core::Error Prepare(const std::string& path);
  // Takes the lock without waiting; fails when another process holds it.
  static core::Result<std::unique_ptr<InstanceLock>> Acquire(const std::string& path);

  ~InstanceLock();
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;
  const std::string& path() const { return path_; }

 private:
  InstanceLock(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
  std::string path_;
  int fd_ = -1;
};

}  // namespace platform
