/*
 * Checks how catalogue, enabled-resource and option data turn into tray menu items, and how clicks
 * and dialog answers travel back to the node. Most tests wire a real Shell to a fake tray, a fake
 * node and scripted dialogs: they set the node's data, queue a command, wait for the processor,
 * then read titles, ticks and visibility from the fake tray. Clicks take effect asynchronously, so
 * the click tests poll for the outcome. The enabled resources and the recorded adds are accessed
 * under the node's mutex. The option dialog, the status line and the text helpers are tested
 * without a shell.
 */
#include "shell/workload_entries.hpp"

#include <gtest/gtest.h>

#include "backend/errors.hpp"
#include "shell/plain_text.hpp"
#include "shell/shell_dialogs.hpp"
#include "shell/testing/fake_tray_backend.hpp"
#include "shell/testing/scripted_dialogs.hpp"
#include "shell/tray_menu.hpp"
#include "shell_fakes.hpp"

namespace shell {
namespace {

using testing::Eventually;
using testing::FakeNode;
using testing::RecordingSink;

TEST(PlainText, DynamicValuesAsTheMenuShowsThem) {
  struct Case {
    Json value;
    std::string want;
  };
  // The rows sit on both sides of the switch to exponent form: 123456 and 0.0001 stay plain,
  // 1000000 and 0.00001 do not, and integers follow the same rule as fractions. In the last row
  // the keys come out sorted, a before b, although the input has them the other way round.
  const std::vector<Case> cases = {
      {8080, "8080"},
      {0.5, "0.5"},
      {1000000, "1e+06"},
      {123456, "123456"},
      {1234567.0, "1.234567e+06"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {-2.5, "-2.5"},
      {true, "true"},
      {"text", "text"},
      {nullptr, "<nil>"},
      {Json::array({1, "a", false}), "[1 a false]"},
      {Json::parse(R"({"b": 2, "a": [1]})"), "map[a:[1] b:2]"},
  };
  for (const auto& c : cases) EXPECT_EQ(PlainText(c.value), c.want) << c.value.dump();
}

TEST(WorkloadOptions, LineTitlesAndChoices) {
  WorkloadOption port{.Name = "port", .Title = "Port", .Default = Json(8080)};
  // With no Value the line falls back to the default and marks it; once a Value is set, the
  // default and its mark disappear.
  EXPECT_EQ(OptionLineTitle(port), "Port: 8080 (default)");
  port.Value = "9000";
  EXPECT_EQ(OptionLineTitle(port), "Port: 9000");
  // Without a title the name is shown, and with neither value nor default the line says so instead
  // of staying blank.
  EXPECT_EQ(OptionLineTitle(WorkloadOption{.Name = "Port"}), "Port: <not set>");

  // A boolean option needs no listed values, since its type alone yields true and false. Other
  // types offer their enumValues as text, so the number 2 becomes "2", and an option with neither
  // yields an empty list.
  auto flag = testing::describedOption("verbose", std::nullopt, "boolean");
  EXPECT_EQ(enumFromOption(flag), (std::vector<std::string>{"true", "false"}));
  auto level = testing::describedOption("level", std::nullopt, "string");
  level.enumValues = std::vector<Json>{"low", 2};
  EXPECT_EQ(enumFromOption(level), (std::vector<std::string>{"low", "2"}));
  EXPECT_TRUE(enumFromOption(testing::describedOption("x")).empty());

  // The new metadata decides each value: a key that is missing clears the old value ("gone" loses
  // "old"), while a key that is present with null counts as set and reads "<nil>". Numbers take
  // the same form as in PlainText, hence 1e+06.
  std::vector<WorkloadOption> opts = {
      {.Name = "size"}, {.Name = "gone", .Value = "old"}, {.Name = "none"}};
  updateWorkloadOptionValues(opts, Json::parse(R"({"size": 1000000, "none": null})"));
  EXPECT_EQ(opts[0].Value, "1e+06");
  EXPECT_FALSE(opts[1].Value.has_value());
  EXPECT_EQ(opts[2].Value, "<nil>");
}

// A shell with its menu and a catalogue; refreshes run on the processor.
struct WorkloadFixture {
  // Members are destroyed in reverse order, so the shell, which is handed the tray, dialogs and
  // node, must stay declared after them, and the tray after its backend.
  FakeTrayBackend backend;
  Tray tray{backend};
  ScriptedDialogs dialogs;
  FakeNode node;
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  std::unique_ptr<Shell> shell;

  WorkloadFixture() {
    node.config.NodeId = "node-1";
    node.config.ApiKey = "key";
    Shell::Options o;
    o.log = logging::Logger(sink);
    // Both callbacks do nothing and return an empty error, which counts as success, so a test run
    // opens nothing and registers no startup entry.
    o.open = [](const std::string&) { return core::Error(); };
    o.enableStartup = [] { return core::Error(); };
    o.updater.env = platform::EnvironmentType::Unknown;
    shell = std::make_unique<Shell>(tray, dialogs, node, std::move(o));
    shell->InitializeMenu();
  }
  // Shutdown runs in the destructor body, while the backend, dialogs and node still exist for work
  // that is finishing.
  ~WorkloadFixture() { shell->Shutdown(); }
  // Queues the command and blocks until the processor is idle, so the caller can assert on the
  // finished menu. A fatal assertion in a helper leaves just the helper: a timeout marks the test
  // failed, but the calling test runs on.
  void refresh(Cmd cmd) {
    shell->Processor().addCmd(cmd);
    ASSERT_TRUE(shell->Processor().WaitIdle(std::chrono::seconds(10)));
  }
  // Returns a snapshot, so call it again after a refresh. The item must exist in the backend, as
  // the lookup is dereferenced unchecked.
  FakeTrayBackend::Item item(MenuItem* m) { return *backend.GetItem(m->Id()); }
  // Lists the visible children in the backend's order, with " [x]" after a checked one, so one
  // comparison covers order, visibility and ticks. The parent's own visibility is not considered.
  std::vector<std::string> titles(MenuItem* parent) {
    std::vector<std::string> out;
    for (ItemId id : backend.Children(parent->Id())) {
      auto it = backend.GetItem(id);
      if (it->visible) out.push_back(it->title + (it->checked ? " [x]" : ""));
    }
    return out;
  }
  // Replaces the whole list of enabled resources, so a second call drops the first workload. The
  // menu does not change until a refresh command is run.
  void enable(const std::string& name, const std::string& channel, Json metadata = nullptr) {
    backend::Resource r;
    r.name = name;
    r.channel = channel;
    r.version = "1.0";
    r.metadata = std::move(metadata);
    std::lock_guard lk(node.mu);
    node.clientConfig.enabledResources = {r};
  }
};

TEST(WorkloadEntries, ChannelsAreOrderedDefaultFirstAndShownOnlyWhenThereIsAChoice) {
  WorkloadFixture f;
  // Relay's channels are deliberately out of order: beta, default, alpha must come out as default,
  // alpha, beta.
  f.node.catalogue = {{"relay", "Demo Relay", {"beta", "default", "alpha"}},
                      {"web", "Demo Web", {"default"}}};
  f.refresh(Cmd::RefreshEnabledWorkloads);
  WorkloadItem* relay = f.shell->FindWorkloadItem("relay");
  WorkloadItem* web = f.shell->FindWorkloadItem("web");
  ASSERT_TRUE(relay && web);
  EXPECT_EQ(f.titles(relay->ChannelMenu()),
            (std::vector<std::string>{"default [x]", "alpha", "beta"}));
  EXPECT_EQ(relay->GetCurrentChannel(), "default");
  // The channel is added to the title only where there are several to choose from, so web has no
  // suffix.
  EXPECT_EQ(f.titles(f.shell->Item(menu::Workloads)),
            (std::vector<std::string>{"Demo Relay (default)", "Demo Web"}));
  EXPECT_FALSE(f.item(web->ChannelMenu()).visible);
  EXPECT_EQ(f.titles(f.shell->Item(menu::Channels)), std::vector<std::string>{"Demo Relay"});
  EXPECT_TRUE(f.item(f.shell->Item(menu::Channels)).visible);
  // Status lines in ascending name order, hidden until there is a status.
  auto relayLine = f.shell->FindWorkloadStatus("relay");
  ASSERT_NE(relayLine, nullptr);
  EXPECT_EQ(f.item(relayLine->PlainMenu()).title, "Demo Relay: Unknown");
  EXPECT_FALSE(relayLine->IsVisible());

  // The catalogue narrows relay to one channel: no channel menus left after the next refresh.
  f.node.catalogue = {{"relay", "Demo Relay", {"default"}}, {"web", "Demo Web", {"default"}}};
  f.refresh(Cmd::RefreshEnabledWorkloads);
  EXPECT_EQ(f.shell->Menus().VisibleChannelMenuCount(), 0);
  EXPECT_FALSE(f.item(f.shell->Item(menu::Channels)).visible);
  EXPECT_EQ(f.titles(f.shell->Item(menu::Workloads))[0], "Demo Relay");
}

TEST(WorkloadEntries, OptionMenuFollowsEnabledStateAndOptionCount) {
  WorkloadFixture f;
  f.node.catalogue = {{"web", "Demo Web", {"default"}}};
  auto port = testing::describedOption("port", "Port");
  port.defaultValue = Json(8080);
  auto name = testing::describedOption("name");
  // Options are stored per workload and channel, under the key "name/channel".
  f.node.options["web/default"] = {port};
  // The items are first built from the catalogue; enabling web afterwards and running the lighter
  // refresh then has to update the existing item.
  f.refresh(Cmd::InitWorkloadsMenu);
  f.enable("web", "default");
  f.refresh(Cmd::RefreshWorkloadMenu);
  WorkloadItem* web = f.shell->FindWorkloadItem("web");
  EXPECT_TRUE(web->IsEnabled());
  EXPECT_TRUE(f.item(web->WorkloadMenu()).checked);
  // One option: no sub-menu.
  EXPECT_FALSE(f.item(web->OptionMenu()).visible);
  EXPECT_FALSE(f.item(f.shell->Item(menu::WorkloadOptions)).visible);
  // The line exists and is kept current even though its parent menu is hidden, because one option
  // does not justify a sub-menu.
  EXPECT_EQ(f.titles(web->OptionMenu()), std::vector<std::string>{"Port: 8080 (default)"});

  // Two options after a version change: the sub-menu and its parent appear at once.
  {
    // The inner block releases the lock before refresh, so the test does not wait for the
    // processor while holding it.
    std::lock_guard lk(f.node.mu);
    f.node.options["web/default"] = {port, name};
    f.node.clientConfig.enabledResources[0].version = "1.1";
    f.node.clientConfig.enabledResources[0].metadata = Json::parse(R"({"port": 9000})");
  }
  f.refresh(Cmd::RefreshWorkloadMenu);
  EXPECT_TRUE(f.item(web->OptionMenu()).visible);
  EXPECT_TRUE(f.item(f.shell->Item(menu::WorkloadOptions)).visible);
  // The metadata value 9000 replaces the default 8080, so the "(default)" mark goes. The second
  // option has no title, value or default and shows its name.
  EXPECT_EQ(f.titles(web->OptionMenu()),
            (std::vector<std::string>{"Port: 9000", "name: <not set>"}));

  // Disabled in the backend: unchecked, and the option menus go away.
  {
    std::lock_guard lk(f.node.mu);
    f.node.clientConfig.enabledResources.clear();
  }
  f.refresh(Cmd::RefreshWorkloadMenu);
  EXPECT_FALSE(web->IsEnabled());
  EXPECT_FALSE(f.item(web->WorkloadMenu()).checked);
  EXPECT_FALSE(f.item(f.shell->Item(menu::WorkloadOptions)).visible);
  EXPECT_EQ(f.shell->Menus().WorkloadsRequiringOptionsMenuCount(), 0);
}

TEST(WorkloadEntries, FailedAddKeepsTheCheckboxUncheckedAndShowsTheError) {
  WorkloadFixture f;
  f.node.catalogue = {{"web", "Demo Web", {"default"}}};
  f.refresh(Cmd::InitWorkloadsMenu);
  WorkloadItem* web = f.shell->FindWorkloadItem("web");
  // Clicks repeat until one finds the listener waiting; each one that lands fails the same way.
  f.node.addResults = {core::Error::New("not enough disk"), core::Error::New("not enough disk"),
                       core::Error::New("not enough disk")};
  f.dialogs.Script({ScriptedDialogs::Ok(), ScriptedDialogs::Ok(), ScriptedDialogs::Ok()});
  ASSERT_TRUE(Eventually([&] {
    f.backend.Click(web->WorkloadMenu()->Id());
    return !f.dialogs.AskedSoFar().empty();
  }));
  EXPECT_EQ(f.dialogs.AskedSoFar()[0].text, "not enough disk");
  EXPECT_FALSE(web->IsEnabled());
  EXPECT_FALSE(f.item(web->WorkloadMenu()).checked);
}

TEST(WorkloadEntries, ChannelClickOnADisabledWorkloadOnlyChangesTheSelection) {
  WorkloadFixture f;
  f.node.catalogue = {{"relay", "Demo Relay", {"default", "beta"}}};
  f.refresh(Cmd::InitWorkloadsMenu);
  WorkloadItem* relay = f.shell->FindWorkloadItem("relay");
  // The options are set by hand so that the test can see them dropped: they belong to the old
  // channel and must not outlive the switch to beta.
  relay->SetOptions({{.Name = "a"}, {.Name = "b"}});
  MenuItem* beta = relay->ChannelItem("beta");
  ASSERT_TRUE(Eventually([&] {
    f.backend.Click(beta->Id());
    return relay->GetCurrentChannel() == "beta";
  }));
  EXPECT_EQ(f.titles(relay->ChannelMenu()), (std::vector<std::string>{"default", "beta [x]"}));
  EXPECT_TRUE(relay->GetOptions().empty());
  EXPECT_EQ(f.titles(f.shell->Item(menu::Workloads))[0], "Demo Relay (beta)");
  // The tick and title moved to beta without an add reaching the node, because the workload is not
  // enabled.
  std::lock_guard lk(f.node.mu);
  EXPECT_TRUE(f.node.adds.empty());
}

TEST(WorkloadEntries, RejectedOptionValueReopensTheDialogWithTheReason) {
  WorkloadFixture f;
  f.node.catalogue = {{"web", "Demo Web", {"default"}}};
  auto port = testing::describedOption("port", "Port");
  port.defaultValue = Json(8080);
  f.node.options["web/default"] = {port};
  f.refresh(Cmd::InitWorkloadsMenu);
  f.enable("web", "default");
  f.refresh(Cmd::RefreshWorkloadMenu);
  WorkloadItem* web = f.shell->FindWorkloadItem("web");
  MenuItem* line = web->OptionItem("port");
  ASSERT_NE(line, nullptr);

  // One queued error rejects the first add; the second add finds no error queued and succeeds.
  f.node.addResults = {backend::NewBadRequest(
      backend::NewBadConfiguration("Bad configuration: /port must be at least 1024"))};
  // The answers are used in order: "80" is rejected, the next Ok closes the error message, and the
  // reopened entry gets " 2048 " with spaces that must be trimmed.
  f.dialogs.Script(
      {ScriptedDialogs::Ok("80"), ScriptedDialogs::Ok(), ScriptedDialogs::Ok(" 2048 ")});
  ASSERT_TRUE(Eventually([&] {
    f.backend.Click(line->Id());
    return !f.dialogs.AskedSoFar().empty();
  }));
  ASSERT_TRUE(f.dialogs.WaitForAsked(3, std::chrono::seconds(10)));
  // The third dialog having been asked does not mean its answer has been applied, so the test also
  // waits for the new title before reading the adds.
  ASSERT_TRUE(Eventually([&] { return f.item(line).title == "Port: 2048"; }));
  auto asked = f.dialogs.AskedSoFar();
  EXPECT_EQ(asked[0].kind, "entry");
  EXPECT_EQ(asked[0].text, "Enter Port:");
  EXPECT_EQ(asked[0].options.initialText, "8080");  // starts from the default
  EXPECT_EQ(asked[0].options.title, "Vexa Node: Demo Web");
  EXPECT_EQ(asked[0].options.extraButton, "Clear");
  // The user sees the reason without the "Bad configuration: " prefix, and with the option's title
  // in place of "/port".
  EXPECT_EQ(asked[1].text, "Port must be at least 1024");
  EXPECT_EQ(asked[2].options.initialText, "80");  // the rejected value
  std::lock_guard lk(f.node.mu);
  ASSERT_EQ(f.node.adds.size(), 2u);
  EXPECT_EQ(f.node.adds[1].metadata, (std::map<std::string, std::string>{{"port", "2048"}}));
}

TEST(WorkloadOptionDialog, ListWithCurrentValueEntryAndClear) {
  ScriptedDialogs d;
  logging::Logger log;
  // One answer per call below. The result has two layers: an empty outer value means cancelled, an
  // empty inner value means cleared, and otherwise the inner value is the text chosen.
  d.Script({ScriptedDialogs::Ok("b"), ScriptedDialogs::Extra(), ScriptedDialogs::Cancel()});
  auto chosen = OpenWorkloadOptionDialog(d, log, "W", "Level", "a", {"a", "b"});
  ASSERT_TRUE(chosen);
  EXPECT_EQ(*chosen, std::optional<std::string>("b"));
  // Without choices the dialog becomes a free text entry instead of a list.
  auto cleared = OpenWorkloadOptionDialog(d, log, "W", "Level", "a", {});
  ASSERT_TRUE(cleared);
  EXPECT_FALSE(cleared->has_value());
  EXPECT_FALSE(OpenWorkloadOptionDialog(d, log, "W", "Level", "a", {}));
  auto asked = d.AskedSoFar();
  EXPECT_EQ(asked[0].kind, "list");
  EXPECT_EQ(asked[0].items, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(asked[0].options.selected, std::vector<std::string>{"a"});
  EXPECT_EQ(asked[1].kind, "entry");
  EXPECT_EQ(asked[1].text, "Enter Level:");
}

TEST(WorkloadStatusLine, ExtendedLinesGrowAndShrink) {
  FakeTrayBackend backend;
  Tray tray(backend);
  MenuItem* parent = tray.AddMenuItem("Workload Status", "");
  WorkloadStatus s(*parent, "Demo: 1.0: Running");
  // SetStatus returns whether anything changed. With extra lines the plain item gives way to the
  // one with a sub-menu; the two are not shown together.
  EXPECT_TRUE(s.SetStatus({"a", "b"}));
  EXPECT_FALSE(backend.GetItem(s.PlainMenu()->Id())->visible);
  EXPECT_TRUE(backend.GetItem(s.ExtMenu()->Id())->visible);
  EXPECT_TRUE(s.SetStatus({"c"}));
  auto subs = s.StatusMenus();
  // Going from two lines to one keeps both sub-items: the first is retitled "c" and the spare is
  // hidden, so the count stays at 2.
  ASSERT_EQ(subs.size(), 2u);
  EXPECT_EQ(backend.GetItem(subs[0]->Id())->title, "c");
  EXPECT_FALSE(backend.GetItem(subs[1]->Id())->visible);
  // The same lines again report no change, and an empty list brings the plain item back.
  EXPECT_FALSE(s.SetStatus({"c"}));
  EXPECT_TRUE(s.SetStatus({}));
  EXPECT_TRUE(backend.GetItem(s.PlainMenu()->Id())->visible);
  EXPECT_FALSE(backend.GetItem(s.ExtMenu()->Id())->visible);
}

}  // namespace
}  // namespace shell
