/*
 * Drives a shell's menu and dialogs against fakes and checks what reaches the tray, the node and
 * the user. State goes in through the shell's Listener or the fake node's fields, the Processor
 * refreshes the menu from it, and the titles, checks and visibility are read back from the fake
 * tray backend. Clicks enter through HandleClick with an item's id, and answers to dialogs are
 * scripted before the dialog opens. Pending refreshes are settled before a direct check, while
 * results that may arrive later are polled for, under the fake's mutex where they share data. Each
 * test builds its own fixture, and the table-driven ones build one per case, so no menu state
 * carries over.
 */
#include "shell/tray_menu.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "backend/errors.hpp"
#include "shell/icons.hpp"
#include "shell/testing/fake_tray_backend.hpp"
#include "shell/testing/scripted_dialogs.hpp"
#include "shell_fakes.hpp"
#include "shell_fixture.hpp"

namespace shell {
namespace {

using testing::Eventually;
using testing::FakeNode;
using testing::PairValue;
using testing::RecordingSink;
using testing::ShellFixture;
using Item = FakeTrayBackend::Item;

TEST(TrayMenu, InitialMenuIsTheFixedTable) {
  ShellFixture f;
  f.shell->InitializeMenu();
  struct Row {
    std::string title;
    bool separator, checkable, visible, disabled;
    std::vector<std::string> subs;  // titles of sub-items, hidden ones included
  };
  // Rows follow the order of the top-level items, and the flags follow the order of Row's fields.
  // For example, the "Run" row reads as not a separator, checkable, visible and disabled, with no
  // sub-items. Rows with an empty title that are not separators are items without text, and they
  // are compared like the others.
  const std::vector<Row> want = {
      {"", false, false, false, true, {}},
      {"Node is Starting...", false, false, true, true, {}},
      {"", false, false, false, true, {}},
      {"Service Disconnected", false, false, false, true, {}},
      {"Service Connected", false, false, false, true, {}},
      {"Troubleshoot...", false, false, false, false, {}},
      {"Workload Status", false, false, true, true, {"No status available", "No status available"}},
      {"Port Status", false, false, true, true, {"No status available"}},
      {"", true, false, true, false, {}},
      {"Run", false, true, true, true, {}},
      {"Stop", false, true, true, true, {}},
      {"Restart", false, true, true, true, {}},
      {"", true, false, true, false, {}},
      {"Set API key", false, false, true, false, {}},
      {"Rename Node", false, false, true, false, {}},
      {"Select Workloads", false, false, true, true, {}},
      {"Select Release Channels", false, false, false, false, {}},
      {"Set Workload Options", false, false, false, false, {}},
      {"Registry", false, false, true, false, {"Enable Proxy", "Purge Proxy Storage"}},
      {"", true, false, true, false, {}},
      {"Open Dashboard", false, false, true, false, {}},
      {"Show Logs", false, false, true, false, {}},
      {"Start at Login", false, true, true, false, {}},
      {"", true, false, true, false, {}},
      {"", false, false, false, false, {}},
      {"Send Feedback", false, false, true, false, {}},
      {"About", false, false, true, false, {}},
      {"Quit", false, false, true, false, {}},
  };
  const auto ids = f.backend.Children(kTopLevel);
  // The loop below indexes want by the position of each id, so a different count has to stop the
  // test here rather than read past the table.
  ASSERT_EQ(ids.size(), want.size());
  for (std::size_t i = 0; i < ids.size(); ++i) {
    SCOPED_TRACE("row " + std::to_string(i) + " " + want[i].title);
    auto it = *f.backend.GetItem(ids[i]);
    EXPECT_EQ(it.separator, want[i].separator);
    // A separator is compared by that one flag, so the other columns of its row only fill the
    // table.
    if (want[i].separator) continue;
    EXPECT_EQ(it.title, want[i].title);
    EXPECT_EQ(it.tooltip, "");
    EXPECT_EQ(it.checkable, want[i].checkable);
    // Start at login is on unless the user switched it off.
    EXPECT_EQ(it.checked, want[i].title == "Start at Login");
    EXPECT_EQ(it.visible, want[i].visible);
    EXPECT_EQ(it.disabled, want[i].disabled);
    // With false, childTitles includes hidden sub-items. That is why Workload Status lists two
    // placeholders here although neither is visible yet.
    EXPECT_EQ(f.childTitles(ids[i], false), want[i].subs);
  }
  // Placeholders hidden; "Enable Proxy" an unchecked, disabled checkbox.
  for (ItemId id : f.backend.Children(f.shell->Item(menu::WorkloadStatus)->Id()))
    EXPECT_FALSE(f.backend.GetItem(id)->visible);
  auto proxy = f.item(menu::ProxyEnable);
  EXPECT_TRUE(proxy.checkable && proxy.disabled && !proxy.checked);
  EXPECT_EQ(f.backend.TrayTooltip(), "Vexa Node: Starting...");
  ASSERT_TRUE(f.backend.TrayStateIcon());
  // Compares addresses, not bytes: the tray's icon has to refer to the same storage that
  // trayStateIcons hands out for Busy, and an equal copy would fail.
  EXPECT_EQ(f.backend.TrayStateIcon()->light.data(), trayStateIcons(TrayState::Busy).light.data());
  EXPECT_EQ(f.item(menu::StatusOrange).icon.size(), orangeIconBinary().size());
  EXPECT_EQ(f.item(menu::NatsGreen).icon.size(), greenIconBinary().size());
}

// Each case fixes all the inputs of the status line and expects one colour and text. The rows also
// show which input wins: with RUN/RUN and a good heartbeat, a missing key still gives the red key
// message and a monitoring error the red workload message, while a recommended restart only adds
// to the green text.
TEST(TrayMenu, StatusLineForEachState) {
  struct Case {
    const char* name;
    bool key;
    std::string desired, actual;
    // Holds either a status or an error, and the two count differently. A "Failed" status means a
    // lost connection, an empty status does not, and the ErrClusterConfigMissing error leaves the
    // line green.
    core::Result<kube::HeartbeatStatus> heartbeat;
    bool restart;
    core::Error monitorError;
    std::pair<std::string, std::string> want;
  };
  const kube::HeartbeatStatus ok{"Success", ""};
  const std::vector<Case> cases = {
      {"no key", false, "RUN", "RUN", ok, false, {}, {"RED", "API key not present"}},
      {"running", true, "RUN", "RUN", ok, false, {}, {"GREEN", "Node is Running"}},
      {"no heartbeat yet",
       true,
       "RUN",
       "RUN",
       kube::HeartbeatStatus{"", ""},
       false,
       {},
       {"GREEN", "Node is Running"}},
      {"restart recommended",
       true,
       "RUN",
       "RUN",
       ok,
       true,
       {},
       {"GREEN", "Node is Running (RESTART TO APPLY CHANGES)"}},
      {"heartbeat lost",
       true,
       "RUN",
       "RUN",
       kube::HeartbeatStatus{"Failed", "timeout"},
       false,
       {},
       {"ORANGE", "Lost connection with Vexa server"}},
      {"no kubeconfig",
       true,
       "RUN",
       "RUN",
       core::Fail(ErrClusterConfigMissing),
       false,
       {},
       {"GREEN", "Node is Running"}},
      {"monitoring error",
       true,
       "RUN",
       "RUN",
       ok,
       false,
       core::Error::New("pods"),
       {"RED", "Error getting workload status"}},
      {"unknown", true, "UNKNOWN", "UNKNOWN", ok, false, {}, {"ORANGE", "Waiting for Update..."}},
      {"starting cluster",
       true,
       "RUN",
       "CLUSTER_STARTING",
       ok,
       false,
       {},
       {"ORANGE", "Node is Starting Cluster..."}},
      {"starting operator",
       true,
       "RUN",
       "OPERATOR_STARTING",
       ok,
       false,
       {},
       {"ORANGE", "Node is Starting Operator..."}},
      {"docker", true, "RUN", "DOCKER", ok, false, {}, {"RED", "Waiting for Docker to start..."}},
      {"stopped", true, "STOP", "STOP", ok, false, {}, {"RED", "Node is Stopped"}},
      {"stopping", true, "STOP", "STOPPING", ok, false, {}, {"RED", "Node is Stopping..."}},
      {"restarting",
       true,
       "RESTART",
       "RESTARTING",
       ok,
       false,
       {},
       {"RED", "Node is Restarting..."}},
      {"removing",
       true,
       "REMOVE",
       "REMOVING",
       ok,
       false,
       {},
       {"RED", "Node is Removing Cluster..."}},
      {"quitting", true, "QUIT", "QUITTING", ok, false, {}, {"RED", "Node is Shutting Down..."}},
      {"quit", true, "QUIT", "QUIT", ok, false, {}, {"RED", "Exiting...."}},
      {"other text leaves the line",
       true,
       "RUN",
       "SOMETHING",
       ok,
       false,
       {},
       {"ORANGE", "Node is Starting..."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh fixture matters for the last row: an actual state without a text of its own leaves
    // the line as it was, which is the initial "Node is Starting..." only if no earlier case has
    // changed it.
    ShellFixture f(c.key);
    // Set before the menu and the state changes, so that any refresh they cause already reads this
    // case's heartbeat.
    f.node.heartbeat = c.heartbeat;
    f.shell->InitializeMenu();
    auto& l = f.shell->Listener();
    l.DesiredStateChanged(c.desired);
    l.ActualStateChanged(c.actual);
    l.RecommendRestartChanged(c.restart);
    l.MonitoringErrorChanged(c.monitorError);
    f.shell->Processor().RefreshStatus();
    f.settle();
    EXPECT_EQ(f.status(), c.want);
  }
  // A missing kubeconfig is not worth a log line; other heartbeat failures are.
  ShellFixture f;
  f.node.heartbeat = core::Fail(ErrClusterConfigMissing);
  f.shell->InitializeMenu();
  f.shell->Listener().DesiredStateChanged("RUN");
  f.shell->Listener().ActualStateChanged("RUN");
  f.settle();
  // The state changes above are the only triggers here, without an explicit status refresh, and
  // none of them may log the missing kubeconfig.
  EXPECT_EQ(f.sink->Count("heartbeat status retrieval error"), 0u);
  f.node.heartbeat = core::Fail(core::Error::New("connection refused"));
  // Only the node's answer has changed and no listener call announces that, so the refresh has to
  // be asked for. One refresh gives exactly one log line.
  f.shell->Processor().RefreshStatus();
  f.settle();
  EXPECT_EQ(f.sink->Count("heartbeat status retrieval error"), 1u);
}

// A long start says what it is doing while the cluster starts, and the plain text comes back
// when its steps end.
TEST(TrayMenu, StartProgressShowsOnTheStatusLine) {
  ShellFixture f;
  f.shell->InitializeMenu();
  auto& l = f.shell->Listener();
  l.DesiredStateChanged("RUN");
  l.ActualStateChanged("CLUSTER_STARTING");
  const std::string base = "Node is Starting Cluster...";
  // A progress report and what it adds to the base text. A total of 0 shows no percentage,
  // otherwise the done part is shown as a percentage: 43 of 100 gives 43%, 5 of 5 gives 100%, 1 of
  // 4 gives 25%. The empty report at the end takes the suffix away.
  struct Step {
    node::StartProgress progress;
    std::string suffix;
  } steps[] = {
      {{"pull", "node image", 0, 0}, " (pulling node image)"},
      {{"pull", "node image", 43, 100}, " (pulling node image 43%)"},
      {{"pull", "registry image", 5, 5}, " (pulling registry image 100%)"},
      {{"network", "", 0, 0}, " (creating network)"},
      {{"proxies", "", 0, 0}, " (starting registry proxies)"},
      {{"server", "", 0, 0}, " (starting server)"},
      {{"api", "", 0, 0}, " (waiting for the API)"},
      {{"pull", "operator image", 1, 4}, " (pulling operator image 25%)"},
      {{"operator", "", 0, 0}, " (installing operator)"},
      {{}, ""},
  };
  for (const auto& s : steps) {
    l.StartProgressed(s.progress);
    const std::string want = base + s.suffix;
    // Waits for each text before sending the next report. Refreshes are spaced, so reports sent
    // back to back could replace one another before they are shown.
    EXPECT_TRUE(Eventually([&] { return f.status().second == want; })) << want;
    EXPECT_EQ(f.status().first, "ORANGE");
  }
  // Another state shows its own text, whatever the last report said.
  l.StartProgressed({"pull", "node image", 1, 2});
  // The report just sent would read 50% on the cluster line. After the state change the suffix
  // must be gone, although no empty report has ended the steps.
  l.ActualStateChanged("OPERATOR_STARTING");
  f.shell->Processor().RefreshStatus();
  f.settle();
  EXPECT_EQ(f.status().second, "Node is Starting Operator...");
}

// A pull reports many times a second: the refreshes it causes are spaced, the last report is
// always shown, and an unchanged text makes no call into the tray library.
TEST(TrayMenu, StartProgressRefreshesCoalesce) {
  ShellFixture f;
  f.shell->InitializeMenu();
  auto& l = f.shell->Listener();
  l.DesiredStateChanged("RUN");
  l.ActualStateChanged("CLUSTER_STARTING");
  // Lets the title changes of the setup finish first, so that ClearCalls below removes them and
  // only those caused by the progress reports are counted.
  f.settle();
  const ItemId line = f.shell->Item(menu::StatusOrange)->Id();
  // Counts title changes of the orange status line alone; calls for other items or other
  // properties do not add to the limit.
  auto titleCalls = [&] {
    int n = 0;
    for (const auto& c : f.backend.Calls()) n += c.op == "SetItemTitle" && c.id == line;
    return n;
  };
  f.backend.ClearCalls();
  const auto began = std::chrono::steady_clock::now();
  // Sends 401 reports without a pause. They make only whole percentages, so several in a row carry
  // the same text.
  for (int i = 0; i <= 400; ++i) l.StartProgressed({"pull", "node image", i, 400});
  const std::string last = "Node is Starting Cluster... (pulling node image 100%)";
  ASSERT_TRUE(Eventually([&] { return f.status().second == last; }));
  f.settle();
  const auto elapsed = std::chrono::steady_clock::now() - began;
  // One refresh at once, then at most one per gap: far fewer than the 101 texts reported.
  EXPECT_LE(titleCalls(), 2 + static_cast<int>(elapsed / kProgressRefreshGap)) << titleCalls();

  f.backend.ClearCalls();
  // Repeats the report already on show and adds an explicit refresh. Not only the title but every
  // call to the backend has to be left out.
  l.StartProgressed({"pull", "node image", 400, 400});
  f.shell->Processor().RefreshStatus();
  f.settle();
  EXPECT_TRUE(f.backend.Calls().empty());
}

// The menu starts with all three items disabled, so the enabled cells in the table come from the
// refresh. REMOVE is shown as Stop, RESTART blocks Run but leaves Stop available, and UNKNOWN
// checks nothing yet allows all three. Without a key nothing is checked or enabled, even when RUN
// is desired.
TEST(TrayMenu, RunStopRestartFollowTheDesiredState) {
  struct Want {
    bool checked, disabled;
  };
  struct Case {
    const char* desired;
    bool key;
    Want run, stop, restart;
  };
  const std::vector<Case> cases = {
      {"RUN", true, {true, false}, {false, false}, {false, false}},
      {"STOP", true, {false, false}, {true, false}, {false, false}},
      {"REMOVE", true, {false, false}, {true, false}, {false, false}},
      {"RESTART", true, {false, true}, {false, false}, {true, false}},
      {"QUIT", true, {false, true}, {false, true}, {false, true}},
      {"UNKNOWN", true, {false, false}, {false, false}, {false, false}},
      {"RUN", false, {false, true}, {false, true}, {false, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.desired) + (c.key ? " with key" : " without key"));
    ShellFixture f(c.key);
    f.shell->InitializeMenu();
    f.shell->Listener().DesiredStateChanged(c.desired);
    f.shell->Processor().RefreshDesiredStateMenu();
    f.settle();
    for (auto [key, want] : {std::pair{menu::Run, c.run}, std::pair{menu::Stop, c.stop},
                             std::pair{menu::Restart, c.restart}}) {
      SCOPED_TRACE(key);
      EXPECT_EQ(f.item(key).checked, want.checked);
      EXPECT_EQ(f.item(key).disabled, want.disabled);
    }
  }
}

// Neither line is visible until the first refresh, which shows red because no connection has been
// reported. After that the connection event alone swaps red for green, without an explicit
// refresh.
TEST(TrayMenu, ConnectionLineAppearsWithTheFirstNatsRefresh) {
  ShellFixture f;
  f.shell->InitializeMenu();
  EXPECT_FALSE(f.item(menu::NatsRed).visible);
  EXPECT_FALSE(f.item(menu::NatsGreen).visible);
  f.shell->Processor().RefreshNatsStatus();
  f.settle();
  EXPECT_TRUE(f.item(menu::NatsRed).visible);
  f.shell->Listener().NatsConnected(true);
  f.settle();
  EXPECT_FALSE(f.item(menu::NatsRed).visible);
  EXPECT_TRUE(f.item(menu::NatsGreen).visible);
}

TEST(TrayMenu, PortWorkloadAndRegistryLines) {
  ShellFixture f;
  // Both workloads are in the catalogue, which supplies the titles "Demo Web" and "Demo DB", but
  // only web is put in the enabled resources below. That difference decides how their status lines
  // read.
  f.node.catalogue = {{"web", "Demo Web", {"default"}}, {"db", "Demo DB", {"default"}}};
  backend::Resource web;
  web.name = "web";
  web.channel = "default";
  web.version = "1.0";
  f.node.clientConfig.enabledResources = {web};
  kube::PodStatus webPod;
  webPod.Version = "1.0";  // no status yet
  // Two ports, one without a message and one with. The message is appended after the status, so
  // 30304 becomes "30304/udp: closed: no answer" while 30303 ends at its status.
  webPod.PortStatus = kube::PortStatusSummary{
      std::nullopt,
      {{30303, "T", "S", std::nullopt, ""}, {30304, "udp", "closed", "no answer", ""}}};
  kube::PodStatus dbPod;
  dbPod.Version = "2.1";
  dbPod.Status = "Running";
  f.node.pods = kube::PodStatusMap{{"web", webPod}, {"db", dbPod}};
  f.node.caches = {{"docker.io", "/x", 1500}, {"ghcr.io", "/y", 12345678}};
  f.shell->InitializeMenu();
  f.shell->Listener().DesiredStateChanged("RUN");
  f.shell->Listener().ActualStateChanged("RUN");
  // The enabled list has a refresh of its own. It is settled first so that the full refresh can
  // already tell an enabled workload from one that is leaving.
  f.shell->Processor().RefreshEnabledWorkloads();
  f.settle();
  f.shell->Processor().RefreshAll();
  f.settle();

  // Without the second argument childTitles leaves hidden items out, so this also proves that the
  // placeholder is gone while real lines exist.
  EXPECT_EQ(f.childTitles(f.shell->Item(menu::PortStatus)->Id()),
            (std::vector<std::string>{"30303/T: S", "30304/udp: closed: no answer"}));
  // web is enabled without a status yet; db is not enabled on this node, so it is stopping.
  EXPECT_EQ(f.childTitles(f.shell->Item(menu::WorkloadStatus)->Id()),
            (std::vector<std::string>{"Demo DB 2.1: Stopping...", "Demo Web: Starting..."}));
  // Sizes use decimal units: 1500 bytes read 1.5 kB, and 12345678 bytes read 12 MB without a
  // decimal. The cache lines follow the two fixed items of the submenu.
  EXPECT_EQ(
      f.childTitles(f.shell->Item(menu::Registry)->Id()),
      (std::vector<std::string>{"Enable Proxy", "Purge Proxy Storage",
                                "docker.io disk usage: 1.5 kB", "ghcr.io disk usage: 12 MB"}));
  EXPECT_TRUE(f.backend.GetItem(f.shell->FindRegistryLine("docker.io")->Id())->disabled);

  // Nothing changed: a second full refresh reaches the native menu not once.
  f.backend.ClearCalls();
  f.shell->Processor().RefreshAll();
  f.shell->Processor().RefreshEnabledWorkloads();
  f.settle();
  EXPECT_EQ(f.backend.CallCount(), 0u);

  // No pod status at all: the workload lines go, the placeholders come back; a cache that
  // disappears keeps its line, hidden.
  f.node.pods.reset();
  // Leaves docker.io out while ghcr.io stays the same, so only the first line has to change.
  f.node.caches = {{"ghcr.io", "/y", 12345678}};
  f.shell->Processor().RefreshAll();
  f.settle();
  EXPECT_EQ(f.childTitles(f.shell->Item(menu::WorkloadStatus)->Id()),
            std::vector<std::string>{"No status available"});
  EXPECT_EQ(f.childTitles(f.shell->Item(menu::PortStatus)->Id()),
            std::vector<std::string>{"No status available"});
  EXPECT_FALSE(f.backend.GetItem(f.shell->FindRegistryLine("docker.io")->Id())->visible);

  // Away from RUN the status parents are disabled.
  f.shell->Listener().ActualStateChanged("STOP");
  f.shell->Processor().RefreshPodStatus();
  f.settle();
  EXPECT_TRUE(f.item(menu::WorkloadStatus).disabled);
  EXPECT_TRUE(f.item(menu::PortStatus).disabled);
}

TEST(TrayMenu, ClicksOnFixedItems) {
  ShellFixture f;
  f.shell->InitializeMenu();
  // Clicks by item id, as the menu identifies its items, and settles so that refreshes caused by
  // the click are done before the next check.
  auto click = [&](std::string_view key) {
    f.shell->HandleClick(f.shell->Item(key)->Id());
    f.settle();
  };

  // Stop while the desired state is unknown: no question, the menu is still refreshed.
  f.node.heartbeat = kube::HeartbeatStatus{"Success", ""};
  click(menu::Stop);
  EXPECT_TRUE(f.dialogs.AskedSoFar().empty());

  // Stop while running asks, and "Yes" stores STOP and asks the core to update.
  f.shell->Listener().DesiredStateChanged("RUN");
  // The answer has to be queued before the click, because the question is asked as a consequence
  // of it.
  f.dialogs.Script({ScriptedDialogs::Ok()});
  click(menu::Stop);
  ASSERT_TRUE(f.dialogs.WaitForAsked(1, std::chrono::seconds(10)));
  // Comparing the whole list also proves that the earlier click on Stop, made while the state was
  // unknown, stored nothing.
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lk(f.node.mu);
    return f.node.runStates == std::vector<std::string>{"STOP"} && f.node.updates == 1;
  }));
  auto asked = f.dialogs.AskedSoFar();
  EXPECT_EQ(asked[0].text, "Are you sure you want to stop Vexa Node?");
  EXPECT_EQ(asked[0].options.okLabel, "Yes");

