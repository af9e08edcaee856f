// Idle cost of the menu: runs the refreshes the tickers and events queue, over a steady node
// (three workloads, ports, registry caches), and prints the native menu calls each refresh
// makes once the menu shows the state, plus the time a refresh takes.
//
//   bench_shell_refresh [rounds]
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "shell/testing/fake_tray_backend.hpp"
#include "shell/testing/scripted_dialogs.hpp"
#include "shell/tray_menu.hpp"
#include "unit/shell/shell_fakes.hpp"

int main(int argc, char** argv) {
  using namespace shell;
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 200;
  FakeTrayBackend backend;
  Tray tray(backend);
  ScriptedDialogs dialogs;
  testing::FakeNode node;
  node.config.NodeId = "node-1";
  node.config.ApiKey = "key";
  node.catalogue = {{"web", "Demo Web", {"default"}},
                    {"relay", "Demo Relay", {"default", "beta"}},
                    {"db", "Demo DB", {"default"}}};
  for (const char* name : {"web", "relay"}) {
    backend::Resource r;
    r.name = name;
    r.channel = "default";
    r.version = "1.0";
    r.metadata = nlohmann::ordered_json{{"port", 9000}};
    node.clientConfig.enabledResources.push_back(r);
  }
  auto port = testing::describedOption("port", "Port");
  auto mode = testing::describedOption("mode", std::nullopt, "boolean");
  node.options["web/default"] = {port, mode};
  node.options["relay/default"] = {port};
  kube::PodStatus pod;
  pod.Version = "1.0";
  pod.Status = "Running";
  pod.ExtendedStatus = {"peers: 4"};
  pod.PortStatus =
      kube::PortStatusSummary{std::nullopt, {{30303, "tcp", "open", std::nullopt, ""}}};
  node.pods = kube::PodStatusMap{{"web", pod}, {"relay", pod}};
  node.caches = {{"docker.io", "/c/docker.io", 1500000}, {"ghcr.io", "/c/ghcr.io", 42}};

  Shell::Options o;
  o.open = [](const std::string&) { return core::Error(); };
  o.enableStartup = [] { return core::Error(); };
  o.updater.env = platform::EnvironmentType::Unknown;
  Shell shell(tray, dialogs, node, o);
  shell.InitializeMenu();
  auto& l = shell.Listener();
  l.DesiredStateChanged("RUN");
  l.ActualStateChanged("RUN");
  l.NatsConnected(true);
  l.StartOptionsChanged(config::DefaultStartOptions());
  auto& p = shell.Processor();
  p.CheckApiKey(false);
  p.RefreshEnabledWorkloads();
  p.RefreshAll();
  if (!p.WaitIdle(std::chrono::seconds(30))) return 1;
  const std::size_t setupCalls = backend.CallCount();
  backend.ClearCalls();

  // One round: what the 5 s ticker, the 30 s ticker and a burst of events queue.
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < rounds; ++i) {
    p.RefreshStatus();
    p.RefreshPodStatus();
    p.RefreshEnabledWorkloads();
    p.RefreshAll();
    if (!p.WaitIdle(std::chrono::seconds(30))) return 1;
  }
  const double elapsed =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  const std::size_t idleCalls = backend.CallCount();
  std::printf("menu built and filled: %zu native calls\n", setupCalls);
  std::printf("idle rounds: %d (status, pods, workloads, all)\n", rounds);
  std::printf("native menu calls per idle round: %.3f (total %zu)\n",
              static_cast<double>(idleCalls) / rounds, idleCalls);
  std::printf("time per idle round: %.3f ms\n", elapsed / rounds);
  shell.Shutdown();
  return idleCalls == 0 ? 0 : 2;
}
