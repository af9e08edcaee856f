// Image references, registry credentials, the multiplexed stream and pull progress lines,
// without an engine.
#include "docker/operations.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/strings.hpp"
#include "docker/client.hpp"
#include "docker_test_support.hpp"
#include "platform/build_values.hpp"

namespace {

using dockertest::RecordingSink;
using dockertest::ScopedEnv;

TEST(ParseSpec, SplitsAtTheTagColonKeepingARegistryPort) {
  struct Case {
    std::string text;
    bool ok;
    std::string url, version;
  } cases[] = {
      {"registry:2", true, "registry", "2"},
      {"ghcr.io/vexa/node:v1.2", true, "ghcr.io/vexa/node", "v1.2"},
      {"registry", false, "", ""},
      {"127.0.0.1:5000/vexa/registry:2", true, "127.0.0.1:5000/vexa/registry", "2"},
      {"127.0.0.1:5000/vexa/registry", false, "", ""},
      {"host:http/vexa/registry:2", false, "", ""},
      {"vexa/registry:2:3", false, "", ""},
      {"vexa/a:1/registry:2", false, "", ""},
      {"a:b:c", false, "", ""},
      {":", true, "", ""},
  };
  for (const auto& c : cases) {
    auto s = docker::ParseSpec(c.text);
    ASSERT_EQ(s.has_value(), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(s->Url, c.url) << c.text;
      EXPECT_EQ(s->Version, c.version) << c.text;
    } else {
      EXPECT_EQ(s.error().message(), "invalid spec");
    }
  }
}

// Returns a value, so it can't use ASSERT_TRUE, which needs a void function. A failed decode is
// recorded and parsing still goes on; nlohmann's parse throws on malformed text, which also fails
// the test.
nlohmann::json decodeAuth(const std::string& encoded) {
  std::string raw;
  EXPECT_TRUE(core::Base64Decode(encoded, raw));
  return nlohmann::json::parse(raw);
}

TEST(RegistryAuth, LeavesEmptyMembersOutAndUsesUrlSafeBase64) {
  docker::AuthConfig a;
  a.username = "me";
  a.password = "p?>>~~";  // bytes that give "+" and "/" in the standard alphabet
  a.serverAddress = "registry.example:5000";
  auto enc = docker::getRegistryAuth(a);
  ASSERT_TRUE(enc.has_value());
  EXPECT_EQ(enc->find_first_of("+/"), std::string::npos) << *enc;
  // Compact JSON of these three members is 77 bytes. That makes 104 characters with one "=" of
  // padding, but 103 without it.
  EXPECT_EQ(enc->size() % 4, 0u) << "padded";
  auto j = decodeAuth(*enc);
  EXPECT_EQ(j, (nlohmann::json{{"username", "me"},
                               {"password", "p?>>~~"},
                               {"serveraddress", "registry.example:5000"}}));
  // Credentials with nothing set still encode, as an empty JSON object rather than an empty
  // string.
  auto empty = docker::getRegistryAuth({});
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(decodeAuth(*empty), nlohmann::json::object());
}

TEST(RegistryAuth, MakersRegistryGetsCredentialsFromTheEnvironmentOthersNone) {
  std::string maker(platform::MakerRegistryHost());
  {
    ScopedEnv u("VEXA_REGISTRY_USER", nullptr);
    ScopedEnv p("VEXA_REGISTRY_PASSWORD", nullptr);
    // With both variables absent the maker's host still gives a value, one that holds only the
    // server address. A maintainer must not treat "has a value" as "has a login".
    auto c = docker::registryCredentialsFor(maker + "/vexa/k3s:v1");
    ASSERT_TRUE(c.has_value());
    EXPECT_EQ(c->serverAddress, maker);
    EXPECT_EQ(c->username, "");
    EXPECT_EQ(decodeAuth(*docker::getRegistryAuth(*c)), (nlohmann::json{{"serveraddress", maker}}));
  }
  ScopedEnv u("VEXA_REGISTRY_USER", "robot");
  ScopedEnv p("VEXA_REGISTRY_PASSWORD", "s3cret");
  auto c = docker::registryCredentialsFor(maker + "/vexa/k3s:v1");
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->username, "robot");
  EXPECT_EQ(c->password, "s3cret");
  // The variables are still set here, so only the host in the reference decides. A reference with
  // no host, or with a different host and port, gets nullopt.
  EXPECT_FALSE(docker::registryCredentialsFor("registry:2").has_value());
  EXPECT_FALSE(docker::registryCredentialsFor("127.0.0.1:5000/vexa/registry:2").has_value());
  // A host that only begins like the maker's is another registry.
  for (const std::string& other : {maker + ".example.net/vexa/k3s:v1", maker + "x/vexa/k3s:v1"}) {
    EXPECT_FALSE(docker::registryCredentialsFor(other).has_value()) << other;
  }
}

