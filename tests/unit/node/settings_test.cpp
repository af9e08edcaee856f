// The settings operations against a recording backend and an in-memory configuration file.
#include "node/settings.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "config/node_config.hpp"
#include "fake_backend.hpp"
#include "fakes.hpp"

namespace {

using nodetest::CaptureSink;
using nodetest::FakeBackend;

// Holds everything the settings operations touch. The callbacks made in settings() work directly
// on these fields, so a test can change stored after creating the Settings and can read the
// results at once. They keep a pointer to the harness, which must therefore outlive the Settings
// object.
struct SettingsHarness {
  FakeBackend backend;
  node::NodeConfig stored;
  int saves = 0;
  int clusterLookups = 0;
  bool clusterExists = false;
  std::shared_ptr<CaptureSink> sink = std::make_shared<CaptureSink>();
  logging::Logger log{sink};

  SettingsHarness() {
    // This id appears in the request paths that the tests expect, such as
    // /api/v3/client-config/node-1/run-state.
    stored.NodeId = "node-1";
    backend.AcceptKey("good-key");
  }

  node::Settings settings() {
    node::SettingsEnv env;
    env.GetConfig = [this] { return core::Result<node::NodeConfig>(stored); };
    env.SaveConfig = [this](const node::NodeConfig& c) {
      // A save replaces the whole stored configuration. The counter tells a save with unchanged
      // content from no save at all.
      stored = c;
      ++saves;
      return core::Error();
    };
    env.BackendUrl = [this] { return backend.Url(); };
    // Has both a leading letter and a suffix, so the tests can see it reduced to "3.6.6" in the
    // metadata.
    env.Version = "v3.6.6-beta";
    env.ClusterExists = [this] {
      ++clusterLookups;
      return core::Result<bool>(clusterExists);
    };
    // Fails on purpose: with clusterExists set, this is the step that goes wrong after the cluster
    // was found.
    env.NewDynamicClient = []() -> core::Result<kube::DynamicClient> {
      return core::Fail(core::Error::New("no cluster in this test"));
    };
    return node::Settings(env);
  }
};

TEST(SettingsTest, SetApiKeyWithoutClusterAssociatesSendsMetadataAndSaves) {
  SettingsHarness h;
  auto s = h.settings();
  // An Error is true when it holds a failure, so ASSERT_FALSE on one means the call succeeded.
  ASSERT_FALSE(s.SetApiKey("good-key", h.log));
  EXPECT_EQ(h.stored.ApiKey, "good-key");
  EXPECT_EQ(h.saves, 1);
  // The cluster was looked up once and not found, which is why the resource step logs nothing
  // below.
  EXPECT_EQ(h.clusterLookups, 1);
  const auto reqs = h.backend.Requests();
  // Order matters here: the key is tied to the node id first, and metadata follows only once the
  // backend has accepted the key.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].path, "/api/v3/association/node-to-api-key/node-1");
  EXPECT_EQ(reqs[0].apiKey, "good-key");
  EXPECT_EQ(reqs[1].path, "/api/v3/node-metadata");
  const auto meta = nlohmann::json::parse(reqs[1].body);
  EXPECT_EQ(meta["nodeId"], "node-1");
  EXPECT_EQ(meta["version"], "3.6.6");  // letters and "-" removed
  // The name is left out instead of being sent empty when nobody asked for a rename.
  EXPECT_FALSE(meta.contains("customName"));
  EXPECT_FALSE(h.sink->Has("setting vexa node resource config"));
}

TEST(SettingsTest, RejectedKeyKeepsTheOldOne) {
  SettingsHarness h;
  h.stored.ApiKey = "old-key";
  auto s = h.settings();
  auto err = s.SetApiKey("bad-key", h.log);
  ASSERT_TRUE(err);
  // rfind with position 0 matches only at the start, so this checks the prefix and leaves the rest
  // of the message open.
  EXPECT_EQ(err.message().rfind("associate node id to api-key: ", 0), 0u) << err.message();
  EXPECT_EQ(h.stored.ApiKey, "old-key");
  EXPECT_EQ(h.saves, 0);
  EXPECT_EQ(h.backend.Requests().size(), 1u);  // no metadata with a rejected key
}

TEST(SettingsTest, ResourceFailureIsOnlyLogged) {
  SettingsHarness h;
  h.clusterExists = true;  // the dynamic client of this harness fails
  auto s = h.settings();
  // The key is still accepted and saved although the resource step fails, so a broken cluster does
  // not keep a user from setting a key.
  ASSERT_FALSE(s.SetApiKey("good-key", h.log));
  EXPECT_TRUE(h.sink->Has("setting vexa node resource config"));
  EXPECT_EQ(h.stored.ApiKey, "good-key");
}

// Operations that need a key fail before any request when there is none.
TEST(SettingsTest, NoKeyNoRequest) {
  SettingsHarness h;
  auto s = h.settings();
  // Default options will do, since the missing key must be noticed before their content is used.
  const node::StartOptions opts;
  // core::is compares with the known error value, so the check does not depend on message text.
  EXPECT_TRUE(core::is(s.Rename("laptop"), config::ErrApiKeyNeeded));
  auto rs = s.SetDesiredRunState("RUN", std::nullopt);
  ASSERT_FALSE(rs);
  EXPECT_TRUE(core::is(rs.error(), config::ErrApiKeyNeeded));
  EXPECT_TRUE(core::is(s.SetPersistedStartOptions(&opts), config::ErrApiKeyNeeded));
  EXPECT_TRUE(core::is(s.ImportStartOptionsToNodeBackend(h.log), config::ErrApiKeyNeeded));
  EXPECT_TRUE(h.backend.Requests().empty());
}

TEST(SettingsTest, DesiredRunStateChecksTheStateFirst) {
  SettingsHarness h;
  h.stored.ApiKey = "good-key";
  auto s = h.settings();
  // A valid key is stored, so only the state can cause the failure. QUIT and UNKNOWN are states
  // used elsewhere but cannot be requested, and "run" shows that case matters.
  for (const char* bad : {"QUIT", "run", "", "UNKNOWN"}) {
    auto r = s.SetDesiredRunState(bad, std::nullopt);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message(), "state must be one of: [RUN STOP RESTART REMOVE]");
  }
  EXPECT_TRUE(h.backend.Requests().empty());

