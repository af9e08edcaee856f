// The simple configuration file and its transformation into the cluster configuration.
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>

#include "core/bounded_read.hpp"
#include "core/duration.hpp"
#include "core/strings.hpp"
#include "k3d/k3d.hpp"

namespace k3d {

// Turns the text of a simple configuration file into the ClusterConfig that the rest of the
// library runs. ParseSimpleConfig expands environment variables in the raw text, parses the YAML,
// lays K3D_ overrides over the tree and reads the fields into a SimpleConfig; SimpleConfigToYaml
// goes the other way. TransformSimpleToClusterConfig then checks the values, builds the single
// server node and uses FilterNodes to decide which nodes get each volume, port, variable, argument
// or label. ValidateClusterConfig comes last, as it needs the engine. Nothing is shared between
// calls but a constant key table, and failures come back as core errors.
std::string NetworkName(const std::string& cluster) { return "k3d-" + cluster; }
std::string ServerNodeName(const std::string& cluster, int index) {
  return fmt::format("k3d-{}-server-{}", cluster, index);
}
std::string ImageVolumeName(const std::string& cluster) { return "k3d-" + cluster + "-images"; }
std::string ContextName(const std::string& cluster) { return "k3d-" + cluster; }

std::string RoleName(Role r) {
  switch (r) {
    case Role::Server:
      return "server";
    case Role::Agent:
      return "agent";
    case Role::LoadBalancer:
      return "loadbalancer";
    case Role::Registry:
      return "registry";
    default:
      return "unknown";
  }
}

// Must accept the exact spellings RoleName produces, since the two are each other's inverse for
// the four known roles. Matching is case-sensitive, and any other text gives Role::Unknown, not an
// error.
Role RoleFromName(const std::string& name) {
  if (name == "server") return Role::Server;
  if (name == "agent") return Role::Agent;
  if (name == "loadbalancer") return Role::LoadBalancer;
  if (name == "registry") return Role::Registry;
  return Role::Unknown;
}

namespace {

// Empty text is refused, and so are signs and spaces, which atoi and stoul would otherwise let
// through in the callers below.
bool allDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The length test comes before atoi so that the number always fits an int: five digits give at
// most 99999, which the range test then judges. "65535" passes, "0" and "65536" do not, and
// leading zeros are allowed within the five characters, so "00080" counts as port 80.
bool validPort(std::string_view s) {
  if (!allDigits(s) || s.size() > 5) return false;
  int v = std::atoi(std::string(s).c_str());
  return v >= 1 && v <= 65535;
}

// $VAR and ${VAR} replaced by the variable's value (empty when unset). The text and its
// expansion are outside text, held to the bounded reader's size limit: a small file naming a
// long variable must not grow without end, nor a huge one that expands to little pass.
core::Result<std::string> expandEnv(const std::string& text) {
  const std::size_t maxBytes = core::InputLimits{}.maxBytes;
  auto tooLarge = [&](std::string_view what, std::size_t size) {
    return core::Fail(core::Error::New(
        fmt::format("{} of {} bytes is larger than {} bytes", what, size, maxBytes),
        std::string(core::kInputLimitKind)));
  };
  if (text.size() > maxBytes) return tooLarge("input", text.size());
  std::string out;
  out.reserve(text.size());
  // The first '}' at or after the last search's start; npos once none is left. Searching
  // again only past it keeps a text full of unclosed "${" linear.
  std::size_t nextClose = 0;
  bool closeKnown = false;
  for (std::size_t i = 0; i < text.size(); i++) {
    char c = text[i];
    if (c != '$' || i + 1 >= text.size()) {
      out += c;
      continue;
    }
    std::string name;
    std::size_t end = i;
    if (text[i + 1] == '{') {
      // Search again only when the remembered brace lies before this name's first character. In
      // "${A}${B}" the first search finds index 3; at i = 4 that is below 6, so a second search
      // finds index 7. Once a search has given npos, it is never repeated.
      if (!closeKnown || (nextClose != std::string::npos && nextClose < i + 2)) {
        nextClose = text.find('}', i + 2);
        closeKnown = true;
      }
      // With no closing brace left, only the '$' is copied and the loop goes on with the '{', so
      // an unclosed "${A" comes out as it went in.
      if (nextClose == std::string::npos) {
        out += c;
        continue;
      }
      name = text.substr(i + 2, nextClose - i - 2);
      end = nextClose;
    } else {
      std::size_t j = i + 1;
      // The cast to unsigned char is needed because isalnum is undefined for negative values,
      // which bytes above 127 are where char is signed.
      while (j < text.size() &&
             (std::isalnum(static_cast<unsigned char>(text[j])) || text[j] == '_'))
        j++;
      // A '$' before a digit or a character that cannot be in a name stays literal: "$5" is kept
      // as it is, and "$$HOME" gives one '$' followed by the value of HOME.
      if (j == i + 1 || std::isdigit(static_cast<unsigned char>(text[i + 1]))) {
        out += c;
        continue;
      }
      name = text.substr(i + 1, j - i - 1);
      // The last character of the name, as the loop's own i++ steps past it. For "$HOME/x", j
      // stops at 5, end is 4 and the next character looked at is the '/'.
      end = j - 1;
    }
    // An unset variable adds nothing. The loop walks the input and not the output, so a '$' inside
    // a value is not expanded again.
    if (const char* v = std::getenv(name.c_str())) {
      std::string_view value(v);
      // The expansion only grows, so it is refused as soon as it passes the limit.
      if (out.size() + value.size() > maxBytes) {
        return tooLarge("expanded text", out.size() + value.size());
      }
      out += value;
    }
    i = end;
  }
  // Literal characters are appended without a check, so text that follows a large expansion can
  // still cross the limit; this catches it.
  if (out.size() > maxBytes) return tooLarge("expanded text", out.size());
  return out;
}

// Scalar keys that K3D_<PATH> environment variables override.
const std::vector<std::vector<std::string>>& overridableKeys() {
  // Spelled as in the YAML file, since applyEnvOverrides uses the parts both as tree keys and, in
  // upper case, as the variable's name. A new entry takes effect only if ParseSimpleConfig reads
  // the same path. Lists such as ports and volumes have no entry here.
  static const std::vector<std::vector<std::string>> keys = {
      {"metadata", "name"},
      {"servers"},
      {"agents"},
      {"kubeAPI", "host"},
      {"kubeAPI", "hostIP"},
      {"kubeAPI", "hostPort"},
      {"image"},
      {"network"},
      {"token"},
      {"registries", "config"},
      {"options", "k3d", "wait"},
      {"options", "k3d", "timeout"},
      {"options", "k3d", "disableLoadbalancer"},
      {"options", "k3d", "disableImageVolume"},
      {"options", "k3d", "disableRollback"},
      {"options", "kubeconfig", "updateDefaultKubeconfig"},
      {"options", "kubeconfig", "switchCurrentContext"},
  };
  return keys;
}

// A YAML::Node is a handle to a shared tree, so changes made through this by-value parameter show
// in the caller's root. The path {"kubeAPI", "hostPort"} is looked up as K3D_KUBEAPI_HOSTPORT.
// Values go in after the text was expanded, so a '$' in them stays as it is.
void applyEnvOverrides(YAML::Node root) {
  for (const auto& path : overridableKeys()) {
    std::string env = "K3D";
    for (const auto& p : path) env += "_" + core::ToUpper(p);
    const char* v = std::getenv(env.c_str());
    // Only an unset variable is skipped; one that is set to nothing still replaces the file's
    // value with an empty string.
    if (!v) continue;
    // Holds one handle per level in place of a single cursor that is reassigned: assigning to a
    // YAML::Node changes the node it refers to, so moving a cursor down that way would overwrite
    // the parent in the tree.
    std::vector<YAML::Node> chain{root};
    for (std::size_t i = 0; i + 1 < path.size(); i++) {
      YAML::Node next = chain.back()[path[i]];
      // A missing parent, or one that is a scalar, a list or null, is replaced by an empty map so
      // that the override always has a place to go.
      if (!next.IsMap()) {
        chain.back()[path[i]] = YAML::Node(YAML::NodeType::Map);
        next = chain.back()[path[i]];
      }
      chain.push_back(next);
    }
    // Stored as text whatever the key's type. The conversion to int or bool happens later in get,
    // so K3D_SERVERS=two fails there like the same value in the file.
    chain.back()[path.back()] = std::string(v);
  }
}

// Gives the fallback when the parent is absent or not a map, or when the key is absent or null. A
// value that is present but of the wrong type throws from as<T>, so calls belong inside
// ParseSimpleConfig's try block. The parent is taken as const so that a lookup adds no key to the
// tree.
template <class T>
T get(const YAML::Node& n, const char* key, T fallback) {
  if (!n || !n.IsMap() || !n[key] || n[key].IsNull()) return fallback;
  return n[key].as<T>();
}

// An absent key or a value that is not a sequence gives an empty list and no error. An entry
// without nodeFilters keeps an empty filter list, which TransformSimpleToClusterConfig later reads
// as "all".
std::vector<NodeFiltered> filteredList(const YAML::Node& list, const char* valueKey) {
  std::vector<NodeFiltered> out;
  if (!list || !list.IsSequence()) return out;
  for (const auto& item : list) {
    NodeFiltered f;
    f.value = get<std::string>(item, valueKey, "");
    if (item["nodeFilters"] && item["nodeFilters"].IsSequence()) {
      for (const auto& nf : item["nodeFilters"]) f.nodeFilters.push_back(nf.as<std::string>());
    }
    out.push_back(std::move(f));
  }
  return out;
}

YAML::Node filteredYaml(const std::vector<NodeFiltered>& list, const char* valueKey) {
  YAML::Node seq(YAML::NodeType::Sequence);
  for (const auto& f : list) {
    YAML::Node item;
    item[valueKey] = f.value;
    // The key is left out when there are no filters, so filteredList reads the entry back with the
    // same empty list.
    if (!f.nodeFilters.empty()) {
      for (const auto& nf : f.nodeFilters) item["nodeFilters"].push_back(nf);
    }
    seq.push_back(item);
  }
  return seq;
}

}  // namespace

// The order of steps matters. Expansion works on the raw text, so a variable may supply YAML
// syntax as well as a plain value. Overrides come before any field is read, so they pass the same
// checks, conversions and defaults as the file's own values.
core::Result<SimpleConfig> ParseSimpleConfig(std::string text) {
  auto expanded = expandEnv(text);
  if (!expanded) return core::Fail(core::Error::Wrap("read config", expanded.error()));
  text = std::move(*expanded);
  SimpleConfig c;
  auto loaded = core::ReadYaml(text);
  if (!loaded) return core::Fail(core::Error::Wrap("read config", loaded.error()));
  try {
    YAML::Node root = *loaded;
    if (!root.IsMap()) return core::Fail(core::Error::New("config file is not a YAML mapping"));
    applyEnvOverrides(root);
    c.apiVersion = get<std::string>(root, "apiVersion", "");
    c.kind = get<std::string>(root, "kind", "");
    // Compared exactly, while kind below ignores case. Both are read with an empty fallback, so a
    // file that leaves either out is refused; the defaults in SimpleConfig do not fill them in.
    if (c.apiVersion != "k3d.io/v1alpha5") {
      return core::Fail(core::Errorf("unsupported config apiVersion \"{}\" (want k3d.io/v1alpha5)",
                                     c.apiVersion));
    }
    if (!core::EqualFold(c.kind, "Simple")) {
      return core::Fail(core::Errorf("unsupported config kind \"{}\" (want Simple)", c.kind));
    }
    c.name = get<std::string>(root["metadata"], "name", "");
    c.servers = get<int>(root, "servers", 1);
    c.agents = get<int>(root, "agents", 0);
    YAML::Node api = root["kubeAPI"];
    c.kubeApi.host = get<std::string>(api, "host", "");
    c.kubeApi.hostIp = get<std::string>(api, "hostIP", "");
    c.kubeApi.hostPort = get<std::string>(api, "hostPort", "");
    c.image = get<std::string>(root, "image", "");
    c.network = get<std::string>(root, "network", "");
    c.token = get<std::string>(root, "token", "");
    c.volumes = filteredList(root["volumes"], "volume");
    c.ports = filteredList(root["ports"], "port");
    c.env = filteredList(root["env"], "envVar");
    YAML::Node reg = root["registries"];
    c.registriesConfig = get<std::string>(reg, "config", "");
    if (reg && reg["use"] && reg["use"].IsSequence()) {
      for (const auto& u : reg["use"]) c.registriesUse.push_back(u.as<std::string>());
    }
    YAML::Node opts = root["options"];
    // Without an options section an empty node stands in, for which get returns its fallbacks. The
    // sections below follow the same pattern, so the defaults hold whether one key or the whole
    // branch is absent.
    YAML::Node k3dOpts = opts ? opts["k3d"] : YAML::Node();
    c.wait = get<bool>(k3dOpts, "wait", true);
    c.timeout = get<std::string>(k3dOpts, "timeout", "");
    c.disableLoadbalancer = get<bool>(k3dOpts, "disableLoadbalancer", true);
    c.disableImageVolume = get<bool>(k3dOpts, "disableImageVolume", false);
    c.disableRollback = get<bool>(k3dOpts, "disableRollback", false);
    YAML::Node k3s = opts ? opts["k3s"] : YAML::Node();
    if (k3s) {
      c.k3sExtraArgs = filteredList(k3s["extraArgs"], "arg");
      c.k3sNodeLabels = filteredList(k3s["nodeLabels"], "label");
    }
    YAML::Node kc = opts ? opts["kubeconfig"] : YAML::Node();
    c.updateDefaultKubeconfig = get<bool>(kc, "updateDefaultKubeconfig", true);
    c.switchCurrentContext = get<bool>(kc, "switchCurrentContext", true);
    YAML::Node rt = opts ? opts["runtime"] : YAML::Node();
    if (rt) c.runtimeLabels = filteredList(rt["labels"], "label");
    c.privileged = get<bool>(rt, "privileged", true);
    if (root["hostAliases"] && root["hostAliases"].IsSequence()) {
      for (const auto& h : root["hostAliases"]) {
        HostAlias a;
        a.ip = get<std::string>(h, "ip", "");
        if (h["hostnames"] && h["hostnames"].IsSequence()) {
          for (const auto& n : h["hostnames"]) a.hostnames.push_back(n.as<std::string>());
        }
        c.hostAliases.push_back(std::move(a));
      }
    }
  } catch (const std::exception& e) {
    // yaml-cpp reports a failed conversion by throwing, for instance on "servers: two". Its
    // exceptions derive from std::exception, so they end here as an ordinary error result.
    return core::Fail(core::Errorf("read config: {}", e.what()));
  }
  return c;
}

// Any failure to open the file carries ErrNotExist as its cause, whatever the reason. The text
// goes on unchanged, so the size limit and the parsing rules are those of ParseSimpleConfig.
core::Result<SimpleConfig> ReadSimpleConfig(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in)
    return core::Fail(core::Error::WithCause(fmt::format("open {}: no such file or readable", path),
                                             core::ErrNotExist));
  std::ostringstream ss;
  ss << in.rdbuf();
  return ParseSimpleConfig(ss.str());
}

