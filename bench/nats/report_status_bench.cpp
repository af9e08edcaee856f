// Round-trip time of REPORT_STATUS through the real NATS server, for a node running 20
// workloads (the node's parts are test doubles, so this measures the command channel).
//   tests/world/world up && build/bench/nats/nats_report_status_bench [rounds]
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "core/strings.hpp"
#include "nats/server.hpp"
#include "unit/nats/fakes.hpp"
#include "world/world_client.hpp"

namespace {

class Connected : public natsclient::NatsConnectHandler {
 public:
  void OnConnect() override {
    std::lock_guard lk(mu);
    connected = true;
    cv.notify_all();
  }
  std::mutex mu;
  std::condition_variable cv;
  bool connected = false;
};

int fail(const std::string& what) {
  std::fprintf(stderr, "nats_report_status_bench: %s\n", what.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 500;
  auto env = world::LoadWorldEnv(VEXA_WORLD_DEFAULT_DIR);
  if (!env) return fail(env.error().message() + " (start tests/world/world up)");
  auto backend = world::EnvValue(*env, "VEXA_WORLD_BACKEND_URL");
  auto natsUrl = world::EnvValue(*env, "VEXA_WORLD_NATS_URL");
  if (!backend || !natsUrl) return fail("incomplete world env");

  std::string suffix = core::NewUuidHex().substr(0, 12);
  std::string account = "bench-" + suffix, key = "bench-key-" + suffix, node = "bench-" + suffix;
  httplib::Client admin(*backend);
  if (auto r = admin.Post("/__admin/accounts",
                          nlohmann::json{{"id", account}, {"apiKeys", {key}}}.dump(),
                          "application/json");
      !r || r->status != 201) {
    return fail("cannot create the account");
  }
  if (auto r = admin.Post("/api/v3/association/node-to-api-key/" + node,
                          httplib::Headers{{"X-API-KEY", key}}, "", "application/json");
      !r || r->status != 201) {
    return fail("cannot associate the node");
  }

  auto ctrl = std::make_shared<nats_test::FakeController>();
  ctrl->status = {"RUN", "RUN", {}, true};
  auto cluster = std::make_shared<nats_test::FakeCluster>();
  for (int i = 0; i < 20; ++i) {
    natsclient::PodStatus p;
    p.Version = "1.0." + std::to_string(i);
    p.Status = "Running";
    p.Cpu = "12m";
    p.Memory = "48Mi";
    p.Age = "3h";
    p.ExtendedStatus = {"Ready"};
    cluster->pods["workload-" + std::to_string(i)] = p;
  }
  auto cfg = natsclient::NewNatsConfig(key, node);
  cfg.NatsUrl = *natsUrl;
  cfg.NodeUrl = *backend;
  cfg.PullConfigRetryDelay = core::Duration(std::chrono::minutes(10));
  auto connected = std::make_shared<Connected>();
  natsclient::NatsServerServices services;
  services.Cluster = cluster;
  services.Workloads = std::make_shared<nats_test::FakeWorkloads>();
  auto server = natsclient::NatsServer::NewNatsServer(&cfg, ctrl, {}, connected, services);
  if (!server) return fail(server.error().message());
  {
    std::unique_lock lk(connected->mu);
    if (!connected->cv.wait_for(lk, std::chrono::seconds(20), [&] { return connected->connected; }))
      return fail("the node did not connect");
  }
  auto commander = world::Commander::Connect(*env);
  if (!commander) return fail(commander.error().message());

  std::vector<double> ms;
  ms.reserve(static_cast<std::size_t>(rounds));
  for (int i = 0; i < rounds; ++i) {
    auto start = std::chrono::steady_clock::now();
    auto reply = (*commander)->Request(node, "REPORT_STATUS", nullptr, std::chrono::seconds(10));
    auto end = std::chrono::steady_clock::now();
    if (!reply) return fail(reply.error().message());
    if ((*reply)["podStatus"]["workloads"].size() != 20) return fail("wrong report");
    ms.push_back(std::chrono::duration<double, std::milli>(end - start).count());
  }
  std::sort(ms.begin(), ms.end());
  auto at = [&](double q) {
    return ms[std::min(ms.size() - 1,
                       static_cast<std::size_t>(q * static_cast<double>(ms.size())))];
  };
  std::printf("REPORT_STATUS round trip, 20 workloads, %d rounds: median %.3f ms, p99 %.3f ms\n",
              rounds, at(0.5), at(0.99));
  (*server)->Close();
  return 0;
}
