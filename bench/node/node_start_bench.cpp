// Time from desired "RUN" to actual "RUN" of the application process against the test world
// with every party, side by side with a floor measured on the same engine right before it:
//   fresh with pulls     the engine lacks the node, registry and operator images, layers
//                        and all (every local name of them is removed); floor: a "docker
//                        pull" of each, then the server and the proxies run until the API
//                        answers
//   fresh                images present, no cluster; floor: running them until the API answers
//   existing             the stopped, unchanged cluster of the run before; floor: "docker start"
//                        of the same containers side by side until the API answers
// and the share of each step of the application's starts, from the log's timestamps (a fresh
// cluster's operator goes in once its server answers, while its proxies finish).
//
// A node is at "RUN" only once its operator runs, and no start gets there without applying the
// operator's manifest ("kubectl apply -f operator.yml") and waiting for the operator's pod, which
// the world's node image starts a fixed time after it is made. The fresh floors therefore also
// go on to do just that, and the table shows the application against both: the floor until the
// API answers, and that floor with the operator applied and running.
//
//   VEXA_WORLD_DIR=<build-dev>/world-all node_start_bench [--no-proxies] [--rounds N]
//
// Each start is measured N times (default 3), floors and application in turn, and the table
// gives the medians: one start on a shared machine varies by a quarter or more.
//
// The node runs its three registry proxies (against the world's upstream) unless --no-proxies.
// The dev build names the images in the world's registry, so its pulls are real pulls.
#include <fmt/format.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../common/engine_bench.hpp"
#include "config/node_config.hpp"
#include "core/process.hpp"
#include "core/strings.hpp"
#include "node/settings.hpp"
#include "test_env.hpp"
#include "world/world_client.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using Clock = std::chrono::system_clock;

struct Record {
  double t = 0;  // seconds since the epoch
  std::string msg;
  json raw;
};

double parseTs(const std::string& ts) {
  // 2026-12-16T12:24:00.426Z
  std::tm tm{};
  if (!strptime(ts.c_str(), "%Y-%m-%dT%H:%M:%S", &tm)) return 0;
  double frac = 0;
  if (auto dot = ts.find('.'); dot != std::string::npos) frac = std::stod("0" + ts.substr(dot, 4));
  return static_cast<double>(timegm(&tm)) + frac;
}

std::vector<Record> readLog(const fs::path& p, std::size_t from) {
  std::error_code ec;
  // A new process rotates the log: the file then starts afresh.
  if (fs::file_size(p, ec) < from) from = 0;
  std::ifstream in(p);
  in.seekg(static_cast<std::streamoff>(from));
  std::vector<Record> out;
  for (std::string line; std::getline(in, line);) {
    json j = json::parse(line, nullptr, false);
    if (!j.is_object()) continue;
    out.push_back({parseTs(j.value("ts", "")), j.value("msg", ""), j});
  }
  return out;
}

bool waitFor(const std::function<bool()>& pred, std::chrono::seconds limit,
             std::chrono::milliseconds every = std::chrono::milliseconds(200)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(every);
  }
  return pred();
}

// How often a floor looks at what it waits for: each look starts a program (curl, docker or
// kubectl), so this is near the least that keeps the floor from being a busy loop.
constexpr std::chrono::milliseconds kFloorPoll{50};

pid_t spawnApp(const std::string& bootstrapRoot, const fs::path& tmp) {
  std::vector<std::string> args = {vexa::test::Path("VEXA_NODE_BIN"), "--bootstrap-local-path",
                                   bootstrapRoot};
  std::vector<std::string> envs;
  for (char** e = environ; *e; ++e) envs.emplace_back(*e);
  envs.push_back("TMPDIR=" + tmp.string());
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), envp.data()) != 0) return -1;
  return pid;
}

void stopApp(pid_t pid) {
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
}

