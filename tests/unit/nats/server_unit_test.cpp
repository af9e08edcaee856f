// Parts of the command server that need no connection.
#include <gtest/gtest.h>

#include "fakes.hpp"
#include "nats/server.hpp"

using natsclient::Json;

// Accepted inputs come back as an absolute path: a missing leading slash is added, "." and empty
// segments are dropped and percent escapes are decoded, so "/a/./b//c/" gives "/a/b/c". Dots count
// as a parent step only when they fill a whole segment, which is why "/..a/b.." passes unchanged.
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
  // The checks have to hold after decoding as well: "%2e%2e/x" is ".." once decoded, and
  // "%252e%252e/x" would become that on a second decoding. Backslashes, a scheme, a leading double
  // slash and line breaks are refused, while the colon in "/v1/peer:1" above is accepted.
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
  // Each level's text includes the causes below it, so the three levels read "outer: middle:
  // root", "middle: root" and "root". The innermost object has no "nested" key at all, so a reader
  // can walk down until the key is absent.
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

namespace {

// The innermost "{}" counts as a level, hence the loop from 1: depth 1 gives "{}" and depth 3
// gives {"a":{"a":{}}}.
std::string nestedObjects(int depth) {
  std::string open, close;
  for (int i = 1; i < depth; ++i) {
    open += R"({"a":)";
    close += "}";
  }
  return open + "{}" + close;
}

}  // namespace

TEST(NatsServer, DeepNodeMonitorAnswerIsAnErrorAndTheServerGoesOn) {
  auto cfg = natsclient::NewNatsConfig("k", "n");
  // Nobody listens here: the commands below are handed to the server directly.
  cfg.NatsUrl = "nats://127.0.0.1:1";
  cfg.NodeUrl = "http://127.0.0.1:1";
  auto ctrl = std::make_shared<nats_test::FakeController>();
  auto cluster = std::make_shared<nats_test::FakeCluster>();
  natsclient::NatsServerServices services;
  services.Cluster = cluster;
  auto server = natsclient::NatsServer::NewNatsServer(&cfg, ctrl, {}, nullptr, services);
  ASSERT_TRUE(server) << server.error().message();

  natsclient::NatsPayload monitor;
  monitor.Data.Command = "NODE_MONITOR_REQUEST";
  monitor.Data.Args = Json{{"url", "/status"}};
  natsclient::NatsPayload status;
  status.Data.Command = "REPORT_STATUS";

  struct Case {
    std::string answer;
    const char* error;  // nullptr: answered
  };
  // The limit is inclusive: 200 levels are answered and 201 refused. Arrays count like objects, as
  // the second case shows with one object around 100,000 arrays.
  const Case cases[] = {
      {nestedObjects(100'000), "json decode: nesting deeper than 200 levels"},
      {R"({"a":)" + std::string(100'000, '[') + std::string(100'000, ']') + "}",
       "json decode: nesting deeper than 200 levels"},
      {nestedObjects(201), "json decode: nesting deeper than 200 levels"},
      {nestedObjects(200), nullptr},
  };
  for (const auto& c : cases) {
    // The trace keeps 40 characters because the largest answer is about 600,000 long.
    SCOPED_TRACE(c.answer.substr(0, 40));
    {
      // The lock is released before OnMessage, so a fake that takes the same mutex while serving
      // the command cannot deadlock.
      std::lock_guard lk(*cluster->mu);
      cluster->script.proxyBody = c.answer;
    }
    auto reply = (*server)->OnMessage(monitor, true);
    ASSERT_TRUE(reply);
    if (c.error) {
      EXPECT_EQ((*reply)["error"]["text"], c.error) << reply->dump();
    } else {
      ASSERT_TRUE(reply->contains("response")) << reply->dump().substr(0, 200);
      // The reply as the subscriber publishes it.
      EXPECT_EQ(Json::parse(reply->dump())["response"], Json::parse(c.answer));
    }
    // A status request follows each monitor answer on the same server, so a refused body must
    // leave it able to serve the next command.
    auto report = (*server)->OnMessage(status, true);
    ASSERT_TRUE(report);
    EXPECT_EQ((*report)["actualState"], "STOP");
  }
  (*server)->Close();
}
