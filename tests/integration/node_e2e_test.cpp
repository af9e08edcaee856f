// The application as a separate process against the test world with every party: the API key
// is set through the settings operations, the backend's run state reaches the node over NATS,
// the cluster is built from the world's start files, and NATS commands drive it.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "config/node_config.hpp"
#include "core/process.hpp"
#include "core/strings.hpp"
#include "docker/client.hpp"
#include "node/settings.hpp"
#include "world/world_client.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

std::string env(const world::Env& e, const std::string& key) {
  auto v = world::EnvValue(e, key);
  return v ? *v : std::string();
}

// Polls until pred holds or the limit passes.
bool waitFor(const std::function<bool()>& pred, std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(200ms);
  }
  return pred();
}

class NodeEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    auto e = world::LoadWorldEnv(VEXA_WORLD_DEFAULT_DIR);
    ASSERT_TRUE(e) << e.error().message();
    env_ = *e;
    char tmpl[] = "/tmp/node-e2e-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    for (const char* d : {"home", "config", "state", "tmp"}) fs::create_directories(dir_ / d);
    // This process's settings operations use the same configuration and backend as the app.
    ::setenv("XDG_CONFIG_HOME", (dir_ / "config").c_str(), 1);
    ::setenv("XDG_STATE_HOME", (dir_ / "state").c_str(), 1);
    ::setenv("HOME", (dir_ / "home").c_str(), 1);
    ::setenv("VEXA_NODE_BACKEND_URL", env(env_, "VEXA_NODE_BACKEND_URL").c_str(), 1);
    ::setenv("VEXA_NODE_NATS_URL", env(env_, "VEXA_NODE_NATS_URL").c_str(), 1);
    apiKey_ = "e2e-" + core::NewUuidHex();
    admin("/__admin/accounts", json{{"id", "e2e-" + core::NewUuidHex().substr(0, 8)},
                                    {"apiKeys", {apiKey_}}});
    node::NodeConfig cfg;
    cfg.NodeId = config::NewNodeId();
    nodeId_ = cfg.NodeId;
    ASSERT_FALSE(config::SaveConfig(cfg));
  }

  void TearDown() override {
    stopApp();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  void admin(const std::string& path, const json& body) {
    const fs::path f = dir_ / "admin.json";
    {
      std::ofstream out(f);
      out << body.dump();
    }
    auto r = core::RunProcess({"curl", "-fsS", "-o", "/dev/null", "-H",
                               "Content-Type: application/json", "--data-binary",
                               "@" + f.string(), env(env_, "VEXA_WORLD_BACKEND_URL") + path});
    fs::remove(f);
    ASSERT_TRUE(r && r->exitCode == 0) << path << (r ? r->err : r.error().message());
  }

  void startApp() {
    std::vector<std::string> args = {VEXA_NODE_BIN, "--bootstrap-local-path",
                                     env(env_, "VEXA_WORLD_BOOTSTRAP_ROOT")};
    std::vector<std::string> envs;
    for (char** e = environ; *e; ++e) envs.emplace_back(*e);
    envs.push_back("TMPDIR=" + (dir_ / "tmp").string());
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : envs) envp.push_back(e.data());
    envp.push_back(nullptr);
    ASSERT_EQ(::posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), envp.data()), 0);
  }

  void stopApp() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

  std::string log() const {
    std::ifstream in(dir_ / "state/vexa-node/service.log");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  bool logged(const std::string& text) const { return log().find(text) != std::string::npos; }
  bool reachedActual(const std::string& state) const {
    return logged("\"actualState\":\"" + state + "\"");
  }

  json request(world::Commander& c, const std::string& command) {
    auto r = c.Request(nodeId_, command, json::object(), 20s);
    EXPECT_TRUE(r) << command << ": " << r.error().message();
    return r ? *r : json();
  }

  // Sets the key through the settings operations, turns the proxies off (the world has no
  // upstream registries for them to reach) and stores "RUN"; the node pulls it over NATS.
  void askForRun(node::Settings& settings, world::Commander& commander) {
    logging::Logger quiet;
    ASSERT_FALSE(settings.SetApiKey(apiKey_, quiet));
    node::StartOptions options;
    options.DisableProxies = true;
    ASSERT_FALSE(settings.SetPersistedStartOptions(&options));
    auto rs = settings.SetDesiredRunState("RUN", std::nullopt);
    ASSERT_TRUE(rs) << rs.error().message();
    // The node connects with the new key, then takes the run state from its configuration.
    ASSERT_TRUE(waitFor([&] { return logged("\"msg\":\"connected\""); }, 60s)) << log();
    request(commander, "PULL_CONFIG");
  }

  void removeCluster() {
    auto rm = core::RunProcess({"sh", "-c",
                                "ids=$(docker ps -aq --filter label=k3d.cluster=vexa-node); "
                                "[ -z \"$ids\" ] || docker rm -f -v $ids >/dev/null; "
                                "docker network rm k3d-vexa-node >/dev/null 2>&1; "
                                "docker volume rm -f k3d-vexa-node-images >/dev/null 2>&1; true"});
    EXPECT_TRUE(rm);
  }

  std::vector<std::string> clusterContainers(bool runningOnly) {
    auto cli = docker::Client::FromEnv();
    if (!cli) return {};
    auto list = (*cli)->ContainerList(core::Context::Background(), !runningOnly,
                                      {{"label", {"k3d.cluster=vexa-node"}}});
    std::vector<std::string> names;
    if (list) {
      for (const auto& c : *list) names.push_back(c.names.empty() ? c.id : c.names[0]);
    }
    return names;
  }

  world::Env env_;
  fs::path dir_;
  std::string apiKey_;
  std::string nodeId_;
  pid_t pid_ = -1;
};

