#pragma once
// The listening side of a test's Unix socket: accepts on a thread of its own and hands every
// connection to a function on a thread of the connection's own. When it goes it stops accepting
// first, then joins every connection's thread, so a function that polls in bounded steps and
// looks at Stopping() ends within one step. A listener made without a path listens at
// "engine.sock" in a new folder under /tmp, removed with it.
//
// Declare it as the last member of the class whose functions it calls: it is then destroyed, and
// its threads joined, before anything they use.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace dockertest {

class UnixListener {
 public:
  using Serve = std::function<void(int fd)>;

  explicit UnixListener(Serve serve, std::string path = {}) : serve_(std::move(serve)) {
    if (path.empty()) {
      char tmpl[] = "/tmp/test-engine-XXXXXX";
      if (::mkdtemp(tmpl) == nullptr) std::abort();
      dir_ = tmpl;
      path = (dir_ / "engine.sock").string();
    }
    path_ = std::move(path);
    listen_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path_.c_str(), sizeof a.sun_path - 1);
    // A test whose socket cannot be made cannot go on: better an abort here than a client
    // waiting on a socket nobody listens at.
    if (listen_ < 0 || ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(listen_, 16) != 0) {
      std::abort();
    }
    accept_ = std::thread([this] { acceptLoop(); });
  }
  ~UnixListener() {
    stop_ = true;
    ::shutdown(listen_, SHUT_RDWR);
    ::close(listen_);
    accept_.join();
    for (auto& t : conns_) t.join();
    if (!dir_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(dir_, ec);
    }
  }
  UnixListener(const UnixListener&) = delete;
  UnixListener& operator=(const UnixListener&) = delete;

  const std::string& Path() const { return path_; }
  bool Stopping() const { return stop_; }

 private:
  void acceptLoop() {
    while (!stop_) {
      pollfd p{listen_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      int c = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c >= 0) conns_.emplace_back([this, c] { serve_(c); });
    }
  }

  Serve serve_;
  std::filesystem::path dir_;
  std::string path_;
  int listen_ = -1;
  std::atomic<bool> stop_{false};
  std::thread accept_;
  std::vector<std::thread> conns_;
};

}  // namespace dockertest
