#pragma once
// The top of the menu: the node's status line (one of three coloured lines), the connection
// line, and the status-bar icon and tooltip, which repeat the status line's message for a user
// who does not open the menu.
#include <optional>
#include <string>
#include <string_view>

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

class StatusSection {
 public:
  explicit StatusSection(ShellContext& ctx) : ctx_(ctx) {}

  // The three status lines and the two connection lines; the icon shows "starting".
  void Build();
  // The status line, icon and tooltip from the listener's values and the cluster's heartbeat.
  void Refresh();
  // The connection line.
  void RefreshConnection();
  // Shows the line of this colour with the title, and the icon of the state.
  void SetNodeStatus(std::string_view color, const std::string& title, TrayState icon);

  TrayState IconState() const;

 private:
  ShellContext& ctx_;
  mutable std::mutex mu_;
  TrayState icon_ = TrayState::Busy;
};

}  // namespace shell
