/*
 * Stands in for the node and the log so that shell tests can set what each call answers and read
 * back what was called. A test fills FakeNode's fields, the shell calls the NodeAccess methods
 * from its own threads, and the test then inspects the recorded calls, often by polling with
 * Eventually. Both fakes guard their state with a mutex, so a test that touches FakeNode's fields
 * while the shell is running must hold mu.
 */
#pragma once
// Fakes for the shell's tests: the node and its outside parties, and a log that keeps records.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "log/logger.hpp"
#include "shell/node_access.hpp"

namespace shell::testing {

// Keeps the records in the order they were written. Readers get copies, so a test can look through
// them while other threads go on logging.
class RecordingSink : public logging::Sink {
 public:
  bool Enabled(int) const override { return true; }
  void Write(logging::Record r) override {
    std::lock_guard lk(mu_);
    records_.push_back(std::move(r));
  }
  std::vector<logging::Record> Records() const {
    std::lock_guard lk(mu_);
    return records_;
  }
  // Records with this message.
  std::vector<logging::Record> With(const std::string& message) const {
    std::vector<logging::Record> out;
    // Records() returns a copy and has released mu_ by now; locking mu_ around this loop would
    // deadlock, as the mutex is not recursive.
    for (auto& r : Records())
      if (r.message == message) out.push_back(r);
    return out;
  }
  std::size_t Count(const std::string& message) const { return With(message).size(); }

 private:
  mutable std::mutex mu_;
  std::vector<logging::Record> records_;
};

// The value of key in a record's pairs, or null.
inline logging::Value PairValue(const logging::Record& r, const std::string& key) {
  // Pairs are laid out flat as key, value, key, value. The bound skips a last key without a value:
  // with 3 entries only index 0 is tried. The first match wins for a duplicate key, and a stored
  // null looks the same as a missing key.
  for (std::size_t i = 0; i + 1 < r.pairs.size(); i += 2)
    if (r.pairs[i] == key) return r.pairs[i + 1];
  return nullptr;
}

// Every method takes mu, and a default-constructed error means success, so an untouched fake
// mostly succeeds with empty data. Setters only record: SetApiKey and Rename leave config as the
// test set it, so GetConfig does not reflect them.
class FakeNode : public NodeAccess {
 public:
  // State the test sets (guarded by mu).
  mutable std::mutex mu;
  config::NodeConfig config{};
  core::Error configError{};
  core::Error probeError{};
  // When set, the key probe asks it (outside mu) instead of answering probeError.
  std::function<core::Error(const config::NodeConfig&)> probe{};
  core::Error runStateError{};
  std::vector<backend::Workloads> catalogue{};
  core::Error catalogueError{};
  backend::ClientConfig clientConfig{};
  core::Error clientConfigError{};
  std::map<std::string, std::vector<backend::WorkloadDescriptionOption>>
      options{};  // by name/channel
  core::Result<kube::HeartbeatStatus> heartbeat{kube::HeartbeatStatus{"Success", ""}};
  // An empty optional is a successful answer without a pod map, distinct from the failure that
  // podsError gives.
  std::optional<kube::PodStatusMap> pods{};
  core::Error podsError{};
  std::vector<RegistryCacheInfo> caches{};
  std::deque<core::Error> addResults{};  // consumed one per AddWorkload; empty: success
  core::Error removeError{};
  core::Error setApiKeyError{};
  core::Error purgeError{};
  std::deque<bool> clusterExists{};      // consumed per lookup; last one repeats
  std::vector<control::Check> checks{};  // what RunChecks finds
  int checkRuns = 0;

  // What the shell did.
  std::vector<std::string> runStates{};
  int updates = 0;
  std::vector<config::PersistedStartOptions> startOptions{};
  std::vector<std::string> apiKeys{};
  std::vector<std::string> renames{};
  struct Add {
    std::string name;
    std::map<std::string, std::string> metadata;
    std::string channel;
  };
  std::vector<Add> adds{};
  std::vector<std::string> removes{};
  int purges = 0;
  int removeNodes = 0;
  int probes = 0;
  int closes = 0;

