// The simple configuration file, node filters, port texts, the transformation, kubeconfig
// merging, host port checks and the library logger, without an engine.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>

#include "core/bounded_read.hpp"
#include "docker_test_support.hpp"
#include "k3d/k3d.hpp"

namespace {

using dockertest::RecordingSink;
using dockertest::ScopedEnv;
using dockertest::TempDir;

// Checks how cluster settings travel from YAML text to a finished cluster configuration, along
// with kubeconfig merging, host port probing and log routing, none of which needs a container
// engine. The text below is the common input: it is parsed into a simple configuration, written
// back and reparsed, and transformed into nodes with ports, volumes, environment and arguments.
// Tests that use it must first set CLUSTER_FOR_TEST and IMAGE_FOR_TEST, since the name and image
// are variable references. Most cases sit in tables whose rows pair an input with the expected
// result or a part of the error message.
const char* kBase = R"(apiVersion: k3d.io/v1alpha5
kind: Simple
metadata:
  name: ${CLUSTER_FOR_TEST}
image: $IMAGE_FOR_TEST
ports:
  - port: 127.0.0.1:8443:443/tcp
    nodeFilters: [servers:0:direct]
  - port: 30000/udp
    nodeFilters: [all]
volumes:
  - volume: /srv/cache:/var/cache
env:
  - envVar: A=b
    nodeFilters: [server:*]
options:
  k3d:
    disableRollback: false
    timeout: 90s
  k3s:
    extraArgs:
      - arg: --disable=traefik
        nodeFilters: [server:0]
  kubeconfig:
    updateDefaultKubeconfig: true
    switchCurrentContext: false
registries:
  config: |
    mirrors:
      docker.io:
        endpoint: [http://k3d-x-registry-docker.io:5000]
)";

TEST(SimpleConfig, ExpandsVariablesAndAppliesOverrides) {
  // The two variables cover both spellings in the text, one with braces and one without.
  ScopedEnv a("CLUSTER_FOR_TEST", "vexa-node");
  ScopedEnv b("IMAGE_FOR_TEST", "vexa-world/k3s:dev");
  auto c = k3d::ParseSimpleConfig(kBase);
  ASSERT_TRUE(c.has_value()) << c.error().message();
  EXPECT_EQ(c->name, "vexa-node");
  EXPECT_EQ(c->image, "vexa-world/k3s:dev");
  EXPECT_FALSE(c->disableRollback);
  EXPECT_FALSE(c->switchCurrentContext);
  EXPECT_EQ(c->ports.size(), 2u);
  EXPECT_EQ(c->ports[0].nodeFilters, std::vector<std::string>{"servers:0:direct"});
  EXPECT_NE(c->registriesConfig.find("mirrors:"), std::string::npos);

  // What is written reads back the same.
  auto again = k3d::ParseSimpleConfig(k3d::SimpleConfigToYaml(*c));
  ASSERT_TRUE(again.has_value()) << again.error().message();
  // Comparing the written text covers whatever fields the writer emits, without listing them here.
  EXPECT_EQ(k3d::SimpleConfigToYaml(*again), k3d::SimpleConfigToYaml(*c));

  // An override's name is K3D_ plus the YAML path in capitals with underscores, so
  // options.k3d.disableRollback becomes K3D_OPTIONS_K3D_DISABLEROLLBACK. These are set after the
  // first parse, which had to see the file's own values.
  ScopedEnv o1("K3D_OPTIONS_K3D_DISABLEROLLBACK", "true");
  ScopedEnv o2("K3D_METADATA_NAME", "other");
  ScopedEnv o3("K3D_OPTIONS_KUBECONFIG_SWITCHCURRENTCONTEXT", "true");
  auto o = k3d::ParseSimpleConfig(kBase);
  ASSERT_TRUE(o.has_value()) << o.error().message();
  // The file says false, so true can only have come from the environment; the same holds for the
  // name and the context switch.
  EXPECT_TRUE(o->disableRollback);
  EXPECT_EQ(o->name, "other");
  EXPECT_TRUE(o->switchCurrentContext);
}

TEST(SimpleConfig, ChecksApiVersionAndKind) {
  struct Case {
    std::string head;
    std::string error;  // empty: accepted
  } cases[] = {
      {"apiVersion: k3d.io/v1alpha5\nkind: Simple\n", ""},
      {"apiVersion: k3d.io/v1alpha4\nkind: Simple\n",
       "unsupported config apiVersion \"k3d.io/v1alpha4\""},
      {"apiVersion: k3d.io/v1alpha5\nkind: Cluster\n", "unsupported config kind \"Cluster\""},
      {"kind: Simple\n", "unsupported config apiVersion \"\""},
      {"- a\n- b\n", "config file is not a YAML mapping"},
      {"apiVersion: [unclosed\n", "read config: "},
  };
  for (const auto& c : cases) {
    // The added lines supply a name and an image, so the accepted row is a complete file and the
    // rejected ones fail because of their head.
    auto r = k3d::ParseSimpleConfig(c.head + "metadata: {name: x}\nimage: i:1\n");
    if (c.error.empty()) {
      EXPECT_TRUE(r.has_value()) << c.head;
    } else {
      ASSERT_FALSE(r.has_value()) << c.head;
      EXPECT_NE(r.error().message().find(c.error), std::string::npos) << r.error().message();
    }
  }
  auto missing = k3d::ReadSimpleConfig("/no/such/cluster.yml");
  ASSERT_FALSE(missing.has_value());
  // The error keeps its not-exist kind, so callers can recognise a missing file without reading
  // the message.
  EXPECT_TRUE(core::is(missing.error(), core::ErrNotExist));
}

// $VAR expansion is held to the 32 MiB of outside text, before and after expanding, and stays
// linear on texts full of "${" that never close.
TEST(SimpleConfig, ExpansionStaysWithinTheSizeLimit) {
  // 32 times 1,048,576 is 33,554,432, the number quoted in the expected messages.
  constexpr std::size_t limit = 32u << 20;
  // The head ends by opening a YAML comment, so whatever is appended, up to a line break, adds
  // size without changing the parsed settings.
  const std::string head = "apiVersion: k3d.io/v1alpha5\nkind: Simple\nmetadata: {name: x}\n# ";
  ScopedEnv big("BIG_FOR_TEST", std::string(1u << 20, 'v').c_str());
  ScopedEnv unset("UNSET_FOR_TEST", nullptr);
  auto repeat = [](std::string_view s, std::size_t n) {
    std::string out;
    out.reserve(s.size() * n);
    for (std::size_t i = 0; i < n; ++i) out += s;
    return out;
  };
  // 31 values of 1 MiB and literal text up to exactly the limit.
  std::string thirtyOne = head + repeat("${BIG_FOR_TEST}", 31);
  // The filler is 1 MiB less the head, so head, 31 MiB of values and filler add up to 32 MiB
  // exactly. One more byte must tip it over.
  const std::string exact = thirtyOne + std::string((1u << 20) - head.size(), 'p');

  // The long-variable row expects the size after the 32nd value: 32 values plus 31 spaces plus the
  // head, though the text holds 40 references, so expansion stops at the first overflow. The unset
  // row has 2,236,963 references of 15 bytes, 33,554,445 bytes before the head, and is refused on
  // input size although it would expand to almost nothing. The unclosed rows hold about 1.8
  // million bytes, below the YAML reader's own limit of 2,097,152, so they can be accepted.
  struct Case {
    std::string name;
    std::string text;
    std::string error;  // empty: accepted
  } cases[] = {
      // Reaches the reader, which holds YAML to a smaller size of its own.
      {"expanded to exactly the limit", exact,
       "YAML input of 33554432 bytes is larger than 2097152 bytes"},
      {"one literal byte over once expanded", exact + "p",
       "expanded text of 33554433 bytes is larger than 33554432 bytes"},
      {"small file naming a long variable", head + repeat("$BIG_FOR_TEST ", 40),
       fmt::format("expanded text of {} bytes is larger than 33554432 bytes",
                   head.size() + 32 * ((1u << 20) + 1) - 1)},
      {"over the limit, references expand to nothing",
       head + repeat("$UNSET_FOR_TEST", limit / 15 + 1),
       fmt::format("input of {} bytes is larger than 33554432 bytes",
                   head.size() + 15 * (limit / 15 + 1))},
      {"unclosed ${ throughout", head + repeat("${", 900'000) + "\nimage: i:1\n", ""},
      {"unclosed ${ after a closed one", head + "${UNSET_FOR_TEST}" + repeat("${", 900'000), ""},
  };
  for (const auto& c : cases) {
    // The rows are named because their texts run to megabytes and would swamp a failure message.
    SCOPED_TRACE(c.name);
    auto r = k3d::ParseSimpleConfig(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().message();
      EXPECT_EQ(r->name, "x");
      continue;
    }
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().message().find(c.error), std::string::npos) << r.error().message();
    // The kind is the same whether the input check, the expansion check or the YAML reader refused
    // the text.
    EXPECT_TRUE(core::hasKind(r.error(), core::kInputLimitKind));
  }
}

TEST(NodeFilters, SelectNodesByGroupAndIndex) {
  // Servers sit at 0 and 1, agents at 2 and 3, and a registry at 4.
  std::vector<k3d::Node> nodes(5);
  nodes[0].role = k3d::Role::Server;
  nodes[1].role = k3d::Role::Server;
  nodes[2].role = k3d::Role::Agent;
  nodes[3].role = k3d::Role::Agent;
  nodes[4].role = k3d::Role::Registry;
  // Results are positions in the whole node list, not within the group, so agents:1 gives 3. The
  // registry is not part of "all", and a third part such as direct or proxy does not change the
  // selection. An index past the group, as in servers:2, is an error and not an empty result.
  struct Case {
    std::string filter;
    std::vector<std::size_t> want;
    bool ok;
  } cases[] = {
      {"all", {0, 1, 2, 3}, true},
      {"all:*", {0, 1, 2, 3}, true},
      {"servers:0:direct", {0}, true},
      {"server:*", {0, 1}, true},
      {"servers", {0, 1}, true},
      {"agents:1", {3}, true},
      {"agent:0,1", {2, 3}, true},
      {"agents:0-1:proxy", {2, 3}, true},
      {"servers:2", {}, false},
      {"loadbalancer", {}, false},
      {"workers:0", {}, false},
      {"servers:x", {}, false},
      {"", {}, false},
  };
  for (const auto& c : cases) {
    auto r = k3d::FilterNodes(nodes, c.filter);
    // Must stop the test on a mismatch, because the result is dereferenced next.
    ASSERT_EQ(r.has_value(), c.ok) << c.filter;
    if (c.ok) {
      EXPECT_EQ(*r, c.want) << c.filter;
    }
  }
}

TEST(PortMappings, ParseTheirTextForms) {
  // Expected fields run host address, host port, container port, protocol. Text is read from the
  // right: a lone 8080 is the container port with no host port, and 8080:80 adds the host port in
  // front. The protocol defaults to tcp and is lowercased. Ports 0 and 70000 fall outside the
  // accepted range.
  struct Case {
    std::string text;
    bool ok;
    k3d::PortMapping want;
  } cases[] = {
      {"8080", true, {"", "", "8080", "tcp"}},
      {"8080:80", true, {"", "8080", "80", "tcp"}},
      {"127.0.0.1:8443:443/tcp", true, {"127.0.0.1", "8443", "443", "tcp"}},
      {"30000:30000/UDP", true, {"", "30000", "30000", "udp"}},
      {"1:2:3:4", false, {}},
      {"80/icmp", false, {}},
      {"0:80", false, {}},
      {"70000", false, {}},
      {"a:b", false, {}},
  };
  for (const auto& c : cases) {
    auto r = k3d::ParsePortMapping(c.text);
    ASSERT_EQ(r.has_value(), c.ok) << c.text;
    // Refused rows carry an empty mapping that is not compared.
    if (!c.ok) continue;
    EXPECT_EQ(r->hostIp, c.want.hostIp) << c.text;
    EXPECT_EQ(r->hostPort, c.want.hostPort) << c.text;
    EXPECT_EQ(r->containerPort, c.want.containerPort) << c.text;
    EXPECT_EQ(r->protocol, c.want.protocol) << c.text;
  }
}

// Docker's port syntax with ranges, expanded to one mapping per container port the way the
// outdated check counts them.
TEST(PortMappings, RangesExpandToOneMappingPerPort) {
  using M = k3d::PortMapping;
  // Ranges pair up in order, so 8000-8002:9000-9002 gives 8000 to 9000, 8001 to 9001 and 8002 to
  // 9002. Both sides must have the same length: eleven host ports against two container ports is
  // refused, and so is one against two. A range running backwards, such as 5-3, is refused too.
  // Square brackets set off an IPv6 address and are not kept in the result.
  struct Case {
    std::string text;
    std::vector<M> want;  // empty: refused
  } cases[] = {
      {"8000-8002:9000-9002/tcp",
       {{"", "8000", "9000", "tcp"}, {"", "8001", "9001", "tcp"}, {"", "8002", "9002", "tcp"}}},
      {"127.0.0.1:5000-5001:5000-5001/udp",
       {{"127.0.0.1", "5000", "5000", "udp"}, {"127.0.0.1", "5001", "5001", "udp"}}},
      {"7000-7001", {{"", "", "7000", "tcp"}, {"", "", "7001", "tcp"}}},
      {"[::1]:53:54/udp", {{"::1", "53", "54", "udp"}}},
      {"8080:80", {{"", "8080", "80", "tcp"}}},
      {"8000-8010:9000-9001", {}},
      {"8000:9000-9001", {}},
      {"5-3", {}},
      {"1-70000", {}},
      {"[::1:53/udp", {}},
  };
  for (const auto& c : cases) {
    auto r = k3d::ParsePortMappings(c.text);
    // An empty expected list stands for refusal, so parsing must succeed exactly when the list has
    // entries.
    ASSERT_EQ(r.has_value(), !c.want.empty()) << c.text;
    if (!r) continue;
    ASSERT_EQ(r->size(), c.want.size()) << c.text;
    for (std::size_t i = 0; i < c.want.size(); ++i) {
      EXPECT_EQ((*r)[i].hostIp, c.want[i].hostIp) << c.text;
      EXPECT_EQ((*r)[i].hostPort, c.want[i].hostPort) << c.text;
      EXPECT_EQ((*r)[i].containerPort, c.want[i].containerPort) << c.text;
      EXPECT_EQ((*r)[i].protocol, c.want[i].protocol) << c.text;
    }
  }
  // A range in the file reaches the server node expanded.
  auto s = k3d::ParseSimpleConfig(
      "apiVersion: k3d.io/v1alpha5\nkind: Simple\nmetadata:\n  name: r\nimage: i:1\n"
      "ports:\n  - port: 8000-8001:8000-8001/tcp\n    nodeFilters: [servers:0:direct]\n");
  ASSERT_TRUE(s.has_value()) << s.error().message();
  auto cfg = k3d::TransformSimpleToClusterConfig(*s);
  ASSERT_TRUE(cfg.has_value()) << cfg.error().message();
  ASSERT_EQ(cfg->cluster.nodes.size(), 1u);
  // One entry in the file becomes two mappings on the node, so code after the transformation sees
  // single ports.
  ASSERT_EQ(cfg->cluster.nodes[0].ports.size(), 2u);
  EXPECT_EQ(cfg->cluster.nodes[0].ports[1].containerPort, "8001");
}

TEST(Transform, PlacesPortsVolumesEnvAndArgumentsOnTheServer) {
  ScopedEnv a("CLUSTER_FOR_TEST", "vexa-node");
  ScopedEnv b("IMAGE_FOR_TEST", "vexa-world/k3s:dev");
  auto s = k3d::ParseSimpleConfig(kBase);
  ASSERT_TRUE(s.has_value());
  auto cfg = k3d::TransformSimpleToClusterConfig(*s);
  ASSERT_TRUE(cfg.has_value()) << cfg.error().message();
  const auto& c = cfg->cluster;
  EXPECT_EQ(c.name, "vexa-node");
  EXPECT_EQ(c.network, "k3d-vexa-node");
  EXPECT_EQ(c.imageVolume, "k3d-vexa-node-images");
  EXPECT_EQ(c.kubeApi.hostIp, "127.0.0.1");
  // The file gives no token, so the transformation has to supply one.
  EXPECT_FALSE(c.token.empty());
  ASSERT_EQ(c.nodes.size(), 1u);
  const auto& n = c.nodes[0];
  EXPECT_EQ(n.name, "k3d-vexa-node-server-0");
  EXPECT_EQ(n.role, k3d::Role::Server);
  // The first port arrives through servers:0:direct and the second through all; both land on the
  // one server.
  ASSERT_EQ(n.ports.size(), 2u);
  EXPECT_EQ(n.ports[0].hostPort, "8443");
  EXPECT_EQ(n.ports[1].protocol, "udp");
  // This volume has no node filter in the file, and still reaches the server.
  EXPECT_EQ(n.volumes, std::vector<std::string>{"/srv/cache:/var/cache"});
  EXPECT_EQ(n.env, std::vector<std::string>{"A=b"});
  EXPECT_EQ(n.args, std::vector<std::string>{"--disable=traefik"});
  EXPECT_EQ(cfg->createOpts.timeout, std::chrono::seconds(90));
  EXPECT_FALSE(cfg->kubeconfigOpts.switchCurrentContext);
  EXPECT_NE(cfg->createOpts.registriesYaml.find("docker.io"), std::string::npos);

  // Rows change a configuration that has already been parsed, so the errors come from the
  // transformation's own checks rather than from the YAML reader.
  struct Bad {
    std::function<void(k3d::SimpleConfig&)> change;
    std::string error;
  } bad[] = {
      {[](auto& x) {
         // The filter is well formed, but the cluster has no agents for it to match.
         x.ports.push_back({"80:80", {"agents:0"}});
       },
       "port \"80:80\": node filter"},
      {[](auto& x) {
         x.ports.push_back({"80:80", {"loadbalancer"}});
       },
       "no load balancer"},
      {[](auto& x) {
         x.volumes.push_back({"novolume", {}});
       },
       "invalid volume"},
      {[](auto& x) {
         x.env.push_back({"NOEQUALS", {}});
       },
       "invalid env"},
      {[](auto& x) { x.agents = 1; }, "only clusters of one server"},
      {[](auto& x) { x.name = "Bad_Name"; }, "invalid cluster name"},
      {[](auto& x) { x.registriesConfig = "- a list"; }, "registries.config"},
      {[](auto& x) { x.timeout = "soon"; }, "invalid options.k3d.timeout"},
  };
  for (const auto& c : bad) {
    // A fresh copy per row keeps one bad change from causing the next row's error.
    auto copy = *s;
    c.change(copy);
    auto r = k3d::TransformSimpleToClusterConfig(copy);
    ASSERT_FALSE(r.has_value()) << c.error;
    EXPECT_NE(r.error().message().find(c.error), std::string::npos) << r.error().message();
  }
}

// Builds a kubeconfig with one cluster, one user and one context. The names matter to the merge
// test: cluster and context are k3d- plus the name, and the user is admin@ in front of that, so
// "mine" gives k3d-mine and admin@k3d-mine.
YAML::Node clusterKubeconfig(const std::string& name, const std::string& server) {
  YAML::Node kc;
  kc["apiVersion"] = "v1";
  kc["kind"] = "Config";
  // A separate node for each list entry matters, because yaml-cpp nodes share their data when
  // copied and a reused one would change the entry already added.
  YAML::Node c;
  c["name"] = "k3d-" + name;
  c["cluster"]["server"] = server;
  kc["clusters"].push_back(c);
  YAML::Node u;
  u["name"] = "admin@k3d-" + name;
  u["user"]["token"] = "t";
  kc["users"].push_back(u);
  YAML::Node x;
  x["name"] = "k3d-" + name;
  x["context"]["cluster"] = "k3d-" + name;
  x["context"]["user"] = "admin@k3d-" + name;
  kc["contexts"].push_back(x);
  kc["current-context"] = "k3d-" + name;
  return kc;
}

TEST(Kubeconfig, MergeUpdatesOwnEntriesAndKeepsOthers) {
  TempDir dir;
  // The sub directory does not exist yet, so the first write has to create it.
  std::string path = (dir.path() / "sub" / "config").string();
  // The removal at the end takes no path and finds the file through this variable.
  ScopedEnv kcEnv("KUBECONFIG", path.c_str());
  ASSERT_FALSE(k3d::KubeconfigWrite(clusterKubeconfig("other", "https://10.0.0.1:6443"), path));

  // The flags are, in order, update existing entries, switch the current context, and overwrite;
  // this merge adds "mine" but leaves the context on k3d-other.
  k3d::WriteKubeconfigOptions noSwitch{true, false, false};
  ASSERT_FALSE(
      k3d::KubeconfigMerge(clusterKubeconfig("mine", "https://127.0.0.1:1"), path, noSwitch));
  auto kc = YAML::LoadFile(path);
  EXPECT_EQ(kc["clusters"].size(), 2u);
  EXPECT_EQ(kc["current-context"].as<std::string>(), "k3d-other");

  k3d::WriteKubeconfigOptions doSwitch{true, true, false};
  ASSERT_FALSE(
      k3d::KubeconfigMerge(clusterKubeconfig("mine", "https://127.0.0.1:2"), path, doSwitch));
  kc = YAML::LoadFile(path);
  // Still two clusters after merging "mine" again: the entry was replaced where it stood, and the
  // server's port went from 1 to 2.
  ASSERT_EQ(kc["clusters"].size(), 2u);
  EXPECT_EQ(kc["clusters"][0]["cluster"]["server"].as<std::string>(), "https://10.0.0.1:6443");
  EXPECT_EQ(kc["clusters"][1]["cluster"]["server"].as<std::string>(), "https://127.0.0.1:2");
  EXPECT_EQ(kc["users"].size(), 2u);
  EXPECT_EQ(kc["current-context"].as<std::string>(), "k3d-mine");

  k3d::WriteKubeconfigOptions noUpdate{false, false, false};
  auto refused =
      k3d::KubeconfigMerge(clusterKubeconfig("mine", "https://127.0.0.1:3"), path, noUpdate);
  // With updating turned off, an entry of the same name makes the merge fail instead of being
  // replaced.
  ASSERT_TRUE(refused);
  EXPECT_NE(refused.message().find("already has an entry k3d-mine"), std::string::npos);

  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The file holds access tokens, so its owner alone may read or write it, even after several
  // merges.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  k3d::Cluster mine;
  // The name is enough, since the entries to remove are found by the names derived from it.
  mine.name = "mine";
  ASSERT_FALSE(k3d::KubeconfigRemoveClusterFromDefault(mine));
  kc = YAML::LoadFile(path);
  ASSERT_EQ(kc["clusters"].size(), 1u);
  EXPECT_EQ(kc["clusters"][0]["name"].as<std::string>(), "k3d-other");
  EXPECT_EQ(kc["users"].size(), 1u);
  EXPECT_EQ(kc["contexts"].size(), 1u);
  // The removed cluster was the current context, so the field is emptied rather than left naming a
  // context that no longer exists.
  EXPECT_EQ(kc["current-context"].as<std::string>(), "");
}

TEST(HostPorts, APortInUseIsNamedWithItsProtocol) {
  // TCP and UDP ports are separate spaces, so the check has to probe with the protocol of the
  // mapping.
  for (int type : {SOCK_STREAM, SOCK_DGRAM}) {
    int fd = ::socket(AF_INET, type, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // The port in the address is zero, which lets the kernel choose a free one; it is read back
    // afterwards to build the mapping.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // Only a stream socket can listen; for UDP, binding already occupies the port.
    if (type == SOCK_STREAM) ::listen(fd, 1);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    std::string port = std::to_string(ntohs(a.sin_port));
    std::string proto = type == SOCK_STREAM ? "tcp" : "udp";
    auto err = k3d::CheckHostPorts({{"127.0.0.1", port, "80", proto}});
    ASSERT_TRUE(err) << proto;
    EXPECT_EQ(err.message(), "port " + port + "/" + proto + " is already in use on 127.0.0.1");
    ::close(fd);
    // The same mapping passes once the socket is closed, which also shows that the failed check
    // did not keep the port itself.
    EXPECT_FALSE(k3d::CheckHostPorts({{"127.0.0.1", port, "80", proto}})) << proto;
  }
  // A mapping without a host port has nothing that could be in use.
  EXPECT_FALSE(k3d::CheckHostPorts({{"", "", "80", "tcp"}}));
}

TEST(LibraryLogger, RoutesEntriesByLevel) {
  // A missing logger is refused with an error, unlike a default-constructed one, which is accepted
  // at the end of this test.
  auto absent = k3d::SetK3dLogger(std::nullopt);
  ASSERT_FALSE(absent.has_value());
  EXPECT_EQ(absent.error().message(), "log cannot be nil");

  auto sink = std::make_shared<RecordingSink>();
  auto set = k3d::SetK3dLogger(logging::Logger(sink).WithName("k3d"));
  ASSERT_TRUE(set.has_value());
  EXPECT_EQ((*set)->level(), k3d::Level::Info);
  // The logger is shared library state, so what is set here is what later calls to Log return.
  EXPECT_EQ(k3d::Log(), *set);
  k3d::Log()->Log(k3d::Level::Error, "bad thing", {{"node", "n1"}});
  k3d::Log()->Log(k3d::Level::Warn, "careful");
  k3d::Log()->Log(k3d::Level::Info, "fine", {{"count", 2}});
  k3d::Log()->Log(k3d::Level::Debug, "details");
  auto recs = sink->Records();
  // Four entries were sent and three recorded: debug lies below the default Info level.
  ASSERT_EQ(recs.size(), 3u);
  EXPECT_EQ(recs[0].kind, logging::Record::Kind::Error);
  EXPECT_EQ(recs[0].message, "bad thing");
  // The entry has error severity but no error object attached, just its message and fields.
  EXPECT_FALSE(recs[0].error);
  EXPECT_EQ(RecordingSink::Get(recs[0], "node"), "n1");
  // Warnings arrive as Info records, so the kind alone does not tell them apart from ordinary
  // entries.
  EXPECT_EQ(recs[1].kind, logging::Record::Kind::Info);
  EXPECT_EQ(recs[1].message, "careful");
  // The value keeps its integer type rather than being turned into text.
  EXPECT_EQ(RecordingSink::Get(recs[2], "count"), 2);
  EXPECT_EQ(recs[2].name, "k3d");
  // Library entries go nowhere once the logger is replaced by a discarding one.
  ASSERT_TRUE(k3d::SetK3dLogger(logging::Logger()).has_value());
}

}  // namespace

// Nodes are privileged unless the file turns it off (a stand-in node image on an engine that
// cannot grant capabilities); the setting survives a round trip and reaches the create options.
TEST(SimpleConfig, PrivilegedNodesByDefault) {
  // The fragment is appended to a minimal file; the empty one tests the default, and the explicit
  // true shows that naming the default changes nothing.
  struct Case {
    std::string runtime;
    bool privileged;
  };
  for (const Case& c :
       {Case{"", true}, Case{"options:\n  runtime:\n    privileged: false\n", false},
        Case{"options:\n  runtime:\n    privileged: true\n", true}}) {
    auto s = k3d::ParseSimpleConfig(
        "apiVersion: k3d.io/v1alpha5\nkind: Simple\nmetadata:\n"
        "  name: p\nimage: x/k3s:1\n" +
        c.runtime);
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_EQ(s->privileged, c.privileged) << c.runtime;
    // A writer that left the setting out would turn false back into the default true here.
    auto again = k3d::ParseSimpleConfig(k3d::SimpleConfigToYaml(*s));
    ASSERT_TRUE(again);
    EXPECT_EQ(again->privileged, c.privileged) << c.runtime;
    auto cfg = k3d::TransformSimpleToClusterConfig(*s);
    ASSERT_TRUE(cfg) << cfg.error().message();
    EXPECT_EQ(cfg->createOpts.privileged, c.privileged) << c.runtime;
  }
}
