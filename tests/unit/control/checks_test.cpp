// The node's checks, each against its fault made on this machine: the engine's socket missing,
// stale or refused to the user, a port held, a name that does not resolve, a clock an hour off,
// a small full disk, the configuration's permissions, the desktop's tray and login entry.
#include "control/checks.hpp"

#include <arpa/inet.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "unit/control/child_world.hpp"

namespace control::testing {
namespace {

namespace fs = std::filesystem;

// Gives each test a throwaway world: a fresh temporary directory, and settings in s_ whose engine
// socket, search path and configuration file lie inside it. A test then makes one fault, by
// changing s_ or the directory, calls the check concerned and compares the verdict, finding and
// fix word for word. Faults that need another user, another network or a private mount run through
// InChild, and the checks come back from the child as JSON. The plain TEST cases need none of
// this: they hand made-up facts straight to the verdict functions. Held sockets stay open in fds_
// until TearDown.
class ChecksTest : public ::testing::Test {
 protected:
  // Only the bin folder is made here. The socket, the home folder and the configuration stay
  // absent until a test creates them, so an untouched fixture stands for a machine with nothing
  // installed.
  void SetUp() override {
    char tmpl[] = "/tmp/vexa-checks-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    // mkdtemp makes the directory with mode 0700. The tests that become nobody must be able to
    // walk through it, or they would be stopped here and not at the socket or the file under test.
    fs::permissions(dir_, fs::perms(0755));
    s_.host = platform::MapHost(platform::Os::Linux, {{"HOME", (dir_ / "home").string()}});
    s_.engineSocket = (dir_ / "docker.sock").string();
    // The search path holds only this empty folder, so a docker command that is really installed
    // on the machine is not picked up by the engine tests.
    s_.searchPath = (dir_ / "bin").string();
    fs::create_directories(dir_ / "bin");
    s_.configFile = (dir_ / "home" / ".config" / "vexa-node" / "config.json").string();
    s_.bound = std::chrono::seconds(3);
  }
  // The error_code form of remove_all reports trouble without throwing, so a failed cleanup does
  // not fail a test.
  void TearDown() override {
    for (int fd : fds_) ::close(fd);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // A Unix socket at path: listening, or bound and closed (what a dead engine leaves).
  void unixSocket(const std::string& path, bool listening) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // sun_path is a small fixed array (108 bytes on Linux) and snprintf cuts what does not fit, so
    // paths given here have to stay short, as those under /tmp are.
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    // ASSERT returns from this helper alone, not from the test that called it, and it needs a void
    // function. That is why holdPort, which returns a value, uses EXPECT.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << std::strerror(errno);
    // Closing a bound Unix socket does not remove its file. The path stays, and a connection to it
    // is refused, which differs from a path that is absent.
    if (listening) {
      ASSERT_EQ(::listen(fd, 4), 0);
      // The descriptor has to stay open for the rest of the test, since closing it would turn the
      // listening socket into a stale one.
      fds_.push_back(fd);
    } else {
      ::close(fd);
    }
  }

