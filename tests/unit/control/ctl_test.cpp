// "vexa-node ctl" end to end inside one process: the command line, the socket and the service
// over the shell's fake node.
#include "control/ctl.hpp"

#include <httplib.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <tuple>

#include "config/node_config.hpp"
#include "platform/build_values.hpp"
#include "unit/control/control_fixture.hpp"

namespace control::testing {
namespace {

// What one run left behind. The code starts at -1, which differs from the 0, 1 and 2 the tests
// expect.
struct Out {
  int code = -1;
  std::string out;
  std::string err;
};

class CtlTest : public ControlFixture {
 protected:
  // Runs one command line against the fixture's socket with in-memory streams. Without
  // terminalSecret the readSecret callback stays empty and a key has to come from input; with it,
  // the callback hands the secret back as if it had been typed.
  Out ctl(const std::vector<std::string>& args, const std::string& input = "",
          std::optional<std::string> terminalSecret = std::nullopt) {
    std::istringstream in(input);
    std::ostringstream out, err;
    CtlIo io{in, out, err, {}};
    if (terminalSecret)
      io.readSecret = [terminalSecret](const std::string&) { return terminalSecret; };
    CtlOptions o;
    o.socketPath = path_;
    Out r;
    r.code = RunCtl(args, std::move(io), o);
    r.out = out.str();
    r.err = err.str();
    return r;
  }
  // Counts line breaks, so a message without its final break counts one short.
  static int lines(const std::string& s) {
    return static_cast<int>(std::count(s.begin(), s.end(), '\n'));
  }
  // Sets up one enabled workload, demo-web on stable with port and mode filled in, and one that is
  // offered but not enabled, demo-relay. Call it after Start or before, but ahead of the workload
  // commands that rely on it.
  void catalogue() {
    locked()->catalogue = {{"demo-web", "Demo Web", {"stable"}},
                           {"demo-relay", "Demo Relay", {"stable", "beta", "default"}}};
    backend::Resource web;
    web.name = "demo-web";
    web.channel = "stable";
    web.version = "1.0.0";
    web.metadata = Json{{"port", 8080}, {"mode", "fast"}};
    locked()->clientConfig.enabledResources = {web};
    auto mode = shell::testing::describedOption("mode", "Mode");
    mode.enumValues = std::vector<Json>{"fast", "safe"};
    // Options are keyed by name and channel together, "demo-web/stable". Of the three, mode has a
    // fixed list of choices and debug is a boolean with no value set yet.
    locked()->options["demo-web/stable"] = {
        shell::testing::describedOption("port", "Port"), mode,
        shell::testing::describedOption("debug", {}, "boolean")};
  }
};

TEST_F(CtlTest, WrongUsageExitsTwoWithOneLine) {
  // The server runs so that exit code 2 can come just from the command line and not from a node
  // that does not answer.
  Start();
  // Covers missing and surplus arguments, unknown words, a flag without its value and a count that
  // is no number. A key given as an argument is refused too, as set-api-key takes it from input or
  // the terminal.
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"frobnicate"},
      {"set-api-key", "the-key-on-the-command-line"},
      {"rename"},
      {"rename", "a", "b"},
      {"status", "extra"},
      {"workloads"},
      {"workloads", "grow"},
      {"workloads", "enable"},
      {"workloads", "enable", "x", "--channel"},
      {"workloads", "options"},
      {"workloads", "options", "demo-web", "novalue"},
      {"proxies", "grow"},
      {"logs", "-n", "many"},
      {"update"},
  };
  for (const auto& args : cases) {
    const Out r = ctl(args);
    std::string joined;
    for (const auto& a : args) joined += a + " ";
    EXPECT_EQ(r.code, 2) << joined;
    EXPECT_EQ(lines(r.err), 1) << joined << r.err;
    EXPECT_EQ(r.out, "") << joined;
  }
  // Refused command lines must leave the node untouched: neither the key nor the two bad renames
  // got through.
  EXPECT_TRUE(locked()->apiKeys.empty());
  EXPECT_TRUE(locked()->renames.empty());
  const Out help = ctl({"--help"});
  EXPECT_EQ(help.code, 0);
  EXPECT_NE(help.out.find("workloads options NAME [KEY=VALUE...]"), std::string::npos);
}

