#pragma once
// What the sections of the tray menu share: the tray, the dialogs, the node, the listener's
// values, the refresh queue, notifications and the shell's threads, plus the few operations
// that several sections need (the fixed items by key, the desired state, the API key's
// presence, an error box, an interruptible sleep).
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "config/node_config.hpp"
#include "core/context.hpp"
#include "log/logger.hpp"
#include "shell/dialogs.hpp"
#include "shell/menu_item.hpp"
#include "shell/node_access.hpp"
#include "shell/notifier.hpp"
#include "shell/refresher.hpp"
#include "shell/service_listener.hpp"
#include "shell/task_group.hpp"

namespace shell {

// Keys of the fixed menu items.
namespace menu {
inline constexpr std::string_view StatusRed = "STATUS_RED";
inline constexpr std::string_view StatusOrange = "STATUS_ORANGE";
inline constexpr std::string_view StatusGreen = "STATUS_GREEN";
inline constexpr std::string_view NatsRed = "NATS_RED";
inline constexpr std::string_view NatsGreen = "NATS_GREEN";
inline constexpr std::string_view Troubleshoot = "TROUBLESHOOT";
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
inline constexpr std::string_view StartAtLogin = "START_AT_LOGIN";
inline constexpr std::string_view Update = "UPDATE";
inline constexpr std::string_view Feedback = "FEEDBACK";
inline constexpr std::string_view About = "ABOUT";
inline constexpr std::string_view Quit = "QUIT";
}  // namespace menu

// Key of the placeholder lines below "Workload Status" and "Port Status".
inline constexpr std::string_view kPlaceholderKey = "empty";

// One dialog of each kind at a time: a second request for a kind that is open raises the open
// one instead of stacking a copy behind it.
class DialogGate {
 public:
  explicit DialogGate(Dialogs& dialogs) : dialogs_(dialogs) {}
  // Runs fn (which shows the dialogs of this kind, tagged with the kind as their key) unless a
  // dialog of the kind is open; then raises that one and returns false.
  bool Once(const std::string& kind, const std::function<void()>& fn);

 private:
  Dialogs& dialogs_;
  std::mutex mu_;
  std::set<std::string> open_;
};

class ShellContext {
 public:
  ShellContext(Tray& tray, Dialogs& dialogs, NodeAccess& node, logging::Logger log,
               Refresher& refresher, ServiceListener& listener, Notifier& notifier,
               TaskGroup& tasks);
  ShellContext(const ShellContext&) = delete;
  ShellContext& operator=(const ShellContext&) = delete;

  Tray& tray;
  Dialogs& dialogs;
  NodeAccess& node;
  logging::Logger log;
  Refresher& refresher;
  ServiceListener& listener;
  Notifier& notifier;
  DialogGate gate;
  // Cancelled when the application ends: long exchanges derive from it.
  core::Context quitCtx = core::Context::WithCancel(core::Context::Background());

  // Runs fn on a thread of its own.
  void Go(std::function<void()> fn) { tasks_.Go(std::move(fn)); }

  // The fixed items: stored while the menu is built, only read afterwards.
  MenuItem* Add(std::string_view key, MenuItem* item);
  MenuItem* Item(std::string_view key) const;

  // Stores the desired run state in the backend and asks the service core to update.
  void SetDesiredState(const std::string& state);
  // Stores the start options the backend keeps and asks the service core to update.
  void SetStartOptions(const config::StartOptions& options);
  // Whether "config.json" holds an API key; a read failure is logged and returned.
  core::Result<bool> HasApiKey();
  // An information box with the default title and "OK".
  void ErrorInfo(const std::string& text);

  // Sleeps up to d; false when the shell is stopping.
  bool SleepFor(std::chrono::milliseconds d);
  void Stop();
  bool Stopping() const;

 private:
  TaskGroup& tasks_;
  std::map<std::string, MenuItem*, std::less<>> items_;
  mutable std::mutex stopMu_;
  std::condition_variable stopCv_;
  bool stopping_ = false;
};

}  // namespace shell
