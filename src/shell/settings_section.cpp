/*
 * Handles the API key and the node's name through dialogs, and checks the stored key against the
 * backend. A click starts a task that opens a dialog behind the gate, and the answer goes to the
 * node. checkApiKey sorts the stored key into missing, refused, unverifiable or working; the first
 * two lead to the key entry, and a working key creates the workload entries. Dialogs that follow
 * one another are started as new tasks, so the earlier one can leave the gate.
 */
#include "shell/settings_section.hpp"

#include <fmt/format.h>

#include "core/strings.hpp"
#include "node/control_state.hpp"
#include "shell/key_probe.hpp"
#include "shell/shell_dialogs.hpp"

namespace shell {

void SettingsSection::Build() {
  ctx_.Add(menu::ApiKey, ctx_.tray.AddMenuItem("Set API key", ""));
  ctx_.Add(menu::Rename, ctx_.tray.AddMenuItem("Rename Node", ""));
}

void SettingsSection::OnApiKey() {
  ctx_.Go([this] { openApiKeyDialog(); });
}

void SettingsSection::OnRename() {
  ctx_.Go([this] { openRenameDialog(); });
}

void SettingsSection::checkApiKey(bool firstTimeExperience) {
  auto cfg = ctx_.node.GetConfig();
  if (!cfg) {
    ctx_.log.Error(cfg.error(), "error getting config");
    ctx_.log.Error(cfg.error(), "failed checkEmptyApiKey");
    return;
  }
  if (cfg->ApiKey.empty()) {
    ctx_.log.Info("the user has not set an api-key");
    // Started as a task so that the processor's thread doesn't wait for the user's answer.
    ctx_.Go([this] { openGetApiKeyDialog(); });
    return;
  }
  if (auto err = ctx_.node.ProbeApiKey(*cfg)) {
    ctx_.log.Error(err, "api key check failed");
    // Only a refused key leads to a new entry. Any other failure says nothing about the key, so it
    // is kept and the user just gets a message.
    if (JudgeKeyProbe(err) == KeyProbeVerdict::KeyRefused) {
      auto shown =
          ctx_.dialogs.Information(std::string(kKeyIncorrectText), DefaultDialogOptions("OK"));
      // Dismissed because the application ends: no new entry.
      if (!shown && core::is(shown.error(), ErrDialogClosed)) return;
      ctx_.Go([this] { openApiKeyDialog(); });
    } else {
      (void)ctx_.dialogs.Information(std::string(kCannotConnectText), DefaultDialogOptions("OK"));
    }
    return;
  }
  // Hooks may be left empty, and calling an empty std::function throws.
  if (hooks_.initWorkloads) hooks_.initWorkloads();
  if (firstTimeExperience) {
    // Shown from a task so that the run request below doesn't wait for the user to press OK.
    ctx_.Go([this] {
      (void)ctx_.dialogs.Information(
          "API key added.\nVexa Node will start automatically. You can enable each workload in "
          "the Vexa Node system tray menu.",
          DefaultDialogOptions("OK"));
    });
    ctx_.SetDesiredState(node::ControlStateRun);
  }
}

void SettingsSection::openGetApiKeyDialog() {
  ctx_.gate.Once("get-api-key", [this] {
    DialogOptions opts = DefaultDialogOptions("Enter Now");
    opts.extraButton = "Get API Key";
    opts.key = "get-api-key";
    // Only the dashboard button repeats the question, so the user can fetch a key and come back to
    // it. Ok, cancelling and a dialog error all leave the loop.
    for (;;) {
      auto r = ctx_.dialogs.Question("Enter an API key to get started.", opts);
      if (r && *r == DialogOutcome::Ok) {
        // As a task, the entry outlives this function, which returns and frees "get-api-key" in
        // the gate.
        ctx_.Go([this] { openApiKeyDialog(); });
        return;
      }
      if (r && *r == DialogOutcome::Extra) {
        ctx_.log.Info("go to dashboard");
        ctx_.Go([this] {
          if (hooks_.openDashboard) hooks_.openDashboard();
        });
        continue;
      }
      ctx_.log.Info("cancel entering API key");
      return;
    }
  });
}

void SettingsSection::openApiKeyDialog() {
  bool retry = false;
  // Once runs the function on this thread before it returns, so capturing retry by reference is
  // sound. If an entry is already open the function is skipped, retry stays false and no further
  // attempt starts.
  ctx_.gate.Once("api-key", [this, &retry] {
    DialogOptions opts = DefaultDialogOptions();
    opts.key = "api-key";
    auto r = ctx_.dialogs.Entry("Enter API Key:", opts);
    if (!r || r->outcome != DialogOutcome::Ok) {
      // A dismissed entry carries no error of its own, so the outcome's name is logged in its
      // place.
      ctx_.log.Error(r ? core::Error::New(ToString(r->outcome)) : r.error(),
                     "error getting api-key");
      return;
    }
    const std::string key(core::TrimSpace(r->text));
    if (auto err = ctx_.node.SetApiKey(key)) {
      ctx_.log.Error(err, "error setting api-key");
      ctx_.ErrorInfo(fmt::format("Failed to set API key: {}", err.message()));
      retry = true;
    }
  });
  // Asked again once this entry is closed, so the gate lets the new one through.
  if (retry) ctx_.Go([this] { openApiKeyDialog(); });
}

void SettingsSection::openRenameDialog() {
  ctx_.gate.Once("rename", [this] {
    DialogOptions opts = DefaultDialogOptions();
    opts.key = "rename";
    auto r = ctx_.dialogs.Entry("Enter the name of your node:", opts);
    if (!r || r->outcome != DialogOutcome::Ok) {
      ctx_.log.Error(r ? core::Error::New(ToString(r->outcome)) : r.error(),
                     "error getting node name");
      return;
    }
    // A failed rename is only logged, whereas a failed key is also shown to the user and asked for
    // again.
    if (auto err = ctx_.node.Rename(std::string(core::TrimSpace(r->text))))
      ctx_.log.Error(err, "error rename node");
  });
}

}  // namespace shell
