#pragma once
// The parts of the node that this build does not contain yet. Each one fails clearly (and the
// NATS link logs that it is offline) instead of pretending that something happened.
#include <memory>

#include "log/logger.hpp"
#include "node/controller.hpp"
#include "node/controller_monitor.hpp"
#include "node/service_core.hpp"

namespace app {

// Node start, stop and removal, and the probe's engine and status questions.
class UnavailableNode final : public node::NodeOperations, public node::NodeProbe {
 public:
  core::Error Start(const node::StartOptions&, const logging::Logger&) override;
  core::Error Stop(const logging::Logger&) override;
  core::Error Remove(bool, const logging::Logger&) override;
  core::Error EngineVersion(const logging::Logger&) override;
  core::Result<std::string> NodeStatusCode(const logging::Logger&) override;
};

// The backend's run-state call.
core::Error UnavailableRunState(const std::string& state, const std::string& condition);

// A NATS command server that has no connection: every request is logged as not served.
class OfflineCommandServer final : public node::NatsCommandServer {
 public:
  explicit OfflineCommandServer(logging::Logger log) : log_(std::move(log)) {}
  void SetConfig(const node::NatsConfig& cfg) override;
  void QueueUpdate() override;
  core::Error Close() override;

 private:
  logging::Logger log_;
};

}  // namespace app
