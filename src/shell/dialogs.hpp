#pragma once
// The small dialogs of the shell. Every call blocks the calling thread until the user closes the
// dialog; implementations: QtDialogs (real dialogs on the GUI thread) and ScriptedDialogs (tests).
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"

namespace shell {

// How a dialog ended. Closing the window counts as Cancel.
enum class DialogOutcome { Ok, Extra, Cancel };

const char* ToString(DialogOutcome outcome);

struct DialogOptions {
  std::string title{};                       // window title; empty: the application's name
  std::string okLabel{};                     // empty: "OK"
  std::optional<std::string> extraButton{};  // a third button that ends the dialog as Extra
  std::string initialText{};                 // entry: the text shown at first
  std::vector<std::string> selected{};       // list: the item chosen at first (first that exists)
  bool noIcon = false;                       // question/information without the dialog icon
  bool indeterminate = false;                // progress: a pulsating bar
  // progress: runs (on any thread) when the extra button is pressed.
  std::function<void()> onExtra{};
  // Names the dialog's kind, so that Raise can find it again (empty: not findable).
  std::string key{};
};

// Outcome and, for entries and lists ended with OK, the entered or chosen text.
struct DialogAnswer {
  DialogOutcome outcome = DialogOutcome::Cancel;
  std::string text{};
};

// The platform cannot show this kind of dialog (a list, on some platforms).
extern const core::Error ErrDialogUnsupported;
// The dialog could not be shown or was torn down because the application is ending.
extern const core::Error ErrDialogClosed;

// A progress box that stays open until the program closes it. Methods may be called from any
// thread; Close is idempotent and also happens on destruction.
class ProgressBox {
 public:
  virtual ~ProgressBox() = default;
  // 0..100; the first value turns an indeterminate bar into a determinate one.
  virtual void SetValue(int percent) = 0;
  virtual void SetText(const std::string& text) = 0;
  // Shows the bar full and stops it pulsating.
  virtual void Complete() = 0;
  virtual void Close() = 0;
  // True once the extra button was pressed.
  virtual bool ExtraPressed() const = 0;
  // Brings the box in front of other windows.
  virtual void Raise() = 0;
};

class Dialogs {
 public:
  virtual ~Dialogs() = default;

  virtual core::Result<DialogOutcome> Question(const std::string& text,
                                               const DialogOptions& opts) = 0;
  virtual core::Result<DialogOutcome> Information(const std::string& text,
                                                  const DialogOptions& opts) = 0;
  // One-line text entry.
  virtual core::Result<DialogAnswer> Entry(const std::string& text, const DialogOptions& opts) = 0;
  // Chooses one of items.
  virtual core::Result<DialogAnswer> List(const std::string& text,
                                          const std::vector<std::string>& items,
                                          const DialogOptions& opts) = 0;
  // An error box with the default title and button.
  virtual void Error(const std::string& text) = 0;
  // Opens a progress box and returns once it is shown.
  virtual core::Result<std::unique_ptr<ProgressBox>> Progress(const std::string& text,
                                                              const DialogOptions& opts) = 0;
  // Puts text on the system clipboard.
  virtual core::Error SetClipboardText(const std::string& text) = 0;
  // The application is ending: every open dialog is dismissed and its caller gets
  // ErrDialogClosed (as if cancelled); every later dialog fails the same way at once.
  virtual void CloseAll() = 0;
  // Brings the open dialogs whose options carry this key in front of other windows.
  virtual void Raise(const std::string& key) { (void)key; }
};

}  // namespace shell
