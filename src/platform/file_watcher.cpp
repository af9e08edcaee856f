/*
 * Reports changes to single files by watching the folders that hold them, so a file can be
 * missing, created later or replaced and still be followed. A shared base owns a reader thread, a
 * wake-up pipe and the handlers; one subclass per system, on inotify or kqueue, fills in
 * registration and the read loop. Add and Remove edit the folder table under mu_ while the reader
 * looks events up in it under the same lock. The reader collects results first and calls the
 * handlers after unlocking. Close wakes the reader, joins it and only then closes the descriptors.
 */
#include "platform/file_watcher.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#if defined(__linux__)
#include <sys/inotify.h>
#elif defined(__APPLE__)
#include <sys/event.h>
#include <sys/time.h>
#endif

namespace platform {

// The system's own text, as the other failures of a watch read.
const core::Error ErrWatchedFileAbsent = core::Error::New(std::strerror(ENOENT));

// Names appear in table order whatever the order in which bits were set: WatchWrite | WatchCreate
// gives "CREATE|WRITE", and no known bit gives an empty string.
std::string WatchEvent::String() const {
  static const std::pair<WatchOp, const char*> names[] = {{WatchCreate, "CREATE"},
                                                          {WatchWrite, "WRITE"},
                                                          {WatchRemove, "REMOVE"},
                                                          {WatchRename, "RENAME"},
                                                          {WatchChmod, "CHMOD"}};
  std::string s;
  for (const auto& [op, name] : names) {
    if ((ops & op) == 0) continue;
    if (!s.empty()) s += "|";
    s += name;
  }
  return s;
}

namespace {

// Takes the error number as a value, so callers can save errno before a cleanup call overwrites
// it.
core::Error sysError(std::string_view what, int err) {
  return core::Error::New(fmt::format("{}: {}", what, std::strerror(err)));
}

// The file's own failure once its folder is watched.
core::Error fileError(const std::string& path, int err) {
  // Absence wraps its own error value, so a caller can tell a file that is not there yet from a
  // watch that failed.
  if (err == ENOENT) return core::Error::Wrap(fmt::format("watch {}", path), ErrWatchedFileAbsent);
  return sysError(fmt::format("watch {}", path), err);
}

// Works on the text alone: "/a/b" gives "/a" and "b", "/b" gives "/" and "b", "b" gives "." and
// "b". Nothing is normalized, so Remove needs the spelling that was given to Add.
void splitPath(const std::string& path, std::string& dir, std::string& name) {
  const auto pos = path.find_last_of('/');
  if (pos == std::string::npos) {
    dir = ".";
    name = path;
  } else {
    dir = pos == 0 ? "/" : path.substr(0, pos);
    name = path.substr(pos + 1);
  }
}

// The part shared by both systems: the wake-up pipe, the reader thread and the handlers.
class WatcherBase : public FileWatcher {
 public:
  explicit WatcherBase(Handlers h) : handlers_(std::move(h)) {}

  // The descriptors are closed after the join, so the reader never waits on a closed or reused
  // number. Handlers run on the reader thread and must not call this, since the thread would join
  // itself. A repeated call returns at once, even if the first is still waiting.
  void Close() override {
    {
      std::lock_guard lk(mu_);
      if (closing_) return;
      closing_ = true;
    }
    // Still -1 when setup failed before the pipe existed; no reader is running then.
    if (wakeW_ >= 0) {
      const char b = 1;
      (void)!::write(wakeW_, &b, 1);
    }
    if (reader_.joinable()) reader_.join();
    closeFds();
  }