double since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Runs a command; its output, or nothing when it failed.
std::optional<std::string> run(const std::vector<std::string>& argv) {
  auto r = core::RunProcess(argv);
  if (!r || r->exitCode != 0) {
    std::fprintf(stderr, "node_start_bench: %s failed: %s\n", argv[0].c_str(),
                 r ? r->err.c_str() : r.error().message().c_str());
    return std::nullopt;
  }
  return std::string(core::TrimSpace(r->out));
}

// Commands side by side; true when all succeeded.
bool runAll(const std::vector<std::vector<std::string>>& commands) {
  std::vector<std::future<bool>> all;
  for (const auto& c : commands) {
    all.push_back(std::async(std::launch::async, [c] { return run(c).has_value(); }));
  }
  bool ok = true;
  for (auto& f : all) ok = f.get() && ok;
  return ok;
}

// The host address of a container's published port, e.g. "127.0.0.1:41234".
std::string published(const std::string& container, const std::string& port) {
  auto out = run({"docker", "port", container, port});
  return out ? out->substr(0, out->find('\n')) : std::string();
}

// Whether the Kubernetes API at addr answers HTTPS at all (any status counts).
bool apiAnswers(const std::string& addr) {
  auto r = core::RunProcess({"curl", "-sk", "-o", "/dev/null", "-m", "2", "-w", "%{http_code}",
                             "https://" + addr + "/version"});
  return r && r->out != "000" && !r->out.empty();
}

bool registryListens(const std::string& container) {
  auto r = core::RunProcess({"docker", "logs", container});
  return r && (r->out + r->err).find("listening on") != std::string::npos;
}

// Seconds of a floor: until the API answered (and the proxies listened), and until the operator
// ran; negative where that was not reached.
struct FloorTimes {
  double api = -1;
  double op = -1;
};

// The operator's pod phases, e.g. "Running", or empty.
std::string operatorPhases(const std::vector<std::string>& kubectl) {
  std::vector<std::string> argv = kubectl;
  for (const char* a :
       {"get", "pods", "-n", "node-operator-system", "-o", "jsonpath={.items[*].status.phase}"})
    argv.emplace_back(a);
  auto r = core::RunProcess(argv);
  return r && r->exitCode == 0 ? r->out : std::string();
}

