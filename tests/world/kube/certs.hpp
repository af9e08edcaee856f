#pragma once
// The TLS material of the stand-in: a CA, a server certificate for the given names and an admin
// client certificate, all P-256 keys. CA and client certificate live in the data folder so that
// a kubeconfig written once keeps working after a restart; the server certificate is issued anew
// at each start for the names of that start.
#include <string>
#include <vector>

namespace kubeworld {

struct TlsMaterial {
  std::string caCertPem;
  std::string caKeyPem;
  std::string serverCertPem;
  std::string serverKeyPem;
  std::string clientCertPem;
  std::string clientKeyPem;
};

// Loads or creates the material under `dir` (created when missing). `sans` are DNS names or IP
// addresses; 127.0.0.1 and localhost are always included. Throws std::runtime_error on failure.
TlsMaterial LoadOrCreateTls(const std::string& dir, const std::vector<std::string>& sans);

}  // namespace kubeworld
