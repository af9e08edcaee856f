#pragma once
// The tray library seen from the menu wrapper: a status-bar icon with one menu of items that are
// addressed by numeric id. Implementations: QtTrayBackend (the product) and FakeTrayBackend
// (records every call, for tests).
//
// Every call may come from any thread. Item ids are handed out at once by the calling thread;
// the native side applies the calls in the order they were made.
#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "shell/icons.hpp"

namespace shell {

using ItemId = std::uint32_t;
// Id 0 never names an item: it stands for the top-level menu as a parent.
inline constexpr ItemId kTopLevel = 0;

class TrayBackend {
 public:
  virtual ~TrayBackend() = default;

  // Appends a plain item (checkable = false) or a checkbox to the menu of `parent` (kTopLevel or
  // an item, which then gets a sub-menu). New items are visible and enabled.
  virtual ItemId AddItem(ItemId parent, const std::string& title, const std::string& tooltip,
                         bool checkable, bool checked) = 0;
  // Appends a separator line to the top-level menu; it takes the next free id.
  virtual ItemId AddSeparator() = 0;

  // Each of these sets one value of the item and sends the item to the native menu.
  virtual void SetItemTitle(ItemId id, const std::string& title) = 0;
  virtual void SetItemTooltip(ItemId id, const std::string& tooltip) = 0;
  virtual void SetItemChecked(ItemId id, bool checked) = 0;
  virtual void SetItemDisabled(ItemId id, bool disabled) = 0;
  virtual void SetItemIcon(ItemId id, std::span<const std::uint8_t> image) = 0;
  // A hidden item keeps its place in its menu.
  virtual void ShowItem(ItemId id) = 0;
  virtual void HideItem(ItemId id) = 0;

  // The status-bar icon and its tooltip.
  virtual void SetIcon(std::span<const std::uint8_t> image) = 0;
  virtual void SetTooltip(const std::string& tooltip) = 0;
  // The status-bar icon of a node state. The backend picks the variant that suits the panel:
  // the template image on macOS, the light or dark one from the panel's palette elsewhere. The
  // images are the program's own, alive for the whole process.
  virtual void SetStateIcon(const TrayIconSet& icons) = 0;
  // A notification through the system tray: the desktop's notification service where the tray
  // uses one, else the tray's own message balloon. Never blocks.
  virtual void ShowMessage(const std::string& title, const std::string& text) = 0;
  // Opens the menu at the tray icon, where the platform lets a program do so (not on macOS,
  // whose status items open only by the user's click).
  virtual void PopupMenu() = 0;

  // Called for every click on an item. Set once before Run; it is called on the native loop's
  // thread and must not block.
  virtual void SetClickHandler(std::function<void(ItemId)> handler) = 0;

  // Runs the native loop on the calling thread until Quit. onReady is called once, on a thread
  // of its own, when the menu is ready. Returns the loop's exit code.
  virtual int Run(std::function<void()> onReady) = 0;
  // Ends the loop (from any thread, also before Run has started).
  virtual void Quit() = 0;
};

}  // namespace shell
