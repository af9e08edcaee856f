#pragma once
// The simulated cluster behaviour around the store: a deployment controller and kubelet that
// turn deployments into pods which go from Pending to Running, and the node operator that
// answers the node resource with a heartbeat, workload objects, workload pods with metrics, the
// node-monitor service and a workload updater. Tests steer it through the admin prefix.
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "store.hpp"

namespace kubeworld {

struct WorldOptions {
  bool controllers = true;  // deployments make pods; pods start
  bool operatorSim = true;  // the node operator's behaviour
  std::chrono::milliseconds startDelay{800};
  std::string nodeName = "k3d-vexa-node-server-0";
  std::string capacityCpu;     // empty: from this machine
  std::string capacityMemory;  // empty: from this machine
  std::string capacityStorage; // empty: from the data folder's file system
  std::string dataDir;
};

struct HttpAnswer {
  int status = 200;
  std::string contentType = "application/json";
  std::string body;
};

class World {
 public:
  World(Store& store, WorldOptions opts);
  ~World();
  void Start();
  void Stop();

  // Admin requests below the admin prefix: method, the path after the prefix, the body.
  HttpAnswer Admin(const std::string& method, const std::string& path, const std::string& body);
  // The service proxy: what the service's backend answers, or nothing when it has none.
  std::optional<HttpAnswer> Proxy(const std::string& ns, const std::string& service,
                                  const std::string& port, const std::string& path,
                                  const std::string& query);

 private:
  void loop(std::stop_token st);
  void ensureNode();
  void bootstrapSystem();
  void reconcileDeployments();
  void reconcilePods();
  void reconcileOperator();
  bool operatorRunning();

  Store& store_;
  WorldOptions opts_;
  std::jthread thread_;
  std::mutex mu_;
  std::set<std::string> pinned_;  // "ns/name" of pods whose status the tests set
  std::map<std::string, std::chrono::steady_clock::time_point> pendingSince_;
  std::vector<std::string> workloadUpdates_;  // recorded spec.updateTriggeredAt values
  std::map<std::string, std::string> seenUpdaters_;  // updater name -> last seen value
  struct ProxyRoute {
    std::string upstream;                   // "http://127.0.0.1:port" when forwarding
    std::map<std::string, HttpAnswer> byPath;  // canned answers
  };
  std::map<std::string, ProxyRoute> proxies_;  // "ns/service"
};

}  // namespace kubeworld
