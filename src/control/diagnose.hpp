#pragma once
// The diagnostics bundle a user attaches to a support request: a .tar.gz with the service log
// and its backups, "config.json" with its secrets replaced, the checks' results, the engine's
// version and info, the cluster's containers and their states, summaries of the Kubernetes
// nodes and pods, and this build's values. Every text that goes in passes through the scrubber,
// so a secret that reached a log by mistake does not leave the machine either.
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "control/checks.hpp"
#include "core/context.hpp"
#include "core/error.hpp"

namespace control {

inline constexpr std::string_view kRedacted = "<redacted>";

// Replaces secrets in text: the given values wherever they occur, JSON members and key=value
// pairs whose names say they hold a secret (key, password, token, secret, jwt, seed...), JWTs,
// NATS seeds, and user:password parts of URLs.
class Scrubber {
 public:
  // Values shorter than four characters are not taken (they would hit ordinary text).
  void AddSecret(std::string value);
  std::string Scrub(std::string_view text) const;
  const std::vector<std::string>& Secrets() const { return secrets_; }

 private:
  std::vector<std::string> secrets_;
};

// Whether a name (JSON key, environment variable, label) names a secret.
bool IsSecretName(std::string_view name);

// "config.json" with the API key and every other secret replaced by kRedacted; the replaced
// values are added to the scrubber. Text that is not a JSON object gives an error (it is then
// left out rather than copied).
core::Result<std::string> RedactConfig(std::string_view text, Scrubber& scrubber);

struct DiagnoseSettings {
  std::string output;      // the .tar.gz to write (replaced if it exists)
  std::string logFile;     // the service log; its backups are found beside it
  std::string configFile;  // "config.json"
  std::vector<Check> checks;
  std::string engineSocket;    // empty: DOCKER_HOST, else the standard one
  std::string kubeconfigPath;  // empty: the default kubeconfig
  // Bounds each step that asks the engine or the cluster.
  std::chrono::milliseconds bound{std::chrono::seconds(5)};
};

// Writes the bundle (mode 0600). Parts that cannot be collected are named in "errors.txt"
// inside it; only a bundle that cannot be written at all fails.
core::Error WriteDiagnostics(const DiagnoseSettings& settings,
                             const core::Context& ctx = core::Context::Background());

// "vexa-node-diagnostics-20270104T194216Z.tar.gz" for the time.
std::string DefaultDiagnosticsName(std::chrono::system_clock::time_point t);

}  // namespace control
