#pragma once
// The desktop shell: the fixed tray menu and its click dispatcher, the tickers, the refresh work
// the command processor runs, the dialogs, the workload entries and the self-update item. It
// never changes the node itself: it stores run states and start options in the backend and asks
// the service core to update; the controller's events come back through the ServiceListener.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.hpp"
#include "log/logger.hpp"
#include "shell/cmd_processor.hpp"
#include "shell/dialogs.hpp"
#include "shell/menu_item.hpp"
#include "shell/node_access.hpp"
#include "shell/service_listener.hpp"
#include "shell/task_group.hpp"
#include "shell/updater.hpp"
#include "shell/workload_entries.hpp"

namespace shell {

// Keys of the fixed menu items.
namespace menu {
inline constexpr std::string_view StatusRed = "STATUS_RED";
inline constexpr std::string_view StatusOrange = "STATUS_ORANGE";
inline constexpr std::string_view StatusGreen = "STATUS_GREEN";
inline constexpr std::string_view NatsRed = "NATS_RED";
inline constexpr std::string_view NatsGreen = "NATS_GREEN";
inline constexpr std::string_view WorkloadStatus = "WORKLOAD_STATUS";
inline constexpr std::string_view PortStatus = "PORT_STATUS";
inline constexpr std::string_view Run = "RUN";
inline constexpr std::string_view Stop = "STOP";
inline constexpr std::string_view Restart = "RESTART";
inline constexpr std::string_view ApiKey = "API_KEY";
inline constexpr std::string_view Rename = "RENAME";
inline constexpr std::string_view Workloads = "WORKLOADS";
inline constexpr std::string_view Channels = "CHANNELS";
inline constexpr std::string_view WorkloadOptions = "WORKLOAD_OPTIONS";
inline constexpr std::string_view Registry = "REGISTRY";
inline constexpr std::string_view ProxyEnable = "PROXY_ENABLE";
inline constexpr std::string_view ProxyPurge = "PROXY_PURGE";
inline constexpr std::string_view Dashboard = "DASHBOARD";
inline constexpr std::string_view ShowLogs = "SHOW_LOGS";
inline constexpr std::string_view Update = "UPDATE";
inline constexpr std::string_view Feedback = "FEEDBACK";
inline constexpr std::string_view About = "ABOUT";
inline constexpr std::string_view Quit = "QUIT";
}  // namespace menu

// Colours of the status line.
inline constexpr std::string_view ColorRed = "RED";
inline constexpr std::string_view ColorOrange = "ORANGE";
inline constexpr std::string_view ColorGreen = "GREEN";

class Shell final : public WorkloadActions {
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
    // Writes the login start entry; default enableProgramStartup.
    std::function<core::Error()> enableStartup{};
    std::chrono::milliseconds statusTick{std::chrono::seconds(5)};
    std::chrono::milliseconds workloadTick{std::chrono::seconds(30)};
    std::chrono::milliseconds updateCheckInterval{std::chrono::hours(6)};
    std::chrono::milliseconds clusterRemoveWait{std::chrono::seconds(30)};
    std::chrono::milliseconds clusterRemovePoll{std::chrono::seconds(1)};
    Updater::Options updater{};
  };

  Shell(Tray& tray, Dialogs& dialogs, NodeAccess& node, Options options);
  ~Shell() override;
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  ServiceListener& Listener() { return *listener_; }
  CmdProcessor& Processor() { return *refresher_; }
  Updater& GetUpdater() { return updater_; }

  // The tray's ready handler: login entry, menu, update check, first refreshes, tickers and the
  // click dispatcher.
  void OnReady();
  // Builds the fixed menu and starts the refresher's loop.
  void InitializeMenu();
  // The application's quit sequence (once): refresher closed, application stopped, tray loop
  // ended. Blocks; callers run it on a thread of their own.
  void QuitApplication();
  // Stops the shell's own threads (tickers, dispatcher, listeners, refresher) and waits for
  // them; the tray loop is left alone. Used by tests and at the end of the process.
  void Shutdown();
  // Sets Options::stopApplication; before OnReady only.
  void SetStopApplication(std::function<void()> fn) { o_.stopApplication = std::move(fn); }

