#pragma once
// The client end of the control socket: one connection, requests and answers line by line,
// each exchange bounded by a deadline.
#include <chrono>
#include <memory>
#include <string>

#include "control/protocol.hpp"
#include "core/error.hpp"

namespace control {

// No process serves the control socket (no file, or nobody accepts on it).
extern const core::Error ErrNotRunning;

// Answers longer than this are refused (a status of hundreds of workloads stays far below).
inline constexpr std::size_t kMaxAnswerLine = 16u << 20;

class Client {
 public:
  // Connects to the socket. ErrNotRunning (wrapped with the path) when nothing serves it.
  static core::Result<std::unique_ptr<Client>> Dial(const std::string& path);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends one request line and reads the answer line within the deadline. The answer is
  // returned as it came, failed operations included (see ResultOf).
  core::Result<Json> Exchange(const std::string& requestLine, std::chrono::milliseconds deadline);
  core::Result<Json> Call(const std::string& op, const Json& args,
                          std::chrono::milliseconds deadline);

 private:
  explicit Client(int fd) : fd_(fd) {}
  int fd_ = -1;
  std::string buf_;
};

}  // namespace control
