// The duration text parser: accepted texts print back to a text that parses to the same value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/duration.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto d = core::ParseDuration(text);
  if (!d) {
    if (d.error().message().empty()) std::abort();
    return 0;
  }
  std::string printed = d->String();
  auto again = core::ParseDuration(printed);
  if (!again || *again != *d) std::abort();
  if (again->String() != printed) std::abort();
  return 0;
}
