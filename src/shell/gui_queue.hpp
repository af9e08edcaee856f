#pragma once
// Work handed to the GUI thread from any thread (the GUI thread included), run there in the order
// posted. The functions change hands under our own mutex; the event posted to the GUI thread
// carries no work, only the queue's receiver, which drains the queue there. Qt's own event-queue
// lock is invisible to ThreadSanitizer, so a function built on one thread and run on another must
// not travel inside Qt's event.
#include <functional>
#include <memory>

namespace shell {

class GuiQueue {
 public:
  // Construct on the GUI thread: work runs on the thread that constructed the queue, once it
  // serves events.
  GuiQueue();
  // GUI thread. Closes the queue.
  ~GuiQueue();
  GuiQueue(const GuiQueue&) = delete;
  GuiQueue& operator=(const GuiQueue&) = delete;

  // Any thread: fn runs on the GUI thread after everything posted before it. On a closed queue fn
  // is destroyed unrun, on the calling thread.
  void Post(std::function<void()> fn);
  // GUI thread: work not yet run is destroyed unrun, later posts are refused. Safe to call again,
  // and from inside work the queue runs.
  void Close();

 private:
  struct State;
  class Receiver;
  std::shared_ptr<State> state_;
};

}  // namespace shell
