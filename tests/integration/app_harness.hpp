#pragma once
// The application as a separate process against the test world with every party: a private
// home, configuration and state folder, an account with a fresh key at the backend stand-in, and
// the calls a test needs to drive it (start, signal, read its log, ask for "RUN", look at the
// cluster's containers). Used by the end-to-end tests' neighbours that run whole scenarios.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "world/world_client.hpp"

namespace node {
class Settings;
}

namespace apptest {

using json = nlohmann::json;

// Polls pred every 100 ms until it holds or limit passes; the last answer is returned.
bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds limit);

class AppHarness {
 public:
  // Reads the world's env (worldDir/world.env unless VEXA_WORLD_ENV or VEXA_WORLD_DIR say
  // otherwise), makes the private folders and points this process's settings operations at them.
  static core::Result<std::unique_ptr<AppHarness>> Create(const std::string& worldDir,
                                                          const std::string& nodeBin,
                                                          const std::string& demoDir);
  ~AppHarness();
  AppHarness(const AppHarness&) = delete;
  AppHarness& operator=(const AppHarness&) = delete;

  // A new account and key at the backend, the demo catalogue, and a config.json holding a fresh
  // node id only (no key yet).
  core::Error NewNode();

  // Starts the application; extraEnv entries ("KEY=VALUE") are added to this process's env.
  // Without a DISPLAY in extraEnv the application runs without its desktop shell. Returns once
  // the new process has set the last log aside and begun its own (within 30 s), so offsets into
  // Log() taken after it, 0 included, belong to this process. The log set aside is kept in the
  // harness folder for KeepLogs.
  core::Error Start(const std::vector<std::string>& extraEnv = {});
  // How many times Start has started the application: offsets into Log() belong to one start.
  int Starts() const { return starts_; }
  // SIGTERM, then waits up to limit for the process to end (SIGKILL after that). Returns the time
  // it took to end, or nothing when it had to be killed.
  std::optional<std::chrono::milliseconds> Stop(
      std::chrono::milliseconds limit = std::chrono::seconds(30));
  void Kill();
  pid_t Pid() const { return pid_; }
  bool Running() const;
  // Resident memory of the application in KiB (VmRSS), 0 when unknown.
  long ResidentKiB() const;

  std::string Log() const;
  bool Logged(const std::string& text, std::size_t from = 0) const;
  // The program sets its log aside at 10 MiB (service-<time>.log beside it) and goes on in a new
  // file, so an offset into Log() means nothing after a rotation. A mark names the file and the
  // offset reached; what was logged after it is found in that file, wherever it now is, and in
  // every later one.
  struct LogMark {
    ino_t file = 0;
    std::size_t offset = 0;
  };
  LogMark Mark() const;
  std::string LogSince(const LogMark& mark) const;
  bool LoggedSince(const std::string& text, const LogMark& mark) const;
  // The file the running log was last set aside into; empty when it has not been.
  std::filesystem::path PreviousLogFile() const;
  // Whether the log reports actual state `state` at or after byte `from`.
  bool ReachedActual(const std::string& state, std::size_t from = 0) const;
  // The log's records (one JSON object a line) that begin at or after byte `from`.
  std::vector<json> Records(std::size_t from = 0) const;
  // Copies the logs of the starts since start number `sinceStart` (the current one included)
  // and the application's own output into `dest`.
  core::Error KeepLogs(const std::filesystem::path& dest, int sinceStart) const;

  // Sets the key through the settings operations, stores the start options (registry proxies
  // as asked), stores "RUN" and waits up to 60 s for the node to connect; then PULL_CONFIG.
  core::Error AskForRun(bool proxies = false);
  // Stores `key` as the node's API key through the settings operations (as the shell does).
  core::Error SetApiKey(const std::string& key);
  core::Error SetDesiredState(const std::string& state);
  core::Result<json> Request(const std::string& command, const json& args = json::object(),
                             std::chrono::milliseconds timeout = std::chrono::seconds(20));

  // A call to the backend stand-in's admin API (POST with a body, or DELETE).
  core::Error Admin(const std::string& path, const json& body, const std::string& method = "POST");
  // tests/world/world with the given arguments on this world.
  core::Error World(const std::vector<std::string>& args);

  // Names of the node cluster's containers (all, or running only; of a role when given).
  std::vector<std::string> ClusterContainers(bool runningOnly, const std::string& role = "") const;
  core::Error RemoveCluster();

  const world::Env& Env() const { return env_; }
  std::string EnvValue(const std::string& key) const;
  const std::filesystem::path& Dir() const { return dir_; }
  std::filesystem::path ConfigFile() const;
  const std::string& NodeId() const { return nodeId_; }
  const std::string& ApiKey() const { return apiKey_; }
  const std::string& AccountId() const { return accountId_; }
  // Later starts take the start files from the world's file host (the build's own address,
  // which must then be the world's backend) instead of the world's bootstrap folder.
  void TakeStartFilesFromHost(bool yes) { startFilesFromHost_ = yes; }

 private:
  AppHarness() = default;
  world::Commander& commander();

  world::Env env_;
  std::filesystem::path dir_;
  std::string nodeBin_, demoDir_;
  std::string apiKey_, nodeId_, accountId_;
  bool startFilesFromHost_ = false;
  std::unique_ptr<world::Commander> commander_;
  std::unique_ptr<node::Settings> settings_;
  std::filesystem::path logFile() const;
  // Reaped by Running() once it has ended, so a stale pid is never signalled.
  mutable pid_t pid_ = -1;
  int starts_ = 0;
};

// A log record's "ts" (local time with milliseconds) in seconds, for differences between records
// of one log; nothing when the record has no readable time.
std::optional<double> RecordSeconds(const json& record);

}  // namespace apptest
