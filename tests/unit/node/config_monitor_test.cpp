#include "node/config_monitor.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "fakes.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// A configuration file in a folder of its own, read and saved the way the application does:
// saves write a temporary file and rename it over the old one.
struct ConfigDir {
  fs::path dir;
  fs::path file;
  std::atomic<int> freshIds{0};

  ConfigDir() {
    char tmpl[] = "/tmp/vexa-cfgmon-XXXXXX";
    dir = ::mkdtemp(tmpl);
    file = dir / "config.json";
  }
  ~ConfigDir() { fs::remove_all(dir); }

  node::ConfigSource Source() {
    node::ConfigSource s;
    s.ConfigFilePath = [this]() -> core::Result<std::string> { return file.string(); };
    s.GetConfig = [this]() -> core::Result<node::NodeConfig> {
      std::ifstream in(file);
      node::NodeConfig c;
      if (!in) {
        c.NodeId = "fresh" + std::to_string(freshIds.fetch_add(1));
        return c;
      }
      auto j = nlohmann::json::parse(in, nullptr, false);
      if (j.is_discarded()) return core::Fail(core::Error::New("GetConfig, Unmarshal: bad json"));
      c.NodeId = j.value("nodeId", "");
      c.ApiKey = j.value("apiKey", "");
      if (j.contains("lastStartOptions")) {
        node::StartOptions o;
        o.DisableProxies = j["lastStartOptions"].value("disableProxies", false);
        c.LastStartOptions = o;
      }
      return c;
    };
    return s;
  }
  void Save(const nlohmann::json& j) {
    const fs::path tmp = dir / "config.json.tmp";
    std::ofstream(tmp) << j.dump();
    fs::rename(tmp, file);
  }
  void WriteInPlace(const nlohmann::json& j) { std::ofstream(file, std::ios::trunc) << j.dump(); }
};

node::NodeConfig Cfg(std::string id, std::string key) {
  node::NodeConfig c;
  c.NodeId = std::move(id);
  c.ApiKey = std::move(key);
  return c;
}

std::optional<node::ConfigMonitorEvent> Next(node::ConfigMonitor& m) {
  return m.Events().recv_for(10s);
}

struct Fixture {
  ConfigDir d;
  std::shared_ptr<nodetest::CaptureSink> sink = std::make_shared<nodetest::CaptureSink>();
  std::unique_ptr<node::ConfigMonitor> m;

  void Start(std::optional<node::NodeConfig> initial, core::Duration retry = core::Duration(10s)) {
    auto r = node::ConfigMonitor::NewConfigMonitor(std::move(initial), logging::Logger(sink),
                                                   d.Source(), retry);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    m = std::move(*r);
  }
  // Waits until the monitor has read the file n times in all.
  bool Loads(std::size_t n) {
    return nodetest::WaitFor([&] { return sink->Count("load config") >= n; });
  }
};

}  // namespace

TEST(ConfigMonitor, SavesAreSeenOnceWithExactlyTheirChanges) {
  Fixture f;
  f.d.Save({{"nodeId", "n1"}, {"apiKey", ""}});
  f.Start(Cfg("n1", ""));
  ASSERT_TRUE(f.Loads(1));  // the first watch reads the file once; it is unchanged

  // Only a new key: exactly ConfigChangeApiKey.
  f.d.Save({{"nodeId", "n1"}, {"apiKey", "k1"}});
  auto ev = Next(*f.m);
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->Change, node::ConfigChangeApiKey);
  EXPECT_EQ(ev->Config.ApiKey, "k1");

  // An unchanged save is read but gives no event: the next event is the following change.
  const auto loads = f.sink->Count("load config");
  f.d.Save({{"nodeId", "n1"}, {"apiKey", "k1"}});
  ASSERT_TRUE(f.Loads(loads + 1));
  f.d.Save({{"nodeId", "n2"}, {"apiKey", "k1"}, {"lastStartOptions", {{"disableProxies", true}}}});
  ev = Next(*f.m);
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->Change, node::ConfigChangeNodeId | node::ConfigChangeLastStartOptions);
  EXPECT_TRUE(ev->Has(node::ConfigChangeNodeId));
  EXPECT_FALSE(ev->Has(node::ConfigChangeApiKey));

  // A write in place is seen as well.
  f.d.WriteInPlace(
      {{"nodeId", "n2"}, {"apiKey", "k2"}, {"lastStartOptions", {{"disableProxies", true}}}});
  ev = Next(*f.m);
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->Change, node::ConfigChangeApiKey);
  EXPECT_EQ(f.m->Events().size(), 0u);
}

