// The control socket as a client meets it: who may connect, what a bad request gets, and that
// the service goes on serving through all of it.
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <fstream>
#include <thread>
#include <vector>

#include "control/client.hpp"
#include "unit/control/control_fixture.hpp"

namespace control::testing {
namespace {

namespace fs = std::filesystem;

// Threads of this process (Linux): the server's idle cost is one accepting thread.
std::size_t threadCount() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/task")) ++n;
  return n;
}

ServerOptions at(const std::string& path) {
  ServerOptions o;
  o.path = path;
  return o;
}

TEST_F(ControlFixture, SocketIsPrivateAndGoesAwayAtClose) {
  Start();
  struct stat st {};
  ASSERT_EQ(::lstat(path_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir_ / "run").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  server_->Close();
  EXPECT_FALSE(fs::exists(path_));
}

TEST_F(ControlFixture, LeftoverSocketIsReplacedButALiveOneIsNot) {
  // A socket file that nobody serves (a killed instance) is taken over.
  fs::create_directories(dir_ / "run");
  const int stale = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path_.c_str());
  ASSERT_EQ(::bind(stale, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ::close(stale);
  Start();
  // A second server on the same path is refused while the first answers.
  auto second = Server::Listen(at(path_), [](const Request&) { return OkAnswer({}); });
  ASSERT_FALSE(second);
  EXPECT_NE(second.error().message().find("another process serves"), std::string::npos);
  // A plain file in the way is never removed.
  const std::string file = (dir_ / "run" / "not-a-socket").string();
  { std::ofstream(file) << "x"; }
  auto onFile = Server::Listen(at(file), [](const Request&) { return OkAnswer({}); });
  ASSERT_FALSE(onFile);
  EXPECT_TRUE(fs::exists(file));
}

// Each bad line gets its error answer on the same connection, and the next good request is
// served as usual.
TEST_F(ControlFixture, BadRequestsAreAnsweredAndTheConnectionGoesOn) {
  Start();
  struct Case {
    std::string line;
    std::string code;
  } cases[] = {
      {"this is not json", "bad-request"},
      {"[1,2,3]", "bad-request"},
      {R"({"op":"status"})", "bad-request"},
      {R"({"v":2,"op":"status"})", "unsupported-version"},
      {R"({"v":1})", "bad-request"},
      {R"({"v":1,"op":"status","args":[]})", "bad-request"},
      {R"({"v":1,"op":"no-such-thing"})", "unknown-op"},
      {R"({"v":1,"op":"rename","args":{"name":42}})", "bad-request"},
      {R"({"v":1,"op":"set-api-key","args":{}})", "bad-request"},
      {std::string(40, '[') + std::string(40, ']'), "bad-request"},
  };
  const int fd = RawConnect(path_);
  ASSERT_GE(fd, 0);
  std::string buf;
  for (const auto& c : cases) {
    RawSend(fd, c.line + "\n");
    const Json a = ParseLine(RawLine(fd, buf));
    ASSERT_TRUE(a.is_object()) << c.line;
    EXPECT_EQ(a.value("v", 0), 1) << c.line;
    EXPECT_FALSE(a.value("ok", true)) << c.line;
    EXPECT_EQ(a["error"].value("code", ""), c.code) << c.line << " " << a.dump();
  }
  RawSend(fd, R"({"v":1,"op":"status"})"
              "\r\n");
  const Json ok = ParseLine(RawLine(fd, buf));
  EXPECT_TRUE(ok.value("ok", false)) << ok.dump();
  EXPECT_EQ(ok["result"].value("version", ""), "v9.9.9");
  ::close(fd);
  EXPECT_TRUE(locked()->renames.empty());
  EXPECT_TRUE(locked()->apiKeys.empty());
}

TEST_F(ControlFixture, OverlongLineIsRefusedAndTheServiceGoesOn) {
  ServerOptions o;
  o.maxLine = 1024;
  Start(o);
  const int fd = RawConnect(path_);
  ASSERT_GE(fd, 0);
  RawSend(fd, R"({"v":1,"op":"rename","args":{"name":")" + std::string(8192, 'x'));
  std::string buf;
  const Json a = ParseLine(RawLine(fd, buf));
  EXPECT_EQ(a["error"].value("code", ""), "too-large") << a.dump();
  EXPECT_EQ(RawLine(fd, buf), "");  // and the connection ends
  ::close(fd);
  EXPECT_TRUE(locked()->renames.empty());

  auto c = Client::Dial(path_);
  ASSERT_TRUE(c);
  auto answer = (*c)->Call("rename", Json{{"name", "short"}}, std::chrono::seconds(10));
  ASSERT_TRUE(answer);
  EXPECT_TRUE(ResultOf(*answer));
  EXPECT_EQ(locked()->renames, std::vector<std::string>{"short"});
}

TEST_F(ControlFixture, UnfinishedRequestEndsAtTheReadDeadline) {
  ServerOptions o;
  o.readDeadline = std::chrono::milliseconds(200);
  o.maxConnections = 1;
  Start(o);
  const int slow = RawConnect(path_);
  ASSERT_GE(slow, 0);
  RawSend(slow, R"({"v":1,"op":)");  // and nothing more
  std::string buf;
  const Json a = ParseLine(RawLine(slow, buf));
  EXPECT_EQ(a["error"].value("code", ""), "timeout") << a.dump();
  ::close(slow);
  // The only worker is free again.
  auto c = Client::Dial(path_);
  ASSERT_TRUE(c);
  auto answer = (*c)->Call("status", {}, std::chrono::seconds(10));
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_TRUE(ResultOf(*answer));
}

TEST_F(ControlFixture, PeerOfAnotherUidIsRefused) {
  ServerOptions o;
  o.ownerUid = ::geteuid() + 1;  // the server belongs to someone else
  Start(o);
  auto c = Client::Dial(path_);
  ASSERT_TRUE(c);
  auto answer = (*c)->Call("set-api-key", Json{{"apiKey", "stolen"}}, std::chrono::seconds(10));
  ASSERT_TRUE(answer) << answer.error().message();
  auto r = ResultOf(*answer);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), "forbidden");
  EXPECT_TRUE(locked()->apiKeys.empty());
}

// Another user who can reach the socket file (its modes opened up here) still meets the uid
// check of the connection.
TEST_F(ControlFixture, AnotherUserIsRefusedEvenWhenTheFileLetsThemIn) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  const passwd* nobody = ::getpwnam("nobody");
  if (!nobody) GTEST_SKIP() << "no user nobody";
  const uid_t uid = nobody->pw_uid;
  const gid_t gid = nobody->pw_gid;
  Start();
  ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
  ASSERT_EQ(::chmod((dir_ / "run").c_str(), 0755), 0);
  ASSERT_EQ(::chmod(path_.c_str(), 0666), 0);
  const std::string request = EncodeRequest("rename", Json{{"name", "taken over"}}) + "\n";
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Only system calls between fork and _exit.
    if (::setgroups(0, nullptr) != 0 || ::setresgid(gid, gid, gid) != 0 ||
        ::setresuid(uid, uid, uid) != 0)
      ::_exit(3);
    const int fd = RawConnect(path_);
    if (fd < 0) ::_exit(4);
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) < 0) ::_exit(5);
    char answer[512] = {};
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0) ::_exit(6);
    const ssize_t n = ::recv(fd, answer, sizeof answer - 1, 0);
    ::_exit(n > 0 && std::strstr(answer, "\"forbidden\"") ? 0 : 7);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(locked()->renames.empty());
}

