// The process entry of the node application: options, log, single-instance lock, service core,
// first update, control socket, optional diagnostics listener; then the main thread waits for
// the quit request (the tray loop takes this place in the desktop build unless --headless).
// SIGINT and SIGTERM run the same quit sequence as the menu's Quit. "vexa-node ctl ..." is the
// command-line control of a running node and does none of this.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/log_setup.hpp"
#include "app/profiling.hpp"
#include "app/wiring.hpp"
#include "config/log_intro.hpp"
#include "config/node_config.hpp"
#include "config/options.hpp"
#include "control/ctl.hpp"
#include "docker/operations.hpp"
#include "log/file_log.hpp"
#include "log/logger.hpp"
#include "node/service_core.hpp"
#include "platform/build_values.hpp"
#include "platform/instance_lock.hpp"
#include "platform/user_dirs.hpp"
#ifdef VEXA_BUILD_SHELL
#include "shell/tray_app.hpp"
#endif

namespace {

logging::Logger flog;  // the null sink until main replaces it
std::string logFilePath;
std::shared_ptr<node::ServiceCore> app;

using app::setupLogger;

// appLogger: the service core's printf-style log over the application log.
class AppLogger final : public node::ServiceCoreLog {
 public:
  explicit AppLogger(logging::Logger log) : log_(std::move(log)) {}
  void InfoText(std::string_view text) override { log_.Info(text); }
  void ErrorText(std::string_view text) override { log_.Error(core::Error(), text); }

