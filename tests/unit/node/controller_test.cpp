#include "node/controller.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "fakes.hpp"
#include "node/controller_monitor.hpp"

using namespace nodetest;
using node::Controller;

namespace {

// Owns one controller and the fakes around it. The callbacks from access() capture this, so a
// Harness must stay at its address and outlive its controller. Tests that need other options or a
// prepared node set them before Make, because the loops start working as soon as the controller
// exists.
struct Harness {
  std::shared_ptr<CaptureSink> sink = std::make_shared<CaptureSink>();
  std::shared_ptr<FakeNode> node = std::make_shared<FakeNode>();
  std::shared_ptr<RecordingListener> listener = std::make_shared<RecordingListener>();
  std::shared_ptr<CountingNotifier> notifier = std::make_shared<CountingNotifier>();
  std::atomic<int> startFileChecks{0};
  std::atomic<bool> startFileFails{false};
  std::atomic<bool> newerStartFiles{false};
  // Guards cfg, which GetConfig may read on behalf of the controller while a test changes it.
  // GetConfig returns a copy made under the lock.
  std::mutex cfgMu;
  node::NodeConfig cfg;
  node::ControllerOptions options;
  std::shared_ptr<Controller> c;

  // The 20ms retry delay keeps the waits short. The start-file intervals are an hour and a day, so
  // that a periodic check does not come up during a test unless the test shortens them.
  Harness() {
    cfg.NodeId = "0123456789abcdef0123456789abcdef";
    options.ReconcileRetryDelay = core::Duration(20ms);
    options.StartFileCheckShortInterval = core::Duration(1h);
    options.StartFileCheckLongInterval = core::Duration(24h);
  }
  node::ConfigAccess access() {
    node::ConfigAccess a;
    a.GetConfig = [this]() -> core::Result<node::NodeConfig> {
      std::lock_guard lk(cfgMu);
      return cfg;
    };
    // The call is counted before its outcome is chosen, so failed checks count too. A failure
    // takes precedence over newerStartFiles.
    a.IsNewStartFileAvailable = [this](const node::NodeConfig&, const auto&,
                                       const logging::Logger&) -> core::Result<bool> {
      startFileChecks.fetch_add(1);
      if (startFileFails.load()) return core::Fail(core::Error::New("no network"));
      return newerStartFiles.load();
    };
    a.CompareNetworkRequirements =
        [](const node::NodeConfig&, const std::string&, const core::Context&,
           const logging::Logger&) -> core::Result<node::NetworkRequirementsComparison> {
      return node::NetworkRequirementsComparison{};
    };
    return a;
  }
  // Returns nothing because ASSERT_TRUE can only be used in a void function; the controller is
  // left in c instead. Until this succeeds c is null, which the destructor allows for.
  void Make() {
    auto r = Controller::NewController(std::make_shared<node::ControllerMonitor>(node), notifier,
                                       listener, logging::Logger(sink), &options, node, access());
    ASSERT_TRUE(r.has_value()) << r.error().message();
    c = *r;
  }
  // Compares the state at the moment of each poll, so it suits states that last. One that is
  // passed through quickly, such as CLUSTER_STARTING, can be missed here and is looked up in the
  // listener's events instead.
  bool Actual(const node::ControlState& s) {
    return WaitFor([&] { return c->GetActualState() == s; });
  }
  // Quits and waits for QUIT before letting go of the controller, since its callbacks use this
  // object's members. A test that has already quit loses nothing: asking for QUIT again just
  // returns QUIT. Without a successful Make there is nothing to end.
  ~Harness() {
    if (c) {
      (void)c->SetDesiredState(node::ControlStateQuit);
      c->WaitForState(node::ControlStateQuit);
      c.reset();
    }
  }
};

}  // namespace

