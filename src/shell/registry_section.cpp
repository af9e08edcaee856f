/*
 * Mirrors two sources in the registry submenu: the listener's start options set the proxy
 * checkbox, and the node's cache list yields one disabled line per cache. Build must run before
 * Refresh, which looks up the fixed items by key and uses them without a null check. A cache line
 * is hidden rather than removed, so a cache that comes back reuses it. The click handlers act on
 * the node and leave the display to a later Refresh.
 */
#include "shell/registry_section.hpp"

#include <fmt/format.h>

#include <set>
#include <utility>
#include <vector>

#include "shell/shell_dialogs.hpp"
#include "shell/size_format.hpp"

namespace shell {

void RegistrySection::Build() {
  MenuItem* registry = ctx_.Add(menu::Registry, ctx_.tray.AddMenuItem("Registry", ""));
  ctx_.Add(menu::ProxyEnable, registry->AddSubMenuItemCheckbox("Enable Proxy", "", false))
      ->Disable();
  ctx_.Add(menu::ProxyPurge, registry->AddSubMenuItem("Purge Proxy Storage", ""));
}

MenuItem* RegistrySection::FindLine(const std::string& name) const {
  std::lock_guard lk(mu_);
  auto it = lines_.find(name);
  return it == lines_.end() ? nullptr : it->second;
}

void RegistrySection::Refresh() {
  MenuItem* enable = ctx_.Item(menu::ProxyEnable);
  if (auto options = ctx_.listener.GetStartOptions()) {
    enable->Enable();
    if (!options->DisableProxies) {
      enable->Check();
    } else {
      enable->Uncheck();
    }
  } else {
    enable->Disable();
  }
  std::vector<RegistryCacheInfo> caches;
  // After a failed read the list stays empty, so the last loop hides the existing cache lines
  // until a read succeeds.
  if (auto r = ctx_.node.GetRegistryProxyInfo(); !r) {
    ctx_.log.Error(r.error(), "error retrieving image proxy info");
  } else {
    caches = std::move(*r);
  }
  std::set<std::string> visited;
  for (const auto& c : caches) {
    visited.insert(c.name);
    const std::string title = fmt::format("{} disk usage: {}", c.name, FormatSize(c.size));
    MenuItem* line = FindLine(c.name);
    if (line) {
      line->SetTitle(title);
      line->Show();
    } else {
      line = ctx_.Item(menu::Registry)->AddSubMenuItem(title, "");
      line->Disable();
      // Held for the map write only: FindLine locks the same non-recursive mutex, so holding it
      // across the loop would deadlock.
      std::lock_guard lk(mu_);
      lines_[c.name] = line;
    }
  }
  // Works on a copy so that no menu call runs under mu_. With lines for "a" and "b" and a report
  // of "b" alone, "a" is hidden.
  std::vector<std::pair<std::string, MenuItem*>> lines;
  {
    std::lock_guard lk(mu_);
    lines.assign(lines_.begin(), lines_.end());
  }
  for (auto& [name, line] : lines)
    if (!visited.contains(name)) line->Hide();
}

bool RegistrySection::OnProxyEnable() {
  auto options = ctx_.listener.GetStartOptions();
  if (!options) {
    ctx_.log.Error(core::Error::New("start options not available"),
                   "MenuProxyEnable: start options not available");
    return false;
  }
  options->DisableProxies = !options->DisableProxies;
  ctx_.SetStartOptions(*options);
  return true;
}

void RegistrySection::OnPurge() {
  ctx_.Go([this] { openPurgeProxyCacheDialog(); });
}

void RegistrySection::openPurgeProxyCacheDialog() {
  ctx_.gate.Once("purge", [this] {
    DialogOptions o = DefaultDialogOptions("Yes");
    o.key = "purge";
    auto r = ctx_.dialogs.Question("Are you sure you want to purge the image proxy cache?", o);
    if (!r || *r != DialogOutcome::Ok) return;
    ctx_.log.Info("Purging image cache");
    if (auto err = ctx_.node.PurgeRegistryCache()) ctx_.log.Error(err, "error purging image cache");
    // Queued after a failed purge too, so the sizes shown are read from the node again.
    ctx_.refresher.RefreshRegistryMenu();
  });
}

}  // namespace shell