// The bare minimum a cluster start needs of the engine: the server and the proxies run (side
// by side) until the API answers and each proxy listens; then, with an operator manifest, the
// server's kubeconfig copied out, the manifest applied with kubectl and the operator's pod
// waited for. The containers are removed afterwards.
FloorTimes floorRun(const std::string& nodeImage, const std::string& registryImage,
                    const std::string& upstream, int proxies, const std::string& label,
                    const std::string& operatorManifest, const fs::path& scratch) {
  const std::string network = "k3d-vexa-node";
  const std::string server = "bench-floor-server";
  std::vector<std::string> names = {server};
  std::vector<std::vector<std::string>> runs = {{"docker",
                                                 "run",
                                                 "-d",
                                                 "--name",
                                                 server,
                                                 "--label",
                                                 label,
                                                 "--network",
                                                 network,
                                                 "--hostname",
                                                 server,
                                                 "--tmpfs",
                                                 "/run",
                                                 "--tmpfs",
                                                 "/var/run",
                                                 "-e",
                                                 "K3S_TOKEN=bench",
                                                 "-e",
                                                 "K3S_KUBECONFIG_OUTPUT=/output/kubeconfig.yaml",
                                                 "-p",
                                                 "127.0.0.1::6443",
                                                 nodeImage,
                                                 "server",
                                                 "--tls-san",
                                                 "127.0.0.1"}};
  for (int i = 0; i < proxies; ++i) {
    const std::string name = "bench-floor-proxy-" + std::to_string(i);
    names.push_back(name);
    runs.push_back({"docker", "run", "-d", "--name", name, "--label", label, "--network", network,
                    "-e", "REGISTRY_PROXY_REMOTEURL=" + upstream, "-p", "127.0.0.1::5000",
                    registryImage});
  }
  const auto t0 = std::chrono::steady_clock::now();
  bool ok = runAll(runs);
  std::string api;
  // The API first: the operator goes in from then on, while the proxies finish.
  ok = ok && waitFor(
                 [&] {
                   if (api.empty()) api = published(server, "6443/tcp");
                   return !api.empty() && apiAnswers(api);
                 },
                 std::chrono::seconds(120), kFloorPoll);
  std::future<double> op;  // seconds until the operator ran, negative when it did not
  if (ok && !operatorManifest.empty()) {
    op = std::async(std::launch::async, [&] {
      const std::string kubeconfig = (scratch / "floor-kubeconfig.yaml").string();
      const std::vector<std::string> kubectl = {"kubectl", "--kubeconfig", kubeconfig, "--server",
                                                "https://" + api};
      std::vector<std::string> apply = kubectl;
      apply.insert(apply.end(), {"apply", "-f", operatorManifest});
      const bool ran =
          run({"docker", "cp", server + ":/output/kubeconfig.yaml", kubeconfig}) && run(apply) &&
          waitFor([&] { return operatorPhases(kubectl).find("Running") != std::string::npos; },
                  std::chrono::seconds(120), kFloorPoll);
      return ran ? since(t0) : -1.0;
    });
  }
  ok = ok && waitFor(
                 [&] {
                   for (std::size_t i = 1; i < names.size(); ++i) {
                     if (!registryListens(names[i])) return false;
                   }
                   return true;
                 },
                 std::chrono::seconds(120), kFloorPoll);
  FloorTimes times;
  if (ok) times.api = since(t0);
  if (op.valid()) {
    const double ran = op.get();
    if (ok && ran >= 0) times.op = std::max(ran, times.api);
  }
  std::vector<std::string> rm = {"docker", "rm", "-f", "-v"};
  rm.insert(rm.end(), names.begin(), names.end());
  core::RunProcess(rm);
  return times;
}

// "docker start" of the containers side by side until the API of the server answers.
double floorStart(const std::vector<std::string>& containers, const std::string& server) {
  std::vector<std::vector<std::string>> starts;
  for (const auto& c : containers) starts.push_back({"docker", "start", c});
  const auto t0 = std::chrono::steady_clock::now();
  bool ok = runAll(starts);
  std::string api;
  ok = ok && waitFor(
                 [&] {
                   if (api.empty()) api = published(server, "6443/tcp");
                   return !api.empty() && apiAnswers(api);
                 },
                 std::chrono::seconds(120), kFloorPoll);
  const double took = since(t0);
  std::vector<std::vector<std::string>> stops;
  for (const auto& c : containers) stops.push_back({"docker", "stop", c});
  runAll(stops);
  return ok ? took : -1;
}

