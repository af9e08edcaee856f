#include <gtest/gtest.h>

#include <regex>
#include <sstream>

#include "kube/rfc3339.hpp"
#include "kube/workload_ops.hpp"
#include "kube_world.hpp"

namespace {

using kubetest::Json;
using kubetest::KubeWorld;

// The cluster module answers this in the product; here the test says whether it exists.
class FixedClusters : public kube::ClusterLookup {
 public:
  // Takes a Result rather than a bool, so a test can also make the lookup itself fail.
  explicit FixedClusters(core::Result<bool> answer) : answer_(std::move(answer)) {}
  core::Result<bool> Exists(std::string_view name) const override {
    asked.push_back(std::string(name));
    return answer_;
  }
  // Mutable because Exists is const; keeps the names asked for, in order.
  mutable std::vector<std::string> asked;

 private:
  core::Result<bool> answer_;
};

// Sets no config reader or backend URL, as the tests here only trigger and restart. Both the
// lookup and the stream are passed by address and must outlive the result.
kube::WorkloadOperations ops(const kube::ClusterLookup& clusters, std::ostream& out) {
  kube::WorkloadOperationsOptions o;
  o.clusters = &clusters;
  o.sendMetaData = [](const config::NodeConfig&) { return core::Error(); };
  o.out = &out;
  auto r = kube::WorkloadOperations::New(std::move(o));
  EXPECT_TRUE(r);
  return *r;
}

Json updater(const std::string& name) {
  return {{"apiVersion", "node.vexa.network/v1"},
          {"kind", "WorkloadUpdater"},
          {"metadata", {{"name", name}}},
          {"spec", Json::object()}};
}

TEST(WorkloadOperationsNew, RequiresItsCollaborators) {
  FixedClusters clusters(true);
  kube::WorkloadOperationsOptions o;
  // Both are absent here, so this also fixes the order of the checks: clusters first.
  EXPECT_EQ(kube::WorkloadOperations::New(o).error().message(), "clusters is required");
  o.clusters = &clusters;
  EXPECT_EQ(kube::WorkloadOperations::New(o).error().message(), "sendMetaData is required");
}

TEST(WorkloadOperationsNoCluster, NothingToDoWithoutTheCluster) {
  // The path does not exist, so building a client fails. The calls without a cluster succeed all
  // the same, which shows they return before needing one.
  setenv("KUBECONFIG", "/nonexistent/kubeconfig.yaml", 1);
  FixedClusters none(false);
  std::ostringstream out;
  auto w = ops(none, out);
  EXPECT_FALSE(w.TriggerWorkloadUpdate());
  EXPECT_FALSE(w.RestartWorkload("alpha"));
  // One line for two calls: the trigger stays silent and only the restart tells the user.
  EXPECT_EQ(out.str(), "node is not running\n");
  EXPECT_EQ(none.asked, (std::vector<std::string>{"vexa-node", "vexa-node"}));

  core::Error lookupFailure = core::Error::New("docker is not running");
  FixedClusters broken{core::Fail(lookupFailure)};
  auto b = ops(broken, out);
  // The lookup's error comes back as the same object, without added text.
  EXPECT_TRUE(b.TriggerWorkloadUpdate().same(lookupFailure));
  EXPECT_TRUE(b.RestartWorkload("alpha").same(lookupFailure));

  // A cluster that exists but cannot be reached through the kubeconfig.
  FixedClusters present(true);
  auto p = ops(present, out);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test; the
  // rest of the text is left open.
  EXPECT_EQ(p.TriggerWorkloadUpdate().message().rfind("unable to create client:stat ", 0), 0u);
}

TEST_F(KubeWorld, TriggerWritesTheTimeIntoTheOnlyUpdater) {
  installOperatorTypes();
  FixedClusters clusters(true);
  std::ostringstream out;
  auto w = ops(clusters, out);
  EXPECT_FALSE(w.TriggerWorkloadUpdate());  // no updater yet: nothing to touch

  // POSIX zone strings count the offset westwards, so "-05:30" means five and a half hours ahead
  // of UTC and is written as +05:30.
  setenv("TZ", "XYZ-05:30", 1);
  tzset();
  create(config::WorkloadUpdaterGvr, "vexa-user", updater("vexa-node"));
  auto before = std::chrono::system_clock::now();
  ASSERT_FALSE(w.TriggerWorkloadUpdate());
  auto after = std::chrono::system_clock::now();
  auto got = dynamic().Resource(config::WorkloadUpdaterGvr).Namespace("vexa-user").Get("vexa-node");
  ASSERT_TRUE(got);
  std::string at = (*got)["spec"]["updateTriggeredAt"];
  // The fraction has one to nine digits and does not end in zero: .120 seconds would be written as
  // .12.
  EXPECT_TRUE(std::regex_match(at, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{0,8}[1-9]\+05:30)")))
      << at;
  auto parsed = kube::ParseRfc3339(at);
  ASSERT_TRUE(parsed);
  // Compared in nanoseconds, the precision of the parsed time, so the bounds around the call are
  // not rounded.
  EXPECT_GE(*parsed, std::chrono::time_point_cast<std::chrono::nanoseconds>(before));
  EXPECT_LE(*parsed, std::chrono::time_point_cast<std::chrono::nanoseconds>(after));
  unsetenv("TZ");
  tzset();

  create(config::WorkloadUpdaterGvr, "vexa-user", updater("second"));
  EXPECT_EQ(w.TriggerWorkloadUpdate().message(), "multiple workload updater resources found");
}

TEST_F(KubeWorld, RestartRemovesOnlyTheOperatorsFinalizer) {
  installOperatorTypes();
  FixedClusters clusters(true);
  std::ostringstream out;
  auto w = ops(clusters, out);
  EXPECT_FALSE(w.RestartWorkload("alpha"));
  EXPECT_EQ(out.str(), "workload is not running\n");

  auto workloads = dynamic().Resource(config::WorkloadGvr).Namespace("vexa-user");
  // "bravo" is the bystander: it has the same finalizers and must keep all three when "alpha" is
  // restarted.
  for (const char* name : {"alpha", "bravo"})
    create(config::WorkloadGvr, "vexa-user",
           {{"apiVersion", "node.vexa.network/v1"},
            {"kind", "Workload"},
            {"metadata",
             {{"name", name},
              {"finalizers",
               Json::array({"example.com/keep", kube::WorkloadFinalizer(), "example.com/also"})}}}});
  // Drops the earlier "not running" line, so the next comparison sees just the output of this
  // restart.
  out.str("");
  ASSERT_FALSE(w.RestartWorkload("alpha"));
  EXPECT_EQ(out.str(), "workload is restarting\n");
  // Deleted, held only by the finalizers that are not ours, in their order.
  auto alpha = workloads.Get("alpha");
  ASSERT_TRUE(alpha);
  // Kubernetes only marks an object with finalizers as deleted and removes it once the list is
  // empty, so "alpha" can still be read here.
  EXPECT_TRUE((*alpha)["metadata"].contains("deletionTimestamp"));
  EXPECT_EQ((*alpha)["metadata"]["finalizers"], Json::array({"example.com/keep", "example.com/also"}));
  auto bravo = workloads.Get("bravo");
  ASSERT_TRUE(bravo);
  EXPECT_EQ((*bravo)["metadata"]["finalizers"].size(), 3u);

  // Without finalizers the object simply goes.
  create(config::WorkloadGvr, "vexa-user",
         {{"apiVersion", "node.vexa.network/v1"}, {"kind", "Workload"}, {"metadata", {{"name", "charlie"}}}});
  ASSERT_FALSE(w.RestartWorkload("charlie"));
  EXPECT_TRUE(kube::IsNotFound(workloads.Get("charlie").error()));
}

}  // namespace
