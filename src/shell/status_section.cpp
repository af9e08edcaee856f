#include "shell/status_section.hpp"

#include <fmt/format.h>

#include <map>
#include <utility>
#include <vector>

#include "core/strings.hpp"
#include "node/control_state.hpp"
#include "shell/shell_dialogs.hpp"

namespace shell {

std::optional<StatusLook> StatusFor(const std::string& actual, bool restartRecommended) {
  if (actual == node::ControlStateRun)
    return StatusLook{
        ColorGreen,
        restartRecommended ? "Node is Running (RESTART TO APPLY CHANGES)" : "Node is Running",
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

std::string CheckLine(const control::Check& check) {
  std::string finding = check.finding;
  if (!finding.empty())
    finding[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(finding[0])));
  return fmt::format("{}: {}", check.title, finding);
}

std::string TroubleshootText(const std::vector<control::Check>& checks) {
  std::string text;
  for (const auto& c : checks) {
    if (c.verdict != control::Verdict::Failing) continue;
    if (!text.empty()) text += "\n\n";
    text += fmt::format("{}\n{}", c.title, c.finding);
    if (!c.fix.empty()) text += fmt::format("\nFix: {}", c.fix);
  }
  if (text.empty()) return "No check fails now.";
  return "Vexa Node cannot run:\n\n" + text;
}

void StatusSection::Build() {
  auto line = [&](std::string_view key, const std::string& title, ImageBytes icon, bool visible) {
    MenuItem* m = ctx_.Add(key, ctx_.tray.AddMenuItem(title, ""));
    m->SetIcon(icon);
    m->Disable();
    if (!visible) m->Hide();
  };
  line(menu::StatusRed, "", redIconBinary(), false);
  line(menu::StatusOrange, "Node is Starting...", orangeIconBinary(), true);
  line(menu::StatusGreen, "", greenIconBinary(), false);
  line(menu::NatsRed, "Service Disconnected", redIconBinary(), false);
  line(menu::NatsGreen, "Service Connected", greenIconBinary(), false);
  ctx_.Add(menu::Troubleshoot, ctx_.tray.AddMenuItem("Troubleshoot...", ""))->Hide();
  ctx_.tray.SetStateIcon(trayStateIcons(TrayState::Busy));
  ctx_.tray.SetTooltip(TooltipFor("Node is Starting..."));
}

TrayState StatusSection::IconState() const {
  std::lock_guard lk(mu_);
  return icon_;
}

void StatusSection::SetNodeStatus(std::string_view color, const std::string& title, TrayState icon,
                                  const std::string& note) {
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
    ctx_.log.Error(core::Error::New("no such color"), "error set node status: no such color",
                   "color", color);
    return;
  }
  for (auto key : hidden) ctx_.Item(key)->Hide();
  MenuItem* line = ctx_.Item(shown);
  line->Show();
  line->SetTitle(title);
  {
    std::lock_guard lk(mu_);
    icon_ = icon;
  }
  ctx_.tray.SetStateIcon(trayStateIcons(icon));
  ctx_.tray.SetTooltip(note.empty() ? TooltipFor(title) : TooltipFor(title) + "\n" + note);
}

void StatusSection::Refresh() {
  auto key = ctx_.HasApiKey();
  if (!key || !*key) {
    // The line names the cause itself.
    ctx_.Item(menu::Troubleshoot)->Hide();
    SetNodeStatus(ColorRed, "API key not present", TrayState::Error);
    return;
  }
  auto& l = ctx_.listener;
  const auto desired = l.GetDesiredState();
  const auto actual = l.GetActualState();
  if (desired == node::ControlStateRun && actual == node::ControlStateRun) {
    ctx_.Item(menu::Troubleshoot)->Hide();
    auto hb = ctx_.node.GetHeartbeatStatus();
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
  // The line keeps its text; what stops the node shows in the tooltip and "Troubleshoot...".
  std::string note;
  std::optional<control::Check> failing;
  if (cannotRun()) {
    failing = control::FirstFailing(cachedChecks());
  } else {
    // A later trouble is looked at afresh, not through what an earlier one found.
    std::lock_guard lk(mu_);
    checks_.clear();
    checkedAt_.reset();
  }
  MenuItem* troubleshoot = ctx_.Item(menu::Troubleshoot);
  if (failing) {
    note = CheckLine(*failing);
    troubleshoot->Show();
  } else {
    troubleshoot->Hide();
  }
  {
    // Said once per cause, not at every refresh.
    std::lock_guard lk(mu_);
    const std::string id = failing ? failing->id : std::string();
    if (id != shownFailing_) {
      if (failing)
        ctx_.log.Info("node cannot run", "check", failing->id, "finding", failing->finding);
      shownFailing_ = id;
    }
  }
  SetNodeStatus(s->color, progress.empty() ? s->title : fmt::format("{} ({})", s->title, progress),
                icon, note);
}

bool StatusSection::cannotRun() const {
  auto& l = ctx_.listener;
  const auto actual = l.GetActualState();
  if (actual == node::ControlStateDocker) return true;
  return l.GetDesiredState() == node::ControlStateRun && actual != node::ControlStateRun &&
         !l.GetStartError().empty();
}

std::vector<control::Check> StatusSection::cachedChecks() {
  std::lock_guard lk(mu_);
  const auto now = std::chrono::steady_clock::now();
  if (!checking_ && !ctx_.Stopping() && (!checkedAt_ || now - *checkedAt_ >= kRecheckInterval)) {
    // The checks take up to their bound; the refresh thread does not wait for them.
    checking_ = true;
    ctx_.Go([this] {
      storeChecks(ctx_.node.RunChecks());
      ctx_.refresher.RefreshStatus();
    });
  }
  return checks_;
}

void StatusSection::storeChecks(std::vector<control::Check> checks) {
  std::lock_guard lk(mu_);
  checks_ = std::move(checks);
  checkedAt_ = std::chrono::steady_clock::now();
  checking_ = false;
}

void StatusSection::DiagnoseStartFailure(std::function<void(const std::string&)> done) {
  ctx_.Go([this, done = std::move(done)] {
    auto checks = ctx_.node.RunChecks();
    auto first = control::FirstFailing(checks);
    storeChecks(std::move(checks));
    done(first ? CheckLine(*first) : std::string());
    ctx_.refresher.RefreshStatus();
  });
}

void StatusSection::OnTroubleshoot() {
  ctx_.Go([this] {
    ctx_.gate.Once("troubleshoot", [this] {
      auto checks = ctx_.node.RunChecks();
      const std::string text = TroubleshootText(checks);
      storeChecks(std::move(checks));
      ctx_.refresher.RefreshStatus();
      DialogOptions opts = DefaultDialogOptions("OK");
      opts.title = "Troubleshoot Vexa Node";
      opts.extraButton = "Copy Text";
      opts.key = "troubleshoot";
      auto r = ctx_.dialogs.Information(text, opts);
      if (r && *r == DialogOutcome::Extra) {
        if (auto err = ctx_.dialogs.SetClipboardText(text))
          ctx_.log.Error(err, "error copying troubleshooting text");
      } else if (!r) {
        ctx_.log.Error(r.error(), "error displaying troubleshooting dialog");
      }
    });
  });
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
