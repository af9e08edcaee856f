// A month of a node's life in a given time: the whole application (tray included when a display
// is given) against the test world with every party, through a random mix of what it meets,
// with the process's figures sampled along the way and a verdict for each at the end.
// Run through scripts/soak, which starts the world and the display:
//   soak_suite MINUTES SEED
// Environment: VEXA_SOAK_DISPLAY (a display with a tray host; without it the node runs without
// its shell), VEXA_SOAK_NODE_ENV (tests/world/node_env.sh, for the menu clicks),
// VEXA_SOAK_SAMPLES (default 24, at least 20).
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/process.hpp"
#include "core/strings.hpp"
#include "integration/app_harness.hpp"
#include "log/rotating_file.hpp"
#include "test_env.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using apptest::AppHarness;
using apptest::WaitFor;
using json = nlohmann::json;

// SIGTERM or SIGINT: the run ends early, the application is stopped and the figures so far
// are judged.
volatile std::sig_atomic_t gStop = 0;
extern "C" void onStop(int) { gStop = 1; }

void say(const std::string& s) {
  std::fprintf(stderr, "soak: %s\n", s.c_str());
  std::fflush(stderr);
}

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The actual state the log last reported ("" before the first).
std::string actualIn(const std::string& log) {
  const std::string key = "\"actualState\":\"";
  const auto at = log.rfind("\"msg\":\"changing actual state\"");
  if (at == std::string::npos) return {};
  const auto v = log.find(key, at);
  const auto end = log.find('\n', at);
  if (v == std::string::npos || (end != std::string::npos && v > end)) return {};
  const auto close = log.find('"', v + key.size());
  return log.substr(v + key.size(), close - v - key.size());
}

// The actual state the node logged last. Right after the log is set aside the running file has
// no change of state yet: the last one is in the file set aside, read once per file.
std::string lastActual(const AppHarness& h) {
  if (auto s = actualIn(h.Log()); !s.empty()) return s;
  static fs::path seen;
  static std::string state;
  if (auto previous = h.PreviousLogFile(); previous != seen) {
    seen = previous;
    state = previous.empty() ? std::string() : actualIn(readFile(previous));
  }
  return state;
}

// "Key:  123 kB" lines of a /proc file.
long procField(const std::string& file, const std::string& key) {
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(key + ":")) return std::atol(line.c_str() + key.size() + 1);
  }
  return -1;
}

struct Sample {
  double minute = 0;
  std::map<std::string, long> v;
};

// The figures in table order, how each is judged, and its unit.
enum class Kind { Memory, Count, Temp, Log };
struct Figure {
  std::string name;
  Kind kind;
};
const std::vector<Figure> kFigures = {
    {"rss_kib", Kind::Memory}, {"pss_kib", Kind::Memory}, {"vm_kib", Kind::Memory},
    {"threads", Kind::Count},  {"fds", Kind::Count},      {"sockets", Kind::Count},
    {"tmp_files", Kind::Temp}, {"log_bytes", Kind::Log},  {"containers", Kind::Count},
    {"networks", Kind::Count}, {"volumes", Kind::Count},
};

long countLines(const std::string& s) {
  long n = 0;
  for (const auto& l : core::Split(s, "\n")) n += core::TrimSpace(l).empty() ? 0 : 1;
  return n;
}

long dockerCount(const std::vector<std::string>& args) {
  auto r = core::RunProcess(args);
  return r && r->exitCode == 0 ? countLines(r->out) : -1;
}

double median(std::vector<long> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? double(v[n / 2]) : (double(v[n / 2 - 1]) + double(v[n / 2])) / 2.0;
}

class Soak {
 public:
  Soak(AppHarness& h, double minutes, unsigned seed, int samples)
      : h_(h), minutes_(minutes), rng_(seed), samples_(samples) {
    if (const char* d = std::getenv("VEXA_SOAK_DISPLAY")) display_ = d;
    if (!display_.empty()) nodeEnv_ = vexa::test::Path("VEXA_SOAK_NODE_ENV");
  }

