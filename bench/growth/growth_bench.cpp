// How the node's costs grow with the amount of work: a catalogue and a cluster of 1, 10, 100 and
// 500 workloads (pods with port annotations, extended status lines and metrics), and for each
// size the time (median of the rounds) and the heap memory (bytes allocated, and the most held
// at once above what was held before) of
//   REPORT_STATUS and LIST_CONTAINERS, answered by the command server over the Kubernetes API
//     stand-in (the command channel itself is left out: nats_report_status_bench has it);
//   the network requirements (catalogue, template downloads from a loopback host, rendering);
//   one full menu refresh after every workload's status changed (time and native menu calls,
//     counted by the recording tray backend), and the menu's first fill.
// The last column is the ratio of 500 to 100 workloads: linear growth is 5.
//
//   growth_bench [rounds] [sizes...]      default 5 rounds, sizes 1 10 100 500
#include <fmt/format.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <new>
#include <string>
#include <vector>

#include "kube/operator_resources.hpp"
#include "nats/adapters.hpp"
#include "nats/server.hpp"
#include "requirements_fixture.hpp"
#include "shell/testing/fake_tray_backend.hpp"
#include "shell/testing/scripted_dialogs.hpp"
#include "shell/tray_menu.hpp"
#include "standin_fixture.hpp"
#include "unit/nats/fakes.hpp"
#include "unit/shell/shell_fakes.hpp"
#include "unit/workload/http_server.hpp"
#include "workload/requirements.hpp"

// ---- heap accounting: every allocation of the process, counted while a measure runs ----

namespace {
// The counters are running totals for the whole process, and the measures work with differences
// between two readings. gAllocated only rises, gLive goes up and down with the blocks held, and
// gPeak is the highest gLive seen since it was last reset. Threads of the servers and of the menu
// allocate too, so all three are atomic.
std::atomic<long long> gAllocated{0}, gLive{0}, gPeak{0};

// Counts the block's usable size, not the size asked for, because a delete may bring only the
// pointer; both sides then use the same number and gLive comes out even. Nothing here may allocate
// through operator new, which would call back into this function.
void noteAlloc(void* p) {
  if (!p) return;
  const auto n = static_cast<long long>(malloc_usable_size(p));
  gAllocated.fetch_add(n, std::memory_order_relaxed);
  const long long live = gLive.fetch_add(n, std::memory_order_relaxed) + n;
  long long peak = gPeak.load(std::memory_order_relaxed);
  // A failed exchange reloads peak, so the loop ends once another thread has stored a higher
  // value. With live 500 and peak 300, a thread that stores 600 first makes the exchange fail,
  // peak becomes 600, and the 600 is kept.
  while (live > peak && !gPeak.compare_exchange_weak(peak, live, std::memory_order_relaxed)) {
  }
}
// Has to run before the block is freed, since the size is read from the block itself.
void noteFree(void* p) {
  if (p) gLive.fetch_sub(static_cast<long long>(malloc_usable_size(p)), std::memory_order_relaxed);
}
// operator new must return a usable pointer even for zero bytes, so a request for 0 becomes 1.
// Failure is reported by throwing, as callers of new expect.
void* allocate(std::size_t n) {
  void* p = std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  noteAlloc(p);
  return p;
}
void* allocateAligned(std::size_t n, std::align_val_t a) {
  void* p = nullptr;
  // posix_memalign accepts only alignments that are a multiple of the pointer size, so smaller
  // ones are raised to it. Its blocks are given back with std::free, which lets release serve both
  // kinds of allocation.
  if (posix_memalign(&p, std::max(sizeof(void*), static_cast<std::size_t>(a)), n ? n : 1) != 0) {
    throw std::bad_alloc();
  }
  noteAlloc(p);
  return p;
}
void release(void* p) {
  noteFree(p);
  std::free(p);
}
}  // namespace