TEST(Controller, RequiredArguments) {
  Harness h;
  auto mon = std::make_shared<node::ControllerMonitor>(h.node);
  // Each row leaves out one argument and keeps the others valid, so the message can only come from
  // the missing one.
  struct Case {
    std::shared_ptr<node::Monitor> m;
    std::shared_ptr<node::Notifier> n;
    std::shared_ptr<node::ControllerListener> l;
    const node::ControllerOptions* o;
    const char* want;
  } cases[] = {
      {nullptr, h.notifier, h.listener, &h.options, "monitor is required"},
      {mon, nullptr, h.listener, &h.options, "notifier is required"},
      {mon, h.notifier, nullptr, &h.options, "listener is required"},
      {mon, h.notifier, h.listener, nullptr, "options is required"},
  };
  for (const auto& tc : cases) {
    auto r =
        Controller::NewController(tc.m, tc.n, tc.l, logging::Logger(), tc.o, h.node, h.access());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), tc.want);
  }
}

TEST(Controller, NothingHappensWhileDesiredIsUnknownOrEngineIsDown) {
  Harness h;
  // Set before Make, so that the first probe already finds the node running.
  h.node->SetStatus("running");
  h.Make();
  EXPECT_EQ(h.c->GetDesiredState(), node::ControlStateUnknown);
  // The monitor keeps being asked while nothing is desired.
  ASSERT_TRUE(WaitFor([&] { return h.node->Probes() >= 3; }));
  EXPECT_EQ(h.c->GetActualState(), node::ControlStateRun);
  EXPECT_TRUE(h.node->Ops().empty());

  // Desired RUN with the engine down: still nothing, however many probes pass.
  h.node->SetStatus("stopped");
  h.node->SetEngineUp(false);
  ASSERT_TRUE(h.Actual(node::ControlStateDocker));
  ASSERT_EQ(*h.c->SetDesiredState(node::ControlStateRun), node::ControlStateRun);
  // Counting from here makes sure that probes happen after RUN was requested: with 7 seen so far,
  // the wait ends at 10. Checking the operations at once would prove little, as the loop might not
  // have run yet.
  const int seen = h.node->Probes();
  ASSERT_TRUE(WaitFor([&] { return h.node->Probes() >= seen + 3; }));
  EXPECT_TRUE(h.node->Ops().empty());

  // The engine answers again: the node is started once and comes up through OPERATOR_STARTING.
  h.node->ReportStartingOnce();
  // Comes after ReportStartingOnce, otherwise a probe could see the engine up before the starting
  // report is in place.
  h.node->SetEngineUp(true);
  ASSERT_TRUE(h.Actual(node::ControlStateRun));
  EXPECT_EQ(h.node->Ops(), std::vector<std::string>{"start"});
  auto ev = h.listener->Events();
  // The node was already running in the first part, so the list holds an older "actual:RUN".
  // Searching from the request for RUN skips it.
  const auto from = std::find(ev.begin(), ev.end(), "desired:RUN");
  // Gives an index into the whole list, or ev.size() if the event is missing. That is why the last
  // check compares "actual:RUN" with the size: it proves the event exists, and the chain of
  // comparisons then proves the earlier ones exist too.
  auto pos = [&](const std::string& e) { return std::find(from, ev.end(), e) - ev.begin(); };
  EXPECT_LT(pos("actual:CLUSTER_STARTING"), pos("actual:OPERATOR_STARTING"));
  EXPECT_LT(pos("actual:OPERATOR_STARTING"), pos("actual:RUN"));
  EXPECT_LT(pos("actual:RUN"), static_cast<long>(ev.size()));
  EXPECT_EQ(h.listener->Count("startSucceeded"), 1u);
}

