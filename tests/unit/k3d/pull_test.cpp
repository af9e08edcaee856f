// Pulls of the images an engine lacks, against a scripted engine on a unix socket: missing
// images come side by side, each reporting its own progress, and the first failure ends the
// other pulls and names its image.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "k3d/k3d.hpp"
#include "unit/docker/unix_listener.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The engine's side of image inspects and pulls. A pull's script decides its stream: "ok" sends
// progress for one layer and makes the image present; "after <image>" does the same once that
// image is present; "bad" reports an error object, "bad beside <image>" once that image's pull
// is under way; "hang" sends progress until the client goes away (bounded) and records that it
// went. Every wait is bounded.
class ScriptedEngine {
 public:
  explicit ScriptedEngine(std::map<std::string, std::string> scripts)
      : scripts_(std::move(scripts)) {}
  docker::ClientOptions Options() const {
    return {.socketPath = listener_.Path(), .apiVersion = "1.41"};
  }

  bool WaitAbandoned(const std::string& name, std::chrono::milliseconds bound) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, bound, [&] { return abandoned_.contains(name); });
  }

 private:
  static bool send(int fd, const std::string& s) {
    return ::send(fd, s.data(), s.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(s.size());
  }
  static std::string reply(int status, const std::string& body) {
    return "HTTP/1.1 " + std::to_string(status) + (status == 200 ? " OK" : " Not Found") +
           "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
  }
  // The value of key in the request line's query, e.g. fromImage.
  static std::string query(const std::string& line, const std::string& key) {
    auto at = line.find(key + "=");
    if (at == std::string::npos) return {};
    at += key.size() + 1;
    std::string v = line.substr(at, line.find_first_of("& ", at) - at);
    for (auto pct = v.find("%2F"); pct != std::string::npos; pct = v.find("%2F")) {
      v.replace(pct, 3, "/");
    }
    return v;
  }
  void serve(int fd) {
    std::string head;
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      pollfd p{fd, POLLIN, 0};
      if (listener_.Stopping() || ::poll(&p, 1, 100) < 0) break;
      if (!(p.revents & POLLIN)) continue;
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      head.append(buf, static_cast<std::size_t>(n));
    }
    const std::string line = head.substr(0, head.find("\r\n"));
    if (line.find("/images/create?") != std::string::npos) {
      pull(fd, query(line, "fromImage"));
    } else if (auto at = line.find("/images/"); at != std::string::npos) {
      // GET /v1.41/images/<name>:<tag>/json: present only once pulled.
      std::string ref = line.substr(at + 8, line.find("/json") - at - 8);
      std::string name = ref.substr(0, ref.rfind(':'));
      std::lock_guard lk(mu_);
      send(fd, present_.contains(name) ? reply(200, R"({"Id":"sha256:)" + name + R"("})")
                                       : reply(404, R"({"message":"No such image"})"));
    } else {
      send(fd, reply(404, R"({"message":"page not found"})"));
    }
    ::close(fd);
  }
  void pull(int fd, const std::string& name) {
    {
      std::lock_guard lk(mu_);
      pulling_.insert(name);
    }
    cv_.notify_all();
    const std::string script = scripts_.count(name) ? scripts_.at(name) : "bad";
    send(fd, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n\r\n");
    auto progress = [&](int current) {
      return send(fd, R"({"status":"Downloading","id":"l-)" + name +
                          R"(","progressDetail":{"current":)" + std::to_string(current) +
                          R"(,"total":100}})"
                          "\n");
    };
    if (script.starts_with("after ")) {
      // Finishes only once the other image is in, or fails after a while.
      progress(10);
      std::unique_lock lk(mu_);
      if (!cv_.wait_for(lk, 20s, [&] { return present_.contains(script.substr(6)); })) {
        send(fd, R"({"error":"waited in vain for )" + script.substr(6) +
                     R"("})"
                     "\n");
        return;
      }
      lk.unlock();
    }
    if (script == "ok" || script.starts_with("after ")) {
      progress(50);
      progress(100);
      send(fd, R"({"status":"Pull complete","id":"l-)" + name + "\"}\n");
      std::lock_guard lk(mu_);
      present_.insert(name);
    } else if (script.starts_with("bad")) {
      // "bad beside <image>": fails once that image's pull is under way (or after a while).
      if (script.starts_with("bad beside ")) {
        std::unique_lock lk(mu_);
        cv_.wait_for(lk, 20s, [&] { return pulling_.contains(script.substr(11)); });
      }
      send(fd, R"({"error":"manifest for )" + name +
                   R"( not found"})"
                   "\n");
    } else {
      // Holds the pull open until the client leaves, or 30 s pass.
      const auto end = std::chrono::steady_clock::now() + 30s;
      bool gone = false;
      for (int i = 1; !listener_.Stopping() && std::chrono::steady_clock::now() < end; ++i) {
        if (!progress(i % 100)) {
          gone = true;
          break;
        }
        std::this_thread::sleep_for(20ms);
      }
      std::lock_guard lk(mu_);
      if (gone) abandoned_.insert(name);
    }
    cv_.notify_all();
  }

  std::map<std::string, std::string> scripts_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::set<std::string> pulling_, present_, abandoned_;
  dockertest::UnixListener listener_{[this](int fd) { serve(fd); }};
};

