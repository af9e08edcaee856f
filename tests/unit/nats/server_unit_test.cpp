// Parts of the command server that need no connection.
#include <gtest/gtest.h>

#include "fakes.hpp"
#include "nats/server.hpp"

using natsclient::Json;

TEST(NatsServer, NodeMonitorPathStaysInsideTheService) {
  const std::pair<const char*, const char*> accepted[] = {
      {"/status", "/status"},
      {"status", "/status"},
      {"", "/"},
      {"/a/./b//c/", "/a/b/c"},
      {"/metrics%2Fnode", "/metrics/node"},
      {"/v1/peer:1", "/v1/peer:1"},
      {"/..a/b..", "/..a/b.."},
  };
  for (const auto& [in, out] : accepted) {
    SCOPED_TRACE(in);
    auto p = natsclient::NodeMonitorPath(in);
    ASSERT_TRUE(p) << p.error().message();
    EXPECT_EQ(*p, out);
  }
  for (const char* bad :
       {"..", "/a/../b", "../../api/v1/namespaces/kube-system/secrets", "%2e%2e/x", "%2E%2e%2fx",
        "%252e%252e/x", "..\\x", "a\\..\\..\\b", "http://127.0.0.1/x", "https:/api", "file:x",
        "//host/x", "\\\\host\\x", "/a\r\nHost: x"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(natsclient::NodeMonitorPath(bad));
  }
}

TEST(NatsServer, ErrorObjectCarriesTheCauseChain) {
  EXPECT_TRUE(natsclient::ErrorObject({}).is_null());
  auto err = core::Error::Wrap("outer", core::Error::Wrap("middle", core::Error::New("root")));
  Json o = natsclient::ErrorObject(err);
  EXPECT_EQ(o["text"], "outer: middle: root");
  EXPECT_TRUE(o["type"].is_string());
  EXPECT_EQ(o["nested"]["text"], "middle: root");
  EXPECT_EQ(o["nested"]["nested"]["text"], "root");
  EXPECT_FALSE(o["nested"]["nested"].contains("nested"));
  EXPECT_EQ(natsclient::ErrorObject(natsclient::ErrNatsMsgNotSupported)["text"], "not supported");
}

TEST(NatsServer, RefusesMissingArguments) {
  auto cfg = natsclient::NewNatsConfig("k", "n");
  auto noCfg = natsclient::NatsServer::NewNatsServer(
      nullptr, std::make_shared<nats_test::FakeController>(), {}, nullptr);
  ASSERT_FALSE(noCfg);
  EXPECT_EQ(noCfg.error().message(), "cfg cannot be nil");
  auto noCtrl = natsclient::NatsServer::NewNatsServer(&cfg, nullptr, {}, nullptr);
  ASSERT_FALSE(noCtrl);
  EXPECT_EQ(noCtrl.error().message(), "ctrl cannot be nil");
}
