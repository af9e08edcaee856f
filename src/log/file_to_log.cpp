#include "log/file_to_log.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "core/sys.hpp"

namespace logging {

namespace {

// The length of the longest prefix of s (at most n bytes) that does not end inside a UTF-8
// sequence, so a long line is not cut through a character. Falls back to n for bytes that are
// not UTF-8 anyway.
std::size_t utf8Cut(std::string_view s, std::size_t n) {
  if (n >= s.size()) return s.size();
  std::size_t i = n;
  for (int back = 0; back < 3 && i > 0; ++back) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if ((c & 0xC0) != 0x80) break;  // s[i] starts a character: cut before it
    --i;
  }
  const unsigned char c = static_cast<unsigned char>(s[i]);
  return (c & 0xC0) == 0x80 || i == 0 ? n : i;
}

}  // namespace

FileToLog::FileToLog(Logger log, int readFd, int writeFd, int wakeReadFd, int wakeWriteFd)
    : log_(std::move(log)),
      readFd_(readFd),
      writeFd_(writeFd),
      wakeReadFd_(wakeReadFd),
      wakeWriteFd_(wakeWriteFd) {
  thread_ = std::thread([this] { copy(); });
}

FileToLog::~FileToLog() { Close(); }

core::Error FileToLog::Close() {
  std::call_once(closeOnce_, [this] {
    ::close(writeFd_);
    writeFd_ = -1;
    // Copies of the write end may live on (fds 1 and 2 of child processes), so end of input
    // may never come: tell the thread to stop once the pipe has nothing more to read.
    stopping_.store(true);
    const char one = 1;
    while (::write(wakeWriteFd_, &one, sizeof one) < 0 && errno == EINTR) {
    }
    if (thread_.joinable()) thread_.join();
    ::close(readFd_);
    ::close(wakeReadFd_);
    ::close(wakeWriteFd_);
    readFd_ = wakeReadFd_ = wakeWriteFd_ = -1;
  });
  return {};
}

void FileToLog::emit(std::string_view line) { log_.Info(line); }

void FileToLog::copy() {
  std::string pending;
  std::string buf(kMaxLine, '\0');
  bool open = true;
  while (open) {
    const ssize_t n = ::read(readFd_, buf.data(), buf.size());
    if (n > 0) {
      pending.append(buf.data(), static_cast<std::size_t>(n));
      std::size_t start = 0;
      for (;;) {
        const std::size_t nl = pending.find('\n', start);
        if (nl == std::string::npos) break;
        std::string_view line(pending.data() + start, nl - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        while (line.size() > kMaxLine) {
          const std::size_t cut = utf8Cut(line, kMaxLine);
          emit(line.substr(0, cut));
          line.remove_prefix(cut);
        }
        emit(line);
        start = nl + 1;
      }
      pending.erase(0, start);
      // No line end yet: hand out full pieces now so memory stays bounded. Only once the
      // text is longer than a piece: a line of exactly kMaxLine may still end right here, and
      // the byte after the cut tells whether a character would be split.
      while (pending.size() > kMaxLine) {
        const std::size_t cut = utf8Cut(pending, kMaxLine);
        emit(std::string_view(pending).substr(0, cut));
        pending.erase(0, cut);
      }
      continue;
    }
    if (n == 0) break;  // every write end is closed
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) break;
    if (stopping_.load()) break;  // drained and asked to stop
    pollfd fds[2] = {{readFd_, POLLIN, 0}, {wakeReadFd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) open = false;
  }
  // A last line without a line end is still a line.
  if (!pending.empty()) {
    std::string_view line(pending);
    if (line.back() == '\r') line.remove_suffix(1);
    emit(line);
  }
  log_.V(1).Info("leaving file redirect");
}

core::Result<std::unique_ptr<FileToLog>> NewFileToLog(const std::optional<Logger>& log) {
  if (!log) return core::Fail(core::Error::New("log cannot be nil"));
  int fds[2];
  if (auto e = core::OpenPipe(fds)) return core::Fail(core::Error::Wrap("create pipe", e));
  // A second pipe wakes the copy thread at Close; a pipe rather than an event descriptor, which
  // only Linux has.
  int wake[2];
  if (auto e = core::OpenPipe(wake)) {
    ::close(fds[0]);
    ::close(fds[1]);
    return core::Fail(core::Error::Wrap("create pipe", e));
  }
  // Only the read ends are non-blocking; writers keep ordinary blocking semantics, and the copy
  // thread drains the pipe continuously so they never wait long. The wake pipe's write end never
  // blocks: Close writes one byte once.
  for (int fd : {fds[0], wake[0], wake[1]}) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  return std::unique_ptr<FileToLog>(new FileToLog(*log, fds[0], fds[1], wake[0], wake[1]));
}

}  // namespace logging
