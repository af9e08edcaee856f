#pragma once
// The operations the control socket offers, over the same NodeAccess the menu uses: the node's
// status, run state changes, the API key and name, workloads and their options, the registry
// proxies and where the log is. docs/ctl.md lists each with its arguments and result.
#include <functional>
#include <optional>
#include <string>

#include "control/node_access.hpp"
#include "control/node_state.hpp"
#include "control/protocol.hpp"
#include "log/logger.hpp"

namespace control {

struct ServiceOptions {
  NodeAccess* node = nullptr;  // not owned; outlives the service
  // The controller's picture; nothing while the service core is not up.
  std::function<std::optional<NodeState>()> state;
  std::string logFilePath;
  std::string version;  // empty: this build's
  // Whether "config.json" exists (default: looks at the file). Until it does, every read of the
  // configuration makes up a new node id, so none is shown.
  std::function<bool()> configSaved;
  logging::Logger log;
};

class Service {
 public:
  explicit Service(ServiceOptions options);

  // Answers one request (the server's RequestHandler).
  Json Handle(const Request& req);

  // The result of "status".
  Json Status();

 private:
  core::Result<Json> workloadsList();
  core::Result<Json> workloadEnable(const Json& args);
  core::Result<Json> workloadDisable(const Json& args);
  core::Result<Json> workloadOptions(const Json& args);
  core::Result<Json> proxiesList();

  ServiceOptions o_;
};

}  // namespace control
