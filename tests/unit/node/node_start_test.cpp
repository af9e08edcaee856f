// Node start against the Kubernetes API stand-in, the real kubectl, a recording backend and
// static host, and a cluster driver that records what was asked of the container engine.
#include "node/node_start.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include "config/node_config.hpp"
#include "fake_backend.hpp"
#include "fakes.hpp"
#include "kube/operator_resources.hpp"
#include "test_env.hpp"
#include "unit/kube/kube_world.hpp"

namespace {

namespace fs = std::filesystem;
using nodetest::CaptureSink;
using nodetest::FakeBackend;

// The container engine side of a start, as calls in order.
class RecordingCluster final : public node::ClusterDriver {
 public:
  // Create sets this and Delete clears it, so a second Start with the same driver takes the path
  // for an existing cluster.
  bool exists = false;
  bool operatorOutdated = false, nodeOutdated = false, proxyOutdated = false;
  std::vector<std::string> calls;

  // The comma operator records the call first and then yields the answer; the other one-line
  // overrides work the same way.
  core::Result<bool> Exists(const logging::Logger&) override { return rec("exists"), exists; }
  core::Error Start(const logging::Logger&) override { return rec("start"), core::Error(); }
  core::Error Stop(const logging::Logger&) override { return rec("stop"), core::Error(); }
  core::Error Delete(bool, const logging::Logger&) override {
    exists = false;
    return rec("delete"), core::Error();
  }
  core::Error Configure(const std::string& path, const node::StartOptions&,
                        const std::vector<config::NetworkRequirements>&,
                        const std::vector<std::string>& images, const logging::Logger&,
                        const node::StartScope&) override {
    configuredWith = path;
    configuredImages = images;
    // Checked during the call, because downloaded start files are gone again once the start has
    // ended.
    clusterYmlExisted = fs::exists(path);
    return rec("configure"), configureError;
  }
  core::Result<std::string> LatestImageId(const std::string& image,
                                          const logging::Logger&) override {
    // Recorded before the scripted failure, so a failed pull still shows up in calls.
    rec("pull " + image);
    if (pullError) return core::Fail(pullError);
    return std::string("sha256:1");
  }
  // Empty errors mean success, so a test sets only the step it wants to fail.
  core::Error configureError, pullError;
  core::Error UpdateKubeconfig(const logging::Logger&) override {
    return rec("kubeconfig"), core::Error();
  }
  core::Result<bool> IsOperatorOutdated(const logging::Logger&) override {
    return rec("test operator"), operatorOutdated;
  }
  core::Result<bool> IsNodeOutdated(const docker::Spec&, const logging::Logger&) override {
    return rec("test node"), nodeOutdated;
  }
  core::Result<bool> IsProxyOutdated(const node::StartOptions&, const logging::Logger&) override {
    return rec("test proxies"), proxyOutdated;
  }
  // Calls serverUp and serverReady as the real one does once the server answers (unless told
  // not to), then runs proxiesFinish (what the rest of the cluster does meanwhile) and returns
  // createError.
  core::Error Create(const logging::Logger&, const std::function<void()>& serverUp,
                     const std::function<void()>& serverReady) override {
    // Set before anything can fail, so a creation that returns createError still leaves a cluster
    // behind.
    exists = true;
    rec("create");
    if (callsBack && serverUp) serverUp();
    if (callsBack && serverReady) serverReady();
    // Runs after both callbacks and before the return, which lets a test look at what had been
    // done while the creation was still going on.
    if (proxiesFinish) proxiesFinish();
    return createError;
  }
  bool callsBack = true;
  std::function<void()> proxiesFinish;
  core::Error createError;
  core::Error ImportImages(const std::vector<std::string>& images,
                           const logging::Logger&) override {
    // Only the first image is named in the record, and at() throws if the list is empty.
    return rec("import " + images.at(0)), core::Error();
  }
  bool Called(const std::string& c) const {
    return std::find(calls.begin(), calls.end(), c) != calls.end();
  }

  std::string configuredWith;
  std::vector<std::string> configuredImages;
  bool clusterYmlExisted = false;