  // A socket that holds a loopback port (tcp listening, or udp bound); its port.
  int holdPort(bool tcp) {
    // The port in the address stays 0, so the kernel picks a free one and parallel runs do not
    // collide.
    const int fd = ::socket(AF_INET, tcp ? SOCK_STREAM : SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    if (tcp) {
      EXPECT_EQ(::listen(fd, 4), 0);
    }
    // Only getsockname can tell which port the kernel chose; a still holds 0 until then.
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    // Pushed last, so a caller that wants the port free again can close fds_.back() and pop it.
    fds_.push_back(fd);
    return ntohs(a.sin_port);
  }

  // Makes the parent folders on first use and replaces any earlier text. The temporary stream is
  // flushed and closed at the end of its own statement, and the mode is then set outright, so the
  // umask has no say in it.
  void writeConfig(const std::string& text, unsigned mode = 0600) {
    fs::create_directories(fs::path(s_.configFile).parent_path());
    std::ofstream(s_.configFile) << text;
    fs::permissions(s_.configFile, fs::perms(mode));
  }

  // Returns a reference into the vector passed in, so the vector must outlive its use. A temporary
  // is fine inside one expression, as in find(CheckEngine(s_, ctx), "engine-running").fix, but
  // binding the result to a name needs a named vector.
  static const Check& find(const std::vector<Check>& checks, const std::string& id) {
    for (const auto& c : checks)
      if (c.id == id) return c;
    // A missing id fails the test through ADD_FAILURE but still has to return something. The
    // static object keeps the reference valid, and the caller can carry on with its other
    // comparisons.
    static const Check none{"missing", "", Verdict::Failing, "no such check", ""};
    ADD_FAILURE() << "no check " << id;
    return none;
  }

  fs::path dir_;
  CheckSettings s_;
  std::vector<int> fds_;
};

TEST_F(ChecksTest, EngineNotInstalledNotRunningOrStaleSocket) {
  const auto ctx = core::Context::WithTimeout(core::Context::Background(), s_.bound);
  // Nothing at all: no command, no socket.
  auto none = CheckEngine(s_, ctx);
  EXPECT_EQ(find(none, "engine-installed").verdict, Verdict::Failing);
  EXPECT_EQ(find(none, "engine-installed").fix,
            "Install Docker (on Debian or Ubuntu: sudo apt install docker.io), then start it");
  EXPECT_EQ(find(none, "engine-running").verdict, Verdict::Failing);
  EXPECT_EQ(find(none, "engine-running").finding,
            "The container engine is not running: there is no socket at " + s_.engineSocket);
  EXPECT_EQ(find(none, "engine-running").fix,
            "Start the container engine: sudo systemctl start docker");
  // Only "not Ok" is required here: without an engine there is no version to approve, and the test
  // leaves open which of the other verdicts is given.
  EXPECT_NE(find(none, "engine-version").verdict, Verdict::Ok);

  // Installed, stopped: the command exists and the socket stays behind with nobody on it.
  std::ofstream(dir_ / "bin" / "docker") << "#!/bin/sh\n";
  fs::permissions(dir_ / "bin" / "docker", fs::perms(0755));
  unixSocket(s_.engineSocket, false);
  auto stale = CheckEngine(s_, ctx);
  EXPECT_EQ(find(stale, "engine-installed").verdict, Verdict::Ok);
  EXPECT_EQ(find(stale, "engine-installed").finding,
            (dir_ / "bin" / "docker").string() + " is installed");
  EXPECT_EQ(find(stale, "engine-running").verdict, Verdict::Failing);
  // The finding tells the two stopped states apart: "there is no socket" when the path is absent,
  // "nothing answers" when the file exists but the connection is refused. The fix is the same for
  // both.
  EXPECT_EQ(find(stale, "engine-running").finding,
            "The container engine is not running: nothing answers at " + s_.engineSocket);
  EXPECT_EQ(find(stale, "engine-running").fix,
            "Start the container engine: sudo systemctl start docker");
  // With a silent engine and no engineDataDir set, the disk check settles for a warning and does
  // not report a failure of its own.
  EXPECT_EQ(find(stale, "engine-disk").verdict, Verdict::Warning);

  // macOS words the fix for Docker Desktop.
  s_.host.os = platform::Os::Darwin;
  EXPECT_EQ(find(CheckEngine(s_, ctx), "engine-running").fix,
            "Start Docker Desktop and wait until it says it is running");
}

TEST_F(ChecksTest, EngineSocketOfAnotherUserIsRefusedWithAFix) {
  // A socket only its owner (root) may use, and a user who is not root.
  unixSocket(s_.engineSocket, true);
  ::chmod(s_.engineSocket.c_str(), 0600);
  // The socket is made by the parent before the fork, so it belongs to root whenever the child can
  // change user; without root the test is skipped. Expectations that fail inside the child would
  // not reach the parent, so the child only returns JSON and the comparing is done below.
  auto r = InChild(BecomeNobody, [&] {
    const auto ctx = core::Context::WithTimeout(core::Context::Background(), s_.bound);
    return ChecksJson(CheckEngine(s_, ctx)).dump();
  });
  if (!r.skipped.empty()) GTEST_SKIP() << r.skipped;
  const auto checks = ChecksFromJson(nlohmann::ordered_json::parse(r.out));
  const Check& access = find(checks, "engine-access");
  EXPECT_EQ(access.verdict, Verdict::Failing);
  EXPECT_EQ(access.finding, s_.engineSocket + " may be used only by its owner (uid 0, mode 0600)");
  EXPECT_EQ(access.fix,
            "Give the engine's socket to group docker with mode 0660 (as its owner: "
            "chgrp docker " +
                s_.engineSocket + "; chmod 660 " + s_.engineSocket +
                ") and join that group, then log in again");
  // A refused connection says nothing about whether the engine runs, so this check only warns and
  // sends the user to the access problem first.
  EXPECT_EQ(find(checks, "engine-running").verdict, Verdict::Warning);
  EXPECT_EQ(find(checks, "engine-running").fix, "Fix the container engine access first");
}

TEST(EngineAccess, VerdictFromOwnerGroupAndMode) {
  // Stands in for the system's group lookup, so the expected texts do not depend on the groups of
  // this machine: 998 becomes "docker", any other gid its digits.
  auto name = [](unsigned gid) { return gid == 998 ? std::string("docker") : std::to_string(gid); };
  const std::string p = "/var/run/docker.sock";
  struct Case {
    SocketFacts socket;
    // The two lists are the groups of the running session, then those the account has been given.
    // In the fifth case 998 is only in the second list, so logging in again is enough; in the last
    // it is in neither, so usermod is needed too.
    UserFacts user;
    Verdict verdict;
    std::string finding;
    std::string fix;
  } cases[] = {
      {{p, 0, 998, 0660},
       {"ann", 0, {0}, {0}},
       Verdict::Ok,
       p + " may be used (administrator)",
       ""},
      {{p, 1000, 998, 0600}, {"ann", 1000, {1000}, {1000}}, Verdict::Ok, p + " belongs to ann", ""},
      {{p, 0, 998, 0660},
       {"ann", 1000, {1000, 998}, {1000, 998}},
       Verdict::Ok,
       p + " may be used through group docker",
       ""},
      {{p, 0, 998, 0666},
       {"ann", 1000, {1000}, {1000}},
       Verdict::Ok,
       p + " may be used by everyone",
       ""},
      // Added to the group, but the session predates it.
      {{p, 0, 998, 0660},
       {"ann", 1000, {1000}, {1000, 998}},
       Verdict::Failing,
       "ann is in group docker, but this login session began before that",
       "Log out and log in again (or restart the computer) so that group docker applies"},
      // Not in the group at all.
      {{p, 0, 998, 0660},
       {"ann", 1000, {1000}, {1000}},
       Verdict::Failing,
       p + " belongs to group docker, and ann is not in it",
       "Add yourself to group docker: sudo usermod -aG docker ann; then log out and log in again"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.finding);
    const Check got = EngineAccessVerdict(c.socket, c.user, name);
    EXPECT_EQ(got.verdict, c.verdict);
    EXPECT_EQ(got.finding, c.finding);
    EXPECT_EQ(got.fix, c.fix);
  }
}

TEST(EngineVersion, OldEnginesFail) {
  // The rows lie on both sides of the limit: API 1.40 is still accepted and 1.39 is the first
  // refused.
  struct Case {
    std::string version, api;
    Verdict verdict;
  } cases[] = {{"20.10.24", "1.41", Verdict::Ok},
               {"24.0.7", "1.43", Verdict::Ok},
               {"19.03.15", "1.40", Verdict::Ok},
               {"18.09.1", "1.39", Verdict::Failing},
               {"1.13.1", "1.26", Verdict::Failing}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.api);
    const Check got = EngineVersionVerdict(c.version, c.api, "linux amd64");
    EXPECT_EQ(got.verdict, c.verdict);
    const std::string text = "Docker " + c.version + ", API " + c.api + " (linux amd64)";
    if (c.verdict == Verdict::Ok) {
      EXPECT_EQ(got.finding, text);
      EXPECT_EQ(got.fix, "");
    } else {
      EXPECT_EQ(got.finding, text + ": older than API 1.40, which this program needs");
      EXPECT_EQ(got.fix, "Update the container engine (Docker 19.03 or later)");
    }
  }
}

// The test process holds the port itself, so the expected holder is its own command name and pid.
TEST_F(ChecksTest, HeldPortsNameTheirHolder) {
  const auto ctx = core::Context::WithTimeout(core::Context::Background(), s_.bound);
  std::string self;
  // The kernel keeps at most 15 characters of the name in comm, so the expected text is read from
  // there and not from the program's path.
  std::ifstream("/proc/self/comm") >> self;
  // Both protocols are tried because a UDP socket is only bound and never listens, so a search for
  // listening sockets alone would miss it.
  for (bool tcp : {true, false}) {
    SCOPED_TRACE(tcp ? "tcp" : "udp");
    const int port = holdPort(tcp);
    config::Port p;
    p.HostPort = port;
    p.ContainerPort = 80;
    p.Protocol = tcp ? config::Protocol::TCP : config::Protocol::UDP;
    s_.ports = std::vector<config::Port>{p};
    const Check c = CheckPorts(s_, ctx);
    EXPECT_EQ(c.verdict, Verdict::Failing);
    EXPECT_EQ(c.finding, fmt::format("Port {}/{} is held by {} (pid {})", port, tcp ? "tcp" : "udp",
                                     self, ::getpid()));
    EXPECT_EQ(c.fix,
              fmt::format("Stop {} or move it off port {}, then restart the node", self, port));
  }
  // A port nobody holds.
  const int freePort = holdPort(true);
  ::close(fds_.back());
  // The descriptor was closed just above. Left in the list, its number would be closed again in
  // TearDown, when it might belong to something else.
  fds_.pop_back();
  config::Port p;
  p.HostPort = freePort;
  s_.ports = std::vector<config::Port>{p};
  EXPECT_EQ(CheckPorts(s_, ctx).verdict, Verdict::Ok);
  // The workloads' ports come from the configuration by default.
  s_.ports.reset();
  // No configuration file has been written in this test, so there are no workloads to ask for a
  // port.
  EXPECT_EQ(CheckPorts(s_, ctx).finding, "No workload needs a host port");
}

TEST_F(ChecksTest, NamesThatDoNotResolve) {
  // The .invalid ending is reserved and never resolves in the public DNS. The child's empty
  // network namespace also keeps the lookup from leaving the machine, and makes the outcome the
  // same on any network.
  s_.backendUrl = "https://vexa-backend.invalid";
  s_.natsUrl = "tls://vexa-nats.invalid:4222";
  auto r = InChild(WithoutNetwork, [&] {
    const auto ctx = core::Context::WithTimeout(core::Context::Background(), s_.bound);
    auto checks = CheckBackend(s_, ctx);
    // CheckBackend gives a list, since the clock is judged from the same answer, while CheckNats
    // gives a single check; joining them lets one child run cover all three.
    checks.push_back(CheckNats(s_, ctx));
    return ChecksJson(checks).dump();
  });
  if (!r.skipped.empty()) GTEST_SKIP() << r.skipped;
  const auto checks = ChecksFromJson(nlohmann::ordered_json::parse(r.out));
  const Check& backend = find(checks, "backend");
  EXPECT_EQ(backend.verdict, Verdict::Failing);
  EXPECT_EQ(backend.finding, "The name vexa-backend.invalid does not resolve");
  EXPECT_EQ(backend.fix, "Check the internet connection and the computer's DNS settings");
  // The clock is compared with the date in the backend's answer. With no answer there is nothing
  // to compare, so the result is a warning and not a second failure.
  EXPECT_EQ(find(checks, "clock").verdict, Verdict::Warning);
  const Check& nats = find(checks, "nats");
  EXPECT_EQ(nats.verdict, Verdict::Failing);
  EXPECT_EQ(nats.finding, "The name vexa-nats.invalid does not resolve");
}

TEST_F(ChecksTest, AServerThatAcceptsButNeverAnswers) {
  // The kernel completes TCP handshakes for a listening socket by itself, up to its backlog, so
  // connecting succeeds and only the reply is missing.
  const int port = holdPort(true);  // listens, never accepts nor answers
  s_.backendUrl = fmt::format("http://127.0.0.1:{}", port);
  s_.natsUrl = fmt::format("nats://127.0.0.1:{}", port);
  // Short, because both checks wait out the whole bound. It also shows in the finding: 300 ms is
  // printed as 0.3 s.
  s_.bound = std::chrono::milliseconds(300);
  const auto ctx = core::Context::WithTimeout(core::Context::Background(), s_.bound);
  // Copied into a value, since the list returned by CheckBackend is gone at the end of this
  // statement.
  const Check backend = CheckBackend(s_, ctx).front();
  EXPECT_EQ(backend.verdict, Verdict::Failing);
  EXPECT_EQ(backend.finding, "127.0.0.1 did not answer within 0.3 s");
  // The first context's deadline has been used up by the backend check, so NATS needs a new one to
  // have any time at all.
  const auto ctx2 = core::Context::WithTimeout(core::Context::Background(), s_.bound);
  const Check nats = CheckNats(s_, ctx2);
  EXPECT_EQ(nats.verdict, Verdict::Failing);
  EXPECT_EQ(nats.finding,
            fmt::format("127.0.0.1:{} accepts connections but does not answer as a message service",
                        port));
}

TEST(Clock, DateHeaderAgainstOurClock) {
  const auto now = *ParseHttpDate("Mon, 04 Jan 2027 19:42:16 GMT");
  // Pins the parser to UTC: 4 January 2027 is day 20822 after the epoch, and 20822 * 86400 + 70936
  // (19:42:16) = 1799091736. A reading in local time would be off by the zone's offset.
  EXPECT_EQ(std::chrono::system_clock::to_time_t(now), 1799091736);
  struct Case {
    std::optional<std::string> header;
    Verdict verdict;
    // The direction is that of our clock. A header of 20:42:16 against our 19:42:16 means we are 1
    // h 0 min behind; 18:40:16 means we are 62 minutes ahead, written as 1 h 2 min. From a day
    // upwards the text changes to days and hours.
    std::string finding;
  } cases[] = {
      {"Mon, 04 Jan 2027 19:42:46 GMT", Verdict::Ok,
       "This computer's clock agrees with api (within 30 s)"},
      {"Mon, 04 Jan 2027 20:42:16 GMT", Verdict::Failing,
       "This computer's clock is 1 h 0 min behind api's, so the service's sign-in is refused"},
      {"Mon, 04 Jan 2027 18:40:16 GMT", Verdict::Failing,
       "This computer's clock is 1 h 2 min ahead of api's, so the service's sign-in is refused"},
      {"Sun, 03 Jan 2027 19:42:16 GMT", Verdict::Failing,
       "This computer's clock is 1 d 0 h ahead of api's, so the service's sign-in is refused"},
      {std::nullopt, Verdict::Warning, "api sent no date, so the clock could not be compared"},
      {"yesterday", Verdict::Warning, "api sent a date that cannot be read: yesterday"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header.value_or("(none)"));
    // The time is passed in, so the result does not depend on when the test runs. With 60 s given
    // as the last argument, a gap of 30 s passes and the gaps of an hour or more fail.
    const Check got = ClockVerdict("api", c.header, now, std::chrono::seconds(60));
    EXPECT_EQ(got.verdict, c.verdict);
    EXPECT_EQ(got.finding, c.finding);
    if (c.verdict == Verdict::Failing) {
      EXPECT_EQ(got.fix,
                "Set the clock automatically (Linux: sudo timedatectl set-ntp true; macOS: "
                "System Settings, General, Date & Time)");
    }
  }
}

TEST_F(ChecksTest, SmallFullDisk) {
  const fs::path mnt = dir_ / "small";
  fs::create_directories(mnt);
  // The setup and the body run one after the other in the same child, so the checks see the mount
  // the setup made. Each reason returned by the setup becomes the text of the skip.
  auto r = InChild(
      [&]() -> std::string {
        if (::geteuid() != 0) return "mounting a small disk needs root";
        // A mount of this process's own: nothing outside sees it, nothing is left behind.
        if (::unshare(CLONE_NEWNS) != 0) return "no mount namespace";
        // A new mount namespace may still share mount events with the old one. Making the whole
        // tree private first keeps the tmpfs below from appearing on the machine itself.
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
          return "cannot make mounts private";
        // size=4m is 4 * 1024 * 1024 = 4194304 bytes, which the finding prints in decimal units as
        // 4.2 MB.
        if (::mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=4m") != 0) return "cannot mount tmpfs";
        std::ofstream fill(mnt / "fill", std::ios::binary);
        const std::string block(1 << 16, 'x');
        // Writes blocks of 64 KiB until the stream fails for lack of space. The body is empty
        // because the write in the condition does the work.
        while (fill.write(block.data(), block.size())) {
        }
        return "";
      },
      [&] {
        // s_ is captured by reference, but after the fork this is the child's own copy, so the
        // parent's settings do not change.
        s_.engineDataDir = mnt.string();
        s_.registryDir = mnt.string();
        const auto ctx = core::Context::WithTimeout(core::Context::Background(), s_.bound);
        auto checks = CheckEngine(s_, ctx);
        checks.push_back(CheckRegistryCaches(s_, ctx));
        return ChecksJson(checks).dump();
      });
  if (!r.skipped.empty()) GTEST_SKIP() << r.skipped;
  const auto checks = ChecksFromJson(nlohmann::ordered_json::parse(r.out));
  const Check& disk = find(checks, "engine-disk");
  EXPECT_EQ(disk.verdict, Verdict::Failing);
  EXPECT_EQ(disk.finding,
            "0 B free of 4.2 MB (100% used) where the engine keeps images (" + mnt.string() + ")");
  EXPECT_EQ(disk.fix,
            "Free at least 5.4 GB on that disk (docker image prune removes unused images)");
  const Check& caches = find(checks, "registry-caches");
  // The same full disk fails the engine's check but only warns here. The loose file that fills it
  // is not counted as a cache, hence "No registry cache yet".
  EXPECT_EQ(caches.verdict, Verdict::Warning);
  EXPECT_EQ(caches.finding,
            "No registry cache yet; the disk holding them is nearly full: 0 B free (100% used)");
  EXPECT_EQ(caches.fix, "Free space on that disk, or choose \"Purge Proxy Storage\" in the menu");
}

TEST_F(ChecksTest, RegistryCachesSizeAndSpaceBeside) {
  // Each folder directly under registryDir counts as one cache, and files are added up at any
  // depth: 1500 bytes in docker.io/blobs and 500 in gcr.io make 2 caches and 2000 bytes, printed
  // as 2.0 kB.
  s_.registryDir = (dir_ / "registry").string();
  fs::create_directories(dir_ / "registry" / "docker.io" / "blobs");
  std::ofstream(dir_ / "registry" / "docker.io" / "blobs" / "a") << std::string(1500, 'a');
  fs::create_directories(dir_ / "registry" / "gcr.io");
  std::ofstream(dir_ / "registry" / "gcr.io" / "b") << std::string(500, 'b');
  // Both limits are put out of reach, as free space cannot fall below 0 nor the used share rise
  // above 1. The real disk under /tmp therefore cannot turn the verdict into a warning.
  s_.warnBytes = 0;
  s_.warnUsed = 1.01;
  const auto ctx = core::Context::WithTimeout(core::Context::Background(), s_.bound);
  const Check c = CheckRegistryCaches(s_, ctx);
  EXPECT_EQ(c.verdict, Verdict::Ok);
  // The middle of the finding holds the free space of the real disk, which differs from machine to
  // machine, so only the start and the end are compared.
  EXPECT_TRUE(c.finding.starts_with("2 caches use 2.0 kB; ")) << c.finding;
  EXPECT_TRUE(c.finding.ends_with(" free beside them")) << c.finding;
}

TEST_F(ChecksTest, ApiKeyMissing) {
  const auto ctx = core::Context::WithTimeout(core::Context::Background(), s_.bound);
  const std::string fix = "Choose \"Set API key\" in the menu, or run: vexa-node ctl set-api-key";
  Check c = CheckApiKey(s_, ctx);  // no configuration at all
  EXPECT_EQ(c.verdict, Verdict::Failing);
  EXPECT_EQ(c.finding, "No API key is set");
  EXPECT_EQ(c.fix, fix);
  // A key made of blanks alone counts as no key, with the same advice as a missing file.
  writeConfig(R"({"NodeId":"n1","ApiKey":"  "})");
  c = CheckApiKey(s_, ctx);
  EXPECT_EQ(c.verdict, Verdict::Failing);
  EXPECT_EQ(c.fix, fix);
}

TEST_F(ChecksTest, ConfigurationFileAndFolder) {
  const std::string path = s_.configFile;
  const std::string folder = fs::path(path).parent_path().string();
  // Not there yet: fine, the node makes both.
  auto c = CheckConfig(s_);
  EXPECT_EQ(find(c, "config-file").verdict, Verdict::Ok);
  EXPECT_EQ(find(c, "config-folder").finding, folder + " does not exist yet and can be made");

  struct Case {
    std::string text;
    unsigned mode;
    Verdict verdict;
    // An empty finding or fix in this table means "not compared here". The broken JSON uses that
    // because its finding carries the parser's own message, so only the start of it is checked
    // further down.
    std::string finding;
    std::string fix;
  } cases[] = {
      {R"({"NodeId":"n1","ApiKey":"k"})", 0600, Verdict::Ok, path + " is readable, mode 0600", ""},
      {R"({"NodeId":"n1","ApiKey":"k"})", 0644, Verdict::Warning,
       path + " has mode 0644; it holds the API key and should be readable by you alone",
       "chmod 600 " + path},
      {R"({"NodeId":)", 0600, Verdict::Failing, "", ""},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.text);
    writeConfig(k.text, k.mode);
    c = CheckConfig(s_);
    const Check& file = find(c, "config-file");
    EXPECT_EQ(file.verdict, k.verdict);
    if (!k.finding.empty()) {
      EXPECT_EQ(file.finding, k.finding);
    }
    if (!k.fix.empty()) {
      EXPECT_EQ(file.fix, k.fix);
    }
    if (k.verdict == Verdict::Failing) {
      EXPECT_TRUE(file.finding.starts_with(path + " is not valid: ")) << file.finding;
      EXPECT_EQ(file.fix,
                "Move " + path + " aside; the node writes a new one (set the API key again)");
    }
    // The folder is judged apart from the file: it stays Ok even while the file in it is too open
    // or cannot be parsed.
    EXPECT_EQ(find(c, "config-folder").verdict, Verdict::Ok);
    EXPECT_EQ(find(c, "config-folder").finding, folder + " is writable");
  }

  // Someone else's: nobody can neither read the file nor write in the folder.
  writeConfig(R"({"NodeId":"n1","ApiKey":"k"})", 0600);
  // These folders are opened to everyone for passing through, whatever the umask made of them.
  // Nobody is then refused by the file's own mode 0600 and by the missing write permission on its
  // folder, which are the two findings expected below.
  fs::permissions(dir_ / "home", fs::perms(0755));
  fs::permissions(dir_ / "home" / ".config", fs::perms(0755));
  fs::permissions(folder, fs::perms(0755));
  auto r = InChild(BecomeNobody, [&] { return ChecksJson(CheckConfig(s_)).dump(); });
  if (!r.skipped.empty()) GTEST_SKIP() << r.skipped;
  c = ChecksFromJson(nlohmann::ordered_json::parse(r.out));
  EXPECT_EQ(find(c, "config-file").verdict, Verdict::Failing);
  EXPECT_EQ(find(c, "config-file").finding, path + " cannot be read: Permission denied");
  // The advice names the user the check runs as, here the child's nobody, and not the file's
  // present owner.
  EXPECT_EQ(find(c, "config-file").fix, "Make it yours again: sudo chown nobody " + path);
  EXPECT_EQ(find(c, "config-folder").verdict, Verdict::Failing);
  EXPECT_EQ(find(c, "config-folder").finding, folder + " cannot be written: Permission denied");
  EXPECT_EQ(find(c, "config-folder").fix, "Make it yours again: sudo chown -R nobody " + folder);
}

TEST_F(ChecksTest, DesktopTrayAndLoginEntry) {
  const auto ctx = core::Context::WithTimeout(core::Context::Background(), s_.bound);
  s_.desktop = false;
  EXPECT_TRUE(CheckDesktop(s_, ctx).empty());
  s_.desktop = true;
  s_.loginEntryPath = (dir_ / "autostart" / "com.vexa.node.desktop").string();
  s_.shellSettingsPath = (dir_ / "shell.json").string();

  // The probe has three answers: false for no tray, true for a tray, and an empty optional for
  // unknown. They lead to Failing, Ok and Warning in turn.
  s_.trayHost = [] { return std::optional<bool>(false); };
  auto c = CheckDesktop(s_, ctx);
  EXPECT_EQ(find(c, "tray").verdict, Verdict::Failing);
  EXPECT_EQ(find(c, "tray").fix,
            "Add a system tray (on GNOME: the AppIndicator extension), or use vexa-node ctl");
  // Chosen (the default) but missing.
  EXPECT_EQ(find(c, "login").verdict, Verdict::Warning);
  EXPECT_EQ(find(c, "login").finding,
            "Start at login is chosen, but " + s_.loginEntryPath + " is missing");
  EXPECT_EQ(find(c, "login").fix, "Turn \"Start at Login\" off and on again in the menu");

  s_.trayHost = [] { return std::optional<bool>(true); };
  fs::create_directories(dir_ / "autostart");
  std::ofstream(s_.loginEntryPath) << "[Desktop Entry]\n";
  c = CheckDesktop(s_, ctx);
  EXPECT_EQ(find(c, "tray").verdict, Verdict::Ok);
  EXPECT_EQ(find(c, "login").verdict, Verdict::Ok);
  EXPECT_EQ(find(c, "login").finding, "Vexa Node starts at login, as chosen");

  // Turned off, but the entry is still there.
  std::ofstream(s_.shellSettingsPath) << R"({"startAtLogin":false})";
  c = CheckDesktop(s_, ctx);
  EXPECT_EQ(find(c, "login").verdict, Verdict::Warning);
  EXPECT_EQ(find(c, "login").fix, "Remove " + s_.loginEntryPath);
  // With the entry gone, the choice "off" and the disk agree again.
  fs::remove(s_.loginEntryPath);
  EXPECT_EQ(find(CheckDesktop(s_, ctx), "login").finding,
            "Vexa Node does not start at login, as chosen");

  // Unknown: nobody reported it and there is no session bus to ask.
  s_.trayHost = [] { return std::optional<bool>(); };
  EXPECT_EQ(find(CheckDesktop(s_, ctx), "tray").verdict, Verdict::Warning);
}

TEST_F(ChecksTest, ClusterNotCheckedWithoutAnEngine) {
  const auto ctx = core::Context::WithTimeout(core::Context::Background(), s_.bound);
  auto c = CheckCluster(s_, ctx);
  // ASSERT and not EXPECT, so the test stops at once if the number of checks changes.
  ASSERT_EQ(c.size(), 3u);
  EXPECT_EQ(find(c, "cluster-server").verdict, Verdict::Warning);
  // Each check names the step just before it: the server waits for the engine, the API for the
  // server. One stopped engine thus gives warnings here and not a row of failures.
  EXPECT_EQ(find(c, "cluster-server").finding, "Not checked: the container engine does not answer");
  EXPECT_EQ(find(c, "cluster-api").finding, "Not checked: the cluster's server is not running");
  EXPECT_EQ(find(c, "operator").verdict, Verdict::Warning);
}

TEST_F(ChecksTest, RunChecksGivesEveryCheckInOrder) {
  // The silent local listener stands in for both services, so the full run stays on this machine
  // and its waits end at the 300 ms bound.
  const int port = holdPort(true);
  s_.backendUrl = fmt::format("http://127.0.0.1:{}", port);
  s_.natsUrl = fmt::format("nats://127.0.0.1:{}", port);
  s_.bound = std::chrono::milliseconds(300);
  // Without a desktop the tray and login checks are left out altogether, so the list below has 16
  // ids and neither of those two.
  s_.desktop = false;
  s_.registryDir = (dir_ / "registry").string();
  s_.kubeconfigPath = (dir_ / "kubeconfig").string();
  const auto checks = RunChecks(s_);
  std::vector<std::string> ids;
  for (const auto& c : checks) ids.push_back(c.id);
  // The order is part of what is promised: it is the order shown to the user, and it decides which
  // failure FirstFailing returns.
  EXPECT_EQ(ids,
            (std::vector<std::string>{
                "engine-installed", "engine-running", "engine-access", "engine-version",
                "engine-disk", "ports", "backend", "clock", "nats", "api-key", "config-file",
                "config-folder", "cluster-server", "cluster-api", "operator", "registry-caches"}));
  EXPECT_TRUE(AnyFailing(checks));
  // The search path is empty, so the very first check already fails, ahead of the missing socket
  // and the silent services.
  EXPECT_EQ(FirstFailing(checks)->id, "engine-installed");
  for (const auto& c : checks) {
    SCOPED_TRACE(c.id);
    EXPECT_FALSE(c.title.empty());
    EXPECT_FALSE(c.finding.empty());
    if (c.verdict == Verdict::Failing) {
      EXPECT_FALSE(c.fix.empty());
    }
  }
  // The JSON form carries everything back.
  EXPECT_EQ(ChecksFromJson(ChecksJson(checks)), checks);
  const std::string text = ChecksText(checks);
  // Checks the column widths: the verdict takes 9 characters ("FAILING" and two blanks) and the
  // title 29 ("Container engine running" is 24, plus 5 blanks). The fix line is indented by 9 + 29
  // = 38, which puts it right under the finding.
  EXPECT_NE(text.find("FAILING  Container engine running     The container engine is not "
                      "running: there is no socket at " +
                      s_.engineSocket + "\n         " + std::string(29, ' ') +
                      "fix: Start the container engine: sudo systemctl start docker\n"),
            std::string::npos)
      << text;
}

}  // namespace
}  // namespace control::testing
