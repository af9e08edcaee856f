// The cluster layer on the real engine with the world's images: create with two proxies and a
// workload UDP port, kubeconfig merged beside an unrelated entry, lookups, file copy, outdated
// detection, cache purge, stop, start (also after containers were stopped behind the library's
// back, as an engine restart leaves them), delete; rollback of a failing run; busy ports.
//
// The engine here runs inside an unprivileged container and cannot grant capabilities, so the
// node containers are made without privileges (the world's node image does not need them).
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <thread>

#include "cluster/cluster.hpp"
#include "cluster/config.hpp"
#include "cluster/outdated.hpp"
#include "cluster/proxy_cache.hpp"
#include "core/process.hpp"
#include "docker/operations.hpp"
#include "docker_test_support.hpp"

namespace {

using namespace dockertest;
using core::Context;

// The node image under a version tag, as the node's own image reference looks.
constexpr const char* kVersionedNode = "vexa-test/cluster-node:v1.0.0";

std::string worldRegistry() {
  const char* r = std::getenv("VEXA_WORLD_REGISTRY");
  return r && *r ? r : "127.0.0.1:5000";
}

// Gives a test its own cluster name, temporary folder, kubeconfig path and recording log, so that
// leftovers of one run do not meet another. The usual path is writeFile, baseOptions, combined,
// then cluster::Create; the helpers below then look at the engine and at the API directly instead
// of trusting what the library reports.
class ClusterEngineTest : public ::testing::Test {
 protected:
  // name_ is filled after the skip checks and the tagging. A skipped setup therefore leaves it
  // empty, which is how TearDown, which gtest runs even then, knows that there is nothing to
  // remove.
  void SetUp() override {
    if (!EngineAnswers()) GTEST_SKIP() << "no container engine (tests/world/engine up)";
    for (const char* img : {kNodeImage, kRegistryImage}) {
      if (!cli_.ImageInspect(ctx_, img))
        GTEST_SKIP() << img << " missing (tests/world/images/build)";
    }
    if (!core::LookPath("kubectl")) GTEST_SKIP() << "kubectl is not installed";
    // Calls that return a core::Error convert to true on failure, so ASSERT_FALSE here and below
    // reads as "no error".
    ASSERT_FALSE(cli_.ImageTag(ctx_, kNodeImage, kVersionedNode));
    name_ = UniqueName("vc");
    kubeconfig_ = (dir_.path() / "kube" / "config").string();
    // Both variables have to point into the temporary folder before the library is first called,
    // or the tests would merge into the kubeconfig of the user who runs them.
    envs_.push_back(std::make_unique<ScopedEnv>("KUBECONFIG", kubeconfig_.c_str()));
    auto xdg = (dir_.path() / "xdg").string();
    envs_.push_back(std::make_unique<ScopedEnv>("XDG_CONFIG_HOME", xdg.c_str()));
    registryBase_ = (dir_.path() / "registry").string();
  }
  // Results are ignored on purpose: after a passing test these objects are usually gone already,
  // and after a failed one as much as possible should still be removed. Containers go first,
  // because the engine refuses to remove a network or a volume that a container still uses.
  void TearDown() override {
    if (name_.empty()) return;
    auto list = cli_.ContainerList(ctx_, true,
                                   {{"label", {std::string(k3d::kLabelCluster) + "=" + name_}}});
    if (list) {
      for (auto& c : *list)
        cli_.ContainerRemove(ctx_, c.id, {.force = true, .removeVolumes = true});
    }
    // The upstream container is made without the cluster label, so the list above does not find it
    // and it is removed by its id.
    if (!upstream_.empty())
      cli_.ContainerRemove(ctx_, upstream_, {.force = true, .removeVolumes = true});
    cli_.NetworkRemove(ctx_, k3d::NetworkName(name_));
    cli_.VolumeRemove(ctx_, k3d::ImageVolumeName(name_), true);
    cli_.VolumeRemove(ctx_, name_ + "-data", true);
  }

  std::string writeFile(const std::string& image, int fileUdp, const std::string& extra = "") {
    std::string file = (dir_.path() / "cluster.yml").string();
    std::ofstream(file) << "apiVersion: k3d.io/v1alpha5\nkind: Simple\nmetadata:\n  name: x\n"
                        << "image: " << image << "\nports:\n  - port: 127.0.0.1:" << fileUdp << ":"
                        << fileUdp << "/udp\n    nodeFilters: [servers:0:direct]\n"
                        << "options:\n  k3d:\n    timeout: 60s\n"
                        << extra << "  kubeconfig:\n    updateDefaultKubeconfig: true\n"
                        << "    switchCurrentContext: true\n";
    return file;
  }

  // The data volume must keep the name name_ + "-data", since TearDown removes it under that name.
  cluster::CreateOptions baseOptions(const std::string& file) {
    cluster::CreateOptions o;
    o.Name = name_;
    o.CfgPath = file;
    o.Env = {"NODE_SERVER_URL=http://127.0.0.1:9"};
    o.Volumes = {(dir_.path() / "hostcfg").string() + ":/.config/vexa-node",
                 name_ + "-data:/var/lib/vexa-node/data"};
    // The tag has to parse as a version: the outdated checks compare it with others such as v1.0.1
    // and v0.9.0.
    o.K3dImage = kVersionedNode;
    return o;
  }

