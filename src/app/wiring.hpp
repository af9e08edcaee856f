#pragma once
// The application's wiring of the node service: the real node start, probe, settings, start
// file and network requirement checks and the NATS command server, adapted to the interfaces
// the service core and the command server declare.
#include <memory>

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

}  // namespace app
