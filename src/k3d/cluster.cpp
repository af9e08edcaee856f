// Running, finding, starting, stopping and deleting clusters and registry proxies.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "core/bounded_read.hpp"
#include "core/json.hpp"
#include "core/strings.hpp"
#include "core/thread.hpp"
#include "docker/tar.hpp"
#include "k3d/k3d.hpp"

namespace k3d {

namespace {

using Clock = std::chrono::system_clock;

// The label filter that NodeList and ClusterGetRoles list containers by. Containers made here
// carry this label, so others on the same engine stay out of every lookup.
docker::Filters appFilter() { return {{"label", {std::string(kLabelApp) + "=" + kLabelAppValue}}}; }

// The present time as seconds with nine decimals, the form in which a container's log takes its
// start point. The padding matters: 12005000000 ns gives "12.005000000", while an unpadded
// "12.5000000" would mean half a second past 12.
std::string nowSince() {
  auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
  return fmt::format("{}.{:09d}", ns / 1000000000, ns % 1000000000);
}

// Not a failure but a signal: waitForLog's sink returns it to break off the log stream, and the
// same function turns it back into success.
const core::Error kFound = core::Error::New("found");

// Follows the container's log from `since` until a line holding `text` (compared in lower
// case) appears, the container stops, or the bound passes.
core::Error waitForLog(const core::Context& ctx, docker::Client& cli, const std::string& node,
                       const std::string& text, const std::string& since,
                       std::chrono::milliseconds bound) {
  // The derived context carries the bound while ctx stays separate, so that afterwards a cancelled
  // caller can be told from a wait that took too long.
  auto wctx = core::Context::WithTimeout(ctx, bound);
  std::string tail;
  // One sink serves both output streams, so they share tail. Only the log is lowered here, so text
  // must already be in lower case to match.
  auto sink = [&](std::string_view chunk) -> core::Error {
    tail += core::ToLower(chunk);
    if (tail.find(text) != std::string::npos) return kFound;
    // Complete lines have been searched and can go. The unfinished last line stays, because the
    // text may be split over two chunks: "rea" followed by "dy" still matches "ready".
    if (auto nl = tail.rfind('\n'); nl != std::string::npos) tail.erase(0, nl + 1);
    // Bounds the memory for a very long line without a line end. Keeping the last text.size()
    // bytes is enough for a match that began in this chunk and ends in the next.
    if (tail.size() > 64 * 1024) tail.erase(0, tail.size() - text.size());
    return {};
  };
  docker::LogsOptions o;
  o.follow = true;
  o.since = since;
  auto err = cli.ContainerLogs(wctx, node, o, sink, sink);
  // The order of these checks decides the result: a match wins even if the bound has just passed,
  // then the caller's own cancellation, then the bound. A stream that ended without an error means
  // that the container stopped.
  if (core::is(err, kFound)) return {};
  if (ctx.Err()) return ctx.Err();
  if (wctx.Err()) {
    return core::Errorf("node {} did not log \"{}\" within {}", node, text,
                        core::Duration(bound).String());
  }
  if (err) return core::Error::Wrap(fmt::format("wait for node {}", node), err);
  return core::Errorf("node {} stopped before it logged \"{}\"", node, text);
}

// A zero or negative timeout stands for "not set" and gives the default bound, so a wait for a
// server has a limit either way.
std::chrono::milliseconds boundOr(std::chrono::milliseconds t) {
  return t.count() > 0 ? t : std::chrono::milliseconds(kDefaultWaitBound);
}

// Picks the container's own name from the engine's list, where names start with "/" and a link
// from another container adds a second part. From {"/web/db", "/db"} it returns "db". If no name
// is free of inner slashes, the first is returned unchanged; an empty list gives an empty name.
std::string nodeNameOf(const std::vector<std::string>& names) {
  for (const auto& n : names) {
    std::string s = core::StartsWith(n, "/") ? n.substr(1) : n;
    if (s.find('/') == std::string::npos) return s;
  }
  return names.empty() ? std::string() : names[0];
}

// Builds a node in two steps: name, state, labels and published ports from the list entry, then
// environment, volumes, arguments and address from an inspect. Any inspect error other than "not
// found" fails the node, and with it the whole listing that asked for it.
core::Result<Node> nodeFromContainer(const core::Context& ctx, docker::Client& cli,
                                     const docker::ContainerSummary& s) {
  Node n;
  n.name = nodeNameOf(s.names);
  n.containerId = s.id;
  n.image = s.image;
  n.state = s.state;
  n.running = s.state == "running";
  n.runtimeLabels = s.labels;
  auto role = s.labels.find(kLabelRole);
  n.role = role == s.labels.end() ? Role::Unknown : RoleFromName(role->second);
  for (const auto& p : s.ports) {
    // Public port 0 marks a port that the image exposes but that is not published on the host, so
    // there is no mapping to report.
    if (p.publicPort == 0) continue;
    n.ports.push_back(
        PortMapping{p.ip, std::to_string(p.publicPort), std::to_string(p.privatePort), p.type});
  }
  auto info = cli.ContainerInspect(ctx, s.id);
  if (!info) {
    // Removed between the list and the inspect: described from the list alone.
    if (docker::IsNotFound(info.error())) return n;
    return core::Fail(info.error());
  }
  n.env = info->env;
  if (const auto* binds = core::JsonAt(info->raw, {"HostConfig", "Binds"});
      binds && binds->is_array()) {
    for (const auto& b : *binds) {
      if (!b.is_string())
        return core::Fail(core::Errorf("container {}: HostConfig.Binds: want string, got {}", s.id,
                                       core::JsonKind(b)));
      n.volumes.push_back(b.get<std::string>());
    }
  }
  // Drops the leading "server" word of the command, so that args has the same form as the one
  // ClusterRun stores in its nodes after building the command.
  if (n.role == Role::Server && !info->cmd.empty()) {
    n.args.assign(info->cmd.begin() + 1, info->cmd.end());
  }
  // A container can be in several networks; the address wanted is the one in the cluster's
  // network, which the label names. Without the label or a matching network, ip stays empty.
  auto net = s.labels.find(kLabelNetwork);
  if (net != s.labels.end()) {
    auto ip = info->networkIps.find(net->second);
    if (ip != info->networkIps.end()) n.ip = ip->second;
  }
  return n;
}

// The reverse of clusterLabels. Filled members are kept, so with several calls the first source of
// a value wins and callers must pass the most reliable labels first. networkExternal can only be
// switched on here.
void fillClusterFromLabels(Cluster& c, const std::map<std::string, std::string>& labels) {
  auto get = [&](const char* k) {
    auto it = labels.find(k);
    return it == labels.end() ? std::string() : it->second;
  };
  if (c.network.empty()) c.network = get(kLabelNetwork);
  if (c.imageVolume.empty()) c.imageVolume = get(kLabelImageVolume);
  if (c.token.empty()) c.token = get(kLabelToken);
  if (get(kLabelNetworkExternal) == "true") c.networkExternal = true;
  // The three API values are taken together, keyed on the port, so that an address from one
  // container is not mixed with a port from another.
  if (c.kubeApi.hostPort.empty()) {
    c.kubeApi.host = get(kLabelApiHost);
    c.kubeApi.hostIp = get(kLabelApiHostIp);
    c.kubeApi.hostPort = get(kLabelApiPort);
  }
}

// The start order: registries come up before the servers that pull through them. ClusterStop sorts
// by the same numbers in reverse. Callers use a stable sort, so nodes of equal role keep their
// given order.
int roleOrder(Role r) {
  switch (r) {
    case Role::Registry:
      return 0;
    case Role::Server:
      return 1;
    case Role::Agent:
      return 2;
    default:
      return 3;
  }
}

// Binds to port 0, which makes the kernel choose a free port, and reads the choice back with
// getsockname. The socket is closed before returning, so the port is not reserved for the caller.
core::Result<std::string> freeLoopbackPort(const std::string& ip) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return core::Fail(core::Errorf("socket: {}", std::strerror(errno)));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  if (::inet_pton(AF_INET, ip.c_str(), &a.sin_addr) != 1)
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) < 0) {
    ::close(fd);
    return core::Fail(core::Errorf("find a free port on {}: {}", ip, std::strerror(errno)));
  }
  ::close(fd);
  return std::to_string(ntohs(a.sin_port));
}

