/*
 * Keeps the tray entries of each workload in step with its channels, options and status, and turns
 * clicks into workload operations. Refreshes enter through the public setters, which lock the item
 * and call the lower-case bodies; clicks arrive on listener threads, which release that lock
 * before they run an operation, a dialog or a refresh. Items reach the shared parent menus through
 * WorkloadMenus, whose own lock is taken inside the item's lock, never the other way round. Menu
 * lines are not deleted: they are hidden and used again when their channel, option or status line
 * returns.
 */
#include "shell/workload_entries.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "core/strings.hpp"
#include "shell/plain_text.hpp"

namespace shell {

// ---- WorkloadMenus ----

void WorkloadMenus::ShowChannelMenu(MenuItem& menu) {
  std::lock_guard lk(mu_);
  // The count moves only when Show reports a change, so repeated calls for a visible sub-menu do
  // not count it twice.
  if (menu.Show()) ++visibleChannelMenuCount_;
}

void WorkloadMenus::HideChannelMenu(MenuItem& menu) {
  std::lock_guard lk(mu_);
  if (menu.Hide()) --visibleChannelMenuCount_;
}

// A new channel sub-menu starts out visible without a counted Show. Without this step, hiding it
// for a workload with one channel would take the count from 0 to -1 instead of from 1 to 0.
void WorkloadMenus::CountNewChannelMenu() {
  std::lock_guard lk(mu_);
  ++visibleChannelMenuCount_;
}

void WorkloadMenus::ShowOptionMenu(MenuItem& menu) {
  std::lock_guard lk(mu_);
  if (!menu.Show()) return;
  // Only the step from 0 to 1 shows the parent; going from 1 to 2 leaves it alone. HideOptionMenu
  // mirrors this at the step back to 0.
  if (++workloadsRequiringOptionsMenuCount_ == 1) options_.Show();
}

void WorkloadMenus::HideOptionMenu(MenuItem& menu) {
  std::lock_guard lk(mu_);
  if (!menu.Hide()) return;
  if (--workloadsRequiringOptionsMenuCount_ == 0) options_.Hide();
}

// The channel parent does not follow its counter by itself, unlike the options parent: callers run
// this after they have changed sub-menus.
void WorkloadMenus::UpdateMainChannelMenu() {
  std::lock_guard lk(mu_);
  if (visibleChannelMenuCount_ > 0) {
    channels_.Show();
  } else {
    channels_.Hide();
  }
}

int WorkloadMenus::VisibleChannelMenuCount() const {
  std::lock_guard lk(mu_);
  return visibleChannelMenuCount_;
}

int WorkloadMenus::WorkloadsRequiringOptionsMenuCount() const {
  std::lock_guard lk(mu_);
  return workloadsRequiringOptionsMenuCount_;
}

// ---- WorkloadItem ----

std::unique_ptr<WorkloadItem> WorkloadItem::New(const std::string& name,
                                                const std::string& displayName,
                                                const std::vector<std::string>& channels,
                                                const logging::Logger& log, WorkloadMenus& menus,
                                                WorkloadActions& actions) {
  std::unique_ptr<WorkloadItem> item(new WorkloadItem(
      name, displayName, log.WithName("workload-item").WithValues("workloadName", name), menus,
      actions));
  WorkloadItem* w = item.get();
  {
    // setChannels already starts listener threads, so the lock makes an early channel click wait
    // until the entry is complete.
    std::lock_guard lk(w->mu_);
    w->workloadMenu_ = menus.Workloads().AddSubMenuItemCheckbox(displayName, "", false);
    w->channelMenu_ = menus.Channels().AddSubMenuItem(displayName, "");
    menus.CountNewChannelMenu();
    w->optionMenu_ = menus.Options().AddSubMenuItem(displayName, "");
    w->setChannels(channels);
    // A new option sub-menu was never counted as visible.
    w->optionMenu_->Hide();
    // Follows setChannels because the check mark needs an existing box; the default is the first
    // channel in sorted order.
    if (!w->channels_.empty()) w->setCurrentChannel(w->channels_.front());
    // Needed although setChannels does the same: for an empty list that method returns early and
    // the new sub-menu would stay visible.
    if (w->channels_.size() > 1) {
      w->showChannelMenu();
    } else {
      w->hideChannelMenu();
    }
  }
  w->listen(w->workloadMenu_, [w] { w->handleWorkloadOnClick(); });
  return item;
}

// Gives each menu item its own thread, so clicks on one item are handled in turn and an open
// dialog blocks only that item. The callbacks hold a raw pointer to the WorkloadItem, which must
// therefore outlive these threads.
void WorkloadItem::listen(MenuItem* item, std::function<void()> onClick) {
  listened_.push_back(item);
  actions_.Go([item, onClick = std::move(onClick)] {
    while (item->GetClickedChannel().recv()) onClick();
  });
}

// Closing the queues lets the loops end but does not wait for them; a handler already under way
// runs on.
void WorkloadItem::StopListening() {
  std::lock_guard lk(mu_);
  for (MenuItem* m : listened_) m->GetClickedChannel().close();
}

MenuItem* WorkloadItem::ChannelItem(const std::string& channel) const {
  std::lock_guard lk(mu_);
  auto it = channelMenuItems_.find(channel);
  return it == channelMenuItems_.end() ? nullptr : it->second;
}

MenuItem* WorkloadItem::OptionItem(const std::string& optionName) const {
  std::lock_guard lk(mu_);
  auto it = optionMenuItems_.find(optionName);
  return it == optionMenuItems_.end() ? nullptr : it->second;
}

// Together with setOptions this keeps one rule: the option sub-menu is visible only while the
// workload is enabled and has at least two options.
void WorkloadItem::SetEnabled(bool enabled) {
  std::lock_guard lk(mu_);
  if (enabled == enabled_) return;
  if (!enabled) {
    workloadMenu_->Uncheck();
    hideOptionMenu();
  } else {
    workloadMenu_->Check();
    if (options_.size() > 1) {
      showOptionMenu();
    } else {
      hideOptionMenu();
    }
  }
  enabled_ = enabled;
}

bool WorkloadItem::IsEnabled() const {
  std::lock_guard lk(mu_);
  return enabled_;
}

std::string WorkloadItem::GetCurrentChannel() const {
  std::lock_guard lk(mu_);
  return currentChannel_;
}

bool WorkloadItem::SetCurrentChannel(const std::string& channel) {
  std::lock_guard lk(mu_);
  return setCurrentChannel(channel);
}

// A channel without a box is accepted and remembered; setChannels checks its box once the channel
// is offered. Returns false when nothing changed.
bool WorkloadItem::setCurrentChannel(const std::string& channel) {
  if (channel == currentChannel_) return false;
  if (auto it = channelMenuItems_.find(currentChannel_); it != channelMenuItems_.end())
    it->second->Uncheck();
  currentChannel_ = channel;
  if (auto it = channelMenuItems_.find(currentChannel_); it != channelMenuItems_.end())
    it->second->Check();
  updateWorkloadMenuTitle();
  return true;
}

bool WorkloadItem::SetCurrentVersion(const std::string& version) {
  std::lock_guard lk(mu_);
  if (version == currentVersion_) return false;
  currentVersion_ = version;
  return true;
}

std::string WorkloadItem::GetCurrentVersion() const {
  std::lock_guard lk(mu_);
  return currentVersion_;
}

std::vector<WorkloadOption> WorkloadItem::GetOptions() const {
  std::lock_guard lk(mu_);
  return options_;
}

void WorkloadItem::SetOptions(const std::vector<WorkloadOption>& options) {
  std::lock_guard lk(mu_);
  setOptions(options);
}

void WorkloadItem::setOptions(const std::vector<WorkloadOption>& options) {
  if (optionsEqual(options_, options)) return;
  if (options.size() > 1 && enabled_) {
    showOptionMenu();
  } else {
    hideOptionMenu();
  }
  for (const auto& o : options) updateWorkloadOptionTitle(o, true);
  // Compares the old list with the new one to hide lines of vanished options, so options_ may be
  // replaced only after this loop.
  for (const auto& o : options_) {
    if (findOption(o.Name, options)) continue;
    if (auto it = optionMenuItems_.find(o.Name); it != optionMenuItems_.end()) it->second->Hide();
  }
  options_ = options;
}

void WorkloadItem::SetChannels(const std::vector<std::string>& channels) {
  std::lock_guard lk(mu_);
  setChannels(channels);
}

std::vector<std::string> WorkloadItem::GetChannels() const {
  std::lock_guard lk(mu_);
  return channels_;
}

void WorkloadItem::setChannels(const std::vector<std::string>& given) {
  // Sorting before the comparison means that the same channels in another order cause no menu
  // work.
  auto channels = SortChannels(given);
  if (channelsEqual(channels, channels_)) return;
  channels_ = channels;
  for (const auto& c : channels_) {
    // An existing box already has a listener; adding it again would give the channel two lines.
    if (channelMenuItems_.contains(c)) continue;
    showChannelMenu();
    MenuItem* box = channelMenu_->AddSubMenuItemCheckbox(c, "", false);
    channelMenuItems_[c] = box;
    // The name is captured by value because channels_ may be replaced while the listener lives.
    listen(box, [this, c] { handleChannelOnClick(c); });
  }
  for (const auto& [c, box] : channelMenuItems_) {
    if (std::find(channels_.begin(), channels_.end(), c) != channels_.end()) {
      box->Show();
      if (c == currentChannel_) {
        box->Check();
      } else {
        box->Uncheck();
      }
    } else {
      box->Hide();
    }
  }
  if (channels_.size() > 1) {
    showChannelMenu();
  } else {
    hideChannelMenu();
  }
  updateWorkloadMenuTitle();
}

// With two channels and "beta" current, a workload displayed as "Foo" reads "Foo (beta)"; with one
// channel it reads just "Foo".
void WorkloadItem::updateWorkloadMenuTitle() {
  if (channels_.size() < 2) {
    workloadMenu_->SetTitle(displayName_);
  } else {
    workloadMenu_->SetTitle(fmt::format("{} ({})", displayName_, currentChannel_));
  }
}

void WorkloadItem::updateWorkloadOptionTitle(const WorkloadOption& option, bool allowAdd) {
  auto it = optionMenuItems_.find(option.Name);
  // The click handler passes false, so storing a value can refresh an existing line but never
  // create one.
  if (it == optionMenuItems_.end() && !allowAdd) return;
  const std::string text = OptionLineTitle(option);
  const std::string tooltip = option.Description.value_or("");
  if (it != optionMenuItems_.end()) {
    it->second->SetTitle(text);
    it->second->SetTooltip(tooltip);
    it->second->Show();
    return;
  }
  MenuItem* line = optionMenu_->AddSubMenuItem(text, tooltip);
  optionMenuItems_[option.Name] = line;
  const std::string name = option.Name;
  listen(line, [this, name] { handleOptionOnClick(name); });
}

// Serves enabling, channel switches and option changes alike by sending the whole current state.
// It copies that state under the lock and calls without it, so refreshes are not held up; options
// without a value are left out.
core::Error WorkloadItem::addWorkload() {
  std::map<std::string, std::string> metadata;
  std::string channel;
  {
    std::lock_guard lk(mu_);
    for (const auto& o : options_)
      if (o.Value) metadata[o.Name] = *o.Value;
    channel = currentChannel_;
  }
  return actions_.AddWorkload(name_, metadata, channel);
}

void WorkloadItem::handleWorkloadOnClick() {
  if (IsEnabled()) {
    if (auto err = actions_.RemoveWorkload(name_)) {
      log_.Error(err, "error removing workload");
      return;
    }
    // The state flips only after the operation succeeded; a failure returns with the entry as it
    // was.
    SetEnabled(false);
  } else {
    if (auto err = addWorkload()) {
      log_.Error(err, "error adding workload");
      actions_.ErrorInfo(err.message());
      return;
    }
    SetEnabled(true);
  }
  actions_.RefreshWorkloadMenu();
}

void WorkloadItem::handleChannelOnClick(const std::string& channel) {
  {
    std::lock_guard lk(mu_);
    if (channel == currentChannel_) return;
    setCurrentChannel(channel);
    // Empties the list so that the former channel's values are not sent along with the new
    // channel.
    setOptions({});
    // For a disabled workload the choice is only remembered; addWorkload sends it when the
    // workload is enabled.
    if (!enabled_) return;
  }
  if (auto err = addWorkload()) {
    log_.Error(err, "error switching workload channel", "channel", channel);
    actions_.ErrorInfo(err.message());
  }
  actions_.RefreshWorkloadMenu();
}

// Asks for a value, stores it and applies it, and asks again while the backend rejects this very
// option with a reason. The lock is not held during the dialog, so the option is looked up by name
// at each write and the enabled state is tested again afterwards.
void WorkloadItem::handleOptionOnClick(const std::string& optionName) {
  std::optional<std::string> earlier;
  std::string title;
  std::string current;
  std::vector<std::string> choices;
  // Sets the option's value in the list now held (a refresh may have replaced the list).
  auto setValue = [this, &optionName](const std::optional<std::string>& v, bool updateTitle) {
    std::lock_guard lk(mu_);
    for (auto& o : options_) {
      if (o.Name != optionName) continue;
      o.Value = v;
      if (updateTitle) updateWorkloadOptionTitle(o, false);
    }
  };
  {
    std::lock_guard lk(mu_);
    if (!enabled_) {
      log_.Info("workload not enabled, ignoring click", "optionName", optionName);
      return;
    }
    auto it = std::find_if(options_.begin(), options_.end(),
                           [&](const WorkloadOption& o) { return o.Name == optionName; });
    if (it == options_.end()) {
      log_.Info("couldn't find workload option, ignoring click", "optionName", optionName);
      return;
    }
    earlier = it->Value;
    title = it->Title ? *it->Title : it->Name;
    // Lets the dialog start from the default. The value from before this step is kept in earlier,
    // so a cancel also undoes the filled-in default.
    if (!it->Value && it->Default) it->Value = PlainText(*it->Default);
    current = it->Value.value_or("");
    choices = it->Enum;
  }
  for (;;) {
    auto value = actions_.OptionDialog(displayName_, title, current, choices);
    if (!value) {
      log_.Error(value.error(), "failed to get value for workload option", "optionName",
                 optionName);
      setValue(earlier, true);
      return;
    }
    // Must precede addWorkload, which reads the values from options_; the menu line keeps its old
    // text until the call succeeds.
    setValue(*value, false);
    if (!IsEnabled()) {
      setValue(earlier, true);
      return;
    }
    auto err = addWorkload();
    if (!err) {
      setValue(*value, true);
      return;
    }
    log_.Error(err, "error setting workload option", "optionName", optionName, "value",
               value->value_or("<nil>"));
    const std::string e = err.message();
    const std::string marker = fmt::format("Bad configuration: /{}", optionName);
    // For option "port" titled "Port", an error ending in "Bad configuration: /port must be a
    // number" yields "Port must be a number", and the dialog reopens with the rejected entry. An
    // empty reason falls through to the full message.
    const auto pos = e.rfind(marker);
    if (pos != std::string::npos) {
      const std::string reason(core::TrimSpace(std::string_view(e).substr(pos + marker.size())));
      if (!reason.empty()) {
        actions_.ErrorInfo(fmt::format("{} {}", title, reason));
        current = value->value_or("");
        continue;
      }
    }
    actions_.ErrorInfo(e);
    return;
  }
}

// ---- WorkloadStatus ----

WorkloadStatus::WorkloadStatus(MenuItem& parent, const std::string& title) {
  plainMenu_ = parent.AddSubMenuItem(title, "");
  extMenu_ = parent.AddSubMenuItem(title, "");
  // Leaves only the plain item showing, which matches visible_ starting as true and the empty
  // status text.
  extMenu_->Hide();
}

bool WorkloadStatus::Show() {
  std::lock_guard lk(mu_);
  if (visible_) return false;
  visible_ = true;
  if (!statusText_.empty()) {
    // The other item is hidden first, so the two equal titles do not appear side by side.
    plainMenu_->Hide();
    extMenu_->Show();
  } else {
    extMenu_->Hide();
    plainMenu_->Show();
  }
  return true;
}

bool WorkloadStatus::Hide() {
  std::lock_guard lk(mu_);
  if (!visible_) return false;
  visible_ = false;
  extMenu_->Hide();
  plainMenu_->Hide();
  return true;
}

bool WorkloadStatus::SetTitle(const std::string& title) {
  std::lock_guard lk(mu_);
  // Both items get the title, so a later swap between them does not change the text.
  extMenu_->SetTitle(title);
  return plainMenu_->SetTitle(title);
}

bool WorkloadStatus::SetStatus(const std::vector<std::string>& lines) {
  std::lock_guard lk(mu_);
  if (lines == statusText_) return false;
  if (!lines.empty()) {
    // While the line is hidden only the sub-lines and the text are updated; Show later picks the
    // item from statusText_.
    if (visible_) {
      plainMenu_->Hide();
      extMenu_->Show();
    }
    while (statusMenus_.size() < lines.size())
      statusMenus_.push_back(extMenu_->AddSubMenuItem("", ""));
    // Going from three lines to one hides the second and third sub-items, which stay in the list
    // for a longer status later.
    for (std::size_t i = lines.size(); i < statusMenus_.size(); ++i) statusMenus_[i]->Hide();
    for (std::size_t i = 0; i < lines.size(); ++i) {
      statusMenus_[i]->SetTitle(lines[i]);
      statusMenus_[i]->Show();
    }
  } else if (visible_) {
    extMenu_->Hide();
    plainMenu_->Show();
  }
  statusText_ = lines;
  return true;
}

bool WorkloadStatus::IsVisible() const {
  std::lock_guard lk(mu_);
  return visible_;
}

std::vector<MenuItem*> WorkloadStatus::StatusMenus() const {
  std::lock_guard lk(mu_);
  return statusMenus_;
}

}  // namespace shell
