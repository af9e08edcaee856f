#include "cluster/outdated.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "core/json.hpp"
#include "core/semver.hpp"
#include "core/strings.hpp"
#include "kube/client.hpp"
#include "platform/build_values.hpp"

namespace cluster {

namespace {

// The whole text must be a number from 0 to 65535. from_chars stops at the first foreign
// character, so the end pointer is checked to refuse "80x"; it accepts a minus sign, hence the
// test for negative values, and reports overflow through ec.
std::optional<int> portNumber(std::string_view s) {
  int v = 0;
  if (s.empty()) return std::nullopt;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || v < 0 || v > 65535) return std::nullopt;
  return v;
}

// "a" or "a-b" as the list of numbers it covers.
core::Result<std::vector<int>> portRange(std::string_view s) {
  // Without a dash, substr takes the whole text and hi equals lo, so "80" gives one number.
  // "8080-8082" gives 8080, 8081 and 8082, while "90-80" and "80-" fail. Both ends are at most
  // 65535, which bounds the list.
  auto dash = s.find('-');
  auto lo = portNumber(s.substr(0, dash));
  auto hi = dash == std::string_view::npos ? lo : portNumber(s.substr(dash + 1));
  if (!lo || !hi || *hi < *lo) return core::Fail(core::Errorf("invalid port \"{}\"", s));
  std::vector<int> out;
  for (int p = *lo; p <= *hi; ++p) out.push_back(p);
  return out;
}

bool contains(const std::vector<std::uint16_t>& v, int port) {
  return std::find(v.begin(), v.end(), static_cast<std::uint16_t>(port)) != v.end();
}

// The value after prefix in the first entry starting with it.
std::string envValue(const NodeContainer& nc, std::string_view prefix) {
  // A variable that is absent gives the same empty text as one set to nothing. The prefix has to
  // include the "=", or a longer variable name could match.
  for (const auto& e : nc.Node.env) {
    if (core::StartsWith(e, prefix)) return e.substr(prefix.size());
  }
  return {};
}

}  // namespace

// Keys are built from the container port: a mapping for "80-81" over tcp is filed under both
// "80/tcp" and "81/tcp". Several mappings of one container port collect under the same key.
PortMap NodePortMap(const k3d::Node& node) {
  PortMap m;
  for (const auto& p : node.ports) {
    auto ports = portRange(p.containerPort);
    if (!ports) continue;  // the library refuses such a mapping before it gets here
    for (int n : *ports) m[fmt::format("{}/{}", n, p.protocol)].push_back(p);
  }
  return m;
}

// Only an older running version counts: 1.2.0 against 1.3.0 gives true, while an equal or newer
// one gives false. Text that does not parse is an error, not a difference.
core::Result<bool> isOutdatedVersion(std::string_view running, std::string_view configured) {
  auto r = core::SemVer::Parse(running);
  if (!r) return core::Fail(core::Errorf("{} is not a valid semver", running));
  auto c = core::SemVer::Parse(configured);
  if (!c) return core::Fail(core::Errorf("{} is not a valid semver", configured));
  return core::Compare(*r, *c) < 0;
}

// Empty text stands for "no operator to compare": no cluster, no such deployment, or a deployment
// without containers. The cluster is looked up first, so no Kubernetes client is made when there
// is none. Other failures are returned, and with several containers the first one's image is
// taken.
core::Result<std::string> runningOperatorImage() {
  auto exists = Exists(std::string(kNodeClusterName));
  if (!exists) return core::Fail(exists.error());
  if (!*exists) return std::string();
  auto client = kube::NewKubernetesClient();
  if (!client) return core::Fail(client.error());
  auto dep = client->GetDeployment(kOperatorNamespace, kOperatorDeployment);
  if (!dep) {
    if (kube::IsNotFound(dep.error())) return std::string();
    return core::Fail(dep.error());
  }
  const auto* containers = kube::Nested(*dep, {"spec", "template", "spec", "containers"});
  if (!containers || !containers->is_array() || containers->empty()) return std::string();
  return kube::NestedString((*containers)[0], {"image"});
}

// With no operator running there is nothing to replace, so the answer is false. An operator image
// whose version is not a semver makes the call fail.
core::Result<bool> isCurrentOperatorOutdated(std::string_view programVersion) {
  auto image = runningOperatorImage();
  if (!image) return core::Fail(image.error());
  if (image->empty()) return false;
  auto spec = docker::ParseSpec(*image);
  if (!spec) return core::Fail(spec.error());
  return isOutdatedVersion(spec->Version, programVersion);
}