  int Run() {
    if (auto err = start()) {
      say("cannot start: " + err.message());
      return 2;
    }
    begin_ = Clock::now();
    const auto total = std::chrono::duration<double>(minutes_ * 60.0);
    const auto end = begin_ + std::chrono::duration_cast<Clock::duration>(total);
    const auto gap = total / samples_;
    auto nextSample = begin_;
    // The rare events at fixed points of the run; the rest drawn at random.
    bool engineDone = false, purgeDone = false;
    while (Clock::now() < end && !gStop) {
      if (Clock::now() >= nextSample && int(samples.size()) < samples_) {
        sample();
        nextSample += std::chrono::duration_cast<Clock::duration>(gap);
        continue;
      }
      const double at = std::chrono::duration<double>(Clock::now() - begin_) / total;
      if (!engineDone && at >= 0.3) {
        engineDone = true;
        event("engine restart", [&] { return engineRestart(); });
        continue;
      }
      if (!purgeDone && at >= 0.55) {
        purgeDone = true;
        event("registry-proxy purge", [&] { return ctl({"proxies", "purge"}); });
        continue;
      }
      randomEvent();
    }
    while (int(samples.size()) < samples_ && !gStop) sample();
    if (gStop) say("interrupted: the figures so far");
    // The last sample of the temporary folder after the application has ended: what it leaves.
    // A clean end matters: a sanitizer build reports leaks only when the process exits itself.
    if (auto took = h_.Stop(30s)) {
      say("the application ended " + std::to_string(took->count()) + " ms after SIGTERM");
    } else {
      say("the application did not end within 30 s of SIGTERM and was killed");
      killedAtEnd_ = true;
    }
    tmpAtEnd_ = tmpFiles();
    return report();
  }

  std::vector<Sample> samples;

 private:
  using Step = std::function<std::string()>;

  core::Error start() {
    if (auto err = h_.NewNode()) return err;
    std::vector<std::string> env;
    if (!display_.empty()) env = {"DISPLAY=" + display_, "QT_QPA_PLATFORM=xcb"};
    if (auto err = h_.Start(env)) return err;
    if (auto err = h_.AskForRun(true)) return err;
    if (!WaitFor([&] { return lastActual(h_) == "RUN"; }, 600s)) {
      return core::Errorf("the node did not reach RUN (last actual {})", lastActual(h_));
    }
    desired_ = "RUN";
    say("node " + h_.NodeId() + " at RUN; pid " + std::to_string(h_.Pid()));
    return {};
  }

  // Runs one event, counts it, and notes its failure (failures of the mix are expected; they
  // are printed, and a node that stays broken shows in the figures and the final RUN check).
  void event(const std::string& name, const Step& fn) {
    auto& c = counts_[name];
    ++c.first;
    const std::string why = fn();
    if (!why.empty()) {
      ++c.second;
      if (c.second <= 3) say(name + ": " + why.substr(0, 300));
    }
    if (!h_.Running()) {
      say("the application ended; log kept in " + kept_.string());
      (void)h_.KeepLogs(kept_, 1);
      std::exit(1);
    }
  }

  void randomEvent() {
    struct Choice {
      int weight;
      std::string name;
      Step fn;
    };
    const bool running = desired_ == "RUN";
    std::vector<Choice> mix = {
        {30, "status probes", [&] { return statusBurst(); }},
        {display_.empty() ? 0 : 20, "menu refresh", [&] { return running ? menuRefresh() : ""; }},
        {8, "LIST_CONTAINERS", [&] { return command("LIST_CONTAINERS"); }},
        {5, "PULL_CONFIG", [&] { return command("PULL_CONFIG"); }},
        {4, "NODE_MONITOR_REQUEST",
         [&] {
           return command("NODE_MONITOR_REQUEST", {{"url", "/status"}}, true);
         }},
        {4, "RESTART_WORKLOAD",
         [&] {
           return command("RESTART_WORKLOAD", {{"workloadName", "demo-web"}}, true);
         }},
        {8, "log upload", [&] { return logUpload(); }},
        {5, "control status", [&] { return ctl({"status"}); }},
        {1, "nats-server restart", [&] { return natsRestart(); }},
        {2, "backend 500",
         [&] {
           return backendFailure(json{{"status", 500}});
         }},
        {1, "backend stall",
         [&] {
           return backendFailure(json{{"delayMs", 20000}});
         }},
        {1, "start-file host outage", [&] { return startFileOutage(); }},
        {3, "stop and run", [&] { return stopAndRun(); }},
        {2, "restart", [&] { return restart(); }},
        {4, "workload enable/disable", [&] { return workloadToggle(); }},
        {3, "config.json edited", [&] { return editConfig(); }},
        {2, "API key changed", [&] { return changeKey(); }},
    };
    int sum = 0;
    for (const auto& c : mix) sum += c.weight;
    int pick = std::uniform_int_distribution<int>(1, sum)(rng_);
    for (const auto& c : mix) {
      pick -= c.weight;
      if (pick <= 0) {
        event(c.name, c.fn);
        return;
      }
    }
  }

