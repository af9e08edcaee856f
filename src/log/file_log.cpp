/*
 * Writes log records to a rotating file, optionally copied to standard error, and can route the
 * process's own stdout and stderr into the same log. NewFileLogger builds just the file sink;
 * NewFileLog adds a pipe per stream, whose lines come back as records of loggers named "stdout"
 * and "stderr". Closing the sink first puts the streams back and drains the pipes, then syncs the
 * file, so late output is still recorded.
 */
#include "log/file_log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "log/file_to_log.hpp"

namespace logging {

namespace {

// A copy of the standard error the process had before NewFileLog redirected it: the place for
// messages written just before an abort, which must not vanish into the log pipe.
std::atomic<int> gOriginalStderr{-1};
std::atomic<int> gNewFileLogCalls{0};

// A write may take only part of the bytes, so the rest is retried until none is left; an
// interrupted call is simply repeated.
void writeFd(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // record write failures are not reported
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Falls back to the current standard error as long as no copy has been saved.
int abortStream() {
  const int fd = gOriginalStderr.load();
  return fd >= 0 ? fd : STDERR_FILENO;
}

class FileSink final : public Sink {
 public:
  FileSink(std::unique_ptr<RotatingFile> file, int stderrFd, bool verbose, bool development,
           Clock clock)
      : file_(std::move(file)),
        stderrFd_(stderrFd),
        verbose_(verbose),
        development_(development),
        clock_(std::move(clock)) {}

  ~FileSink() override {
    if (stderrFd_ >= 0) ::close(stderrFd_);
  }

  bool Enabled(int verbosity) const override {
    // Verbosity 0 and below always passes, 1 needs verbose, and 2 or more is never written.
    return verbosity <= 0 || (verbosity == 1 && verbose_);
  }

  void Write(Record record) override {
    // Only information records are filtered; errors are written whatever their verbosity.
    if (record.kind == Record::Kind::Info && !Enabled(record.verbosity)) return;
    output(EncodeRecord(record, now()));
  }

  void ReportMalformed(Record problem) override {
    const std::string line = EncodeRecord(problem, now());
    output(line);
    if (development_) {
      // With a stderr copy, output has already shown the line there; without one, it is written
      // here so that the reason for the abort is visible.
      if (stderrFd_ < 0) writeFd(abortStream(), line);
      std::abort();
    }
  }

  core::Error Close() override {
    std::vector<std::function<void()>> closers;
    {
      std::lock_guard lock(closeMu_);
      // Taking the list out under the lock makes a second Close find it empty, so no closer runs
      // twice. They run after the lock is released.
      closers.swap(closers_);
    }
    for (auto& c : closers) c();
    // Must follow the closers, which may still deliver drained lines to the file.
    file_->Sync();
    return {};
  }

  void AddCloser(std::function<void()> c) {
    std::lock_guard lock(closeMu_);
    closers_.push_back(std::move(c));
  }

 private:
  std::chrono::system_clock::time_point now() const {
    return clock_ ? clock_() : std::chrono::system_clock::now();
  }

  void output(std::string_view line) {
    // One lock spans both writes, so lines from different threads do not mix and have the same
    // order in the file and on stderr.
    std::lock_guard lock(writeMu_);
    file_->Write(line);
    if (stderrFd_ >= 0) writeFd(stderrFd_, line);
  }

  std::unique_ptr<RotatingFile> file_;
  int stderrFd_;
  bool verbose_;
  bool development_;
  Clock clock_;
  std::mutex writeMu_;
  std::mutex closeMu_;
  std::vector<std::function<void()>> closers_;
};

// Points fd (1 or 2) at a pipe and back again.
class StdRedirect {
 public:
  StdRedirect(int fd, std::FILE* stream, std::unique_ptr<FileToLog> pipe)
      : fd_(fd), stream_(stream), pipe_(std::move(pipe)) {}

  core::Error Start() {
    // Text buffered before the switch belongs to the original target, so it is pushed out first.
    std::fflush(stream_);
    // The lower bound of 3 keeps the copy off the standard descriptor numbers, and close-on-exec
    // keeps it from programs started later.
    saved_ = ::fcntl(fd_, F_DUPFD_CLOEXEC, 3);  // -1 when fd was not open
    if (::dup2(pipe_->File(), fd_) < 0) {
      // Saved before close, which may overwrite errno.
      const int e = errno;
      if (saved_ >= 0) ::close(saved_);
      saved_ = -1;
      return core::Error::New(std::string("redirect standard stream: ") + std::strerror(e));
    }
    started_ = true;
    // Full buffering would hold lines back until exit; a line is the unit of a record.
    if (fd_ == STDOUT_FILENO) std::setvbuf(stream_, nullptr, _IOLBF, BUFSIZ);
    return {};
  }

  // Restores the original target first, so nothing written afterwards lands in a pipe whose
  // reader is gone; then lets the copy thread drain the pipe and stop.
  void Stop() {
    if (started_) {
      // Moves text still in the stream's buffer into the pipe while the descriptor points there.
      std::fflush(stream_);
      if (saved_ >= 0) {
        ::dup2(saved_, fd_);
        ::close(saved_);
      } else {
        // There is no original to restore, but the descriptor must still leave the pipe: a reader
        // sees the end only once every write end is closed.
        const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (null >= 0) {
          ::dup2(null, fd_);
          ::close(null);
        }
      }
      started_ = false;
    }
    // Runs even if Start failed or was never called, so that the pipe is shut down in those cases
    // too.
    pipe_->Close();
  }

 private:
  int fd_;
  std::FILE* stream_;
  std::unique_ptr<FileToLog> pipe_;
  int saved_ = -1;
  bool started_ = false;
};

}  // namespace

core::Result<Logger> NewFileLogger(FileLogOptions opts) {
  // Has to come before opts.clock is moved into the sink below.
  if (!opts.rotation.clock) opts.rotation.clock = opts.clock;
  auto file = std::make_unique<RotatingFile>(opts.path, opts.rotation);
  if (auto err = file->Rotate()) return core::Fail(core::Error::Wrap("new file log", err));
  int stderrFd = -1;
  // The sink writes to its own duplicate, which keeps the original target after descriptor 2 is
  // redirected. Writing to 2 itself would feed each line back through the pipe as a new record.
  if (opts.stderrFd >= 0) stderrFd = ::fcntl(opts.stderrFd, F_DUPFD_CLOEXEC, 3);
  auto sink = std::make_shared<FileSink>(std::move(file), stderrFd, opts.verbose, opts.development,
                                         std::move(opts.clock));
  return Logger(sink, true);
}

core::Result<Logger> NewFileLog(const std::string& path, bool writeStdErr, bool verbose,
                                bool development) {
  // Counts calls, not successes: a second call aborts even if the first one failed.
  if (gNewFileLogCalls.fetch_add(1) != 0) {
    writeFd(abortStream(), "too many calls to NewFileLog\n");
    std::abort();
  }
  FileLogOptions opts;
  opts.path = path;
  opts.verbose = verbose;
  opts.development = development;
  struct stat st {};
  if (writeStdErr && ::fstat(STDERR_FILENO, &st) == 0) opts.stderrFd = STDERR_FILENO;
  auto log = NewFileLogger(std::move(opts));
  if (!log) return log;
  // Must happen before the redirects start, while descriptor 2 still leads to the real standard
  // error.
  if (gOriginalStderr.load() < 0 && ::fstat(STDERR_FILENO, &st) == 0) {
    gOriginalStderr.store(::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3));
  }

