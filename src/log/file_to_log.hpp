#pragma once
// Turns whatever is written into a pipe into information records, one per line.
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "core/error.hpp"
#include "log/logger.hpp"

namespace logging {

class FileToLog {
 public:
  // The longest line written as one record; longer lines become several records.
  static constexpr std::size_t kMaxLine = 64 * 1024;

  ~FileToLog();
  FileToLog(const FileToLog&) = delete;
  FileToLog& operator=(const FileToLog&) = delete;

  // The write end of the pipe.
  int File() const { return writeFd_; }
  // Closes the write end, copies what is still buffered in the pipe, stops the copy thread and
  // closes the read end. Always returns no error; calling it again does nothing.
  core::Error Close();

 private:
  friend core::Result<std::unique_ptr<FileToLog>> NewFileToLog(const std::optional<Logger>& log);
  FileToLog(Logger log, int readFd, int writeFd, int wakeReadFd, int wakeWriteFd);
  void copy();
  void emit(std::string_view line);

  Logger log_;
  int readFd_ = -1;
  int writeFd_ = -1;
  // A pipe whose one byte tells the copy thread to finish once the pipe is drained.
  int wakeReadFd_ = -1;
  int wakeWriteFd_ = -1;
  std::atomic<bool> stopping_{false};
  std::once_flag closeOnce_;
  std::thread thread_;
};

// Starts a pipe whose lines go to `log` as information records (without pairs). A line ends at
// a line feed; a carriage return before it is dropped. The copy never stops while the pipe is
// open: a line longer than kMaxLine is written in pieces, so a writer never blocks on a full
// pipe. An absent log fails with "log cannot be nil".
core::Result<std::unique_ptr<FileToLog>> NewFileToLog(const std::optional<Logger>& log);

}  // namespace logging
