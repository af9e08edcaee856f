// Building the cluster's combined options from a configuration file: port and volume texts,
// the overrides laid over the file, registry mirrors, credentials and proxy records.
#include "cluster/config.hpp"

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <fstream>
#include <map>

#include "config/registries.hpp"
#include "docker_test_support.hpp"

namespace {

using namespace dockertest;

// Holds one entry in each list that overrides extend, so a test can see that the file's entry
// stays first. It turns waiting off while asking for the default kubeconfig to be updated, a pair
// that the combined options have to reconcile.
constexpr const char* kBaseFile =
    "apiVersion: k3d.io/v1alpha5\n"
    "kind: Simple\n"
    "metadata:\n  name: from-file\n"
    "servers: 1\n"
    "image: example.test/k3s:v1.0.0\n"
    "env:\n  - envVar: FROM_FILE=1\n    nodeFilters: [all]\n"
    "ports:\n  - port: 127.0.0.1:4000:4000/udp\n    nodeFilters: [servers:0:direct]\n"
    "volumes:\n  - volume: /srv/file:/file\n    nodeFilters: [all]\n"
    "options:\n  k3d:\n    wait: false\n  kubeconfig:\n"
    "    updateDefaultKubeconfig: true\n    switchCurrentContext: false\n";

class ConfigTest : public ::testing::Test {
 protected:
  // Each call overwrites the same cluster.yml in the test's folder, so a path from an earlier call
  // then leads to the newest text.
  std::string writeFile(const std::string& text) {
    std::string path = (dir_.path() / "cluster.yml").string();
    std::ofstream(path) << text;
    return path;
  }
  // The name differs from the from-file name in kBaseFile, which makes it visible which of the two
  // wins. Fields not set here keep their defaults.
  cluster::CreateOptions options(const std::string& text) {
    cluster::CreateOptions o;
    o.Name = "vexa-node";
    o.CfgPath = writeFile(text);
    return o;
  }
  TempDir dir_;
  // Must stay declared before log_, whose initializer reads it; members are initialized in
  // declaration order.
  std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();
  logging::Logger log_{sink_};
};

config::Port port(std::optional<std::string> host, int hostPort, int containerPort,
                  config::Protocol proto) {
  config::Port p;
  p.Host = std::move(host);
  p.HostPort = hostPort;
  p.ContainerPort = containerPort;
  p.Protocol = proto;
  return p;
}

TEST(PortTextTest, Forms) {
  struct Case {
    config::Port port;
    std::string want;
  };
  // A host that is present but empty still writes its colon, giving ":5:6/tcp", while nullopt
  // drops the whole part. A protocol value outside the enum is printed with its number.
  const std::vector<Case> cases = {
      {port(std::nullopt, 30303, 30303, config::Protocol::UDP), "30303:30303/udp"},
      {port("127.0.0.1", 8080, 80, config::Protocol::TCP), "127.0.0.1:8080:80/tcp"},
      {port(std::nullopt, 1, 2, static_cast<config::Protocol>(2)), "1:2/protocol(2)"},
      {port("", 5, 6, config::Protocol::TCP), ":5:6/tcp"},
  };
  for (const auto& c : cases) EXPECT_EQ(cluster::PortText(c.port), c.want);
}

TEST(NodeVolumesTest, LocalWorkloadFolderSitsInTheMiddle) {
  // The first mount is the host's configuration folder; the last one names a volume, not a path,
  // before the colon.
  EXPECT_EQ(
      cluster::NodeVolumes("/h/cfg", std::nullopt),
      (std::vector<std::string>{"/h/cfg:/.config/vexa-node", "vexa-node:/var/lib/vexa-node/data"}));
  EXPECT_EQ(cluster::NodeVolumes("/h/cfg", std::string("/w")),
            (std::vector<std::string>{"/h/cfg:/.config/vexa-node", "/w:/local-workload",
                                      "vexa-node:/var/lib/vexa-node/data"}));
  // An empty path is no folder to mount.
  EXPECT_EQ(cluster::NodeVolumes("/h/cfg", std::string("")).size(), 2u);
}

TEST(RegistryRecordTest, NamesImagesAndVolumes) {
  EXPECT_EQ(cluster::makeRegistryContainerName("vexa-node", "docker.io"),
            "k3d-vexa-node-registry-docker.io");
  // An empty image name selects the default; any other text is passed through as it is.
  EXPECT_EQ(cluster::makeRegistryImage(""), "registry:2");
  EXPECT_EQ(cluster::makeRegistryImage("mirror:3"), "mirror:3");
  config::ImageRegistry r;
  // A registry without a volume gets no mount, not one with an empty source path.
  EXPECT_TRUE(cluster::makeRegistryVolumes(r).empty());
  r.Volume = "/c/registry/docker.io";
  EXPECT_EQ(cluster::makeRegistryVolumes(r),
            std::vector<std::string>{"/c/registry/docker.io:/var/lib/registry"});
}

TEST_F(ConfigTest, MakeCreateOptionsFromStartOptionsAndRequirements) {
  config::StartOptions so;
  so.DisableProxies = true;
  so.WorkloadLocalPath = "/work/wl";
  so.ImageRegistryImage = "proxy:1";
  so.NoRollback = true;
  // The ports of all entries are joined in order: one from the first, none from the second and two
  // from the third make the three expected below.
  std::vector<config::NetworkRequirements> reqs = {
      {"a", "v1", {port(std::nullopt, 30303, 30303, config::Protocol::UDP)}},
      {"b", "v2", {}},
      {"c",
       "v3",
       {port("127.0.0.1", 8080, 80, config::Protocol::TCP),
        port(std::nullopt, 9000, 9000, config::Protocol::TCP)}},
  };
  // Checked before use because building the table can fail, for instance when the environment
  // gives no home folder.
  auto table = config::ImageRegistries();
  ASSERT_TRUE(table) << table.error().message();
  auto co = cluster::MakeCreateOptions("/f/cluster.yml", so, reqs,
                                       {"/host/cfg", "http://127.0.0.1:9", *table}, log_);
  EXPECT_EQ(co.Name, "vexa-node");
  EXPECT_EQ(co.CfgPath, "/f/cluster.yml");
  EXPECT_EQ(co.Env, std::vector<std::string>{"NODE_SERVER_URL=http://127.0.0.1:9"});
  EXPECT_EQ(co.Ports, (std::vector<std::string>{"30303:30303/udp", "127.0.0.1:8080:80/tcp",
                                                "9000:9000/tcp"}));
  // The local workload path adds a third mount between the configuration folder and the data
  // volume, hence index 1 below.
  EXPECT_EQ(co.Volumes.size(), 3u);
  EXPECT_EQ(co.Volumes[1], "/work/wl:/local-workload");
  EXPECT_EQ(co.K3dImage, std::string(platform::K3sClusterImage()));
  EXPECT_EQ(co.ImageRegistryImage, "proxy:1");
  // The start option is a switch for turning proxies off, so its value arrives here inverted.
  EXPECT_FALSE(co.UseProxies);
  EXPECT_TRUE(co.NoRollback);
  EXPECT_EQ(co.Registries, *table);
  // Read before the second MakeCreateOptions call, so the single record belongs to the first.
  auto rec = sink_->WithMessage("creating cluster");
  ASSERT_EQ(rec.size(), 1u);
  EXPECT_EQ(RecordingSink::Get(rec[0], "clusterName"), "vexa-node");
  EXPECT_EQ(RecordingSink::Get(rec[0], "ports").size(), 3u);

  // Default start options leave the proxies on, and an empty requirement list gives no ports.
  auto none = cluster::MakeCreateOptions("/f", config::StartOptions{}, {}, {"/h", "u", {}}, log_);
  EXPECT_TRUE(none.Ports.empty());
  EXPECT_TRUE(none.UseProxies);
}

// The registry table comes with the node's environment; a host without a home folder is an
// error of the start, never an end of the process.
TEST_F(ConfigTest, NodeEnvironmentCarriesTheRegistryTableOrAnError) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> vars;
    bool ok;
  } cases[] = {
      {"home", {{"HOME", "/home/u"}}, true},
      {"xdg only", {{"XDG_CONFIG_HOME", "/x/cfg"}}, true},
      {"neither", {}, false},
  };
  for (const auto& c : cases) {
    // The host is built from the case's own variables and not from those of the process, so the
    // outcome does not depend on the machine running the test.
    const auto host = platform::MapHost(platform::Os::Linux, c.vars);
    auto env = cluster::CurrentNodeEnvironment(host);
    ASSERT_EQ(env.has_value(), c.ok) << c.name;
    // The failing case holds no environment, so it must be left before env is dereferenced.
    if (!c.ok) continue;
    auto want = config::MakeImageRegistries(host);
    ASSERT_TRUE(want) << c.name;
    EXPECT_EQ(env->registries, *want) << c.name;
    EXPECT_EQ(env->registries.size(), 3u) << c.name;
  }
}