TEST(ConfigMonitor, RemovalAndRecreation) {
  Fixture f;
  f.d.Save({{"nodeId", "n1"}, {"apiKey", "k1"}});
  f.Start(Cfg("n1", "k1"), core::Duration(20ms));
  ASSERT_TRUE(f.Loads(1));
  fs::remove(f.d.file);
  // Re-adding finds the file missing; the folder stays watched, so nothing is retried.
  ASSERT_TRUE(
      nodetest::WaitFor([&] { return f.sink->Has("config file missing, watching its folder"); }));
  EXPECT_FALSE(f.sink->Has("failed to watch path"));
  f.d.Save({{"nodeId", "n1"}, {"apiKey", "k2"}});
  auto ev = Next(*f.m);
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->Change, node::ConfigChangeApiKey);
  // Still watched after the re-creation.
  f.d.Save({{"nodeId", "n1"}, {"apiKey", "k3"}});
  ev = Next(*f.m);
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->Config.ApiKey, "k3");
}

TEST(ConfigMonitor, MissingFileAtStart) {
  Fixture f;
  // The configuration read at start carried a fresh, unsaved id.
  f.Start(Cfg("fresh-at-start", ""), core::Duration(20ms));
  // The folder exists, so the missing file is no failure: its creation is awaited, not retried.
  ASSERT_TRUE(
      nodetest::WaitFor([&] { return f.sink->Has("config file missing, watching its folder"); }));
  EXPECT_FALSE(f.sink->Has("failed to watch path"));
  f.d.Save({{"nodeId", "saved"}, {"apiKey", "k1"}});
  auto ev = Next(*f.m);
  ASSERT_TRUE(ev);
  EXPECT_TRUE(ev->Has(node::ConfigChangeNodeId));
  EXPECT_TRUE(ev->Has(node::ConfigChangeApiKey));
  EXPECT_EQ(ev->Config.NodeId, "saved");
  EXPECT_FALSE(f.sink->Has("failed to watch path"));
}

TEST(ConfigMonitor, MissingFolderIsRetried) {
  Fixture f;
  f.d.file = f.d.dir / "sub" / "config.json";
  f.Start(Cfg("x", ""), core::Duration(20ms));
  ASSERT_TRUE(nodetest::WaitFor([&] { return f.sink->Count("failed to watch path") >= 2; }));
  fs::create_directories(f.d.dir / "sub");
  std::ofstream(f.d.file) << nlohmann::json{{"nodeId", "x"}, {"apiKey", "k"}}.dump();
  auto ev = Next(*f.m);
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->Change, node::ConfigChangeApiKey);
}

TEST(ConfigMonitor, FullQueueMakesTheLoopWaitAndCloseStillReturns) {
  Fixture f;
  f.d.Save({{"nodeId", "n"}, {"apiKey", "k0"}});
  f.Start(Cfg("n", "k0"));
  ASSERT_TRUE(f.Loads(1));
  // Eleven changes nobody takes: ten queue up, the eleventh holds the loop.
  for (int i = 1; i <= 11; ++i) {
    const auto loads = f.sink->Count("load config");
    f.d.Save({{"nodeId", "n"}, {"apiKey", "k" + std::to_string(i)}});
    if (i <= 10) {
      ASSERT_TRUE(
          nodetest::WaitFor([&] { return f.m->Events().size() == static_cast<size_t>(i); }));
    } else {
      ASSERT_TRUE(f.Loads(loads + 1));
    }
  }
  EXPECT_EQ(f.m->Events().size(), node::ConfigMonitorEventChanDepth);
  EXPECT_FALSE(f.m->Close());
  EXPECT_FALSE(f.m->Close());  // a second Close only logs
  // The queued events can still be taken, then the queue reports its end.
  int taken = 0;
  while (f.m->Events().recv()) ++taken;
  EXPECT_EQ(taken, 10);
  EXPECT_EQ(f.sink->Count("leave Close"), 2u);
}
