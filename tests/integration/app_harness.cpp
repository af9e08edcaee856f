/*
 * Runs the node application as a child process with its own folders and drives it through the
 * stored settings, NATS commands and the test world's admin calls. The usual order is Create,
 * NewNode, Start, then AskForRun, which needs the key and node id made by NewNode. What the
 * application did is judged mostly from its log, re-read from disk at each question, while the
 * child's pid and the count of starts are shared by the calls that start, stop and archive it.
 * Create changes the environment of the calling process and Start hands that environment on, so
 * two harnesses in one process would overwrite each other's folders.
 */
#include "integration/app_harness.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

#include "backend/client.hpp"
#include "config/node_config.hpp"
#include "core/process.hpp"
#include "core/strings.hpp"
#include "docker/client.hpp"
#include "node/settings.hpp"
#include "platform/build_values.hpp"

extern char** environ;

namespace apptest {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// A file's identity (device and inode), or nothing when it is missing: a new log is told from the
// one set aside by this, whatever their sizes.
std::optional<std::pair<dev_t, ino_t>> fileId(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return std::nullopt;
  return std::make_pair(st.st_dev, st.st_ino);
}

}  // namespace

bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  const auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(100ms);
  }
  // One more look after the deadline, so a condition met during the last sleep still counts; with
  // a limit of zero this is the single call of pred.
  return pred();
}

core::Result<std::unique_ptr<AppHarness>> AppHarness::Create(const std::string& worldDir,
                                                             const std::string& nodeBin,
                                                             const std::string& demoDir) {
  auto e = world::LoadWorldEnv(worldDir);
  if (!e) return core::Fail(e.error());
  // The constructor is private, which rules out make_unique. From here an early return destroys
  // the harness, and its destructor removes the folder made below.
  std::unique_ptr<AppHarness> h(new AppHarness());
  h->env_ = *e;
  h->nodeBin_ = nodeBin;
  h->demoDir_ = demoDir;
  // mkdtemp writes the generated name over the X's, so this must be a writable array and not a
  // string literal.
  char tmpl[] = "/tmp/node-app-XXXXXX";
  if (!::mkdtemp(tmpl)) return core::Fail(core::Errorf("mkdtemp: {}", std::strerror(errno)));
  h->dir_ = tmpl;
  for (const char* d : {"home", "config", "state", "tmp"}) fs::create_directories(h->dir_ / d);
  // This process's settings operations use the same configuration and backend as the app.
  ::setenv("XDG_CONFIG_HOME", (h->dir_ / "config").c_str(), 1);
  ::setenv("XDG_STATE_HOME", (h->dir_ / "state").c_str(), 1);
  ::setenv("HOME", (h->dir_ / "home").c_str(), 1);
  for (const char* key : {"VEXA_NODE_BACKEND_URL", "VEXA_NODE_NATS_URL", "VEXA_NODE_REGISTRY_IMAGE",
                          "VEXA_NODE_REGISTRY_UPSTREAM_URL"}) {
    const std::string v = h->EnvValue(key);
    // EnvValue gives an empty string for a missing key and for an empty value, so both are refused
    // here.
    if (v.empty()) return core::Fail(core::Errorf("{} is missing from the world's env file", key));
    ::setenv(key, v.c_str(), 1);
  }
  auto commander = world::Commander::Connect(h->env_);
  if (!commander) return core::Fail(core::Error::Wrap("connect the commander", commander.error()));
  h->commander_ = std::move(*commander);
  h->settings_ = std::make_unique<node::Settings>();
  return h;
}

