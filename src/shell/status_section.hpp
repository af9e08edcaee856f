#pragma once
// The top of the menu: the node's status line (one of three coloured lines), the connection
// line, and the status-bar icon and tooltip, which repeat the status line's message for a user
// who does not open the menu.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "control/checks.hpp"
#include "shell/icons.hpp"
#include "shell/shell_context.hpp"

namespace shell {

// Colours of the status line.
inline constexpr std::string_view ColorRed = "RED";
inline constexpr std::string_view ColorOrange = "ORANGE";
inline constexpr std::string_view ColorGreen = "GREEN";

// The status line and icon for an actual state; nothing for states that leave them unchanged.
struct StatusLook {
  std::string_view color;
  std::string title;
  TrayState icon;
};
std::optional<StatusLook> StatusFor(const std::string& actual, bool restartRecommended);

// The tooltip for a status line: "Vexa Node: Running" for "Node is Running".
std::string TooltipFor(const std::string& title);

// The text of the troubleshooting dialog: each failing check with what was found and its fix.
std::string TroubleshootText(const std::vector<control::Check>& checks);
// "Container engine running: the container engine is not running..." for a tooltip or a
// notification.
std::string CheckLine(const control::Check& check);

class StatusSection {
 public:
  // How often the checks run again while the node cannot run.
  static constexpr std::chrono::seconds kRecheckInterval{30};

  explicit StatusSection(ShellContext& ctx) : ctx_(ctx) {}

  // The three status lines, the two connection lines and "Troubleshoot..." (hidden until a
  // check fails while the node cannot run); the icon shows "starting".
  void Build();
  // The status line, icon and tooltip from the listener's values and the cluster's heartbeat.
  void Refresh();
  // The connection line.
  void RefreshConnection();
  // Shows the line of this colour with the title, and the icon of the state. A note goes on a
  // line of its own below the tooltip's status.
  void SetNodeStatus(std::string_view color, const std::string& title, TrayState icon,
                     const std::string& note = {});

  TrayState IconState() const;

  // "Troubleshoot...": runs the checks afresh and shows the failing ones with their fixes in
  // one dialog.
  void OnTroubleshoot();
  // Runs the checks now (on a thread of the shell) and passes the first failing one's line, or
  // "" when none fails, to done.
  void DiagnoseStartFailure(std::function<void(const std::string&)> done);

 private:
  // The node should run or waits for the engine, and does not: the checks may say why.
  bool cannotRun() const;
  // The checks of the last run while the node could not run; starts a new run in the
  // background when they are older than kRecheckInterval.
  std::vector<control::Check> cachedChecks();
  void storeChecks(std::vector<control::Check> checks);

  ShellContext& ctx_;
  mutable std::mutex mu_;
  TrayState icon_ = TrayState::Busy;
  std::vector<control::Check> checks_;
  std::optional<std::chrono::steady_clock::time_point> checkedAt_;
  bool checking_ = false;
  std::string shownFailing_;  // the check the menu names now, "" for none
};

}  // namespace shell
