#pragma once
// The application's wiring of the node service: the real node start, probe, settings, start
// file and network requirement checks and the NATS command server, adapted to the interfaces
// the service core and the command server declare.
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "control/node_access_impl.hpp"
#include "control/node_state.hpp"
#include "control/server.hpp"
#include "control/service.hpp"
#include "log/logger.hpp"
#include "nats/config.hpp"
#include "node/node_start.hpp"
#include "node/service_core.hpp"
#include "node/settings.hpp"

namespace app {

// The NATS settings the command server uses: the defaults of this build (backend URL, version,
// limits) with the service core's key, node id, URL and connection values laid over them.
natsclient::NatsConfig ToNatsClientConfig(const node::NatsConfig& cfg);

struct NodeServices {
  std::shared_ptr<node::NodeStart> Node;
  std::shared_ptr<node::RealNodeProbe> Probe;
  std::shared_ptr<node::Settings> Settings;
};

// The real node pieces of this process.
NodeServices NewNodeServices();

// The service core's dependencies over the real node.
node::ServiceCoreDeps RealServiceCoreDeps(const NodeServices& services);

// The control socket of this process and what it answers with: the node's operations (the same
// the menu uses), the controller's picture kept from the publisher's events, the log's path.
class ControlEndpoint {
 public:
  ControlEndpoint(std::unique_ptr<control::NodeAccessImpl> node,
                  std::shared_ptr<control::StateRecorder> state,
                  std::unique_ptr<control::Service> service)
      : node_(std::move(node)), state_(std::move(state)), service_(std::move(service)) {}
  ~ControlEndpoint() { Close(); }

  // Called when a second launch of the program asks this instance to show itself.
  void SetActivateHandler(std::function<void()> handler);
  // Cancels the node calls under way, then closes the socket (waits for its workers).
  void Close();

 private:
  friend core::Result<std::unique_ptr<ControlEndpoint>> StartControl(
      const NodeServices&, std::shared_ptr<node::Publisher>, std::function<void()>, std::string,
      const logging::Logger&);
  std::unique_ptr<control::NodeAccessImpl> node_;
  std::shared_ptr<control::StateRecorder> state_;
  std::unique_ptr<control::Service> service_;
  std::unique_ptr<control::Server> server_;
};

// Serves the control socket at its usual path (control::ControlSocketPath). update asks the
// service core for a pull; the publisher is the service core's.
core::Result<std::unique_ptr<ControlEndpoint>> StartControl(
    const NodeServices& services, std::shared_ptr<node::Publisher> publisher,
    std::function<void()> update, std::string logFilePath, const logging::Logger& log);

// A second launch: asks the instance that serves the control socket to show itself.
core::Error ActivateRunningInstance(std::chrono::milliseconds deadline = std::chrono::seconds(5));

}  // namespace app
