#pragma once
// A tray backend for tests: it records every call and keeps a model of what a native menu would
// show. Like the tray libraries the wrapper must cope with, re-sending an item (title, tooltip,
// checked, disabled, icon) makes a hidden item visible again in the model, so a wrapper that
// forgets to hide it once more is caught.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "shell/tray_backend.hpp"

namespace shell {

class FakeTrayBackend : public TrayBackend {
 public:
  struct Call {
    std::string op{};       // "AddItem", "AddSeparator", "SetItemTitle", ..., "SetIcon", "Quit"
    ItemId id = 0;          // the item (AddItem: the new id)
    ItemId parent = 0;      // AddItem only
    std::string text{};     // title or tooltip
    bool flag = false;      // checked / disabled / checkable
    std::size_t bytes = 0;  // image size
    bool operator==(const Call&) const = default;
  };

  struct Item {
    ItemId id = 0;
    ItemId parent = kTopLevel;
    bool separator = false;
    bool checkable = false;
    std::string title;
    std::string tooltip;
    bool checked = false;
    bool disabled = false;
    bool visible = true;
    std::vector<std::uint8_t> icon;
  };

  FakeTrayBackend() = default;
  ~FakeTrayBackend() override;

  ItemId AddItem(ItemId parent, const std::string& title, const std::string& tooltip,
                 bool checkable, bool checked) override;
  ItemId AddSeparator() override;
  void SetItemTitle(ItemId id, const std::string& title) override;
  void SetItemTooltip(ItemId id, const std::string& tooltip) override;
  void SetItemChecked(ItemId id, bool checked) override;
  void SetItemDisabled(ItemId id, bool disabled) override;
  void SetItemIcon(ItemId id, std::span<const std::uint8_t> image) override;
  void ShowItem(ItemId id) override;
  void HideItem(ItemId id) override;
  void SetIcon(std::span<const std::uint8_t> image) override;
  void SetTooltip(const std::string& tooltip) override;
  void SetStateIcon(const TrayIconSet& icons) override;
  void ShowMessage(const std::string& title, const std::string& text) override;
  void PopupMenu() override;
  void SetClickHandler(std::function<void(ItemId)> handler) override;
  // Calls onReady on a thread of its own, then blocks until Quit.
  int Run(std::function<void()> onReady) override;
  void Quit() override;

  // Test side.
  std::vector<Call> Calls() const;
  std::size_t CallCount() const;
  void ClearCalls();
  std::optional<Item> GetItem(ItemId id) const;
  // Ids of the items (separators included) under `parent`, in menu order.
  std::vector<ItemId> Children(ItemId parent) const;
  std::vector<std::uint8_t> TrayIcon() const;
  std::string TrayTooltip() const;
  // The state icon last set (all three variants), or nothing.
  std::optional<TrayIconSet> TrayStateIcon() const;
  struct Message {
    std::string title;
    std::string text;
    bool operator==(const Message&) const = default;
  };
  // Notifications shown so far, in order.
  std::vector<Message> Messages() const;
  int PopupCalls() const;
  int QuitCalls() const;
  // Delivers a click as the native loop would.
  void Click(ItemId id);

 private:
  void record(Call c);
  Item* find(ItemId id);  // requires mu_
  void resend(Item& item);

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Call> calls_;
  std::map<ItemId, Item> items_;
  std::vector<ItemId> order_;
  ItemId nextId_ = 1;
  std::vector<std::uint8_t> trayIcon_;
  std::string trayTooltip_;
  std::optional<TrayIconSet> stateIcon_;
  std::vector<Message> messages_;
  int popupCalls_ = 0;
  std::function<void(ItemId)> clickHandler_;
  int quitCalls_ = 0;
  bool quit_ = false;
  std::thread ready_;
};

}  // namespace shell
