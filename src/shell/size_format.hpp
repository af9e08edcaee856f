#pragma once
// Size formatting lives in the control module (the command line prints cache sizes too).
#include "control/size_format.hpp"

namespace shell {

using control::FormatSize;

}  // namespace shell
