/*
 * Runs a real service core against recording doubles for the NATS server, node, listener and logs,
 * with its configuration kept in a temporary folder on disk. A test saves config.json, starts the
 * core through a fixture, then polls with WaitFor until background work shows up in what a double
 * has recorded. The doubles defined here are shared between the core and the test thread, so a
 * mutex guards their state. A hold placed on a double blocks the core's call into it, so the
 * fixture lifts holds before it stops the core and deletes the folder.
 */
#include "node/service_core.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "fakes.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nodetest::WaitFor;

namespace {

class FakeServer final : public node::NatsCommandServer {
 public:
  void SetConfig(const node::NatsConfig& c) override {
    std::lock_guard lk(mu_);
    configs_.push_back(c);
  }
  // Counts before it blocks, so a test can see that an update was taken while the call is still
  // held. The wait releases mu_, which lets Updates and Hold get in meanwhile.
  void QueueUpdate() override {
    std::unique_lock lk(mu_);
    ++updates_;
    cv_.wait(lk, [&] { return !hold_; });
  }
  // Leaves hold_ alone, so a blocked QueueUpdate stays blocked until Hold(false).
  core::Error Close() override {
    std::lock_guard lk(mu_);
    closed_ = true;
    return {};
  }
  void Hold(bool h) {
    std::lock_guard lk(mu_);
    hold_ = h;
    cv_.notify_all();
  }
  int Updates() const {
    std::lock_guard lk(mu_);
    return updates_;
  }
  // Returns a copy, so the caller can read it while the core appends more.
  std::vector<node::NatsConfig> Configs() const {
    std::lock_guard lk(mu_);
    return configs_;
  }
  bool Closed() const {
    std::lock_guard lk(mu_);
    return closed_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool hold_ = false;
  bool closed_ = false;
  int updates_ = 0;
  std::vector<node::NatsConfig> configs_;
};

class TextLog final : public node::ServiceCoreLog {
 public:
  void InfoText(std::string_view t) override { add(std::string(t)); }
  // The prefix keeps errors apart: Has("x") does not match an error "x", only Has("E:x") does.
  void ErrorText(std::string_view t) override { add("E:" + std::string(t)); }
  bool Has(const std::string& t) const {
    std::lock_guard lk(mu_);
    return std::find(lines_.begin(), lines_.end(), t) != lines_.end();
  }

 private:
  void add(std::string t) {
    std::lock_guard lk(mu_);
    lines_.push_back(std::move(t));
  }
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

struct Core {
  // The callbacks in Deps read this on every call, so a test may point it elsewhere before Start.
  fs::path dir;
  std::shared_ptr<nodetest::CaptureSink> sink = std::make_shared<nodetest::CaptureSink>();
  std::shared_ptr<nodetest::FakeNode> node = std::make_shared<nodetest::FakeNode>();
  std::shared_ptr<nodetest::RecordingListener> listener =
      std::make_shared<nodetest::RecordingListener>();
  std::shared_ptr<FakeServer> server = std::make_shared<FakeServer>();
  std::shared_ptr<TextLog> text = std::make_shared<TextLog>();
  std::shared_ptr<node::ServiceCore> core;
  // Must stay declared after sink, because members are initialised in declaration order and this
  // one uses sink.
  logging::Logger log{sink};

