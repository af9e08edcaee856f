#pragma once
// A container engine on a unix socket that answers every request from a function of its method,
// path (the API version prefix removed) and query: the answer is the raw bytes sent before the
// connection closes, so a test can send a wrong body, a broken stream or half a frame. One
// request per connection; every wait is bounded.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "docker/client.hpp"
#include "unit/docker/unix_listener.hpp"

namespace dockertest {

class FakeEngine {
 public:
  using Answer = std::function<std::string(const std::string& method, const std::string& path,
                                           const std::string& query)>;

  explicit FakeEngine(Answer answer) : answer_(std::move(answer)) {}
  FakeEngine(const FakeEngine&) = delete;
  FakeEngine& operator=(const FakeEngine&) = delete;

  docker::ClientOptions Options() const {
    return {.socketPath = listener_.Path(), .apiVersion = "1.41"};
  }
  std::string DockerHost() const { return "unix://" + listener_.Path(); }

  // A whole answer with this status and body.
  static std::string Reply(int status, const std::string& body,
                           const std::string& type = "application/json") {
    return "HTTP/1.1 " + std::to_string(status) + (status < 300 ? " OK" : " Error") +
           "\r\nContent-Type: " + type + "\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
  }
  // The head of an answer that promises `length` bytes (the test may send fewer).
  static std::string Head(int status, std::size_t length, const std::string& type) {
    return "HTTP/1.1 " + std::to_string(status) + " OK\r\nContent-Type: " + type +
           "\r\nContent-Length: " + std::to_string(length) + "\r\nConnection: close\r\n\r\n";
  }
  // One frame of a multiplexed log stream.
  static std::string Frame(unsigned char stream, const std::string& payload) {
    std::string f(8, '\0');
    f[0] = static_cast<char>(stream);
    const auto n = static_cast<std::uint32_t>(payload.size());
    f[4] = static_cast<char>(n >> 24);
    f[5] = static_cast<char>(n >> 16);
    f[6] = static_cast<char>(n >> 8);
    f[7] = static_cast<char>(n);
    return f + payload;
  }

  // "METHOD path" of every request so far.
  std::vector<std::string> Seen() const {
    std::lock_guard lk(mu_);
    return seen_;
  }

 private:
  bool readMore(int fd, std::string& into) {
    char buf[4096];
    for (int waited = 0; waited < 200 && !listener_.Stopping(); ++waited) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 100) < 0) return false;
      if (!(p.revents & (POLLIN | POLLHUP))) continue;
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return false;
      into.append(buf, static_cast<std::size_t>(n));
      return true;
    }
    return false;
  }
  void serve(int fd) {
    std::string in;
    while (in.find("\r\n\r\n") == std::string::npos) {
      if (!readMore(fd, in)) {
        ::close(fd);
        return;
      }
    }
    const std::size_t headEnd = in.find("\r\n\r\n") + 4;
    // The body (if any) is read and dropped, so the client is not refused mid-send.
    std::size_t length = 0;
    std::string lower = in.substr(0, headEnd);
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (auto at = lower.find("content-length:"); at != std::string::npos)
      length = std::stoul(lower.substr(at + 15));
    while (in.size() < headEnd + length && readMore(fd, in)) {
    }
    const std::string line = in.substr(0, in.find("\r\n"));
    const auto sp1 = line.find(' ');
    const auto sp2 = line.find(' ', sp1 + 1);
    const std::string method = line.substr(0, sp1);
    std::string target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    std::string query;
    if (auto q = target.find('?'); q != std::string::npos) {
      query = target.substr(q + 1);
      target.resize(q);
    }
    if (target.starts_with("/v1.")) target.erase(0, target.find('/', 1));
    {
      std::lock_guard lk(mu_);
      seen_.push_back(method + " " + target);
    }
    const std::string out = answer_(method, target, query);
    ::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
    ::close(fd);
  }

  Answer answer_;
  mutable std::mutex mu_;
  std::vector<std::string> seen_;
  UnixListener listener_{[this](int fd) { serve(fd); }};
};

}  // namespace dockertest
