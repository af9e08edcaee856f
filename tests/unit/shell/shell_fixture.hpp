#pragma once
// A shell over the recording tray, scripted dialogs and the fake node, with helpers that read
// the menu as a user would see it.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "shell/testing/fake_tray_backend.hpp"
#include "shell/testing/scripted_dialogs.hpp"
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
  std::unique_ptr<Shell> shell;

  explicit ShellFixture(bool withKey = true) {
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
    o.enableStartup = [] { return core::Error(); };
    o.updater.env = platform::EnvironmentType::Unknown;
    shell = std::make_unique<Shell>(tray, dialogs, node, std::move(o));
  }
  ~ShellFixture() { shell->Shutdown(); }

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
