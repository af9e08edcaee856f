#include "shell/icons.hpp"

#include <cstddef>

namespace shell {

namespace icondata {
extern const unsigned char vexaData[];
extern const std::size_t vexaSize;
extern const unsigned char greenData[];
extern const std::size_t greenSize;
extern const unsigned char orangeData[];
extern const std::size_t orangeSize;
extern const unsigned char redData[];
extern const std::size_t redSize;
}  // namespace icondata

ImageBytes vexaIconBinary() { return {icondata::vexaData, icondata::vexaSize}; }
ImageBytes greenIconBinary() { return {icondata::greenData, icondata::greenSize}; }
ImageBytes orangeIconBinary() { return {icondata::orangeData, icondata::orangeSize}; }
ImageBytes redIconBinary() { return {icondata::redData, icondata::redSize}; }

}  // namespace shell
