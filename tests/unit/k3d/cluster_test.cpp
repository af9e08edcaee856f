// Clusters of the world's node image on the real engine: create with a registry proxy and a
// UDP port, kubeconfig merged beside an unrelated entry, stop, start, import, delete.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>

#include "core/process.hpp"
#include "docker/tar.hpp"
#include "docker_test_support.hpp"
#include "k3d/k3d.hpp"

namespace {

using namespace dockertest;
using core::Context;


// Runs whole cluster lifecycles against a real container engine and checks the outcome from
// outside, through container inspection and kubectl. The fixture skips when the engine, an image
// or kubectl is missing, then picks a unique cluster name and points KUBECONFIG into a temporary
// directory. Container, network and volume names are derived from that name, which is how the
// tests find them and how TearDown removes what a failed test left. The first test keeps one
// cluster through creation, partial lookups, a port clash, kubeconfig merging, restart, image
// import and two deletions, so its steps depend on their order. The second lets a server miss its
// ready line and then deletes what remains.
class ClusterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!EngineAnswers()) GTEST_SKIP() << "no container engine (tests/world/engine up)";
    for (const char* img : {kNodeImage, kRegistryImage}) {
      if (!cli_.ImageInspect(ctx_, img)) GTEST_SKIP() << img << " missing (tests/world/images/build)";
    }
    if (!core::LookPath("kubectl")) GTEST_SKIP() << "kubectl is not installed";
    // Set after the skip checks: GTEST_SKIP leaves SetUp early but TearDown still runs, and it
    // takes an empty name to mean that nothing was created.
    name_ = UniqueName("vt");
    kubeconfig_ = (dir_.path() / "kube" / "config").string();
    // Held by a pointer so the setting outlasts SetUp and covers the test body, where the
    // kubeconfig is written without naming a path.
    env_ = std::make_unique<ScopedEnv>("KUBECONFIG", kubeconfig_.c_str());
  }
  void TearDown() override {
    if (name_.empty()) return;
    // Whatever a failed test left behind.
    auto list = cli_.ContainerList(ctx_, true, {{"label", {std::string(k3d::kLabelCluster) + "=" + name_}}});
    // Results are ignored during cleanup, because after a passing test most of these objects are
    // already gone.
    if (list) {
      for (auto& c : *list) cli_.ContainerRemove(ctx_, c.id, {.force = true, .removeVolumes = true});
    }
    // The upstream registry carries no cluster label, so the listing above does not return it. It
    // has to go before the network, which the engine will not remove while a running container is
    // attached.
    if (!upstream_.empty()) cli_.ContainerRemove(ctx_, upstream_, {.force = true, .removeVolumes = true});
    cli_.NetworkRemove(ctx_, k3d::NetworkName(name_));
    cli_.VolumeRemove(ctx_, k3d::ImageVolumeName(name_), true);
    if (!otherNet_.empty()) cli_.NetworkRemove(ctx_, otherNet_);
  }
  // Runs kubectl against the test's own kubeconfig. If the process cannot be run at all, the
  // result has exit code -1 and the reason in err, so callers check and print both kinds of
  // failure the same way.
  core::ProcessResult kubectl(std::vector<std::string> args) {
    args.insert(args.begin(), {"kubectl", "--kubeconfig", kubeconfig_, "--request-timeout=10s"});
    core::ProcessOptions o;
    // kubectl keeps its discovery cache under HOME, so this puts it in the temporary directory.
    o.env = {{"HOME", dir_.path().string()}};
    auto r = core::RunProcess(args, o);
    return r ? *r : core::ProcessResult{-1, 0, "", r.error().message()};
  }
  // The engine hands out a path as a tar stream, so this unpacks the first entry and returns its
  // bytes. Failures come back as text in angle brackets, which makes a failed comparison show the
  // reason.
  std::string readFromContainer(const std::string& container, const std::string& path) {
    auto s = cli_.CopyFromContainer(ctx_, container, path);
    if (!s) return "<" + s.error().message() + ">";
    docker::TarReader tar(**s);
    if (!tar.Next()) return "<no entry>";
    std::string out;
    char buf[4096];
    for (;;) {
      auto n = tar.Read(buf, sizeof buf);
      // Zero bytes mark the end of the entry; a read error also ends the loop and returns what was
      // read so far.
      if (!n || *n == 0) break;
      out.append(buf, *n);
    }
    return out;
  }

  Context ctx_ = Context::Background();
  docker::Client cli_{docker::ClientOptions{}};
  TempDir dir_;
  // TearDown reads an empty value here as nothing to remove, so a test must fill in otherNet_ and
  // upstream_ as it makes them.
  std::string name_, kubeconfig_, otherNet_, upstream_;
  std::unique_ptr<ScopedEnv> env_;
};

