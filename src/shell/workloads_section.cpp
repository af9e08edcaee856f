/*
 * Keeps the workload part of the tray menu in step with the node: a status line for each known
 * workload, and an entry with its channel and options. BuildStatus and BuildSelectors create the
 * fixed menu items and must run first, because the other methods dereference them. InitEntries
 * fills the name-keyed tables from the node's workload list, RefreshEntries sets which entries are
 * enabled, and RefreshStatusLines joins that state with the pods' state into text. The mutex
 * guarding the tables must not be held when calling FindItem or FindStatus, which lock it
 * themselves.
 */
#include "shell/workloads_section.hpp"

#include <fmt/format.h>

#include <set>

#include "control/workloads.hpp"
#include "node/control_state.hpp"
#include "shell/shell_dialogs.hpp"

namespace shell {

// Members go in reverse order of declaration, so the entries in items_ are destroyed before the
// menus_ they were created with.
WorkloadsSection::~WorkloadsSection() = default;

void WorkloadsSection::BuildStatus() {
  MenuItem* parent = ctx_.Add(menu::WorkloadStatus, ctx_.tray.AddMenuItem("Workload Status", ""));
  auto placeholder = std::make_unique<WorkloadStatus>(*parent, "No status available");
  placeholder->Hide();
  {
    std::lock_guard lk(mu_);
    // The placeholder shares the table with the real lines but has no displayNames_ entry, so
    // loops over the names pass it by.
    statusLines_[std::string(kPlaceholderKey)] = std::move(placeholder);
  }
  parent->Disable();
}

void WorkloadsSection::BuildSelectors() {
  MenuItem* workloads = ctx_.Add(menu::Workloads, ctx_.tray.AddMenuItem("Select Workloads", ""));
  // Stays disabled until RefreshEntries finds an API key.
  workloads->Disable();
  MenuItem* channels =
      ctx_.Add(menu::Channels, ctx_.tray.AddMenuItem("Select Release Channels", ""));
  channels->Hide();
  MenuItem* options =
      ctx_.Add(menu::WorkloadOptions, ctx_.tray.AddMenuItem("Set Workload Options", ""));
  options->Hide();
  menus_ = std::make_unique<WorkloadMenus>(*workloads, *channels, *options);
}

// The pointer is used after the lock is released. That works because items_ only grows:
// InitEntries updates an existing entry in place and nothing erases one.
WorkloadItem* WorkloadsSection::FindItem(const std::string& name) const {
  std::lock_guard lk(mu_);
  auto it = items_.find(name);
  return it == items_.end() ? nullptr : it->second.get();
}

WorkloadStatus* WorkloadsSection::FindStatus(const std::string& name) const {
  std::lock_guard lk(mu_);
  auto it = statusLines_.find(name);
  return it == statusLines_.end() ? nullptr : it->second.get();
}

void WorkloadsSection::StopListening() {
  std::lock_guard lk(mu_);
  for (auto& [_, item] : items_) item->StopListening();
}

void WorkloadsSection::RefreshStatusLines() {
  MenuItem* parent = ctx_.Item(menu::WorkloadStatus);
  if (ctx_.listener.GetActualState() != node::ControlStateRun ||
      ctx_.listener.GetDesiredState() != node::ControlStateRun) {
    // Both the actual and the desired state must be "run"; otherwise the lines keep their last
    // text below a disabled parent.
    parent->Disable();
    return;
  }
  parent->Enable();
  kube::PodStatusMap pods;
  // A failed query leaves the map empty, so each workload line is hidden and the placeholder
  // appears.
  if (auto r = ctx_.node.PodDeployStatus(false); r && *r) pods = **r;
  std::map<std::string, std::string> names;
  {
    std::lock_guard lk(mu_);
    // Works on a copy because FindStatus and FindItem lock mu_ in the loop, and a std::mutex
    // locked twice by one thread would deadlock.
    names = displayNames_;
  }
  bool shown = false;
  for (const auto& [name, display] : names) {
    WorkloadStatus* line = FindStatus(name);
    if (!line) continue;
    WorkloadItem* item = FindItem(name);
    const bool enabled = item && item->IsEnabled();
    auto it = pods.find(name);
    if (it == pods.end() || it->second.Version.empty()) {
      line->Hide();
      continue;
    }
    const auto& pod = it->second;
    // With display name "Web" and pod version "v1", status "Running" gives "Web v1: Running" if
    // the entry is enabled and "Web v1: Stopping..." if not. An empty status gives "Web:
    // Starting..." when enabled and hides the line otherwise.
    if (!pod.Status.empty()) {
      if (enabled) {
        line->SetTitle(fmt::format("{} {}: {}", display, pod.Version, pod.Status));
        line->SetStatus(pod.ExtendedStatus);
      } else {
        line->SetTitle(fmt::format("{} {}: Stopping...", display, pod.Version));
        line->SetStatus({});
      }
      line->Show();
      shown = true;
    } else if (enabled) {
      line->SetTitle(fmt::format("{}: Starting...", display));
      line->SetStatus({});
      line->Show();
      shown = true;
    } else {
      line->Hide();
      line->SetStatus({});
    }
  }
  WorkloadStatus* placeholder = FindStatus(std::string(kPlaceholderKey));
  if (shown) {
    placeholder->Hide();
  } else {
    placeholder->Show();
  }
}

core::Result<std::vector<EnabledWorkload>> WorkloadsSection::getEnabledWorkloads() {
  auto cfg = ctx_.node.GetConfig();
  if (!cfg) {
    ctx_.log.Error(cfg.error(), "error getting config");
    return core::Fail(cfg.error());
  }
  auto enabled = control::EnabledWorkloads(ctx_.node, *cfg);
  if (!enabled) {
    ctx_.log.Error(enabled.error(), "error getting client config");
    ctx_.log.Info("using no workloads");
    // An empty list counts as success, so RefreshEntries then disables each entry that was
    // enabled. A failed GetConfig above returns an error instead, which leaves the entries as they
    // are.
    return std::vector<EnabledWorkload>{};
  }
  return enabled;
}

core::Result<std::vector<WorkloadOption>> WorkloadsSection::getWorkloadOptions(
    const std::string& name, const std::string& channel) {
  auto cfg = ctx_.node.GetConfig();
  if (!cfg) {
    ctx_.log.Error(cfg.error(), "error getting config");
    return core::Fail(cfg.error());
  }
  auto options = control::WorkloadOptions(ctx_.node, *cfg, name, channel);
  if (!options) {
    ctx_.log.Error(options.error(), "error getting workload", "workloadName", name, "channel",
                   channel);
  }
  return options;
}

void WorkloadsSection::RefreshEntries() {
  auto key = ctx_.HasApiKey();
  if (key && *key) {
    menus_->Workloads().Enable();
  } else {
    menus_->Workloads().Disable();
  }
  auto enabled = getEnabledWorkloads();
  if (!enabled) {
    ctx_.log.Error(enabled.error(), "error getting enabled workloads");
  } else {
    // Starts as the set of enabled entries and loses each name the configuration still lists; what
    // remains is switched off at the end. With a and b enabled and a configuration of b and c, c
    // is switched on and a off.
    std::set<std::string> previously;
    std::vector<WorkloadItem*> items;
    {
      std::lock_guard lk(mu_);
      for (auto& [name, item] : items_) {
        items.push_back(item.get());
        if (item->IsEnabled()) previously.insert(name);
      }
    }
    for (const auto& w : *enabled) {
      WorkloadItem* item = FindItem(w.Name);
      // A configured workload without an entry is skipped; InitEntries is what creates entries.
      if (!item) continue;
      previously.erase(w.Name);
      item->SetEnabled(true);
      const bool channelChanged = item->SetCurrentChannel(w.Channel);
      // Both setters run before the test, since calling them inside the || would skip the version
      // whenever the channel had changed.
      const bool versionChanged = item->SetCurrentVersion(w.Version);
      if (channelChanged || versionChanged) {
        auto options = getWorkloadOptions(w.Name, w.Channel);
        if (!options) {
          ctx_.log.Error(options.error(), "using nil workload options due to error");
          item->SetOptions({});
        } else {
          updateWorkloadOptionValues(*options, w.Metadata);
          item->SetOptions(*options);
        }
      } else {
        // With channel and version unchanged, the options already held are reused and only their
        // values are updated, which saves a lookup through the node.
        auto options = item->GetOptions();
        updateWorkloadOptionValues(options, w.Metadata);
        item->SetOptions(options);
      }
    }
    for (WorkloadItem* item : items)
      if (previously.contains(item->Name())) item->SetEnabled(false);
  }
  menus_->UpdateMainChannelMenu();
}

void WorkloadsSection::InitEntries() {
  auto cfg = ctx_.node.GetConfig();
  if (!cfg) {
    ctx_.log.Error(cfg.error(), "error getting config");
    return;
  }
  auto all = ctx_.node.GetAllWorkloads(*cfg);
  if (!all) {
    ctx_.log.Error(all.error(), "error initialize available workloads");
    return;
  }
  for (const auto& w : *all) {
    WorkloadItem* existing = nullptr;
    {
      std::lock_guard lk(mu_);
      displayNames_[w.name] = w.displayName;
      if (auto it = items_.find(w.name); it != items_.end()) existing = it->second.get();
    }
    if (existing) {
      existing->SetChannels(w.channels);
      continue;
    }
    // Built without holding mu_, because the new item receives *this and the lock is needed only
    // for the insertion below.
    auto item = WorkloadItem::New(w.name, w.displayName, w.channels, ctx_.log, *menus_, *this);
    std::lock_guard lk(mu_);
    items_[w.name] = std::move(item);
  }
  menus_->UpdateMainChannelMenu();
  std::map<std::string, std::string> names;
  {
    std::lock_guard lk(mu_);
    names = displayNames_;  // a sorted table: ascending names
  }
  for (const auto& [name, display] : names) {
    if (FindStatus(name)) continue;
    auto line = std::make_unique<WorkloadStatus>(*ctx_.Item(menu::WorkloadStatus),
                                                 fmt::format("{}: Unknown", display));
    line->Hide();
    std::lock_guard lk(mu_);
    statusLines_[name] = std::move(line);
  }
}

core::Error WorkloadsSection::AddWorkload(const std::string& name,
                                          const std::map<std::string, std::string>& metadata,
                                          const std::string& channel) {
  return ctx_.node.AddWorkload(name, metadata, channel);
}

core::Error WorkloadsSection::RemoveWorkload(const std::string& name) {
  return ctx_.node.RemoveWorkload(name);
}

core::Result<std::optional<std::string>> WorkloadsSection::OptionDialog(
    const std::string& workloadName, const std::string& optionName, const std::string& current,
    const std::vector<std::string>& choices) {
  return OpenWorkloadOptionDialog(ctx_.dialogs, ctx_.log, workloadName, optionName, current,
                                  choices);
}

}  // namespace shell