  auto out = NewFileToLog(log->WithName("stdout"));
  if (!out) return core::Fail(core::Error::Wrap("new file log", out.error()));
  auto err = NewFileToLog(log->WithName("stderr"));
  if (!err) {
    (*out)->Close();
    return core::Fail(core::Error::Wrap("new file log", err.error()));
  }
  // Shared because the closers are std::function objects, which must be copyable, while
  // StdRedirect owns its pipe uniquely.
  auto outRedirect = std::make_shared<StdRedirect>(STDOUT_FILENO, stdout, std::move(*out));
  auto errRedirect = std::make_shared<StdRedirect>(STDERR_FILENO, stderr, std::move(*err));
  if (auto e = outRedirect->Start()) {
    outRedirect->Stop();
    // errRedirect has not started yet, so this only closes its pipe.
    errRedirect->Stop();
    return core::Fail(core::Error::Wrap("new file log", e));
  }
  if (auto e = errRedirect->Start()) {
    outRedirect->Stop();
    errRedirect->Stop();
    return core::Fail(core::Error::Wrap("new file log", e));
  }
  // The cast holds because NewFileLogger always creates a FileSink.
  auto* sink = static_cast<FileSink*>(log->sink().get());
  sink->AddCloser([outRedirect] { outRedirect->Stop(); });
  sink->AddCloser([errRedirect] { errRedirect->Stop(); });
  return log;
}

}  // namespace logging