// The cluster's description as labels on its nodes, from which later calls rebuild it; no other
// record is kept here. Labels are fixed when a container is created, so the API port, imageVolume
// and networkExternal must be settled before this is called.
std::map<std::string, std::string> clusterLabels(const Cluster& c) {
  std::map<std::string, std::string> l{
      {kLabelApp, kLabelAppValue},
      {kLabelCluster, c.name},
      {kLabelVersion, kLibraryVersion},
      {kLabelNetwork, c.network},
      {kLabelClusterUrl, fmt::format("https://{}:6443", ServerNodeName(c.name, 0))},
      {kLabelToken, c.token},
      {kLabelApiHost, c.kubeApi.host},
      {kLabelApiHostIp, c.kubeApi.hostIp},
      {kLabelApiPort, c.kubeApi.hostPort},
  };
  if (!c.imageVolume.empty()) l[kLabelImageVolume] = c.imageVolume;
  if (c.networkExternal) l[kLabelNetworkExternal] = "true";
  return l;
}

// Makes the network unless one of that name exists; one made by another party is external.
core::Result<bool> ensureNetwork(const core::Context& ctx, docker::Client& cli,
                                 const std::string& network, const std::string& cluster) {
  auto n = cli.NetworkInspect(ctx, network);
  // True means external. A network without the cluster label, or labelled for a different cluster,
  // is used but not owned, and ClusterDelete leaves it in place. One labelled for this same
  // cluster, such as from an earlier RegistryRun, still counts as its own.
  if (n) {
    auto it = n->labels.find(kLabelCluster);
    return !(it != n->labels.end() && it->second == cluster);
  }
  if (!docker::IsNotFound(n.error())) return core::Fail(n.error());
  Log()->Log(Level::Info, fmt::format("Creating network '{}'", network));
  auto id =
      cli.NetworkCreate(ctx, network, {{kLabelApp, kLabelAppValue}, {kLabelCluster, cluster}});
  if (!id)
    return core::Fail(core::Error::Wrap(fmt::format("create network {}", network), id.error()));
  return false;
}

}  // namespace

