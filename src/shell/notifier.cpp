/*
 * Decides which node events become tray notifications and hands the chosen ones to the show
 * callback. StartFailed, ActualStateChanged and UpdateAvailable first apply their own conditions
 * under mu_, then go through Notify, which applies the gap per kind. The failure flag and the time
 * of the user's last request are shared, so a recovery is announced only after a failure and
 * outside the user's window. mu_ is not recursive, so it is released before Notify, show or
 * diagnose is called.
 */
#include "shell/notifier.hpp"

#include <fmt/format.h>

#include "node/control_state.hpp"

namespace shell {

const char* ToString(NoticeKind kind) {
  switch (kind) {
    case NoticeKind::StartFailed:
      return "startFailed";
    case NoticeKind::NodeStopped:
      return "nodeStopped";
    case NoticeKind::NodeRecovered:
      return "nodeRecovered";
    case NoticeKind::UpdateAvailable:
      return "updateAvailable";
    case NoticeKind::AlreadyRunning:
      return "alreadyRunning";
  }
  return "?";
}

Notifier::Notifier(Options options) : o_(std::move(options)) {
  if (!o_.now) o_.now = [] { return std::chrono::steady_clock::now(); };
}

// Strictly less: with a ten-minute window, a change exactly ten minutes after the request is
// already the node's own.
bool Notifier::userRecent(TimePoint now) const { return userAt_ && now - *userAt_ < o_.userWindow; }

void Notifier::UserAsked() {
  std::lock_guard lk(mu_);
  userAt_ = o_.now();
}

bool Notifier::Notify(NoticeKind kind, const std::string& text) {
  {
    std::lock_guard lk(mu_);
    const auto now = o_.now();
    auto it = last_.find(kind);
    if (it != last_.end() && now - it->second < o_.minGap) {
      o_.log.V(1).Info("notification held back", "kind", ToString(kind), "text", text);
      return false;
    }
    // The time is stored before showing, so two threads cannot both pass the gap. A held-back
    // notice does not restart it.
    last_[kind] = now;
  }
  o_.log.Info("notification", "kind", ToString(kind), "text", text);
  if (o_.show) o_.show(std::string(kNoticeTitle), text);
  return true;
}

void Notifier::StartFailed(const std::string& error, bool shownAsDialog) {
  {
    std::lock_guard lk(mu_);
    // Set even when nothing is shown here, because the later return to running depends on it.
    failed_ = true;
    if (shownAsDialog || userRecent(o_.now())) return;
  }
  const std::string text = fmt::format("The node could not start: {}", error);
  if (!o_.diagnose) {
    Notify(NoticeKind::StartFailed, text);
    return;
  }
  // The callback uses this object after the call has returned, so the Notifier must outlive a
  // diagnosis under way.
  o_.diagnose([this, text](const std::string& first) {
    Notify(NoticeKind::StartFailed, first.empty() ? text : fmt::format("{}\n{}", text, first));
  });
}

void Notifier::ActualStateChanged(const std::string& previous, const std::string& next,
                                  const std::string& desired) {
  std::optional<std::pair<NoticeKind, std::string>> notice;
  {
    std::lock_guard lk(mu_);
    const bool user = userRecent(o_.now());
    if (next == node::ControlStateRun) {
      if (failed_ && !user) notice = {NoticeKind::NodeRecovered, "The node is running again."};
      failed_ = false;
      // Settled where the user wanted it: later changes are the node's own.
      userAt_.reset();
    } else if (previous == node::ControlStateRun && desired == node::ControlStateRun) {
      // Only leaving RUN while RUN is still desired counts as a failure; other changes between
      // states pass without notice.
      failed_ = true;
      if (!user)
        notice = {NoticeKind::NodeStopped,
                  "The node stopped by itself. Vexa Node keeps trying to start it again."};
    }
  }
  if (notice) Notify(notice->first, notice->second);
}

void Notifier::UpdateAvailable(const std::string& version) {
  {
    std::lock_guard lk(mu_);
    if (announced_ == version) return;
  }
  if (!Notify(NoticeKind::UpdateAvailable,
              fmt::format("Vexa Node {} is available: choose \"Update to {}\" in the menu.",
                          version, version)))
    return;
  // Remembered only once shown: a version held back by the gap is tried again at the next call.
  std::lock_guard lk(mu_);
  announced_ = version;
}

void Notifier::AlreadyRunning() {
  o_.log.Info("notification", "kind", ToString(NoticeKind::AlreadyRunning));
  if (o_.show) o_.show(std::string(kNoticeTitle), std::string(kAlreadyRunningText));
}

}  // namespace shell
