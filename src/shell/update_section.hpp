#pragma once
// The update item: hidden until the 6-hourly check finds a newer release, then "⚠ Update to
// <version>". A click runs one update flow at a time: the question, the download with its
// progress and Cancel, the removal of the cluster, the opening of the image, the quit.
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "shell/shell_context.hpp"
#include "shell/updater.hpp"

namespace shell {

// The update question for the platform the release image is made for.
std::string UpdateQuestionText(const std::string& platformName, const std::string& version);

class UpdateSection {
 public:
  struct Options {
    std::chrono::milliseconds clusterRemoveWait{std::chrono::seconds(30)};
    std::chrono::milliseconds clusterRemovePoll{std::chrono::seconds(1)};
    // Ends the application once the image is open.
    std::function<void()> quit{};
  };

  UpdateSection(ShellContext& ctx, Updater& updater, Options options)
      : ctx_(ctx), updater_(updater), o_(std::move(options)) {}

  void Build();
  // One release check: shows the item and announces a newer release that can be installed
  // (one without a published checksum would only be refused after the user accepted it).
  void Check();
  // The update flow for the release the item offers: the version asked about is the one
  // downloaded, whatever a check reads meanwhile. A second call while one runs raises the
  // running one's window.
  void Run();

 private:
  void removeClusterBeforeInstall();

  ShellContext& ctx_;
  Updater& updater_;
  Options o_;
  // One update flow at a time; the running flow's progress box, while it is open; the release
  // the item offers.
  std::mutex mu_;
  bool running_ = false;
  ProgressBox* box_ = nullptr;
  std::optional<ReleaseInfo> offered_;
};

}  // namespace shell