  // ---- the events ----

  std::string statusBurst() {
    const int n = std::uniform_int_distribution<int>(10, 40)(rng_);
    for (int i = 0; i < n; ++i) {
      auto a = h_.Request("REPORT_STATUS", json::object(), 20s);
      if (!a) return "REPORT_STATUS: " + a.error().message();
    }
    return {};
  }

  // A command over NATS; `errorsExpected` for those whose answer may carry an error here.
  std::string command(const std::string& cmd, const json& args = json::object(),
                      bool errorsExpected = false) {
    auto a = h_.Request(cmd, args, 60s);
    if (!a) return a.error().message();
    if (!errorsExpected && a->is_object() && a->contains("error") && !(*a)["error"].is_null()) {
      return a->dump().substr(0, 200);
    }
    if (cmd == "LIST_CONTAINERS") lastContainers_ = *a;
    return {};
  }

  std::string logUpload() {
    const std::string logId = "soak-" + core::NewUuidHex().substr(0, 12);
    json args;
    std::string cmd = "UPLOAD_SYSTEM_LOG";
    const int which = std::uniform_int_distribution<int>(0, 3)(rng_);
    if (which == 0) {
      args = {{"logId", logId}, {"source", "vexaNodeService"}};
    } else if (which == 1) {
      args = {{"logId", logId}, {"source", "k3dNodeServer"}};
    } else if (which == 2) {
      args = {{"logId", logId}, {"source", "kubeApi"}};
    } else {
      cmd = "UPLOAD_LOG";
      args = {{"logId", logId},
              {"namespace", "kube-system"},
              {"podName", "coredns"},
              {"containerName", "coredns"},
              {"tailLines", 100}};
      if (auto pod = somePod()) args.update(*pod);
    }
    auto a = h_.Request(cmd, args, 60s);
    if (!a) return cmd + ": " + a.error().message();
    if (std::bernoulli_distribution(0.35)(rng_)) {
      auto c = h_.Request("CANCEL_LOG_UPLOAD", {{"logId", logId}}, 20s);
      if (!c) return "CANCEL_LOG_UPLOAD: " + c.error().message();
    }
    return {};
  }

  // A workload pod of the last LIST_CONTAINERS answer, as log upload arguments.
  std::optional<json> somePod() const {
    std::optional<json> found;
    std::function<void(const json&)> walk = [&](const json& j) {
      if (found) return;
      if (j.is_object()) {
        if (j.contains("podName") && j.contains("namespace") && j["podName"].is_string()) {
          json a = {{"podName", j["podName"]}, {"namespace", j["namespace"]}};
          if (j.contains("containerName")) a["containerName"] = j["containerName"];
          if (j.contains("name") && !j.contains("containerName")) a["containerName"] = j["name"];
          found = a;
          return;
        }
        for (const auto& [k, v] : j.items()) walk(v);
      } else if (j.is_array()) {
        for (const auto& v : j) walk(v);
      }
    };
    walk(lastContainers_);
    return found;
  }

  // "Run" in the real menu while the node should run: the shell stores RUN again (no change)
  // and refreshes every section.
  std::string menuRefresh() {
    core::ProcessOptions o;
    o.env["DISPLAY"] = display_;
    // A dialog the mix left open (a start error's message) is answered first.
    const std::string script =
        ". \"$1\" || exit 2\n"
        "d=$(vexa_dialog_window) && { xdotool windowfocus --sync \"$d\"; "
        "xdotool key --window \"$d\" Return; sleep 0.3; }\n"
        "icon=$(vexa_tray_icon) || exit 3\n"
        "vexa_open_menu \"$icon\" || exit 4\n"
        "xdotool mousemove $((X + WIDTH / 2)) $((Y + 100)) click 1\n";
    auto r = core::RunProcess({"timeout", "30", "bash", "-c", script, "menu", nodeEnv_}, o);
    if (!r) return r.error().message();
    if (r->exitCode != 0) return "menu click exited " + std::to_string(r->exitCode) + " " + r->err;
    return {};
  }