core::Result<bool> isCurrentOperatorOutdated() {
  return isCurrentOperatorOutdated(platform::Version());
}

// Returns the container ports of the UDP entries with ranges spread out:
// "30000-30002:30000-30002/udp" gives 30000, 30001 and 30002. Entries of other protocols are
// checked just as strictly before they are dropped, so one malformed TCP entry fails the whole
// call.
core::Result<std::vector<std::uint16_t>> parseExposedUdpPorts(const k3d::SimpleConfig& simple) {
  std::vector<std::uint16_t> out;
  for (const auto& entry : simple.ports) {
    // Quotes the full entry, because text is cut down step by step below.
    auto invalid = [&] {
      return core::Fail(core::Errorf("invalid port mapping \"{}\"", entry.value));
    };
    std::string_view text = entry.value;
    std::string_view proto = "tcp";
    // Without a slash the protocol stays tcp. "80/" leaves it empty and is refused.
    if (auto slash = text.rfind('/'); slash != std::string_view::npos) {
      proto = text.substr(slash + 1);
      text = text.substr(0, slash);
    }
    if (proto.empty()) return invalid();
    // A bracketed IPv6 address may hold colons of its own.
    if (!text.empty() && text.front() == '[') {
      // The address is cut off together with the colon after it, so "[::1]:8080:80" goes on as
      // "8080:80". The bracket must be closed and followed by a colon.
      auto close = text.find(']');
      if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
        return invalid();
      }
      text = text.substr(close + 2);
    }
    std::vector<std::string_view> parts;
    // Splits at each colon and keeps empty parts. At least one part always results, so
    // parts.back() below is valid.
    for (std::size_t start = 0;;) {
      auto colon = text.find(':', start);
      parts.push_back(text.substr(start, colon == std::string_view::npos ? colon : colon - start));
      if (colon == std::string_view::npos) break;
      start = colon + 1;
    }
    if (parts.size() > 3) {
      return invalid();
    }
    auto container = portRange(parts.back());
    if (!container) {
      return invalid();
    }
    if (parts.size() >= 2 && !parts[parts.size() - 2].empty()) {
      auto host = portRange(parts[parts.size() - 2]);
      if (!host || (host->size() != 1 && host->size() != container->size())) {
        return invalid();
      }
    }
    if (core::ToLower(std::string(proto)) != "udp") continue;
    for (int p : *container) out.push_back(static_cast<std::uint16_t>(p));
  }
  return out;
}

// False means that the port is not among the desired ones; a protocol or number outside the
// accepted ones is an error instead.
core::Result<bool> findPort(const docker::Port& port, const PortMap& desired) {
  if ((port.type != "tcp" && port.type != "udp" && port.type != "sctp") || port.publicPort < 0 ||
      port.publicPort > 65535) {
    return core::Fail(core::Errorf("failed to parse docker port {}/{} into nat port: invalid port",
                                   port.publicPort, port.type));
  }
  return desired.contains(fmt::format("{}/{}", port.publicPort, port.type));
}

// Keeps the comparison to UDP ports that the start file did not list itself. Keys of another
// protocol, or without a readable number, are skipped as well.
bool ignoreNatPort(std::string_view desiredKey, const std::vector<std::uint16_t>& ignored) {
  auto slash = desiredKey.find('/');
  if (slash == std::string_view::npos || desiredKey.substr(slash + 1) != "udp") return true;
  auto n = portNumber(desiredKey.substr(0, slash));
  return !n || contains(ignored, *n);
}

// The counterpart of ignoreNatPort for ports reported by the engine. It runs before findPort, so
// TCP ports never reach that function's checks.
bool ignoreDockerPort(const docker::Port& port, const std::vector<std::uint16_t>& ignored) {
  return port.type != "udp" || contains(ignored, port.publicPort);
}