 private:
  void rec(const std::string& c) { calls.push_back(c); }
};

std::string readFile(const fs::path& p) {
  std::ifstream in(p);
  // A file that can't be opened reads as an empty string, not as an error.
  return std::string(std::istreambuf_iterator<char>(in), {});
}
void writeFile(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  // The temporary stream is closed at the end of this statement, so the text is in the file when
  // the function returns.
  std::ofstream(p) << text;
}

// Gives each test its own folder, backend, cluster driver and log sink. SetUp publishes the same
// start files twice, in a local checkout and on the static host, and options() picks which of the
// two a start uses. The callbacks made by env() read the fixture's fields at call time, so a test
// can change cfg_ or the backend after it has built its NodeStart.
class NodeStartTest : public kubetest::KubeWorld {
 protected:
  void SetUp() override {
    KubeWorld::SetUp();
    // A writable array and not a string literal, because mkdtemp fills in the X's in place.
    char tmpl[] = "/tmp/node-start-test-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    // kubectl keeps its discovery cache under HOME; downloads go under TMPDIR.
    ::setenv("HOME", dir_.c_str(), 1);
    fs::create_directories(dir_ / "tmp");
    ::setenv("TMPDIR", (dir_ / "tmp").c_str(), 1);
    fs::create_directories(dir_ / "base");
    cfg_.NodeId = "node-7";
    cfg_.ApiKey = "good-key";
    backend_.AcceptKey("good-key");
    // The start files of the local network, with a stand-in operator image.
    const fs::path src = fs::path(vexa::test::Path("VEXA_SOURCE_DIR")) / "tests/world/startfiles";
    for (const char* name : {"cluster.yml", "operator.yml", "vexanode.yml", "audit-policy.yml"}) {
      std::string text = readFile(src / name);
      // Replaces every occurrence. The loop ends because the inserted image name doesn't contain
      // the placeholder.
      for (auto at = text.find("@OPERATOR_IMAGE@"); at != std::string::npos;
           at = text.find("@OPERATOR_IMAGE@")) {
        // 16 is the length of "@OPERATOR_IMAGE@", including both @ signs.
        text.replace(at, 16, "example.test/vexa/node-operator:v9.9.9");
      }
      files_[name] = text;
      writeFile(localRoot() / "node-operator/out/staging/config" / name, text);
      // The ETag carries its own quotes, as HTTP requires, so cluster.yml is served with the value
      // "cluster.yml-1" in quotes. Tests compare the saved version with the quotes included.
      backend_.File("/vexa-net/unknown/vexa-node/v9.9.9/" + std::string(name), text,
                    "\"" + std::string(name) + "-1\"");
    }
  }
  void TearDown() override {
    KubeWorld::TearDown();
    std::error_code ec;
    // The overload with an error code doesn't throw, so leftovers that can't be deleted don't fail
    // the test.
    fs::remove_all(dir_, ec);
  }

  fs::path localRoot() const { return dir_ / "checkout"; }

  node::StartEnv env() {
    node::StartEnv e;
    // Hands out a copy, so later changes to cfg_ don't reach a start that has already read its
    // configuration.
    e.GetConfig = [this] { return core::Result<node::NodeConfig>(cfg_); };
    e.SaveConfig = [this](const node::NodeConfig& c) {
      // Saving writes straight back to the fixture, so the next start reads what the last one
      // stored, and saves_ shows whether a start saved at all.
      cfg_ = c;
      ++saves_;
      return core::Error();
    };
    e.BackendUrl = [this] { return backend_.Url(); };
    e.Version = "v9.9.9";
    e.Environment = platform::EnvironmentType::Unknown;
    e.StartFileSource = [this] {
      return backend::StartFileSource{backend_.Url(), "unknown", "v9.9.9"};
    };
    e.GetNetworkRequirements = [this](const core::Context&, const node::NodeConfig&,
                                      const std::string&, const logging::Logger&) {
      ++requirementCalls_;
      return core::Result<std::vector<config::NetworkRequirements>>(requirements_);
    };
    e.ConfigBaseDir = [this] { return core::Result<std::string>((dir_ / "base").string()); };
    // Two attempts a millisecond apart keep a failing hardware lookup from slowing the other tests
    // down.
    e.HardwareAttempts = 2;
    e.HardwareDelay = std::chrono::milliseconds(1);
    return e;
  }

  node::StartOptions options(bool local) const {
    node::StartOptions o = config::DefaultStartOptions();
    o.ImageRegistryImage = "example.test/registry:2";
    // Setting the path makes the start read its files from the checkout; left unset, they are
    // downloaded from the static host.
    if (local) o.BootstrapLocalPath = localRoot().string();
    return o;
  }

