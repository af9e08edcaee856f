#pragma once
// Cancellation and deadlines passed down call chains. A Context is a cheap shared handle;
// cancelling a parent cancels its children. Deadlines are checked when asked (Done, Err,
// the waits); OnDone callbacks fire on cancellation only, so I/O with a deadline also bounds
// itself by Remaining().
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "core/error.hpp"

namespace core {

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // A context that is never cancelled and has no deadline.
  static Context Background();
  // A child that can be cancelled through the returned context's Cancel().
  static Context WithCancel(const Context& parent);
  static Context WithDeadline(const Context& parent, Clock::time_point deadline);
  static Context WithTimeout(const Context& parent, std::chrono::nanoseconds timeout);

  Context();  // same as Background()

  // Cancels this context and its children with ErrCanceled (no-op when already done).
  void Cancel() const;
  bool Done() const;
  // ErrCanceled or ErrDeadlineExceeded once done, else success.
  Error Err() const;
  std::optional<Clock::time_point> Deadline() const;
  // Time left before the deadline (nullopt without one); never negative.
  std::optional<std::chrono::nanoseconds> Remaining() const;

  // Sleeps for d or until done; true when the whole span passed.
  bool SleepFor(std::chrono::nanoseconds d) const;
  // Waits until done (or the optional deadline). True when done.
  bool WaitUntilDone(std::optional<Clock::time_point> until = std::nullopt) const;

  // Registers fn to run once when the context is done (at once if it already is).
  // Returns an id for Unregister. fn must be quick and must not take locks that a
  // canceller may hold.
  std::uint64_t OnDone(std::function<void()> fn) const;
  void Unregister(std::uint64_t id) const;

  struct State;

 private:
  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

// Registers a callback for the lifetime of this object.
class ContextCallback {
 public:
  ContextCallback(const Context& ctx, std::function<void()> fn) : ctx_(ctx) {
    id_ = ctx_.OnDone(std::move(fn));
  }
  ~ContextCallback() { ctx_.Unregister(id_); }
  ContextCallback(const ContextCallback&) = delete;
  ContextCallback& operator=(const ContextCallback&) = delete;

 private:
  Context ctx_;
  std::uint64_t id_ = 0;
};

}  // namespace core