 protected:
  core::Error initPipe() {
    int p[2];
    if (::pipe(p) != 0) return sysError("watcher pipe", errno);
    // Close-on-exec keeps the pipe out of child programs, and non-blocking mode keeps the write in
    // Close from hanging.
    for (int fd : p) {
      ::fcntl(fd, F_SETFD, FD_CLOEXEC);
      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    }
    wakeR_ = p[0];
    wakeW_ = p[1];
    return {};
  }
  // Resets the numbers to -1 so that a second pass closes nothing. Subclasses extend it with their
  // own descriptors.
  virtual void closeFds() {
    if (wakeR_ >= 0) ::close(wakeR_);
    if (wakeW_ >= 0) ::close(wakeW_);
    wakeR_ = wakeW_ = -1;
  }
  void emit(const std::string& path, std::uint32_t ops) {
    // An empty mask is dropped here, which lets the read loops queue changes that carry nothing to
    // report.
    if (ops != 0 && handlers_.onEvent) handlers_.onEvent(WatchEvent{path, ops});
  }
  void fail(const core::Error& e) {
    if (handlers_.onError) handlers_.onError(e);
  }
  // The reader's last callback, made after a normal stop as well as after a failure.
  void ended() {
    if (handlers_.onClosed) handlers_.onClosed();
  }

  Handlers handlers_;
  std::mutex mu_;
  // Guarded by mu_; once set, Add refuses new paths.
  bool closing_ = false;
  int wakeR_ = -1;
  int wakeW_ = -1;
  std::thread reader_;
};

#if defined(__linux__)

// Keeps one inotify watch per folder and filters its events by the registered names.
class InotifyWatcher final : public WatcherBase {
 public:
  using WatcherBase::WatcherBase;
  // Close must run here and not in the base destructor: the reader uses this class's members, and
  // the closeFds override is no longer reachable from the base.
  ~InotifyWatcher() override { Close(); }

  core::Error init() {
    fd_ = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (fd_ < 0) return sysError("inotify_init1", errno);
    if (auto e = initPipe()) return e;
    // Started last because the reader polls both descriptors from its first step.
    reader_ = std::thread([this] { run(); });
    return {};
  }

  // The folder is registered before the file is looked at, so the error for an absent file comes
  // back with the watch in place and a later creation is still reported. If the folder cannot be
  // watched, nothing is recorded.
  core::Error Add(const std::string& path) override {
    std::string dir, name;
    splitPath(path, dir, name);
    std::lock_guard lk(mu_);
    if (closing_) return core::ErrClosed;
    // IN_CLOSE_WRITE reports a write when the writer closes the file, not at each partial write.
    // IN_MOVED_TO catches files saved under another name and renamed into place.
    const std::uint32_t mask = IN_CREATE | IN_MOVED_TO | IN_CLOSE_WRITE | IN_DELETE |
                               IN_MOVED_FROM | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF;
    // For a folder already watched the kernel returns the same number, so further files join the
    // existing entry. The lock is held until the name is stored, so the reader cannot look up a
    // half-made entry.
    const int wd = ::inotify_add_watch(fd_, dir.c_str(), mask);
    if (wd < 0) return sysError(fmt::format("watch {}", dir), errno);
    auto& d = dirs_[wd];
    d.path = dir;
    d.names.insert(name);
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return fileError(path, errno);
    return {};
  }

  core::Error Remove(const std::string& path) override {
    std::string dir, name;
    splitPath(path, dir, name);
    std::lock_guard lk(mu_);
    for (auto it = dirs_.begin(); it != dirs_.end(); ++it) {
      // The path test comes first, so the name is erased only from the matching folder.
      if (it->second.path != dir || it->second.names.erase(name) == 0) continue;
      // The folder's watch lasts until its last name is removed.
      if (it->second.names.empty()) {
        ::inotify_rm_watch(fd_, it->first);
        dirs_.erase(it);
      }
      return {};
    }
    return core::Error::New(fmt::format("can't remove non-existent watch: {}", path));
  }

 private:
  struct Dir {
    std::string path;
    std::set<std::string> names;
  };

