// The backend and static file host stand-in, spoken to with plain HTTP requests.
#include <sodium.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>

#include "nkeys/nkeys.hpp"
#include "world/world_test_support.hpp"

using world_test::json;
using world_test::Unique;
using world_test::WorldTest;

namespace {

// Compresses the whole input in one deflate call. This works because the output buffer is sized up
// front for the worst case, so Z_FINISH never has to stop for more room.
std::string gzip(const std::string& data) {
  z_stream zs{};
  // Window bits of 15 give the largest window, and the added 16 makes zlib write a gzip header and
  // trailer instead of its own. The log upload test depends on this, since that endpoint answers
  // 400 to data that is not gzip.
  deflateInit2(&zs, 9, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  // deflateBound reads the stream's settings, so it has to come after deflateInit2.
  std::string out(deflateBound(&zs, data.size()) + 32, '\0');
  // The cast only satisfies zlib's non-const input pointer; deflate reads the input and does not
  // write to it.
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  // Cuts the buffer down to the bytes really written. Left at full size, the result would end in
  // zero bytes, which would become part of the uploaded data and its hash.
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// Gives the digest as hex text, the form in which the tests expect both the ETag of a start file
// and the hash of a log upload.
std::string sha256Hex(const std::string& data) {
  unsigned char d[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(d, reinterpret_cast<const unsigned char*>(data.data()), data.size());
  // The length is passed explicitly because a raw digest may contain zero bytes and has no
  // terminator.
  return core::HexEncode(std::string_view(reinterpret_cast<char*>(d), sizeof d));
}

// A workload whose single channel has options of every checked kind.
json sampleWorkload(const std::string& name) {
  // The validation test leans on these limits: port bounds are inclusive, ratio bounds are
  // exclusive, and label has a pattern as well as length limits. Only port and mode have defaults,
  // and the client config test expects mode to be filled in as "safe". Changing a value here means
  // changing the expected messages there.
  json options = json::array({
      {{"name", "port"},
       {"title", "Port"},
       {"type", "integer"},
       {"default", 8080},
       {"minimum", 1024},
       {"maximum", 65535}},
      {{"name", "ratio"}, {"type", "number"}, {"exclusiveMinimum", 0}, {"exclusiveMaximum", 1}},
      {{"name", "mode"}, {"type", "string"}, {"enum", {"fast", "safe"}}, {"default", "safe"}},
      {{"name", "label"},
       {"type", "string"},
       {"pattern", "^[a-z]+$"},
       {"minLength", 2},
       {"maxLength", 8}},
      {{"name", "verbose"}, {"type", "boolean"}, {"description", nullptr}},
  });
  // Several tests assert these values: the versions of the two channels, their order, the lease
  // token and the storage size. The architecture list must keep amd64 and leave out riscv64,
  // because one test uses the latter to hide the workload. The beta channel spells out
  // json::array() since empty braces would make a null, not an empty list.
  return {{"name", name},
          {"displayName", "Sample " + name},
          {"iconSrc", "https://example.invalid/icon.png"},
          {"estimatedStorage", 1073741824LL},
          {"supportedArchitectures", {"amd64", "arm64"}},
          {"workloadAccessLease", {{"token", "lease-1"}}},
          {"channels",
           {{{"name", "stable"},
             {"version", "1.2.0"},
             {"configOptions", options},
             {"files", {{"manifest", "kind: ConfigMap\nmetadata:\n  name: {{ .name }}\n"}}}},
            {{"name", "beta"},
             {"version", "1.3.0-beta.1"},
             {"configOptions", json::array()},
             {"files", {{"manifest", "kind: ConfigMap\n"}}}}}}};
}

}  // namespace

// Adds nothing to WorldTest; it gives these tests a suite name of their own.
class BackendStandin : public WorldTest {};

// Sends the same request with three keys, so a difference in status can only come from the key. A
// refusal must carry "Unauthorized" both as the HTTP reason and as the JSON message.
TEST_F(BackendStandin, UnknownKeysGetUnauthorized) {
  struct Case {
    std::string name;
    std::optional<std::string> key;  // nullopt: the test account's key
    int status;
  };
  for (const Case& c :
       {Case{"wrong key", std::string("no-such-key"), 401}, Case{"empty key", std::string(""), 401},
        Case{"valid key", std::nullopt, 200}}) {
    SCOPED_TRACE(c.name);
    auto a = Call("GET", "/api/v3/workloads", "", c.key);
    EXPECT_EQ(a.status, c.status);
    if (c.status == 401) {
      EXPECT_EQ(a.reason, "Unauthorized");
      EXPECT_EQ(a.Json()["message"], "Unauthorized");
    }
  }
  // Health needs no key; a path that does not exist is 404 whatever the key.
  EXPECT_EQ(Call("GET", "/health", "", "").Json()["status"], "ok");
  EXPECT_EQ(Call("GET", "/api/v3/nothing-here").status, 404);
}

// Creates a second account with its own valid key and tries it on a node of the test account. The
// expected 403 differs from the 401 for an unknown key and from the 404 for an unknown node.
TEST_F(BackendStandin, NodesBelongToTheAccountThatAssociatedThem) {
  std::string node = NewNode();
  std::string otherKey = Unique("key");
  ASSERT_EQ(
      Admin("POST", "/accounts", json{{"id", Unique("acct")}, {"apiKeys", {otherKey}}}).status,
      201);
  const std::string cfg = "/api/v3/client-config/" + node + "/node/v1.0.0?arch=amd64";
  // The owner's request goes first to show that the path itself works, so the 403 for the same
  // path below is down to the other key.
  EXPECT_EQ(Call("GET", cfg).status, 200);
  for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"GET", cfg},
           {"GET", "/api/v3/node-metadata/" + node},
           {"DELETE", "/api/v3/client-config/" + node},
           {"POST", "/api/v3/client-config/" + node + "/run-state"}}) {
    SCOPED_TRACE(method + " " + path);
    // The POST gets a well-formed body, so that a refusal cannot be the 400 that a malformed run
    // state earns.
    std::string body = method == "POST" ? R"({"runState":"RUN","runStateCondition":""})" : "";
    EXPECT_EQ(Call(method, path, body, otherKey).status, 403);
  }
  // A node nobody associated is unknown.
  EXPECT_EQ(Call("GET", "/api/v3/client-config/" + Unique("node") + "/node/v1?arch=amd64").status,
            404);
}

