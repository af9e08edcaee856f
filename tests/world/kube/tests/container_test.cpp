// The node image on the real container engine: a published API port answers through the
// kubeconfig the container wrote, and a stop and start keeps the objects.
#include <gtest/gtest.h>

#include <regex>

#include "standin_fixture.hpp"

namespace kubeworld::testing {
namespace {

// Runs a cluster node image in Docker and talks to it with the real kubectl. The fixture skips
// without an engine or kubectl, builds the image when it is absent, and picks a fresh folder and
// container name that teardown removes. The test starts the container, waits for its ready line
// and rewrites the copied kubeconfig, then does the wait and rewrite again after a restart. A
// command that cannot be run becomes exit code -1 plus the error text, so callers need only check
// the result.
core::ProcessResult Exec(const std::vector<std::string>& argv,
                        std::map<std::string, std::string> env = {}) {
  core::ProcessOptions o;
  o.env = std::move(env);
  auto r = core::RunProcess(argv, o);
  if (!r) return core::ProcessResult{-1, 0, "", r.error().message()};
  return *r;
}

// Asks for the server's version because the docker client may be installed while no daemon
// answers, and then the command fails.
bool EngineAnswers() {
  if (!core::LookPath("docker")) return false;
  return Exec({"docker", "version", "--format", "{{.Server.Version}}"}).exitCode == 0;
}

class NodeImageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!EngineAnswers()) GTEST_SKIP() << "no container engine (tests/world/engine up)";
    if (!HaveKubectl()) GTEST_SKIP() << "kubectl is not installed";
    if (Exec({"docker", "image", "inspect", "vexa-world/k3s:dev"}).exitCode != 0) {
      auto b = Exec({vexa::test::Path("VEXA_WORLD_IMAGES") + "/build", "k3s"},
                    {{"VEXA_KUBE_STANDIN", vexa::test::Path("VEXA_KUBE_STANDIN")}});
      ASSERT_EQ(b.exitCode, 0) << b.err;
    }
    char tmpl[] = "/tmp/kubeworld-node-XXXXXX";
    dir_ = mkdtemp(tmpl);
    // Drops the 15 characters of "kubeworld-node-", so kubeworld-node-aB3xYz gives
    // vexa-world-test-ab3xyz after the next line. Lower case matters because this is also the
    // hostname and the expected node name, and Kubernetes names allow no capitals.
    name_ = "vexa-world-test-" + std::filesystem::path(dir_).filename().string().substr(15);
    std::transform(name_.begin(), name_.end(), name_.begin(), ::tolower);
  }
  // GoogleTest calls this after a skipped SetUp too, when both members are still empty, hence the
  // guards.
  void TearDown() override {
    if (!name_.empty()) Exec({"docker", "rm", "-f", "-v", name_});
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  // Waits for the k3s ready line to appear `count` times in the container's log.
  bool WaitReady(int count) {
    // Docker keeps a container's log across stop and start, so the caller asks for 2 after one
    // restart; asking for 1 would succeed at once on the old line.
    return StandIn::Eventually([&] {
      auto logs = Exec({"docker", "logs", name_});
      std::string all = logs.out + logs.err;
      int n = 0;
      for (auto pos = all.find("k3s is up and running"); pos != std::string::npos;
           pos = all.find("k3s is up and running", pos + 1))
        ++n;
      return n >= count;
    }, std::chrono::seconds(30));
  }
  // Copies the kubeconfig out and points it at the published port, as the cluster library does.
  std::string FetchKubeconfig() {
    std::string kc = dir_ + "/kubeconfig.yaml";
    EXPECT_EQ(Exec({"docker", "cp", name_ + ":/output/kubeconfig.yaml", kc}).exitCode, 0);
    auto port = Exec({"docker", "port", name_, "6443/tcp"});
    // Docker prints one line per binding; the first is taken, and no output leaves hostPort empty.
    std::string hostPort = core::TrimSpace(port.out).empty()
                               ? ""
                               : std::string(core::Split(std::string(core::TrimSpace(port.out)), "\n")[0]);
    std::string text = ReadText(kc);
    text = std::regex_replace(text, std::regex("server: https://[^\\n]*"), "server: https://" + hostPort);
    std::ofstream(kc) << text;
    return kc;
  }
  core::ProcessResult Kubectl(const std::string& kc, std::vector<std::string> args,
                              std::optional<std::string> in = std::nullopt) {
    args.insert(args.begin(), "kubectl");
    core::ProcessOptions o;
    o.env = {{"HOME", dir_}, {"KUBECONFIG", kc}};
    o.stdinData = std::move(in);
    auto r = core::RunProcess(args, o);
    return r ? *r : core::ProcessResult{-1, 0, "", r.error().message()};
  }
  std::string dir_, name_;
};

TEST_F(NodeImageTest, AnswersThroughItsKubeconfigAndKeepsStateAcrossRestart) {
  auto run = Exec({"docker", "run", "-d", "--name", name_, "--hostname", name_, "-e",
                  "K3S_KUBECONFIG_OUTPUT=/output/kubeconfig.yaml", "-e", "K3S_TOKEN=world",
                  "-p", "127.0.0.1::6443", "vexa-world/k3s:dev", "server", "--tls-san",
                  "127.0.0.1", "--tls-san", name_, "--disable=traefik"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  ASSERT_TRUE(WaitReady(1)) << Exec({"docker", "logs", name_}).err;
  std::string kc = FetchKubeconfig();
  auto nodes = Kubectl(kc, {"get", "nodes", "-o", "jsonpath={.items[*].metadata.name}"});
  ASSERT_EQ(nodes.exitCode, 0) << nodes.err;
  EXPECT_EQ(nodes.out, name_);
  auto apply = Kubectl(kc, {"apply", "-f", "-"},
                       "apiVersion: v1\nkind: Namespace\nmetadata: {name: kept}\n");
  ASSERT_EQ(apply.exitCode, 0) << apply.err;

  ASSERT_EQ(Exec({"docker", "stop", "-t", "10", name_}).exitCode, 0);
  ASSERT_EQ(Exec({"docker", "start", name_}).exitCode, 0);
  ASSERT_TRUE(WaitReady(2));
  // The CA and client certificate stay, so the same kubeconfig (new port) still works.
  std::string again = FetchKubeconfig();
  auto kept = Kubectl(again, {"get", "namespace", "kept", "-o", "jsonpath={.status.phase}"});
  EXPECT_EQ(kept.exitCode, 0) << kept.err;
  EXPECT_EQ(kept.out, "Active");
}

}  // namespace
}  // namespace kubeworld::testing
