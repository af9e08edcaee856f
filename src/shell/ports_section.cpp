/*
 * Keeps one menu line for each pair of port and protocol, created when first seen and afterwards
 * retitled, shown or hidden. Build must run before Refresh, because it adds the parent item and
 * the placeholder that Refresh looks up. The mutex covers the map alone, so menu calls on existing
 * lines run outside it.
 */
#include "shell/ports_section.hpp"

#include <fmt/format.h>

#include <set>
#include <vector>

#include "node/control_state.hpp"

namespace shell {

void PortsSection::Build() {
  MenuItem* parent = ctx_.Add(menu::PortStatus, ctx_.tray.AddMenuItem("Port Status", ""));
  auto placeholder = std::make_unique<PortStatus>(*parent, "No status available");
  placeholder->Hide();
  {
    std::lock_guard lk(mu_);
    lines_[std::string(kPlaceholderKey)] = std::move(placeholder);
  }
  parent->Disable();
}

PortStatus* PortsSection::Find(const std::string& key) const {
  std::lock_guard lk(mu_);
  auto it = lines_.find(key);
  return it == lines_.end() ? nullptr : it->second.get();
}

void PortsSection::Refresh() {
  MenuItem* parent = ctx_.Item(menu::PortStatus);
  if (ctx_.listener.GetActualState() != node::ControlStateRun ||
      ctx_.listener.GetDesiredState() != node::ControlStateRun) {
    parent->Disable();
    return;
  }
  parent->Enable();
  kube::PodStatusMap pods;
  // A failed or empty query leaves pods empty, so the port lines are hidden and the placeholder
  // appears.
  if (auto r = ctx_.node.PodDeployStatus(true); !r) {
    ctx_.log.Error(r.error(), "refresh port status, get pod deploy status");
  } else if (*r) {
    pods = **r;
  }
  std::set<PortStatus*> used;
  bool handled = false;
  for (const auto& [_, pod] : pods) {
    if (!pod.PortStatus) continue;
    for (const auto& p : pod.PortStatus->Ports) {
      // Port 8080 with protocol tcp gives "8080/tcp"; two pods with the same pair share that line
      // and the later title stays.
      const std::string key = fmt::format("{}/{}", p.Port, p.Protocol);
      PortStatus* line = nullptr;
      {
        std::lock_guard lk(mu_);
        auto& slot = lines_[key];
        if (!slot) slot = std::make_unique<PortStatus>(*parent, key);
        line = slot.get();
      }
      used.insert(line);
      handled = true;
      if (p.Error) {
        line->SetTitle(fmt::format("{}: {}: {}", key, p.Status, *p.Error));
      } else {
        line->SetTitle(fmt::format("{}: {}", key, p.Status));
      }
    }
  }
  std::vector<PortStatus*> all;
  {
    std::lock_guard lk(mu_);
    for (auto& [_, line] : lines_) all.push_back(line.get());
  }
  // The placeholder is never in used, so this loop hides it too.
  for (PortStatus* line : all) {
    if (used.contains(line)) {
      line->Show();
    } else {
      line->Hide();
    }
  }
  if (!handled) Find(std::string(kPlaceholderKey))->Show();
}

}  // namespace shell
