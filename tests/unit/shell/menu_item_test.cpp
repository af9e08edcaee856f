/*
 * Checks that menu items keep their own state and pass on to the tray library only what changes
 * it. Each test builds a Tray over a fake backend that logs calls and holds its own view of the
 * items, so the calls, that view and the wrapper's getters can be compared. Tests that count calls
 * clear the log after setup, so the counts cover only the step under test. Clicks travel the other
 * way, from the backend through channels to a listener, and are lost when nobody is waiting.
 */
#include "shell/menu_item.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "shell/testing/fake_tray_backend.hpp"

namespace shell {
namespace {

using Call = FakeTrayBackend::Call;
// Both images have the same length and differ only in the last byte, so going from one to the
// other is a change that only a comparison of contents can detect.
const std::vector<std::uint8_t> kIconA = {1, 2, 3};
const std::vector<std::uint8_t> kIconB = {1, 2, 4};

// The backend is declared first, so it exists before the tray that refers to it and outlives it.
struct Fixture {
  FakeTrayBackend backend;
  Tray tray{backend};
};

// One state change: applied twice, it must reach the library once and then never again.
struct Change {
  const char* name;
  std::function<void(MenuItem&)> prepare;  // brings the item into the opposite state
  std::function<bool(MenuItem&)> apply;
  // Name of the backend call that apply must cause. Enable and disable share one, as do check and
  // uncheck.
  std::string op;
};

std::vector<Change> changes() {
  auto none = [](MenuItem&) {};
  return {
      {"title", none, [](MenuItem& m) { return m.SetTitle("Node is Running"); }, "SetItemTitle"},
      {"tooltip", none, [](MenuItem& m) { return m.SetTooltip("tip"); }, "SetItemTooltip"},
      {"icon", [](MenuItem& m) { m.SetIcon(kIconA); },
       [](MenuItem& m) { return m.SetIcon(kIconB); }, "SetItemIcon"},
      {"disable", none, [](MenuItem& m) { return m.Disable(); }, "SetItemDisabled"},
      {"enable", [](MenuItem& m) { m.Disable(); }, [](MenuItem& m) { return m.Enable(); },
       "SetItemDisabled"},
      {"check", none, [](MenuItem& m) { return m.Check(); }, "SetItemChecked"},
      {"uncheck", [](MenuItem& m) { m.Check(); }, [](MenuItem& m) { return m.Uncheck(); },
       "SetItemChecked"},
  };
}

TEST(MenuItem, EachChangeReachesTheLibraryOnceAndRepeatsAreFree) {
  for (const auto& c : changes()) {
    SCOPED_TRACE(c.name);
    Fixture f;
    MenuItem* item = f.tray.AddMenuItem("start", "");
    // Without this step some changes would be repeats. A fresh item is already enabled, for
    // example, so Enable() counts as a change only after Disable().
    c.prepare(*item);
    f.backend.ClearCalls();

    EXPECT_TRUE(c.apply(*item));
    auto calls = f.backend.Calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].op, c.op);
    EXPECT_EQ(calls[0].id, item->Id());

    f.backend.ClearCalls();
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(c.apply(*item));
    EXPECT_EQ(f.backend.CallCount(), 0u);
  }
}

TEST(MenuItem, FreshItemStartsVisibleEnabledUncheckedWithNoIcon) {
  Fixture f;
  MenuItem* item = f.tray.AddMenuItem("Run", "");
  f.backend.ClearCalls();
  // Each setter here repeats a value the item already has, so it must return false and leave the
  // log empty.
  EXPECT_FALSE(item->Enable());
  EXPECT_FALSE(item->Uncheck());
  EXPECT_FALSE(item->Show());
  EXPECT_FALSE(item->SetTitle("Run"));
  EXPECT_FALSE(item->SetTooltip(""));
  // An empty image is never applied.
  EXPECT_FALSE(item->SetIcon({}));
  EXPECT_EQ(f.backend.CallCount(), 0u);
  EXPECT_TRUE(item->IsVisible());
  EXPECT_TRUE(item->IsEnabled());
  EXPECT_FALSE(item->IsChecked());
  EXPECT_EQ(item->GetTitle(), "Run");
}

