#pragma once
// The menu's help and preferences: "Open Dashboard", "Show Logs", "Start at Login", "Send
// Feedback" and "About".
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "shell/shell_context.hpp"
#include "shell/shell_settings.hpp"

namespace shell {

class HelpSection {
 public:
  struct Options {
    std::string version{};
    std::string logFilePath{};
    std::string dashboardUrl{};
    std::string supportUrl{};
    // Opens a URL or file with the desktop's opener.
    std::function<core::Error(const std::string&)> open{};
    // Write and remove the login start entry.
    std::function<core::Error()> enableStartup{};
    std::function<core::Error()> disableStartup{};
    // Where the shell keeps its preferences; empty: ShellSettingsPath.
    std::string settingsPath{};
  };

  HelpSection(ShellContext& ctx, Options options) : ctx_(ctx), o_(std::move(options)) {}

  // "Open Dashboard", "Show Logs" and "Start at Login" (checked as the user chose).
  void BuildLinks();
  // "Send Feedback" and "About".
  void BuildAbout();

  // At start: writes the login entry again (it names the executable that ran last) or, when the
  // user switched it off, makes sure there is none.
  void ApplyLoginChoice();
  // Whether the program starts at login, as the user chose (default yes).
  bool StartAtLogin();

  void OnDashboard();
  void OnShowLogs();
  void OnFeedback();
  void OnAbout();
  // Flips "Start at Login": the entry is written or removed, and the choice kept.
  void OnStartAtLogin();
  void openAboutDialog();
  // Opens the dashboard page in the browser (the outcome is the browser's concern).
  void OpenDashboard();

 private:
  std::string settingsPath();

  ShellContext& ctx_;
  Options o_;
  std::mutex mu_;
  std::optional<ShellSettings> settings_;
};

}  // namespace shell