  kube::Object nodeResource() {
    auto r = dynamic().Resource(config::VexaNodeGvr).Namespace("vexa-user").Get("vexa-node");
    // A failed lookup is reported here with its message, and the caller then gets an empty object
    // instead of a dereferenced error.
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : kube::Object();
  }

  fs::path dir_;
  node::NodeConfig cfg_;
  int saves_ = 0;
  int requirementCalls_ = 0;
  std::vector<config::NetworkRequirements> requirements_;
  std::map<std::string, std::string> files_;
  FakeBackend backend_;
  std::shared_ptr<RecordingCluster> cluster_ = std::make_shared<RecordingCluster>();
  std::shared_ptr<CaptureSink> sink_ = std::make_shared<CaptureSink>();
  logging::Logger log_{sink_};
};

TEST_F(NodeStartTest, EmptyOrRejectedKeyTouchesNothing) {
  node::NodeStart start(cluster_, env());
  EXPECT_EQ(start.Start(nullptr, log_).message(), "StartOptions cannot be nil");

  cfg_.ApiKey = "";
  // An empty key is refused locally, which is why the backend has seen no request at all.
  EXPECT_TRUE(core::is(start.Start(options(true), log_), config::ErrApiKeyNeeded));
  EXPECT_TRUE(backend_.Requests().empty());

  cfg_.ApiKey = "rejected-key";
  auto err = start.Start(options(true), log_);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message().rfind("assuming invalid api-key: ", 0), 0u) << err.message();
  // The one request is the key check that the backend answered with 401. Nothing after it may run:
  // no driver call, no requirements lookup and no save.
  EXPECT_EQ(backend_.Requests().size(), 1u);
  EXPECT_TRUE(cluster_->calls.empty());
  EXPECT_EQ(requirementCalls_, 0);
  EXPECT_EQ(saves_, 0);
}

TEST_F(NodeStartTest, FreshStartBuildsAndSecondStartOnlyChecks) {
  node::NodeStart start(cluster_, env());
  // An error converts to true, so ASSERT_FALSE means that the start succeeded.
  ASSERT_FALSE(start.Start(options(true), log_));
  const std::string import = "import " + start.Env().OperatorImage;
  EXPECT_EQ(start.Env().OperatorImage,
            std::string(platform::MakerRegistryHost()) + "/vexa/node-operator:v9.9.9");
  // The exact order is part of the check: the configuration and the registry image come before the
  // creation, and the operator image is imported only once there is a cluster to import it into.
  EXPECT_EQ(cluster_->calls,
            (std::vector<std::string>{"exists", "configure", "pull example.test/registry:2",
                                      "create", import}));
  // The operator image of the local start files comes with the node image.
  EXPECT_EQ(cluster_->configuredImages, std::vector<std::string>{start.Env().OperatorImage});
  EXPECT_TRUE(sink_->Has("creating operator"));
  EXPECT_TRUE(sink_->Has("kubectl apply"));
  EXPECT_TRUE(sink_->Has("creating resource"));
  EXPECT_EQ(readFile(dir_ / "base/audit-policy.yml"), files_["audit-policy.yml"]);
  // The operator's deployment came from kubectl; the node resource from the server-side apply.
  EXPECT_TRUE(typed().GetDeployment("node-operator-system", "node-operator-controller-manager"));
  const auto res = nodeResource();
  const auto& conf = res["spec"]["config"];
  EXPECT_EQ(conf["nodeId"], "node-7");
  EXPECT_EQ(conf["apiKey"], "good-key");
  EXPECT_EQ(conf["nodeServerBaseUrl"], backend_.Url());
  EXPECT_EQ(conf["environment"], "unknown");
  EXPECT_EQ(conf["nodeVersion"], "v9.9.9");
  EXPECT_EQ(conf["dataPath"], "/var/lib/vexa-node/data");
  EXPECT_FALSE(conf.contains("clusterPorts"));  // no requirements
  EXPECT_EQ(res["metadata"]["managedFields"][0]["manager"], "application/apply-patch");
  // Saved: options, local checksums, requirements.
  ASSERT_TRUE(cfg_.LastStartOptions);
  EXPECT_EQ(*cfg_.LastStartOptions, options(true));
  ASSERT_EQ(cfg_.StartFileVersions.size(), 4u);
  // Local files are versioned by checksum, whereas downloaded ones are versioned by ETag.
  EXPECT_EQ(cfg_.StartFileVersions["operator.yml"].Type, "checksum");
  // The hardware of the stand-in's server node reached the backend.
  const auto meta = backend_.RequestsTo("/api/v3/node-metadata");
  ASSERT_EQ(meta.size(), 1u);
  EXPECT_GT(nlohmann::json::parse(meta[0].body).value("processorCores", 0), 0);
  EXPECT_FALSE(sink_->Has("error sending hardware info"));

  // The same again: the cluster exists and passes every test.
  cluster_->calls.clear();
  const auto kubectlRuns = sink_->Count("kubectl apply");
  ASSERT_FALSE(start.Start(options(true), log_));
  // There is no "create" this time: the existing cluster is started, its kubeconfig refreshed and
  // the three outdated tests run. The operator image is still imported again.
  EXPECT_EQ(cluster_->calls,
            (std::vector<std::string>{"exists", "start", "configure",
                                      "pull example.test/registry:2", "kubeconfig", "test operator",
                                      "test node", "test proxies", import}));
  // An unchanged count shows that the second start left the installed operator alone, while the
  // node resource was updated.
  EXPECT_EQ(sink_->Count("kubectl apply"), kubectlRuns);
  EXPECT_EQ(sink_->Count("creating operator"), 1u);
  EXPECT_TRUE(sink_->Has("updating resource"));
  EXPECT_EQ(sink_->Count("vexa node created"), 2u);
}

