#pragma once
// A shell over the recording tray, scripted dialogs and the fake node, with helpers that read
// the menu as a user would see it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "shell/testing/fake_tray_backend.hpp"
#include "shell/testing/scripted_dialogs.hpp"
#include "core/strings.hpp"
#include "shell/tray_menu.hpp"
#include "shell_fakes.hpp"

namespace shell::testing {

struct ShellFixture {
  FakeTrayBackend backend;
  Tray tray{backend};
  ScriptedDialogs dialogs;
  FakeNode node;
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  std::mutex openedMu;
  std::vector<std::string> opened;
  // The shell's preferences live here, never in the user's real configuration folder.
  std::filesystem::path settingsDir =
      std::filesystem::temp_directory_path() / ("vexa-shell-test-" + core::NewUuidHex());
  std::string settingsPath = (settingsDir / "shell.json").string();
  // The notifications' clock: moved by the test, never by time passing.
  std::atomic<std::int64_t> clockMs{0};
  void advance(std::chrono::milliseconds d) { clockMs += d.count(); }
  std::atomic<int> startupWrites{0};
  std::atomic<int> startupRemovals{0};
  std::unique_ptr<Shell> shell;

  // settingsFile: the preferences file of an earlier run to start from (empty: a fresh one).
  explicit ShellFixture(bool withKey = true, const std::string& settingsFile = {}) {
    std::filesystem::create_directories(settingsDir);
    if (!settingsFile.empty()) settingsPath = settingsFile;
    node.config.NodeId = "node-1";
    if (withKey) node.config.ApiKey = "key";
    Shell::Options o;
    o.log = logging::Logger(sink);
    o.version = "v3.6.6";
    o.logFilePath = "/tmp/service.log";
    o.dashboardUrl = "http://127.0.0.1:9/dashboard";
    o.supportUrl = "http://127.0.0.1:9/support";
    o.open = [this](const std::string& t) {
      std::lock_guard lk(openedMu);
      opened.push_back(t);
      return core::Error();
    };
    o.enableStartup = [this] {
      ++startupWrites;
      return core::Error();
    };
    o.disableStartup = [this] {
      ++startupRemovals;
      return core::Error();
    };
    o.settingsPath = settingsPath;
    o.now = [this] {
      return std::chrono::steady_clock::time_point(std::chrono::milliseconds(clockMs.load()));
    };
    o.updater.env = platform::EnvironmentType::Unknown;
    shell = std::make_unique<Shell>(tray, dialogs, node, std::move(o));
  }
  ~ShellFixture() {
    shell->Shutdown();
    std::error_code ec;
    std::filesystem::remove_all(settingsDir, ec);
  }

  void settle() { ASSERT_TRUE(shell->Processor().WaitIdle(std::chrono::seconds(10))); }
  FakeTrayBackend::Item item(std::string_view key) {
    return *backend.GetItem(shell->Item(key)->Id());
  }
  // The visible status line as colour and title, or empty.
  std::pair<std::string, std::string> status() {
    std::pair<std::string, std::string> out;
    int visible = 0;
    for (auto [key, color] :
         {std::pair{menu::StatusRed, "RED"}, std::pair{menu::StatusOrange, "ORANGE"},
          std::pair{menu::StatusGreen, "GREEN"}}) {
      auto it = item(key);
      if (!it.visible) continue;
      ++visible;
      out = {color, it.title};
    }
    EXPECT_LE(visible, 1);
    return out;
  }
  std::vector<std::string> childTitles(ItemId parent, bool visibleOnly = true) {
    std::vector<std::string> out;
    for (ItemId id : backend.Children(parent)) {
      auto it = backend.GetItem(id);
      if (!visibleOnly || it->visible) out.push_back(it->title);
    }
    return out;
  }
};

}  // namespace shell::testing