  // Run goes straight to the backend.
  click(menu::Run);
  {
    std::lock_guard lk(f.node.mu);
    EXPECT_EQ(f.node.runStates.back(), "RUN");
  }

  // Enable Proxy before start options exist: logged, nothing stored.
  click(menu::ProxyEnable);
  EXPECT_EQ(f.sink->Count("MenuProxyEnable: start options not available"), 1u);
  {
    std::lock_guard lk(f.node.mu);
    EXPECT_TRUE(f.node.startOptions.empty());
  }
  // With proxies enabled, a click stores DisableProxies = true.
  f.shell->Listener().StartOptionsChanged(config::DefaultStartOptions());
  f.settle();
  EXPECT_TRUE(f.item(menu::ProxyEnable).checked);
  click(menu::ProxyEnable);
  {
    std::lock_guard lk(f.node.mu);
    ASSERT_EQ(f.node.startOptions.size(), 1u);
    EXPECT_TRUE(f.node.startOptions[0].DisableProxies);
  }

  // Pages and the log file go to the desktop's opener.
  click(menu::Dashboard);
  click(menu::Feedback);
  click(menu::ShowLogs);
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lk(f.openedMu);
    return f.opened.size() == 3;
  }));
  std::lock_guard lk(f.openedMu);
  // The three openings may finish in any order, so they are sorted before the comparison. The
  // expected list is in sorted order too, with the path starting with a slash ahead of the page
  // addresses.
  std::sort(f.opened.begin(), f.opened.end());
  EXPECT_EQ(f.opened, (std::vector<std::string>{"/tmp/service.log", "http://127.0.0.1:9/dashboard",
                                                "http://127.0.0.1:9/support"}));
}

