#pragma once
// Outside parties that do not answer, for the bounds of the shell's waits: a socket that takes
// connections and never answers, a port nobody listens on, and a file host that sends the start
// of a body and then nothing more.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "shell_fakes.hpp"

namespace shell::testing {

// A loopback socket in the listening state that never accepts: connections complete in the
// kernel's backlog and requests are never answered.
class SilentListener {
 public:
  SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_, 16), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~SilentListener() { ::close(fd_); }
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;

  int Port() const { return port_; }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // True once a client has connected (the connection waits in the backlog).
  bool HasPendingConnection() const {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A loopback port nothing listens on: connections are refused.
inline int ClosedPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// Answers every GET with 200 and a 1 MiB body of which it sends the first KiB, then nothing
// until it is destroyed.
class StallingFileHost {
 public:
  StallingFileHost() {
    server_.Get(".*", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(std::size_t{1} << 20, "application/octet-stream",
                               [this](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                 if (offset == 0) {
                                   const std::string start(1024, 'x');
                                   sink.write(start.data(), start.size());
                                   std::lock_guard lk(mu_);
                                   ++started_;
                                   cv_.notify_all();
                                   return true;
                                 }
                                 std::unique_lock lk(mu_);
                                 cv_.wait(lk, [this] { return released_; });
                                 return false;
                               });
    });
    server_.set_keep_alive_max_count(1);
    server_.set_tcp_nodelay(true);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    EXPECT_TRUE(Eventually([this] { return server_.is_running(); }));
  }
  ~StallingFileHost() {
    {
      std::lock_guard lk(mu_);
      released_ = true;
    }
    cv_.notify_all();
    server_.stop();
    thread_.join();
  }
  StallingFileHost(const StallingFileHost&) = delete;
  StallingFileHost& operator=(const StallingFileHost&) = delete;

  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Bodies started so far.
  int Started() const {
    std::lock_guard lk(mu_);
    return started_;
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
  int started_ = 0;
};

}  // namespace shell::testing
