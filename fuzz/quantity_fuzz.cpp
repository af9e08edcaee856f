// The quantity parser: an accepted text prints a canonical form that parses back to a quantity
// printing the same form (the canonical form is a fixed point).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "kube/quantity.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto q = kube::ParseQuantity(text);
  if (!q) {
    if (q.error().message().empty()) std::abort();
    return 0;
  }
  std::string printed = q->String();
  auto again = kube::ParseQuantity(printed);
  if (!again) std::abort();
  if (again->String() != printed) std::abort();
  if (again->IsZero() != q->IsZero()) std::abort();
  (void)q->AsApproximateFloat64();
  return 0;
}
