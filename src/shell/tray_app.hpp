#pragma once
// The desktop application's entry into the shell. The process entry creates it on the main
// thread before the service core (so the core can publish to its listener), then gives the
// main thread to Run at the end of its start-up.
#include <functional>
#include <memory>
#include <string>

#include "log/logger.hpp"
#include "node/listener.hpp"
#include "shell/menu_item.hpp"
#include "shell/node_access_impl.hpp"
#include "shell/tray_menu.hpp"

namespace shell {

struct TrayRunOptions {
  // What the shell calls on the node; `update` asks the service core for a pull.
  NodeAccessImpl::Operations node{};
  // Starts the application's quit sequence (service core stop) without waiting.
  std::function<void()> quit{};
  // Blocks until the quit sequence has finished, whoever started it (menu or signal).
  std::function<void()> waitQuit{};
};

// Runs the tray loop of the shell on the calling thread (the main thread) until the loop has
// ended and the application's quit sequence has run, and returns the loop's exit code. The
// loop ends through the quit sequence (the menu's Quit, a signal: waitQuit returns), or from
// outside (the system asks the application to quit at a logout, a shut-down or the end of a
// session): then the quit sequence runs here, within its usual bounds, while the GUI thread
// goes on serving what the sequence posts to it.
int RunShellLoop(Tray& tray, Shell& shell, std::function<void()> quit,
                 std::function<void()> waitQuit);

// Qt's application object takes the process's locale from the environment, and with it the
// decimal separator that strtod and printf use: under a locale that writes "1,5" the numbers
// of templates, durations and configuration would be misread. Puts numbers back to the C
// locale (texts and messages keep the user's). Call right after the QApplication is made.
void KeepNumbersInTheCLocale();

class TrayApplication {
 public:
  // Creates the Qt application, the tray, the dialogs and the shell. Main thread only. Nothing
  // (logged) when there is no desktop session to show a menu in.
  static std::shared_ptr<TrayApplication> New(int& argc, char** argv, logging::Logger log,
                                              std::string logFilePath);
  ~TrayApplication();

  // The controller listener to register with the service core.
  std::shared_ptr<node::ControllerListener> Listener();

  // Runs the tray loop on the main thread until the quit sequence has ended it.
  int Run(TrayRunOptions options);

  // The application could not start before its log existed (setupLogger failed): shows the
  // error information dialog with text where a desktop session can show one, and returns once
  // the user has closed it (false, at once, without a session). Main thread, before New; a
  // QApplication that exists already is used.
  static bool ShowStartError(int& argc, char** argv, const std::string& text);

  // A second launch handed over to this instance: notification "Vexa Node is already running"
  // and the menu opened where the platform allows. Any thread; returns at once.
  void HandOver();

  struct Impl;

 private:
  explicit TrayApplication(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace shell
