#include "control/server.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "config/node_config.hpp"
#include "core/strings.hpp"
#include "core/sys.hpp"

namespace control {

namespace {

#if defined(MSG_NOSIGNAL)
// Writing to a client that has gone would otherwise raise SIGPIPE, whose default action ends the
// process; with the flag, send just fails.
constexpr int kSendFlags = MSG_NOSIGNAL;
#else
constexpr int kSendFlags = 0;  // the socket carries SO_NOSIGPIPE instead
#endif

core::Error sysError(std::string_view what, int err) {
  return core::Errorf("{}: {}", what, std::strerror(err));
}

core::Result<sockaddr_un> socketAddress(const std::string& path) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // The address must also hold the closing zero byte. With the 108-byte field of Linux, a path of
  // 107 bytes fits and one of 108 is refused.
  if (path.size() >= sizeof a.sun_path)
    return core::Fail(core::Errorf("control socket path is too long ({} bytes, at most {}): {}",
                                   path.size(), sizeof a.sun_path - 1, path));
  std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
  return a;
}

// Whether a process accepts connections on path.
bool answers(const std::string& path) {
  auto addr = socketAddress(path);
  if (!addr) return false;
  auto fd = core::OpenSocket(AF_UNIX, SOCK_STREAM);
  if (!fd) return false;
  // Connecting is the whole test; nothing is sent. A server of this kind then reads end of stream
  // with an empty buffer and closes without an answer.
  const bool ok = ::connect(*fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) == 0;
  ::close(*fd);
  return ok;
}

// Milliseconds left until deadline, at least 0.
int msLeft(std::chrono::steady_clock::time_point deadline) {
  // The cast drops fractions, so less than one millisecond left counts as expired. The upper cap
  // keeps a very long deadline within the int that poll takes.
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  return left.count() <= 0 ? 0 : static_cast<int>(std::min<std::int64_t>(left.count(), 1 << 30));
}

}  // namespace

core::Result<std::string> ControlSocketPath(const platform::HostEnv& host) {
  // An empty or relative value is ignored in favour of the configuration folder. With
  // /run/user/1000 the socket is /run/user/1000/vexa-node/control.sock.
  if (auto runtime = host.Get("XDG_RUNTIME_DIR");
      runtime && !runtime->empty() && runtime->front() == '/')
    return core::PathJoin({*runtime, "vexa-node", "control.sock"});
  auto base = config::GetConfigBaseDir(host);
  if (!base) return core::Fail(base.error());
  return core::PathJoin({*base, "control.sock"});
}

core::Result<std::string> ControlSocketPath() { return ControlSocketPath(platform::ProcessHost()); }

// Asks the kernel who is at the other end, so the answer does not depend on anything the client
// sends.
core::Result<uid_t> PeerUid(int fd) {
#if defined(__linux__)
  struct ucred cred {};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0)
    return core::Fail(sysError("peer credentials", errno));
  return cred.uid;
#else
  uid_t uid = 0;
  gid_t gid = 0;
  if (::getpeereid(fd, &uid, &gid) != 0) return core::Fail(sysError("peer credentials", errno));
  return uid;
#endif
}

Server::Server(ServerOptions options, RequestHandler handler)
    : o_(std::move(options)), handler_(std::move(handler)) {}

