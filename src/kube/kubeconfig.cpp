/*
 * Finds a kubeconfig file and reduces it to one RestConfig: the server address, the TLS material
 * and the credentials of a single context. RestConfigFromFile reads the text and passes the file's
 * directory on, against which relative paths inside it are resolved. RestConfigFromKubeconfig then
 * follows the names, from context to cluster and user, and stops at the first one that does not
 * resolve. Certificates, keys and tokens are loaded into memory here, so later changes to those
 * files need a new RestConfig.
 */
#include "kube/kubeconfig.hpp"

#include <yaml-cpp/yaml.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/bounded_read.hpp"
#include "core/strings.hpp"

namespace kube {

namespace {

// Reads a file that a kubeconfig names; files of certificates and keys are small.
core::Result<std::string> readSmallFile(const std::string& path) {
  std::error_code ec;
  // A directory or another special file fails here as well, with the same ErrNotExist as a missing
  // one.
  if (!std::filesystem::is_regular_file(path, ec))
    return core::Fail(core::Error::Wrap("open " + path, core::ErrNotExist));
  auto size = std::filesystem::file_size(path, ec);
  // The limit is 4 * 1024 * 1024 = 4194304 bytes, and a file of exactly that size still passes. It
  // is tested before reading, so a wrong path cannot pull a huge file into memory.
  if (ec || size > (4u << 20)) return core::Fail(core::Errorf("read {}: file too large", path));
  std::ifstream in(path, std::ios::binary);
  if (!in) return core::Fail(core::Errorf("open {}: cannot read", path));
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Reads a missing key, a null and a nested value alike as "", so callers test for emptiness only.
// The parent is const, so looking up an absent key does not add it. Scalars come back as their
// text: an unquoted true is "true".
std::string scalar(const YAML::Node& parent, const char* key) {
  if (!parent || !parent.IsMap()) return {};
  YAML::Node n = parent[key];
  if (!n || !n.IsScalar()) return {};
  return n.as<std::string>();
}

// The entry of a named list ("clusters", "contexts", "users") with this name, and its body.
YAML::Node findNamed(const YAML::Node& root, const char* list, const char* body,
                     const std::string& name) {
  // Gives three outcomes: the body when found, an empty map when the entry exists without a usable
  // body, and an undefined node when no entry matches. Callers test the last with "!". With
  // duplicate names the first entry wins.
  YAML::Node l = root[list];
  if (!l || !l.IsSequence()) return YAML::Node(YAML::NodeType::Undefined);
  for (const auto& e : l)
    if (e.IsMap() && scalar(e, "name") == name) {
      YAML::Node b = e[body];
      if (b && b.IsMap()) return b;
      return YAML::Node(YAML::NodeType::Map);
    }
  return YAML::Node(YAML::NodeType::Undefined);
}

// Inline "<key>-data" (base64) wins over the file "<key>".
core::Result<std::string> dataOrFile(const YAML::Node& body, const std::string& key,
                                     const std::string& baseDir) {
  std::string data = scalar(body, (key + "-data").c_str());
  if (!data.empty()) {
    std::string out;
    // Trimmed first, because a YAML block scalar commonly ends in a newline.
    if (!core::Base64Decode(core::TrimSpace(data), out))
      return core::Fail(core::Errorf("invalid base64 in {}-data", key));
    return out;
  }
  std::string file = scalar(body, key.c_str());
  // Neither form is given: an empty string means "not set" and is not an error.
  if (file.empty()) return std::string();
  std::filesystem::path p(file);
  // With baseDir "/home/u/.kube", "certs/ca.pem" becomes "/home/u/.kube/certs/ca.pem". An absolute
  // path is used as it stands.
  if (p.is_relative() && !baseDir.empty()) p = std::filesystem::path(baseDir) / p;
  auto r = readSmallFile(p.string());
  if (!r) return core::Fail(core::Error::Wrap("unable to read " + key, r.error()));
  return *r;
}

}  // namespace

std::string DefaultKubeconfigPath() {
  if (const char* kc = std::getenv("KUBECONFIG"); kc && *kc) {
    // KUBECONFIG may list several files; the first non-empty part is used and the rest are not
    // merged in. ":/a:/b" gives "/a", and ":" alone falls through to HOME.
    for (const auto& part : core::Split(kc, ":"))
      if (!part.empty()) return part;
  }
  const char* home = std::getenv("HOME");
  if (!home || !*home) return {};
  return core::PathJoin({home, ".kube", "config"});
}

core::Result<RestConfig> RestConfigFromKubeconfig(std::string_view text,
                                                  const std::string& baseDir,
                                                  std::string_view context) {
  auto loaded = core::ReadYaml(text);
  if (!loaded) return core::Fail(core::Error::Wrap("error loading config", loaded.error()));
  YAML::Node root = *loaded;
  // yaml-cpp reports bad access by throwing, so the whole walk sits in one try and leaves as an
  // error result.
  try {
    if (!root || root.IsNull() || !root.IsMap())
      return core::Fail(core::Error::New("invalid configuration: no configuration has been provided"));
    RestConfig cfg;
    // A context given by the caller wins over the file's current-context.
    cfg.ContextName = context.empty() ? scalar(root, "current-context") : std::string(context);
    if (cfg.ContextName.empty())
      return core::Fail(core::Error::New("invalid configuration: no current context is set"));
    YAML::Node ctx = findNamed(root, "contexts", "context", cfg.ContextName);
    if (!ctx)
      return core::Fail(core::Errorf("invalid configuration: context \"{}\" does not exist",
                                     cfg.ContextName));
    cfg.ClusterName = scalar(ctx, "cluster");
    std::string userName = scalar(ctx, "user");
    YAML::Node cluster = findNamed(root, "clusters", "cluster", cfg.ClusterName);
    if (!cluster)
      return core::Fail(core::Errorf("invalid configuration: cluster \"{}\" does not exist",
                                     cfg.ClusterName));
    // Trailing slashes go because RestClient::Do appends a path that starts with one. Trimming
    // precedes the empty check, so a server of "/" is reported as missing.
    cfg.Host = scalar(cluster, "server");
    while (!cfg.Host.empty() && cfg.Host.back() == '/') cfg.Host.pop_back();
    if (cfg.Host.empty())
      return core::Fail(core::Errorf("invalid configuration: no server found for cluster \"{}\"",
                                     cfg.ClusterName));
    if (cfg.Host.rfind("https://", 0) != 0 && cfg.Host.rfind("http://", 0) != 0)
      cfg.Host = "https://" + cfg.Host;
    // Only the exact text "true" turns verification off; "True" or "yes" leaves it on.
    cfg.Insecure = scalar(cluster, "insecure-skip-tls-verify") == "true";
    cfg.TlsServerName = scalar(cluster, "tls-server-name");
    auto ca = dataOrFile(cluster, "certificate-authority", baseDir);
    if (!ca) return core::Fail(ca.error());
    cfg.CaPem = std::move(*ca);

    // A context without a user keeps this empty map, so the lookups below yield empty credentials
    // instead of an error.
    YAML::Node user(YAML::NodeType::Map);
    if (!userName.empty()) {
      user = findNamed(root, "users", "user", userName);
      if (!user)
        return core::Fail(
            core::Errorf("invalid configuration: user \"{}\" does not exist", userName));
    }
    auto cert = dataOrFile(user, "client-certificate", baseDir);
    if (!cert) return core::Fail(cert.error());
    auto key = dataOrFile(user, "client-key", baseDir);
    if (!key) return core::Fail(key.error());
    // True when exactly one of the two is present; having both or neither is accepted.
    if (cert->empty() != key->empty())
      return core::Fail(core::Error::New(
          "invalid configuration: client certificate and key must be given together"));
    cfg.ClientCertPem = std::move(*cert);
    cfg.ClientKeyPem = std::move(*key);
    cfg.BearerToken = scalar(user, "token");
    // An inline token wins, and tokenFile is then not read at all.
    if (cfg.BearerToken.empty()) {
      std::string tokenFile = scalar(user, "tokenFile");
      if (!tokenFile.empty()) {
        std::filesystem::path p(tokenFile);
        if (p.is_relative() && !baseDir.empty()) p = std::filesystem::path(baseDir) / p;
        auto t = readSmallFile(p.string());
        if (!t) return core::Fail(core::Error::Wrap("unable to read token file", t.error()));
        // A token file often ends in a newline, which must not reach the Authorization header.
        cfg.BearerToken = std::string(core::TrimSpace(*t));
      }
    }
    return cfg;
  } catch (const std::exception& e) {
    return core::Fail(core::Errorf("error loading config: {}", e.what()));
  }
}

core::Result<RestConfig> RestConfigFromFile(const std::string& path) {
  auto text = readSmallFile(path);
  if (!text) return core::Fail(text.error());
  // A bare file name such as "config" has an empty parent, so relative paths inside it resolve
  // against the working directory.
  std::string dir = std::filesystem::path(path).parent_path().string();
  auto cfg = RestConfigFromKubeconfig(*text, dir);
  if (!cfg) return core::Fail(core::Error::Wrap("error loading config file \"" + path + "\"", cfg.error()));
  return cfg;
}

}  // namespace kube
