#pragma once
// Desktop notifications through the freedesktop notification service on the session bus, the
// way Linux desktops (and dunst under a bare X server) show them. Qt's own tray balloon is the
// fallback: it needs a visible tray and looks foreign beside the desktop's own notifications.
// Not built for macOS, where the tray's message is the system's notification already.
#ifndef __APPLE__
#include <QDBusConnection>
#include <QString>
#include <functional>
#include <memory>

class QObject;

namespace shell {

class DesktopNotifications {
 public:
  enum class Route { Service, Fallback };
  // Shows a notification some other way; called on the GUI thread.
  using Fallback = std::function<void(const QString& title, const QString& text)>;

  // Construct and use on the GUI thread (the replies are served by its event loop).
  explicit DesktopNotifications(Fallback fallback,
                                QDBusConnection bus = QDBusConnection::sessionBus());
  ~DesktopNotifications();
  DesktopNotifications(const DesktopNotifications&) = delete;
  DesktopNotifications& operator=(const DesktopNotifications&) = delete;

  // Never blocks: asks the service what it supports, then sends the notification. Without a
  // bus, without a service, or when the service turns it down, the fallback shows it instead.
  // done, when given, learns which way it went (at once when the bus is not connected, else
  // from the event loop). Calls still waiting when this object is destroyed are dropped.
  void Show(const QString& title, const QString& text, std::function<void(Route)> done = {});

  // How long the service gets to answer each call.
  static constexpr int kCallTimeoutMs = 2000;

 private:
  // markup: the service reads the body as markup, so the text is escaped.
  void notify(const QString& title, const QString& text, bool markup,
              const std::function<void(Route)>& done);
  void fallBack(const QString& title, const QString& text, const std::function<void(Route)>& done);

  Fallback fallback_;
  QDBusConnection bus_;
  // Parent of the reply watchers: destroying it disconnects every pending reply.
  std::unique_ptr<QObject> context_;
};

}  // namespace shell
#endif
