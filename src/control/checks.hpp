#pragma once
// What the node needs from this machine and its outside parties, checked one by one so that a
// node that cannot run says why and what to do: the container engine, the host ports, the
// backend and NATS, the API key, the configuration, the cluster, the desktop and the registry
// caches. Each check gives a verdict, one line on what it found and, when something is wrong,
// one line on how to fix it. The menu's troubleshooting, "ctl doctor" and the diagnostics
// bundle all use RunChecks; every place it looks is injectable so the checks can be tested
// against faults made on purpose.
#include <chrono>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/port.hpp"
#include "core/context.hpp"
#include "core/error.hpp"
#include "platform/user_dirs.hpp"

namespace control {

enum class Verdict { Ok, Warning, Failing };
// "ok", "warning", "failing".
std::string_view ToString(Verdict v);
std::optional<Verdict> VerdictFromString(std::string_view text);

struct Check {
  std::string id;     // stable name, e.g. "engine-running"
  std::string title;  // what was checked, e.g. "Container engine running"
  Verdict verdict = Verdict::Ok;
  std::string finding;  // one line: what was found
  std::string fix;      // one line: what to do; empty when nothing needs doing
  bool operator==(const Check&) const = default;
};

// Where the checks look. Empty values mean this user's and this machine's usual places.
struct CheckSettings {
  platform::HostEnv host = platform::ProcessHost();
  // Container engine: its socket (empty: DOCKER_HOST, else the standard one), the commands
  // that count as an installed engine, looked up on the search path (empty: PATH), and the
  // folder where it keeps images (empty: the one the engine reports).
  std::string engineSocket;
  std::vector<std::string> engineCommands{"docker", "dockerd"};
  std::optional<std::string> searchPath;
  std::string engineDataDir;
  // "config.json" and its folder.
  std::string configFile;
  // Backend and NATS (empty: this build's, with the usual overrides).
  std::string backendUrl;
  std::string natsUrl;
  // The host ports to look at; nothing: those of the workloads in "config.json".
  std::optional<std::vector<config::Port>> ports;
  // The cluster's access configuration (empty: the default kubeconfig).
  std::string kubeconfigPath;
  // Registry caches' folder (empty: the node's).
  std::string registryDir;
  // Desktop: whether this is a graphical session (nothing: from the environment), whether a
  // tray host is there (unset: as the shell reported it, else asked on the session bus), the
  // login start entry and the shell's settings file (empty: the usual paths).
  std::optional<bool> desktop;
  std::function<std::optional<bool>()> trayHost;
  std::string loginEntryPath;
  std::string shellSettingsPath;
  // The bound of each check.
  std::chrono::milliseconds bound{std::chrono::seconds(4)};
  // How far the server's clock may be from ours.
  std::chrono::seconds clockTolerance{60};
  // Free space: below failBytes a disk fails, below warnBytes or above warnUsed (a fraction of
  // the whole) it warns.
  std::uint64_t failBytes = 1ull << 30;
  std::uint64_t warnBytes = 5ull << 30;
  double warnUsed = 0.95;
};

// Runs every check at once, each on a thread of its own and within settings.bound, and returns
// them in a fixed order. The desktop checks are left out outside a desktop session.
std::vector<Check> RunChecks(const CheckSettings& settings,
                             const core::Context& ctx = core::Context::Background());

// The checks one by one (RunChecks runs these); ctx carries the bound.
std::vector<Check> CheckEngine(const CheckSettings& s, const core::Context& ctx);
Check CheckPorts(const CheckSettings& s, const core::Context& ctx);
std::vector<Check> CheckBackend(const CheckSettings& s, const core::Context& ctx);
Check CheckNats(const CheckSettings& s, const core::Context& ctx);
Check CheckApiKey(const CheckSettings& s, const core::Context& ctx);
std::vector<Check> CheckConfig(const CheckSettings& s);
std::vector<Check> CheckCluster(const CheckSettings& s, const core::Context& ctx);
std::vector<Check> CheckDesktop(const CheckSettings& s, const core::Context& ctx);
Check CheckRegistryCaches(const CheckSettings& s, const core::Context& ctx);

// Whether the user may use the engine's socket, from its owner, group and mode and the user's
// ids. The fix of a missing group membership names the group and that a new login is needed.
struct SocketFacts {
  std::string path;
  unsigned uid = 0;
  unsigned gid = 0;
  unsigned mode = 0;  // permission bits
};
struct UserFacts {
  std::string user;
  unsigned uid = 0;
  std::vector<unsigned> processGroups;  // what this session has
  std::vector<unsigned> accountGroups;  // what the account database lists
};
Check EngineAccessVerdict(const SocketFacts& socket, const UserFacts& user,
                          const std::function<std::string(unsigned)>& groupName);

// The version check from what the engine tells: API 1.40 or later is needed.
Check EngineVersionVerdict(const std::string& version, const std::string& apiVersion,
                           const std::string& platform);

// The clock check from the server's Date header (RFC 7231 form) and our time.
Check ClockVerdict(const std::string& server, const std::optional<std::string>& dateHeader,
                   std::chrono::system_clock::time_point now, std::chrono::seconds tolerance);
// Parses "Mon, 04 Jan 2027 19:42:16 GMT".
std::optional<std::chrono::system_clock::time_point> ParseHttpDate(std::string_view text);

// The tray host as the shell saw it; RunChecks uses it when CheckSettings::trayHost is unset.
void ReportTrayHost(bool present);

bool AnyFailing(const std::vector<Check>& checks);
// The first failing check, else nothing.
std::optional<Check> FirstFailing(const std::vector<Check>& checks);

nlohmann::ordered_json ChecksJson(const std::vector<Check>& checks);
// Reads ChecksJson's form; entries that are not checks are skipped.
std::vector<Check> ChecksFromJson(const nlohmann::ordered_json& j);
// The lines "ctl doctor" prints: one per check, with its fix below it.
std::string ChecksText(const std::vector<Check>& checks);

}  // namespace control
