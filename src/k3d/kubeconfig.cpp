// The cluster's kubeconfig: read out of the server node, merged into kubeconfig files.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "core/bounded_read.hpp"
#include "core/strings.hpp"
#include "docker/tar.hpp"
#include "k3d/k3d.hpp"

namespace k3d {

namespace fs = std::filesystem;

namespace {

// Yields an empty string when HOME is unset; both callers turn that into an error instead of
// building a path from it.
std::string homeDir() {
  const char* h = std::getenv("HOME");
  return h ? h : "";
}

// On success the node is a mapping, so callers can index sections straight away. A missing file
// counts as an empty kubeconfig with all its sections in place, while one that cannot be read or
// parsed, or whose top level is a list or scalar, is an error.
core::Result<YAML::Node> loadFile(const std::string& path) {
  std::error_code ec;
  if (!fs::exists(path, ec)) {
    YAML::Node n;
    n["apiVersion"] = "v1";
    n["kind"] = "Config";
    n["clusters"] = YAML::Node(YAML::NodeType::Sequence);
    n["contexts"] = YAML::Node(YAML::NodeType::Sequence);
    n["users"] = YAML::Node(YAML::NodeType::Sequence);
    n["current-context"] = "";
    n["preferences"] = YAML::Node(YAML::NodeType::Map);
    return n;
  }
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  if (in) text << in.rdbuf();
  if (!in || in.bad())
    return core::Fail(core::Errorf("read kubeconfig {}: bad file: {}", path, path));
  auto loaded = core::ReadYaml(text.str());
  if (!loaded) return core::Fail(core::Error::Wrap("read kubeconfig " + path, loaded.error()));
  try {
    YAML::Node n = *loaded;
    // A null document becomes an empty mapping, so it can be merged into like a newly made
    // kubeconfig.
    if (n.IsNull()) n = YAML::Node(YAML::NodeType::Map);
    if (!n.IsMap()) return core::Fail(core::Errorf("kubeconfig {} is not a YAML mapping", path));
    return n;
  } catch (const std::exception& e) {
    return core::Fail(core::Errorf("read kubeconfig {}: {}", path, e.what()));
  }
}

// Index of the entry with this name in a named list, or -1.
int findNamed(const YAML::Node& list, const std::string& name) {
  // A section that is absent or not a list simply has no match, which spares callers a check of
  // their own.
  if (!list || !list.IsSequence()) return -1;
  for (std::size_t i = 0; i < list.size(); i++) {
    if (list[i]["name"] && list[i]["name"].as<std::string>() == name) return static_cast<int>(i);
  }
  return -1;
}

// Copies the kept entries into a new list instead of erasing in place. Entries without a name are
// kept, since nothing identifies them as belonging to the cluster, and a missing section comes
// back as an empty list.
YAML::Node withoutNamed(const YAML::Node& list, const std::set<std::string>& names) {
  YAML::Node out(YAML::NodeType::Sequence);
  if (!list || !list.IsSequence()) return out;
  for (const auto& e : list) {
    if (e["name"] && names.count(e["name"].as<std::string>())) continue;
    out.push_back(e);
  }
  return out;
}

}  // namespace

core::Result<std::string> KubeconfigGetDefaultPath() {
  // KUBECONFIG may list several paths joined by colons. The first non-empty one wins, so ":/a:/b"
  // gives "/a"; a value of colons alone falls through to the home folder.
  if (const char* kc = std::getenv("KUBECONFIG"); kc && *kc) {
    for (const auto& p : core::Split(kc, ":")) {
      if (!p.empty()) return p;
    }
  }
  std::string home = homeDir();
  if (home.empty()) return core::Fail(core::Error::New("no home folder for the default kubeconfig"));
  return (fs::path(home) / ".kube" / "config").string();
}

// Prefers XDG_CONFIG_HOME and falls back to .config under the home folder, so HOME=/home/u gives
// /home/u/.config/k3d.
core::Result<std::string> GetConfigDirOrCreate() {
  std::string base;
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x) {
    base = x;
  } else {
    std::string home = homeDir();
    if (home.empty()) return core::Fail(core::Error::New("no home folder for the configuration"));
    base = (fs::path(home) / ".config").string();
  }
  fs::path dir = fs::path(base) / "k3d";
  std::error_code ec;
  // An existing directory is not an error here, so repeated calls succeed.
  fs::create_directories(dir, ec);
  if (ec) return core::Fail(core::Errorf("create config dir {}: {}", dir.string(), ec.message()));
  return dir.string();
}

