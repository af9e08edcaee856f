/*
 * Shows the shell's tray icon, menu and notifications through Qt, and lets other threads change
 * them. A change is posted to queue_ and carried out on the GUI thread, where the entries map
 * turns an item's id into its QAction; the id itself is handed out at once, before the action
 * exists. Run looks for a tray, posts the start of the ready thread and enters the event loop.
 * Clicks travel the other way, from QAction through clicked to the handler, under handlerMu_. The
 * destructor joins the helper threads and closes the queue before it takes the Qt objects apart.
 */
#include "shell/qt_tray_backend.hpp"

#ifndef __APPLE__
#include <QDBusConnection>
#endif

#include <QAction>
#include <QApplication>
#include <QBuffer>
#include <QByteArray>
#include <QCursor>
#include <QElapsedTimer>
#include <QEvent>
#include <QGuiApplication>
#include <QIcon>
#include <QImage>
#include <QImageReader>
#include <QMenu>
#include <QObject>
#include <QPalette>
#include <QPixmap>
#include <QScreen>
#include <QString>
#include <QStyle>
#include <QSystemTrayIcon>
#include <QThread>
#include <QTimer>
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <utility>
#include <vector>

#include "control/checks.hpp"
#include "shell/desktop_notifications.hpp"

namespace shell {

namespace {

QIcon iconFrom(const QPixmap& pix) {
  QIcon icon(pix);
  // Status lines are disabled items whose colour is their message: keep it instead of Qt's
  // greyed-out rendering.
  icon.addPixmap(pix, QIcon::Disabled);
  return icon;
}

QIcon iconFrom(const std::vector<std::uint8_t>& bytes) {
  QPixmap pix;
  pix.loadFromData(bytes.data(), static_cast<uint>(bytes.size()));
  return iconFrom(pix);
}

// The side in pixels of a menu row's icon on the sharpest screen (at least twice the style's
// small icon size, so that a move to a high-density screen stays sharp).
int menuIconSide() {
  // Starting at 2 gives the lower bound: a 16-pixel style on a screen of ratio 1 yields 32, while
  // a screen of ratio 3 yields 48. Fractional results are rounded up.
  qreal ratio = 2;
  for (const QScreen* screen : QGuiApplication::screens())
    ratio = std::max(ratio, screen->devicePixelRatio());
  const int small = QApplication::style() != nullptr
                        ? QApplication::style()->pixelMetric(QStyle::PM_SmallIconSize)
                        : 16;
  return static_cast<int>(std::ceil(small * ratio));
}

// A menu row's icon, decoded at the size a menu draws it: the status images are 256 pixels
// square (256 KB each once decoded) and are shown at 16.
QIcon menuIconFrom(const std::vector<std::uint8_t>& bytes) {
  // fromRawData does not copy, so bytes must stay alive and unchanged until reader.read() below is
  // done.
  QByteArray data = QByteArray::fromRawData(reinterpret_cast<const char*>(bytes.data()),
                                            static_cast<qsizetype>(bytes.size()));
  QBuffer buffer(&data);
  QImageReader reader(&buffer);
  const int side = menuIconSide();
  const QSize size = reader.size();
  // The scaled size has to be set before read(), so that the decoder delivers the small image.
  // With a side of 32, a 256 by 128 image becomes 32 by 16. Smaller images are not enlarged, and
  // an image whose size the reader cannot tell beforehand is decoded as it is.
  if (size.isValid() && (size.width() > side || size.height() > side))
    reader.setScaledSize(size.scaled(side, side, Qt::KeepAspectRatio));
  return iconFrom(QPixmap::fromImage(reader.read()));
}

QIcon stateIconFrom(ImageBytes bytes, bool mask) {
  QPixmap pix;
  pix.loadFromData(bytes.data(), static_cast<uint>(bytes.size()));
  QIcon icon(pix);
  // A mask icon gives only its shape; macOS colours it to suit the menu bar.
  icon.setIsMask(mask);
  return icon;
}

// Calls back when the application's palette changes (the desktop switched themes).
class PaletteWatch : public QObject {
 public:
  explicit PaletteWatch(std::function<void()> changed) : changed_(std::move(changed)) {}
  bool eventFilter(QObject* watched, QEvent* event) override {
    // A filter on the application object sees the events of other objects too, so the receiver is
    // compared as well. Returning false lets the event go on to its normal handling.
    if (watched == qApp && event->type() == QEvent::ApplicationPaletteChange) changed_();
    return false;
  }

