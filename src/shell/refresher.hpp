#pragma once
// The queue of menu refreshes as the rest of the shell sees it. Every operation returns at once
// and may be called from any thread; a refresh that is already waiting is not queued twice.
#include "core/error.hpp"

namespace shell {

// Refresh command codes.
enum class Cmd : int {
  RefreshAll = 0,
  RefreshDesiredStateMenu = 1,
  RefreshWorkloadMenu = 2,
  RefreshNatsStatus = 3,
  RefreshRegistryMenu = 4,
  RefreshStatus = 5,
  RefreshPodStatus = 6,
  RefreshStartOptions = 7,
  InitWorkloadsMenu = 8,
  RefreshEnabledWorkloads = 9,
  CheckApiKey = 10,
};
inline constexpr int kCmdCount = 11;

class Refresher {
 public:
  virtual ~Refresher() = default;
  virtual void CheckApiKey(bool firstTimeExperience) = 0;
  // Stops the loop and waits until the work under way has finished. Always succeeds.
  virtual core::Error Close() = 0;
  virtual void InitWorkloadsMenu() = 0;
  virtual void RefreshAll() = 0;
  virtual void RefreshDesiredStateMenu() = 0;
  virtual void RefreshEnabledWorkloads() = 0;
  virtual void RefreshNatsStatus() = 0;
  virtual void RefreshPodStatus() = 0;
  virtual void RefreshRegistryMenu() = 0;
  virtual void RefreshStartOptions() = 0;
  virtual void RefreshStatus() = 0;
  virtual void RefreshWorkloadMenu() = 0;
  // The processor's loop, on a thread of its own, until Close.
  virtual void Run() = 0;
};

}  // namespace shell
