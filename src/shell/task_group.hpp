#pragma once
// Short-lived and long-lived threads of the shell ("on a thread of its own"). The group joins
// them when it is destroyed, so nothing outlives the objects the threads use; the product ends
// the process before that happens, tests wait for their threads here.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace shell {

class TaskGroup {
 public:
  TaskGroup() = default;
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  ~TaskGroup() { Join(); }

  void Go(std::function<void()> fn) {
    std::lock_guard lk(mu_);
    // Finished threads are reaped as new ones start, so a long run keeps few handles.
    std::erase_if(threads_, [](Entry& e) {
      if (!*e.done) return false;
      e.thread.join();
      return true;
    });
    auto done = std::make_shared<std::atomic<bool>>(false);
    threads_.push_back({std::thread([fn = std::move(fn), done] {
                          fn();
                          done->store(true);
                        }),
                        done});
  }

  // Waits for every thread started so far (and those they start meanwhile).
  void Join() {
    for (;;) {
      std::vector<Entry> taken;
      {
        std::lock_guard lk(mu_);
        taken.swap(threads_);
      }
      if (taken.empty()) return;
      for (auto& e : taken) {
        if (e.thread.get_id() == std::this_thread::get_id()) {
          e.thread.detach();
          continue;
        }
        e.thread.join();
      }
    }
  }

 private:
  struct Entry {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex mu_;
  std::vector<Entry> threads_;
};

}  // namespace shell
