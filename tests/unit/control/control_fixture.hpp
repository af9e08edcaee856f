#pragma once
// A control socket served in a private temporary folder over the shell's fake node, and a raw
// client for speaking the protocol by hand.
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "control/node_state.hpp"
#include "control/server.hpp"
#include "control/service.hpp"
#include "unit/shell/shell_fakes.hpp"

namespace control::testing {

using shell::testing::FakeNode;

// Connects to path; -1 on failure.
inline int RawConnect(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

inline void RawSend(int fd, const std::string& text) {
  for (std::size_t off = 0; off < text.size();) {
    const ssize_t n = ::send(fd, text.data() + off, text.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return;
    off += static_cast<std::size_t>(n);
  }
}

// Reads up to and including the next line break, within 10 s; "" when the peer closed first.
inline std::string RawLine(int fd, std::string& buf) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    if (auto nl = buf.find('\n'); nl != std::string::npos) {
      std::string line = buf.substr(0, nl);
      buf.erase(0, nl + 1);
      return line;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return "";
    char chunk[4096];
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return "";
    buf.append(chunk, static_cast<std::size_t>(n));
  }
}

inline Json ParseLine(const std::string& line) { return Json::parse(line, nullptr, false); }

class ControlFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vexa-control-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    path_ = (dir_ / "run" / "control.sock").string();
    node_.config.ApiKey = "key";
    node_.config.NodeId = "node-1";
  }
  void TearDown() override {
    server_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // The fake node under its lock until the end of the full expression: the server's workers
  // use it at the same time. Never twice in one expression.
  struct Locked {
    std::unique_lock<std::mutex> lk;
    FakeNode* node;
    FakeNode* operator->() const { return node; }
  };
  Locked locked() { return {std::unique_lock(node_.mu), &node_}; }

  // Starts the server over the fake node; options may be adjusted first.
  void Start(ServerOptions o = {}) {
    ServiceOptions so;
    so.node = &node_;
    so.state = [this]() -> std::optional<NodeState> { return state_.Snapshot(); };
    so.logFilePath = (dir_ / "service.log").string();
    so.version = "v9.9.9";
    // The fake node's configuration stands for a saved one.
    so.configSaved = [] { return true; };
    service_ = std::make_unique<Service>(std::move(so));
    o.path = path_;
    auto s = Server::Listen(std::move(o), [this](const Request& r) { return service_->Handle(r); });
    ASSERT_TRUE(s) << s.error().message();
    server_ = std::move(*s);
  }

  std::filesystem::path dir_;
  std::string path_;
  FakeNode node_;
  StateRecorder state_;
  std::unique_ptr<Service> service_;
  std::unique_ptr<Server> server_;
};

}  // namespace control::testing
