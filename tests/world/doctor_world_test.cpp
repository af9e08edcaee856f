// The node's checks against the world's backend and NATS server: both answer, the key is
// accepted or refused, and a backend whose clock is an hour off is caught.
#include <fstream>

#include "control/checks.hpp"
#include "world/world_test_support.hpp"

namespace world_test {
namespace {

namespace fs = std::filesystem;

// Fixture that points a CheckSettings at the running world and gives each test its own folder for
// the config file. Tests run a check from control/checks.hpp with these settings and compare
// verdict, finding and fix word for word, so a change to those texts has to be made here too.
class DoctorWorldTest : public WorldTest {
 protected:
  void SetUp() override {
    WorldTest::SetUp();
    // A fatal failure in the base SetUp only leaves that function, so without this return the code
    // below would go on with a world that is not there.
    if (HasFatalFailure()) return;
    char tmpl[] = "/tmp/vexa-doctor-world-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    auto nats = world::EnvValue(env_, "VEXA_WORLD_NATS_URL");
    ASSERT_TRUE(nats) << nats.error().message();
    s_.backendUrl = backendUrl_;
    s_.natsUrl = *nats;
    s_.configFile = (dir_ / "config.json").string();
    s_.bound = std::chrono::seconds(3);
  }
  void TearDown() override {
    // The clock knob is the stand-in's, shared by every test: always put it right.
    Admin("POST", "/settings", json{{"clockOffsetSeconds", 0}});
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  // Built anew for each call, so every check gets the full three seconds from its own start
  // instead of sharing one deadline with the checks before it.
  core::Context bounded() const {
    return core::Context::WithTimeout(core::Context::Background(), s_.bound);
  }
  // Returns a copy, so the result stays valid when the list passed in is a temporary. An unknown
  // id records a failure and gives a default Check, which lets the caller's comparisons still run.
  static control::Check byId(const std::vector<control::Check>& checks, const std::string& id) {
    for (const auto& c : checks)
      if (c.id == id) return c;
    ADD_FAILURE() << "no check " << id;
    return {};
  }

  fs::path dir_;
  control::CheckSettings s_;
};

TEST_F(DoctorWorldTest, BackendAndNatsAnswer) {
  const auto backend = control::CheckBackend(s_, bounded());
  EXPECT_EQ(byId(backend, "backend").verdict, control::Verdict::Ok)
      << byId(backend, "backend").finding;
  EXPECT_EQ(byId(backend, "backend").finding, "127.0.0.1 answers (plain HTTP on this computer)");
  EXPECT_EQ(byId(backend, "clock").verdict, control::Verdict::Ok) << byId(backend, "clock").finding;
  const auto nats = control::CheckNats(s_, bounded());
  EXPECT_EQ(nats.verdict, control::Verdict::Ok) << nats.finding;
  EXPECT_EQ(nats.finding, "127.0.0.1 answers (without TLS on this computer)");
}

TEST_F(DoctorWorldTest, BackendClockAnHourOff) {
  // The offset moves the backend's clock, while the finding speaks of this computer. With 3600 the
  // backend is ahead, so the computer is "behind"; with -3600 it is "ahead of". Both give "1 h 0
  // min".
  for (int offset : {3600, -3600}) {
    SCOPED_TRACE(offset);
    ASSERT_EQ(Admin("POST", "/settings", json{{"clockOffsetSeconds", offset}}).status, 200);
    const auto clock = byId(control::CheckBackend(s_, bounded()), "clock");
    EXPECT_EQ(clock.verdict, control::Verdict::Failing);
    EXPECT_EQ(clock.finding,
              fmt::format("This computer's clock is 1 h 0 min {} 127.0.0.1's, so the service's "
                          "sign-in is refused",
                          offset > 0 ? "behind" : "ahead of"));
    EXPECT_EQ(clock.fix,
              "Set the clock automatically (Linux: sudo timedatectl set-ntp true; macOS: System "
              "Settings, General, Date & Time)");
  }
  // Back at zero the verdict has to be Ok again, which shows that it follows the present clock and
  // not an earlier answer.
  ASSERT_EQ(Admin("POST", "/settings", json{{"clockOffsetSeconds", 0}}).status, 200);
  EXPECT_EQ(byId(control::CheckBackend(s_, bounded()), "clock").verdict, control::Verdict::Ok);
}

TEST_F(DoctorWorldTest, ApiKeyAcceptedOrRefused) {
  // The stream is a temporary, closed at the end of this statement, so the whole file is on disk
  // before the check reads it.
  std::ofstream(s_.configFile) << R"({"NodeId":"n1","ApiKey":")" << apiKey_ << R"("})";
  auto c = control::CheckApiKey(s_, bounded());
  EXPECT_EQ(c.verdict, control::Verdict::Ok) << c.finding;
  EXPECT_EQ(c.finding, "An API key is set and the Vexa server accepts it");
  // Opening the file again empties it first, so the refused key replaces the accepted one.
  std::ofstream(s_.configFile) << R"({"NodeId":"n1","ApiKey":"not-a-key-of-this-world"})";
  c = control::CheckApiKey(s_, bounded());
  EXPECT_EQ(c.verdict, control::Verdict::Failing);
  EXPECT_EQ(c.finding, "The Vexa server refuses this API key");
  EXPECT_EQ(c.fix, "Copy the key again from the dashboard and set it with \"Set API key\"");
}

}  // namespace
}  // namespace world_test
