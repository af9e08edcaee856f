// Request building of the real command-server parts, without a cluster.
#include <gtest/gtest.h>

#include "nats/adapters.hpp"

using natsclient::LogRequest;
using nlohmann::json;

namespace {

std::string queryValue(const kube::Call& c, const std::string& key) {
  for (const auto& [k, v] : c.query) {
    if (k == key) return v;
  }
  return "<absent>";
}

}  // namespace

TEST(NatsAdapters, ServiceProxyPathStaysInsideTheProxy) {
  struct Case {
    std::string path;
    std::string want;  // "" means refused
  } cases[] = {
      {"/api/status", "/api/v1/namespaces/vexa-user/services/http:mon:8080/proxy/api/status"},
      {"/", "/api/v1/namespaces/vexa-user/services/http:mon:8080/proxy/"},
      // Characters that would end the path or start a query are escaped, not interpreted.
      {"/a b/c?d#e", "/api/v1/namespaces/vexa-user/services/http:mon:8080/proxy/a%20b/c%3Fd%23e"},
      {"/%2e%2e/x", "/api/v1/namespaces/vexa-user/services/http:mon:8080/proxy/%252e%252e/x"},
      {"/../../pods", ""},
      {"/a/./b", ""},
      {"relative", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    auto p = natsclient::ServiceProxyPath("vexa-user", "http", "mon", "8080", c.path);
    if (c.want.empty()) {
      EXPECT_FALSE(p) << c.path << " -> " << (p ? *p : "");
    } else {
      ASSERT_TRUE(p) << c.path << ": " << p.error().message();
      EXPECT_EQ(*p, c.want) << c.path;
    }
  }
  // Names are single segments.
  EXPECT_FALSE(natsclient::ServiceProxyPath("..", "http", "mon", "8080", "/"));
  EXPECT_FALSE(natsclient::ServiceProxyPath("ns", "http", "a/b", "8080", "/"));
  EXPECT_FALSE(natsclient::ServiceProxyPath("ns", "http:x", "mon", "8080", "/"));
}

TEST(NatsAdapters, PodLogCallCarriesTheOptions) {
  LogRequest r;
  r.Namespace = "vexa-user";
  r.PodName = "web-1";
  r.ContainerName = "main";
  auto plain = natsclient::PodLogCall(r);
  EXPECT_EQ(plain.path, "/api/v1/namespaces/vexa-user/pods/web-1/log");
  EXPECT_EQ(plain.query.size(), 1u);
  EXPECT_EQ(queryValue(plain, "container"), "main");

  r.Previous = r.Timestamps = true;
  r.TailLines = 20;
  r.LimitBytes = 4096;
  r.SinceTime = "2026-01-02T03:04:05Z";
  auto full = natsclient::PodLogCall(r);
  EXPECT_EQ(queryValue(full, "previous"), "true");
  EXPECT_EQ(queryValue(full, "timestamps"), "true");
  EXPECT_EQ(queryValue(full, "tailLines"), "20");
  EXPECT_EQ(queryValue(full, "limitBytes"), "4096");
  EXPECT_EQ(queryValue(full, "sinceTime"), "2026-01-02T03:04:05Z");
  EXPECT_EQ(queryValue(full, "follow"), "<absent>");
  EXPECT_EQ(queryValue(full, "sinceSeconds"), "<absent>");

  // Whole seconds, the fraction cut off.
  struct Since {
    std::chrono::nanoseconds span;
    const char* want;
  } spans[] = {{std::chrono::seconds(90), "90"},
               {std::chrono::milliseconds(90999), "90"},
               {std::chrono::milliseconds(500), "0"}};
  for (const auto& s : spans) {
    LogRequest q;
    q.Namespace = "n";
    q.PodName = "p";
    q.ContainerName = "c";
    q.Since = core::Duration(s.span);
    EXPECT_EQ(queryValue(natsclient::PodLogCall(q), "sinceSeconds"), s.want);
  }
}

TEST(NatsAdapters, PodsFromListKeepsSpecContainersOnly) {
  json list = {
      {"items",
       json::array(
           {{{"metadata", {{"name", "a"}, {"namespace", "x"}, {"labels", {{"app", "a"}}}}},
             {"spec",
              {{"initContainers", json::array({{{"name", "init"}}})},
               {"containers", json::array({{{"name", "one"}}, {{"name", "two"}}})}}}},
            {{"metadata", {{"name", "b"}, {"namespace", "y"}}}, {"spec", json::object()}}})}};
  auto pods = natsclient::PodsFromList(list);
  ASSERT_EQ(pods.size(), 2u);
  EXPECT_EQ(pods[0].Name, "a");
  EXPECT_EQ(pods[0].Namespace, "x");
  ASSERT_TRUE(pods[0].Labels);
  EXPECT_EQ(pods[0].Labels->at("app"), "a");
  EXPECT_EQ(pods[0].Containers, (std::vector<std::string>{"one", "two"}));
  EXPECT_FALSE(pods[1].Labels);
  EXPECT_TRUE(pods[1].Containers.empty());
  EXPECT_TRUE(natsclient::PodsFromList(json::object()).empty());
}

TEST(NatsAdapters, FactoryRefusesMissingParts) {
  natsclient::NatsConfig cfg = natsclient::NewNatsConfig("key", "node");
  natsclient::NodeNatsServerOptions o;
  EXPECT_EQ(natsclient::NewNodeNatsServer(nullptr, o).error().message(), "cfg cannot be nil");
  EXPECT_EQ(natsclient::NewNodeNatsServer(&cfg, o).error().message(), "ctrl cannot be nil");
  auto services = natsclient::NewNodeServices(o);
  ASSERT_FALSE(services);
  EXPECT_EQ(services.error().message(), "sendMetaData cannot be nil");
}

// "nodeAge" counts from the start of the program, not from when the server's parts were made
// (which happens after the engine query, the backend call and the tray are up).
TEST(NatsAdapters, NodeAgeCountsFromTheProcessStart) {
  const auto made = std::chrono::steady_clock::now();
  natsclient::NodeNatsServerOptions o;
  natsclient::NatsServerServices bare;
  EXPECT_EQ(o.ProcessStart, core::ProcessStartTime());
  EXPECT_EQ(bare.ProcessStart, core::ProcessStartTime());
  EXPECT_LT(o.ProcessStart, made);
  o.SendMetaData = [](const config::NodeConfig&) { return core::Error(); };
  auto services = natsclient::NewNodeServices(o);
  ASSERT_TRUE(services) << services.error().message();
  EXPECT_EQ(services->ProcessStart, core::ProcessStartTime());
  // The same instant on every call.
  EXPECT_EQ(core::ProcessStartTime(), core::ProcessStartTime());
}