TEST_F(CtlTest, WithoutARunningNodeStatusAndRunSaySo) {
  // Nothing serves the path.
  const Out status = ctl({"status"});
  // Exit code 1 means the command was well formed but could not be carried out, as opposed to 2
  // for wrong usage.
  EXPECT_EQ(status.code, 1);
  EXPECT_EQ(lines(status.err), 1);
  EXPECT_NE(status.err.find("Vexa Node is not running"), std::string::npos) << status.err;
  // With --json a stopped node is still answered on standard output, so a script can parse the
  // result despite the exit code of 1.
  const Out json = ctl({"status", "--json"});
  EXPECT_EQ(json.code, 1);
  EXPECT_EQ(Json::parse(json.out), (Json{{"running", false}}));
  // The run command does not start a node by itself here; it fails and names the ways to start
  // one.
  const Out run = ctl({"run"});
  EXPECT_EQ(run.code, 1);
  EXPECT_NE(run.err.find("systemctl --user start vexa-node"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("--headless"), std::string::npos) << run.err;
}

TEST_F(CtlTest, ApiKeyComesFromStandardInputOrTheTerminal) {
  Start();
  // Just the first line counts, with the blanks around it trimmed, so "  key-from-pipe " arrives
  // as "key-from-pipe".
  Out r = ctl({"set-api-key"}, "  key-from-pipe \nsecond line ignored\n");
  EXPECT_EQ(r.code, 0) << r.err;
  r = ctl({"set-api-key"}, "", std::string("key-typed"));
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(locked()->apiKeys, (std::vector<std::string>{"key-from-pipe", "key-typed"}));
  // A typed key must not be echoed in the output.
  EXPECT_EQ(r.out.find("key-typed"), std::string::npos);

  // A blank line trims to nothing and is refused before it reaches the node.
  r = ctl({"set-api-key"}, "\n");
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("no API key"), std::string::npos);
  locked()->setApiKeyError = core::Error::New("associate node id to api-key: Unauthorized");
  r = ctl({"set-api-key"}, "bad-key\n");
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "vexa-node: associate node id to api-key: Unauthorized\n");
  // Three keys reached the node: the piped one, the typed one and the rejected "bad-key". The
  // blank line added none.
  EXPECT_EQ(locked()->apiKeys.size(), 3u);
}

