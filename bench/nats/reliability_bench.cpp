// What the command channel costs when things go wrong, through the test world's NATS server:
//  1. the backend refusing the node's JWT requests: connection attempts per second and the
//     process's CPU use while it keeps trying (a busy loop would show as near 100 %);
//  2. floods of 1,000 commands: time per flood and the resident memory after each.
//   tests/world/world up && build/bench/nats/nats_reliability_bench [seconds] [floods]
#include <httplib.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "core/strings.hpp"
#include "nats/server.hpp"
#include "test_env.hpp"
#include "unit/nats/fakes.hpp"
#include "unit/nats/requester.hpp"
#include "world/world_client.hpp"
#include "bench_support.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// Counts restarts without keeping them, so the floods' memory is the node's alone.
class CountingWorkloads : public natsclient::WorkloadOperations {
 public:
  // The counter is atomic, so the count holds whichever thread delivers the command. The empty
  // error reports success.
  core::Error RestartWorkload(const std::string&) override {
    ++restarts;
    return {};
  }
  core::Error TriggerWorkloadUpdate() override { return {}; }
  std::atomic<long> restarts{0};
};

int fail(const std::string& what) {
  std::fprintf(stderr, "nats_reliability_bench: %s\n", what.c_str());
  return 1;
}

// User plus system time of all the process's threads, so over an interval it can exceed the wall
// time when several threads are busy.
double cpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto sec = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return sec(u.ru_utime) + sec(u.ru_stime);
}

// Skips the six characters of the label; atol then passes over the blanks and stops at the unit,
// so "VmRSS:   5120 kB" gives 5120. Returns -1 if the file can't be read or has no such line.
long rssKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

// The backend's list can hold requests of other nodes, so an entry counts only if its body
// contains this node's name. A failed request gives 0, and so does a body that isn't JSON, because
// parsing without exceptions yields a value that is no array.
std::size_t jwtRequests(httplib::Client& admin, const std::string& node) {
  auto r = admin.Get("/__admin/requests?endpoint=GetNatsJwt");
  if (!r) return 0;
  auto j = nlohmann::json::parse(r->body, nullptr, false);
  std::size_t n = 0;
  if (!j.is_array()) return 0;
  for (const auto& e : j) {
    if (e.value("endpoint", "") == "GetNatsJwt" && e["body"].dump().find(node) != std::string::npos)
      ++n;
  }
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
  int floods = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  auto bench = natsbench::NewBenchAccount(vexa::test::WorldDefaultDir());
  if (!bench) return fail(bench.error().message());
  const std::string &key = bench->key, &node = bench->node;
  httplib::Client admin(bench->backend);

  auto ctrl = std::make_shared<nats_test::FakeController>();
  auto workloads = std::make_shared<CountingWorkloads>();
  auto cfg = natsclient::NewNatsConfig(key, node);
  cfg.NatsUrl = bench->natsUrl;
  cfg.NodeUrl = bench->backend;
  // Ten minutes is far beyond the default length of a run, which keeps repeated configuration
  // pulls out of the CPU and time figures.
  cfg.PullConfigRetryDelay = core::Duration(std::chrono::minutes(10));
  natsclient::NatsServerServices services;
  services.Cluster = std::make_shared<nats_test::FakeCluster>();
  services.Workloads = workloads;

  // 1. The node is not yet associated with the key, so every JWT request is refused.
  for (auto delay : {std::chrono::milliseconds(200), std::chrono::milliseconds(1000)}) {
    // Each delay gets a node name of its own, ending in -200 or -1000, so its attempts can be told
    // apart in the backend's list. Neither name contains the other, which the substring match in
    // jwtRequests depends on.
    std::string refusedNode = node + "-" + std::to_string(delay.count());
    auto c = cfg;
    c.NodeId = refusedNode;
    c.ConnectRetryDelay = core::Duration(delay);
    auto connected = std::make_shared<natsbench::Connected>();
    auto server = natsclient::NatsServer::NewNatsServer(&c, ctrl, {}, connected, services);
    if (!server) return fail(server.error().message());
    // The main thread only sleeps in this interval, so the CPU time is that of the server's
    // retries. A fixed pause of 200 ms leaves room for about 50 attempts in 10 seconds, one of
    // 1000 ms for about 10. The CPU reading is taken before the backend is asked for the count,
    // which keeps that query out of it.
    double cpu0 = cpuSeconds();
    auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    double cpu = cpuSeconds() - cpu0;
    double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    std::size_t attempts = jwtRequests(admin, refusedNode);
    std::printf(
        "refused JWTs, retry delay %lld ms: %zu attempts in %.1f s (%.2f/s), CPU %.3f s (%.2f %% "
        "of one core)\n",
        static_cast<long long>(delay.count()), attempts, wall, attempts / wall, cpu,
        100.0 * cpu / wall);
    (*server)->Close();
  }

  // 2. Floods of commands to a connected node.
  if (auto r = admin.Post("/api/v3/association/node-to-api-key/" + node,
                          httplib::Headers{{"X-API-KEY", key}}, "", "application/json");
      !r || r->status != 201) {
    return fail("cannot associate the node");
  }
  auto connected = std::make_shared<natsbench::Connected>();
  auto server = natsclient::NatsServer::NewNatsServer(&cfg, ctrl, {}, connected, services);
  if (!server) return fail(server.error().message());
  if (!connected->Wait(std::chrono::seconds(20))) return fail("the node did not connect");
  auto req = nats_test::Requester::Connect(bench->env);
  if (!req) return fail("cannot connect the requester");
  int n = 0;
  // Command 0 is a round trip before any timing: its answer shows that requester and node reach
  // each other, and it moves first-use allocations ahead of the baseline memory reading.
  if (!req->SendCommand(node, n, "REPORT_STATUS") ||
      !req->Wait([&](const auto& c) { return c.count(0) > 0; }))
    return fail("no answer");
  std::printf("resident memory before the floods: %ld KiB\n", rssKiB());
  for (int f = 1; f <= floods; ++f) {
    // Ids run on from flood to flood, 1 to 1000 and then 1001 to 2000, so an answer to an earlier
    // flood can't end this one's wait.
    req->Reset();
    auto t0 = Clock::now();
    for (int i = 0; i < 1000; ++i) {
      ++n;
      if (!req->SendCommand(node, n, "RESTART_WORKLOAD", {{"workloadName", "w"}}))
        return fail("publish failed");
    }
    // Only the answer to the last command is awaited, so the time stands for the whole flood as
    // long as the node answers in order.
    int last = n;
    if (!req->Wait([&](const auto& c) { return c.count(last) > 0; }, std::chrono::seconds(120)))
      return fail("flood not answered");
    double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    // Memory that climbs with each flood, rather than once after the first, would point to
    // something kept per command.
    std::printf("flood %d: 1000 commands answered in %.1f ms (%.3f ms each), resident %ld KiB\n", f,
                ms, ms / 1000, rssKiB());
  }
  (*server)->Close();
  return 0;
}
