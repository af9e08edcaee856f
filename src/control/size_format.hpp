#pragma once
#include <cstdint>
#include <string>

namespace control {

// Sizes in decimal units (base 1000): "0 B", "10 B", "1.5 kB", "12 MB", "1.2 GB"... One decimal
// below 10 units, none above.
std::string FormatSize(std::uint64_t bytes);

}  // namespace control
