#pragma once
// The tray backend on Qt Widgets: a QSystemTrayIcon whose context menu is a QMenu of QActions.
// Every Qt object lives on the GUI thread; calls from any thread (the GUI thread included) are
// queued to it in call order, so one thread's changes reach the menu in the order made.
#include <QIcon>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "log/logger.hpp"
#include "shell/gui_queue.hpp"
#include "shell/tray_backend.hpp"

class QAction;
class QMenu;
class QObject;
class QString;
class QSystemTrayIcon;

namespace shell {

class DesktopNotifications;

class QtTrayBackend : public TrayBackend {
 public:
  struct Options {
    logging::Logger log{};
    // Called once, on a thread of its own, when the desktop still has no system tray at the
    // end of trayWait; the loop keeps running (the application can still be ended by a signal).
    std::function<void()> onTrayMissing{};
    // Whether the desktop has a system tray now; default QSystemTrayIcon's answer.
    std::function<bool()> trayAvailable{};
    // A panel that starts after the application (usual at login) brings its tray late: it is
    // looked for every trayPoll until trayWait has passed.
    std::chrono::milliseconds trayWait{std::chrono::minutes(5)};
    std::chrono::milliseconds trayPoll{std::chrono::seconds(2)};
    // Called on the GUI thread when the icon is shown after waiting for the tray.
    std::function<void()> onTrayAppeared{};
    // Not on macOS: the name of a connected QDBusConnection that carries the notifications;
    // empty is the session bus.
    std::string notificationBus{};
  };

  // Construct on the GUI thread, after the QApplication.
  QtTrayBackend();
  explicit QtTrayBackend(Options opts);
  ~QtTrayBackend() override;
  QtTrayBackend(const QtTrayBackend&) = delete;
  QtTrayBackend& operator=(const QtTrayBackend&) = delete;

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
  int Run(std::function<void()> onReady) override;
  void Quit() override;

  // GUI thread only: the native objects, for screenshots and tests.
  QMenu* RootMenu() const;
  QAction* ActionFor(ItemId id) const;
  QSystemTrayIcon* TrayIcon() const;

 private:
  struct Entry {
    QAction* action = nullptr;
    QMenu* submenu = nullptr;
    bool checked = false;  // the state the program set; user toggles are undone
  };

  void post(std::function<void()> fn);
  bool trayAvailable() const;
  // GUI thread: shows the icon, or waits for a tray that comes late.
  void showOrWait();
  // GUI thread: the state icon's variant for this platform and panel, applied again when the
  // palette changes (a switch between light and dark themes).
  void applyStateIcon();
  Entry* entry(ItemId id);  // GUI thread
  void clicked(ItemId id);  // GUI thread
  // GUI thread: the message as the tray's own balloon, when there is a tray to show it.
  void showTrayMessage(const QString& title, const QString& text);

  Options opts_;
  std::unique_ptr<QObject> context_;
  GuiQueue queue_;
  std::unique_ptr<QMenu> menu_;
  QSystemTrayIcon* tray_ = nullptr;       // child of context_
  std::optional<TrayIconSet> stateIcon_;  // GUI thread only
  std::unique_ptr<QObject> paletteWatch_;
#ifndef __APPLE__
  // Made on the first message (GUI thread only).
  std::unique_ptr<DesktopNotifications> notifications_;
  int lastRoute_ = -1;  // the route of the last message, logged when it changes
#endif
  std::map<ItemId, Entry> entries_;  // GUI thread only
  // Menu row icons by their image bytes, decoded at menu size (GUI thread only).
  std::map<std::vector<std::uint8_t>, QIcon> menuIcons_;
  // Status-bar icons by the compiled-in image they show (GUI thread only). The same QIcon is
  // given again when a state comes back: a new one each time would leave a scaled copy of its
  // pixmap in Qt's pixmap cache after every change of state, until that cache is full.
  std::map<const std::uint8_t*, QIcon> stateIcons_;
  std::atomic<ItemId> nextId_{1};
  std::mutex handlerMu_;
  std::function<void(ItemId)> handler_;
  std::thread ready_;
  std::thread missing_;
};

}  // namespace shell
