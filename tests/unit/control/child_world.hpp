#pragma once
// Faults that need the process to be someone else or somewhere else: another user (the engine's
// socket, the configuration's permissions), no network (a name that cannot resolve, without a
// query leaving the machine), a private mount (a small full disk). They run in a forked child
// that changes itself first; the parent gets back the child's text.
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>

namespace control::testing {

struct ChildOutcome {
  std::string skipped;  // why the fault cannot be made here; empty when it ran
  std::string out;      // what the child's body returned
};

// setup runs first in the child and returns "" or the reason it cannot make the fault.
inline ChildOutcome InChild(const std::function<std::string()>& setup,
                            const std::function<std::string()>& body) {
  int fds[2];
  if (::pipe(fds) != 0) return {"no pipe", ""};
  const pid_t pid = ::fork();
  if (pid < 0) return {"cannot fork", ""};
  if (pid == 0) {
    ::close(fds[0]);
    std::string reason = setup();
    std::string msg = reason.empty() ? "R" + body() : "S" + reason;
    for (std::size_t off = 0; off < msg.size();) {
      const ssize_t n = ::write(fds[1], msg.data() + off, msg.size() - off);
      if (n <= 0) break;
      off += static_cast<std::size_t>(n);
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string text;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    pollfd p{fds[0], POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[4096];
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  if (::waitpid(pid, &status, WNOHANG) == 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  if (text.empty()) return {"the child said nothing", ""};
  if (text[0] == 'S') return {text.substr(1), ""};
  return {"", text.substr(1)};
}

// Becomes "nobody" (uid and gid 65534, no other groups); needs root.
inline std::string BecomeNobody() {
  if (::geteuid() != 0) return "only root can become another user";
  if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
      ::setresuid(65534, 65534, 65534) != 0)
    return "cannot become nobody";
  return "";
}

// A network namespace of its own: only a loopback device that is down, so no name can be
// looked up anywhere.
inline std::string WithoutNetwork() {
  if (::unshare(CLONE_NEWNET) != 0) return "no network namespace (needs root)";
  return "";
}

}  // namespace control::testing
