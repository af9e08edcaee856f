#pragma once
// NatsServer: the node's end of the backend's command channel. It is the handler of its own
// NatsSubscriber, answers the backend's commands and keeps the controller's desired state in
// line with the backend's client configuration. Pulls of that configuration are serialised
// through an update queue that the server's own loop works off.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "core/channel.hpp"
#include "core/error.hpp"
#include "core/process.hpp"
#include "log/logger.hpp"
#include "nats/access.hpp"
#include "nats/config.hpp"
#include "nats/log_upload.hpp"
#include "nats/subscriber.hpp"

namespace natsclient {

// "not supported": the answer to an unknown or missing command.
extern const core::Error ErrNatsMsgNotSupported;

// The commands the server answers, in the order the status report lists them.
inline const std::vector<std::string> Capabilities = {
    "REPORT_STATUS", "PULL_CONFIG",       "RESTART_WORKLOAD",  "LIST_CONTAINERS",
    "UPLOAD_LOG",    "CANCEL_LOG_UPLOAD", "UPLOAD_SYSTEM_LOG", "NODE_MONITOR_REQUEST"};
// The sources UPLOAD_SYSTEM_LOG accepts.
inline const std::vector<std::string> SystemLogSources = {"kubeApi", "vexaNodeService",
                                                          "k3dNodeServer"};

// The node-monitor service inside the cluster.
inline constexpr const char* NodeMonitorNamespace = "vexa-user";
inline constexpr const char* NodeMonitorService = "node-monitor-service";
inline constexpr const char* NodeMonitorPortName = "http-port";

// An error as a reply carries it: null, or {"text", "type", "nested"}.
Json ErrorObject(const core::Error& err);

// Checks a node-monitor "url" from outside and gives its normalised form: a path that stays
// inside the node-monitor service (no scheme, no host, no ".." segment, also when written with
// percent escapes or backslashes).
core::Result<std::string> NodeMonitorPath(const std::string& url);

struct UpdateResponse {
  ControlState State;
  core::Error Err;
};

// The parts of the node the server reaches besides the controller. Commands whose part is
// missing answer with an error.
struct NatsServerServices {
  std::shared_ptr<ClusterAccess> Cluster;
  std::shared_ptr<WorkloadOperations> Workloads;
  // Log sources, configuration and temporary folder of log uploads.
  LogUploadDeps Logs;
  // When the process started ("nodeAge" of node-monitor answers).
  std::chrono::steady_clock::time_point ProcessStart = core::ProcessStartTime();
};

class NatsServer : public NatsMessageHandler,
                   public NatsConnectHandler,
                   public NatsDisconnectHandler,
                   public std::enable_shared_from_this<NatsServer> {
 public:
  // Fails with "cfg cannot be nil" or "ctrl cannot be nil". handler (optional) is told of
  // connects and disconnects. Starts the loop and the subscriber, which connects in the
  // background.
  static core::Result<std::shared_ptr<NatsServer>> NewNatsServer(
      const NatsConfig* cfg, std::shared_ptr<NatsController> ctrl, logging::Logger log,
      std::shared_ptr<NatsHandler> handler, NatsServerServices services = {});

  ~NatsServer() override;
  NatsServer(const NatsServer&) = delete;
  NatsServer& operator=(const NatsServer&) = delete;

  // Hands the configuration to the subscriber (which reconnects) and keeps a copy.
  core::Error SetConfig(const NatsConfig* cfg);
  NatsConfig GetConfig() const;
  // Queues a pull of the backend's configuration without waiting for it.
  void Update();
  // Ends the loop after closing the subscriber; later calls do nothing.
  void Close();

  void OnConnect() override;
  void OnDisconnect() override;
  std::optional<NatsReply> OnMessage(const NatsPayload& payload, bool replyRequested) override;

 private:
  struct UpdateRequest {
    std::shared_ptr<core::Channel<UpdateResponse>> response;  // none: nobody waits
  };

  NatsServer(const NatsConfig& cfg, std::shared_ptr<NatsController> ctrl, logging::Logger log,
             std::shared_ptr<NatsHandler> handler, NatsServerServices services);

  void queueUpdate();
  UpdateResponse queueUpdateBlocking();
  void queueTriggerWorkloadUpdate();
  void run();
  UpdateResponse updateDesiredState();
  void retryUpdateLater();

  std::optional<NatsReply> pullConfig(bool replyRequested);
  std::optional<NatsReply> reportStatus(bool replyRequested);
  std::optional<NatsReply> restartWorkload(const std::optional<Json>& args, bool replyRequested);
  core::Result<std::optional<NatsReply>> listContainers(bool replyRequested);
  core::Result<std::optional<NatsReply>> nodeMonitorRequest(const std::optional<Json>& args,
                                                            bool replyRequested);
  std::optional<NatsReply> logCommand(core::Result<NatsReply> r, bool replyRequested);
  std::optional<NatsReply> withError(core::Result<std::optional<NatsReply>> r, bool replyRequested);

  logging::Logger log_;
  std::shared_ptr<NatsController> ctrl_;
  std::shared_ptr<NatsHandler> handler_;
  NatsServerServices services_;

  mutable std::mutex cfgMu_;
  NatsConfig cfg_;

  std::mutex loopMu_;
  std::condition_variable loopCv_;
  std::deque<UpdateRequest> updates_;  // capacity one
  bool refreshQueued_ = false;
  bool closeRequested_ = false;
  bool closing_ = false;  // the loop has taken the close request
  bool closeDone_ = false;
  core::Context life_ = core::Context::WithCancel(core::Context::Background());

  std::unique_ptr<LogUploads> uploads_;
  std::unique_ptr<NatsSubscriber> subscriber_;
  std::thread loop_;
};

}  // namespace natsclient
