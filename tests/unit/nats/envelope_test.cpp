// Decoding of the command envelope the backend sends.
#include "nats/envelope.hpp"

#include <gtest/gtest.h>

#include "nats/config.hpp"

using natsclient::DecodeNatsPayload;
using natsclient::Json;

TEST(NatsEnvelope, DecodesKeysWithoutRegardToCase) {
  struct Case {
    const char* data;
    std::optional<std::string> pattern;
    std::optional<std::string> command;
    const char* args;  // JSON text, or nullptr when absent
  };
  const Case cases[] = {
      {R"({"pattern":"node.n.command","data":{"command":"REPORT_STATUS"}})", "node.n.command",
       "REPORT_STATUS", nullptr},
      {R"({"PATTERN":"p","Data":{"COMMAND":"PULL_CONFIG","ARGS":{"a":1}}})", "p", "PULL_CONFIG",
       R"({"a":1})"},
      {R"({"data":{"command":"X","args":null},"extra":[1,2]})", std::nullopt, "X", nullptr},
      {R"({"data":null})", std::nullopt, std::nullopt, nullptr},
      {R"({})", std::nullopt, std::nullopt, nullptr},
      // Two spellings of one key: the later one counts.
      {R"({"data":{"command":"first","Command":"later"}})", std::nullopt, "later", nullptr},
      {R"({"data":{"workloadName":5,"command":"RESTART_WORKLOAD","args":{"workloadName":"w"}}})",
       std::nullopt, "RESTART_WORKLOAD", R"({"workloadName":"w"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data);
    auto p = DecodeNatsPayload(c.data);
    ASSERT_TRUE(p) << p.error().message();
    EXPECT_EQ(p->Pattern, c.pattern);
    EXPECT_EQ(p->Data.Command, c.command);
    if (c.args) {
      ASSERT_TRUE(p->Data.Args);
      EXPECT_EQ(*p->Data.Args, Json::parse(c.args));
    } else {
      EXPECT_FALSE(p->Data.Args);
    }
  }
}

TEST(NatsEnvelope, RefusesWhatIsNotAnEnvelope) {
  const char* cases[] = {
      "not json",
      "",
      "[1,2]",
      "\"text\"",
      R"({"data":{"command":5}})",
      R"({"data":{"args":[1]}})",
      R"({"data":"REPORT_STATUS"})",
      R"({"pattern":true,"data":{}})",
      "{\"data\":{\"command\":\"\xff\"}}",
  };
  for (const char* c : cases) {
    SCOPED_TRACE(c);
    auto p = DecodeNatsPayload(c);
    EXPECT_FALSE(p);
  }
}

TEST(NatsConfig, DefaultsAndCopy) {
  auto c = natsclient::NewNatsConfig("key", "node-1");
  EXPECT_EQ(c.ApiKey, "key");
  EXPECT_EQ(c.NodeId, "node-1");
  EXPECT_EQ(c.ConnectRetryDelay, core::Duration(std::chrono::seconds(10)));
  EXPECT_EQ(c.ConnectTimeout, core::Duration(std::chrono::seconds(10)));
  EXPECT_TRUE(c.RetryOnFailedConnect);
  EXPECT_EQ(c.MaxReconnects, -1);
  EXPECT_EQ(c.PingInterval, core::Duration(std::chrono::seconds(120)));
  EXPECT_EQ(c.MaxPingOut, 2);
  EXPECT_EQ(c.DefaultUploadTimeout, core::Duration(std::chrono::minutes(10)));
  EXPECT_EQ(c.MaxConcurrentUploads, 10);
  EXPECT_FALSE(c.NodeVersion.empty());
  auto copy = c.Copy();
  copy.ApiKey = "other";
  EXPECT_EQ(c.ApiKey, "key");
  // The log view never carries the key.
  EXPECT_FALSE(natsclient::LogView(c).contains("ApiKey"));
  EXPECT_EQ(natsclient::LogView(c).dump().find("\"key\""), std::string::npos);
}