TEST_F(ConfigTest, OverridesAreAppendedAfterTheFilesOwnEntries) {
  // The file brings one port, one env entry and one volume; the options add one, one and two. The
  // combined lists therefore have two, two and three entries.
  auto o = options(kBaseFile);
  o.Env = {"NODE_SERVER_URL=http://b"};
  o.Ports = {"30303:30303/udp"};
  o.Volumes = {"/h:/.config/vexa-node", "vexa-node:/var/lib/vexa-node/data"};
  o.K3dImage = "example.test/k3s:v2.0.0";
  o.NoRollback = true;
  auto c = cluster::BuildCombinedOptions(o, log_);
  ASSERT_TRUE(c.has_value()) << c.error().message();

  // Original keeps the file as it was read, with its own name, one port and rollback still
  // enabled. The overrides show up in Simple and in the Cluster built from it.
  EXPECT_EQ(c->Original.name, "from-file");
  EXPECT_EQ(c->Original.ports.size(), 1u);
  EXPECT_FALSE(c->Original.disableRollback);

  const auto& s = c->Simple;
  EXPECT_EQ(s.name, "vexa-node");
  EXPECT_EQ(s.image, "example.test/k3s:v2.0.0");
  EXPECT_TRUE(s.disableRollback);
  ASSERT_EQ(s.ports.size(), 2u);
  EXPECT_EQ(s.ports[0].value, "127.0.0.1:4000:4000/udp");
  EXPECT_EQ(s.ports[1].value, "30303:30303/udp");
  // Overrides arrive as plain text without node filters, so the filters are supplied while
  // combining: ports go directly to the first server, env entries to all nodes.
  EXPECT_EQ(s.ports[1].nodeFilters, std::vector<std::string>{"servers:0:direct"});
  ASSERT_EQ(s.env.size(), 2u);
  EXPECT_EQ(s.env[1].value, "NODE_SERVER_URL=http://b");
  EXPECT_EQ(s.env[1].nodeFilters, std::vector<std::string>{"all"});
  ASSERT_EQ(s.volumes.size(), 3u);
  EXPECT_EQ(s.volumes[0].value, "/srv/file:/file");
  EXPECT_EQ(s.volumes[2].value, "vexa-node:/var/lib/vexa-node/data");

  // The full configuration: one server named after the cluster, carrying the overrides.
  const auto& cl = c->Cluster.cluster;
  EXPECT_EQ(cl.name, "vexa-node");
  ASSERT_EQ(cl.nodes.size(), 1u);
  const auto& n = cl.nodes[0];
  // The node name is built from the overriding cluster name, not from the one in the file.
  EXPECT_EQ(n.name, "k3d-vexa-node-server-0");
  EXPECT_EQ(n.image, "example.test/k3s:v2.0.0");
  EXPECT_EQ(n.volumes.size(), 3u);
  // Searched for instead of indexed, since the position among the node's variables is not part of
  // what is checked.
  EXPECT_NE(std::find(n.env.begin(), n.env.end(), "NODE_SERVER_URL=http://b"), n.env.end());
  ASSERT_EQ(n.ports.size(), 2u);
  // The port text "30303:30303/udp" has been parsed into separate fields by now, with the number
  // still kept as a string.
  EXPECT_EQ(n.ports[1].containerPort, "30303");
  EXPECT_EQ(n.ports[1].protocol, "udp");
  // The file turned waiting off, but a cluster written into the default kubeconfig must be up.
  EXPECT_TRUE(c->Cluster.createOpts.waitForServer);
  // Forcing the wait does not touch the neighbouring setting: the file's choice not to switch the
  // context stays.
  EXPECT_FALSE(c->Cluster.kubeconfigOpts.switchCurrentContext);
}