  // Options meant for cluster::Create have to come through here, or the node containers would ask
  // for privileges the test engine cannot grant. The outdated cases call BuildCombinedOptions
  // directly, as they compare options and make no container. An error is passed on unchanged.
  core::Result<cluster::CombinedOptions> combined(const cluster::CreateOptions& o) {
    auto c = cluster::CreateCombinedOptions(o, &log_);
    if (c) c->Cluster.createOpts.privileged = false;
    return c;
  }

  // An upstream registry on the cluster network for the proxies: nothing leaves the machine.
  void startUpstream() {
    // The network is made before the cluster, under the name and labels the cluster's own network
    // carries, so Create meets one that already exists and the final delete still has to remove
    // it.
    ASSERT_TRUE(cli_.NetworkCreate(ctx_, k3d::NetworkName(name_),
                                   {{"app", "k3d"}, {k3d::kLabelCluster, name_}})
                    .has_value());
    docker::ContainerConfig up;
    up.image = kRegistryImage;
    up.networkMode = k3d::NetworkName(name_);
    auto id = cli_.ContainerCreate(ctx_, "k3d-" + name_ + "-upstream", up);
    ASSERT_TRUE(id.has_value()) << id.error().message();
    // Recorded before the start, so that TearDown also removes a container that was created but
    // failed to start.
    upstream_ = *id;
    ASSERT_FALSE(cli_.ContainerStart(ctx_, *id));
  }

  // Puts the program and its fixed flags in front of the caller's arguments. A kubectl that could
  // not be launched comes back as exit code -1 with the reason as text, so callers need to check
  // one kind of result.
  core::ProcessResult kubectl(std::vector<std::string> args) {
    // The request timeout keeps one unanswered call from using up the 90 seconds that apiAnswers
    // has for its retries.
    args.insert(args.begin(), {"kubectl", "--kubeconfig", kubeconfig_, "--request-timeout=10s"});
    core::ProcessOptions o;
    // kubectl keeps its caches under HOME; this sends them to the temporary folder.
    o.env = {{"HOME", dir_.path().string()}};
    auto r = core::RunProcess(args, o);
    return r ? *r : core::ProcessResult{-1, 0, "", r.error().message()};
  }
  // Retries, because a server that has just started may refuse connections for a while. An exit
  // code of 0 is enough; the node names printed are not looked at.
  bool apiAnswers() {
    return Eventually(
        [&] {
          return kubectl({"get", "nodes", "-o", "name"}).exitCode == 0;
        },
        std::chrono::seconds(90));
  }
  // A container that does not exist or cannot be inspected counts as not running.
  bool running(const std::string& container) {
    auto i = cli_.ContainerInspect(ctx_, container);
    return i && i->running;
  }
  // Finds what belongs to this cluster by label instead of by expected names, so the checks after
  // a delete or a rollback also notice a container the test did not think of.
  std::vector<std::string> labelled() {
    std::vector<std::string> names;
    auto list = cli_.ContainerList(ctx_, true,
                                   {{"label", {std::string(k3d::kLabelCluster) + "=" + name_}}});
    if (list) {
      for (auto& c : *list) names.push_back(c.names.empty() ? c.id : c.names[0]);
    }
    return names;
  }

