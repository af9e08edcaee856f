// The application as a separate process against the test world with every party: the API key
// is set through the settings operations, the backend's run state reaches the node over NATS,
// the cluster is built from the world's start files, and NATS commands drive it.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>

#include "backend/client.hpp"
#include "config/node_config.hpp"
#include "core/process.hpp"
#include "core/strings.hpp"
#include "docker/client.hpp"
#include "node/settings.hpp"
#include "platform/build_values.hpp"
#include "test_env.hpp"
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

// A Unix socket in front of the container engine that the test can take away and bring back:
// to the application the engine stops and starts again.
class EngineDoor {
 public:
  EngineDoor(fs::path path, std::string engine)
      : path_(std::move(path)), engine_(std::move(engine)) {}
  ~EngineDoor() { Close(); }
  void Open() {
    Close();
    fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path_.c_str());
    ::unlink(path_.c_str());
    ASSERT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(fd_, 64), 0);
    stop_ = false;
    acceptor_ = std::thread([this] { acceptLoop(); });
  }
  // Refuses new connections and cuts the open ones.
  void Close() {
    if (fd_ < 0) return;
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    acceptor_.join();
    ::close(fd_);
    fd_ = -1;
    ::unlink(path_.c_str());
    std::vector<std::thread> pipes;
    {
      std::lock_guard lk(mu_);
      for (int c : conns_) ::shutdown(c, SHUT_RDWR);
      pipes.swap(pipes_);
    }
    for (auto& t : pipes) t.join();
    std::lock_guard lk(mu_);
    for (int c : conns_) ::close(c);
    conns_.clear();
  }

 private:
  void acceptLoop() {
    for (int i = 0; i < 1000000 && !stop_; ++i) {
      const int client = ::accept(fd_, nullptr, nullptr);
      if (client < 0) return;
      const int upstream = ::socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un a{};
      a.sun_family = AF_UNIX;
      std::snprintf(a.sun_path, sizeof a.sun_path, "%s", engine_.c_str());
      if (::connect(upstream, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(client);
        ::close(upstream);
        continue;
      }
      std::lock_guard lk(mu_);
      conns_.push_back(client);
      conns_.push_back(upstream);
      pipes_.emplace_back([client, upstream] { pump(client, upstream); });
      pipes_.emplace_back([client, upstream] { pump(upstream, client); });
    }
  }
  static void pump(int from, int to) {
    char buf[65536];
    for (;;) {
      const ssize_t n = ::read(from, buf, sizeof buf);
      if (n <= 0) break;
      for (ssize_t off = 0; off < n;) {
        const ssize_t w = ::write(to, buf + off, static_cast<size_t>(n - off));
        if (w <= 0) return (void)::shutdown(from, SHUT_RDWR);
        off += w;
      }
    }
    ::shutdown(to, SHUT_WR);
  }

  fs::path path_;
  std::string engine_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<int> conns_;
  std::vector<std::thread> pipes_;
};

class NodeEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    auto e = world::LoadWorldEnv(vexa::test::WorldDefaultDir());
    ASSERT_TRUE(e) << e.error().message();
    env_ = *e;
    char tmpl[] = "/tmp/node-e2e-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    for (const char* d : {"home", "config", "state", "tmp"}) fs::create_directories(dir_ / d);
    // The control socket's runtime folder: private, like the session's own.
    fs::create_directories(dir_ / "run");
    fs::permissions(dir_ / "run", fs::perms::owner_all, fs::perm_options::replace);
    ::setenv("XDG_RUNTIME_DIR", (dir_ / "run").c_str(), 1);
    // This process's settings operations use the same configuration and backend as the app.
    ::setenv("XDG_CONFIG_HOME", (dir_ / "config").c_str(), 1);
    ::setenv("XDG_STATE_HOME", (dir_ / "state").c_str(), 1);
    ::setenv("HOME", (dir_ / "home").c_str(), 1);
    ::setenv("VEXA_NODE_BACKEND_URL", env(env_, "VEXA_NODE_BACKEND_URL").c_str(), 1);
    ::setenv("VEXA_NODE_NATS_URL", env(env_, "VEXA_NODE_NATS_URL").c_str(), 1);
    // The registry proxies run the world's registry image and forward to its upstream.
    for (const char* key : {"VEXA_NODE_REGISTRY_IMAGE", "VEXA_NODE_REGISTRY_UPSTREAM_URL"}) {
      ASSERT_FALSE(env(env_, key).empty()) << key << " is missing from the world's env file";
      ::setenv(key, env(env_, key).c_str(), 1);
    }
    // The node's images exist only in the world's registry, under the names this build uses, as
    // a production build finds them only in the maker's registry: the engine starts without.
    for (const char* key :
         {"VEXA_WORLD_NODE_IMAGE", "VEXA_WORLD_OPERATOR_IMAGE", "VEXA_NODE_REGISTRY_IMAGE"}) {
      const std::string ref = env(env_, key);
      ASSERT_FALSE(ref.empty()) << key << " is missing from the world's env file";
      ASSERT_EQ(ref.rfind(env(env_, "VEXA_WORLD_REGISTRY") + "/", 0), 0u)
          << ref << " is not in the world's registry (run the dev build)";
      nodeImages_.push_back(ref);
    }
    removeCluster();
    removeNodeImages();
    auto catalogue = core::RunProcess({vexa::test::Path("VEXA_WORLD_DEMO_DIR") + "/catalogue.sh",
                                       env(env_, "VEXA_WORLD_REGISTRY")});
    ASSERT_TRUE(catalogue && catalogue->exitCode == 0);
    admin("/__admin/catalogue", json::parse(catalogue->out));
    apiKey_ = "e2e-" + core::NewUuidHex();
    admin("/__admin/accounts",
          json{{"id", "e2e-" + core::NewUuidHex().substr(0, 8)}, {"apiKeys", {apiKey_}}});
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
                               "Content-Type: application/json", "--data-binary", "@" + f.string(),
                               env(env_, "VEXA_WORLD_BACKEND_URL") + path});
    fs::remove(f);
    ASSERT_TRUE(r && r->exitCode == 0) << path << (r ? r->err : r.error().message());
  }

  void startApp(const std::vector<std::string>& extraEnv = {},
                const std::vector<std::string>& extraArgs = {}) {
    std::vector<std::string> args = {vexa::test::Path("VEXA_NODE_BIN"), "--bootstrap-local-path",
                                     env(env_, "VEXA_WORLD_BOOTSTRAP_ROOT")};
    args.insert(args.end(), extraArgs.begin(), extraArgs.end());
    std::vector<std::string> envs;
    for (char** e = environ; *e; ++e) envs.emplace_back(*e);
    envs.push_back("TMPDIR=" + (dir_ / "tmp").string());
    envs.insert(envs.end(), extraEnv.begin(), extraEnv.end());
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

  // Sets the key through the settings operations, stores the start options (registry proxies
  // on), enables the given workloads and stores "RUN"; the node pulls it over NATS.
  void askForRun(node::Settings& settings, world::Commander& commander,
                 const std::vector<std::pair<std::string, std::string>>& workloads = {}) {
    logging::Logger quiet;
    ASSERT_FALSE(settings.SetApiKey(apiKey_, quiet));
    node::StartOptions options;
    options.DisableProxies = false;
    ASSERT_FALSE(settings.SetPersistedStartOptions(&options));
    backend::NodeApiClient api(env(env_, "VEXA_NODE_BACKEND_URL"), apiKey_, platform::Version());
    for (const auto& [name, channel] : workloads) {
      auto err = api.AddWorkload(nodeId_, name, std::nullopt, platform::Version(), channel);
      ASSERT_FALSE(err) << name << ": " << err.message();
    }
    auto rs = settings.SetDesiredRunState("RUN", std::nullopt);
    ASSERT_TRUE(rs) << rs.error().message();
    // The node connects with the new key, then takes the run state from its configuration.
    ASSERT_TRUE(waitFor([&] { return logged("\"msg\":\"connected\""); }, 60s)) << log();
    request(commander, "PULL_CONFIG");
  }

  void removeCluster() { EXPECT_FALSE(world::RemoveNodeCluster()); }

  // "vexa-node ctl ARGS" as its own process, with this test's folders; bounded by the ctl's
  // own deadlines and, around them, by five minutes.
  core::ProcessResult ctl(std::vector<std::string> args,
                          std::optional<std::string> input = std::nullopt,
                          std::vector<std::string> prefix = {}) {
    std::vector<std::string> argv = std::move(prefix);
    argv.push_back(vexa::test::Path("VEXA_NODE_BIN"));
    argv.push_back("ctl");
    argv.insert(argv.end(), args.begin(), args.end());
    core::ProcessOptions o;
    o.stdinData = std::move(input);
    auto r =
        core::RunProcess(argv, o, core::Context::WithTimeout(core::Context::Background(), 300s));
    EXPECT_TRUE(r) << argv.front() << ": " << r.error().message();
    return r ? *r : core::ProcessResult{};
  }
  json ctlStatus() { return json::parse(ctl({"status", "--json"}).out, nullptr, false); }

  void removeNodeImages() {
    auto cli = docker::Client::FromEnv();
    ASSERT_TRUE(cli);
    for (const auto& ref : nodeImages_) {
      auto err = (*cli)->ImageRemove(core::Context::Background(), ref, false);
      ASSERT_TRUE(!err || docker::IsNotFound(err)) << ref << ": " << err.message();
    }
  }

  bool imagePresent(const std::string& ref) {
    auto cli = docker::Client::FromEnv();
    return cli && (*cli)->ImageInspect(core::Context::Background(), ref).has_value();
  }

  // "world registry stop|start" on this test's world.
  void worldRegistry(const std::string& action) {
    core::ProcessOptions opts;
    opts.env["VEXA_WORLD_DIR"] = env(env_, "VEXA_WORLD_DIR");
    auto r = core::RunProcess(
        {vexa::test::Path("VEXA_WORLD_DEMO_DIR") + "/../world", "registry", action}, opts);
    ASSERT_TRUE(r && r->exitCode == 0) << action << ": " << (r ? r->err : r.error().message());
  }

  // The id of the cluster's server container, empty when there is none.
  std::string serverId() {
    auto cli = docker::Client::FromEnv();
    if (!cli) return {};
    auto info = (*cli)->ContainerInspect(core::Context::Background(), "k3d-vexa-node-server-0");
    return info ? info->id : std::string();
  }

  std::vector<std::string> clusterContainers(bool runningOnly, const std::string& role = "") {
    auto cli = docker::Client::FromEnv();
    if (!cli) return {};
    std::vector<std::string> labels = {"k3d.cluster=vexa-node"};
    if (!role.empty()) labels.push_back("k3d.role=" + role);
    auto list =
        (*cli)->ContainerList(core::Context::Background(), !runningOnly, {{"label", labels}});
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
  std::vector<std::string> nodeImages_;
  pid_t pid_ = -1;
};

// Every file below dir that holds text, config.json left out.
std::vector<fs::path> filesHolding(const fs::path& dir, const std::string& text) {
  std::vector<fs::path> found;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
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
  askForRun(settings, **commander, {{"demo-web", "stable"}, {"demo-relay", "stable"}});
  ASSERT_TRUE(waitFor([&] { return reachedActual("RUN"); }, 240s)) << log();
  // The key is in config.json and the node resource only: not in the log, any command line or
  // any other file of the node.
  EXPECT_EQ(log().find(apiKey_), std::string::npos);
  EXPECT_TRUE(processesHolding(apiKey_).empty());
  EXPECT_TRUE(filesHolding(dir_, apiKey_).empty());
  EXPECT_TRUE(logged("creating operator"));
  EXPECT_TRUE(logged("\"msg\":\"creating resource\""));
  EXPECT_FALSE(clusterContainers(true).empty());

  // One registry proxy per mirrored registry, and an image manifest comes through one of them
  // from the world's upstream registry.
  EXPECT_EQ(clusterContainers(true, "registry").size(), 3u);
  auto published =
      core::RunProcess({"docker", "port", "k3d-vexa-node-registry-docker.io", "5000/tcp"});
  ASSERT_TRUE(published && published->exitCode == 0);
  const std::string proxy(core::TrimSpace(published->out.substr(0, published->out.find('\n'))));
  auto manifest = core::RunProcess({"curl", "-sS", "-o", "/dev/null", "-w", "%{http_code}", "-H",
                                    "Accept: application/vnd.docker.distribution.manifest.v2+json",
                                    "http://" + proxy + "/v2/vexa/registry/manifests/2"});
  ASSERT_TRUE(manifest);
  EXPECT_EQ(manifest->out, "200") << proxy << " " << manifest->err;
  // The enabled workloads' ports are published by the cluster, the UDP one among them.
  auto serverPorts = core::RunProcess({"docker", "port", "k3d-vexa-node-server-0"});
  ASSERT_TRUE(serverPorts);
  EXPECT_NE(serverPorts->out.find("30303/udp"), std::string::npos) << serverPorts->out;
  EXPECT_NE(serverPorts->out.find("80/tcp"), std::string::npos) << serverPorts->out;

  // The operator copies the enabled workloads from the backend into the node resource; the
  // world's operator cannot reach the backend from inside its container, so the test does it.
  auto patched = core::RunProcess({"kubectl", "--kubeconfig", (dir_ / "home/.kube/config").string(),
                                   "-n", "vexa-user", "patch", "vexanode", "vexa-node", "--type",
                                   "merge", "--field-manager", "node-operator", "-p",
                                   R"({"spec":{"workloads":[{"name":"demo-web","version":"1.0.0"},)"
                                   R"({"name":"demo-relay","version":"2.1.0"}]}})"});
  ASSERT_TRUE(patched && patched->exitCode == 0) << (patched ? patched->err : "");

  // REPORT_STATUS: "RUN" with both workloads' pods running.
  json status;
  const bool bothRunning = waitFor(
      [&] {
        status = request(**commander, "REPORT_STATUS");
        const json w = status.value("podStatus", json::object()).value("workloads", json::object());
        return w.contains("demo-web") && w.contains("demo-relay") &&
               w["demo-web"].value("status", "") == "Running" &&
               w["demo-relay"].value("status", "") == "Running";
      },
      120s);
  EXPECT_TRUE(bothRunning) << status.dump();
  EXPECT_EQ(status.value("actualState", ""), "RUN") << status.dump();
  EXPECT_EQ(status.value("desiredState", ""), "RUN") << status.dump();
  EXPECT_EQ(status["podStatus"]["workloads"]["demo-relay"].value("version", ""), "2.1.0");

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
  ASSERT_TRUE(waitFor(
      [&] {
        const std::string l = log();
        return l.find("\"actualState\":\"RUN\"", removedAt) != std::string::npos;
      },
      240s))
      << log();

  // The node told the backend that the restart was carried out.
  auto sent = core::RunProcess(
      {"curl", "-fsS",
       env(env_, "VEXA_WORLD_BACKEND_URL") + "/__admin/requests?endpoint=SetRunState"});
  ASSERT_TRUE(sent && sent->exitCode == 0);
  bool restartCondition = false;
  for (const auto& r : json::parse(sent->out, nullptr, false)) {
    if (r.value("path", "").find(nodeId_) == std::string::npos) continue;
    const json body = json::parse(r.value("body", ""), nullptr, false);
    if (body.is_object() && body.value("runStateCondition", "") == "RESTART")
      restartCondition = true;
  }
  EXPECT_TRUE(restartCondition);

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

// A first start on an engine without the node's images: they come from the maker's registry
// (the world's). While that registry is away the start fails naming the image and leaves
// nothing behind; once it is back the next attempt gets to "RUN". STOP then RUN, and a new
// program run, reuse the cluster.
TEST_F(NodeEndToEnd, FirstRunPullsWhatTheEngineLacksAndLaterRunsReuseTheCluster) {
  for (const auto& ref : nodeImages_) ASSERT_FALSE(imagePresent(ref)) << ref;
  worldRegistry("stop");
  startApp();
  node::Settings settings;
  auto commander = world::Commander::Connect(env_);
  ASSERT_TRUE(commander) << commander.error().message();
  askForRun(settings, **commander);
  // The images come side by side: the first to fail ends the start, naming itself.
  const auto namesAnImage = [&] {
    return std::any_of(nodeImages_.begin(), nodeImages_.end(),
                       [&](const std::string& ref) { return logged("pull image " + ref + ": "); });
  };
  ASSERT_TRUE(waitFor(namesAnImage, 120s)) << log();
  EXPECT_FALSE(reachedActual("RUN"));
  EXPECT_TRUE(clusterContainers(false).empty());
  auto cli = docker::Client::FromEnv();
  ASSERT_TRUE(cli);
  auto volumes = (*cli)->VolumeList(core::Context::Background(), {});
  ASSERT_TRUE(volumes);
  for (const auto& v : *volumes) EXPECT_NE(v.name, "k3d-vexa-node-images");

  worldRegistry("start");
  ASSERT_TRUE(waitFor([&] { return reachedActual("RUN"); }, 300s)) << log();
  for (const auto& ref : nodeImages_) EXPECT_TRUE(imagePresent(ref)) << ref;
  EXPECT_EQ(clusterContainers(false).size(), 4u);  // the server and three registry proxies
  const std::string server = serverId();
  ASSERT_FALSE(server.empty());

  // STOP, then RUN: the same containers start again.
  ASSERT_TRUE(settings.SetDesiredRunState("STOP", std::nullopt));
  request(**commander, "PULL_CONFIG");
  ASSERT_TRUE(waitFor([&] { return logged("vexa node stopped"); }, 120s)) << log();
  const auto stoppedAt = log().size();
  ASSERT_TRUE(settings.SetDesiredRunState("RUN", std::nullopt));
  request(**commander, "PULL_CONFIG");
  ASSERT_TRUE(waitFor(
      [&] { return log().find("\"actualState\":\"RUN\"", stoppedAt) != std::string::npos; }, 240s))
      << log();
  EXPECT_EQ(serverId(), server);
  EXPECT_EQ(log().find("successfully created cluster", stoppedAt), std::string::npos);

  // A new program run with RUN: the same again. The new process starts its own log.
  stopApp();
  const fs::path logFile = dir_ / "state/vexa-node/service.log";
  fs::rename(logFile, logFile.string() + ".first-run");
  startApp();
  ASSERT_TRUE(waitFor([&] { return reachedActual("RUN"); }, 240s)) << log();
  EXPECT_EQ(serverId(), server);
  EXPECT_TRUE(logged("cluster started"));
  EXPECT_FALSE(logged("successfully created cluster"));
  EXPECT_EQ(clusterContainers(false).size(), 4u);
  stopApp();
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
  ASSERT_TRUE(waitFor(
      [&] { return log().find("\"actualState\":\"RUN\"", before) != std::string::npos; }, 300s))
      << log();
  const auto now = clusterContainers(false);
  EXPECT_EQ(now.size(), 4u);  // the server and three registry proxies
  stopApp();
  removeCluster();
  EXPECT_FALSE(killed.empty());
}

}  // namespace

namespace {

// The engine going away while the node runs: the node reports "DOCKER" and, once the engine is
// back, returns to "RUN" by itself.
TEST_F(NodeEndToEnd, EngineStoppedAndBack) {
  const char* host = std::getenv("DOCKER_HOST");
  std::string engine = host && std::string(host).rfind("unix://", 0) == 0
                           ? std::string(host).substr(7)
                           : std::string("/var/run/docker.sock");
  EngineDoor door(dir_ / "engine.sock", engine);
  door.Open();
  startApp({"DOCKER_HOST=unix://" + (dir_ / "engine.sock").string()});
  node::Settings settings;
  auto commander = world::Commander::Connect(env_);
  ASSERT_TRUE(commander) << commander.error().message();
  askForRun(settings, **commander);
  ASSERT_TRUE(waitFor([&] { return reachedActual("RUN"); }, 240s)) << log();

  door.Close();
  ASSERT_TRUE(waitFor([&] { return reachedActual("DOCKER"); }, 60s)) << log();
  const auto away = log().rfind("\"actualState\":\"DOCKER\"");
  // Nothing is attempted while the engine is away.
  EXPECT_EQ(log().find("starting vexa node", away), std::string::npos);

  door.Open();
  ASSERT_TRUE(waitFor(
      [&] { return log().find("\"actualState\":\"RUN\"", away) != std::string::npos; }, 120s))
      << log();
  stopApp();
  removeCluster();
}

}  // namespace

namespace {

// The node without a desktop, driven by the command line alone: the key on standard input,
// workloads, run, the status with the demo workloads' pods, another user refused, stop.
TEST_F(NodeEndToEnd, CommandLineDrivesAHeadlessNode) {
  startApp({}, {"--headless"});
  ASSERT_TRUE(waitFor([&] { return fs::exists(dir_ / "run/vexa-node/control.sock"); }, 60s))
      << log();
  EXPECT_TRUE(logged("running headless, without the tray menu"));
  json status = ctlStatus();
  EXPECT_EQ(status.value("apiKeySet", true), false) << status.dump();
  EXPECT_EQ(status["summary"].value("text", ""), "API key not present") << status.dump();

  auto key = ctl({"set-api-key"}, apiKey_ + "\n");
  ASSERT_EQ(key.exitCode, 0) << key.err;
  ASSERT_TRUE(waitFor([&] { return logged("\"msg\":\"connected\""); }, 60s)) << log();
  for (const char* w : {"demo-web", "demo-relay"}) {
    auto r = ctl({"workloads", "enable", w, "--channel", "stable"});
    EXPECT_EQ(r.exitCode, 0) << w << ": " << r.err;
  }
  auto run = ctl({"run"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  ASSERT_TRUE(waitFor([&] { return ctlStatus().value("actualState", "") == "RUN"; }, 240s))
      << log();
  EXPECT_EQ(log().find(apiKey_), std::string::npos);

  // The operator's part, as in the test above: the enabled workloads into the node resource.
  auto patched = core::RunProcess({"kubectl", "--kubeconfig", (dir_ / "home/.kube/config").string(),
                                   "-n", "vexa-user", "patch", "vexanode", "vexa-node", "--type",
                                   "merge", "--field-manager", "node-operator", "-p",
                                   R"({"spec":{"workloads":[{"name":"demo-web","version":"1.0.0"},)"
                                   R"({"name":"demo-relay","version":"2.1.0"}]}})"});
  ASSERT_TRUE(patched && patched->exitCode == 0) << (patched ? patched->err : "");
  const bool podsRunning = waitFor(
      [&] {
        status = ctlStatus();
        int running = 0;
        for (const auto& p : status.value("pods", json::array()))
          if (p.value("status", "") == "Running") ++running;
        return running == 2;
      },
      120s);
  EXPECT_TRUE(podsRunning) << status.dump();
  EXPECT_EQ(status.value("desiredState", ""), "RUN");
  EXPECT_EQ(status["summary"].value("color", ""), "GREEN") << status.dump();
  // The ports' reachability is the operator's to report (the world's operator reports none): the
  // field is there and was read without an error.
  EXPECT_TRUE(status["ports"].is_array()) << status.dump();
  EXPECT_FALSE(status["errors"].contains("ports")) << status.dump();
  auto human = ctl({"status"});
  EXPECT_EQ(human.exitCode, 0);
  EXPECT_NE(human.out.find("demo-relay 2.1.0: Running"), std::string::npos) << human.out;

  // Another user cannot reach the node, and nothing changes.
  auto other = ctl({"stop"}, std::nullopt,
                   {"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"});
  EXPECT_EQ(other.exitCode, 1) << other.out << other.err;
  EXPECT_FALSE(other.err.empty());
  EXPECT_EQ(ctlStatus().value("desiredState", ""), "RUN");

  auto disable = ctl({"workloads", "disable", "demo-relay"});
  EXPECT_EQ(disable.exitCode, 0) << disable.err;
  const json list = json::parse(ctl({"workloads", "list", "--json"}).out, nullptr, false);
  ASSERT_TRUE(list.is_array()) << list.dump();
  for (const auto& w : list)
    EXPECT_EQ(w.value("enabled", false), w.value("name", "") == "demo-web") << w.dump();

  auto stop = ctl({"stop"});
  ASSERT_EQ(stop.exitCode, 0) << stop.err;
  ASSERT_TRUE(waitFor([&] { return ctlStatus().value("actualState", "") == "STOP"; }, 120s))
      << log();
  EXPECT_TRUE(waitFor([&] { return clusterContainers(true).empty(); }, 60s));

  stopApp();
  // Nothing serves the socket any more: status says so and fails.
  auto gone = ctl({"status"});
  EXPECT_EQ(gone.exitCode, 1);
  EXPECT_NE(gone.err.find("not running"), std::string::npos) << gone.err;
  EXPECT_FALSE(fs::exists(dir_ / "run/vexa-node/control.sock"));
  removeCluster();
}

}  // namespace
