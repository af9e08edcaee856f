// The backend client and start files against the test world's backend and static host.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>

#include "backend/client.hpp"
#include "backend/start_files.hpp"
#include "world/world_test_support.hpp"

namespace {

namespace fs = std::filesystem;
using world_test::json;

// Adds a client maker and a reader of the backend's request log to the shared fixture, so a test
// can check both what the client returned and what reached the server.
class BackendWorld : public world_test::WorldTest {
 protected:
  // The key is a parameter so that a test can also build a client with a wrong one; the version
  // keeps its v here and loses it in the User-Agent header.
  backend::NodeApiClient Api(std::string key) const {
    return backend::NodeApiClient(backendUrl_, key, "v1.4.2");
  }
  // The query narrows the log to one endpoint and the loop to one exact path. Paths that end in a
  // unique node name therefore give counts that other nodes' requests do not disturb.
  std::vector<json> Logged(const std::string& endpoint, const std::string& path) const {
    std::vector<json> out;
    for (const auto& r : Admin("GET", "/requests?endpoint=" + endpoint).Json()) {
      if (r["path"] == path) out.push_back(r);
    }
    return out;
  }
};

TEST_F(BackendWorld, OperationsAndErrorShapes) {
  auto api = Api(apiKey_);
  std::string node = world_test::Unique("node");
  // Calls without a result return an error, so false means success here; calls with a result are
  // true on success. The two kinds of assertion alternate for that reason.
  ASSERT_FALSE(api.AssociateNodeIdToApiKey(node));
  ASSERT_TRUE(api.Health());
  ASSERT_TRUE(api.WorkLoads());
  ASSERT_TRUE(api.GetAllWorkloads());

  // The writes come before the reads that prove them: this run state and the start options return
  // in the client config, the custom name in the node metadata.
  auto rs = api.SetRunState(node, {"RUN", ""});
  ASSERT_TRUE(rs) << rs.error().message();
  EXPECT_EQ(rs->newRunState, "RUN");
  ASSERT_FALSE(api.SetStartOptions(node, {true}));
  backend::NodeMetadataPayload md;
  md.nodeId = node;
  md.customName = "desk";
  md.ramMb = 16384;
  ASSERT_FALSE(api.UpdateNodeMetadata(md));
  auto got = api.GetNodeMetadata(node);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->customName, "desk");
  auto cfg = api.GetClientConfig(core::Context(), node, "v1.4.2");
  ASSERT_TRUE(cfg) << cfg.error().message();
  EXPECT_EQ(cfg->runState, "RUN");
  ASSERT_TRUE(cfg->startOptions);
  EXPECT_TRUE(cfg->startOptions->disableProxies);

