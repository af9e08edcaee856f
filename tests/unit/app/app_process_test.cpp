// Runs the real application twice side by side: the second instance finds the lock taken, logs
// it, asks the first to show itself over the control socket and exits with status 0; the first
// quits cleanly on SIGTERM.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "test_env.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

struct Instance {
  pid_t pid = -1;
  fs::path log;
};

Instance spawn(const fs::path& home, const fs::path& log, std::vector<std::string> args = {}) {
  Instance in;
  in.log = log;
  const std::string tmp = (home / "tmp").string();
  const std::string ws = (home / "ws").string();
  const std::string run = (home / "run").string();
  std::string bin = vexa::test::Path("VEXA_NODE_BIN");
  in.pid = ::fork();
  if (in.pid == 0) {
    const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(fd, 2);
    ::dup2(fd, 1);
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_STATE_HOME", (home / "state").c_str(), 1);
    ::setenv("TMPDIR", tmp.c_str(), 1);
    ::setenv("VEXA_CONTAINER_WORKSPACE_FOLDER", ws.c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", run.c_str(), 1);
    std::vector<char*> argv;
    argv.push_back(bin.data());
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(bin.c_str(), argv.data());
    ::_exit(127);
  }
  return in;
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool waitForText(const fs::path& p, const std::string& text, std::chrono::seconds limit = 30s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (slurp(p).find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// Waits for the child's end within the limit; -1 when it is still running.
int waitExit(pid_t pid, std::chrono::seconds limit = 60s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::this_thread::sleep_for(10ms);
  }
  return -1;
}

}  // namespace

TEST(Application, SecondInstanceLogsAndExitsZero) {
  char tmpl[] = "/tmp/vexa-app-XXXXXX";
  const fs::path home = ::mkdtemp(tmpl);
  fs::create_directories(home / "tmp");

  Instance first = spawn(home, home / "first.log");
  ASSERT_TRUE(waitForText(first.log, "\"waiting for quit\"")) << slurp(first.log);
  EXPECT_TRUE(fs::exists(home / "tmp" / "vexa-lock"));

  Instance second = spawn(home, home / "second.log");
  EXPECT_EQ(waitExit(second.pid), 0);
  const std::string out = slurp(second.log);
  EXPECT_NE(out.find("\"failed to acquire application file lock\""), std::string::npos) << out;
  EXPECT_EQ(out.find("\"waiting for quit\""), std::string::npos) << out;
  // The second launch reached the first over its control socket.
  EXPECT_NE(out.find("\"asked the running instance to show itself\""), std::string::npos) << out;
  EXPECT_TRUE(waitForText(first.log, "\"activated by another launch\"")) << slurp(first.log);
  EXPECT_TRUE(fs::exists(home / "run" / "vexa-node" / "control.sock"));

  // SIGTERM runs the quit sequence: the node is taken to its final state and the process ends.
  ::kill(first.pid, SIGTERM);
  const int status = waitExit(first.pid);
  if (status == -1) ::kill(first.pid, SIGKILL), waitExit(first.pid);
  EXPECT_EQ(status, 0);
  const std::string log = slurp(first.log);
  EXPECT_NE(log.find("Service: Run routine exited successfully"), std::string::npos) << log;
  EXPECT_NE(log.find("\"quit\""), std::string::npos);
  EXPECT_EQ(log.find("Sanitizer"), std::string::npos) << log;
  EXPECT_FALSE(fs::exists(home / "run" / "vexa-node" / "control.sock"));
  // Both instances wrote the same service log; the second start rotated it once.
  const fs::path logDir = home / "state" / "vexa-node";
  EXPECT_NE(slurp(logDir / "service.log").find("failed to acquire application file lock"),
            std::string::npos);
  int files = 0;
  std::string all;
  for (const auto& e : fs::directory_iterator(logDir)) {
    if (e.path().extension() != ".log") continue;
    ++files;
    all += slurp(e.path());
  }
  EXPECT_GE(files, 2);
  EXPECT_NE(all.find("\"waiting for quit\""), std::string::npos);
  EXPECT_EQ(out.find("Sanitizer"), std::string::npos) << out;
  fs::remove_all(home);
}

TEST(Application, BadOptionExitsTwo) {
  char tmpl[] = "/tmp/vexa-app-XXXXXX";
  const fs::path home = ::mkdtemp(tmpl);
  fs::create_directories(home / "tmp");
  struct Case {
    std::vector<std::string> args;
  } cases[] = {{{"-no-such-option"}},
               {{"-nats-max-reconnects", "lots"}},
               {{"--nats-ping-interval=soon"}},
               {{"-kubeconfig", "x"}}};
  for (const auto& tc : cases) {
    Instance in = spawn(home, home / "bad.log", tc.args);
    EXPECT_EQ(waitExit(in.pid), 2) << tc.args[0];
    EXPECT_FALSE(fs::exists(home / "tmp" / "vexa-lock")) << tc.args[0];
  }
  fs::remove_all(home);
}

namespace {

// A loopback socket bound to a port the system chose; closed by the caller when the port
// should become free again.
int boundSocket(int& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(fd, 1);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

void quitAndWait(const Instance& in) {
  ::kill(in.pid, SIGTERM);
  const int status = waitExit(in.pid);
  if (status == -1) ::kill(in.pid, SIGKILL), waitExit(in.pid);
  EXPECT_EQ(status, 0);
  // Sanitizer builds of the application report into the same stream.
  EXPECT_EQ(slurp(in.log).find("Sanitizer"), std::string::npos) << slurp(in.log);
}

}  // namespace

TEST(Application, DiagnosticsListener) {
  char tmpl[] = "/tmp/vexa-app-XXXXXX";
  const fs::path home = ::mkdtemp(tmpl);
  fs::create_directories(home / "tmp");

  // An address that cannot be bound is logged and the application goes on.
  int busyPort = 0;
  const int busy = boundSocket(busyPort);
  Instance a =
      spawn(home, home / "a.log", {"-profile-address", "127.0.0.1:" + std::to_string(busyPort)});
  ASSERT_TRUE(waitForText(a.log, "\"waiting for quit\"")) << slurp(a.log);
  EXPECT_NE(slurp(a.log).find("\"profile-port listener\""), std::string::npos);
  quitAndWait(a);
  ::close(busy);

  // A free address serves the diagnostics.
  int port = 0;
  ::close(boundSocket(port));
  Instance b = spawn(home, home / "b.log",
                     {"--profile-address=127.0.0.1:" + std::to_string(port), "-log-verbose"});
  ASSERT_TRUE(waitForText(b.log, "\"waiting for quit\"")) << slurp(b.log);
  httplib::Client cli("127.0.0.1", port);
  for (const char* path : {"/debug/threads", "/debug/memory", "/debug/counters"}) {
    auto res = cli.Get(path);
    ASSERT_TRUE(res) << path;
    EXPECT_EQ(res->status, 200) << path;
    auto j = nlohmann::json::parse(res->body, nullptr, false);
    ASSERT_FALSE(j.is_discarded()) << path;
    if (std::string(path) == "/debug/threads") {
      EXPECT_GE(j.size(), 5u);
    }
    if (std::string(path) == "/debug/memory") {
      EXPECT_TRUE(j.contains("VmRSS"));
    }
    if (std::string(path) == "/debug/counters") {
      EXPECT_TRUE(j.contains("actualState"));
      EXPECT_GT(j.value("threads", 0), 0);
    }
  }
  quitAndWait(b);
  fs::remove_all(home);
}

// Without a running node the command line says so: "ctl status" and the "vexa-node restart"
// that the outdated-node message advises both fail with one line; wrong usage exits 2.
TEST(Application, CommandLineWithoutARunningNode) {
  char tmpl[] = "/tmp/vexa-app-XXXXXX";
  const fs::path home = ::mkdtemp(tmpl);
  fs::create_directories(home / "tmp");
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string text;
  } cases[] = {{{"ctl", "status"}, 1, "Vexa Node is not running"},
               {{"restart"}, 1, "systemctl --user start vexa-node"},
               {{"ctl", "set-api-key", "secret"}, 2, "standard input"},
               {{"ctl"}, 2, "a command is required"}};
  for (const auto& tc : cases) {
    Instance in = spawn(home, home / "ctl.log", tc.args);
    EXPECT_EQ(waitExit(in.pid), tc.code) << tc.args[0];
    const std::string out = slurp(in.log);
    EXPECT_NE(out.find(tc.text), std::string::npos) << out;
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
    // The command line neither logs nor takes the instance lock.
    EXPECT_FALSE(fs::exists(home / "tmp" / "vexa-lock"));
    EXPECT_FALSE(fs::exists(home / "state" / "vexa-node" / "service.log"));
  }
  fs::remove_all(home);
}
