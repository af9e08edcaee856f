#pragma once
// Start at login: a per-user launch agent on macOS, an XDG autostart entry on Linux. Both point
// at the executable that ran last, because the entry is rewritten at every start of the tray.
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace shell {

inline constexpr std::string_view plistLabel = "com.vexa.node";
inline constexpr std::string_view autostartName = "Vexa Node";

// The launch agent property list: run "/usr/bin/open <program>" at login, interactive, not kept
// alive. Label and program are XML-escaped, so any path gives a well-formed list; characters XML
// cannot carry at all (control characters other than tab, line feed, carriage return) fail.
core::Result<std::string> LaunchAgentPlist(std::string_view label, std::string_view program);

// The XDG autostart entry with the same meaning: start <program> when the session starts, after
// the panel (tray host) is up. The program is quoted as the desktop entry format requires.
std::string AutostartDesktopEntry(std::string_view name, std::string_view program);

// Exec value of a desktop entry that runs exactly this program, with no arguments.
std::string DesktopExecValue(std::string_view program);

struct StartupOptions {
  std::string executable{};  // empty: the running executable
  std::string folder{};      // empty: the platform's folder (see StartupFolder)
};

// macOS: $HOME/Library/LaunchAgents. Linux: $XDG_CONFIG_HOME/autostart when XDG_CONFIG_HOME is
// an absolute path, else $HOME/.config/autostart.
core::Result<std::string> StartupFolder();

// The absolute path of the running executable.
core::Result<std::string> ExecutablePath();

// Writes (replacing) the login start entry for the running executable. On macOS the
// LaunchAgents folder must exist; on Linux a missing autostart folder is created.
core::Error enableProgramStartup(const StartupOptions& opts = {});

// Removes the login start entry (the launch agent, the autostart file); a missing entry is no
// error. opts.executable is not used.
core::Error disableProgramStartup(const StartupOptions& opts = {});

}  // namespace shell