  Context ctx_ = Context::Background();
  docker::Client cli_{docker::ClientOptions{}};
  TempDir dir_;
  std::string name_, kubeconfig_, registryBase_, upstream_;
  // Members are destroyed in reverse order, so these go before dir_, the folder their values point
  // into.
  std::vector<std::unique_ptr<ScopedEnv>> envs_;
  std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();
  // Has to stay below sink_, whose value it is initialised from. Tests that want to count messages
  // afresh replace both, the sink first.
  logging::Logger log_{sink_};
};

// One cluster is made once and carried through all the phases below, so their order matters: the
// outdated cases need it running with its original options, the purge leaves one proxy stopped for
// the start that follows, and the delete comes last.
TEST_F(ClusterEngineTest, LifeCycleWithProxiesOutdatedDetectionAndPurge) {
  // The proxies run the registry image from the world's local registry, so that comparing
  // image ids (which pulls) stays on this machine.
  docker::ImageCache cache;
  const std::string proxyImage = worldRegistry() + "/vexa/registry:2";
  // This runs before anything is created, so a skip leaves nothing behind but the tag. The same
  // cache object is handed to the proxy checks further down.
  if (!cache.GetLatestImageId(proxyImage, log_)) {
    GTEST_SKIP() << "the world's registry does not answer at " << worldRegistry()
                 << " (tests/world/images/registry up)";
  }
  EXPECT_FALSE(sink_->WithMessage("docker pull").empty());
  startUpstream();
  // A failed ASSERT inside startUpstream returns from that helper only, so the test has to stop
  // itself here.
  if (HasFatalFailure()) return;

  const int workloadUdp = FreePort(SOCK_DGRAM);
  const int fileUdp = FreePort(SOCK_DGRAM);
  // The file names an image under the reserved .test domain. A create that took it instead of
  // K3dImage would fail on the pull, so success shows that the option wins.
  auto opts = baseOptions(writeFile("ignored.test/k3s:v0.0.1", fileUdp));
  opts.Ports = {"127.0.0.1:" + std::to_string(workloadUdp) + ":" + std::to_string(workloadUdp) +
                "/udp"};
  opts.ImageRegistryImage = proxyImage;
  opts.UseProxies = true;
  const std::string upstreamUrl = "http://k3d-" + name_ + "-upstream:5000";
  // Both proxies share one upstream and differ in credentials and cache folder: one.test has no
  // login, two.test has one, whose password the cases below change and search the log for.
  opts.Registries["one.test"] = {{}, upstreamUrl, registryBase_ + "/one.test", ""};
  opts.Registries["two.test"] = {
      {"robot", "proxy-secret", "", ""}, upstreamUrl, registryBase_ + "/two.test", ""};
  auto c = combined(opts);
  ASSERT_TRUE(c.has_value()) << c.error().message();
  ASSERT_EQ(c->Registries.size(), 2u);

  std::filesystem::create_directories(dir_.path() / "kube");
  // Written before the create, with its own entry as the current context, so that both the merge
  // and the context switch can be seen. The temporary stream closes at the end of the statement,
  // which puts the text on disk before Create reads it.
  std::ofstream(kubeconfig_)
      << "apiVersion: v1\nkind: Config\nclusters:\n- name: unrelated\n"
         "  cluster: {server: 'https://127.0.0.1:1'}\ncontexts:\n"
         "- name: unrelated\n  context: {cluster: unrelated, user: u}\n"
         "users:\n- name: u\n  user: {token: x}\ncurrent-context: unrelated\n";

  // The caller hears of the server once, on this thread, with the kubeconfig naming the cluster;
  // its work on the server alone ran once before, on a thread of its own, with the server up.
  int readyCalls = 0, upCalls = 0;
  std::string contextAtReady;
  const auto creator = std::this_thread::get_id();
  bool onCreatorThread = false, upBeside = false, upEndedBeforeReady = false;
  // Stays empty if the lookup in the callback fails, so the check below tells a failed lookup from
  // a server that was found but not running.
  std::optional<bool> serverRanAtUp;
  auto created = cluster::Create(
      *c, &log_, {},
      [&] {
        ++readyCalls;
        onCreatorThread = std::this_thread::get_id() == creator;
        // The other callback raises upCalls as its last step, so a 1 here means that it has
        // finished, not merely begun.
        upEndedBeforeReady = upCalls == 1;
        contextAtReady = kubectl({"config", "current-context"}).out;
      },
      [&] {
        upBeside = std::this_thread::get_id() != creator;
        // This callback runs beside the creating thread, so it opens a client of its own with the
        // same options instead of sharing cli_ across threads.
        docker::Client own(cli_.options());
        auto server = k3d::NodeGet(ctx_, own, k3d::ServerNodeName(name_, 0));
        if (server) serverRanAtUp = server->running;
        ++upCalls;
      });
  ASSERT_FALSE(created) << created.message();
  EXPECT_EQ(readyCalls, 1);
  EXPECT_TRUE(onCreatorThread);
  // kubectl ends the context name with a newline, which the captured output keeps.
  EXPECT_EQ(contextAtReady, "k3d-" + name_ + "\n");
  EXPECT_EQ(upCalls, 1);
  EXPECT_TRUE(upBeside);
  EXPECT_TRUE(upEndedBeforeReady);
  EXPECT_EQ(serverRanAtUp, std::optional<bool>(true));
  EXPECT_EQ(sink_->WithMessage("successfully created cluster").size(), 1u);
  // A second create with the same options must be refused without harming the first cluster, which
  // the rest of the test goes on using.
  EXPECT_EQ(cluster::Create(*c, &log_).message(), "cluster " + name_ + " already exists");

  // Lookups.
  EXPECT_TRUE(*cluster::Exists(name_));
  EXPECT_FALSE(*cluster::Exists(name_ + "-other"));
  cluster::ClusterLookup lookup;
  EXPECT_TRUE(*lookup.Exists(name_));
  const std::string server = k3d::ServerNodeName(name_, 0);
  EXPECT_EQ(*cluster::ServerContainerName(name_), server);
  auto serverContainer = cluster::ServerNodeContainerFromClusterName(ctx_, name_, cli_);
  // Two layers: the outer result fails when the lookup itself fails, the inner optional is empty
  // when no container was found. Both are checked before the double dereference below.
  ASSERT_TRUE(serverContainer.has_value() && serverContainer->has_value());
  EXPECT_EQ((*serverContainer)->state, "running");
  auto proxies = cluster::ProxyContainersFromClusterName(name_);
  ASSERT_TRUE(proxies.has_value()) << proxies.error().message();
  ASSERT_EQ(proxies->size(), 2u);
  for (const auto& p : *proxies) {
    EXPECT_TRUE(p.Node.running);
    ASSERT_TRUE(p.Container.has_value());
    EXPECT_EQ(p.Container->image, proxyImage);
    // Published on loopback only, on a port the engine chose.
    EXPECT_TRUE(std::any_of(p.Container->ports.begin(), p.Container->ports.end(),
                            [](const auto& port) {
                              return port.privatePort == 5000 && port.ip == "127.0.0.1" &&
                                     port.publicPort > 0;
                            }))
        << p.Node.name;
  }
  // An unknown cluster gives an empty list, not an error.
  EXPECT_TRUE(cluster::ProxyContainersFromClusterName(name_ + "-other")->empty());

  // Kubeconfig merged beside the unrelated entry, which stays; the API answers.
  auto contexts = kubectl({"config", "get-contexts", "-o", "name"});
  EXPECT_NE(contexts.out.find("unrelated"), std::string::npos);
  EXPECT_NE(contexts.out.find("k3d-" + name_), std::string::npos);
  EXPECT_EQ(kubectl({"config", "current-context"}).out, "k3d-" + name_ + "\n");
  EXPECT_TRUE(apiAnswers());

  // In a development container the entry points at the server's address on the cluster network;
  // the other entries stay. Updating again outside one restores the host-side address.
  auto dev = *c;
  dev.Options.IsDevContainer = true;
  ASSERT_FALSE(cluster::UpdateKubeconfig(dev, log_));
  auto serverNode = k3d::NodeGet(ctx_, cli_, k3d::ServerNodeName(name_, 0));
  ASSERT_TRUE(serverNode.has_value());
  auto serverUrl =
      kubectl({"config", "view", "-o",
               "jsonpath={.clusters[?(@.name==\"k3d-" + name_ + "\")].cluster.server}"});
  EXPECT_EQ(serverUrl.out, "https://" + serverNode->ip + ":6443");
  EXPECT_NE(kubectl({"config", "get-contexts", "-o", "name"}).out.find("unrelated"),
            std::string::npos);
  ASSERT_FALSE(cluster::UpdateKubeconfig(*c, log_));
  EXPECT_TRUE(apiAnswers());

  // A file out of the server node; a folder is refused with its tar type byte.
  std::string copied;
  auto sinkTo = [&](std::string_view chunk) -> core::Error {
    // Content may arrive in several chunks, so it is appended. The result is compared before the
    // refused copies that follow, as they share this sink.
    copied.append(chunk);
    return {};
  };
  ASSERT_FALSE(
      cluster::CopyFile(ctx_, sinkTo, (*serverContainer)->id, k3d::kRegistriesInNode, cli_));
  EXPECT_EQ(copied, c->Cluster.createOpts.registriesYaml);
  EXPECT_NE(copied.find("http://k3d-" + name_ + "-registry-one.test:5000"), std::string::npos);
  // The tar format marks a folder with the type character '5', whose ASCII code is 53; the message
  // prints the byte as a number.
  EXPECT_EQ(cluster::CopyFile(ctx_, sinkTo, (*serverContainer)->id, "/etc", cli_).message(),
            "expected regular file: 53");
  // rfind with start position 0 can match at the beginning only, so a result of 0 means "starts
  // with". The rest of the message comes from the engine and is left open.
  EXPECT_EQ(cluster::CopyFile(ctx_, sinkTo, (*serverContainer)->id, "/no/such/file", cli_)
                .message()
                .rfind("copy from container: ", 0),
            0u);

  // The world's node image carries a containerd client that loads the saved image.
  auto imported = cluster::ImportImage(name_, kRegistryImage);
  EXPECT_FALSE(imported) << imported.message();
  EXPECT_FALSE(cluster::ImportImage(name_ + "-other", kRegistryImage).ok());

  // Outdated detection against the running cluster.
  auto desired = docker::ParseSpec(kVersionedNode);
  ASSERT_TRUE(desired.has_value());
  // The baseline: with unchanged options nothing may count as outdated, otherwise the positive
  // cases below would prove nothing.
  auto same = cluster::isCurrentNodeOutdated(name_, *desired, *c, log_);
  ASSERT_TRUE(same.has_value()) << same.error().message();
  EXPECT_FALSE(*same);
  auto proxiesSame = cluster::isImageProxyOutdated(name_, *c, cache, log_);
  ASSERT_TRUE(proxiesSame.has_value()) << proxiesSame.error().message();
  EXPECT_FALSE(*proxiesSame);

  // One deviation from the running cluster. change edits fresh copies of the options and of the
  // desired image, so cases do not build on each other.
  struct NodeCase {
    std::string what;
    std::function<void(cluster::CreateOptions&, docker::Spec&)> change;
    std::string message;  // empty: not outdated
  };
  const int otherUdp = FreePort(SOCK_DGRAM);
  const std::string other =
      "127.0.0.1:" + std::to_string(otherUdp) + ":" + std::to_string(otherUdp);
  // Replacing the workload port leaves the container with a port nobody configured, while adding
  // one leaves a configured port that the container lacks, hence two messages. An extra TCP port
  // is not a difference. Against the running v1.0.0, v1.0.1 is outdated and v0.9.0 is not, yet
  // another repository counts even at v0.1.0, so the repository is compared whatever the version
  // says.
  const std::vector<NodeCase> nodeCases = {
      {"changed udp port", [&](auto& o, auto&) { o.Ports = {other + "/udp"}; },
       "unexpected port in existing container"},
      {"added udp port", [&](auto& o, auto&) { o.Ports.push_back(other + "/udp"); },
       "missing configured port in existing container"},
      {"added tcp port", [&](auto& o, auto&) { o.Ports.push_back(other + "/tcp"); }, ""},
      {"local workload mount",
       [&](auto& o, auto&) { o.Volumes.push_back("/tmp/wl:/local-workload"); },
       "node volume and host volume don't match"},
      {"newer node version", [&](auto&, auto& d) { d.Version = "v1.0.1"; },
       "existing host container version doesn't match the current version"},
      {"older node version", [&](auto&, auto& d) { d.Version = "v0.9.0"; }, ""},
      {"other repository",
       [&](auto&, auto& d) {
         d.Url = "vexa-test/other-node";
         d.Version = "v0.1.0";
       },
       "existing host container url doesn't match the current url"},
  };
  for (const auto& nc : nodeCases) {
    auto o = opts;
    auto d = *desired;
    nc.change(o, d);
    auto changed = cluster::BuildCombinedOptions(o, log_);
    ASSERT_TRUE(changed.has_value()) << nc.what << ": " << changed.error().message();
    // A new sink after the options are built means that the count of exactly one message below
    // covers this comparison alone, not the building or an earlier case.
    sink_ = std::make_shared<RecordingSink>();
    log_ = logging::Logger(sink_);
    auto r = cluster::isCurrentNodeOutdated(name_, d, *changed, log_);
    ASSERT_TRUE(r.has_value()) << nc.what << ": " << r.error().message();
    // "newer node version" has a message, so true is expected; "added tcp port" has none, so false
    // is expected.
    EXPECT_EQ(*r, !nc.message.empty()) << nc.what;
    if (!nc.message.empty()) {
      EXPECT_EQ(sink_->WithMessage(nc.message).size(), 1u) << nc.what;
    }
  }

  // Unlike the node cases there is no unchanged variant here, so message is filled in throughout
  // and the result is expected to be true.
  struct ProxyCase {
    std::string what;
    std::function<void(cluster::CreateOptions&)> change;
    std::string message;
  };
  // Each entry breaks one property and leaves the others matching, so the message names the check
  // that fired. Adding three.test makes three expected proxies against two running ones.
  const std::vector<ProxyCase> proxyCases = {
      {"missing proxy", [&](auto& o) { o.Registries["three.test"] = o.Registries["one.test"]; },
       "number of running registry proxies doesn't match the number of expected proxies"},
      {"other upstream",
       [&](auto& o) { o.Registries["one.test"].RemoteURL = "http://elsewhere:5000"; },
       "proxy url is not the desired url"},
      {"other password",
       [&](auto& o) { o.Registries["two.test"].AuthConfig.Password = "changed-secret"; },
       "proxy password does not match"},
      {"other cache folder",
       [&](auto& o) { o.Registries["one.test"].Volume = registryBase_ + "/moved"; },
       "proxy volume mount was not found"},
      {"other image", [&](auto& o) { o.ImageRegistryImage = kRegistryImage; },
       "proxy image is not the current desired image"},
  };
  for (const auto& pc : proxyCases) {
    auto o = opts;
    pc.change(o);
    auto changed = cluster::BuildCombinedOptions(o, log_);
    ASSERT_TRUE(changed.has_value()) << pc.what << ": " << changed.error().message();
    sink_ = std::make_shared<RecordingSink>();
    log_ = logging::Logger(sink_);
    auto r = cluster::isImageProxyOutdated(name_, *changed, cache, log_);
    ASSERT_TRUE(r.has_value()) << pc.what << ": " << r.error().message();
    EXPECT_TRUE(*r) << pc.what;
    EXPECT_EQ(sink_->WithMessage(pc.message).size(), 1u) << pc.what << "\n" << sink_->AllText();
    // Both the running password, proxy-secret, and the changed one contain "secret", so this one
    // search covers either of them leaking into the log, also in the cases that are not about
    // passwords.
    EXPECT_EQ(sink_->AllText().find("secret"), std::string::npos) << sink_->AllText();
  }

  // Purge: a running proxy is stopped and started again, a stopped one stays stopped; both
  // caches are emptied.
  const std::string proxyOne = "k3d-" + name_ + "-registry-one.test";
  const std::string proxyTwo = "k3d-" + name_ + "-registry-two.test";
  // The cache folders exist by now because the proxies were created with them. The sizes differ
  // widely, 1000 bytes against 10, so the size check below cannot be met by the small blob alone.
  std::ofstream(registryBase_ + "/one.test/cached-blob") << std::string(1000, 'x');
  std::ofstream(registryBase_ + "/two.test/cached-blob") << std::string(10, 'y');
  auto info = cluster::GetRegistryProxyInfo(registryBase_, log_);
  ASSERT_TRUE(info.has_value()) << info.error().message();
  ASSERT_EQ(info->size(), 2u);
  EXPECT_GE((*info)[0].Size, 1000);
  // Stopped before the purge, so that the purge meets one running and one stopped proxy.
  ASSERT_FALSE(cli_.ContainerStop(ctx_, proxyTwo));
  sink_ = std::make_shared<RecordingSink>();
  log_ = logging::Logger(sink_);
  ASSERT_FALSE(cluster::PurgeRegistryCache({registryBase_, name_}, log_));
  EXPECT_FALSE(std::filesystem::exists(registryBase_ + "/one.test/cached-blob"));
  // Here the whole folder must be gone, as the stopped proxy is not started again. For one.test
  // just the blob is checked, since its restarted proxy may have the folder back.
  EXPECT_FALSE(std::filesystem::exists(registryBase_ + "/two.test"));
  // An ASSERT, because the next line indexes the first message.
  ASSERT_EQ(sink_->WithMessage("stopping node").size(), 1u);
  EXPECT_EQ(RecordingSink::Get(sink_->WithMessage("stopping node")[0], "nodeName"), proxyOne);
  EXPECT_EQ(sink_->WithMessage("starting node").size(), 1u);
  EXPECT_EQ(sink_->WithMessage("removing directory").size(), 2u);
  EXPECT_TRUE(running(proxyOne));
  EXPECT_FALSE(running(proxyTwo));
  // The options are the original ones, so the stopped proxy alone makes the result true.
  auto stoppedProxy = cluster::isImageProxyOutdated(name_, *c, cache, log_);
  ASSERT_TRUE(stoppedProxy.has_value()) << stoppedProxy.error().message();
  EXPECT_TRUE(*stoppedProxy);
  EXPECT_EQ(sink_->WithMessage("proxy is not running").size(), 1u);

  // The server runs but a proxy does not: a start brings the proxy back.
  ASSERT_FALSE(cluster::Start({name_}, log_));
  EXPECT_TRUE(running(proxyTwo));
  // The server was already up, so bringing back a proxy is not reported as a cluster start. The
  // count of one after the next start relies on this, since it reads the same sink.
  EXPECT_TRUE(sink_->WithMessage("cluster started").empty());

  // Stop, then start: the server runs again and the API answers.
  ASSERT_FALSE(cluster::Stop(name_, log_));
  EXPECT_FALSE(running(server));
  EXPECT_FALSE(running(proxyOne));
  ASSERT_FALSE(cluster::Start({name_}, log_));
  EXPECT_EQ(sink_->WithMessage("cluster started").size(), 1u);
  EXPECT_TRUE(running(server));
  EXPECT_TRUE(running(proxyOne) && running(proxyTwo));
  EXPECT_TRUE(apiAnswers());

  // Containers stopped outside the library, as an engine restart or a reboot leaves them,
  // come back on the next start.
  for (const auto& n : {server, proxyOne, proxyTwo}) ASSERT_FALSE(cli_.ContainerStop(ctx_, n));
  ASSERT_FALSE(cluster::Start({name_}, log_));
  EXPECT_TRUE(running(server) && running(proxyOne) && running(proxyTwo));
  EXPECT_TRUE(apiAnswers());

  // Delete leaves no container, network or volume, and only the cluster's kubeconfig entries go.
  ASSERT_FALSE(cli_.ContainerRemove(ctx_, upstream_, {.force = true, .removeVolumes = true}));
  // Tells TearDown that this container is already gone.
  upstream_.clear();
  auto deleted = cluster::Delete({name_, false}, &log_);
  ASSERT_FALSE(deleted) << deleted.message();
  EXPECT_TRUE(labelled().empty());
  EXPECT_TRUE(docker::IsNotFound(cli_.NetworkInspect(ctx_, k3d::NetworkName(name_)).error()));
  EXPECT_TRUE(cli_.VolumeList(ctx_, {{"name", {k3d::ImageVolumeName(name_)}}})->empty());
  EXPECT_FALSE(*cluster::Exists(name_));
  contexts = kubectl({"config", "get-contexts", "-o", "name"});
  EXPECT_NE(contexts.out.find("unrelated"), std::string::npos);
  EXPECT_EQ(contexts.out.find("k3d-" + name_), std::string::npos);

  EXPECT_EQ(cluster::Stop(name_, log_).message(), "cluster " + name_ + " does not exist");
  EXPECT_EQ(cluster::Delete({name_, false}, &log_).message().rfind("cluster get: ", 0), 0u);
  EXPECT_EQ(cluster::ServerContainerName(name_).error().message(),
            "cluster " + name_ + " not found");
  // The cluster is missing as well, yet the message is about the log, so the null check comes
  // before the lookup.
  EXPECT_EQ(cluster::Delete({name_, false}, nullptr).message(), "log cannot be nil");
}

// Runs the same failing create twice, with rollback and then without. The second run reuses the
// name, so it also depends on the first one having cleared everything away.
TEST_F(ClusterEngineTest, AFailingRunIsRolledBackUnlessRollbackIsDisabled) {
  // The registry image never logs the server's ready line.
  auto opts = baseOptions(writeFile(kRegistryImage, FreePort(SOCK_DGRAM)));
  opts.K3dImage = kRegistryImage;
  {
    std::string text;
    std::ifstream in(opts.CfgPath);
    text.assign(std::istreambuf_iterator<char>(in), {});
    // The pattern is 12 characters long and must match the text writeFile produces; if it were
    // missing, replace would throw std::out_of_range. The shorter timeout makes the wait for the
    // ready line end after 3 seconds instead of 60.
    text.replace(text.find("timeout: 60s"), 12, "timeout: 3s");
    std::ofstream(opts.CfgPath) << text;
  }
  auto c = combined(opts);
  ASSERT_TRUE(c.has_value()) << c.error().message();
  auto err = cluster::Create(*c, &log_);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message().rfind("cluster run, rollback: ", 0), 0u) << err.message();
  EXPECT_TRUE(labelled().empty());
  EXPECT_TRUE(docker::IsNotFound(cli_.NetworkInspect(ctx_, k3d::NetworkName(name_)).error()));
  EXPECT_FALSE(*cluster::Exists(name_));

