/*
 * Runs the update path against small HTTP servers on the loopback interface, first through Updater
 * alone and then through a Shell with a fake tray, scripted dialogs and a fake node. FileHost
 * serves the release information and the image, and its request counts prove what was or was not
 * fetched. UpdateFlow builds the world for a whole update: checkUpdate() reads the release and
 * puts it on offer, then runUpdate() asks, downloads, compares the checksum, removes the cluster,
 * opens the image and quits. Tests that need other limits or hosts replace the fixture's shell and
 * must call InitializeMenu() and checkUpdate() again before runUpdate().
 */
#include "shell/updater.hpp"

#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/evp.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "core/strings.hpp"
#include "shell/testing/fake_tray_backend.hpp"
#include "shell/testing/scripted_dialogs.hpp"
#include "shell/tray_menu.hpp"
#include "shell_fakes.hpp"
#include "stalled_servers.hpp"

namespace shell {
namespace {

namespace fs = std::filesystem;
using testing::Eventually;
using testing::FakeNode;
using testing::RecordingSink;

// Computes the expected sum straight from OpenSSL, so the tests do not lean on the updater's own
// hashing. The digest is raw bytes that may contain zeros, which is why the view is built with the
// returned length: 32 bytes for SHA-256, so 64 hex digits.
std::string sha256Hex(const std::string& data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out, &len, EVP_sha256(), nullptr);
  return core::HexEncode(std::string_view(reinterpret_cast<const char*>(out), len));
}

// A file host on a loopback port serving fixed files and counting requests.
class FileHost {
 public:
  FileHost() {
    server_.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      // The handler runs on the server's threads while tests call Put() and the counters, so both
      // maps are touched only under mu_.
      std::lock_guard lk(mu_);
      // Counted before the lookup, so a request answered with 404 counts too. Tests that expect
      // zero requests therefore prove that nothing was asked for, not merely that nothing was
      // found.
      ++requests_[req.path];
      auto it = files_.find(req.path);
      if (it == files_.end()) {
        res.status = 404;
        return;
      }
      res.set_content(it->second, "application/octet-stream");
    });
    // One request per connection, so stopping never waits for an idle kept-alive one.
    server_.set_keep_alive_max_count(1);
    server_.set_tcp_nodelay(true);
    // Binding happens here rather than in the thread, so port_ is set before the constructor
    // returns and Url() can be used at once. The system picks a free port, which lets several
    // hosts live side by side.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // stop() before the loop runs would be lost.
    EXPECT_TRUE(Eventually([this] { return server_.is_running(); }));
  }
  ~FileHost() {
    // The loop has to end before the join, and the join has to come before the members go, because
    // the handler uses the maps and the mutex.
    server_.stop();
    thread_.join();
  }
  // Replaces what an earlier call stored for the path, so a test can publish a later release while
  // the host is running.
  void Put(const std::string& path, std::string body) {
    std::lock_guard lk(mu_);
    files_[path] = std::move(body);
  }
  int Requests(const std::string& path) {
    std::lock_guard lk(mu_);
    // A path that was never requested gets an entry with count 0, which leaves TotalRequests()
    // unchanged.
    return requests_[path];
  }
  int TotalRequests() {
    std::lock_guard lk(mu_);
    int n = 0;
    for (auto& [_, c] : requests_) n += c;
    return n;
  }
  // Ends in /updates and serves as both apiUrl and binUrl, so paths given to Put() and Requests()
  // must start with /updates as well.
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/updates"; }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::map<std::string, std::string> files_;
  std::map<std::string, int> requests_;
};

// The path the updater asks for with the values set in options(): darwin and production. Changing
// either there makes release checks end in 404 unless this constant follows.
const std::string kInfoPath = "/updates/vexa-node-desktop/darwin_production_release.json";

// The platform name is fixed to darwin so that the paths and the .dmg ending are the same whatever
// system runs the tests. The current version, v3.6.6, is the one that the releases in the tests
// are compared with.
Updater::Options options(const FileHost& host,
                         platform::EnvironmentType env = platform::EnvironmentType::Production) {
  Updater::Options o;
  o.currentVersion = "v3.6.6";
  o.apiUrl = host.Url();
  o.binUrl = host.Url();
  o.env = env;
  o.platformName = "darwin";
  return o;
}

