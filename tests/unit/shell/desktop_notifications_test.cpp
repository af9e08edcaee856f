// Notifications through a private message bus (its own dbus-daemon) with a fake notification
// service on a second connection to it.
#include "shell/desktop_notifications.hpp"

#include <gtest/gtest.h>
#include <sys/prctl.h>

#include <QByteArray>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDBusPendingCallWatcher>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QFile>
#include <QObject>
#include <QProcess>
#include <QStandardPaths>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QVariant>
#include <QVariantMap>
#include <atomic>
#include <csignal>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "qt_test_app.hpp"
#include "shell/qt_tray_backend.hpp"
#include "shell_fakes.hpp"
#include "test_env.hpp"

namespace shell {
namespace {

using testing::PumpUntil;
using testing::TestApp;

const QString kFakeService = QStringLiteral("org.freedesktop.Notifications");
const QString kFakePath = QStringLiteral("/org/freedesktop/Notifications");
const QString kFakeInterface = QStringLiteral("org.freedesktop.Notifications");

// A dbus-daemon of the test's own, without service files (a notification daemon installed on
// the machine must not be started on it) and ended with the test.
class PrivateBus {
 public:
  PrivateBus() {
    if (!dir_.isValid()) return;
    const QString config = dir_.filePath(QStringLiteral("bus.conf"));
    QFile source(QString::fromStdString(vexa::test::Path("VEXA_PRIVATE_BUS_CONF")));
    QFile file(config);
    if (!source.open(QIODevice::ReadOnly) || !file.open(QIODevice::WriteOnly)) return;
    file.write(source.readAll().replace("@LISTEN_DIR@", dir_.path().toUtf8()));
    file.close();
    // Ends with the test process even when that dies first (a crash, a sanitizer's halt).
    daemon_.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
    daemon_.start(QStringLiteral("dbus-daemon"),
                  {QStringLiteral("--config-file=") + config, QStringLiteral("--nofork"),
                   QStringLiteral("--print-address=1")});
    if (!daemon_.waitForStarted(5000)) return;
    // The address is printed once the daemon listens.
    while (!daemon_.canReadLine() && daemon_.waitForReadyRead(5000)) {
    }
    address_ = QString::fromUtf8(daemon_.readLine()).trimmed();
  }
  ~PrivateBus() {
    for (const QString& name : names_) QDBusConnection::disconnectFromBus(name);
    if (daemon_.state() == QProcess::NotRunning) return;
    daemon_.terminate();
    if (!daemon_.waitForFinished(5000)) {
      daemon_.kill();
      daemon_.waitForFinished(5000);
    }
  }
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;

  const QString& Address() const { return address_; }

  // A new connection to the bus, under a name of its own (disconnected at the end).
  QDBusConnection Connect(const QString& role) {
    static std::atomic<int> serial = 0;
    const QString name = QStringLiteral("vexa-test-%1-%2").arg(role).arg(++serial);
    names_.push_back(name);
    return QDBusConnection::connectToBus(address_, name);
  }

 private:
  QTemporaryDir dir_;
  QProcess daemon_;
  QString address_;
  std::vector<QString> names_;
};

std::optional<std::string> NoDbusDaemon() {
  if (QStandardPaths::findExecutable(QStringLiteral("dbus-daemon")).isEmpty())
    return "dbus-daemon is not installed (Debian package dbus)";
  return std::nullopt;
}

QVariant Unwrapped(const QVariant& v) {
  return v.metaType() == QMetaType::fromType<QDBusVariant>() ? v.value<QDBusVariant>().variant()
                                                             : v;
}

// The notification service's side: answers GetCapabilities with the given list (or holds the
// call until told), records every Notify, and answers "Mark", the test's own call through
// which it knows that everything sent before has arrived.
class FakeNotificationService : public QDBusVirtualObject {
 public:
  struct Notice {
    QString signature;
    QVariantList args;
  };
  FakeNotificationService(QStringList caps, bool holdCapabilities, bool refuseNotify)
      : caps_(std::move(caps)), hold_(holdCapabilities), refuse_(refuseNotify) {}

  QString introspect(const QString&) const override { return {}; }
  bool handleMessage(const QDBusMessage& msg, const QDBusConnection& conn) override {
    std::lock_guard lk(mu_);
    if (msg.member() == QLatin1String("GetCapabilities")) {
      ++capabilityCalls_;
      if (hold_) {
        held_.push_back(msg);
      } else {
        conn.send(msg.createReply(QVariant(caps_)));
      }
    } else if (msg.member() == QLatin1String("Notify")) {
      notices_.push_back({msg.signature(), msg.arguments()});
      conn.send(refuse_ ? msg.createErrorReply(QStringLiteral("org.example.Refused"),
                                               QStringLiteral("not now"))
                        : msg.createReply(QVariant::fromValue(7U)));
    } else {
      conn.send(msg.createReply());
    }
    return true;
  }

