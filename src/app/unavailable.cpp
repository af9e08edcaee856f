/*
 * Stands in for node operations, the probe, the run-state call and the command server with fixed
 * answers. The node and backend calls ignore their arguments and return an error that names the
 * missing piece. The command server returns no error from its requests and leaves only a log
 * entry, so its callers cannot tell from a result that nothing was done.
 */
#include "app/unavailable.hpp"

namespace app {

core::Error UnavailableNode::Start(const node::StartOptions&, const logging::Logger&) {
  return core::Error::New("node start is not available in this build");
}
core::Error UnavailableNode::Stop(const logging::Logger&) {
  return core::Error::New("node stop is not available in this build");
}
core::Error UnavailableNode::Remove(bool, const logging::Logger&) {
  return core::Error::New("node removal is not available in this build");
}
core::Error UnavailableNode::EngineVersion(const logging::Logger&) {
  return core::Error::New("container engine client is not available in this build");
}
core::Result<std::string> UnavailableNode::NodeStatusCode(const logging::Logger&) {
  return core::Fail(core::Error::New("node status is not available in this build"));
}

core::Error UnavailableRunState(const std::string&, const std::string&) {
  return core::Error::New("backend client is not available in this build");
}

void OfflineCommandServer::SetConfig(const node::NatsConfig& cfg) {
  log_.Info("nats command server is not available in this build; settings not applied", "natsUrl",
            cfg.NatsUrl, "nodeId", cfg.NodeId);
}
void OfflineCommandServer::QueueUpdate() {
  log_.Error(core::Error::New("nats command server is not available in this build"),
             "update not pulled");
}
// Succeeds because there is no connection to end, so a shutdown is not reported as failed.
core::Error OfflineCommandServer::Close() { return {}; }

}  // namespace app
