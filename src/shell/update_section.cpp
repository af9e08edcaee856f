/*
 * Offers a newer release through the tray menu and, on a click, leads the user through installing
 * it. Check stores the release it found and reveals the menu item that Build created hidden; Run
 * then takes a copy of that release through the question, the download and the removal of the
 * cluster. The offered release, the running flag and the pointer to the progress box are shared
 * under mu_, which is not held while the question or the download runs, so a second Run can still
 * get in and raise the open window. Build has to come before Check, which looks the item up by its
 * menu key.
 */
#include "shell/update_section.hpp"

#include <fmt/format.h>

#include <atomic>

#include "node/control_state.hpp"
#include "shell/size_format.hpp"

namespace shell {

namespace {
// The question, the progress box and the Raise of a second click share this key, so the click
// finds whichever of the flow's windows is open.
constexpr const char* kUpdateDialogKey = "update";
}  // namespace

// The test is for exactly "darwin"; any other platform name gets the text about the system's
// software installer.
std::string UpdateQuestionText(const std::string& platformName, const std::string& version) {
  if (platformName == "darwin")
    return fmt::format(
        "Click OK to download and install Vexa Node Desktop {}.\n\nDrag the application to your "
        "Applications folder, replace your previous version, and restart it.",
        version);
  return fmt::format(
      "Click OK to download and install Vexa Node Desktop {}.\n\nThe package opens in your "
      "system's software installer: install it there, then start Vexa Node again.",
      version);
}

void UpdateSection::Build() { ctx_.Add(menu::Update, ctx_.tray.AddMenuItem("", ""))->Hide(); }

void UpdateSection::Check() {
  auto r = updater_.CheckOffer(ctx_.quitCtx);
  if (!r) {
    ctx_.log.Error(r.error(), "error checking update");
    return;
  }
  if (!r->newer) return;
  const ReleaseInfo& release = r->release;
  if (!r->checkable) {
    // The item keeps offering what it offered before, if anything.
    ctx_.log.Error(ErrNoChecksum, "newer release not offered", "version", release.version);
    return;
  }
  {
    // The release is stored before the item is shown. In the other order a quick click could reach
    // Run while offered_ is still empty.
    std::lock_guard lk(mu_);
    offered_ = release;
  }
  MenuItem* item = ctx_.Item(menu::Update);
  item->SetTitle(fmt::format("\u26a0 Update to {}", release.version));
  item->Show();
  ctx_.notifier.UpdateAvailable(release.version);
}

// Asks for removal through the desired state, polls until the cluster is gone or the wait is used
// up, and only then removes it by force. The outcome is logged, not returned, so the install goes
// on either way. With the default options that is a check about once a second for 30 seconds.
void UpdateSection::removeClusterBeforeInstall() {
  ctx_.log.Info("attempting to remove cluster before starting install");
  ctx_.SetDesiredState(node::ControlStateRemove);
  ctx_.node.Update();
  const auto start = std::chrono::steady_clock::now();
  bool exists = true;
  for (;;) {
    auto r = ctx_.node.ClusterExists();
    exists = r && *r;
    if (!exists || std::chrono::steady_clock::now() - start >= o_.clusterRemoveWait) break;
    ctx_.log.Info("waiting for cluster to be removed");
    // A false result from SleepFor ends the wait early; exists is still true then, so the forced
    // removal follows.
    if (!ctx_.SleepFor(o_.clusterRemovePoll)) break;
  }
  if (!exists) {
    ctx_.log.Info("cluster removed");
    return;
  }
  ctx_.log.Info("attempting to forcefully remove the cluster");
  if (auto err = ctx_.node.RemoveNode()) {
    ctx_.log.Error(err, "failed to remove cluster");
  } else {
    ctx_.log.Info("cluster forcefully removed");
  }
}

void UpdateSection::Run() {
  {
    std::lock_guard lk(mu_);
    // The flag is tested here and set below under the same lock, so two clicks at once cannot both
    // start a flow.
    if (running_) {
      // A second click while a flow runs shows that flow rather than starting another.
      ctx_.log.Info("update already in progress");
      if (box_) {
        box_->Raise();
      } else {
        ctx_.dialogs.Raise(kUpdateDialogKey);
      }
      return;
    }
    if (!offered_) {
      ctx_.log.Info("no release to install");
      return;
    }
    running_ = true;
  }
  // Resets the shared state on each way out of Run, including the early returns. Without it a
  // declined question would leave running_ set and block later updates.
  struct FlowEnd {
    UpdateSection& s;
    ~FlowEnd() {
      std::lock_guard lk(s.mu_);
      s.running_ = false;
      s.box_ = nullptr;
    }
  } flowEnd{*this};

  // Read once: the question, the download and the file name all name this release.
  ReleaseInfo release;
  {
    std::lock_guard lk(mu_);
    release = *offered_;
  }
  DialogOptions q;
  q.title = "Update Vexa Node Desktop";
  q.okLabel = "OK";
  q.noIcon = true;
  q.key = kUpdateDialogKey;
  auto answer = ctx_.dialogs.Question(
      UpdateQuestionText(updater_.options().platformName, release.version), q);
  // A dialog that failed counts as a refusal. Nothing has been downloaded or removed at this
  // point.
  if (!answer || *answer != DialogOutcome::Ok) return;
  ctx_.notifier.UserAsked();
  // Cancel on the progress box, or the application's end, aborts the download.
  const core::Context download = core::Context::WithCancel(ctx_.quitCtx);
  DialogOptions p;
  p.title = "Downloading file...";
  p.indeterminate = true;
  p.extraButton = "Cancel";
  p.onExtra = [download] { download.Cancel(); };
  p.key = kUpdateDialogKey;
  auto box = ctx_.dialogs.Progress("Downloading file...", p);
  if (!box) return;
  {
    std::lock_guard lk(mu_);
    box_ = box->get();
  }
  // The bar moves by whole percents once the size is known; until then it pulsates.
  int shown = -1;
  ProgressBox* bar = box->get();
  auto progress = [&shown, bar](std::uint64_t done, std::uint64_t total) {
    if (total == 0) return;
    // With 512 of 2048 bytes done this gives 25; the cap holds the bar at 100 if more bytes arrive
    // than were announced.
    const int pct = static_cast<int>(std::min<std::uint64_t>(100, done * 100 / total));
    if (pct == shown) return;
    shown = pct;
    bar->SetValue(pct);
    bar->SetText(fmt::format("Downloading file... {}% of {}", pct, FormatSize(total)));
  };
  // Read before the download, because the removal step overwrites the desired state and the old
  // one is needed to restore the node.
  const std::string before = ctx_.listener.GetDesiredState();
  std::atomic<bool> removed = false;
  auto r = updater_.DownloadAndRun(
      release,
      [this, &removed]() -> core::Error {
        // Set before the removal begins, so a failure at any later point counts as one that needs
        // the node restored.
        removed = true;
        removeClusterBeforeInstall();
        return {};
      },
      &ctx_.log, download, progress);
  {
    std::lock_guard lk(mu_);
    box_ = nullptr;
  }
  (*box)->Complete();
  // A cancel counts as harmless only while the cluster is untouched. Once removal has begun, even
  // a cancel takes the next branch, where a former run or restart goes back to run and any other
  // state to stop.
  if (!r && core::is(r.error(), core::ErrCanceled) && !removed) {
    ctx_.log.Info("update download cancelled");
  } else if (!r && removed) {
    // The cluster is gone but the new version did not open: the node goes back to what it
    // was asked to be before, rather than staying removed behind the user's back.
    const std::string back = before == node::ControlStateRun || before == node::ControlStateRestart
                                 ? std::string(node::ControlStateRun)
                                 : std::string(node::ControlStateStop);
    ctx_.log.Error(r.error(), "error download update", "desiredState", back);
    ctx_.SetDesiredState(back);
    ctx_.dialogs.Error(
        fmt::format("{}\n\nThe update could not be opened. The node was set back to {}.",
                    r.error().message(), back == node::ControlStateRun ? "run" : "stay stopped"));
  } else if (!r) {
    ctx_.log.Error(r.error(), "error download update");
    ctx_.dialogs.Error(r.error().message());
  } else if (o_.quit) {
    ctx_.Go(o_.quit);
  }
  (*box)->Close();
}

}  // namespace shell