// A failed pull of the proxies' image reads "pull image registry image <image>: <cause>",
// whether it failed while the configuration was read (the pulls run side by side) or after.
TEST_F(NodeStartTest, RegistryImagePullFailureNamesTheImage) {
  struct Case {
    // The errors given to the driver's Configure and LatestImageId; an empty one lets that step
    // pass.
    core::Error configure, pull;
    std::string want;
  };
  // The first row fails inside the configuration step with an error that already names the image,
  // so it must come through without another prefix. The second fails in the separate pull. The
  // third is an unrelated configuration error, which does get the "create cluster configuration: "
  // prefix.
  const Case cases[] = {
      {node::RegistryImagePullError("example.test/registry:2",
                                    core::Error::New("manifest unknown")),
       {},
       "pull image registry image example.test/registry:2: manifest unknown"},
      {{},
       core::Error::New("no such host"),
       "pull image registry image example.test/registry:2: no such host"},
      {core::Error::New("no servers"), {}, "create cluster configuration: no servers"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    // A new driver per row starts with no cluster and no recorded calls; the NodeStart has to be
    // built after it to pick it up.
    cluster_ = std::make_shared<RecordingCluster>();
    cluster_->configureError = c.configure;
    cluster_->pullError = c.pull;
    node::NodeStart start(cluster_, env());
    auto err = start.Start(options(true), log_);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message(), c.want);
    EXPECT_FALSE(cluster_->Called("create"));
  }
}