TEST_F(CtlTest, RunStatesGoToTheBackendAndAskForAnUpdate) {
  Start();
  for (const char* cmd : {"run", "stop", "restart", "remove"}) {
    const Out r = ctl({cmd});
    EXPECT_EQ(r.code, 0) << cmd << r.err;
  }
  EXPECT_EQ(locked()->runStates, (std::vector<std::string>{"RUN", "STOP", "RESTART", "REMOVE"}));
  // One update request for each of the four commands, so that the new state is picked up.
  EXPECT_EQ(locked()->updates, 4);
  // The --json flag is accepted before the command as well as after it.
  const Out json = ctl({"--json", "run"});
  EXPECT_EQ(Json::parse(json.out), (Json{{"desiredState", "RUN"}}));

  locked()->runStateError = core::Error::New("set run state: backend unavailable");
  Out r = ctl({"stop"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "vexa-node: set run state: backend unavailable\n");
  // Cleared so that the next failure can come just from the missing API key.
  locked()->runStateError = {};
  locked()->config.ApiKey.clear();
  r = ctl({"run"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("please set your api key first"), std::string::npos) << r.err;
  // Four commands plus the JSON run make five. The stop that the backend refused and the run
  // without a key must not ask for an update.
  EXPECT_EQ(locked()->updates, 5);
}

TEST_F(CtlTest, StatusShowsStateServicePodsPortsAndCaches) {
  Start();
  state_.DesiredStateChanged("RUN");
  state_.ActualStateChanged("RUN");
  state_.NatsConnected(true);
  kube::PodStatus web;
  web.Version = "1.0.0";
  web.Status = "Running";
  web.PortStatus = kube::PortStatusSummary{std::nullopt, {{80, "tcp", "open", std::nullopt, ""}}};
  // Status is left unset on purpose of the case: such a pod is shown as "Starting...".
  kube::PodStatus relay;
  relay.Version = "2.1.0";
  relay.PortStatus =
      kube::PortStatusSummary{std::nullopt, {{30303, "udp", "closed", "no answer", ""}}};
  locked()->pods = kube::PodStatusMap{{"demo-web", web}, {"demo-relay", relay}};
  // Sizes print in decimal units, so 1500 bytes read as 1.5 kB in the human form, while JSON keeps
  // the plain number.
  locked()->caches = {{"docker.io", "/cache/docker.io", 1500}};

  const Out human = ctl({"status"});
  ASSERT_EQ(human.code, 0) << human.err;
  for (const char* text :
       {"Vexa Node v9.9.9: Node is Running", "connected", "node-1", "demo-web 1.0.0: Running",
        "demo-relay 2.1.0: Starting...", "80/tcp: open (demo-web)",
        "30303/udp: closed: no answer (demo-relay)", "docker.io disk usage: 1.5 kB"})
    EXPECT_NE(human.out.find(text), std::string::npos) << text << "\n" << human.out;

  const Out json = ctl({"status", "--json"});
  ASSERT_EQ(json.code, 0);
  // JSON output is a single line, which lets scripts read it line by line.
  EXPECT_EQ(lines(json.out), 1);
  const Json s = Json::parse(json.out);
  EXPECT_EQ(s["actualState"], "RUN");
  EXPECT_EQ(s["service"]["connected"], true);
  EXPECT_EQ(s["summary"], (Json{{"color", "GREEN"}, {"text", "Node is Running"}}));
  EXPECT_EQ(s["pods"].size(), 2u);
  EXPECT_EQ(s["ports"].size(), 2u);
  EXPECT_EQ(s["registryCaches"][0]["size"], 1500);
  EXPECT_TRUE(s["errors"].empty());

  // A cluster that cannot be read is reported, not fatal; a lost heartbeat turns the summary.
  locked()->podsError = core::Error::New("connection refused");
  // The recorder still says connected and running, so the changed summary comes from the heartbeat
  // alone.
  locked()->heartbeat = kube::HeartbeatStatus{"Failed", "no route"};
  const Json bad = Json::parse(ctl({"status", "--json"}).out);
  EXPECT_EQ(bad["errors"]["pods"], "connection refused");
  EXPECT_EQ(bad["summary"]["text"], "Lost connection with Vexa server");
  EXPECT_TRUE(bad["pods"].empty());
}

// The shell's fake node with the product's configuration file: GetConfig reads "config.json"
// under XDG_CONFIG_HOME, and makes up a new id on each read while the file does not exist.
class FileConfigNode : public FakeNode {
 public:
  core::Result<config::NodeConfig> GetConfig() override { return config::GetConfig(); }
};

TEST_F(CtlTest, NodeIdIsNotAssignedUntilTheConfigurationIsSaved) {
  const std::string configHome = (dir_ / "config").string();
  const char* oldXdg = std::getenv("XDG_CONFIG_HOME");
  const std::optional<std::string> restore =
      oldXdg ? std::optional<std::string>(oldXdg) : std::nullopt;
  ::setenv("XDG_CONFIG_HOME", configHome.c_str(), 1);
  FileConfigNode fileNode;
  ServiceOptions so;
  so.node = &fileNode;
  so.state = [this]() -> std::optional<NodeState> { return state_.Snapshot(); };
  so.version = "v9.9.9";
  service_ = std::make_unique<Service>(std::move(so));
  ServerOptions o;
  o.path = path_;
  auto listening =
      Server::Listen(std::move(o), [this](const Request& r) { return service_->Handle(r); });
  ASSERT_TRUE(listening) << listening.error().message();
  server_ = std::move(*listening);

  // No file: the same answer on every call, and no made-up id.
  for (int i = 0; i < 2; ++i) {
    const Out json = ctl({"status", "--json"});
    ASSERT_EQ(json.code, 0) << json.err;
    const Json s = Json::parse(json.out);
    ASSERT_TRUE(s.contains("nodeId"));
    EXPECT_TRUE(s["nodeId"].is_null()) << s["nodeId"].dump();
  }
  const Out human = ctl({"status"});
  ASSERT_EQ(human.code, 0) << human.err;
  EXPECT_NE(human.out.find("  node id         not assigned yet\n"), std::string::npos) << human.out;

  // Once saved, the saved id.
  config::NodeConfig cfg;
  cfg.NodeId = "0123456789abcdef0123456789abcdef";
  ASSERT_FALSE(config::SaveConfig(cfg));
  EXPECT_EQ(Json::parse(ctl({"status", "--json"}).out)["nodeId"], cfg.NodeId);
  EXPECT_NE(ctl({"status"}).out.find("  node id         " + cfg.NodeId + "\n"), std::string::npos);

  server_.reset();
  if (restore)
    ::setenv("XDG_CONFIG_HOME", restore->c_str(), 1);
  else
    ::unsetenv("XDG_CONFIG_HOME");
}

TEST_F(CtlTest, WorkloadsListEnableDisable) {
  Start();
  catalogue();
  const Json list = Json::parse(ctl({"workloads", "list", "--json"}).out);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["name"], "demo-web");
  EXPECT_EQ(list[0]["enabled"], true);
  EXPECT_EQ(list[1]["enabled"], false);
  // The fake lists stable, beta, default; the command gives them back with default first.
  EXPECT_EQ(list[1]["channels"], (Json{"default", "beta", "stable"}));
  EXPECT_NE(ctl({"workloads", "list"}).out.find("demo-relay"), std::string::npos);

  // Each row gives the exit code and the channel that must reach the backend. Without --channel
  // demo-relay gets "default", which it offers. A channel or workload missing from the catalogue
  // fails with 1, and enabling what is already enabled succeeds without a call.
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string channelSent;  // empty: no AddWorkload
  } cases[] = {
      {{"workloads", "enable", "demo-relay"}, 0, "default"},
      {{"workloads", "enable", "demo-relay", "--channel", "beta"}, 0, "beta"},
      {{"workloads", "enable", "demo-relay", "--channel=nightly"}, 1, ""},
      {{"workloads", "enable", "no-such-workload"}, 1, ""},
      {{"workloads", "enable", "demo-web"}, 0, ""},  // already on that channel
  };
  for (const auto& c : cases) {
    // Taken anew for each row, as the fake keeps its list of adds across the loop.
    const std::size_t before = locked()->adds.size();
    const Out r = ctl(c.args);
    EXPECT_EQ(r.code, c.code) << c.args.back() << r.err;
    if (c.channelSent.empty()) {
      EXPECT_EQ(locked()->adds.size(), before) << c.args.back();
    } else {
      // ASSERT and not EXPECT, because back() on an empty list below would be undefined.
      ASSERT_EQ(locked()->adds.size(), before + 1) << c.args.back();
      EXPECT_EQ(locked()->adds.back().channel, c.channelSent);
      // Enabling sends no options of its own.
      EXPECT_TRUE(locked()->adds.back().metadata.empty());
    }
  }
  EXPECT_EQ(ctl({"workloads", "disable", "demo-web"}).code, 0);
  EXPECT_EQ(ctl({"workloads", "disable", "demo-relay"}).code, 0);  // not enabled: nothing to do
  // Just demo-web was removed; disabling demo-relay succeeded without a call to the backend.
  EXPECT_EQ(locked()->removes, std::vector<std::string>{"demo-web"});
}

