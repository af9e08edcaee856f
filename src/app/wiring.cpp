/*
 * Connects the node service to its real parts and serves the control socket. RealServiceCoreDeps
 * fills a table of callbacks that capture shared pointers from one NodeServices, and its NATS
 * factory puts adapters between the service core's interfaces and the command server's.
 * StartControl builds its endpoint from the same kind of services, so both must be given the same
 * NodeServices to act on one node and one set of settings. ActivateRunningInstance is the client
 * side of that socket.
 */
#include "app/wiring.hpp"

#include "backend/start_files.hpp"
#include "cluster/cluster.hpp"
#include "config/node_config.hpp"
#include "control/client.hpp"
#include "nats/adapters.hpp"
#include "nats/server.hpp"
#include "platform/build_values.hpp"
#include "workload/requirements.hpp"

namespace app {

namespace {

// The controller as the command server sees it.
class ControllerAdapter final : public natsclient::NatsController {
 public:
  // The controller must not be null: each call below uses it without a check, unlike the handler
  // in ConnectionAdapter.
  explicit ControllerAdapter(std::shared_ptr<node::Controller> c) : c_(std::move(c)) {}
  natsclient::ControlState GetDesiredState() override { return c_->GetDesiredState(); }
  std::pair<config::StartOptions, bool> GetStartOptions() override { return c_->GetStartOptions(); }
  natsclient::ControllerStatus GetStatus() override {
    const auto s = c_->GetStatus();
    // Filled by position, so the order must match the fields of natsclient::ControllerStatus.
    return {s.DesiredState, s.ActualState, s.MonitorError, s.NatsConnected};
  }
  core::Result<natsclient::ControlState> SetDesiredState(
      const natsclient::ControlState& state) override {
    return c_->SetDesiredState(state);
  }
  core::Result<bool> SetStartOptions(const config::StartOptions& options) override {
    return c_->SetStartOptions(options);
  }

 private:
  std::shared_ptr<node::Controller> c_;
};

// One object takes both connection events and passes them to the service core's handler. The
// handler may be null; the events are then dropped.
class ConnectionAdapter final : public natsclient::NatsConnectHandler,
                                public natsclient::NatsDisconnectHandler {
 public:
  explicit ConnectionAdapter(std::shared_ptr<node::NatsConnectionHandler> h) : h_(std::move(h)) {}
  void OnConnect() override {
    if (h_) h_->OnConnect();
  }
  void OnDisconnect() override {
    if (h_) h_->OnDisconnect();
  }

 private:
  std::shared_ptr<node::NatsConnectionHandler> h_;
};

// The opposite direction to ControllerAdapter: the service core holds this object and drives the
// NATS server through it. Closing the server yields no result, so Close reports success.
class CommandServer final : public node::NatsCommandServer {
 public:
  explicit CommandServer(std::shared_ptr<natsclient::NatsServer> s) : s_(std::move(s)) {}
  void SetConfig(const node::NatsConfig& cfg) override {
    // The settings are a local value, so the pointer handed on is valid only until this method
    // returns.
    const auto c = ToNatsClientConfig(cfg);
    if (auto err = s_->SetConfig(&c)) (void)err;  // only fails for an absent configuration
  }
  void QueueUpdate() override { s_->Update(); }
  core::Error Close() override {
    s_->Close();
    return {};
  }