  auto r = s.SetDesiredRunState("RUN", std::string("RESTART"));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->OldRunState, "STOP");
  EXPECT_EQ(r->NewRunState, "RUN");
  const auto sent = h.backend.RequestsTo("/api/v3/client-config/node-1/run-state");
  ASSERT_EQ(sent.size(), 1u);
  // Comparing the whole object also rules out extra fields in the body.
  EXPECT_EQ(nlohmann::json::parse(sent[0].body),
            (nlohmann::json{{"runState", "RUN"}, {"runStateCondition", "RESTART"}}));
}

TEST(SettingsTest, RenameSendsTheNameUnchanged) {
  SettingsHarness h;
  h.stored.ApiKey = "good-key";
  auto s = h.settings();
  // Non-ASCII letters, quotes and a slash all have to survive being written as JSON and parsed
  // back.
  const std::string name = "Büro \"PC\" / 2";
  ASSERT_FALSE(s.Rename(name));
  const auto sent = h.backend.RequestsTo("/api/v3/node-metadata");
  ASSERT_EQ(sent.size(), 1u);
  const auto body = nlohmann::json::parse(sent[0].body);
  EXPECT_EQ(body["customName"], name);
  EXPECT_EQ(body["version"], "3.6.6");
}

TEST(SettingsTest, PersistedStartOptionsNeedConfigAndOptions) {
  SettingsHarness h;
  h.stored.ApiKey = "good-key";
  auto s = h.settings();
  node::StartOptions opts;
  // Each call passes just one null pointer, so each message belongs to one argument.
  EXPECT_EQ(s.setPersistedStartOptions(nullptr, &opts).message(), "cfg cannot be nil");
  EXPECT_EQ(s.setPersistedStartOptions(&h.stored, nullptr).message(), "startOptions cannot be nil");
  opts.DisableProxies = true;
  ASSERT_FALSE(s.SetPersistedStartOptions(&opts));
  const auto sent = h.backend.RequestsTo("/api/v3/client-config/node-1/start-options");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(sent[0].body)["disableProxies"], true);
  EXPECT_EQ(h.saves, 0);  // the file is not changed
}

