#include "shell/qt_tray_backend.hpp"

#include <gtest/gtest.h>

#include <QAction>
#include <QMenu>
#include <QSystemTrayIcon>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "qt_test_app.hpp"
#include "shell/icons.hpp"
#include "shell/menu_item.hpp"
#include "shell_fakes.hpp"

namespace shell {
namespace {

using testing::PumpUntil;
using testing::TestApp;

TEST(QtTrayBackend, MenuActionsMirrorTheItemsAndTriggerClicks) {
  TestApp();
  QtTrayBackend backend;
  Tray tray(backend);

  // Built from a worker thread, as the ready handler does.
  MenuItem *status = nullptr, *run = nullptr, *parent = nullptr, *sub = nullptr;
  std::thread builder([&] {
    tray.SetIcon(vexaIconBinary());
    tray.SetTooltip("Vexa Node");
    status = tray.AddMenuItem("Node is Starting...", "");
    status->SetIcon(orangeIconBinary());
    status->Disable();
    tray.AddSeparator();
    run = tray.AddMenuItemCheckbox("Run", "", false);
    parent = tray.AddMenuItem("Registry", "");
    parent->Hide();
    sub = parent->AddSubMenuItemCheckbox("Enable Proxy", "tip", true);
    status->SetTitle("Node is Running");
  });
  builder.join();

  QMenu* menu = backend.RootMenu();
  ASSERT_TRUE(PumpUntil([&] {
    QAction* a = backend.ActionFor(status->Id());
    return menu->actions().size() == 4 && a != nullptr && a->text() == "Node is Running";
  }));
  const auto actions = menu->actions();
  EXPECT_EQ(actions[0], backend.ActionFor(status->Id()));
  EXPECT_FALSE(actions[0]->isEnabled());
  EXPECT_FALSE(actions[0]->icon().isNull());
  // Decoded at menu size, not at the image's 256 pixels.
  const QList<QSize> sizes = actions[0]->icon().availableSizes();
  ASSERT_FALSE(sizes.isEmpty());
  EXPECT_LE(sizes.front().width(), 64);
  EXPECT_GE(sizes.front().width(), 32);
  EXPECT_TRUE(actions[1]->isSeparator());
  EXPECT_TRUE(actions[2]->isCheckable());
  EXPECT_FALSE(actions[2]->isChecked());
  EXPECT_FALSE(actions[3]->isVisible());  // the hidden parent stays hidden
  ASSERT_NE(actions[3]->menu(), nullptr);
  QAction* subAction = backend.ActionFor(sub->Id());
  ASSERT_NE(subAction, nullptr);
  EXPECT_EQ(actions[3]->menu()->actions().value(0), subAction);
  EXPECT_TRUE(subAction->isChecked());
  EXPECT_EQ(subAction->toolTip(), "tip");
  EXPECT_EQ(backend.TrayIcon()->toolTip(), "Vexa Node");
  EXPECT_FALSE(backend.TrayIcon()->icon().isNull());

  // A listener waits for "Run"; triggering the action hands it the click.
  std::atomic<bool> got = false;
  std::thread listener([&] {
    if (run->GetClickedChannel().recv()) got = true;
  });
  ASSERT_TRUE(PumpUntil([&] {
    backend.ActionFor(run->Id())->trigger();
    return got.load();
  }));
  listener.join();
  // The program owns the checked state: a click does not toggle the checkbox.
  EXPECT_FALSE(backend.ActionFor(run->Id())->isChecked());
  EXPECT_FALSE(run->IsChecked());

  run->Check();
  ASSERT_TRUE(PumpUntil([&] { return backend.ActionFor(run->Id())->isChecked(); }));
}

TEST(QtTrayBackend, RunsReadyHandlerOffTheGuiThreadAndQuits) {
  TestApp();
  std::atomic<int> missing = 0;
  // No wait: a desktop without a tray is reported at once.
  QtTrayBackend backend(
      {.log = {}, .onTrayMissing = [&] { ++missing; }, .trayWait = std::chrono::milliseconds(0)});
  Tray tray(backend);
  std::atomic<bool> readyOffGui = false;
  bool exited = false;
  const auto gui = std::this_thread::get_id();
  MenuItem* item = nullptr;
  const int code = tray.Run(
      [&] {
        readyOffGui = std::this_thread::get_id() != gui;
        item = tray.AddMenuItem("Quit", "");
        tray.Quit();
      },
      [&] { exited = true; });
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(readyOffGui);
  EXPECT_TRUE(exited);
  // The offscreen platform has no tray: reported once, and the loop still ran.
  EXPECT_EQ(missing, QSystemTrayIcon::isSystemTrayAvailable() ? 0 : 1);
  ASSERT_NE(item, nullptr);
}

// A node changes state hundreds of times a day. Every new QIcon leaves a scaled copy of its
// pixmap in Qt's pixmap cache when the panel draws it, so a state that comes back must show the
// icon it showed before, not a new decode of the same image.
TEST(QtTrayBackend, AStateThatComesBackShowsTheSameIcon) {
  TestApp();
  QtTrayBackend backend;
  Tray tray(backend);
  int changes = 0;
  const auto shown = [&](TrayState state) {
    tray.SetStateIcon(trayStateIcons(state));
    // The GUI thread takes the backend's calls in order: once the tooltip set after the icon
    // is there, so is the icon.
    const QString mark = QString::number(++changes);
    tray.SetTooltip(mark.toStdString());
    EXPECT_TRUE(PumpUntil([&] { return backend.TrayIcon()->toolTip() == mark; }));
    EXPECT_FALSE(backend.TrayIcon()->icon().isNull());
    return backend.TrayIcon()->icon().cacheKey();
  };
  const qint64 running = shown(TrayState::Running);
  const qint64 busy = shown(TrayState::Busy);
  const qint64 stopped = shown(TrayState::Stopped);
  EXPECT_NE(running, busy);
  EXPECT_NE(busy, stopped);
  for (int round = 0; round < 3; ++round) {
    EXPECT_EQ(shown(TrayState::Running), running);
    EXPECT_EQ(shown(TrayState::Busy), busy);
    EXPECT_EQ(shown(TrayState::Stopped), stopped);
  }
}

// The panel starts after the application (usual at login): the backend keeps looking for the
// tray, says so once in the log, and shows the icon when the tray comes; the loop serves (the
// ready handler runs) meanwhile. A tray that never comes is given up at the bound.
TEST(QtTrayBackend, ATrayThatComesLateGetsTheIcon) {
  TestApp();
  struct Case {
    const char* name;
    bool comes;
  };
  for (const Case& c : {Case{"tray comes", true}, Case{"tray never comes", false}}) {
    SCOPED_TRACE(c.name);
    auto sink = std::make_shared<testing::RecordingSink>();
    std::atomic<bool> available = false;
    std::atomic<int> appeared = 0, missing = 0, polls = 0;
    QtTrayBackend backend({.log = logging::Logger(sink),
                           .onTrayMissing = [&] { ++missing; },
                           .trayAvailable =
                               [&] {
                                 ++polls;
                                 return available.load();
                               },
                           .trayWait = c.comes ? std::chrono::milliseconds(std::chrono::minutes(5))
                                               : std::chrono::milliseconds(200),
                           .trayPoll = std::chrono::milliseconds(5),
                           .onTrayAppeared = [&] { ++appeared; }});
    Tray tray(backend);
    std::atomic<bool> ready = false;
    const int code = tray.Run([&] {
      ready = true;
      // Several polls find no tray before it comes (a slow machine may give up first).
      const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (polls.load() < 5 && missing.load() == 0 && std::chrono::steady_clock::now() < bound)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));  // poll interval
      available = c.comes;
      for (int i = 0; i < 10000 && appeared.load() + missing.load() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));  // poll interval
      tray.Quit();
    });
    EXPECT_EQ(code, 0);
    EXPECT_TRUE(ready);
    EXPECT_EQ(appeared.load(), c.comes ? 1 : 0);
    EXPECT_EQ(missing.load(), c.comes ? 0 : 1);
    EXPECT_EQ(sink->Count("no system tray yet, waiting for one"), 1u);
    EXPECT_EQ(sink->Count("system tray appeared, icon shown"), c.comes ? 1u : 0u);
  }
}

}  // namespace
}  // namespace shell