// A new cluster takes the operator as soon as its server answers, before the creation (its
// registry proxies) is done; a driver that never calls back still gets it afterwards. Whatever
// the order, a failed creation reads "create cluster: ..." and a failed install "process
// operator: ...".
TEST_F(NodeStartTest, OperatorInstallFollowsTheServerNotTheProxies) {
  struct Case {
    std::string name;
    bool callsBack;
    bool kubectlWorks;
    std::string createError;
    // Whether the deployment is already there when proxiesFinish runs, the last step inside the
    // driver's Create.
    bool installedBeforeCreateReturns;
    std::string errorPrefix;  // empty: the start succeeds
  };
  const std::vector<Case> cases = {
      {"called back", true, true, "", true, ""},
      {"never called back", false, true, "", false, ""},
      {"creation fails after the install", true, true, "proxy gone", true,
       "create cluster: proxy gone"},
      {"install fails on the callback", true, false, "", false,
       "process operator: applyKubectl, cmd start: "},
      {"install fails after the creation", false, false, "", false,
       "process operator: applyKubectl, cmd start: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    (void)dynamic()
        .Resource({"apps", "v1", "deployments"})
        .Namespace(std::string(kube::OperatorNamespace))
        .Delete(std::string(kube::OperatorDeployment));
    // The rows share one API server, so the deployment from the row before is deleted above;
    // otherwise it would pass for one installed by this row. That result is ignored because the
    // first row has nothing to delete.
    cluster_ = std::make_shared<RecordingCluster>();
    cluster_->callsBack = c.callsBack;
    if (!c.createError.empty()) cluster_->createError = core::Error::New(c.createError);
    // Optional, so that a hook that never ran can be told from one that ran and found no
    // deployment.
    std::optional<bool> installedAtProxiesFinish;
    std::vector<std::string> callsAtProxiesFinish;
    cluster_->proxiesFinish = [&] {
      installedAtProxiesFinish =
          typed().GetDeployment(kube::OperatorNamespace, kube::OperatorDeployment).has_value();
      // A copy, because the driver goes on adding calls after the hook returns.
      callsAtProxiesFinish = cluster_->calls;
    };
    auto e = env();
    // A path that doesn't exist makes kubectl fail when it is launched, hence the "cmd start" in
    // the expected errors.
    if (!c.kubectlWorks) e.Kubectl = "/nonexistent/kubectl";
    node::NodeStart start(cluster_, e);
    const auto before = sink_->Count("creating operator");
    auto err = start.Start(options(true), log_);
    const std::string import = "import " + start.Env().OperatorImage;

    if (c.errorPrefix.empty()) {
      EXPECT_FALSE(err) << err.message();
    } else {
      ASSERT_TRUE(err);
      EXPECT_EQ(err.message().rfind(c.errorPrefix, 0), 0u) << err.message();
    }
    ASSERT_TRUE(installedAtProxiesFinish.has_value());
    EXPECT_EQ(*installedAtProxiesFinish, c.installedBeforeCreateReturns);
    // The operator image went in during the creation exactly when the driver called back.
    EXPECT_EQ(std::count(callsAtProxiesFinish.begin(), callsAtProxiesFinish.end(), import),
              c.callsBack ? 1 : 0);
    // The install is skipped only when the creation fails without having called back. No row does
    // both: "proxy gone" comes with callsBack set, so it still counts as attempted.
    const bool attempted = c.createError.empty() || c.callsBack;
    EXPECT_EQ(std::count(cluster_->calls.begin(), cluster_->calls.end(), import),
              attempted ? 1 : 0);
    // The log sink lives through all rows, so only the difference from before this start counts.
    EXPECT_EQ(sink_->Count("creating operator") - before, attempted ? 1u : 0u);
    // In the "proxy gone" row the start fails and yet the deployment remains, because it was
    // applied before the creation returned its error.
    EXPECT_EQ(typed().GetDeployment(kube::OperatorNamespace, kube::OperatorDeployment).has_value(),
              attempted && c.kubectlWorks);
  }
}

// A key set while the cluster is being built survives the start's own save.
TEST_F(NodeStartTest, StartKeepsAKeySetMeanwhile) {
  auto e = env();
  e.GetNetworkRequirements = [this](const core::Context&, const node::NodeConfig&,
                                    const std::string&, const logging::Logger&) {
    // The start has already read its configuration when it asks for requirements. If it saved that
    // copy whole, "good-key" would overwrite the newer key.
    cfg_.ApiKey = "newer-key";  // saved by the settings operations during the start
    return core::Result<std::vector<config::NetworkRequirements>>(requirements_);
  };
  // Both keys are accepted, so the start passes whichever of them it sends.
  backend_.AcceptKey("newer-key");
  node::NodeStart start(cluster_, e);
  ASSERT_FALSE(start.Start(options(true), log_));
  EXPECT_EQ(cfg_.ApiKey, "newer-key");
  EXPECT_TRUE(cfg_.LastStartOptions);
}

TEST_F(NodeStartTest, ChangedStartFilesMakeAnExistingClusterOutdated) {
  node::NodeStart start(cluster_, env());
  // The first start downloads its files and saves their ETags; the cases below are compared with
  // those versions.
  ASSERT_FALSE(start.Start(options(false), log_));
  EXPECT_TRUE(cluster_->configuredImages.empty());  // the cluster pulls its operator itself
  const auto firstVersions = cfg_.StartFileVersions;
  EXPECT_EQ(firstVersions.at("cluster.yml").Value, "\"cluster.yml-1\"");
  EXPECT_TRUE(cluster_->clusterYmlExisted);
  // Downloaded files never outlive the start.
  EXPECT_FALSE(fs::exists(cluster_->configuredWith));
  EXPECT_TRUE(fs::is_empty(dir_ / "tmp"));

  struct Case {
    std::string name;
    std::function<void()> change;
    bool local;
  };
  const std::vector<Case> cases = {
      {"new etag",
       [&] {
         // The text stays the same and only the ETag changes, which shows that the comparison goes
         // by version and not by content.
         backend_.File("/vexa-net/unknown/vexa-node/v9.9.9/vexanode.yml", files_["vexanode.yml"],
                       "\"vexanode.yml-2\"");
       },
       false},
      {"local files instead of downloads", [] {}, true},
  };
  // The rows run against the cluster that the first start created, so each start here takes the
  // path for an existing one.
  for (const auto& c : cases) {
    c.change();
    cluster_->calls.clear();
    auto err = start.Start(options(c.local), log_);
    EXPECT_TRUE(core::is(err, node::ErrNodeOperatorOutdated)) << c.name << ": " << err.message();
    EXPECT_TRUE(cluster_->Called("kubeconfig")) << c.name;
    // The version mismatch decides the outcome before the driver is asked for its own outdated
    // checks.
    EXPECT_FALSE(cluster_->Called("test operator")) << c.name;
    // Keeping the old versions matters: if a failed start saved the new ones, the next start would
    // see a match and accept the outdated cluster.
    EXPECT_EQ(cfg_.StartFileVersions, firstVersions) << c.name;  // a failed start saves nothing
    EXPECT_TRUE(fs::is_empty(dir_ / "tmp")) << c.name;
  }
  EXPECT_TRUE(sink_->Has("config file version mismatch"));
}

TEST_F(NodeStartTest, ExistingClusterVerdicts) {
  struct Case {
    std::string name;
    bool disableProxies, operatorOutdated, nodeOutdated, proxyOutdated;
    bool outdated;
  };
  // Turning proxies off doesn't excuse a cluster that still runs them: the first row must come out
  // as outdated, and the last one, with none running, must pass.
  for (const Case& c : {
           Case{"proxies disabled, cluster still has them", true, false, false, true, true},
           Case{"operator outdated", false, true, false, false, true},
           Case{"node outdated", false, false, true, false, true},
           Case{"proxies disabled and none running", true, false, false, false, false},
       }) {
    node::NodeStart start(cluster_, env());
    auto o = options(true);
    o.DisableProxies = c.disableProxies;
    // Makes the first start of each row build a cluster with this row's options; the second start
    // is then judged against it.
    cluster_->exists = false;
    ASSERT_FALSE(start.Start(o, log_)) << c.name;
    // The verdicts are set between the two starts, so only the second one meets them.
    cluster_->operatorOutdated = c.operatorOutdated;
    cluster_->nodeOutdated = c.nodeOutdated;
    cluster_->proxyOutdated = c.proxyOutdated;
    cluster_->calls.clear();
    auto err = start.Start(o, log_);
    EXPECT_EQ(core::is(err, node::ErrNodeOperatorOutdated), c.outdated) << c.name << err.message();
    // With proxies disabled their image isn't needed, so it must not be pulled.
    EXPECT_EQ(cluster_->Called("pull example.test/registry:2"), !c.disableProxies) << c.name;
    EXPECT_FALSE(cluster_->Called("create")) << c.name;
    // The driver is shared by the rows, so the next row's first start must not inherit these
    // verdicts.
    cluster_->operatorOutdated = cluster_->nodeOutdated = cluster_->proxyOutdated = false;
  }
}

TEST_F(NodeStartTest, NodeResourcePortsAndBadManifests) {
  // This test calls the resource step directly and never runs kubectl apply, so the resource types
  // have to be installed first.
  installOperatorTypes();
  node::NodeStart start(cluster_, env());
  std::vector<config::NetworkRequirements> reqs(2);
  reqs[0].WorkloadName = "demo-web";
  reqs[0].Ports = {config::Port{std::nullopt, 8080, 80, config::Protocol::TCP}};
  reqs[1].WorkloadName = "demo-relay";
  reqs[1].Ports = {config::Port{std::nullopt, 9000, 9000, config::Protocol::UDP}};
  const std::string manifest =
      (localRoot() / "node-operator/out/staging/config/vexanode.yml").string();
  ASSERT_FALSE(start.ensureVexaNodeResourceExists(manifest, cfg_, reqs, log_));
  // clusterPorts is a string that itself holds JSON, so it is taken out as text and parsed a
  // second time.
  const auto ports =
      nlohmann::json::parse(nodeResource()["spec"]["config"]["clusterPorts"].get<std::string>());
  // Two workloads with one port each end up in one flat array, in the order of the requirements;
  // the workload names are not part of it.
  EXPECT_EQ(ports, (nlohmann::json{reqs[0].Ports[0].String(), reqs[1].Ports[0].String()}));

  // In the first spec config is plain text instead of a map, and in the second it is missing
  // altogether.
  for (const std::string& spec :
       {std::string("  config: just-text\n"), std::string("  other: 1\n")}) {
    const fs::path bad = dir_ / "bad.yml";
    writeFile(bad,
              "apiVersion: node.vexa.network/v1\nkind: VexaNode\nmetadata:\n  name: other\n"
              "spec:\n" +
                  spec);
    auto err = start.ensureVexaNodeResourceExists(bad.string(), cfg_, {}, log_);
    ASSERT_TRUE(err) << spec;
    EXPECT_EQ(err.message().rfind("unable to get resource config: ", 0), 0u) << err.message();
    // The manifest uses a name of its own because "vexa-node" already exists from the first half;
    // finding "other" would mean that a bad manifest had been applied.
    EXPECT_FALSE(dynamic().Resource(config::VexaNodeGvr).Namespace("vexa-user").Get("other"));
  }
}

// An unreadable manifest is reported with the system's reason, not always as a missing file.
TEST_F(NodeStartTest, NodeManifestReadErrorsKeepTheirCause) {
  installOperatorTypes();
  node::NodeStart start(cluster_, env());
  writeFile(dir_ / "plain", "not a folder\n");
  fs::create_directories(dir_ / "folder");
  struct Case {
    fs::path path;
    std::string want;
    bool notExist;
  } cases[] = {
      {dir_ / "missing.yml",
       "open " + (dir_ / "missing.yml").string() + ": no such file or directory", true},
      {dir_ / "plain" / "vexanode.yml",
       "open " + (dir_ / "plain" / "vexanode.yml").string() + ": not a directory", false},
      {dir_ / "folder", "read " + (dir_ / "folder").string() + ": is a directory", false},
  };
  for (const auto& c : cases) {
    auto err = start.ensureVexaNodeResourceExists(c.path.string(), cfg_, {}, log_);
    ASSERT_TRUE(err) << c.path;
    EXPECT_EQ(err.message(), c.want);
    // Only the missing file may match ErrNotExist; a caller that treats that error as "no
    // manifest" would otherwise hide the other causes.
    EXPECT_EQ(core::is(err, core::ErrNotExist), c.notExist) << c.path;
  }
  if (::geteuid() != 0) {  // root reads whatever the mode says
    const fs::path locked = dir_ / "locked.yml";
    writeFile(locked, "kind: VexaNode\n");
    // Takes away all permissions on the file itself. TearDown can still delete it, since deleting
    // depends on the folder's permissions.
    fs::permissions(locked, fs::perms::none);
    auto err = start.ensureVexaNodeResourceExists(locked.string(), cfg_, {}, log_);
    EXPECT_EQ(err.message(), "open " + locked.string() + ": permission denied");
  }
}

TEST_F(NodeStartTest, StopAndRemoveWithoutCluster) {
  node::NodeStart start(cluster_, env());
  EXPECT_FALSE(start.Stop(log_));
  EXPECT_FALSE(start.Remove(false, log_));
  // One "exists" from each call and nothing more: without a cluster, the driver's Stop and Delete
  // are not reached, and both operations still succeed.
  EXPECT_EQ(cluster_->calls, (std::vector<std::string>{"exists", "exists"}));
  EXPECT_TRUE(sink_->Has("vexa node stopped"));
  EXPECT_TRUE(sink_->Has("vexa node removed"));
}

TEST_F(NodeStartTest, KubectlFailureAndOutputLines) {
  node::NodeStart start(cluster_, env());
  // kubectl itself runs here and exits with an error over the missing file, so the failure is
  // reported from waiting for it. The second half names a program that doesn't exist and fails
  // earlier, at the launch.
  auto err = start.applyKubectl((dir_ / "missing.yml").string(), log_);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message().rfind("applyKubectl, cmd wait: exit status ", 0), 0u) << err.message();
  EXPECT_TRUE(sink_->Has("kubectl apply"));  // its complaint on stderr was logged

  auto e = env();
  e.Kubectl = "/nonexistent/kubectl";
  node::NodeStart noKubectl(cluster_, e);
  auto startErr = noKubectl.applyKubectl((dir_ / "missing.yml").string(), log_);
  EXPECT_EQ(startErr.message().rfind("applyKubectl, cmd start: ", 0), 0u) << startErr.message();
}

