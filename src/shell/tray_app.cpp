#include "shell/tray_app.hpp"

#include <QApplication>
#include <QEventLoop>
#include <clocale>
#include <cstdlib>
#include <thread>

#include "platform/build_values.hpp"
#include "shell/gui_queue.hpp"
#include "shell/qt_dialogs.hpp"
#include "shell/qt_tray_backend.hpp"
#include "shell/shell_dialogs.hpp"
#include "shell/tray_menu.hpp"

namespace shell {

void KeepNumbersInTheCLocale() { std::setlocale(LC_NUMERIC, "C"); }

// Members are destroyed in reverse order: the shell goes before the node access, tray and dialogs
// it refers to, and QApplication goes after the Qt objects. Keep this order when adding members.
struct TrayApplication::Impl {
  logging::Logger log;
  int argc = 0;  // QApplication keeps a reference to it
  std::unique_ptr<QApplication> app;
  std::unique_ptr<QtDialogs> dialogs;
  std::unique_ptr<QtTrayBackend> backend;
  std::unique_ptr<Tray> tray;
  std::unique_ptr<NodeAccessImpl> node;
  std::unique_ptr<Shell> shell;
};

namespace {

bool hasDesktopSession() {
  const char* platformEnv = std::getenv("QT_QPA_PLATFORM");
  const char* display = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  return (platformEnv && *platformEnv) || (display && *display) || (wayland && *wayland) ||
         platform::CurrentOs() == platform::Os::Darwin;
}

}  // namespace

TrayApplication::TrayApplication(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

bool TrayApplication::ShowStartError(int& argc, char** argv, const std::string& text) {
  if (!hasDesktopSession()) return false;
  std::unique_ptr<QApplication> own;
  if (QCoreApplication::instance() == nullptr) {
    own = std::make_unique<QApplication>(argc, argv);
    KeepNumbersInTheCLocale();
    QApplication::setApplicationDisplayName(
        QString::fromUtf8(kDefaultDialogTitle.data(), kDefaultDialogTitle.size()));
  }
  QtDialogs dialogs{std::string(kDefaultDialogTitle)};
  OpenErrorInfoDialog(dialogs, text);
  return true;
}

TrayApplication::~TrayApplication() = default;

std::shared_ptr<TrayApplication> TrayApplication::New(int& argc, char** argv, logging::Logger log,
                                                      std::string logFilePath) {
  // Without a desktop session Qt cannot start at all; the node then runs without its menu.
  if (!hasDesktopSession()) {
    log.Error(core::Error::New("no desktop session (DISPLAY and WAYLAND_DISPLAY are unset)"),
              "running without the tray menu; end the node with SIGINT or SIGTERM");
    return nullptr;
  }
  auto impl = std::make_unique<Impl>();
  impl->log = log;
  impl->argc = argc;
  impl->app = std::make_unique<QApplication>(impl->argc, argv);
  KeepNumbersInTheCLocale();
  QApplication::setApplicationDisplayName(
      QString::fromUtf8(kDefaultDialogTitle.data(), kDefaultDialogTitle.size()));
  // The tray application has no main window: closing a dialog must not end it.
  QApplication::setQuitOnLastWindowClosed(false);
  impl->dialogs = std::make_unique<QtDialogs>(std::string(kDefaultDialogTitle));
  QtTrayBackend::Options bo;
  bo.log = log.WithName("tray");
  Impl* raw = impl.get();
  bo.onTrayMissing = [raw] {
    raw->log.Error(core::Error::New("no system tray available"),
                   "the desktop has no system tray; the node keeps running, end it with "
                   "SIGINT or SIGTERM");
    (void)raw->dialogs->Information(
        "This desktop has no system tray, so the Vexa Node menu cannot be shown.\nThe node "
        "keeps running; end it with Ctrl+C or by sending it SIGTERM.",
        DefaultDialogOptions("OK"));
  };
  impl->backend = std::make_unique<QtTrayBackend>(std::move(bo));
  impl->tray = std::make_unique<Tray>(*impl->backend);
  impl->node = std::make_unique<NodeAccessImpl>(NodeAccessImpl::Operations{}, log);
  Shell::Options so;
  so.log = log;
  so.logFilePath = std::move(logFilePath);
  impl->shell = std::make_unique<Shell>(*impl->tray, *impl->dialogs, *impl->node, std::move(so));
  return std::shared_ptr<TrayApplication>(new TrayApplication(std::move(impl)));
}

std::shared_ptr<node::ControllerListener> TrayApplication::Listener() {
  // The listener lives as long as the shell, which lives for the whole process.
  return std::shared_ptr<node::ControllerListener>(std::shared_ptr<void>(),
                                                   &impl_->shell->Listener());
}

void TrayApplication::HandOver() { impl_->shell->HandOver(); }

int RunShellLoop(Tray& tray, Shell& shell, std::function<void()> quit,
                 std::function<void()> waitQuit) {
  shell.SetStopApplication([quit, waitQuit] {
    if (quit) quit();
    if (waitQuit) waitQuit();
  });
  // A quit that starts elsewhere (a signal) ends the tray loop too, once it has finished.
  std::thread waiter([&shell, waitQuit] {
    if (!waitQuit) return;
    waitQuit();
    shell.QuitApplication();
  });
  const int code = tray.Run([&shell] { shell.OnReady(); }, {});
  // Nothing more if the sequence ended the loop; otherwise it runs now (once: a sequence under
  // way is waited for). It may post work to the GUI thread, which is served meanwhile.
  if (QCoreApplication::instance() != nullptr) {
    QEventLoop serving;
    GuiQueue gui;
    std::thread sequence([&shell, &serving, &gui] {
      shell.QuitApplication();
      gui.Post([&serving] { serving.quit(); });
    });
    serving.exec();
    sequence.join();
  } else {
    shell.QuitApplication();
  }
  waiter.join();
  return code;
}

int TrayApplication::Run(TrayRunOptions options) {
  Impl& m = *impl_;
  m.node->SetOperations(options.node);
  return RunShellLoop(*m.tray, *m.shell, options.quit, options.waitQuit);
}

}  // namespace shell