// The replaced forms all go through the same helpers. A form left to the library could add a block
// without removing it, or the reverse, and gLive would drift.
void* operator new(std::size_t n) { return allocate(n); }
void* operator new[](std::size_t n) { return allocate(n); }
void* operator new(std::size_t n, std::align_val_t a) { return allocateAligned(n, a); }
void* operator new[](std::size_t n, std::align_val_t a) { return allocateAligned(n, a); }
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
// The size and alignment passed to these forms are ignored, because noteFree asks the allocator
// for the size.
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }
void operator delete(void* p, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, std::align_val_t) noexcept { release(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { release(p); }

namespace {

using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

// Filled by position in measure and menuFigures, so the order of the fields matters. A value of -1
// in calls or threads means not counted, and the table leaves that part of the cell out.
struct Figure {
  double ms = 0;            // median time
  long long allocated = 0;  // bytes allocated by one run (median)
  long long peak = 0;       // most bytes held at once above the start (median)
  long long calls = -1;     // native menu calls, where counted
  long threads = -1;        // threads the menu holds once filled, where counted
};

// Reads the kernel's count for this process; atol skips the blanks after the 8 characters of the
// label. Returns -1 when the line can't be found.
long threadCount() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("Threads:")) return std::atol(line.c_str() + 8);
  }
  return -1;
}

