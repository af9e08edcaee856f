/*
 * Stands in for a real tray in memory: each operation is added to a call log and applied to stored
 * items, icons and messages, which tests read back as copies. One mutex guards this state. Run
 * blocks as a real event loop would, with the ready callback on a second thread, until Quit or the
 * destructor sets the quit flag. Click plays the user by invoking the installed handler.
 */
#include "shell/testing/fake_tray_backend.hpp"

#include <utility>

namespace shell {

FakeTrayBackend::~FakeTrayBackend() {
  {
    std::lock_guard lk(mu_);
    // Wakes a Run that is still waiting.
    quit_ = true;
    cv_.notify_all();
  }
  // Joined after the lock is released, because the callback may itself need the mutex to finish; a
  // thread that Run has already joined is no longer joinable.
  if (ready_.joinable()) ready_.join();
}

// Takes no lock itself: the caller must hold mu_, which also keeps the log in the order the
// changes were applied.
void FakeTrayBackend::record(Call c) { calls_.push_back(std::move(c)); }

// Call with mu_ held, and use the pointer only while it stays held. An unknown id gives null,
// which the setters take as nothing to change.
FakeTrayBackend::Item* FakeTrayBackend::find(ItemId id) {
  auto it = items_.find(id);
  return it == items_.end() ? nullptr : &it->second;
}

// Any change of title, tooltip, check mark, disabled state or icon makes a hidden item visible
// again, so code that wants it hidden must call HideItem after the change.
void FakeTrayBackend::resend(Item& item) { item.visible = true; }

ItemId FakeTrayBackend::AddItem(ItemId parent, const std::string& title, const std::string& tooltip,
                                bool checkable, bool checked) {
  std::lock_guard lk(mu_);
  // Separators draw from the same counter, so an id identifies one entry of either kind.
  const ItemId id = nextId_++;
  Item item;
  item.id = id;
  item.parent = parent;
  item.checkable = checkable;
  item.title = title;
  item.tooltip = tooltip;
  item.checked = checked;
  items_[id] = item;
  order_.push_back(id);
  // The flag holds whether the item can be checked; its initial check mark is found only in the
  // stored item.
  record({.op = "AddItem", .id = id, .parent = parent, .text = title, .flag = checkable});
  return id;
}

ItemId FakeTrayBackend::AddSeparator() {
  std::lock_guard lk(mu_);
  const ItemId id = nextId_++;
  Item item;
  item.id = id;
  item.separator = true;
  items_[id] = item;
  order_.push_back(id);
  record({.op = "AddSeparator", .id = id});
  return id;
}

void FakeTrayBackend::SetItemTitle(ItemId id, const std::string& title) {
  std::lock_guard lk(mu_);
  // Logged before the lookup, here and in the other setters, so a call with an unknown id still
  // shows up in the log.
  record({.op = "SetItemTitle", .id = id, .text = title});
  if (Item* it = find(id)) {
    it->title = title;
    resend(*it);
  }
}

void FakeTrayBackend::SetItemTooltip(ItemId id, const std::string& tooltip) {
  std::lock_guard lk(mu_);
  record({.op = "SetItemTooltip", .id = id, .text = tooltip});
  if (Item* it = find(id)) {
    it->tooltip = tooltip;
    resend(*it);
  }
}

void FakeTrayBackend::SetItemChecked(ItemId id, bool checked) {
  std::lock_guard lk(mu_);
  record({.op = "SetItemChecked", .id = id, .flag = checked});
  if (Item* it = find(id)) {
    it->checked = checked;
    resend(*it);
  }
}

void FakeTrayBackend::SetItemDisabled(ItemId id, bool disabled) {
  std::lock_guard lk(mu_);
  record({.op = "SetItemDisabled", .id = id, .flag = disabled});
  if (Item* it = find(id)) {
    it->disabled = disabled;
    resend(*it);
  }
}

void FakeTrayBackend::SetItemIcon(ItemId id, std::span<const std::uint8_t> image) {
  std::lock_guard lk(mu_);
  // The log keeps just the image's size; the bytes themselves are stored in the item.
  record({.op = "SetItemIcon", .id = id, .bytes = image.size()});
  if (Item* it = find(id)) {
    it->icon.assign(image.begin(), image.end());
    resend(*it);
  }
}

void FakeTrayBackend::ShowItem(ItemId id) {
  std::lock_guard lk(mu_);
  record({.op = "ShowItem", .id = id});
  if (Item* it = find(id)) it->visible = true;
}

void FakeTrayBackend::HideItem(ItemId id) {
  std::lock_guard lk(mu_);
  record({.op = "HideItem", .id = id});
  if (Item* it = find(id)) it->visible = false;
}

void FakeTrayBackend::SetIcon(std::span<const std::uint8_t> image) {
  std::lock_guard lk(mu_);
  record({.op = "SetIcon", .bytes = image.size()});
  trayIcon_.assign(image.begin(), image.end());
}

void FakeTrayBackend::SetTooltip(const std::string& tooltip) {
  std::lock_guard lk(mu_);
  record({.op = "SetTooltip", .text = tooltip});
  trayTooltip_ = tooltip;
}

void FakeTrayBackend::SetStateIcon(const TrayIconSet& icons) {
  std::lock_guard lk(mu_);
  record({.op = "SetStateIcon", .bytes = icons.light.size()});
  stateIcon_ = icons;
  // The light variant stands for the whole set, both as the current tray icon and for the logged
  // size.
  trayIcon_.assign(icons.light.begin(), icons.light.end());
}

void FakeTrayBackend::ShowMessage(const std::string& title, const std::string& text) {
  std::lock_guard lk(mu_);
  record({.op = "ShowMessage", .text = text});
  // The log entry carries only the text, so the title has to be read from Messages.
  messages_.push_back({title, text});
  cv_.notify_all();
}

void FakeTrayBackend::PopupMenu() {
  std::lock_guard lk(mu_);
  record({.op = "PopupMenu"});
  ++popupCalls_;
}

std::optional<TrayIconSet> FakeTrayBackend::TrayStateIcon() const {
  std::lock_guard lk(mu_);
  return stateIcon_;
}

std::vector<FakeTrayBackend::Message> FakeTrayBackend::Messages() const {
  std::lock_guard lk(mu_);
  return messages_;
}

int FakeTrayBackend::PopupCalls() const {
  std::lock_guard lk(mu_);
  return popupCalls_;
}

void FakeTrayBackend::SetClickHandler(std::function<void(ItemId)> handler) {
  std::lock_guard lk(mu_);
  clickHandler_ = std::move(handler);
}

int FakeTrayBackend::Run(std::function<void()> onReady) {
  {
    std::lock_guard lk(mu_);
    record({.op = "Run"});
  }
  // A thread of its own lets the callback use the tray, or call Quit, while this one waits.
  if (onReady) ready_ = std::thread(std::move(onReady));
  std::unique_lock lk(mu_);
  // Waiting on the flag means that a Quit issued before this point still ends Run, and that the
  // wake-up sent by ShowMessage does not.
  cv_.wait(lk, [&] { return quit_; });
  // The callback may be blocked on the mutex, so joining it with the lock held could wait forever.
  lk.unlock();
  if (ready_.joinable()) ready_.join();
  return 0;
}

void FakeTrayBackend::Quit() {
  std::lock_guard lk(mu_);
  record({.op = "Quit"});
  ++quitCalls_;
  quit_ = true;
  cv_.notify_all();
}

std::vector<FakeTrayBackend::Call> FakeTrayBackend::Calls() const {
  std::lock_guard lk(mu_);
  return calls_;
}

std::size_t FakeTrayBackend::CallCount() const {
  std::lock_guard lk(mu_);
  return calls_.size();
}

void FakeTrayBackend::ClearCalls() {
  std::lock_guard lk(mu_);
  // Only the log is emptied; items, messages and the quit and popup counters stay, so a test can
  // look at the calls of one step alone.
  calls_.clear();
}

std::optional<FakeTrayBackend::Item> FakeTrayBackend::GetItem(ItemId id) const {
  std::lock_guard lk(mu_);
  auto it = items_.find(id);
  if (it == items_.end()) return std::nullopt;
  return it->second;
}

std::vector<ItemId> FakeTrayBackend::Children(ItemId parent) const {
  std::lock_guard lk(mu_);
  std::vector<ItemId> out;
  for (ItemId id : order_) {
    // Follows the order of creation and includes hidden items and separators. The lookup cannot
    // miss, because adding an entry puts its id in both containers.
    if (items_.at(id).parent == parent) out.push_back(id);
  }
  return out;
}

std::vector<std::uint8_t> FakeTrayBackend::TrayIcon() const {
  std::lock_guard lk(mu_);
  return trayIcon_;
}

std::string FakeTrayBackend::TrayTooltip() const {
  std::lock_guard lk(mu_);
  return trayTooltip_;
}

int FakeTrayBackend::QuitCalls() const {
  std::lock_guard lk(mu_);
  return quitCalls_;
}

void FakeTrayBackend::Click(ItemId id) {
  std::function<void(ItemId)> handler;
  {
    std::lock_guard lk(mu_);
    // Copied under the lock but called without it, so the handler can call back into the tray. It
    // runs on the caller's thread, and its effects are there when Click returns. The id is passed
    // on unchecked, and the item's check mark is left for the handler to change.
    handler = clickHandler_;
  }
  if (handler) handler(id);
}

}  // namespace shell