// A server node that never answers: eight lookups with doubling, jittered pauses between
// them, every failure in the error, and nothing sent to the backend.
TEST_F(NodeStartTest, HardwareLookupBacksOffAndGivesUp) {
  node::StartEnv e = env();
  e.HardwareAttempts = 8;
  e.HardwareDelay = std::chrono::milliseconds(100);
  std::vector<std::chrono::milliseconds> pauses;
  // Records the pauses instead of sleeping; the doubling alone would add up to at least 12.7
  // seconds (100 + 200 + ... + 6400 ms).
  e.Pause = [&](std::chrono::milliseconds d) { pauses.push_back(d); };
  e.NewClients = [] {
    kube::RestConfig closed;
    // Each client call goes to a loopback port where no server is expected, so the lookups fail
    // without leaving the machine.
    closed.Host = "https://127.0.0.1:1";
    auto rest = std::make_shared<const kube::RestClient>(closed);
    return core::Result<std::pair<kube::Clientset, kube::DynamicClient>>(
        std::pair{kube::Clientset(rest), kube::DynamicClient(rest)});
  };
  node::NodeStart start(cluster_, e);
  const auto err = start.sendHardwareInfo(cfg_);
  ASSERT_TRUE(err);
  EXPECT_TRUE(core::StartsWith(err.message(), "error getting hardware info: ")) << err.message();
  size_t failures = 0;
  // Each failed attempt puts the address into the joined message once, so counting the address
  // counts the attempts.
  for (auto at = err.message().find("127.0.0.1:1"); at != std::string::npos;
       at = err.message().find("127.0.0.1:1", at + 1)) {
    ++failures;
  }
  EXPECT_EQ(failures, 8u) << err.message();
  // Eight attempts have seven gaps between them; there is no pause after the last failure.
  ASSERT_EQ(pauses.size(), 7u);
  for (size_t i = 0; i < pauses.size(); ++i) {
    // The base doubles with each gap, from 100 ms at i = 0 to 6400 ms at i = 6, and the jitter
    // adds at most 100 ms. The third pause, for example, must lie between 400 and 500 ms.
    const auto base = std::chrono::milliseconds(100 << i);
    EXPECT_GE(pauses[i], base) << i;
    EXPECT_LE(pauses[i], base + std::chrono::milliseconds(100)) << i;
  }
  EXPECT_TRUE(backend_.RequestsTo("/api/v3/node-metadata").empty());
}

