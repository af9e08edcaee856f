#pragma once
// The shell's own preferences. They live in a small file of their own ("shell.json") beside
// "config.json", whose format other versions of the program read and which therefore stays as
// it is. Keys this version does not know are kept when the file is written.
#include <string>

#include "core/error.hpp"

namespace shell {

struct ShellSettings {
  bool startAtLogin = true;
};

// "shell.json" in the folder of "config.json".
core::Result<std::string> ShellSettingsPath();
// A missing file gives the defaults; an unreadable or malformed one an error.
core::Result<ShellSettings> LoadShellSettings(const std::string& path);
// Replaces the file atomically (a temporary file renamed over it).
core::Error SaveShellSettings(const std::string& path, const ShellSettings& settings);

}  // namespace shell
