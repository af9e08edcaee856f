// Decoding of the command envelope the backend sends.
#include "nats/envelope.hpp"

#include <gtest/gtest.h>

#include "log/encoder.hpp"
#include "nats/config.hpp"

using natsclient::DecodeNatsPayload;
using natsclient::Json;

// Pattern, command and args are each optional: a missing key, or null args or data, leaves the
// fields unset instead of failing the decode. Unknown keys such as "extra" are ignored, and so is
// a workloadName beside the command, even as a number; the one inside args is kept.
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

// The inputs cover broken or empty text, a top level that is not an object, fields of the wrong
// type and, in the last case, a 0xff byte, which is never valid UTF-8.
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

namespace {

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// A node-monitor request whose "params" hold `levels` nested objects.
std::string deepNodeMonitorRequest(int levels) {
  // One "{}" sits inside levels - 1 wrappers, so levels = 3 gives {"a":{"a":{}}}. With the
  // payload, data and args objects around it, the whole text nests levels + 3 deep.
  return R"({"pattern":"p","data":{"command":"NODE_MONITOR_REQUEST","args":{"url":"/status",)" +
         std::string(R"("params":)") + repeat(R"({"a":)", levels - 1) + "{}" +
         repeat("}", levels - 1) + "}}}";
}

}  // namespace

TEST(NatsEnvelope, RefusesDeepEnvelopesNamingTheLimit) {
  // 198 levels of params make 201 in all, the first depth over the limit of 200. The pattern case
  // also has the wrong type, yet the depth error is the one reported.
  const std::string cases[] = {
      deepNodeMonitorRequest(100'000),
      R"({"data":{"command":"X","args":{"a":)" + repeat("[", 100'000) + repeat("]", 100'000) +
          "}}}",
      R"({"pattern":)" + repeat("[", 50'000) + repeat("]", 50'000) + R"(,"data":{}})",
      // The payload, its data and its args are three levels of their own.
      deepNodeMonitorRequest(198),
  };
  for (const auto& data : cases) {
    // Only the first 80 characters go into the trace, as some of these inputs run to hundreds of
    // thousands.
    SCOPED_TRACE(data.substr(0, 80));
    auto p = DecodeNatsPayload(data);
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().message(), "nesting deeper than 200 levels");
  }
}

TEST(NatsEnvelope, DeepestAcceptedEnvelopeIsLoggedAndEchoed) {
  // 197 levels of params plus the three around them make exactly 200, the deepest envelope
  // accepted.
  auto p = DecodeNatsPayload(deepNodeMonitorRequest(197));
  ASSERT_TRUE(p) << p.error().message();
  // What the subscriber writes of a command that passed: the parsed payload in a log record and
  // the same value sent back.
  Json echoed = natsclient::ToJson(*p);
  logging::Record r;
  r.message = "parsed payload";
  r.pairs = {"payload", echoed};
  std::string line = logging::EncodeRecord(r, std::chrono::system_clock::now());
  auto back = Json::parse(line);
  // The log line holds the payload inside an outer object, one level deeper than the payload
  // itself, and must still parse back to the same value.
  EXPECT_EQ(back["payload"], echoed);
  EXPECT_EQ(Json::parse(echoed.dump()), echoed);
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
  // Searches for the quoted value, so the key would be found under whatever field name it was
  // written.
  EXPECT_EQ(natsclient::LogView(c).dump().find("\"key\""), std::string::npos);
}
