#pragma once
// The product's NodeAccess lives in the control module; the shell keeps its names.
#include "control/node_access_impl.hpp"
#include "shell/node_access.hpp"

namespace shell {

using NodeAccessImpl = control::NodeAccessImpl;
using NodeAccessSettings = control::NodeAccessSettings;
using control::RealNodeOperations;

}  // namespace shell