// The first call finds no last start options and returns without a request. The second sends them,
// sets StartOptionsImported and saves; the third sees the flag and does nothing. Three calls thus
// give one request and one save.
TEST(SettingsTest, ImportHappensOncePerConfiguration) {
  SettingsHarness h;
  h.stored.ApiKey = "good-key";
  auto s = h.settings();
  // Nothing to import without last start options.
  ASSERT_FALSE(s.ImportStartOptionsToNodeBackend(h.log));
  EXPECT_TRUE(h.backend.Requests().empty());

  // Changing stored after s was created works because the GetConfig callback copies it anew on
  // each call.
  h.stored.LastStartOptions = node::StartOptions{};
  h.stored.LastStartOptions->DisableProxies = true;
  ASSERT_FALSE(s.ImportStartOptionsToNodeBackend(h.log));
  ASSERT_FALSE(s.ImportStartOptionsToNodeBackend(h.log));
  EXPECT_EQ(h.backend.RequestsTo("/api/v3/client-config/node-1/start-options").size(), 1u);
  EXPECT_TRUE(h.stored.StartOptionsImported);
  EXPECT_EQ(h.saves, 1);
  EXPECT_TRUE(h.sink->Has("start options migrated"));
  EXPECT_TRUE(h.sink->Has("saved start option import flag"));
}

TEST(SettingsTest, ImportFailureIsWrapped) {
  SettingsHarness h;
  // A key is present but the backend refuses it, so the error comes from the request and not from
  // the check for a missing key.
  h.stored.ApiKey = "bad-key";
  h.stored.LastStartOptions = node::StartOptions{};
  auto s = h.settings();
  auto err = s.ImportStartOptionsToNodeBackend(h.log);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message().rfind("start option import: ", 0), 0u) << err.message();
  // The flag must stay unset after a failure, or the options would be skipped by the next import.
  EXPECT_FALSE(h.stored.StartOptionsImported);
}

TEST(SettingsTest, BootstrapConfigExtendsThePathAndOnlyLogsImportFailures) {
  SettingsHarness h;
  auto s = h.settings();
  const char* old = std::getenv("PATH");
  // BootstrapConfig changes PATH for the whole process, so the old value is put back at the end.
  // It is copied at once because the pointer from getenv may not survive the next setenv.
  const std::string saved = old ? old : "";
  struct Case {
    std::optional<std::string> before;
    std::string after;
  };
  // The folder is appended after a colon in either case, so an unset PATH becomes
  // ":/usr/local/bin" with an empty first entry.
  for (const Case& c :
       {Case{std::nullopt, ":/usr/local/bin"}, Case{std::string("/bin"), "/bin:/usr/local/bin"}}) {
    if (c.before)
      ::setenv("PATH", c.before->c_str(), 1);
    else
      ::unsetenv("PATH");
    EXPECT_FALSE(node::BootstrapConfig(s, h.log));  // no key: the import fails, only logged
    EXPECT_EQ(std::string(std::getenv("PATH")), c.after);
  }
  ::setenv("PATH", saved.c_str(), 1);
  // One entry for each of the two PATH cases.
  EXPECT_EQ(h.sink->Count("failed to import start options"), 2u);
}

TEST(SettingsTest, BootstrapImportFailureIsAVerboseDetail) {
  SettingsHarness h;
  auto s = h.settings();
  const char* old = std::getenv("PATH");
  const std::string saved = old ? old : "";
  ASSERT_FALSE(node::BootstrapConfig(s, h.log));  // no key
  // Whole records are gathered instead of calling Has, because kind, verbosity and attached values
  // are checked too.
  std::vector<logging::Record> found;
  for (const auto& r : h.sink->Records()) {
    if (r.message == "failed to import start options") found.push_back(r);
  }
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].kind, logging::Record::Kind::Info);
  EXPECT_EQ(found[0].verbosity, 1);
  // The values form a flat list in which a name is followed by its value, so one pair has size 2.
  ASSERT_EQ(found[0].pairs.size(), 2u);
  EXPECT_EQ(found[0].pairs[0], "error");
  EXPECT_EQ(found[0].pairs[1], config::ErrApiKeyNeeded.message());

  // A log that is not verbose hears nothing of it.
  class QuietSink final : public logging::Sink {
   public:
    bool Enabled(int verbosity) const override { return verbosity <= 0; }
    // Stores whatever arrives, so a count of zero below means the level 1 record was dropped
    // before it got here.
    void Write(logging::Record r) override { messages.push_back(r.message); }
    std::vector<std::string> messages;
  };
  auto quiet = std::make_shared<QuietSink>();
  ASSERT_FALSE(node::BootstrapConfig(s, logging::Logger{quiet}));
  EXPECT_EQ(
      std::count(quiet->messages.begin(), quiet->messages.end(), "failed to import start options"),
      0);
  ::setenv("PATH", saved.c_str(), 1);
}

}  // namespace