TEST(MenuItem, ShowAndHideReportWhetherVisibilityChanged) {
  Fixture f;
  MenuItem* item = f.tray.AddMenuItem("x", "");
  f.backend.ClearCalls();
  EXPECT_TRUE(item->Hide());
  EXPECT_FALSE(item->Hide());
  EXPECT_FALSE(item->IsVisible());
  EXPECT_FALSE(f.backend.GetItem(item->Id())->visible);
  EXPECT_TRUE(item->Show());
  EXPECT_FALSE(item->Show());
  EXPECT_TRUE(f.backend.GetItem(item->Id())->visible);
  // Four calls were made on the item but only two changed anything, so the log holds one hide and
  // one show.
  EXPECT_EQ(f.backend.Calls(), (std::vector<Call>{{.op = "HideItem", .id = item->Id()},
                                                  {.op = "ShowItem", .id = item->Id()}}));
}

// The fake library shows an item again whenever it is re-sent, as some native libraries do; the
// wrapper must hide it once more after every change.
TEST(MenuItem, HiddenItemStaysHiddenAfterEveryChange) {
  for (const auto& c : changes()) {
    SCOPED_TRACE(c.name);
    Fixture f;
    MenuItem* item = f.tray.AddMenuItem("start", "");
    c.prepare(*item);
    // Hidden before the log is cleared, so the HideItem found below can only come from the change
    // itself.
    item->Hide();
    f.backend.ClearCalls();

    EXPECT_TRUE(c.apply(*item));
    EXPECT_FALSE(item->IsVisible());
    EXPECT_FALSE(f.backend.GetItem(item->Id())->visible);
    auto calls = f.backend.Calls();
    // For the title case the log reads SetItemTitle, then HideItem. The order matters: a hide sent
    // first would be undone when the item is re-sent.
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].op, c.op);
    EXPECT_EQ(calls[1], (Call{.op = "HideItem", .id = item->Id()}));
  }
}

TEST(MenuItem, SubItemsCanBeAddedBelowAHiddenParent) {
  Fixture f;
  MenuItem* parent = f.tray.AddMenuItem("Select Release Channels", "");
  parent->Hide();
  f.backend.ClearCalls();

  MenuItem* child = parent->AddSubMenuItem("stable", "the stable channel");
  MenuItem* box = parent->AddSubMenuItemCheckbox("beta", "", true);

  EXPECT_FALSE(parent->IsVisible());
  EXPECT_FALSE(f.backend.GetItem(parent->Id())->visible);
  EXPECT_TRUE(child->IsVisible());
  EXPECT_EQ(child->GetTitle(), "stable");
  EXPECT_EQ(child->GetTooltip(), "the stable channel");
  EXPECT_TRUE(box->IsChecked());
  EXPECT_EQ(f.backend.Children(parent->Id()), (std::vector<ItemId>{child->Id(), box->Id()}));
  EXPECT_TRUE(f.backend.GetItem(box->Id())->checked);
  EXPECT_TRUE(f.backend.GetItem(box->Id())->checkable);

  auto calls = f.backend.Calls();
  // Three calls for each of the two children: show the parent, add the child, hide the parent
  // again. The first three are checked in detail.
  ASSERT_EQ(calls.size(), 6u);
  EXPECT_EQ(calls[0], (Call{.op = "ShowItem", .id = parent->Id()}));
  EXPECT_EQ(calls[1].op, "AddItem");
  EXPECT_EQ(calls[1].parent, parent->Id());
  EXPECT_EQ(calls[2], (Call{.op = "HideItem", .id = parent->Id()}));

  f.backend.ClearCalls();
  // The box was created checked, so its kept state already agrees and Check() has nothing to send.
  EXPECT_FALSE(box->Check());
  EXPECT_EQ(f.backend.CallCount(), 0u);
}