// The steps of one start, as the first record of each marker after the desired "RUN".
// Returns the seconds from desired to actual "RUN", negative when the log has no such start.
double report(const char* title, const std::vector<Record>& log) {
  double t0 = 0, tRun = 0;
  for (const auto& r : log) {
    if (!t0 && r.msg == "changing desired state" && r.raw.value("desiredState", "") == "RUN")
      t0 = r.t;
    if (t0 && r.msg == "changing actual state" && r.raw.value("actualState", "") == "RUN") {
      tRun = r.t;
      break;
    }
  }
  if (!t0 || !tRun) {
    std::printf("%s: no desired RUN to actual RUN in the log\n", title);
    return -1;
  }
  const std::vector<std::pair<std::string, std::string>> markers = {
      {"starting vexa node", "wait for the monitor, state CLUSTER_STARTING"},
      {"creating cluster",
       "key probe, requirements, start files, configuration, existing-cluster start"},
      {"updating default kubeconfig",
       "proxy image check; fresh: pulls, server start until the API answers"},
      {"creating operator", "kubeconfig, operator image import, operator lookup"},
      {"successfully created cluster", "operator install (kubectl), the proxies' finish"},
      {"creating resource", "namespace"},
      {"updating resource", "existing-cluster checks, operator lookup, namespace"},
      {"vexa node created", "node resource apply"},
      {"vexa node successfully started", "hardware report, configuration save"},
      {"__OPERATOR_STARTING", "controller hand-over"},
      {"__RUN", "operator running (monitor probe)"},
  };
  std::printf("%s: desired RUN -> actual RUN %.2f s\n", title, tRun - t0);
  double prev = t0;
  for (const auto& [msg, label] : markers) {
    double at = 0;
    for (const auto& r : log) {
      if (r.t < prev || r.t > tRun) continue;
      const bool hit = msg == "__OPERATOR_STARTING"
                           ? r.msg == "changing actual state" &&
                                 r.raw.value("actualState", "") == "OPERATOR_STARTING"
                       : msg == "__RUN" ? r.t == tRun && r.msg == "changing actual state"
                                        : r.msg == msg;
      if (hit) {
        at = r.t;
        break;
      }
    }
    if (!at) continue;
    std::printf("  %-70s %7.2f s %5.1f %%\n", label.c_str(), at - prev,
                100.0 * (at - prev) / (tRun - t0));
    prev = at;
  }
  return tRun - t0;
}

}  // namespace

