/*
 * Tests how CmdProcessor queues and runs refresh commands, and how ServiceListener turns changes
 * of node state into refresh requests. The processor tests put a gate inside the work callback, so
 * a command can be held in mid-run on the loop thread while the test thread sends more requests.
 * Requests made before start() just wait, which lets a test inspect the queue without a race. The
 * listener tests use a recording Refresher and scripted dialogs, so they need neither a processor
 * nor a window.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "shell/cmd_processor.hpp"
#include "shell/service_listener.hpp"
#include "shell/testing/scripted_dialogs.hpp"
#include "shell_fakes.hpp"

namespace shell {
namespace {

using testing::Eventually;
using testing::PairValue;
using testing::RecordingSink;

// A processor whose work can be held at a gate, recording what ran.
struct GatedProcessor {
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  // Guards open and ran. The condition variable signals changes to both.
  std::mutex mu;
  std::condition_variable cv;
  bool open = true;
  std::vector<std::pair<Cmd, bool>> ran;
  // Runs on the loop thread. It records the command before it waits at the gate, so ranCount()
  // rises when work starts, not when it ends. The wait lets go of mu, so the test can still count
  // and open the gate. The sink is declared earlier because proc is built from it.
  CmdProcessor proc{logging::Logger(sink), [this](Cmd c, bool arg) {
                      std::unique_lock lk(mu);
                      ran.emplace_back(c, arg);
                      cv.notify_all();
                      cv.wait(lk, [&] { return open; });
                    }};
  std::thread loop;

  void start() {
    loop = std::thread([this] { proc.Run(); });
  }
  // Stops the next command that reaches the gate, so tests call it before start().
  void hold() {
    std::lock_guard lk(mu);
    open = false;
  }
  void release() {
    {
      std::lock_guard lk(mu);
      open = true;
    }
    cv.notify_all();
  }
  std::size_t ranCount() {
    std::lock_guard lk(mu);
    return ran.size();
  }
  // The gate opens first because Close() waits for running work and would never return with a
  // command held. The join follows, since destroying a joinable std::thread ends the program; a
  // test that never called start() has no thread to join.
  ~GatedProcessor() {
    release();
    proc.Close();
    if (loop.joinable()) loop.join();
  }
};

TEST(CmdProcessor, WaitingCommandIsQueuedOnceAndTheSecondRequestIsLogged) {
  GatedProcessor g;
  g.proc.RefreshStatus();
  g.proc.RefreshStatus();
  g.proc.RefreshPodStatus();
  // The loop has not started, so nothing drains the queue: the repeat was dropped and the other
  // command kept its place behind the first.
  EXPECT_EQ(g.proc.Pending(), (std::deque<Cmd>{Cmd::RefreshStatus, Cmd::RefreshPodStatus}));
  auto discarded = g.sink->With("Discarding refresh command");
  ASSERT_EQ(discarded.size(), 1u);
  EXPECT_EQ(PairValue(discarded[0], "command"), 5);

  g.start();
  ASSERT_TRUE(g.proc.WaitIdle(std::chrono::seconds(10)));
  // Read without the lock, which is fine once WaitIdle has reported that nothing is running or
  // queued.
  EXPECT_EQ(g.ran, (std::vector<std::pair<Cmd, bool>>{{Cmd::RefreshStatus, false},
                                                      {Cmd::RefreshPodStatus, false}}));
}

TEST(CmdProcessor, RequestArrivingWhileTheCommandRunsRunsItAgainAfterwards) {
  GatedProcessor g;
  g.hold();
  g.start();
  g.proc.RefreshAll();
  // Waits until the work is at the gate. Before that the command could still be in the queue, and
  // the next addCmd would be refused.
  ASSERT_TRUE(Eventually([&] { return g.ranCount() == 1; }));
  // Taken out of the queue before its work started: it can be queued again, once.
  EXPECT_TRUE(g.proc.addCmd(Cmd::RefreshAll));
  EXPECT_FALSE(g.proc.addCmd(Cmd::RefreshAll));
  g.release();
  ASSERT_TRUE(g.proc.WaitIdle(std::chrono::seconds(10)));
  // Three requests give two runs: the held one and the one queued behind it.
  EXPECT_EQ(g.ranCount(), 2u);
}

TEST(CmdProcessor, CheckApiKeyKeepsAPendingTrue) {
  struct Case {
    const char* name;
    std::vector<bool> requests;
    bool runsWith;
  };
  const std::vector<Case> cases = {
      {"single false", {false}, false},
      {"single true", {true}, true},
      {"true joins a waiting false", {false, true}, true},
      {"false joins a waiting true", {true, false}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GatedProcessor g;
    // For {true, false} the first request queues the command with true and the second joins it
    // without lowering the flag, so there is one run, with true.
    for (bool r : c.requests) g.proc.CheckApiKey(r);
    EXPECT_EQ(g.proc.Pending().size(), 1u);
    g.start();
    ASSERT_TRUE(g.proc.WaitIdle(std::chrono::seconds(10)));
    ASSERT_EQ(g.ran.size(), 1u);
    EXPECT_EQ(g.ran[0], std::make_pair(Cmd::CheckApiKey, c.runsWith));
  }
}

TEST(CmdProcessor, CloseWaitsForTheRunningWorkAndLeavesTheRestQueued) {
  GatedProcessor g;
  g.hold();
  g.start();
  g.proc.RefreshStatus();
  ASSERT_TRUE(Eventually([&] { return g.ranCount() == 1; }));
  // Queued while RefreshStatus occupies the loop, so it is still waiting when Close() begins.
  g.proc.RefreshRegistryMenu();
  std::atomic<bool> closed{false};
  // Close() blocks until the running work ends, so it needs its own thread: this one has to open
  // the gate.
  std::thread closer([&] {
    g.proc.Close();
    closed = true;
  });
  // Closing must be under way before the gate opens. Otherwise the loop could pick up
  // RefreshRegistryMenu first and the run count would be 2.
  ASSERT_TRUE(Eventually([&] { return g.proc.IsClosing(); }));
  // Close cannot return while the work is held.
  EXPECT_FALSE(closed.load());
  g.release();
  closer.join();
  EXPECT_TRUE(closed.load());
  EXPECT_EQ(g.ranCount(), 1u);
  EXPECT_EQ(g.proc.Pending(), std::deque<Cmd>{Cmd::RefreshRegistryMenu});
  EXPECT_FALSE(g.proc.Close());  // a second Close does nothing
}

// ---- ServiceListener ----

struct RecordingRefresher : Refresher {
  std::mutex mu;
  std::vector<std::string> calls;
  void note(std::string c) {
    std::lock_guard lk(mu);
    calls.push_back(std::move(c));
  }
  // Empties the list as it returns it, so each expectation covers just the calls made since the
  // previous take().
  std::vector<std::string> take() {
    std::lock_guard lk(mu);
    return std::exchange(calls, {});
  }
  // The flag is written into the text, so a wrong argument shows up as a different call.
  void CheckApiKey(bool f) override { note(f ? "CheckApiKey(true)" : "CheckApiKey(false)"); }
  core::Error Close() override { return {}; }
  void InitWorkloadsMenu() override { note("InitWorkloadsMenu"); }
  void RefreshAll() override { note("RefreshAll"); }
  void RefreshDesiredStateMenu() override { note("RefreshDesiredStateMenu"); }
  void RefreshEnabledWorkloads() override { note("RefreshEnabledWorkloads"); }
  void RefreshNatsStatus() override { note("RefreshNatsStatus"); }
  void RefreshPodStatus() override { note("RefreshPodStatus"); }
  void RefreshRegistryMenu() override { note("RefreshRegistryMenu"); }
  void RefreshStartOptions() override { note("RefreshStartOptions"); }
  void RefreshStatus() override { note("RefreshStatus"); }
  void RefreshWorkloadMenu() override { note("RefreshWorkloadMenu"); }
  void Run() override {}
};

struct ListenerFixture {
  RecordingRefresher refresher;
  ScriptedDialogs dialogs;
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  // Declared last because it is built from the members above.
  ServiceListener listener{refresher, dialogs, logging::Logger(sink)};
};

TEST(ServiceListener, StartsUnknownAndQueuesOnlyOnChange) {
  ListenerFixture f;
  EXPECT_EQ(f.listener.GetDesiredState(), "UNKNOWN");
  EXPECT_EQ(f.listener.GetActualState(), "UNKNOWN");
  EXPECT_FALSE(f.listener.GetStartOptions().has_value());
  EXPECT_FALSE(f.listener.IsNatsConnected());

  // The state starts as "UNKNOWN", so the first "RUN" is a change and the second is not.
  f.listener.ActualStateChanged("RUN");
  f.listener.ActualStateChanged("RUN");
  EXPECT_EQ(f.refresher.take(), std::vector<std::string>{"RefreshStatus"});
  EXPECT_EQ(f.sink->Count("ActualStateChanged"), 1u);

  f.listener.DesiredStateChanged("STOP");
  f.listener.DesiredStateChanged("STOP");
  EXPECT_EQ(f.refresher.take(),
            (std::vector<std::string>{"RefreshDesiredStateMenu", "RefreshPodStatus"}));

  // With no options stored yet, even the defaults count as a change. The same value again does
  // not, and the flipped field does: three calls, two refreshes.
  config::StartOptions o = config::DefaultStartOptions();
  f.listener.StartOptionsChanged(o);
  f.listener.StartOptionsChanged(o);
  o.DisableProxies = true;
  f.listener.StartOptionsChanged(o);
  EXPECT_EQ(f.refresher.take(),
            (std::vector<std::string>{"RefreshStartOptions", "RefreshStartOptions"}));
  // A copy: changing it leaves the stored options alone.
  auto copy = f.listener.GetStartOptions();
  copy->DisableProxies = false;
  EXPECT_TRUE(f.listener.GetStartOptions()->DisableProxies);

  // Setting the error and clearing it each count as a change, so both queue a status refresh.
  f.listener.MonitoringErrorChanged(core::Error::New("boom"));
  EXPECT_TRUE(f.listener.GetMonitoringError());
  f.listener.MonitoringErrorChanged({});
  EXPECT_FALSE(f.listener.GetMonitoringError());
  EXPECT_EQ(f.refresher.take(), (std::vector<std::string>{"RefreshStatus", "RefreshStatus"}));

  f.listener.ApiKeyChanged(true);
  f.listener.NatsConnected(true);
  f.listener.StartSucceeded();
  EXPECT_EQ(f.refresher.take(),
            (std::vector<std::string>{"CheckApiKey(true)", "RefreshNatsStatus", "RefreshAll"}));
  EXPECT_TRUE(f.listener.IsNatsConnected());
}

TEST(ServiceListener, OneStartErrorDialogPerRequestToRun) {
  ListenerFixture f;
  f.dialogs.Script({ScriptedDialogs::Ok(), ScriptedDialogs::Ok()});
  f.listener.DesiredStateChanged("RUN");
  f.listener.StartFailed(core::Error::New("first"));
  f.listener.StartFailed(core::Error::New("second"));
  // Dialogs may still be open on other threads when StartFailed returns; joining them makes the
  // list of questions complete.
  f.listener.JoinDialogs();
  auto asked = f.dialogs.AskedSoFar();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].kind, "information");
  EXPECT_EQ(asked[0].text, "Error starting node: first");
  EXPECT_EQ(asked[0].options.title, "Vexa Node");
  // Both failures are logged, although one dialog was shown.
  EXPECT_EQ(f.sink->Count("StartFailed"), 2u);

  // A new request to run (desired state changes back to RUN) shows the next failure again.
  f.listener.DesiredStateChanged("STOP");
  // The desired state is now STOP, so this failure shows no dialog, and it must not use up the one
  // due after the next RUN.
  f.listener.StartFailed(core::Error::New("silent"));
  f.listener.DesiredStateChanged("RUN");
  f.listener.StartFailed(core::Error::New("third"));
  f.listener.JoinDialogs();
  asked = f.dialogs.AskedSoFar();
  // The list is cumulative: the "first" dialog is still in it, so four failures gave two dialogs.
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[1].text, "Error starting node: third");
}

}  // namespace
}  // namespace shell