core::Result<bool> isCurrentNodeOutdated(const std::string& clusterName,
                                         const docker::Spec& desired, const CombinedOptions& opts,
                                         const logging::Logger& log) {
  auto desiredServers = k3d::NodeFilterByRoles(opts.Cluster.cluster.nodes, {k3d::Role::Server});
  if (desiredServers.size() != 1) {
    return core::Fail(core::Errorf("unexpected cluster node count {}", desiredServers.size()));
  }
  const k3d::Node& want = desiredServers.front();

  auto cli = docker::Client::FromEnv();
  if (!cli) return core::Fail(core::Error::Wrap("docker client", cli.error()));
  auto found = ServerNodeContainerFromClusterName(core::Context::Background(), clusterName, **cli);
  if (!found) {
    return core::Fail(core::Error::Wrap(
        fmt::format("could not find cluster with name {}", clusterName), found.error()));
  }
  if (!*found) {
    return core::Fail(
        core::Errorf("no container carries the server node name of cluster {}", clusterName));
  }
  const docker::ContainerSummary& running = **found;
  auto info = (*cli)->ContainerInspect(core::Context::Background(), running.id);
  if (!info) return core::Fail(core::Error::Wrap("container inspect", info.error()));
  auto runningSpec = docker::ParseSpec(running.image);
  if (!runningSpec) {
    return core::Fail(
        core::Error::Wrap("could not parse running container image spec", runningSpec.error()));
  }

  bool outdated = false;
  if (runningSpec->Url != desired.Url) {
    log.Info("existing host container url doesn't match the current url", "runningUrl",
             runningSpec->Url, "desiredUrl", desired.Url);
    outdated = true;
  } else {
    auto older = isOutdatedVersion(runningSpec->Version, desired.Version);
    if (!older) {
      return core::Fail(core::Error::Wrap("failed to compare host image versions", older.error()));
    }
    if (*older) {
      log.Info("existing host container version doesn't match the current version",
               "runningVersion", runningSpec->Version, "desiredVersion", desired.Version);
      outdated = true;
    }
  }

  auto ignored = parseExposedUdpPorts(opts.Original);
  if (!ignored)
    return core::Fail(core::Error::Wrap("failed to parse original ports", ignored.error()));
  const PortMap desiredPorts = NodePortMap(want);

  if (!outdated) {
    for (const auto& p : running.ports) {
      if (ignoreDockerPort(p, *ignored)) continue;
      auto has = findPort(p, desiredPorts);
      if (!has) return core::Fail(has.error());
      if (!*has) {
        log.Info("unexpected port in existing container", "port",
                 logging::Value{{"IP", p.ip},
                                {"PrivatePort", p.privatePort},
                                {"PublicPort", p.publicPort},
                                {"Type", p.type}});
        outdated = true;
        break;
      }
    }
  }
  if (!outdated) {
    for (const auto& [key, mappings] : desiredPorts) {
      if (ignoreNatPort(key, *ignored)) continue;
      int number = portNumber(key.substr(0, key.find('/'))).value_or(-1);
      bool published = std::any_of(running.ports.begin(), running.ports.end(),
                                   [&](const docker::Port& p) { return p.publicPort == number; });
      if (!published) {
        log.Info("missing configured port in existing container", "port", key);
        outdated = true;
        break;
      }
    }
  }
  if (!outdated) {
    std::vector<std::string> expected{
        fmt::format("{}:{}", k3d::ImageVolumeName(clusterName), k3d::kImageVolumeMount)};
    expected.insert(expected.end(), want.volumes.begin(), want.volumes.end());
    std::vector<std::string> actual;
    if (const auto* binds = core::JsonAt(info->raw, {"HostConfig", "Binds"});
        binds && binds->is_array()) {
      for (const auto& b : *binds) {
        if (b.is_string()) actual.push_back(b.get<std::string>());
      }
    }
    std::sort(expected.begin(), expected.end());
    std::sort(actual.begin(), actual.end());
    log.V(1).Info("comparing volumes", "expected", expected, "actual", actual);
    if (expected != actual) {
      log.Info("node volume and host volume don't match");
      outdated = true;
    }
  }
  return outdated;
}

core::Result<bool> isCurrentNodeOutdated(const docker::Spec& desired, const CombinedOptions& opts,
                                         const logging::Logger& log) {
  return isCurrentNodeOutdated(std::string(kNodeClusterName), desired, opts, log);
}

// The pointer refers into the given vector and is valid only as long as that vector lives
// unchanged; nullptr means no such name.
const NodeContainer* findNodeContainerByName(const std::vector<NodeContainer>& proxies,
                                             std::string_view name) {
  for (const auto& p : proxies) {
    if (p.Node.name == name) return &p;
  }
  return nullptr;
}

