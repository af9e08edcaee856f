#pragma once
// The service core owns the node's long-lived machinery: configuration monitor, publisher,
// controller and NATS command server. One loop waits for the stop request; two small loops
// turn configuration changes into events and new NATS settings, and update requests into
// backend pulls.
#include <fmt/format.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "core/channel.hpp"
#include "core/duration.hpp"
#include "core/error.hpp"
#include "log/logger.hpp"
#include "node/config_monitor.hpp"
#include "node/controller.hpp"
#include "node/controller_monitor.hpp"
#include "node/publisher.hpp"
#include "node/records.hpp"

namespace node {

inline constexpr core::Duration DefaultNatsConnectRetryDelay{std::chrono::seconds(10)};
inline constexpr core::Duration DefaultNatsConnectTimeout{std::chrono::seconds(10)};
inline constexpr int DefaultNatsMaxReconnects = -1;
inline constexpr core::Duration DefaultNatsPingInterval{std::chrono::seconds(120)};
inline constexpr int DefaultNatsMaxPingOut = 2;
inline constexpr core::Duration ServiceStopTimeout{std::chrono::seconds(30)};

// The printf-style log of the service core; the application supplies one over its log.
class ServiceCoreLog {
 public:
  virtual ~ServiceCoreLog() = default;
  virtual void InfoText(std::string_view text) = 0;
  virtual void ErrorText(std::string_view text) = 0;
  template <class... A>
  void Infof(fmt::format_string<A...> f, A&&... a) {
    InfoText(fmt::format(f, std::forward<A>(a)...));
  }
  template <class... A>
  void Errorf(fmt::format_string<A...> f, A&&... a) {
    ErrorText(fmt::format(f, std::forward<A>(a)...));
  }
};

// Told when the NATS connection is made or lost.
class NatsConnectionHandler {
 public:
  virtual ~NatsConnectionHandler() = default;
  virtual void OnConnect() = 0;
  virtual void OnDisconnect() = 0;
};

// The NATS command server as the core drives it. Supplied by the NATS module.
class NatsCommandServer {
 public:
  virtual ~NatsCommandServer() = default;
  // Reconnects with the new key or node id.
  virtual void SetConfig(const NatsConfig& cfg) = 0;
  // Queues a pull of the node's settings without waiting for its result.
  virtual void QueueUpdate() = 0;
  virtual core::Error Close() = 0;
};

using NatsServerFactory = std::function<core::Result<std::shared_ptr<NatsCommandServer>>(
    const NatsConfig& cfg, std::shared_ptr<Controller> controller, logging::Logger log,
    std::shared_ptr<NatsConnectionHandler> handler)>;

struct ServiceCoreOptions {
  std::shared_ptr<ControllerListener> ServiceListener;
  std::optional<std::string> BootstrapLocalPath;
  std::optional<std::string> WorkloadLocalPath;
  std::string NatsServerUrl;
  core::Duration NatsConnectRetryDelay = DefaultNatsConnectRetryDelay;
  core::Duration NatsConnectTimeout = DefaultNatsConnectTimeout;
  bool NatsRetryOnFailedConnect = true;
  int NatsMaxReconnects = DefaultNatsMaxReconnects;
  core::Duration NatsPingInterval = DefaultNatsPingInterval;
  int NatsMaxPingOut = DefaultNatsMaxPingOut;
  bool IsDevContainer = false;
  std::optional<core::Duration> StartFileCheckInterval;
};

// The defaults; the NATS server URL comes from "VEXA_NODE_NATS_URL" (outside production builds)
// or the build's built-in URL.
core::Result<std::shared_ptr<ServiceCoreOptions>> NewServiceCoreOptions();

// The pieces the core wires together that other modules supply, and its time bounds.
struct ServiceCoreDeps {
  std::function<core::Result<std::string>()> GetConfigBaseDir;
  ConfigSource Config;
  ConfigAccess ControllerConfig;
  std::shared_ptr<NodeOperations> Node;
  std::shared_ptr<NodeProbe> Probe;
  RunStateSetter SetRunState;
  NatsServerFactory NewNatsServer;
  // Fills the NATS settings that the core does not set (backend URL, version, limits).
  std::function<NatsConfig(const std::string& apiKey, const std::string& nodeId)> NewNatsConfig;

  core::Duration ReconcileRetryDelay = DefaultReconcileRetryDelay;
  core::Duration StopTimeout = ServiceStopTimeout;
  core::Duration ConfigRetryDelay = ConfigMonitorRetryDelay;
};

class ServiceCore : public std::enable_shared_from_this<ServiceCore> {
 public:
  static core::Result<std::shared_ptr<ServiceCore>> NewServiceCore(
      std::shared_ptr<ServiceCoreOptions> options, std::shared_ptr<ServiceCoreLog> log,
      ServiceCoreDeps deps);
  ~ServiceCore();

  core::Error Start(const logging::Logger& log);
  void Update(const logging::Logger& log);
  // Hands the stop request to the core's loop and waits up to the stop bound for it to end.
  // A later call does not send again; it waits within the same bound and returns.
  core::Error Stop(const logging::Logger& log);

  NatsConfig newNatsConfig(const NodeConfig& cfg) const;

  // The objects made by Start (absent before).
  std::shared_ptr<Publisher> publisher() const { return publisher_; }
  std::shared_ptr<Controller> controller() const { return controller_; }

 private:
  ServiceCore(std::shared_ptr<ServiceCoreOptions> options, std::shared_ptr<ServiceCoreLog> log,
              ServiceCoreDeps deps)
      : options_(std::move(options)), Log(std::move(log)), deps_(std::move(deps)) {}
  void run(NodeConfig initial, logging::Logger log);
  bool waitRunEnded(std::chrono::steady_clock::time_point deadline);

  std::shared_ptr<ServiceCoreOptions> options_;
  std::shared_ptr<ServiceCoreLog> Log;
  ServiceCoreDeps deps_;
  core::Channel<int> updChn_{1};
  core::Channel<int> quitChn_{0};

  std::unique_ptr<ConfigMonitor> monitor_;
  std::shared_ptr<Publisher> publisher_;
  std::shared_ptr<Controller> controller_;
  std::shared_ptr<NatsCommandServer> server_;

  std::mutex mu_;
  std::condition_variable cv_;
  bool started_ = false;
  bool stopRequested_ = false;
  bool runEnded_ = false;
  std::thread runThread_;
  std::mutex joinMu_;  // one Stop at a time joins the run thread
};

}  // namespace node
