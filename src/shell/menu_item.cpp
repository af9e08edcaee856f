/*
 * Keeps a copy of the tray menu's state in front of a TrayBackend and routes native clicks back to
 * listeners. An item's setters compare with that copy under the item's own lock and call the
 * backend only on a difference. Tray owns the items and indexes them by id; the click handler it
 * registers looks the item up there and offers the click to waiting channels. Where both locks are
 * needed, the item's comes first and the tray's second, as in addSub calling create, so code
 * holding the tray's lock must not call a locking item method.
 */
#include "shell/menu_item.hpp"

#include <algorithm>
#include <utility>

namespace shell {

// Makes no backend call: create has already passed the same title, tooltip and check mark to
// AddItem. Visible and enabled start as true from the field defaults.
MenuItem::MenuItem(Tray& tray, ItemId id, std::string title, std::string tooltip, bool checked)
    : tray_(tray),
      id_(id),
      clicks_(std::make_shared<ClickChannel>(0)),
      title_(std::move(title)),
      tooltip_(std::move(tooltip)),
      checked_(checked) {}

TrayBackend& MenuItem::backend() const { return tray_.backend_; }

// Library calls are made under the item's lock so that one item's changes reach the native menu
// in the order they were made.

bool MenuItem::SetTitle(const std::string& title) {
  std::lock_guard lk(mu_);
  if (title == title_) return false;
  title_ = title;
  backend().SetItemTitle(id_, title_);
  restoreHidden();
  return true;
}

bool MenuItem::SetTooltip(const std::string& tooltip) {
  std::lock_guard lk(mu_);
  if (tooltip == tooltip_) return false;
  tooltip_ = tooltip;
  backend().SetItemTooltip(id_, tooltip_);
  restoreHidden();
  return true;
}

bool MenuItem::SetIcon(std::span<const std::uint8_t> image) {
  if (image.empty()) return false;
  std::lock_guard lk(mu_);
  // Compares the bytes, not the address, so an equal image in another buffer also counts as
  // unchanged.
  if (std::ranges::equal(image, icon_)) return false;
  icon_.assign(image.begin(), image.end());
  backend().SetItemIcon(id_, icon_);
  restoreHidden();
  return true;
}

bool MenuItem::Enable() {
  std::lock_guard lk(mu_);
  if (enabled_) return false;
  enabled_ = true;
  backend().SetItemDisabled(id_, false);
  restoreHidden();
  return true;
}

bool MenuItem::Disable() {
  std::lock_guard lk(mu_);
  if (!enabled_) return false;
  enabled_ = false;
  backend().SetItemDisabled(id_, true);
  restoreHidden();
  return true;
}

bool MenuItem::Check() {
  std::lock_guard lk(mu_);
  if (checked_) return false;
  checked_ = true;
  backend().SetItemChecked(id_, true);
  restoreHidden();
  return true;
}

bool MenuItem::Uncheck() {
  std::lock_guard lk(mu_);
  if (!checked_) return false;
  checked_ = false;
  backend().SetItemChecked(id_, false);
  restoreHidden();
  return true;
}

bool MenuItem::Show() {
  std::lock_guard lk(mu_);
  if (visible_) return false;
  show();
  return true;
}

bool MenuItem::Hide() {
  std::lock_guard lk(mu_);
  if (!visible_) return false;
  hide();
  return true;
}

void MenuItem::show() {
  visible_ = true;
  backend().ShowItem(id_);
}

void MenuItem::hide() {
  visible_ = false;
  backend().HideItem(id_);
}

// Repeats the hide after a setter's library call, so that an item with visible_ false stays hidden
// even if that call brought it back into view. Requires mu_.
void MenuItem::restoreHidden() {
  if (!visible_) backend().HideItem(id_);
}

std::string MenuItem::GetTitle() const {
  std::lock_guard lk(mu_);
  return title_;
}

std::string MenuItem::GetTooltip() const {
  std::lock_guard lk(mu_);
  return tooltip_;
}

bool MenuItem::IsVisible() const {
  std::lock_guard lk(mu_);
  return visible_;
}

bool MenuItem::IsChecked() const {
  std::lock_guard lk(mu_);
  return checked_;
}

bool MenuItem::IsEnabled() const {
  std::lock_guard lk(mu_);
  return enabled_;
}

MenuItem* MenuItem::AddSubMenuItem(const std::string& title, const std::string& tooltip) {
  return addSub(title, tooltip, false, false);
}

MenuItem* MenuItem::AddSubMenuItemCheckbox(const std::string& title, const std::string& tooltip,
                                           bool checked) {
  return addSub(title, tooltip, true, checked);
}

MenuItem* MenuItem::addSub(const std::string& title, const std::string& tooltip, bool checkable,
                           bool checked) {
  std::lock_guard lk(mu_);
  // Some tray libraries cannot attach a sub-menu to a hidden parent: show it for the addition.
  const bool wasHidden = !visible_;
  // visible_ flips to true and back while mu_ is held, so IsVisible cannot observe the temporary
  // change.
  if (wasHidden) show();
  MenuItem* child = tray_.create(id_, title, tooltip, checkable, checked);
  if (wasHidden) hide();
  return child;
}

Tray::Tray(TrayBackend& backend) : backend_(backend) {
  backend_.SetClickHandler([this](ItemId id) { onClick(id); });
}

// The registered handler captures this, so it is replaced by an empty one before the members it
// uses are destroyed.
Tray::~Tray() { backend_.SetClickHandler({}); }

int Tray::Run(std::function<void()> onReady, std::function<void()> onExit) {
  const int code = backend_.Run(std::move(onReady));
  if (onExit) onExit();
  return code;
}

void Tray::Quit() {
  // The exchange lets just the first of several concurrent callers see false and reach the
  // backend.
  if (quitting_.exchange(true)) return;
  backend_.Quit();
}

void Tray::SetIcon(std::span<const std::uint8_t> image) {
  std::lock_guard lk(mu_);
  // Forgets the state icon, because this image replaces it; otherwise a later SetStateIcon with
  // the same state would be skipped as unchanged.
  stateIcon_ = nullptr;
  backend_.SetIcon(image);
}

void Tray::SetTooltip(const std::string& tooltip) {
  std::lock_guard lk(mu_);
  // tooltip_ is unset until the first call, and an unset optional differs from every string, so
  // even a first empty tooltip reaches the backend.
  if (tooltip_ == tooltip) return;
  tooltip_ = tooltip;
  backend_.SetTooltip(tooltip);
}

void Tray::SetStateIcon(const TrayIconSet& icons) {
  std::lock_guard lk(mu_);
  // Compares the address of the light image only, which identifies a state because each built-in
  // state has its own array.
  if (stateIcon_ == icons.light.data()) return;
  stateIcon_ = icons.light.data();
  backend_.SetStateIcon(icons);
}

void Tray::ShowMessage(const std::string& title, const std::string& text) {
  backend_.ShowMessage(title, text);
}

void Tray::PopupMenu() { backend_.PopupMenu(); }

MenuItem* Tray::AddMenuItem(const std::string& title, const std::string& tooltip) {
  return create(kTopLevel, title, tooltip, false, false);
}

MenuItem* Tray::AddMenuItemCheckbox(const std::string& title, const std::string& tooltip,
                                    bool checked) {
  return create(kTopLevel, title, tooltip, true, checked);
}

void Tray::AddSeparator() { backend_.AddSeparator(); }

MenuItem* Tray::Find(ItemId id) const {
  std::lock_guard lk(mu_);
  auto it = byId_.find(id);
  return it == byId_.end() ? nullptr : it->second;
}

MenuItem* Tray::create(ItemId parent, const std::string& title, const std::string& tooltip,
                       bool checkable, bool checked) {
  const ItemId id = backend_.AddItem(parent, title, tooltip, checkable, checked);
  // The constructor is private and open to Tray as a friend, which std::make_unique is not, hence
  // the plain new.
  auto item = std::unique_ptr<MenuItem>(new MenuItem(*this, id, title, tooltip, checked));
  MenuItem* raw = item.get();
  std::lock_guard lk(mu_);
  items_.push_back(std::move(item));
  // A click arriving before this entry exists finds no item in onClick and is dropped.
  byId_[id] = raw;
  return raw;
}

// groups_ holds only weak references, so the caller must keep the returned pointer for as long as
// it listens. Null items are skipped, and one item may belong to several groups.
std::shared_ptr<ClickChannel> Tray::ListenClicks(const std::vector<MenuItem*>& items) {
  auto ch = std::make_shared<ClickChannel>(0);
  std::lock_guard lk(mu_);
  for (MenuItem* item : items) {
    if (item != nullptr) groups_.emplace(item->Id(), ch);
  }
  return ch;
}

// Offers the click to the item's own channel, then to its groups, and stops at the first that
// takes it, so one click reaches at most one listener. Entries whose channel is gone or closed are
// removed on the way. The sends happen after the lock is released; item stays valid because items
// are not removed while the Tray lives.
void Tray::onClick(ItemId id) {
  MenuItem* item = nullptr;
  std::vector<std::shared_ptr<ClickChannel>> groups;
  {
    std::lock_guard lk(mu_);
    auto it = byId_.find(id);
    if (it == byId_.end()) return;
    item = it->second;
    auto [first, last] = groups_.equal_range(id);
    for (auto g = first; g != last;) {
      auto ch = g->second.lock();
      if (ch == nullptr || ch->closed()) {
        g = groups_.erase(g);
        continue;
      }
      groups.push_back(std::move(ch));
      ++g;
    }
  }
  // Never blocks the native loop: without a waiting listener the click is dropped.
  if (item->clicks_->try_send(ClickEvent{id})) return;
  for (auto& g : groups) {
    if (g->try_send(ClickEvent{id})) return;
  }
}

}  // namespace shell
