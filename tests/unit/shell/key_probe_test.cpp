/*
 * Runs the real key probe against local servers and checks the verdict drawn from its error, then
 * replays that same error through a fake node to see which dialogs the shell shows. Accepted rows
 * stop after the verdict, the others go on to the dialogs. One Backend serves the whole table from
 * its own thread, and the loop sets its status before the probe.
 */
#include "shell/key_probe.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <thread>

#include "shell/node_access_impl.hpp"
#include "shell_fixture.hpp"
#include "stalled_servers.hpp"

namespace shell {
namespace {

using testing::ClosedPort;
using testing::Eventually;
using testing::ShellFixture;
using testing::SilentListener;

// The backend's account workload list answering with a status chosen by the test.
class Backend {
 public:
  Backend() {
    // The status is read per request, so one running server can answer 401 to one row and 403 to
    // the next.
    server_.Get(".*", [this](const httplib::Request&, httplib::Response& res) {
      res.status = status_.load();
      if (res.status == 200) {
        res.set_content("[]", "application/json");
      } else {
        res.set_content("{\"message\":\"no\"}", "application/json");
      }
    });
    server_.set_keep_alive_max_count(1);
    server_.set_tcp_nodelay(true);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // Without this wait a short-lived Backend could call stop() before the loop has begun, and the
    // join in the destructor might then not return.
    EXPECT_TRUE(Eventually([this] { return server_.is_running(); }));
  }
  ~Backend() {
    server_.stop();
    thread_.join();
  }
  void Answer(int status) { status_ = status; }
  int Port() const { return port_; }

 private:
  httplib::Server server_;
  // Atomic because the test thread writes it while the server's threads read it.
  std::atomic<int> status_{200};
  int port_ = 0;
  std::thread thread_;
};

struct ProbeCase {
  std::string name;
  int status;       // the backend's answer; 0: the URL below decides
  std::string url;  // empty: the backend over plain HTTP
  KeyProbeVerdict verdict;
};

TEST(KeyProbe, OnlyTheBackendsRefusalMeansAWrongKey) {
  Backend backend;
  SilentListener silent;
  const std::string plain = "http://127.0.0.1:" + std::to_string(backend.Port());
  const std::vector<ProbeCase> cases = {
      {"accepted", 200, "", KeyProbeVerdict::Accepted},
      {"401 unauthorized", 401, "", KeyProbeVerdict::KeyRefused},
      {"403 forbidden", 403, "", KeyProbeVerdict::KeyRefused},
      {"500 server fault", 500, "", KeyProbeVerdict::CannotConnect},
      {"503 unavailable", 503, "", KeyProbeVerdict::CannotConnect},
      {"404 route missing", 404, "", KeyProbeVerdict::CannotConnect},
      {"no answer in time", 0, "http://127.0.0.1:" + std::to_string(silent.Port()),
       KeyProbeVerdict::CannotConnect},
      {"connection refused", 0, "http://127.0.0.1:" + std::to_string(ClosedPort()),
       KeyProbeVerdict::CannotConnect},
      {"TLS handshake fails", 200, "https://127.0.0.1:" + std::to_string(backend.Port()),
       KeyProbeVerdict::CannotConnect},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A zero leaves the previous status in place, since those rows probe other ports. The TLS row
    // sets 200 yet expects CannotConnect: a probe that fell back to plain HTTP would fail it.
    if (c.status != 0) backend.Answer(c.status);
    NodeAccessImpl::Settings s;
    s.backendUrl = c.url.empty() ? plain : c.url;
    // The silent listener's row ends through this timeout, as its connection completes but gets no
    // reply.
    s.backend.timeout = std::chrono::milliseconds(300);
    NodeAccessImpl real({}, logging::Logger{}, s);
    config::NodeConfig cfg;
    cfg.ApiKey = "key";
    const core::Error err = real.ProbeApiKey(cfg);
    EXPECT_EQ(JudgeKeyProbe(err), c.verdict) << (err ? err.message() : "no error");

    // What the user sees: a refusal asks for the key again, anything else only informs.
    if (c.verdict == KeyProbeVerdict::Accepted) continue;
    ShellFixture f;
    f.node.probe = [err](const config::NodeConfig&) { return err; };
    // The first answer closes the message, the second cancels the key entry that follows a
    // refusal.
    f.dialogs.Script({ScriptedDialogs::Ok(), ScriptedDialogs::Cancel()});
    f.shell->checkApiKey(false);
    f.shell->Shutdown();  // joins the key entry, if one was started
    // Read after the join, so a question from the key entry is already in the list.
    const auto asked = f.dialogs.AskedSoFar();
    ASSERT_FALSE(asked.empty());
    if (c.verdict == KeyProbeVerdict::KeyRefused) {
      EXPECT_EQ(asked[0].text, kKeyIncorrectText);
      // Asserted, not expected, because asked[1] is read next.
      ASSERT_EQ(asked.size(), 2u);
      EXPECT_EQ(asked[1].text, "Enter API Key:");
    } else {
      EXPECT_EQ(asked[0].text, kCannotConnectText);
      EXPECT_EQ(asked.size(), 1u);
    }
  }
}

}  // namespace
}  // namespace shell
