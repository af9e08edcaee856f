// The pure parts of outdated detection (versions, port comparison rules, proxy settings), the
// registry name of a proxy container and the cache folder listing.
#include "cluster/outdated.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "cluster/proxy_cache.hpp"
#include "docker_test_support.hpp"

namespace {

using namespace dockertest;

// Outdated means that the running version sorts before the configured one, so a newer running
// version passes. Semver order decides, not the text.
TEST(OutdatedVersionTest, Table) {
  struct Case {
    std::string running, configured;
    bool outdated;
  };
  // Short forms are filled with zeros: v3 counts as v3.0.0 and so is older than v3.0.1, while v3.1
  // equals v3.1.0. A pre-release sorts before its release, build data after the plus is ignored,
  // and v10 beats v9 because the parts compare as numbers.
  const std::vector<Case> cases = {
      {"v3.6.7", "v3.6.6", false},         {"v3.6.6", "v3.6.6", false},
      {"v3.6.5", "v3.6.6", true},          {"v3", "v3.0.1", true},
      {"v3.1", "v3.1.0", false},           {"v1.0.0-rc.1", "v1.0.0", true},
      {"v1.0.0+build.7", "v1.0.0", false}, {"v10.0.0", "v9.9.9", false},
  };
  for (const auto& c : cases) {
    auto r = cluster::isOutdatedVersion(c.running, c.configured);
    ASSERT_TRUE(r.has_value()) << c.running << " " << r.error().message();
    EXPECT_EQ(*r, c.outdated) << c.running << " vs " << c.configured;
  }
  // The third text is the one the error must name, and it can be either side. Rejected are a word,
  // a missing v, a leading zero and a fourth number.
  for (auto [running, configured, bad] :
       std::vector<std::tuple<std::string, std::string, std::string>>{
           {"latest", "v3.6.6", "latest"},
           {"3.6.6", "v3.6.6", "3.6.6"},
           {"v3.6.6", "v03.6.6", "v03.6.6"},
           {"v1.2.3.4", "v1.0.0", "v1.2.3.4"}}) {
    auto r = cluster::isOutdatedVersion(running, configured);
    ASSERT_FALSE(r.has_value()) << running;
    EXPECT_EQ(r.error().message(), bad + " is not a valid semver");
  }
}

k3d::SimpleConfig withPorts(std::vector<std::string> ports) {
  k3d::SimpleConfig s;
  for (auto& p : ports) s.ports.push_back({p, {"servers:0:direct"}});
  return s;
}

TEST(ExposedUdpPortsTest, OnlyUdpContainerPortsRangesExpanded) {
  // The number after the last colon is the container port, so 4000:4001 gives 4001. Entries
  // without a protocol or with tcp add nothing, the range gives 6000, 6001 and 6002, the protocol
  // may be in any case, and results keep the input order.
  auto r = cluster::parseExposedUdpPorts(
      withPorts({"127.0.0.1:4000:4001/udp", "8080:80/tcp", "9000", "5000-5002:6000-6002/udp",
                 "7000/UDP", "[::1]:53:54/udp", ":8000:8001/udp"}));
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(*r, (std::vector<std::uint16_t>{4001, 6000, 6001, 6002, 7000, 54, 8001}));
  EXPECT_TRUE(cluster::parseExposedUdpPorts(withPorts({}))->empty());
  // One bad entry fails the whole call. 1:2:3:4 fails although it names no udp, so the shape is
  // checked for entries that would be skipped too. 1-3:5-6 pairs three ports with two.
  for (const char* bad : {"a:b:c:d/udp", "x/udp", "70000/udp", "5-3/udp", "1:2:3:4", "[::1:5/udp",
                          "1-3:5-6/udp", "80/"}) {
    EXPECT_FALSE(cluster::parseExposedUdpPorts(withPorts({bad})).has_value()) << bad;
  }
}

TEST(PortRulesTest, OnlyWorkloadUdpPortsAreCompared) {
  const std::vector<std::uint16_t> ignored = {4001};
  struct Case {
    std::string key;
    bool ignore;
  };
  // Keys have the form port/protocol. A port is compared when it is udp and not in the ignored
  // list; an unreadable key is ignored and raises no error.
  for (const auto& c : std::vector<Case>{{"30303/udp", false},
                                         {"4001/udp", true},
                                         {"30303/tcp", true},
                                         {"8080/sctp", true},
                                         {"junk", true}}) {
    EXPECT_EQ(cluster::ignoreNatPort(c.key, ignored), c.ignore) << c.key;
  }
  // The same rule for ports as the Docker engine lists them: 30303 is workload traffic, 4001 is in
  // the ignored list, and 6443 is tcp.
  EXPECT_FALSE(cluster::ignoreDockerPort({"0.0.0.0", 30303, 30303, "udp"}, ignored));
  EXPECT_TRUE(cluster::ignoreDockerPort({"0.0.0.0", 4001, 4001, "udp"}, ignored));
  EXPECT_TRUE(cluster::ignoreDockerPort({"0.0.0.0", 6443, 40000, "tcp"}, ignored));

  k3d::Node n;
  // The three entries make four keys, because the range 7000-7001 becomes one key per port. Keys
  // use the container port: 8080 mapped to 80 is stored under 80/tcp.
  n.ports = {{"", "30303", "30303", "udp"},
             {"127.0.0.1", "8080", "80", "tcp"},
             {"", "", "7000-7001", "udp"}};
  auto map = cluster::NodePortMap(n);
  EXPECT_EQ(map.size(), 4u);
  EXPECT_TRUE(map.contains("30303/udp"));
  EXPECT_TRUE(map.contains("80/tcp"));
  EXPECT_TRUE(map.contains("7001/udp"));
  EXPECT_TRUE(*cluster::findPort({"", 30303, 30303, "udp"}, map));
  EXPECT_FALSE(*cluster::findPort({"", 30303, 30304, "udp"}, map));  // the public port counts
  EXPECT_FALSE(*cluster::findPort({"", 30303, 30303, "tcp"}, map));
  // An unknown protocol is an error, which differs from the plain false of a port that is not in
  // the map.
  auto bad = cluster::findPort({"", 1, 1, "quic"}, map);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message().rfind("failed to parse docker port", 0), 0u);
}

