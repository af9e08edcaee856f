#pragma once
// A thread that is asked to stop and joined when it goes, like std::jthread, which the C++
// library of macOS does not have. The stop request is a Context: the body may take it as its
// first argument and poll Done(), sleep with SleepFor or block in WaitUntilDone, and every
// context-aware operation it calls ends early once stop is requested.
#include <thread>
#include <type_traits>
#include <utility>

#include "core/context.hpp"

namespace core {

class StoppableThread {
 public:
  StoppableThread() noexcept = default;

  // Runs f(args...), or f(stopContext, args...) when f takes the context first.
  template <class F, class... Args>
  requires(!std::is_same_v<std::remove_cvref_t<F>, StoppableThread>) explicit StoppableThread(
      F&& f, Args&&... args)
      : stop_(Context::WithCancel(Context())) {
    if constexpr (std::is_invocable_v<std::decay_t<F>, Context, std::decay_t<Args>...>) {
      thread_ = std::thread(std::forward<F>(f), stop_, std::forward<Args>(args)...);
    } else {
      thread_ = std::thread(std::forward<F>(f), std::forward<Args>(args)...);
    }
  }

  // Requests stop and joins.
  ~StoppableThread() { stopAndJoin(); }

  StoppableThread(StoppableThread&& o) noexcept
      : stop_(std::move(o.stop_)), thread_(std::move(o.thread_)) {
    o.stop_ = Context();
  }
  // Stops and joins the thread this one held before taking over o's.
  StoppableThread& operator=(StoppableThread&& o) noexcept {
    if (this != &o) {
      stopAndJoin();
      stop_ = std::move(o.stop_);
      thread_ = std::move(o.thread_);
      o.stop_ = Context();
    }
    return *this;
  }
  StoppableThread(const StoppableThread&) = delete;
  StoppableThread& operator=(const StoppableThread&) = delete;

  bool joinable() const noexcept { return thread_.joinable(); }
  void join() { thread_.join(); }
  std::thread::id get_id() const noexcept { return thread_.get_id(); }

  // Asks the body to stop; does not wait. Asking again does nothing.
  void request_stop() const { stop_.Cancel(); }
  bool stop_requested() const { return stop_.Done(); }
  // Done once stop is requested. A thread that was never started has a context that never ends.
  const Context& stop_context() const noexcept { return stop_; }

 private:
  void stopAndJoin() {
    if (!thread_.joinable()) return;
    stop_.Cancel();
    thread_.join();
  }

  Context stop_;
  std::thread thread_;
};

}  // namespace core