  opts.NoRollback = true;
  auto kept = combined(opts);
  ASSERT_TRUE(kept.has_value()) << kept.error().message();
  err = cluster::Create(*kept, &log_);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message().rfind("cluster run, no rollback: ", 0), 0u) << err.message();
  EXPECT_TRUE(*cluster::Exists(name_));
  // The kept cluster never became ready, and a normal delete must still be able to remove it.
  ASSERT_FALSE(cluster::Delete({name_, false}, &log_));
  EXPECT_TRUE(labelled().empty());
}

// A development container is the container whose name is this process's host name: a
// stand-in of that name shows the network joined on create and left on delete.
TEST_F(ClusterEngineTest, ADevelopmentContainerJoinsAndLeavesTheClusterNetwork) {
  // The zeroed buffer and the size less one keep the name terminated even if gethostname cuts it
  // short without adding a terminator.
  char host[256] = {};
  ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
  // A container of that name would not belong to this test, which later force-removes the one it
  // made.
  if (cli_.ContainerInspect(ctx_, host)) GTEST_SKIP() << "a container named " << host << " exists";
  docker::ContainerConfig dc;
  dc.image = kRegistryImage;
  auto id = cli_.ContainerCreate(ctx_, host, dc);
  ASSERT_TRUE(id.has_value()) << id.error().message();
  // The container carries no cluster label, so TearDown would not find it. This guard removes it
  // on every return from here on, including a failed ASSERT, and before TearDown tries to remove
  // the network it may be attached to.
  struct Remove {
    docker::Client& cli;
    std::string id;
    ~Remove() {
      cli.ContainerRemove(core::Context::Background(), id, {.force = true, .removeVolumes = true});
    }
  } remove{cli_, *id};
  ASSERT_FALSE(cli_.ContainerStart(ctx_, *id));

  auto opts = baseOptions(writeFile("ignored.test/k3s:v0.0.1", FreePort(SOCK_DGRAM)));
  opts.IsDevContainer = true;
  auto c = combined(opts);
  ASSERT_TRUE(c.has_value()) << c.error().message();
  auto created = cluster::Create(*c, &log_);
  ASSERT_FALSE(created) << created.message();
  auto joined = cli_.ContainerInspect(ctx_, *id);
  ASSERT_TRUE(joined.has_value());
  // networkIps is keyed by network name, so a count of 1 means that the create attached the
  // container.
  EXPECT_EQ(joined->networkIps.count(k3d::NetworkName(name_)), 1u);
  auto serverNode = k3d::NodeGet(ctx_, cli_, k3d::ServerNodeName(name_, 0));
  ASSERT_TRUE(serverNode.has_value());
  auto serverUrl =
      kubectl({"config", "view", "-o",
               "jsonpath={.clusters[?(@.name==\"k3d-" + name_ + "\")].cluster.server}"});
  EXPECT_EQ(serverUrl.out, "https://" + serverNode->ip + ":6443");

  // The helper container is still running at this point, so the network can disappear only if the
  // delete disconnects it first.
  auto deleted = cluster::Delete({name_, true}, &log_);
  ASSERT_FALSE(deleted) << deleted.message();
  auto left = cli_.ContainerInspect(ctx_, *id);
  ASSERT_TRUE(left.has_value());
  EXPECT_EQ(left->networkIps.count(k3d::NetworkName(name_)), 0u);
  EXPECT_TRUE(labelled().empty());
  EXPECT_TRUE(docker::IsNotFound(cli_.NetworkInspect(ctx_, k3d::NetworkName(name_)).error()));

  // Not connected (made outside a development container): the delete still goes through.
  opts.IsDevContainer = false;
  auto plain = combined(opts);
  ASSERT_TRUE(plain.has_value()) << plain.error().message();
  ASSERT_FALSE(cluster::Create(*plain, &log_));
  deleted = cluster::Delete({name_, true}, &log_);
  ASSERT_FALSE(deleted) << deleted.message();
  // The sink has recorded the whole test, so this is one message across both deletes.
  EXPECT_EQ(sink_->WithMessage("disconnect network").size(), 1u);
  EXPECT_TRUE(labelled().empty());
}

