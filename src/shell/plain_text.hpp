#pragma once
// The plain text form of option values lives in the control module.
#include "control/plain_text.hpp"

namespace shell {

using control::PlainNumber;
using control::PlainText;

}  // namespace shell
