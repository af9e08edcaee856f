#pragma once
// Helpers for tests that use the local test world started by tests/world/world: the world's
// env file and a NATS requester that sends command envelopes to a node the way the backend does.
#include <chrono>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "core/error.hpp"

namespace world {

// KEY=VALUE lines of the world's env file.
using Env = std::map<std::string, std::string>;

// Reads an env file: blank lines and lines starting with '#' are skipped; values are taken as
// they stand (no quoting, no expansion).
core::Result<Env> ReadEnvFile(const std::string& path);

// The env file of the running world: $VEXA_WORLD_ENV when set, else
// $VEXA_WORLD_DIR/world.env, else fallbackDir/world.env. Fails when the file is missing.
core::Result<Env> LoadWorldEnv(const std::string& fallbackDir = {});

// Removes the node's cluster "vexa-node" made against a world (its containers, registry
// proxies included, its network when nothing else uses it, and its image volume). Tests and
// benchmarks that build it call this when they are done.
core::Error RemoveNodeCluster();

// A value of the env, or a failure naming the missing key.
core::Result<std::string> EnvValue(const Env& env, const std::string& key);

// Reads a whole file (for key and JWT files named by the env).
core::Result<std::string> ReadTextFile(const std::string& path);

// A NATS connection authenticated as the world's commander user, able to publish to
// "node.<id>.command" and to read replies from its inbox.
class Commander {
 public:
  static core::Result<std::unique_ptr<Commander>> Connect(const Env& env);
  ~Commander();
  Commander(const Commander&) = delete;
  Commander& operator=(const Commander&) = delete;

  // Sends {"pattern": ..., "data": {"command": command, "args": args}} to the node's command
  // subject as a request and returns the raw reply data.
  core::Result<std::string> RequestRaw(const std::string& nodeId, const std::string& data,
                                       std::chrono::milliseconds timeout);
  core::Result<nlohmann::json> Request(const std::string& nodeId, const std::string& command,
                                       const nlohmann::json& args,
                                       std::chrono::milliseconds timeout);

  // The command envelope as the backend sends it.
  static nlohmann::json Envelope(const std::string& nodeId, const std::string& command,
                                 const nlohmann::json& args);

 private:
  struct Impl;
  explicit Commander(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace world
