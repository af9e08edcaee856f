#pragma once
// Real dialogs on Qt Widgets. Dialogs are created on the GUI thread and shown without a nested
// event loop (several may be open at once, each closing on its own); the calling worker thread
// waits on a future. A call made on the GUI thread itself serves events while it waits.
// When the application quits, open dialogs are closed and their callers get ErrDialogClosed.
// QtDialogs must outlive the threads that start calls on it and the progress boxes it returned;
// a caller still waiting when it is destroyed is released with ErrDialogClosed.
#include <memory>

#include "shell/dialogs.hpp"

namespace shell {

class QtDialogs : public Dialogs {
 public:
  // Construct on the GUI thread, after the QApplication. defaultTitle names windows whose
  // options carry no title (empty: the application's display name).
  explicit QtDialogs(std::string defaultTitle = {});
  ~QtDialogs() override;
  QtDialogs(const QtDialogs&) = delete;
  QtDialogs& operator=(const QtDialogs&) = delete;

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
  // Any thread.
  void CloseAll() override;
  // Any thread.
  void Raise(const std::string& key) override;

  struct Impl;

 private:
  // Shared with the calls under way: a caller released by the destructor still finds it.
  std::shared_ptr<Impl> impl_;
};

}  // namespace shell
