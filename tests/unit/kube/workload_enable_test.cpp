// Enabling and disabling workloads: recorded in the backend stand-in of the test world, then
// announced to the cluster (the Kubernetes API stand-in) through the workload updater.
#include <gtest/gtest.h>
#include <httplib.h>

#include <mutex>
#include <sstream>

#include "backend/errors.hpp"
#include "core/strings.hpp"
#include "kube/workload_ops.hpp"
#include "kube_world.hpp"
#include "platform/build_values.hpp"
#include "test_env.hpp"
#include "world/world_client.hpp"

namespace {

using kubetest::Json;

// Gives the same answer for whatever cluster name is asked, so a test chooses between the path
// with a cluster and the one without by a single constructor argument.
class FixedClusters : public kube::ClusterLookup {
 public:
  explicit FixedClusters(bool exists) : exists_(exists) {}
  core::Result<bool> Exists(std::string_view) const override { return exists_; }

 private:
  bool exists_;
};

// Keeps the error records, to see what a call only logged.
class ErrorRecords : public logging::Sink {
 public:
  // Accepts records of any verbosity; the filtering is done by kind in Write, so a test that finds
  // nothing in seen() knows no error was logged at any level.
  bool Enabled(int) const override { return true; }
  void Write(logging::Record r) override {
    if (r.kind != logging::Record::Kind::Error) return;
    std::lock_guard lock(mu_);
    // Joins the log message and the error text with ": ", which is the form the tests compare
    // against.
    seen_.push_back(r.message + ": " + r.error.message());
  }
  std::vector<std::string> seen() const {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  // Mutable so that the const seen() can lock it; seen() returns a copy, which stays valid after
  // the lock is released.
  mutable std::mutex mu_;
  std::vector<std::string> seen_;
};

// Appends 12 hex digits of a new UUID. The fixture never deletes the accounts, nodes or catalogue
// entries it creates, so fresh names keep one test from meeting what another left in the backend.
std::string unique(const std::string& prefix) {
  return prefix + "-" + core::NewUuidHex().substr(0, 12);
}

class WorkloadEnable : public kubetest::KubeWorld {
 protected:
  void SetUp() override {
    KubeWorld::SetUp();
    auto env = world::LoadWorldEnv(vexa::test::WorldDefaultDir());
    ASSERT_TRUE(env) << env.error().message() << " (run through ctest, or tests/world/world up)";
    auto url = world::EnvValue(*env, "VEXA_WORLD_BACKEND_URL");
    ASSERT_TRUE(url) << url.error().message();
    backendUrl_ = *url;
    cfg_.ApiKey = unique("key");
    cfg_.NodeId = unique("node");
    // The order matters: call() sends cfg_.ApiKey as a header, so the key must be chosen first,
    // then registered with an account, and only then used to tie the node to it. A failed
    // assertion in SetUp keeps the test body from running.
    ASSERT_EQ(call("POST", "/__admin/accounts",
                   Json{{"id", unique("acct")}, {"apiKeys", {cfg_.ApiKey}}}.dump())
                  .first,
              201);
    ASSERT_EQ(call("POST", "/api/v3/association/node-to-api-key/" + cfg_.NodeId, "").first, 201);
  }

  // Sends one request with the current API key and returns status and body. Methods other than GET
  // and DELETE go out as POST, and the body is used only there.
  std::pair<int, std::string> call(const std::string& method, const std::string& path,
                                   const std::string& body) const {
    httplib::Client c(backendUrl_);
    c.set_connection_timeout(5);
    c.set_read_timeout(10);
    httplib::Headers h = {{"X-API-KEY", cfg_.ApiKey}};
    auto r = method == "GET"      ? c.Get(path, h)
             : method == "DELETE" ? c.Delete(path, h)
                                  : c.Post(path, h, body, "application/json");
    // No response at all becomes status 0, so a comparison with 201 or 200 fails the test instead
    // of dereferencing an empty result.
    if (!r) return {0, ""};
    return {r->status, r->body};
  }

  // A catalogue entry with one channel "stable" and a port option the backend validates.
  void catalogue(const std::string& name, const Json& archs) {
    // The doubled braces around the channel and the option make arrays holding one object each.
    // With the minimum of 1024, a port of "9000" is accepted and "80" is refused.
    Json w = {{"name", name},
              {"displayName", "Workload " + name},
              {"supportedArchitectures", archs},
              {"channels",
               {{{"name", "stable"},
                 {"version", "2.0.0"},
                 {"configOptions",
                  {{{"name", "port"}, {"type", "integer"}, {"minimum", 1024}, {"default", 8080}}}},
                 {"files", {{"manifest", "kind: ConfigMap\n"}}}}}}};
    ASSERT_EQ(call("POST", "/__admin/catalogue", w.dump()).first, 201);
  }