// A space becomes "+" and a slash inside the version becomes "%2F". Without the latter, v1.0/x
// would add a directory level to the image's address.
TEST(Updater, AddressesEscapeTheirParts) {
  Updater::Options o;
  o.apiUrl = "http://h/u";
  o.binUrl = "http://h/b";
  o.appName = "my app";
  o.env = platform::EnvironmentType::Staging;
  o.platformName = "darwin";
  Updater u(o);
  EXPECT_EQ(u.ReleaseInfoUrl(), "http://h/u/my+app/darwin_staging_release.json");
  EXPECT_EQ(u.ImageUrl("v1.0/x"), "http://h/b/my+app/v1.0%2Fx/darwin_staging.dmg");
}

TEST(Updater, VersionDecisions) {
  struct Case {
    std::string released;
    bool hasUpdate;
  };
  // Compared with v3.6.6. The leading "v" may be missing, and "v4" works without minor and patch
  // numbers. A pre-release sorts below its own release: v3.6.7-rc.1 is still above v3.6.6, while
  // v3.6.6-rc.1 is below it. An empty version counts as an update at this level.
  const std::vector<Case> cases = {
      {"v3.6.7", true}, {"v3.6.6", false}, {"v3.6.5", false},     {"3.6.7", true},
      {"", true},       {"v4", true},      {"v3.6.7-rc.1", true}, {"v3.6.6-rc.1", false},
  };
  FileHost host;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.released);
    host.Put(kInfoPath, nlohmann::json{{"version", c.released}}.dump());
    Updater u(options(host));
    auto r = u.CheckRelease();
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->first, c.hasUpdate);
    EXPECT_EQ(r->second, c.released);
  }
}

// A build of unknown environment gets a successful answer of "no update" rather than an error. The
// host does offer a far newer version, so the zero requests show that the answer comes without
// looking.
TEST(Updater, UnknownBuildNeverAsks) {
  FileHost host;
  host.Put(kInfoPath, R"({"version":"v9.0.0"})");
  Updater u(options(host, platform::EnvironmentType::Unknown));
  auto r = u.CheckRelease();
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->first);
  EXPECT_EQ(host.TotalRequests(), 0);
}

TEST(Updater, MissingReleaseInformationIsLoggedWithTheUrlAndStatus) {
  FileHost host;
  FakeTrayBackend backend;
  Tray tray(backend);
  ScriptedDialogs dialogs;
  FakeNode node;
  auto sink = std::make_shared<RecordingSink>();
  Shell::Options o;
  o.log = logging::Logger(sink);
  o.enableStartup = [] { return core::Error(); };
  o.updater = options(host);
  Shell shell(tray, dialogs, node, o);
  shell.InitializeMenu();
  // Nothing has been Put() yet, so the check gets a 404. That must end in one log entry with the
  // full address and the status, and in a hidden menu item, not in a dialog or a crash.
  shell.checkUpdate();
  auto logged = sink->With("error checking update");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].error.message(),
            "error fetching from " + host.Url() +
                "/vexa-node-desktop/darwin_production_release.json: 404 Not Found");
  EXPECT_FALSE(backend.GetItem(shell.Item(menu::Update)->Id())->visible);

  // A newer release (with its checksum) shows the item with its version.
  host.Put(kInfoPath, R"({"version":"v3.6.7","checkSum":"aa"})");
  // The second shell shares the tray backend with the first, so its item is looked up by the id it
  // got itself. The sum "aa" matches no image, but offering a release needs only a sum that is not
  // blank; it is compared after a download.
  Shell::Options o2 = o;
  o2.version = "v3.6.6";
  Shell newer(tray, dialogs, node, o2);
  newer.InitializeMenu();
  newer.checkUpdate();
  auto item = backend.GetItem(newer.Item(menu::Update)->Id());
  EXPECT_TRUE(item->visible);
  EXPECT_EQ(item->title, "\u26a0 Update to v3.6.7");
  shell.Shutdown();
  newer.Shutdown();
}

// Each reading is laid over the previous one: the second file changes the version and leaves "aa"
// and "s" in place. Its key is spelled "Version", so key names match regardless of case. The
// merged result pairs v3.6.8 with the sum of v3.6.7, which is why CheckOffer() has to track which
// version a sum was read with.
TEST(Updater, ReleaseInformationKeepsKeysAbsentFromALaterReading) {
  FileHost host;
  host.Put(kInfoPath, R"({"version":"v3.6.7","checkSum":"aa","signature":"s"})");
  Updater u(options(host));
  ASSERT_FALSE(u.fetchReleaseInfo());
  host.Put(kInfoPath, R"({"Version":"v3.6.8"})");
  ASSERT_FALSE(u.fetchReleaseInfo());
  EXPECT_EQ(u.Info(), (ReleaseInfo{"v3.6.8", "aa", "s"}));
  host.Put(kInfoPath, "not json");
  // fetchReleaseInfo() returns an error object that is true on failure, so this expects the parse
  // error to be reported.
  EXPECT_TRUE(u.fetchReleaseInfo());
}

