#pragma once
// A small HTTP server on 127.0.0.1 for tests: handlers are registered on `svr` before Start(),
// every request's head is recorded, and Gate lets a handler hold an answer until the test lets
// it go (bounded, so a failing test cannot hang the server).
#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace testing_http {

class Gate {
 public:
  void Open() {
    std::lock_guard lk(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // True when opened before the bound.
  bool Wait(std::chrono::milliseconds bound = std::chrono::seconds(20)) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, bound, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

struct Seen {
  std::string method;
  std::string target;  // as sent, before any decoding
  httplib::Headers headers;
  int remotePort = 0;

  std::string Header(const std::string& name) const {
    auto it = headers.find(name);  // httplib compares names without regard to case
    return it == headers.end() ? std::string() : it->second;
  }
  bool HasHeader(const std::string& name) const { return headers.find(name) != headers.end(); }
};

class LocalServer {
 public:
  LocalServer() {
    // Answers leave at once, as a real server's do: with Nagle on, the body of a kept-alive
    // connection waits for the client's delayed acknowledgement of the head.
    svr.set_tcp_nodelay(true);
    svr.set_keep_alive_max_count(1000);
    // Idle kept-alive connections hold up Stop() for this long.
    svr.set_keep_alive_timeout(2);
    svr.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response&) {
      std::lock_guard lk(mu_);
      seen_.push_back({req.method, req.target, req.headers, req.remote_port});
      return httplib::Server::HandlerResponse::Unhandled;
    });
  }
  ~LocalServer() { Stop(); }
  LocalServer(const LocalServer&) = delete;
  LocalServer& operator=(const LocalServer&) = delete;

  void Start() {
    svr.set_payload_max_length(std::size_t(256) << 20);
    port_ = svr.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { svr.listen_after_bind(); });
    // Stopping a server that has not started listening yet would leave it listening.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!svr.is_running() && std::chrono::steady_clock::now() < until) {
      std::this_thread::yield();
    }
  }
  void Stop() {
    if (thread_.joinable()) {
      svr.stop();
      thread_.join();
    }
  }

  int Port() const { return port_; }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  std::vector<Seen> Requests() const {
    std::lock_guard lk(mu_);
    return seen_;
  }
  std::size_t Count() const {
    std::lock_guard lk(mu_);
    return seen_.size();
  }
  std::set<int> Ports() const {
    std::lock_guard lk(mu_);
    std::set<int> ports;
    for (const auto& s : seen_) ports.insert(s.remotePort);
    return ports;
  }

  httplib::Server svr;

 private:
  mutable std::mutex mu_;
  std::vector<Seen> seen_;
  int port_ = 0;
  std::thread thread_;
};

// A bare TCP server on 127.0.0.1 that answers every connection with one canned answer and keeps
// each request's head exactly as it came (httplib drops header fields with empty values).
class RawServer {
 public:
  explicit RawServer(std::string answer) : answer_(std::move(answer)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 8);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { loop(); });
  }
  ~RawServer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  RawServer(const RawServer&) = delete;
  RawServer& operator=(const RawServer&) = delete;

  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<std::string> Heads() const {
    std::lock_guard lk(mu_);
    return heads_;
  }

 private:
  void loop() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      const int one = 1;
      ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      std::string head;
      char buf[4096];
      auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (head.find("\r\n\r\n") == std::string::npos &&
             std::chrono::steady_clock::now() < until) {
        pollfd q{c, POLLIN, 0};
        if (::poll(&q, 1, 50) <= 0) continue;
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        head.append(buf, static_cast<std::size_t>(n));
      }
      {
        std::lock_guard lk(mu_);
        heads_.push_back(head.substr(0, head.find("\r\n\r\n")));
      }
      (void)!::write(c, answer_.data(), answer_.size());
      ::shutdown(c, SHUT_RDWR);
      ::close(c);
    }
  }

  std::string answer_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<std::string> heads_;
};

}  // namespace testing_http
