// The quantity parser: an accepted text prints a canonical form that parses back to the same
// amount, and printing is stable from the second print on.
#include <algorithm>
#include <cmath>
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
  // A binary-suffixed value that is no whole number of a binary unit prints as plain digits
  // (62.5Ki as 64000, as the API server prints it), and those read back as a decimal quantity
  // with a form of its own (64k). Every other form is a fixed point, and from the second print
  // on all of them are.
  std::string second = again->String();
  if (q->Format() != kube::QuantityFormat::BinarySI && second != printed) std::abort();
  auto third = kube::ParseQuantity(second);
  if (!third || third->String() != second) std::abort();
  if (again->IsZero() != q->IsZero()) std::abort();
  // The same amount throughout.
  double a = q->AsApproximateFloat64(), b = again->AsApproximateFloat64();
  if (std::fabs(a - b) > 1e-9 * std::max(std::fabs(a), std::fabs(b))) std::abort();
  return 0;
}
