// The diagnostics bundle: what goes in, and that no secret does, even one that reached the log.
#include "control/diagnose.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "nkeys/nkeys.hpp"

namespace control::testing {
namespace {

namespace fs = std::filesystem;

// The files of a .tar.gz by name.
std::map<std::string, std::string> readBundle(const std::string& path) {
  std::map<std::string, std::string> files;
  archive* a = archive_read_new();
  archive_read_support_filter_gzip(a);
  archive_read_support_format_tar(a);
  EXPECT_EQ(archive_read_open_filename(a, path.c_str(), 1 << 16), ARCHIVE_OK);
  archive_entry* e = nullptr;
  while (archive_read_next_header(a, &e) == ARCHIVE_OK) {
    std::string content;
    char buf[1 << 14];
    la_ssize_t n;
    while ((n = archive_read_data(a, buf, sizeof buf)) > 0)
      content.append(buf, static_cast<std::size_t>(n));
    files[archive_entry_pathname(e)] = content;
  }
  archive_read_free(a);
  return files;
}

TEST(Scrubber, ReplacesSecretsByValueNameAndShape) {
  Scrubber s;
  s.AddSecret("sekrit-api-key-1234");
  s.AddSecret("ab");  // too short to tell from text
  struct Case {
    std::string in, out;
  } cases[] = {
      {"key sekrit-api-key-1234 here", "key <redacted> here"},
      {R"({"msg":"saved","apiKey":"other-key","path":"/x"})",
       R"({"msg":"saved","apiKey":"<redacted>","path":"/x"})"},
      {R"({"password": "hunter2", "user":"ann"})", R"({"password": "<redacted>", "user":"ann"})"},
      {"REGISTRY_PROXY_PASSWORD=hunter2 REGISTRY_PROXY_USERNAME=ann",
       "REGISTRY_PROXY_PASSWORD=<redacted> REGISTRY_PROXY_USERNAME=ann"},
      {"https://ann:hunter2@registry.example/v2", "https://<redacted>@registry.example/v2"},
      {"token eyJ0eXAiOiJKV1QifQ.eyJzdWIiOiJVQUJDIn0.c2lnbmF0dXJlLWJ5dGVz end",
       "token <redacted> end"},
      {"seed SUAIBDPBAUTWCWBKIO6XHQNINK5FWJW4OHLXC3HQ2KFE4PEJUA44CNHTC4 done",
       "seed <redacted> done"},
      {"nothing secret: ab, keys=3, monkey=1", "nothing secret: ab, keys=3, monkey=1"},
      {"line one\nline two\n", "line one\nline two\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(s.Scrub(c.in), c.out) << c.in;
}

TEST(Scrubber, SecretNames) {
  for (const char* n :
       {"ApiKey", "apiKey", "X-API-KEY", "REGISTRY_PROXY_PASSWORD", "natsJwt", "userSeed",
        "k3d.cluster.token", "Authorization", "SECRET", "key", "private_key", "identitytoken"})
    EXPECT_TRUE(IsSecretName(n)) << n;
  for (const char* n : {"NodeId", "Environment", "keys", "monkey", "path", "VEXA_NODE_BACKEND_URL",
                        "msg", "StartFileVersions"})
    EXPECT_FALSE(IsSecretName(n)) << n;
}

TEST(RedactConfig, ApiKeyAndSecretEnvironmentValues) {
  Scrubber s;
  auto r = RedactConfig(
      R"({"NodeId":"n1","ApiKey":"the-api-key-123","Environment":{"VEXA_NODE_BACKEND_URL":"https://ann:pw-in-url@api.example","VEXA_NODE_REGISTRY_PASSWORD":"registry-pw-456"}})",
      s);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->find("the-api-key-123"), std::string::npos);
  EXPECT_EQ(r->find("registry-pw-456"), std::string::npos);
  EXPECT_EQ(r->find("pw-in-url"), std::string::npos);
  EXPECT_NE(r->find("\"NodeId\": \"n1\""), std::string::npos) << *r;
  EXPECT_NE(r->find("\"ApiKey\": \"<redacted>\""), std::string::npos) << *r;
  EXPECT_NE(r->find("https://<redacted>@api.example"), std::string::npos) << *r;
  // What was replaced is looked for everywhere else too.
  EXPECT_EQ(s.Scrub("x the-api-key-123 registry-pw-456 y"), "x <redacted> <redacted> y");
  EXPECT_FALSE(RedactConfig("[1,2]", s));
  EXPECT_FALSE(RedactConfig("{\"ApiKey\":", s));
}

TEST(Diagnose, BundleHoldsTheLogsConfigChecksAndBuildButNoSecret) {
  char tmpl[] = "/tmp/vexa-diagnose-XXXXXX";
  const fs::path dir = ::mkdtemp(tmpl);
  auto user = nkeys::KeyPair::Create(nkeys::PrefixByte::User);
  auto account = nkeys::KeyPair::Create(nkeys::PrefixByte::Account);
  ASSERT_TRUE(user && account);
  const std::string seed = user->Seed();
  auto jwt =
      nkeys::EncodeJwt(nkeys::UserClaims(user->PublicKey(), "node-n1", {"_INBOX.>"}, {}), *account);
  ASSERT_TRUE(jwt);
  const std::string apiKey = "api-key-0f3a9c";
  const std::string registryPassword = "registry-pw-77q";

  const fs::path cfg = dir / "config.json";
  std::ofstream(cfg) << R"({"NodeId":"n1","ApiKey":")" << apiKey
                     << R"(","Environment":{"VEXA_NODE_REGISTRY_PASSWORD":")" << registryPassword
                     << R"("}})";
  // A log that leaked every secret, as a careless older version might have written it.
  const fs::path log = dir / "service.log";
  std::ofstream(log) << R"({"level":"info","msg":"started","path":"/x"})"
                     << "\n"
                     << R"({"level":"info","msg":"connect","token":")" << *jwt << "\"}\n"
                     << "plain text with " << apiKey << " and " << seed << " and "
                     << registryPassword << "\n";
  std::ofstream(dir / "service-2027-01-04T10-00-00.000.log")
      << R"({"msg":"older","seed":")" << seed << "\"}\n";
  std::ofstream(dir / "other.log") << "not a backup\n";

  DiagnoseSettings ds;
  ds.output = (dir / "bundle.tar.gz").string();
  ds.logFile = log.string();
  ds.configFile = cfg.string();
  ds.engineSocket = (dir / "no-engine.sock").string();
  ds.kubeconfigPath = (dir / "no-kubeconfig").string();
  ds.checks = {Check{"engine-running", "Container engine running", Verdict::Failing,
                     "The container engine is not running", "Start it"}};
  ASSERT_FALSE(WriteDiagnostics(ds)) << "bundle not written";

  struct stat st {};
  ASSERT_EQ(::stat(ds.output.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const auto files = readBundle(ds.output);
  std::vector<std::string> names;
  for (const auto& [name, content] : files) names.push_back(name);
  const std::string top = "bundle/";
  EXPECT_EQ(names,
            (std::vector<std::string>{top + "README.txt", top + "build.json", top + "checks.json",
                                      top + "checks.txt", top + "config.json", top + "errors.txt",
                                      top + "logs/service-2027-01-04T10-00-00.000.log",
                                      top + "logs/service.log"}));
  for (const auto& [name, content] : files) {
    SCOPED_TRACE(name);
    for (const std::string& secret : {apiKey, seed, *jwt, registryPassword})
      EXPECT_EQ(content.find(secret), std::string::npos) << content;
  }
  EXPECT_NE(files.at(top + "logs/service.log").find(R"("msg":"started")"), std::string::npos);
  EXPECT_NE(files.at(top + "checks.txt").find("FAILING"), std::string::npos);
  EXPECT_NE(files.at(top + "checks.json").find("\"engine-running\""), std::string::npos);
  EXPECT_NE(files.at(top + "build.json").find("\"version\""), std::string::npos);
  EXPECT_NE(files.at(top + "errors.txt").find("engine at " + ds.engineSocket), std::string::npos);
  EXPECT_NE(files.at(top + "errors.txt").find("kubernetes: no access configuration"),
            std::string::npos);
  fs::remove_all(dir);
}

TEST(Diagnose, UnwritableOutputFails) {
  DiagnoseSettings ds;
  ds.output = "/nonexistent-folder/x.tar.gz";
  auto err = WriteDiagnostics(ds);
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("cannot write /nonexistent-folder/x.tar.gz"), std::string::npos);
  EXPECT_EQ(DefaultDiagnosticsName(std::chrono::system_clock::from_time_t(1799091736)),
            "vexa-node-diagnostics-20270104T194216Z.tar.gz");
}

}  // namespace
}  // namespace control::testing