// Clients have to cope with a message that is a string, a message that is an array, and a body
// that is not JSON at all. The three are provoked by a port of 80, below the minimum of 1024, by a
// run state with two wrong fields, and by text that does not parse.
TEST_F(BackendStandin, BadRequestsComeInThreeShapes) {
  std::string node = NewNode();
  std::string wl = Unique("wl");
  ASSERT_EQ(Admin("POST", "/catalogue", sampleWorkload(wl)).status, 201);

  // A text message.
  auto text =
      Call("POST", "/api/v3/client-config/" + node + "/workload/" + wl,
           json{{"nodeVersion", "v1.0.0"}, {"metadata", {{"port", "80"}}}, {"channel", "stable"}}
               .dump());
  EXPECT_EQ(text.status, 400);
  EXPECT_EQ(text.reason, "Bad Request");
  EXPECT_TRUE(text.Json()["message"].is_string());

  // A list of messages.
  auto list = Call("POST", "/api/v3/client-config/" + node + "/run-state",
                   json{{"runState", "FLY"}, {"runStateCondition", 5}}.dump());
  EXPECT_EQ(list.status, 400);
  // Stops the test here if the message is not an array, because the checks below index into it.
  ASSERT_TRUE(list.Json()["message"].is_array());
  // One message per wrong field: "FLY" is not an accepted state and 5 is not a string. The order
  // matters too, as the next check expects the condition's message second.
  EXPECT_EQ(list.Json()["message"].size(), 2u);
  EXPECT_EQ(list.Json()["message"][1], "runStateCondition must be a string");

  // A plain-text body.
  auto plain = Call("POST", "/api/v3/client-config/" + node + "/run-state", "{not json");
  EXPECT_EQ(plain.status, 400);
  EXPECT_TRUE(plain.contentType.starts_with("text/plain")) << plain.contentType;
  // A discarded value is how nlohmann's parser, run without exceptions, reports text that is not
  // JSON.
  EXPECT_TRUE(plain.Json().is_discarded());
  EXPECT_FALSE(plain.body.empty());
}

