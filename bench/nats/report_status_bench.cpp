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
#include "test_env.hpp"
#include "unit/nats/fakes.hpp"
#include "world/world_client.hpp"
#include "bench_support.hpp"

namespace {

int fail(const std::string& what) {
  std::fprintf(stderr, "nats_report_status_bench: %s\n", what.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 500;
  auto bench = natsbench::NewBenchAccount(vexa::test::WorldDefaultDir());
  if (!bench) return fail(bench.error().message());
  const std::string &key = bench->key, &node = bench->node;
  httplib::Client admin(bench->backend);
  // The backend refuses JWT requests from a node not associated with its key, so this must succeed
  // before the server is created; otherwise the wait for the connection below would run out.
  if (auto r = admin.Post("/api/v3/association/node-to-api-key/" + node,
                          httplib::Headers{{"X-API-KEY", key}}, "", "application/json");
      !r || r->status != 201) {
    return fail("cannot associate the node");
  }

  auto ctrl = std::make_shared<nats_test::FakeController>();
  ctrl->status = {"RUN", "RUN", {}, true};
  auto cluster = std::make_shared<nats_test::FakeCluster>();
  // The pods are filled in before the server exists, so the map doesn't change while a command
  // reads it. Their number must match the check on each reply in the timing loop.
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
  cfg.NatsUrl = bench->natsUrl;
  cfg.NodeUrl = bench->backend;
  // Keeps a repeated configuration pull from falling into the timed rounds.
  cfg.PullConfigRetryDelay = core::Duration(std::chrono::minutes(10));
  auto connected = std::make_shared<natsbench::Connected>();
  natsclient::NatsServerServices services;
  services.Cluster = cluster;
  services.Workloads = std::make_shared<nats_test::FakeWorkloads>();
  auto server = natsclient::NatsServer::NewNatsServer(&cfg, ctrl, {}, connected, services);
  if (!server) return fail(server.error().message());
  // Connected remembers the event in a flag, so a connection made before this wait begins still
  // counts.
  if (!connected->Wait(std::chrono::seconds(20))) return fail("the node did not connect");
  auto commander = world::Commander::Connect(bench->env);
  if (!commander) return fail(commander.error().message());

  std::vector<double> ms;
  ms.reserve(static_cast<std::size_t>(rounds));
  for (int i = 0; i < rounds; ++i) {
    // One request is in flight at a time, so this is latency and not throughput. The clock stops
    // before the reply is checked, which keeps the check out of the sample.
    auto start = std::chrono::steady_clock::now();
    auto reply = (*commander)->Request(node, "REPORT_STATUS", nullptr, std::chrono::seconds(10));
    auto end = std::chrono::steady_clock::now();
    if (!reply) return fail(reply.error().message());
    // A report with fewer workloads would be smaller and quicker to send, so a wrong size ends the
    // run instead of entering the figures.
    if ((*reply)["podStatus"]["workloads"].size() != 20) return fail("wrong report");
    ms.push_back(std::chrono::duration<double, std::milli>(end - start).count());
  }
  std::sort(ms.begin(), ms.end());
  // Picks the sample at index q times n, rounded down, from the sorted list. With 500 rounds the
  // median is index 250 and p99 index 495. The cap keeps q = 1 inside the list, and at least one
  // round keeps size - 1 from wrapping around.
  auto at = [&](double q) {
    return ms[std::min(ms.size() - 1,
                       static_cast<std::size_t>(q * static_cast<double>(ms.size())))];
  };
  std::printf("REPORT_STATUS round trip, 20 workloads, %d rounds: median %.3f ms, p99 %.3f ms\n",
              rounds, at(0.5), at(0.99));
  (*server)->Close();
  return 0;
}
