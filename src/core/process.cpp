/*
 * Runs a child program to its end and collects its output, exit code or signal. RunProcess finds
 * the program with LookPath, spawns it on three pipes, feeds its input from a separate thread and
 * reads both outputs in one poll loop on the calling thread, where the line callbacks also run.
 * The order matters: this side drops its copies of the child's pipe ends right after the spawn, or
 * the loop would never see end of file, and the child is reaped after the loop.
 */
#include "core/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "core/sys.hpp"
#include "core/thread.hpp"

extern char** environ;

namespace core {

namespace {

// Initialised with the program's other globals, before main.
const std::chrono::steady_clock::time_point processStart = std::chrono::steady_clock::now();

// Reads errno, which must still hold the failure when this is called.
Error sysErr(const std::string& what) { return Error::New(what + ": " + std::strerror(errno)); }

// Owns both ends of a pipe, with -1 marking an end that is closed or handed over. Early returns in
// RunProcess rely on the destructor to close the rest.
struct Pipe {
  int fd[2] = {-1, -1};
  ~Pipe() {
    for (int f : fd)
      if (f >= 0) ::close(f);
  }
  void closeEnd(int i) {
    if (fd[i] >= 0) ::close(fd[i]);
    fd[i] = -1;
  }
};

// Takes one output stream in arbitrary chunks. Without a callback it appends to out_, up to max_
// bytes; with one it cuts the stream into lines and leaves out_ untouched. It keeps a reference to
// the string, which must outlive it.
class LineSink {
 public:
  LineSink(std::string& out, std::function<void(const std::string&)> cb, std::size_t max)
      : out_(out), cb_(std::move(cb)), max_(max) {}
  void feed(const char* p, std::size_t n) {
    if (!cb_) {
      // With max_ 10 and 8 bytes held, a chunk of 5 adds 2. The excess is dropped while reading
      // goes on, so the child does not stall on a full pipe.
      if (out_.size() < max_) out_.append(p, std::min(n, max_ - out_.size()));
      return;
    }
    // A line may span chunks: "ab" then "c\r\nd" calls back with "abc" and keeps "d" for the next
    // chunk or finish().
    pending_.append(p, n);
    std::size_t pos;
    while ((pos = pending_.find('\n')) != std::string::npos) {
      std::string line = pending_.substr(0, pos);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      cb_(line);
      pending_.erase(0, pos + 1);
    }
  }
  // Delivers a last line that had no newline; call it once the stream has ended.
  void finish() {
    if (cb_ && !pending_.empty()) cb_(pending_);
    pending_.clear();
  }

