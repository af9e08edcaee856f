/*
 * Sends one-line requests over a Unix stream socket and reads one-line JSON answers. Dial connects
 * and hands the descriptor to a Client, which closes it on destruction; Call encodes a request and
 * leaves the traffic to Exchange. Bytes received past an answer's newline stay in buf_ for the
 * next Exchange, and answers are not checked against their request, so exchanges on one client
 * must not overlap.
 */
#include "control/client.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/bounded_read.hpp"
#include "core/sys.hpp"

namespace control {

const core::Error ErrNotRunning = core::Error::New("Vexa Node is not running");

namespace {
#if defined(MSG_NOSIGNAL)
// Makes a send to a closed peer fail with EPIPE instead of raising SIGPIPE, which by default ends
// the process.
constexpr int kNoSigPipe = MSG_NOSIGNAL;
#else
constexpr int kNoSigPipe = 0;
#endif
}  // namespace

core::Result<std::unique_ptr<Client>> Client::Dial(const std::string& path) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // The path and its terminating NUL must both fit, so a path exactly as long as sun_path is
  // refused.
  if (path.size() >= sizeof a.sun_path)
    return core::Fail(core::Errorf("control socket path is too long: {}", path));
  std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
  auto fd = core::OpenSocket(AF_UNIX, SOCK_STREAM);
  if (!fd) return core::Fail(fd.error());
  // A server whose listen queue is full makes connect wait; not for ever.
  timeval limit{10, 0};
  (void)::setsockopt(*fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  if (::connect(*fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
    // Saved first because close may overwrite errno.
    const int err = errno;
    ::close(*fd);
    // No socket file, a file nobody listens on, or a parent that is not a directory: all mean no
    // server, and carry ErrNotRunning as cause.
    if (err == ENOENT || err == ECONNREFUSED || err == ENOTDIR)
      return core::Fail(core::Error::WithCause(
          fmt::format("Vexa Node is not running (nothing serves {})", path), ErrNotRunning));
    return core::Fail(
        core::Errorf("cannot reach the control socket {}: {}", path, std::strerror(err)));
  }
  return std::unique_ptr<Client>(new Client(*fd));
}

Client::~Client() {
  if (fd_ >= 0) ::close(fd_);
}

core::Result<Json> Client::Exchange(const std::string& requestLine,
                                    std::chrono::milliseconds deadline) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  auto left = [&] {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        end - std::chrono::steady_clock::now())
                        .count();
    // Never negative, since poll would then wait without limit; the cap keeps the cast within int.
    return ms <= 0 ? 0 : static_cast<int>(std::min<std::int64_t>(ms, 1 << 30));
  };
  const std::string out = requestLine + "\n";
  // A server that refuses us may answer and close before the request is through; its answer
  // is still read.
  core::Error sendError;
  // send may take only part of the data, so off advances until all is out. The deadline is not
  // checked here, but time spent counts against it.
  for (std::size_t off = 0; off < out.size();) {
    const ssize_t n = ::send(fd_, out.data() + off, out.size() - off, kNoSigPipe);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      sendError = core::Errorf("sending the request: {}", std::strerror(errno));
      break;
    }
    off += static_cast<std::size_t>(n);
  }
  for (;;) {
    // Searched before polling, so a line already buffered is answered without waiting.
    if (auto nl = buf_.find('\n'); nl != std::string::npos) {
      const std::string line = buf_.substr(0, nl);
      buf_.erase(0, nl + 1);
      core::InputLimits limits;
      limits.maxBytes = kMaxAnswerLine;
      auto j = core::ReadOrderedJson(line, limits);
      if (!j) return core::Fail(core::Error::Wrap("the node's answer", j.error()));
      return *j;
    }
    if (buf_.size() > kMaxAnswerLine)
      return core::Fail(core::Error::New("the node's answer is too large"));
    pollfd p{fd_, POLLIN, 0};
    const int ms = left();
    const int ready = ms == 0 ? 0 : ::poll(&p, 1, ms);
    // The next round recomputes the time left, so signals do not extend the deadline.
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0)
      return core::Fail(core::Errorf("the node did not answer within {} s",
                                     std::chrono::duration<double>(deadline).count()));
    char chunk[65536];
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    // The earlier send failure explains the missing answer better than the read result does.
    if (n <= 0 && sendError) return core::Fail(sendError);
    if (n < 0) return core::Fail(core::Errorf("reading the answer: {}", std::strerror(errno)));
    if (n == 0)
      return core::Fail(core::Error::New("the node closed the connection without an answer"));
    buf_.append(chunk, static_cast<std::size_t>(n));
  }
}

core::Result<Json> Client::Call(const std::string& op, const Json& args,
                                std::chrono::milliseconds deadline) {
  return Exchange(EncodeRequest(op, args), deadline);
}

}  // namespace control
