/*
 * Replaces real dialogs with a queue of prepared answers. Question, Information, Entry and List go
 * through next, which records the request, wakes waiters and takes the front answer; Error and
 * Progress are recorded without using one up. A progress box reports its events back into its
 * owner's list. One mutex guards the owner's state, and one condition variable serves both tests
 * waiting for a dialog and held dialogs waiting for release. CloseAll is final, since nothing
 * clears closed_ again.
 */
#include "shell/testing/scripted_dialogs.hpp"

#include <algorithm>
#include <atomic>
#include <functional>
#include <utility>

namespace shell {

// Keeps a plain reference to its owner, so the owner must outlive the box. Its methods call back
// into the owner, which locks mu_, so they must not be called with that lock held.
class ScriptedProgressBox : public ProgressBox {
 public:
  ScriptedProgressBox(ScriptedDialogs& owner, std::function<void()> onExtra)
      : owner_(owner), onExtra_(std::move(onExtra)) {}
  ~ScriptedProgressBox() override { Close(); }
  void SetValue(int percent) override { owner_.progressEvent("value " + std::to_string(percent)); }
  void SetText(const std::string& text) override { owner_.progressEvent("text " + text); }
  void Complete() override { owner_.progressEvent("complete"); }
  void Close() override {
    // The first Close wins: an explicit Close followed by the destructor still records a single
    // "close".
    if (closed_.exchange(true)) return;
    owner_.progressClosed(this);
    owner_.progressEvent("close");
  }
  bool ExtraPressed() const override { return extra_; }
  void Raise() override { owner_.progressEvent("raise"); }

  // Called by the owner without its lock held.
  void PressExtra() {
    // extra_ is set before the callback runs, so ExtraPressed is already true inside onExtra. A
    // second press neither records an event nor calls onExtra again.
    if (closed_ || extra_.exchange(true)) return;
    owner_.progressEvent("extra");
    if (onExtra_) onExtra_();
  }

