#pragma once
// One QApplication per test process, on the offscreen platform, and a way to wait for state
// that the GUI thread produces while serving its events.
#include <QApplication>
#include <QCoreApplication>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <thread>

namespace shell::testing {

inline QApplication& TestApp() {
  static int argc = 1;
  static char name[] = "shell_test";
  static char* argv[] = {name, nullptr};
  static QApplication* app = [] {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    return new QApplication(argc, argv);
  }();
  return *app;
}

// Serves GUI events until pred holds or the deadline passes; returns pred's last value.
inline bool PumpUntil(const std::function<bool()>& pred,
                      std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));  // poll interval
  }
  return true;
}

// Serves GUI events until the future (a dialog call made from a worker) has its answer.
template <class T>
bool PumpUntilReady(const std::future<T>& f) {
  return PumpUntil(
      [&] { return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
}

}  // namespace shell::testing