// The image does not exist, so the proxy fails before it can run. The error has to name the
// proxy's container, which tells a user with several registries which one is at fault.
TEST_F(ClusterEngineTest, AProxyThatCannotRunFailsTheCreateAndLeavesNothing) {
  auto opts = baseOptions(writeFile("ignored.test/k3s:v0.0.1", FreePort(SOCK_DGRAM)));
  opts.UseProxies = true;
  opts.ImageRegistryImage = "vexa-test/no-such-registry-image:v0";
  opts.Registries["one.test"] = {{}, "http://127.0.0.1:1", "", ""};
  auto c = combined(opts);
  ASSERT_TRUE(c.has_value()) << c.error().message();
  auto err = cluster::Create(*c, &log_);
  ASSERT_TRUE(err);
  EXPECT_EQ(
      err.message().rfind("failed to start registry k3d-" + name_ + "-registry-one.test: ", 0), 0u)
      << err.message();
  // The clean-up logs one error, and still no container or network may be left, as the next checks
  // show.
  EXPECT_EQ(sink_->WithMessage("error deleting cluster").size(), 1u);
  EXPECT_TRUE(labelled().empty());
  EXPECT_TRUE(docker::IsNotFound(cli_.NetworkInspect(ctx_, k3d::NetworkName(name_)).error()));
}

