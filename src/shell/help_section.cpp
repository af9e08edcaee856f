/*
 * Adds the help and preference items to the tray menu and carries out their clicks. Most handlers
 * pass their work to ctx_.Go, while the login toggle changes the entry directly and uses Go only
 * for its error boxes. The login choice is loaded on first use and then kept in settings_, guarded
 * by mu_ together with the resolved settings path.
 */
#include "shell/help_section.hpp"

#include <fmt/format.h>

#include "shell/shell_dialogs.hpp"

namespace shell {

// Called with mu_ held, because it stores the path it finds in o_. A failure gives an empty string
// and is not remembered, so the next call looks again.
std::string HelpSection::settingsPath() {
  if (!o_.settingsPath.empty()) return o_.settingsPath;
  auto p = ShellSettingsPath();
  if (!p) {
    ctx_.log.Error(p.error(), "error finding the shell's settings file");
    return {};
  }
  o_.settingsPath = *p;
  return o_.settingsPath;
}

bool HelpSection::StartAtLogin() {
  std::lock_guard lk(mu_);
  if (!settings_) {
    const std::string path = settingsPath();
    // Without a path the defaults apply. Whatever the outcome, settings_ is filled here, so the
    // file is read at most once.
    auto s = path.empty() ? core::Result<ShellSettings>(ShellSettings{}) : LoadShellSettings(path);
    if (!s) {
      ctx_.log.Error(s.error(), "error reading the shell's settings, using the defaults");
      settings_ = ShellSettings{};
    } else {
      settings_ = *s;
    }
  }
  return settings_->startAtLogin;
}

void HelpSection::ApplyLoginChoice() {
  if (StartAtLogin()) {
    if (auto err = o_.enableStartup()) ctx_.log.Error(err, "error enable program startup");
    return;
  }
  ctx_.log.Info("start at login is switched off");
  if (auto err = o_.disableStartup()) ctx_.log.Error(err, "error disable program startup");
}

void HelpSection::BuildLinks() {
  ctx_.Add(menu::Dashboard, ctx_.tray.AddMenuItem("Open Dashboard", ""));
  ctx_.Add(menu::ShowLogs, ctx_.tray.AddMenuItem("Show Logs", ""));
  // StartAtLogin may load the settings here, so the box shows the kept choice from the beginning.
  ctx_.Add(menu::StartAtLogin,
           ctx_.tray.AddMenuItemCheckbox("Start at Login", "", StartAtLogin()));
}

void HelpSection::BuildAbout() {
  ctx_.Add(menu::Feedback, ctx_.tray.AddMenuItem("Send Feedback", ""));
  ctx_.Add(menu::About, ctx_.tray.AddMenuItem("About", ""));
}

void HelpSection::OpenDashboard() { (void)o_.open(o_.dashboardUrl); }

void HelpSection::OnDashboard() {
  ctx_.Go([this] { OpenDashboard(); });
}

void HelpSection::OnShowLogs() {
  ctx_.Go([this] {
    if (auto err = o_.open(o_.logFilePath)) ctx_.log.Error(err, "error opening log file");
  });
}

void HelpSection::OnFeedback() {
  ctx_.Go([this] { (void)o_.open(o_.supportUrl); });
}

void HelpSection::OnAbout() {
  ctx_.Go([this] { openAboutDialog(); });
}

void HelpSection::OnStartAtLogin() {
  // This call also guarantees that settings_ holds a value, which the code below dereferences. It
  // takes and releases mu_ itself; the mutex is not recursive, so it must not be called under the
  // lock taken later.
  const bool want = !StartAtLogin();
  // The entry is changed before anything else: if that fails, the kept choice and the checkbox
  // both stay as they were.
  if (auto err = want ? o_.enableStartup() : o_.disableStartup()) {
    ctx_.log.Error(err, want ? "error enable program startup" : "error disable program startup");
    ctx_.Go([this, err] {
      ctx_.ErrorInfo(fmt::format("Start at Login could not be changed: {}", err.message()));
    });
    return;
  }
  {
    std::lock_guard lk(mu_);
    settings_->startAtLogin = want;
    const std::string path = settingsPath();
    // The entry is changed already; a choice that cannot be kept is said, and next start
    // applies the old one again.
    if (auto err = path.empty() ? core::Error::New("no settings file")
                                : SaveShellSettings(path, *settings_)) {
      ctx_.log.Error(err, "error saving the shell's settings");
      // The error box blocks until the user closes it, so it is handed to Go rather than shown
      // while mu_ is held. err is captured by value because it is gone by the end of the if.
      ctx_.Go([this, err] {
        ctx_.ErrorInfo(fmt::format("The Start at Login choice could not be saved: {}",
                                   err.message()));
      });
    }
  }
  ctx_.log.Info("start at login changed", "startAtLogin", want);
  MenuItem* item = ctx_.Item(menu::StartAtLogin);
  // Reached even when saving failed, since the box reflects the login entry, which has already
  // changed.
  want ? item->Check() : item->Uncheck();
}

void HelpSection::openAboutDialog() {
  ctx_.gate.Once("about", [this] {
    auto cfg = ctx_.node.GetConfig();
    if (!cfg) {
      ctx_.log.Error(cfg.error(), "error getting config");
      return;
    }
    const std::string text = fmt::format("Vexa Node {}\nNode ID: {}", o_.version, cfg->NodeId);
    DialogOptions opts;
    opts.title = "About this node";
    opts.okLabel = "OK";
    opts.extraButton = "Copy Text";
    opts.key = "about";
    auto r = ctx_.dialogs.Information(text, opts);
    // The extra button copies exactly the text shown, version and node ID included.
    if (r && *r == DialogOutcome::Extra) {
      if (auto err = ctx_.dialogs.SetClipboardText(text))
        ctx_.log.Error(err, "error copying about text");
    } else if (!r || *r != DialogOutcome::Ok) {
      // A cancelled dialog is a valid result without an error, so its name is wrapped in one:
      // closing the window logs "cancelled".
      ctx_.log.Error(r ? core::Error::New(ToString(*r)) : r.error(),
                     "error displaying about dialog");
    }
  });
}

}  // namespace shell
