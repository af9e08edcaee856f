// Log uploads commanded over NATS, landing at the backend stand-in.
#include "nats/log_upload.hpp"

#include <dirent.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <fstream>

#include "core/strings.hpp"
#include "fakes.hpp"
#include "nats/server.hpp"
#include "recording_handler.hpp"
#include "gunzip.hpp"
#include "world_fixture.hpp"

using natsclient::NatsServer;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

// Log sources whose workload log blocks until released or cancelled.
class BlockingSources : public natsclient::LogSources {
 public:
  // Records the request before anything can block, so a true WaitRequests(n) means n jobs have got
  // this far. One line is then written and the call stays here until Release, or until a
  // cancellation with the gate open. Its result is the context's error.
  core::Error RetrieveLog(const core::Context& ctx, const natsclient::LogRequest& r,
                          const natsclient::LogWriter& out) override {
    {
      std::unique_lock lk(mu);
      requests.push_back(r);
      cv.notify_all();
    }
    if (auto e = out("line of " + r.PodName + "\n")) return e;
    // Woken by the test or by the job's cancellation.
    core::ContextCallback wake(ctx, [this] {
      // ctx.Done() does not change under mu, so the callback takes mu before notifying. Without
      // that, a cancellation between the predicate check and the sleep could be missed.
      std::lock_guard lk(mu);
      cv.notify_all();
    });
    // Locked only after wake is built and, being declared later, unlocked before wake is
    // destroyed, so a callback that needs mu is not blocked by this thread at either end.
    std::unique_lock lk(mu);
    // Cancellation alone is not enough: cancelGate must be open too. released ends the wait
    // whatever the context says.
    cv.wait(lk, [&] { return released || (ctx.Done() && cancelGate); });
    return ctx.Err();
  }
  core::Error CopyServerFile(const core::Context&, const std::string& path,
                             const natsclient::LogWriter& out) override {
    return out("audit of " + path + "\n");
  }
  core::Error ServerContainerLog(const core::Context&, const natsclient::LogWriter& out) override {
    return out("server log\n");
  }
  void Release() {
    std::lock_guard lk(mu);
    released = true;
    cv.notify_all();
  }
  // Until opened, a cancelled read keeps its job from ending.
  void OpenCancelGate() {
    // The gate is never closed again, so reads cancelled after this end at once.
    std::lock_guard lk(mu);
    cancelGate = true;
    cv.notify_all();
  }
  // The count is cumulative, as finished requests stay in the list. Gives false after 20 seconds.
  bool WaitRequests(std::size_t n) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, 20s, [&] { return requests.size() >= n; });
  }

  // Guards requests, released and cancelGate. Tests that read requests directly must hold it.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<natsclient::LogRequest> requests;
  bool released = false;
  bool cancelGate = false;
};

// Runs a real NatsServer on a temporary directory holding a small service log and a tmp folder for
// the uploads' files. Counting the files in tmp shows how many jobs still hold one.
class LogUploadTest : public nats_test::NatsWorldTest {
 protected:
  void SetUp() override {
    NatsWorldTest::SetUp();
    // A fatal assertion in the base SetUp leaves only that function, so the failure has to be
    // checked here before going on.
    if (HasFatalFailure()) return;
    // mkdtemp writes the final name over the X characters, so this must be a writable array and
    // not a literal.
    char tmpl[] = "/tmp/vexa-log-upload-test-XXXXXX";
    ASSERT_TRUE(mkdtemp(tmpl));
    dir_ = tmpl;
    serviceLog_ = dir_ + "/service.log";
    // The unnamed stream is closed at the end of the statement, so the content is on disk before
    // the server can read it.
    std::ofstream(serviceLog_) << "{\"msg\":\"hello\"}\n{\"msg\":\"world\"}\n";
    ASSERT_EQ(::mkdir((dir_ + "/tmp").c_str(), 0700), 0);

    sources_ = std::make_shared<BlockingSources>();
    natsclient::NatsServerServices services;
    services.Cluster = std::make_shared<nats_test::FakeCluster>();
    services.Workloads = std::make_shared<nats_test::FakeWorkloads>();
    services.Logs.Sources = sources_;
    // Local copies let the lambda capture plain strings instead of the fixture itself.
    std::string key = apiKey_, node = nodeId_;
    services.Logs.GetNodeConfig = [key, node]() -> core::Result<config::NodeConfig> {
      config::NodeConfig c;
      c.ApiKey = key;
      c.NodeId = node;
      return c;
    };
    services.Logs.ServiceLogPath = [p = serviceLog_]() -> core::Result<std::string> { return p; };
    services.Logs.TempDir = dir_ + "/tmp";
    auto handler = std::make_shared<nats_test::RecordingHandler>();
    auto cfg = Config();
    // Long enough that a failed configuration pull is not retried while a test runs.
    cfg.PullConfigRetryDelay = core::Duration(10min);
    auto s = NatsServer::NewNatsServer(&cfg, std::make_shared<nats_test::FakeController>(), log_,
                                       handler, services);
    ASSERT_TRUE(s) << s.error().message();
    server_ = *s;
    ASSERT_TRUE(handler->WaitConnects(1)) << sink_->Dump();
    commander_ = Commander();
    ASSERT_TRUE(commander_);
  }
  void TearDown() override {
    // Releasing first lets jobs blocked in RetrieveLog return before the server is closed. The
    // null checks cover a SetUp that stopped early.
    if (sources_) sources_->Release();
    if (server_) server_->Close();
    server_.reset();
    // rmdir removes only empty directories, so the log goes first, then tmp, then the parent.
    std::remove(serviceLog_.c_str());
    ::rmdir((dir_ + "/tmp").c_str());
    ::rmdir(dir_.c_str());
  }