// Tests each port by binding a socket to it and closing it at once, and returns the first failure.
// Mappings without a host port are skipped, since there is no fixed port to test. An empty address
// means all IPv4 interfaces, and protocols other than "udp" are tested as TCP.
core::Error CheckHostPorts(const std::vector<PortMapping>& ports) {
  for (const auto& p : ports) {
    if (p.hostPort.empty()) continue;
    std::string ip = p.hostIp.empty() ? "0.0.0.0" : p.hostIp;
    bool v6 = ip.find(':') != std::string::npos;
    int type = p.protocol == "udp" ? SOCK_DGRAM : SOCK_STREAM;
    int fd = ::socket(v6 ? AF_INET6 : AF_INET, type, 0);
    if (fd < 0) return core::Errorf("socket: {}", std::strerror(errno));
    int one = 1;
    // Lets the bind succeed while old connections of the port are still in TIME_WAIT; without it,
    // a port whose listener has just gone could be reported as in use. A port with a live listener
    // still fails.
    if (type == SOCK_STREAM) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    int port = std::atoi(p.hostPort.c_str());
    int rc;
    if (v6) {
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      a.sin6_port = htons(static_cast<uint16_t>(port));
      if (::inet_pton(AF_INET6, ip.c_str(), &a.sin6_addr) != 1) {
        ::close(fd);
        return core::Errorf("invalid host address \"{}\" for port {}/{}", ip, port, p.protocol);
      }
      rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    } else {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<uint16_t>(port));
      if (::inet_pton(AF_INET, ip.c_str(), &a.sin_addr) != 1) {
        ::close(fd);
        return core::Errorf("invalid host address \"{}\" for port {}/{}", ip, port, p.protocol);
      }
      rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    // Saved before close, which may overwrite errno.
    int err = errno;
    ::close(fd);
    if (rc < 0) {
      if (err == EADDRINUSE || err == EACCES) {
        return core::Errorf("port {}/{} is already in use on {}", port, p.protocol, ip);
      }
      return core::Errorf("check port {}/{} on {}: {}", port, p.protocol, ip, std::strerror(err));
    }
  }
  return {};
}

std::vector<Node> NodeFilterByRoles(const std::vector<Node>& nodes,
                                    const std::vector<Role>& roles) {
  std::vector<Node> out;
  for (const auto& n : nodes) {
    if (std::find(roles.begin(), roles.end(), n.role) != roles.end()) out.push_back(n);
  }
  return out;
}

// Costs one inspect per container on top of the list call. A container removed in between is still
// returned, with less detail; another error discards the whole list.
core::Result<std::vector<Node>> NodeList(const core::Context& ctx, docker::Client& cli) {
  auto list = cli.ContainerList(ctx, true, appFilter());
  if (!list) return core::Fail(core::Error::Wrap("list nodes", list.error()));
  std::vector<Node> out;
  for (const auto& s : *list) {
    auto n = nodeFromContainer(ctx, cli, s);
    if (!n) return core::Fail(core::Error::Wrap("list nodes", n.error()));
    out.push_back(std::move(*n));
  }
  return out;
}