TEST(TrayMenu, QuitClosesTheRefresherStopsTheApplicationAndEndsTheLoop) {
  ShellFixture f;
  // Atomic because the callback may run on another thread than the one that reads the count.
  std::atomic<int> stops{0};
  f.shell->SetStopApplication([&] { ++stops; });
  f.shell->InitializeMenu();
  f.shell->HandleClick(f.shell->Item(menu::Quit)->Id());
  ASSERT_TRUE(Eventually([&] { return f.backend.QuitCalls() == 1; }));
  f.shell->QuitApplication();  // once only
  // Read without polling, so the stop callback must have run by now. The direct call to
  // QuitApplication after the click must add neither a second stop nor a second quit of the
  // backend.
  EXPECT_EQ(stops.load(), 1);
  EXPECT_EQ(f.backend.QuitCalls(), 1);
  // The refresher no longer runs anything.
  f.shell->Processor().RefreshStatus();
  // The request is accepted but stays in the queue, since nothing takes it out after the quit.
  EXPECT_EQ(f.shell->Processor().Pending().size(), 1u);
}

TEST(Dialogs, ApiKeyEntryIsTrimmedAndRepeatedAfterAFailureToStore) {
  ShellFixture f;
  f.node.setApiKeyError = core::Error::New("disk full");
  // The answers are used in order: the first entry, the box that reports the failure, then the
  // second entry.
  f.dialogs.Script(
      {ScriptedDialogs::Ok("  abc  "), ScriptedDialogs::Ok(), ScriptedDialogs::Ok("def")});
  f.shell->openApiKeyDialog();
  ASSERT_TRUE(f.dialogs.WaitForAsked(3, std::chrono::seconds(10)));
  // The third question being asked does not mean its answer has been stored, so the second key is
  // polled for. The fake records a key even when storing it fails, which is why "abc" is in the
  // list.
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lk(f.node.mu);
    return f.node.apiKeys.size() == 2;
  }));
  {
    std::lock_guard lk(f.node.mu);
    EXPECT_EQ(f.node.apiKeys, (std::vector<std::string>{"abc", "def"}));
  }
  auto asked = f.dialogs.AskedSoFar();
  EXPECT_EQ(asked[0].kind, "entry");
  EXPECT_EQ(asked[0].text, "Enter API Key:");
  EXPECT_EQ(asked[1].text, "Failed to set API key: disk full");
  EXPECT_EQ(asked[2].text, "Enter API Key:");
}

