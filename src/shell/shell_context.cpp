#include "shell/shell_context.hpp"

#include "shell/shell_dialogs.hpp"

namespace shell {

bool DialogGate::Once(const std::string& kind, const std::function<void()>& fn) {
  {
    std::lock_guard lk(mu_);
    // The insert tests and marks the kind in one step under the lock, so two threads can't both
    // open it.
    if (!open_.insert(kind).second) {
      // Raised with the lock held, so the open dialog's kind can't leave the gate in between.
      dialogs_.Raise(kind);
      return false;
    }
  }
  // The destructor frees the kind even when fn throws; otherwise that dialog could never open
  // again.
  struct Leave {
    DialogGate& g;
    const std::string& kind;
    ~Leave() {
      std::lock_guard lk(g.mu_);
      g.open_.erase(kind);
    }
  } leave{*this, kind};
  // Runs without the lock, so dialogs of different kinds can be open together.
  fn();
  return true;
}

ShellContext::ShellContext(Tray& tray, Dialogs& dialogs, NodeAccess& node, logging::Logger log,
                           Refresher& refresher, ServiceListener& listener, Notifier& notifier,
                           TaskGroup& tasks)
    : tray(tray),
      dialogs(dialogs),
      node(node),
      log(std::move(log)),
      refresher(refresher),
      listener(listener),
      notifier(notifier),
      gate(dialogs),
      tasks_(tasks) {}

MenuItem* ShellContext::Add(std::string_view key, MenuItem* item) {
  // A key added twice keeps its first item in the table, though the new item is still returned.
  items_.emplace(std::string(key), item);
  return item;
}

MenuItem* ShellContext::Item(std::string_view key) const {
  auto it = items_.find(key);
  return it == items_.end() ? nullptr : it->second;
}

void ShellContext::SetDesiredState(const std::string& state) {
  auto cfg = node.GetConfig();
  if (!cfg) {
    log.Error(cfg.error(), "failed to setDesiredState, cannot retrieve config", "desiredState",
              state);
    return;
  }
  if (auto err = node.SetRunState(*cfg, state)) {
    log.Error(err, "failed to setDesiredState", "desiredState", state);
    return;
  }
  node.Update();
}

void ShellContext::SetStartOptions(const config::StartOptions& options) {
  config::PersistedStartOptions persisted;
  // Only the proxy switch is carried over; the other fields of options are not stored.
  persisted.DisableProxies = options.DisableProxies;
  if (auto err = node.SetPersistedStartOptions(persisted)) {
    log.Error(err, "error setting start options");
    return;
  }
  node.Update();
}

core::Result<bool> ShellContext::HasApiKey() {
  auto cfg = node.GetConfig();
  if (!cfg) {
    log.Error(cfg.error(), "error getting config");
    // Kept apart from false, so callers can tell an unreadable config from an empty key.
    return core::Fail(cfg.error());
  }
  return !cfg->ApiKey.empty();
}

void ShellContext::ErrorInfo(const std::string& text) { OpenErrorInfoDialog(dialogs, text); }

bool ShellContext::SleepFor(std::chrono::milliseconds d) {
  std::unique_lock lk(stopMu_);
  // The wait yields the stop flag. With Stop called 100 ms into a 500 ms sleep, this returns false
  // at about 100 ms.
  return !stopCv_.wait_for(lk, d, [&] { return stopping_; });
}

void ShellContext::Stop() {
  {
    std::lock_guard lk(stopMu_);
    // Never reset, so every later SleepFor returns false at once.
    stopping_ = true;
  }
  stopCv_.notify_all();
}

bool ShellContext::Stopping() const {
  std::lock_guard lk(stopMu_);
  return stopping_;
}

}  // namespace shell
