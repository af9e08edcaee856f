#pragma once
// Dialogs for tests: each dialog takes the next answer of a script and is recorded, so a test
// can check what the user would have been asked and drive every outcome. Thread-safe; dialogs
// that run on threads of their own can be awaited with WaitForAsked.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "shell/dialogs.hpp"

namespace shell {

class ScriptedProgressBox;

class ScriptedDialogs : public Dialogs {
 public:
  // What the next dialog answers. An error makes the dialog fail to show.
  struct Answer {
    DialogOutcome outcome = DialogOutcome::Ok;
    std::string text{};  // entries and lists: the entered or chosen text
    core::Error error{};
    // The dialog stays open (its caller blocked) until ReleaseHeld or CloseAll, like a dialog
    // the user leaves on screen.
    bool held = false;
  };
  static Answer Ok(std::string text = {}) { return {DialogOutcome::Ok, std::move(text), {}}; }
  static Answer Extra() { return {DialogOutcome::Extra, {}, {}}; }
  static Answer Cancel() { return {DialogOutcome::Cancel, {}, {}}; }
  static Answer Fails(core::Error e) { return {DialogOutcome::Cancel, {}, std::move(e)}; }
  static Answer Held(Answer a) {
    a.held = true;
    return a;
  }

  // One shown dialog.
  struct Asked {
    std::string kind{};  // "question", "information", "entry", "list", "error", "progress"
    std::string text{};
    DialogOptions options{};
    std::vector<std::string> items{};  // lists only
  };

  // Appends answers to the script; a dialog with no answer left fails with "no scripted answer".
  void Script(std::vector<Answer> answers);
  // Lists answer ErrDialogUnsupported while this is set (platforms without a list dialog).
  void SetListUnsupported(bool unsupported);

  core::Result<DialogOutcome> Question(const std::string& text, const DialogOptions& opts) override;
  core::Result<DialogOutcome> Information(const std::string& text,
                                          const DialogOptions& opts) override;
  core::Result<DialogAnswer> Entry(const std::string& text, const DialogOptions& opts) override;
  core::Result<DialogAnswer> List(const std::string& text, const std::vector<std::string>& items,
                                  const DialogOptions& opts) override;
  void Error(const std::string& text) override;
  core::Result<std::unique_ptr<ProgressBox>> Progress(const std::string& text,
                                                      const DialogOptions& opts) override;
  core::Error SetClipboardText(const std::string& text) override;
  void CloseAll() override;
  void Raise(const std::string& key) override;
  // Keys passed to Raise, in order.
  std::vector<std::string> Raised() const;

  // Lets every held dialog end with its scripted answer.
  void ReleaseHeld();
  // Number of dialogs waiting in a held answer now.
  std::size_t HeldNow() const;
  // Presses the extra button of every open progress box; false when none is open.
  bool PressProgressExtra();
  bool Closed() const;

  std::vector<Asked> AskedSoFar() const;
  std::size_t Remaining() const;
  std::string Clipboard() const;
  // Progress box events in order: "open", "value 40", "text ...", "complete", "extra",
  // "raise", "close".
  std::vector<std::string> ProgressEvents() const;
  // Waits until at least n dialogs were shown; false at the deadline.
  bool WaitForAsked(std::size_t n, std::chrono::milliseconds timeout) const;

 private:
  friend class ScriptedProgressBox;
  core::Result<Answer> next(Asked asked);
  void progressEvent(std::string ev);
  void progressClosed(ScriptedProgressBox* box);

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::deque<Answer> script_;
  std::vector<Asked> asked_;
  std::vector<std::string> progress_;
  std::vector<std::string> raised_;
  std::string clipboard_;
  bool listUnsupported_ = false;
  bool closed_ = false;
  std::uint64_t releases_ = 0;  // ReleaseHeld calls so far
  std::size_t held_ = 0;
  std::vector<ScriptedProgressBox*> boxes_;  // open progress boxes
};

}  // namespace shell
