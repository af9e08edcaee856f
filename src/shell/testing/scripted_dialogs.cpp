#include "shell/testing/scripted_dialogs.hpp"

#include <algorithm>
#include <atomic>
#include <utility>

namespace shell {

class ScriptedProgressBox : public ProgressBox {
 public:
  explicit ScriptedProgressBox(ScriptedDialogs& owner) : owner_(owner) {}
  ~ScriptedProgressBox() override { Close(); }
  void SetValue(int percent) override { owner_.progressEvent("value " + std::to_string(percent)); }
  void SetText(const std::string& text) override { owner_.progressEvent("text " + text); }
  void Complete() override { owner_.progressEvent("complete"); }
  void Close() override {
    if (!closed_.exchange(true)) owner_.progressEvent("close");
  }
  bool ExtraPressed() const override { return false; }

 private:
  ScriptedDialogs& owner_;
  std::atomic<bool> closed_{false};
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
  std::lock_guard lk(mu_);
  const bool unsupportedList = asked.kind == "list" && listUnsupported_;
  asked_.push_back(std::move(asked));
  cv_.notify_all();
  if (unsupportedList) return core::Fail(ErrDialogUnsupported);
  if (script_.empty()) return core::Fail(core::Error::New("no scripted answer"));
  Answer a = std::move(script_.front());
  script_.pop_front();
  if (a.error) return core::Fail(a.error);
  return a;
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
  {
    std::lock_guard lk(mu_);
    asked_.push_back({"progress", text, opts, {}});
    progress_.push_back("open");
    cv_.notify_all();
  }
  return std::unique_ptr<ProgressBox>(new ScriptedProgressBox(*this));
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
  return cv_.wait_for(lk, timeout, [&] { return asked_.size() >= n; });
}

}  // namespace shell