  std::string ctl(const std::vector<std::string>& args, const std::string& input = "") {
    std::vector<std::string> argv = {vexa::test::Path("VEXA_NODE_BIN"), "ctl"};
    argv.insert(argv.end(), args.begin(), args.end());
    core::ProcessOptions o;
    if (!input.empty()) o.stdinData = input;
    auto r = core::RunProcess(argv, o);
    if (!r) return r.error().message();
    if (r->exitCode != 0) return "ctl " + core::Join(args, " ") + ": " + r->err;
    return {};
  }

  // Waits for the node to settle in the state it should be in.
  std::string settle(std::chrono::seconds limit = 300s) {
    const std::string want = desired_ == "RUN" ? "RUN" : "STOP";
    if (WaitFor([&] { return !h_.Running() || lastActual(h_) == want; }, limit) && h_.Running()) {
      return {};
    }
    return "no " + want + " within " + std::to_string(limit.count()) + " s (last actual " +
           lastActual(h_) + ")";
  }

  std::string setState(const std::string& state, bool fromControlSocket) {
    std::string why;
    if (fromControlSocket) {
      std::string verb = state;
      std::transform(verb.begin(), verb.end(), verb.begin(), ::tolower);
      why = ctl({verb});
    } else {
      if (auto err = h_.SetDesiredState(state)) return err.message();
      auto a = h_.Request("PULL_CONFIG", json::object(), 60s);
      if (!a) why = a.error().message();
    }
    desired_ = state == "STOP" ? "STOP" : "RUN";
    return why;
  }

  std::string stopAndRun() {
    const bool socket = std::bernoulli_distribution(0.5)(rng_);
    if (auto why = setState("STOP", socket); !why.empty()) return why;
    if (auto why = settle(120s); !why.empty()) return why;
    // Stopped for a while: a few probes meanwhile.
    (void)statusBurst();
    if (auto why = setState("RUN", !socket); !why.empty()) return why;
    return settle();
  }

  std::string restart() {
    const bool socket = std::bernoulli_distribution(0.5)(rng_);
    const auto from = h_.Mark();
    if (auto why = setState("RESTART", socket); !why.empty()) return why;
    // The restart passes through a stop before RUN again.
    WaitFor([&] { return h_.LoggedSince("\"msg\":\"changing actual state\"", from); }, 60s);
    return settle();
  }

  std::string natsRestart() {
    if (Clock::now() - lastNatsRestart_ < 5min) return statusBurst();
    lastNatsRestart_ = Clock::now();
    if (auto err = h_.World({"nats", "stop"})) return err.message();
    std::this_thread::sleep_for(
        std::chrono::seconds(std::uniform_int_distribution<int>(1, 5)(rng_)));
    if (auto err = h_.World({"nats", "start"})) return err.message();
    // Answered again within the reconnect delay and a margin.
    if (!WaitFor([&] { return h_.Request("REPORT_STATUS", json::object(), 1s).has_value(); },
                 60s)) {
      return "no answer within 60 s of the server's return";
    }
    return {};
  }

  // The next call for the node's client configuration fails as given; a PULL_CONFIG meets it.
  std::string backendFailure(json rule) {
    rule["endpoint"] = "GetClientConfig";
    rule["count"] = 1;
    if (auto err = h_.Admin("/__admin/failures", rule)) return err.message();
    (void)h_.Request("PULL_CONFIG", json::object(), 60s);
    (void)h_.Admin("/__admin/failures", json::object(), "DELETE");
    return settle();
  }

