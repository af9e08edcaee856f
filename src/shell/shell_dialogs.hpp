#pragma once
// Dialog pieces shared by the shell: the default window title and the workload option dialog.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "log/logger.hpp"
#include "shell/dialogs.hpp"

namespace shell {

inline constexpr std::string_view kDefaultDialogTitle = "Vexa Node";

// Window title "Vexa Node" and the default buttons.
DialogOptions DefaultDialogOptions();
// The default title with this OK label.
DialogOptions DefaultDialogOptions(std::string okLabel);

// The error information dialog: an information box with the text, the default title and the
// OK button "OK". The outcome does not matter.
void OpenErrorInfoDialog(Dialogs& dialogs, const std::string& text);

// Asks for one workload option's value: a list of the choices (with the current value chosen)
// when there are any, else a text entry filled with the current value; both offer "Clear".
// Returns the trimmed text, nothing for "Clear", or an error for any other outcome (the outcome's
// name, or the dialog's failure).
core::Result<std::optional<std::string>> OpenWorkloadOptionDialog(
    Dialogs& dialogs, const logging::Logger& log, const std::string& workloadName,
    const std::string& optionName, const std::string& current,
    const std::vector<std::string>& choices);

}  // namespace shell