 private:
  std::function<void()> changed_;
};

}  // namespace

QtTrayBackend::QtTrayBackend() : QtTrayBackend(Options{}) {}

// context_ is the parent of the tray icon and the context of the signal connections, so deleting
// it ends both. The tray icon does not take ownership of the menu, which is why menu_ is held
// separately.
QtTrayBackend::QtTrayBackend(Options opts)
    : opts_(std::move(opts)), context_(std::make_unique<QObject>()) {
  menu_ = std::make_unique<QMenu>();
  menu_->setToolTipsVisible(true);
  tray_ = new QSystemTrayIcon(context_.get());
  tray_->setContextMenu(menu_.get());
  // Desktops that send a plain click instead of a context-menu request still get the menu.
  QObject::connect(tray_, &QSystemTrayIcon::activated, context_.get(),
                   [this](QSystemTrayIcon::ActivationReason reason) {
                     if (reason == QSystemTrayIcon::Trigger) menu_->popup(QCursor::pos());
                   });
  paletteWatch_ = std::make_unique<PaletteWatch>([this] { applyStateIcon(); });
  qApp->installEventFilter(paletteWatch_.get());
}

QtTrayBackend::~QtTrayBackend() {
  // The filter's callback uses this backend, so it goes first; the application object may already
  // be gone.
  if (qApp != nullptr) qApp->removeEventFilter(paletteWatch_.get());
  // Both joins wait for the supplied functions to return, so a function that never ends would
  // block here. They come before Close because those threads may still be posting.
  if (ready_.joinable()) ready_.join();
  if (missing_.joinable()) missing_.join();
  // Calls still queued are dropped, so none runs on a dead backend.
  queue_.Close();
#ifndef __APPLE__
  notifications_.reset();
#endif
  // Deletes the tray icon and the connections while the menu they refer to still exists; only then
  // may menu_ go.
  context_.reset();
  menu_.reset();
}

void QtTrayBackend::post(std::function<void()> fn) { queue_.Post(std::move(fn)); }

// Null for an id without an entry; the setters then do nothing.
QtTrayBackend::Entry* QtTrayBackend::entry(ItemId id) {
  auto it = entries_.find(id);
  return it == entries_.end() ? nullptr : &it->second;
}

void QtTrayBackend::clicked(ItemId id) {
  if (Entry* e = entry(id); e != nullptr && e->action->isCheckable()) {
    // QAction toggles a checkable action by itself; the program owns the checked state.
    e->action->setChecked(e->checked);
  }
  // The handler is copied under the lock and called outside it, so it may itself call
  // SetClickHandler without a deadlock. It runs on the GUI thread, and a slow one holds up the
  // menu.
  std::function<void(ItemId)> handler;
  {
    std::lock_guard lk(handlerMu_);
    handler = handler_;
  }
  if (handler) handler(id);
}

// The id is valid for further calls at once, since those are queued behind this one. If the parent
// has no entry when the queued part runs, no item is made and later changes to the id have no
// effect.
ItemId QtTrayBackend::AddItem(ItemId parent, const std::string& title, const std::string& tooltip,
                              bool checkable, bool checked) {
  const ItemId id = nextId_++;
  post([this, id, parent, title, tooltip, checkable, checked] {
    QMenu* target = menu_.get();
    if (parent != kTopLevel) {
      Entry* p = entry(parent);
      if (p == nullptr) return;
      // A parent gets its submenu with its first child. setMenu does not take ownership, so the
      // root menu is made the owner, for deeper levels too.
      if (p->submenu == nullptr) {
        p->submenu = new QMenu(menu_.get());
        p->submenu->setToolTipsVisible(true);
        p->action->setMenu(p->submenu);
      }
      target = p->submenu;
    }
    auto* action = new QAction(QString::fromStdString(title), target);
    action->setToolTip(QString::fromStdString(tooltip));
    action->setCheckable(checkable);
    // A checked state without checkable is dropped, here and in the entry, so that both start out
    // equal.
    action->setChecked(checkable && checked);
    target->addAction(action);
    QObject::connect(action, &QAction::triggered, context_.get(), [this, id] { clicked(id); });
    entries_[id] = Entry{action, nullptr, checkable && checked};
  });
  return id;
}

ItemId QtTrayBackend::AddSeparator() {
  const ItemId id = nextId_++;
  // Separators go into the root menu only, after the items added so far.
  post([this, id] { entries_[id] = Entry{menu_->addSeparator(), nullptr, false}; });
  return id;
}

void QtTrayBackend::SetItemTitle(ItemId id, const std::string& title) {
  post([this, id, title] {
    if (Entry* e = entry(id)) e->action->setText(QString::fromStdString(title));
  });
}

void QtTrayBackend::SetItemTooltip(ItemId id, const std::string& tooltip) {
  post([this, id, tooltip] {
    if (Entry* e = entry(id)) e->action->setToolTip(QString::fromStdString(tooltip));
  });
}

void QtTrayBackend::SetItemChecked(ItemId id, bool checked) {
  post([this, id, checked] {
    if (Entry* e = entry(id)) {
      // The entry must follow the action: clicked restores the check mark from it after a user's
      // toggle.
      e->checked = checked;
      e->action->setChecked(checked);
    }
  });
}

void QtTrayBackend::SetItemDisabled(ItemId id, bool disabled) {
  post([this, id, disabled] {
    if (Entry* e = entry(id)) e->action->setEnabled(!disabled);
  });
}

void QtTrayBackend::SetItemIcon(ItemId id, std::span<const std::uint8_t> image) {
  // The span may point to memory that is gone by the time the queued part runs, so the bytes are
  // copied now.
  std::vector<std::uint8_t> bytes(image.begin(), image.end());
  post([this, id, bytes = std::move(bytes)] {
    Entry* e = entry(id);
    if (!e) return;
    // Rows share the few images there are; each is decoded once.
    auto it = menuIcons_.find(bytes);
    // The key is the content, so equal images from different buffers share one icon. Its size is
    // settled at the first decoding; a sharper screen connected later does not change it.
    if (it == menuIcons_.end()) it = menuIcons_.emplace(bytes, menuIconFrom(bytes)).first;
    e->action->setIcon(it->second);
  });
}

void QtTrayBackend::ShowItem(ItemId id) {
  post([this, id] {
    if (Entry* e = entry(id)) e->action->setVisible(true);
  });
}

void QtTrayBackend::HideItem(ItemId id) {
  post([this, id] {
    if (Entry* e = entry(id)) e->action->setVisible(false);
  });
}

void QtTrayBackend::SetIcon(std::span<const std::uint8_t> image) {
  std::vector<std::uint8_t> bytes(image.begin(), image.end());
  // stateIcon_ is left as it is: if one was set, the next palette change puts the state icon back
  // in place of this one.
  post([this, bytes = std::move(bytes)] { tray_->setIcon(iconFrom(bytes)); });
}

void QtTrayBackend::SetTooltip(const std::string& tooltip) {
  post([this, tooltip] { tray_->setToolTip(QString::fromStdString(tooltip)); });
}

void QtTrayBackend::SetStateIcon(const TrayIconSet& icons) {
  post([this, icons] {
    // Kept so that a palette change or a tray that appears late can apply the set again.
    stateIcon_ = icons;
    applyStateIcon();
  });
}

void QtTrayBackend::applyStateIcon() {
  if (!stateIcon_) return;
#ifdef __APPLE__
  const ImageBytes image = stateIcon_->mask;
  const bool mask = true;
#else
  // The panel's own colours are not exposed; the application palette follows the desktop's
  // theme, and the panel with it.
  const bool darkPanel = QGuiApplication::palette().color(QPalette::Window).lightness() < 128;
  // Lightness runs from 0 to 255: a window colour at 40 selects the dark variant, one at 240 the
  // light one.
  const ImageBytes image = darkPanel ? stateIcon_->dark : stateIcon_->light;
  const bool mask = false;
#endif
  // The key is the address of the image, not its content. Images must therefore stay in place
  // unchanged; other bytes at a known address would still show the old icon.
  auto it = stateIcons_.find(image.data());
  if (it == stateIcons_.end())
    it = stateIcons_.emplace(image.data(), stateIconFrom(image, mask)).first;
  tray_->setIcon(it->second);
}

void QtTrayBackend::ShowMessage(const std::string& title, const std::string& text) {
  post([this, title, text] {
#ifdef __APPLE__
    showTrayMessage(QString::fromStdString(title), QString::fromStdString(text));
#else
    if (!notifications_) {
      auto fallback = [this](const QString& t, const QString& m) { showTrayMessage(t, m); };
      notifications_ = std::make_unique<DesktopNotifications>(
          fallback, opts_.notificationBus.empty()
                        ? QDBusConnection::sessionBus()
                        : QDBusConnection(QString::fromStdString(opts_.notificationBus)));
    }
    notifications_->Show(QString::fromStdString(title), QString::fromStdString(text),
                         [this](DesktopNotifications::Route route) {
                           // lastRoute_ starts at -1, which matches no route seen so far, so the
                           // first reported route is logged and after it only changes.
                           if (static_cast<int>(route) == lastRoute_) return;
                           lastRoute_ = static_cast<int>(route);
                           opts_.log.Info("notification route", "route",
                                          route == DesktopNotifications::Route::Service
                                              ? "notification service"
                                              : "system tray");
                         });
#endif
  });
}

void QtTrayBackend::showTrayMessage(const QString& title, const QString& text) {
  if (!tray_->isVisible()) {
    opts_.log.Info("notification not shown: no system tray", "text", text.toStdString());
    return;
  }
  // The 10000 is in milliseconds; the desktop may treat it as a mere hint.
  tray_->showMessage(title, text, QSystemTrayIcon::Information, 10000);
}

void QtTrayBackend::PopupMenu() {
#ifndef __APPLE__
  post([this] {
    // Without a visible icon nothing pops up. On macOS the whole method does nothing.
    if (tray_->isVisible()) menu_->popup(QCursor::pos());
  });
#endif
}

bool QtTrayBackend::trayAvailable() const {
  return opts_.trayAvailable ? opts_.trayAvailable() : QSystemTrayIcon::isSystemTrayAvailable();
}

// Either shows the icon at once, gives up at once when no waiting is configured, or leaves a timer
// that looks again until one of the two happens.
void QtTrayBackend::showOrWait() {
  if (trayAvailable()) {
    // The node's checks below the shell cannot ask Qt themselves.
    control::ReportTrayHost(true);
    tray_->show();
    return;
  }
  auto giveUp = [this] {
    control::ReportTrayHost(false);
    opts_.log.Error(core::Error::New("no system tray on this desktop"),
                    "system tray not available, the menu cannot be shown");
    // A started thread stays joinable until it is joined, so the test prevents a second start;
    // assigning over a joinable std::thread would end the process.
    if (opts_.onTrayMissing && !missing_.joinable()) missing_ = std::thread(opts_.onTrayMissing);
  };
  if (opts_.trayWait.count() <= 0) {
    giveUp();
    return;
  }
  // Said once; the node runs meanwhile and the menu is built, only its icon waits.
  opts_.log.Info("no system tray yet, waiting for one", "waitSeconds",
                 std::chrono::duration_cast<std::chrono::seconds>(opts_.trayWait).count());
  // The timer belongs to context_, so it stops with the backend. The elapsed timer is shared with
  // the slot because it has to outlive this function.
  auto* timer = new QTimer(context_.get());
  auto since = std::make_shared<QElapsedTimer>();
  since->start();
  // At least 1 ms, since an interval of 0 would fire on every pass of the event loop. With the
  // defaults of two seconds and five minutes, the tray is looked for about 150 times.
  timer->setInterval(static_cast<int>(std::max<std::int64_t>(1, opts_.trayPoll.count())));
  // The tray is tested before the deadline, so one that appears just at the end is still used.
  // Only the branch that keeps waiting returns early; success and giving up both go on to stop the
  // timer.
  QObject::connect(timer, &QTimer::timeout, context_.get(), [this, timer, since, giveUp] {
    if (trayAvailable()) {
      control::ReportTrayHost(true);
      tray_->show();
      opts_.log.Info("system tray appeared, icon shown", "afterMs",
                     static_cast<std::int64_t>(since->elapsed()));
      applyStateIcon();
      if (opts_.onTrayAppeared) opts_.onTrayAppeared();
    } else if (since->elapsed() < opts_.trayWait.count()) {
      return;
    } else {
      giveUp();
    }
    timer->stop();
    // Deleted later because this code runs inside the timer's own signal.
    timer->deleteLater();
  });
  timer->start();
}

void QtTrayBackend::SetClickHandler(std::function<void(ItemId)> handler) {
  std::lock_guard lk(handlerMu_);
  handler_ = std::move(handler);
}

// Blocks until the loop ends and gives back its exit code. The joins after the loop mean that
// onReady must return once the application quits, or Run never does.
int QtTrayBackend::Run(std::function<void()> onReady) {
  // Some Linux desktops have no tray, others bring it after us: the loop serves meanwhile.
  showOrWait();
  // The ready handler starts from inside the loop, once queued menu work can be served.
  post([this, onReady = std::move(onReady)]() mutable {
    if (onReady && !ready_.joinable()) ready_ = std::thread(std::move(onReady));
  });
  const int code = QApplication::exec();
  if (ready_.joinable()) ready_.join();
  if (missing_.joinable()) missing_.join();
  return code;
}

void QtTrayBackend::Quit() {
  // Quitting is queued too, so menu changes the same thread made earlier are carried out first.
  post([] { QCoreApplication::quit(); });
}

QMenu* QtTrayBackend::RootMenu() const { return menu_.get(); }

// Null until the queued part of AddItem has run, even when the item was added on the GUI thread
// itself.
QAction* QtTrayBackend::ActionFor(ItemId id) const {
  auto it = entries_.find(id);
  return it == entries_.end() ? nullptr : it->second.action;
}

QSystemTrayIcon* QtTrayBackend::TrayIcon() const { return tray_; }

}  // namespace shell
