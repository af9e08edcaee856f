// The stand-in against the real kubectl: what "kubectl apply" and friends need of an API server.
#include <gtest/gtest.h>

#include "standin_fixture.hpp"

namespace kubeworld::testing {
namespace {

const char* kTwoDocs = R"(apiVersion: v1
kind: Namespace
metadata:
  name: shop
---
apiVersion: apps/v1
kind: Deployment
metadata:
  name: web
  namespace: shop
  labels: {app: web, tier: front}
spec:
  replicas: 1
  selector: {matchLabels: {app: web}}
  template:
    metadata: {labels: {app: web}}
    spec:
      containers:
      - name: web
        image: nginx:1
        env: [{name: MODE, value: "one"}]
)";

class KubectlTest : public ::testing::Test {
 protected:
  // The server's log is the failure message, since a server that does not come up leaves nothing
  // else to look at.
  void SetUp() override {
    if (!HaveKubectl()) GTEST_SKIP() << "kubectl is not installed";
    ASSERT_TRUE(s.Up()) << ReadText(s.Dir() + "/standin.log");
  }
  // The "-f -" pair makes kubectl read the manifest from standard input; extra flags go after it.
  core::ProcessResult Apply(const std::string& manifest, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"apply", "-f", "-"};
    args.insert(args.end(), extra.begin(), extra.end());
    return s.Kubectl(args, manifest);
  }
  StandIn s;
};

TEST_F(KubectlTest, ClientSideApplyCreatesThenLeavesUnchangedThenPatches) {
  auto first = Apply(kTwoDocs);
  ASSERT_EQ(first.exitCode, 0) << first.err;
  EXPECT_NE(first.out.find("namespace/shop created"), std::string::npos) << first.out;
  EXPECT_NE(first.out.find("deployment.apps/web created"), std::string::npos) << first.out;

  auto again = Apply(kTwoDocs);
  ASSERT_EQ(again.exitCode, 0) << again.err;
  EXPECT_NE(again.out.find("namespace/shop unchanged"), std::string::npos) << again.out;
  EXPECT_NE(again.out.find("deployment.apps/web unchanged"), std::string::npos) << again.out;

  std::string changed = kTwoDocs;
  // The quoted text "one" is 5 characters long and occurs once in the manifest, so only the MODE
  // value changes.
  changed.replace(changed.find("\"one\""), 5, "\"two\"");
  auto third = Apply(changed);
  ASSERT_EQ(third.exitCode, 0) << third.err;
  EXPECT_NE(third.out.find("deployment.apps/web configured"), std::string::npos) << third.out;
  auto env = s.Kubectl({"get", "deployment", "web", "-n", "shop", "-o",
                        "jsonpath={.spec.template.spec.containers[0].env[0].value} "
                        "{.metadata.generation}"});
  // Creation gives generation 1 and the spec change raises it to 2. A 3 would mean that the
  // unchanged apply in between had counted as a spec change.
  EXPECT_EQ(env.out, "two 2");
}

TEST_F(KubectlTest, ServerSideApplyConflictsUntilForced) {
  ASSERT_EQ(Apply(kTwoDocs).exitCode, 0);
  std::string changed = kTwoDocs;
  changed.replace(changed.find("\"one\""), 5, "\"three\"");
  // The first apply recorded kubectl-client-side-apply as owner of the MODE value. Server-side
  // apply writes under another manager, so a different value for the same field must be refused
  // with the owner's name in the message.
  auto refused = Apply(changed, {"--server-side"});
  EXPECT_NE(refused.exitCode, 0);
  EXPECT_NE(refused.err.find("conflict with \"kubectl-client-side-apply\""), std::string::npos)
      << refused.err;

  auto forced = Apply(changed, {"--server-side", "--force-conflicts"});
  ASSERT_EQ(forced.exitCode, 0) << forced.err;
  EXPECT_NE(forced.out.find("deployment.apps/web serverside-applied"), std::string::npos);
  auto env = s.Kubectl({"get", "deployment", "web", "-n", "shop", "-o",
                        "jsonpath={.spec.template.spec.containers[0].env[0].value}"});
  EXPECT_EQ(env.out, "three");
  auto managers = s.Kubectl({"get", "deployment", "web", "-n", "shop", "--show-managed-fields",
                             "-o", "jsonpath={.metadata.managedFields[*].manager}"});
  EXPECT_NE(managers.out.find("kubectl"), std::string::npos) << managers.out;
}