TEST(ProxySettingsTest, FirstEntryWithThePrefix) {
  cluster::NodeContainer nc;
  nc.Node.name = "k3d-x-registry-docker.io";
  // REGISTRY_PROXY_REMOTEURL appears twice to show that the first entry wins. The password keeps
  // its own equals sign, since only the text up to the first one is cut off.
  nc.Node.env = {"PATH=/bin", "REGISTRY_PROXY_REMOTEURL=https://up",
                 "REGISTRY_PROXY_USERNAME=", "REGISTRY_PROXY_PASSWORD=p=w",
                 "REGISTRY_PROXY_REMOTEURL=https://second"};
  EXPECT_EQ(cluster::getProxyUrl(nc), "https://up");
  EXPECT_EQ(cluster::getProxyUsername(nc), "");
  EXPECT_EQ(cluster::getProxyPassword(nc), "p=w");
  nc.Node.env.clear();
  EXPECT_EQ(cluster::getProxyUrl(nc), "");

  std::vector<cluster::NodeContainer> list(2);
  list[0].Node.name = "a";
  list[1].Node.name = "b";
  // The result points into the caller's vector, so it holds only while that vector is alive and
  // not resized.
  EXPECT_EQ(cluster::findNodeContainerByName(list, "b"), &list[1]);
  EXPECT_EQ(cluster::findNodeContainerByName(list, "c"), nullptr);
}

