#pragma once
// Self-update lives in the control module (the command line checks for releases too); the shell
// keeps its names.
#include "control/updater.hpp"

namespace shell {

using Updater = control::Updater;
using ReleaseInfo = control::ReleaseInfo;
using ReleaseOffer = control::ReleaseOffer;
using DownloadProgress = control::DownloadProgress;
using control::DefaultUpdatesUrl;
using control::ErrChecksumMismatch;
using control::ErrDownloadStalled;
using control::ErrNoChecksum;
using control::QueryEscape;

}  // namespace shell