// Searches the full node list, so name must be the plain form that nodeNameOf gives, without the
// leading slash.
core::Result<Node> NodeGet(const core::Context& ctx, docker::Client& cli, const std::string& name) {
  auto nodes = NodeList(ctx, cli);
  if (!nodes) return core::Fail(nodes.error());
  for (auto& n : *nodes) {
    if (n.name == name) return n;
  }
  return core::Fail(core::Errorf("node {} not found", name));
}

// Groups the nodes by their cluster label, in the order in which the clusters first appear. Nodes
// without that label are left out. Stopped or not, a cluster exists here as long as one labelled
// container does, even if that is just a registry.
core::Result<std::vector<Cluster>> ClusterList(const core::Context& ctx, docker::Client& cli) {
  auto nodes = NodeList(ctx, cli);
  if (!nodes) return core::Fail(nodes.error());
  std::vector<Cluster> out;
  for (auto& n : *nodes) {
    auto it = n.runtimeLabels.find(kLabelCluster);
    if (it == n.runtimeLabels.end()) continue;
    auto c = std::find_if(out.begin(), out.end(),
                          [&](const Cluster& x) { return x.name == it->second; });
    if (c == out.end()) {
      out.push_back(Cluster{});
      // push_back may move the vector's storage, so the iterator has to be taken anew.
      c = out.end() - 1;
      c->name = it->second;
    }
    if (n.role == Role::Server) fillClusterFromLabels(*c, n.runtimeLabels);
    // The move comes last because `it` points into this node's labels, which are read up to here.
    c->nodes.push_back(std::move(n));
  }
  for (auto& c : out) {
    std::stable_sort(c.nodes.begin(), c.nodes.end(), [](const Node& a, const Node& b) {
      return roleOrder(a.role) < roleOrder(b.role);
    });
    // No server supplied the network, as when only registry proxies have been started. After the
    // sort the first node is then a registry, whose labels RegistryRun gave the network name.
    if (c.network.empty() && !c.nodes.empty()) fillClusterFromLabels(c, c.nodes[0].runtimeLabels);
  }
  return out;
}

core::Result<Cluster> ClusterGet(const core::Context& ctx, docker::Client& cli,
                                 const std::string& name) {
  auto all = ClusterList(ctx, cli);
  if (!all) return core::Fail(all.error());
  for (auto& c : *all) {
    if (c.name == name) return c;
  }
  return core::Fail(core::Errorf("cluster {} not found", name));
}

// A cheaper ClusterGet for callers that need some roles only. The engine filters by cluster, the
// cluster's values come from all the listed labels, and just the wanted nodes are inspected: with
// one server and three registries, asking for servers costs one inspect instead of four. A cluster
// that exists but has no node of these roles is returned with an empty node list.
core::Result<Cluster> ClusterGetRoles(const core::Context& ctx, docker::Client& cli,
                                      const std::string& name, const std::vector<Role>& roles) {
  docker::Filters filters = appFilter();
  filters["label"].push_back(std::string(kLabelCluster) + "=" + name);
  auto list = cli.ContainerList(ctx, true, filters);
  if (!list) return core::Fail(core::Error::Wrap("list nodes", list.error()));
  if (list->empty()) return core::Fail(core::Errorf("cluster {} not found", name));
  Cluster c;
  c.name = name;
  auto roleOf = [](const docker::ContainerSummary& s) {
    auto it = s.labels.find(kLabelRole);
    return it == s.labels.end() ? Role::Unknown : RoleFromName(it->second);
  };
  // The server's labels describe the cluster; the others only fill what it left empty.
  for (const auto& s : *list) {
    if (roleOf(s) == Role::Server) fillClusterFromLabels(c, s.labels);
  }
  for (const auto& s : *list) {
    if (roleOf(s) != Role::Server) fillClusterFromLabels(c, s.labels);
  }
  for (const auto& s : *list) {
    if (std::find(roles.begin(), roles.end(), roleOf(s)) == roles.end()) continue;
    auto n = nodeFromContainer(ctx, cli, s);
    if (!n) return core::Fail(core::Error::Wrap("list nodes", n.error()));
    c.nodes.push_back(std::move(*n));
  }
  std::stable_sort(c.nodes.begin(), c.nodes.end(), [](const Node& a, const Node& b) {
    return roleOrder(a.role) < roleOrder(b.role);
  });
  return c;
}