// After a start the operator's coming up is watched closely: with the normal period an hour
// long, "RUN" still follows the operator's start without waiting for it.
TEST(Controller, OperatorStartingIsProbedWithoutTheNormalPeriod) {
  Harness h;
  // If RUN depended on this period, the wait for it below would not succeed; the 10ms poll has to
  // bring it about.
  h.options.ReconcileRetryDelay = core::Duration(1h);
  h.options.OperatorStartingPoll = core::Duration(10ms);
  h.node->ReportStartingOnce();
  h.Make();
  ASSERT_TRUE(h.Actual(node::ControlStateStop));
  (void)h.c->SetDesiredState(node::ControlStateRun);
  ASSERT_TRUE(h.Actual(node::ControlStateRun));
  EXPECT_EQ(h.node->Ops(), std::vector<std::string>{"start"});
  EXPECT_EQ(h.listener->Count("actual:OPERATOR_STARTING"), 1u);
}

// An operator that never comes up is looked at closely only for the window after the start;
// then with the normal period, not four times a second for as long as the node runs. The next
// start opens a new window.
TEST(Controller, OperatorStartingIsProbedCloselyOnlyForTheWindowAfterAStart) {
  Harness h;
  std::atomic<std::int64_t> clockMs{0};
  h.options.Now = [&clockMs] {
    return std::chrono::steady_clock::time_point(std::chrono::milliseconds(clockMs.load()));
  };
  h.options.ReconcileRetryDelay = core::Duration(1h);
  h.options.OperatorStartingPoll = core::Duration(1ms);
  h.options.OperatorStartingWindow = core::Duration(2min);
  h.node->OperatorNeverReady();
  h.Make();
  ASSERT_TRUE(h.Actual(node::ControlStateStop));
  (void)h.c->SetDesiredState(node::ControlStateRun);
  ASSERT_TRUE(h.Actual(node::ControlStateOperatorStarting));
  // Inside the window: probe after probe, although the normal period is an hour.
  int seen = h.node->Probes();
  ASSERT_TRUE(WaitFor([&] { return h.node->Probes() >= seen + 20; }));

  // The window has passed: the pass under way ends and the loop waits its normal period. At
  // the close period the pause below would see hundreds of probes.
  clockMs += std::chrono::milliseconds(2min + 1ms).count();
  std::this_thread::sleep_for(50ms);  // the pass that was under way ends
  seen = h.node->Probes();
  std::this_thread::sleep_for(300ms);  // looking for probes that must not come
  EXPECT_LE(h.node->Probes(), seen + 1);
  EXPECT_EQ(h.c->GetActualState(), node::ControlStateOperatorStarting);

  // A restart starts the node again, and the new start has its own window.
  (void)h.c->SetDesiredState(node::ControlStateRestart);
  ASSERT_TRUE(WaitFor([&] { return h.node->OpCount("start") == 2; }));
  ASSERT_TRUE(h.Actual(node::ControlStateOperatorStarting));
  seen = h.node->Probes();
  EXPECT_TRUE(WaitFor([&] { return h.node->Probes() >= seen + 20; }));
}

// The start's reports reach the listener, and an empty one follows when the start ends.
TEST(Controller, StartProgressIsPublishedAndEndsWithTheStart) {
  Harness h;
  h.node->StartReports({{"pull", "node image", 1, 2}, {"server", "", 0, 0}});
  h.Make();
  ASSERT_TRUE(h.Actual(node::ControlStateStop));
  (void)h.c->SetDesiredState(node::ControlStateRun);
  ASSERT_TRUE(h.Actual(node::ControlStateRun));
  auto ev = h.listener->Events();
  // Whole strings are compared, so "progress:" finds the closing empty report and not
  // "progress:pull".
  auto pos = [&](const std::string& e) { return std::find(ev.begin(), ev.end(), e) - ev.begin(); };
  EXPECT_LT(pos("actual:CLUSTER_STARTING"), pos("progress:pull"));
  EXPECT_LT(pos("progress:pull"), pos("progress:server"));
  EXPECT_LT(pos("progress:server"), pos("progress:"));
  EXPECT_LT(pos("progress:"), pos("actual:OPERATOR_STARTING"));
}