  void closeFds() override {
    WatcherBase::closeFds();
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  // A rename into the folder counts as a creation and a rename out of it as WatchRename. Renaming
  // "c.tmp" over a watched "c.json" therefore reports CREATE for "c.json", while "c.tmp" is
  // filtered out if not registered.
  static std::uint32_t opsOf(std::uint32_t m) {
    std::uint32_t ops = 0;
    if (m & (IN_CREATE | IN_MOVED_TO)) ops |= WatchCreate;
    if (m & IN_CLOSE_WRITE) ops |= WatchWrite;
    if (m & IN_DELETE) ops |= WatchRemove;
    if (m & IN_MOVED_FROM) ops |= WatchRename;
    if (m & IN_ATTRIB) ops |= WatchChmod;
    return ops;
  }

  void run() {
    // Aligned for the cast to inotify_event below. A record takes at most 16 + 256 = 272 bytes, so
    // even the longest names leave room for 60 records per read.
    alignas(inotify_event) char buf[16 * 1024];
    for (;;) {
      pollfd p[2] = {{fd_, POLLIN, 0}, {wakeR_, POLLIN, 0}};
      if (::poll(p, 2, -1) < 0) {
        if (errno == EINTR) continue;
        fail(sysError("poll", errno));
        break;
      }
      // Tested before the read, so events still queued when Close is called are discarded.
      if (p[1].revents != 0) break;
      const ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n < 0) {
        // Nothing to read or an interrupted call is no failure; poll waits again.
        if (errno == EAGAIN || errno == EINTR) continue;
        fail(sysError("read inotify", errno));
        break;
      }
      // Filled under the lock and delivered after it is released, so a handler can call Add or
      // Remove; mu_ is not recursive and would deadlock otherwise.
      std::vector<std::pair<std::string, std::uint32_t>> out;
      {
        std::lock_guard lk(mu_);
        for (ssize_t off = 0; off < n;) {
          const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
          // Records vary in length: a 16-byte header with len 16 moves the offset by 32.
          off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
          if (ev->mask & IN_Q_OVERFLOW) {
            // The empty path serves as a marker, as real entries contain at least a slash.
            out.emplace_back(std::string(), 0);  // reported as an error below
            continue;
          }
          auto it = dirs_.find(ev->wd);
          // Events queued before a Remove can arrive after its entry is gone; they are skipped.
          if (it == dirs_.end()) continue;
          if (ev->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) {
            // The folder itself went away: every file in it is gone from its path.
            for (const auto& name : it->second.names) {
              out.emplace_back(it->second.path + "/" + name, WatchRemove);
            }
            // IN_IGNORED means the kernel has dropped the watch, so the entry goes too and its
            // files need a new Add. A deleted folder sends IN_DELETE_SELF first, so handlers can
            // see the same removal twice.
            if (ev->mask & IN_IGNORED) dirs_.erase(it);
            continue;
          }
          // Without a name the event concerns the folder itself, such as a change of its
          // attributes.
          if (ev->len == 0) continue;
          // The name is padded with zero bytes; building from the C string stops at the first.
          const std::string name(ev->name);
          if (it->second.names.count(name) == 0) continue;
          const std::string& d = it->second.path;
          // The root folder already ends in a slash, so adding another would give "//name".
          out.emplace_back(d == "/" ? "/" + name : d + "/" + name, opsOf(ev->mask));
        }
      }
      for (const auto& [path, ops] : out) {
        if (path.empty()) {
          fail(core::Error::New("inotify event queue overflow"));
        } else {
          emit(path, ops);
        }
      }
    }
    ended();
  }

  int fd_ = -1;
  // Keyed by watch number and guarded by mu_.
  std::map<int, Dir> dirs_;
};

#elif defined(__APPLE__)

// kqueue reports changes of open descriptors: the folder (its entries changed) and the file
// itself (written, attributes, deleted, renamed). After a folder change the file's identity is
// compared with the one seen before to tell creation, replacement and removal apart.
class KqueueWatcher final : public WatcherBase {
 public:
  using WatcherBase::WatcherBase;
  ~KqueueWatcher() override { Close(); }