int main(int argc, char** argv) {
  bool proxies = true;
  int rounds = 3;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--no-proxies") {
      proxies = false;
    } else if (a == "--rounds" && i + 1 < argc) {
      rounds = std::max(1, std::atoi(argv[++i]));
    } else {
      std::fprintf(stderr, "usage: node_start_bench [--no-proxies] [--rounds N]\n");
      return 2;
    }
  }
  auto env = world::LoadWorldEnv();
  if (!env) {
    std::fprintf(stderr, "node_start_bench: %s (start the world with VEXA_WORLD_PARTIES=all)\n",
                 env.error().message().c_str());
    return 1;
  }
  auto value = [&](const char* k) {
    auto v = world::EnvValue(*env, k);
    return v ? *v : std::string();
  };
  char tmpl[] = "/tmp/node-start-bench-XXXXXX";
  const fs::path dir = ::mkdtemp(tmpl);
  for (const char* d : {"home", "config", "state", "tmp"}) fs::create_directories(dir / d);
  ::setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
  ::setenv("XDG_STATE_HOME", (dir / "state").c_str(), 1);
  ::setenv("HOME", (dir / "home").c_str(), 1);
  ::setenv("VEXA_NODE_BACKEND_URL", value("VEXA_NODE_BACKEND_URL").c_str(), 1);
  ::setenv("VEXA_NODE_NATS_URL", value("VEXA_NODE_NATS_URL").c_str(), 1);
  for (const char* k : {"VEXA_NODE_REGISTRY_IMAGE", "VEXA_NODE_REGISTRY_UPSTREAM_URL"}) {
    if (proxies && value(k).empty()) {
      std::fprintf(stderr, "node_start_bench: the world has no %s (or use --no-proxies)\n", k);
      return 1;
    }
    ::setenv(k, value(k).c_str(), 1);
  }
  std::printf("registry proxies: %s\n", proxies ? "on (world upstream)" : "off");
  const fs::path logPath = dir / "state/vexa-node/service.log";

  // An account of its own, a fresh node, no cluster.
  const std::string key = "bench-" + core::NewUuidHex();
  const fs::path account = dir / "account.json";
  std::ofstream(account) << json{
      {"id", "bench-" + core::NewUuidHex().substr(0, 8)},
      {"apiKeys", {key}}}.dump();
  core::RunProcess({"curl", "-fsS", "-o", "/dev/null", "-H", "Content-Type: application/json",
                    "--data-binary", "@" + account.string(),
                    value("VEXA_WORLD_BACKEND_URL") + "/__admin/accounts"});
  fs::remove(account);
  config::NodeConfig cfg;
  cfg.NodeId = config::NewNodeId();
  config::SaveConfig(cfg);
  world::RemoveNodeCluster();

  node::Settings settings;
  logging::Logger quiet;
  if (auto err = settings.SetApiKey(key, quiet)) {
    std::fprintf(stderr, "set api key: %s\n", err.message().c_str());
    return 1;
  }
  node::StartOptions options;
  options.DisableProxies = !proxies;
  settings.SetPersistedStartOptions(&options);
  settings.SetDesiredRunState("RUN", std::nullopt);

  auto runOnce = [&](const char* title) -> double {
    std::error_code ec;
    const std::size_t from = fs::exists(logPath) ? fs::file_size(logPath, ec) : 0;
    const pid_t pid = spawnApp(value("VEXA_WORLD_BOOTSTRAP_ROOT"), dir / "tmp");
    const bool ok = waitFor(
        [&] {
          for (const auto& r : readLog(logPath, from)) {
            if (r.msg == "changing actual state" && r.raw.value("actualState", "") == "RUN")
              return true;
          }
          return false;
        },
        std::chrono::seconds(300));
    const auto records = readLog(logPath, from);
    stopApp(pid);  // QUIT stops the cluster; the next run finds it
    if (!ok) {
      std::printf("%s: no actual RUN within 300 s; last records:\n", title);
      const std::size_t n = records.size();
      for (std::size_t i = n > 25 ? n - 25 : 0; i < n; ++i) {
        std::printf("  %s %s\n", records[i].msg.c_str(), records[i].raw.value("error", "").c_str());
      }
      return -1;
    }
    return report(title, records);
  };

  const std::string nodeImage = value("VEXA_WORLD_NODE_IMAGE");
  const std::string operatorImage = value("VEXA_WORLD_OPERATOR_IMAGE");
  const std::string registryImage = value("VEXA_NODE_REGISTRY_IMAGE");
  const std::string upstream = value("VEXA_NODE_REGISTRY_UPSTREAM_URL");
  const std::string label = value("VEXA_WORLD_DOCKER_LABEL");
  const int proxyCount = proxies ? 3 : 0;
  std::vector<std::string> images = {nodeImage, operatorImage};
  if (proxies) images.push_back(registryImage);
  // The engine keeps an image's layers while any name holds them, and the world's own copies
  // (vexa-world/k3s:dev, the operator it built) are the same images under other names. Removing
  // only the node's names would leave every layer in place, and a "pull" would fetch manifests
  // alone. So every local name of these images goes before each pull, as on a bare machine, and
  // comes back at the end. Names that a running container holds (the world's registry image,
  // which its upstream runs) keep their layers: those pulls stay short in both columns.
  for (const auto& i : images) run({"docker", "pull", "-q", i});  // untimed: ids to look for
  std::map<std::string, std::vector<std::string>> namesById;      // image id -> local names
  for (const auto& i : images) {
    if (auto id = run({"docker", "image", "inspect", "-f", "{{.Id}}", i})) namesById[*id];
  }
  if (auto list =
          run({"docker", "images", "--no-trunc", "--format", "{{.Repository}}:{{.Tag}} {{.ID}}"})) {
    for (const auto& line : core::Split(*list, "\n")) {
      const auto cut = line.rfind(' ');
      if (cut == std::string::npos) continue;
      auto it = namesById.find(std::string(core::TrimSpace(line.substr(cut + 1))));
      if (it != namesById.end() && !line.starts_with("<none>"))
        it->second.push_back(line.substr(0, cut));
    }
  }
  auto removeImages = [&] {
    for (const auto& [id, names] : namesById) {
      for (const auto& n : names) core::RunProcess({"docker", "rmi", n});
    }
  };
  auto restoreNames = [&] {
    for (const auto& i : images) core::RunProcess({"docker", "pull", "-q", i});
    for (const auto& [id, names] : namesById) {
      for (const auto& n : names) core::RunProcess({"docker", "tag", id, n});
    }
  };
  // Each figure of a round, kept for the medians; a failed measure is left out.
  struct Row {
    const char* name;
    double target;
    std::vector<double> app, floor, operatorFloor;  // operatorFloor: with the operator running
  };
  std::vector<Row> rows = {{"fresh, with pulls", 1.1, {}, {}, {}},
                           {"fresh, images present", 1.3, {}, {}, {}},
                           {"existing, unchanged", 1.5, {}, {}, {}}};
  auto keep = [](std::vector<double>& v, double x) {
    if (x > 0) v.push_back(x);
  };
  const std::string operatorManifest = value("VEXA_WORLD_STARTFILES_DIR") + "/operator.yml";

  for (int round = 1; round <= rounds; ++round) {
    std::printf("\n== round %d of %d\n", round, rounds);
    // Fresh with pulls: the floor pulls each image, then runs the containers.
    world::RemoveNodeCluster();
    removeImages();
    {
      const auto t0 = std::chrono::steady_clock::now();
      bool ok = true;
      for (const auto& i : images) ok = ok && run({"docker", "pull", "-q", i}).has_value();
      const double pulls = since(t0);
      std::printf("floor pulls (one after another): %.2f s\n", pulls);
      if (ok) {
        const FloorTimes up =
            floorRun(nodeImage, registryImage, upstream, proxyCount, label, operatorManifest, dir);
        if (up.api >= 0) keep(rows[0].floor, pulls + up.api);
        if (up.op >= 0) keep(rows[0].operatorFloor, pulls + up.op);
      }
    }
    removeImages();
    keep(rows[0].app, runOnce("fresh cluster with pulls"));
    restoreNames();

    // Fresh with the images present.
    world::RemoveNodeCluster();
    const FloorTimes freshFloor =
        floorRun(nodeImage, registryImage, upstream, proxyCount, label, operatorManifest, dir);
    keep(rows[1].floor, freshFloor.api);
    keep(rows[1].operatorFloor, freshFloor.op);
    keep(rows[1].app, runOnce("fresh cluster"));

    // Existing and unchanged: the floor starts the same (stopped) containers; their operator is
    // there already.
    std::vector<std::string> containers;
    if (auto ids = run({"docker", "ps", "-aq", "--filter", "label=k3d.cluster=vexa-node"})) {
      for (const auto& id : core::Split(*ids, "\n")) {
        if (!id.empty()) containers.push_back(std::string(core::TrimSpace(id)));
      }
    }
    if (!containers.empty()) keep(rows[2].floor, floorStart(containers, "k3d-vexa-node-server-0"));
    keep(rows[2].app, runOnce("existing cluster"));
  }

  // Medians of the rounds (0 where none was measured); the ratio is of the medians.
  using enginebench::Median;
  auto ratio = [](double app, double floor) {
    return app <= 0 || floor <= 0 ? std::string("-") : fmt::format("{:.2f}x", app / floor);
  };
  auto secs = [](double x) { return x > 0 ? fmt::format("{:.2f}", x) : std::string("-"); };
  std::printf("\nmedians of %d rounds\n", rounds);
  std::printf("%-24s %9s %9s %7s %7s %16s %9s\n", "start", "app (s)", "floor (s)", "ratio",
              "target", "+operator (s)", "ratio");
  for (const auto& r : rows) {
    const double app = Median(r.app), floor = Median(r.floor), op = Median(r.operatorFloor);
    const bool over = app > 0 && floor > 0 && app / floor > r.target;
    std::printf("%-24s %9s %9s %7s %6.1fx %16s %9s%s\n", r.name, secs(app).c_str(),
                secs(floor).c_str(), ratio(app, floor).c_str(), r.target, secs(op).c_str(),
                ratio(app, op).c_str(), over ? "  (over)" : "");
  }

  world::RemoveNodeCluster();
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