TEST(HardwarePayload, CapacitiesAndVersion) {
  node::NodeConfig cfg;
  cfg.NodeId = "n";
  struct Case {
    nlohmann::json capacity;
    std::int64_t cores, ram, disk;
  };
  for (const Case& c : {
           // Memory and disk are reported in units of 1024 * 1024 bytes: 8Gi gives 8 * 1024 = 8192
           // and 100Gi gives 102400.
           Case{{{"cpu", "4"}, {"memory", "8Gi"}, {"ephemeral-storage", "100Gi"}}, 4, 8192, 102400},
           Case{{{"cpu", "1500m"}, {"memory", "1048575"}, {"ephemeral-storage", "3Mi"}}, 2, 0, 3},
           Case{nlohmann::json::object(), 0, 0, 0},
       }) {
    const auto p =
        node::HardwarePayload(cfg, "v3.6.6-rc1", {{"status", {{"capacity", c.capacity}}}});
    EXPECT_EQ(p.processorCores, c.cores) << c.capacity;
    EXPECT_EQ(p.ramMb, c.ram) << c.capacity;
    EXPECT_EQ(p.diskSizeMb, c.disk) << c.capacity;
    // The expected text is what remains of "v3.6.6-rc1" when only digits and dots are kept, so the
    // 1 of "rc1" lands right behind the last 6.
    EXPECT_EQ(p.version, "3.6.61");
    EXPECT_EQ(p.nodeId, "n");
  }
}

}  // namespace