// Posts each metadata object to the same node and workload and compares the full message text.
// Option values travel as strings, yet they are judged by the option's type: "70000" is held
// against the maximum as a number, while "80a" fails as no integer.
TEST_F(BackendStandin, AddWorkloadValidatesOptionsLikeASchemaValidator) {
  std::string node = NewNode();
  std::string wl = Unique("wl");
  ASSERT_EQ(Admin("POST", "/catalogue", sampleWorkload(wl)).status, 201);
  struct Case {
    json metadata;
    std::string message;  // empty: accepted
  };
  // Each rejected row breaks a single rule, so just one message can be right. "ABC" has an allowed
  // length of 3 and fails only the pattern; "a" and "abcdefghi" match the pattern but have 1 and 9
  // characters against limits of 2 and 8. Ratios of exactly 0 and 1 fail because those bounds are
  // exclusive. The last two rows are accepted: one sets all five options, the other sends null for
  // no options.
  const std::vector<Case> cases = {
      {{{"port", "70000"}}, "Bad configuration: /port must be <= 65535"},
      {{{"port", "80"}}, "Bad configuration: /port must be >= 1024"},
      {{{"port", "80a"}}, "Bad configuration: /port must be integer"},
      {{{"ratio", "1"}}, "Bad configuration: /ratio must be < 1"},
      {{{"ratio", "0"}}, "Bad configuration: /ratio must be > 0"},
      {{{"mode", "slow"}}, "Bad configuration: /mode must be equal to one of the allowed values"},
      {{{"label", "ABC"}}, "Bad configuration: /label must match pattern \"^[a-z]+$\""},
      {{{"label", "a"}}, "Bad configuration: /label must NOT have fewer than 2 characters"},
      {{{"label", "abcdefghi"}}, "Bad configuration: /label must NOT have more than 8 characters"},
      {{{"verbose", "yes"}}, "Bad configuration: /verbose must be boolean"},
      {{{"colour", "red"}}, "Bad configuration: /colour must NOT be an additional property"},
      {{{"port", "9000"}, {"ratio", "0.5"}, {"mode", "fast"}, {"label", "ok"}, {"verbose", "true"}},
       ""},
      {nullptr, ""},
  };
  // Both accepted rows add the same workload to the same node, so this also expects a repeated add
  // to answer 201 rather than a conflict.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.metadata.dump());
    auto a = Call(
        "POST", "/api/v3/client-config/" + node + "/workload/" + wl,
        json{{"nodeVersion", "v1.0.0"}, {"metadata", c.metadata}, {"channel", "stable"}}.dump());
    if (c.message.empty()) {
      EXPECT_EQ(a.status, 201) << a.body;
    } else {
      EXPECT_EQ(a.status, 400);
      EXPECT_EQ(a.Json()["message"], c.message);
    }
  }
  // Unknown channel and workload.
  EXPECT_EQ(Call("POST", "/api/v3/client-config/" + node + "/workload/" + wl,
                 R"({"nodeVersion":"v1","metadata":null,"channel":"nightly"})")
                .status,
            400);
  // A workload that is not in the catalogue is 404, whereas a known workload with an unknown
  // channel is 400 above.
  EXPECT_EQ(Call("POST", "/api/v3/client-config/" + node + "/workload/" + Unique("none"),
                 R"({"nodeVersion":"v1","metadata":null,"channel":"stable"})")
                .status,
            404);
}