  core::Error init() {
    kq_ = ::kqueue();
    if (kq_ < 0) return sysError("kqueue", errno);
    if (auto e = initPipe()) return e;
    struct kevent ev;
    // The pipe's read end joins the queue, so the byte written by Close ends the reader's
    // unlimited wait in kevent.
    EV_SET(&ev, wakeR_, EVFILT_READ, EV_ADD | EV_CLEAR, 0, 0, nullptr);
    if (::kevent(kq_, &ev, 1, nullptr, 0, nullptr) < 0) return sysError("kevent", errno);
    reader_ = std::thread([this] { run(); });
    return {};
  }

  core::Error Add(const std::string& path) override {
    std::string dir, name;
    splitPath(path, dir, name);
    std::lock_guard lk(mu_);
    if (closing_) return core::ErrClosed;
    int dfd = -1;
    // An open folder is reused; a second descriptor for it would bring each change twice.
    for (auto& [fd, d] : dirs_) {
      if (d.path == dir) dfd = fd;
    }
    if (dfd < 0) {
      dfd = ::open(dir.c_str(), O_EVTONLY | O_CLOEXEC);
      if (dfd < 0) return sysError(fmt::format("watch {}", dir), errno);
      struct kevent ev;
      // EV_CLEAR resets the event once it is fetched; without it the same change would be returned
      // again and again.
      EV_SET(&ev, dfd, EVFILT_VNODE, EV_ADD | EV_CLEAR, NOTE_WRITE | NOTE_DELETE | NOTE_RENAME, 0,
             nullptr);
      if (::kevent(kq_, &ev, 1, nullptr, 0, nullptr) < 0) {
        // Saved first because close can change errno.
        const int err = errno;
        ::close(dfd);
        return sysError("kevent", err);
      }
      dirs_[dfd].path = dir;
    }
    // The entry stays even if the file cannot be opened, so a later change in the folder can pick
    // the file up.
    File& f = dirs_[dfd].files[name];
    f.path = path;
    return openFileLocked(f);
  }

  core::Error Remove(const std::string& path) override {
    std::string dir, name;
    splitPath(path, dir, name);
    std::lock_guard lk(mu_);
    for (auto it = dirs_.begin(); it != dirs_.end(); ++it) {
      auto f = it->second.files.find(name);
      if (it->second.path != dir || f == it->second.files.end()) continue;
      // Closing a descriptor also removes its kqueue registration, so no separate call is needed.
      closeFile(f->second);
      it->second.files.erase(f);
      if (it->second.files.empty()) {
        ::close(it->first);
        dirs_.erase(it);
      }
      return {};
    }
    return core::Error::New(fmt::format("can't remove non-existent watch: {}", path));
  }

 private:
  // A descriptor of -1 means the file is not open; ino and dev describe the file last opened and
  // count only while it is open.
  struct File {
    std::string path;
    int fd = -1;
    ino_t ino = 0;
    dev_t dev = 0;
  };
  struct Dir {
    std::string path;
    std::map<std::string, File> files;
  };

  // The caller holds mu_. The old descriptor is closed first and the new one stored last, so any
  // failure leaves -1 and the next folder change tries again.
  core::Error openFileLocked(File& f) {
    closeFile(f);
    const int fd = ::open(f.path.c_str(), O_EVTONLY | O_CLOEXEC);
    if (fd < 0) return fileError(f.path, errno);
    // Filled from the open descriptor and not from the path, so the identity belongs to the very
    // file being watched even if the path is replaced meanwhile.
    struct stat st {};
    ::fstat(fd, &st);
    struct kevent ev;
    EV_SET(&ev, fd, EVFILT_VNODE, EV_ADD | EV_CLEAR,
           NOTE_WRITE | NOTE_EXTEND | NOTE_ATTRIB | NOTE_DELETE | NOTE_RENAME, 0, nullptr);
    if (::kevent(kq_, &ev, 1, nullptr, 0, nullptr) < 0) {
      const int err = errno;
      ::close(fd);
      return sysError("kevent", err);
    }
    f.fd = fd;
    f.ino = st.st_ino;
    f.dev = st.st_dev;
    return {};
  }
  static void closeFile(File& f) {
    if (f.fd >= 0) ::close(f.fd);
    f.fd = -1;
  }

