/*
 * In-memory fakes that answer from public fields a test sets and record calls that change or steer
 * something. FakeCluster hands out FakeKube clients, which read their answers from the cluster's
 * KubeScript and write the last proxy request back into it. The methods lock the fake's mutex, so
 * the code under test may call them from its own threads; a test that touches the fields meanwhile
 * must hold the same mutex. Where an error field is set, it is returned in place of the scripted
 * answer.
 */
#pragma once
// Test doubles of the parts of the node the command server reaches.
#include <condition_variable>
#include <map>
#include <mutex>
#include <vector>

#include "nats/access.hpp"

namespace nats_test {

class FakeController : public natsclient::NatsController {
 public:
  natsclient::ControlState GetDesiredState() override {
    std::lock_guard lk(mu);
    return status.DesiredState;
  }
  std::pair<config::StartOptions, bool> GetStartOptions() override {
    std::lock_guard lk(mu);
    return {options, recommendRestart};
  }
  natsclient::ControllerStatus GetStatus() override {
    std::lock_guard lk(mu);
    return status;
  }
  // The call is recorded and waiters are woken before the error is checked, so a test also sees a
  // refused attempt. The desired state changes only on success.
  core::Result<natsclient::ControlState> SetDesiredState(
      const natsclient::ControlState& state) override {
    std::lock_guard lk(mu);
    desiredCalls.push_back(state);
    cv.notify_all();
    if (setDesiredError) return core::Fail(setDesiredError);
    status.DesiredState = state;
    return state;
  }
  core::Result<bool> SetStartOptions(const config::StartOptions& o) override {
    std::lock_guard lk(mu);
    optionCalls.push_back(o);
    // Compared before the overwrite; afterwards the two would be equal whatever was passed.
    bool changed = !(o == options);
    options = o;
    return changed;
  }

  std::mutex mu;
  // Signalled by SetDesiredState only; wait on it with mu held.
  std::condition_variable cv;
  natsclient::ControllerStatus status{"STOP", "STOP", {}, false};
  config::StartOptions options;
  bool recommendRestart = false;
  core::Error setDesiredError;
  std::vector<natsclient::ControlState> desiredCalls;
  std::vector<config::StartOptions> optionCalls;
};

struct KubeScript {
  core::Error listError;
  std::vector<natsclient::PodInfo> pods;
  core::Error serviceError;
  // Unset makes ServicePort succeed without a port, which is a different answer from serviceError.
  std::optional<int> port = 8080;
  core::Error proxyError;
  std::string proxyBody = R"({"ok":true})";
  core::Error heartbeatError;
  natsclient::HeartbeatStatus heartbeat{"Healthy", "all good"};

  // What the proxy was asked.
  std::string lastPath;
  std::string lastPort;
  std::map<std::string, std::string> lastQuery;
  bool lastHadDeadline = false;
};

class FakeKube : public natsclient::KubeClient {
 public:
  // Shares ownership of the mutex but only borrows the script, so the FakeCluster that owns the
  // script must outlive this client.
  FakeKube(std::shared_ptr<std::mutex> mu, KubeScript* s) : mu_(std::move(mu)), s_(s) {}
  core::Result<std::vector<natsclient::PodInfo>> ListAllPods(const core::Context&) override {
    std::lock_guard lk(*mu_);
    if (s_->listError) return core::Fail(s_->listError);
    return s_->pods;
  }
  core::Result<std::optional<int>> ServicePort(const core::Context&, const std::string& ns,
                                               const std::string& service,
                                               const std::string& portName) override {
    std::lock_guard lk(*mu_);
    if (s_->serviceError) return core::Fail(s_->serviceError);
    // Only the one expected service and port name are answered; other arguments give an error.
    // serviceError is checked first, so it hides a wrong name.
    if (ns != "vexa-user" || service != "node-monitor-service" || portName != "http-port") {
      return core::Fail(core::Error::New("unexpected service " + ns + "/" + service));
    }
    return s_->port;
  }
  core::Result<std::string> ServiceProxyGet(const core::Context& ctx, const std::string& ns,
                                            const std::string& scheme, const std::string& service,
                                            const std::string& port, const std::string& path,
                                            const std::map<std::string, std::string>& q) override {
    std::lock_guard lk(*mu_);
    // A wrong target fails before anything is recorded. Past this check the request is stored even
    // when proxyError is then returned.
    if (ns != "vexa-user" || scheme != "http" || service != "node-monitor-service") {
      return core::Fail(core::Error::New("unexpected proxy target"));
    }
    s_->lastPath = path;
    s_->lastPort = port;
    s_->lastQuery = q;
    s_->lastHadDeadline = ctx.Deadline().has_value();
    if (s_->proxyError) return core::Fail(s_->proxyError);
    return s_->proxyBody;
  }
  core::Result<natsclient::HeartbeatStatus> GetHeartbeatStatus(const core::Context&) override {
    std::lock_guard lk(*mu_);
    if (s_->heartbeatError) return core::Fail(s_->heartbeatError);
    return s_->heartbeat;
  }

 private:
  std::shared_ptr<std::mutex> mu_;
  KubeScript* s_;
};

class FakeCluster : public natsclient::ClusterAccess {
 public:
  core::Result<std::unique_ptr<natsclient::KubeClient>> NewKubeClient() override {
    std::lock_guard lk(*mu);
    if (clientError) return core::Fail(clientError);
    // The client points at this object's script, so answers changed later are seen by clients
    // already handed out.
    return std::unique_ptr<natsclient::KubeClient>(new FakeKube(mu, &script));
  }
  core::Result<std::map<std::string, natsclient::PodStatus>> PodDeployStatus(
      const core::Context&) override {
    std::lock_guard lk(*mu);
    if (podError) return core::Fail(podError);
    return pods;
  }

  std::shared_ptr<std::mutex> mu = std::make_shared<std::mutex>();
  core::Error clientError;
  core::Error podError;
  std::map<std::string, natsclient::PodStatus> pods;
  KubeScript script;
};

class FakeWorkloads : public natsclient::WorkloadOperations {
 public:
  core::Error RestartWorkload(const std::string& name) override {
    std::lock_guard lk(mu);
    // The name is recorded even when restartError is then returned.
    restarted.push_back(name);
    return restartError;
  }
  core::Error TriggerWorkloadUpdate() override {
    std::lock_guard lk(mu);
    ++triggers;
    cv.notify_all();
    return {};
  }
  // Waits up to 20 seconds and returns false if the count stays below n. The count runs from
  // construction, so triggers that came before the call are included.
  bool WaitTriggers(int n) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, std::chrono::seconds(20), [&] { return triggers >= n; });
  }

  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> restarted;
  core::Error restartError;
  int triggers = 0;
};

}  // namespace nats_test