// Builds one wire stream and feeds it in pieces of several sizes, so that headers and payloads are
// cut at many offsets. With step 3 the first header arrives over three calls, and the third call
// also carries the first payload byte.
TEST(Demuxer, SplitsFramesCutAnywhere) {
  // Builds one frame: the stream number in byte 0, three zero bytes, the payload length in bytes 4
  // to 7 with the high byte first, then the payload. The 8 bytes of "out one\n" give the length
  // bytes 0 0 0 8 and a frame of 16 bytes.
  auto frame = [](char stream, std::string payload) {
    std::string h(8, '\0');
    h[0] = stream;
    auto n = static_cast<std::uint32_t>(payload.size());
    h[4] = char(n >> 24), h[5] = char(n >> 16), h[6] = char(n >> 8), h[7] = char(n);
    return h + payload;
  };
  // 70000 is 0x11170, so three of the four length bytes are non-zero and a swapped order would
  // show. The payload also exceeds the 4096 step and has to be passed on across many Feed calls.
  std::string big(70000, 'x');
  std::string wire = frame(1, "out one\n") + frame(2, "err one\n") + frame(1, big) + frame(2, "") +
                     frame(1, "out two\n");
  for (std::size_t step :
       {std::size_t{1}, std::size_t{3}, std::size_t{8}, std::size_t{4096}, wire.size()}) {
    std::string out, err;
    docker::Demuxer d(
        [&](std::string_view s) {
          out.append(s);
          return core::Error();
        },
        [&](std::string_view s) {
          err.append(s);
          return core::Error();
        });
    for (std::size_t i = 0; i < wire.size(); i += step) {
      // Feed returns an error that tests true on failure, hence ASSERT_FALSE for success.
      ASSERT_FALSE(d.Feed(std::string_view(wire).substr(i, step)));
    }
    // The input ended exactly at the end of a frame, with no header or payload left open.
    EXPECT_TRUE(d.Complete());
    EXPECT_EQ(out, "out one\n" + big + "out two\n") << "step " << step;
    EXPECT_EQ(err, "err one\n") << "step " << step;
  }
  // Stream number 7 has to be refused before either callback is needed, as both are null. The
  // length 9 is passed because the literal contains zero bytes; its header announces a one-byte
  // payload, "z".
  docker::Demuxer bad(nullptr, nullptr);
  EXPECT_TRUE(bad.Feed(std::string("\x07\0\0\0\0\0\0\x01z", 9)));
}

// Members of a JSON object become the record's pairs. Other text, valid JSON such as "[1,2]"
// included, goes whole under "output" without its trailing carriage return, and a line that is
// then empty makes no record.
TEST(PullProgress, LinesBecomeDebugRecords) {
  auto sink = std::make_shared<RecordingSink>();
  logging::Logger log(sink);
  struct Case {
    std::string line;
    std::vector<std::pair<std::string, nlohmann::json>> pairs;  // empty: no record
    bool logged;
  } cases[] = {
      {R"({"status":"Pulling fs layer","id":"abc"})",
       {{"status", "Pulling fs layer"}, {"id", "abc"}},
       true},
      {R"({"errorDetail":{"message":"not found"},"error":"not found"})",
       {{"errorDetail", {{"message", "not found"}}}, {"error", "not found"}},
       true},
      {"{}", {}, true},
      {"plain text\r", {{"output", "plain text"}}, true},
      {"[1,2]", {{"output", "[1,2]"}}, true},
      {"", {}, false},
      {"\r", {}, false},
  };
  for (const auto& c : cases) {
    std::size_t before = sink->Records().size();
    docker::detail::logPullLine(c.line, log.V(1));
    auto recs = sink->Records();
    ASSERT_EQ(recs.size(), before + (c.logged ? 1 : 0)) << c.line;
    // The logged flag decides whether a record is expected, not an empty pair list: "{}" gives a
    // record without pairs.
    if (!c.logged) continue;
    const auto& r = recs.back();
    EXPECT_EQ(r.message, "docker pull");
    EXPECT_EQ(r.verbosity, 1);
    // Keys and values alternate in one flat list, so each expected pair takes two places.
    ASSERT_EQ(r.pairs.size(), c.pairs.size() * 2) << c.line;
    for (const auto& [k, v] : c.pairs) {
      // Going through text turns the recorded value into a plain nlohmann::json, whose comparison
      // does not depend on the order of object keys.
      EXPECT_EQ(nlohmann::json::parse(RecordingSink::Get(r, k).dump()), v) << c.line << " " << k;
    }
  }
}

TEST(ClientOptions, OnlyUnixSocketsAreAccepted) {
  {
    ScopedEnv h("DOCKER_HOST", "unix:///tmp/engine.sock");
    ScopedEnv v("DOCKER_API_VERSION", "1.40");
    auto o = docker::OptionsFromEnv();
    ASSERT_TRUE(o.has_value());
    EXPECT_EQ(o->socketPath, "/tmp/engine.sock");
    EXPECT_EQ(o->apiVersion, "1.40");
  }
  {
    ScopedEnv h("DOCKER_HOST", nullptr);
    ScopedEnv v("DOCKER_API_VERSION", nullptr);
    auto o = docker::OptionsFromEnv();
    ASSERT_TRUE(o.has_value());
    EXPECT_EQ(o->socketPath, "/var/run/docker.sock");
    // An empty version means that none was asked for in the environment.
    EXPECT_EQ(o->apiVersion, "");
  }
  ScopedEnv h("DOCKER_HOST", "tcp://10.1.2.3:2375");
  auto o = docker::OptionsFromEnv();
  ASSERT_FALSE(o.has_value());
  // A refused scheme is reported as an error that names the accepted one; there is no fallback to
  // the default socket.
  EXPECT_NE(o.error().message().find("unix://"), std::string::npos);
}

TEST(ImageCache, AbsentLoggerFails) {
  auto cache = docker::NewImageCache();
  // A missing logger comes back as an error result, with this exact text, rather than as an
  // exception.
  auto id = cache.GetLatestImageId("registry:2", std::nullopt);
  ASSERT_FALSE(id.has_value());
  EXPECT_EQ(id.error().message(), "log cannot be nil");
}

}  // namespace
