#pragma once
// File-change notification for single files. A file is watched through its folder, so that a
// file replaced by renaming another file over it (how the configuration is saved) or removed
// and created again keeps being reported. inotify on Linux, kqueue on macOS.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/error.hpp"

namespace platform {

enum WatchOp : std::uint32_t {
  WatchCreate = 1,  // the file appeared at its path (created, or renamed into place)
  WatchWrite = 2,   // its content was written
  WatchRemove = 4,  // it was deleted
  WatchRename = 8,  // it was renamed away from its path
  WatchChmod = 16,  // its attributes changed
};

struct WatchEvent {
  std::string path;
  std::uint32_t ops = 0;
  bool Has(WatchOp op) const { return (ops & op) != 0; }
  // "CREATE|WRITE" style text for logs.
  std::string String() const;
};

// In the failure of Add when the folder is watched but the file is not there (yet).
extern const core::Error ErrWatchedFileAbsent;  // the system's "No such file or directory"

class FileWatcher {
 public:
  struct Handlers {
    std::function<void(const WatchEvent&)> onEvent;   // on the watcher's own thread
    std::function<void(const core::Error&)> onError;  // on the watcher's own thread
    // Once, when the event stream ends: after Close, or when the system's notification
    // source failed.
    std::function<void()> onClosed;
  };

  static core::Result<std::unique_ptr<FileWatcher>> New(Handlers handlers);
  virtual ~FileWatcher() = default;

  // Starts reporting changes of the file at path. Fails when the file does not exist; the
  // folder stays watched then, so the file's creation is still reported, and the failure holds
  // ErrWatchedFileAbsent.
  virtual core::Error Add(const std::string& path) = 0;
  virtual core::Error Remove(const std::string& path) = 0;
  // Stops the reader and waits for it; further calls do nothing.
  virtual void Close() = 0;
};

}  // namespace platform