  // A failed request is noted without ending the test, and the null json returned then fails the
  // caller's comparison.
  json Ask(const std::string& command, const json& args) {
    auto r = commander_->Request(nodeId_, command, args, 20s);
    EXPECT_TRUE(r) << command << ": " << r.error().message();
    return r ? *r : json();
  }
  // Gives "" when the error is absent, null or without text. contains comes first because
  // operator[] on a const json must not be used with a missing key.
  static std::string ErrorText(const json& reply) {
    if (!reply.contains("error") || !reply["error"].is_object()) return "";
    return reply["error"].value("text", "");
  }

  // The stand-in's record of a log once pred holds for it.
  json WaitLog(const std::string& id, const std::function<bool(const json&)>& pred) {
    // Any status but 200 counts as not there yet and is polled again. On timeout the last record
    // seen is returned, or null if there was none.
    auto deadline = std::chrono::steady_clock::now() + 20s;
    json last;
    while (std::chrono::steady_clock::now() < deadline) {
      auto a = Admin("GET", "/logs/" + id);
      if (a.status == 200) {
        last = a.Json();
        if (pred(last)) return last;
      }
      std::this_thread::sleep_for(50ms);
    }
    ADD_FAILURE() << "log " << id << " never reached the expected state: " << last.dump();
    return last;
  }

  // Adds one for each name that does not start with a dot, which leaves out "." and "..". A
  // directory that cannot be opened counts as 0.
  std::size_t TempFiles() const {
    std::size_t n = 0;
    if (DIR* d = opendir((dir_ + "/tmp").c_str())) {
      while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
      closedir(d);
    }
    return n;
  }
  // Polls, because jobs remove their files on their own time after a command has been answered.
  bool WaitTempFiles(std::size_t n) const {
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (TempFiles() == n) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  std::string dir_;
  std::string serviceLog_;
  std::shared_ptr<BlockingSources> sources_;
  std::shared_ptr<NatsServer> server_;
  std::unique_ptr<world::Commander> commander_;
};

}  // namespace