// Every file below dir that holds text, config.json left out.
std::vector<fs::path> filesHolding(const fs::path& dir, const std::string& text) {
  std::vector<fs::path> found;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (!it->is_regular_file() || it->path().filename() == "config.json") continue;
    std::ifstream in(it->path(), std::ios::binary);
    const std::string body(std::istreambuf_iterator<char>(in), {});
    if (body.find(text) != std::string::npos) found.push_back(it->path());
  }
  return found;
}

// Processes whose command line holds text.
std::vector<std::string> processesHolding(const std::string& text) {
  std::vector<std::string> found;
  std::error_code ec;
  for (const auto& p : fs::directory_iterator("/proc", ec)) {
    std::ifstream in(p.path() / "cmdline", std::ios::binary);
    const std::string cmd(std::istreambuf_iterator<char>(in), {});
    if (cmd.find(text) != std::string::npos) found.push_back(p.path().filename().string());
  }
  return found;
}

TEST_F(NodeEndToEnd, KeyRunStatusStopRestartQuit) {
  startApp();
  node::Settings settings;
  auto commander = world::Commander::Connect(env_);
  ASSERT_TRUE(commander) << commander.error().message();
  askForRun(settings, **commander);
  ASSERT_TRUE(waitFor([&] { return reachedActual("RUN"); }, 240s)) << log();
  // The key is in config.json and the node resource only: not in the log, any command line or
  // any other file of the node.
  EXPECT_EQ(log().find(apiKey_), std::string::npos);
  EXPECT_TRUE(processesHolding(apiKey_).empty());
  EXPECT_TRUE(filesHolding(dir_, apiKey_).empty());
  EXPECT_TRUE(logged("creating operator"));
  EXPECT_TRUE(logged("\"msg\":\"creating resource\""));
  EXPECT_FALSE(clusterContainers(true).empty());

  const json status = request(**commander, "REPORT_STATUS");
  EXPECT_EQ(status.value("actualState", ""), "RUN") << status.dump();
  EXPECT_EQ(status.value("desiredState", ""), "RUN") << status.dump();

  // STOP from the backend: the cluster stops and stays.
  ASSERT_TRUE(settings.SetDesiredRunState("STOP", std::nullopt));
  request(**commander, "PULL_CONFIG");
  ASSERT_TRUE(waitFor([&] { return logged("vexa node stopped"); }, 120s)) << log();
  EXPECT_TRUE(waitFor([&] { return clusterContainers(true).empty(); }, 60s));
  EXPECT_FALSE(clusterContainers(false).empty());

  // RESTART rebuilds the node and tells the backend.
  ASSERT_TRUE(settings.SetDesiredRunState("RESTART", std::nullopt));
  request(**commander, "PULL_CONFIG");
  ASSERT_TRUE(waitFor([&] { return logged("vexa node removed"); }, 120s)) << log();
  const auto removedAt = log().rfind("vexa node removed");
  ASSERT_TRUE(waitFor([&] {
    const std::string l = log();
    return l.find("\"actualState\":\"RUN\"", removedAt) != std::string::npos;
  }, 240s)) << log();

  // QUIT at exit stops the cluster.
  stopApp();
  EXPECT_TRUE(clusterContainers(true).empty());
  // The key stays in the configuration file and the node resource only.
  EXPECT_EQ(log().find(apiKey_), std::string::npos);
  EXPECT_EQ(fs::status(dir_ / "config/vexa-node/config.json").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  // The cluster is removed here; "world down" would find it too.
  removeCluster();
}

// Killed in the middle of building the cluster, the next run recovers: the half-made cluster is
// removed and rebuilt, and nothing of the killed attempt stays.
TEST_F(NodeEndToEnd, KilledDuringClusterCreationRecovers) {
  startApp();
  node::Settings settings;
  auto commander = world::Commander::Connect(env_);
  ASSERT_TRUE(commander) << commander.error().message();
  askForRun(settings, **commander);
  ASSERT_TRUE(waitFor([&] { return !clusterContainers(false).empty(); }, 120s)) << log();
  ::kill(pid_, SIGKILL);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
  const auto killed = clusterContainers(false);

  startApp();
  const auto before = log().size();
  ASSERT_TRUE(waitFor([&] {
    return log().find("\"actualState\":\"RUN\"", before) != std::string::npos;
  }, 300s)) << log();
  const auto now = clusterContainers(false);
  EXPECT_EQ(now.size(), 1u);  // the server; no proxies in the world
  stopApp();
  removeCluster();
  EXPECT_FALSE(killed.empty());
}

}  // namespace
