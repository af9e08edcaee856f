// Decoding of the log upload arguments.
#include <gtest/gtest.h>

#include "nats/log_upload.hpp"

using natsclient::Json;

TEST(LogUpload, LimitsBelowOneAndDurationForms) {
  Json base = {{"logId", "l"}, {"namespace", "n"}, {"podName", "p"}, {"containerName", "c"}};
  // Zero, a negative number and null all decode without error and come out as no limit.
  for (Json tail : {Json(0), Json(-5), Json(nullptr)}) {
    Json a = base;
    a["tailLines"] = tail;
    a["limitBytes"] = tail;
    auto r = natsclient::DecodeUploadLogRequest(a);
    ASSERT_TRUE(r) << r.error().message();
    auto lr = natsclient::ToLogRequest(*r);
    EXPECT_FALSE(lr.TailLines);
    EXPECT_FALSE(lr.LimitBytes);
  }
  Json asNumber = base, asText = base, keysFolded = Json::object();
  // A plain number is taken as nanoseconds: 90000000000 is 90 seconds, the same as "1m30s". The
  // upper-case key in the text form must be accepted as well.
  asNumber["since"] = 90000000000;
  asText["SINCE"] = "1m30s";
  // Copies base with only logId renamed to LOGID, so a required key is also found whatever its
  // case.
  for (auto& [k, v] : base.items())
    keysFolded[natsclient::Json(k).get<std::string>() == "logId" ? "LOGID" : k] = v;
  auto n = natsclient::DecodeUploadLogRequest(asNumber);
  auto t = natsclient::DecodeUploadLogRequest(asText);
  ASSERT_TRUE(n && t);
  EXPECT_EQ(natsclient::ToLogRequest(*n), natsclient::ToLogRequest(*t));
  EXPECT_EQ(natsclient::ToLogRequest(*n).Since->ns / core::Duration::Second, 90);
  ASSERT_TRUE(natsclient::DecodeUploadLogRequest(keysFolded));

  // Each entry adds one value of the wrong type or form to an otherwise valid request.
  for (Json bad : {Json{{"since", true}}, Json{{"timeout", "soon"}}, Json{{"tailLines", 1.5}},
                   Json{{"sinceTime", "yesterday"}}, Json{{"previous", "yes"}}}) {
    Json a = base;
    a.update(bad);
    auto r = natsclient::DecodeUploadLogRequest(a);
    ASSERT_FALSE(r) << a.dump();
    // rfind with position 0 finds the prefix only at the very start, so this is a starts-with
    // check.
    EXPECT_EQ(r.error().message().rfind("unmarshal UploadLogRequest: ", 0), 0u)
        << r.error().message();
  }
}
