// Time from desired "RUN" to actual "RUN" of the application process against the test world
// with every party, for a fresh cluster and for the existing, unchanged one after a restart of
// the application, with the share of each step taken from the log's timestamps.
//
//   VEXA_WORLD_DIR=<build>/world-all node_start_bench [--no-proxies]
//
// The node runs its three registry proxies (against the world's upstream) unless --no-proxies.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "config/node_config.hpp"
#include "core/process.hpp"
#include "core/strings.hpp"
#include "node/settings.hpp"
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

bool waitFor(const std::function<bool()>& pred, std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return pred();
}

pid_t spawnApp(const std::string& bootstrapRoot, const fs::path& tmp) {
  std::vector<std::string> args = {VEXA_NODE_BIN, "--bootstrap-local-path", bootstrapRoot};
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

// The steps of one start, as the first record of each marker after the desired "RUN".
void report(const char* title, const std::vector<Record>& log) {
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
    return;
  }
  const std::vector<std::pair<std::string, std::string>> markers = {
      {"starting vexa node", "wait for the monitor, state CLUSTER_STARTING"},
      {"creating cluster",
       "key probe, requirements, start files, configuration, existing-cluster start"},
      {"successfully created cluster", "cluster creation"},
      {"creating operator", "operator image import, operator lookup"},
      {"creating resource", "operator install (kubectl), namespace"},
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
}

}  // namespace

int main(int argc, char** argv) {
  const bool proxies = !(argc > 1 && std::string(argv[1]) == "--no-proxies");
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

  auto runOnce = [&](const char* title) {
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
    } else
      report(title, records);
  };
  runOnce("fresh cluster");
  runOnce("existing cluster");

  world::RemoveNodeCluster();
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