  // Fixed items by key, and the tables the refreshes keep.
  MenuItem* Item(std::string_view key) const;
  WorkloadItem* FindWorkloadItem(const std::string& name) const;
  WorkloadStatus* FindWorkloadStatus(const std::string& name) const;  // "empty": placeholder
  PortStatus* FindPortStatus(const std::string& key) const;           // "empty": placeholder
  MenuItem* FindRegistryLine(const std::string& name) const;
  const WorkloadMenus& Menus() const { return *workloadMenus_; }

  // The operations of the menu (public for tests).
  void setDesiredState(const std::string& state);
  void setStartOptions(const config::StartOptions& options);
  core::Result<bool> hasApiKey();
  void setNodeStatus(std::string_view color, const std::string& title);
  void HandleClick(ItemId id);  // one turn of the click dispatcher
  void checkUpdate();           // one update check
  void runUpdate();             // the update flow

  // Dialogs.
  void openGetApiKeyDialog();
  void openApiKeyDialog();
  void openErrorInfoDialog(const std::string& text);
  void openAboutDialog();
  void openRestartDialog();
  void openStopDialog();
  void openRenameDialog();
  void openPurgeProxyCacheDialog();

  // Refresh work, on the processor's thread.
  void RunCommand(Cmd cmd, bool checkApiArg);
  void refreshStatus();
  void refreshNatsStatus();
  void refreshDesiredStateMenu();
  void refreshPodStatus();
  void refreshPortStatus();
  void refreshRegistryMenu();
  void refreshWorkloadMenu();
  void initWorkloadsMenu();
  void checkApiKey(bool firstTimeExperience);
  core::Result<std::vector<EnabledWorkload>> getEnabledWorkloads();
  core::Result<std::vector<WorkloadOption>> getWorkloadOptions(const std::string& name,
                                                               const std::string& channel);

  // WorkloadActions.
  core::Error AddWorkload(const std::string& name,
                          const std::map<std::string, std::string>& metadata,
                          const std::string& channel) override;
  core::Error RemoveWorkload(const std::string& name) override;
  void RefreshWorkloadMenu() override { refresher_->RefreshWorkloadMenu(); }
  void ErrorInfo(const std::string& text) override { openErrorInfoDialog(text); }
  core::Result<std::optional<std::string>> OptionDialog(
      const std::string& workloadName, const std::string& optionName, const std::string& current,
      const std::vector<std::string>& choices) override;
  void Go(std::function<void()> fn) override { tasks_.Go(std::move(fn)); }

 private:
  MenuItem* add(std::string_view key, MenuItem* item);
  void openUrl(const std::string& url);
  void removeClusterBeforeInstall();
  // Sleeps up to d; false when the shell is stopping.
  bool sleepFor(std::chrono::milliseconds d);
  // Releases every thread that waits on an outside party (calls under way are cancelled) and,
  // with dialogs, on a person (open dialogs are answered as cancelled). For the application's
  // end.
  void releaseWaits(bool dialogs);

  Tray& tray_;
  Dialogs& dialogs_;
  NodeAccess& node_;
  Options o_;
  logging::Logger log_;
  std::unique_ptr<CmdProcessor> refresher_;
  std::unique_ptr<ServiceListener> listener_;
  Updater updater_;

  std::map<std::string, MenuItem*, std::less<>> menuItems_;
  std::unique_ptr<WorkloadMenus> workloadMenus_;
  mutable std::mutex tablesMu_;  // the tables below: written on the processor's thread
  std::map<std::string, std::unique_ptr<WorkloadItem>> workloadItems_;
  std::map<std::string, std::unique_ptr<WorkloadStatus>> workloadStatusMenuItems_;
  std::map<std::string, std::unique_ptr<PortStatus>> portStatusMenuItems_;
  std::map<std::string, std::string> workloadDisplayNames_;
  std::map<std::string, MenuItem*> registryProxies_;

  // Cancelled when the application ends: the update's exchanges derive from it.
  core::Context quitCtx_ = core::Context::WithCancel(core::Context::Background());
  // One update flow at a time; the running flow's progress box, while it is open.
  std::mutex updateMu_;
  bool updateRunning_ = false;
  ProgressBox* updateBox_ = nullptr;

  std::mutex stopMu_;
  std::condition_variable stopCv_;
  bool stopping_ = false;
  std::shared_ptr<ClickChannel> clicks_;
  std::once_flag quitOnce_;
  TaskGroup tasks_;
};

}  // namespace shell
