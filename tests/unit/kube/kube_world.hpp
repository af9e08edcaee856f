#pragma once
// A quiet stand-in API server for one test: no simulated controllers or operator, so every
// object and status the test sees is one the test made. KUBECONFIG points at it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "kube/client.hpp"
#include "kube/operator_resources.hpp"
#include "standin_fixture.hpp"

namespace kubetest {

using Json = nlohmann::json;

// googletest makes a new fixture object for each test, so objects in the cluster do not carry
// over. KUBECONFIG belongs to the process and does: it keeps its value until the next SetUp or
// setenv.
class KubeWorld : public ::testing::Test {
 protected:
  void SetUp() override {
    world_ = std::make_unique<kubeworld::testing::StandIn>(
        std::vector<std::string>{"--no-controllers", "--no-operator"});
    // A fatal failure in SetUp keeps the test body from running, so tests can use world_ and rest_
    // without checking them.
    ASSERT_TRUE(world_->Up());
    // Functions that are given no client, such as NewClients and NodeStatusCode, find the server
    // through this variable; typed() and dynamic() go through rest_.
    setenv("KUBECONFIG", world_->Kubeconfig().c_str(), 1);
    auto rest = kube::RestConfigFromFile(world_->Kubeconfig());
    ASSERT_TRUE(rest) << rest.error().message();
    rest_ = std::make_shared<const kube::RestClient>(*rest);
  }
  void TearDown() override { world_.reset(); }

  // Clients made here share one RestClient and so its request count. A test that counts requests
  // builds its own.
  kube::Clientset typed() const { return kube::Clientset(rest_); }
  kube::DynamicClient dynamic() const { return kube::DynamicClient(rest_); }

  // The operator's custom resource types and the user namespace.
  void installOperatorTypes() {
    // No Namespace() here: resource definitions are cluster-wide, though the types they define are
    // namespaced.
    auto crds = dynamic().Resource({"apiextensions.k8s.io", "v1", "customresourcedefinitions"});
    struct T {
      const char* plural;
      const char* kind;
    };
    for (T t : {T{"vexanodes", "VexaNode"}, T{"heartbeats", "Heartbeat"},
                T{"workloads", "Workload"}, T{"workloadupdaters", "WorkloadUpdater"}}) {
      // The API requires the name to be plural.group, such as vexanodes.node.vexa.network. Without
      // x-kubernetes-preserve-unknown-fields a server drops fields that the schema does not list,
      // and the schema lists none.
      Json crd = {
          {"apiVersion", "apiextensions.k8s.io/v1"},
          {"kind", "CustomResourceDefinition"},
          {"metadata", {{"name", std::string(t.plural) + ".node.vexa.network"}}},
          {"spec",
           {{"group", "node.vexa.network"},
            {"names",
             {{"kind", t.kind}, {"listKind", std::string(t.kind) + "List"}, {"plural", t.plural}}},
            {"scope", "Namespaced"},
            {"versions",
             Json::array({{{"name", "v1"},
                           {"served", true},
                           {"storage", true},
                           {"subresources", {{"status", Json::object()}}},
                           {"schema",
                            {{"openAPIV3Schema",
                              {{"type", "object"},
                               {"x-kubernetes-preserve-unknown-fields", true}}}}}}})}}}};
      auto r = crds.Create(crd);
      // ASSERT in a helper returns from the helper alone; the calling test goes on with the
      // failure recorded.
      ASSERT_TRUE(r) << r.error().message();
    }
    logging::Logger log;
    ASSERT_FALSE(kube::EnsureNamespace(kube::UserNamespace, &log));
  }

  // Returns the object as the server answered it, or a null Json with a recorded failure.
  Json create(const kube::GroupVersionResource& gvr, const std::string& ns, Json obj) {
    auto r = dynamic().Resource(gvr).Namespace(ns).Create(obj);
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : Json();
  }

  // A pod of a workload with one container; the stand-in leaves it without status.
  void pod(const std::string& name, Json labels) {
    // The container is called main, the same name that podMetrics reports usage for.
    create({"", "v1", "pods"}, std::string(kube::UserNamespace),
           {{"apiVersion", "v1"},
            {"kind", "Pod"},
            {"metadata", {{"name", name}, {"labels", labels}}},
            {"spec", {{"containers", Json::array({{{"name", "main"}, {"image", "x:1"}}})}}}});
  }

  // Admin calls of the stand-in.
  void admin(const std::string& method, const std::string& path, const Json& body) {
    auto c = world_->Client();
    std::string full = "/vexa-admin/v1/" + path;
    // Anything other than PUT or PATCH is sent as POST. The path is joined to the prefix, so it
    // must not begin with a slash.
    auto r = method == "PUT"     ? c->Put(full, body.dump(), "application/json")
             : method == "PATCH" ? c->Patch(full, body.dump(), "application/json")
                                 : c->Post(full, body.dump(), "application/json");
    ASSERT_TRUE(r) << path;
    ASSERT_EQ(r->status, 200) << path << ": " << r->body;
  }
  void podStatus(const std::string& name, const Json& status) {
    // The namespace is spelled out here and in podMetrics, and has to match the one pod() uses.
    admin("PUT", "pods/vexa-user/" + name + "/status", status);
  }
  void podMetrics(const std::string& name, const std::string& cpu, const std::string& memory) {
    admin("PUT", "metrics/pods/vexa-user/" + name,
          {{"containers",
            Json::array({{{"name", "main"}, {"usage", {{"cpu", cpu}, {"memory", memory}}}}})}});
  }

  std::unique_ptr<kubeworld::testing::StandIn> world_;
  std::shared_ptr<const kube::RestClient> rest_;
};

}  // namespace kubetest
