/*
 * Each handle points at one shared state that becomes done a single time, through finish, which
 * stores the error, wakes waiters and runs the callbacks. A child owns its parent, while the
 * callback it registers there holds only weak pointers, so no ownership cycle forms. No timer
 * runs: a passed deadline turns into an error when Err, Done, WithDeadline or a wait looks at the
 * clock.
 */
#include "core/context.hpp"

#include <map>
#include <thread>

namespace core {

struct Context::State : std::enable_shared_from_this<Context::State> {
  std::mutex mu;
  std::condition_variable cv;
  Error err;
  std::optional<Clock::time_point> deadline;
  std::map<std::uint64_t, std::function<void()>> callbacks;
  std::uint64_t nextId = 1;
  std::shared_ptr<State> parent;
  std::uint64_t parentCb = 0;
  bool background = false;

  void finish(const Error& e) {
    // Callbacks are moved out so they run without mu held; a child's callback locks this same
    // mutex to read err and would deadlock otherwise. The early return on a set err keeps the
    // first reason.
    std::map<std::uint64_t, std::function<void()>> cbs;
    {
      std::lock_guard lk(mu);
      if (err) return;
      err = e;
      cbs.swap(callbacks);
      cv.notify_all();
    }
    for (auto& [id, fn] : cbs) fn();
  }

  void checkDeadline() {
    if (deadline && Clock::now() >= *deadline) finish(ErrDeadlineExceeded);
  }

  // A dying child removes its entry, so a long-lived parent does not collect dead callbacks. Ids
  // start at 1, so a parentCb of 0 erases nothing.
  ~State() {
    if (parent) {
      std::lock_guard lk(parent->mu);
      parent->callbacks.erase(parentCb);
    }
  }
};

namespace {
std::shared_ptr<Context::State> backgroundState() {
  static auto s = [] {
    auto st = std::make_shared<Context::State>();
    st->background = true;
    return st;
  }();
  return s;
}
}  // namespace

Context::Context() : s_(backgroundState()) {}
Context Context::Background() { return Context(); }

Context Context::WithCancel(const Context& parent) {
  auto s = std::make_shared<State>();
  {
    std::lock_guard lk(parent.s_->mu);
    s->deadline = parent.s_->deadline;
  }
  if (!parent.s_->background) {
    s->parent = parent.s_;
    std::weak_ptr<State> w = s;
    // If the parent is already done, OnDone runs this lambda at once and the child is finished
    // before it is returned.
    s->parentCb = parent.OnDone([w, ps = std::weak_ptr<State>(parent.s_)] {
      auto child = w.lock();
      auto p = ps.lock();
      if (child && p) {
        Error e;
        {
          std::lock_guard lk(p->mu);
          e = p->err;
        }
        child->finish(e ? e : ErrCanceled);
      }
    });
  }
  return Context(s);
}

Context Context::WithDeadline(const Context& parent, Clock::time_point deadline) {
  Context c = WithCancel(parent);
  {
    std::lock_guard lk(c.s_->mu);
    // The earlier deadline wins: a parent due in 5 s and a request for 10 s leave 5 s.
    if (!c.s_->deadline || deadline < *c.s_->deadline) c.s_->deadline = deadline;
    deadline = *c.s_->deadline;
  }
  if (Clock::now() >= deadline) {
    c.s_->finish(ErrDeadlineExceeded);
    return c;
  }
  return c;
}

Context Context::WithTimeout(const Context& parent, std::chrono::nanoseconds timeout) {
  return WithDeadline(parent, Clock::now() + timeout);
}

void Context::Cancel() const {
  if (s_->background) return;
  s_->finish(ErrCanceled);
}

bool Context::Done() const { return static_cast<bool>(Err()); }

Error Context::Err() const {
  s_->checkDeadline();
  std::lock_guard lk(s_->mu);
  return s_->err;
}

std::optional<Context::Clock::time_point> Context::Deadline() const {
  std::lock_guard lk(s_->mu);
  return s_->deadline;
}

std::optional<std::chrono::nanoseconds> Context::Remaining() const {
  auto d = Deadline();
  if (!d) return std::nullopt;
  auto left = *d - Clock::now();
  if (left < Clock::duration::zero()) left = Clock::duration::zero();
  return std::chrono::duration_cast<std::chrono::nanoseconds>(left);
}

bool Context::WaitUntilDone(std::optional<Clock::time_point> until) const {
  std::unique_lock lk(s_->mu);
  auto limit = s_->deadline;
  if (until && (!limit || *until < *limit)) limit = until;
  auto pred = [&] { return static_cast<bool>(s_->err); };
  if (limit) {
    s_->cv.wait_until(lk, *limit, pred);
  } else {
    s_->cv.wait(lk, pred);
  }
  // A wait that ended because of until alone returns false. Past the context's own deadline, the
  // lock must be dropped first because finish takes it.
  if (!s_->err && s_->deadline && Clock::now() >= *s_->deadline) {
    lk.unlock();
    s_->finish(ErrDeadlineExceeded);
    return true;
  }
  return static_cast<bool>(s_->err);
}

bool Context::SleepFor(std::chrono::nanoseconds d) const {
  auto until = Clock::now() + d;
  if (WaitUntilDone(until)) return false;
  return true;
}

std::uint64_t Context::OnDone(std::function<void()> fn) const {
  if (s_->background) return 0;
  std::unique_lock lk(s_->mu);
  // fn runs unlocked so it may use this context; 0 tells Unregister there is nothing to remove.
  if (s_->err) {
    lk.unlock();
    fn();
    return 0;
  }
  auto id = s_->nextId++;
  s_->callbacks.emplace(id, std::move(fn));
  return id;
}

void Context::Unregister(std::uint64_t id) const {
  if (id == 0) return;
  std::lock_guard lk(s_->mu);
  s_->callbacks.erase(id);
}

}  // namespace core