core::Result<std::unique_ptr<Server>> Server::Listen(ServerOptions options,
                                                     RequestHandler handler) {
  if (options.path.empty()) return core::Fail(core::Error::New("control socket path is required"));
  if (!handler) return core::Fail(core::Error::New("request handler is required"));
  if (options.maxConnections == 0) options.maxConnections = 1;
  auto addr = socketAddress(options.path);
  if (!addr) return core::Fail(addr.error());

  // A folder we make is private; one that exists (the configuration folder) keeps its mode,
  // and the socket's own mode and the peer check guard the socket there.
  const std::filesystem::path dir = std::filesystem::path(options.path).parent_path();
  std::error_code ec;
  if (!std::filesystem::exists(dir, ec)) {
    std::filesystem::create_directories(dir.parent_path(), ec);
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
      return core::Fail(
          core::Error::Wrap("control socket folder " + dir.string(), sysError("mkdir", errno)));
  }

  struct stat st {};
  if (::lstat(options.path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode))
      return core::Fail(
          core::Errorf("{} exists and is not a socket; not replacing it", options.path));
    if (answers(options.path))
      return core::Fail(core::Errorf("another process serves the control socket {}", options.path));
    ::unlink(options.path.c_str());  // left by a process that ended without closing it
  }

  std::unique_ptr<Server> s(new Server(std::move(options), std::move(handler)));
  s->owner_ = s->o_.ownerUid ? *s->o_.ownerUid : ::geteuid();
  auto fd = core::OpenSocket(AF_UNIX, SOCK_STREAM);
  if (!fd) return core::Fail(fd.error());
  s->listenFd_ = *fd;
  if (::bind(s->listenFd_, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0)
    return core::Fail(core::Error::Wrap("bind " + s->o_.path, sysError("bind", errno)));
  if (::chmod(s->o_.path.c_str(), 0600) != 0 || ::lstat(s->o_.path.c_str(), &st) != 0) {
    const int err = errno;
    ::unlink(s->o_.path.c_str());
    return core::Fail(sysError("chmod " + s->o_.path, err));
  }
  s->dev_ = st.st_dev;
  s->ino_ = st.st_ino;
  // The backlog holds the connections that wait while the most are served.
  if (::listen(s->listenFd_, 128) != 0 ||
      ::fcntl(s->listenFd_, F_SETFL, ::fcntl(s->listenFd_, F_GETFL) | O_NONBLOCK) != 0) {
    const int err = errno;
    ::unlink(s->o_.path.c_str());
    return core::Fail(sysError("listen " + s->o_.path, err));
  }
  if (auto err = core::OpenPipe(s->wake_)) {
    ::unlink(s->o_.path.c_str());
    return core::Fail(err);
  }
  s->acceptor_ = std::thread([raw = s.get()] { raw->acceptor(); });
  s->o_.log.Info("control socket listening", "path", s->o_.path);
  return s;
}

Server::~Server() { Close(); }

void Server::SetActivateHandler(std::function<void()> handler) {
  std::lock_guard lk(mu_);
  activate_ = std::move(handler);
}

void Server::Close() {
  std::call_once(closeOnce_, [this] {
    {
      std::lock_guard lk(mu_);
      closing_ = true;
      // Readers and writers blocked on a client return at once.
      for (int fd : active_) ::shutdown(fd, SHUT_RDWR);
    }
    acceptCv_.notify_all();
    if (wake_[1] >= 0) {
      const char b = 1;
      (void)!::write(wake_[1], &b, 1);  // ends the acceptor's poll
    }
    if (acceptor_.joinable()) acceptor_.join();
    // The acceptor has ended, so no connection thread is added now.
    std::map<std::thread::id, std::thread> left;
    {
      std::lock_guard lk(mu_);
      left.swap(connections_);
      finished_.clear();
    }
    for (auto& [id, t] : left) t.join();
    if (listenFd_ >= 0) {
      // Only our own socket file goes: a later instance may have taken the path over.
      struct stat st {};
      if (::lstat(o_.path.c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_)
        ::unlink(o_.path.c_str());
      ::close(listenFd_);
      listenFd_ = -1;
    }
    for (int& fd : wake_) {
      if (fd >= 0) ::close(fd);
      fd = -1;
    }
  });
}

void Server::acceptor() {
  for (;;) {
    std::vector<std::thread> done;
    bool closing = false;
    {
      // Accept only while fewer than maxConnections are served: the others wait in the listen
      // queue. Threads whose connection ended are joined here, outside the lock.
      std::unique_lock lk(mu_);
      acceptCv_.wait(lk, [&] {
        return closing_ || connections_.size() - finished_.size() < o_.maxConnections;
      });
      for (auto id : finished_) {
        auto it = connections_.find(id);
        done.push_back(std::move(it->second));
        connections_.erase(it);
      }
      finished_.clear();
      closing = closing_;
    }
    for (auto& t : done) t.join();
    if (closing) return;
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      o_.log.Error(sysError("poll", errno), "control socket stopped serving");
      return;
    }
    if (fds[1].revents != 0) return;
    const int fd = ::accept(listenFd_, nullptr, nullptr);
    if (fd < 0) continue;  // the client gave up meanwhile
    (void)core::SetCloseOnExec(fd);
#if defined(SO_NOSIGPIPE)
    const int one = 1;
    (void)::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one);
#endif
    // The connection is waited on with poll only.
    (void)::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    std::lock_guard lk(mu_);
    if (closing_) {
      ::close(fd);
      return;
    }
    // A thread per connection, started when one comes: the socket is used now and then, and
    // idle threads waiting for it would only hold memory for the node's whole life.
    active_.insert(fd);
    std::thread t([this, fd] { serveConnection(fd); });
    const auto id = t.get_id();
    connections_.emplace(id, std::move(t));
  }
}

void Server::serveConnection(int fd) {
  serve(fd);
  std::lock_guard lk(mu_);
  active_.erase(fd);
  ::close(fd);
  finished_.push_back(std::this_thread::get_id());
  acceptCv_.notify_one();
}