// The first node that carries the label decides, since ClusterRun writes the same list to each
// node. Text that is not JSON gives no aliases; an entry of the wrong type ends the reading, and
// the entries before it are kept.
std::vector<HostAlias> HostAliasesFromLabels(const Cluster& cluster) {
  std::vector<HostAlias> out;
  for (const auto& n : cluster.nodes) {
    auto it = n.runtimeLabels.find(kLabelHostAliases);
    if (it == n.runtimeLabels.end()) continue;
    auto aliases = core::ReadJson(it->second);
    if (!aliases) break;
    try {
      for (const auto& a : *aliases) {
        out.push_back(
            HostAlias{a.value("ip", ""), a.value("hostnames", std::vector<std::string>{})});
      }
    } catch (const std::exception&) {
    }
    break;
  }
  return out;
}

// Works in phases: checks, host ports, images, network and volume, then creating all containers,
// then starting them. The results (API port, container ids, final arguments and labels,
// networkExternal) are written back into cfg. An error returns at once and leaves in place what
// was made so far.
core::Error ClusterRun(const core::Context& ctx, docker::Client& cli, ClusterConfig& cfg,
                       const PullOpts& pull, const std::function<void()>& serverStarted) {
  Cluster& c = cfg.cluster;
  // Registry proxies started for this cluster carry its label already; only nodes count.
  auto existing = ClusterGet(ctx, cli, c.name);
  if (existing) {
    for (const auto& n : existing->nodes) {
      if (n.role != Role::Registry) return core::Errorf("cluster {} already exists", c.name);
    }
  }
  for (const auto& n : c.nodes) {
    if (n.role != Role::Server)
      return core::Errorf("node {}: only server nodes are supported", n.name);
  }
  // Host ports first: a port in use should fail before anything is made.
  if (c.kubeApi.hostPort.empty()) {
    // The chosen port is stored in the cluster, because the port check, the port binding and the
    // labels below all read it from there.
    auto p = freeLoopbackPort(c.kubeApi.hostIp);
    if (!p) return p.error();
    c.kubeApi.hostPort = *p;
  }
  std::vector<PortMapping> published{
      PortMapping{c.kubeApi.hostIp, c.kubeApi.hostPort, "6443", "tcp"}};
  for (const auto& n : c.nodes) published.insert(published.end(), n.ports.begin(), n.ports.end());
  if (auto e = CheckHostPorts(published)) return e;
  std::vector<std::string> images;
  for (const auto& n : c.nodes) images.push_back(n.image);
  if (auto e = EnsureImages(ctx, cli, images, pull)) return e;
  auto step = [&pull](const char* name) {
    if (pull.progress) pull.progress(Progress{.step = name, .image = {}, .done = 0, .total = 0});
  };

  step("network");
  auto external = ensureNetwork(ctx, cli, c.network, c.name);
  if (!external) return external.error();
  c.networkExternal = *external;
  if (!cfg.createOpts.disableImageVolume && !c.imageVolume.empty()) {
    auto v = cli.VolumeCreate(ctx, c.imageVolume,
                              {{kLabelApp, kLabelAppValue}, {kLabelCluster, c.name}});
    if (!v) return core::Error::Wrap(fmt::format("create volume {}", c.imageVolume), v.error());
  } else {
    // An empty name is how the rest of the function knows there is no volume: no bind is added and
    // no label is written.
    c.imageVolume.clear();
  }

  std::string registriesTar;
  if (!cfg.createOpts.registriesYaml.empty()) {
    // The name in the archive is relative; the copy below unpacks it as
    // /etc/rancher/k3s/registries.yaml.
    auto t = docker::MakeTar({{"registries.yaml", cfg.createOpts.registriesYaml, 0644}});
    if (!t) return t.error();
    registriesTar = std::move(*t);
  }
  nlohmann::json aliases = nlohmann::json::array();
  for (const auto& a : cfg.createOpts.hostAliases)
    aliases.push_back({{"ip", a.ip}, {"hostnames", a.hostnames}});

  step("server");
  for (auto& n : c.nodes) {
    docker::ContainerConfig cc;
    cc.image = n.image;
    cc.hostname = n.name;
    // The server's certificate must cover the names by which clients reach the API, so the host is
    // added, and the host address too when it differs. The node's own arguments follow.
    cc.cmd = {"server", "--tls-san", c.kubeApi.host};
    if (c.kubeApi.hostIp != c.kubeApi.host)
      cc.cmd.insert(cc.cmd.end(), {"--tls-san", c.kubeApi.hostIp});
    cc.cmd.insert(cc.cmd.end(), n.args.begin(), n.args.end());
    // Stored without the "server" word, as nodeFromContainer reads it back from a running node.
    n.args.assign(cc.cmd.begin() + 1, cc.cmd.end());
    cc.env = {"K3S_TOKEN=" + c.token, std::string("K3S_KUBECONFIG_OUTPUT=") + kKubeconfigInNode};
    cc.env.insert(cc.env.end(), n.env.begin(), n.env.end());
    cc.privileged = cfg.createOpts.privileged;
    cc.tmpfs = {{"/run", ""}, {"/var/run", ""}};
    cc.binds = n.volumes;
    if (!c.imageVolume.empty()) cc.binds.push_back(c.imageVolume + ":" + kImageVolumeMount);
    cc.portBindings.push_back({"6443/tcp", c.kubeApi.hostIp, c.kubeApi.hostPort});
    for (const auto& p : n.ports) {
      cc.portBindings.push_back({p.containerPort + "/" + p.protocol, p.hostIp, p.hostPort});
    }
    cc.restartPolicy = "unless-stopped";
    cc.networkMode = c.network;
    cc.networkAliases = {n.name};
    for (const auto& a : cfg.createOpts.hostAliases) {
      for (const auto& h : a.hostnames) cc.extraHosts.push_back(h + ":" + a.ip);
    }
    cc.labels = clusterLabels(c);
    cc.labels[kLabelRole] = RoleName(n.role);
    if (!aliases.empty()) cc.labels[kLabelHostAliases] = aliases.dump();
    // Applied last, so a label set on the node replaces a standard one of the same key.
    // RegistryRun does the opposite.
    for (const auto& [k, v] : n.runtimeLabels) cc.labels[k] = v;
    n.runtimeLabels = cc.labels;

    Log()->Log(Level::Info, fmt::format("Creating node '{}'", n.name));
    auto id = cli.ContainerCreate(ctx, n.name, cc);
    if (!id) return core::Error::Wrap(fmt::format("create node {}", n.name), id.error());
    n.containerId = *id;
    // Copied between create and start, so the file is in place when the server first runs.
    if (!registriesTar.empty()) {
      if (auto e = cli.CopyToContainer(ctx, *id, "/etc/rancher/k3s", registriesTar)) {
        return core::Error::Wrap(fmt::format("copy registries configuration into node {}", n.name),
                                 e);
      }
    }
  }
  bool calledBack = false;
  for (auto& n : c.nodes) {
    Log()->Log(Level::Info, fmt::format("Starting node '{}'", n.name));
    // Taken before the start: a later time could miss a ready line logged at once, and no time at
    // all would match one from an earlier run.
    std::string since = nowSince();
    if (auto e = cli.ContainerStart(ctx, n.containerId)) {
      return core::Error::Wrap(fmt::format("start node {}", n.name), e);
    }
    n.running = true;
    // Called once, after the first server has started but before the wait for its ready line. It
    // runs on this thread, so a slow callback delays that wait.
    if (n.role == Role::Server && !calledBack) {
      calledBack = true;
      if (serverStarted) serverStarted();
    }
    if (cfg.createOpts.waitForServer && n.role == Role::Server) {
      step("api");
      if (auto e = waitForLog(ctx, cli, n.containerId, kReadyLogServer, since,
                              boundOr(cfg.createOpts.timeout))) {
        return e;
      }
    }
  }
  Log()->Log(Level::Info, fmt::format("Cluster '{}' created successfully!", c.name));
  return {};
}

