#pragma once
// The control socket every running instance serves: a Unix socket only its owner can use (mode
// 0600 in a private folder, and the peer's uid checked on every connection), one JSON request
// and answer per line (protocol.hpp). It is bounded everywhere a client could hold it: a line
// cap, a deadline for each request line and each answer, and a fixed number of connections
// served at once: one thread accepts, and only while fewer are served, so further connections
// wait in the listen queue. Each connection is served on a thread of its own that ends with it.
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "control/protocol.hpp"
#include "core/error.hpp"
#include "log/logger.hpp"
#include "platform/user_dirs.hpp"

namespace control {

// "vexa-node/control.sock" in $XDG_RUNTIME_DIR when that is an absolute path, else
// "control.sock" in the node's configuration folder.
core::Result<std::string> ControlSocketPath(const platform::HostEnv& host);
core::Result<std::string> ControlSocketPath();

// The uid of the process at the other end of a connected Unix socket.
core::Result<uid_t> PeerUid(int fd);

// Answers one decoded request (never "activate", which the server handles itself).
using RequestHandler = std::function<Json(const Request&)>;

struct ServerOptions {
  std::string path;
  // The only user served; default the process's effective uid.
  std::optional<uid_t> ownerUid;
  // Connections served at once.
  std::size_t maxConnections = 16;
  // A request line must arrive within this after the connection or the previous answer.
  std::chrono::milliseconds readDeadline{std::chrono::seconds(5)};
  // An answer must be taken by the client within this.
  std::chrono::milliseconds writeDeadline{std::chrono::seconds(5)};
  std::size_t maxLine = kMaxRequestLine;
  logging::Logger log;
};

class Server {
 public:
  // Makes the folder (0700) when missing, replaces a socket no process answers on, refuses to
  // start when another process serves the path, binds (0600) and starts accepting.
  static core::Result<std::unique_ptr<Server>> Listen(ServerOptions options,
                                                      RequestHandler handler);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Called for the "activate" request (a second launch of the program). Without one, the
  // request is answered and nothing else happens.
  void SetActivateHandler(std::function<void()> handler);

  // Stops accepting, cuts open connections, waits for their threads (an operation under way
  // finishes first), removes the socket file if it is still ours. Idempotent.
  void Close();

  const std::string& Path() const { return o_.path; }

 private:
  Server(ServerOptions options, RequestHandler handler);
  void acceptor();
  void serveConnection(int fd);
  void serve(int fd);
  Json handleLine(std::string_view line);
  bool writeAll(int fd, const std::string& data);

  ServerOptions o_;
  RequestHandler handler_;
  uid_t owner_ = 0;
  int listenFd_ = -1;
  int wake_[2] = {-1, -1};
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  std::mutex mu_;
  std::condition_variable acceptCv_;  // a connection ended, or closing
  bool closing_ = false;
  std::set<int> active_;  // connections being served
  // One thread per connection being served; finished_ names those that ended and are not
  // joined yet (the acceptor joins them).
  std::map<std::thread::id, std::thread> connections_;
  std::vector<std::thread::id> finished_;
  std::function<void()> activate_;
  std::thread acceptor_;
  std::once_flag closeOnce_;
};

}  // namespace control