// The process is ended before its folder is removed, or it could go on writing there. The logs go
// with the folder: KeepLogs has to be called earlier. The error code keeps a failed removal from
// throwing out of the destructor.
AppHarness::~AppHarness() {
  Stop(10s);
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

std::string AppHarness::EnvValue(const std::string& key) const {
  auto v = world::EnvValue(env_, key);
  return v ? *v : std::string();
}

fs::path AppHarness::ConfigFile() const { return dir_ / "config/vexa-node/config.json"; }

fs::path AppHarness::logFile() const { return dir_ / "state/vexa-node/service.log"; }

// Request replaces the commander when it reconnects, so take the reference anew for each call and
// do not hold on to it.
world::Commander& AppHarness::commander() { return *commander_; }

// Each call makes a new identity and replaces the stored key, account and node ids. The members
// are set before the calls that register or save them, so after an error they may name something
// that was never stored.
core::Error AppHarness::NewNode() {
  auto catalogue = core::RunProcess({demoDir_ + "/catalogue.sh", EnvValue("VEXA_WORLD_REGISTRY")});
  if (!catalogue || catalogue->exitCode != 0) return core::Error::New("demo catalogue.sh failed");
  if (auto err = Admin("/__admin/catalogue", json::parse(catalogue->out))) return err;
  apiKey_ = "rel-" + core::NewUuidHex();
  accountId_ = "rel-" + core::NewUuidHex().substr(0, 8);
  // The inner braces make a JSON array of one key: {"id":"rel-1a2b3c4d","apiKeys":["rel-..."]}.
  if (auto err = Admin("/__admin/accounts", json{{"id", accountId_}, {"apiKeys", {apiKey_}}})) {
    return err;
  }
  node::NodeConfig cfg;
  cfg.NodeId = config::NewNodeId();
  nodeId_ = cfg.NodeId;
  return config::SaveConfig(cfg);
}

core::Error AppHarness::Start(const std::vector<std::string>& extraEnv) {
  // Running() also reaps a child that has ended by itself, so a start after a crash is not
  // refused.
  if (Running()) return core::Error::New("the application is already running");
  // The application keeps only a few old logs; the harness keeps every start's.
  const fs::path log = logFile();
  std::error_code ec;
  if (fs::exists(log, ec)) {
    fs::create_directories(dir_ / "runs", ec);
    // The count is raised only after the spawn, so it still names the start that wrote this log:
    // the second start files it as runs/1.log, the name KeepLogs looks for. It is a copy because
    // the new process moves the original itself.
    fs::copy_file(log, dir_ / "runs" / (std::to_string(starts_) + ".log"),
                  fs::copy_options::overwrite_existing, ec);
  }
  // Must be read before the spawn: afterwards the new process might already have opened its log,
  // and that one would be taken for the old. With no log yet this is empty, and whatever file
  // appears counts as new.
  const auto lastLog = fileId(log);
  std::vector<std::string> args = {nodeBin_};
  if (!startFilesFromHost_) {
    args.push_back("--bootstrap-local-path");
    args.push_back(EnvValue("VEXA_WORLD_BOOTSTRAP_ROOT"));
  }
  std::vector<std::string> envs;
  // Only a DISPLAY= entry counts. WAYLAND_DISPLAY= alone leaves the inherited display variables
  // filtered out, though the entry itself is still passed on.
  const bool ownDisplay = std::any_of(extraEnv.begin(), extraEnv.end(), [](const std::string& e) {
    return e.starts_with("DISPLAY=");
  });
  for (char** e = environ; *e; ++e) {
    const std::string_view v(*e);
    // The shell is wanted only where the caller gives a display.
    if (!ownDisplay && (v.starts_with("DISPLAY=") || v.starts_with("WAYLAND_DISPLAY="))) continue;
    envs.emplace_back(v);
  }
  envs.push_back("TMPDIR=" + (dir_ / "tmp").string());
  envs.insert(envs.end(), extraEnv.begin(), extraEnv.end());
  // These hold pointers into the strings of args and envs, so both lists must be complete by now:
  // a later push_back could move the strings. posix_spawn finds the end of each array by its null
  // pointer.
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);
  // The application's own output goes to a file beside its log.
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  const std::string out = (dir_ / "app.out").string();
  // Appending gathers the output of successive starts in one file. The actions run in the order
  // added, so descriptor 1 is the file before 2 is made a duplicate of it.
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  const int rc = ::posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  // posix_spawn returns the error number instead of setting errno. The pid is then unspecified,
  // and -1 makes the other methods see no process.
  if (rc != 0) {
    pid_ = -1;
    return core::Errorf("spawn {}: {}", nodeBin_, std::strerror(rc));
  }
  ++starts_;
  // The new process moves the last log aside and opens its own: until then the log's offsets
  // are the last process's.
  const bool fresh = WaitFor(
      [&] {
        // Between the move and the new file there may be no log at all; that does not count as
        // fresh. A process that has ended cuts the wait short.
        const auto now = fileId(log);
        return (now && now != lastLog) || !Running();
      },
      30s);
  // Checked first, since the wait also ends when the process does. In the next case the process is
  // still running and is left for Stop or the destructor.
  if (!Running()) return core::Error::New("the application ended at start (see app.out)");
  if (!fresh) return core::Error::New("the application began no new log within 30 s");
  return {};
}