// Walks one node through its life: fill the catalogue, enable a workload, set run state and start
// options, read it all back as one config, then remove the workload and finally the node's config.
// The steps build on each other, so their order matters.
TEST_F(BackendStandin, ClientConfigCarriesEnabledWorkloadsStateAndManifest) {
  std::string node = NewNode();
  std::string wl = Unique("wl");
  std::string dep = Unique("dep");
  json depWorkload = sampleWorkload(dep);
  depWorkload["dependent"] = true;
  json workload = sampleWorkload(wl);
  // Braces around a single string make a JSON array with one element, so this is a list of names.
  workload["dependsOn"] = {dep};
  // The catalogue takes an array of workloads as well as the single object that other tests post.
  ASSERT_EQ(Admin("POST", "/catalogue", json::array({depWorkload, workload})).status, 201);

  const std::string base = "/api/v3/client-config/" + node;
  ASSERT_EQ(
      Call("POST", base + "/workload/" + wl,
           json{{"nodeVersion", "v1"}, {"metadata", {{"port", "9000"}}}, {"channel", "stable"}}
               .dump())
          .status,
      201);
  auto rs = Call("POST", base + "/run-state", R"({"runState":"RUN","runStateCondition":""})");
  EXPECT_EQ(rs.status, 201);
  // A node whose run state was never set reports the old one as an empty string. The next post
  // must then report "RUN" as the old state.
  EXPECT_EQ(rs.Json(), (json{{"oldRunState", ""}, {"newRunState", "RUN"}}));
  EXPECT_EQ(Call("POST", base + "/run-state", R"({"runState":"STOP","runStateCondition":""})")
                .Json()["oldRunState"],
            "RUN");
  EXPECT_EQ(Call("POST", base + "/start-options", R"({"disableProxies":true})").status, 201);

  auto cfg = Call("GET", base + "/node/v1.0.0?arch=amd64").Json();
  EXPECT_EQ(cfg["runState"], "STOP");
  EXPECT_EQ(cfg["startOptions"], (json{{"disableProxies", true}}));
  // Exactly one entry also shows that the dependency is not listed as enabled; it is expected
  // under dependentResources instead, although nobody added it to the node.
  ASSERT_EQ(cfg["enabledResources"].size(), 1u);
  const json& r = cfg["enabledResources"][0];
  EXPECT_EQ(r["name"], wl);
  EXPECT_EQ(r["version"], "1.2.0");
  EXPECT_EQ(r["channel"], "stable");
  // The value comes back as the text that was sent, not converted to a number.
  EXPECT_EQ(r["metadata"]["port"], "9000");
  EXPECT_EQ(r["metadata"]["mode"], "safe");  // defaults fill what was not given
  EXPECT_EQ(r["workloadAccessLease"]["token"], "lease-1");
  ASSERT_EQ(cfg["dependentResources"].size(), 1u);
  EXPECT_EQ(cfg["dependentResources"][0]["name"], dep);

  // The manifest URL is served by the stand-in itself.
  std::string manifest = r["files"]["manifest"];
  // Has to hold before the URL is cut below: removing the length of the base URL leaves a usable
  // path only if the URL starts with it.
  ASSERT_TRUE(manifest.starts_with(backendUrl_)) << manifest;
  auto m = Call("GET", manifest.substr(backendUrl_.size()));
  EXPECT_EQ(m.status, 200);
  EXPECT_NE(m.body.find("kind: ConfigMap"), std::string::npos);

  // The workload list of the account, the catalogue and a description.
  auto mine = Call("GET", "/api/v3/account/workloads").Json();
  // The dependency must not be counted here, and the account must have no other workload enabled
  // at this point.
  ASSERT_EQ(mine.size(), 1u);
  EXPECT_EQ(
      mine[0],
      (json{{"name", wl}, {"displayName", "Sample " + wl}, {"channels", {"stable", "beta"}}}));
  auto desc = Call("GET", "/api/v3/workloads/" + wl + "?nodeVersion=v1&channel=beta").Json();
  // The description follows the channel in the query, not the stable channel that the node has
  // enabled.
  EXPECT_EQ(desc["version"], "1.3.0-beta.1");
  EXPECT_EQ(desc["estimatedStorage"], 1073741824LL);

  EXPECT_EQ(Call("DELETE", base + "/workload/" + wl).status, 200);
  // Removing a workload that is no longer enabled is an error, not a silent success.
  EXPECT_EQ(Call("DELETE", base + "/workload/" + wl).status, 404);
  // An architecture the workload does not support hides it.
  EXPECT_EQ(Call("POST", base + "/workload/" + wl,
                 R"({"nodeVersion":"v1","metadata":null,"channel":"stable"})")
                .status,
            201);
  // The workload was added again just above; without that, the list would be empty for any
  // architecture and prove nothing.
  EXPECT_TRUE(Call("GET", base + "/node/v1?arch=riscv64").Json()["enabledResources"].empty());
  EXPECT_EQ(Call("DELETE", base).status, 200);
  // The "STOP" set earlier must be gone once the node's config is deleted.
  EXPECT_FALSE(Call("GET", base + "/node/v1?arch=amd64").Json().contains("runState"));
}