// Which readings can be installed: a "checkSum" counts only for the version it was read with.
TEST(Updater, OnlyAReleaseWithItsOwnChecksumIsCheckable) {
  struct Case {
    std::string name;
    std::vector<std::string> readings;  // release information files, read in turn
    bool newer, checkable;
    std::string version;
  };
  // Being newer and being checkable are separate answers. In "sum of an earlier version" the kept
  // "aa" belongs to v3.6.7, so v3.6.8 is newer but not checkable. In "same version read again" the
  // second file names no version, so v3.6.7 and its sum still belong together. A sum of one space
  // counts as none.
  const std::vector<Case> cases = {
      {"with checksum", {R"({"version":"v3.6.7","checkSum":"aa"})"}, true, true, "v3.6.7"},
      {"without checksum", {R"({"version":"v3.6.7"})"}, true, false, "v3.6.7"},
      {"empty checksum", {R"({"version":"v3.6.7","checkSum":" "})"}, true, false, "v3.6.7"},
      {"sum of an earlier version",
       {R"({"version":"v3.6.7","checkSum":"aa"})", R"({"version":"v3.6.8"})"},
       true,
       false,
       "v3.6.8"},
      {"same version read again",
       {R"({"version":"v3.6.7","checkSum":"aa"})", R"({"signature":"s"})"},
       true,
       true,
       "v3.6.7"},
      {"not newer", {R"({"version":"v3.6.6","checkSum":"aa"})"}, false, true, "v3.6.6"},
  };
  FileHost host;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new Updater for each case, because readings accumulate in it and a sum from one case would
    // leak into the next.
    Updater u(options(host));
    // Starts as a failure so that a case without readings could not pass by accident. Only the
    // offer after the last reading is judged.
    core::Result<ReleaseOffer> offer = core::Fail(core::Error::New("not read"));
    for (const auto& r : c.readings) {
      host.Put(kInfoPath, r);
      offer = u.CheckOffer();
      ASSERT_TRUE(offer) << offer.error().message();
    }
    EXPECT_EQ(offer->newer, c.newer);
    EXPECT_EQ(offer->checkable, c.checkable);
    EXPECT_EQ(offer->release.version, c.version);
  }
}

// The download itself still refuses a release without a checksum, before any request.
TEST(Updater, DownloadRefusesAReleaseWithoutChecksum) {
  FileHost host;
  // The image does exist on the host, so the refusal cannot be mistaken for a failed download.
  host.Put("/updates/vexa-node-desktop/v3.6.7/darwin_production.dmg", "image");
  Updater::Options o = options(host);
  const fs::path tmp = fs::temp_directory_path() / ("vexa-update-test-" + core::NewUuidHex());
  fs::create_directories(tmp);
  o.tempDir = tmp.string();
  int opened = 0;
  o.openImage = [&opened](const std::string&) {
    ++opened;
    return core::Error();
  };
  Updater u(o);
  auto sink = std::make_shared<RecordingSink>();
  const logging::Logger log(sink);
  bool ranPreRun = false;
  // The second argument is the step to run before the image is opened, which in the real flow
  // removes the cluster. It must not run when the release is refused, or the node would lose its
  // cluster for nothing.
  auto r = u.DownloadAndRun(
      ReleaseInfo{"v3.6.7", "", ""},
      [&] {
        ranPreRun = true;
        return core::Error();
      },
      &log);
  ASSERT_FALSE(r);
  EXPECT_TRUE(core::is(r.error(), ErrNoChecksum)) << r.error().message();
  EXPECT_EQ(host.TotalRequests(), 0);
  EXPECT_FALSE(ranPreRun);
  EXPECT_EQ(opened, 0);
  EXPECT_TRUE(fs::is_empty(tmp));
  fs::remove_all(tmp);
}