TEST_F(ClusterTest, CreateStopStartImportDelete) {
  // The same number serves as host and container port, and is asked for again later to provoke the
  // port clash.
  std::string udp = std::to_string(FreePort(SOCK_DGRAM));
  std::string registryName = "k3d-" + name_ + "-registry-mirror.test";
  std::string file = (dir_.path() / "cluster.yml").string();
  // The image is written as a variable reference, so reading the file also exercises expansion.
  // The temporary stream closes at the end of the statement, which flushes the file before it is
  // read.
  std::ofstream(file) << "apiVersion: k3d.io/v1alpha5\nkind: Simple\nmetadata:\n  name: " << name_
                      << "\nimage: ${NODE_IMAGE_FOR_TEST}\nports:\n  - port: 127.0.0.1:" << udp
                      << ":" << udp << "/udp\n    nodeFilters: [servers:0:direct]\n"
                      << "options:\n  k3d:\n    timeout: 60s\n  k3s:\n    extraArgs:\n"
                      << "      - arg: --disable=traefik\n        nodeFilters: [server:*]\n"
                      << "registries:\n  config: |\n    mirrors:\n      mirror.test:\n"
                      << "        endpoint: [http://" << registryName << ":5000]\n";
  // Must be set before the file is read, since that is when the reference is expanded.
  ScopedEnv img("NODE_IMAGE_FOR_TEST", kNodeImage);
  auto simple = k3d::ReadSimpleConfig(file);
  ASSERT_TRUE(simple.has_value()) << simple.error().message();
  auto cfg = k3d::TransformSimpleToClusterConfig(*simple);
  ASSERT_TRUE(cfg.has_value()) << cfg.error().message();
  // Calls that return a bare error convert to true on failure, so ASSERT_FALSE here and below
  // means the call succeeded.
  ASSERT_FALSE(k3d::ValidateClusterConfig(ctx_, cli_, *cfg));
  EXPECT_TRUE(cfg->createOpts.privileged);
  // The test engine runs inside an unprivileged container and cannot grant capabilities.
  cfg->createOpts.privileged = false;

  // An unrelated entry already in the kubeconfig.
  std::filesystem::create_directories(dir_.path() / "kube");
  // The unrelated entry is also the current context, so the later current-context check proves a
  // real switch.
  std::ofstream(kubeconfig_) << "apiVersion: v1\nkind: Config\nclusters:\n- name: unrelated\n"
                                "  cluster: {server: 'https://127.0.0.1:1'}\ncontexts:\n"
                                "- name: unrelated\n  context: {cluster: unrelated, user: u}\n"
                                "users:\n- name: u\n  user: {token: x}\ncurrent-context: unrelated\n";

  // The proxy's upstream is a plain registry on the cluster network: nothing leaves the machine
  // (the proxy asks its upstream at start and gives up when it cannot reach it).
  ASSERT_TRUE(cli_.NetworkCreate(ctx_, k3d::NetworkName(name_),
                                 {{"app", "k3d"}, {k3d::kLabelCluster, name_}})
                  .has_value());
  docker::ContainerConfig up;
  up.image = kRegistryImage;
  up.networkMode = k3d::NetworkName(name_);
  // A label of its own keeps the upstream out of lookups by cluster label; the cluster is expected
  // to have two nodes, not three.
  up.labels = {{"vexa.test.upstream", name_}};
  auto upId = cli_.ContainerCreate(ctx_, "k3d-" + name_ + "-upstream", up);
  ASSERT_TRUE(upId.has_value()) << upId.error().message();
  // Recorded before the start, so a container that fails to start is still removed.
  upstream_ = *upId;
  ASSERT_FALSE(cli_.ContainerStart(ctx_, *upId));
  k3d::Registry reg;
  reg.name = registryName;
  reg.host = "mirror.test";
  reg.image = kRegistryImage;
  reg.cluster = name_;
  // The host part is the upstream's container name, which the engine's DNS resolves on the shared
  // cluster network.
  reg.remoteUrl = "http://k3d-" + name_ + "-upstream:5000";
  reg.username = "robot";
  reg.password = "proxy-secret";
  auto regErr = k3d::RegistryRun(ctx_, cli_, reg);
  ASSERT_FALSE(regErr) << regErr.message();

  // The caller hears once, right after the server's container started.
  int startedCalls = 0;
  bool runningAtCall = false;
  auto run = k3d::ClusterRun(ctx_, cli_, *cfg, {}, [&] {
    ++startedCalls;
    // The state is read inside the callback, because a look after ClusterRun returns would say
    // nothing about the moment of the call. A failed inspection leaves the flag false.
    auto i = cli_.ContainerInspect(ctx_, k3d::ServerNodeName(name_, 0));
    runningAtCall = i && i->running;
  });
  ASSERT_FALSE(run) << run.message();
  EXPECT_EQ(startedCalls, 1);
  EXPECT_TRUE(runningAtCall);
  auto cluster = k3d::ClusterGet(ctx_, cli_, name_);
  ASSERT_TRUE(cluster.has_value()) << cluster.error().message();
  // The proxy and the server. The proxy comes first, and the fixed indexes below rely on that
  // order.
  ASSERT_EQ(cluster->nodes.size(), 2u);
  EXPECT_EQ(cluster->nodes[0].role, k3d::Role::Registry);
  EXPECT_EQ(cluster->nodes[0].name, registryName);
  const auto& server = cluster->nodes[1];
  EXPECT_EQ(server.name, k3d::ServerNodeName(name_, 0));
  EXPECT_TRUE(server.running);
  EXPECT_EQ(server.runtimeLabels.at("app"), "k3d");
  EXPECT_EQ(server.runtimeLabels.at(k3d::kLabelApiHostIp), "127.0.0.1");
  EXPECT_FALSE(server.ip.empty());
  EXPECT_EQ(cluster->network, "k3d-" + name_);
  // Not external although the test made the network before the run: it was created with the app
  // and cluster labels. The first deletion below is expected to remove it.
  EXPECT_FALSE(cluster->networkExternal);
  auto info = cli_.ContainerInspect(ctx_, server.name);
  ASSERT_TRUE(info.has_value());
  EXPECT_FALSE(info->raw["HostConfig"]["Privileged"].get<bool>());
  EXPECT_TRUE(info->raw["HostConfig"]["Tmpfs"].contains("/run"));
  EXPECT_EQ(info->cmd[0], "server");
  EXPECT_EQ(info->cmd[1], "--tls-san");
  // Searched for anywhere in the command, as only the first two arguments are checked by position.
  EXPECT_NE(std::find(info->cmd.begin(), info->cmd.end(), "--disable=traefik"), info->cmd.end());
  EXPECT_EQ(readFromContainer(server.name, k3d::kRegistriesInNode), cfg->createOpts.registriesYaml);
  auto regInfo = cli_.ContainerInspect(ctx_, registryName);
  ASSERT_TRUE(regInfo.has_value());
  EXPECT_NE(std::find(regInfo->env.begin(), regInfo->env.end(), "REGISTRY_PROXY_REMOTEURL=" + reg.remoteUrl),
            regInfo->env.end());
  ASSERT_TRUE(cli_.VolumeList(ctx_, {{"name", {k3d::ImageVolumeName(name_)}}})->size() == 1);

  // Lookups of some roles only: the cluster's own fields stay those of the whole lookup.
  for (const auto& [roles, names] :
       std::vector<std::pair<std::vector<k3d::Role>, std::vector<std::string>>>{
           {{k3d::Role::Server}, {server.name}},
           {{k3d::Role::Registry}, {registryName}},
           {{k3d::Role::Server, k3d::Role::Agent}, {server.name}},
           {{k3d::Role::Agent}, {}},
       }) {
    auto some = k3d::ClusterGetRoles(ctx_, cli_, name_, roles);
    ASSERT_TRUE(some.has_value()) << some.error().message();
    std::vector<std::string> got;
    for (const auto& n : some->nodes) got.push_back(n.name);
    // The agent row expects success with no nodes: a cluster that merely lacks the role is not
    // reported as missing, unlike the unknown name below.
    EXPECT_EQ(got, names);
    EXPECT_EQ(some->network, cluster->network);
    EXPECT_EQ(some->token, cluster->token);
    EXPECT_EQ(some->imageVolume, cluster->imageVolume);
    EXPECT_EQ(some->kubeApi.hostPort, cluster->kubeApi.hostPort);
    EXPECT_EQ(some->kubeApi.hostIp, cluster->kubeApi.hostIp);
  }
  auto servers = k3d::ClusterGetRoles(ctx_, cli_, name_, {k3d::Role::Server});
  EXPECT_EQ(servers->nodes.at(0).ip, server.ip);
  EXPECT_EQ(servers->nodes.at(0).args, server.args);
  EXPECT_EQ(
      k3d::ClusterGetRoles(ctx_, cli_, name_ + "-none", {k3d::Role::Server}).error().message(),
      "cluster " + name_ + "-none not found");

  // The published UDP port is now taken: another cluster asking for it is refused up front.
  auto second = *cfg;
  second.cluster.name = name_ + "-b";
  second.cluster.network = "k3d-" + second.cluster.name;
  // Cleared so the copy does not ask for the first cluster's API port, leaving the UDP port as the
  // clash to report.
  second.cluster.kubeApi.hostPort.clear();
  second.cluster.nodes[0].name = k3d::ServerNodeName(second.cluster.name, 0);
  auto busy = k3d::ClusterRun(ctx_, cli_, second);
  ASSERT_TRUE(busy);
  EXPECT_EQ(busy.message(), "port " + udp + "/udp is already in use on 127.0.0.1");
  // No network exists for the second cluster, so the refusal came before that was created.
  EXPECT_TRUE(cli_.NetworkInspect(ctx_, second.cluster.network).error());

  // The empty path selects the default kubeconfig, which KUBECONFIG redirects. The flags allow
  // updating existing entries and switch the current context.
  auto written = k3d::KubeconfigGetWrite(ctx_, cli_, *cluster, "", {true, true, false});
  ASSERT_TRUE(written.has_value()) << written.error().message();
  EXPECT_EQ(*written, kubeconfig_);
  auto nodes = kubectl({"get", "nodes", "-o", "jsonpath={.items[*].metadata.name}"});
  ASSERT_EQ(nodes.exitCode, 0) << nodes.err;
  EXPECT_EQ(nodes.out, server.name);
  auto contexts = kubectl({"config", "get-contexts", "-o", "name"});
  EXPECT_NE(contexts.out.find("unrelated"), std::string::npos);
  EXPECT_EQ(kubectl({"config", "current-context"}).out, "k3d-" + name_ + "\n");

  // Stop, then start: the API answers again on the same address.
  ASSERT_FALSE(k3d::ClusterStop(ctx_, cli_, *cluster));
  auto stopped = k3d::ClusterGet(ctx_, cli_, name_);
  ASSERT_TRUE(stopped.has_value());
  // The loop covers the proxy as well as the server, so stopping must reach both.
  for (const auto& n : stopped->nodes) EXPECT_FALSE(n.running) << n.name;
  ASSERT_FALSE(k3d::ClusterStart(ctx_, cli_, *stopped, {}));
  auto started = k3d::ClusterGet(ctx_, cli_, name_);
  for (const auto& n : started->nodes) EXPECT_TRUE(n.running) << n.name;
  // The kubeconfig was not rewritten after the restart, so an answer here means the old address
  // and credentials still work.
  auto again = kubectl({"get", "nodes", "-o", "jsonpath={.items[*].metadata.name}"});
  EXPECT_EQ(again.exitCode, 0) << again.err;

  // The world's node image carries a containerd client that loads the saved image.
  auto imported = k3d::ImageImportIntoClusterMulti(ctx_, cli_, {kRegistryImage}, *started, {});
  EXPECT_FALSE(imported) << imported.message();

  // A proxy also on another network stays (disconnected from this cluster's network).
  otherNet_ = UniqueName("vexa-test-other");
  ASSERT_TRUE(cli_.NetworkCreate(ctx_, otherNet_, {}).has_value());
  ASSERT_FALSE(cli_.NetworkConnect(ctx_, otherNet_, registryName));
  // Still attached to the cluster network, the upstream would keep the engine from removing it
  // during the deletion.
  ASSERT_FALSE(cli_.ContainerRemove(ctx_, upstream_, {.force = true, .removeVolumes = true}));
  upstream_.clear();
  ASSERT_FALSE(k3d::ClusterDelete(ctx_, cli_, *started, {}));
  auto kept = cli_.ContainerInspect(ctx_, registryName);
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->networkIps.count("k3d-" + name_), 0u);
  EXPECT_TRUE(docker::IsNotFound(cli_.ContainerInspect(ctx_, server.name).error()));
  EXPECT_TRUE(docker::IsNotFound(cli_.NetworkInspect(ctx_, "k3d-" + name_).error()));
  EXPECT_TRUE(cli_.VolumeList(ctx_, {{"name", {k3d::ImageVolumeName(name_)}}})->empty());

  // The kept proxy still carries the cluster label, so the cluster is found again; deleting with
  // the registry check skipped takes it too and leaves nothing.
  auto rest = k3d::ClusterGet(ctx_, cli_, name_);
  ASSERT_TRUE(rest.has_value());
  ASSERT_FALSE(k3d::ClusterDelete(ctx_, cli_, *rest, {.skipRegistryCheck = true}));
  // The true argument includes stopped containers, so an empty list means removed and not merely
  // stopped.
  auto none = cli_.ContainerList(ctx_, true, {{"label", {std::string(k3d::kLabelCluster) + "=" + name_}}});
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
  auto gone = k3d::ClusterGet(ctx_, cli_, name_);
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().message(), "cluster " + name_ + " not found");
  // Deleting from the stale description fails: a cluster that is already gone is an error, not a
  // silent success.
  EXPECT_TRUE(k3d::ClusterDelete(ctx_, cli_, *rest, {}));
}

