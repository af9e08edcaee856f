#pragma once
// Fans controller events out to any number of listeners and remembers the last value of each,
// so that a listener registered late first gets the current picture.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "node/listener.hpp"

namespace node {

using SubscriberToken = std::uint32_t;

class Publisher final : public ControllerListener {
 public:
  Publisher() = default;

  // Registers the listener and replays the remembered values to it alone, under the same lock
  // as live events, so nothing is missed or seen twice. Tokens start at 1.
  SubscriberToken AddListener(std::shared_ptr<ControllerListener> listener);
  // Unknown tokens are ignored.
  void RemoveListener(SubscriberToken token);

  void ActualStateChanged(const ControlState& state) override;
  void ApiKeyChanged(bool newCluster) override;
  void DesiredStateChanged(const ControlState& state) override;
  void MonitoringErrorChanged(const core::Error& err) override;
  void NatsConnected(bool connected) override;
  void RecommendRestartChanged(bool recommend) override;
  void StartFailed(const core::Error& err) override;
  void StartOptionsChanged(const StartOptions& options) override;
  void StartSucceeded() override;
  void StartProgressed(const StartProgress& progress) override;

 private:
  template <class F>
  void forEach(F&& f);

  std::mutex mutex_;
  SubscriberToken nextToken_ = 0;
  std::map<SubscriberToken, std::shared_ptr<ControllerListener>> listeners_;
  bool startSucceeded_ = false;
  core::Error startFailed_;
  std::optional<ControlState> desiredState_;
  std::optional<ControlState> actualState_;
  core::Error monitoringError_;
  std::optional<StartOptions> startOptions_;
  std::optional<bool> recommendRestart_;
  std::optional<bool> natsConnected_;
  std::optional<bool> apiKeyChanged_;
  StartProgress progress_;  // replayed while a start runs
};

}  // namespace node
