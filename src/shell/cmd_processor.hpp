#pragma once
// The refresh command processor: one thread runs every menu refresh, in the order asked; a
// command that is already waiting is not queued again, so bursts of requests cost one run.
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <set>

#include "log/logger.hpp"
#include "shell/refresher.hpp"

namespace shell {

class CmdProcessor final : public Refresher {
 public:
  // work runs one command on the processor's thread; for CheckApiKey it gets the pending
  // firstTimeExperience argument.
  using Work = std::function<void(Cmd cmd, bool checkApiArg)>;
  CmdProcessor(logging::Logger log, Work work);
  ~CmdProcessor() override;

  void CheckApiKey(bool firstTimeExperience) override;
  core::Error Close() override;
  void InitWorkloadsMenu() override { addCmd(Cmd::InitWorkloadsMenu); }
  void RefreshAll() override { addCmd(Cmd::RefreshAll); }
  void RefreshDesiredStateMenu() override { addCmd(Cmd::RefreshDesiredStateMenu); }
  void RefreshEnabledWorkloads() override { addCmd(Cmd::RefreshEnabledWorkloads); }
  void RefreshNatsStatus() override { addCmd(Cmd::RefreshNatsStatus); }
  void RefreshPodStatus() override { addCmd(Cmd::RefreshPodStatus); }
  void RefreshRegistryMenu() override { addCmd(Cmd::RefreshRegistryMenu); }
  void RefreshStartOptions() override { addCmd(Cmd::RefreshStartOptions); }
  void RefreshStatus() override { addCmd(Cmd::RefreshStatus); }
  void RefreshWorkloadMenu() override { addCmd(Cmd::RefreshWorkloadMenu); }
  void Run() override;

  // True when the code was queued, false when it was waiting already.
  bool addCmd(Cmd cmd);
  // The codes waiting now, in queue order (tests).
  std::deque<Cmd> Pending() const;
  // True once Close was called (tests).
  bool IsClosing() const {
    std::lock_guard lk(mu_);
    return closing_;
  }
  // Waits until nothing is queued and no command runs; false at the deadline (tests).
  bool WaitIdle(std::chrono::milliseconds timeout) const;

 private:
  bool addCmdNoLock(Cmd cmd);

  logging::Logger log_;
  Work work_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::set<Cmd> queued_;
  std::deque<Cmd> cmdChn_;
  bool checkApiArg_ = false;
  bool closing_ = false;
  bool closed_ = false;
  bool running_ = false;  // Run's loop is active
  bool busy_ = false;     // a command's work is under way
};

}  // namespace shell
