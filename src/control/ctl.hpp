#pragma once
// "vexa-node ctl ...": the command line that drives a running node through its control socket.
// Exit status 0 on success, 1 on failure (one line on standard error), 2 on wrong usage.
#include <chrono>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "control/checks.hpp"
#include "control/diagnose.hpp"
#include "control/updater.hpp"

namespace control {

struct CtlIo {
  std::istream& in;
  std::ostream& out;
  std::ostream& err;
  // Reads a secret from the terminal without echo; nothing when there is no terminal, and the
  // secret is then read from `in`.
  std::function<std::optional<std::string>(const std::string& prompt)> readSecret{};
};

struct CtlOptions {
  std::string socketPath{};  // empty: ControlSocketPath()
  std::string program = "vexa-node";
  // Bounds of one exchange: reading the status, and operations that reach the backend or the
  // cluster.
  std::chrono::milliseconds statusDeadline{std::chrono::seconds(30)};
  std::chrono::milliseconds actionDeadline{std::chrono::minutes(3)};
  // "update check": the release information's settings; an empty apiUrl takes this build's.
  Updater::Options updater{};
  // "logs -f": how often the file is looked at, and when to stop (default: never; the user
  // ends it with Ctrl+C).
  std::chrono::milliseconds followInterval{std::chrono::milliseconds(250)};
  std::function<bool()> stopFollowing{};
  // "doctor" and "diagnose" without a running node: where the checks look, and the bundle's
  // sources (empty fields: this user's usual files).
  CheckSettings checks{};
  DiagnoseSettings diagnose{};
};

int RunCtl(const std::vector<std::string>& args, CtlIo io, CtlOptions options = {});

// The program's entry for "ctl": the process's streams and terminal.
int CtlMain(const std::vector<std::string>& args);

// The usage text.
std::string CtlUsage(const std::string& program);

}  // namespace control