// Takes the first entry of the tar stream copied from a server node and builds a new config from
// it with one cluster, one user and one context. Their names derive from the cluster's name, which
// is how KubeconfigMerge and KubeconfigRemoveClusterFromDefault find them again.
core::Result<YAML::Node> KubeconfigGet(const core::Context& ctx, docker::Client& cli,
                                       const Cluster& cluster) {
  const Node* server = nullptr;
  for (const auto& n : cluster.nodes) {
    // The first server is taken, then replaced only if it is stopped and a later one runs: with A
    // stopped, B running and C running, B is chosen. A stopped server is still used when none
    // runs.
    if (n.role == Role::Server && (!server || (n.running && !server->running))) server = &n;
  }
  if (!server) return core::Fail(core::Errorf("cluster {} has no server node", cluster.name));
  auto stream = cli.CopyFromContainer(ctx, server->name, kKubeconfigInNode);
  if (!stream) return core::Fail(core::Error::Wrap("copy kubeconfig from node", stream.error()));
  docker::TarReader tar(**stream);
  auto h = tar.Next();
  if (!h) return core::Fail(core::Error::Wrap("read kubeconfig from node", h.error()));
  std::string text;
  char buf[8192];
  for (;;) {
    auto n = tar.Read(buf, sizeof buf);
    if (!n) return core::Fail(core::Error::Wrap("read kubeconfig from node", n.error()));
    if (*n == 0) break;
    // Checked before the append, so the text can pass 4 MiB by at most one 8192-byte buffer before
    // the copy is given up.
    if (text.size() > (4u << 20)) return core::Fail(core::Error::New("kubeconfig in node is too large"));
    text.append(buf, *n);
  }
  (*stream)->Close();

  std::string host = cluster.kubeApi.host.empty() ? cluster.kubeApi.hostIp : cluster.kubeApi.host;
  if (host.empty() || host == "0.0.0.0") host = "127.0.0.1";
  std::string port = cluster.kubeApi.hostPort;
  // Without an explicit API port, the host port mapped to the node's 6443 is used; if several
  // mappings match, the last one counts.
  if (port.empty()) {
    for (const auto& p : server->ports) {
      if (p.containerPort == "6443") port = p.hostPort;
    }
  }
  if (port.empty()) return core::Fail(core::Errorf("cluster {} publishes no API port", cluster.name));
  std::string name = ContextName(cluster.name);
  // KubeconfigRemoveClusterFromDefault builds the same "admin@" name, so the two must change
  // together.
  std::string user = "admin@" + name;
  auto loaded = core::ReadYaml(text);
  if (!loaded) return core::Fail(core::Error::Wrap("parse kubeconfig from node", loaded.error()));
  try {
    YAML::Node kc = *loaded;
    // Element 0 of both lists is used below, so each must be a non-empty sequence.
    if (!kc["clusters"] || !kc["clusters"].IsSequence() || kc["clusters"].size() == 0 ||
        !kc["users"] || !kc["users"].IsSequence() || kc["users"].size() == 0) {
      return core::Fail(core::Error::New("kubeconfig in node holds no cluster or user"));
    }
    YAML::Node c = kc["clusters"][0];
    // Only the name and server address are replaced; the other fields of the entry, such as its
    // certificate data, pass through as read.
    c["name"] = name;
    c["cluster"]["server"] = fmt::format("https://{}:{}", host, port);
    YAML::Node u = kc["users"][0];
    u["name"] = user;
    YAML::Node ctxEntry;
    ctxEntry["name"] = name;
    ctxEntry["context"]["cluster"] = name;
    ctxEntry["context"]["user"] = user;
    YAML::Node out;
    out["apiVersion"] = "v1";
    out["kind"] = "Config";
    out["clusters"].push_back(c);
    out["contexts"].push_back(ctxEntry);
    out["users"].push_back(u);
    out["current-context"] = name;
    out["preferences"] = YAML::Node(YAML::NodeType::Map);
    return out;
  } catch (const std::exception& e) {
    return core::Fail(core::Errorf("parse kubeconfig from node: {}", e.what()));
  }
}

// Writes a temporary file beside the target and renames it over the target. Every failure after
// the temporary file exists removes it again and leaves the old kubeconfig as it was.
core::Error KubeconfigWrite(const YAML::Node& config, const std::string& path) {
  YAML::Emitter em;
  em << config;
  if (!em.good()) return core::Errorf("encode kubeconfig: {}", em.GetLastError());
  std::error_code ec;
  fs::path p(path);
  if (p.has_parent_path()) fs::create_directories(p.parent_path(), ec);
  if (ec) return core::Errorf("create folder of {}: {}", path, ec.message());
  // Credentials inside: written privately, and atomically so a reader never sees half a file.
  std::string tmp = path + ".tmp-XXXXXX";
  // mkstemp overwrites the six X's in tmp with the unique suffix, so tmp holds the real name for
  // the later unlink and rename. Sharing the target's folder keeps the rename within one
  // filesystem.
  int fd = ::mkstemp(tmp.data());
  if (fd < 0) return core::Errorf("write kubeconfig {}: {}", path, std::strerror(errno));
  ::fchmod(fd, 0600);
  std::string text = std::string(em.c_str()) + "\n";
  std::size_t off = 0;
  while (off < text.size()) {
    // write may accept only part of the buffer, so off advances by what was taken: 5000 bytes with
    // 4096 accepted leaves 904 for the next round. An interrupted call is retried.
    ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // errno is saved first because close and unlink may change it before the message is built.
      int err = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return core::Errorf("write kubeconfig {}: {}", path, std::strerror(err));
    }
    off += static_cast<std::size_t>(n);
  }
  ::fsync(fd);
  ::close(fd);
  if (::rename(tmp.c_str(), path.c_str()) < 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return core::Errorf("write kubeconfig {}: {}", path, std::strerror(err));
  }
  return {};
}