// Takes the upper middle for an even count: of 4 sorted values it returns the third. The vector
// must not be empty, which holds because rounds is at least 1.
template <class T>
T median(std::vector<T> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Runs fn `rounds` times; fn returns false on failure.
Figure measure(int rounds, const std::function<bool()>& fn) {
  std::vector<double> ms;
  std::vector<long long> alloc, peak;
  for (int i = 0; i < rounds; ++i) {
    const long long a0 = gAllocated.load(), l0 = gLive.load();
    // Starting the peak at the bytes already held makes the later difference the extra memory of
    // this run alone. Measures share these globals, so two must not run at the same time.
    gPeak.store(l0);
    const auto t0 = Clock::now();
    // A failed run ends the whole program, so the table never holds the time of a call that gave
    // up early.
    if (!fn()) {
      std::fprintf(stderr, "growth_bench: a run failed\n");
      std::exit(1);
    }
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    alloc.push_back(gAllocated.load() - a0);
    peak.push_back(gPeak.load() - l0);
  }
  return {median(ms), median(alloc), median(peak)};
}

// Turns a result into a plain bool and prints the error with the name of the step.
bool ok(const core::Result<Json>& r, const char* what) {
  if (!r) std::fprintf(stderr, "%s: %s\n", what, r.error().message().c_str());
  return static_cast<bool>(r);
}

// The cluster side: workloads with their pods in the stand-in, added up to a size.
class Cluster {
 public:
  explicit Cluster(kubeworld::testing::StandIn& world) : world_(world) {}

  // Must succeed before GrowTo, which uses the client made here. The resource definitions come
  // first because the API serves the custom kinds only once they are defined; then the namespace,
  // and then the node in it.
  bool Init() {
    auto cfg = kube::RestConfigFromFile(world_.Kubeconfig());
    if (!cfg) return false;
    rest_ = std::make_shared<const kube::RestClient>(*cfg);
    dyn_ = std::make_unique<kube::DynamicClient>(rest_);
    auto crds = dyn_->Resource({"apiextensions.k8s.io", "v1", "customresourcedefinitions"});
    for (auto [plural, kind] : {std::pair{"vexanodes", "VexaNode"}, {"workloads", "Workload"}}) {
      Json crd = kubeworld::testing::NodeCrd(plural, kind);
      if (!ok(crds.Create(crd), "crd")) return false;
    }
    logging::Logger log;
    if (auto err = kube::EnsureNamespace(kube::UserNamespace, &log)) return false;
    // The node starts with an empty workload list; GrowTo fetches it by this name and fills the
    // list in.
    return ok(dyn_->Resource(config::VexaNodeGvr)
                  .Namespace(std::string(kube::UserNamespace))
                  .Create({{"apiVersion", "node.vexa.network/v1"},
                           {"kind", "VexaNode"},
                           {"metadata", {{"name", "vexa-node"}}},
                           {"spec", {{"workloads", Json::array()}}}}),
              "node");
  }

  // Only adds: after GrowTo(1), GrowTo(10) creates w1 to w9. A size at or below the present count
  // creates nothing and just writes the node's list again, so callers go through the sizes in
  // rising order.
  bool GrowTo(int n) {
    const std::string ns(kube::UserNamespace);
    auto admin = world_.Client();
    for (; count_ < n; ++count_) {
      const std::string name = fmt::format("w{}", count_);
      // The port numbers follow the workload's index, so w7 has 30007 and 40007. One port is open
      // and one closed with an error, which gives both shapes of entry to parse.
      Json ping = {{"ports", Json::array({{{"port", 30000 + count_},
                                           {"protocol", "tcp"},
                                           {"status", "open"},
                                           {"updated", "2027-01-04T12:00:00Z"}},
                                          {{"port", 40000 + count_},
                                           {"protocol", "udp"},
                                           {"status", "closed"},
                                           {"error", "no answer"},
                                           {"updated", "2027-01-04T12:00:00Z"}}})}};
      // Kubernetes annotation values are strings, so the JSON is stored as its text.
      Json ann = {{kube::WorkloadExtendedStatusAnnotation(),
                   Json::array({fmt::format("peers: {}", count_), "synced"}).dump()},
                  {kube::PingStatusAnnotation(), ping.dump()}};
      if (!ok(dyn_->Resource(config::WorkloadGvr)
                  .Namespace(ns)
                  .Create({{"apiVersion", "node.vexa.network/v1"},
                           {"kind", "Workload"},
                           {"metadata", {{"name", name}, {"annotations", ann}}}}),
              "workload")) {
        return false;
      }
      const std::string pod = name + "-pod";
      // The app label carries the workload's name, which ties the pod to it.
      if (!ok(dyn_->Resource({"", "v1", "pods"})
                  .Namespace(ns)
                  .Create({{"apiVersion", "v1"},
                           {"kind", "Pod"},
                           {"metadata",
                            {{"name", pod},
                             {"labels", {{"app", name}, {"vexaNodeStatus", "enabled"}}}}},
                           {"spec",
                            {{"containers",
                              Json::array({{{"name", "main"}, {"image", "x:1"}},
                                           {{"name", "exporter"}, {"image", "y:1"}}})}}}}),
              "pod")) {
        return false;
      }
      admin->Put("/vexa-admin/v1/pods/vexa-user/" + pod + "/status", R"({"phase":"Running"})",
                 "application/json");
      // Usage is given for the main container only; the exporter has none.
      admin->Put("/vexa-admin/v1/metrics/pods/vexa-user/" + pod,
                 R"({"containers":[{"name":"main","usage":{"cpu":"250m","memory":"52144Ki"}}]})",
                 "application/json");
      list_.push_back({{"name", name}, {"version", "1.0"}});
    }
    // The node resource lists every workload.
    auto res = dyn_->Resource(config::VexaNodeGvr).Namespace(ns);
    auto node = res.Get("vexa-node");
    if (!ok(node, "get node")) return false;
    // The fetched object is changed and sent back whole, so it keeps the resource version that a
    // Kubernetes update is checked against.
    Json updated = *node;
    updated["spec"]["workloads"] = list_;
    return ok(res.Update(updated), "update node");
  }

 private:
  kubeworld::testing::StandIn& world_;
  std::shared_ptr<const kube::RestClient> rest_;
  std::unique_ptr<kube::DynamicClient> dyn_;
  // Kept across calls, since each update replaces the node's whole list and must include the
  // workloads of earlier sizes.
  Json list_ = Json::array();
  // Number of workloads created so far, and also the index of the next one.
  int count_ = 0;
};

// The menu over a node of n workloads, each enabled with a running pod and two ports.
struct MenuFigures {
  // The fill is a single reading, as a menu is filled for the first time only once; the refresh is
  // a median over the rounds.
  Figure fill, refresh;
};

// Builds a new shell over a fake node for each size, so nothing is carried over from a smaller
// menu. The shell is declared after the tray, dialogs and node it works on and is therefore
// destroyed before them.
MenuFigures menuFigures(int n, int rounds) {
  using namespace shell;
  FakeTrayBackend backend;
  Tray tray(backend);
  ScriptedDialogs dialogs;
  shell::testing::FakeNode node;
  node.config.NodeId = "node-1";
  node.config.ApiKey = "key";
  // The generation shifts the figures so that each refresh finds every pod changed. For w99,
  // generation 0 gives 99% and 99 peers, generation 1 gives 0% and 100 peers, and the tcp port
  // goes from closed to open.
  auto podsAt = [n](int generation) {
    kube::PodStatusMap pods;
    for (int i = 0; i < n; ++i) {
      kube::PodStatus pod;
      pod.Version = "1.0";
      pod.Status = "Running";
      pod.Cpu = fmt::format("{}%", (i + generation) % 100);
      pod.Memory = "50Mi";
      pod.ExtendedStatus = {fmt::format("peers: {}", i + generation), "synced"};
      pod.PortStatus = kube::PortStatusSummary{
          std::nullopt,
          {{30000 + i, "tcp", generation % 2 ? "open" : "closed", std::nullopt, ""},
           {40000 + i, "udp", "open", std::nullopt, ""}}};
      pods[fmt::format("w{}", i)] = pod;
    }
    return pods;
  };
  // Catalogue entry, enabled resource and options must agree on the name and the "default"
  // channel; the options are keyed by both, as in "w0/default".
  for (int i = 0; i < n; ++i) {
    const std::string name = fmt::format("w{}", i);
    node.catalogue.push_back({name, fmt::format("Workload {}", i), {"default"}});
    backend::Resource r;
    r.name = name;
    r.channel = "default";
    r.version = "1.0";
    r.metadata = nlohmann::ordered_json{{"port", 30000 + i}};
    node.clientConfig.enabledResources.push_back(r);
    node.options[name + "/default"] = {shell::testing::describedOption("port", "Port")};
  }
  node.pods = podsAt(0);

  // The callbacks do nothing and return an empty error, so the benchmark opens no pages and leaves
  // the machine's startup settings alone.
  Shell::Options o;
  o.open = [](const std::string&) { return core::Error(); };
  o.enableStartup = [] { return core::Error(); };
  o.updater.env = platform::EnvironmentType::Unknown;
  Shell shell(tray, dialogs, node, o);
  auto& p = shell.Processor();
  MenuFigures out;
  // Read after the shell is constructed, so the difference covers threads started by the fill and
  // still running at its end.
  const long threadsBefore = threadCount();
  // The first fill: the menu built, then everything the node reports shown.
  backend.ClearCalls();
  const long long a0 = gAllocated.load(), l0 = gLive.load();
  gPeak.store(l0);
  const auto t0 = Clock::now();
  // The menu has to exist before the state changes and refreshes are sent to it. The clock stops
  // only when the processor reports idle, so work still queued is part of the figure.
  shell.InitializeMenu();
  auto& l = shell.Listener();
  l.DesiredStateChanged("RUN");
  l.ActualStateChanged("RUN");
  l.NatsConnected(true);
  l.StartOptionsChanged(config::DefaultStartOptions());
  p.CheckApiKey(false);
  p.RefreshEnabledWorkloads();
  p.RefreshAll();
  if (!p.WaitIdle(std::chrono::seconds(120))) std::exit(1);
  // Braces evaluate from left to right, so the time is taken before the other counters are read.
  out.fill = {std::chrono::duration<double, std::milli>(Clock::now() - t0).count(),
              gAllocated.load() - a0, gPeak.load() - l0,
              static_cast<long long>(backend.CallCount()), threadCount() - threadsBefore};

  // A full refresh after every pod's figures changed.
  int generation = 0;
  std::vector<long long> calls;
  out.refresh = measure(rounds, [&] {
    {
      // The shell is running by now and may read the pods from its own threads, so the swap is
      // made under the node's lock.
      std::lock_guard lk(node.mu);
      node.pods = podsAt(++generation);
    }
    // Cleared in each round, so that the count belongs to one refresh and the median is taken over
    // single refreshes.
    backend.ClearCalls();
    p.RefreshAll();
    const bool idle = p.WaitIdle(std::chrono::seconds(120));
    calls.push_back(static_cast<long long>(backend.CallCount()));
    return idle;
  });
  // measure knows nothing of menu calls and leaves the field at -1.
  out.refresh.calls = median(calls);
  shell.Shutdown();
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::clamp(std::atoi(argv[1]), 1, 100) : 5;
  std::vector<int> sizes;
  for (int i = 2; i < argc; ++i) sizes.push_back(std::max(1, std::atoi(argv[i])));
  if (sizes.empty()) sizes = {1, 10, 100, 500};
  // The cluster can only grow, so the sizes run from small to large whatever their order on the
  // command line.
  std::sort(sizes.begin(), sizes.end());

  kubeworld::testing::StandIn world({"--no-controllers", "--no-operator"});
  if (!world.Up()) {
    std::fprintf(stderr, "growth_bench: the Kubernetes API stand-in did not start\n");
    return 1;
  }
  ::setenv("KUBECONFIG", world.Kubeconfig().c_str(), 1);
  Cluster cluster(world);
  if (!cluster.Init()) return 1;

  // The command server with the node's own cluster access; commands are handed to it directly.
  auto cfg = natsclient::NewNatsConfig("bench-key", "bench-node");
  // Nothing needs to be reached at these addresses, because the commands go straight to OnMessage.
  cfg.NatsUrl = "nats://127.0.0.1:1";
  cfg.NodeUrl = "http://127.0.0.1:1";
  auto ctrl = std::make_shared<nats_test::FakeController>();
  ctrl->status = {"RUN", "RUN", {}, true};
  natsclient::NatsServerServices services;
  services.Cluster = std::make_shared<natsclient::KubeClusterAccess>(logging::Logger());
  auto server = natsclient::NatsServer::NewNatsServer(&cfg, ctrl, {}, nullptr, services);
  if (!server) {
    std::fprintf(stderr, "growth_bench: %s\n", server.error().message().c_str());
    return 1;
  }
  // Makes the function that measure runs. The name and the expected count are copied, since they
  // are gone once this call returns; the server is used by reference.
  auto command = [&](const std::string& name, std::size_t expect) {
    return [&, name, expect] {
      natsclient::NatsPayload payload;
      payload.Data.Command = name;
      auto reply = (*server)->OnMessage(payload, true);
      // A reply with an error counts as a failed run, otherwise a quick refusal would pass for a
      // fast answer.
      if (!reply || reply->contains("error")) {
        std::fprintf(stderr, "%s: %s\n", name.c_str(), reply ? reply->dump().c_str() : "none");
        return false;
      }
      // The count is checked for this command only, so the 0 passed for LIST_CONTAINERS is not
      // used.
      if (name == "REPORT_STATUS") {
        const auto& w = (*reply)["podStatus"]["workloads"];
        if (w.size() != expect) {
          std::fprintf(stderr, "REPORT_STATUS: %zu workloads, expected %zu\n", w.size(), expect);
          return false;
        }
      }
      return true;
    };
  };

  wltest::TemplateHost host;
  // Each row gets one figure per size, in the order of sizes; the lookup by position further down
  // depends on that.
  std::map<std::string, std::vector<Figure>> table;
  for (int n : sizes) {
    std::fprintf(stderr, "growth_bench: %d workloads\n", n);
    if (!cluster.GrowTo(n)) return 1;
    table["REPORT_STATUS"].push_back(measure(rounds, command("REPORT_STATUS", std::size_t(n))));
    table["LIST_CONTAINERS"].push_back(measure(rounds, command("LIST_CONTAINERS", 0)));

    std::vector<workload::Resource> resources;
    for (int i = 0; i < n; ++i) {
      workload::Resource r;
      r.Name = fmt::format("bench-w{}", i);
      r.Version = fmt::format("1.0.{}", i);
      r.Metadata = benchwl::metadataFor(i);
      const std::string path = fmt::format("/files/workloads/{}/manifest", r.Name);
      host.serve(path, benchwl::manifestTemplate(i));
      r.Files["manifest"] = host.url(path);
      resources.push_back(std::move(r));
    }
    workload::RequirementsSources src;
    src.NodeVersion = "v3.6.6";
    // The catalogue comes from memory, while the templates are still downloaded from the loopback
    // host through the URLs in Files.
    src.FetchClientConfig = [&resources](const core::Context&, const workload::ClientConfigRequest&)
        -> core::Result<workload::ClientConfigResources> {
      return workload::ClientConfigResources{resources, {}};
    };
    workload::RequirementsConfig rc{"bench-key", "benchnode0000000000000000000000001", {}};
    table["network requirements"].push_back(measure(rounds, [&] {
      // The context is made inside the run because its 120 seconds count from its creation; a
      // shared one would run down over the rounds.
      auto ctx = core::Context::WithTimeout(core::Context::Background(), std::chrono::seconds(120));
      auto reqs = workload::GetNetworkRequirements(ctx, &rc, "", logging::Logger(), src);
      if (!reqs || reqs->size() != std::size_t(n)) {
        std::fprintf(stderr, "requirements: %s\n",
                     reqs ? "wrong count" : reqs.error().message().c_str());
        return false;
      }
      return true;
    }));

    auto menu = menuFigures(n, rounds);
    table["menu refresh"].push_back(menu.refresh);
    table["menu first fill"].push_back(menu.fill);
  }

  std::printf(
      "growth with the number of workloads: median of %d rounds; heap = bytes allocated "
      "by one run / most held at once\n\n",
      rounds);
  std::printf("%-22s", "cost");
  for (int n : sizes) std::printf(" %32s", fmt::format("{} workloads", n).c_str());
  // The ratio needs both sizes. Without this test the lookup below would read past the end of a
  // row.
  const bool ratio = std::find(sizes.begin(), sizes.end(), 100) != sizes.end() &&
                     std::find(sizes.begin(), sizes.end(), 500) != sizes.end();
  if (ratio) std::printf("  500/100 (time, heap, calls)");
  std::printf("\n");
  // Finds the figure by the position of n in sizes, so n must be one of them.
  const auto at = [&](const std::vector<Figure>& v, int n) {
    return v[std::size_t(std::find(sizes.begin(), sizes.end(), n) - sizes.begin())];
  };
  for (const char* row : {"REPORT_STATUS", "LIST_CONTAINERS", "network requirements",
                          "menu refresh", "menu first fill"}) {
    const auto& v = table[row];
    std::printf("%-22s", row);
    for (const auto& f : v) {
      std::string cell =
          fmt::format("{:.2f} ms {:.0f}/{:.0f} KiB", f.ms, f.allocated / 1024.0, f.peak / 1024.0);
      if (f.calls >= 0) cell += fmt::format(" {}c", f.calls);
      if (f.threads >= 0) cell += fmt::format(" {}t", f.threads);
      std::printf(" %32s", cell.c_str());
    }
    if (ratio) {
      // If 100 workloads take 10 ms and 500 take 50 ms, this prints 5.0, which is linear growth.
      // The floor of 1 keeps a row that allocated nothing from dividing by zero.
      const Figure a = at(v, 100), b = at(v, 500);
      std::printf("  %.1f, %.1f", b.ms / a.ms,
                  double(b.allocated) / double(std::max(1LL, a.allocated)));
      if (a.calls > 0) std::printf(", %.1f", double(b.calls) / double(a.calls));
    }
    std::printf("\n");
  }
  std::printf("\n(c: native menu calls of the tray backend; t: threads the filled menu holds)\n");
  return 0;
}
