// The reader of "config.json" on arbitrary bytes: it never throws or crashes, and whatever it
// accepts is written and read back unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "config/node_config.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto cfg = config::DecodeNodeConfig(bytes);
  if (!cfg) {
    if (cfg.error().message().empty()) std::abort();
    return 0;
  }
  std::string written = config::EncodeNodeConfig(*cfg);
  auto back = config::DecodeNodeConfig(written);
  if (!back || !(*back == *cfg)) std::abort();
  if (config::EncodeNodeConfig(*back) != written) std::abort();
  return 0;
}