TEST_F(CtlTest, WorkloadOptionsShowAndSetLikeTheMenu) {
  Start();
  catalogue();
  const Out shown = ctl({"workloads", "options", "demo-web"});
  ASSERT_EQ(shown.code, 0) << shown.err;
  // The stored port is a JSON number, yet it is shown as plain text.
  EXPECT_NE(shown.out.find("Port: 8080"), std::string::npos) << shown.out;
  EXPECT_NE(shown.out.find("Mode: fast"), std::string::npos) << shown.out;
  EXPECT_NE(shown.out.find("[true|false]"), std::string::npos) << shown.out;

  // A value outside the choices and an unknown option are refused before the backend.
  EXPECT_EQ(ctl({"workloads", "options", "demo-web", "mode=reckless"}).code, 1);
  EXPECT_EQ(ctl({"workloads", "options", "demo-web", "colour=red"}).code, 1);
  EXPECT_EQ(ctl({"workloads", "options", "demo-relay", "mode=safe"}).code, 1);  // not enabled
  // None of the three refused commands may have sent an add.
  EXPECT_TRUE(locked()->adds.empty());

  // Three edits in one call: mode is replaced, port is cleared by its empty value and debug is
  // added. The stored port 8080 is therefore absent from what is sent, not passed on as an empty
  // string.
  const Out set = ctl({"workloads", "options", "demo-web", "mode=safe", "port=", "debug=true"});
  ASSERT_EQ(set.code, 0) << set.err;
  ASSERT_EQ(locked()->adds.size(), 1u);
  EXPECT_EQ(locked()->adds[0].name, "demo-web");
  // Setting options keeps the channel the workload is enabled on.
  EXPECT_EQ(locked()->adds[0].channel, "stable");
  EXPECT_EQ(locked()->adds[0].metadata,
            (std::map<std::string, std::string>{{"mode", "safe"}, {"debug", "true"}}));

  // Queues a failure for the next add, to show that the backend's message reaches the user
  // unchanged behind the program's prefix.
  locked()->addResults.push_back(core::Error::New("Bad configuration: /mode must be fast"));
  const Out refused = ctl({"workloads", "options", "demo-web", "mode=safe"});
  EXPECT_EQ(refused.code, 1);
  EXPECT_EQ(refused.err, "vexa-node: Bad configuration: /mode must be fast\n");
}

