// The kubeconfig loader: any text either loads into a configuration with a server or fails with
// a message; it never throws or crashes. File references are resolved in a folder that does not
// exist, so the input cannot make it read this machine's files.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "kube/kubeconfig.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto cfg = kube::RestConfigFromKubeconfig(text, "/nonexistent-kubeconfig-fuzz-dir");
  if (!cfg) {
    if (cfg.error().message().empty()) std::abort();
    return 0;
  }
  if (cfg->Host.empty()) std::abort();
  if (cfg->ClientCertPem.empty() != cfg->ClientKeyPem.empty()) std::abort();
  return 0;
}
