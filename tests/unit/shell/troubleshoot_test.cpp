// While the node cannot run, the menu says why: the status line keeps its text, the tooltip and
// a start failure's notification name the first failing check, and "Troubleshoot..." shows
// every failing check with its fix.
#include <gtest/gtest.h>

#include "shell/status_section.hpp"
#include "shell/tray_menu.hpp"
#include "shell_fakes.hpp"
#include "shell_fixture.hpp"

namespace shell {
namespace {

using control::Check;
using control::Verdict;
using testing::Eventually;
using testing::ShellFixture;

const Check kEngineDown{"engine-running", "Container engine running", Verdict::Failing,
                        "The container engine is not running: nothing answers at "
                        "/var/run/docker.sock",
                        "Start the container engine: sudo systemctl start docker"};
const Check kPortHeld{"ports", "Host ports", Verdict::Failing,
                      "Port 8080/tcp is held by nginx (pid 42)",
                      "Stop nginx or move it off port 8080, then restart the node"};
const Check kClockOk{"clock", "Clock", Verdict::Ok, "This computer's clock agrees", ""};

const std::string kTooltip =
    "Vexa Node: Waiting for Docker to start...\nContainer engine running: the container engine "
    "is not running: nothing answers at /var/run/docker.sock";

TEST(Troubleshoot, EngineStoppedShowsTheCheckInTooltipAndMenu) {
  ShellFixture f;
  f.node.checks = {kClockOk, kEngineDown, kPortHeld};
  f.shell->InitializeMenu();
  EXPECT_FALSE(f.item(menu::Troubleshoot).visible);
  EXPECT_EQ(f.item(menu::Troubleshoot).title, "Troubleshoot...");
  auto& l = f.shell->Listener();
  l.DesiredStateChanged("RUN");
  l.ActualStateChanged("DOCKER");
  f.shell->Processor().RefreshStatus();
  // The checks run beside the refresh, which then shows what they found.
  ASSERT_TRUE(Eventually([&] { return f.backend.TrayTooltip() == kTooltip; }))
      << f.backend.TrayTooltip();
  f.settle();
  EXPECT_EQ(f.status(),
            (std::pair<std::string, std::string>{"RED", "Waiting for Docker to start..."}));
  EXPECT_TRUE(f.item(menu::Troubleshoot).visible);
  // Within the recheck interval the refreshes reuse what the checks found.
  const int runs = [&] {
    std::lock_guard lk(f.node.mu);
    return f.node.checkRuns;
  }();
  f.shell->Processor().RefreshStatus();
  f.settle();
  {
    std::lock_guard lk(f.node.mu);
    EXPECT_EQ(f.node.checkRuns, runs);
  }

  // "Troubleshoot..." looks again and shows every failing check with its fix.
  f.dialogs.Script({ScriptedDialogs::Extra()});
  f.shell->HandleClick(f.shell->Item(menu::Troubleshoot)->Id());
  ASSERT_TRUE(f.dialogs.WaitForAsked(1, std::chrono::seconds(10)));
  const auto asked = f.dialogs.AskedSoFar().back();
  EXPECT_EQ(asked.kind, "information");
  EXPECT_EQ(asked.options.title, "Troubleshoot Vexa Node");
  EXPECT_EQ(asked.text,
            "Vexa Node cannot run:\n\n"
            "Container engine running\n"
            "The container engine is not running: nothing answers at /var/run/docker.sock\n"
            "Fix: Start the container engine: sudo systemctl start docker\n\n"
            "Host ports\n"
            "Port 8080/tcp is held by nginx (pid 42)\n"
            "Fix: Stop nginx or move it off port 8080, then restart the node");
  // "Copy Text" puts it on the clipboard for a support request.
  ASSERT_TRUE(Eventually([&] { return f.dialogs.Clipboard() == asked.text; }));

  // The engine is back and the node runs: the line, tooltip and item are as before.
  {
    std::lock_guard lk(f.node.mu);
    f.node.checks = {kClockOk};
  }
  l.ActualStateChanged("RUN");
  f.shell->Processor().RefreshStatus();
  f.settle();
  EXPECT_EQ(f.backend.TrayTooltip(), "Vexa Node: Running");
  EXPECT_FALSE(f.item(menu::Troubleshoot).visible);
}

TEST(Troubleshoot, NothingFailingLeavesTheMenuAsItWas) {
  ShellFixture f;
  f.node.checks = {kClockOk};
  f.shell->InitializeMenu();
  f.shell->Listener().DesiredStateChanged("RUN");
  f.shell->Listener().ActualStateChanged("DOCKER");
  f.shell->Processor().RefreshStatus();
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lk(f.node.mu);
    return f.node.checkRuns > 0;
  }));
  f.settle();
  f.shell->Processor().RefreshStatus();
  f.settle();
  EXPECT_EQ(f.backend.TrayTooltip(), "Vexa Node: Waiting for Docker to start...");
  EXPECT_FALSE(f.item(menu::Troubleshoot).visible);
  EXPECT_EQ(TroubleshootText({kClockOk}), "No check fails now.");
}

TEST(Troubleshoot, StoppedOnPurposeRunsNoChecks) {
  ShellFixture f;
  f.node.checks = {kEngineDown};
  f.shell->InitializeMenu();
  f.shell->Listener().DesiredStateChanged("STOP");
  f.shell->Listener().ActualStateChanged("STOP");
  f.shell->Processor().RefreshStatus();
  f.settle();
  std::lock_guard lk(f.node.mu);
  EXPECT_EQ(f.node.checkRuns, 0);
}

TEST(Troubleshoot, StartFailureNotificationNamesTheFirstFailingCheck) {
  ShellFixture f;
  f.node.checks = {kClockOk, kPortHeld, kEngineDown};
  f.shell->InitializeMenu();
  auto& l = f.shell->Listener();
  f.dialogs.Script({ScriptedDialogs::Ok()});  // the first failure's box
  l.DesiredStateChanged("RUN");
  l.ActualStateChanged("CLUSTER_STARTING");
  l.StartFailed(core::Error::New("cluster start: port is already allocated"));
  // The first failure of a run shows a box; later ones are notifications.
  ASSERT_TRUE(f.dialogs.WaitForAsked(1, std::chrono::seconds(10)));
  f.advance(std::chrono::minutes(11));
  l.StartFailed(core::Error::New("cluster start: port is already allocated"));
  ASSERT_TRUE(Eventually([&] { return !f.backend.Messages().empty(); }));
  EXPECT_EQ(f.backend.Messages().back().text,
            "The node could not start: cluster start: port is already allocated\n"
            "Host ports: port 8080/tcp is held by nginx (pid 42)");
  // The status line keeps its text; the tooltip names the same check.
  ASSERT_TRUE(Eventually([&] {
    return f.backend.TrayTooltip() ==
           "Vexa Node: Starting Cluster...\nHost ports: port 8080/tcp is held by nginx (pid 42)";
  })) << f.backend.TrayTooltip();
}

}  // namespace
}  // namespace shell