TEST(MenuItem, SubItemBelowVisibleParentNeedsNoShowOrHide) {
  Fixture f;
  MenuItem* parent = f.tray.AddMenuItem("Registry", "");
  f.backend.ClearCalls();
  MenuItem* child = parent->AddSubMenuItemCheckbox("Enable Proxy", "", false);
  auto calls = f.backend.Calls();
  ASSERT_EQ(calls.size(), 1u);
  // The box starts unchecked and flag is still true, so in an AddItem record flag does not stand
  // for the checked state.
  EXPECT_EQ(calls[0], (Call{.op = "AddItem",
                            .id = child->Id(),
                            .parent = parent->Id(),
                            .text = "Enable Proxy",
                            .flag = true}));
}

TEST(Tray, TopLevelItemsAndSeparatorsKeepCreationOrder) {
  Fixture f;
  MenuItem* a = f.tray.AddMenuItem("Run", "");
  MenuItem* b = f.tray.AddMenuItemCheckbox("Stop", "", true);
  f.tray.AddSeparator();
  MenuItem* c = f.tray.AddMenuItem("Quit", "");
  auto top = f.backend.Children(kTopLevel);
  ASSERT_EQ(top.size(), 4u);
  EXPECT_EQ(top[0], a->Id());
  EXPECT_EQ(top[1], b->Id());
  EXPECT_TRUE(f.backend.GetItem(top[2])->separator);
  EXPECT_EQ(top[3], c->Id());
  EXPECT_TRUE(b->IsChecked());
  EXPECT_EQ(f.tray.Find(b->Id()), b);
  // A separator takes a place among the children but has no MenuItem, so looking up its id gives
  // null.
  EXPECT_EQ(f.tray.Find(top[2]), nullptr);

  const std::vector<std::uint8_t> icon = {9, 8, 7};
  f.tray.SetIcon(icon);
  f.tray.SetTooltip("Vexa Node");
  EXPECT_EQ(f.backend.TrayIcon(), icon);
  EXPECT_EQ(f.backend.TrayTooltip(), "Vexa Node");
}

TEST(Tray, RunCallsReadyOnItsOwnThreadAndQuitIsIdempotent) {
  Fixture f;
  // Atomic because the ready callback writes it on another thread.
  std::atomic<bool> readyOnOtherThread = false;
  bool exited = false;
  const auto mainId = std::this_thread::get_id();
  const int code = f.tray.Run(
      [&] {
        readyOnOtherThread = std::this_thread::get_id() != mainId;
        f.tray.Quit();
        f.tray.Quit();
      },
      [&] { exited = true; });
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(readyOnOtherThread);
  EXPECT_TRUE(exited);
  // A third Quit, after Run has returned. Together with the two inside the callback it must still
  // count as one call to the backend.
  f.tray.Quit();
  EXPECT_EQ(f.backend.QuitCalls(), 1);
}

TEST(MenuItem, ClickReachesAWaitingListenerAndIsDroppedOtherwise) {
  Fixture f;
  MenuItem* item = f.tray.AddMenuItem("About", "");
  MenuItem* other = f.tray.AddMenuItem("Quit", "");

  // Nobody waits: the click is dropped, not kept for a later listener.
  f.backend.Click(item->Id());
  EXPECT_EQ(item->GetClickedChannel().size(), 0u);
  EXPECT_FALSE(item->GetClickedChannel().try_recv().has_value());

  std::atomic<int> received = 0;
  std::atomic<ItemId> receivedId = 0;
  // The listener takes a single click and ends, which is why exactly one is expected however many
  // are sent.
  std::thread listener([&] {
    if (auto ev = item->GetClickedChannel().recv()) {
      receivedId = ev->item;
      ++received;
    }
  });
  // Keep clicking until the listener is waiting and takes one; clicks before that are dropped.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (received == 0 && std::chrono::steady_clock::now() < deadline) {
    f.backend.Click(other->Id());  // another item's click never reaches this listener
    f.backend.Click(item->Id());
    std::this_thread::yield();
  }
  listener.join();
  EXPECT_EQ(received, 1);
  EXPECT_EQ(receivedId, item->Id());
  // The listener is gone again: later clicks leave nothing behind.
  f.backend.Click(item->Id());
  EXPECT_FALSE(item->GetClickedChannel().try_recv().has_value());
  EXPECT_FALSE(other->GetClickedChannel().try_recv().has_value());
}