// The second PATCH sends only arch, so finding customName and ramMb afterwards shows that fields
// left out of a request keep their values.
TEST_F(BackendStandin, NodeMetadataIsMergedAndTypeChecked) {
  std::string node = NewNode();
  EXPECT_EQ(
      Call(
          "PATCH", "/api/v3/node-metadata",
          json{{"nodeId", node}, {"customName", "desk"}, {"os", "darwin"}, {"ramMb", 16384}}.dump())
          .status,
      200);
  EXPECT_EQ(Call("PATCH", "/api/v3/node-metadata", json{{"nodeId", node}, {"arch", "amd64"}}.dump())
                .status,
            200);
  auto md = Call("GET", "/api/v3/node-metadata/" + node).Json();
  EXPECT_EQ(md["customName"], "desk");
  EXPECT_EQ(md["arch"], "amd64");
  EXPECT_EQ(md["ramMb"], 16384);
  // This body breaks two rules at once, a wrong type and a missing nodeId. The messages are
  // compared as a whole array, so their order counts.
  auto bad = Call("PATCH", "/api/v3/node-metadata", json{{"ramMb", "lots"}}.dump());
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.Json()["message"],
            (json{"ramMb must be an integer number", "nodeId should not be empty"}));
}

// Publishes a temporary folder under an environment and version, then reads it over HTTP with an
// empty key, as these files need none.
TEST_F(BackendStandin, StartFilesHaveContentHashEtagsAndAnswerHead) {
  auto dir = std::filesystem::temp_directory_path() / Unique("startfiles");
  std::filesystem::create_directories(dir);
  const std::string content = "apiVersion: k3d.io/v1alpha4\nkind: Simple\n";
  // The unnamed stream is destroyed at the end of the statement, which flushes and closes the file
  // before any request asks for it.
  std::ofstream(dir / "cluster.yml") << content;
  // Lies in the published folder but must still answer 404 below, so being in the folder is not
  // enough to be served.
  std::ofstream(dir / "secret.txt") << "not published";
  std::string version = Unique("v3.6");
  ASSERT_EQ(Admin("POST", "/start-files",
                  json{{"environment", "staging"}, {"version", version}, {"folder", dir.string()}})
                .status,
            201);
  const std::string path = "/vexa-net/staging/vexa-node/" + version + "/cluster.yml";
  // The double quotes are part of an ETag's value in HTTP, so the expected text includes them.
  const std::string etag = "\"" + sha256Hex(content) + "\"";

  auto get = Call("GET", path, "", "");
  EXPECT_EQ(get.status, 200);
  EXPECT_EQ(get.body, content);
  // An absent header reads as the empty string given last, so it fails the comparison.
  EXPECT_EQ(httplib::detail::get_header_value(get.headers, "ETag", 0, ""), etag);

  auto head = Call("HEAD", path, "", "");
  EXPECT_EQ(head.status, 200);
  EXPECT_TRUE(head.body.empty());
  EXPECT_EQ(httplib::detail::get_header_value(head.headers, "ETag", 0, ""), etag);
  // A HEAD answer has no body but must still announce the length that GET would deliver.
  EXPECT_EQ(httplib::detail::get_header_value(head.headers, "Content-Length", 0, ""),
            std::to_string(content.size()));

  // Four separate ways to miss: a file that is not in the folder, one that is there but not
  // published, the wrong environment, and an unknown version.
  for (const std::string& missing :
       std::vector<std::string>{"/vexa-net/staging/vexa-node/" + version + "/operator.yml",
                                "/vexa-net/staging/vexa-node/" + version + "/secret.txt",
                                "/vexa-net/production/vexa-node/" + version + "/cluster.yml",
                                "/vexa-net/staging/vexa-node/v0.0.0-none/cluster.yml"}) {
    SCOPED_TRACE(missing);
    EXPECT_EQ(Call("GET", missing, "", "").status, 404);
    EXPECT_EQ(Call("HEAD", missing, "", "").status, 404);
  }
  // Changing the file changes its tag.
  std::ofstream(dir / "cluster.yml") << content << "# changed\n";
  // The folder is not registered again after the rewrite, so the tag has to follow the file's
  // present content and cannot be fixed at registration.
  EXPECT_NE(httplib::detail::get_header_value(Call("HEAD", path, "", "").headers, "ETag", 0, ""),
            etag);
  std::filesystem::remove_all(dir);
}