// Empty strings and lists are left out, so that a later read fills in its own defaults. Most
// switches are written whatever their value, but privileged only when false, as the reader takes
// its absence for true. Indexing a missing key creates the maps on the way, so no section has to
// be made beforehand.
std::string SimpleConfigToYaml(const SimpleConfig& c) {
  YAML::Node root;
  root["apiVersion"] = c.apiVersion;
  root["kind"] = c.kind;
  root["metadata"]["name"] = c.name;
  root["servers"] = c.servers;
  root["agents"] = c.agents;
  if (!c.kubeApi.host.empty()) root["kubeAPI"]["host"] = c.kubeApi.host;
  if (!c.kubeApi.hostIp.empty()) root["kubeAPI"]["hostIP"] = c.kubeApi.hostIp;
  if (!c.kubeApi.hostPort.empty()) root["kubeAPI"]["hostPort"] = c.kubeApi.hostPort;
  if (!c.image.empty()) root["image"] = c.image;
  if (!c.network.empty()) root["network"] = c.network;
  if (!c.token.empty()) root["token"] = c.token;
  if (!c.volumes.empty()) root["volumes"] = filteredYaml(c.volumes, "volume");
  if (!c.ports.empty()) root["ports"] = filteredYaml(c.ports, "port");
  if (!c.env.empty()) root["env"] = filteredYaml(c.env, "envVar");
  if (!c.registriesConfig.empty()) root["registries"]["config"] = c.registriesConfig;
  for (const auto& u : c.registriesUse) root["registries"]["use"].push_back(u);
  root["options"]["k3d"]["wait"] = c.wait;
  if (!c.timeout.empty()) root["options"]["k3d"]["timeout"] = c.timeout;
  root["options"]["k3d"]["disableLoadbalancer"] = c.disableLoadbalancer;
  root["options"]["k3d"]["disableImageVolume"] = c.disableImageVolume;
  root["options"]["k3d"]["disableRollback"] = c.disableRollback;
  if (!c.k3sExtraArgs.empty())
    root["options"]["k3s"]["extraArgs"] = filteredYaml(c.k3sExtraArgs, "arg");
  if (!c.k3sNodeLabels.empty())
    root["options"]["k3s"]["nodeLabels"] = filteredYaml(c.k3sNodeLabels, "label");
  root["options"]["kubeconfig"]["updateDefaultKubeconfig"] = c.updateDefaultKubeconfig;
  root["options"]["kubeconfig"]["switchCurrentContext"] = c.switchCurrentContext;
  if (!c.runtimeLabels.empty())
    root["options"]["runtime"]["labels"] = filteredYaml(c.runtimeLabels, "label");
  if (!c.privileged) root["options"]["runtime"]["privileged"] = false;
  for (const auto& a : c.hostAliases) {
    YAML::Node h;
    h["ip"] = a.ip;
    for (const auto& n : a.hostnames) h["hostnames"].push_back(n);
    root["hostAliases"].push_back(h);
  }
  YAML::Emitter em;
  em << root;
  return std::string(em.c_str()) + "\n";
}

