#pragma once
// "Run", "Stop" and "Restart": three checkboxes that show the node's desired state, and what
// a click on each asks of the backend (Stop and Restart after a question).
#include "shell/shell_context.hpp"

namespace shell {

class RunControlSection {
 public:
  explicit RunControlSection(ShellContext& ctx) : ctx_(ctx) {}

  void Build();
  // The checks and enabled states from the desired state (all off without an API key).
  void Refresh();

  void OnRun();
  void OnStop();     // asks first, on a thread of its own
  void OnRestart();  // asks first, on a thread of its own
  void openStopDialog();
  void openRestartDialog();

 private:
  ShellContext& ctx_;
};

}  // namespace shell