// More clients at once than are served at once: the rest wait in the listen queue and every
// one is answered. Idle, before and after, the server holds only its accepting thread.
TEST_F(ControlFixture, HundredConcurrentStatusCallsAreAllAnswered) {
  ServerOptions o;
  o.maxConnections = 4;
  // A sanitizer's runtime starts a helper thread at the first thread made: make one first.
  std::thread([] {}).join();
  const std::size_t before = threadCount();
  Start(o);
  EXPECT_EQ(threadCount(), before + 1);
  state_.DesiredStateChanged("RUN");
  state_.ActualStateChanged("RUN");
  std::atomic<int> answered{0};
  std::vector<std::string> failures(100);
  std::vector<std::thread> clients;
  for (int i = 0; i < 100; ++i) {
    clients.emplace_back([&, i] {
      auto c = Client::Dial(path_);
      if (!c) return void(failures[i] = c.error().message());
      auto a = (*c)->Call("status", {}, std::chrono::seconds(30));
      if (!a) return void(failures[i] = a.error().message());
      auto r = ResultOf(*a);
      if (!r) return void(failures[i] = r.error().message());
      if (r->value("actualState", "") == "RUN") ++answered;
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(answered.load(), 100);
  for (const auto& f : failures) EXPECT_EQ(f, "");
  // Each connection's thread ends with it (the last ones may still be closing).
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (threadCount() > before + 1 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(threadCount(), before + 1);
}

TEST_F(ControlFixture, ActivateCallsTheApplicationsHandler) {
  Start();
  std::atomic<int> calls{0};
  server_->SetActivateHandler([&] { ++calls; });
  auto c = Client::Dial(path_);
  ASSERT_TRUE(c);
  auto a = (*c)->Call("activate", {}, std::chrono::seconds(10));
  ASSERT_TRUE(a);
  EXPECT_TRUE(ResultOf(*a));
  EXPECT_EQ(calls.load(), 1);
}

TEST_F(ControlFixture, CloseCutsAnIdleClient) {
  Start();
  const int idle = RawConnect(path_);
  ASSERT_GE(idle, 0);
  server_->Close();  // returns although the client never sends or leaves
  std::string buf;
  EXPECT_EQ(RawLine(idle, buf), "");
  ::close(idle);
  auto c = Client::Dial(path_);
  ASSERT_FALSE(c);
  EXPECT_TRUE(core::is(c.error(), ErrNotRunning));
}

}  // namespace
}  // namespace control::testing