// Uploads through the admin path and reads back through the public one, where the part after
// "updates/" is the same. The app name is unique, so earlier uploads cannot satisfy the checks.
TEST_F(BackendStandin, ReleaseInformationAndImagesAreServed) {
  std::string app = Unique("vexa-node-desktop");
  const json info = {{"version", "v3.6.7"}, {"checkSum", "abc"}, {"signature", "sig"}};
  for (const char* file : {"darwin_production_release.json", "linux_production_release.json"}) {
    ASSERT_EQ(Call("PUT", "/__admin/updates/" + app + "/" + file, info.dump(), "").status, 201);
    auto a = Call("GET", "/vexa-net/updates/" + app + "/" + file, "", "");
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.Json(), info);
  }
  const std::string image(4096, '\x42');
  ASSERT_EQ(Call("PUT", "/__admin/updates/" + app + "/v3.6.7/darwin_production.dmg", image, "",
                 "application/octet-stream")
                .status,
            201);
  auto img = Call("GET", "/vexa-net/updates/" + app + "/v3.6.7/darwin_production.dmg", "", "");
  EXPECT_EQ(img.status, 200);
  // Compares the full 4096 bytes, so a cut or altered image fails.
  EXPECT_EQ(img.body, image);
  // Only production files were uploaded for this app, so a staging request must not fall back to
  // them.
  auto none = Call("GET", "/vexa-net/updates/" + app + "/darwin_staging_release.json", "", "");
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(none.reason, "Not Found");
}

// Tries bad requests first, then decodes the token from a good one and checks who issued it, for
// whom, and which subjects it allows.
TEST_F(BackendStandin, NatsJwtIsIssuedOnlyForValidUserKeys) {
  std::string node = NewNode();
  auto user = nkeys::KeyPair::Create(nkeys::PrefixByte::User);
  auto account = nkeys::KeyPair::Create(nkeys::PrefixByte::Account);
  ASSERT_TRUE(user && account);
  std::string userKey = user->PublicKey();
  std::string flipped = userKey;
  // Swaps one character for another that base32 also allows. The choice between two letters
  // guarantees a real change, and the prefix stays intact, so the checksum is what gives the key
  // away.
  flipped[10] = flipped[10] == 'A' ? 'B' : 'A';
  struct Case {
    std::string name;
    json body;
    int status;
  };
  // The account key is well formed but of the wrong kind. The last row has a good key and an
  // unknown node, which is why it expects 404 and not 400.
  for (const Case& c : {
           Case{"account key", {{"publicKey", account->PublicKey()}, {"nodeId", node}}, 400},
           Case{"checksum broken", {{"publicKey", flipped}, {"nodeId", node}}, 400},
           Case{"not a key", {{"publicKey", "hello"}, {"nodeId", node}}, 400},
           Case{"no node", {{"publicKey", userKey}}, 400},
           Case{"unknown node", {{"publicKey", userKey}, {"nodeId", Unique("node")}}, 404},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Call("POST", "/api/v3/nats-jwt", c.body.dump()).status, c.status);
  }
  auto ok = Call("POST", "/api/v3/nats-jwt", json{{"publicKey", userKey}, {"nodeId", node}}.dump());
  ASSERT_EQ(ok.status, 201) << ok.body;
  auto decoded =
      nkeys::DecodeJwt(ok.Json()["token"].get<std::string>(), {nkeys::PrefixByte::Account});
  ASSERT_TRUE(decoded) << decoded.error().message();
  EXPECT_EQ(decoded->claims["iss"], env_["VEXA_WORLD_NATS_ACCOUNT_PUBLIC_KEY"]);
  EXPECT_EQ(decoded->claims["sub"], userKey);
  // The node may subscribe to its own command subject alone: a node "n1" would get just
  // "node.n1.command". The braces make a one-element array, matching the claim's list form.
  EXPECT_EQ(decoded->claims["nats"]["sub"]["allow"], (json{"node." + node + ".command"}));
  // NATS clients use _INBOX subjects for replies by default, so this lets a node answer requests
  // and publish nowhere else.
  EXPECT_EQ(decoded->claims["nats"]["pub"]["allow"], (json{"_INBOX.>"}));
  EXPECT_EQ(decoded->claims["nats"]["type"], "user");
}

