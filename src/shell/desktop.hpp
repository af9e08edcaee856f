#pragma once
// Opening URLs and files with the desktop's default application lives in the control module.
#include "control/desktop.hpp"

namespace shell {

using control::OpenCommand;
using control::OpenTarget;

}  // namespace shell