namespace {

// "n" or "lo-hi" as the list of its ports; nothing when it is not a valid port or range.
std::optional<std::vector<int>> portRange(std::string_view s) {
  const auto dash = s.find('-');
  // Without a dash, substr with npos takes the whole text and both ends are the same port: "80"
  // gives {80} and "8000-8002" gives three ports. "80-" and "1-2-3" fail because the part after
  // the first dash is not all digits.
  const std::string_view lo = s.substr(0, dash);
  const std::string_view hi = dash == std::string_view::npos ? lo : s.substr(dash + 1);
  if (!validPort(lo) || !validPort(hi)) return std::nullopt;
  const int a = std::atoi(std::string(lo).c_str()), b = std::atoi(std::string(hi).c_str());
  // A reversed range is refused and not swapped. With this and the port check, a result holds from
  // 1 to 65535 entries and is never empty, which ParsePortMapping relies on.
  if (b < a) return std::nullopt;
  std::vector<int> out;
  for (int p = a; p <= b; ++p) out.push_back(p);
  return out;
}

}  // namespace

core::Result<std::vector<PortMapping>> ParsePortMappings(const std::string& text) {
  const auto invalid = [&](std::string_view why) {
    return core::Fail(core::Errorf("invalid port mapping \"{}\"{}", text, why));
  };
  std::string spec = text;
  std::string protocol = "tcp";
  if (auto slash = spec.rfind('/'); slash != std::string::npos) {
    // Lower-cased before the comparison, so "80/UDP" is accepted and stored as "udp".
    protocol = core::ToLower(spec.substr(slash + 1));
    spec = spec.substr(0, slash);
    if (protocol != "tcp" && protocol != "udp" && protocol != "sctp") {
      return invalid(": protocol must be tcp, udp or sctp");
    }
  }
  // A bracketed IPv6 address holds colons of its own.
  std::string hostIp;
  if (!spec.empty() && spec.front() == '[') {
    const auto close = spec.find(']');
    if (close == std::string::npos || close + 1 >= spec.size() || spec[close + 1] != ':') {
      return invalid("");
    }
    // For "[::1]:8080:80" the bracket closes at index 4, so the address is "::1" without brackets
    // and the rest, from index 6, is "8080:80".
    hostIp = spec.substr(1, close - 1);
    spec = spec.substr(close + 2);
    // Exactly two parts must remain after a bracketed address. A third would reach the three-part
    // branch below, which would overwrite the address just taken.
    if (core::Split(spec, ":").size() != 2) return invalid("");
  }
  auto parts = core::Split(spec, ":");
  std::string hostPorts, containerPorts;
  if (parts.size() == 1) {
    containerPorts = parts[0];
  } else if (parts.size() == 2) {
    hostPorts = parts[0];
    containerPorts = parts[1];
  } else if (parts.size() == 3) {
    hostIp = parts[0];
    hostPorts = parts[1];
    containerPorts = parts[2];
  } else {
    return invalid("");
  }
  const auto container = portRange(containerPorts);
  std::optional<std::vector<int>> host;
  // host stays unset when no host port was written. That differs from a malformed one, which the
  // next test refuses.
  if (!hostPorts.empty()) host = portRange(hostPorts);
  if (!container || (!hostPorts.empty() && !host)) {
    return invalid(": ports are numbers from 1 to 65535, or ranges of them");
  }
  // One host port per container port, as the engine publishes them.
  if (host && host->size() != container->size()) {
    return invalid(": host and container ranges differ in size");
  }
  std::vector<PortMapping> out;
  for (std::size_t i = 0; i < container->size(); ++i) {
    // Without host ports, each mapping carries an empty hostPort, which leaves the choice to the
    // engine.
    out.push_back(PortMapping{hostIp, host ? std::to_string((*host)[i]) : std::string(),
                              std::to_string((*container)[i]), protocol});
  }
  return out;
}