TEST_F(ConfigTest, WithoutKubeconfigUpdateTheFilesWaitStays) {
  std::string text = kBaseFile;
  // 29 is the length of "updateDefaultKubeconfig: true": 23 for the key, 2 for the colon and
  // space, 4 for the value. Changing the searched text means changing this number too.
  text.replace(text.find("updateDefaultKubeconfig: true"), 29, "updateDefaultKubeconfig: false");
  auto c = cluster::BuildCombinedOptions(options(text), log_);
  ASSERT_TRUE(c.has_value()) << c.error().message();
  EXPECT_FALSE(c->Cluster.createOpts.waitForServer);
  // NoRollback never clears what the file set.
  auto o = options(
      "apiVersion: k3d.io/v1alpha5\nkind: Simple\nimage: x.test/k3s:v1\noptions:\n  k3d:\n    "
      "disableRollback: true\n");
  auto d = cluster::BuildCombinedOptions(o, log_);
  ASSERT_TRUE(d.has_value()) << d.error().message();
  // The options never set NoRollback here, and the file's own setting still comes through. The
  // override can turn the flag on but does not reset it.
  EXPECT_TRUE(d->Simple.disableRollback);
}

TEST_F(ConfigTest, BadFilesFail) {
  struct Case {
    std::string text;
    std::string needle;
  };
  // An empty needle is found in any message, so those cases check just that the build fails,
  // without fixing the wording of the parser's error.
  const std::vector<Case> cases = {
      {"apiVersion: k3d.io/v1alpha1\nkind: Simple\n", "apiVersion"},
      {"apiVersion: k3d.io/v1alpha5\nkind: Cluster\n", "kind"},
      {"apiVersion: k3d.io/v1alpha5\nkind: Simple\nports: [{port: 'x:y:z:w', nodeFilters: "
       "[all]}]\n",
       ""},
      {"{ not yaml", ""},
  };
  for (const auto& c : cases) {
    auto r = cluster::BuildCombinedOptions(options(c.text), log_);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_NE(r.error().message().find(c.needle), std::string::npos) << r.error().message();
  }
  cluster::CreateOptions missing;
  missing.CfgPath = (dir_.path() / "absent.yml").string();
  EXPECT_FALSE(cluster::BuildCombinedOptions(missing, log_).has_value());
  // The same options also name an absent file, yet the error is about the logger, so the logger is
  // checked before the file is read.
  EXPECT_EQ(cluster::CreateCombinedOptions(missing, nullptr).error().message(),
            "log cannot be nil");
}