// Changes from several threads reach the library in the order the item made them, so the
// library ends in the item's kept state.
TEST(MenuItem, ConcurrentChangesLeaveLibraryAndKeptStateEqual) {
  Fixture f;
  MenuItem* item = f.tray.AddMenuItem("x", "");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([item, t] {
      for (int i = 0; i < 500; ++i) {
        // Titles come from only five values, "t0" to "t4", so threads often set one that is
        // already there. Thread 1 starts at (7 + 0) % 5 = 2, thread 2 at 14 % 5 = 4.
        item->SetTitle("t" + std::to_string((t * 7 + i) % 5));
        if ((i + t) % 3 == 0)
          item->Hide();
        else
          item->Show();
        if (i % 2 == 0)
          item->Check();
        else
          item->Uncheck();
      }
    });
  }
  for (auto& t : threads) t.join();
  // The final values depend on thread timing, so the two views are compared with each other and
  // not with fixed values. If a thread could record its state last but send it first, they would
  // differ here.
  auto native = f.backend.GetItem(item->Id());
  EXPECT_EQ(native->title, item->GetTitle());
  EXPECT_EQ(native->visible, item->IsVisible());
  EXPECT_EQ(native->checked, item->IsChecked());
}

}  // namespace
}  // namespace shell

namespace shell {
namespace {

TEST(Tray, OneListenerCanWaitOnTheClicksOfSeveralItems) {
  Fixture f;
  MenuItem* run = f.tray.AddMenuItem("Run", "");
  MenuItem* stop = f.tray.AddMenuItem("Stop", "");
  MenuItem* about = f.tray.AddMenuItem("About", "");
  // One channel serves both items, and each event carries the id of the item clicked.
  auto clicks = f.tray.ListenClicks({run, stop});

  // Nobody waits yet: dropped.
  f.backend.Click(run->Id());
  EXPECT_FALSE(clicks->try_recv().has_value());

  // The dispatcher takes one click, then stays out of recv until the clicking side has seen it:
  // the clicks sent meanwhile find no waiting listener and are dropped, so each item is seen
  // exactly once whatever the threads' timing.
  std::vector<ItemId> seen;
  std::atomic<int> count = 0;
  std::atomic<int> released = 0;
  std::thread dispatcher([&] {
    while (auto ev = clicks->recv()) {
      // Needs no lock: the test reads the list only after joining the dispatcher.
      seen.push_back(ev->item);
      ++count;
      // The deadline lets the dispatcher move on even if the clicking side never releases it.
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (released < count && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    }
  });
  // The number wanted is the running total of clicks taken, not a count for this item: 1 after
  // stop, then 2 after run. Raising released to it sends the dispatcher back to recv.
  auto clickUntilSeen = [&](MenuItem* item, int want) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (count < want && std::chrono::steady_clock::now() < deadline) {
      f.backend.Click(about->Id());  // not in the group: never delivered to it
      f.backend.Click(item->Id());
      std::this_thread::yield();
    }
    released = want;
  };
  // Stop is clicked first although it was listed second, so the result must follow the order of
  // clicks and not that of the group.
  clickUntilSeen(stop, 1);
  clickUntilSeen(run, 2);
  // Closing makes the pending recv return empty, which ends the dispatcher's loop. It has to come
  // before the join, which would otherwise never return.
  clicks->close();
  dispatcher.join();
  EXPECT_EQ(seen, (std::vector<ItemId>{stop->Id(), run->Id()}));
  // After closing, clicks go nowhere and nothing is left queued.
  f.backend.Click(run->Id());
  EXPECT_FALSE(clicks->try_recv().has_value());
}

}  // namespace
}  // namespace shell