 private:
  ScriptedDialogs& owner_;
  std::function<void()> onExtra_;
  std::atomic<bool> closed_{false};
  std::atomic<bool> extra_{false};
};

void ScriptedDialogs::Script(std::vector<Answer> answers) {
  std::lock_guard lk(mu_);
  for (auto& a : answers) script_.push_back(std::move(a));
}

void ScriptedDialogs::SetListUnsupported(bool unsupported) {
  std::lock_guard lk(mu_);
  listUnsupported_ = unsupported;
}

core::Result<ScriptedDialogs::Answer> ScriptedDialogs::next(Asked asked) {
  std::unique_lock lk(mu_);
  // Read before asked is moved from on the next line.
  const bool unsupportedList = asked.kind == "list" && listUnsupported_;
  asked_.push_back(std::move(asked));
  cv_.notify_all();
  // These three failures leave the script untouched: with one answer queued, an unsupported List
  // fails and Remaining is still 1, so the dialog shown in its place gets that answer.
  if (unsupportedList) return core::Fail(ErrDialogUnsupported);
  if (closed_) return core::Fail(ErrDialogClosed);
  if (script_.empty()) return core::Fail(core::Error::New("no scripted answer"));
  Answer a = std::move(script_.front());
  script_.pop_front();
  if (a.held) {
    // Counting releases ties the wait to later calls: with seen at 2, the ReleaseHeld that makes
    // it 3 ends this wait, while earlier calls have no effect. One call frees every dialog already
    // waiting.
    const std::uint64_t seen = releases_;
    ++held_;
    cv_.notify_all();
    cv_.wait(lk, [&] { return closed_ || releases_ != seen; });
    --held_;
    // Closing wins over a release: the answer has left the script, but its outcome is dropped.
    if (closed_) return core::Fail(ErrDialogClosed);
  }
  if (a.error) return core::Fail(a.error);
  return a;
}

void ScriptedDialogs::CloseAll() {
  std::lock_guard lk(mu_);
  closed_ = true;
  cv_.notify_all();
}

void ScriptedDialogs::ReleaseHeld() {
  std::lock_guard lk(mu_);
  ++releases_;
  cv_.notify_all();
}

std::size_t ScriptedDialogs::HeldNow() const {
  std::lock_guard lk(mu_);
  return held_;
}

bool ScriptedDialogs::Closed() const {
  std::lock_guard lk(mu_);
  return closed_;
}

bool ScriptedDialogs::PressProgressExtra() {
  std::vector<ScriptedProgressBox*> boxes;
  {
    std::lock_guard lk(mu_);
    // The boxes are pressed from a copy, without the lock, because PressExtra locks mu_ again
    // through progressEvent and would deadlock.
    boxes = boxes_;
  }
  // The box's owner closes it only after its flow has ended; a test presses while it runs.
  for (ScriptedProgressBox* b : boxes) b->PressExtra();
  return !boxes.empty();
}

void ScriptedDialogs::progressClosed(ScriptedProgressBox* box) {
  std::lock_guard lk(mu_);
  std::erase(boxes_, box);
}

core::Result<DialogOutcome> ScriptedDialogs::Question(const std::string& text,
                                                      const DialogOptions& opts) {
  auto a = next({"question", text, opts, {}});
  if (!a) return core::Fail(a.error());
  return a->outcome;
}

core::Result<DialogOutcome> ScriptedDialogs::Information(const std::string& text,
                                                         const DialogOptions& opts) {
  auto a = next({"information", text, opts, {}});
  if (!a) return core::Fail(a.error());
  return a->outcome;
}

core::Result<DialogAnswer> ScriptedDialogs::Entry(const std::string& text,
                                                  const DialogOptions& opts) {
  auto a = next({"entry", text, opts, {}});
  if (!a) return core::Fail(a.error());
  // Text scripted with an outcome other than Ok is dropped.
  if (a->outcome != DialogOutcome::Ok) return DialogAnswer{a->outcome, {}};
  return DialogAnswer{a->outcome, a->text};
}

core::Result<DialogAnswer> ScriptedDialogs::List(const std::string& text,
                                                 const std::vector<std::string>& items,
                                                 const DialogOptions& opts) {
  auto a = next({"list", text, opts, items});
  if (!a) return core::Fail(a.error());
  if (a->outcome != DialogOutcome::Ok) return DialogAnswer{a->outcome, {}};
  // A real list can only return one of its items.
  if (std::find(items.begin(), items.end(), a->text) == items.end()) {
    return core::Fail(core::Errorf("scripted choice {:?} is not among the items", a->text));
  }
  return DialogAnswer{a->outcome, a->text};
}

void ScriptedDialogs::Error(const std::string& text) {
  std::lock_guard lk(mu_);
  asked_.push_back({"error", text, {}, {}});
  cv_.notify_all();
}

core::Result<std::unique_ptr<ProgressBox>> ScriptedDialogs::Progress(const std::string& text,
                                                                     const DialogOptions& opts) {
  std::lock_guard lk(mu_);
  asked_.push_back({"progress", text, opts, {}});
  cv_.notify_all();
  if (closed_) return core::Fail(ErrDialogClosed);
  // Pushed directly, because progressEvent would lock mu_ a second time.
  progress_.push_back("open");
  auto* box = new ScriptedProgressBox(*this, opts.onExtra);
  // A borrowed pointer: the caller owns the box, and its Close takes it out of this list.
  boxes_.push_back(box);
  return std::unique_ptr<ProgressBox>(box);
}

core::Error ScriptedDialogs::SetClipboardText(const std::string& text) {
  std::lock_guard lk(mu_);
  clipboard_ = text;
  return {};
}

void ScriptedDialogs::progressEvent(std::string ev) {
  std::lock_guard lk(mu_);
  progress_.push_back(std::move(ev));
  cv_.notify_all();
}

std::vector<ScriptedDialogs::Asked> ScriptedDialogs::AskedSoFar() const {
  std::lock_guard lk(mu_);
  return asked_;
}

std::size_t ScriptedDialogs::Remaining() const {
  std::lock_guard lk(mu_);
  return script_.size();
}

std::string ScriptedDialogs::Clipboard() const {
  std::lock_guard lk(mu_);
  return clipboard_;
}

std::vector<std::string> ScriptedDialogs::ProgressEvents() const {
  std::lock_guard lk(mu_);
  return progress_;
}

bool ScriptedDialogs::WaitForAsked(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lk(mu_);
  // n counts from construction, not from this call: after two dialogs, waiting for the next one
  // takes n = 3.
  return cv_.wait_for(lk, timeout, [&] { return asked_.size() >= n; });
}

void ScriptedDialogs::Raise(const std::string& key) {
  std::lock_guard lk(mu_);
  raised_.push_back(key);
  cv_.notify_all();
}

std::vector<std::string> ScriptedDialogs::Raised() const {
  std::lock_guard lk(mu_);
  return raised_;
}

}  // namespace shell
