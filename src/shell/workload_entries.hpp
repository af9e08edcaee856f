#pragma once
// The menu entries of the offered workloads: a checkbox below "Select Workloads", a sub-menu of
// release channels below "Select Release Channels" (visible with two or more channels), a
// sub-menu of options below "Set Workload Options" (visible while enabled with two or more
// options), and the workload's status line below "Workload Status". Clicks on the entries run
// the workload operations on the entry's own listener thread.
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "backend/records.hpp"
#include "control/workloads.hpp"
#include "core/error.hpp"
#include "log/logger.hpp"
#include "shell/menu_item.hpp"

namespace shell {

using Json = nlohmann::ordered_json;
using control::channelsEqual;
using control::EnabledWorkload;
using control::enumFromOption;
using control::findOption;
using control::OptionLineTitle;
using control::optionsEqual;
using control::SortChannels;
using control::updateWorkloadOptionValues;
using control::WorkloadOption;

// The parent items and the two counters shared by all workload entries; the counters and the
// parents' visibility that follows them change under one lock.
class WorkloadMenus {
 public:
  WorkloadMenus(MenuItem& workloads, MenuItem& channels, MenuItem& options)
      : workloads_(workloads), channels_(channels), options_(options) {}

  MenuItem& Workloads() const { return workloads_; }
  MenuItem& Channels() const { return channels_; }
  MenuItem& Options() const { return options_; }

  void ShowChannelMenu(MenuItem& menu);
  void HideChannelMenu(MenuItem& menu);
  void CountNewChannelMenu();
  void ShowOptionMenu(MenuItem& menu);
  void HideOptionMenu(MenuItem& menu);
  // Shows "Select Release Channels" while any workload's channel sub-menu is visible.
  void UpdateMainChannelMenu();

  int VisibleChannelMenuCount() const;
  int WorkloadsRequiringOptionsMenuCount() const;

 private:
  MenuItem& workloads_;
  MenuItem& channels_;
  MenuItem& options_;
  mutable std::mutex mu_;
  int visibleChannelMenuCount_ = 0;
  int workloadsRequiringOptionsMenuCount_ = 0;
};

// What the entries' click listeners need from the rest of the shell.
class WorkloadActions {
 public:
  virtual ~WorkloadActions() = default;
  virtual core::Error AddWorkload(const std::string& name,
                                  const std::map<std::string, std::string>& metadata,
                                  const std::string& channel) = 0;
  virtual core::Error RemoveWorkload(const std::string& name) = 0;
  virtual void RefreshWorkloadMenu() = 0;
  // An information box with the text (blocks until closed).
  virtual void ErrorInfo(const std::string& text) = 0;
  virtual core::Result<std::optional<std::string>> OptionDialog(
      const std::string& workloadName, const std::string& optionName, const std::string& current,
      const std::vector<std::string>& choices) = 0;
  // Starts a listener loop on a thread of its own.
  virtual void Go(std::function<void()> fn) = 0;
};

class WorkloadItem {
 public:
  static std::unique_ptr<WorkloadItem> New(const std::string& name, const std::string& displayName,
                                           const std::vector<std::string>& channels,
                                           const logging::Logger& log, WorkloadMenus& menus,
                                           WorkloadActions& actions);
  WorkloadItem(const WorkloadItem&) = delete;
  WorkloadItem& operator=(const WorkloadItem&) = delete;

  const std::string& Name() const { return name_; }
  const std::string& DisplayName() const { return displayName_; }

  void SetEnabled(bool enabled);
  bool IsEnabled() const;
  std::string GetCurrentChannel() const;
  bool SetCurrentChannel(const std::string& channel);
  bool SetCurrentVersion(const std::string& version);
  std::string GetCurrentVersion() const;
  std::vector<WorkloadOption> GetOptions() const;
  void SetOptions(const std::vector<WorkloadOption>& options);
  void SetChannels(const std::vector<std::string>& channels);
  std::vector<std::string> GetChannels() const;

  // The entries, for tests and screenshots.
  MenuItem* WorkloadMenu() const { return workloadMenu_; }
  MenuItem* ChannelMenu() const { return channelMenu_; }
  MenuItem* OptionMenu() const { return optionMenu_; }
  MenuItem* ChannelItem(const std::string& channel) const;
  MenuItem* OptionItem(const std::string& optionName) const;

  // Ends the click listeners (their queues are closed).
  void StopListening();

 private:
  WorkloadItem(std::string name, std::string displayName, logging::Logger log, WorkloadMenus& menus,
               WorkloadActions& actions)
      : name_(std::move(name)),
        displayName_(std::move(displayName)),
        log_(std::move(log)),
        menus_(menus),
        actions_(actions) {}

  // Bodies for callers that hold mu_.
  void setChannels(const std::vector<std::string>& channels);
  bool setCurrentChannel(const std::string& channel);
  void setOptions(const std::vector<WorkloadOption>& options);
  void updateWorkloadMenuTitle();
  void updateWorkloadOptionTitle(const WorkloadOption& option, bool allowAdd);
  void showChannelMenu() { menus_.ShowChannelMenu(*channelMenu_); }
  void hideChannelMenu() { menus_.HideChannelMenu(*channelMenu_); }
  void showOptionMenu() { menus_.ShowOptionMenu(*optionMenu_); }
  void hideOptionMenu() { menus_.HideOptionMenu(*optionMenu_); }

  void listen(MenuItem* item, std::function<void()> onClick);
  void handleWorkloadOnClick();
  void handleChannelOnClick(const std::string& channel);
  void handleOptionOnClick(const std::string& optionName);
  core::Error addWorkload();

  const std::string name_;
  const std::string displayName_;
  const logging::Logger log_;
  WorkloadMenus& menus_;
  WorkloadActions& actions_;

  mutable std::mutex mu_;
  MenuItem* workloadMenu_ = nullptr;
  MenuItem* channelMenu_ = nullptr;
  MenuItem* optionMenu_ = nullptr;
  std::map<std::string, MenuItem*> channelMenuItems_;
  std::map<std::string, MenuItem*> optionMenuItems_;
  std::vector<std::string> channels_;
  std::vector<WorkloadOption> options_;
  std::string currentChannel_;
  std::string currentVersion_;
  bool enabled_ = false;
  std::vector<MenuItem*> listened_;
};

// The status line of one workload: two sibling items with the same title, one without and one
// with sub-lines for the extended status; at most one of them is visible.
class WorkloadStatus {
 public:
  WorkloadStatus(MenuItem& parent, const std::string& title);
  bool Show();
  bool Hide();
  bool SetTitle(const std::string& title);
  bool SetStatus(const std::vector<std::string>& lines);

  bool IsVisible() const;
  MenuItem* PlainMenu() const { return plainMenu_; }
  MenuItem* ExtMenu() const { return extMenu_; }
  std::vector<MenuItem*> StatusMenus() const;

 private:
  mutable std::mutex mu_;
  MenuItem* plainMenu_;
  MenuItem* extMenu_;
  std::vector<std::string> statusText_;
  std::vector<MenuItem*> statusMenus_;
  bool visible_ = true;
};

// The status line of one port below "Port Status".
class PortStatus {
 public:
  PortStatus(MenuItem& parent, const std::string& title) : m_(parent.AddSubMenuItem(title, "")) {}
  bool Show() { return m_->Show(); }
  bool Hide() { return m_->Hide(); }
  bool SetTitle(const std::string& title) { return m_->SetTitle(title); }
  MenuItem* Item() const { return m_; }

 private:
  MenuItem* m_;
};

}  // namespace shell