// A start in progress ends when the user stops or quits: no removal, no second attempt.
TEST(Controller, StopOrQuitCancelsARunningStart) {
  for (const auto& to : {node::ControlStateStop, node::ControlStateQuit}) {
    SCOPED_TRACE(to);
    // A new harness for each target, because a controller that has reached QUIT cannot be started
    // again.
    Harness h;
    h.node->HoldStart(true);
    h.Make();
    ASSERT_TRUE(h.Actual(node::ControlStateStop));
    (void)h.c->SetDesiredState(node::ControlStateRun);
    // The start must be under way before the desired state changes. Otherwise the request for RUN
    // could be replaced before any start began, and there would be nothing to cancel.
    ASSERT_TRUE(WaitFor([&] { return h.node->OpCount("start") == 1; }));
    (void)h.c->SetDesiredState(to);
    ASSERT_TRUE(h.Actual(to));
    EXPECT_EQ(h.node->OpCount("start"), 1u);
    EXPECT_EQ(h.node->OpCount("remove"), 0u);
    EXPECT_EQ(h.sink->Count("start cancelled"), 1u);
  }
}

// Every kind of failure leads to the same recovery, remove and start again; what differs is the
// log line that names the reason. Three of the errors are wrapped in "start", so they must be
// recognised through the wrapping.
TEST(Controller, StartFailureIsClassifiedRemovedAndRetriedOnce) {
  const core::Error cause = core::Error::New("boom");
  struct Case {
    core::Error err;
    const char* logged;
  } cases[] = {
      {core::Error::Wrap("start", node::NewErrExistingClusterStart(cause)),
       "existing cluster failed to start, removing and restarting"},
      {core::Error::Wrap("start", node::NewErrExistingClusterTest(cause)),
       "existing cluster failed to test, removing and restarting"},
      {core::Error::Wrap("start", node::ErrNodeOperatorOutdated),
       "node operator image outdated, removing and restarting"},
      {cause, "uncategorized start failure, removing and restarting"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.logged);
    Harness h;
    // One failure is queued, so the first start fails and the second succeeds.
    h.node->QueueStartResults({tc.err});
    h.Make();
    ASSERT_TRUE(h.Actual(node::ControlStateStop));
    (void)h.c->SetDesiredState(node::ControlStateRun);
    ASSERT_TRUE(h.Actual(node::ControlStateRun));
    EXPECT_EQ(h.node->Ops(), (std::vector<std::string>{"start", "remove", "start"}));
    EXPECT_EQ(h.sink->Count(tc.logged), 1u);
    // The second attempt succeeded, so the listener never hears of the first failure.
    EXPECT_EQ(h.listener->Count("startFailed:" + tc.err.message()), 0u);
    EXPECT_EQ(h.listener->Count("startSucceeded"), 1u);
  }
}

TEST(Controller, SecondStartFailurePublishesStartFailedOnceThenRetries) {
  Harness h;
  const core::Error e1 = node::NewErrExistingClusterStart(core::Error::New("first"));
  const core::Error e2 = core::Error::New("second");
  h.node->QueueStartResults({e1, e2});
  h.Make();
  ASSERT_TRUE(h.Actual(node::ControlStateStop));
  (void)h.c->SetDesiredState(node::ControlStateRun);
  // After the failed pair the node is stopped, "STOP" is set, and the whole start is tried
  // again while RUN stays desired; the third attempt succeeds.
  ASSERT_TRUE(h.Actual(node::ControlStateRun));
  EXPECT_EQ(h.node->Ops(), (std::vector<std::string>{"start", "remove", "start", "stop", "start"}));
  // The notice carries the error of the second attempt; the first one only led to the removal.
  EXPECT_EQ(h.listener->Count("startFailed:second"), 1u);
  EXPECT_EQ(h.sink->Count("start retries exhausted, failing"), 1u);
  auto ev = h.listener->Events();
  // STOP was also reported before the first start, so the search begins at the failure to find the
  // one that followed it.
  const auto failed = std::find(ev.begin(), ev.end(), "startFailed:second");
  ASSERT_NE(failed, ev.end());
  EXPECT_NE(std::find(failed, ev.end(), "actual:STOP"), ev.end());
}