TEST_F(LogUploadTest, SystemLogsLandCompressedWithTheirNames) {
  struct Case {
    std::string source;
    std::string name;
    std::string content;
  };
  const Case cases[] = {
      {"vexaNodeService", "vexa_node_service.log", "{\"msg\":\"hello\"}\n{\"msg\":\"world\"}\n"},
      {"kubeApi", "kube_api_audit.log", "audit of /var/log/vexa/audit/audit.log\n"},
      {"k3dNodeServer", "k3d_vexa_node_server.log", "server log\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    std::string id = world_test::Unique("log");
    EXPECT_EQ(Ask("UPLOAD_SYSTEM_LOG", {{"logId", id}, {"source", c.source}}), json::object());
    // The reply above only says the request was accepted, so the result is awaited at the backend.
    json rec = WaitLog(id, [](const json& l) { return !l["uploads"].empty(); });
    ASSERT_EQ(rec["uploads"].size(), 1u);
    std::string gz;
    ASSERT_TRUE(core::Base64Decode(rec["uploads"][0]["dataBase64"].get<std::string>(), gz));
    auto g = nats_test::Gunzip(gz);
    EXPECT_TRUE(g.ok);
    EXPECT_EQ(g.name, c.name);
    EXPECT_EQ(g.data, c.content);
    // Compares the whole array, so a missing, repeated or reordered status fails too.
    EXPECT_EQ(rec["statuses"], json({{{"message", "Retrieving"}}, {{"message", "Uploading"}}}));
  }
  EXPECT_TRUE(WaitTempFiles(0));
}

TEST_F(LogUploadTest, AdmissionCancellationAndTokens) {
  auto upload = [&](const std::string& id) {
    return Ask("UPLOAD_LOG", {{"logId", id},
                              {"namespace", "vexa-user"},
                              {"podName", "pod-" + id},
                              {"containerName", "main"},
                              {"tailLines", 0},
                              {"since", "1m30s"}});
  };
  // None of these can finish while the sources block, so the ten ids fill every upload slot.
  for (int i = 0; i < 10; ++i) ASSERT_EQ(upload("id" + std::to_string(i)), json::object());
  ASSERT_TRUE(sources_->WaitRequests(10));
  EXPECT_EQ(ErrorText(upload("id10")), "too many upload requests");
  EXPECT_EQ(ErrorText(upload("id3")), "too many upload requests");  // the count comes first
  // Ten running jobs hold one file each, and the two refused uploads left none.
  EXPECT_EQ(TempFiles(), 10u);

  EXPECT_EQ(ErrorText(Ask("CANCEL_LOG_UPLOAD", {{"logId", "nope"}})), "logId not found");
  EXPECT_EQ(Ask("CANCEL_LOG_UPLOAD", {{"logId", "id0"}}), json::object());
  // The cancel brought the count from 10 to 9, so this request passes the count check and reaches
  // the check for duplicates.
  EXPECT_EQ(ErrorText(upload("id1")), "duplicate logId");

  // A new upload under the cancelled id while the old job still winds down: the old job's end
  // (whose report of the cancellation fails too, being on its own cancelled context) leaves
  // the new entry in place.
  EXPECT_EQ(upload("id0"), json::object());
  sources_->OpenCancelGate();
  ASSERT_TRUE(sink_->WaitFor("log cancel result", 1));
  EXPECT_GE(sink_->Count("set error message"), 1);
  // Ten old jobs and the new id0 make 11 files; the cancelled job takes its own away, which leaves
  // 10.
  EXPECT_TRUE(WaitTempFiles(10));
  // Accepted only if the new id0 is still registered, which shows that the old job's end did not
  // remove it. The gate is open by now, so the job ends and 9 files remain.
  EXPECT_EQ(Ask("CANCEL_LOG_UPLOAD", {{"logId", "id0"}}), json::object());
  EXPECT_TRUE(WaitTempFiles(9));
  {
    // Every upload here used the same options, so it does not matter which request arrived first.
    // A tailLines of 0 arrives as no limit, and "1m30s" as 90 seconds.
    std::lock_guard lk(sources_->mu);
    EXPECT_FALSE(sources_->requests[0].TailLines);
    ASSERT_TRUE(sources_->requests[0].Since);
    EXPECT_EQ(*sources_->requests[0].Since, core::Duration(90s));
  }

  sources_->Release();
  EXPECT_TRUE(WaitTempFiles(0));
}

TEST_F(LogUploadTest, RequestsAreValidated) {
  // Missing fields are reported together in one message. "kubeapi" differs from the accepted
  // "kubeApi" only in case, so sources must match exactly.
  const std::pair<std::pair<const char*, json>, std::string> cases[] = {
      {{"UPLOAD_LOG", {{"logId", "a"}}},
       "request validation: namespace is required; podName is required; containerName is "
       "required"},
      {{"UPLOAD_LOG",
        {{"logId", "a"},
         {"namespace", "n"},
         {"podName", "p"},
         {"containerName", "c"},
         {"since", "1s"},
         {"sinceTime", "2024-01-02T03:04:05Z"}}},
       "request validation: since and sinceTime cannot both be given"},
      {{"UPLOAD_SYSTEM_LOG", {{"logId", "a"}, {"source", "kubeapi"}}},
       "unsupported source: kubeapi"},
      {{"UPLOAD_SYSTEM_LOG", {{"source", "kubeApi"}}}, "request validation: logId is required"},
      {{"CANCEL_LOG_UPLOAD", json::object()}, "request is missing logId"},
      {{"CANCEL_LOG_UPLOAD", {{"logId", 5}}}, "logId is not string, 5"},
  };
  for (const auto& [req, error] : cases) {
    SCOPED_TRACE(req.first + std::string(" ") + req.second.dump());
    EXPECT_EQ(ErrorText(Ask(req.first, req.second)), error);
  }
  // No refused request may leave a temporary file behind.
  EXPECT_EQ(TempFiles(), 0u);
}