core::Result<PortMapping> ParsePortMapping(const std::string& text) {
  auto all = ParsePortMappings(text);
  if (!all) return core::Fail(all.error());
  // A range of one port such as "80-80" still passes, since the test counts mappings and not
  // dashes.
  if (all->size() != 1)
    return core::Fail(core::Errorf("invalid port mapping \"{}\": a range", text));
  return all->front();
}

// Returns positions in the given list, in ascending order and without repeats. A trailing "direct"
// or "proxy" is accepted and dropped, so "servers:0:direct" selects the same nodes as "servers:0".
core::Result<std::vector<std::size_t>> FilterNodes(const std::vector<Node>& nodes,
                                                   const std::string& filter) {
  auto parts = core::Split(filter, ":");
  if (!parts.empty() && (parts.back() == "direct" || parts.back() == "proxy")) parts.pop_back();
  if (parts.empty() || parts.size() > 2 || parts[0].empty()) {
    return core::Fail(core::Errorf("invalid node filter \"{}\"", filter));
  }
  std::string group = parts[0];
  std::optional<Role> role;
  if (group == "all") {
    if (parts.size() > 1 && parts[1] != "*")
      return core::Fail(core::Errorf("invalid node filter \"{}\"", filter));
  } else if (group == "server" || group == "servers") {
    role = Role::Server;
  } else if (group == "agent" || group == "agents") {
    role = Role::Agent;
  } else if (group == "loadbalancer") {
    role = Role::LoadBalancer;
  } else {
    return core::Fail(
        core::Errorf("invalid node filter \"{}\": unknown group \"{}\"", filter, group));
  }
  std::vector<std::size_t> ofRole;
  for (std::size_t i = 0; i < nodes.size(); i++) {
    // An unset role means "all", which leaves out registries but takes in a load balancer.
    if (!role ? nodes[i].role != Role::Registry : nodes[i].role == *role) ofRole.push_back(i);
  }
  // Only a missing load balancer is an error here. "agents" on a cluster without agents gives an
  // empty list, though "agents:0" fails below as out of range.
  if (role == Role::LoadBalancer && ofRole.empty()) {
    return core::Fail(core::Errorf("node filter \"{}\": the cluster has no load balancer", filter));
  }
  if (parts.size() == 1 || parts[1] == "*" || !role) return ofRole;
  // The set removes repeats and sorts, so "servers:1,0,0-1" gives the first two servers once each.
  std::set<std::size_t> picked;
  for (const auto& item : core::Split(parts[1], ",")) {
    auto dash = item.find('-');
    std::string a = dash == std::string::npos ? item : item.substr(0, dash);
    std::string b = dash == std::string::npos ? item : item.substr(dash + 1);
    if (!allDigits(a) || !allDigits(b))
      return core::Fail(core::Errorf("invalid node filter \"{}\"", filter));
    std::size_t from = std::stoul(a), to = std::stoul(b);
    // Indexes count within the role, not within the whole list: for server, registry, server,
    // ofRole is {0, 2} and "servers:1" means position 2. A range that runs past the end is refused
    // as a whole and not cut short.
    if (from > to || to >= ofRole.size()) {
      return core::Fail(
          core::Errorf("node filter \"{}\" matches no node: index out of range", filter));
    }
    for (std::size_t k = from; k <= to; k++) picked.insert(ofRole[k]);
  }
  return std::vector<std::size_t>(picked.begin(), picked.end());
}