  core::Result<config::NodeConfig> GetConfig() override {
    std::lock_guard lk(mu);
    if (configError) return core::Fail(configError);
    return config;
  }
  core::Error SetRunState(const config::NodeConfig&, const std::string& state) override {
    std::lock_guard lk(mu);
    // A failed call returns before it is recorded, so runStates holds successful changes only.
    // SetApiKey, AddWorkload and RemoveWorkload record the attempt first.
    if (runStateError) return runStateError;
    runStates.push_back(state);
    return {};
  }
  core::Error ProbeApiKey(const config::NodeConfig& cfg) override {
    // The function is copied under the lock and called after it is released, so a probe may block
    // or lock mu itself without deadlock or holding up other calls.
    std::function<core::Error(const config::NodeConfig&)> fn;
    {
      std::lock_guard lk(mu);
      // Counted before the answer is chosen, so failed probes count too.
      ++probes;
      if (!probe) return probeError;
      fn = probe;
    }
    return fn(cfg);
  }
  core::Result<std::vector<backend::Workloads>> GetAllWorkloads(
      const config::NodeConfig&) override {
    std::lock_guard lk(mu);
    if (catalogueError) return core::Fail(catalogueError);
    return catalogue;
  }
  core::Result<backend::ClientConfig> GetClientConfig(const config::NodeConfig&) override {
    std::lock_guard lk(mu);
    if (clientConfigError) return core::Fail(clientConfigError);
    return clientConfig;
  }
  core::Result<backend::WorkloadDescription> GetWorkloadDescription(
      const config::NodeConfig&, const std::string& name, const std::string& channel) override {
    std::lock_guard lk(mu);
    // The key joins both parts with a slash: name "a" and channel "b" look up "a/b", and an empty
    // channel looks up "a/". A missing entry is an error, while an entry with an empty list is a
    // description without options.
    auto it = options.find(name + "/" + channel);
    if (it == options.end()) return core::Fail(core::Error::New("route not found"));
    backend::WorkloadDescription d;
    d.name = name;
    d.configOptions = it->second;
    return d;
  }
  void Update() override {
    std::lock_guard lk(mu);
    ++updates;
  }
  core::Error SetPersistedStartOptions(const config::PersistedStartOptions& o) override {
    std::lock_guard lk(mu);
    startOptions.push_back(o);
    return {};
  }
  core::Error SetApiKey(const std::string& key) override {
    std::lock_guard lk(mu);
    // Recorded before the error check. With setApiKeyError set, calls with "a" and then "b" leave
    // both in apiKeys; the first fails and the second succeeds.
    apiKeys.push_back(key);
    if (setApiKeyError) {
      auto e = setApiKeyError;
      setApiKeyError = {};  // fails once
      return e;
    }
    return {};
  }
  core::Error Rename(const std::string& name) override {
    std::lock_guard lk(mu);
    renames.push_back(name);
    return {};
  }
  core::Error AddWorkload(const std::string& name, const std::map<std::string, std::string>& md,
                          const std::string& channel) override {
    std::lock_guard lk(mu);
    // Refused adds are recorded too, so a retry shows up as a second entry. A default error queued
    // in addResults makes that one call succeed, which lets a later one fail.
    adds.push_back({name, md, channel});
    if (addResults.empty()) return {};
    auto e = addResults.front();
    addResults.pop_front();
    return e;
  }
  core::Error RemoveWorkload(const std::string& name) override {
    std::lock_guard lk(mu);
    removes.push_back(name);
    // Stays set, so repeated removals keep failing until the test clears it.
    return removeError;
  }
  core::Result<kube::HeartbeatStatus> GetHeartbeatStatus() override {
    std::lock_guard lk(mu);
    return heartbeat;
  }
  // The flag is ignored; the answer is the same for either value.
  core::Result<std::optional<kube::PodStatusMap>> PodDeployStatus(bool) override {
    std::lock_guard lk(mu);
    if (podsError) return core::Fail(podsError);
    return pods;
  }
  core::Result<std::vector<RegistryCacheInfo>> GetRegistryProxyInfo() override {
    std::lock_guard lk(mu);
    return caches;
  }
  core::Error PurgeRegistryCache() override {
    std::lock_guard lk(mu);
    ++purges;
    return purgeError;
  }
  core::Result<bool> ClusterExists() override {
    std::lock_guard lk(mu);
    if (clusterExists.empty()) return false;
    bool v = clusterExists.front();
    // The last element is kept: {true, false} answers true, then false for each later lookup. An
    // empty queue answers false.
    if (clusterExists.size() > 1) clusterExists.pop_front();
    return v;
  }
  core::Error RemoveNode() override {
    std::lock_guard lk(mu);
    ++removeNodes;
    return {};
  }
  std::vector<control::Check> RunChecks() override {
    std::lock_guard lk(mu);
    ++checkRuns;
    return checks;
  }
  void Close() override {
    std::lock_guard lk(mu);
    ++closes;
  }
};

// A backend option description with a name and, optionally, title and type.
inline backend::WorkloadDescriptionOption describedOption(std::string name,
                                                          std::optional<std::string> title = {},
                                                          std::optional<std::string> type = {}) {
  // A title or type left out stays an empty optional, which differs from an empty string.
  backend::WorkloadDescriptionOption o;
  o.name = std::move(name);
  o.title = std::move(title);
  o.type = std::move(type);
  return o;
}

// Waits for pred with a deadline (no fixed sleeps: polls state another thread changes).
template <class Pred>
bool Eventually(Pred pred, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // The condition is tested before the deadline, so it runs at least once even with a zero
  // timeout, and once more after the last sleep. It runs on the calling thread without a lock, so
  // it must do its own locking for shared state.
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));  // poll interval
  }
  return true;
}

}  // namespace shell::testing