core::Error ClusterStart(const core::Context& ctx, docker::Client& cli, const Cluster& cluster,
                         const StartOpts& opts) {
  // The client is a parameter because the registry threads below each bring their own. Servers are
  // waited for only on request, registries in every case and for at most a minute.
  auto startOne = [&](docker::Client& client, const Node& n) -> core::Error {
    Log()->Log(Level::Info, fmt::format("Starting node '{}'", n.name));
    std::string since = nowSince();
    if (auto e = client.ContainerStart(ctx, n.name)) {
      return core::Error::Wrap(fmt::format("start node {}", n.name), e);
    }
    if (n.role == Role::Server && opts.waitForServer) {
      return waitForLog(ctx, client, n.name, kReadyLogServer, since, boundOr(opts.timeout));
    }
    if (n.role == Role::Registry) {
      return waitForLog(ctx, client, n.name, kReadyLogRegistry, since, std::chrono::minutes(1));
    }
    return {};
  };
  // The registries start side by side, each waiting for its own ready line, while the other
  // nodes start here: one after another they took most of an existing cluster's start.
  std::vector<const Node*> registries;
  for (const auto& n : cluster.nodes) {
    if (!n.running && n.role == Role::Registry) registries.push_back(&n);
  }
  // Sized before the threads start, so each writes to its own slot without a lock and no slot
  // moves.
  std::vector<core::Error> errors(registries.size());
  core::Error first;
  {
    std::vector<core::StoppableThread> runs;
    for (std::size_t i = 0; i < registries.size(); ++i) {
      runs.emplace_back([&, i] {
        docker::Client own(cli.options());
        errors[i] = startOne(own, *registries[i]);
      });
    }
    // The threads hold pointers into cluster.nodes, so the sort works on a copy.
    std::vector<Node> nodes = cluster.nodes;
    std::stable_sort(nodes.begin(), nodes.end(), [](const Node& a, const Node& b) {
      return roleOrder(a.role) < roleOrder(b.role);
    });
    for (const auto& n : nodes) {
      if (n.running || n.role == Role::Registry) continue;
      if (auto e = startOne(cli, n)) {
        // A failed node ends this loop, but registries already being started run on. The threads
        // use errors, registries and startOne by reference, so they must be finished when the
        // block ends and the errors are read.
        first = e;
        break;
      }
    }
  }
  for (auto& e : errors) {
    // An error from the other nodes takes precedence over a registry's; among registries, the
    // first in node order is returned.
    if (e && !first) first = e;
  }
  return first;
}