TEST_F(CtlTest, ProxiesAndLogs) {
  Start();
  // Default start options are enough for the proxies to be reported as enabled.
  state_.StartOptionsChanged(node::StartOptions{});
  locked()->caches = {{"ghcr.io", "/c/ghcr.io", 12345678}};
  const Out list = ctl({"proxies", "list"});
  EXPECT_NE(list.out.find("Registry proxies: enabled"), std::string::npos) << list.out;
  // 12345678 bytes are 12.3 decimal megabytes, shown without the fraction, unlike the 1.5 kB of
  // the status test.
  EXPECT_NE(list.out.find("ghcr.io disk usage: 12 MB"), std::string::npos) << list.out;
  EXPECT_EQ(ctl({"proxies", "purge"}).code, 0);
  EXPECT_EQ(locked()->purges, 1);
  locked()->purgeError = core::Error::New("purge failed");
  EXPECT_EQ(ctl({"proxies", "purge"}).code, 1);

  {
    // The inner block closes the stream, so the five lines are on disk before the log is read.
    std::ofstream log(dir_ / "service.log");
    for (int i = 1; i <= 5; ++i) log << "{\"msg\":\"line " << i << "\"}\n";
  }
  const Out two = ctl({"logs", "-n", "2"});
  EXPECT_EQ(two.code, 0) << two.err;
  EXPECT_EQ(two.out, "{\"msg\":\"line 4\"}\n{\"msg\":\"line 5\"}\n");
  // Asking for more lines than there are gives the whole file. The five lines are equally long, so
  // the total is five times the first.
  EXPECT_EQ(ctl({"logs", "-n", "50"}).out.size(), 5 * std::string("{\"msg\":\"line 1\"}\n").size());
}