  // The request went out with the fixed headers, the version without its v.
  auto logged = Logged("GetNodeMetadata", "/api/v3/node-metadata/" + node);
  // Only one metadata read has been made for this node so far; the lookup of an unknown node
  // further down uses another name and so another path.
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0]["headers"]["X-API-KEY"], apiKey_);
  EXPECT_TRUE(
      logged[0]["headers"]["User-Agent"].get<std::string>().starts_with("vexa-net/1.4.2 ("));

  // Error shapes as the stand-in gives them.
  auto unknown = Api("not-a-key").Health();
  ASSERT_TRUE(unknown);  // health needs no key
  auto unauthorized = Api("not-a-key").GetAllWorkloads();
  ASSERT_FALSE(unauthorized);
  EXPECT_TRUE(core::is(unauthorized.error(), backend::ErrUnauthorized));
  EXPECT_EQ(unauthorized.error().message(), "401 Unauthorized: unauthorized");
  auto missing = api.GetNodeMetadata(world_test::Unique("nobody"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(core::is(missing.error(), backend::ErrRouteNotFound));
  // A state the backend does not accept gives a bad request, which is looked up by its type with
  // as, while the errors above are compared with fixed values through is.
  auto badState = api.SetRunState(node, {"SIDEWAYS", ""});
  ASSERT_FALSE(badState);
  EXPECT_TRUE(core::as<backend::ErrBadRequest>(badState.error())) << badState.error().message();
}

TEST_F(BackendWorld, TenCallsOnOneThreadUseOneConnection) {
  std::string node = NewNode();
  auto api = Api(apiKey_);
  for (int i = 0; i < 10; i++) ASSERT_TRUE(api.GetNodeMetadata(node));
  auto logged = Logged("GetNodeMetadata", "/api/v3/node-metadata/" + node);
  ASSERT_EQ(logged.size(), 10u);
  // The log names the connection of each request, so ten requests that leave one entry in the set
  // all travelled over the same one.
  std::set<std::string> connections;
  for (const auto& r : logged) connections.insert(r["connection"].get<std::string>());
  EXPECT_EQ(connections.size(), 1u);
}

TEST_F(BackendWorld, StartFilesFromTheStaticHost) {
  auto staticUrl = world::EnvValue(env_, "VEXA_WORLD_STATIC_URL");
  ASSERT_TRUE(staticUrl);
  // A fresh version gives this test its own set of files on the static host, apart from what other
  // tests register there.
  std::string version = "v0.0." + world_test::Unique("t");
  std::string pattern = (fs::temp_directory_path() / "start-files-world-XXXXXX").string();
  // mkdtemp writes the final name over the X characters, so it needs the string's own writable
  // buffer.
  std::string folder = ::mkdtemp(pattern.data());
  // Each file holds its own name, so contents differ between files. The temporary stream closes at
  // the end of the statement, which puts the text on disk before the folder is registered.
  for (const auto& n : backend::StartFiles()) std::ofstream(fs::path(folder) / n) << "doc " << n;
  ASSERT_EQ(Admin("POST", "/start-files",
                  json{{"environment", "production"}, {"version", version}, {"folder", folder}})
                .status,
            201);
  backend::StartFileSource source{*staticUrl, "production", version};

  auto versions =
      backend::DownloadStartFileVersions(source, backend::StartFiles(), logging::Logger());
  ASSERT_TRUE(versions) << versions.error().message();
  auto files = backend::DownloadStartFiles(source, backend::StartFiles(), logging::Logger());
  ASSERT_TRUE(files) << files.error().message();
  // The version worked out from a downloaded file must equal the one the versions-only call gave
  // for the same name; at() throws if that name is absent.
  for (const auto& [n, f] : *files) EXPECT_EQ(f.Version(), versions->at(n)) << n;
  // The versions were fetched from this same source a moment ago and nothing has changed since.
  // The call must therefore succeed and its answer must be false, which takes two separate checks.
  auto same =
      backend::IsNewStartFileAvailable(true, *versions, std::nullopt, source, logging::Logger());
  ASSERT_TRUE(same);
  EXPECT_FALSE(*same);
  backend::RemoveStartFiles(*files, logging::Logger());

  // Without operator.yml the download fails and leaves nothing behind.
  fs::remove(fs::path(folder) / "operator.yml");
  std::string tmpPattern = (fs::temp_directory_path() / "start-files-tmp-XXXXXX").string();
  // An empty directory of its own serves as TMPDIR for the failing download alone, so anything
  // found in it afterwards was left by that call. The variable is unset before the assertions,
  // because a failed one returns from the test at once.
  std::string tmp = ::mkdtemp(tmpPattern.data());
  ::setenv("TMPDIR", tmp.c_str(), 1);
  auto failed = backend::DownloadStartFiles(source, backend::StartFiles(), logging::Logger());
  ::unsetenv("TMPDIR");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "download " +
                                          backend::RemoteStartFileUrl(source, "operator.yml") +
                                          ": unexpected status code 404, 404 Not Found");
  EXPECT_TRUE(fs::is_empty(tmp));
  fs::remove_all(tmp);
  fs::remove_all(folder);
}

}  // namespace
