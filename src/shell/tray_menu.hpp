#pragma once
// The desktop shell: the tray menu made of its sections (status, run control, workloads, ports,
// registry caches, node settings, update, help), the click dispatcher, the tickers and the
// refresh work the command processor runs. It never changes the node itself: it stores run
// states and start options in the backend and asks the service core to update; the
// controller's events come back through the ServiceListener.
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "log/logger.hpp"
#include "shell/cmd_processor.hpp"
#include "shell/dialogs.hpp"
#include "shell/help_section.hpp"
#include "shell/menu_item.hpp"
#include "shell/node_access.hpp"
#include "shell/notifier.hpp"
#include "shell/ports_section.hpp"
#include "shell/registry_section.hpp"
#include "shell/run_control_section.hpp"
#include "shell/service_listener.hpp"
#include "shell/settings_section.hpp"
#include "shell/shell_context.hpp"
#include "shell/status_section.hpp"
#include "shell/task_group.hpp"
#include "shell/update_section.hpp"
#include "shell/updater.hpp"
#include "shell/workloads_section.hpp"

namespace shell {

class Shell final {
 public:
  struct Options {
    logging::Logger log{};
    std::string logFilePath{};
    std::string version{};       // empty: this build's version
    std::string dashboardUrl{};  // empty: VEXA_NODE_DASHBOARD_URL or the built-in one
    std::string supportUrl{};    // empty: the built-in support page
    // Ends the application: stops the service core and waits for it (the tray loop is ended by
    // the shell afterwards). Runs on a thread of its own.
    std::function<void()> stopApplication{};
    // Opens a URL or file with the desktop's opener; default OpenTarget.
    std::function<core::Error(const std::string&)> open{};
    // Write and remove the login start entry; default enableProgramStartup and
    // disableProgramStartup.
    std::function<core::Error()> enableStartup{};
    std::function<core::Error()> disableStartup{};
    // The shell's preferences file; empty: "shell.json" beside "config.json".
    std::string settingsPath{};
    std::chrono::milliseconds statusTick{std::chrono::seconds(5)};
    std::chrono::milliseconds workloadTick{std::chrono::seconds(30)};
    std::chrono::milliseconds updateCheckInterval{std::chrono::hours(6)};
    std::chrono::milliseconds clusterRemoveWait{std::chrono::seconds(30)};
    std::chrono::milliseconds clusterRemovePoll{std::chrono::seconds(1)};
    // Notifications: the clock and the least gap between two of one kind.
    std::function<std::chrono::steady_clock::time_point()> now{};
    std::chrono::milliseconds notificationGap{std::chrono::minutes(10)};
    Updater::Options updater{};
  };

  Shell(Tray& tray, Dialogs& dialogs, NodeAccess& node, Options options);
  ~Shell();
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  ServiceListener& Listener() { return *listener_; }
  CmdProcessor& Processor() { return *refresher_; }
  Updater& GetUpdater() { return updater_; }
  Notifier& Notifications() { return notifier_; }

  // The tray's ready handler: login entry, menu, update check, first refreshes, tickers and the
  // click dispatcher.
  void OnReady();
  // Builds the fixed menu and starts the refresher's loop.
  void InitializeMenu();
  // The application's quit sequence (once): refresher closed, application stopped, tray loop
  // ended. Blocks; callers run it on a thread of its own.
  void QuitApplication();
  // Stops the shell's own threads (tickers, dispatcher, listeners, refresher) and waits for
  // them; the tray loop is left alone. Used by tests and at the end of the process.
  void Shutdown();
  // Sets Options::stopApplication; before OnReady only.
  void SetStopApplication(std::function<void()> fn) { o_.stopApplication = std::move(fn); }
  // A second launch of the program handed over to this one: says that it runs already and
  // opens the menu where the platform allows. Any thread; the tray work is posted to the GUI
  // thread and this returns at once.
  void HandOver();

  // Fixed items by key, and the lines the refreshes keep.
  MenuItem* Item(std::string_view key) const { return ctx_.Item(key); }
  WorkloadItem* FindWorkloadItem(const std::string& name) const;
  WorkloadStatus* FindWorkloadStatus(const std::string& name) const;  // "empty": placeholder
  PortStatus* FindPortStatus(const std::string& key) const;           // "empty": placeholder
  MenuItem* FindRegistryLine(const std::string& name) const;
  const WorkloadMenus& Menus() const { return workloads_.Menus(); }

  // The sections.
  StatusSection& Status() { return status_; }
  RunControlSection& RunControl() { return runControl_; }
  WorkloadsSection& Workloads() { return workloads_; }
  PortsSection& Ports() { return ports_; }
  RegistrySection& Registry() { return registry_; }
  SettingsSection& NodeSettings() { return settings_; }
  UpdateSection& Update() { return update_; }
  HelpSection& Help() { return help_; }

  // One turn of the click dispatcher.
  void HandleClick(ItemId id);
  // Refresh work, on the processor's thread.
  void RunCommand(Cmd cmd, bool checkApiArg);

  // Kept for callers that name the menu's operations directly.
  void checkUpdate() { update_.Check(); }
  void runUpdate() { update_.Run(); }
  void checkApiKey(bool firstTimeExperience) { settings_.checkApiKey(firstTimeExperience); }
  void openGetApiKeyDialog() { settings_.openGetApiKeyDialog(); }
  void openApiKeyDialog() { settings_.openApiKeyDialog(); }
  void openAboutDialog() { help_.openAboutDialog(); }
  void openPurgeProxyCacheDialog() { registry_.openPurgeProxyCacheDialog(); }

 private:
  // Releases every thread that waits on an outside party (calls under way are cancelled) and,
  // with dialogs, on a person (open dialogs are answered as cancelled). For the application's
  // end.
  void releaseWaits(bool dialogs);
  void refreshStatus();

  Tray& tray_;
  Dialogs& dialogs_;
  NodeAccess& node_;
  Options o_;
  logging::Logger log_;
  std::unique_ptr<CmdProcessor> refresher_;
  std::unique_ptr<ServiceListener> listener_;
  Notifier notifier_;
  Updater updater_;
  ShellContext ctx_;

  StatusSection status_;
  RunControlSection runControl_;
  WorkloadsSection workloads_;
  PortsSection ports_;
  RegistrySection registry_;
  SettingsSection settings_;
  UpdateSection update_;
  HelpSection help_;

  std::mutex clicksMu_;
  std::shared_ptr<ClickChannel> clicks_;
  std::once_flag quitOnce_;
  // Declared last: joined first, while everything its threads use is alive.
  TaskGroup tasks_;
};

}  // namespace shell
