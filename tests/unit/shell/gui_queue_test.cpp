#include "shell/gui_queue.hpp"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEvent>
#include <atomic>
#include <memory>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "qt_test_app.hpp"

namespace shell {
namespace {

using testing::PumpUntil;
using testing::TestApp;

// Serves the events already waiting, deferred deletes included, without waiting for more.
void serveWaitingEvents() {
  QCoreApplication::processEvents(QEventLoop::AllEvents);
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

TEST(GuiQueue, RunsEachThreadsPostsOnTheGuiThreadInOrder) {
  TestApp();
  GuiQueue queue;
  const auto gui = std::this_thread::get_id();
  constexpr int kThreads = 4;
  constexpr int kPosts = 200;
  std::vector<std::vector<int>> seen(kThreads);  // GUI thread only
  int ran = 0;                                   // GUI thread only
  std::atomic<int> offGui = 0;
  std::vector<std::thread> posters;
  for (int t = 0; t < kThreads; ++t) {
    posters.emplace_back([&, t] {
      for (int i = 0; i < kPosts; ++i) {
        queue.Post([&, t, i] {
          if (std::this_thread::get_id() != gui) ++offGui;
          seen[t].push_back(i);
          ++ran;
        });
      }
    });
  }
  for (auto& p : posters) p.join();
  ASSERT_TRUE(PumpUntil([&] { return ran == kThreads * kPosts; }));
  std::vector<int> want(kPosts);
  std::iota(want.begin(), want.end(), 0);
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(seen[t], want) << "thread " << t;
  EXPECT_EQ(offGui.load(), 0);
}

// Work that serves events while it runs (a dialog waiting on the GUI thread) sees the later posts
// run in the order they were made, the ones it makes itself included.
TEST(GuiQueue, WorkThatServesEventsRunsLaterPostsInOrder) {
  TestApp();
  GuiQueue queue;
  std::vector<std::string> order;
  bool done = false;
  queue.Post([&] {
    order.push_back("first starts");
    bool inner = false;
    queue.Post([&] {
      order.push_back("posted by first");
      inner = true;
    });
    EXPECT_TRUE(PumpUntil([&] { return inner; }));
    order.push_back("first ends");
    done = true;
  });
  queue.Post([&] { order.push_back("second"); });
  ASSERT_TRUE(PumpUntil([&] { return done; }));
  EXPECT_EQ(order, (std::vector<std::string>{"first starts", "second", "posted by first",
                                             "first ends"}));
}

// Closed queues release the work they did not run (a caller waiting on it learns so when its
// captures go) and refuse later posts, whoever closes them, the work itself included.
TEST(GuiQueue, ClosingReleasesWorkNotRunAndRefusesLaterPosts) {
  TestApp();
  enum class Close { BeforePosting, WithWorkWaiting, FromInsideWork, DestroyedByWork };
  struct Case {
    const char* name;
    Close how;
  };
  for (const Case& c : {Case{"closed before posting", Close::BeforePosting},
                        Case{"closed with work waiting", Close::WithWorkWaiting},
                        Case{"closed by work it runs", Close::FromInsideWork},
                        Case{"destroyed by work it runs", Close::DestroyedByWork}}) {
    SCOPED_TRACE(c.name);
    auto queue = std::make_unique<GuiQueue>();
    int ran = 0;
    bool closer = false;
    if (c.how == Close::BeforePosting) queue->Close();
    if (c.how == Close::FromInsideWork || c.how == Close::DestroyedByWork) {
      queue->Post([&] {
        closer = true;
        if (c.how == Close::FromInsideWork) {
          queue->Close();
        } else {
          queue.reset();
        }
      });
    }
    // Posted from a worker, as the menu and the dialogs do.
    auto guard = std::make_shared<int>(0);
    std::weak_ptr<int> watch = guard;
    std::thread poster([&, g = std::move(guard)]() mutable {
      queue->Post([&ran, g] { ++ran; });
      g.reset();
    });
    poster.join();
    if (c.how == Close::WithWorkWaiting) queue->Close();
    if (c.how == Close::BeforePosting || c.how == Close::WithWorkWaiting) {
      EXPECT_TRUE(watch.expired());
      serveWaitingEvents();
    } else {
      ASSERT_TRUE(PumpUntil([&] { return closer; }));
      serveWaitingEvents();
      EXPECT_TRUE(watch.expired());
    }
    EXPECT_EQ(ran, 0);
    if (queue) {
      // Refused at once: dropped on the calling thread.
      auto late = std::make_shared<int>(0);
      std::weak_ptr<int> lateWatch = late;
      queue->Post([&ran, late = std::move(late)] { ++ran; });
      EXPECT_TRUE(lateWatch.expired());
      serveWaitingEvents();
      EXPECT_EQ(ran, 0);
    }
  }
}

}  // namespace
}  // namespace shell
