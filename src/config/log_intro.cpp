/*
 * Collects the node id, platform, version, arguments and time zone into one "log.intro" record;
 * the shorter WriteLogIntro passes the running process as the host.
 */
#include "config/log_intro.hpp"

#include <ctime>

#include "config/node_config.hpp"
#include "platform/build_values.hpp"

namespace config {

std::string LocalTimeZoneAbbrev() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  // localtime_r need not load the zone rules itself, as localtime does, so they are loaded first.
  tzset();
  if (localtime_r(&now, &tm) == nullptr || tm.tm_zone == nullptr) return "";
  return tm.tm_zone;
}

void WriteLogIntro(const logging::Logger& log, const platform::HostEnv& host,
                   const std::vector<std::string>& args, const DockerIntro& docker) {
  std::string nodeId;
  // A configuration that cannot be read leaves the id empty; the record is written all the same.
  if (auto cfg = GetConfig(host)) nodeId = cfg->NodeId;
  log.Info("log.intro", "nodeId", nodeId, "platform", platform::OsName(host.os), "nodeVersion",
           platform::Version(), "nodeEnvironment",
           platform::EnvironmentString(platform::Environment()), "commandLineArgs", args,
           "timezone", LocalTimeZoneAbbrev(), "dockerVersion", docker.Version, "dockerServer",
           docker.Server);
}

void WriteLogIntro(const logging::Logger& log, const std::vector<std::string>& args,
                   const DockerIntro& docker) {
  WriteLogIntro(log, platform::ProcessHost(), args, docker);
}

}  // namespace config
