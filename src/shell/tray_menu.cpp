#include "shell/tray_menu.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "config/node_config.hpp"
#include "core/strings.hpp"
#include "platform/build_values.hpp"
#include "shell/desktop.hpp"
#include "shell/icons.hpp"
#include "shell/key_probe.hpp"
#include "shell/plain_text.hpp"
#include "shell/shell_dialogs.hpp"
#include "shell/size_format.hpp"
#include "shell/startup.hpp"

namespace shell {

namespace {

// The maker's support page.
constexpr std::string_view kSupportUrl = "https://vexa.network/support";

const char* const kPlaceholder = "empty";

// The status line for an actual state; nothing for states that leave it unchanged.
std::optional<std::pair<std::string_view, std::string>> statusFor(const std::string& actual,
                                                                  bool restartRecommended) {
  using P = std::pair<std::string_view, std::string>;
  if (actual == node::ControlStateRun)
    return P{ColorGreen,
             restartRecommended ? "Node is Running (RESTART TO APPLY CHANGES)" : "Node is Running"};
  static const std::map<std::string, P> table = {
      {"CLUSTER_STARTING", {ColorOrange, "Node is Starting Cluster..."}},
      {"OPERATOR_STARTING", {ColorOrange, "Node is Starting Operator..."}},
      {"UNKNOWN", {ColorOrange, "Waiting for Update..."}},
      {"DOCKER", {ColorRed, "Waiting for Docker to start..."}},
      {"STOP", {ColorRed, "Node is Stopped"}},
      {"STOPPING", {ColorRed, "Node is Stopping..."}},
      {"RESTART", {ColorRed, "Node is Restarting..."}},
      {"RESTARTING", {ColorRed, "Node is Restarting..."}},
      {"REMOVE", {ColorRed, "Node is Removing Cluster..."}},
      {"REMOVING", {ColorRed, "Node is Removing Cluster..."}},
      {"QUIT", {ColorRed, "Exiting...."}},
      {"QUITTING", {ColorRed, "Node is Shutting Down..."}},
  };
  auto it = table.find(actual);
  if (it == table.end()) return std::nullopt;
  return it->second;
}

}  // namespace

Shell::Shell(Tray& tray, Dialogs& dialogs, NodeAccess& node, Options options)
    : tray_(tray),
      dialogs_(dialogs),
      node_(node),
      o_(std::move(options)),
      log_(o_.log),
      refresher_(std::make_unique<CmdProcessor>(
          o_.log, [this](Cmd cmd, bool arg) { RunCommand(cmd, arg); })),
      listener_(std::make_unique<ServiceListener>(*refresher_, dialogs, o_.log)),
      updater_([&] {
        Updater::Options u = o_.updater;
        if (u.apiUrl.empty()) u.apiUrl = DefaultUpdatesUrl();
        if (u.binUrl.empty()) u.binUrl = u.apiUrl;
        if (!o_.version.empty()) u.currentVersion = o_.version;
        return u;
      }()) {
  if (o_.version.empty()) o_.version = std::string(platform::Version());
  if (o_.dashboardUrl.empty())
    o_.dashboardUrl =
        config::getEnvValueOrDefault("VEXA_NODE_DASHBOARD_URL", platform::DefaultDashboardUrl());
  if (o_.supportUrl.empty()) o_.supportUrl = std::string(kSupportUrl);
  if (!o_.open) o_.open = [](const std::string& t) { return OpenTarget(t); };
  if (!o_.enableStartup) o_.enableStartup = [] { return enableProgramStartup(); };
}

Shell::~Shell() { Shutdown(); }

void Shell::releaseWaits(bool dialogs) {
  quitCtx_.Cancel();
  node_.Close();
  if (dialogs) dialogs_.CloseAll();
}

void Shell::Shutdown() {
  {
    std::lock_guard lk(stopMu_);
    stopping_ = true;
  }
  stopCv_.notify_all();
  // Dialogs stay: the application's quit has dismissed them already, and a test may go on
  // with the same dialogs under another shell.
  releaseWaits(false);
  refresher_->Close();
  if (clicks_) clicks_->close();
  {
    std::lock_guard lk(tablesMu_);
    for (auto& [_, item] : workloadItems_) item->StopListening();
  }
  listener_->JoinDialogs();
  tasks_.Join();
}

bool Shell::sleepFor(std::chrono::milliseconds d) {
  std::unique_lock lk(stopMu_);
  return !stopCv_.wait_for(lk, d, [&] { return stopping_; });
}

MenuItem* Shell::add(std::string_view key, MenuItem* item) {
  menuItems_.emplace(std::string(key), item);
  return item;
}

MenuItem* Shell::Item(std::string_view key) const {
  auto it = menuItems_.find(key);
  return it == menuItems_.end() ? nullptr : it->second;
}

WorkloadItem* Shell::FindWorkloadItem(const std::string& name) const {
  std::lock_guard lk(tablesMu_);
  auto it = workloadItems_.find(name);
  return it == workloadItems_.end() ? nullptr : it->second.get();
}

WorkloadStatus* Shell::FindWorkloadStatus(const std::string& name) const {
  std::lock_guard lk(tablesMu_);
  auto it = workloadStatusMenuItems_.find(name);
  return it == workloadStatusMenuItems_.end() ? nullptr : it->second.get();
}

PortStatus* Shell::FindPortStatus(const std::string& key) const {
  std::lock_guard lk(tablesMu_);
  auto it = portStatusMenuItems_.find(key);
  return it == portStatusMenuItems_.end() ? nullptr : it->second.get();
}

MenuItem* Shell::FindRegistryLine(const std::string& name) const {
  std::lock_guard lk(tablesMu_);
  auto it = registryProxies_.find(name);
  return it == registryProxies_.end() ? nullptr : it->second;
}

// ---- the menu ----

void Shell::InitializeMenu() {
  tray_.SetIcon(vexaIconBinary());
  tray_.SetTooltip("Vexa Node");

  auto statusLine = [&](std::string_view key, const std::string& title, ImageBytes icon,
                        bool visible) {
    MenuItem* m = add(key, tray_.AddMenuItem(title, ""));
    m->SetIcon(icon);
    m->Disable();
    if (!visible) m->Hide();
  };
  statusLine(menu::StatusRed, "", redIconBinary(), false);
  statusLine(menu::StatusOrange, "Node is Starting...", orangeIconBinary(), true);
  statusLine(menu::StatusGreen, "", greenIconBinary(), false);
  statusLine(menu::NatsRed, "Service Disconnected", redIconBinary(), false);
  statusLine(menu::NatsGreen, "Service Connected", greenIconBinary(), false);

  MenuItem* wlStatus = add(menu::WorkloadStatus, tray_.AddMenuItem("Workload Status", ""));
  {
    auto placeholder = std::make_unique<WorkloadStatus>(*wlStatus, "No status available");
    placeholder->Hide();
    std::lock_guard lk(tablesMu_);
    workloadStatusMenuItems_[kPlaceholder] = std::move(placeholder);
  }
  wlStatus->Disable();
  MenuItem* portStatus = add(menu::PortStatus, tray_.AddMenuItem("Port Status", ""));
  {
    auto placeholder = std::make_unique<PortStatus>(*portStatus, "No status available");
    placeholder->Hide();
    std::lock_guard lk(tablesMu_);
    portStatusMenuItems_[kPlaceholder] = std::move(placeholder);
  }
  portStatus->Disable();
  tray_.AddSeparator();

  for (auto [key, title] : {std::pair{menu::Run, "Run"}, std::pair{menu::Stop, "Stop"},
                            std::pair{menu::Restart, "Restart"}}) {
    add(key, tray_.AddMenuItemCheckbox(title, "", false))->Disable();
  }
  tray_.AddSeparator();

  add(menu::ApiKey, tray_.AddMenuItem("Set API key", ""));
  add(menu::Rename, tray_.AddMenuItem("Rename Node", ""));
  MenuItem* workloads = add(menu::Workloads, tray_.AddMenuItem("Select Workloads", ""));
  workloads->Disable();
  MenuItem* channels = add(menu::Channels, tray_.AddMenuItem("Select Release Channels", ""));
  channels->Hide();
  MenuItem* options = add(menu::WorkloadOptions, tray_.AddMenuItem("Set Workload Options", ""));
  options->Hide();
  workloadMenus_ = std::make_unique<WorkloadMenus>(*workloads, *channels, *options);
  MenuItem* registry = add(menu::Registry, tray_.AddMenuItem("Registry", ""));
  add(menu::ProxyEnable, registry->AddSubMenuItemCheckbox("Enable Proxy", "", false))->Disable();
  add(menu::ProxyPurge, registry->AddSubMenuItem("Purge Proxy Storage", ""));
  tray_.AddSeparator();

  add(menu::Dashboard, tray_.AddMenuItem("Open Dashboard", ""));
  add(menu::ShowLogs, tray_.AddMenuItem("Show Logs", ""));
  tray_.AddSeparator();

  add(menu::Update, tray_.AddMenuItem("", ""))->Hide();
  add(menu::Feedback, tray_.AddMenuItem("Send Feedback", ""));
  add(menu::About, tray_.AddMenuItem("About", ""));
  add(menu::Quit, tray_.AddMenuItem("Quit", ""));

  tasks_.Go([this] { refresher_->Run(); });
}

void Shell::OnReady() {
  log_.Info("Vexa Node Desktop started");
  if (auto err = o_.enableStartup()) log_.Error(err, "error enable program startup");
  InitializeMenu();
  tasks_.Go([this] {
    do {
      checkUpdate();
    } while (sleepFor(o_.updateCheckInterval));
  });
  refresher_->RefreshNatsStatus();
  refresher_->RefreshWorkloadMenu();
  refresher_->RefreshRegistryMenu();
  refresher_->CheckApiKey(false);
  tasks_.Go([this] {
    do {
      refresher_->RefreshStatus();
      refresher_->RefreshPodStatus();
    } while (sleepFor(o_.statusTick));
  });
  tasks_.Go([this] {
    do {
      refresher_->RefreshEnabledWorkloads();
    } while (sleepFor(o_.workloadTick));
  });
  std::vector<MenuItem*> clickable;
  for (auto key : {menu::ApiKey, menu::Rename, menu::Run, menu::Stop, menu::Restart,
                   menu::Dashboard, menu::ShowLogs, menu::Feedback, menu::About, menu::Update,
                   menu::ProxyEnable, menu::ProxyPurge, menu::Quit}) {
    clickable.push_back(Item(key));
  }
  {
    std::lock_guard lk(stopMu_);
    if (stopping_) return;
    clicks_ = tray_.ListenClicks(clickable);
  }
  tasks_.Go([this, clicks = clicks_] {
    while (auto ev = clicks->recv()) {
      HandleClick(ev->item);
      if (ev->item == Item(menu::Quit)->Id()) return;
    }
  });
}

void Shell::HandleClick(ItemId id) {
  auto is = [&](std::string_view key) { return Item(key)->Id() == id; };
  if (is(menu::Quit)) {
    tasks_.Go([this] { QuitApplication(); });
    return;
  }
  if (is(menu::ApiKey)) {
    Go([this] { openApiKeyDialog(); });
  } else if (is(menu::Rename)) {
    Go([this] { openRenameDialog(); });
  } else if (is(menu::Run)) {
    setDesiredState(node::ControlStateRun);
  } else if (is(menu::Stop)) {
    const auto desired = listener_->GetDesiredState();
    if (desired != node::ControlStateUnknown && desired != node::ControlStateStop)
      Go([this] { openStopDialog(); });
  } else if (is(menu::Restart)) {
    Go([this] { openRestartDialog(); });
  } else if (is(menu::Dashboard)) {
    Go([this] { openUrl(o_.dashboardUrl); });
  } else if (is(menu::ShowLogs)) {
    Go([this] {
      if (auto err = o_.open(o_.logFilePath)) log_.Error(err, "error opening log file");
    });
  } else if (is(menu::Feedback)) {
    Go([this] { openUrl(o_.supportUrl); });
  } else if (is(menu::About)) {
    Go([this] { openAboutDialog(); });
  } else if (is(menu::Update)) {
    Go([this] { runUpdate(); });
  } else if (is(menu::ProxyEnable)) {
    auto options = listener_->GetStartOptions();
    if (!options) {
      log_.Error(core::Error::New("start options not available"),
                 "MenuProxyEnable: start options not available");
      return;
    }
    options->DisableProxies = !options->DisableProxies;
    setStartOptions(*options);
  } else if (is(menu::ProxyPurge)) {
    Go([this] { openPurgeProxyCacheDialog(); });
  } else {
    return;
  }
  refresher_->RefreshAll();
}

void Shell::QuitApplication() {
  std::call_once(quitOnce_, [this] {
    // The refresh thread may sit in a dialog or a call; neither may hold the quit up.
    releaseWaits(true);
    refresher_->Close();
    if (o_.stopApplication) o_.stopApplication();
    tray_.Quit();
  });
}

void Shell::openUrl(const std::string& url) {
  // The outcome of opening a page is not the user's concern beyond the browser itself.
  (void)o_.open(url);
}

void Shell::setDesiredState(const std::string& state) {
  auto cfg = node_.GetConfig();
  if (!cfg) {
    log_.Error(cfg.error(), "failed to setDesiredState, cannot retrieve config", "desiredState",
               state);
    return;
  }
  if (auto err = node_.SetRunState(*cfg, state)) {
    log_.Error(err, "failed to setDesiredState", "desiredState", state);
    return;
  }
  node_.Update();
}

void Shell::setStartOptions(const config::StartOptions& options) {
  config::PersistedStartOptions persisted;
  persisted.DisableProxies = options.DisableProxies;
  if (auto err = node_.SetPersistedStartOptions(persisted)) {
    log_.Error(err, "error setting start options");
    return;
  }
  node_.Update();
}

core::Result<bool> Shell::hasApiKey() {
  auto cfg = node_.GetConfig();
  if (!cfg) {
    log_.Error(cfg.error(), "error getting config");
    return core::Fail(cfg.error());
  }
  return !cfg->ApiKey.empty();
}

// ---- refresh work ----

void Shell::RunCommand(Cmd cmd, bool checkApiArg) {
  switch (cmd) {
    case Cmd::RefreshAll:
      refreshStatus();
      refreshWorkloadMenu();
      refreshPodStatus();
      refreshPortStatus();
      refreshRegistryMenu();
      break;
    case Cmd::RefreshDesiredStateMenu:
      refreshDesiredStateMenu();
      break;
    case Cmd::RefreshWorkloadMenu:
      refreshWorkloadMenu();
      break;
    case Cmd::RefreshNatsStatus:
      refreshNatsStatus();
      break;
    case Cmd::RefreshRegistryMenu:
      refreshRegistryMenu();
      break;
    case Cmd::RefreshStatus:
      refreshStatus();
      break;
    case Cmd::RefreshPodStatus:
      refreshPodStatus();
      refreshPortStatus();
      break;
    case Cmd::RefreshStartOptions:
      refreshRegistryMenu();
      refreshStatus();
      break;
    case Cmd::InitWorkloadsMenu:
      initWorkloadsMenu();
      break;
    case Cmd::RefreshEnabledWorkloads:
      initWorkloadsMenu();
      refreshWorkloadMenu();
      refreshRegistryMenu();
      break;
    case Cmd::CheckApiKey:
      checkApiKey(checkApiArg);
      break;
  }
}

void Shell::setNodeStatus(std::string_view color, const std::string& title) {
  std::string_view shown;
  std::vector<std::string_view> hidden;
  if (color == ColorGreen) {
    shown = menu::StatusGreen;
    hidden = {menu::StatusRed, menu::StatusOrange};
  } else if (color == ColorOrange) {
    shown = menu::StatusOrange;
    hidden = {menu::StatusRed, menu::StatusGreen};
  } else if (color == ColorRed) {
    shown = menu::StatusRed;
    hidden = {menu::StatusOrange, menu::StatusGreen};
  } else {
    log_.Error(core::Error::New("no such color"), "error set node status: no such color", "color",
               color);
    return;
  }
  for (auto key : hidden) Item(key)->Hide();
  MenuItem* line = Item(shown);
  line->Show();
  line->SetTitle(title);
}

void Shell::refreshStatus() {
  refreshDesiredStateMenu();
  auto key = hasApiKey();
  if (!key || !*key) {
    setNodeStatus(ColorRed, "API key not present");
    return;
  }
  const auto desired = listener_->GetDesiredState();
  const auto actual = listener_->GetActualState();
  if (desired == node::ControlStateRun && actual == node::ControlStateRun) {
    auto hb = node_.GetHeartbeatStatus();
    if (!hb) {
      if (!core::is(hb.error(), ErrClusterConfigMissing))
        log_.Error(hb.error(), "heartbeat status retrieval error");
    } else if (!hb->Connection.empty() && hb->Connection != "Success") {
      setNodeStatus(ColorOrange, "Lost connection with Vexa server");
      log_.Info("heartbeat status", "status", hb->Connection, "message", hb->Message);
      return;
    }
    if (listener_->GetMonitoringError()) {
      setNodeStatus(ColorRed, "Error getting workload status");
      return;
    }
  }
  if (auto s = statusFor(actual, listener_->IsRestartRecommended())) {
    // A long start says what it is doing ("Node is Starting Cluster... (pulling node image 43%)").
    const std::string progress =
        actual == node::ControlStateClusterStarting ? listener_->GetProgressText() : std::string();
    setNodeStatus(s->first,
                  progress.empty() ? s->second : fmt::format("{} ({})", s->second, progress));
  }
}

void Shell::refreshNatsStatus() {
  if (listener_->IsNatsConnected()) {
    Item(menu::NatsRed)->Hide();
    Item(menu::NatsGreen)->Show();
  } else {
    Item(menu::NatsGreen)->Hide();
    Item(menu::NatsRed)->Show();
  }
}

void Shell::refreshDesiredStateMenu() {
  MenuItem* run = Item(menu::Run);
  MenuItem* stop = Item(menu::Stop);
  MenuItem* restart = Item(menu::Restart);
  auto key = hasApiKey();
  if (!key || !*key) {
    for (MenuItem* m : {run, stop, restart}) m->Uncheck();
    for (MenuItem* m : {run, stop, restart}) m->Disable();
    return;
  }
  for (MenuItem* m : {run, stop, restart}) m->Enable();
  const auto desired = listener_->GetDesiredState();
  auto set = [](MenuItem* m, bool checked) { checked ? m->Check() : m->Uncheck(); };
  if (desired == node::ControlStateRun) {
    set(run, true), set(stop, false), set(restart, false);
  } else if (desired == node::ControlStateStop || desired == node::ControlStateRemove) {
    set(run, false), set(stop, true), set(restart, false);
  } else if (desired == node::ControlStateRestart) {
    set(run, false), set(stop, false), set(restart, true);
    run->Disable();
  } else if (desired == node::ControlStateQuit) {
    for (MenuItem* m : {run, stop, restart}) {
      m->Uncheck();
      m->Disable();
    }
  } else {
    set(run, false), set(stop, false), set(restart, false);
  }
}

void Shell::refreshPodStatus() {
  MenuItem* parent = Item(menu::WorkloadStatus);
  if (listener_->GetActualState() != node::ControlStateRun ||
      listener_->GetDesiredState() != node::ControlStateRun) {
    parent->Disable();
    return;
  }
  parent->Enable();
  kube::PodStatusMap pods;
  if (auto r = node_.PodDeployStatus(false); r && *r) pods = **r;
  std::map<std::string, std::string> names;
  {
    std::lock_guard lk(tablesMu_);
    names = workloadDisplayNames_;
  }
  bool shown = false;
  for (const auto& [name, display] : names) {
    WorkloadStatus* line = FindWorkloadStatus(name);
    if (!line) continue;
    WorkloadItem* item = FindWorkloadItem(name);
    const bool enabled = item && item->IsEnabled();
    auto it = pods.find(name);
    if (it == pods.end() || it->second.Version.empty()) {
      line->Hide();
      continue;
    }
    const auto& pod = it->second;
    if (!pod.Status.empty()) {
      if (enabled) {
        line->SetTitle(fmt::format("{} {}: {}", display, pod.Version, pod.Status));
        line->SetStatus(pod.ExtendedStatus);
      } else {
        line->SetTitle(fmt::format("{} {}: Stopping...", display, pod.Version));
        line->SetStatus({});
      }
      line->Show();
      shown = true;
    } else if (enabled) {
      line->SetTitle(fmt::format("{}: Starting...", display));
      line->SetStatus({});
      line->Show();
      shown = true;
    } else {
      line->Hide();
      line->SetStatus({});
    }
  }
  WorkloadStatus* placeholder = FindWorkloadStatus(kPlaceholder);
  if (shown) {
    placeholder->Hide();
  } else {
    placeholder->Show();
  }
}

void Shell::refreshPortStatus() {
  MenuItem* parent = Item(menu::PortStatus);
  if (listener_->GetActualState() != node::ControlStateRun ||
      listener_->GetDesiredState() != node::ControlStateRun) {
    parent->Disable();
    return;
  }
  parent->Enable();
  kube::PodStatusMap pods;
  if (auto r = node_.PodDeployStatus(true); !r) {
    log_.Error(r.error(), "refresh port status, get pod deploy status");
  } else if (*r) {
    pods = **r;
  }
  std::set<PortStatus*> used;
  bool handled = false;
  for (const auto& [_, pod] : pods) {
    if (!pod.PortStatus) continue;
    for (const auto& p : pod.PortStatus->Ports) {
      const std::string key = fmt::format("{}/{}", p.Port, p.Protocol);
      PortStatus* line = nullptr;
      {
        std::lock_guard lk(tablesMu_);
        auto& slot = portStatusMenuItems_[key];
        if (!slot) slot = std::make_unique<PortStatus>(*parent, key);
        line = slot.get();
      }
      used.insert(line);
      handled = true;
      if (p.Error) {
        line->SetTitle(fmt::format("{}: {}: {}", key, p.Status, *p.Error));
      } else {
        line->SetTitle(fmt::format("{}: {}", key, p.Status));
      }
    }
  }
  std::vector<PortStatus*> all;
  {
    std::lock_guard lk(tablesMu_);
    for (auto& [_, line] : portStatusMenuItems_) all.push_back(line.get());
  }
  for (PortStatus* line : all) {
    if (used.contains(line)) {
      line->Show();
    } else {
      line->Hide();
    }
  }
  if (!handled) FindPortStatus(kPlaceholder)->Show();
}

void Shell::refreshRegistryMenu() {
  MenuItem* enable = Item(menu::ProxyEnable);
  if (auto options = listener_->GetStartOptions()) {
    enable->Enable();
    if (!options->DisableProxies) {
      enable->Check();
    } else {
      enable->Uncheck();
    }
  } else {
    enable->Disable();
  }
  std::vector<RegistryCacheInfo> caches;
  if (auto r = node_.GetRegistryProxyInfo(); !r) {
    log_.Error(r.error(), "error retrieving image proxy info");
  } else {
    caches = std::move(*r);
  }
  std::set<std::string> visited;
  for (const auto& c : caches) {
    visited.insert(c.name);
    const std::string title = fmt::format("{} disk usage: {}", c.name, FormatSize(c.size));
    MenuItem* line = FindRegistryLine(c.name);
    if (line) {
      line->SetTitle(title);
      line->Show();
    } else {
      line = Item(menu::Registry)->AddSubMenuItem(title, "");
      line->Disable();
      std::lock_guard lk(tablesMu_);
      registryProxies_[c.name] = line;
    }
  }
  std::vector<std::pair<std::string, MenuItem*>> lines;
  {
    std::lock_guard lk(tablesMu_);
    lines.assign(registryProxies_.begin(), registryProxies_.end());
  }
  for (auto& [name, line] : lines)
    if (!visited.contains(name)) line->Hide();
}

core::Result<std::vector<EnabledWorkload>> Shell::getEnabledWorkloads() {
  auto cfg = node_.GetConfig();
  if (!cfg) {
    log_.Error(cfg.error(), "error getting config");
    return core::Fail(cfg.error());
  }
  auto cc = node_.GetClientConfig(*cfg);
  if (!cc) {
    log_.Error(cc.error(), "error getting client config");
    log_.Info("using no workloads");
    return std::vector<EnabledWorkload>{};
  }
  std::vector<EnabledWorkload> out;
  for (const auto& r : cc->enabledResources)
    out.push_back({r.name, r.channel, r.version, r.metadata});
  return out;
}

core::Result<std::vector<WorkloadOption>> Shell::getWorkloadOptions(const std::string& name,
                                                                    const std::string& channel) {
  auto cfg = node_.GetConfig();
  if (!cfg) {
    log_.Error(cfg.error(), "error getting config");
    return core::Fail(cfg.error());
  }
  auto desc = node_.GetWorkloadDescription(*cfg, name, channel);
  if (!desc) {
    log_.Error(desc.error(), "error getting workload", "workloadName", name, "channel", channel);
    return core::Fail(desc.error());
  }
  std::vector<WorkloadOption> out;
  for (const auto& o : desc->configOptions) {
    WorkloadOption w;
    w.Name = o.name;
    w.Title = o.title;
    w.Description = o.description;
    w.Type = o.type;
    w.Default = o.defaultValue;
    w.Enum = enumFromOption(o);
    out.push_back(std::move(w));
  }
  return out;
}

void Shell::refreshWorkloadMenu() {
  auto key = hasApiKey();
  if (key && *key) {
    workloadMenus_->Workloads().Enable();
  } else {
    workloadMenus_->Workloads().Disable();
  }
  auto enabled = getEnabledWorkloads();
  if (!enabled) {
    log_.Error(enabled.error(), "error getting enabled workloads");
  } else {
    std::set<std::string> previously;
    std::vector<WorkloadItem*> items;
    {
      std::lock_guard lk(tablesMu_);
      for (auto& [name, item] : workloadItems_) {
        items.push_back(item.get());
        if (item->IsEnabled()) previously.insert(name);
      }
    }
    for (const auto& w : *enabled) {
      WorkloadItem* item = FindWorkloadItem(w.Name);
      if (!item) continue;
      previously.erase(w.Name);
      item->SetEnabled(true);
      const bool channelChanged = item->SetCurrentChannel(w.Channel);
      const bool versionChanged = item->SetCurrentVersion(w.Version);
      if (channelChanged || versionChanged) {
        auto options = getWorkloadOptions(w.Name, w.Channel);
        if (!options) {
          log_.Error(options.error(), "using nil workload options due to error");
          item->SetOptions({});
        } else {
          updateWorkloadOptionValues(*options, w.Metadata);
          item->SetOptions(*options);
        }
      } else {
        auto options = item->GetOptions();
        updateWorkloadOptionValues(options, w.Metadata);
        item->SetOptions(options);
      }
    }
    for (WorkloadItem* item : items)
      if (previously.contains(item->Name())) item->SetEnabled(false);
  }
  workloadMenus_->UpdateMainChannelMenu();
}

void Shell::initWorkloadsMenu() {
  auto cfg = node_.GetConfig();
  if (!cfg) {
    log_.Error(cfg.error(), "error getting config");
    return;
  }
  auto all = node_.GetAllWorkloads(*cfg);
  if (!all) {
    log_.Error(all.error(), "error initialize available workloads");
    return;
  }
  for (const auto& w : *all) {
    WorkloadItem* existing = nullptr;
    {
      std::lock_guard lk(tablesMu_);
      workloadDisplayNames_[w.name] = w.displayName;
      if (auto it = workloadItems_.find(w.name); it != workloadItems_.end())
        existing = it->second.get();
    }
    if (existing) {
      existing->SetChannels(w.channels);
      continue;
    }
    auto item = WorkloadItem::New(w.name, w.displayName, w.channels, log_, *workloadMenus_, *this);
    std::lock_guard lk(tablesMu_);
    workloadItems_[w.name] = std::move(item);
  }
  workloadMenus_->UpdateMainChannelMenu();
  std::map<std::string, std::string> names;
  {
    std::lock_guard lk(tablesMu_);
    names = workloadDisplayNames_;  // a sorted table: ascending names
  }
  for (const auto& [name, display] : names) {
    if (FindWorkloadStatus(name)) continue;
    auto line = std::make_unique<WorkloadStatus>(*Item(menu::WorkloadStatus),
                                                 fmt::format("{}: Unknown", display));
    line->Hide();
    std::lock_guard lk(tablesMu_);
    workloadStatusMenuItems_[name] = std::move(line);
  }
}

void Shell::checkApiKey(bool firstTimeExperience) {
  auto cfg = node_.GetConfig();
  if (!cfg) {
    log_.Error(cfg.error(), "error getting config");
    log_.Error(cfg.error(), "failed checkEmptyApiKey");
    return;
  }
  if (cfg->ApiKey.empty()) {
    log_.Info("the user has not set an api-key");
    Go([this] { openGetApiKeyDialog(); });
    return;
  }
  if (auto err = node_.ProbeApiKey(*cfg)) {
    log_.Error(err, "api key check failed");
    if (JudgeKeyProbe(err) == KeyProbeVerdict::KeyRefused) {
      auto shown = dialogs_.Information(std::string(kKeyIncorrectText), DefaultDialogOptions("OK"));
      // Dismissed because the application ends: no new entry.
      if (!shown && core::is(shown.error(), ErrDialogClosed)) return;
      Go([this] { openApiKeyDialog(); });
    } else {
      (void)dialogs_.Information(std::string(kCannotConnectText), DefaultDialogOptions("OK"));
    }
    return;
  }
  initWorkloadsMenu();
  if (firstTimeExperience) {
    Go([this] {
      (void)dialogs_.Information(
          "API key added.\nVexa Node will start automatically. You can enable each workload in "
          "the Vexa Node system tray menu.",
          DefaultDialogOptions("OK"));
    });
    setDesiredState(node::ControlStateRun);
  }
}

// ---- workload actions ----

core::Error Shell::AddWorkload(const std::string& name,
                               const std::map<std::string, std::string>& metadata,
                               const std::string& channel) {
  return node_.AddWorkload(name, metadata, channel);
}

core::Error Shell::RemoveWorkload(const std::string& name) { return node_.RemoveWorkload(name); }

core::Result<std::optional<std::string>> Shell::OptionDialog(
    const std::string& workloadName, const std::string& optionName, const std::string& current,
    const std::vector<std::string>& choices) {
  return OpenWorkloadOptionDialog(dialogs_, log_, workloadName, optionName, current, choices);
}

// ---- dialogs ----

void Shell::openGetApiKeyDialog() {
  DialogOptions opts = DefaultDialogOptions("Enter Now");
  opts.extraButton = "Get API Key";
  for (;;) {
    auto r = dialogs_.Question("Enter an API key to get started.", opts);
    if (r && *r == DialogOutcome::Ok) {
      Go([this] { openApiKeyDialog(); });
      return;
    }
    if (r && *r == DialogOutcome::Extra) {
      log_.Info("go to dashboard");
      Go([this] { openUrl(o_.dashboardUrl); });
      continue;
    }
    log_.Info("cancel entering API key");
    return;
  }
}

void Shell::openApiKeyDialog() {
  auto r = dialogs_.Entry("Enter API Key:", DefaultDialogOptions());
  if (!r || r->outcome != DialogOutcome::Ok) {
    log_.Error(r ? core::Error::New(ToString(r->outcome)) : r.error(), "error getting api-key");
    return;
  }
  const std::string key(core::TrimSpace(r->text));
  if (auto err = node_.SetApiKey(key)) {
    log_.Error(err, "error setting api-key");
    openErrorInfoDialog(fmt::format("Failed to set API key: {}", err.message()));
    Go([this] { openApiKeyDialog(); });
  }
}

void Shell::openErrorInfoDialog(const std::string& text) {
  (void)dialogs_.Information(text, DefaultDialogOptions("OK"));
}

void Shell::openAboutDialog() {
  auto cfg = node_.GetConfig();
  if (!cfg) {
    log_.Error(cfg.error(), "error getting config");
    return;
  }
  const std::string text = fmt::format("Vexa Node {}\nNode ID: {}", o_.version, cfg->NodeId);
  DialogOptions opts;
  opts.title = "About this node";
  opts.okLabel = "OK";
  opts.extraButton = "Copy Text";
  auto r = dialogs_.Information(text, opts);
  if (r && *r == DialogOutcome::Extra) {
    if (auto err = dialogs_.SetClipboardText(text)) log_.Error(err, "error copying about text");
  } else if (!r || *r != DialogOutcome::Ok) {
    log_.Error(r ? core::Error::New(ToString(*r)) : r.error(), "error displaying about dialog");
  }
}

void Shell::openRestartDialog() {
  auto r =
      dialogs_.Question("Are you sure you want to restart Vexa Node?", DefaultDialogOptions("Yes"));
  if (!r || *r != DialogOutcome::Ok) return;
  log_.Info("Restarting Vexa Node");
  setDesiredState(node::ControlStateRestart);
  refresher_->RefreshAll();
}

void Shell::openStopDialog() {
  auto r =
      dialogs_.Question("Are you sure you want to stop Vexa Node?", DefaultDialogOptions("Yes"));
  if (!r || *r != DialogOutcome::Ok) return;
  setDesiredState(node::ControlStateStop);
  refresher_->RefreshStatus();
}

void Shell::openRenameDialog() {
  auto r = dialogs_.Entry("Enter the name of your node:", DefaultDialogOptions());
  if (!r || r->outcome != DialogOutcome::Ok) {
    log_.Error(r ? core::Error::New(ToString(r->outcome)) : r.error(), "error getting node name");
    return;
  }
  if (auto err = node_.Rename(std::string(core::TrimSpace(r->text))))
    log_.Error(err, "error rename node");
}

void Shell::openPurgeProxyCacheDialog() {
  auto r = dialogs_.Question("Are you sure you want to purge the image proxy cache?",
                             DefaultDialogOptions("Yes"));
  if (!r || *r != DialogOutcome::Ok) return;
  log_.Info("Purging image cache");
  if (auto err = node_.PurgeRegistryCache()) log_.Error(err, "error purging image cache");
  refresher_->RefreshRegistryMenu();
}

// ---- self-update ----

void Shell::checkUpdate() {
  auto r = updater_.CheckRelease(quitCtx_);
  if (!r) {
    log_.Error(r.error(), "error checking update");
    return;
  }
  if (!r->first) return;
  MenuItem* item = Item(menu::Update);
  item->SetTitle(fmt::format("\u26a0 Update to {}", r->second));
  item->Show();
}

void Shell::removeClusterBeforeInstall() {
  log_.Info("attempting to remove cluster before starting install");
  setDesiredState(node::ControlStateRemove);
  node_.Update();
  const auto start = std::chrono::steady_clock::now();
  bool exists = true;
  for (;;) {
    auto r = node_.ClusterExists();
    exists = r && *r;
    if (!exists || std::chrono::steady_clock::now() - start >= o_.clusterRemoveWait) break;
    log_.Info("waiting for cluster to be removed");
    if (!sleepFor(o_.clusterRemovePoll)) break;
  }
  if (!exists) {
    log_.Info("cluster removed");
    return;
  }
  log_.Info("attempting to forcefully remove the cluster");
  if (auto err = node_.RemoveNode()) {
    log_.Error(err, "failed to remove cluster");
  } else {
    log_.Info("cluster forcefully removed");
  }
}

void Shell::runUpdate() {
  {
    std::lock_guard lk(updateMu_);
    if (updateRunning_) {
      // A second click while a flow runs shows that flow rather than starting another.
      log_.Info("update already in progress");
      if (updateBox_) updateBox_->Raise();
      return;
    }
    updateRunning_ = true;
  }
  struct FlowEnd {
    Shell& s;
    ~FlowEnd() {
      std::lock_guard lk(s.updateMu_);
      s.updateRunning_ = false;
      s.updateBox_ = nullptr;
    }
  } flowEnd{*this};

  const std::string version = updater_.Info().version;
  DialogOptions q;
  q.title = "Update Vexa Node Desktop";
  q.okLabel = "OK";
  q.noIcon = true;
  auto answer = dialogs_.Question(
      fmt::format("Click OK to download and install Vexa Node Desktop {}.\n\nDrag the application "
                  "to your Applications folder, replace your previous version, and restart it.",
                  version),
      q);
  if (!answer || *answer != DialogOutcome::Ok) return;
  // Cancel on the progress box, or the application's end, aborts the download.
  const core::Context download = core::Context::WithCancel(quitCtx_);
  DialogOptions p;
  p.title = "Downloading file...";
  p.indeterminate = true;
  p.extraButton = "Cancel";
  p.onExtra = [download] { download.Cancel(); };
  auto box = dialogs_.Progress("Downloading file...", p);
  if (!box) return;
  {
    std::lock_guard lk(updateMu_);
    updateBox_ = box->get();
  }
  auto r = updater_.DownloadAndRun(
      [this]() -> core::Error {
        removeClusterBeforeInstall();
        return {};
      },
      &log_, download);
  {
    std::lock_guard lk(updateMu_);
    updateBox_ = nullptr;
  }
  (*box)->Complete();
  if (!r && core::is(r.error(), core::ErrCanceled)) {
    log_.Info("update download cancelled");
  } else if (!r) {
    log_.Error(r.error(), "error download update");
    dialogs_.Error(r.error().message());
  } else {
    Go([this] { QuitApplication(); });
  }
  (*box)->Close();
}

}  // namespace shell
