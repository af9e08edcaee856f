#pragma once
// The images compiled into the program (PNG bytes, drawn at build time by icongen/icon_gen.cpp).
#include <cstdint>
#include <span>

namespace shell {

using ImageBytes = std::span<const std::uint8_t>;

// 128 x 128: the application logo.
ImageBytes vexaIconBinary();
// 256 x 256: a disc of radius 96 around the centre in 0BDA51, FFA500 and DC143C.
ImageBytes greenIconBinary();
ImageBytes orangeIconBinary();
ImageBytes redIconBinary();

// What the status-bar icon shows of the node. Each state has its own badge shape (disc, open
// ring, square, triangle), so it reads without colour too.
enum class TrayState { Running, Busy, Stopped, Error };
const char* ToString(TrayState state);

// The variants of one state's 64 x 64 icon: for light panels (dark glyph), for dark panels
// (light glyph), and a black-and-alpha template image that the system tints (macOS).
struct TrayIconSet {
  ImageBytes light;
  ImageBytes dark;
  ImageBytes mask;
};
TrayIconSet trayStateIcons(TrayState state);

}  // namespace shell