// The reports a pull gave, and whether two ever ran at once.
struct Reports {
  std::mutex mu;
  std::map<std::string, std::vector<k3d::Progress>> byImage;
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};

  k3d::PullOpts Opts() {
    return k3d::PullOpts{.log = std::nullopt, .progress = [this](const k3d::Progress& p) {
                           if (inside.fetch_add(1) != 0) overlapped = true;
                           std::this_thread::sleep_for(1ms);  // widens any overlap
                           {
                             std::lock_guard lk(mu);
                             byImage[p.image].push_back(p);
                           }
                           inside.fetch_sub(1);
                         }};
  }
};

TEST(EnsureImages, MissingImagesComeSideBySideEachWithItsOwnProgress) {
  // "a" finishes only once "b" is in, which one pull after the other never reaches.
  ScriptedEngine engine({{"example.test/a", "after example.test/b"}, {"example.test/b", "ok"}});
  docker::Client cli(engine.Options());
  Reports reports;
  const auto ctx = core::Context::Background();
  auto err = k3d::EnsureImages(
      ctx, cli, {"example.test/a:1", "example.test/b:1", "example.test/a:1"}, reports.Opts());
  ASSERT_FALSE(err) << err.message();
  EXPECT_TRUE(cli.ImageInspect(ctx, "example.test/a:1").has_value());
  EXPECT_TRUE(cli.ImageInspect(ctx, "example.test/b:1").has_value());

  std::lock_guard lk(reports.mu);
  // Each image's reports name it and add up its own layers only, up to all of them.
  ASSERT_EQ(reports.byImage.size(), 2u);
  for (const auto& [image, list] : reports.byImage) {
    SCOPED_TRACE(image);
    ASSERT_GE(list.size(), 3u);
    for (const auto& p : list) {
      EXPECT_EQ(p.step, "pull");
      EXPECT_LE(p.done, p.total);
      EXPECT_LE(p.total, 100);
    }
    EXPECT_EQ(list.back().done, 100);
    EXPECT_EQ(list.back().total, 100);
  }
  EXPECT_FALSE(reports.overlapped);
}

TEST(EnsureImages, TheFirstFailureEndsTheOtherPullsAndNamesItsImage) {
  ScriptedEngine engine({{"example.test/slow", "hang"},
                         {"example.test/gone", "bad beside example.test/slow"},
                         {"example.test/c", "ok"}});
  docker::Client cli(engine.Options());
  Reports reports;
  // Bounded: the held pull lasts 30 s at most, so a call that waited it out still ends.
  const auto ctx = core::Context::WithTimeout(core::Context::Background(), 60s);
  auto err = k3d::EnsureImages(
      ctx, cli, {"example.test/slow:1", "example.test/gone:1", "example.test/c:1"}, reports.Opts());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(),
            "pull image example.test/gone:1: manifest for example.test/gone not found")
      << err.message();
  // The held pull was left by the client, not waited out.
  EXPECT_TRUE(engine.WaitAbandoned("example.test/slow", 10s));
  EXPECT_FALSE(ctx.Err());
}

TEST(EnsureImages, PresentImagesAreNotPulled) {
  ScriptedEngine engine(std::map<std::string, std::string>{{"example.test/c", "ok"}});
  docker::Client cli(engine.Options());
  Reports reports;
  const auto ctx = core::Context::Background();
  ASSERT_FALSE(k3d::EnsureImages(ctx, cli, {"example.test/c:1"}, reports.Opts()));
  const auto first = reports.byImage["example.test/c:1"].size();
  EXPECT_GE(first, 2u);
  ASSERT_FALSE(
      k3d::EnsureImages(ctx, cli, {"example.test/c:1", "example.test/c:1"}, reports.Opts()));
  EXPECT_EQ(reports.byImage["example.test/c:1"].size(), first);
}

}  // namespace
