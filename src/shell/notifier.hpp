#pragma once
// Notifications through the system tray: what the user should learn without opening the menu.
// A failed start, a node that stopped by itself while it should run, its return to running
// after such a failure, and a new release. Each kind is shown at most once per minGap; what
// follows from a change the user asked for (Run, Stop, Restart, the update) is not news to
// them and is not shown, nor is a failure that a dialog reports already.
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "log/logger.hpp"

namespace shell {

enum class NoticeKind { StartFailed, NodeStopped, NodeRecovered, UpdateAvailable, AlreadyRunning };
const char* ToString(NoticeKind kind);

inline constexpr std::string_view kNoticeTitle = "Vexa Node";
inline constexpr std::string_view kAlreadyRunningText = "Vexa Node is already running";

class Notifier {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  struct Options {
    // Shows one notification (title, text); must not block.
    std::function<void(const std::string&, const std::string&)> show{};
    // The clock; default steady_clock::now.
    std::function<TimePoint()> now{};
    std::chrono::milliseconds minGap{std::chrono::minutes(10)};
    // How long after a request of the user the node's changes count as the user's own, unless
    // the node settles in RUN before.
    std::chrono::milliseconds userWindow{std::chrono::minutes(10)};
    logging::Logger log{};
    // Finds what keeps the node from running (the first failing check's line, "" when none
    // fails) and passes it to the callback, later and on a thread of its own; unset: a start
    // failure is shown with its error alone.
    std::function<void(std::function<void(const std::string&)>)> diagnose{};
  };

  explicit Notifier(Options options);

  // The user asked for a change of the node's state.
  void UserAsked();
  // A start failed; shownAsDialog when the user sees it in a dialog already.
  void StartFailed(const std::string& error, bool shownAsDialog);
  // The node's actual state went from previous to next while `desired` was the desired state.
  void ActualStateChanged(const std::string& previous, const std::string& next,
                          const std::string& desired);
  // A newer release was found; each version is announced once.
  void UpdateAvailable(const std::string& version);
  // A second launch handed over to this instance (the user's own act: never held back).
  void AlreadyRunning();

  // Shows text unless this kind was shown less than minGap ago; true when shown.
  bool Notify(NoticeKind kind, const std::string& text);

 private:
  bool userRecent(TimePoint now) const;  // requires mu_

  Options o_;
  std::mutex mu_;
  std::map<NoticeKind, TimePoint> last_;
  std::optional<TimePoint> userAt_;
  bool failed_ = false;  // the node failed (start or run) since it last ran
  std::string announced_;
};

}  // namespace shell