TEST(Controller, RestartAndRemoveBecomeRunAndStopWithTheirNotices) {
  Harness h;
  h.Make();
  ASSERT_TRUE(h.Actual(node::ControlStateStop));
  (void)h.c->SetDesiredState(node::ControlStateRun);
  ASSERT_TRUE(h.Actual(node::ControlStateRun));

  (void)h.c->SetDesiredState(node::ControlStateRestart);
  // The actual state is already RUN when the restart is requested, so waiting for RUN first could
  // succeed before anything happened. The notifier's count shows that the restart was carried out.
  ASSERT_TRUE(WaitFor([&] { return h.notifier->Restarts() == 1; }));
  ASSERT_TRUE(h.Actual(node::ControlStateRun));
  // RESTART is a one-time request: it is published as desired, then replaced by RUN, just as
  // REMOVE below is replaced by STOP. Left in place it would ask for another restart.
  EXPECT_EQ(h.c->GetDesiredState(), node::ControlStateRun);
  EXPECT_EQ(h.node->Ops(), (std::vector<std::string>{"start", "stop", "remove", "start"}));
  EXPECT_EQ(h.listener->Count("actual:RESTARTING"), 1u);
  EXPECT_EQ(h.listener->Count("desired:RESTART"), 1u);

  (void)h.c->SetDesiredState(node::ControlStateRemove);
  ASSERT_TRUE(WaitFor([&] { return h.notifier->Removes() == 1; }));
  ASSERT_TRUE(WaitFor([&] { return h.c->GetDesiredState() == node::ControlStateStop; }));
  ASSERT_TRUE(h.Actual(node::ControlStateStop));
  EXPECT_EQ(h.listener->Count("actual:REMOVING"), 1u);
  // One removal belongs to the restart, the other to the REMOVE request.
  EXPECT_EQ(h.node->OpCount("remove"), 2u);
  EXPECT_EQ(h.notifier->Restarts(), 1);
}

// A node that is restarted or removed again and again (a daily restart, for months) keeps no
// thread per finished notice: each new notice joins those that have ended.
TEST(Controller, FinishedNoticeThreadsAreJoined) {
  Harness h;
  h.Make();
  ASSERT_TRUE(h.Actual(node::ControlStateStop));
  constexpr int kRounds = 30;
  for (int i = 1; i <= kRounds; ++i) {
    const bool restart = i % 2 == 0;
    (void)h.c->SetDesiredState(restart ? node::ControlStateRestart : node::ControlStateRemove);
    ASSERT_TRUE(WaitFor([&] {
      return h.notifier->Restarts() + h.notifier->Removes() == i &&
             h.c->GetDesiredState() == (restart ? node::ControlStateRun : node::ControlStateStop) &&
             h.c->GetActualState() == (restart ? node::ControlStateRun : node::ControlStateStop);
    })) << "round "
        << i;
    // This round's notice ends, and nothing of it is kept.
    ASSERT_TRUE(WaitFor([&] { return h.c->RunningNotices() == 0; })) << "round " << i;
  }
  EXPECT_EQ(h.notifier->Restarts(), kRounds / 2);
  EXPECT_EQ(h.notifier->Removes(), kRounds / 2);
}