// Merges by entry name, section by section, in memory; the file is written once at the end, so a
// conflict or malformed entry leaves it untouched.
core::Error KubeconfigMerge(const YAML::Node& add, const std::string& path,
                            const WriteKubeconfigOptions& opts) {
  // Overwriting replaces the whole file, dropping entries of other clusters as well.
  if (opts.overwriteExisting) return KubeconfigWrite(add, path);
  auto loaded = loadFile(path);
  if (!loaded) return loaded.error();
  YAML::Node existing = *loaded;
  try {
    for (const char* section : {"clusters", "users", "contexts"}) {
      if (!existing[section] || !existing[section].IsSequence()) {
        existing[section] = YAML::Node(YAML::NodeType::Sequence);
      }
      if (!add[section]) continue;
      for (const auto& entry : add[section]) {
        // An entry without a name throws here and ends up in the catch below.
        std::string name = entry["name"].as<std::string>();
        int at = findNamed(existing[section], name);
        if (at >= 0) {
          if (!opts.updateExisting) {
            return core::Errorf("kubeconfig {} already has an entry {} in {}", path, name, section);
          }
          // Cloned because yaml-cpp nodes are handles to shared data; otherwise the merged config
          // and the caller's would share this entry.
          existing[section][static_cast<std::size_t>(at)] = YAML::Clone(entry);
        } else {
          existing[section].push_back(YAML::Clone(entry));
        }
      }
    }
    std::string current = existing["current-context"] ? existing["current-context"].as<std::string>("") : "";
    // A current context already chosen is kept unless the options ask for the switch; an empty one
    // is always filled when the added config names one.
    if ((opts.updateCurrentContext || current.empty()) && add["current-context"]) {
      existing["current-context"] = add["current-context"].as<std::string>();
    }
  } catch (const std::exception& e) {
    return core::Errorf("merge kubeconfig {}: {}", path, e.what());
  }
  return KubeconfigWrite(existing, path);
}

// An empty path selects the default kubeconfig. Returns the path actually written, so the caller
// learns which one was used.
core::Result<std::string> KubeconfigGetWrite(const core::Context& ctx, docker::Client& cli,
                                             const Cluster& cluster, const std::string& path,
                                             const WriteKubeconfigOptions& opts) {
  std::string target = path;
  if (target.empty()) {
    auto d = KubeconfigGetDefaultPath();
    if (!d) return core::Fail(d.error());
    target = *d;
  }
  auto kc = KubeconfigGet(ctx, cli, cluster);
  if (!kc) return core::Fail(kc.error());
  if (auto e = KubeconfigMerge(*kc, target, opts)) return core::Fail(e);
  return target;
}

core::Error KubeconfigRemoveClusterFromDefault(const Cluster& cluster) {
  auto path = KubeconfigGetDefaultPath();
  if (!path) return path.error();
  std::error_code ec;
  // loadFile would supply an empty config for a missing file, and the write at the end would then
  // create it just to remove nothing.
  if (!fs::exists(*path, ec)) return {};
  auto loaded = loadFile(*path);
  if (!loaded) return loaded.error();
  YAML::Node kc = *loaded;
  std::string name = ContextName(cluster.name);
  try {
    std::set<std::string> users{"admin@" + name};
    // The context is looked up before the contexts are filtered, because it may name a user other
    // than the default "admin@" one, and that user is to go too.
    if (int at = findNamed(kc["contexts"], name); at >= 0) {
      auto ctxNode = kc["contexts"][static_cast<std::size_t>(at)]["context"];
      if (ctxNode && ctxNode["user"]) users.insert(ctxNode["user"].as<std::string>());
    }
    kc["clusters"] = withoutNamed(kc["clusters"], {name});
    kc["contexts"] = withoutNamed(kc["contexts"], {name});
    kc["users"] = withoutNamed(kc["users"], users);
    // Cleared only if it pointed at the removed cluster, so it never names a context that was just
    // deleted.
    if (kc["current-context"] && kc["current-context"].as<std::string>("") == name) {
      kc["current-context"] = "";
    }
  } catch (const std::exception& e) {
    return core::Errorf("edit kubeconfig {}: {}", *path, e.what());
  }
  return KubeconfigWrite(kc, *path);
}

}  // namespace k3d
