#pragma once
// Self-update: compares the running version with the release information on the static file
// host, and downloads the release image to a private temporary file, checks it against the
// release's SHA-256 "checkSum" when one is published, and hands it to the desktop's opener.
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "core/context.hpp"
#include "core/error.hpp"
#include "http/http.hpp"
#include "log/logger.hpp"
#include "platform/build_values.hpp"

namespace control {

struct ReleaseInfo {
  std::string version;
  std::string checkSum;
  std::string signature;
  bool operator==(const ReleaseInfo&) const = default;
};

// The release image's SHA-256 differs from the published "checkSum".
extern const core::Error ErrChecksumMismatch;
// The download received nothing for the stall bound.
extern const core::Error ErrDownloadStalled;
// The release information publishes no "checkSum": its image cannot be checked and is not
// installed.
extern const core::Error ErrNoChecksum;

// What a reading of the release information offers.
struct ReleaseOffer {
  bool newer = false;  // the released version is newer than this build (or not a version)
  // A "checkSum" was published for this very version: a sum kept from a reading of another
  // version does not count. Only such a release can be installed.
  bool checkable = false;
  ReleaseInfo release{};
};

// Bytes received so far and the image's size when the server told it (0: unknown).
using DownloadProgress = std::function<void(std::uint64_t done, std::uint64_t total)>;

// Escapes text as a URL query component: letters, digits and -_.~ unchanged, a blank "+",
// every other byte %XX.
std::string QueryEscape(std::string_view text);

// The update folder of the static file host ("<static host>/vexa-net/updates"); builds other
// than production take VEXA_NODE_UPDATES_URL instead when it is set.
std::string DefaultUpdatesUrl();

class Updater {
 public:
  struct Options {
    std::string currentVersion{platform::Version()};
    std::string apiUrl{};  // base URL of the release information
    std::string binUrl{};  // base URL of the release images
    std::string appName = "vexa-node-desktop";
    platform::EnvironmentType env = platform::Environment();
    std::string platformName{platform::OsName()};  // "darwin" or "linux"
    std::string imageExtension{};                  // empty: "dmg" on macOS, "deb" on Linux
    std::string tempDir{};                         // empty: TMPDIR, else /tmp
    http::ClientOptions http{};                    // defaults: redirects, no overall timeout
    // Bounds one reading of the release information.
    std::chrono::milliseconds checkTimeout{std::chrono::seconds(30)};
    // A download that receives nothing for this long fails; a slow one that keeps receiving
    // goes on.
    std::chrono::milliseconds stallTimeout{std::chrono::seconds(30)};
    // Opens the downloaded image; default: "open -n <file>" on macOS, the desktop's opener
    // elsewhere. Builds other than production run the program named by VEXA_NODE_OPENER
    // instead, when it is set (tests record the hand-over with it).
    std::function<core::Error(const std::string& path)> openImage{};
  };

  explicit Updater(Options options);

  // (hasUpdate, released version). An "unknown" build never asks.
  // ctx cancels the exchanges under way.
  core::Result<std::pair<bool, std::string>> CheckRelease(const core::Context& ctx = {});
  // The same reading, with the release as read and whether it can be installed.
  core::Result<ReleaseOffer> CheckOffer(const core::Context& ctx = {});
  core::Error fetchReleaseInfo(const core::Context& ctx = {});
  core::Result<std::string> fetch(const std::string& url, const core::Context& ctx = {}) const;

  // Downloads the image of release (the one the user accepted: a later reading does not change
  // what is installed), checks it against the release's SHA-256, runs preRun, opens it.
  // Returns the path of the image (left in the temporary folder). A release without a checksum
  // is refused before anything is downloaded (ErrNoChecksum). Cancelling ctx before preRun
  // ends the download (ErrCanceled in the chain) and removes the partial file. progress is
  // called on the download's thread as bytes arrive.
  core::Result<std::string> DownloadAndRun(const ReleaseInfo& release,
                                           const std::function<core::Error()>& preRun,
                                           const logging::Logger* log,
                                           const core::Context& ctx = {},
                                           const DownloadProgress& progress = {});

  ReleaseInfo Info() const;
  std::string ReleaseInfoUrl() const;
  std::string ImageUrl(const std::string& version) const;
  const Options& options() const { return o_; }

 private:
  Options o_;
  http::Client client_;
  mutable std::mutex mu_;
  ReleaseInfo info_;
  // The version info_.checkSum was read with.
  std::string checkSumOf_;
};

}  // namespace control