// The update flow end to end against the file host: question, progress, checksum, removal of
// the cluster, opening of the image.
struct UpdateFlow {
  FileHost host;
  FakeTrayBackend backend;
  Tray tray{backend};
  ScriptedDialogs dialogs;
  FakeNode node;
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  fs::path tmp = fs::temp_directory_path() / ("vexa-update-test-" + core::NewUuidHex());
  // Guards openedImages, since the flow may run on another thread than the test body. openError is
  // set by a test before the flow starts.
  std::mutex mu;
  std::vector<std::string> openedImages;
  std::atomic<int> stops{0};
  std::unique_ptr<Shell> shell;
  const std::string image = "image bytes of v3.6.7";
  core::Error openError{};  // what opening the image answers

  explicit UpdateFlow(std::string checkSum) {
    fs::create_directories(tmp);
    nlohmann::json info = {{"version", "v3.6.7"}};
    // An empty argument leaves the key out altogether, which gives a release that is newer but not
    // offered.
    if (!checkSum.empty()) info["checkSum"] = checkSum;
    host.Put(kInfoPath, info.dump());
    host.Put("/updates/vexa-node-desktop/v3.6.7/darwin_production.dmg", image);
    node.config.ApiKey = "key";
    // Answers to successive looks: the cluster is there at first and gone at the next one, so the
    // wait after the removal request ends without force.
    node.clusterExists = {true, false};
    Shell::Options o;
    o.log = logging::Logger(sink);
    o.enableStartup = [] { return core::Error(); };
    o.clusterRemovePoll = std::chrono::milliseconds(1);
    o.updater = options(host);
    o.updater.tempDir = tmp.string();
    o.updater.openImage = [this](const std::string& p) {
      std::lock_guard lk(mu);
      openedImages.push_back(p);
      return openError;
    };
    o.stopApplication = [this] { ++stops; };
    // Placed beside tmp, not in it, so that the fs::is_empty(tmp) checks see nothing but
    // downloads. The file does not exist, so the shell starts with default settings.
    o.settingsPath = (tmp.parent_path() / ("no-settings-" + tmp.filename().string())).string();
    shell = std::make_unique<Shell>(tray, dialogs, node, std::move(o));
    shell->InitializeMenu();
    // The release is read before the constructor returns, so a test can call runUpdate() or click
    // the item at once. Changes made to the host afterwards need another checkUpdate() to be
    // noticed.
    shell->checkUpdate();
  }
  ~UpdateFlow() {
    // Uses shell without a null check: a test that resets it has to put a new one in place.
    // Shutting down first ends work that could still use the temporary directory.
    shell->Shutdown();
    fs::remove_all(tmp);
  }
};

