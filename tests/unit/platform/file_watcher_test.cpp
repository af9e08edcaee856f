/*
 * Makes real changes to files in a temporary folder and checks which operations the watcher
 * reports, and for which path. The watcher's callbacks store events in a recorder under a mutex,
 * and the test thread takes them out in order, waiting when there are none. The file is added once
 * while missing and again once it exists, and each later change starts from the state the one
 * before it left.
 */
#include "platform/file_watcher.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The handlers capture this, so a recorder must outlive its watcher; the test declares it first
// for that reason.
struct Recorder {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<platform::WatchEvent> events;
  std::vector<std::string> paths;  // of every event ever reported
  int closed = 0;

  platform::FileWatcher::Handlers Handlers() {
    platform::FileWatcher::Handlers h;
    h.onEvent = [this](const platform::WatchEvent& e) {
      std::lock_guard lk(mu);
      events.push_back(e);
      paths.push_back(e.path);
      cv.notify_all();
    };
    // Needs no notify, as nobody waits on closed; it is read after Close.
    h.onClosed = [this] {
      std::lock_guard lk(mu);
      ++closed;
    };
    return h;
  }
  // The next event whose ops include want; events without it are skipped.
  std::optional<platform::WatchEvent> Next(platform::WatchOp want) {
    std::unique_lock lk(mu);
    // One deadline covers the whole call, so skipped events do not extend the 10 s.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    for (;;) {
      while (!events.empty()) {
        auto e = events.front();
        events.pop_front();
        if (e.Has(want)) return e;
      }
      if (!cv.wait_until(lk, deadline, [&] { return !events.empty(); })) return std::nullopt;
    }
  }
};

}  // namespace

TEST(FileWatcher, ReportsChangesOfTheWatchedFileOnly) {
  char tmpl[] = "/tmp/vexa-watch-XXXXXX";
  const fs::path dir = ::mkdtemp(tmpl);
  const fs::path file = dir / "config.json";
  Recorder rec;
  auto w = platform::FileWatcher::New(rec.Handlers());
  ASSERT_TRUE(w.has_value());

  // Missing file: Add fails, saying so, but its creation is still reported.
  const core::Error absent = (*w)->Add(file.string());
  EXPECT_TRUE(absent);
  EXPECT_TRUE(core::is(absent, platform::ErrWatchedFileAbsent)) << absent.message();
  std::ofstream(file) << "{}";
  auto e = rec.Next(platform::WatchCreate);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->path, file.string());
  ASSERT_FALSE((*w)->Add(file.string()));

  // The order matters: "rename away" leaves no file, which "create again" needs, and "remove"
  // needs the file that one makes.
  struct Case {
    const char* name;
    std::function<void()> change;
    platform::WatchOp want;
  } cases[] = {
      {"write", [&] { std::ofstream(file, std::ios::trunc) << "{\"a\":1}"; }, platform::WatchWrite},
      {"chmod", [&] { ::chmod(file.c_str(), 0600); }, platform::WatchChmod},
      {"rename over",
       [&] {
         // Replacing the file gives its name to a new file, so this is expected as a create and
         // not a write.
         std::ofstream(dir / "config.json.tmp") << "{\"b\":2}";
         fs::rename(dir / "config.json.tmp", file);
       },
       platform::WatchCreate},
      {"rename away", [&] { fs::rename(file, dir / "old.json"); }, platform::WatchRename},
      {"create again", [&] { std::ofstream(file) << "{}"; }, platform::WatchCreate},
      {"remove", [&] { fs::remove(file); }, platform::WatchRemove},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Changes of other files in the folder are not reported.
    std::ofstream(dir / "other.txt") << tc.name;
    tc.change();
    auto ev = rec.Next(tc.want);
    ASSERT_TRUE(ev);
    EXPECT_EQ(ev->path, file.string());
  }
  {
    std::lock_guard lk(rec.mu);
    // Covers the events Next skipped too, so a report about other.txt or the .tmp file would fail
    // here.
    for (const auto& p : rec.paths) EXPECT_EQ(p, file.string());
  }
  (*w)->Close();
  (*w)->Close();
  // The second Close does not run onClosed again.
  EXPECT_EQ(rec.closed, 1);
  EXPECT_EQ((*w)->Add(file.string()).message(), "closed");
  fs::remove_all(dir);
}