// The starting situations cover a failing status, an engine that is down, a stopped node and a
// running one. Quitting asks the node to stop exactly once in each, even where it is not known to
// run.
TEST(Controller, QuitFromEveryStateEndsAllThreeLoops) {
  struct Case {
    const char* name;
    std::function<void(Harness&)> setup;
  } cases[] = {
      {"unknown", [](Harness& h) { h.node->SetStatusError(core::Error::New("no status")); }},
      {"docker", [](Harness& h) { h.node->SetEngineUp(false); }},
      {"stopped", [](Harness&) {}},
      {"running", [](Harness& h) { h.node->SetStatus("running"); }},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Harness h;
    tc.setup(h);
    h.Make();
    ASSERT_TRUE(WaitFor([&] { return h.node->Probes() >= 1; }));
    ASSERT_EQ(*h.c->SetDesiredState(node::ControlStateQuit), node::ControlStateQuit);
    h.c->WaitForState(node::ControlStateQuit);
    EXPECT_EQ(h.node->OpCount("stop"), 1u);
    // The other two loops may end a little after QUIT becomes the actual state, so their log lines
    // are waited for.
    EXPECT_TRUE(WaitFor([&] {
      return h.sink->Has("leaving runMonitor") && h.sink->Has("leaving runStartFileCheck");
    }));
    // QUIT is final for both states.
    auto r = h.c->SetDesiredState(node::ControlStateRun);
    ASSERT_TRUE(r.has_value());
    // A request after QUIT is not an error; it is ignored and the state that remains in force is
    // returned. A caller learns this from the value, not from has_value().
    EXPECT_EQ(*r, node::ControlStateQuit);
    EXPECT_EQ(h.c->GetActualState(), node::ControlStateQuit);
  }
}

TEST(Controller, WaitForStateWakesEveryWaiter) {
  Harness h;
  h.Make();
  ASSERT_TRUE(h.Actual(node::ControlStateStop));
  std::atomic<int> woken{0};
  // Declared after h and woken, which the threads use by reference. Destruction runs in reverse
  // order, so the threads are joined before either goes away.
  std::vector<std::jthread> waiters;
  for (int i = 0; i < 3; ++i) {
    waiters.emplace_back([&] {
      h.c->WaitForState(node::ControlStateRun);
      woken.fetch_add(1);
    });
  }
  // Makes sure that waiting has begun before RUN is requested; a waiter that came later would find
  // RUN already set and would not need waking.
  ASSERT_TRUE(WaitFor([&] { return h.sink->Count("actual state is not wait state") >= 3; }));
  EXPECT_EQ(woken.load(), 0);
  (void)h.c->SetDesiredState(node::ControlStateRun);
  waiters.clear();  // joins: every waiter returned
  EXPECT_EQ(woken.load(), 3);
  EXPECT_EQ(h.c->GetActualState(), node::ControlStateRun);
}

TEST(Controller, IllegalDesiredStatesChangeNothing) {
  Harness h;
  h.Make();
  (void)h.c->SetDesiredState(node::ControlStateStop);
  // Besides misspelt and empty names, the list holds states such as UNKNOWN and OPERATOR_STARTING,
  // which are reported as actual states but cannot be asked for. The match is case-sensitive:
  // "run" is refused.
  for (const char* s : {"run", "RUNNING", "", "UNKNOWN", "DOCKER", "OPERATOR_STARTING"}) {
    auto r = h.c->SetDesiredState(s);
    ASSERT_FALSE(r.has_value()) << s;
    EXPECT_EQ(r.error().message(), fmt::format("desired state {} is not a legal target state", s));
    EXPECT_EQ(h.c->GetDesiredState(), node::ControlStateStop);
  }
  EXPECT_EQ(h.listener->Count("desired:STOP"), 1u);
}

TEST(Controller, StopFailureLeavesUnknownUntilTheProbeAnswers) {
  Harness h;
  h.node->SetStatus("running");
  h.node->SetStopError(core::Error::New("stuck"));
  h.Make();
  ASSERT_TRUE(h.Actual(node::ControlStateRun));
  (void)h.c->SetDesiredState(node::ControlStateStop);
  // Looks through the recorded events rather than at the current state, because the next probe may
  // already have replaced UNKNOWN.
  ASSERT_TRUE(WaitFor([&] { return h.listener->Count("actual:UNKNOWN") >= 1; }));
  EXPECT_TRUE(h.sink->Has("error stopping node"));
  // An empty error means that stopping works again. STOP is still desired, so the node gets
  // stopped without a new request.
  h.node->SetStopError({});
  ASSERT_TRUE(h.Actual(node::ControlStateStop));
}