// waitpid gives 0 while the child runs, its pid once it has ended and -1 when there is no such
// child. The last two clear the pid, and the exit status is not kept.
bool AppHarness::Running() const {
  if (pid_ <= 0) return false;
  if (::waitpid(pid_, nullptr, WNOHANG) == 0) return true;
  pid_ = -1;
  return false;
}

// Returns 0 ms when no process is known, which includes one that ended earlier and was reaped by
// Running(). The end is polled for every 20 ms, so the time can be that much too long.
std::optional<std::chrono::milliseconds> AppHarness::Stop(std::chrono::milliseconds limit) {
  if (pid_ <= 0) return std::chrono::milliseconds(0);
  const auto start = Clock::now();
  ::kill(pid_, SIGTERM);
  std::optional<std::chrono::milliseconds> took;
  while (Clock::now() - start < limit) {
    if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
      took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
      pid_ = -1;
      return took;
    }
    std::this_thread::sleep_for(20ms);
  }
  Kill();
  return std::nullopt;
}

// SIGKILL gives the application no chance to stop its cluster, so containers may stay behind for
// RemoveCluster. The blocking wait reaps the child before the pid is forgotten.
void AppHarness::Kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

long AppHarness::ResidentKiB() const {
  if (pid_ <= 0) return 0;
  std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
  for (std::string line; std::getline(in, line);) {
    // Skips the six characters of "VmRSS:"; atol passes over the padding and stops at the unit, so
    // "VmRSS:   51200 kB" gives 51200.
    if (line.starts_with("VmRSS:")) return std::atol(line.c_str() + 6);
  }
  return 0;
}