// The proxies start beside the server's start: one that cannot run (its cache folder is a file)
// fails the creation, and the server, the proxy, the network and the kubeconfig entry all go.
TEST_F(ClusterEngineTest, AProxyFailingBesideTheServerRollsBackBoth) {
  auto opts = baseOptions(writeFile("ignored.test/k3s:v0.0.1", FreePort(SOCK_DGRAM)));
  opts.UseProxies = true;
  opts.ImageRegistryImage = kRegistryImage;
  const std::string cacheFile = (dir_.path() / "cache-is-a-file").string();
  std::ofstream(cacheFile) << "not a folder\n";
  opts.Registries["one.test"] = {{}, "http://127.0.0.1:1", cacheFile, ""};
  auto c = combined(opts);
  ASSERT_TRUE(c.has_value()) << c.error().message();
  std::vector<std::string> steps;
  cluster::OpScope scope;
  scope.Progress = [&](const k3d::Progress& p) {
    // Pull steps are dropped, so the list holds the other stages in the order they were reported.
    if (p.step != "pull") steps.push_back(p.step);
  };
  auto err = cluster::Create(*c, &log_, scope);
  ASSERT_TRUE(err);
  EXPECT_EQ(
      err.message().rfind("failed to start registry k3d-" + name_ + "-registry-one.test: ", 0), 0u)
      << err.message();
  // The server was started before the proxy.
  const auto at = [&](const std::string& step) {
    // Gives the position of the first such step, or steps.size() if it never came. With the steps
    // server, proxies the positions are 0 and 1 and the size is 2, so both checks below hold; a
    // missing step would equal the size and fail one of them.
    return std::find(steps.begin(), steps.end(), step) - steps.begin();
  };
  EXPECT_LT(at("server"), at("proxies"));
  EXPECT_LT(at("proxies"), static_cast<long>(steps.size()));
  EXPECT_TRUE(labelled().empty());
  EXPECT_TRUE(docker::IsNotFound(cli_.NetworkInspect(ctx_, k3d::NetworkName(name_)).error()));
  EXPECT_FALSE(*cluster::Exists(name_));
  EXPECT_EQ(kubectl({"config", "get-contexts", "-o", "name"}).out.find("k3d-" + name_),
            std::string::npos);
  // The rollback removes what the create made, but the file the caller named as cache folder must
  // survive.
  EXPECT_TRUE(std::filesystem::is_regular_file(cacheFile));
}

