#pragma once
// The shell reaches the node through the control module's NodeAccess, the same operations the
// command-line control uses; these names keep the shell's spelling.
#include "control/node_access.hpp"

namespace shell {

using NodeAccess = control::NodeAccess;
using RegistryCacheInfo = control::RegistryCacheInfo;
using control::ErrClusterConfigMissing;

}  // namespace shell