std::string AppHarness::Log() const {
  std::ifstream in(logFile());
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<json> AppHarness::Records(std::size_t from) const {
  const std::string log = Log();
  // An offset inside a record starts at the next one.
  if (from > 0 && from <= log.size() && log[from - 1] != '\n') {
    // With the first newline at byte 9, an offset of 4 moves to 10, the start of the second
    // record; an offset of 10 already follows a newline and stays. With no newline left, nothing
    // is returned.
    from = log.find('\n', from);
    from = from == std::string::npos ? log.size() : from + 1;
  }
  std::vector<json> out;
  for (std::size_t at = from; at < log.size();) {
    auto end = log.find('\n', at);
    if (end == std::string::npos) break;  // a record still being written
    // Parsing without exceptions gives a discarded value for a line that is not JSON. It is no
    // object and is skipped, so positions in the result need not match line numbers.
    auto rec = json::parse(log.begin() + static_cast<std::ptrdiff_t>(at),
                           log.begin() + static_cast<std::ptrdiff_t>(end), nullptr, false);
    if (rec.is_object()) out.push_back(std::move(rec));
    at = end + 1;
  }
  return out;
}

std::optional<double> RecordSeconds(const json& record) {
  if (!record.contains("ts") || !record["ts"].is_string()) return std::nullopt;
  const std::string ts = record["ts"].get<std::string>();
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0, ms = 0;
  // All seven numbers must be read. The fraction is taken as a whole number of milliseconds, so it
  // needs three digits: ".250" is 0.25 s.
  if (std::sscanf(ts.c_str(), "%d-%d-%dT%d:%d:%d.%d", &y, &mo, &d, &h, &mi, &s, &ms) != 7) {
    return std::nullopt;
  }
  // The date is counted in so that differences across midnight come out right:
  // 1970-01-02T01:00:00.250 gives 86400 + 3600 + 0.25 = 90000.25. No time zone is applied.
  const std::chrono::sys_days day{std::chrono::year(y) / mo / d};
  return double(day.time_since_epoch() / std::chrono::seconds(1)) + h * 3600.0 + mi * 60.0 + s +
         ms / 1000.0;
}

namespace {

// The files the running log was set aside into, oldest first (their names hold the time), then
// the running log itself.
std::vector<fs::path> logFiles(const fs::path& current) {
  std::vector<fs::path> files;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(current.parent_path(), ec)) {
    const std::string name = e.path().filename().string();
    if (name.starts_with("service-") && name.ends_with(".log")) files.push_back(e.path());
  }
  std::sort(files.begin(), files.end());
  // Added last even when it does not exist, so the list is never empty; LogSince and
  // PreviousLogFile rely on its place. "service.log" does not match the prefix above and is not
  // listed twice.
  files.push_back(current);
  return files;
}

ino_t inodeOf(const fs::path& p) {
  struct stat st {};
  // 0 stands for a missing file, and LogSince takes a mark with 0 as made before there was a log.
  return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

std::string readFrom(const fs::path& p, std::size_t offset) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return {};
  in.seekg(static_cast<std::streamoff>(offset));
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

core::Error AppHarness::KeepLogs(const fs::path& dest, int sinceStart) const {
  std::error_code ec;
  fs::create_directories(dest, ec);
  if (ec) return core::Errorf("create {}: {}", dest.string(), ec.message());
  const auto copy = [&](const fs::path& from, const std::string& name) {
    if (fs::exists(from, ec)) {
      fs::copy_file(from, dest / name, fs::copy_options::overwrite_existing, ec);
    }
  };
  // Starts are numbered from 1. With three starts and sinceStart 2, this copies runs/2.log as
  // service-2.log, and the running log below becomes service-3.log.
  for (int n = std::max(sinceStart, 1); n < starts_; ++n) {
    copy(dir_ / "runs" / (std::to_string(n) + ".log"), "service-" + std::to_string(n) + ".log");
  }
  for (const auto& f : logFiles(logFile())) {
    // The number is that of the current start, even for a file in the folder that an earlier start
    // wrote.
    if (f != logFile()) copy(f, "service-" + std::to_string(starts_) + "-" + f.filename().string());
  }
  copy(logFile(), "service-" + std::to_string(starts_) + ".log");
  copy(dir_ / "app.out", "app.out");
  if (ec) return core::Errorf("keep logs in {}: {}", dest.string(), ec.message());
  return {};
}

bool AppHarness::Logged(const std::string& text, std::size_t from) const {
  return Log().find(text, from) != std::string::npos;
}


AppHarness::LogMark AppHarness::Mark() const {
  std::error_code ec;
  const auto size = fs::file_size(logFile(), ec);
  // Without a log this is {0, 0}, from which LogSince returns everything.
  return {inodeOf(logFile()), ec ? 0 : static_cast<std::size_t>(size)};
}

std::string AppHarness::LogSince(const LogMark& mark) const {
  const auto files = logFiles(logFile());
  // The file the mark was taken in (a rename keeps its inode); when it is gone, or there was no
  // log at the mark, everything there is.
  std::size_t first = 0;
  std::size_t offset = 0;
  for (std::size_t i = 0; i < files.size(); ++i) {
    // The test for 0 is needed because inodeOf also gives 0 for a missing file, which would
    // otherwise match an empty mark. For a mark at byte 500 of the second of three files, the
    // result is that file from byte 500, then the whole third.
    if (mark.file != 0 && inodeOf(files[i]) == mark.file) {
      first = i;
      offset = mark.offset;
    }
  }
  std::string out;
  for (std::size_t i = first; i < files.size(); ++i)
    out += readFrom(files[i], i == first ? offset : 0);
  return out;
}

bool AppHarness::LoggedSince(const std::string& text, const LogMark& mark) const {
  return LogSince(mark).find(text) != std::string::npos;
}

fs::path AppHarness::PreviousLogFile() const {
  const auto files = logFiles(logFile());
  // The running log is the last entry, so the one before it was set aside most recently.
  return files.size() < 2 ? fs::path() : files[files.size() - 2];
}

// Matches the exact text, without spaces, that the log writes. A state reached earlier and since
// left still matches, so pass the log's size from before the change to ask about a new one.
bool AppHarness::ReachedActual(const std::string& state, std::size_t from) const {
  return Logged("\"actualState\":\"" + state + "\"", from);
}

// The application must be running, as the wait reads its log. The key and options are stored
// before "RUN", so they are in place when the node takes up the state. Success means PULL_CONFIG
// was answered, not that the node runs: follow with ReachedActual.
core::Error AppHarness::AskForRun(bool proxies) {
  logging::Logger quiet;
  if (auto err = settings_->SetApiKey(apiKey_, quiet)) return err;
  node::StartOptions options;
  options.DisableProxies = !proxies;
  if (auto err = settings_->SetPersistedStartOptions(&options)) return err;
  if (auto err = SetDesiredState("RUN")) return err;
  // The node connects with the new key, then takes the run state from its configuration.
  if (!WaitFor([&] { return Logged("\"msg\":\"connected\""); }, 60s)) {
    return core::Error::New("the node did not connect to NATS within 60 s");
  }
  auto pulled = Request("PULL_CONFIG");
  return pulled ? core::Error() : pulled.error();
}

core::Error AppHarness::SetApiKey(const std::string& key) {
  logging::Logger quiet;
  if (auto err = settings_->SetApiKey(key, quiet)) return err;
  // Updated only once the key is stored, so after a failure ApiKey() still gives the previous one.
  apiKey_ = key;
  return {};
}

// Only stores the state; a PULL_CONFIG request, as in AskForRun, makes a running node fetch it.
core::Error AppHarness::SetDesiredState(const std::string& state) {
  auto rs = settings_->SetDesiredRunState(state, std::nullopt);
  return rs ? core::Error() : rs.error();
}

core::Result<json> AppHarness::Request(const std::string& command, const json& args,
                                       std::chrono::milliseconds timeout) {
  auto r = commander().Request(nodeId_, command, args, timeout);
  // Only a closed connection leads to a second attempt; a timeout or other error goes back to the
  // caller. The retry happens once, so a call can last about two timeouts plus the reconnect.
  if (r || r.error().message().find("Connection Closed") == std::string::npos) return r;
  // The commander's own connection ended with the NATS server it used (a restart): a new one.
  auto fresh = world::Commander::Connect(env_);
  if (!fresh) return core::Fail(fresh.error());
  commander_ = std::move(*fresh);
  return commander().Request(nodeId_, command, args, timeout);
}

core::Error AppHarness::Admin(const std::string& path, const json& body,
                              const std::string& method) {
  // Handing the body over in a file keeps the API keys in it off curl's command line. The name is
  // fixed, so calls on one harness must not overlap.
  const fs::path f = dir_ / "admin.json";
  {
    // The inner scope closes the stream, so the whole body is on disk before curl reads it.
    std::ofstream out(f);
    out << body.dump();
  }
  // -f turns an HTTP status of 400 or above into a non-zero exit code, which is what the check
  // below sees; -m ends the call after 30 seconds.
  auto r = core::RunProcess({"curl", "-fsS", "-X", method, "-o", "/dev/null", "-m", "30", "-H",
                             "Content-Type: application/json", "--data-binary", "@" + f.string(),
                             EnvValue("VEXA_WORLD_BACKEND_URL") + path});
  fs::remove(f);
  if (!r) return r.error();
  if (r->exitCode != 0) return core::Errorf("admin {}: {}", path, r->err);
  return {};
}

// World({"registry", "stop"}) runs "world registry stop" from the folder above the demo folder,
// with the world's directory passed in its environment.
core::Error AppHarness::World(const std::vector<std::string>& args) {
  core::ProcessOptions opts;
  opts.env["VEXA_WORLD_DIR"] = EnvValue("VEXA_WORLD_DIR");
  std::vector<std::string> argv = {demoDir_ + "/../world"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = core::RunProcess(argv, opts);
  if (!r) return r.error();
  if (r->exitCode != 0) return core::Errorf("world {}: {}", core::Join(args, " "), r->err);
  return {};
}

std::vector<std::string> AppHarness::ClusterContainers(bool runningOnly,
                                                       const std::string& role) const {
  auto cli = docker::Client::FromEnv();
  // An engine that cannot be reached gives an empty list, as does a failed listing below, so an
  // empty result alone does not prove that the containers are gone.
  if (!cli) return {};
  std::vector<std::string> labels = {"k3d.cluster=vexa-node"};
  if (!role.empty()) labels.push_back("k3d.role=" + role);
  // A container must carry both labels when a role is given. The second argument asks for stopped
  // containers too, hence the negation.
  auto list = (*cli)->ContainerList(core::Context::Background(), !runningOnly, {{"label", labels}});
  std::vector<std::string> names;
  if (list) {
    for (const auto& c : *list) names.push_back(c.names.empty() ? c.id : c.names[0]);
  }
  return names;
}

core::Error AppHarness::RemoveCluster() { return world::RemoveNodeCluster(); }

}  // namespace apptest
