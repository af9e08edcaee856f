#pragma once
// The HTTPS front of the stand-in: discovery, OpenAPI answers kubectl needs, the object verbs,
// pod logs, metrics, the service proxy and the admin prefix.
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "certs.hpp"
#include "store.hpp"

namespace kubeworld {

class World;

struct ServerOptions {
  std::string host = "127.0.0.1";
  int port = 0;  // 0: any free port
  std::string gitVersion = "v1.32.5+k3s1";
  std::string auditLogPath;   // one JSON line per request when set
  bool adminAnyPeer = false;  // admin prefix from any peer (it still needs the client cert)
};

class ApiServer {
 public:
  ApiServer(Store& store, World& world, const TlsMaterial& tls, ServerOptions opts);
  ~ApiServer();
  // Binds the address; returns the port or -1.
  int Bind();
  // Serves until Stop.
  void Serve();
  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Formats an age the way kubectl columns show it ("12s", "4m3s", "5h", "3d").
std::string HumanAge(long long seconds);

}  // namespace kubeworld