TEST_F(ConfigTest, EnvironmentReferencesAndOverridesApply) {
  // Both variables must be in place before the build, which reads them along with the file. One
  // fills the ${...} reference in the text; the other sets options.k3d.disableRollback through its
  // name alone.
  ScopedEnv img("CLUSTER_TEST_IMAGE", "example.test/k3s:v9.9.9");
  ScopedEnv over("K3D_OPTIONS_K3D_DISABLEROLLBACK", "true");
  auto c = cluster::BuildCombinedOptions(
      options("apiVersion: k3d.io/v1alpha5\nkind: Simple\nimage: ${CLUSTER_TEST_IMAGE}\n"), log_);
  ASSERT_TRUE(c.has_value()) << c.error().message();
  // The results are checked in Original, which shows that the environment is applied while reading
  // the file and not with the later overrides.
  EXPECT_EQ(c->Original.image, "example.test/k3s:v9.9.9");
  EXPECT_TRUE(c->Original.disableRollback);
}

// Gives three registries with an upstream URL and a cache volume but no credentials or remote
// address. Tests add those to single entries to pick the branch they need.
config::ImageRegistryMap table() {
  config::ImageRegistryMap m;
  for (const char* host : {"docker.io", "gcr.io", "public.ecr.aws"}) {
    config::ImageRegistry r;
    r.RemoteURL = std::string("https://") + host;
    r.Volume = std::string("/cache/") + host;
    m.emplace(host, r);
  }
  return m;
}

