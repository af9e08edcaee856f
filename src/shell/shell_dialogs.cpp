#include "shell/shell_dialogs.hpp"

#include <fmt/format.h>

#include "core/strings.hpp"

namespace shell {

DialogOptions DefaultDialogOptions() {
  DialogOptions o;
  o.title = std::string(kDefaultDialogTitle);
  return o;
}

DialogOptions DefaultDialogOptions(std::string okLabel) {
  DialogOptions o = DefaultDialogOptions();
  o.okLabel = std::move(okLabel);
  return o;
}

void OpenErrorInfoDialog(Dialogs& dialogs, const std::string& text) {
  (void)dialogs.Information(text, DefaultDialogOptions("OK"));
}

core::Result<std::optional<std::string>> OpenWorkloadOptionDialog(
    Dialogs& dialogs, const logging::Logger& log, const std::string& workloadName,
    const std::string& optionName, const std::string& current,
    const std::vector<std::string>& choices) {
  DialogOptions opts;
  opts.title = fmt::format("{}: {}", kDefaultDialogTitle, workloadName);
  opts.extraButton = "Clear";
  core::Result<DialogAnswer> answer;
  if (!choices.empty()) {
    opts.selected = {current};
    answer = dialogs.List(optionName, choices, opts);
    if (!answer && core::is(answer.error(), ErrDialogUnsupported)) {
      log.Error(answer.error(), "list dialog is unsupported", "workloadName", workloadName,
                "optionName", optionName, "listOptions", choices);
      // The empty choices select the text entry branch, so this recursion goes one level deep at
      // most; an entry that fails too is returned as an error.
      return OpenWorkloadOptionDialog(dialogs, log, workloadName, optionName, current, {});
    }
  } else {
    opts.initialText = current;
    answer = dialogs.Entry(fmt::format("Enter {}:", optionName), opts);
  }
  if (!answer) return core::Fail(answer.error());
  switch (answer->outcome) {
    case DialogOutcome::Extra:
      return std::optional<std::string>();
    case DialogOutcome::Ok:
      // An empty answer confirmed with OK is a present but empty string, which callers can tell
      // apart from the absent value that "Clear" gives.
      return std::optional<std::string>(std::string(core::TrimSpace(answer->text)));
    case DialogOutcome::Cancel:
      break;
  }
  return core::Fail(core::Error::New(ToString(answer->outcome)));
}

}  // namespace shell
