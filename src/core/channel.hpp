#pragma once
// A bounded queue between threads with the semantics our loops rely on:
//  - capacity 0 is a hand-over: send blocks until a receiver takes the value, and try_send
//    succeeds only when a receiver is already waiting;
//  - try_send never blocks and returns false when the queue is full (coalescing requests);
//  - close wakes everybody; values already queued can still be received, then recv returns
//    nothing.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>

namespace core {

template <class T>
class Channel {
 public:
  explicit Channel(std::size_t capacity = 0) : cap_(capacity) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Blocks until the value is queued (or, for a hand-over, taken). False when closed.
  bool send(T v) {
    std::unique_lock lk(mu_);
    if (cap_ > 0) {
      cv_.wait(lk, [&] { return closed_ || buf_.size() < cap_; });
      if (closed_) return false;
      buf_.push_back(std::move(v));
      cv_.notify_all();
      return true;
    }
    if (closed_) return false;
    const std::uint64_t ticket = ++pushed_;
    buf_.push_back(std::move(v));
    cv_.notify_all();
    cv_.wait(lk, [&] { return closed_ || taken_ >= ticket; });
    if (taken_ >= ticket) return true;
    // Closed before anybody took it: withdraw the value.
    if (!buf_.empty()) {
      buf_.pop_back();
      --pushed_;
    }
    return false;
  }

  // Like send, but gives up at the deadline. False on time-out or when closed.
  template <class Clock, class Dur>
  bool send_until(T v, std::chrono::time_point<Clock, Dur> deadline) {
    std::unique_lock lk(mu_);
    if (cap_ > 0) {
      if (!cv_.wait_until(lk, deadline, [&] { return closed_ || buf_.size() < cap_; }))
        return false;
      if (closed_) return false;
      buf_.push_back(std::move(v));
      cv_.notify_all();
      return true;
    }
    if (!cv_.wait_until(lk, deadline,
                        [&] { return closed_ || waiting_ > buf_.size(); }))
      return false;
    if (closed_) return false;
    const std::uint64_t ticket = ++pushed_;
    buf_.push_back(std::move(v));
    cv_.notify_all();
    cv_.wait(lk, [&] { return closed_ || taken_ >= ticket; });
    return taken_ >= ticket;
  }
  template <class Rep, class Per>
  bool send_for(T v, std::chrono::duration<Rep, Per> d) {
    return send_until(std::move(v), std::chrono::steady_clock::now() + d);
  }

  // Never blocks. False when full, closed or (hand-over) nobody waits.
  bool try_send(T v) {
    std::lock_guard lk(mu_);
    if (closed_) return false;
    if (cap_ > 0) {
      if (buf_.size() >= cap_) return false;
    } else {
      if (waiting_ <= buf_.size()) return false;
      ++pushed_;
    }
    buf_.push_back(std::move(v));
    cv_.notify_all();
    return true;
  }

  // Blocks for a value; nothing when closed and drained.
  std::optional<T> recv() {
    std::unique_lock lk(mu_);
    ++waiting_;
    cv_.notify_all();
    cv_.wait(lk, [&] { return closed_ || !buf_.empty(); });
    --waiting_;
    return takeLocked();
  }

  // Waits until the deadline; nothing on time-out or when closed and drained.
  template <class Clock, class Dur>
  std::optional<T> recv_until(std::chrono::time_point<Clock, Dur> deadline) {
    std::unique_lock lk(mu_);
    ++waiting_;
    cv_.notify_all();
    cv_.wait_until(lk, deadline, [&] { return closed_ || !buf_.empty(); });
    --waiting_;
    return takeLocked();
  }
  template <class Rep, class Per>
  std::optional<T> recv_for(std::chrono::duration<Rep, Per> d) {
    return recv_until(std::chrono::steady_clock::now() + d);
  }

  std::optional<T> try_recv() {
    std::lock_guard lk(mu_);
    return takeLocked();
  }

  void close() {
    std::lock_guard lk(mu_);
    closed_ = true;
    cv_.notify_all();
  }
  bool closed() const {
    std::lock_guard lk(mu_);
    return closed_;
  }
  std::size_t size() const {
    std::lock_guard lk(mu_);
    return buf_.size();
  }
  std::size_t capacity() const { return cap_; }

 private:
  std::optional<T> takeLocked() {
    if (buf_.empty()) return std::nullopt;
    std::optional<T> v(std::move(buf_.front()));
    buf_.pop_front();
    ++taken_;
    cv_.notify_all();
    return v;
  }

  const std::size_t cap_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> buf_;
  std::size_t waiting_ = 0;
  std::uint64_t pushed_ = 0;
  std::uint64_t taken_ = 0;
  bool closed_ = false;
};

}  // namespace core
