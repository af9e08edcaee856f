#include "node/config_monitor.hpp"

#include <sys/stat.h>
#include <unistd.h>

namespace node {

core::Result<std::unique_ptr<ConfigMonitor>> ConfigMonitor::NewConfigMonitor(
    std::optional<NodeConfig> initial, logging::Logger log, ConfigSource source,
    core::Duration retryDelay) {
  std::unique_ptr<ConfigMonitor> m(
      new ConfigMonitor(std::move(initial), std::move(log), std::move(source), retryDelay));
  ConfigMonitor* self = m.get();
  platform::FileWatcher::Handlers h;
  h.onEvent = [self](const platform::WatchEvent& ev) {
    std::lock_guard lk(self->mu_);
    self->watchEvents_.push_back(ev);
    self->cv_.notify_all();
  };
  h.onError = [self](const core::Error& err) {
    std::lock_guard lk(self->mu_);
    self->watchErrors_.push_back(err);
    self->cv_.notify_all();
  };
  h.onClosed = [self] {
    std::lock_guard lk(self->mu_);
    self->watcherEnded_ = true;
    self->cv_.notify_all();
  };
  auto w = platform::FileWatcher::New(std::move(h));
  if (!w) return core::Fail(w.error());
  m->watcher_ = std::move(*w);
  if (!m->tryAddFile()) {
    m->watcher_->Close();
    return core::Fail(core::Error::New("failed to queue initial add file"));
  }
  m->loop_ = std::thread([self] { self->run(); });
  return m;
}

ConfigMonitor::ConfigMonitor(std::optional<NodeConfig> initial, logging::Logger log,
                             ConfigSource source, core::Duration retryDelay)
    : source_(std::move(source)),
      retryDelay_(retryDelay),
      log_(std::move(log)),
      cfg_(std::move(initial)) {}

ConfigMonitor::~ConfigMonitor() {
  Close();
  if (watcher_) watcher_->Close();
}

core::Error ConfigMonitor::Close() {
  log_.Info("Close");
  {
    std::lock_guard lk(mu_);
    if (closed_) {
      log_.Info("leave Close");
      return {};
    }
    closed_ = true;
    closeRequested_ = true;
    cv_.notify_all();
  }
  // Closing the queue first frees a loop that waits for room because its owner stopped
  // reading; the loop then sees the close request. A loop that already ended is just joined.
  events_.close();
  if (loop_.joinable()) loop_.join();
  log_.Info("leave Close");
  return {};
}

bool ConfigMonitor::tryAddFile() {
  std::lock_guard lk(mu_);
  if (addPending_) {
    log_.Info("add file queued");
    return false;
  }
  addPending_ = true;
  cv_.notify_all();
  log_.Info("queued add file");
  return true;
}

bool ConfigMonitor::tryLoadConfig() {
  std::lock_guard lk(mu_);
  if (loadPending_) {
    log_.Info("load config queued");
    return false;
  }
  loadPending_ = true;
  cv_.notify_all();
  log_.Info("queued load config");
  return true;
}

void ConfigMonitor::run() {
  using Clock = std::chrono::steady_clock;
  std::unique_lock lk(mu_);
  for (;;) {
    auto ready = [&] {
      return closeRequested_ || !watchEvents_.empty() || !watchErrors_.empty() || watcherEnded_ ||
             loadPending_ || addPending_ || (retryAt_ && Clock::now() >= *retryAt_);
    };
    if (retryAt_) {
      cv_.wait_until(lk, *retryAt_, ready);
    } else {
      cv_.wait(lk, ready);
    }
    if (closeRequested_) {
      lk.unlock();
      log_.Info("handle close");
      watcher_->Close();
      return;
    }
    if (!watchEvents_.empty()) {
      const platform::WatchEvent ev = std::move(watchEvents_.front());
      watchEvents_.pop_front();
      lk.unlock();
      handleEvent(ev);
    } else if (!watchErrors_.empty()) {
      const core::Error err = std::move(watchErrors_.front());
      watchErrors_.pop_front();
      lk.unlock();
      log_.Error(err, "from error channel");
    } else if (watcherEnded_) {
      lk.unlock();
      log_.Error(core::Error::New("watcher closed"), "watcher closed, exiting from events");
      return;
    } else if (loadPending_) {
      loadPending_ = false;
      lk.unlock();
      loadConfig();
    } else if (addPending_) {
      addPending_ = false;
      lk.unlock();
      addFile();
    } else if (retryAt_ && Clock::now() >= *retryAt_) {
      retryAt_.reset();
      lk.unlock();
      tryAddFile();
    } else {
      continue;
    }
    lk.lock();
  }
}

void ConfigMonitor::handleEvent(const platform::WatchEvent& ev) {
  log_.Info("event for path", "event", ev.String(), "path", ev.path);
  // The folder is watched, so a save that renames a new file over the old one arrives as the
  // path's creation; like a removal it makes the monitor watch and read the file again.
  if (ev.Has(platform::WatchRemove) || ev.Has(platform::WatchRename) ||
      ev.Has(platform::WatchCreate)) {
    tryAddFile();
  }
  if (ev.Has(platform::WatchWrite) || ev.Has(platform::WatchChmod)) tryLoadConfig();
}

void ConfigMonitor::addFile() {
  log_.Info("add file");
  auto scheduleRetry = [&] {
    std::lock_guard lk(mu_);
    const auto at = std::chrono::steady_clock::now() + retryDelay_.chrono();
    if (!retryAt_ || at < *retryAt_) retryAt_ = at;
  };
  if (!source_.ConfigFilePath) {
    log_.Error(core::Error::New("no configuration path"), "failed to get config path");
    scheduleRetry();
    return;
  }
  auto path = source_.ConfigFilePath();
  if (!path) {
    log_.Error(path.error(), "failed to get config path");
    scheduleRetry();
    return;
  }
  if (const core::Error err = watcher_->Add(*path)) {
    if (core::is(err, platform::ErrWatchedFileAbsent)) {
      // Its folder is watched: the file's creation is reported, and watching it starts then.
      // Retrying meanwhile would only repeat this every retry delay.
      log_.Info("config file missing, watching its folder", "path", *path);
      return;
    }
    log_.Error(err, "failed to watch path", "path", *path);
    scheduleRetry();
    return;
  }
  tryLoadConfig();
}

void ConfigMonitor::loadConfig() {
  log_.Info("load config");
  // A missing file reads as a fresh configuration with a random node id; reporting that would
  // reconnect NATS under a made-up id. The file's return is seen through the folder watch. The
  // file is looked at before and after the read: one removed or replaced during the read may
  // have been read as missing, so that read is not trusted and the file is read again.
  std::optional<std::string> path;
  struct stat before {};
  if (source_.ConfigFilePath) {
    if (auto p = source_.ConfigFilePath()) path = *p;
    if (path && ::stat(path->c_str(), &before) != 0) {
      log_.Info("config file missing, load skipped", "path", *path);
      return;
    }
  }
  auto cfg = source_.GetConfig
                 ? source_.GetConfig()
                 : core::Result<NodeConfig>(core::Fail(core::Error::New("no reader")));
  if (path) {
    struct stat after {};
    if (::stat(path->c_str(), &after) != 0) {
      log_.Info("config file missing, load skipped", "path", *path);
      return;
    }
    if (after.st_ino != before.st_ino || after.st_dev != before.st_dev) {
      log_.Info("config file replaced while reading, reading again", "path", *path);
      tryLoadConfig();
      return;
    }
  }
  if (!cfg) {
    log_.Error(cfg.error(), "load config failed");
    return;
  }
  ConfigChange change = 0;
  if (!cfg_ || cfg_->ApiKey != cfg->ApiKey) {
    change |= ConfigChangeApiKey;
    log_.Info("ApiKey changed");
  }
  if (!cfg_ || cfg_->NodeId != cfg->NodeId) {
    change |= ConfigChangeNodeId;
    log_.Info("NodeId changed");
  }
  if (!cfg_ || cfg_->LastStartOptions != cfg->LastStartOptions) {
    change |= ConfigChangeLastStartOptions;
    log_.Info("LastStartOptions changed");
  }
  if (change == 0) return;
  cfg_ = *cfg;
  events_.send(ConfigMonitorEvent{change, std::move(*cfg)});
}

}  // namespace node