// Mixes accepted and refused uploads and statuses, then reads the stored record. The counts at the
// end show that the refused ones left no trace.
TEST_F(BackendStandin, LogUploadKeepsGzipBytesAndStatusHistory) {
  std::string logId = Unique("log");
  // Goes through the HTTP client directly to send a multipart form, and From turns the result into
  // an answer with a status to check. Each upload has the same file name and content type, so only
  // the data can decide whether it is accepted.
  auto post = [&](const std::string& data) {
    auto c = Client();
    httplib::MultipartFormDataItems items = {{"file", data, "upload.zip", "application/x-gzip"}};
    return From(c->Post("/api/v1/log/" + logId, {{"X-API-KEY", apiKey_}}, items));
  };
  auto status = [&](const json& body) {
    return Call("POST", "/api/v1/log/" + logId + "/status", body.dump());
  };
  // A status is accepted before anything has been uploaded for this log.
  EXPECT_EQ(status({{"message", "Retrieving"}}).status, 201);
  EXPECT_EQ(post("plain text, not gzip").status, 400);
  const std::string gz = gzip("line one\nline two\n");
  EXPECT_EQ(post(gz).status, 201);
  EXPECT_EQ(status({{"error",
                     {{"type", "core.Error"},
                      {"text", "outer: inner"},
                      {"nested", {{"type", "core.Error"}, {"text", "inner"}}}}}})
                .status,
            201);
  // A status carries either a message or an error: both together are refused, and so is neither.
  // An error without a type is refused as well.
  EXPECT_EQ(status({{"message", "a"}, {"error", {{"type", "t"}, {"text", "b"}}}}).status, 400);
  EXPECT_EQ(status(json::object()).status, 400);
  EXPECT_EQ(status({{"error", {{"text", "no type"}}}}).status, 400);

  auto rec = Admin("GET", "/logs/" + logId).Json();
  ASSERT_EQ(rec["uploads"].size(), 1u);
  EXPECT_EQ(rec["uploads"][0]["fileName"], "upload.zip");
  // The hash covers the compressed bytes as sent, not the text inside them.
  EXPECT_EQ(rec["uploads"][0]["sha256"], sha256Hex(gz));
  std::string bytes;
  ASSERT_TRUE(core::Base64Decode(rec["uploads"][0]["dataBase64"].get<std::string>(), bytes));
  EXPECT_EQ(bytes, gz);
  ASSERT_EQ(rec["statuses"].size(), 2u);
  EXPECT_EQ(rec["statuses"][0]["message"], "Retrieving");
  EXPECT_EQ(rec["statuses"][1]["error"]["nested"]["text"], "inner");
}

