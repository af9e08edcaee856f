// Faults a user's machine meets, tried on the whole application against the test world with
// every party, one row each, with a pass condition checked here and the times printed:
//   engine restart, NATS server restart, 1,000 commands, the backend failing and stalling during
//   a start, SIGKILL during cluster creation, a full disk during a configuration save, and quit
//   in each state (a dialog open included, when a display with a tray is given).
// Run through scripts/reliability; it prints the table and exits 1 when a row fails.
//   reliability_suite [row-name-substring...]
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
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
using apptest::WaitFor;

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

std::size_t count(const std::string& hay, const std::string& needle, std::size_t from = 0) {
  std::size_t n = 0;
  for (auto at = hay.find(needle, from); at != std::string::npos; at = hay.find(needle, at + 1))
    ++n;
  return n;
}

// Brings a fresh node to "RUN" (the cluster made or started); fails with the reason.
std::string toRun(AppHarness& h, std::chrono::seconds limit = 300s) {
  if (!h.Running()) {
    if (auto err = h.Start()) return err.message();
  }
  const auto from = h.Log().size();
  if (auto err = h.AskForRun()) return err.message();
  if (!WaitFor([&] { return h.ReachedActual("RUN", from); }, limit)) {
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
  Suite(AppHarness& h, std::vector<std::string> only) : h_(h), only_(std::move(only)) {}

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
    std::printf("\n%zu rows, %d failed; the application's log of the last node: %s\n", rows_.size(),
                failed, (h_.Dir() / "state/vexa-node/service.log").c_str());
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
    Row row = fn();
    std::fprintf(stderr, "reliability: %s: %s (%.0f s)\n", name.c_str(),
                 row.result == Row::Pass ? "pass" : row.why.c_str(), secondsSince(t));
    rows_.push_back(std::move(row));
    // Rows measured on the way (a quit while the cluster is being made) follow their step's.
    for (auto& r : sideRows_) rows_.push_back(std::move(r));
    sideRows_.clear();
  }

  // An engine of the machine's own is never restarted: the row is skipped.
  static Row engineLeftAlone(Row r, const core::Error& err) {
    if (err.message().find("left alone") == std::string::npos) return failed(r.name, err.message());
    r.result = Row::Skip;
    r.why = "the container engine is the machine's own";
    return r;
  }

  static Row failed(const std::string& name, const std::string& why) {
    return Row{name, "", "-", Row::Fail, why};
  }

  // A running node at RUN, made when missing.
  std::string ensureRun() {
    if (h_.NodeId().empty()) {
      if (auto err = h_.NewNode()) return err.message();
    }
    if (h_.Running() && h_.ReachedActual("RUN", runFrom_)) return {};
    runFrom_ = h_.Log().size();
    if (auto why = toRun(h_); !why.empty()) return why;
    return {};
  }

  Row commands() {
    Row r =
        row("1,000 commands", "1,000 REPORT_STATUS answered in turn; resident memory within 5 %");
    if (auto why = ensureRun(); !why.empty()) return failed(r.name, why);
    long base = 0;
    const auto t = Clock::now();
    for (int i = 0; i < 1000; ++i) {
      auto a = h_.Request("REPORT_STATUS", nlohmann::json::object(), 20s);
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
    if (auto err = h_.World({"nats", "stop"})) return failed(r.name, err.message());
    std::this_thread::sleep_for(3s);
    if (auto err = h_.World({"nats", "start"})) return failed(r.name, err.message());
    const auto back = Clock::now();
    const bool answered = WaitFor(
        [&] { return h_.Request("REPORT_STATUS", nlohmann::json::object(), 500ms).has_value(); },
        60s);
    const double took = secondsSince(back);
    r.figure = answered ? secs(took) + " after the server's return" : "no answer in 60 s";
    r.result = answered && took <= 11.0 ? Row::Pass : Row::Fail;
    if (r.result == Row::Fail) r.why = "answered late or never";
    return r;
  }

  Row engineRestart() {
    Row r = row("engine restart", "actual DOCKER while dockerd is away, then RUN unattended");
    if (auto why = ensureRun(); !why.empty()) return failed(r.name, why);
    const auto from = h_.Log().size();
    if (auto err = h_.World({"engine", "stop"})) return engineLeftAlone(r, err);
    const bool docker = WaitFor([&] { return h_.ReachedActual("DOCKER", from); }, 60s);
    const auto away = h_.Log().size();
    if (auto err = h_.World({"engine", "start"})) return failed(r.name, err.message());
    const auto back = Clock::now();
    const bool run = WaitFor([&] { return h_.ReachedActual("RUN", away); }, 300s);
    runFrom_ = away;
    r.figure =
        run ? secs(secondsSince(back)) + " from the engine's return to RUN" : "no RUN in 300 s";
    r.result = docker && run ? Row::Pass : Row::Fail;
    if (!docker)
      r.why = "actual state DOCKER was never reported";
    else if (!run)
      r.why = "the node did not return to RUN";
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

  // Killed while the cluster is being made, the next run ends at RUN with the expected containers
  // only. On the way, a quit while the cluster is being made again.
  Row killDuringCreation() {
    Row r = row("SIGKILL during cluster creation",
                "the next run reaches RUN with the cluster's own containers only");
    if (auto why = ensureRun(); !why.empty()) return failed(r.name, why);
    h_.Stop(30s);
    (void)h_.RemoveCluster();
    if (auto err = h_.Start()) return failed(r.name, err.message());
    if (!WaitFor([&] { return !h_.ClusterContainers(false).empty(); }, 180s)) {
      return failed(r.name, "no cluster container appeared in 180 s");
    }
    h_.Kill();
    // Once more, and quit while the half-made cluster is being made again.
    auto from = h_.Log().size();
    if (auto err = h_.Start()) return failed(r.name, err.message());
    const bool creating = WaitFor(
        [&] {
          return h_.Logged("creating cluster", from) || h_.Logged("starting vexa node", from);
        },
        120s);
    Row quit = quitRow(h_, "STARTING");
    if (!creating) quit = failed(quit.name, "no start seen before the quit");
    sideRows_.push_back(quit);

    from = h_.Log().size();
    if (auto err = h_.Start()) return failed(r.name, err.message());
    const auto t = Clock::now();
    const bool run = WaitFor([&] { return h_.ReachedActual("RUN", from); }, 300s);
    runFrom_ = from;
    const auto all = h_.ClusterContainers(false);
    const auto running = h_.ClusterContainers(true);
    r.figure =
        run ? secs(secondsSince(t)) + " to RUN, " + std::to_string(all.size()) + " container(s)"
            : "no RUN in 300 s";
    // Registry proxies are off here: the server container is the cluster's only one.
    r.result = run && all.size() == 1 && running.size() == 1 ? Row::Pass : Row::Fail;
    if (!run)
      r.why = "the node did not reach RUN";
    else if (all.size() != 1)
      r.why = "containers left over: " + std::to_string(all.size());
    return r;
  }

  Row backendFailsDuringStart() {
    Row r = row(
        "backend 500 then stall during a start",
        "each failed start ends within the client bound (15 s) + 5 s, is retried, saves nothing");
    if (auto why = ensureRun(); !why.empty()) return failed(r.name, why);
    h_.Stop(30s);
    const std::string before = readFile(h_.ConfigFile());
    // The start's first backend call is the key probe (the workload list).
    if (auto err = h_.Admin("/__admin/failures",
                            {{"endpoint", "GetAllWorkloads"}, {"count", 1}, {"status", 500}})) {
      return failed(r.name, err.message());
    }
    if (auto err = h_.Admin("/__admin/failures",
                            {{"endpoint", "GetAllWorkloads"}, {"count", 1}, {"delayMs", 60000}})) {
      return failed(r.name, err.message());
    }
    const auto from = h_.Log().size();
    const auto t0 = Clock::now();
    if (auto err = h_.Start()) return failed(r.name, err.message());
    const std::string failure = "assuming invalid api-key";
    const bool first = WaitFor([&] { return count(h_.Log(), failure, from) >= 1; }, 60s);
    const double tFirst = secondsSince(t0);
    // The stalled call: from the retried start to its failure.
    const auto firstAt = h_.Log().rfind(failure);
    const bool retried =
        first && WaitFor([&] { return h_.Logged("starting vexa node", firstAt); }, 120s);
    const auto retry = Clock::now();
    const bool second =
        retried && WaitFor([&] { return count(h_.Log(), failure, from) >= 2; }, 120s);
    const double stall = secondsSince(retry);
    const bool unchanged = readFile(h_.ConfigFile()) == before;
    const bool run = WaitFor([&] { return h_.ReachedActual("RUN", from); }, 300s);
    runFrom_ = from;
    (void)h_.Admin("/__admin/failures", nlohmann::json::object(), "DELETE");
    r.figure = "500: failed " + secs(tFirst) + " after launch; stall: failed " + secs(stall) +
               " after the retry began" + (run ? "; then RUN" : "");
    r.result = first && second && stall <= 15.0 + 5.0 && unchanged && run ? Row::Pass : Row::Fail;
    if (!first || !retried || !second)
      r.why = "the failures were not both reported";
    else if (!unchanged)
      r.why = "config.json changed by a failed start";
    else if (!run)
      r.why = "no RUN after the backend recovered";
    else if (r.result == Row::Fail)
      r.why = "the stalled start was not bounded";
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
    if (::mount("tmpfs", cfgDir.c_str(), "tmpfs", 0, "size=64k,mode=0700") != 0) {
      return failed(r.name, std::string("mount tmpfs: ") + std::strerror(errno));
    }
    struct Unmount {
      fs::path p;
      ~Unmount() { ::umount2(p.c_str(), MNT_DETACH); }
    } unmount{cfgDir};
    {
      std::ofstream out(h_.ConfigFile(), std::ios::binary);
      out << before;
    }
    fs::permissions(h_.ConfigFile(), fs::perms::owner_read | fs::perms::owner_write);
    // Fill what is left: the save has no room for its new copy.
    {
      std::ofstream fill(cfgDir / "filler", std::ios::binary);
      const std::string block(4096, 'x');
      for (int i = 0; i < 64 && fill.write(block.data(), block.size()); ++i) fill.flush();
    }
    const auto from = h_.Log().size();
    if (auto err = h_.Start()) return failed(r.name, err.message());
    const bool saveFailed =
        WaitFor([&] { return h_.Logged("failed to save start options in config", from); }, 300s);
    const bool intact = readFile(h_.ConfigFile()) == before &&
                        nlohmann::json::parse(before, nullptr, false).is_object();
    fs::remove(cfgDir / "filler");
    const auto t = Clock::now();
    const bool run = WaitFor([&] { return h_.ReachedActual("RUN", from); }, 300s);
    runFrom_ = from;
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
      r.why = "the node did not reach RUN";
    return r;
  }

  Row quitWhenStopped() {
    Row r = row("quit at STOPPED", "the process ends within 5 s of SIGTERM");
    if (auto why = ensureRun(); !why.empty()) return failed(r.name, why);
    const auto from = h_.Log().size();
    if (auto err = h_.SetDesiredState("STOP")) return failed(r.name, err.message());
    (void)h_.Request("PULL_CONFIG");
    if (!WaitFor([&] { return h_.Logged("vexa node stopped", from); }, 120s)) {
      return failed(r.name, "the node did not stop");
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
    const auto from = h_.Log().size();
    if (auto err = h_.Start({std::string("DISPLAY=") + display, "QT_QPA_PLATFORM=xcb"})) {
      return failed(r.name, err.message());
    }
    const bool asked =
        WaitFor([&] { return h_.Logged("the user has not set an api-key", from); }, 60s);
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
  std::vector<Row> rows_;
  std::vector<Row> sideRows_;
  std::size_t runFrom_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  auto h = AppHarness::Create(vexa::test::WorldDefaultDir(), vexa::test::Path("VEXA_NODE_BIN"),
                              vexa::test::Path("VEXA_WORLD_DEMO_DIR"));
  if (!h) {
    std::fprintf(stderr, "reliability: %s\n", h.error().message().c_str());
    return 2;
  }
  std::vector<std::string> only(argv + 1, argv + argc);
  Suite suite(**h, only);
  suite.Run();
  return suite.Print();
}