  int CapabilityCalls() {
    std::lock_guard lk(mu_);
    return capabilityCalls_;
  }
  std::vector<Notice> Notices() {
    std::lock_guard lk(mu_);
    return notices_;
  }
  // Answers the held GetCapabilities calls.
  void ReleaseHeld(const QDBusConnection& conn) {
    std::lock_guard lk(mu_);
    for (const QDBusMessage& msg : held_) conn.send(msg.createReply(QVariant(caps_)));
    held_.clear();
  }

 private:
  std::mutex mu_;
  QStringList caps_;
  bool hold_;
  bool refuse_;
  int capabilityCalls_ = 0;
  std::vector<QDBusMessage> held_;
  std::vector<Notice> notices_;
};

// The service on its own connection, registered under serviceName.
struct FakeServer {
  QDBusConnection conn;
  std::unique_ptr<FakeNotificationService> service;
};

FakeServer StartFakeServer(PrivateBus& bus, const QString& serviceName, QStringList caps,
                           bool hold = false, bool refuse = false) {
  FakeServer s{bus.Connect(QStringLiteral("server")),
               std::make_unique<FakeNotificationService>(std::move(caps), hold, refuse)};
  EXPECT_TRUE(s.conn.isConnected());
  EXPECT_TRUE(s.conn.registerVirtualObject(kFakePath, s.service.get()));
  EXPECT_TRUE(s.conn.registerService(serviceName));
  return s;
}

// A call of the client to the service and its answer: messages the client sent before reach
// the service first, and answers the service sent before reach the client first.
bool RoundTrip(const QDBusConnection& client, const QString& service = kFakeService) {
  QObject context;
  bool answered = false;
  auto* watcher = new QDBusPendingCallWatcher(
      client.asyncCall(QDBusMessage::createMethodCall(service, kFakePath, kFakeInterface, "Mark"),
                       5000),
      &context);
  QObject::connect(watcher, &QDBusPendingCallWatcher::finished, &context,
                   [&] { answered = !watcher->isError(); });
  return PumpUntil([&] { return answered; });
}

struct Shown {
  std::vector<std::pair<QString, QString>> fallbacks;
  std::vector<DesktopNotifications::Route> routes;
};

TEST(DesktopNotifications, SendsToTheServiceOrFallsBack) {
  TestApp();
  if (auto why = NoDbusDaemon()) GTEST_SKIP() << *why;
  enum class Server { Markup, Plain, Refusing, OtherName, None };
  struct Case {
    const char* name;
    Server server;
    bool disconnected;
    const char* wantBody;  // nullptr: no notification reaches the service
  };
  const QString title = QStringLiteral("Vexa Node");
  const QString text = QStringLiteral("a <b> & c");
  for (const Case& c : {
           Case{"server takes markup: body escaped", Server::Markup, false, "a &lt;b&gt; &amp; c"},
           Case{"plain server: body as is", Server::Plain, false, "a <b> & c"},
           Case{"server refuses the notification", Server::Refusing, false, "a <b> & c"},
           Case{"no one owns the name", Server::OtherName, false, nullptr},
           Case{"bus without a service", Server::None, false, nullptr},
           Case{"no connection", Server::Plain, true, nullptr},
       }) {
    SCOPED_TRACE(c.name);
    PrivateBus bus;
    ASSERT_FALSE(bus.Address().isEmpty()) << "dbus-daemon did not start";
    std::optional<FakeServer> server;
    const QString serverName =
        c.server == Server::OtherName ? QStringLiteral("org.example.Other") : kFakeService;
    if (c.server != Server::None) {
      const QStringList caps = c.server == Server::Markup
                                   ? QStringList{"body", "body-markup", "persistence"}
                                   : QStringList{"body", "persistence"};
      server = StartFakeServer(bus, serverName, caps, false, c.server == Server::Refusing);
    }
    QDBusConnection client = c.disconnected ? QDBusConnection(QStringLiteral("vexa-test-never"))
                                            : bus.Connect(QStringLiteral("client"));
    ASSERT_EQ(client.isConnected(), !c.disconnected);

    Shown shown;
    DesktopNotifications notifications(
        [&](const QString& t, const QString& m) { shown.fallbacks.emplace_back(t, m); }, client);
    notifications.Show(title, text,
                       [&](DesktopNotifications::Route r) { shown.routes.push_back(r); });
    ASSERT_TRUE(PumpUntil([&] { return !shown.routes.empty(); }));

    const bool viaService = c.wantBody != nullptr && c.server != Server::Refusing;
    EXPECT_EQ(shown.routes, std::vector<DesktopNotifications::Route>{
                                viaService ? DesktopNotifications::Route::Service
                                           : DesktopNotifications::Route::Fallback});
    if (viaService) {
      EXPECT_TRUE(shown.fallbacks.empty());
    } else {
      EXPECT_EQ(shown.fallbacks, (std::vector<std::pair<QString, QString>>{{title, text}}));
    }
    if (!server) continue;
    if (!c.disconnected) {
      ASSERT_TRUE(RoundTrip(client, serverName));
    }
    const auto notices = server->service->Notices();
    if (c.wantBody == nullptr) {
      EXPECT_TRUE(notices.empty());
      continue;
    }
    ASSERT_EQ(notices.size(), 1u);
    const auto& n = notices[0];
    EXPECT_EQ(n.signature.toStdString(), "susssasa{sv}i");
    ASSERT_EQ(n.args.size(), 8);
    EXPECT_EQ(n.args[0].toString().toStdString(), "Vexa Node");  // app name
    EXPECT_EQ(n.args[1].toUInt(), 0U);                           // replaces nothing
    EXPECT_EQ(n.args[2].toString().toStdString(), "vexa-node");  // icon
    EXPECT_EQ(n.args[3].toString(), title);
    EXPECT_EQ(n.args[4].toString().toStdString(), c.wantBody);
    EXPECT_TRUE(qdbus_cast<QStringList>(n.args[5]).isEmpty());  // no actions
    const QVariantMap hints = qdbus_cast<QVariantMap>(n.args[6]);
    EXPECT_EQ(hints.keys(), QStringList{"desktop-entry"});
    EXPECT_EQ(Unwrapped(hints.value("desktop-entry")).toString().toStdString(), "vexa-node");
    EXPECT_EQ(n.args[7].toInt(), 10000);  // expires after 10 s
  }
}

// Destroyed while the service has not answered yet: the answer that comes later is dropped.
TEST(DesktopNotifications, AnAnswerAfterDestructionIsDropped) {
  TestApp();
  if (auto why = NoDbusDaemon()) GTEST_SKIP() << *why;
  PrivateBus bus;
  ASSERT_FALSE(bus.Address().isEmpty()) << "dbus-daemon did not start";
  FakeServer server = StartFakeServer(bus, kFakeService, {"body", "body-markup"}, true);
  QDBusConnection client = bus.Connect(QStringLiteral("client"));
  Shown shown;
  auto notifications = std::make_unique<DesktopNotifications>(
      [&](const QString& t, const QString& m) { shown.fallbacks.emplace_back(t, m); }, client);
  notifications->Show("Vexa Node", "text",
                      [&](DesktopNotifications::Route r) { shown.routes.push_back(r); });
  ASSERT_TRUE(PumpUntil([&] { return server.service->CapabilityCalls() == 1; }));
  notifications.reset();
  server.service->ReleaseHeld(server.conn);
  // The first round trip brings the held answer to the client before its own; a Notify sent on
  // that answer would reach the service before the second.
  ASSERT_TRUE(RoundTrip(client));
  ASSERT_TRUE(RoundTrip(client));
  EXPECT_TRUE(server.service->Notices().empty());
  EXPECT_TRUE(shown.fallbacks.empty());
  EXPECT_TRUE(shown.routes.empty());
}

// The tray backend's messages go to the service when there is one; else to the tray, which the
// offscreen platform does not have. The route is logged when it changes.
TEST(DesktopNotifications, TrayMessagesTakeTheServiceFirst) {
  TestApp();
  if (auto why = NoDbusDaemon()) GTEST_SKIP() << *why;
  PrivateBus bus;
  ASSERT_FALSE(bus.Address().isEmpty()) << "dbus-daemon did not start";
  FakeServer server = StartFakeServer(bus, kFakeService, {"body"});
  const QString clientName = QStringLiteral("vexa-test-tray-client");
  QDBusConnection client = QDBusConnection::connectToBus(bus.Address(), clientName);
  ASSERT_TRUE(client.isConnected());
  {
    auto sink = std::make_shared<testing::RecordingSink>();
    QtTrayBackend backend(
        {.log = logging::Logger(sink), .notificationBus = clientName.toStdString()});
    backend.ShowMessage("Vexa Node", "first");
    backend.ShowMessage("Vexa Node", "second");
    ASSERT_TRUE(PumpUntil([&] { return server.service->Notices().size() == 2; }));
    EXPECT_EQ(server.service->Notices()[1].args.value(4).toString().toStdString(), "second");
    // The service goes away: the next message takes the tray's way.
    ASSERT_TRUE(server.conn.unregisterService(kFakeService));
    backend.ShowMessage("Vexa Node", "third");
    ASSERT_TRUE(
        PumpUntil([&] { return sink->Count("notification not shown: no system tray") == 1; }));
    EXPECT_EQ(sink->Count("notification route"), 2u);
    EXPECT_EQ(server.service->Notices().size(), 2u);
  }
  QDBusConnection::disconnectFromBus(clientName);
}

}  // namespace
}  // namespace shell
