#pragma once
// Watches the configuration file and reports changes of the API key, the node id and the last
// start options to its owner through a queue of up to ten events.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "core/channel.hpp"
#include "core/duration.hpp"
#include "core/error.hpp"
#include "log/logger.hpp"
#include "node/records.hpp"
#include "platform/file_watcher.hpp"

namespace node {

using ConfigChange = int;
inline constexpr ConfigChange ConfigChangeApiKey = 1;
inline constexpr ConfigChange ConfigChangeNodeId = 2;
inline constexpr ConfigChange ConfigChangeLastStartOptions = 4;

inline constexpr std::size_t ConfigMonitorEventChanDepth = 10;
inline constexpr core::Duration ConfigMonitorRetryDelay{std::chrono::seconds(10)};

struct ConfigMonitorEvent {
  ConfigChange Change = 0;
  NodeConfig Config;
  bool Has(ConfigChange flag) const { return (Change & flag) == flag; }
};

// Where the configuration file is and how it is read.
struct ConfigSource {
  std::function<core::Result<std::string>()> ConfigFilePath;
  std::function<core::Result<NodeConfig>()> GetConfig;
};

class ConfigMonitor {
 public:
  // Fails with the watcher's error when no watcher can be made. retryDelay is the wait before
  // watching the file is tried again after a failure.
  static core::Result<std::unique_ptr<ConfigMonitor>> NewConfigMonitor(
      std::optional<NodeConfig> initial, logging::Logger log, ConfigSource source,
      core::Duration retryDelay = ConfigMonitorRetryDelay);
  ~ConfigMonitor();
  ConfigMonitor(const ConfigMonitor&) = delete;
  ConfigMonitor& operator=(const ConfigMonitor&) = delete;

  // Ends the loop and closes Events. Never waits for an owner that stopped reading, nor for a
  // loop that already ended; a second call only logs.
  core::Error Close();
  core::Channel<ConfigMonitorEvent>& Events() { return events_; }

 private:
  ConfigMonitor(std::optional<NodeConfig> initial, logging::Logger log, ConfigSource source,
                core::Duration retryDelay);
  void run();
  bool tryAddFile();
  bool tryLoadConfig();
  void addFile();
  void loadConfig();
  void handleEvent(const platform::WatchEvent& ev);

  core::Channel<ConfigMonitorEvent> events_{ConfigMonitorEventChanDepth};
  std::unique_ptr<platform::FileWatcher> watcher_;
  const ConfigSource source_;
  const core::Duration retryDelay_;
  logging::Logger log_;
  std::optional<NodeConfig> cfg_;  // owned by the loop

  // The loop's inbox: watcher output, the two coalescing requests, the retry time, close.
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<platform::WatchEvent> watchEvents_;
  std::deque<core::Error> watchErrors_;
  bool watcherEnded_ = false;
  bool addPending_ = false;
  bool loadPending_ = false;
  std::optional<std::chrono::steady_clock::time_point> retryAt_;
  bool closeRequested_ = false;
  bool closed_ = false;  // Close was called

  std::thread loop_;
};

}  // namespace node
