// Cost of one PodDeployStatus call with 20 workloads, each with one running pod, against the
// Kubernetes API stand-in: requests per call (from the server's audit log) and the median time
// with the connection reused from call to call, beside the same call opening a fresh connection
// for every request.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "kube/node_status.hpp"
#include "kube/operator_resources.hpp"
#include "standin_fixture.hpp"

namespace {

using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

// Prints the error with the step's name, so that callers only have to stop.
bool ok(const core::Result<Json>& r, const char* what) {
  if (!r) std::fprintf(stderr, "%s: %s\n", what, r.error().message().c_str());
  return static_cast<bool>(r);
}

// Counts line ends, so a line still being written is left out until it is complete. A file that
// can't be opened counts as 0.
std::size_t auditLines(const std::string& path) {
  std::ifstream in(path);
  return static_cast<std::size_t>(std::count(std::istreambuf_iterator<char>(in), {}, '\n'));
}

// Needs at least one value, which the lower bound on iterations provides; an even count gives the
// upper middle.
double medianMs(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int iterations = argc > 1 ? std::clamp(std::atoi(argv[1]), 1, 1000) : 30;
  const int workloads = 20;
  // The process id keeps the logs of two runs at the same time apart, as a shared log would mix
  // their request counts.
  std::string audit = "/tmp/kube-status-bench-" + std::to_string(getpid()) + ".audit";
  kubeworld::testing::StandIn world({"--no-controllers", "--no-operator", "--audit-log", audit});
  if (!world.Up()) {
    std::fprintf(stderr, "stand-in did not start\n");
    return 1;
  }
  setenv("KUBECONFIG", world.Kubeconfig().c_str(), 1);
  auto cfg = kube::RestConfigFromFile(world.Kubeconfig());
  if (!cfg) return 1;
  auto rest = std::make_shared<const kube::RestClient>(*cfg);
  kube::DynamicClient dyn(rest);
  logging::Logger log;

  auto crds = dyn.Resource({"apiextensions.k8s.io", "v1", "customresourcedefinitions"});
  // Both kinds must be defined before objects of them can be created below.
  for (auto [plural, kind] : {std::pair{"vexanodes", "VexaNode"}, {"workloads", "Workload"}}) {
    Json crd = kubeworld::testing::NodeCrd(plural, kind);
    if (!ok(crds.Create(crd), "crd")) return 1;
  }
  if (auto err = kube::EnsureNamespace(kube::UserNamespace, &log)) return 1;
  const std::string ns(kube::UserNamespace);
  Json list = Json::array();
  // The same names w0 to w19 are used for the workload objects and for the pods' app labels
  // further down.
  for (int i = 0; i < workloads; ++i) list.push_back({{"name", "w" + std::to_string(i)}, {"version", "1.0"}});
  if (!ok(dyn.Resource(config::VexaNodeGvr).Namespace(ns).Create(
              {{"apiVersion", "node.vexa.network/v1"}, {"kind", "VexaNode"},
               {"metadata", {{"name", "vexa-node"}}}, {"spec", {{"workloads", list}}}}),
          "node"))
    return 1;
  auto admin = world.Client();
  for (int i = 0; i < workloads; ++i) {
    std::string name = "w" + std::to_string(i);
    // Small but valid values: one status line and an empty port list.
    Json ann = {{kube::WorkloadExtendedStatusAnnotation(), R"(["ok"])"},
                {kube::PingStatusAnnotation(), R"({"ports":[]})"}};
    if (!ok(dyn.Resource(config::WorkloadGvr).Namespace(ns).Create(
                {{"apiVersion", "node.vexa.network/v1"}, {"kind", "Workload"},
                 {"metadata", {{"name", name}, {"annotations", ann}}}}),
            "workload"))
      return 1;
    std::string pod = name + "-pod";
    if (!ok(dyn.Resource({"", "v1", "pods"}).Namespace(ns).Create(
                {{"apiVersion", "v1"}, {"kind", "Pod"},
                 {"metadata", {{"name", pod}, {"labels", {{"app", name}, {"vexaNodeStatus", "enabled"}}}}},
                 {"spec", {{"containers", Json::array({{{"name", "main"}, {"image", "x:1"}}})}}}}),
            "pod"))
      return 1;
    // With the controllers off, the phase and the usage are put in place through the admin path.
    admin->Put("/vexa-admin/v1/pods/vexa-user/" + pod + "/status", R"({"phase":"Running"})",
               "application/json");
    admin->Put("/vexa-admin/v1/metrics/pods/vexa-user/" + pod,
               R"({"containers":[{"name":"main","usage":{"cpu":"250m","memory":"52144Ki"}}]})",
               "application/json");
  }

  // Requests of one call, as the server saw them.
  std::size_t before = auditLines(audit);
  // This untimed call is the one whose requests are counted. It also checks that a status came
  // back with all 20 workloads, so the timings below are not those of an empty answer.
  auto first = kube::PodDeployStatus(true, log);
  if (!first || !first->has_value() || (*first)->size() != static_cast<std::size_t>(workloads)) {
    std::fprintf(stderr, "unexpected status: %s\n", first ? "wrong size" : first.error().message().c_str());
    return 1;
  }
  // The server writes an audit line just after its answer; give the last one a moment.
  std::size_t perCall = auditLines(audit) - before;
  // Reads the log every 20 ms until two readings agree, for 2 seconds at most. Readings of 60, 62
  // and 62 end the loop with 62.
  for (auto until = Clock::now() + std::chrono::seconds(2); Clock::now() < until;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::size_t now = auditLines(audit) - before;
    if (now == perCall) break;
    perCall = now;
  }

  std::vector<double> reused, fresh;
  for (int i = 0; i < iterations; ++i) {
    auto t0 = Clock::now();
    auto r = kube::PodDeployStatus(true, log);
    reused.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    if (!r) return 1;
  }
  // The second mode needs its own client, since the connection behaviour is an option of the
  // client. getPodDeployStatus takes its clients as arguments, which is how this one gets used.
  kube::RestClientOptions closeEach;
  closeEach.freshConnectionPerRequest = true;
  auto freshRest = std::make_shared<const kube::RestClient>(*cfg, closeEach);
  kube::Clientset freshCs(freshRest);
  kube::DynamicClient freshDyn(freshRest);
  // The client counts its own requests, so the difference from here covers just the loop below and
  // the audit log isn't needed.
  std::uint64_t freshBefore = freshRest->Requests();
  for (int i = 0; i < iterations; ++i) {
    auto t0 = Clock::now();
    auto r = kube::getPodDeployStatus(true, &freshCs, &freshDyn, log);
    fresh.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    if (!r) return 1;
  }
  double a = medianMs(reused), b = medianMs(fresh);
  std::printf("PodDeployStatus, %d workloads with one running pod each, %d calls per mode\n",
              workloads, iterations);
  // For 20 workloads the sum is 1 + 40 + 1 + 20 = 62. The expected number is only printed beside
  // the counted one; a difference does not fail the run.
  std::printf("requests per call (server audit log): %zu (expected 1 + 2x%d + 1 + %d = %d)\n",
              perCall, workloads, workloads, 2 + 3 * workloads);
  std::printf("fresh-connection mode: %llu requests over %d calls\n",
              static_cast<unsigned long long>(freshRest->Requests() - freshBefore), iterations);
  std::printf("median reused connection: %.2f ms\n", a);
  std::printf("median fresh connection per request: %.2f ms\n", b);
  // A value above 1 means that reuse is faster: 60 ms against 20 ms prints 3.00.
  std::printf("ratio fresh / reused: %.2f\n", b / a);
  std::remove(audit.c_str());
  return 0;
}
