#include "shell/gui_queue.hpp"

#include <QCoreApplication>
#include <QEvent>
#include <QObject>
#include <deque>
#include <mutex>
#include <utility>

namespace shell {

namespace {

QEvent::Type guiQueueEventType() {
  static const auto type = static_cast<QEvent::Type>(QEvent::registerEventType());
  return type;
}

}  // namespace

struct GuiQueue::State {
  std::mutex mu;
  std::deque<std::function<void()>> work;  // guarded by mu
  QObject* receiver = nullptr;             // guarded by mu; null once closed
  int draining = 0;                        // GUI thread only
};

// Lives on the GUI thread; each posted event makes it run what the queue holds.
class GuiQueue::Receiver : public QObject {
 public:
  explicit Receiver(std::shared_ptr<State> state) : state_(std::move(state)) {}

  // QObject::event hands the events of registered types here.
  void customEvent(QEvent* e) override {
    // Work may close the queue and so end this receiver: only the state is used past it.
    const std::shared_ptr<State> state = state_;
    std::unique_lock lk(state->mu);
    // The event was allocated on the posting thread: it is read only under the lock that the
    // post released after it, which orders the two for ThreadSanitizer as well.
    if (e->type() != guiQueueEventType()) return;
    ++state->draining;
    // One at a time: work that serves events (a nested loop) runs the next posts in order.
    while (!state->work.empty()) {
      std::function<void()> fn = std::move(state->work.front());
      state->work.pop_front();
      lk.unlock();
      fn();
      fn = nullptr;  // its captures are released outside the lock too
      lk.lock();
    }
    --state->draining;
  }

 private:
  std::shared_ptr<State> state_;
};

GuiQueue::GuiQueue() : state_(std::make_shared<State>()) {
  state_->receiver = new Receiver(state_);
}

GuiQueue::~GuiQueue() { Close(); }

void GuiQueue::Post(std::function<void()> fn) {
  std::unique_lock lk(state_->mu);
  if (state_->receiver == nullptr) {
    lk.unlock();
    fn = nullptr;  // its captures are released here, outside the lock
    return;
  }
  state_->work.push_back(std::move(fn));
  // One event per post, sent under the lock so the receiver cannot be deleted meanwhile; the
  // receiver takes the lock before it reads the event.
  QCoreApplication::postEvent(state_->receiver, new QEvent(guiQueueEventType()));
}

void GuiQueue::Close() {
  std::deque<std::function<void()>> dropped;
  QObject* receiver = nullptr;
  {
    std::lock_guard lk(state_->mu);
    receiver = std::exchange(state_->receiver, nullptr);
    dropped.swap(state_->work);
  }
  dropped.clear();  // may post elsewhere, or here (refused): outside the lock
  if (receiver == nullptr) return;
  // Its events still waiting go with it. Inside its own handler it is deleted once that returns.
  if (state_->draining > 0) {
    receiver->deleteLater();
  } else {
    delete receiver;
  }
}

}  // namespace shell