TEST(Dialogs, GetApiKeyOpensTheDashboardAndAsksAgain) {
  ShellFixture f;
  f.dialogs.Script({ScriptedDialogs::Extra(), ScriptedDialogs::Cancel()});
  f.shell->openGetApiKeyDialog();
  // Read without waiting: both questions have to be asked before the call returns. The extra
  // button leads to the second one, and only Cancel ends the exchange.
  auto asked = f.dialogs.AskedSoFar();
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0].text, "Enter an API key to get started.");
  EXPECT_EQ(asked[0].options.okLabel, "Enter Now");
  EXPECT_EQ(asked[0].options.extraButton, "Get API Key");
  EXPECT_EQ(f.sink->Count("cancel entering API key"), 1u);
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lk(f.openedMu);
    return f.opened == std::vector<std::string>{"http://127.0.0.1:9/dashboard"};
  }));
}

// The extra button copies the version and the node id as two lines. Unlike the get-started
// question, the dialog is not asked again afterwards.
TEST(Dialogs, AboutTextGoesToTheClipboard) {
  ShellFixture f;
  f.dialogs.Script({ScriptedDialogs::Extra()});
  f.shell->openAboutDialog();
  auto asked = f.dialogs.AskedSoFar();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].options.title, "About this node");
  EXPECT_EQ(asked[0].options.extraButton, "Copy Text");
  EXPECT_EQ(f.dialogs.Clipboard(), "Vexa Node v3.6.6\nNode ID: node-1");
}

