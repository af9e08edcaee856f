#pragma once
// Reading a kubeconfig the way the usual Kubernetes clients do: the file named first in
// KUBECONFIG, else ~/.kube/config; its current context; that context's cluster (server URL, CA)
// and user (client certificate and key, bearer token), each given inline as base64 data or as a
// file path (relative paths are taken from the kubeconfig's own folder).
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace kube {

// What a REST client needs to reach and trust one API server.
struct RestConfig {
  std::string Host;  // server URL without a trailing "/", e.g. "https://127.0.0.1:6443"
  std::string CaPem;
  std::string ClientCertPem;
  std::string ClientKeyPem;
  std::string BearerToken;
  bool Insecure = false;      // insecure-skip-tls-verify
  std::string TlsServerName;  // tls-server-name (informational; the URL's host is verified)
  std::string ContextName;
  std::string ClusterName;
};

// The default kubeconfig path: the first entry of KUBECONFIG (":"-separated), else
// $HOME/.kube/config. Empty when neither can be formed.
std::string DefaultKubeconfigPath();

// Parses kubeconfig text. baseDir resolves relative file paths; context chooses a context other
// than the current one when not empty.
core::Result<RestConfig> RestConfigFromKubeconfig(std::string_view text,
                                                  const std::string& baseDir,
                                                  std::string_view context = {});
// Reads and parses the file.
core::Result<RestConfig> RestConfigFromFile(const std::string& path);

}  // namespace kube