// This and the two functions below read back the settings the proxy was started with from its node
// record; a setting that was never passed reads as empty.
std::string getProxyUrl(const NodeContainer& nc) {
  return envValue(nc, "REGISTRY_PROXY_REMOTEURL=");
}
std::string getProxyUsername(const NodeContainer& nc) {
  return envValue(nc, "REGISTRY_PROXY_USERNAME=");
}
std::string getProxyPassword(const NodeContainer& nc) {
  return envValue(nc, "REGISTRY_PROXY_PASSWORD=");
}

// Goes through the wanted proxies and returns at the first difference. Each one's presence, image
// name and volumes are compared before the image cache is asked for an id.
core::Result<bool> isImageProxyOutdated(const std::string& clusterName, const CombinedOptions& opts,
                                        docker::ImageCache& cache, const logging::Logger& log) {
  auto proxies = ProxyContainersFromClusterName(clusterName);
  if (!proxies) {
    return core::Fail(core::Error::Wrap(
        fmt::format("could not find cluster with name {}", clusterName), proxies.error()));
  }
  // Equal counts are needed because the loop below looks only for wanted proxies and would miss an
  // extra one. With proxies turned off the wanted list is empty, so a leftover proxy makes the
  // answer true.
  if (proxies->size() != opts.Registries.size()) {
    log.Info("number of running registry proxies doesn't match the number of expected proxies",
             "actualCount", proxies->size(), "desiredCount", opts.Registries.size());
    return true;
  }
  for (const auto& want : opts.Registries) {
    // Despite the variable's name this is the proxy's container name, such as
    // "k3d-vexa-node-registry-docker.io", and the log lines show it under "host".
    const std::string& host = want.name;
    const NodeContainer* nc = findNodeContainerByName(*proxies, host);
    if (!nc) {
      log.Info("could not find proxy", "host", host);
      return true;
    }
    if (!nc->Node.running) {
      log.Info("proxy is not running", "host", host);
      return true;
    }
    if (!nc->Container) {
      // Listed by the library but gone by the time it was looked for: nothing to compare.
      log.Info("proxy container is missing", "host", host);
      return true;
    }
    const auto& c = *nc->Container;
    if (c.image != want.image) {
      log.Info("proxy image is not the current desired image", "host", host, "actualImage", c.image,
               "desiredImage", want.image);
      return true;
    }
    // With equal counts, finding each wanted volume is enough, and the order does not matter.
    if (nc->Node.volumes.size() != want.volumes.size()) {
      log.Info("proxy volume count doesn't match the desired volume count", "host", host,
               "actualCount", nc->Node.volumes.size(), "desiredCount", want.volumes.size());
      return true;
    }
    for (const auto& v : want.volumes) {
      if (std::find(nc->Node.volumes.begin(), nc->Node.volumes.end(), v) ==
          nc->Node.volumes.end()) {
        log.Info("proxy volume mount was not found", "host", host, "volume", v);
        return true;
      }
    }
    // A tag such as "registry:2" can move to a newer image while its name stays the same, so the
    // ids are compared too. If the id cannot be found out, the call fails and does not report the
    // proxy as outdated.
    auto id = cache.GetLatestImageId(want.image, log);
    if (!id) return core::Fail(core::Error::Wrap("failed to get image id for proxy", id.error()));
    if (c.imageId != *id) {
      log.Info("proxy image id is not the current desired image id", "host", host, "image",
               want.image, "actualImageId", c.imageId, "desiredImageId", *id);
      return true;
    }
    if (auto url = getProxyUrl(*nc); url != want.remoteUrl) {
      log.Info("proxy url is not the desired url", "host", host, "actualUrl", url, "desiredUrl",
               want.remoteUrl);
      return true;
    }
    // For the user name and the password the log tells only that they differ, without the values.
    // A proxy started without credentials reads as empty and so matches a registry that has none.
    if (getProxyUsername(*nc) != want.username) {
      log.Info("proxy username does not match", "host", host);
      return true;
    }
    if (getProxyPassword(*nc) != want.password) {
      log.Info("proxy password does not match", "host", host);
      return true;
    }
  }
  return false;
}

// Checks the node's own cluster; the answer depends on opts and the engine's state, not on the
// start options.
core::Result<bool> isImageProxyOutdated(const config::StartOptions& /*startOpts*/,
                                        const CombinedOptions& opts, docker::ImageCache& cache,
                                        const logging::Logger& log) {
  return isImageProxyOutdated(std::string(kNodeClusterName), opts, cache, log);
}

}  // namespace cluster