TEST_F(CtlTest, FollowingTheLogPrintsWhatIsAppended) {
  Start();
  const auto path = dir_ / "service.log";
  { std::ofstream(path) << "first\n"; }
  std::istringstream in;
  std::ostringstream out, err;
  CtlOptions o;
  o.socketPath = path_;
  o.followInterval = std::chrono::milliseconds(5);
  int rounds = 0;
  // This callback also drives the test: the follower calls it again and again, and the round
  // number decides when the file changes. Waiting three rounds between steps gives the follower a
  // chance to read the earlier text first.
  o.stopFollowing = [&] {
    ++rounds;
    // The temporary stream is closed at the end of the statement, which puts the text on disk
    // before the next read.
    if (rounds == 3) std::ofstream(path, std::ios::app) << "second\n";
    if (rounds == 6) {
      // Rotation as the file log does it: the file moves aside and a new one starts.
      std::filesystem::rename(path, path.string() + ".1");
      std::ofstream(path) << "after rotation\n";
    }
    // Following ends once the rotated text has been printed. The limit of 2000 rounds turns a
    // follower that misses the new file into a failed comparison instead of a test that hangs.
    return out.str().find("after rotation") != std::string::npos || rounds > 2000;
  };
  EXPECT_EQ(RunCtl({"logs", "-f"}, CtlIo{in, out, err, {}}, o), 0);
  // Each line appears once and in order: nothing is lost at the rotation and the old file is not
  // printed again.
  EXPECT_EQ(out.str(), "first\nsecond\nafter rotation\n");
}

}  // namespace
}  // namespace control::testing

namespace control::testing {
namespace {

// "update check" against a release folder served on loopback.
TEST(CtlUpdateCheck, ComparesWithThePublishedRelease) {
  httplib::Server files;
  std::string published = R"({"version":"v1.2.0"})";
  int status = 200;
  std::mutex mu;
  files.Get("/updates/vexa-node-desktop/linux_staging_release.json",
            [&](const httplib::Request&, httplib::Response& res) {
              std::lock_guard lk(mu);
              res.status = status;
              res.set_content(published, "application/json");
            });
  files.set_tcp_nodelay(true);
  const int port = files.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  std::thread serving([&] { files.listen_after_bind(); });

  auto check = [&](std::vector<std::string> args) {
    std::istringstream in;
    std::ostringstream out, err;
    CtlOptions o;
    o.socketPath = "/nonexistent/control.sock";  // needs no running node
    o.updater.apiUrl = "http://127.0.0.1:" + std::to_string(port) + "/updates";
    o.updater.env = platform::EnvironmentType::Staging;
    o.updater.platformName = "linux";
    o.updater.currentVersion = "v1.1.0";
    o.updater.checkTimeout = std::chrono::seconds(10);
    const int code = RunCtl(args, CtlIo{in, out, err, {}}, o);
    return std::make_tuple(code, out.str(), err.str());
  };
  auto [code, out, err] = check({"update", "check", "--json"});
  EXPECT_EQ(code, 0) << err;
  EXPECT_EQ(Json::parse(out), (Json{{"current", "v1.1.0"},
                                    {"latest", "v1.2.0"},
                                    {"updateAvailable", true},
                                    {"checked", true}}));
  {
    std::lock_guard lk(mu);
    published = R"({"version":"v1.1.0"})";
  }
  std::tie(code, out, err) = check({"update", "check"});
  EXPECT_EQ(code, 0) << err;
  EXPECT_EQ(out, "Vexa Node v1.1.0 is up to date.\n");
  {
    std::lock_guard lk(mu);
    status = 404;
  }
  std::tie(code, out, err) = check({"update", "check"});
  EXPECT_EQ(code, 1);
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  files.stop();
  serving.join();
}

}  // namespace
}  // namespace control::testing