// Goes on after a failure so that as many nodes as possible stop, and returns the first error. A
// container that is already gone counts as stopped. Whether a node runs is taken from the given
// cluster, not asked again.
core::Error ClusterStop(const core::Context& ctx, docker::Client& cli, const Cluster& cluster) {
  std::vector<Node> nodes = cluster.nodes;
  // Servers first, registries last: nothing pulls through a proxy that is gone.
  std::stable_sort(nodes.begin(), nodes.end(), [](const Node& a, const Node& b) {
    return roleOrder(a.role) > roleOrder(b.role);
  });
  core::Error first;
  for (const auto& n : nodes) {
    if (!n.running) continue;
    Log()->Log(Level::Info, fmt::format("Stopping node '{}'", n.name));
    if (auto e = cli.ContainerStop(ctx, n.name, {}); e && !docker::IsNotFound(e) && !first) {
      first = core::Error::Wrap(fmt::format("stop node {}", n.name), e);
    }
  }
  return first;
}

// Looks the cluster up afresh; `given` supplies the name and, if no label has it, the network.
// Each step is tried even after a failure, the first error is returned, and things already gone
// are no error.
core::Error ClusterDelete(const core::Context& ctx, docker::Client& cli, const Cluster& given,
                          const DeleteOpts& opts) {
  auto found = ClusterGet(ctx, cli, given.name);
  if (!found) return found.error();
  Cluster& c = *found;
  if (c.network.empty()) c.network = given.network.empty() ? NetworkName(c.name) : given.network;
  core::Error first;
  auto keep = [&](core::Error e, const std::string& what) {
    if (e && !first) first = core::Error::Wrap(what, e);
  };
  for (const auto& n : c.nodes) {
    if (n.role == Role::Registry && !opts.skipRegistryCheck) {
      auto info = cli.ContainerInspect(ctx, n.name);
      if (info) {
        bool elsewhere = false;
        for (const auto& [net, ip] : info->networkIps) {
          // bridge, host and none are the engine's built-in networks and say nothing about another
          // user. A registry in this cluster's network and in a second custom one is in use
          // elsewhere, so it is disconnected and kept.
          if (net != c.network && net != "bridge" && net != "host" && net != "none")
            elsewhere = true;
        }
        if (elsewhere) {
          Log()->Log(
              Level::Info,
              fmt::format("Registry '{}' is also used elsewhere: only disconnecting it", n.name));
          auto e = cli.NetworkDisconnect(ctx, c.network, n.name, true);
          if (e && !docker::IsNotFound(e)) keep(e, fmt::format("disconnect registry {}", n.name));
          continue;
        }
      }
    }
    Log()->Log(Level::Info, fmt::format("Deleting node '{}'", n.name));
    auto e = cli.ContainerRemove(ctx, n.name, {.force = true, .removeVolumes = true});
    if (e && !docker::IsNotFound(e)) keep(e, fmt::format("delete node {}", n.name));
  }
  // Comes after the nodes, because the engine refuses to remove a network that still has
  // containers attached.
  if (!c.networkExternal && !c.network.empty()) {
    auto e = cli.NetworkRemove(ctx, c.network);
    if (e && !docker::IsNotFound(e)) keep(e, fmt::format("delete network {}", c.network));
  }
  // Without a volume label the default name is tried; for a cluster made without a volume this
  // ends in "not found", which is ignored.
  std::string volume = c.imageVolume.empty() ? ImageVolumeName(c.name) : c.imageVolume;
  auto e = cli.VolumeRemove(ctx, volume, true);
  if (e && !docker::IsNotFound(e)) keep(e, fmt::format("delete volume {}", volume));
  return first;
}