 private:
  logging::Logger log_;
};

struct LocalOptions {
  std::string bootstrapLocalPath;
  std::string workloadLocalPath;
  bool logVerbose = false;
  std::string profileAddress;
  bool headless = false;
};

// Registers the eleven options with the service core's values as defaults and parses the
// arguments. Environment variables are not consulted here. Exits with 2 (0 for help) when the
// parser says so.
LocalOptions parseOptions(int argc, char** argv, node::ServiceCoreOptions& o) {
  const auto env = platform::Environment();
  const auto host = platform::ProcessHost();
  auto all = config::AllOptionDefinitions(env, config::ComputeOptionDefaults(host, env));
  const std::vector<std::string> names = {"nats-server-url",      "nats-connect-retry-delay",
                                          "nats-connect-timeout", "nats-retry-on-failed-connect",
                                          "nats-max-reconnects",  "nats-ping-interval",
                                          "nats-max-ping-out",    "bootstrap-local-path",
                                          "workload-local-path",  "log-verbose",
                                          "profile-address"};
  std::vector<config::OptionDef> defs;
  for (const auto& name : names) {
    for (const auto& d : all) {
      if (d.Name != name) continue;
      config::OptionDef def = d;
      def.EnvVars.clear();
      def.Hidden = false;
      def.DefaultText.clear();
      if (name == "nats-server-url") def.Default = o.NatsServerUrl;
      if (name == "nats-connect-retry-delay") def.Default = o.NatsConnectRetryDelay;
      if (name == "nats-connect-timeout") def.Default = o.NatsConnectTimeout;
      if (name == "nats-retry-on-failed-connect") def.Default = o.NatsRetryOnFailedConnect;
      if (name == "nats-max-reconnects") def.Default = std::int64_t{o.NatsMaxReconnects};
      if (name == "nats-ping-interval") def.Default = o.NatsPingInterval;
      if (name == "nats-max-ping-out") def.Default = std::int64_t{o.NatsMaxPingOut};
      if (name == "bootstrap-local-path") {
        def.Kind = config::OptionKind::Text;  // "." is resolved later, at start
        def.Default = std::string();
      }
      if (name == "workload-local-path" || name == "profile-address") def.Default = std::string();
      if (name == "log-verbose") def.Default = false;
      defs.push_back(std::move(def));
    }
  }
  config::OptionDef headless;
  headless.Name = "headless";
  headless.Usage = "run without the tray menu, as a service (vexa-node ctl controls it)";
  headless.Kind = config::OptionKind::Bool;
  headless.Default = false;
  defs.push_back(std::move(headless));
  std::vector<std::string> args(argv + 1, argv + argc);
  auto r = config::ParseOptions(defs, args, host);
  const std::string program =
      argc > 0 ? std::filesystem::path(argv[0]).filename().string() : std::string("vexa-node");
  if (auto code = config::ReportParse(r, program, defs, std::cout, std::cerr)) std::exit(*code);
  const auto& p = r.options;
  o.NatsServerUrl = p.String("nats-server-url");
  o.NatsConnectRetryDelay = p.Duration("nats-connect-retry-delay");
  o.NatsConnectTimeout = p.Duration("nats-connect-timeout");
  o.NatsRetryOnFailedConnect = p.Bool("nats-retry-on-failed-connect");
  o.NatsMaxReconnects = static_cast<int>(p.Int("nats-max-reconnects"));
  o.NatsPingInterval = p.Duration("nats-ping-interval");
  o.NatsMaxPingOut = static_cast<int>(p.Int("nats-max-ping-out"));
  LocalOptions l;
  l.bootstrapLocalPath = p.String("bootstrap-local-path");
  l.workloadLocalPath = p.String("workload-local-path");
  l.logVerbose = p.Bool("log-verbose");
  l.profileAddress = p.String("profile-address");
  l.headless = p.Bool("headless");
  return l;
}

// The quit request: run once, on a thread of its own; main waits for its end.
std::mutex quitMu;
std::condition_variable quitCv;
bool quitStarted = false;
bool quitDone = false;
std::thread quitThread;

void quit() {
  std::lock_guard lk(quitMu);
  if (quitStarted) {
    flog.Info("quit already in progress");
    return;
  }
  quitStarted = true;
  // Assigned under the lock that the thread needs to report its end.
  quitThread = std::thread([] {
    if (app) app->Stop(flog);
    std::lock_guard done(quitMu);
    quitDone = true;
    quitCv.notify_all();
  });
}

// Steps 6 to 14 of the start; returns the exit status. The caller closes the log.
int run(int argc, char** argv, std::shared_ptr<node::ServiceCoreOptions> options,
        const LocalOptions& local, const sigset_t& signals) {
  config::DockerIntro engine;
  if (auto v = docker::DockerServerVersion()) engine = {v->first, v->second};
  config::WriteLogIntro(flog, std::vector<std::string>(argv, argv + argc), engine);

  const app::NodeServices services = app::NewNodeServices();
  // The search path gains /usr/local/bin; the last start options reach the backend once.
  if (auto err = node::BootstrapConfig(*services.Settings, flog)) {
    flog.Error(err, "failed to bootstrap config");
    return 0;
  }

  const std::string lockPath = platform::InstanceLockPath();
  flog.Info("using lock file", "path", lockPath);
  if (auto err = platform::InstanceLock::Prepare(lockPath)) {
    flog.Error(err, "another instance of the app is running");
    return 0;
  }
  auto lock = platform::InstanceLock::Acquire(lockPath);
  if (!lock) {
    flog.Error(lock.error(), "failed to acquire application file lock", "path", lockPath);
    // A second launch brings the running instance forward instead of ending unnoticed.
    if (auto err = app::ActivateRunningInstance()) {
      flog.Error(err, "could not reach the running instance");
    } else {
      flog.Info("asked the running instance to show itself");
    }
    return 0;
  }
  // Held until the process ends.
  static std::unique_ptr<platform::InstanceLock> heldLock = std::move(*lock);

  if (local.bootstrapLocalPath == ".") {
    std::error_code ec;
    const auto cwd = std::filesystem::current_path(ec);
    if (ec) {
      flog.Error(core::Error::New(ec.message()), "failed to get working directory");
      return 0;
    }
    options->BootstrapLocalPath = cwd.string();
  } else if (!local.bootstrapLocalPath.empty()) {
    options->BootstrapLocalPath = local.bootstrapLocalPath;
  }
  if (!local.workloadLocalPath.empty()) options->WorkloadLocalPath = local.workloadLocalPath;

  node::ServiceCoreDeps deps = app::RealServiceCoreDeps(services);
#ifdef VEXA_BUILD_SHELL
  // The desktop shell: its listener must be in place before the service core publishes.
  std::shared_ptr<shell::TrayApplication> tray;
  if (local.headless) {
    flog.Info("running headless, without the tray menu");
  } else {
    tray = shell::TrayApplication::New(argc, argv, flog, logFilePath);
  }
  if (tray) options->ServiceListener = tray->Listener();
#endif

  auto core = node::ServiceCore::NewServiceCore(
      options, std::make_shared<AppLogger>(flog.WithName("app")), std::move(deps));
  if (!core) {
    flog.Error(core.error(), "failed to create service application");
    return 0;
  }
  app = *core;
  if (auto err = app->Start(flog)) {
    flog.Error(err, "failed to start service application");
    return 0;
  }
  app->Update(flog);

  // Every instance, tray or headless, serves the control socket; without it the node still
  // runs (the command line then says it cannot reach the node).
  auto controlEndpoint = app::StartControl(
      services, app->publisher(), [] { app->Update(flog); }, logFilePath, flog.WithName("control"));
  if (!controlEndpoint) flog.Error(controlEndpoint.error(), "control socket not available");
#ifdef VEXA_BUILD_SHELL
  // A second launch hands over to this instance: the tray says so and opens its menu.
  if (controlEndpoint && tray) {
    (*controlEndpoint)->SetActivateHandler([weak = std::weak_ptr<shell::TrayApplication>(tray)] {
      if (auto t = weak.lock()) t->HandOver();
    });
  }
#endif

  std::unique_ptr<app::ProfilingListener> profiling;
  if (!local.profileAddress.empty()) {
    profiling = std::make_unique<app::ProfilingListener>(
        local.profileAddress, flog, []() -> nlohmann::json {
          auto c = app ? app->controller() : nullptr;
          if (!c) return nlohmann::json::object();
          auto [d, a] = c->GetDesiredAndActualState();
          return {{"desiredState", d}, {"actualState", a}};
        });
  }

  // Signals arrive on this thread only (every other thread blocks them); SIGUSR1 ends it.
  std::thread signalThread([&signals] {
    for (;;) {
      int sig = 0;
      if (::sigwait(&signals, &sig) != 0) continue;
      if (sig == SIGUSR1) return;
      flog.Info("signal received, quitting", "signal", sig);
      quit();
    }
  });

#ifdef VEXA_BUILD_SHELL
  // Step 14: the tray loop owns the main thread until the quit sequence has ended it.
  if (tray) {
    tray->Run({shell::RealNodeOperations(
                   services.Settings, services.Node, [] { app->Update(flog); }, flog),
               [] { quit(); },
               [] {
                 std::unique_lock lk(quitMu);
                 quitCv.wait(lk, [] { return quitDone; });
               }});
  }
#endif
  flog.Info("waiting for quit");
  {
    std::unique_lock lk(quitMu);
    quitCv.wait(lk, [] { return quitDone; });
  }
  quitThread.join();
  ::pthread_kill(signalThread.native_handle(), SIGUSR1);
  signalThread.join();
  if (controlEndpoint) (*controlEndpoint)->Close();
  profiling.reset();
  flog.Info("quit");
  return 0;
}

}  // namespace

