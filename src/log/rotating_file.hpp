#pragma once
// A log file that is moved aside to a time-stamped backup when it would grow past its limit.
// Backups sit next to the file: "service.log" becomes "service-2024-04-09T23-01-17.123.log"
// (rotation time in UTC). Only the newest backups are kept, and none older than the age limit;
// age and order come from the time in the name, never from file dates.
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "log/encoder.hpp"

namespace logging {

struct RotationOptions {
  std::uint64_t maxSize = 10ull * 1024 * 1024;
  int maxBackups = 3;
  std::chrono::hours maxAge{24 * 30};
  Clock clock;  // empty: the system clock
};

// The backup name of `path` for a rotation at `t`.
std::string BackupName(const std::string& path, std::chrono::system_clock::time_point t);
// The rotation time in a backup's file name (no folder), or nothing when `fileName` is not a
// backup of the log file named `logFileName`.
std::optional<std::chrono::system_clock::time_point> BackupTime(std::string_view logFileName,
                                                                std::string_view fileName);

class RotatingFile {
 public:
  explicit RotatingFile(std::string path, RotationOptions opts = {});
  ~RotatingFile();
  RotatingFile(const RotatingFile&) = delete;
  RotatingFile& operator=(const RotatingFile&) = delete;

  // Appends bytes, rotating first when they would take the file past its limit. A single write
  // larger than the limit goes whole into a fresh file rather than being lost. The bytes are
  // handed to the system before it returns (no buffering in the process).
  core::Error Write(std::string_view bytes);
  // Moves the current file (when there is one) to a backup and starts a new one, creating the
  // folder when it is missing; then removes surplus and expired backups.
  core::Error Rotate();
  // Flushes the file to disk.
  core::Error Sync();

  const std::string& path() const { return path_; }

 private:
  core::Error openExistingOrNew();
  core::Error rotateLocked();
  void removeOldBackups(std::chrono::system_clock::time_point now);
  std::chrono::system_clock::time_point now() const;

  std::string path_;
  RotationOptions opts_;
  std::mutex mu_;
  int fd_ = -1;
  std::uint64_t size_ = 0;
};

}  // namespace logging