// Lets the network exist before the cluster does. It gets the cluster's label, so a later
// ClusterRun on the same network treats it as its own. True means that the network belongs to
// someone else.
core::Result<bool> ClusterNetworkEnsure(const core::Context& ctx, docker::Client& cli,
                                        const std::string& cluster) {
  return ensureNetwork(ctx, cli, NetworkName(cluster), cluster);
}

// Can run before the cluster exists, as it makes the network itself if needed. It returns success
// once the registry has logged its ready line; after a failed start or wait the container remains.
core::Error RegistryRun(const core::Context& ctx, docker::Client& cli, const Registry& reg,
                        const PullOpts& pull) {
  if (reg.name.empty() || reg.cluster.empty())
    return core::Error::New("registry needs a name and a cluster");
  auto existing = cli.ContainerInspect(ctx, reg.name);
  if (existing) return core::Errorf("registry container {} already exists", reg.name);
  // "Not found" is the wanted answer here; any other error leaves it unknown whether the name is
  // free, so it ends the call.
  if (!docker::IsNotFound(existing.error())) return existing.error();
  if (auto e = EnsureImages(ctx, cli, {reg.image}, pull)) return e;
  std::string network = NetworkName(reg.cluster);
  auto ext = ensureNetwork(ctx, cli, network, reg.cluster);
  if (!ext) return ext.error();
  docker::ContainerConfig cc;
  cc.image = reg.image;
  cc.hostname = reg.name;
  // These variables make the registry image act as a pull-through proxy of the remote; empty
  // values are left out rather than passed as empty settings.
  if (!reg.remoteUrl.empty()) cc.env.push_back("REGISTRY_PROXY_REMOTEURL=" + reg.remoteUrl);
  if (!reg.username.empty()) cc.env.push_back("REGISTRY_PROXY_USERNAME=" + reg.username);
  if (!reg.password.empty()) cc.env.push_back("REGISTRY_PROXY_PASSWORD=" + reg.password);
  cc.binds = reg.volumes;
  for (const auto& p : reg.ports) {
    cc.portBindings.push_back({p.containerPort + "/" + p.protocol, p.hostIp, p.hostPort});
  }
  cc.restartPolicy = "unless-stopped";
  cc.networkMode = network;
  cc.networkAliases = {reg.name};
  // The caller's labels go in first, so the ones below win: lookups by application, role and
  // cluster depend on them.
  cc.labels = reg.labels;
  cc.labels[kLabelApp] = kLabelAppValue;
  cc.labels[kLabelRole] = RoleName(Role::Registry);
  cc.labels[kLabelCluster] = reg.cluster;
  cc.labels[kLabelNetwork] = network;
  cc.labels[kLabelRegistryHost] = reg.host;
  Log()->Log(Level::Info, fmt::format("Creating registry node '{}'", reg.name));
  auto id = cli.ContainerCreate(ctx, reg.name, cc);
  if (!id) return core::Error::Wrap(fmt::format("create registry {}", reg.name), id.error());
  std::string since = nowSince();
  if (auto e = cli.ContainerStart(ctx, *id))
    return core::Error::Wrap(fmt::format("start registry {}", reg.name), e);
  return waitForLog(ctx, cli, *id, kReadyLogRegistry, since, std::chrono::minutes(1));
}

}  // namespace k3d