  void closeFds() override {
    WatcherBase::closeFds();
    // Close has released mu_ by the time it gets here, so taking it again does not deadlock.
    std::lock_guard lk(mu_);
    for (auto& [fd, d] : dirs_) {
      for (auto& [n, f] : d.files) closeFile(f);
      ::close(fd);
    }
    dirs_.clear();
    if (kq_ >= 0) ::close(kq_);
    kq_ = -1;
  }

  void run() {
    for (;;) {
      struct kevent evs[16];
      // Fetches up to 16 events without a time limit; further ones stay queued for the next round.
      const int n = ::kevent(kq_, nullptr, 0, evs, 16, nullptr);
      if (n < 0) {
        if (errno == EINTR) continue;
        fail(sysError("kevent", errno));
        break;
      }
      bool stop = false;
      std::vector<std::pair<std::string, std::uint32_t>> out;
      {
        std::lock_guard lk(mu_);
        for (int i = 0; i < n; ++i) {
          const int fd = static_cast<int>(evs[i].ident);
          if (fd == wakeR_) {
            // Only noted here: the other events of this batch are still handled and delivered
            // before the loop ends.
            stop = true;
            continue;
          }
          const auto flags = evs[i].fflags;
          if (auto d = dirs_.find(fd); d != dirs_.end()) {
            // Entries changed: find out what happened to each watched name.
            for (auto& [name, f] : d->second.files) {
              struct stat st {};
              const bool exists = ::stat(f.path.c_str(), &st) == 0;
              // An open file whose path is gone was removed. A path that exists with no open file,
              // or with another identity, was created: inode 41 replaced by 57 gives WatchCreate.
              // An unchanged identity gives nothing.
              if (!exists && f.fd >= 0) {
                closeFile(f);
                out.emplace_back(f.path, WatchRemove);
              } else if (exists && (f.fd < 0 || st.st_ino != f.ino || st.st_dev != f.dev)) {
                (void)openFileLocked(f);
                out.emplace_back(f.path, WatchCreate);
              }
            }
            continue;
          }
          for (auto& [dfd, d] : dirs_) {
            for (auto& [name, f] : d.files) {
              if (f.fd != fd) continue;
              // Stays 0 for a pure deletion or rename, and emit then drops the entry.
              std::uint32_t ops = 0;
              if (flags & (NOTE_WRITE | NOTE_EXTEND)) ops |= WatchWrite;
              if (flags & NOTE_ATTRIB) ops |= WatchChmod;
              // Deletion and renaming are reported through the folder, which sees the path.
              out.emplace_back(f.path, ops);
            }
          }
        }
      }
      for (const auto& [path, ops] : out) emit(path, ops);
      if (stop) break;
    }
    ended();
  }

  int kq_ = -1;
  // Keyed by the folder's descriptor and guarded by mu_; each entry owns that descriptor and those
  // of its files.
  std::map<int, Dir> dirs_;
};

#endif

}  // namespace

// The reader is already running when this returns, but nothing is watched until Add is called.
core::Result<std::unique_ptr<FileWatcher>> FileWatcher::New(Handlers handlers) {
#if defined(__linux__)
  auto w = std::make_unique<InotifyWatcher>(std::move(handlers));
#elif defined(__APPLE__)
  auto w = std::make_unique<KqueueWatcher>(std::move(handlers));
#else
#error "no file watcher for this system"
#endif
  if (auto e = w->init()) {
    // Releases whatever init had opened. No reader was started in that case, so onClosed is not
    // called.
    w->Close();
    return core::Fail(e);
  }
  return std::unique_ptr<FileWatcher>(std::move(w));
}

}  // namespace platform
