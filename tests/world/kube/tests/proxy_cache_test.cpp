// A container of the world's registry image set up as a pull-through cache of the world's local
// registry: a pull through it works, its cache folder fills, and it keeps serving what it
// cached after the upstream registry is gone. Everything travels over host loopback: the
// cache container shares the host's network and listens on 127.0.0.1 only.
#include <gtest/gtest.h>
#include <signal.h>

#include <random>
#include <regex>

#include "standin_fixture.hpp"

namespace kubeworld::testing {
namespace {

namespace fs = std::filesystem;

core::ProcessResult Exec(const std::vector<std::string>& argv,
                         std::map<std::string, std::string> env = {}) {
  core::ProcessOptions o;
  o.env = std::move(env);
  auto r = core::RunProcess(argv, o);
  if (!r) return core::ProcessResult{-1, 0, "", r.error().message()};
  return *r;
}

bool EngineAnswers() {
  if (!core::LookPath("docker")) return false;
  return Exec({"docker", "version", "--format", "{{.Server.Version}}"}).exitCode == 0;
}

std::map<std::string, std::string> ParseEnv(const std::string& text) {
  std::map<std::string, std::string> env;
  for (const auto& line : core::Split(text, "\n")) {
    auto eq = line.find('=');
    if (eq != std::string::npos && eq > 0) env[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return env;
}

// Bytes of all files below a folder.
std::uintmax_t FileBytes(const fs::path& dir) {
  std::uintmax_t n = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    if (it->is_regular_file(ec)) n += it->file_size(ec);
  }
  return n;
}

bool RegistryAnswers(const std::string& addr) {
  return Exec({"curl", "-sf", "-o", "/dev/null", "--max-time", "1", "http://" + addr + "/v2/"})
             .exitCode == 0;
}

class RegistryProxyCache : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!EngineAnswers()) GTEST_SKIP() << "no container engine (tests/world/engine up)";
    char tmpl[] = "/tmp/kubeworld-proxy-XXXXXX";
    dir_ = mkdtemp(tmpl);
    worldEnv_ = {{"VEXA_WORLD_DIR", dir_ + "/world"},
                 {"VEXA_WORLD_BIN", vexa::test::Path("VEXA_WORLD_BIN")},
                 {"VEXA_BUILD_DIR", vexa::test::Path("VEXA_BUILD_DIR")},
                 {"VEXA_WORLD_PARTIES", "registry"}};
    auto up = Exec({vexa::test::Path("VEXA_WORLD_LAUNCHER"), "up"}, worldEnv_);
    ASSERT_EQ(up.exitCode, 0) << up.err;
    env_ = ParseEnv(up.out);
    ASSERT_FALSE(env_["VEXA_WORLD_REGISTRY"].empty()) << up.out;
    ASSERT_FALSE(env_["VEXA_WORLD_DOCKER_LABEL"].empty()) << up.out;
    name_ = "vexa-world-proxy-" + fs::path(dir_).filename().string().substr(16);
    std::transform(name_.begin(), name_.end(), name_.begin(), ::tolower);
  }
  void TearDown() override {
    if (!pulled_.empty()) Exec({"docker", "rmi", pulled_});
    // "down" removes the labelled cache container with the world's processes.
    if (!worldEnv_.empty()) {
      auto down = Exec({vexa::test::Path("VEXA_WORLD_LAUNCHER"), "down", "--check"}, worldEnv_);
      EXPECT_EQ(down.exitCode, 0) << down.err;
      EXPECT_EQ(Exec({"docker", "container", "inspect", name_}).exitCode, 1)
          << "cache container left behind";
    }
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  // The address the cache container reports once it listens.
  std::string WaitListening() {
    std::string addr;
    std::regex re("listening on (127\\.0\\.0\\.1:[0-9]+)");
    StandIn::Eventually(
        [&] {
          auto logs = Exec({"docker", "logs", name_});
          std::smatch m;
          std::string all = logs.out + logs.err;
          if (std::regex_search(all, m, re)) addr = m[1];
          return !addr.empty();
        },
        std::chrono::seconds(30));
    return addr;
  }

  std::string dir_, name_, pulled_;
  std::map<std::string, std::string> worldEnv_, env_;
};

TEST_F(RegistryProxyCache, PullsThroughFillsTheCacheAndServesWithoutUpstream) {
  const std::string upstream = env_["VEXA_WORLD_REGISTRY"];
  const fs::path cache = dir_ + "/cache";
  fs::create_directories(cache);
  auto run =
      Exec({"docker", "run", "-d", "--name", name_, "--label", env_["VEXA_WORLD_DOCKER_LABEL"],
            "--network", "host", "-v", cache.string() + ":/var/lib/registry", "-e",
            "REGISTRY_PROXY_REMOTEURL=http://" + upstream, "-e", "REGISTRY_HTTP_ADDR=127.0.0.1:0",
            env_["VEXA_WORLD_REGISTRY_IMAGE"]});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  const std::string proxy = WaitListening();
  ASSERT_FALSE(proxy.empty()) << Exec({"docker", "logs", name_}).err;
  ASSERT_TRUE(StandIn::Eventually([&] { return RegistryAnswers(proxy); }));
  EXPECT_EQ(FileBytes(cache), 0u);

  // A test image of its own, in the upstream registry only: none of its layers is in the engine,
  // so the pull below really fetches blobs through the cache.
  const std::string probe = "vexa/cache-probe:" + fs::path(dir_).filename().string().substr(16);
  {
    fs::create_directories(dir_ + "/rootfs");
    std::ofstream blob(dir_ + "/rootfs/blob", std::ios::binary);
    std::mt19937_64 rng(std::random_device{}());
    for (int i = 0; i < (2 << 20) / 8; ++i) {
      auto v = rng();
      blob.write(reinterpret_cast<const char*>(&v), sizeof v);
    }
  }
  ASSERT_EQ(Exec({"tar", "-C", dir_ + "/rootfs", "-cf", dir_ + "/rootfs.tar", "."}).exitCode, 0);
  const std::string upstreamRef = upstream + "/" + std::string(core::ToLower(probe));
  ASSERT_EQ(Exec({"docker", "import", dir_ + "/rootfs.tar", upstreamRef}).exitCode, 0);
  auto push = Exec({"docker", "push", upstreamRef});
  Exec({"docker", "rmi", upstreamRef});
  ASSERT_EQ(push.exitCode, 0) << push.err;

  pulled_ = proxy + "/" + std::string(core::ToLower(probe));
  auto pull = Exec({"docker", "pull", pulled_});
  ASSERT_EQ(pull.exitCode, 0) << pull.out << pull.err;
  EXPECT_NE(pull.out.find("Pull complete"), std::string::npos) << pull.out;
  // The proxy stores the blobs it fetched; the cache is written after the client got them.
  ASSERT_TRUE(StandIn::Eventually([&] { return FileBytes(cache) > 1024 * 1024; }))
      << FileBytes(cache);
  const auto cachedBytes = FileBytes(cache);

  // Upstream gone: the registry process of the world ends.
  const pid_t upstreamPid = std::stoi(env_["VEXA_WORLD_REGISTRY_PID"]);
  ASSERT_EQ(::kill(upstreamPid, SIGTERM), 0);
  ASSERT_TRUE(StandIn::Eventually([&] { return !RegistryAnswers(upstream); }));

  ASSERT_EQ(Exec({"docker", "rmi", pulled_}).exitCode, 0);
  auto again = Exec({"docker", "pull", pulled_});
  EXPECT_EQ(again.exitCode, 0) << again.out << again.err;
  EXPECT_EQ(Exec({"docker", "image", "inspect", pulled_}).exitCode, 0);
  EXPECT_GE(FileBytes(cache), cachedBytes);

  // Something it never cached cannot come from anywhere now.
  auto missing = Exec({"docker", "pull", proxy + "/vexa/k3s:dev"});
  EXPECT_NE(missing.exitCode, 0) << missing.out;
}

}  // namespace
}  // namespace kubeworld::testing
