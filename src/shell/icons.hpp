#pragma once
// The images compiled into the program (PNG bytes, drawn at build time by icongen/icon_gen.cpp).
#include <cstdint>
#include <span>

namespace shell {

using ImageBytes = std::span<const std::uint8_t>;

// 128 x 128: the application logo, used as the status-bar icon.
ImageBytes vexaIconBinary();
// 256 x 256: a disc of radius 96 around the centre in 0BDA51, FFA500 and DC143C.
ImageBytes greenIconBinary();
ImageBytes orangeIconBinary();
ImageBytes redIconBinary();

}  // namespace shell
