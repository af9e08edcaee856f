/*
 * Keeps the status line, the connection line, the tray icon and the tooltip in step with the node.
 * Build registers the lines under their menu keys, and the later updates look them up by those
 * keys, so it has to run first. Refresh picks the most pressing condition and passes colour, title
 * and icon to SetNodeStatus, which applies them together. The connection line is refreshed
 * separately. A mutex guards the remembered icon state, which can be read back.
 */
#include "shell/status_section.hpp"

#include <fmt/format.h>

#include <map>
#include <utility>
#include <vector>

#include "core/strings.hpp"
#include "node/control_state.hpp"

namespace shell {

std::optional<StatusLook> StatusFor(const std::string& actual, bool restartRecommended) {
  // Handled outside the table because its title depends on the restart flag.
  if (actual == node::ControlStateRun)
    return StatusLook{ColorGreen,
                      restartRecommended ? "Node is Running (RESTART TO APPLY CHANGES)"
                                         : "Node is Running",
                      TrayState::Running};
  static const std::map<std::string, StatusLook> table = {
      {"CLUSTER_STARTING", {ColorOrange, "Node is Starting Cluster...", TrayState::Busy}},
      {"OPERATOR_STARTING", {ColorOrange, "Node is Starting Operator...", TrayState::Busy}},
      {"UNKNOWN", {ColorOrange, "Waiting for Update...", TrayState::Busy}},
      {"DOCKER", {ColorRed, "Waiting for Docker to start...", TrayState::Error}},
      {"STOP", {ColorRed, "Node is Stopped", TrayState::Stopped}},
      {"STOPPING", {ColorRed, "Node is Stopping...", TrayState::Busy}},
      {"RESTART", {ColorRed, "Node is Restarting...", TrayState::Busy}},
      {"RESTARTING", {ColorRed, "Node is Restarting...", TrayState::Busy}},
      {"REMOVE", {ColorRed, "Node is Removing Cluster...", TrayState::Busy}},
      {"REMOVING", {ColorRed, "Node is Removing Cluster...", TrayState::Busy}},
      {"QUIT", {ColorRed, "Exiting....", TrayState::Stopped}},
      {"QUITTING", {ColorRed, "Node is Shutting Down...", TrayState::Busy}},
  };
  auto it = table.find(actual);
  // A state without a row gives nothing, and Refresh then keeps the look it already shows.
  if (it == table.end()) return std::nullopt;
  return it->second;
}

std::string TooltipFor(const std::string& title) {
  std::string_view t = title;
  // Eight is the length of "Node is "; a title without that prefix, such as "Waiting for
  // Update...", is used whole.
  if (core::StartsWith(t, "Node is ")) t.remove_prefix(8);
  return fmt::format("Vexa Node: {}", t);
}

void StatusSection::Build() {
  auto line = [&](std::string_view key, const std::string& title, ImageBytes icon, bool visible) {
    MenuItem* m = ctx_.Add(key, ctx_.tray.AddMenuItem(title, ""));
    m->SetIcon(icon);
    m->Disable();
    // Hiding comes last, since a tray backend may show an item again when its icon or disabled
    // state changes, as the fake one does.
    if (!visible) m->Hide();
  };
  line(menu::StatusRed, "", redIconBinary(), false);
  line(menu::StatusOrange, "Node is Starting...", orangeIconBinary(), true);
  line(menu::StatusGreen, "", greenIconBinary(), false);
  line(menu::NatsRed, "Service Disconnected", redIconBinary(), false);
  line(menu::NatsGreen, "Service Connected", greenIconBinary(), false);
  // Matches the initial value of icon_, so IconState agrees with the tray before the first
  // refresh.
  ctx_.tray.SetStateIcon(trayStateIcons(TrayState::Busy));
  ctx_.tray.SetTooltip(TooltipFor("Node is Starting..."));
}

TrayState StatusSection::IconState() const {
  std::lock_guard lk(mu_);
  return icon_;
}

void StatusSection::SetNodeStatus(std::string_view color, const std::string& title,
                                  TrayState icon) {
  std::string_view shown;
  std::vector<std::string_view> hidden;
  if (color == ColorGreen) {
    shown = menu::StatusGreen;
    hidden = {menu::StatusRed, menu::StatusOrange};
  } else if (color == ColorOrange) {
    shown = menu::StatusOrange;
    hidden = {menu::StatusRed, menu::StatusGreen};
  } else if (color == ColorRed) {
    shown = menu::StatusRed;
    hidden = {menu::StatusOrange, menu::StatusGreen};
  } else {
    // An unknown colour returns before anything is touched, so line, icon and tooltip stay
    // consistent with each other.
    ctx_.log.Error(core::Error::New("no such color"), "error set node status: no such color",
                   "color", color);
    return;
  }
  // The other two lines go first, so that two status lines are not shown at once.
  for (auto key : hidden) ctx_.Item(key)->Hide();
  MenuItem* line = ctx_.Item(shown);
  line->Show();
  line->SetTitle(title);
  {
    // The lock covers only the stored value and is released before the tray is called.
    std::lock_guard lk(mu_);
    icon_ = icon;
  }
  ctx_.tray.SetStateIcon(trayStateIcons(icon));
  ctx_.tray.SetTooltip(TooltipFor(title));
}

void StatusSection::Refresh() {
  auto key = ctx_.HasApiKey();
  // A failed key lookup is treated like a missing key, and nothing further is asked of the node.
  if (!key || !*key) {
    SetNodeStatus(ColorRed, "API key not present", TrayState::Error);
    return;
  }
  auto& l = ctx_.listener;
  const auto desired = l.GetDesiredState();
  const auto actual = l.GetActualState();
  // The heartbeat and the monitoring error matter only while the node is both meant to run and
  // running; in a start or stop they would hide the real step.
  if (desired == node::ControlStateRun && actual == node::ControlStateRun) {
    auto hb = ctx_.node.GetHeartbeatStatus();
    // A failed heartbeat query does not decide the status: a missing cluster configuration passes
    // silently, other errors are logged, and the checks below go on. An empty Connection or
    // "Success" counts as connected.
    if (!hb) {
      if (!core::is(hb.error(), ErrClusterConfigMissing))
        ctx_.log.Error(hb.error(), "heartbeat status retrieval error");
    } else if (!hb->Connection.empty() && hb->Connection != "Success") {
      SetNodeStatus(ColorOrange, "Lost connection with Vexa server", TrayState::Error);
      ctx_.log.Info("heartbeat status", "status", hb->Connection, "message", hb->Message);
      return;
    }
    if (l.GetMonitoringError()) {
      SetNodeStatus(ColorRed, "Error getting workload status", TrayState::Error);
      return;
    }
  }
  auto s = StatusFor(actual, l.IsRestartRecommended());
  if (!s) return;
  // A long start says what it is doing ("Node is Starting Cluster... (pulling node image 43%)").
  const std::string progress =
      actual == node::ControlStateClusterStarting ? l.GetProgressText() : std::string();
  TrayState icon = s->icon;
  // A node that should run but failed to start is in trouble, whatever step it retries.
  if (desired == node::ControlStateRun && actual != node::ControlStateRun &&
      !l.GetStartError().empty())
    icon = TrayState::Error;
  SetNodeStatus(s->color, progress.empty() ? s->title : fmt::format("{} ({})", s->title, progress),
                icon);
}

// Either way the outdated line is hidden before the other one appears.
void StatusSection::RefreshConnection() {
  if (ctx_.listener.IsNatsConnected()) {
    ctx_.Item(menu::NatsRed)->Hide();
    ctx_.Item(menu::NatsGreen)->Show();
  } else {
    ctx_.Item(menu::NatsGreen)->Hide();
    ctx_.Item(menu::NatsRed)->Show();
  }
}

}  // namespace shell