TEST_F(KubectlTest, GetWithLabelSelectors) {
  ASSERT_EQ(Apply(kTwoDocs).exitCode, 0);
  ASSERT_EQ(Apply("apiVersion: v1\nkind: ConfigMap\nmetadata: {name: a, namespace: shop}\n").exitCode, 0);
  ASSERT_EQ(s.Kubectl({"label", "configmap", "a", "-n", "shop", "tier=back"}).exitCode, 0);
  // Only web is a Deployment in shop, labelled app=web and tier=front. The ConfigMap with
  // tier=back must not turn up for "tier in (front, back)", because the query names deployments.
  // An empty want still needs exit code 0: matching nothing is no error.
  struct Case {
    std::string selector;
    std::string want;
  } cases[] = {
      {"tier=front", "web"},
      {"tier!=front", ""},
      {"tier in (front, back)", "web"},
      {"tier notin (front)", ""},
      {"app", "web"},
      {"!app", ""},
  };
  for (const auto& c : cases) {
    auto r = s.Kubectl({"get", "deployments", "-n", "shop", "-l", c.selector, "-o",
                        "jsonpath={.items[*].metadata.name}"});
    EXPECT_EQ(r.exitCode, 0) << c.selector << ": " << r.err;
    EXPECT_EQ(r.out, c.want) << c.selector;
  }
  // Across namespaces too: the system deployments carry no "tier" label.
  auto all = s.Kubectl({"get", "deployments", "-A", "-l", "tier", "-o",
                        "jsonpath={.items[*].metadata.name}"});
  EXPECT_EQ(all.out, "web");
  auto cms = s.Kubectl({"get", "configmaps", "-A", "-l", "tier in (back)", "-o",
                        "jsonpath={.items[*].metadata.name}"});
  EXPECT_EQ(cms.out, "a");
  // The closing bracket is missing on purpose: a malformed selector has to fail and not pass as
  // one that matches nothing.
  auto bad = s.Kubectl({"get", "pods", "-A", "-l", "tier in (front"});
  EXPECT_NE(bad.exitCode, 0);
}

TEST_F(KubectlTest, DeleteWithFinalizerOnlyMarksUntilTheFinalizerGoes) {
  ASSERT_EQ(Apply(kTwoDocs).exitCode, 0);
  ASSERT_EQ(Apply("apiVersion: v1\nkind: ConfigMap\nmetadata: {name: held, namespace: shop}\n").exitCode, 0);
  // A merge patch replaces a list as a whole, so this sets the finalizers to exactly this one
  // entry.
  ASSERT_EQ(s.Kubectl({"patch", "configmap", "held", "-n", "shop", "--type=merge", "-p",
                       R"({"metadata":{"finalizers":["example.com/keep"]}})"})
                .exitCode,
            0);
  // By default kubectl delete waits until the object is gone, which the finalizer prevents, so
  // --wait=false is needed to get past this step.
  auto del = s.Kubectl({"delete", "configmap", "held", "-n", "shop", "--wait=false"});
  ASSERT_EQ(del.exitCode, 0) << del.err;
  auto marked = s.Kubectl({"get", "configmap", "held", "-n", "shop", "-o",
                           "jsonpath={.metadata.deletionTimestamp}"});
  EXPECT_EQ(marked.exitCode, 0);
  EXPECT_FALSE(marked.out.empty());
  // No new finalizer may join while the object is being deleted.
  auto add = s.Kubectl({"patch", "configmap", "held", "-n", "shop", "--type=merge", "-p",
                        R"({"metadata":{"finalizers":["example.com/keep","example.com/more"]}})"});
  EXPECT_NE(add.exitCode, 0);
  // Removing the path drops the whole list. With deletion already requested, this patch must also
  // finish the delete, as the single get below does not wait or retry.
  ASSERT_EQ(s.Kubectl({"patch", "configmap", "held", "-n", "shop", "--type=json", "-p",
                       R"([{"op":"remove","path":"/metadata/finalizers"}])"})
                .exitCode,
            0);
  auto gone = s.Kubectl({"get", "configmap", "held", "-n", "shop"});
  EXPECT_NE(gone.exitCode, 0);
  EXPECT_NE(gone.err.find("NotFound"), std::string::npos) << gone.err;
}

TEST_F(KubectlTest, OperatorManifestAndNodeResourceApply) {
  auto op = s.Kubectl({"apply", "-f", vexa::test::Path("VEXA_KUBE_MANIFESTS") + "/operator.yml"});
  ASSERT_EQ(op.exitCode, 0) << op.err;
  auto again =
      s.Kubectl({"apply", "-f", vexa::test::Path("VEXA_KUBE_MANIFESTS") + "/operator.yml"});
  ASSERT_EQ(again.exitCode, 0) << again.err;
  // kubectl prints "configured" for an object it had to patch, so its absence shows that the
  // stored objects still match the manifest, whatever the server filled in.
  EXPECT_EQ(again.out.find("configured"), std::string::npos) << again.out;
  ASSERT_EQ(Apply("apiVersion: v1\nkind: Namespace\nmetadata: {name: vexa-user}\n").exitCode, 0);
  // The value application/apply-patch is here the name of the field manager and not a content
  // type. Forcing lets the apply take over fields that another manager owns.
  auto node = s.Kubectl({"apply", "--server-side", "--force-conflicts", "--field-manager",
                         "application/apply-patch", "-f",
                         vexa::test::Path("VEXA_KUBE_MANIFESTS") + "/vexanode.yml"});
  ASSERT_EQ(node.exitCode, 0) << node.err;
  auto got = s.Kubectl({"get", "vexanodes", "-n", "vexa-user", "-o",
                        "jsonpath={.items[*].metadata.name}"});
  EXPECT_EQ(got.out, "vexa-node");
}

}  // namespace
}  // namespace kubeworld::testing
