/*
 * Shows the listener's desired state on three checkboxes and turns clicks into requests for a new
 * one. The click handlers leave the boxes alone: the request goes through ShellContext to the
 * node, and the checks follow when Refresh next reads the listener. Build must come first, because
 * Refresh uses the three items without a null check.
 */
#include "shell/run_control_section.hpp"

#include "node/control_state.hpp"
#include "shell/shell_dialogs.hpp"

namespace shell {

void RunControlSection::Build() {
  ctx_.Add(menu::Run, ctx_.tray.AddMenuItemCheckbox("Run", "", false))->Disable();
  ctx_.Add(menu::Stop, ctx_.tray.AddMenuItemCheckbox("Stop", "", false))->Disable();
  ctx_.Add(menu::Restart, ctx_.tray.AddMenuItemCheckbox("Restart", "", false))->Disable();
}

void RunControlSection::Refresh() {
  MenuItem* run = ctx_.Item(menu::Run);
  MenuItem* stop = ctx_.Item(menu::Stop);
  MenuItem* restart = ctx_.Item(menu::Restart);
  auto key = ctx_.HasApiKey();
  // A config that can't be read counts as a missing key; HasApiKey has already logged the error.
  if (!key || !*key) {
    for (MenuItem* m : {run, stop, restart}) m->Uncheck();
    for (MenuItem* m : {run, stop, restart}) m->Disable();
    return;
  }
  // Enables all three before the branches, which only disable. Otherwise Run would stay disabled
  // after a restart had ended.
  for (MenuItem* m : {run, stop, restart}) m->Enable();
  const auto desired = ctx_.listener.GetDesiredState();
  auto set = [](MenuItem* m, bool checked) { checked ? m->Check() : m->Uncheck(); };
  // At most one box ends up checked. Remove is shown as Stop, and a state not listed here clears
  // the checks but leaves the items enabled.
  if (desired == node::ControlStateRun) {
    set(run, true), set(stop, false), set(restart, false);
  } else if (desired == node::ControlStateStop || desired == node::ControlStateRemove) {
    set(run, false), set(stop, true), set(restart, false);
  } else if (desired == node::ControlStateRestart) {
    set(run, false), set(stop, false), set(restart, true);
    run->Disable();
  } else if (desired == node::ControlStateQuit) {
    for (MenuItem* m : {run, stop, restart}) {
      m->Uncheck();
      m->Disable();
    }
  } else {
    set(run, false), set(stop, false), set(restart, false);
  }
}

void RunControlSection::OnRun() {
  // Comes before the state is stored, here and in both dialogs, so the notifier knows of the
  // request before any event that results from it.
  ctx_.notifier.UserAsked();
  ctx_.SetDesiredState(node::ControlStateRun);
}

void RunControlSection::OnStop() {
  const auto desired = ctx_.listener.GetDesiredState();
  // Nothing to ask when stop is already desired or no state has been reported yet. Remove isn't
  // excluded and still opens the question.
  if (desired == node::ControlStateUnknown || desired == node::ControlStateStop) return;
  ctx_.Go([this] { openStopDialog(); });
}

void RunControlSection::OnRestart() {
  ctx_.Go([this] { openRestartDialog(); });
}

void RunControlSection::openRestartDialog() {
  ctx_.gate.Once("restart", [this] {
    DialogOptions o = DefaultDialogOptions("Yes");
    o.key = "restart";
    auto r = ctx_.dialogs.Question("Are you sure you want to restart Vexa Node?", o);
    // A dialog error and any answer other than Ok both leave the node's state as it was.
    if (!r || *r != DialogOutcome::Ok) return;
    ctx_.log.Info("Restarting Vexa Node");
    ctx_.notifier.UserAsked();
    ctx_.SetDesiredState(node::ControlStateRestart);
    ctx_.refresher.RefreshAll();
  });
}

void RunControlSection::openStopDialog() {
  ctx_.gate.Once("stop", [this] {
    DialogOptions o = DefaultDialogOptions("Yes");
    o.key = "stop";
    auto r = ctx_.dialogs.Question("Are you sure you want to stop Vexa Node?", o);
    if (!r || *r != DialogOutcome::Ok) return;
    ctx_.notifier.UserAsked();
    ctx_.SetDesiredState(node::ControlStateStop);
    ctx_.refresher.RefreshStatus();
  });
}

}  // namespace shell
