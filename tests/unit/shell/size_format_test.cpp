#include "shell/size_format.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace shell {
namespace {

TEST(FormatSize, DecimalUnitsWithOneDecimalBelowTen) {
  struct Case {
    std::uint64_t bytes;
    const char* want;
  };
  const Case cases[] = {
      {0, "0 B"},
      {9, "9 B"},
      {10, "10 B"},
      {999, "999 B"},
      {1000, "1.0 kB"},
      {1500, "1.5 kB"},
      {1049, "1.0 kB"},  // 1.049 rounds down at one decimal
      {1050, "1.1 kB"},  // halves go up in the first rounding
      {9949, "9.9 kB"},
      {9950, "10 kB"},   // reaches ten: no decimal any more
      {12500, "12 kB"},  // 12.5 printed without decimal: halves to even
      {13500, "14 kB"},
      {999999, "1000 kB"},  // stays in kB: the unit comes from the size, not the rounded value
      {1000000, "1.0 MB"},
      {12345678, "12 MB"},
      {1234567890, "1.2 GB"},
      {1000000000000ull, "1.0 TB"},
      {1500000000000000ull, "1.5 PB"},
      {2000000000000000000ull, "2.0 EB"},
      {std::numeric_limits<std::uint64_t>::max(), "18 EB"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatSize(c.bytes), c.want) << c.bytes;
  }
}

}  // namespace
}  // namespace shell