// The registry configuration is carried as YAML text, so it is parsed again here, and the tests do
// not depend on its layout or key order.
YAML::Node registries(const cluster::CombinedOptions& c) {
  return YAML::Load(c.Cluster.createOpts.registriesYaml);
}

TEST_F(ConfigTest, ProxiesDisabledWithoutCredentialsAddNothing) {
  auto o = options(kBaseFile);
  o.Registries = table();
  o.UseProxies = false;
  auto c = cluster::BuildCombinedOptions(o, log_);
  ASSERT_TRUE(c.has_value()) << c.error().message();
  // A filled registry table is not enough to change the cluster: with neither proxies nor
  // credentials there are no proxy records, no YAML and no log entries.
  EXPECT_TRUE(c->Registries.empty());
  EXPECT_TRUE(c->Cluster.createOpts.registriesYaml.empty());
  EXPECT_TRUE(sink_->WithMessage("adding registry config").empty());
}

TEST_F(ConfigTest, ProxiesEnabledGiveOneProxyPerRegistry) {
  auto o = options(kBaseFile);
  o.Registries = table();
  o.UseProxies = true;
  // Left empty so that the proxies fall back to registry:2, as checked below.
  o.ImageRegistryImage = "";
  auto c = cluster::BuildCombinedOptions(o, log_);
  ASSERT_TRUE(c.has_value()) << c.error().message();
  ASSERT_EQ(c->Registries.size(), 3u);
  auto reg = registries(*c);
  for (const auto& p : c->Registries) {
    EXPECT_EQ(p.name, "k3d-vexa-node-registry-" + p.host);
    EXPECT_EQ(p.image, "registry:2");
    EXPECT_EQ(p.cluster, "vexa-node");
    EXPECT_EQ(p.remoteUrl, "https://" + p.host);
    EXPECT_EQ(p.volumes, std::vector<std::string>{"/cache/" + p.host + ":/var/lib/registry"});
    EXPECT_TRUE(p.username.empty() && p.password.empty());
    ASSERT_EQ(p.ports.size(), 1u);
    // The proxy is published on the loopback address, and the empty host port leaves the choice of
    // a free port to Docker.
    EXPECT_EQ(p.ports[0].hostIp, "127.0.0.1");
    EXPECT_EQ(p.ports[0].hostPort, "");
    EXPECT_EQ(p.ports[0].containerPort + "/" + p.ports[0].protocol, "5000/tcp");
    ASSERT_TRUE(reg["mirrors"][p.host]) << p.host;
    // Cluster nodes reach the proxy by its container name and its inner port 5000, so the host
    // port chosen at run time does not matter here.
    EXPECT_EQ(reg["mirrors"][p.host]["endpoint"][0].as<std::string>(),
              "http://" + p.name + ":5000");
    EXPECT_EQ(reg["mirrors"][p.host]["endpoint"].size(), 1u);
    // The proxy authenticates upstream itself.
    EXPECT_FALSE(reg["configs"][p.host]);
  }
  EXPECT_EQ(sink_->WithMessage("adding registry config").size(), 3u);
}