  // The node's enabled workloads as the backend holds them.
  Json enabled() const {
    auto [status, body] = call("GET", "/__admin/nodes/" + cfg_.NodeId, "");
    EXPECT_EQ(status, 200) << body;
    // Parsing without exceptions turns a malformed body into a discarded value, which is not an
    // object, so the result falls back to an empty array.
    Json node = Json::parse(body, nullptr, false);
    return node.is_object() && node.contains("enabled") ? node["enabled"] : Json::array();
  }

  // Builds the operations around this fixture. The callbacks capture the fixture and read its
  // fields when they run, so a test may change cfg_, configFailure or metaDataFailure after this
  // returns. The lookup is passed by address and must outlive the result.
  kube::WorkloadOperations ops(const kube::ClusterLookup& clusters) {
    kube::WorkloadOperationsOptions o;
    o.clusters = &clusters;
    o.sendMetaData = [this](const config::NodeConfig& c) {
      // Noted before the failure is returned, so the list counts attempts, including refused ones.
      metaDataSentFor.push_back(c.NodeId);
      return metaDataFailure;
    };
    o.readConfig = [this]() -> core::Result<config::NodeConfig> {
      // A default-constructed Error means no failure, so the config is handed out until a test
      // sets one.
      if (configFailure) return core::Fail(configFailure);
      return cfg_;
    };
    o.backendUrl = backendUrl_;
    o.version = "v1.0.0";
    o.out = &out;
    auto r = kube::WorkloadOperations::New(std::move(o));
    EXPECT_TRUE(r);
    return *r;
  }

  // Reads the trigger time from the updater named "vexa-node". Gives "" if the field was never
  // written, which lets a test tell "not triggered" from a real time.
  std::string triggeredAt() {
    auto got =
        dynamic().Resource(config::WorkloadUpdaterGvr).Namespace("vexa-user").Get("vexa-node");
    EXPECT_TRUE(got);
    if (!got || !(*got)["spec"].contains("updateTriggeredAt")) return "";
    return (*got)["spec"]["updateTriggeredAt"];
  }

  // The spec starts empty, so a later updateTriggeredAt can only come from a trigger. Adding a
  // second updater under another name makes the trigger fail.
  void addUpdater(const std::string& name) {
    create(config::WorkloadUpdaterGvr, "vexa-user",
           {{"apiVersion", "node.vexa.network/v1"},
            {"kind", "WorkloadUpdater"},
            {"metadata", {{"name", name}}},
            {"spec", Json::object()}});
  }

