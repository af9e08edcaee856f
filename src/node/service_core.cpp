/*
 * Builds the node's long-lived parts and runs them on one background thread until a stop is asked
 * for. Start creates them in dependency order, the publisher before the controller and the
 * connection handler that report into it, and launches the thread last. That thread runs two
 * helper loops and then blocks on quitChn_. Stop sends on that channel and waits until the thread
 * has taken the parts down and set runEnded_. The three state flags are guarded by mu_, while
 * joinMu_ covers just the final join.
 */
#include "node/service_core.hpp"

#include "config/node_config.hpp"
#include "platform/build_values.hpp"

namespace node {

namespace {

class ConnectionHandler final : public NatsConnectionHandler {
 public:
  ConnectionHandler(logging::Logger log, std::shared_ptr<Publisher> publisher)
      : log_(std::move(log)), publisher_(std::move(publisher)) {}
  void OnConnect() override {
    log_.Info("connected");
    publisher_->NatsConnected(true);
  }
  void OnDisconnect() override {
    log_.Info("disconnected");
    publisher_->NatsConnected(false);
  }

 private:
  logging::Logger log_;
  std::shared_ptr<Publisher> publisher_;
};

}  // namespace

// Computes just the server URL; the other fields keep the defaults of their member initializers.
core::Result<std::shared_ptr<ServiceCoreOptions>> NewServiceCoreOptions() {
  auto o = std::make_shared<ServiceCoreOptions>();
  o->NatsServerUrl =
      config::getEnvValueOrDefault("VEXA_NODE_NATS_URL", std::string(platform::DefaultNatsUrl()));
  return o;
}

core::Result<std::shared_ptr<ServiceCore>> ServiceCore::NewServiceCore(
    std::shared_ptr<ServiceCoreOptions> options, std::shared_ptr<ServiceCoreLog> log,
    ServiceCoreDeps deps) {
  // Both pointers are checked here because Start and Stop use them without looking again.
  if (!options) return core::Fail(core::Error::New("service core options are required"));
  if (!log) return core::Fail(core::Error::New("service core log is required"));
  return std::shared_ptr<ServiceCore>(
      new ServiceCore(std::move(options), std::move(log), std::move(deps)));
}

ServiceCore::~ServiceCore() {
  // The run thread keeps the core alive while it runs, so it can be the one dropping the last
  // reference; it must not join itself.
  if (runThread_.joinable()) {
    // A std::thread that is still joinable when destroyed ends the program, so either branch must
    // leave it detached or joined.
    if (runThread_.get_id() == std::this_thread::get_id()) {
      runThread_.detach();
    } else {
      runThread_.join();
    }
  }
}

NatsConfig ServiceCore::newNatsConfig(const NodeConfig& cfg) const {
  NatsConfig n;
  // The factory's result is the base and the lines below overwrite it, so the options win: a
  // factory value of 5 for MaxReconnects becomes -1 under the default options.
  if (deps_.NewNatsConfig) n = deps_.NewNatsConfig(cfg.ApiKey, cfg.NodeId);
  n.ApiKey = cfg.ApiKey;
  n.NodeId = cfg.NodeId;
  n.NatsUrl = options_->NatsServerUrl;
  n.ConnectRetryDelay = options_->NatsConnectRetryDelay;
  n.ConnectTimeout = options_->NatsConnectTimeout;
  n.RetryOnFailedConnect = options_->NatsRetryOnFailedConnect;
  n.MaxReconnects = options_->NatsMaxReconnects;
  n.PingInterval = options_->NatsPingInterval;
  n.MaxPingOut = options_->NatsMaxPingOut;
  return n;
}

// An error return leaves started_ false, so a later Stop finds nothing to end. Call it once per
// core: assigning a second thread to a joinable runThread_ would end the program.
core::Error ServiceCore::Start(const logging::Logger& log) {
  log.Info("start");
  Log->Infof("Service: Starting...");
  if (!deps_.GetConfigBaseDir) return core::Error::New("failed to retrieve base dir: no lookup");
  auto baseDir = deps_.GetConfigBaseDir();
  if (!baseDir) return core::Error::Wrap("failed to retrieve base dir", baseDir.error());
  log.Info("running", "baseDir", *baseDir);
  Log->Infof("Service: Running using base dir: {}", *baseDir);
  // The configuration monitor watches this folder. A new user has none until the first save,
  // and the watch would fail until then; made now (private to the user), it holds at once.
  if (auto err = config::MakeDirAll(*baseDir, 0700)) {
    // Not fatal: the start goes on without the folder.
    log.Error(err, "failed to make base dir", "baseDir", *baseDir);
  }

  if (!deps_.Config.GetConfig) {
    return core::Error::New("failed to get initial node config: no reader");
  }
  auto cfg = deps_.Config.GetConfig();
  if (!cfg) return core::Error::Wrap("failed to get initial node config", cfg.error());
  // One configuration snapshot feeds these settings, the monitor and the run thread, so they begin
  // from the same values.
  const NatsConfig natsCfg = newNatsConfig(*cfg);

  auto monitor = ConfigMonitor::NewConfigMonitor(*cfg, log.WithName("config-monitor"), deps_.Config,
                                                 deps_.ConfigRetryDelay);
  if (!monitor) return core::Error::Wrap("failed to create config monitor", monitor.error());
  monitor_ = std::move(*monitor);

  publisher_ = std::make_shared<Publisher>();
  // Registered before the controller exists, so the listener hears the controller's events from
  // the first one.
  if (options_->ServiceListener) publisher_->AddListener(options_->ServiceListener);

  ControllerOptions copts;
  copts.BootstrapLocalPath = options_->BootstrapLocalPath;
  copts.WorkloadLocalPath = options_->WorkloadLocalPath;
  copts.ReconcileRetryDelay = deps_.ReconcileRetryDelay;
  // The options can replace just the short interval; the long one is fixed.
  copts.StartFileCheckShortInterval =
      options_->StartFileCheckInterval.value_or(DefaultStartFileCheckShortInterval);
  copts.StartFileCheckLongInterval = DefaultStartFileCheckLongInterval;
  copts.IsDevContainer = options_->IsDevContainer;
  auto controller = Controller::NewController(
      std::make_shared<ControllerMonitor>(deps_.Probe),
      std::make_shared<ControllerNotifier>(deps_.SetRunState), publisher_,
      log.WithName("controller"), &copts, deps_.Node, deps_.ControllerConfig);
  if (!controller) return core::Error::Wrap("failed to create controller", controller.error());
  controller_ = *controller;

  auto handler = std::make_shared<ConnectionHandler>(log.WithName("nats-conn-handler"), publisher_);
  if (!deps_.NewNatsServer) return core::Error::New("failed to create nats server: no factory");
  auto server = deps_.NewNatsServer(natsCfg, controller_, log.WithName("nats-server"), handler);
  if (!server) return core::Error::Wrap("failed to create nats server", server.error());
  server_ = *server;

  log.Info("start successful");
  {
    // Set before the thread is launched; from here on Stop sends a request instead of returning
    // early.
    std::lock_guard lk(mu_);
    started_ = true;
  }
  // The captured self keeps the core alive while run executes. The configuration and logger are
  // copied, since run outlives this call.
  runThread_ =
      std::thread([self = shared_from_this(), initial = *cfg, log] { self->run(initial, log); });
  return {};
}

void ServiceCore::Update(const logging::Logger& log) {
  // The channel holds one request and try_send does not wait, so bursts merge: of three calls made
  // while the loop is busy, the first fills the slot and the other two are dropped, leaving one
  // more pull.
  if (updChn_.try_send(1)) {
    log.V(1).Info("queued update");
  } else {
    log.V(1).Info("update already queued");
  }
}

void ServiceCore::run(NodeConfig initial, logging::Logger log) {
  // Without earlier start options the first key change is announced with true, and later ones with
  // false.
  bool freshNode = !initial.LastStartOptions.has_value();

  // Captures run's locals by reference, which holds because run joins this thread before it
  // returns.
  std::thread configLoop([&, log] {
    while (auto ev = monitor_->Events().recv()) {
      if (ev->Has(ConfigChangeApiKey)) {
        publisher_->ApiKeyChanged(freshNode);
        freshNode = false;
      }
      // An event carrying both changes leads to one SetConfig call. Listeners have heard of the
      // new key by then.
      if (ev->Has(ConfigChangeApiKey) || ev->Has(ConfigChangeNodeId)) {
        server_->SetConfig(newNatsConfig(ev->Config));
      }
    }
    log.Info("leaving config monitor");
  });
  std::thread updateLoop([&, log] {
    while (updChn_.recv()) {
      log.V(1).Info("handling update");
      server_->QueueUpdate();
    }
    log.Info("leaving update handler");
  });

  // The received value is ignored; its arrival is the whole message.
  quitChn_.recv();

  // Both helper loops block in recv, so their sources are closed before the joins; joining first
  // would wait forever.
  updChn_.close();
  monitor_->Close();
  server_->Close();
  updateLoop.join();
  configLoop.join();

  // Done after the loops have ended, so they forward nothing more while the controller quits. If
  // the request is refused there is no quit state to wait for, and the wait is skipped.
  if (auto r = controller_->SetDesiredState(ControlStateQuit); !r) {
    log.Error(r.error(), "failed to set quit state");
    Log->Errorf("Service: Failed to set quit state: {}", r.error());
  } else {
    controller_->WaitForState(ControlStateQuit);
  }
  log.Info("leaving run");
  quitChn_.close();
  std::lock_guard lk(mu_);
  // Changed under mu_, so a waiter cannot miss the notification between testing the flag and going
  // to sleep.
  runEnded_ = true;
  cv_.notify_all();
}

bool ServiceCore::waitRunEnded(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lk(mu_);
  // The predicate covers spurious wake-ups and a run that ended before the wait began; false means
  // the deadline passed first.
  return cv_.wait_until(lk, deadline, [&] { return runEnded_; });
}

// Returns no error on any path; a run that outlasts the bound shows up only in the log.
core::Error ServiceCore::Stop(const logging::Logger& log) {
  log.Info("stop");
  Log->Infof("Service: Stopping...");
  bool first = false;
  {
    std::lock_guard lk(mu_);
    if (!started_) {
      log.Info("stop successful");
      Log->Infof("Service: Leaving Stop");
      return {};
    }
    // Decided under the lock, so of several simultaneous callers exactly one sends.
    first = !stopRequested_;
    stopRequested_ = true;
  }
  // Fixed before the send, so time spent handing over the request counts against the bound.
  const auto deadline = std::chrono::steady_clock::now() + deps_.StopTimeout.chrono();
  if (first) {
    quitChn_.send(1);
    Log->Infof("Service: Stop sent.  Waiting for exit.");
  } else {
    // Only the first call hands over the request; later ones just wait within the bound.
    log.Info("stop already requested");
  }
  if (waitRunEnded(deadline)) {
    Log->Infof("Service: Run routine exited successfully");
    // Collect the finished run thread here: otherwise its hold on the core may be the last one
    // and tear the controller down later, possibly after the program's statics are gone.
    std::lock_guard jl(joinMu_);
    // A second caller finds the thread no longer joinable and skips the join. The id test keeps a
    // Stop made on the run thread from joining itself.
    if (runThread_.joinable() && runThread_.get_id() != std::this_thread::get_id()) {
      runThread_.join();
    }
  } else {
    Log->Infof("Service: Run exit timed out");
  }
  log.Info("stop successful");
  Log->Infof("Service: Leaving Stop");
  return {};
}

}  // namespace node
