#pragma once
// Shared by the engine tests: the engine check, the small test image, a logger that keeps its
// records, waiting on observable state, and a socket relay in front of the engine that counts
// the requests it passes on.
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/process.hpp"
#include "core/strings.hpp"
#include "docker/client.hpp"
#include "log/logger.hpp"
#include "test_env.hpp"
#include "unit/docker/unix_listener.hpp"

namespace dockertest {

namespace fs = std::filesystem;

// EnsureToolImage builds this tag once and then reuses it, so a changed tool or file shows up only
// after the image has been removed.
inline constexpr const char* kToolImage = "vexa-test/docker-tool:dev";
// The test world's node and registry images (tests/world/images).
inline constexpr const char* kNodeImage = "vexa-world/k3s:dev";
inline constexpr const char* kRegistryImage = "vexa-world/registry:2";

// A loopback port of the given socket type (SOCK_STREAM, SOCK_DGRAM) that was free a moment ago.
inline int FreePort(int type) {
  const int fd = ::socket(AF_INET, type, 0);
  // The zeroed port asks the kernel to choose one, and getsockname then reads the choice back.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

inline bool EngineAnswers() {
  docker::Client cli(docker::ClientOptions{});
  // The limit keeps an engine that accepts the connection but does not reply from hanging the
  // setup.
  auto v = cli.ApiVersion(core::Context::WithTimeout(core::Context::Background(),
                                                     std::chrono::seconds(10)));
  return v.has_value();
}

// A unique, lower-case name for objects a test creates.
inline std::string UniqueName(const std::string& prefix) {
  return prefix + "-" + core::NewUuidHex().substr(0, 10);
}

class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the X's in place, so it needs a writable buffer; path_ copies the result
    // before tmpl goes away.
    std::string tmpl = (fs::temp_directory_path() / "vexa-docker-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    // With an error_code a failed removal does not throw, which in a destructor would end the
    // program.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Builds the test image (the static test tool plus a few files) when it is missing.
inline ::testing::AssertionResult EnsureToolImage() {
  // inspect exits nonzero when the image is absent. If docker cannot be run at all, the import
  // below reports it.
  auto have = core::RunProcess({"docker", "image", "inspect", kToolImage});
  if (have && have->exitCode == 0) return ::testing::AssertionSuccess();
  TempDir dir;
  fs::path root = dir.path() / "rootfs";
  fs::create_directories(root / "data" / "sub");
  fs::create_directories(root / "tmp");
  fs::copy_file(vexa::test::Path("VEXA_DOCKER_TEST_TOOL"), root / "tool");
  // Sets mode 0711 whatever the source file had, so a container user other than the owner can
  // still run the tool.
  fs::permissions(root / "tool", fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  // The temporary stream closes at the end of the statement, so the content is written before tar
  // reads it.
  std::ofstream(root / "data" / "hello.txt") << "hello from the image\n";
  std::ofstream(root / "data" / "sub" / "inner.txt") << "inner\n";
  std::string tarPath = (dir.path() / "rootfs.tar").string();
  auto tar = core::RunProcess({"tar", "-C", root.string(), "-cf", tarPath, "."});
  if (!tar || tar->exitCode != 0) return ::testing::AssertionFailure() << "tar failed";
  // An imported file system carries no start command, so both parts are set here: a container runs
  // "/tool wait" unless it is given another command.
  auto imp = core::RunProcess({"docker", "import", "--change", "ENTRYPOINT [\"/tool\"]",
                               "--change", "CMD [\"wait\"]", tarPath, kToolImage});
  if (!imp || imp->exitCode != 0) {
    // When docker could not be started there is no error output to show, so the message of the
    // error is used.
    return ::testing::AssertionFailure() << "docker import failed: " << (imp ? imp->err : imp.error().message());
  }
  return ::testing::AssertionSuccess();
}

// Polls cond until it holds or the deadline passes.
inline bool Eventually(const std::function<bool()>& cond,
                       std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // One last try: a condition that came true during the final sleep still counts, and with a limit
  // of zero cond runs once.
  return cond();
}

// A sink that keeps every record.
class RecordingSink : public logging::Sink {
 public:
  explicit RecordingSink(int maxVerbosity = 1) : max_(maxVerbosity) {}
  // With the default of 1, levels 0 and 1 are kept and 2 is not.
  bool Enabled(int v) const override { return v <= max_; }
  void Write(logging::Record r) override {
    std::lock_guard lk(mu_);
    records_.push_back(std::move(r));
  }
  std::vector<logging::Record> Records() const {
    std::lock_guard lk(mu_);
    return records_;
  }
  std::vector<logging::Record> WithMessage(std::string_view msg) const {
    std::vector<logging::Record> out;
    // Records() takes the lock itself; holding mu_ here as well would lock a non-recursive mutex
    // twice.
    for (auto& r : Records()) {
      if (r.message == msg) out.push_back(r);
    }
    return out;
  }
  // The value of key in the record's pairs, or null.
  static logging::Value Get(const logging::Record& r, std::string_view key) {
    // Keys and values alternate in one flat list. The bound i + 1 < size skips a last key without
    // a value, and the first matching key wins.
    for (std::size_t i = 0; i + 1 < r.pairs.size(); i += 2) {
      if (r.pairs[i].is_string() && r.pairs[i].get<std::string>() == key) return r.pairs[i + 1];
    }
    return nullptr;
  }
  // Every record rendered as one text, to look for secrets.
  std::string AllText() const {
    std::string s;
    for (auto& r : Records()) {
      s += r.message;
      // dump() writes JSON, so quotes and backslashes appear escaped in the text to be searched.
      for (auto& p : r.pairs) s += " " + p.dump();
      if (r.error) s += " " + r.error.message();
      s += "\n";
    }
    return s;
  }

 private:
  int max_;
  mutable std::mutex mu_;
  std::vector<logging::Record> records_;
};

// Sets an environment variable for the scope.
class ScopedEnv {
 public:
  // A null value removes the variable for the scope. The change holds for the whole process, so
  // other threads should not read the environment while it is made or undone.
  ScopedEnv(std::string name, const char* value) : name_(std::move(name)) {
    // had_ tells a variable set to an empty text from one not set at all, and the old value is
    // copied because setenv may replace its storage.
    if (const char* old = std::getenv(name_.c_str())) old_ = old, had_ = true;
    if (value) ::setenv(name_.c_str(), value, 1);
    else ::unsetenv(name_.c_str());
  }
  ~ScopedEnv() {
    if (had_) ::setenv(name_.c_str(), old_.c_str(), 1);
    else ::unsetenv(name_.c_str());
  }

 private:
  std::string name_, old_;
  bool had_ = false;
};

// Relays a Unix socket to the engine's and counts the requests whose line contains a text.
class EngineRelay {
 public:
  EngineRelay(const fs::path& socketPath, std::string watch)
      : watch_(std::move(watch)), listener_([this](int c) { relay(c); }, socketPath.string()) {}
  int Count() const { return count_; }
  std::string DockerHost() const { return "unix://" + listener_.Path(); }
  // Header lines of the watched requests.
  std::vector<std::string> Seen() const {
    std::lock_guard lk(mu_);
    return seen_;
  }

 private:
  // Each connection is passed on to the engine's own socket.
  void relay(int c) {
    int u = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strcpy(a.sun_path, "/var/run/docker.sock");
    if (u < 0 || ::connect(u, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0) {
      ::close(c);
      if (u >= 0) ::close(u);
      return;
    }
    pump(c, u);
  }
  void pump(int c, int u) {
    char buf[65536];
    std::string head;
    pollfd ps[2] = {{c, POLLIN, 0}, {u, POLLIN, 0}};
    while (!listener_.Stopping()) {
      if (::poll(ps, 2, 100) <= 0) continue;
      bool done = false;
      for (int i = 0; i < 2; i++) {
        if (!(ps[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        ssize_t n = ::recv(ps[i].fd, buf, sizeof buf, 0);
        if (n <= 0) {
          done = true;
          break;
        }
        if (i == 0) {
          head.append(buf, std::min<std::size_t>(static_cast<std::size_t>(n), 8192));
          for (std::size_t nl; (nl = head.find("\r\n")) != std::string::npos;) {
            std::string line = head.substr(0, nl);
            head.erase(0, nl + 2);
            if (line.find(watch_) != std::string::npos) {
              ++count_;
              std::lock_guard lk(mu_);
              seen_.push_back(line);
            } else if (core::StartsWith(core::ToLower(line), "x-registry-auth:")) {
              std::lock_guard lk(mu_);
              seen_.push_back(line);
            }
          }
          if (head.size() > 8192) head.clear();
        }
        ::send(ps[1 - i].fd, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL);
      }
      if (done) break;
    }
    ::close(c);
    ::close(u);
  }

  std::string watch_;
  std::atomic<int> count_{0};
  mutable std::mutex mu_;
  std::vector<std::string> seen_;
  UnixListener listener_;
};

}  // namespace dockertest
