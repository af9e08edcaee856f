/*
 * Wires the menu's sections to one shared context and drives them with threads from a single task
 * group. OnReady builds the menu, then starts the tickers and the click dispatcher. Status and
 * workload tickers only queue commands on the refresher, whose own loop hands them to RunCommand,
 * while a click goes through HandleClick to a section and usually ends in a full refresh. Ending
 * has two stages: QuitApplication releases the waits, stops the application and ends the tray
 * loop, and Shutdown then stops and joins the shell's own threads.
 */
#include "shell/tray_menu.hpp"

#include "config/node_config.hpp"
#include "node/control_state.hpp"
#include "platform/build_values.hpp"
#include "shell/desktop.hpp"
#include "shell/startup.hpp"

namespace shell {

namespace {

// The maker's support page.
constexpr std::string_view kSupportUrl = "https://vexa.network/support";

// Runs while o_ is initialised, so the members built after it read completed options. Values the
// caller has set are kept, except updater.currentVersion.
Shell::Options withDefaults(Shell::Options o) {
  if (o.version.empty()) o.version = std::string(platform::Version());
  if (o.dashboardUrl.empty())
    o.dashboardUrl =
        config::getEnvValueOrDefault("VEXA_NODE_DASHBOARD_URL", platform::DefaultDashboardUrl());
  if (o.supportUrl.empty()) o.supportUrl = std::string(kSupportUrl);
  if (!o.open) o.open = [](const std::string& t) { return OpenTarget(t); };
  if (!o.enableStartup) o.enableStartup = [] { return enableProgramStartup(); };
  if (!o.disableStartup) o.disableStartup = [] { return disableProgramStartup(); };
  if (o.updater.apiUrl.empty()) o.updater.apiUrl = DefaultUpdatesUrl();
  // Must follow the apiUrl default: with both URLs empty, binUrl also ends up as
  // DefaultUpdatesUrl(), and with only apiUrl set it takes that value.
  if (o.updater.binUrl.empty()) o.updater.binUrl = o.updater.apiUrl;
  // Overwrites whatever the caller put there, so the updater compares against the same version
  // that the help section is given.
  o.updater.currentVersion = o.version;
  return o;
}

}  // namespace

// Members are initialised in the order the header declares them. ctx_ is handed tasks_ before that
// member is constructed, so no section constructor may start a task.
Shell::Shell(Tray& tray, Dialogs& dialogs, NodeAccess& node, Options options)
    : tray_(tray),
      dialogs_(dialogs),
      node_(node),
      o_(withDefaults(std::move(options))),
      log_(o_.log),
      refresher_(std::make_unique<CmdProcessor>(
          o_.log, [this](Cmd cmd, bool arg) { RunCommand(cmd, arg); })),
      listener_(std::make_unique<ServiceListener>(*refresher_, dialogs, o_.log)),
      notifier_(Notifier::Options{
          .show = [&tray](const std::string& title,
                          const std::string& text) { tray.ShowMessage(title, text); },
          .now = o_.now,
          .minGap = o_.notificationGap,
          .userWindow = std::chrono::minutes(10),
          .log = o_.log.WithName("notifications"),
          .diagnose =
              [this](std::function<void(const std::string&)> done) {
                // status_ is constructed after notifier_; the lambda may name it here because it
                // is only called later, once an event needs a diagnosis.
                status_.DiagnoseStartFailure(std::move(done));
              }}),
      updater_(o_.updater),
      ctx_(tray, dialogs, node, o_.log, *refresher_, *listener_, notifier_, tasks_),
      status_(ctx_),
      runControl_(ctx_),
      workloads_(ctx_),
      ports_(ctx_),
      registry_(ctx_),
      settings_(ctx_, SettingsSection::Hooks{.initWorkloads = [this] { workloads_.InitEntries(); },
                                             .openDashboard = [this] { help_.OpenDashboard(); }}),
      update_(ctx_, updater_,
              UpdateSection::Options{.clusterRemoveWait = o_.clusterRemoveWait,
                                     .clusterRemovePoll = o_.clusterRemovePoll,
                                     .quit = [this] { QuitApplication(); }}),
      help_(ctx_, HelpSection::Options{.version = o_.version,
                                       .logFilePath = o_.logFilePath,
                                       .dashboardUrl = o_.dashboardUrl,
                                       .supportUrl = o_.supportUrl,
                                       .open = o_.open,
                                       .enableStartup = o_.enableStartup,
                                       .disableStartup = o_.disableStartup,
                                       .settingsPath = o_.settingsPath}) {
  // Comes last, when all sections exist: an event passed on earlier could reach the diagnose hook
  // before status_ is constructed.
  listener_->SetNotifier(&notifier_);
}

Shell::~Shell() {
  Shutdown();
  // The notifier goes before the listener: a late event must not reach it.
  listener_->SetNotifier(nullptr);
}

void Shell::releaseWaits(bool dialogs) {
  ctx_.quitCtx.Cancel();
  node_.Close();
  if (dialogs) dialogs_.CloseAll();
}

// Stop signals go out before the joins: the tickers need their sleep ended, the refresher its
// queue closed and the dispatcher its channel closed, or Join would wait forever. A task of tasks_
// must not call this, as it would wait for itself. The destructor calls it again after an explicit
// call, so each step has to bear repetition.
void Shell::Shutdown() {
  ctx_.Stop();
  // Dialogs stay: the application's quit has dismissed them already, and a test may go on
  // with the same dialogs under another shell.
  releaseWaits(false);
  refresher_->Close();
  {
    // Pairs with the check in OnReady under the same mutex. Either OnReady has already stored the
    // channel and it is closed here, or OnReady sees the stop and never opens one.
    std::lock_guard lk(clicksMu_);
    if (clicks_) clicks_->close();
  }
  workloads_.StopListening();
  listener_->JoinDialogs();
  tasks_.Join();
}

WorkloadItem* Shell::FindWorkloadItem(const std::string& name) const {
  return workloads_.FindItem(name);
}
WorkloadStatus* Shell::FindWorkloadStatus(const std::string& name) const {
  return workloads_.FindStatus(name);
}
PortStatus* Shell::FindPortStatus(const std::string& key) const { return ports_.Find(key); }
MenuItem* Shell::FindRegistryLine(const std::string& name) const {
  return registry_.FindLine(name);
}

// ---- the menu ----

void Shell::InitializeMenu() {
  // Items are appended, so the order of these calls is the order on screen. That is why the
  // workloads section is built in two parts, its status lines above the run controls and its
  // selectors below the settings.
  status_.Build();
  workloads_.BuildStatus();
  ports_.Build();
  tray_.AddSeparator();
  runControl_.Build();
  tray_.AddSeparator();
  settings_.Build();
  workloads_.BuildSelectors();
  registry_.Build();
  tray_.AddSeparator();
  help_.BuildLinks();
  tray_.AddSeparator();
  update_.Build();
  help_.BuildAbout();
  // Registered under its key because OnReady and HandleClick look it up through Item.
  ctx_.Add(menu::Quit, tray_.AddMenuItem("Quit", ""));
  // Started after the last item is added, so that no refresh command runs against a half-built
  // menu.
  tasks_.Go([this] { refresher_->Run(); });
}

void Shell::OnReady() {
  log_.Info("Vexa Node Desktop started");
  help_.ApplyLoginChoice();
  InitializeMenu();
  // The check has a thread of its own, so a slow one delays neither the menu nor the tickers. It
  // runs at once, then again after each interval (six hours by default) until SleepFor returns
  // false.
  tasks_.Go([this] {
    do {
      update_.Check();
    } while (ctx_.SleepFor(o_.updateCheckInterval));
  });
  refresher_->RefreshNatsStatus();
  refresher_->RefreshWorkloadMenu();
  refresher_->RefreshRegistryMenu();
  refresher_->CheckApiKey(false);
  // The pause starts after the commands are queued, and the refresh work itself happens on the
  // refresher's thread.
  tasks_.Go([this] {
    do {
      refresher_->RefreshStatus();
      refresher_->RefreshPodStatus();
    } while (ctx_.SleepFor(o_.statusTick));
  });
  tasks_.Go([this] {
    do {
      refresher_->RefreshEnabledWorkloads();
    } while (ctx_.SleepFor(o_.workloadTick));
  });
  // Keep this list in step with HandleClick: a key missing here gets no clicks through this
  // channel, and one without a branch there is ignored.
  std::vector<MenuItem*> clickable;
  for (auto key :
       {menu::Troubleshoot, menu::ApiKey, menu::Rename, menu::Run, menu::Stop, menu::Restart,
        menu::Dashboard, menu::ShowLogs, menu::StartAtLogin, menu::Feedback, menu::About,
        menu::Update, menu::ProxyEnable, menu::ProxyPurge, menu::Quit}) {
    clickable.push_back(Item(key));
  }
  std::shared_ptr<ClickChannel> clicks;
  {
    std::lock_guard lk(clicksMu_);
    if (ctx_.Stopping()) return;
    clicks_ = tray_.ListenClicks(clickable);
    // The dispatcher keeps its own reference, so it can receive without holding clicksMu_.
    clicks = clicks_;
  }
  tasks_.Go([this, clicks] {
    while (auto ev = clicks->recv()) {
      HandleClick(ev->item);
      // HandleClick has just started the quit sequence on another thread; clicks after it are no
      // longer served.
      if (ev->item == Item(menu::Quit)->Id()) return;
    }
  });
}

void Shell::HandleClick(ItemId id) {
  // Dereferences the item without a check, so every key tested below must have been registered by
  // InitializeMenu.
  auto is = [&](std::string_view key) { return Item(key)->Id() == id; };
  if (is(menu::Quit)) {
    // The sequence blocks until the application has stopped, so it gets its own task instead of
    // the dispatcher's thread.
    tasks_.Go([this] { QuitApplication(); });
    return;
  }
  if (is(menu::Troubleshoot)) {
    // Its checks run again and refresh the status themselves.
    status_.OnTroubleshoot();
    return;
  }
  if (is(menu::ApiKey)) {
    settings_.OnApiKey();
  } else if (is(menu::Rename)) {
    settings_.OnRename();
  } else if (is(menu::Run)) {
    runControl_.OnRun();
  } else if (is(menu::Stop)) {
    runControl_.OnStop();
  } else if (is(menu::Restart)) {
    runControl_.OnRestart();
  } else if (is(menu::Dashboard)) {
    help_.OnDashboard();
  } else if (is(menu::ShowLogs)) {
    help_.OnShowLogs();
  } else if (is(menu::StartAtLogin)) {
    // A preference of the program, not of the node: nothing to refresh.
    help_.OnStartAtLogin();
    return;
  } else if (is(menu::Feedback)) {
    help_.OnFeedback();
  } else if (is(menu::About)) {
    help_.OnAbout();
  } else if (is(menu::Update)) {
    // Runs as a task so that further clicks are served meanwhile; the refresh below is therefore
    // queued without waiting for the update to finish.
    tasks_.Go([this] { update_.Run(); });
  } else if (is(menu::ProxyEnable)) {
    // A false result skips the refresh.
    if (!registry_.OnProxyEnable()) return;
  } else if (is(menu::ProxyPurge)) {
    registry_.OnPurge();
  } else {
    return;
  }
  refresher_->RefreshAll();
}

// A second caller blocks until the first has finished, then returns without repeating anything;
// RunShellLoop relies on this when the menu and a signal both ask to quit. stopApplication must
// not call back into this method, or it would wait for itself.
void Shell::QuitApplication() {
  std::call_once(quitOnce_, [this] {
    // The refresh thread may sit in a dialog or a call; neither may hold the quit up.
    releaseWaits(true);
    refresher_->Close();
    if (o_.stopApplication) o_.stopApplication();
    // Last, so the GUI thread can still serve work posted to it while the application stops.
    tray_.Quit();
  });
}

void Shell::HandOver() {
  log_.Info("another launch handed over to this instance");
  // Both only queue work for the GUI thread.
  notifier_.AlreadyRunning();
  tray_.PopupMenu();
}

// ---- refresh work ----

void Shell::refreshStatus() {
  runControl_.Refresh();
  status_.Refresh();
}

// Called back by the refresher for each command, so handlers run one after another and a slow one
// holds up those behind it. checkApiArg matters only to CheckApiKey.
void Shell::RunCommand(Cmd cmd, bool checkApiArg) {
  switch (cmd) {
    case Cmd::RefreshAll:
      // Despite its name, this command leaves out InitEntries, RefreshConnection and the API key
      // check, which have commands of their own.
      refreshStatus();
      workloads_.RefreshEntries();
      workloads_.RefreshStatusLines();
      ports_.Refresh();
      registry_.Refresh();
      break;
    case Cmd::RefreshDesiredStateMenu:
      runControl_.Refresh();
      break;
    case Cmd::RefreshWorkloadMenu:
      workloads_.RefreshEntries();
      break;
    case Cmd::RefreshNatsStatus:
      status_.RefreshConnection();
      break;
    case Cmd::RefreshRegistryMenu:
      registry_.Refresh();
      break;
    case Cmd::RefreshStatus:
      refreshStatus();
      break;
    case Cmd::RefreshPodStatus:
      workloads_.RefreshStatusLines();
      ports_.Refresh();
      break;
    case Cmd::RefreshStartOptions:
      registry_.Refresh();
      refreshStatus();
      break;
    case Cmd::InitWorkloadsMenu:
      workloads_.InitEntries();
      break;
    case Cmd::RefreshEnabledWorkloads:
      // Entries are set up before they are refreshed, so both happen in the same turn.
      workloads_.InitEntries();
      workloads_.RefreshEntries();
      registry_.Refresh();
      break;
    case Cmd::CheckApiKey:
      settings_.checkApiKey(checkApiArg);
      break;
  }
}

}  // namespace shell