 private:
  std::shared_ptr<natsclient::NatsServer> s_;
};

}  // namespace

natsclient::NatsConfig ToNatsClientConfig(const node::NatsConfig& cfg) {
  natsclient::NatsConfig n = natsclient::NewNatsConfig(cfg.ApiKey, cfg.NodeId);
  // An empty URL keeps the default from NewNatsConfig. The values below have no such test: a
  // MaxReconnects of 0 in cfg, for example, replaces the default with 0.
  if (!cfg.NatsUrl.empty()) n.NatsUrl = cfg.NatsUrl;
  n.ConnectRetryDelay = cfg.ConnectRetryDelay;
  n.ConnectTimeout = cfg.ConnectTimeout;
  n.RetryOnFailedConnect = cfg.RetryOnFailedConnect;
  n.MaxReconnects = cfg.MaxReconnects;
  n.PingInterval = cfg.PingInterval;
  n.MaxPingOut = cfg.MaxPingOut;
  return n;
}

NodeServices NewNodeServices() {
  NodeServices s;
  s.Node = std::make_shared<node::NodeStart>(node::NewClusterDriver());
  s.Probe = std::make_shared<node::RealNodeProbe>();
  s.Settings = std::make_shared<node::Settings>();
  return s;
}

// The callbacks hold their own shared pointers, so the returned dependencies stay usable after the
// caller's NodeServices is gone.
node::ServiceCoreDeps RealServiceCoreDeps(const NodeServices& services) {
  node::ServiceCoreDeps deps;
  deps.GetConfigBaseDir = [] { return config::GetConfigBaseDir(); };
  deps.Config.ConfigFilePath = [] { return config::ConfigFilePath(); };
  deps.Config.GetConfig = [] { return config::GetConfig(); };
  deps.ControllerConfig.GetConfig = [] { return config::GetConfig(); };
  deps.ControllerConfig.IsNewStartFileAvailable =
      [source = services.Node->Env().StartFileSource](
          const node::NodeConfig& cfg, const std::optional<std::string>& bootstrapLocalPath,
          const logging::Logger& log) {
        return backend::IsNewStartFileAvailable(cfg.LastStartOptions.has_value(),
                                                cfg.StartFileVersions, bootstrapLocalPath, source(),
                                                log);
      };
  deps.ControllerConfig.CompareNetworkRequirements =
      [](const node::NodeConfig& cfg, const std::string& workloadLocalPath,
         const core::Context& ctx,
         const logging::Logger& log) -> core::Result<node::NetworkRequirementsComparison> {
    // Pending is what the workload at workloadLocalPath asks for now; applied is what the
    // configuration recorded. If the pending side cannot be determined, the error is returned
    // rather than a comparison that says "not equal".
    auto pending = workload::GetNetworkRequirements(ctx, &cfg, workloadLocalPath, log);
    if (!pending) return core::Fail(pending.error());
    const auto& applied = cfg.StartNetworkRequirements;
    node::NetworkRequirementsComparison c;
    c.Equal = workload::EqualPorts(*pending, applied);
    // Both start as arrays so that an empty list is written as [] and not as null.
    nlohmann::ordered_json p = nlohmann::ordered_json::array();
    nlohmann::ordered_json a = nlohmann::ordered_json::array();
    for (const auto& r : *pending) p.push_back(nlohmann::ordered_json(r));
    for (const auto& r : applied) a.push_back(nlohmann::ordered_json(r));
    c.Pending = p;
    c.Applied = a;
    return c;
  };
  deps.Node = services.Node;
  deps.Probe = services.Probe;
  deps.SetRunState = [settings = services.Settings](const std::string& state,
                                                    const std::string& condition) {
    auto r = settings->SetDesiredRunState(state, condition);
    // Only success or failure matters to the service core, so the value of a successful result is
    // dropped.
    return r ? core::Error() : r.error();
  };
  // Called by the service core when it needs a command server. The server's options own the two
  // adapters, and through them the controller and the handler, so both stay alive as long as the
  // server keeps its options. A failure to build the server is passed on and no adapter is
  // returned.
  deps.NewNatsServer = [node = services.Node](const node::NatsConfig& cfg,
                                              std::shared_ptr<node::Controller> controller,
                                              logging::Logger log,
                                              std::shared_ptr<node::NatsConnectionHandler> handler)
      -> core::Result<std::shared_ptr<node::NatsCommandServer>> {
    natsclient::NodeNatsServerOptions o;
    o.Controller = std::make_shared<ControllerAdapter>(std::move(controller));
    o.Handler = std::make_shared<ConnectionAdapter>(std::move(handler));
    o.Log = std::move(log);
    o.Clusters = std::make_shared<cluster::ClusterLookup>();
    o.SendMetaData = [node](const config::NodeConfig& c) { return node->SendMetaData(c); };
    const auto c = ToNatsClientConfig(cfg);
    auto server = natsclient::NewNodeNatsServer(&c, std::move(o));
    if (!server) return core::Fail(server.error());
    return std::shared_ptr<node::NatsCommandServer>(std::make_shared<CommandServer>(*server));
  };
  return deps;
}

void ControlEndpoint::SetActivateHandler(std::function<void()> handler) {
  if (server_) server_->SetActivateHandler(std::move(handler));
}

void ControlEndpoint::Close() {
  // The order matters: a worker of the server may be waiting in a node call, and closing the
  // server waits for its workers. The destructor calls Close again after an explicit one, so both
  // inner Close calls must accept being repeated.
  if (node_) node_->Close();
  if (server_) server_->Close();
}

// Builds from the inside out: node access, state recorder, service, and the listening server last,
// because a request can arrive as soon as the server listens. The service holds a plain pointer to
// the node access and the server's callback one to the service. The endpoint owns all three, and
// its members are destroyed in reverse order of declaration: server, service, node.
core::Result<std::unique_ptr<ControlEndpoint>> StartControl(
    const NodeServices& services, std::shared_ptr<node::Publisher> publisher,
    std::function<void()> update, std::string logFilePath, const logging::Logger& log) {
  auto path = control::ControlSocketPath();
  if (!path) return core::Fail(path.error());
  auto node = std::make_unique<control::NodeAccessImpl>(
      control::RealNodeOperations(services.Settings, services.Node, std::move(update), log), log);
  auto state = std::make_shared<control::StateRecorder>();
  // Without a publisher the recorder receives no events from here, and the service answers with
  // whatever an untouched recorder's Snapshot gives.
  if (publisher) publisher->AddListener(state);
  control::ServiceOptions so;
  // Taken before node is moved into the endpoint below. Moving the unique_ptr leaves the object
  // where it is, so the pointer stays valid.
  so.node = node.get();
  so.state = [state]() -> std::optional<control::NodeState> { return state->Snapshot(); };
  so.logFilePath = std::move(logFilePath);
  so.log = log;
  auto service = std::make_unique<control::Service>(std::move(so));
  auto endpoint = std::make_unique<ControlEndpoint>(std::move(node), state, std::move(service));
  control::ServerOptions opts;
  opts.path = *path;
  opts.log = log;
  auto server = control::Server::Listen(
      std::move(opts),
      [svc = endpoint->service_.get()](const control::Request& r) { return svc->Handle(r); });
  // Returning here destroys the endpoint, whose Close then runs without a server; this is why
  // Close tests server_.
  if (!server) return core::Fail(server.error());
  endpoint->server_ = std::move(*server);
  return endpoint;
}

// The deadline covers only the call, not the lookup of the path or the dial before it.
core::Error ActivateRunningInstance(std::chrono::milliseconds deadline) {
  auto path = control::ControlSocketPath();
  if (!path) return path.error();
  auto client = control::Client::Dial(*path);
  if (!client) return client.error();
  auto answer = (*client)->Call("activate", control::Json::object(), deadline);
  if (!answer) return answer.error();
  // An answer that arrived can still carry an error from the other instance, so it is unpacked
  // before success is reported.
  auto r = control::ResultOf(*answer);
  return r ? core::Error() : r.error();
}

}  // namespace app
