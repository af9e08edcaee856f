// The line protocol on its own: what a request must look like and what an answer says.
#include "control/protocol.hpp"

#include <gtest/gtest.h>

namespace control {
namespace {

TEST(ControlProtocol, RequestLines) {
  // A "v" of 0 is a number and gives unsupported-version, while "1" as text is a bad-request. The
  // run of spaces is one character past kMaxRequestLine and must be reported as too-large although
  // it is no JSON either, so length takes precedence over syntax.
  struct Case {
    std::string line;
    std::string kind;  // empty: accepted
    std::string op;
  } cases[] = {
      {R"({"v":1,"op":"status"})", "", "status"},
      {R"({"op":"rename","v":1,"args":{"name":"x"},"extra":true})", "", "rename"},
      {R"({"v":1,"op":"status","args":null})", "bad-request", ""},
      {R"({"v":"1","op":"status"})", "bad-request", ""},
      {R"({"v":0,"op":"status"})", "unsupported-version", ""},
      {R"({"v":1,"op":""})", "bad-request", ""},
      {R"({"v":1,"op":7})", "bad-request", ""},
      {R"("status")", "bad-request", ""},
      {R"({"v":1,"op":"status")", "bad-request", ""},
      {R"({"v":1,"op":"x","args":{"a":[[[[[[[[[[[[[[[[[[[[1]]]]]]]]]]]]]]]]]]]}})", "bad-request",
       ""},
      {std::string(kMaxRequestLine + 1, ' '), "too-large", ""},
  };
  for (const auto& c : cases) {
    auto r = DecodeRequest(c.line);
    if (c.kind.empty()) {
      ASSERT_TRUE(r) << c.line << ": " << r.error().message();
      EXPECT_EQ(r->op, c.op);
      // Holds for the first case too, which sends no args: the decoded request has an object
      // either way, while an explicit null is refused.
      EXPECT_TRUE(r->args.is_object());
    } else {
      ASSERT_FALSE(r) << c.line;
      EXPECT_EQ(r.error().kind(), c.kind) << c.line;
    }
  }
}

TEST(ControlProtocol, EncodedRequestsDecode) {
  const Json args = {{"name", "a \"quoted\"\nname"}};
  auto r = DecodeRequest(EncodeRequest("rename", args));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->op, "rename");
  EXPECT_EQ(r->args, args);
}

TEST(ControlProtocol, AnswersAreOneLineAndReadBack) {
  const std::string bad = "bad \xff byte";  // backend text need not be UTF-8
  const std::string line = AnswerLine(ErrorAnswer(code::Failed, "multi\nline " + bad));
  // The first newline must be the last character: the one inside the message has to be escaped, or
  // a reader taking one line would get half an answer.
  EXPECT_EQ(line.find('\n'), line.size() - 1);
  auto back = ResultOf(Json::parse(line));
  ASSERT_FALSE(back);
  EXPECT_EQ(back.error().kind(), "failed");
  EXPECT_NE(back.error().message().find("multi\nline"), std::string::npos);

  auto ok = ResultOf(Json::parse(AnswerLine(OkAnswer(Json{{"x", 1}}))));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->value("x", 0), 1);
  EXPECT_FALSE(ResultOf(Json::parse(R"({"v":1})")));
}

// A refusal whose members are of other kinds (another version of the node) still reads as a
// refusal, never as an exception.
TEST(Protocol, RefusalsOfOtherShapesAreReadAsRefusals) {
  struct Case {
    const char* answer;
    const char* message;
    const char* kind;
  };
  // A member of the wrong kind is dropped on its own: code 7 gives an empty kind, and a list as
  // message gives the general text. An error that is no object, null included, reads as "failed",
  // while a missing one gets the general text.
  const Case cases[] = {
      {R"({"v":1,"ok":false,"error":{"code":"busy","message":"later"}})", "later", "busy"},
      {R"({"v":1,"ok":false,"error":{"code":7,"message":["a"]}})", "the node refused the request",
       ""},
      {R"({"v":1,"ok":false,"error":"gone"})", "failed", ""},
      {R"({"v":1,"ok":false,"error":null})", "failed", ""},
      {R"({"v":1,"ok":false})", "the node refused the request", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    auto r = ResultOf(Json::parse(c.answer));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.message);
    EXPECT_EQ(r.error().kind(), c.kind);
  }
}

}  // namespace
}  // namespace control
