#pragma once
// The tray menu as the rest of the shell sees it: `Tray` (the status-bar icon and its loop) and
// `MenuItem` (one item of the menu). Every MenuItem keeps its own copy of the item's state and
// only reaches the tray library when a call really changes something, so refreshers may re-apply
// the same state every few seconds at no cost. All operations are safe from any thread.
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/channel.hpp"
#include "shell/tray_backend.hpp"

namespace shell {

// One click on an item.
struct ClickEvent {
  ItemId item = 0;
};
// A hand-over queue (capacity 0): a click reaches a listener only when one is waiting on it at
// that moment; otherwise it is dropped.
using ClickChannel = core::Channel<ClickEvent>;

class Tray;

class MenuItem {
 public:
  MenuItem(const MenuItem&) = delete;
  MenuItem& operator=(const MenuItem&) = delete;

  // Setters return true when they changed the item and false when it already was in that state
  // (and then make no library call). A hidden item stays hidden after any of them.
  bool SetTitle(const std::string& title);
  bool SetTooltip(const std::string& tooltip);
  // An empty image is refused (false, no call): the shell only passes its built-in images.
  bool SetIcon(std::span<const std::uint8_t> image);
  bool Enable();
  bool Disable();
  bool Check();
  bool Uncheck();
  // Show/Hide return true when the visibility changed (Hide: the item was visible before).
  bool Show();
  bool Hide();

  std::string GetTitle() const;
  std::string GetTooltip() const;
  bool IsVisible() const;
  bool IsChecked() const;
  bool IsEnabled() const;
  ItemId Id() const { return id_; }

  // The item's click queue; one event per click that finds a waiting listener.
  ClickChannel& GetClickedChannel() const { return *clicks_; }

  // Appends a sub-item to this item's sub-menu, also while this item is hidden (it stays hidden).
  // The returned item is owned by the Tray and lives as long as it.
  MenuItem* AddSubMenuItem(const std::string& title, const std::string& tooltip);
  MenuItem* AddSubMenuItemCheckbox(const std::string& title, const std::string& tooltip,
                                   bool checked);

 private:
  friend class Tray;
  MenuItem(Tray& tray, ItemId id, std::string title, std::string tooltip, bool checked);

  MenuItem* addSub(const std::string& title, const std::string& tooltip, bool checkable,
                   bool checked);
  // Lock-free bodies for callers that hold mu_.
  void show();
  void hide();
  void restoreHidden();
  TrayBackend& backend() const;

  Tray& tray_;
  const ItemId id_;
  const std::shared_ptr<ClickChannel> clicks_;

  mutable std::mutex mu_;
  std::string title_;
  std::string tooltip_;
  bool visible_ = true;
  bool checked_ = false;
  bool enabled_ = true;
  std::vector<std::uint8_t> icon_;
};

// The status-bar icon with its menu. Items are created through it and never removed (unwanted
// items are hidden); it must outlive every thread that uses its items.
class Tray {
 public:
  explicit Tray(TrayBackend& backend);
  ~Tray();
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

  // Runs the tray library's loop on the calling thread (the main thread) until Quit. onReady is
  // called once on a thread of its own when the menu is ready; onExit when the loop has ended.
  int Run(std::function<void()> onReady, std::function<void()> onExit = {});
  // Ends the loop; later calls have no further effect.
  void Quit();

  void SetIcon(std::span<const std::uint8_t> image);
  // The tooltip and the state icon reach the library only when they change.
  void SetTooltip(const std::string& tooltip);
  void SetStateIcon(const TrayIconSet& icons);
  void ShowMessage(const std::string& title, const std::string& text);
  void PopupMenu();

  MenuItem* AddMenuItem(const std::string& title, const std::string& tooltip);
  MenuItem* AddMenuItemCheckbox(const std::string& title, const std::string& tooltip, bool checked);
  void AddSeparator();

  // The item with this id, or nullptr (separators have no item).
  MenuItem* Find(ItemId id) const;

  // One hand-over queue for the clicks of several items, for a loop that waits on all of them
  // at once: a click is delivered when nobody waits on the item's own queue but a listener waits
  // on this one; otherwise it is dropped. Closing the queue ends the listening for good.
  std::shared_ptr<ClickChannel> ListenClicks(const std::vector<MenuItem*>& items);

 private:
  friend class MenuItem;
  MenuItem* create(ItemId parent, const std::string& title, const std::string& tooltip,
                   bool checkable, bool checked);
  void onClick(ItemId id);

  TrayBackend& backend_;
  std::atomic<bool> quitting_{false};
  mutable std::mutex mu_;
  std::optional<std::string> tooltip_;
  const std::uint8_t* stateIcon_ = nullptr;  // the light image of the state icon shown
  std::deque<std::unique_ptr<MenuItem>> items_;
  std::unordered_map<ItemId, MenuItem*> byId_;
  std::unordered_multimap<ItemId, std::weak_ptr<ClickChannel>> groups_;
};

}  // namespace shell