// Each rule is tied to this node's own path, so requests for other nodes do not use it up. The
// requests must follow in exactly this order, since each one consumes part of a rule.
TEST_F(BackendStandin, InjectedFailuresHitTheNextRequestsOfAnEndpoint) {
  std::string node = NewNode();
  const std::string path = "/api/v3/node-metadata/" + node;
  ASSERT_EQ(
      Admin("POST", "/failures",
            json{{"endpoint", "GetNodeMetadata"}, {"path", path}, {"count", 2}, {"status", 503}})
          .status,
      201);
  EXPECT_EQ(Call("GET", path).status, 503);
  EXPECT_EQ(Call("GET", path).status, 503);
  // The count of 2 is spent by the two 503 answers, so the third request is served normally.
  EXPECT_EQ(Call("GET", path).status, 200);

  // A plain-text body of an injected answer goes out as given.
  ASSERT_EQ(Admin("POST", "/failures",
                  json{{"endpoint", "GetNodeMetadata"},
                       {"path", path},
                       {"status", 403},
                       {"body", "go away"},
                       {"contentType", "text/plain"}})
                .status,
            201);
  auto forbidden = Call("GET", path);
  EXPECT_EQ(forbidden.status, 403);
  EXPECT_EQ(forbidden.body, "go away");

  // A dropped connection gives the client no answer at all.
  ASSERT_EQ(Admin("POST", "/failures",
                  json{{"endpoint", "GetNodeMetadata"}, {"path", path}, {"drop", true}})
                .status,
            201);
  auto c = Client();
  // Uses the client directly because its result converts to false when no response arrived, which
  // is the outcome wanted here.
  auto dropped = c->Get(path, {{"X-API-KEY", apiKey_}});
  EXPECT_FALSE(dropped);
  // Neither this rule nor the plain-text one gave a count, and this normal answer shows that each
  // lasted for a single request.
  EXPECT_EQ(Call("GET", path).status, 200);

  // Bad rules are refused.
  EXPECT_EQ(Admin("POST", "/failures", json{{"endpoint", "X"}, {"count", 0}}).status, 400);
}

// Sends three requests over two clients and finds them again in the admin request log, in the
// order they were made.
TEST_F(BackendStandin, RequestLogShowsRequestsAndConnectionReuse) {
  std::string node = NewNode();
  const std::string path = "/api/v3/node-metadata/" + node;
  auto c = Client();
  c->set_keep_alive(true);
  // Checks only that a response arrived, not its status. That is why the later request with a
  // wrong key can be asserted the same way.
  ASSERT_TRUE(c->Get(path, {{"X-API-KEY", apiKey_}, {"User-Agent", "probe/1"}}));
  ASSERT_TRUE(c->Get(path, {{"X-API-KEY", apiKey_}}));
  auto fresh = Client();
  ASSERT_TRUE(fresh->Get(path, {{"X-API-KEY", "wrong"}}));

  // The log may hold other tests' requests to this endpoint, so the loop keeps those for this
  // node's unique path.
  auto log = Admin("GET", "/requests?endpoint=GetNodeMetadata").Json();
  std::vector<json> mine;
  for (const auto& r : log) {
    if (r["path"] == path) mine.push_back(r);
  }
  ASSERT_EQ(mine.size(), 3u);
  EXPECT_EQ(mine[0]["method"], "GET");
  EXPECT_EQ(mine[0]["status"], 200);
  EXPECT_EQ(mine[0]["headers"]["User-Agent"], "probe/1");
  EXPECT_EQ(mine[0]["headers"]["X-API-KEY"], apiKey_);
  // A request refused for its key is still logged, under the endpoint it was aimed at.
  EXPECT_EQ(mine[2]["status"], 401);
  // Two requests on one kept-alive client share a connection; a new client makes another.
  EXPECT_EQ(mine[0]["connection"], mine[1]["connection"]);
  EXPECT_NE(mine[0]["connection"], mine[2]["connection"]);
  // Sequence numbers rise with each request; they are read as integers so that the comparison is
  // numeric.
  EXPECT_LT(mine[0]["seq"].get<std::uint64_t>(), mine[1]["seq"].get<std::uint64_t>());
}
