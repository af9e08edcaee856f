#include "shell/desktop_notifications.hpp"

#ifndef __APPLE__
#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDBusPendingCallWatcher>
#include <QObject>
#include <QStringList>
#include <QVariant>
#include <QVariantMap>
#include <utility>

namespace shell {

namespace {

const QString kNotifyService = QStringLiteral("org.freedesktop.Notifications");
const QString kNotifyPath = QStringLiteral("/org/freedesktop/Notifications");
const QString kNotifyInterface = QStringLiteral("org.freedesktop.Notifications");
constexpr int kNotifyExpireMs = 10000;

QDBusMessage notificationsCall(const QString& method) {
  return QDBusMessage::createMethodCall(kNotifyService, kNotifyPath, kNotifyInterface, method);
}

}  // namespace

DesktopNotifications::DesktopNotifications(Fallback fallback, QDBusConnection bus)
    : fallback_(std::move(fallback)), bus_(std::move(bus)), context_(std::make_unique<QObject>()) {}

DesktopNotifications::~DesktopNotifications() = default;

void DesktopNotifications::Show(const QString& title, const QString& text,
                                std::function<void(Route)> done) {
  if (!bus_.isConnected()) {
    fallBack(title, text, done);
    return;
  }
  // Asked every time: the notification daemon may have been restarted or replaced since.
  auto* watcher = new QDBusPendingCallWatcher(
      bus_.asyncCall(notificationsCall(QStringLiteral("GetCapabilities")), kCallTimeoutMs),
      context_.get());
  QObject::connect(watcher, &QDBusPendingCallWatcher::finished, context_.get(),
                   [this, watcher, title, text, done = std::move(done)] {
                     watcher->deleteLater();
                     const QDBusMessage reply = watcher->reply();
                     if (reply.type() != QDBusMessage::ReplyMessage) {
                       // Nobody owns the name, or its owner does not answer.
                       fallBack(title, text, done);
                       return;
                     }
                     const QStringList caps = qdbus_cast<QStringList>(reply.arguments().value(0));
                     notify(title, text, caps.contains(QStringLiteral("body-markup")), done);
                   });
}

void DesktopNotifications::notify(const QString& title, const QString& text, bool markup,
                                  const std::function<void(Route)>& done) {
  // Texts may come from servers: where the service reads markup, they must not bring any.
  const QString body = markup ? text.toHtmlEscaped() : text;
  QDBusMessage call = notificationsCall(QStringLiteral("Notify"));
  const QVariantMap hints{{QStringLiteral("desktop-entry"), QStringLiteral("vexa-node")}};
  call << QStringLiteral("Vexa Node") << 0U << QStringLiteral("vexa-node") << title << body
       << QStringList{} << hints << kNotifyExpireMs;
  auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(call, kCallTimeoutMs), context_.get());
  QObject::connect(watcher, &QDBusPendingCallWatcher::finished, context_.get(),
                   [this, watcher, title, text, done] {
                     watcher->deleteLater();
                     // Turned down (or lost): the message still reaches the user the other way.
                     if (watcher->isError()) {
                       fallBack(title, text, done);
                     } else if (done) {
                       done(Route::Service);
                     }
                   });
}

void DesktopNotifications::fallBack(const QString& title, const QString& text,
                                    const std::function<void(Route)>& done) {
  if (fallback_) fallback_(title, text);
  if (done) done(Route::Fallback);
}

}  // namespace shell
#endif