  Core() {
    char tmpl[] = "/tmp/vexa-core-XXXXXX";
    dir = ::mkdtemp(tmpl);
  }
  // Lifts both holds first, since a stop waiting on a held double could last as long as the stop
  // timeout, 30 s by default. The core goes before the folder that its callbacks read. It is null
  // if Start failed early or a test has already dropped it.
  ~Core() {
    node->HoldStop(false);
    server->Hold(false);
    if (core) core->Stop(log);
    core.reset();
    fs::remove_all(dir);
  }
  // The temporary stream closes at the end of its statement, so the rename puts a complete file in
  // place and a reader sees the old or the new content, never half of one.
  void Save(const nlohmann::json& j) {
    std::ofstream(dir / "c.tmp") << j.dump();
    fs::rename(dir / "c.tmp", dir / "config.json");
  }
  node::ServiceCoreDeps Deps(core::Duration stopTimeout) {
    node::ServiceCoreDeps d;
    d.GetConfigBaseDir = [this]() -> core::Result<std::string> { return dir.string(); };
    d.Config.ConfigFilePath = [this]() -> core::Result<std::string> {
      return (dir / "config.json").string();
    };
    // A missing file is no error and gives the node id "fresh" with an empty key, while unreadable
    // JSON is an error.
    d.Config.GetConfig = [this]() -> core::Result<node::NodeConfig> {
      std::ifstream in(dir / "config.json");
      node::NodeConfig c;
      c.NodeId = "fresh";
      if (!in) return c;
      // With exceptions turned off, a parse failure comes back as a discarded value.
      auto j = nlohmann::json::parse(in, nullptr, false);
      if (j.is_discarded()) return core::Fail(core::Error::New("bad json"));
      c.NodeId = j.value("nodeId", "");
      c.ApiKey = j.value("apiKey", "");
      // Only the presence of the entry counts; its content is ignored, so an empty object is
      // enough.
      if (j.contains("lastStartOptions")) c.LastStartOptions = node::DefaultStartOptions();
      return c;
    };
    d.ControllerConfig.GetConfig = d.Config.GetConfig;
    d.Node = node;
    d.Probe = node;
    d.SetRunState = [](const std::string&, const std::string&) { return core::Error(); };
    // Hands out the one shared FakeServer and stores the starting settings as its first entry, so
    // each later SetConfig raises the count from 1. It reports the connection at once, within the
    // call.
    d.NewNatsServer = [this](const node::NatsConfig& c, std::shared_ptr<node::Controller>,
                             logging::Logger, std::shared_ptr<node::NatsConnectionHandler> h)
        -> core::Result<std::shared_ptr<node::NatsCommandServer>> {
      server->SetConfig(c);
      h->OnConnect();
      return std::shared_ptr<node::NatsCommandServer>(server);
    };
    d.ReconcileRetryDelay = core::Duration(20ms);
    d.StopTimeout = stopTimeout;
    return d;
  }
  // ASSERT macros return from the enclosing function, so this must return void, and a failure
  // leaves Start but not the calling test.
  void Start(core::Duration stopTimeout = core::Duration(30s)) {
    auto opts = node::NewServiceCoreOptions();
    ASSERT_TRUE(opts.has_value());
    (*opts)->NatsServerUrl = "nats://127.0.0.1:4222";
    (*opts)->ServiceListener = listener;
    (*opts)->NatsPingInterval = core::Duration(7s);
    auto c = node::ServiceCore::NewServiceCore(*opts, text, Deps(stopTimeout));
    ASSERT_TRUE(c.has_value());
    core = *c;
    // An Error converts to true when it holds a failure, so false means success.
    ASSERT_FALSE(core->Start(log));
  }
};

}  // namespace

TEST(ServiceCore, RequiredArguments) {
  auto opts = node::NewServiceCoreOptions();
  auto r = node::ServiceCore::NewServiceCore(nullptr, std::make_shared<TextLog>(), {});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "service core options are required");
  // The options are valid here, so the missing log is what gets refused.
  r = node::ServiceCore::NewServiceCore(*opts, nullptr, {});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "service core log is required");
}

TEST(ServiceCore, StartWiresEverythingAndStopQuitsTheNode) {
  Core c;
  c.Save({{"nodeId", "n1"}, {"apiKey", "k1"}});
  c.Start();
  auto cfgs = c.server->Configs();
  ASSERT_EQ(cfgs.size(), 1u);
  EXPECT_EQ(cfgs[0].NodeId, "n1");
  EXPECT_EQ(cfgs[0].NatsUrl, "nats://127.0.0.1:4222");
  EXPECT_EQ(cfgs[0].PingInterval, core::Duration(7s));
  EXPECT_EQ(c.listener->Count("nats:true"), 1u);  // through the connection handler
  // The controller reaches its state in the background, so this has to be polled.
  ASSERT_TRUE(WaitFor([&] { return c.core->controller()->GetActualState() == "STOP"; }));

  EXPECT_FALSE(c.core->Stop(c.log));
  EXPECT_TRUE(c.text->Has("Service: Run routine exited successfully"));
  EXPECT_EQ(c.core->controller()->GetActualState(), node::ControlStateQuit);
  EXPECT_TRUE(c.server->Closed());
  EXPECT_TRUE(c.sink->Has("leaving config monitor"));
  EXPECT_TRUE(c.sink->Has("leaving update handler"));
  // A second stop returns at once.
  EXPECT_FALSE(c.core->Stop(c.log));
}

// The first update is taken and held. Of the next five, one fills the queue and four find it full,
// so six requests end in two QueueUpdate calls.
TEST(ServiceCore, UpdatesCoalesce) {
  Core c;
  c.Start();
  c.server->Hold(true);
  c.core->Update(c.log);
  // Without this wait the first update might still be queued, and the count below could be 5
  // instead of 4.
  ASSERT_TRUE(WaitFor([&] { return c.server->Updates() == 1; }));  // taken, now busy
  for (int i = 0; i < 5; ++i) c.core->Update(c.log);
  EXPECT_EQ(c.sink->Count("update already queued"), 4u);
  c.server->Hold(false);
  ASSERT_TRUE(WaitFor([&] { return c.sink->Count("handling update") == 2; }));
  // Stopping first means the update handler has left, so the count read next is final.
  c.core->Stop(c.log);
  EXPECT_EQ(c.server->Updates(), 2);
}