// Checks the values first, then builds the one server node, places the filtered items on it and
// copies the options. The first failure returns an error, and as the result is built in a local,
// no half-filled configuration gets out. The engine is not contacted here.
core::Result<ClusterConfig> TransformSimpleToClusterConfig(const SimpleConfig& s) {
  if (s.name.empty())
    return core::Fail(core::Error::New("cluster name is required (metadata.name)"));
  for (char ch : s.name) {
    // isalnum accepts capitals as well, hence the separate isupper test.
    if (!(std::isalnum(static_cast<unsigned char>(ch)) || ch == '-') ||
        std::isupper(static_cast<unsigned char>(ch))) {
      return core::Fail(core::Errorf(
          "invalid cluster name \"{}\": lower-case letters, digits and '-' only", s.name));
    }
  }
  // The empty name was refused above, which front() and back() need. A name of 63 characters
  // passes and one of 64 does not.
  if (s.name.size() > 63 || s.name.front() == '-' || s.name.back() == '-') {
    return core::Fail(core::Errorf("invalid cluster name \"{}\"", s.name));
  }
  if (s.servers != 1 || s.agents != 0) {
    return core::Fail(core::Errorf(
        "only clusters of one server and no agents are supported (servers {}, agents {})",
        s.servers, s.agents));
  }
  if (s.image.empty()) return core::Fail(core::Error::New("node image is required (image)"));
  ClusterConfig cfg;
  Cluster& c = cfg.cluster;
  c.name = s.name;
  c.network = s.network.empty() ? NetworkName(s.name) : s.network;
  // A missing token is generated at each call, so transforming the same configuration twice gives
  // two different tokens.
  c.token = s.token.empty() ? core::NewUuidHex() + core::NewUuidHex().substr(0, 8) : s.token;
  c.imageVolume = s.disableImageVolume ? "" : ImageVolumeName(s.name);
  c.kubeApi.hostIp = s.kubeApi.hostIp.empty() ? "127.0.0.1" : s.kubeApi.hostIp;
  c.kubeApi.host = s.kubeApi.host.empty() ? c.kubeApi.hostIp : s.kubeApi.host;
  c.kubeApi.hostPort = s.kubeApi.hostPort;
  // An empty port is allowed and passed on as it is. A given one must be a single port, so a range
  // is refused.
  if (!c.kubeApi.hostPort.empty() && !validPort(c.kubeApi.hostPort)) {
    return core::Fail(core::Errorf("invalid kubeAPI.hostPort \"{}\"", c.kubeApi.hostPort));
  }

  Node server;
  server.name = ServerNodeName(s.name, 0);
  server.role = Role::Server;
  server.image = s.image;
  // The node has to be in the list before place runs, because the filters are matched against
  // c.nodes. This stores a copy, so later changes must go through c.nodes and not through server.
  c.nodes.push_back(server);

  // Applies add once to each node an item's filters select. Targets of all its filters are
  // gathered in a set first, so filters "all" and "servers:0" together do not add the item twice.
  // A filter error is wrapped with the kind and value of the item, while an error from add is
  // returned as it stands.
  auto place =
      [&](const std::vector<NodeFiltered>& items, const char* what,
          const std::function<core::Error(Node&, const std::string&)>& add) -> core::Error {
    for (const auto& item : items) {
      std::vector<std::string> filters = item.nodeFilters;
      if (filters.empty()) filters.push_back("all");
      std::set<std::size_t> targets;
      for (const auto& f : filters) {
        auto idx = FilterNodes(c.nodes, f);
        if (!idx) return core::Error::Wrap(fmt::format("{} \"{}\"", what, item.value), idx.error());
        targets.insert(idx->begin(), idx->end());
      }
      for (auto i : targets) {
        if (auto e = add(c.nodes[i], item.value)) return e;
      }
    }
    return {};
  };
  if (auto e = place(s.volumes, "volume", [](Node& n, const std::string& v) -> core::Error {
        if (v.find(':') == std::string::npos)
          return core::Errorf("invalid volume \"{}\": want source:target", v);
        n.volumes.push_back(v);
        return {};
      })) {
    return core::Fail(e);
  }
  if (auto e = place(s.ports, "port", [](Node& n, const std::string& v) -> core::Error {
        auto m = ParsePortMappings(v);
        if (!m) return m.error();
        // One entry may add several mappings: "8000-8001:80-81" appends two.
        n.ports.insert(n.ports.end(), m->begin(), m->end());
        return {};
      })) {
    return core::Fail(e);
  }
  if (auto e = place(s.env, "env", [](Node& n, const std::string& v) -> core::Error {
        if (v.find('=') == std::string::npos)
          return core::Errorf("invalid env \"{}\": want NAME=value", v);
        n.env.push_back(v);
        return {};
      })) {
    return core::Fail(e);
  }
  if (auto e =
          place(s.k3sExtraArgs, "k3s argument", [](Node& n, const std::string& v) -> core::Error {
            n.args.push_back(v);
            return {};
          })) {
    return core::Fail(e);
  }
  if (auto e =
          place(s.k3sNodeLabels, "node label", [](Node& n, const std::string& v) -> core::Error {
            // The flag and its value are two neighbouring arguments. This step runs after the
            // extra arguments, so labels follow them on the node's command line.
            n.args.push_back("--node-label");
            n.args.push_back(v);
            return {};
          })) {
    return core::Fail(e);
  }
  if (auto e =
          place(s.runtimeLabels, "runtime label", [](Node& n, const std::string& v) -> core::Error {
            // Split at the first '=', so "a=b=c" sets key "a" to "b=c". When a key comes twice,
            // the later entry replaces the earlier one.
            auto eq = v.find('=');
            if (eq == std::string::npos)
              return core::Errorf("invalid label \"{}\": want key=value", v);
            n.runtimeLabels[v.substr(0, eq)] = v.substr(eq + 1);
            return {};
          })) {
    return core::Fail(e);
  }

  cfg.createOpts.waitForServer = s.wait;
  // An empty timeout leaves the field at 0, which stands for the library's own bound.
  if (!s.timeout.empty()) {
    auto d = core::ParseDuration(s.timeout);
    if (!d) return core::Fail(core::Error::Wrap("invalid options.k3d.timeout", d.error()));
    cfg.createOpts.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(d->chrono());
  }
  cfg.createOpts.disableImageVolume = s.disableImageVolume;
  cfg.createOpts.disableRollback = s.disableRollback;
  cfg.createOpts.privileged = s.privileged;
  cfg.createOpts.hostAliases = s.hostAliases;
  if (!s.registriesConfig.empty()) {
    // The setting holds the registries configuration itself, not a path. It is parsed only to
    // check that it is a YAML mapping; the text handed on is the original, with its comments and
    // layout.
    auto reg = core::ReadYaml(s.registriesConfig);
    if (!reg) return core::Fail(core::Error::Wrap("registries.config", reg.error()));
    if (!reg->IsMap())
      return core::Fail(core::Error::New("registries.config is not a YAML mapping"));
    cfg.createOpts.registriesYaml = s.registriesConfig;
  }
  cfg.kubeconfigOpts.updateDefaultKubeconfig = s.updateDefaultKubeconfig;
  cfg.kubeconfigOpts.switchCurrentContext = s.switchCurrentContext;
  return cfg;
}

core::Error ValidateClusterConfig(const core::Context& ctx, docker::Client& cli,
                                  const ClusterConfig& cfg, const PullOpts& pull,
                                  const std::vector<std::string>& alsoPull) {
  // These two names are Docker's special network modes. They are refused before EnsureImages, so a
  // configuration that cannot work causes no pull.
  if (cfg.cluster.network == "host" || cfg.cluster.network == "none") {
    return core::Errorf("network \"{}\" cannot hold a cluster", cfg.cluster.network);
  }
  // Once this returns, every image is in the engine: each was found or pulled and found.
  std::vector<std::string> images;
  for (const auto& n : cfg.cluster.nodes) images.push_back(n.image);
  // Node images and the caller's extra ones go into a single EnsureImages call, which lets missing
  // ones be pulled side by side.
  images.insert(images.end(), alsoPull.begin(), alsoPull.end());
  return EnsureImages(ctx, cli, images, pull);
}

}  // namespace k3d
