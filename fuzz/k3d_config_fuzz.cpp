// The cluster configuration reader on arbitrary bytes: it never throws or crashes, and what it
// accepts can be written out and transformed (or refused) without a crash.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "k3d/k3d.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  auto cfg = k3d::ParseSimpleConfig(text);
  if (!cfg) {
    if (cfg.error().message().empty()) std::abort();
    return 0;
  }
  std::string written = k3d::SimpleConfigToYaml(*cfg);
  if (written.empty()) std::abort();
  auto full = k3d::TransformSimpleToClusterConfig(*cfg);
  if (!full && full.error().message().empty()) std::abort();
  return 0;
}
