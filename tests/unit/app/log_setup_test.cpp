// The application's file log, as main sets it up.
#include "app/log_setup.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "k3d/k3d.hpp"

namespace fs = std::filesystem;

TEST(AppLogSetup, ClusterLibraryLinesReachTheServiceLog) {
  // The process id in the name keeps parallel runs apart, and the removal clears leftovers of a
  // run that had the same id.
  fs::path home = fs::temp_directory_path() / ("vexa-log-setup-" + std::to_string(::getpid()));
  fs::remove_all(home);
  fs::create_directories(home);
  ::setenv("HOME", home.c_str(), 1);
  ::unsetenv("XDG_STATE_HOME");

  auto log = app::setupLogger(false);
  ASSERT_TRUE(log) << log.error().message();
  EXPECT_EQ(fs::path(log->second).filename(), "service.log");
  // A search limited to position 0 can only match at the start, so this checks that the log path
  // lies under the temporary home.
  EXPECT_EQ(log->second.rfind(home.string(), 0), 0u) << log->second;

  k3d::Log()->Log(k3d::Level::Info, "creating node", {{"node", "k3d-vexa-node-server-0"}});
  k3d::Log()->Log(k3d::Level::Error, "failed to start node", {{"node", "k3d-vexa-node-server-0"}});
  // With false passed to the setup, this line must stay out of the file: a third k3d record would
  // break the size check below.
  k3d::Log()->Log(k3d::Level::Debug, "debug detail");
  log->first.Close();

  struct Want {
    std::string msg;
    std::string level;
  };
  const Want wants[] = {{"creating node", "info"}, {"failed to start node", "error"}};
  std::vector<nlohmann::json> k3dRecords;
  std::ifstream in(log->second);
  for (std::string line; std::getline(in, line);) {
    auto r = nlohmann::json::parse(line, nullptr, false);
    // Parsing without exceptions turns a bad line into a discarded value, which is not an object.
    // That test comes first because value() throws on anything else.
    if (r.is_object() && r.value("logger", "") == "k3d") k3dRecords.push_back(r);
  }
  ASSERT_EQ(k3dRecords.size(), std::size(wants));
  for (std::size_t i = 0; i < std::size(wants); ++i) {
    EXPECT_EQ(k3dRecords[i]["msg"], wants[i].msg);
    EXPECT_EQ(k3dRecords[i]["level"], wants[i].level);
    EXPECT_EQ(k3dRecords[i]["node"], "k3d-vexa-node-server-0");
  }
  fs::remove_all(home);
}
