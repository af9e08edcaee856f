// The tray as a user meets it beyond the menu: the icon and tooltip per node state, the
// notifications and their limits, the login choice, one dialog of each kind, the hand-over of
// a second launch.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "shell/icons.hpp"
#include "shell/notifier.hpp"
#include "shell/shell_settings.hpp"
#include "shell/status_section.hpp"
#include "shell/tray_menu.hpp"
#include "shell_fakes.hpp"
#include "shell_fixture.hpp"

namespace shell {
namespace {

using testing::Eventually;
using testing::ShellFixture;
using Message = FakeTrayBackend::Message;

const void* iconOf(TrayState s) { return trayStateIcons(s).light.data(); }

TEST(TrayIcon, StateAndTooltipFollowTheStatusLine) {
  struct Case {
    const char* name;
    bool key;
    std::string desired, actual;
    core::Result<kube::HeartbeatStatus> heartbeat;
    core::Error monitorError;
    core::Error startFailure;
    TrayState icon;
    std::string tooltip;
  };
  const kube::HeartbeatStatus ok{"Success", ""};
  const std::vector<Case> cases = {
      {"running", true, "RUN", "RUN", ok, {}, {}, TrayState::Running, "Vexa Node: Running"},
      {"starting", true, "RUN", "CLUSTER_STARTING", ok, {}, {}, TrayState::Busy,
       "Vexa Node: Starting Cluster..."},
      {"waiting for the backend", true, "UNKNOWN", "UNKNOWN", ok, {}, {}, TrayState::Busy,
       "Vexa Node: Waiting for Update..."},
      {"stopping", true, "STOP", "STOPPING", ok, {}, {}, TrayState::Busy,
       "Vexa Node: Stopping..."},
      {"stopped", true, "STOP", "STOP", ok, {}, {}, TrayState::Stopped, "Vexa Node: Stopped"},
      {"no key", false, "RUN", "RUN", ok, {}, {}, TrayState::Error,
       "Vexa Node: API key not present"},
      {"no docker", true, "RUN", "DOCKER", ok, {}, {}, TrayState::Error,
       "Vexa Node: Waiting for Docker to start..."},
      {"heartbeat lost", true, "RUN", "RUN", kube::HeartbeatStatus{"Failed", ""}, {}, {},
       TrayState::Error, "Vexa Node: Lost connection with Vexa server"},
      {"monitoring error", true, "RUN", "RUN", ok, core::Error::New("pods"), {},
       TrayState::Error, "Vexa Node: Error getting workload status"},
      {"start failed, retrying", true, "RUN", "CLUSTER_STARTING", ok, {},
       core::Error::New("port 80 is in use"), TrayState::Error,
       "Vexa Node: Starting Cluster..."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ShellFixture f(c.key);
    f.dialogs.Script({ScriptedDialogs::Ok()});  // the start failure's box
    f.node.heartbeat = c.heartbeat;
    f.shell->InitializeMenu();
    auto& l = f.shell->Listener();
    l.DesiredStateChanged(c.desired);
    l.ActualStateChanged(c.actual);
    l.MonitoringErrorChanged(c.monitorError);
    if (c.startFailure) l.StartFailed(c.startFailure);
    f.shell->Processor().RefreshStatus();
    f.settle();
    ASSERT_TRUE(f.backend.TrayStateIcon());
    EXPECT_EQ(f.backend.TrayStateIcon()->light.data(), iconOf(c.icon)) << ToString(c.icon);
    EXPECT_EQ(f.shell->Status().IconState(), c.icon);
    EXPECT_EQ(f.backend.TrayTooltip(), c.tooltip);
  }
}

TEST(TrayIcon, AnUnchangedStateMakesNoTrayCall) {
  ShellFixture f;
  f.shell->InitializeMenu();
  f.shell->Listener().DesiredStateChanged("RUN");
  f.shell->Listener().ActualStateChanged("RUN");
  f.settle();
  f.backend.ClearCalls();
  f.shell->Processor().RefreshStatus();
  f.settle();
  for (const auto& c : f.backend.Calls()) EXPECT_NE(c.op, "SetStateIcon");
  for (const auto& c : f.backend.Calls()) EXPECT_NE(c.op, "SetTooltip");
}

// The notifier's rules on its own, with a clock the test moves.
struct NotifierRig {
  std::chrono::milliseconds now{0};
  std::vector<std::string> shown;
  Notifier n{Notifier::Options{
      .show = [this](const std::string&, const std::string& text) { shown.push_back(text); },
      .now = [this] { return std::chrono::steady_clock::time_point(now); },
      .minGap = std::chrono::minutes(10),
      .userWindow = std::chrono::minutes(10),
      .log = {}}};
};

TEST(Notifications, NodeLeavingRunByItselfAndItsReturn) {
  NotifierRig r;
  r.n.ActualStateChanged("CLUSTER_STARTING", "RUN", "RUN");
  EXPECT_TRUE(r.shown.empty());  // a first start is no news
  r.n.ActualStateChanged("RUN", "DOCKER", "RUN");
  ASSERT_EQ(r.shown.size(), 1u);
  EXPECT_NE(r.shown[0].find("stopped by itself"), std::string::npos);
  r.now += std::chrono::minutes(1);
  r.n.ActualStateChanged("DOCKER", "RUN", "RUN");
  ASSERT_EQ(r.shown.size(), 2u);
  EXPECT_EQ(r.shown[1], "The node is running again.");
  // Down again within ten minutes: held back; after them: shown.
  r.n.ActualStateChanged("RUN", "CLUSTER_STARTING", "RUN");
  EXPECT_EQ(r.shown.size(), 2u);
  r.now += std::chrono::minutes(10);
  r.n.ActualStateChanged("CLUSTER_STARTING", "RUN", "RUN");
  r.n.ActualStateChanged("RUN", "DOCKER", "RUN");
  EXPECT_EQ(r.shown.size(), 4u);
}

TEST(Notifications, NoneForTheUsersOwnChanges) {
  NotifierRig r;
  // Stop: the desired state leaves RUN first.
  r.n.ActualStateChanged("RUN", "STOPPING", "STOP");
  // Run clicked: its first failure is in a dialog, the retries within the window are the
  // answer to the user's request, and its success is what was asked for.
  r.n.UserAsked();
  r.n.StartFailed("port 80 is in use", true);
  r.n.StartFailed("port 80 is in use", false);
  r.n.ActualStateChanged("STOP", "RUN", "RUN");
  EXPECT_TRUE(r.shown.empty());
  // Long after the request, the node's own failures are news again.
  r.now += std::chrono::minutes(11);
  r.n.StartFailed("port 80 is in use", false);
  ASSERT_EQ(r.shown.size(), 1u);
  EXPECT_EQ(r.shown[0], "The node could not start: port 80 is in use");
  r.n.StartFailed("port 80 is in use", false);
  EXPECT_EQ(r.shown.size(), 1u);  // one per kind every ten minutes
}

TEST(Notifications, EachReleaseIsAnnouncedOnce) {
  NotifierRig r;
  r.n.UpdateAvailable("v3.6.7");
  r.now += std::chrono::hours(6);
  r.n.UpdateAvailable("v3.6.7");
  r.n.UpdateAvailable("v3.6.8");
  ASSERT_EQ(r.shown.size(), 2u);
  EXPECT_NE(r.shown[0].find("v3.6.7"), std::string::npos);
  EXPECT_NE(r.shown[1].find("v3.6.8"), std::string::npos);
}

// Through the listener and the recording tray, as the controller's events arrive.
TEST(Notifications, ControllerEventsReachTheTray) {
  ShellFixture f;
  f.shell->InitializeMenu();
  auto& l = f.shell->Listener();
  l.DesiredStateChanged("RUN");
  l.ActualStateChanged("RUN");
  l.ActualStateChanged("DOCKER");
  f.advance(std::chrono::minutes(2));
  l.ActualStateChanged("RUN");
  const std::vector<Message> want = {
      {"Vexa Node", "The node stopped by itself. Vexa Node keeps trying to start it again."},
      {"Vexa Node", "The node is running again."}};
  EXPECT_EQ(f.backend.Messages(), want);
  f.advance(std::chrono::minutes(10));
  l.ActualStateChanged("STOP");  // the desired state is still RUN: a failure
  EXPECT_EQ(f.backend.Messages().size(), 3u);
  // After a Run click, its failures and its success are the answer to the user's request.
  f.advance(std::chrono::minutes(10));
  f.shell->HandleClick(f.shell->Item(menu::Run)->Id());
  f.dialogs.Script({ScriptedDialogs::Ok()});
  l.DesiredStateChanged("STOP");
  l.DesiredStateChanged("RUN");
  l.StartFailed(core::Error::New("no space left"));  // shown in a dialog
  l.StartFailed(core::Error::New("no space left"));
  l.ActualStateChanged("RUN");
  EXPECT_EQ(f.backend.Messages().size(), 3u);
  ASSERT_TRUE(f.dialogs.WaitForAsked(1, std::chrono::seconds(10)));
  EXPECT_EQ(f.dialogs.AskedSoFar()[0].text, "Error starting node: no space left");
  l.JoinDialogs();
}

TEST(StartAtLogin, TheChoiceIsKeptAcrossStarts) {
  ShellFixture first;
  first.shell->Help().ApplyLoginChoice();
  first.shell->InitializeMenu();
  EXPECT_EQ(first.startupWrites.load(), 1);  // on by default: written at start
  EXPECT_TRUE(first.item(menu::StartAtLogin).checked);
  first.shell->HandleClick(first.shell->Item(menu::StartAtLogin)->Id());
  EXPECT_EQ(first.startupRemovals.load(), 1);
  EXPECT_FALSE(first.item(menu::StartAtLogin).checked);
  {
    std::ifstream in(first.settingsPath);
    auto j = nlohmann::json::parse(in);
    EXPECT_EQ(j, nlohmann::json({{"startAtLogin", false}}));
  }

  // The next start keeps it off and does not write the entry again.
  ShellFixture second(true, first.settingsPath);
  second.shell->Help().ApplyLoginChoice();
  second.shell->InitializeMenu();
  EXPECT_EQ(second.startupWrites.load(), 0);
  EXPECT_EQ(second.startupRemovals.load(), 1);
  EXPECT_FALSE(second.item(menu::StartAtLogin).checked);
  second.shell->HandleClick(second.shell->Item(menu::StartAtLogin)->Id());
  EXPECT_EQ(second.startupWrites.load(), 1);
  EXPECT_TRUE(second.item(menu::StartAtLogin).checked);
  auto kept = LoadShellSettings(first.settingsPath);
  ASSERT_TRUE(kept);
  EXPECT_TRUE(kept->startAtLogin);
}

TEST(StartAtLogin, SettingsFileKeepsUnknownKeysAndRefusesGarbage) {
  ShellFixture f;
  {
    std::ofstream out(f.settingsPath);
    out << R"({"later":{"x":1},"startAtLogin":true})";
  }
  ASSERT_FALSE(SaveShellSettings(f.settingsPath, ShellSettings{.startAtLogin = false}));
  std::ifstream in(f.settingsPath);
  auto j = nlohmann::json::parse(in);
  EXPECT_EQ(j["later"], nlohmann::json({{"x", 1}}));
  EXPECT_EQ(j["startAtLogin"], false);
  {
    std::ofstream out(f.settingsPath);
    out << R"({"startAtLogin":"yes"})";
  }
  EXPECT_FALSE(LoadShellSettings(f.settingsPath));
  auto missing = LoadShellSettings((f.settingsDir / "none.json").string());
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->startAtLogin);
}

TEST(StartAtLogin, AFailureToChangeTheEntryIsShownAndNothingIsKept) {
  ShellFixture f;
  f.shell = nullptr;
  Shell::Options o;
  o.log = logging::Logger(f.sink);
  o.settingsPath = f.settingsPath;
  o.enableStartup = [] { return core::Error(); };
  o.disableStartup = [] { return core::Error::New("read-only folder"); };
  f.shell = std::make_unique<Shell>(f.tray, f.dialogs, f.node, std::move(o));
  f.shell->InitializeMenu();
  f.dialogs.Script({ScriptedDialogs::Ok()});
  f.shell->HandleClick(f.shell->Item(menu::StartAtLogin)->Id());
  ASSERT_TRUE(f.dialogs.WaitForAsked(1, std::chrono::seconds(10)));
  EXPECT_EQ(f.dialogs.AskedSoFar()[0].text,
            "Start at Login could not be changed: read-only folder");
  EXPECT_TRUE(f.item(menu::StartAtLogin).checked);
  EXPECT_FALSE(std::filesystem::exists(f.settingsPath));
}

TEST(Dialogs, ASecondRequestRaisesTheOpenDialog) {
  struct Case {
    std::string_view item;
    std::string key;
  };
  for (const Case& c : {Case{menu::Stop, "stop"}, Case{menu::Restart, "restart"},
                        Case{menu::About, "about"}, Case{menu::Rename, "rename"},
                        Case{menu::ApiKey, "api-key"}, Case{menu::ProxyPurge, "purge"}}) {
    SCOPED_TRACE(c.key);
    ShellFixture f;
    f.shell->InitializeMenu();
    f.shell->Listener().DesiredStateChanged("RUN");  // Stop asks only for a node meant to run
    f.dialogs.Script({ScriptedDialogs::Held(ScriptedDialogs::Cancel())});
    const ItemId id = f.shell->Item(c.item)->Id();
    f.shell->HandleClick(id);
    ASSERT_TRUE(Eventually([&] { return f.dialogs.HeldNow() == 1; }));
    f.shell->HandleClick(id);
    ASSERT_TRUE(Eventually([&] { return !f.dialogs.Raised().empty(); }));
    EXPECT_EQ(f.dialogs.Raised(), std::vector<std::string>{c.key});
    EXPECT_EQ(f.dialogs.AskedSoFar().size(), 1u);
    EXPECT_EQ(f.dialogs.AskedSoFar()[0].options.key, c.key);
    f.dialogs.ReleaseHeld();
    // Once closed, the next request opens a new one.
    f.dialogs.Script({ScriptedDialogs::Cancel(), ScriptedDialogs::Cancel()});
    EXPECT_TRUE(Eventually([&] {
      f.shell->HandleClick(id);
      return f.dialogs.WaitForAsked(2, std::chrono::milliseconds(100));
    }));
    f.settle();
  }
}

TEST(HandOver, ASecondLaunchIsToldAndTheMenuOpens) {
  ShellFixture f;
  f.shell->InitializeMenu();
  // From the control socket's thread, as the running instance receives it.
  std::thread other([&] { f.shell->HandOver(); });
  other.join();
  const std::vector<Message> want = {{"Vexa Node", "Vexa Node is already running"}};
  EXPECT_EQ(f.backend.Messages(), want);
  EXPECT_EQ(f.backend.PopupCalls(), 1);
  // The user's own act: a second hand-over at once is told again.
  f.shell->HandOver();
  EXPECT_EQ(f.backend.Messages().size(), 2u);
}

TEST(StatusLook, TooltipDropsTheLinesPrefix) {
  EXPECT_EQ(TooltipFor("Node is Running"), "Vexa Node: Running");
  EXPECT_EQ(TooltipFor("Exiting...."), "Vexa Node: Exiting....");
  EXPECT_FALSE(StatusFor("SOMETHING", false));
  EXPECT_EQ(StatusFor("QUIT", false)->icon, TrayState::Stopped);
}

}  // namespace
}  // namespace shell
