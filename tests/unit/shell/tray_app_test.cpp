// The tray loop of the application and the ways it ends.
#include "shell/tray_app.hpp"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QCoreApplication>
#include <QEvent>
#include <QMessageBox>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "core/strings.hpp"
#include "qt_test_app.hpp"
#include "shell/gui_queue.hpp"
#include "shell/qt_tray_backend.hpp"
#include "shell/shell_dialogs.hpp"
#include "shell/testing/scripted_dialogs.hpp"
#include "shell_fakes.hpp"

namespace shell {
namespace {

using testing::Eventually;
using testing::FakeNode;
using testing::RecordingSink;
using testing::TestApp;

// The application's quit sequence as the process entry gives it to the tray: quit starts the
// node's stop on a thread of its own, waitQuit waits for its end. The wait is bounded here so
// that a loop that never starts the sequence fails the test instead of hanging it.
struct QuitSequence {
  std::mutex mu;
  std::condition_variable cv;
  bool started = false;
  bool done = false;
  bool waitTimedOut = false;
  bool guiServed = false;  // the GUI thread served what the stop posted to it
  std::thread stopping;
  GuiQueue* gui = nullptr;  // the GUI thread's work queue

  void quit() {
    std::lock_guard lk(mu);
    if (started) return;
    started = true;
    stopping = std::thread([this] {
      // The node's stop publishes its states, and the menu's updates go to the GUI thread.
      auto served = std::make_shared<std::atomic<bool>>(false);
      gui->Post([served] { *served = true; });
      const bool servedNow = Eventually([&] { return served->load(); }, std::chrono::seconds(5));
      std::lock_guard done_lk(mu);
      guiServed = servedNow;
      done = true;
      cv.notify_all();
    });
  }
  void waitQuit() {
    std::unique_lock lk(mu);
    if (!cv.wait_for(lk, std::chrono::seconds(10), [this] { return done; })) waitTimedOut = true;
  }
  ~QuitSequence() {
    if (stopping.joinable()) stopping.join();
  }
};

// The loop ends from outside, not through the quit sequence: the system asks the application
// to quit (the quit event a logout, a shut-down or a session manager's end of session sends),
// or the loop is told to quit or exit. The node is stopped all the same and the loop returns.
TEST(TrayApp, EveryEndOfTheLoopRunsTheQuitSequence) {
  TestApp();
  struct Case {
    const char* name;
    std::function<void()> end;  // runs on the GUI thread, inside the loop
    int code;
  };
  const Case cases[] = {
      {"the system asks the application to quit",
       [] { QCoreApplication::postEvent(QCoreApplication::instance(), new QEvent(QEvent::Quit)); },
       0},
      {"quit", [] { QCoreApplication::quit(); }, 0},
      {"exit with a code", [] { QCoreApplication::exit(3); }, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QtTrayBackend backend({.log = {},
                           .onTrayMissing = {},
                           .trayAvailable = [] { return false; },
                           .trayWait = std::chrono::milliseconds(0)});
    Tray tray(backend);
    ScriptedDialogs dialogs;
    FakeNode node;
    node.config.NodeId = "node-1";
    node.config.ApiKey = "key";
    auto sink = std::make_shared<RecordingSink>();
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("vexa-tray-app-test-" + core::NewUuidHex());
    std::filesystem::create_directories(dir);
    Shell::Options o;
    o.log = logging::Logger(sink);
    o.version = "v3.6.6";
    o.open = [](const std::string&) { return core::Error(); };
    o.enableStartup = [] { return core::Error(); };
    o.disableStartup = [] { return core::Error(); };
    o.settingsPath = (dir / "shell.json").string();
    o.updater.env = platform::EnvironmentType::Unknown;
    Shell shell(tray, dialogs, node, std::move(o));
    GuiQueue gui;
    QuitSequence seq;
    seq.gui = &gui;

    // The loop ends once the menu is up.
    std::thread ender([&] {
      if (!Eventually([&] { return sink->Count("Vexa Node Desktop started") == 1; })) return;
      gui.Post(c.end);
    });
    const int code = RunShellLoop(
        tray, shell, [&] { seq.quit(); }, [&] { seq.waitQuit(); });
    ender.join();

    EXPECT_EQ(code, c.code);
    {
      std::lock_guard lk(seq.mu);
      EXPECT_TRUE(seq.started);
      EXPECT_TRUE(seq.done);
      // The sequence ran because the loop ended, not because a wait gave up.
      EXPECT_FALSE(seq.waitTimedOut);
      EXPECT_TRUE(seq.guiServed);
    }
    shell.Shutdown();
    std::filesystem::remove_all(dir);
  }
}

// A start that fails before the log exists tells the user in the error information dialog
// (information box, default title, "OK"), not only on standard error, which nobody sees when
// the application was started from the desktop's menu or at login.
TEST(TrayApp, StartErrorIsShownInTheErrorInformationDialog) {
  ScriptedDialogs scripted;
  OpenErrorInfoDialog(scripted, "failed to setup file logging: permission denied");
  const auto asked = scripted.AskedSoFar();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].kind, "information");
  EXPECT_EQ(asked[0].text, "failed to setup file logging: permission denied");
  EXPECT_EQ(asked[0].options.title, "Vexa Node");
  EXPECT_EQ(asked[0].options.okLabel, "OK");

  // The real dialog, shown from the main thread as the process entry does, and closed by its
  // OK button; the call returns then.
  TestApp();
  const std::string text =
      "failed to make log file path: mkdir /home/user/Library/Logs: permission denied";
  QString shownText, shownTitle;
  bool pressed = false;
  int ticks = 0;
  QTimer clicker;
  clicker.setInterval(5);  // poll interval
  QObject::connect(&clicker, &QTimer::timeout, [&] {
    for (QWidget* w : QApplication::topLevelWidgets()) {
      auto* box = qobject_cast<QMessageBox*>(w);
      if (box == nullptr || !box->isVisible()) continue;
      shownText = box->text();
      shownTitle = box->windowTitle();
      for (QAbstractButton* b : box->buttons()) {
        if (b->text() != "OK") continue;
        pressed = true;
        b->click();
        return;
      }
    }
    // A dialog that never shows must not hold the test forever.
    if (++ticks > 2000)
      for (QWidget* w : QApplication::topLevelWidgets())
        if (qobject_cast<QMessageBox*>(w) != nullptr) w->close();
  });
  clicker.start();
  int argc = 1;
  char name[] = "vexa-node";
  char* argv[] = {name, nullptr};
  EXPECT_TRUE(TrayApplication::ShowStartError(argc, argv, text));
  clicker.stop();
  EXPECT_TRUE(pressed);
  EXPECT_EQ(shownText.toStdString(), text);
  EXPECT_EQ(shownTitle.toStdString(), "Vexa Node");
}

}  // namespace
}  // namespace shell
