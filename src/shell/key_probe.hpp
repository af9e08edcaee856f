#pragma once
// What a failed API-key probe tells the user. Only the backend's refusal of the key (401 or 403)
// means the key is wrong; an unreachable backend, a timeout, a TLS failure or a server fault says
// nothing about the key, and asking for a new one then would make a user replace a good key.
#include <string_view>

#include "core/error.hpp"

namespace shell {

enum class KeyProbeVerdict { Accepted, KeyRefused, CannotConnect };

inline constexpr std::string_view kCannotConnectText =
    "Cannot connect to node server. Check your internet connection";
inline constexpr std::string_view kKeyIncorrectText =
    "API key incorrect. Please re-enter your API key";

// The verdict on the probe's outcome (no error: Accepted).
KeyProbeVerdict JudgeKeyProbe(const core::Error& err);

}  // namespace shell