  std::string backendUrl_;
  // Serves both sides: readConfig hands it to the code under test, and call() takes the API key
  // from it for the test's own requests.
  config::NodeConfig cfg_;
  std::vector<std::string> metaDataSentFor;
  core::Error metaDataFailure;
  core::Error configFailure;
  std::ostringstream out;
};

TEST_F(WorkloadEnable, EnableRecordsTheWorkloadAndTriggersTheOperator) {
  installOperatorTypes();
  addUpdater("vexa-node");
  std::string name = unique("web");
  catalogue(name, Json::array());  // an empty list accepts every architecture
  FixedClusters cluster(true);
  auto w = ops(cluster);

  auto sink = std::make_shared<ErrorRecords>();
  // An Error converts to true when it holds a failure, so ASSERT_FALSE here means the call
  // succeeded.
  ASSERT_FALSE(w.AddWorkload(name, {{"port", "9000"}}, "stable", logging::Logger(sink)));
  EXPECT_EQ(metaDataSentFor, std::vector<std::string>{cfg_.NodeId});
  Json on = enabled();
  ASSERT_EQ(on.size(), 1u) << on.dump();
  EXPECT_EQ(on[0]["name"], name);
  EXPECT_EQ(on[0]["channel"], "stable");
  EXPECT_EQ(on[0]["metadata"]["port"], "9000");
  std::string first = triggeredAt();
  EXPECT_FALSE(first.empty());
  // A failed trigger does not show in the return value, so the empty sink is checked as well.
  EXPECT_TRUE(sink->seen().empty());

  ASSERT_FALSE(w.RemoveWorkload(name, logging::Logger(sink)));
  EXPECT_TRUE(enabled().empty());
  std::string second = triggeredAt();
  EXPECT_NE(second, first);  // written again, with a later time
  EXPECT_TRUE(sink->seen().empty());
  EXPECT_EQ(out.str(), "");  // nothing for standard output
}

TEST_F(WorkloadEnable, WithoutAClusterOnlyTheBackendChanges) {
  std::string name = unique("web");
  // Both architectures are listed, so the architecture check passes on an amd64 or an arm64 host.
  catalogue(name, {"amd64", "arm64"});
  FixedClusters none(false);
  auto w = ops(none);
  auto sink = std::make_shared<ErrorRecords>();
  ASSERT_FALSE(w.AddWorkload(name, {}, "stable", logging::Logger(sink)));
  EXPECT_EQ(enabled().size(), 1u);
  ASSERT_FALSE(w.RemoveWorkload(name, logging::Logger(sink)));
  EXPECT_TRUE(enabled().empty());
  EXPECT_TRUE(sink->seen().empty());
}

TEST_F(WorkloadEnable, AFailingTriggerIsOnlyLogged) {
  installOperatorTypes();
  addUpdater("vexa-node");
  // With two updaters the trigger cannot tell which one to write, and gives up with an error.
  addUpdater("second");
  std::string name = unique("web");
  catalogue(name, Json::array());
  FixedClusters cluster(true);
  auto w = ops(cluster);
  auto sink = std::make_shared<ErrorRecords>();
  ASSERT_FALSE(w.AddWorkload(name, {}, "stable", logging::Logger(sink)));
  ASSERT_FALSE(w.RemoveWorkload(name, logging::Logger(sink)));
  const std::string logged =
      "triggering workload update: multiple workload updater resources found";
  // One record from enabling and one from disabling. Both calls still return success, and the
  // backend keeps the change.
  EXPECT_EQ(sink->seen(), (std::vector<std::string>{logged, logged}));
  EXPECT_TRUE(enabled().empty());
}

// Walks through the steps of enabling in order: description lookup, architecture check, metadata,
// then the save at the backend. The length of metaDataSentFor shows how far each call came.
TEST_F(WorkloadEnable, EnableFailuresStopBeforeTheBackendRecordsAnything) {
  std::string armOnly = unique("arm");
  catalogue(armOnly, {"arm64"});
  std::string known = unique("web");
  catalogue(known, Json::array());
  FixedClusters none(false);
  auto w = ops(none);
  logging::Logger log;

  core::Error arch = w.AddWorkload(armOnly, {}, "stable", log);
  EXPECT_EQ(arch.message(), "unable to enable workload " + armOnly + " - cpu architecture " +
                                std::string(platform::ArchName()) +
                                " is not in the supported set [arm64]");

  core::Error missing = w.AddWorkload(unique("nothere"), {}, "stable", log);
  EXPECT_TRUE(missing.message().starts_with("retrieving workload description: ")) << missing.message();
  EXPECT_TRUE(core::is(missing, backend::ErrRouteNotFound)) << missing.message();
  // Neither the wrong architecture nor the unknown workload got as far as sending metadata.
  EXPECT_TRUE(metaDataSentFor.empty());

  // The backend validates the metadata against the workload's options.
  core::Error bad = w.AddWorkload(known, {{"port", "80"}}, "stable", log);
  EXPECT_TRUE(bad.message().starts_with("saving config remotely: ")) << bad.message();
  EXPECT_NE(bad.message().find("Bad configuration"), std::string::npos) << bad.message();
  // Port 80 is below the minimum of 1024, but that is found at the save, after the metadata has
  // gone out once.
  EXPECT_EQ(metaDataSentFor.size(), 1u);

  metaDataFailure = core::Error::New("metadata refused");
  core::Error meta = w.AddWorkload(known, {}, "stable", log);
  EXPECT_EQ(meta.message(), "setting metadata: metadata refused");
  EXPECT_TRUE(core::is(meta, metaDataFailure));
  // Covers all four failed calls above: none left an enabled workload behind.
  EXPECT_TRUE(enabled().empty());
}

TEST_F(WorkloadEnable, ConfigurationProblemsWrapForEnableButNotForDisable) {
  FixedClusters none(false);
  auto w = ops(none);
  logging::Logger log;
  std::string name = unique("web");
  catalogue(name, Json::array());

  configFailure = core::Error::New("no config file");
  core::Error add = w.AddWorkload(name, {}, "stable", log);
  EXPECT_EQ(add.message(), "opening config: no config file");
  EXPECT_TRUE(core::is(add, configFailure));
  core::Error remove = w.RemoveWorkload(name, log);
  EXPECT_EQ(remove.message(), "opening config: no config file");
  // Disabling gives the same text as enabling but drops the identity of the cause, so callers
  // cannot match it with core::is.
  EXPECT_FALSE(core::is(remove, configFailure));

  configFailure = {};
  std::string key = cfg_.ApiKey;
  // The config is read again on each call, so clearing the key here reaches the operations built
  // earlier. Unlike the read failure, a missing key stays matchable for both calls.
  cfg_.ApiKey.clear();
  EXPECT_TRUE(core::is(w.AddWorkload(name, {}, "stable", log), config::ErrApiKeyNeeded));
  EXPECT_TRUE(core::is(w.RemoveWorkload(name, log), config::ErrApiKeyNeeded));
  // The key has to be back before the next call, which is meant to reach the backend and be
  // answered there.
  cfg_.ApiKey = key;

  // Disabling a workload that is not enabled: the backend's answer, as text only.
  core::Error notEnabled = w.RemoveWorkload(name, log);
  EXPECT_TRUE(notEnabled.message().starts_with("removing workload remotely: ")) << notEnabled.message();
  EXPECT_NE(notEnabled.message().find("route not found"), std::string::npos) << notEnabled.message();
  EXPECT_FALSE(core::is(notEnabled, backend::ErrRouteNotFound));
}

}  // namespace
