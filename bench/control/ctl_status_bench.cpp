// Answer time of "ctl status" over the control socket on this machine: a node with 20 running
// workloads (pods with extended status lines and ports) and three registry caches, answered by
// the real server and service over an in-memory node, so the figures are the socket, the
// protocol and the status's own work, not the cluster's reads. Prints median, p90, p99 and max
// of: one exchange (connect, request, answer), the whole command-line path (connect, request,
// answer, text output), and exchanges from 8 clients at once.
//
//   bench_ctl_status [rounds]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <thread>
#include <vector>

#include "control/client.hpp"
#include "control/ctl.hpp"
#include "control/server.hpp"
#include "control/service.hpp"
#include "unit/shell/shell_fakes.hpp"

namespace {

using Clock = std::chrono::steady_clock;

void report(const char* what, std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  auto at = [&](double q) {
    return ms[std::min(ms.size() - 1,
                       static_cast<std::size_t>(q * static_cast<double>(ms.size())))];
  };
  std::printf("%-34s n=%-6zu median %7.3f ms  p90 %7.3f ms  p99 %7.3f ms  max %7.3f ms\n", what,
              ms.size(), at(0.5), at(0.9), at(0.99), ms.back());
}

double since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  using namespace control;
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 2000;
  char tmpl[] = "/tmp/bench-ctl-XXXXXX";
  const std::filesystem::path dir = ::mkdtemp(tmpl);
  const std::string path = (dir / "control.sock").string();

  shell::testing::FakeNode node;
  node.config.ApiKey = "key";
  node.config.NodeId = "node-1";
  kube::PodStatusMap pods;
  for (int i = 0; i < 20; ++i) {
    kube::PodStatus p;
    p.Version = "1.0." + std::to_string(i);
    p.Status = "Running";
    p.Cpu = "12m";
    p.Memory = "48Mi";
    p.Age = "3h";
    p.ExtendedStatus = {"peers: 12", "synced: 99.8%"};
    p.PortStatus = kube::PortStatusSummary{
        std::nullopt, {{30000 + i, i % 2 ? "udp" : "tcp", "open", std::nullopt, ""}}};
    pods["workload-" + std::to_string(i)] = p;
  }
  node.pods = pods;
  node.caches = {{"docker.io", "/c/docker.io", 1500000000},
                 {"ghcr.io", "/c/ghcr.io", 42000000},
                 {"quay.io", "/c/quay.io", 0}};
  StateRecorder state;
  state.DesiredStateChanged("RUN");
  state.ActualStateChanged("RUN");
  state.NatsConnected(true);
  ServiceOptions so;
  so.node = &node;
  so.state = [&state]() -> std::optional<NodeState> { return state.Snapshot(); };
  Service service(std::move(so));
  ServerOptions o;
  o.path = path;
  auto server = Server::Listen(std::move(o), [&](const Request& r) { return service.Handle(r); });
  if (!server) {
    std::fprintf(stderr, "%s\n", server.error().message().c_str());
    return 1;
  }

  auto exchange = [&]() -> bool {
    auto c = Client::Dial(path);
    if (!c) return false;
    auto a = (*c)->Call("status", {}, std::chrono::seconds(10));
    return a && ResultOf(*a).has_value();
  };
  for (int i = 0; i < 50; ++i) exchange();  // warm-up

  std::vector<double> single;
  for (int i = 0; i < rounds; ++i) {
    const auto t0 = Clock::now();
    if (!exchange()) return std::fprintf(stderr, "exchange failed\n"), 1;
    single.push_back(since(t0));
  }

  std::vector<double> cli;
  for (int i = 0; i < rounds; ++i) {
    std::istringstream in;
    std::ostringstream out, err;
    CtlOptions co;
    co.socketPath = path;
    const auto t0 = Clock::now();
    if (RunCtl({"status"}, CtlIo{in, out, err, {}}, co) != 0)
      return std::fprintf(stderr, "ctl status failed: %s\n", err.str().c_str()), 1;
    cli.push_back(since(t0));
  }

  std::vector<std::vector<double>> perThread(8);
  std::vector<std::thread> threads;
  for (auto& times : perThread) {
    threads.emplace_back([&, &times = times] {
      for (int i = 0; i < rounds / 8 + 1; ++i) {
        const auto t0 = Clock::now();
        if (exchange()) times.push_back(since(t0));
      }
    });
  }
  for (auto& t : threads) t.join();
  std::vector<double> concurrent;
  for (const auto& t : perThread) concurrent.insert(concurrent.end(), t.begin(), t.end());

  std::printf("ctl status, 20 workloads, 3 caches, server with %zu workers\n",
              ServerOptions{}.maxConnections);
  report("exchange (connect+request+answer)", single);
  report("ctl status (text output)", cli);
  report("exchange, 8 clients at once", concurrent);
  (*server)->Close();
  std::filesystem::remove_all(dir);
  return 0;
}
