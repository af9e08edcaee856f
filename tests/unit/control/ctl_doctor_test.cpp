// "ctl doctor" and "ctl diagnose": through the running node's socket, and on their own when no
// node runs.
#include <filesystem>
#include <fstream>
#include <sstream>

#include "control/ctl.hpp"
#include "unit/control/control_fixture.hpp"

namespace control::testing {
namespace {

namespace fs = std::filesystem;

struct DoctorOut {
  int code = -1;
  std::string out, err;
};

class CtlDoctorTest : public ControlFixture {
 protected:
  void SetUp() override {
    ControlFixture::SetUp();
    // Without a node, the checks look at a machine where nothing is set up: no engine, no
    // key, a server that never answers, no desktop.
    o_.socketPath = path_;
    o_.checks.host = platform::MapHost(platform::Os::Linux, {{"HOME", (dir_ / "home").string()}});
    o_.checks.engineSocket = (dir_ / "docker.sock").string();
    o_.checks.searchPath = (dir_ / "bin").string();
    o_.checks.configFile = (dir_ / "home" / "config.json").string();
    o_.checks.backendUrl = "http://127.0.0.1:1";
    o_.checks.natsUrl = "nats://127.0.0.1:1";
    o_.checks.registryDir = (dir_ / "registry").string();
    o_.checks.kubeconfigPath = (dir_ / "kubeconfig").string();
    o_.checks.desktop = false;
    o_.checks.bound = std::chrono::milliseconds(500);
  }
  DoctorOut ctl(const std::vector<std::string>& args) {
    std::istringstream in;
    std::ostringstream out, err;
    DoctorOut r;
    r.code = RunCtl(args, CtlIo{in, out, err, {}}, o_);
    r.out = out.str();
    r.err = err.str();
    return r;
  }
  CtlOptions o_;
};

TEST_F(CtlDoctorTest, WithoutANodeTheChecksRunHere) {
  auto r = ctl({"doctor"});
  EXPECT_EQ(r.code, 1) << r.out << r.err;
  EXPECT_NE(r.out.find("FAILING  Container engine running     The container engine is not running"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("fix: Start the container engine: sudo systemctl start docker"),
            std::string::npos);
  EXPECT_NE(r.out.find("(no node runs; checked from here)"), std::string::npos);

  r = ctl({"doctor", "--json"});
  EXPECT_EQ(r.code, 1);
  auto j = Json::parse(r.out, nullptr, false);
  ASSERT_TRUE(j.is_object()) << r.out;
  EXPECT_EQ(j["running"], false);
  EXPECT_EQ(j["ok"], false);
  const auto checks = ChecksFromJson(j["checks"]);
  ASSERT_FALSE(checks.empty());
  EXPECT_EQ(FirstFailing(checks)->id, "engine-installed");

  EXPECT_EQ(ctl({"doctor", "extra"}).code, 2);
}

TEST_F(CtlDoctorTest, ARunningNodeAnswersWithItsChecks) {
  locked()->checks = {Check{"engine-running", "Container engine running", Verdict::Ok,
                            "The container engine answers at /var/run/docker.sock", ""},
                      Check{"clock", "Clock", Verdict::Warning, "no date", "Set the clock"}};
  Start();
  auto r = ctl({"doctor", "--json"});
  EXPECT_EQ(r.code, 0) << r.err;
  auto j = Json::parse(r.out, nullptr, false);
  EXPECT_EQ(j["running"], true);
  EXPECT_EQ(j["ok"], true);
  EXPECT_EQ(ChecksFromJson(j["checks"]), locked()->checks);
  EXPECT_EQ(locked()->checkRuns, 1);

  locked()->checks.push_back(Check{"api-key", "API key", Verdict::Failing, "No API key is set",
                                   "Choose \"Set API key\" in the menu"});
  r = ctl({"doctor"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out,
            "ok       Container engine running     The container engine answers at "
            "/var/run/docker.sock\n"
            "warning  Clock                        no date\n"
            "                                      fix: Set the clock\n"
            "FAILING  API key                      No API key is set\n"
            "                                      fix: Choose \"Set API key\" in the menu\n"
            "\n3 checks: 1 failing, 1 warning.\n");
}

TEST_F(CtlDoctorTest, DiagnoseWritesTheBundleWhereAsked) {
  fs::create_directories(dir_ / "home");
  std::ofstream(dir_ / "home" / "config.json") << R"({"NodeId":"n1","ApiKey":"key-abc-123"})";
  std::ofstream(dir_ / "service.log") << R"({"msg":"hello"})"
                                      << "\n";
  o_.diagnose.configFile = (dir_ / "home" / "config.json").string();
  o_.diagnose.logFile = (dir_ / "service.log").string();
  const std::string out = (dir_ / "support.tar.gz").string();
  auto r = ctl({"diagnose", "--output", out});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "Diagnostics written to " + out +
                       ".\nSecrets (API key, passwords, tokens) are replaced by <redacted>; "
                       "attach the file to your support request.\n");
  EXPECT_GT(fs::file_size(out), 100u);
  r = ctl({"diagnose", "--json", "--output=" + out});
  EXPECT_EQ(Json::parse(r.out, nullptr, false), (Json{{"path", out}}));
  EXPECT_EQ(ctl({"diagnose", "--output"}).code, 2);
  EXPECT_EQ(ctl({"diagnose", "somewhere"}).code, 2);
}

}  // namespace
}  // namespace control::testing
