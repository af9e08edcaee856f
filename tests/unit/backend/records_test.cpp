/*
 * Checks how backend records turn into JSON and back. Written records are compared as dumped text,
 * so key order and left-out fields count as much as values. Reading goes through Decode for text
 * or FromJson for a parsed value, and both give a result that is tested before its record is used.
 * The round trips join the two directions and rely on the records' own equality. The tests share
 * no state.
 */
#include "backend/records.hpp"

#include <gtest/gtest.h>

namespace {

using backend::Json;

TEST(BackendRecords, WritingKeepsKeysOrderAndOmissions) {
  struct Case {
    Json got;
    std::string want;
  };
  backend::NodeMetadataPayload full{"n", "c", 10, "darwin", "amd64", 8, 2400.5f, 16, "v1", "ip"};
  // Assigning an empty string makes the message present, and a present message is written even
  // though it is empty.
  backend::UploadLogStatus msg;
  msg.message = "";
  // Omission is a choice per record: an empty NodeMetadataPayload gives {}, while RunStateRequest
  // writes its empty strings. For metadata, nullopt becomes null and an empty map becomes {}, so a
  // reader can tell them apart.
  const Case cases[] = {
      {backend::ToJson(backend::NodeMetadataPayload{}), "{}"},
      {backend::ToJson(full),
       R"({"nodeId":"n","customName":"c","diskSizeMb":10,"os":"darwin","arch":"amd64",)"
       R"("processorCores":8,"processorSpeedMhz":2400.5,"ramMb":16,"version":"v1","ipfsId":"ip"})"},
      {backend::ToJson(backend::PersistedStartOptions{}), R"({"disableProxies":false})"},
      {backend::ToJson(backend::RunStateRequest{}), R"({"runState":"","runStateCondition":""})"},
      {backend::ToJson(backend::PublicKeyPayload{}), "{}"},
      {backend::ToJson(backend::PublicKeyPayload{"U1", "n"}), R"({"publicKey":"U1","nodeId":"n"})"},
      {backend::ToJson(backend::ServerHealth{}), "{}"},
      {backend::ToJson(msg), R"({"message":""})"},
      {backend::ToJson(backend::AddWorkloadRequest{"v1", std::nullopt, "c"}),
       R"({"nodeVersion":"v1","metadata":null,"channel":"c"})"},
      {backend::ToJson(backend::AddWorkloadRequest{"v1", std::map<std::string, std::string>{}, ""}),
       R"({"nodeVersion":"v1","metadata":{},"channel":""})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got.dump(), c.want);
}

TEST(BackendRecords, ReadingIgnoresCaseUnknownKeysAndNulls) {
  auto r = backend::Decode<backend::WorkloadDescription>(R"({
    "NAME":"wl","displayname":"Workload","iconSrc":null,"estimatedStorage":1073741824,
    "channels":["stable","beta"],"dependent":true,"surprise":{"deep":[1]},
    "configOptions":[{"name":"port","type":"integer","default":8080,"minimum":1,
                      "maximum":65535,"enum":[80,"x",null],"title":null,"minLength":2}]})");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->name, "wl");
  EXPECT_EQ(r->displayName, "Workload");
  EXPECT_EQ(r->iconSrc, "");
  EXPECT_EQ(r->estimatedStorage, 1073741824);
  EXPECT_TRUE(r->dependent);
  ASSERT_EQ(r->configOptions.size(), 1u);
  const auto& o = r->configOptions[0];
  EXPECT_EQ(o.type, "integer");
  // The default has no fixed type, so it stays a Json value; the integer maximum below is widened
  // to a double instead.
  EXPECT_EQ(o.defaultValue, Json(8080));
  EXPECT_EQ(o.maximum, 65535.0);
  EXPECT_EQ(o.title, std::nullopt);
  EXPECT_EQ(o.minLength, 2);
  ASSERT_TRUE(o.enumValues);
  // Mixed enum entries survive, null included: 80, "x" and null make three.
  EXPECT_EQ(o.enumValues->size(), 3u);

  // An exact key wins over a case-insensitive one, whatever the order.
  auto h = backend::Decode<backend::ServerHealth>(R"({"STATUS":"upper","status":"exact"})");
  ASSERT_TRUE(h);
  EXPECT_EQ(h->status, "exact");

  // null as a whole leaves the record empty; a missing start options stays absent.
  auto cfg = backend::Decode<backend::ClientConfig>("null");
  ASSERT_TRUE(cfg);
  EXPECT_EQ(*cfg, backend::ClientConfig{});
  auto cfg2 = backend::Decode<backend::ClientConfig>(R"({"runState":null})");
  ASSERT_TRUE(cfg2);
  EXPECT_FALSE(cfg2->runState);
  EXPECT_FALSE(cfg2->startOptions);
}

TEST(BackendRecords, WrongShapesFail) {
  // Values are not coerced: 1.5 is not truncated, "12" is not parsed, and 18446744073709551615
  // (2^64-1) is not wrapped. Empty text is an error too, unlike the text null.
  const char* bad[] = {
      R"([])",
      R"("text")",
      R"({"estimatedStorage":"12"})",
      R"({"estimatedStorage":1.5})",
      R"({"estimatedStorage":18446744073709551615})",
      R"({"dependent":"yes"})",
      R"({"channels":"stable"})",
      R"({"channels":[1]})",
      R"({"configOptions":[{"minLength":"x"}]})",
      R"({"configOptions":{}})",
      R"({"name":)",
      "",
  };
  for (const char* text : bad) {
    auto r = backend::Decode<backend::WorkloadDescription>(text);
    EXPECT_FALSE(r) << text;
  }
  EXPECT_FALSE(backend::Decode<backend::Resource>(R"({"files":{"a":1}})"));
  EXPECT_FALSE(backend::Decode<backend::Resource>(R"({"metadata":[1]})"));
  EXPECT_FALSE(backend::Decode<std::vector<backend::Workloads>>(R"({"name":"x"})"));
  // Nesting this deep has to come back as an error, not exhaust the stack.
  std::string deep(5000, '[');
  EXPECT_FALSE(backend::Decode<backend::Resource>(deep));
}

TEST(BackendRecords, RoundTrips) {
  backend::ClientConfig cfg;
  backend::Resource r;
  r.name = "a";
  r.files = {{"manifest", "https://x/m"}};
  r.metadata = Json{{"k", Json::array({1, "two"})}};
  r.supportedArchitectures = {"amd64"};
  cfg.enabledResources = {r};
  cfg.runState = "STOP";
  cfg.startOptions = backend::PersistedStartOptions{true};
  auto back = backend::FromJson<backend::ClientConfig>(backend::ToJson(cfg));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, cfg);

  // The cause hangs on a shared pointer, and decoding builds a new object for it. The comparison
  // below therefore holds only if equality looks at the causes' contents and not at their
  // addresses.
  backend::UploadLogStatus s;
  s.error = backend::UploadLogError{
      "A", "a: b",
      std::make_shared<backend::UploadLogError>(backend::UploadLogError{"B", "b", {}})};
  auto sb = backend::Decode<backend::UploadLogStatus>(backend::ToJson(s).dump());
  ASSERT_TRUE(sb);
  EXPECT_EQ(*sb, s);

  // Resources never fail to give their maps.
  backend::Resource empty;
  // Metadata that was never set reads as an empty object, so callers can dereference the result
  // without a check.
  EXPECT_EQ(*empty.GetMetadata(), Json::object());
  EXPECT_EQ(*r.GetMetadata(), r.metadata);
}

}  // namespace