TEST(ServiceCore, ConfigChangesBecomeEventsAndNatsSettings) {
  Core c;
  c.Save({{"nodeId", "n1"}, {"apiKey", ""}});
  c.Start();
  // The first load must be done, or the next save could be read as the starting point instead of a
  // change.
  ASSERT_TRUE(WaitFor([&] { return c.sink->Has("load config"); }));
  // First key on a node never started: ApiKeyChanged(true) and a reconnect.
  c.Save({{"nodeId", "n1"}, {"apiKey", "k1"}});
  ASSERT_TRUE(WaitFor([&] { return c.server->Configs().size() == 2; }));
  EXPECT_EQ(c.server->Configs().back().ApiKey, "k1");
  EXPECT_EQ(c.listener->Count("apiKey:true"), 1u);
  // Last start options only: nothing. Then a node id change: reconnect without ApiKeyChanged.
  c.Save({{"nodeId", "n1"}, {"apiKey", "k1"}, {"lastStartOptions", nlohmann::json::object()}});
  c.Save({{"nodeId", "n2"}, {"apiKey", "k1"}, {"lastStartOptions", nlohmann::json::object()}});
  // Two saves add one entry. Had the first of them caused a reconnect, the third entry would still
  // carry n1.
  ASSERT_TRUE(WaitFor([&] { return c.server->Configs().size() == 3; }));
  EXPECT_EQ(c.server->Configs().back().NodeId, "n2");
  // A later key change carries false.
  c.Save({{"nodeId", "n2"}, {"apiKey", "k2"}, {"lastStartOptions", nlohmann::json::object()}});
  ASSERT_TRUE(WaitFor([&] { return c.server->Configs().size() == 4; }));
  EXPECT_EQ(c.listener->Count("apiKey:false"), 1u);
  // Still 1 from the first key, so neither the node id change nor the later key repeated it.
  EXPECT_EQ(c.listener->Count("apiKey:true"), 1u);
}

// A new user has no configuration folder until the first save. The start makes it, private to
// the user, so the configuration monitor's watch holds from the start rather than failing and
// being retried every 10 s until then.
TEST(ServiceCore, StartMakesTheConfigurationFolderSoTheWatchHolds) {
  Core c;
  const fs::path root = c.dir;
  // Only root exists at this point; the three levels below it are left for Start to make.
  c.dir = root / "home" / ".config" / "vexa-node";
  c.Start();
  struct stat st {};
  ASSERT_EQ(::stat(c.dir.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // The mask drops the file type bits and keeps the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // The first attempt to watch either holds (the folder is watched for the file) or fails.
  ASSERT_TRUE(WaitFor([&] {
    return c.sink->Has("config file missing, watching its folder") ||
           c.sink->Has("failed to watch path");
  }));
  EXPECT_FALSE(c.sink->Has("failed to watch path"));
  // The first save is seen through the watch.
  c.Save({{"nodeId", "n1"}, {"apiKey", "k1"}});
  ASSERT_TRUE(WaitFor([&] { return c.server->Configs().size() == 2; }));
  EXPECT_EQ(c.server->Configs().back().ApiKey, "k1");
  // The core must be gone before dir changes, because its callbacks read dir. Setting it back to
  // root lets the destructor remove the whole tree.
  c.core->Stop(c.log);
  c.core.reset();
  c.dir = root;
}

TEST(ServiceCore, StopIsBoundedAndASecondStopReturns) {
  Core c;
  c.node->SetStatus("running");
  c.Start(core::Duration(50ms));
  ASSERT_TRUE(WaitFor([&] { return c.core->controller()->GetActualState() == "RUN"; }));
  c.node->HoldStop(true);  // the node takes "forever" to stop
  // A stop that runs out of time, here after 50 ms, still returns no error; the timeout shows only
  // in the log.
  EXPECT_FALSE(c.core->Stop(c.log));
  EXPECT_TRUE(c.text->Has("Service: Run exit timed out"));
  EXPECT_FALSE(c.core->Stop(c.log));
  EXPECT_TRUE(c.sink->Has("stop already requested"));
  // Both calls count, the one that timed out included.
  EXPECT_EQ(c.sink->Count("stop successful"), 2u);
  c.node->HoldStop(false);
  // Lets the routine left over from the timed-out stop finish before the fixture's members are
  // destroyed.
  c.core->controller()->WaitForState(node::ControlStateQuit);
}
