// Faults a user's machine meets, tried on the whole application against the test world with
// every party, one row each, with a pass condition checked here and the times printed:
//   engine restart, NATS server restart, 1,000 commands, the backend failing and stalling during
//   a start, SIGKILL during cluster creation, a full disk during a configuration save, and quit
//   in each state (a dialog open included, when a display with a tray is given).
// Run through scripts/reliability; it prints the table and exits 1 when a row fails.
//   reliability_suite [row-name-substring...]
#include <sys/mount.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/process.hpp"
#include "integration/app_harness.hpp"
#include "test_env.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using apptest::AppHarness;
using apptest::RecordSeconds;
using apptest::WaitFor;
using json = nlohmann::json;

struct Row {
  std::string name;
  std::string condition;
  std::string figure;
  enum { Pass, Fail, Skip } result = Fail;
  std::string why;
};

Row row(std::string name, std::string condition) {
  Row r;
  r.name = std::move(name);
  r.condition = std::move(condition);
  return r;
}

double secondsSince(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

std::string secs(double s) {
  char b[32];
  std::snprintf(b, sizeof b, "%.1f s", s);
  return b;
}

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Records of the current log whose message is `msg` (and level `level` when given).
std::vector<json> recordsOf(const AppHarness& h, const std::string& msg,
                            const std::string& level = "") {
  std::vector<json> out;
  for (auto& r : h.Records()) {
    if (r.value("msg", "") != msg) continue;
    if (!level.empty() && r.value("level", "") != level) continue;
    out.push_back(std::move(r));
  }
  return out;
}

// Failed starts: the controller writes one error record "starting node" for each (the cause is
// repeated by the records after it, which are not counted). Found by text, for polling.
std::size_t failedStarts(const std::string& log) {
  std::size_t n = 0;
  for (std::size_t at = 0; at < log.size();) {
    auto end = log.find('\n', at);
    if (end == std::string::npos) end = log.size();
    const std::string_view line(log.data() + at, end - at);
    if (line.starts_with("{\"level\":\"error\"") &&
        line.find("\"msg\":\"starting node\"") != std::string_view::npos) {
      ++n;
    }
    at = end + 1;
  }
  return n;
}

// The actual state of the node the current log last reported ("" before the first).
std::string lastActual(const AppHarness& h) {
  const std::string log = h.Log();
  const auto at = log.rfind("\"msg\":\"changing actual state\"");
  if (at == std::string::npos) return {};
  const auto begin = log.rfind('\n', at);
  const auto end = log.find('\n', at);
  const auto rec = json::parse(log.substr(begin == std::string::npos ? 0 : begin + 1,
                                          end == std::string::npos ? std::string::npos
                                                                   : end - (begin + 1)),
                               nullptr, false);
  return rec.is_object() ? rec.value("actualState", "") : "";
}

// A name fit for a folder: letters and digits, the rest as '-'.
std::string slug(const std::string& name) {
  std::string out;
  for (char c : name) {
    const bool keep = std::isalnum(static_cast<unsigned char>(c)) != 0;
    if (keep) {
      out += c;
    } else if (!out.empty() && out.back() != '-') {
      out += '-';
    }
  }
  while (!out.empty() && out.back() == '-') out.pop_back();
  return out;
}

// Asks a running node for "RUN" and waits for it; fails with the reason.
std::string toRun(AppHarness& h, std::chrono::seconds limit = 300s) {
  if (auto err = h.AskForRun()) return err.message();
  if (!WaitFor([&] { return lastActual(h) == "RUN"; }, limit)) {
    return "the node did not reach RUN within " + std::to_string(limit.count()) + " s";
  }
  return {};
}

// Quits the application and checks the 5 s bound; the row of the state it was in.
Row quitRow(AppHarness& h, const std::string& state) {
  Row r = row("quit at " + state, "the process ends within 5 s of SIGTERM");
  auto took = h.Stop(30s);
  if (!took) {
    r.figure = "killed after 30 s";
    r.why = "SIGTERM did not end it";
    return r;
  }
  r.figure = secs(took->count() / 1000.0);
  r.result = *took <= 5s ? Row::Pass : Row::Fail;
  if (r.result == Row::Fail) r.why = "took longer than 5 s";
  return r;
}

class Suite {
 public:
  Suite(AppHarness& h, std::vector<std::string> only, fs::path keptLogs)
      : h_(h), only_(std::move(only)), keptLogs_(std::move(keptLogs)) {}

  void Run() {
    // One node brought to RUN serves the rows that need one; rows that end it bring it back.
    step("1,000 commands", [&] { return commands(); });
    step("NATS server restart", [&] { return natsRestart(); });
    step("quit at RUN", [&] {
      if (auto why = ensureRun(); !why.empty()) return failed("quit at RUN", why);
      return quitRow(h_, "RUN");
    });
    step("engine restart", [&] { return engineRestart(); });
    step("quit at DOCKER", [&] { return quitAtDocker(); });
    step("SIGKILL during cluster creation", [&] { return killDuringCreation(); });
    step("backend 500 then stall during a start", [&] { return backendFailsDuringStart(); });
    step("full disk during a configuration save", [&] { return fullDisk(); });
    step("quit at STOPPED", [&] { return quitWhenStopped(); });
    step("quit with a dialog open", [&] { return quitWithDialog(); });
    h_.Stop(10s);
    (void)h_.RemoveCluster();
  }

  int Print() const {
    std::size_t w0 = 4, w1 = 6;
    for (const auto& r : rows_) {
      w0 = std::max(w0, r.name.size());
      w1 = std::max(w1, r.figure.size());
    }
    int failed = 0;
    std::printf("\n%-*s  %-*s  %-6s  %s\n", int(w0), "fault", int(w1), "figure", "result",
                "pass condition");
    for (const auto& r : rows_) {
      const char* res = r.result == Row::Pass ? "pass" : r.result == Row::Skip ? "skip" : "FAIL";
      if (r.result == Row::Fail) ++failed;
      std::printf("%-*s  %-*s  %-6s  %s%s%s\n", int(w0), r.name.c_str(), int(w1), r.figure.c_str(),
                  res, r.condition.c_str(), r.why.empty() ? "" : " -- ", r.why.c_str());
    }
    std::printf("\n%zu rows, %d failed", rows_.size(), failed);
    if (failed > 0) std::printf("; the application's logs of failed rows: %s", keptLogs_.c_str());
    std::printf("\n");
    return failed == 0 ? 0 : 1;
  }

 private:
  void step(const std::string& name, const std::function<Row()>& fn) {
    if (!only_.empty() && std::none_of(only_.begin(), only_.end(), [&](const std::string& o) {
          return name.find(o) != std::string::npos;
        })) {
      return;
    }
    std::fprintf(stderr, "reliability: %s ...\n", name.c_str());
    const auto t = Clock::now();
    const int firstStart = std::max(h_.Starts(), 1);
    Row row = fn();
    std::fprintf(stderr, "reliability: %s: %s (%.0f s)\n", name.c_str(),
                 row.result == Row::Pass ? "pass" : row.result == Row::Skip ? "skip" : row.why.c_str(),
                 secondsSince(t));
    // Rows measured on the way (a quit while the cluster is being made) follow their step's.
    std::vector<Row> made{std::move(row)};
    for (auto& r : sideRows_) made.push_back(std::move(r));
    sideRows_.clear();
    for (auto& r : made) {
      // The harness folder goes with the run: a failed row's logs are kept apart.
      if (r.result == Row::Fail) {
        if (auto err = h_.KeepLogs(keptLogs_ / slug(r.name), firstStart)) {
          std::fprintf(stderr, "reliability: %s\n", err.message().c_str());
        }
      }
      rows_.push_back(std::move(r));
    }
  }

  // An engine of the machine's own is never restarted: the row is skipped.
  static Row engineLeftAlone(Row r, const core::Error& err) {
    if (err.message().find("left alone") == std::string::npos) return failed(r.name, err.message());
    r.result = Row::Skip;
    r.why = "the container engine is the machine's own";
    return r;
  }

  // The reason on one line of the table (a command's message ends with its newline).
  static Row failed(const std::string& name, std::string why) {
    while (!why.empty() && std::isspace(static_cast<unsigned char>(why.back()))) why.pop_back();
    return Row{name, "", "-", Row::Fail, std::move(why)};
  }

  // A running node at RUN, made when missing.
  std::string ensureRun() {
    if (h_.NodeId().empty()) {
      if (auto err = h_.NewNode()) return err.message();
    }
    if (h_.Running() && lastActual(h_) == "RUN") return {};
    if (!h_.Running()) {
      if (auto err = h_.Start()) return err.message();
    }
    return toRun(h_);
  }

  Row commands() {
    Row r =
        row("1,000 commands", "1,000 REPORT_STATUS answered in turn; resident memory within 5 %");
    if (auto why = ensureRun(); !why.empty()) return failed(r.name, why);
    long base = 0;
    const auto t = Clock::now();
    for (int i = 0; i < 1000; ++i) {
      auto a = h_.Request("REPORT_STATUS", json::object(), 20s);
      if (!a || !a->is_object() || !a->contains("actualState")) {
        r.why = "command " + std::to_string(i + 1) +
                " unanswered: " + (a ? a->dump().substr(0, 200) : a.error().message());
        return r;
      }
      // The first hundred warm the caches and connections up; memory is compared after them.
      if (i == 99) base = h_.ResidentKiB();
    }
    const double took = secondsSince(t);
    const long after = h_.ResidentKiB();
    const double growth = base > 0 ? 100.0 * (double(after) - double(base)) / double(base) : 100.0;
    char fig[128];
    std::snprintf(fig, sizeof fig, "%.1f ms each; RSS %ld -> %ld KiB (%+.1f %%)",
                  1000.0 * took / 1000, base, after, growth);
    r.figure = fig;
    r.result = growth <= 5.0 ? Row::Pass : Row::Fail;
    if (r.result == Row::Fail) r.why = "resident memory grew by more than 5 %";
    return r;
  }

  Row natsRestart() {
    Row r = row(
        "NATS server restart",
        "commands answered again within the reconnect delay (10 s) + 1 s of the server's return");
    if (auto why = ensureRun(); !why.empty()) return failed(r.name, why);
    if (auto a = h_.Request("REPORT_STATUS", json::object(), 20s); !a) {
      return failed(r.name, "unanswered before the restart: " + a.error().message());
    }
    if (auto err = h_.World({"nats", "stop"})) return failed(r.name, err.message());
    std::this_thread::sleep_for(3s);
    if (auto err = h_.World({"nats", "start"})) return failed(r.name, err.message());
    const auto back = Clock::now();
    // The harness makes its own connection again: the old one ended with the server.
    std::string last;
    const bool answered = WaitFor(
        [&] {
          auto a = h_.Request("REPORT_STATUS", json::object(), 500ms);
          if (!a) last = a.error().message();
          return a.has_value();
        },
        60s);
    const double took = secondsSince(back);
    r.figure = answered ? secs(took) + " after the server's return" : "no answer in 60 s";
    r.result = answered && took <= 11.0 ? Row::Pass : Row::Fail;
    if (r.result == Row::Fail) r.why = "answered late or never (last: " + last + ")";
    return r;
  }

  Row engineRestart() {
    Row r = row("engine restart", "actual DOCKER while dockerd is away, then RUN unattended");
    if (auto why = ensureRun(); !why.empty()) return failed(r.name, why);
    const auto from = h_.Log().size();
    if (auto err = h_.World({"engine", "stop"})) return engineLeftAlone(r, err);
    const bool docker = WaitFor([&] { return h_.ReachedActual("DOCKER", from); }, 60s);
    if (auto err = h_.World({"engine", "start"})) return failed(r.name, err.message());
    const auto back = Clock::now();
    const bool run = docker && WaitFor([&] { return lastActual(h_) == "RUN"; }, 300s);
    r.figure =
        run ? secs(secondsSince(back)) + " from the engine's return to RUN" : "no RUN in 300 s";
    r.result = docker && run ? Row::Pass : Row::Fail;
    if (!docker)
      r.why = "actual state DOCKER was never reported";
    else if (!run)
      r.why = "the node did not return to RUN (last actual " + lastActual(h_) + ")";
    return r;
  }

  Row quitAtDocker() {
    Row r = row("quit at DOCKER", "the process ends within 5 s of SIGTERM");
    if (auto why = ensureRun(); !why.empty()) return failed(r.name, why);
    const auto from = h_.Log().size();
    if (auto err = h_.World({"engine", "stop"})) return engineLeftAlone(r, err);
    const bool docker = WaitFor([&] { return h_.ReachedActual("DOCKER", from); }, 60s);
    r = quitRow(h_, "DOCKER");
    if (!docker) r = failed(r.name, "actual state DOCKER was never reported");
    if (auto err = h_.World({"engine", "start"})) r = failed(r.name, err.message());
    return r;
  }

  // Killed while the cluster is being made, the next run ends at RUN with the cluster's own
  // containers only. On the way, a quit while the half-made cluster is being started again.
  Row killDuringCreation() {
    Row r = row("SIGKILL during cluster creation",
                "the next run reaches RUN with the cluster's own containers only");
    if (auto why = ensureRun(); !why.empty()) return failed(r.name, why);
    h_.Stop(30s);
    if (auto err = h_.RemoveCluster()) return failed(r.name, err.message());
    if (auto err = h_.Start()) return failed(r.name, err.message());
    if (!WaitFor([&] { return !h_.ClusterContainers(false).empty(); }, 180s)) {
      return failed(r.name, "no cluster container appeared in 180 s");
    }
    h_.Kill();

    if (auto err = h_.Start()) return failed(r.name, err.message());
    const bool starting = WaitFor([&] { return lastActual(h_) == "CLUSTER_STARTING"; }, 120s);
    Row quit = quitRow(h_, "STARTING");
    if (!starting) quit = failed(quit.name, "the node never reported CLUSTER_STARTING");
    sideRows_.push_back(quit);

    if (auto err = h_.Start()) return failed(r.name, err.message());
    const auto t = Clock::now();
    const bool run = WaitFor([&] { return lastActual(h_) == "RUN"; }, 300s);
    const auto all = h_.ClusterContainers(false);
    const auto running = h_.ClusterContainers(true);
    r.figure =
        run ? secs(secondsSince(t)) + " to RUN, " + std::to_string(all.size()) + " container(s)"
            : "no RUN in 300 s";
    // Registry proxies are off here: the server container is the cluster's only one.
    const bool onlyServer = all.size() == 1 && running.size() == 1 &&
                            all[0].find("server") != std::string::npos;
    r.result = run && onlyServer ? Row::Pass : Row::Fail;
    if (!run) {
      r.why = "the node did not reach RUN (last actual " + lastActual(h_) + ")";
    } else if (!onlyServer) {
      r.why = "containers:";
      for (const auto& c : all) r.why += " " + c;
      r.why += "; running " + std::to_string(running.size());
    }
    return r;
  }

  // The start's key probe (the account's workload list) answers 500, then, on the retry, stalls
  // past the client's bound. Each failed start is the controller's one error record.
  Row backendFailsDuringStart() {
    Row r = row("backend 500 then stall during a start",
                "each failed start ends within the client bound (15 s) + 5 s, is retried, leaves "
                "config.json unchanged; RUN once the backend answers");
    if (auto why = ensureRun(); !why.empty()) return failed(r.name, why);
    h_.Stop(30s);
    const std::string before = readFile(h_.ConfigFile());
    (void)h_.Admin("/__admin/failures", json::object(), "DELETE");
    for (const json& rule : {json{{"endpoint", "WorkLoads"}, {"count", 1}, {"status", 500}},
                             json{{"endpoint", "WorkLoads"}, {"count", 1}, {"delayMs", 60000}}}) {
      if (auto err = h_.Admin("/__admin/failures", rule)) return failed(r.name, err.message());
    }
    struct Clear {
      AppHarness& h;
      ~Clear() { (void)h.Admin("/__admin/failures", json::object(), "DELETE"); }
    } clear{h_};
    if (auto err = h_.Start()) return failed(r.name, err.message());
    const bool both = WaitFor([&] { return failedStarts(h_.Log()) >= 2; }, 180s);
    const bool unchanged = readFile(h_.ConfigFile()) == before;
    const bool run = both && WaitFor([&] { return lastActual(h_) == "RUN"; }, 300s);

    // Each failure against the begin of its start, both from the log's own times.
    const auto begins = recordsOf(h_, "starting vexa node");
    const auto fails = recordsOf(h_, "starting node", "error");
    std::vector<double> took;
    bool keyProbe = true;
    for (std::size_t i = 0; i < std::min<std::size_t>(fails.size(), 2); ++i) {
      const auto end = RecordSeconds(fails[i]);
      std::optional<double> begin;
      for (const auto& b : begins) {
        auto at = RecordSeconds(b);
        if (at && end && *at <= *end) begin = at;
      }
      took.push_back(begin && end ? *end - *begin : -1.0);
      if (fails[i].value("error", "").find("assuming invalid api-key") == std::string::npos) {
        keyProbe = false;
      }
    }
    const bool retried = !recordsOf(h_, "uncategorized start failure, removing and restarting")
                              .empty();
    if (took.size() == 2) {
      r.figure = "500: failed " + secs(took[0]) + " after its start began; stall: " +
                 secs(took[1]) + (run ? "; then RUN" : "");
    }
    const bool bounded = took.size() == 2 && took[0] >= 0 && took[1] >= 0 && took[0] <= 20.0 &&
                         took[1] <= 20.0;
    r.result = both && keyProbe && retried && bounded && unchanged && run ? Row::Pass : Row::Fail;
    if (!both)
      r.why = "two failed starts were not seen (" + std::to_string(failedStarts(h_.Log())) + ")";
    else if (!keyProbe)
      r.why = "a start failed elsewhere than at the key probe";
    else if (!retried)
      r.why = "the failed start was not retried";
    else if (!bounded)
      r.why = "a failed start was not bounded";
    else if (!unchanged)
      r.why = "config.json changed by a failed start";
    else if (!run)
      r.why = "no RUN after the backend recovered (last actual " + lastActual(h_) + ")";
    return r;
  }

  Row fullDisk() {
    Row r = row("full disk during a configuration save",
                "the save fails, the old config.json is intact and the node reaches RUN once space "
                "is back");
    if (::geteuid() != 0) {
      r.result = Row::Skip;
      r.why = "a small file system for the configuration needs root";
      return r;
    }
    if (auto why = ensureRun(); !why.empty()) return failed(r.name, why);
    h_.Stop(30s);
    const fs::path cfgDir = h_.ConfigFile().parent_path();
    const std::string before = readFile(h_.ConfigFile());
    // The folder's files move onto a 64 KiB file system mounted over it.
    std::map<fs::path, std::string> files;
    for (const auto& e : fs::directory_iterator(cfgDir)) {
      if (e.is_regular_file()) files[e.path().filename()] = readFile(e.path());
    }
    if (::mount("tmpfs", cfgDir.c_str(), "tmpfs", 0, "size=64k,mode=0700") != 0) {
      return failed(r.name, std::string("mount tmpfs: ") + std::strerror(errno));
    }
    struct Unmount {
      fs::path p;
      ~Unmount() { ::umount2(p.c_str(), MNT_DETACH); }
    } unmount{cfgDir};
    for (const auto& [name, text] : files) {
      std::ofstream out(cfgDir / name, std::ios::binary);
      out << text;
      out.close();
      fs::permissions(cfgDir / name, fs::perms::owner_read | fs::perms::owner_write);
    }
    // Fill what is left: the save has no room for its new copy.
    {
      std::ofstream fill(cfgDir / "filler", std::ios::binary);
      const std::string block(4096, 'x');
      for (int i = 0; i < 64 && fill.write(block.data(), block.size()); ++i) fill.flush();
    }
    if (auto err = h_.Start()) return failed(r.name, err.message());
    const bool saveFailed =
        WaitFor([&] { return h_.Logged("failed to save start options in config"); }, 300s);
    const std::string during = readFile(h_.ConfigFile());
    const bool intact = during == before && json::parse(during, nullptr, false).is_object();
    fs::remove(cfgDir / "filler");
    const auto t = Clock::now();
    const bool run = WaitFor([&] { return lastActual(h_) == "RUN"; }, 300s);
    h_.Stop(30s);
    r.figure = saveFailed ? (run ? "RUN " + secs(secondsSince(t)) + " after space came back"
                                 : "no RUN after space came back")
                          : "no save failure seen";
    r.result = saveFailed && intact && run ? Row::Pass : Row::Fail;
    if (!saveFailed)
      r.why = "the save did not fail (or was not logged)";
    else if (!intact)
      r.why = "config.json was damaged";
    else if (!run)
      r.why = "the node did not reach RUN (last actual " + lastActual(h_) + ")";
    return r;
  }

  Row quitWhenStopped() {
    Row r = row("quit at STOPPED", "the process ends within 5 s of SIGTERM");
    if (auto why = ensureRun(); !why.empty()) return failed(r.name, why);
    if (auto err = h_.SetDesiredState("STOP")) return failed(r.name, err.message());
    (void)h_.Request("PULL_CONFIG");
    if (!WaitFor([&] { return lastActual(h_) == "STOP"; }, 120s)) {
      return failed(r.name, "the node did not stop (last actual " + lastActual(h_) + ")");
    }
    return quitRow(h_, "STOPPED");
  }

  // The application with its tray on the display given by scripts/reliability, a node without a
  // key: the key question is open when SIGTERM comes.
  Row quitWithDialog() {
    Row r = row("quit with a dialog open", "the process ends within 5 s of SIGTERM");
    const char* display = std::getenv("VEXA_RELIABILITY_DISPLAY");
    if (!display || !*display) {
      r.result = Row::Skip;
      r.why = "no display with a tray (scripts/reliability starts one when Xvfb and trayer exist)";
      return r;
    }
    h_.Stop(30s);
    if (auto err = h_.NewNode()) return failed(r.name, err.message());
    if (auto err = h_.Start({std::string("DISPLAY=") + display, "QT_QPA_PLATFORM=xcb"})) {
      return failed(r.name, err.message());
    }
    const bool asked = WaitFor([&] { return h_.Logged("the user has not set an api-key"); }, 60s);
    const bool shown = WaitFor(
        [&] {
          core::ProcessOptions o;
          o.env["DISPLAY"] = display;
          auto w =
              core::RunProcess({"xdotool", "search", "--onlyvisible", "--name", "^Vexa Node$"}, o);
          return w && w->exitCode == 0 && !w->out.empty();
        },
        30s);
    r = quitRow(h_, "a dialog open");
    r.name = "quit with a dialog open";
    if (!asked || !shown) r = failed(r.name, "the key question never showed");
    return r;
  }

  AppHarness& h_;
  std::vector<std::string> only_;
  fs::path keptLogs_;
  std::vector<Row> rows_;
  std::vector<Row> sideRows_;
};

}  // namespace

int main(int argc, char** argv) {
  auto h = AppHarness::Create(vexa::test::WorldDefaultDir(), vexa::test::Path("VEXA_NODE_BIN"),
                              vexa::test::Path("VEXA_WORLD_DEMO_DIR"));
  if (!h) {
    std::fprintf(stderr, "reliability: %s\n", h.error().message().c_str());
    return 2;
  }
  // The logs of failed rows outlive the harness folder; those of an earlier run go first.
  const char* tmp = std::getenv("TMPDIR");
  const fs::path keptLogs = fs::path(tmp && *tmp ? tmp : "/tmp") / "vexa-reliability-logs";
  std::error_code ec;
  fs::remove_all(keptLogs, ec);
  std::vector<std::string> only(argv + 1, argv + argc);
  Suite suite(**h, only, keptLogs);
  suite.Run();
  return suite.Print();
}