  // The file host refuses the start files while the node restarts: the start fails, is retried,
  // and succeeds once the host is back.
  std::string startFileOutage() {
    if (auto err = h_.Admin("/__admin/failures",
                            json{{"endpoint", "StartFile"}, {"count", 1000}, {"status", 503}})) {
      return err.message();
    }
    const bool socket = std::bernoulli_distribution(0.5)(rng_);
    std::string why = setState("RESTART", socket);
    std::this_thread::sleep_for(
        std::chrono::seconds(std::uniform_int_distribution<int>(5, 20)(rng_)));
    (void)h_.Admin("/__admin/failures", json::object(), "DELETE");
    if (!why.empty()) return why;
    return settle();
  }

  std::string workloadToggle() {
    const bool socket = std::bernoulli_distribution(0.5)(rng_);
    const std::string name = "demo-web";
    workloadOn_ = !workloadOn_;
    if (socket) return ctl({"workloads", workloadOn_ ? "enable" : "disable", name});
    // As the dashboard does it: the backend's client configuration, then PULL_CONFIG.
    const std::string url = h_.EnvValue("VEXA_WORLD_BACKEND_URL") + "/api/v3/client-config/" +
                            h_.NodeId() + "/workload/" + name;
    std::vector<std::string> argv = {"curl", "-fsS",
                                     "-o",   "/dev/null",
                                     "-m",   "30",
                                     "-H",   "X-API-KEY: " + h_.ApiKey(),
                                     "-H",   "Content-Type: application/json"};
    if (workloadOn_) {
      argv.insert(argv.end(), {"-X", "POST", "--data-binary",
                               json{{"nodeVersion", "dev"}, {"channel", "stable"}}.dump()});
    } else {
      argv.insert(argv.end(), {"-X", "DELETE"});
    }
    argv.push_back(url);
    auto r = core::RunProcess(argv);
    if (!r) return r.error().message();
    if (r->exitCode != 0)
      return "backend " + std::string(workloadOn_ ? "add" : "remove") + ": " + r->err;
    auto a = h_.Request("PULL_CONFIG", json::object(), 60s);
    return a ? std::string() : a.error().message();
  }

  // config.json written from outside with the same content laid out anew, in place or through
  // a rename as editors do: the monitor reloads it.
  std::string editConfig() {
    const fs::path cfg = h_.ConfigFile();
    auto j = json::parse(readFile(cfg), nullptr, false);
    if (!j.is_object()) return "config.json is not an object";
    const std::string text = j.dump(std::uniform_int_distribution<int>(0, 4)(rng_)) + "\n";
    if (std::bernoulli_distribution(0.5)(rng_)) {
      std::ofstream(cfg, std::ios::binary | std::ios::trunc) << text;
    } else {
      const fs::path tmp = cfg.string() + ".edit";
      std::ofstream(tmp, std::ios::binary) << text;
      fs::permissions(tmp, fs::perms::owner_read | fs::perms::owner_write);
      std::error_code ec;
      fs::rename(tmp, cfg, ec);
      if (ec) return "rename: " + ec.message();
    }
    std::this_thread::sleep_for(1s);
    return settle();
  }

  // A new key of the same account, given through the control socket or written into
  // config.json from outside.
  std::string changeKey() {
    const std::string key = "soak-" + core::NewUuidHex();
    if (auto err =
            h_.Admin("/__admin/accounts", json{{"id", h_.AccountId()}, {"apiKeys", {key}}})) {
      return err.message();
    }
    const auto from = h_.Mark();
    std::string why;
    if (std::bernoulli_distribution(0.5)(rng_)) {
      why = ctl({"set-api-key"}, key + "\n");
      if (why.empty()) (void)h_.SetApiKey(key);  // the harness's own copy of the key
    } else {
      auto j = json::parse(readFile(h_.ConfigFile()), nullptr, false);
      if (!j.is_object()) return "config.json is not an object";
      j["apiKey"] = key;
      std::ofstream(h_.ConfigFile(), std::ios::binary | std::ios::trunc) << j.dump() << "\n";
      (void)h_.SetApiKey(key);
    }
    if (!why.empty()) return why;
    // A new key means a new connection.
    if (!WaitFor([&] { return h_.LoggedSince("\"msg\":\"connected\"", from); }, 60s)) {
      return "no new connection within 60 s";
    }
    return settle();
  }

  std::string engineRestart() {
    if (auto err = h_.World({"engine", "stop"})) {
      if (err.message().find("left alone") != std::string::npos) {
        engineSkipped_ = true;
        return {};
      }
      return err.message();
    }
    std::this_thread::sleep_for(5s);
    if (auto err = h_.World({"engine", "start"})) return err.message();
    return settle();
  }