#if defined(__linux__)
// Debian's libcurl loads GnuTLS through librtmp, and GnuTLS initialises itself when it is loaded
// (random pool, ASN.1 tables, system configuration): about 1 MB resident in a process that never
// speaks RTMP (every transfer is limited to HTTP and HTTPS, which go through OpenSSL). This is
// GnuTLS's own switch for programs that skip that implicit start; a caller that does use it
// still calls gnutls_global_init() first, as librtmp does. The link exports the symbol so that
// the library's start-up sees it.
extern "C" int _gnutls_global_init_skip(void);
extern "C" int _gnutls_global_init_skip(void) { return 1; }
#endif

int main(int argc, char** argv) {
  // "--version" alone prints the name and version and touches nothing: no log, no lock, no
  // desktop (package checks and bug reports use it).
  if (argc == 2 &&
      (std::string_view(argv[1]) == "--version" || std::string_view(argv[1]) == "-version")) {
    std::cout << "vexa-node " << platform::Version() << std::endl;
    return 0;
  }
  if (argc > 1 && std::string_view(argv[1]) == "ctl")
    return control::CtlMain(std::vector<std::string>(argv + 2, argv + argc));
  // The outdated-node message tells users to run "vexa-node restart".
  if (argc > 1 && std::string_view(argv[1]) == "restart")
    return control::CtlMain(std::vector<std::string>(argv + 1, argv + argc));

#if defined(__GLIBC__)
  // About thirty threads that mostly wait: an arena per thread keeps each one's freed memory
  // apart (0.5 MB resident at idle) for no gain in speed here.
  ::mallopt(M_ARENA_MAX, 2);
#endif

  // Block the quit signals before any thread exists, so that only the signal thread sees them.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGUSR1);
  ::pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  auto options = node::NewServiceCoreOptions();
  if (!options) return 1;
  const LocalOptions local = parseOptions(argc, argv, **options);

  auto logger = setupLogger(local.logVerbose);
  if (!logger) {
    // There is no log to write to: standard error, and the desktop's error dialog, which is all
    // a user who started the application from the menu or at login would see.
    const std::string text = logger.error().message();
    std::cerr << text << std::endl;
#ifdef VEXA_BUILD_SHELL
    // Nothing runs that a signal would have to stop: SIGINT and SIGTERM end the process at
    // once, also while the dialog waits.
    ::pthread_sigmask(SIG_UNBLOCK, &signals, nullptr);
    if (!local.headless) (void)shell::TrayApplication::ShowStartError(argc, argv, text);
#endif
    return 1;
  }
  const logging::Logger fileLog = logger->first;
  flog = fileLog.WithName("desktop");
  logFilePath = logger->second;
  const int status = run(argc, argv, *options, local, signals);
  fileLog.Close();
  // A service core whose stop timed out still has threads at work; end the process without
  // waiting for them.
  std::fflush(nullptr);
  std::_Exit(status);
}