TEST(Controller, ProbeErrorsReachTheListenerOncePerText) {
  Harness h;
  h.node->SetStatusError(core::Error::New("api down"));
  h.Make();
  // Several probes fail with the same text, yet the listener is told once. GetStatus keeps the
  // error for as long as it lasts.
  ASSERT_TRUE(WaitFor([&] { return h.node->Probes() >= 4; }));
  EXPECT_EQ(h.listener->Count("monitorError:api down"), 1u);
  EXPECT_EQ(h.c->GetStatus().MonitorError.message(), "api down");
  h.node->SetStatusError({});
  ASSERT_TRUE(h.Actual(node::ControlStateStop));
  EXPECT_EQ(h.listener->Count("monitorError:none"), 1u);
  EXPECT_FALSE(h.c->GetStatus().MonitorError);
}

TEST(Controller, StartOptionsArePublishedOnlyWhenTheyChange) {
  Harness h;
  h.options.BootstrapLocalPath = "/boot";
  h.Make();
  EXPECT_EQ(h.listener->Count("startOptions:proxies"), 1u);  // forced out at creation
  auto [current, recommend] = h.c->GetStartOptions();
  EXPECT_EQ(current.BootstrapLocalPath, "/boot");
  EXPECT_EQ(current.ImageRegistryImage, std::string(platform::DefaultRegistryProxyImage()));
  EXPECT_FALSE(recommend);

  // Setting the options already in force succeeds but publishes nothing, so the count stays at 1.
  ASSERT_TRUE(h.c->SetStartOptions(current).has_value());
  EXPECT_EQ(h.listener->Count("startOptions:proxies"), 1u);

  // Paths and the dev-container flag cannot be changed through this call.
  node::StartOptions o = current;
  o.DisableProxies = true;
  o.BootstrapLocalPath = "/elsewhere";
  o.IsDevContainer = true;
  {
    // The lock is held only for this block. GetConfig takes the same mutex, so keeping it during
    // SetStartOptions would block the controller's read of the configuration.
    std::lock_guard lk(h.cfgMu);
    h.cfg.LastStartOptions = current;  // node was started with proxies
  }
  auto r = h.c->SetStartOptions(o);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(*r);
  EXPECT_EQ(h.listener->Count("startOptions:noProxies"), 1u);
  EXPECT_EQ(h.listener->Count("recommend:true"), 1u);
  // Only the proxy setting of o was taken over; the path and the flag keep their earlier values.
  EXPECT_EQ(h.c->GetStartOptions().first.BootstrapLocalPath, "/boot");
  EXPECT_FALSE(h.c->GetStartOptions().first.IsDevContainer);

  // The next start uses them.
  (void)h.c->SetDesiredState(node::ControlStateRun);
  ASSERT_TRUE(h.Actual(node::ControlStateRun));
  EXPECT_TRUE(h.node->LastOptions().DisableProxies);
}

TEST(Controller, StartFileChecksUseTheShortIntervalAfterFailure) {
  Harness h;
  h.startFileFails = true;
  h.options.StartFileCheckShortInterval = core::Duration(10ms);
  h.Make();
  // The first check runs right away; after a failure the next follows the short interval.
  ASSERT_TRUE(WaitFor([&] { return h.startFileChecks.load() >= 3; }));
  EXPECT_GE(h.sink->Count("update start file status"), 1u);
  // Newer files found: the recommendation flips and the long interval (a day) applies.
  h.newerStartFiles = true;
  // Cleared after newerStartFiles is set, so the first check that succeeds already finds newer
  // files. In the other order a check could succeed with "nothing new", and the next would be a
  // day away.
  h.startFileFails = false;
  ASSERT_TRUE(WaitFor([&] { return h.listener->Count("recommend:true") == 1; }));
  // With the day-long interval now in force the count stands still, so exactly one more check can
  // be put down to the start.
  const int checks = h.startFileChecks.load();
  // A successful start asks for an immediate check even within the long interval.
  (void)h.c->SetDesiredState(node::ControlStateRun);
  ASSERT_TRUE(h.Actual(node::ControlStateRun));
  ASSERT_TRUE(WaitFor([&] { return h.startFileChecks.load() == checks + 1; }));
}