// ClusterRun must give up after the configured three seconds instead of waiting for a line that
// never comes.
TEST_F(ClusterTest, AServerThatNeverGetsReadyFailsWithinTheBound) {
  std::string file = (dir_.path() / "cluster.yml").string();
  // The registry image never prints the server's ready line.
  auto simple = k3d::ParseSimpleConfig("apiVersion: k3d.io/v1alpha5\nkind: Simple\nmetadata:\n  name: " +
                                       name_ + "\nimage: " + kRegistryImage +
                                       "\noptions:\n  k3d:\n    timeout: 3s\n");
  ASSERT_TRUE(simple.has_value());
  auto cfg = k3d::TransformSimpleToClusterConfig(*simple);
  ASSERT_TRUE(cfg.has_value());
  cfg->createOpts.privileged = false;
  auto err = k3d::ClusterRun(ctx_, cli_, *cfg);
  ASSERT_TRUE(err);
  // Either ending is accepted: the container is still running when the time is up, or it exits
  // before then.
  EXPECT_TRUE(err.message().find("did not log \"k3s is up and running\"") != std::string::npos ||
              err.message().find("stopped before it logged") != std::string::npos)
      << err.message();
  // The failed run leaves a cluster that can still be looked up, so the caller deletes it, and the
  // network goes with it.
  auto cluster = k3d::ClusterGet(ctx_, cli_, name_);
  ASSERT_TRUE(cluster.has_value());
  ASSERT_FALSE(k3d::ClusterDelete(ctx_, cli_, *cluster, {}));
  EXPECT_TRUE(docker::IsNotFound(cli_.NetworkInspect(ctx_, "k3d-" + name_).error()));
}

}  // namespace
