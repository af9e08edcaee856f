#pragma once
// Shared set-up of the tests that talk to the test world: the env, plain HTTP clients and
// per-test names, so that tests running at the same time never share an account or a node.
#include <gtest/gtest.h>
#include <httplib.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "core/strings.hpp"
#include "test_env.hpp"
#include "world/world_client.hpp"

namespace world_test {

using json = nlohmann::json;

inline std::string Unique(const std::string& prefix) {
  return prefix + "-" + core::NewUuidHex().substr(0, 12);
}

class WorldTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto env = world::LoadWorldEnv(vexa::test::WorldDefaultDir());
    ASSERT_TRUE(env) << env.error().message()
                     << " (run through ctest, or start tests/world/world up)";
    env_ = *env;
    auto url = world::EnvValue(env_, "VEXA_WORLD_BACKEND_URL");
    ASSERT_TRUE(url) << url.error().message();
    backendUrl_ = *url;
    account_ = Unique("acct");
    apiKey_ = Unique("key");
    ASSERT_EQ(Admin("POST", "/accounts", json{{"id", account_}, {"apiKeys", {apiKey_}}}).status,
              201);
  }

  std::unique_ptr<httplib::Client> Client() const {
    auto c = std::make_unique<httplib::Client>(backendUrl_);
    c->set_connection_timeout(5);
    c->set_read_timeout(10);
    return c;
  }

  struct Answer {
    int status = 0;
    std::string reason;
    std::string body;
    std::string contentType;
    httplib::Headers headers;
    json Json() const { return json::parse(body, nullptr, false); }
  };

  static Answer From(const httplib::Result& r) {
    Answer a;
    if (!r) return a;
    a.status = r->status;
    a.reason = r->reason;
    a.body = r->body;
    a.contentType = r->get_header_value("Content-Type");
    a.headers = r->headers;
    return a;
  }

  // A backend API call with the given key (the test account's by default).
  Answer Call(const std::string& method, const std::string& path, const std::string& body = "",
              std::optional<std::string> key = std::nullopt,
              const std::string& type = "application/json") const {
    auto c = Client();
    httplib::Headers h = {{"X-API-KEY", key.value_or(apiKey_)}};
    if (method == "GET") return From(c->Get(path, h));
    if (method == "HEAD") return From(c->Head(path, h));
    if (method == "DELETE") return From(c->Delete(path, h));
    if (method == "PATCH") return From(c->Patch(path, h, body, type));
    if (method == "PUT") return From(c->Put(path, h, body, type));
    return From(c->Post(path, h, body, type));
  }

  Answer Admin(const std::string& method, const std::string& path, const json& body = {}) const {
    return Call(method, "/__admin" + path, body.is_null() ? "" : body.dump(), "");
  }

  // A node associated with the test account.
  std::string NewNode() const {
    std::string node = Unique("node");
    EXPECT_EQ(Call("POST", "/api/v3/association/node-to-api-key/" + node).status, 201);
    return node;
  }

  world::Env env_;
  std::string backendUrl_;
  std::string account_;
  std::string apiKey_;
};

}  // namespace world_test