bool Server::writeAll(int fd, const std::string& data) {
  // One deadline covers the whole answer, however many partial sends it takes, so a client that
  // reads slowly cannot hold the worker beyond it.
  const auto deadline = std::chrono::steady_clock::now() + o_.writeDeadline;
  std::size_t off = 0;
  while (off < data.size()) {
    const ssize_t n = ::send(fd, data.data() + off, data.size() - off, kSendFlags);
    if (n > 0) {
      off += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{fd, POLLOUT, 0};
      const int left = msLeft(deadline);
      if (left == 0 || ::poll(&p, 1, left) <= 0) return false;
      continue;
    }
    return false;
  }
  return true;
}

void Server::serve(int fd) {
  // Another user's request is read like any other (bounded the same way) and answered with
  // the refusal, so the client learns why instead of meeting a closed socket.
  auto peer = PeerUid(fd);
  // A peer whose uid cannot be read is treated like a stranger.
  const bool allowed = peer && *peer == owner_;
  if (!allowed)
    o_.log.Error(peer ? core::Errorf("uid {} is not the owner {}", *peer, owner_) : peer.error(),
                 "control connection refused");
  auto answerFor = [&](std::string_view line) {
    if (allowed) return handleLine(line);
    return ErrorAnswer(code::Forbidden,
                       fmt::format("this node's control socket serves only uid {}", owner_));
  };
  std::string buf;
  // The deadline runs for a whole line and is not extended by single bytes; it restarts after each
  // complete line, blank ones included.
  auto deadline = std::chrono::steady_clock::now() + o_.readDeadline;
  for (;;) {
    // Every complete line in the buffer is one request.
    for (std::size_t nl; (nl = buf.find('\n')) != std::string::npos;) {
      // The view points into buf, so the line must be answered before the erase below.
      std::string_view line(buf.data(), nl);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (!core::TrimSpace(line).empty()) {
        // A refused client gets one answer and the connection ends; its text does not reach
        // handleLine.
        if (!writeAll(fd, AnswerLine(answerFor(line))) || !allowed) return;
      }
      buf.erase(0, nl + 1);
      deadline = std::chrono::steady_clock::now() + o_.readDeadline;
    }
    // Complete lines are already gone, so this measures just the unfinished one, which would
    // otherwise grow without bound.
    if (buf.size() > o_.maxLine) {
      writeAll(fd,
               AnswerLine(ErrorAnswer(
                   code::TooLarge, fmt::format("request line longer than {} bytes", o_.maxLine))));
      return;  // the rest of that line cannot be told from a next request
    }
    pollfd p{fd, POLLIN, 0};
    const int left = msLeft(deadline);
    const int ready = left == 0 ? 0 : ::poll(&p, 1, left);
    if (ready < 0 && errno == EINTR) continue;
    // On timeout an idle connection is closed silently; one with a half-sent line is told why.
    if (ready <= 0) {
      if (!core::TrimSpace(buf).empty())
        writeAll(fd, AnswerLine(ErrorAnswer(code::Timeout, "request line not completed in time")));
      return;
    }
    char chunk[4096];
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    // Nothing to read after all: back to the loop, where the same deadline still applies.
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n <= 0) {
      // The client closed its side: a last request without a line break still counts.
      if (n == 0 && !core::TrimSpace(buf).empty() && buf.size() <= o_.maxLine)
        writeAll(fd, AnswerLine(answerFor(buf)));
      return;
    }
    buf.append(chunk, static_cast<std::size_t>(n));
  }
}

Json Server::handleLine(std::string_view line) {
  auto req = DecodeRequest(line);
  if (!req) {
    const std::string& kind = req.error().kind();
    // The kind set by DecodeRequest becomes the answer's code, so "v":2 is answered with
    // "unsupported-version".
    return ErrorAnswer(kind.empty() ? code::BadRequest : kind, req.error().message());
  }
  // Answered here and not passed to handler_. It succeeds even when no activate handler is set.
  if (req->op == "activate") {
    std::function<void()> fn;
    {
      std::lock_guard lk(mu_);
      // Copied under the lock and called outside it, so a slow handler does not stall the other
      // threads and may itself call SetActivateHandler.
      fn = activate_;
    }
    o_.log.Info("activated by another launch");
    if (fn) fn();
    return OkAnswer(Json::object());
  }
  try {
    return handler_(*req);
  } catch (const std::exception& e) {
    // A request whose arguments have the wrong types; the service goes on.
    return ErrorAnswer(code::BadRequest, e.what());
  }
}

}  // namespace control
