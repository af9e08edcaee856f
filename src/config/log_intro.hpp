#pragma once
// The first record of every log: who and what is running.
#include <string>
#include <vector>

#include "log/logger.hpp"
#include "platform/user_dirs.hpp"

namespace config {

// The container engine's version and platform name; empty when the engine does not answer.
struct DockerIntro {
  std::string Version;
  std::string Server;
};

// Writes the "log.intro" information record. args are the process arguments including the
// program path.
void WriteLogIntro(const logging::Logger& log, const std::vector<std::string>& args,
                   const DockerIntro& docker = {});
void WriteLogIntro(const logging::Logger& log, const platform::HostEnv& host,
                   const std::vector<std::string>& args, const DockerIntro& docker);

// Abbreviated name of the local time zone now ("CET", "UTC").
std::string LocalTimeZoneAbbrev();

}  // namespace config
