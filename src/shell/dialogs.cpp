/*
 * Defines the shared dialog errors and the outcome names used in log messages.
 */
#include "shell/dialogs.hpp"

namespace shell {

const core::Error ErrDialogUnsupported = core::Error::New("dialog not supported on this platform");
const core::Error ErrDialogClosed = core::Error::New("dialog closed: the application is ending");

const char* ToString(DialogOutcome outcome) {
  switch (outcome) {
    case DialogOutcome::Ok:
      return "ok";
    case DialogOutcome::Extra:
      return "extra button";
    case DialogOutcome::Cancel:
      return "cancelled";
  }
  // Reached only by a value outside the enumerators, such as a bad cast.
  return "unknown";
}

}  // namespace shell