  // ---- samples ----

  // Files and folders under the program's temporary folder, but for its instance lock (one
  // empty file that stays by design: removing a lock file on exit would let a second instance
  // lock a new file while a third still holds the old one).
  long tmpFiles() const {
    long n = 0;
    std::error_code ec;
    const fs::path lock = h_.Dir() / "tmp" / "vexa-lock";
    for (auto it = fs::recursive_directory_iterator(h_.Dir() / "tmp", ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (it->path() != lock) ++n;
    }
    return n;
  }

  void sample() {
    // Taken with the node settled in the state it should be in, the mix's work finished.
    if (auto why = settle(); !why.empty()) say("before a sample: " + why);
    std::this_thread::sleep_for(3s);
    Sample s;
    s.minute = std::chrono::duration<double>(Clock::now() - begin_).count() / 60.0;
    const std::string proc = "/proc/" + std::to_string(h_.Pid());
    s.v["rss_kib"] = procField(proc + "/status", "VmRSS");
    s.v["threads"] = procField(proc + "/status", "Threads");
    // Virtual size: the stacks of threads that ended but were never joined stay mapped, so a
    // pile of them shows here though the live thread count stays flat.
    s.v["vm_kib"] = procField(proc + "/status", "VmSize");
    s.v["pss_kib"] = procField(proc + "/smaps_rollup", "Pss");
    long fds = 0, sockets = 0;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(proc + "/fd", ec)) {
      ++fds;
      std::error_code lec;
      if (fs::read_symlink(e.path(), lec).string().starts_with("socket:")) ++sockets;
    }
    s.v["fds"] = fds;
    s.v["sockets"] = sockets;
    s.v["tmp_files"] = tmpFiles();
    long bytes = 0;
    for (auto it = fs::recursive_directory_iterator(h_.Dir() / "state", ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      std::error_code sec;
      if (it->is_regular_file(sec)) bytes += long(it->file_size(sec));
    }
    s.v["log_bytes"] = bytes;
    s.v["containers"] =
        dockerCount({"docker", "ps", "-aq", "--filter", "label=k3d.cluster=vexa-node"});
    s.v["networks"] =
        dockerCount({"docker", "network", "ls", "-q", "--filter", "name=k3d-vexa-node"});
    s.v["volumes"] =
        dockerCount({"docker", "volume", "ls", "-q", "--filter", "label=k3d.cluster=vexa-node"});
    samples.push_back(s);
    say("sample " + std::to_string(samples.size()) + " at minute " + std::to_string(int(s.minute)) +
        ": rss " + std::to_string(s.v["rss_kib"]) + " KiB, threads " +
        std::to_string(s.v["threads"]));
  }

  int report() {
    std::printf("\nsoak: %.0f minutes, %zu samples, node %s\n", minutes_, samples.size(),
                h_.NodeId().c_str());
    std::printf("\n%6s", "minute");
    for (const auto& f : kFigures) std::printf(" %11s", f.name.c_str());
    std::printf("\n");
    for (const auto& s : samples) {
      std::printf("%6.1f", s.minute);
      for (const auto& f : kFigures) std::printf(" %11ld", s.v.at(f.name));
      std::printf("\n");
    }
    std::printf("\nevents (count, failed):");
    for (const auto& [name, c] : counts_)
      std::printf(" %s %d/%d;", name.c_str(), c.first, c.second);
    std::printf("%s\n",
                engineSkipped_ ? " (engine restart skipped: the machine's own engine)" : "");

    const std::size_t n = samples.size();
    if (n < 4) {
      std::printf("soak: 0 of %zu figures flat (too few samples to judge)\n", kFigures.size());
      return 1;
    }
    auto part = [&](const std::string& key, std::size_t from, std::size_t to) {
      std::vector<long> v;
      for (std::size_t i = from; i < to; ++i) v.push_back(samples[i].v.at(key));
      return v;
    };
    const logging::RotationOptions rotation;
    const long logBound = long(rotation.maxSize) * (rotation.maxBackups + 1);
    int flat = 0;
    std::printf("\n");
    for (const auto& f : kFigures) {
      const auto second = part(f.name, n / 4, n / 2), last = part(f.name, 3 * n / 4, n);
      const auto all = part(f.name, 0, n);
      bool ok = false;
      char why[200];
      switch (f.kind) {
        case Kind::Memory: {
          const double a = median(second), b = median(last);
          const double change = a > 0 ? 100.0 * (b - a) / a : 100.0;
          ok = a > 0 && change <= 5.0;
          std::snprintf(
              why, sizeof why,
              "median of the last quarter %.0f vs the second's %.0f (%+.1f %%, at most +5 %%)", b,
              a, change);
          break;
        }
        case Kind::Count: {
          // Pools of kept-alive connections and short-lived workers make counts vary from
          // sample to sample; growth shows as a last quarter that typically holds more than
          // the second ever did.
          const long a = *std::max_element(second.begin(), second.end());
          const double b = median(last);
          ok = b <= double(a) && b >= 0;
          std::snprintf(why, sizeof why,
                        "median of the last quarter %.1f vs the most of the second's %ld", b, a);
          break;
        }
        case Kind::Temp: {
          const long a = *std::max_element(second.begin(), second.end());
          const long b = *std::max_element(last.begin(), last.end());
          ok = b <= a && tmpAtEnd_ == 0;
          std::snprintf(
              why, sizeof why,
              "%ld left at the end besides the instance lock (none allowed); most in the last "
              "quarter %ld vs the "
              "second's %ld",
              tmpAtEnd_, b, a);
          break;
        }
        case Kind::Log: {
          const long most = *std::max_element(all.begin(), all.end());
          ok = most <= logBound;
          std::snprintf(why, sizeof why, "at most %ld bytes, rotation bound %ld", most, logBound);
          break;
        }
      }
      flat += ok ? 1 : 0;
      std::printf("%-11s %-8s %s\n", f.name.c_str(), ok ? "flat" : "NOT FLAT", why);
    }
    std::printf("soak: %d of %zu figures flat\n", flat, kFigures.size());
    std::fflush(stdout);
    return flat == int(kFigures.size()) && !killedAtEnd_ ? 0 : 1;
  }

  AppHarness& h_;
  double minutes_;
  std::mt19937 rng_;
  int samples_;
  std::string display_, nodeEnv_;
  std::string desired_ = "RUN";
  bool workloadOn_ = false, engineSkipped_ = false;
  json lastContainers_;
  Clock::time_point begin_, lastNatsRestart_{};
  std::map<std::string, std::pair<int, int>> counts_;
  long tmpAtEnd_ = -1;
  bool killedAtEnd_ = false;

 public:
  fs::path kept_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: soak_suite MINUTES SEED\n");
    return 2;
  }
  std::signal(SIGTERM, onStop);
  std::signal(SIGINT, onStop);
  const double minutes = std::atof(argv[1]);
  const unsigned seed = unsigned(std::strtoul(argv[2], nullptr, 10));
  const char* s = std::getenv("VEXA_SOAK_SAMPLES");
  const int samples = std::max(20, s ? std::atoi(s) : 24);
  if (minutes <= 0) {
    std::fprintf(stderr, "soak: minutes must be positive\n");
    return 2;
  }
  auto h = AppHarness::Create(vexa::test::WorldDefaultDir(), vexa::test::Path("VEXA_NODE_BIN"),
                              vexa::test::Path("VEXA_WORLD_DEMO_DIR"));
  if (!h) {
    std::fprintf(stderr, "soak: %s\n", h.error().message().c_str());
    return 2;
  }
  (*h)->TakeStartFilesFromHost(std::getenv("VEXA_SOAK_START_FILES_FROM_HOST") != nullptr);
  std::printf("soak: seed %u, %.0f minutes, %d samples\n", seed, minutes, samples);
  std::fflush(stdout);
  Soak soak(**h, minutes, seed, samples);
  const char* tmp = std::getenv("TMPDIR");
  soak.kept_ = fs::path(tmp && *tmp ? tmp : "/tmp") / "vexa-soak-logs";
  const int rc = soak.Run();
  if (rc != 0) (void)(*h)->KeepLogs(soak.kept_, 1);
  (void)(*h)->RemoveCluster();
  return rc;
}
