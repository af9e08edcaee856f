#pragma once
// A log sink that keeps every record, so tests can wait for what a component reports.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "log/logger.hpp"

namespace nats_test {

class CaptureSink : public logging::Sink {
 public:
  bool Enabled(int) const override { return true; }
  void Write(logging::Record r) override {
    std::lock_guard lk(mu_);
    records_.push_back(std::move(r));
    cv_.notify_all();
  }

  int Count(const std::string& message) const {
    std::lock_guard lk(mu_);
    int n = 0;
    for (const auto& r : records_) n += r.message == message;
    return n;
  }

  // Waits until `message` was written at least n times.
  bool WaitFor(const std::string& message, int n = 1,
               std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] {
      int c = 0;
      for (const auto& r : records_) c += r.message == message;
      return c >= n;
    });
  }

  std::vector<logging::Record> Records() const {
    std::lock_guard lk(mu_);
    return records_;
  }

  // The texts of every record, one a line, for failure messages.
  std::string Dump() const {
    std::lock_guard lk(mu_);
    std::string out;
    for (const auto& r : records_) {
      out += r.message;
      if (r.error) out += " [" + r.error.message() + "]";
      out += "\n";
    }
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<logging::Record> records_;
};

// Waits for pred with a deadline, re-checking as the condition variable is signalled.
template <class Pred>
bool WaitUntil(std::mutex& mu, std::condition_variable& cv, Pred pred,
               std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  std::unique_lock lk(mu);
  return cv.wait_for(lk, limit, pred);
}

}  // namespace nats_test
