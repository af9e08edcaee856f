#include "control/size_format.hpp"

#include <array>
#include <cmath>
#include <cstdio>

namespace control {

std::string FormatSize(std::uint64_t bytes) {
  static constexpr std::array<const char*, 7> kUnits = {"B", "kB", "MB", "GB", "TB", "PB", "EB"};
  if (bytes < 10) return std::to_string(bytes) + " B";
  // The whole part of log1000(bytes), counted exactly rather than through floating point.
  std::size_t e = 0;
  std::uint64_t scale = 1;
  while (e + 1 < kUnits.size() && bytes / scale >= 1000) {
    scale *= 1000;
    ++e;
  }
  const double value =
      std::floor(static_cast<double>(bytes) / static_cast<double>(scale) * 10 + 0.5) / 10;
  char buf[64];
  // printf rounds halves to even, which is what the one-decimal display expects.
  std::snprintf(buf, sizeof buf, value < 10 ? "%.1f %s" : "%.0f %s", value, kUnits[e]);
  return buf;
}

}  // namespace control