// Binds a UDP socket with port 0, so the kernel picks a free port, then asks the cluster to
// publish that same port. Reading the port back with getsockname avoids a fixed number that might
// be taken on some machines.
TEST_F(ClusterEngineTest, ABusyHostPortFailsBeforeAnythingIsMade) {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  // The port is stored in network byte order and has to be converted before it is printed into the
  // port mapping.
  const int busy = ntohs(a.sin_port);

  auto opts = baseOptions(writeFile("ignored.test/k3s:v0.0.1", FreePort(SOCK_DGRAM)));
  opts.Ports = {"127.0.0.1:" + std::to_string(busy) + ":" + std::to_string(busy) + "/udp"};
  opts.UseProxies = true;
  opts.ImageRegistryImage = kRegistryImage;
  opts.Registries["one.test"] = {{}, "http://127.0.0.1:1", "", ""};
  auto c = combined(opts);
  ASSERT_TRUE(c.has_value()) << c.error().message();
  // The socket has to stay bound while this runs. It is closed right afterwards, ahead of the
  // ASSERT, which could otherwise return with it still open.
  auto err = cluster::Create(*c, &log_);
  ::close(fd);
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("port " + std::to_string(busy) + "/udp is already in use"),
            std::string::npos)
      << err.message();
  // A proxy was configured too, so an empty list shows that the port check comes before the
  // proxies are created, not just before the server.
  EXPECT_TRUE(labelled().empty());
  EXPECT_FALSE(*cluster::Exists(name_));
}

}  // namespace