 private:
  std::string& out_;
  std::function<void(const std::string&)> cb_;
  std::size_t max_;
  std::string pending_;
};

}  // namespace

std::chrono::steady_clock::time_point ProcessStartTime() { return processStart; }

// A name with a slash is tested as it stands, without a search. Otherwise a given path replaces
// PATH, even when it is empty.
std::optional<std::string> LookPath(const std::string& name, std::optional<std::string> path) {
  if (name.find('/') != std::string::npos) {
    if (::access(name.c_str(), X_OK) == 0) return name;
    return std::nullopt;
  }
  std::string p;
  if (path) {
    p = *path;
  } else if (const char* e = std::getenv("PATH")) {
    p = e;
  }
  std::size_t start = 0;
  for (;;) {
    auto colon = p.find(':', start);
    std::string dir =
        p.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    // An empty entry, as in "/bin::/usr/bin" or an empty or unset PATH, means the current
    // directory.
    if (dir.empty()) dir = ".";
    std::string cand = dir + "/" + name;
    struct stat st {};
    // Directories can pass the X_OK test as well, hence the check for a regular file.
    if (::stat(cand.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(cand.c_str(), X_OK) == 0)
      return cand;
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return std::nullopt;
}

Result<ProcessResult> RunProcess(const std::vector<std::string>& argv, const ProcessOptions& opts,
                                 const Context& ctx) {
  if (argv.empty()) return Fail(Error::New("run process: empty argument list"));
  if (auto e = ctx.Err()) return Fail(e);
  // Searches this process's PATH; a PATH in opts.env reaches the child but does not affect the
  // search.
  auto prog = LookPath(argv[0]);
  if (!prog)
    return Fail(Error::New("exec: \"" + argv[0] + "\": executable file not found in $PATH"));

  Pipe in, out, err;
  for (Pipe* p : {&in, &out, &err}) {
    if (auto e = OpenPipe(p->fd)) return Fail(e);
  }

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in.fd[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out.fd[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err.fd[1], 2);
  if (!opts.workingDir.empty()) posix_spawn_file_actions_addchdir_np(&fa, opts.workingDir.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t def;
  sigemptyset(&def);
  sigaddset(&def, SIGPIPE);
  sigaddset(&def, SIGINT);
  sigaddset(&def, SIGTERM);
  // Ignored signals and the signal mask survive exec, so both are reset here; otherwise the child
  // could start deaf to SIGTERM or SIGPIPE.
  posix_spawnattr_setsigdefault(&attr, &def);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
#ifdef POSIX_SPAWN_CLOEXEC_DEFAULT
  // Where pipes cannot be made close-on-exec atomically, a descriptor another thread has just
  // opened could leak into the child; this flag hands over only the three set up above.
  flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
#endif
  posix_spawnattr_setflags(&attr, flags);

  std::vector<std::string> envStore;
  for (char** e = environ; e && *e; ++e) {
    std::string kv(*e);
    auto eq = kv.find('=');
    // Skips inherited variables that opts.env overrides, so the child does not get two entries for
    // one name.
    if (eq != std::string::npos && opts.env.count(kv.substr(0, eq))) continue;
    envStore.push_back(std::move(kv));
  }
  for (auto& [k, v] : opts.env) envStore.push_back(k + "=" + v);
  std::vector<char*> envp;
  // Pointers are taken only after envStore is complete, since growing it could move the strings.
  for (auto& s : envStore) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = argv;
  std::vector<char*> cargv;
  for (auto& a : args) cargv.push_back(a.data());
  cargv.push_back(nullptr);

  pid_t pid = 0;
  int rc = posix_spawn(&pid, prog->c_str(), &fa, &attr, cargv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    // posix_spawn returns its error code, while sysErr reads errno.
    errno = rc;
    return Fail(sysErr("fork/exec " + *prog));
  }
  in.closeEnd(0);
  out.closeEnd(1);
  err.closeEnd(1);

  ProcessResult res;
  LineSink outSink(res.out, opts.onStdoutLine, opts.maxCapture);
  LineSink errSink(res.err, opts.onStderrLine, opts.maxCapture);

  // Feed standard input from its own thread so a child that writes a lot before reading
  // cannot deadlock us.
  core::StoppableThread feeder;
  if (opts.stdinData) {
    int fd = in.fd[1];
    // The feeder now owns the descriptor; leaving it here would make the Pipe destructor close it
    // a second time.
    in.fd[1] = -1;
    feeder = core::StoppableThread([fd, data = *opts.stdinData] {
      std::size_t off = 0;
      while (off < data.size()) {
        ssize_t n = ::write(fd, data.data() + off, data.size() - off);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        off += static_cast<std::size_t>(n);
      }
      ::close(fd);
    });
  } else {
    // With no input to send, the child reads end of file at once.
    in.closeEnd(1);
  }

  bool killed = false;
  pollfd fds[2] = {{out.fd[0], POLLIN, 0}, {err.fd[0], POLLIN, 0}};
  int open = 2;
  char buf[65536];
  while (open > 0) {
    // The 100 ms limit lets the loop notice a cancelled context even while the child is silent.
    int r = ::poll(fds, 2, 100);
    if (r < 0 && errno != EINTR) break;
    if (!killed && ctx.Done()) {
      ::kill(pid, SIGKILL);
      killed = true;
    }
    for (int i = 0; i < 2; i++) {
      // POLLHUP counts as readable because the final read that returns 0 is what ends a stream.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        (i == 0 ? outSink : errSink).feed(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        // poll ignores negative descriptors. The Pipe still holds the real number and closes it on
        // return.
        fds[i].fd = -1;
        open--;
      }
    }
  }
  outSink.finish();
  errSink.finish();
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) {
    res.exitCode = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    res.signal = WTERMSIG(status);
  }
  // A run killed for its context reports the context's error, and the output captured so far is
  // dropped.
  if (killed) {
    if (auto e = ctx.Err()) return Fail(e);
  }
  return res;
}

}  // namespace core