TEST(RegistryNameTest, TextAfterTheLastDash) {
  // The cut is at the last dash, so dashes in the cluster name do no harm, but a registry name
  // with a dash would lose its head.
  EXPECT_EQ(*cluster::GetRegistryNameFromContainerName("k3d-vexa-node-registry-docker.io"),
            "docker.io");
  EXPECT_EQ(*cluster::GetRegistryNameFromContainerName("-x"), "x");
  // A name without a dash and a name that ends in one fail with different texts.
  EXPECT_EQ(cluster::GetRegistryNameFromContainerName("registry").error().message(),
            "container name \"registry\" doesn't match expected format");
  EXPECT_EQ(cluster::GetRegistryNameFromContainerName("k3d-vexa-node-registry-").error().message(),
            "registry name was empty");

  auto sink = std::make_shared<RecordingSink>();
  logging::Logger log(sink);
  std::vector<cluster::NodeContainer> proxies(3);
  proxies[0].Node.name = "nodash";
  proxies[1].Node.name = "k3d-c-registry-gcr.io";
  proxies[2].Node.name = "k3d-c-registry-docker.io";
  // A proxy whose name cannot be read is logged and skipped, and the search goes on to the match
  // behind it.
  EXPECT_EQ(cluster::findRegistry("docker.io", proxies, log), &proxies[2]);
  EXPECT_EQ(cluster::findRegistry("quay.io", proxies, log), nullptr);
  auto errs = sink->WithMessage("failed to get container name");
  // Both searches pass over nodash, at index 0, so it is logged twice: once on the way to
  // docker.io and once before quay.io is given up.
  ASSERT_EQ(errs.size(), 2u);
  EXPECT_EQ(RecordingSink::Get(errs[0], "nodeName"), "nodash");
}

TEST(RegistryCacheListTest, FoldersOnlySortedWithFileSizes) {
  TempDir dir;
  auto sink = std::make_shared<RecordingSink>();
  logging::Logger log(sink);
  // TempDir makes only the outer folder; registry itself is still absent for the first checks.
  auto base = (dir.path() / "registry").string();

  // No folder yet: nothing listed, nothing to purge.
  auto none = cluster::GetRegistryProxyInfo(base, log);
  ASSERT_TRUE(none.has_value()) << none.error().message();
  EXPECT_TRUE(none->empty());
  // The purge returns an error object, so false means success: an absent cache folder is no
  // failure.
  EXPECT_FALSE(cluster::PurgeRegistryCache({base, "no-such-cluster"}, log));
  EXPECT_EQ(sink->WithMessage("no registries found").size(), 1u);

  std::filesystem::create_directories(dir.path() / "registry" / "gcr.io" / "docker" / "deep");
  std::filesystem::create_directories(dir.path() / "registry" / "docker.io");
  std::ofstream(dir.path() / "registry" / "plain-file") << "not a cache";
  // The two files lie at different depths below gcr.io, 100 bytes here and 23 further down, so
  // only a recursive sum gives 123.
  std::ofstream(dir.path() / "registry" / "gcr.io" / "a") << std::string(100, 'a');
  std::ofstream(dir.path() / "registry" / "gcr.io" / "docker" / "deep" / "b")
      << std::string(23, 'b');
  std::filesystem::create_directory_symlink(dir.path() / "registry" / "gcr.io",
                                            dir.path() / "registry" / "link");

  auto names = cluster::GetRegistryListFromDiskFromPath(base, log);
  ASSERT_TRUE(names.has_value()) << names.error().message();
  // The plain file and the link to a folder are left out. gcr.io was made first, so the order
  // comes from sorting.
  EXPECT_EQ(*names, (std::vector<std::string>{"docker.io", "gcr.io"}));
  auto walked = sink->WithMessage("registry walkdir");
  ASSERT_FALSE(walked.empty());
  EXPECT_EQ(RecordingSink::Get(walked[0], "baseDir"), base);
  EXPECT_EQ(walked[0].verbosity, 1);

  auto info = cluster::GetRegistryProxyInfo(base, log);
  ASSERT_TRUE(info.has_value()) << info.error().message();
  ASSERT_EQ(info->size(), 2u);
  // An empty cache folder is still listed, with size 0.
  EXPECT_EQ((*info)[0], (cluster::RegistryProxyInfo{"docker.io", base + "/docker.io", 0}));
  EXPECT_EQ((*info)[1], (cluster::RegistryProxyInfo{"gcr.io", base + "/gcr.io", 123}));
}

}  // namespace