// The rows also show which condition decides first. "never started" has differing requirements but
// gives no recommendation, as there are no last options to compare with. "proxies differ" has
// equal requirements and still recommends a restart.
TEST(RecommendRestart, Decisions) {
  node::StartOptions applied = node::DefaultStartOptions();
  node::NodeConfig withLast;
  withLast.LastStartOptions = applied;
  node::NodeConfig withoutLast;
  node::StartOptions noProxies = applied;
  noProxies.DisableProxies = true;

  // Builds a ConfigAccess whose comparison gives a fixed answer: an error is passed on as the
  // failure, a value becomes Equal.
  auto access = [](core::Result<bool> equal) {
    node::ConfigAccess a;
    a.CompareNetworkRequirements =
        [equal](const node::NodeConfig&, const std::string&, const core::Context&,
                const logging::Logger&) -> core::Result<node::NetworkRequirementsComparison> {
      if (!equal) return core::Fail(equal.error());
      node::NetworkRequirementsComparison c;
      c.Equal = *equal;
      return c;
    };
    return a;
  };
  const core::Error netErr = core::Error::New("catalogue unreachable");
  struct Case {
    const char* name;
    const node::NodeConfig* cfg;
    const node::StartOptions* pending;
    core::Result<bool> equal;
    bool want;
    // Null where a decision is expected. When a message is given, want is not looked at.
    const char* wantErr;
  } cases[] = {
      {"no config", nullptr, &applied, true, false, "node config cannot be nil"},
      {"never started", &withoutLast, &applied, false, false, nullptr},
      {"proxies differ", &withLast, &noProxies, true, true, nullptr},
      {"requirements equal", &withLast, &applied, true, false, nullptr},
      {"requirements differ", &withLast, &applied, false, true, nullptr},
      {"no pending options", &withLast, nullptr, false, true, nullptr},
      {"requirements fail", &withLast, &applied, core::Fail(netErr), false,
       "get network requirements: catalogue unreachable"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto r = node::RecommendRestart(tc.cfg, tc.pending, logging::Logger(), access(tc.equal));
    if (tc.wantErr) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message(), tc.wantErr);
    } else {
      ASSERT_TRUE(r.has_value()) << r.error().message();
      EXPECT_EQ(*r, tc.want);
    }
  }
}

TEST(RecommendRestart, NetworkRequirementsAreBounded) {
  node::NodeConfig cfg;
  // Needed to get as far as the comparison: without last start options the answer is false
  // straight away, and the limit would not be tested.
  cfg.LastStartOptions = node::DefaultStartOptions();
  node::ConfigAccess a;
  a.RecommendRestartLimit = core::Duration(30ms);
  a.CompareNetworkRequirements =
      [](const node::NodeConfig&, const std::string&, const core::Context& ctx,
         const logging::Logger&) -> core::Result<node::NetworkRequirementsComparison> {
    ctx.WaitUntilDone();  // a computation that only ends with its context
    return core::Fail(ctx.Err());
  };
  auto r = node::RecommendRestart(&cfg, nullptr, logging::Logger(), a);
  ASSERT_FALSE(r.has_value());
  // The error from the comparison is returned with text put before it, so its kind is checked with
  // core::is instead of comparing messages.
  EXPECT_TRUE(core::is(r.error(), core::ErrDeadlineExceeded));
}
