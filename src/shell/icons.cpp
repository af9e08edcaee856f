/*
 * Hands out the compiled-in images as spans over constant arrays that are only declared here.
 * Nothing is copied, and since the arrays have static storage the spans stay valid for the whole
 * run. Macros build the symbol names, so each image name must match a Data and Size pair at link
 * time.
 */
#include "shell/icons.hpp"

#include <cstddef>

namespace shell {

namespace icondata {
// VX_ICON(green), for example, declares greenData and greenSize; without extern, a const at
// namespace scope would be local to this file.
#define VX_ICON(name)                  \
  extern const unsigned char name##Data[]; \
  extern const std::size_t name##Size;
VX_ICON(vexa)
VX_ICON(green)
VX_ICON(orange)
VX_ICON(red)
#define VX_STATE_ICONS(state) VX_ICON(tray##state##Light) VX_ICON(tray##state##Dark) VX_ICON(tray##state##Mask)
VX_STATE_ICONS(Running)
VX_STATE_ICONS(Busy)
VX_STATE_ICONS(Stopped)
VX_STATE_ICONS(Error)
#undef VX_STATE_ICONS
#undef VX_ICON
}  // namespace icondata

#define VX_BYTES(name) \
  ImageBytes { icondata::name##Data, icondata::name##Size }

ImageBytes vexaIconBinary() { return VX_BYTES(vexa); }
ImageBytes greenIconBinary() { return VX_BYTES(green); }
ImageBytes orangeIconBinary() { return VX_BYTES(orange); }
ImageBytes redIconBinary() { return VX_BYTES(red); }

const char* ToString(TrayState state) {
  switch (state) {
    case TrayState::Running:
      return "running";
    case TrayState::Busy:
      return "busy";
    case TrayState::Stopped:
      return "stopped";
    case TrayState::Error:
      return "error";
  }
  return "?";
}

TrayIconSet trayStateIcons(TrayState state) {
  switch (state) {
    case TrayState::Running:
      return {VX_BYTES(trayRunningLight), VX_BYTES(trayRunningDark), VX_BYTES(trayRunningMask)};
    case TrayState::Busy:
      return {VX_BYTES(trayBusyLight), VX_BYTES(trayBusyDark), VX_BYTES(trayBusyMask)};
    case TrayState::Stopped:
      return {VX_BYTES(trayStoppedLight), VX_BYTES(trayStoppedDark), VX_BYTES(trayStoppedMask)};
    case TrayState::Error:
      break;
  }
  // Error breaks out to here, so a value outside the enum also gets the error icons.
  return {VX_BYTES(trayErrorLight), VX_BYTES(trayErrorDark), VX_BYTES(trayErrorMask)};
}

#undef VX_BYTES

}  // namespace shell
