#pragma once
// The node's own settings in the menu: "Set API key" and "Rename Node", and the check of the
// configured key against the backend that the refresh processor runs.
#include <functional>

#include "shell/shell_context.hpp"

namespace shell {

class SettingsSection {
 public:
  struct Hooks {
    // Runs the workload entries' creation (after a key that works).
    std::function<void()> initWorkloads{};
    // Opens the dashboard page in the browser.
    std::function<void()> openDashboard{};
  };

  SettingsSection(ShellContext& ctx, Hooks hooks) : ctx_(ctx), hooks_(std::move(hooks)) {}

  void Build();

  void OnApiKey();
  void OnRename();
  // On the processor's thread: probes the configured key; asks for one when there is none.
  void checkApiKey(bool firstTimeExperience);
  void openGetApiKeyDialog();
  void openApiKeyDialog();
  void openRenameDialog();

 private:
  ShellContext& ctx_;
  Hooks hooks_;
};

}  // namespace shell
