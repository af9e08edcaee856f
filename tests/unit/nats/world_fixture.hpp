#pragma once
// A node of the test world for the NATS tests: an account with a key, an associated node, and a
// NatsConfig that points at the world's NATS server and backend stand-in.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "capture_sink.hpp"
#include "core/context.hpp"
#include "core/process.hpp"
#include "nats/config.hpp"
#include "world/world_test_support.hpp"

namespace nats_test {

class NatsWorldTest : public world_test::WorldTest {
 protected:
  void SetUp() override {
    WorldTest::SetUp();
    if (HasFatalFailure()) return;
    auto url = world::EnvValue(env_, "VEXA_WORLD_NATS_URL");
    ASSERT_TRUE(url) << url.error().message();
    natsUrl_ = *url;
    nodeId_ = NewNode();
    sink_ = std::make_shared<CaptureSink>();
    log_ = logging::Logger(sink_);
  }

  natsclient::NatsConfig Config() const {
    auto c = natsclient::NewNatsConfig(apiKey_, nodeId_);
    c.NatsUrl = natsUrl_;
    c.NodeUrl = backendUrl_;
    c.ConnectRetryDelay = core::Duration(std::chrono::milliseconds(200));
    c.ConnectTimeout = core::Duration(std::chrono::seconds(5));
    return c;
  }

  // The user keys the backend issued JWTs for, in order.
  std::vector<std::string> IssuedKeys(const std::string& node) const {
    auto a = Admin("GET", "/nodes/" + node);
    auto j = a.Json();
    std::vector<std::string> keys;
    if (j.is_object() && j.contains("natsUserKeys")) {
      for (const auto& x : j["natsUserKeys"]) keys.push_back(x.get<std::string>());
    }
    return keys;
  }

  std::unique_ptr<world::Commander> Commander() const {
    auto c = world::Commander::Connect(env_);
    EXPECT_TRUE(c) << c.error().message();
    return c ? std::move(*c) : nullptr;
  }

  // A command to this test's node through commander_ (the backend's side), answered within 20 s.
  nlohmann::json Ask(const std::string& command, const nlohmann::json& args = nullptr) {
    auto r = commander_->Request(nodeId_, command, args, std::chrono::seconds(20));
    EXPECT_TRUE(r) << command << ": " << r.error().message() << "\n" << sink_->Dump();
    return r ? *r : nlohmann::json();
  }
  // The "text" of a reply's error object ("" when the reply has none).
  static std::string ErrorText(const nlohmann::json& reply) {
    if (!reply.contains("error") || !reply["error"].is_object()) return "";
    return reply["error"].value("text", "");
  }

  std::string natsUrl_;
  std::string nodeId_;
  std::shared_ptr<CaptureSink> sink_;
  logging::Logger log_;
  std::unique_ptr<world::Commander> commander_;
};

// A nats-server of the test's own, made from the world's configuration but on a fixed port, so
// that it can be stopped and started again at the same address.
class OwnNatsServer {
 public:
  explicit OwnNatsServer(const world::Env& env) {
    auto dir = world::EnvValue(env, "VEXA_WORLD_DIR");
    EXPECT_TRUE(dir);
    if (!dir) return;
    auto conf = world::ReadTextFile(*dir + "/nats/nats.conf");
    EXPECT_TRUE(conf);
    if (!conf) return;
    port_ = freePort();
    std::string text;
    for (const auto& line : core::Split(*conf, "\n")) {
      if (core::StartsWith(line, "port:")) {
        text += "port: " + std::to_string(port_) + "\n";
      } else if (core::StartsWith(line, "ports_file_dir:")) {
        continue;
      } else {
        text += line + "\n";
      }
    }
    char tmpl[] = "/tmp/vexa-nats-test-XXXXXX";
    if (!mkdtemp(tmpl)) return;
    dir_ = tmpl;
    confPath_ = dir_ + "/nats.conf";
    FILE* f = fopen(confPath_.c_str(), "w");
    if (!f) return;
    fwrite(text.data(), 1, text.size(), f);
    fclose(f);
  }
  ~OwnNatsServer() {
    Stop();
    if (!dir_.empty()) {
      std::remove(confPath_.c_str());
      rmdir(dir_.c_str());
    }
  }

  std::string Url() const { return "nats://127.0.0.1:" + std::to_string(port_); }

  // Starts the server and waits until it accepts connections.
  bool Start() {
    Stop();
    ctx_ = core::Context::WithCancel(core::Context::Background());
    auto exe = core::LookPath("nats-server").value_or("/usr/sbin/nats-server");
    thread_ = std::thread([this, exe, ctx = ctx_] {
      core::ProcessOptions o;
      o.onStdoutLine = [](const std::string&) {};
      o.onStderrLine = [](const std::string&) {};
      (void)core::RunProcess({exe, "-c", confPath_}, o, ctx);
    });
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      if (accepts()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  void Stop() {
    if (!thread_.joinable()) return;
    ctx_.Cancel();
    thread_.join();
  }

 private:
  static int freePort() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    close(fd);
    return ntohs(a.sin_port);
  }
  bool accepts() const {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port_));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    return ok;
  }

  int port_ = 0;
  std::string dir_;
  std::string confPath_;
  core::Context ctx_;
  std::thread thread_;
};

// A TCP listener that accepts and never speaks: a client connecting to it waits for the
// server's greeting until its connect timeout.
class SilentListener {
 public:
  SilentListener() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd_, 16);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      int c = accept(fd_, nullptr, nullptr);
      std::lock_guard lk(mu_);
      client_ = c;
      cv_.notify_all();
    });
  }
  ~SilentListener() {
    shutdown(fd_, SHUT_RDWR);
    thread_.join();
    close(fd_);
    if (client_ >= 0) close(client_);
  }
  std::string Url() const { return "nats://127.0.0.1:" + std::to_string(port_); }
  // Waits until a client connected.
  bool WaitClient() {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, std::chrono::seconds(20), [&] { return client_ != -1; });
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  int client_ = -1;
};

}  // namespace nats_test