TEST(SelfUpdate, MatchingChecksumRemovesTheClusterOpensTheImageAndQuits) {
  UpdateFlow f(sha256Hex("image bytes of v3.6.7"));
  f.dialogs.Script({ScriptedDialogs::Ok()});
  f.shell->runUpdate();
  auto asked = f.dialogs.AskedSoFar();
  ASSERT_GE(asked.size(), 2u);
  EXPECT_EQ(asked[0].options.title, "Update Vexa Node Desktop");
  EXPECT_TRUE(asked[0].options.noIcon);
  // 58 is the length of the expected sentence up to and including the full stop after the version.
  // The text that follows depends on the platform.
  EXPECT_EQ(asked[0].text.substr(0, 58),
            "Click OK to download and install Vexa Node Desktop v3.6.7.");
  EXPECT_EQ(asked[1].kind, "progress");
  EXPECT_EQ(f.dialogs.ProgressEvents().back(), "close");
  {
    std::lock_guard lk(f.mu);
    ASSERT_EQ(f.openedImages.size(), 1u);
    const fs::path p = f.openedImages[0];
    EXPECT_EQ(p.parent_path(), f.tmp);
    EXPECT_TRUE(core::EndsWith(p.filename().string(), ".vexa-node.v3.6.7.dmg"));
    std::ifstream in(p);
    std::string content((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(content, f.image);
    // Exactly 0600: nobody but the owner can read or replace the image between the checksum
    // comparison and its opening.
    EXPECT_EQ(fs::status(p).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
  }
  {
    std::lock_guard lk(f.node.mu);
    EXPECT_EQ(f.node.runStates, std::vector<std::string>{"REMOVE"});
    EXPECT_EQ(f.node.removeNodes, 0);  // gone within the wait: no forced removal
  }
  EXPECT_EQ(f.sink->Count("cluster removed"), 1u);
  // Waited for rather than read at once, so the test does not depend on the quit request having
  // been handled when runUpdate() returns.
  ASSERT_TRUE(Eventually([&] { return f.stops.load() == 1; }));
}

// The sum is well formed but belongs to other bytes, so the whole image is downloaded before the
// flow fails. The order is what counts: the comparison comes before the cluster's removal, so a
// bad image costs the user nothing.
TEST(SelfUpdate, ChecksumMismatchStopsBeforeAnythingIsRemovedOrOpened) {
  UpdateFlow f(sha256Hex("some other image"));
  f.dialogs.Script({ScriptedDialogs::Ok()});
  f.shell->runUpdate();
  auto asked = f.dialogs.AskedSoFar();
  ASSERT_EQ(asked.back().kind, "error");
  EXPECT_NE(asked.back().text.find("does not match the release checksum"), std::string::npos);
  std::lock_guard lk(f.mu);
  EXPECT_TRUE(f.openedImages.empty());
  std::lock_guard nk(f.node.mu);
  EXPECT_TRUE(f.node.runStates.empty());  // the node keeps running
  EXPECT_EQ(f.node.removeNodes, 0);
  EXPECT_EQ(f.stops.load(), 0);
  EXPECT_TRUE(fs::is_empty(f.tmp));  // the rejected image is not left behind
}

TEST(SelfUpdate, DeclinedQuestionAndFailedDownloadLeaveTheNodeAlone) {
  {
    UpdateFlow f(sha256Hex("image bytes of v3.6.7"));
    f.dialogs.Script({ScriptedDialogs::Cancel()});
    f.shell->runUpdate();
    EXPECT_EQ(f.dialogs.AskedSoFar().size(), 1u);
    EXPECT_EQ(f.host.Requests("/updates/vexa-node-desktop/v3.6.7/darwin_production.dmg"), 0);
  }
  {
    // Starting without a checksum keeps v3.6.7 off the menu, so v3.6.8 becomes the first release
    // on offer. No image is stored under its path, hence the 404; the sum "aa" is never compared.
    UpdateFlow f("");
    f.host.Put("/updates/vexa-node-desktop/v3.6.7/darwin_production.dmg", "");
    // A release whose image is missing: 404.
    f.host.Put(kInfoPath, R"({"version":"v3.6.8","checkSum":"aa"})");
    f.shell->checkUpdate();
    f.dialogs.Script({ScriptedDialogs::Ok()});
    f.shell->runUpdate();
    auto asked = f.dialogs.AskedSoFar();
    EXPECT_EQ(asked.back().kind, "error");
    EXPECT_EQ(asked.back().text, "download and run, bad status: 404 Not Found");
    std::lock_guard nk(f.node.mu);
    EXPECT_TRUE(f.node.runStates.empty());
  }
}

TEST(SelfUpdate, ClusterStillThereAfterTheWaitIsRemovedOnce) {
  UpdateFlow f(sha256Hex("image bytes of v3.6.7"));
  // The cluster is never reported gone, so the polling runs into the 20 ms limit and the flow has
  // to remove it by force, exactly once.
  f.node.clusterExists = {true};
  // The old shell is destroyed before the new one is built. Assigning the new one directly would
  // construct it first, and for a moment two shells would share the tray, dialogs and node.
  f.shell = nullptr;
  Shell::Options o;
  o.log = logging::Logger(f.sink);
  o.enableStartup = [] { return core::Error(); };
  o.clusterRemoveWait = std::chrono::milliseconds(20);
  o.clusterRemovePoll = std::chrono::milliseconds(1);
  o.updater = options(f.host);
  o.updater.tempDir = f.tmp.string();
  o.updater.openImage = [](const std::string&) { return core::Error(); };
  f.shell = std::make_unique<Shell>(f.tray, f.dialogs, f.node, std::move(o));
  f.shell->InitializeMenu();
  f.shell->checkUpdate();
  f.dialogs.Script({ScriptedDialogs::Ok()});
  f.shell->runUpdate();
  std::lock_guard nk(f.node.mu);
  EXPECT_EQ(f.node.removeNodes, 1);
  EXPECT_EQ(f.sink->Count("cluster forcefully removed"), 1u);
}

TEST(Updater, ReleaseCheckHasADeadline) {
  testing::SilentListener host;
  Updater::Options o;
  o.currentVersion = "v3.6.6";
  o.apiUrl = host.Url();
  o.env = platform::EnvironmentType::Production;
  o.checkTimeout = std::chrono::milliseconds(300);
  Updater u(o);
  // Run on another thread so that a missing deadline shows as a failed wait. The limit is 300 ms
  // and the test allows 10 s, which leaves room for a slow machine.
  auto r = std::async(std::launch::async, [&] { return u.CheckRelease(); });
  ASSERT_EQ(r.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto got = r.get();
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(core::is(got.error(), core::ErrDeadlineExceeded)) << got.error().message();
}

TEST(SelfUpdate, OneFlowAtATime) {
  UpdateFlow f(sha256Hex("image bytes of v3.6.7"));
  f.dialogs.Script({ScriptedDialogs::Held(ScriptedDialogs::Ok())});
  const ItemId update = f.shell->Item(menu::Update)->Id();
  f.shell->HandleClick(update);
  // The first flow is now known to be waiting in its question. Clicking earlier could let the
  // later clicks arrive before it had started.
  ASSERT_TRUE(Eventually([&] { return f.dialogs.HeldNow() == 1; }));
  f.shell->HandleClick(update);
  f.shell->HandleClick(update);
  // Each extra click is turned away with its own log entry; waiting for both before the release
  // makes sure they met a flow still in progress.
  ASSERT_TRUE(Eventually([&] { return f.sink->Count("update already in progress") == 2; }));
  f.dialogs.ReleaseHeld();
  ASSERT_TRUE(Eventually([&] { return f.stops.load() == 1; }));
  const auto asked = f.dialogs.AskedSoFar();
  EXPECT_EQ(
      std::count_if(asked.begin(), asked.end(), [](const auto& a) { return a.kind == "question"; }),
      1);
  EXPECT_EQ(f.host.Requests("/updates/vexa-node-desktop/v3.6.7/darwin_production.dmg"), 1);
}

TEST(SelfUpdate, CancelOrAStallEndsTheDownloadAndRemovesThePartialFile) {
  struct Case {
    std::string name;
    bool cancel;  // the user presses Cancel; otherwise the stall bound ends it
  };
  for (const Case& c : {Case{"cancel pressed", true}, Case{"no data for the stall bound", false}}) {
    SCOPED_TRACE(c.name);
    testing::StallingFileHost images;
    // Declared before f so that it outlives the shell that downloads from it. The release still
    // needs a checksum to be offered, though no image is ever complete enough to compare.
    UpdateFlow f(sha256Hex("never served"));
    f.shell = nullptr;
    Shell::Options o;
    o.log = logging::Logger(f.sink);
    o.enableStartup = [] { return core::Error(); };
    o.updater = options(f.host);
    // Only the image comes from the stalling host. The release information is still read from
    // f.host, so the flow gets as far as the download.
    o.updater.binUrl = images.Url() + "/updates";
    o.updater.tempDir = f.tmp.string();
    // Cancel must work long before the stall bound would end the download.
    o.updater.stallTimeout = c.cancel ? std::chrono::milliseconds(std::chrono::hours(1))
                                      : std::chrono::milliseconds(300);
    o.updater.openImage = [](const std::string&) { return core::Error(); };
    o.stopApplication = [&f] { ++f.stops; };
    f.shell = std::make_unique<Shell>(f.tray, f.dialogs, f.node, std::move(o));
    f.shell->InitializeMenu();
    f.shell->checkUpdate();
    f.dialogs.Script({ScriptedDialogs::Ok()});
    auto flow = std::async(std::launch::async, [&] { f.shell->runUpdate(); });
    // On a failed assertion the shell's end still releases the download before flow is joined.
    struct EndShell {
      Shell& s;
      // Locals are destroyed in reverse order, so this runs before the destructor of flow, which
      // blocks until runUpdate() returns. The fixture's destructor calls Shutdown() on the same
      // shell again, so a second call has to be harmless.
      ~EndShell() { s.Shutdown(); }
    } endShell{*f.shell};
    if (c.cancel) {
      // Cancel is pressed only once the image request has reached the host, so it interrupts a
      // running download and not the step before it.
      ASSERT_TRUE(Eventually([&] { return images.Started() == 1; }));
      // A second click shows the running flow's box.
      f.shell->HandleClick(f.shell->Item(menu::Update)->Id());
      ASSERT_TRUE(Eventually([&] {
        auto ev = f.dialogs.ProgressEvents();
        return std::find(ev.begin(), ev.end(), "raise") != ev.end();
      }));
      EXPECT_TRUE(f.dialogs.PressProgressExtra());
    }
    // With a stall bound of one hour in the cancel case, finishing within 10 s can only be due to
    // the button.
    ASSERT_EQ(flow.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    const auto asked = f.dialogs.AskedSoFar();
    ASSERT_GE(asked.size(), 2u);
    EXPECT_EQ(asked[1].options.extraButton, std::optional<std::string>("Cancel"));
    if (c.cancel) {
      EXPECT_EQ(asked.back().kind, "progress");  // no error box for the user's own choice
      EXPECT_EQ(f.sink->Count("update download cancelled"), 1u);
    } else {
      EXPECT_EQ(asked.back().kind, "error");
      EXPECT_NE(asked.back().text.find("download stalled"), std::string::npos) << asked.back().text;
    }
    EXPECT_EQ(f.dialogs.ProgressEvents().back(), "close");
    EXPECT_TRUE(fs::is_empty(f.tmp));
    std::lock_guard nk(f.node.mu);
    // A download that ends early must leave the node as it was: no removal requested, and the
    // application keeps running.
    EXPECT_TRUE(f.node.runStates.empty());
    EXPECT_EQ(f.stops.load(), 0);
  }
}

// Downloaded code is never run unchecked, so a release that publishes no checksum for its
// version is not offered at all: the user is never asked to accept an update only to see it
// refused. A sum kept from a reading of another version does not count; the item goes on
// offering what it offered before.
TEST(SelfUpdate, ReleaseWithoutChecksumIsNotOffered) {
  {
    SCOPED_TRACE("first release read has no checksum");
    UpdateFlow f("");
    EXPECT_FALSE(f.backend.GetItem(f.shell->Item(menu::Update)->Id())->visible);
    EXPECT_EQ(f.sink->Count("newer release not offered"), 1u);
    // An answer is ready although no question is expected. If one were asked after all, it would
    // be accepted and show up in the dialogs and in the request count.
    f.dialogs.Script({ScriptedDialogs::Ok()});
    f.shell->runUpdate();
    EXPECT_TRUE(f.dialogs.AskedSoFar().empty());
    EXPECT_EQ(f.host.Requests("/updates/vexa-node-desktop/v3.6.7/darwin_production.dmg"), 0);
    std::lock_guard nk(f.node.mu);
    EXPECT_TRUE(f.node.runStates.empty());
    EXPECT_EQ(f.stops.load(), 0);
    EXPECT_TRUE(fs::is_empty(f.tmp));
  }
  {
    SCOPED_TRACE("a newer release without checksum after one with");
    UpdateFlow f(sha256Hex("image bytes of v3.6.7"));
    // Read over the first release, this leaves the sum of v3.6.7 beside version v3.6.8. The flow
    // must neither offer v3.6.8 with that sum nor drop v3.6.7, which is still installable.
    f.host.Put(kInfoPath, R"({"version":"v3.6.8"})");
    f.host.Put("/updates/vexa-node-desktop/v3.6.8/darwin_production.dmg", "image bytes of v3.6.8");
    f.shell->checkUpdate();
    EXPECT_EQ(f.sink->Count("newer release not offered"), 1u);
    EXPECT_EQ(f.backend.GetItem(f.shell->Item(menu::Update)->Id())->title,
              "\u26a0 Update to v3.6.7");
    f.dialogs.Script({ScriptedDialogs::Ok()});
    f.shell->runUpdate();
    const auto asked = f.dialogs.AskedSoFar();
    ASSERT_FALSE(asked.empty());
    EXPECT_EQ(asked[0].text.substr(0, 58),
              "Click OK to download and install Vexa Node Desktop v3.6.7.");
    EXPECT_EQ(f.host.Requests("/updates/vexa-node-desktop/v3.6.8/darwin_production.dmg"), 0);
    ASSERT_TRUE(Eventually([&] { return f.stops.load() == 1; }));
  }
}

// The release information is read once per flow: a check that reads a newer release while the
// question is open changes the menu, not what the user accepted.
TEST(SelfUpdate, TheAcceptedVersionIsTheOneDownloaded) {
  UpdateFlow f(sha256Hex("image bytes of v3.6.7"));
  const std::string newer = "image bytes of v3.6.8";
  f.host.Put("/updates/vexa-node-desktop/v3.6.8/darwin_production.dmg", newer);
  f.dialogs.Script({ScriptedDialogs::Held(ScriptedDialogs::Ok())});
  auto flow = std::async(std::launch::async, [&] { f.shell->runUpdate(); });
  ASSERT_TRUE(Eventually([&] { return f.dialogs.HeldNow() == 1; }));
  // Published with its own valid sum, so v3.6.8 could be installed. If the flow looked at the
  // latest reading after the question, it would fetch this image without any error, and only the
  // request counts and the file would tell.
  f.host.Put(kInfoPath,
             nlohmann::json{{"version", "v3.6.8"}, {"checkSum", sha256Hex(newer)}}.dump());
  f.shell->checkUpdate();
  EXPECT_EQ(f.backend.GetItem(f.shell->Item(menu::Update)->Id())->title, "\u26a0 Update to v3.6.8");
  f.dialogs.ReleaseHeld();
  ASSERT_EQ(flow.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_NE(f.dialogs.AskedSoFar()[0].text.find("v3.6.7."), std::string::npos);
  EXPECT_EQ(f.host.Requests("/updates/vexa-node-desktop/v3.6.7/darwin_production.dmg"), 1);
  EXPECT_EQ(f.host.Requests("/updates/vexa-node-desktop/v3.6.8/darwin_production.dmg"), 0);
  std::lock_guard lk(f.mu);
  ASSERT_EQ(f.openedImages.size(), 1u);
  EXPECT_TRUE(
      core::EndsWith(fs::path(f.openedImages[0]).filename().string(), ".vexa-node.v3.6.7.dmg"));
  std::ifstream in(f.openedImages[0]);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), f.image);
}

// The cluster was removed for the new version, which then cannot be opened: the node is asked
// back into the state it had, and the error says so.
TEST(SelfUpdate, ImageThatCannotBeOpenedSetsTheNodeBack) {
  struct Case {
    std::string before, back, says;
  };
  for (const Case& c :
       {Case{"RUN", "RUN", "set back to run"}, Case{"STOP", "STOP", "set back to stay stopped"}}) {
    SCOPED_TRACE(c.before);
    UpdateFlow f(sha256Hex("image bytes of v3.6.7"));
    f.openError = core::Error::New("no installer for this file type");
    // Tells the shell which state the node was meant to have before the update. The flow has to
    // remember it, since its own REMOVE request replaces it.
    f.shell->Listener().DesiredStateChanged(c.before);
    f.dialogs.Script({ScriptedDialogs::Ok()});
    f.shell->runUpdate();
    const auto asked = f.dialogs.AskedSoFar();
    ASSERT_EQ(asked.back().kind, "error");
    EXPECT_NE(asked.back().text.find("no installer for this file type"), std::string::npos);
    EXPECT_NE(asked.back().text.find(c.says), std::string::npos) << asked.back().text;
    std::lock_guard nk(f.node.mu);
    // The order matters: the removal first, then the former state. A node that was stopped on
    // purpose must not be started by a failed update.
    EXPECT_EQ(f.node.runStates, (std::vector<std::string>{"REMOVE", c.back}));
    EXPECT_EQ(f.stops.load(), 0);
  }
}

TEST(SelfUpdate, ProgressInPercentOnceTheSizeIsKnown) {
  UpdateFlow f(sha256Hex("image bytes of v3.6.7"));
  f.dialogs.Script({ScriptedDialogs::Ok()});
  f.shell->runUpdate();
  const auto ev = f.dialogs.ProgressEvents();
  std::vector<std::string> values;
  // rfind with position 0 tests for a prefix without searching the rest of the string.
  for (const auto& e : ev)
    if (e.rfind("value ", 0) == 0) values.push_back(e);
  // The whole list is compared, so a repeated or out-of-order value fails. The image is 21 bytes
  // long, which also gives the "21 B" in the text below.
  EXPECT_EQ(values, (std::vector<std::string>{"value 0", "value 100"}));
  EXPECT_NE(std::find(ev.begin(), ev.end(), "text Downloading file... 100% of 21 B"), ev.end());
}

// The text is built from the platform name passed in, so both variants can be tested on one
// system. The first 58 characters are the same sentence on either platform.
TEST(SelfUpdate, TheQuestionFitsThePlatform) {
  const std::string mac = UpdateQuestionText("darwin", "v3.6.7");
  const std::string onLinux = UpdateQuestionText("linux", "v3.6.7");
  EXPECT_NE(mac.find("Drag the application to your Applications folder"), std::string::npos);
  EXPECT_EQ(onLinux.find("Applications folder"), std::string::npos);
  EXPECT_NE(onLinux.find("software installer"), std::string::npos);
  EXPECT_EQ(onLinux.substr(0, 58), "Click OK to download and install Vexa Node Desktop v3.6.7.");
}

}  // namespace
}  // namespace shell