TEST(Dialogs, PurgeRefreshesTheRegistryEvenWhenItFails) {
  ShellFixture f;
  f.node.purgeError = core::Error::New("busy");
  f.shell->InitializeMenu();
  f.dialogs.Script({ScriptedDialogs::Ok()});
  // Filled in only after the menu is set up, so the docker.io line found at the end has to come
  // from a later refresh, the one that follows the failed purge.
  f.node.caches = {{"docker.io", "/x", 10}};
  f.shell->openPurgeProxyCacheDialog();
  f.settle();
  EXPECT_EQ(f.sink->Count("error purging image cache"), 1u);
  EXPECT_NE(f.shell->FindRegistryLine("docker.io"), nullptr);
}

// The blocks cover a missing key, an unreachable server, a refused key and an accepted one. An
// unreachable server ends after one message, since a new key would not help, while a refused key
// leads on to the entry dialog.
TEST(CheckApiKey, OutcomesOfTheKeyProbe) {
  {
    SCOPED_TRACE("no key: the get-started question");
    ShellFixture f(false);
    f.dialogs.Script({ScriptedDialogs::Cancel()});
    f.shell->checkApiKey(false);
    ASSERT_TRUE(f.dialogs.WaitForAsked(1, std::chrono::seconds(10)));
    EXPECT_EQ(f.dialogs.AskedSoFar()[0].text, "Enter an API key to get started.");
  }
  {
    SCOPED_TRACE("unreachable backend");
    ShellFixture f;
    // The detail of this error is not passed on to the user, who gets a fixed text about the
    // connection.
    f.node.probeError = core::Error::New("http client error: Could not resolve host: api");
    f.dialogs.Script({ScriptedDialogs::Ok()});
    f.shell->checkApiKey(false);
    auto asked = f.dialogs.AskedSoFar();
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].text, "Cannot connect to node server. Check your internet connection");
  }
  {
    SCOPED_TRACE("refused key: told, then asked again");
    ShellFixture f;
    f.node.probeError = backend::ErrUnauthorized;
    f.dialogs.Script({ScriptedDialogs::Ok(), ScriptedDialogs::Cancel()});
    f.shell->checkApiKey(false);
    ASSERT_TRUE(f.dialogs.WaitForAsked(2, std::chrono::seconds(10)));
    auto asked = f.dialogs.AskedSoFar();
    EXPECT_EQ(asked[0].text, "API key incorrect. Please re-enter your API key");
    EXPECT_EQ(asked[1].text, "Enter API Key:");
  }
  {
    SCOPED_TRACE("first key of a new node: announced and started");
    ShellFixture f;
    f.shell->InitializeMenu();
    f.dialogs.Script({ScriptedDialogs::Ok()});
    // With true and a probe that succeeds, the user is told about the key and the node is started:
    // RUN is stored exactly once, without a click on Run.
    f.shell->checkApiKey(true);
    ASSERT_TRUE(f.dialogs.WaitForAsked(1, std::chrono::seconds(10)));
    EXPECT_EQ(f.dialogs.AskedSoFar()[0].text,
              "API key added.\nVexa Node will start automatically. You can enable each workload "
              "in the Vexa Node system tray menu.");
    std::lock_guard lk(f.node.mu);
    EXPECT_EQ(f.node.runStates, std::vector<std::string>{"RUN"});
  }
}

}  // namespace
}  // namespace shell