TEST_F(ConfigTest, CredentialsRemoteAddressesAndFileMirrors) {
  // The file already mirrors docker.io: the node's entry replaces it and says so.
  std::string text = std::string(kBaseFile) +
                     "registries:\n  config: |\n    mirrors:\n      docker.io:\n"
                     "        endpoint: [http://old:1]\n      other.test:\n"
                     "        endpoint: [http://keep:2]\n";
  auto o = options(text);
  o.Registries = table();
  // The first two values are the user name and the password. The fourth, used for gcr.io below,
  // ends up as identity_token.
  o.Registries["docker.io"].AuthConfig = {"robot", "s3cret", "", ""};
  o.Registries["gcr.io"].RemoteAddress = "http://10.0.0.1:5000";
  o.Registries["gcr.io"].AuthConfig = {"", "", "", "tok"};
  o.UseProxies = true;
  o.ImageRegistryImage = "mirror:7";
  auto c = cluster::BuildCombinedOptions(o, log_);
  ASSERT_TRUE(c.has_value()) << c.error().message();
  auto reg = registries(*c);
  // A mirror from the file that has no counterpart in the table is kept, so the two sets are
  // merged and not swapped.
  EXPECT_EQ(reg["mirrors"]["other.test"]["endpoint"][0].as<std::string>(), "http://keep:2");
  EXPECT_EQ(reg["mirrors"]["docker.io"]["endpoint"][0].as<std::string>(),
            "http://k3d-vexa-node-registry-docker.io:5000");
  // docker.io is the one host present in both the file and the table, so exactly one overwrite is
  // reported.
  EXPECT_EQ(sink_->WithMessage("overwriting mirror config").size(), 1u);
  // A remote address is mirrored directly with the credentials in the configuration.
  EXPECT_EQ(reg["mirrors"]["gcr.io"]["endpoint"][0].as<std::string>(), "http://10.0.0.1:5000");
  EXPECT_EQ(reg["configs"]["gcr.io"]["auth"]["identity_token"].as<std::string>(), "tok");
  // gcr.io has a remote address and so needs no proxy of its own, leaving two of the three
  // registries.
  ASSERT_EQ(c->Registries.size(), 2u);  // docker.io and public.ecr.aws
  for (const auto& p : c->Registries) EXPECT_EQ(p.image, "mirror:7");
  // The proxy record carries the credentials because the proxy, not the node, logs in upstream.
  // Index 0 is docker.io, which sorts before public.ecr.aws.
  EXPECT_EQ(c->Registries[0].username, "robot");
  EXPECT_EQ(c->Registries[0].password, "s3cret");

  // Without proxies only the registry with credentials is configured, at its own host.
  o.UseProxies = false;
  // The same options are built again with just the proxy switch changed, so the differences below
  // come from that switch.
  auto d = cluster::BuildCombinedOptions(o, log_);
  ASSERT_TRUE(d.has_value()) << d.error().message();
  EXPECT_TRUE(d->Registries.empty());
  auto reg2 = registries(*d);
  // With no proxy in between, the endpoint is the registry's own host name, and the login moves
  // into the node's configuration.
  EXPECT_EQ(reg2["mirrors"]["docker.io"]["endpoint"][0].as<std::string>(), "docker.io");
  EXPECT_EQ(reg2["configs"]["docker.io"]["auth"]["username"].as<std::string>(), "robot");
  EXPECT_EQ(reg2["configs"]["docker.io"]["auth"]["password"].as<std::string>(), "s3cret");
  // This registry has neither credentials nor a remote address, so without proxies it gets no
  // mirror entry.
  EXPECT_FALSE(reg2["mirrors"]["public.ecr.aws"]);
}

}  // namespace
