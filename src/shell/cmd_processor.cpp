/*
 * Runs queued commands one at a time in Run's loop while other threads add to the queue. A set
 * mirrors the queue to spot codes already waiting, and one mutex guards both along with the flags.
 * The loop, Close and WaitIdle share one condition variable, so changes are announced with
 * notify_all.
 */
#include "shell/cmd_processor.hpp"

#include <cstdlib>
#include <iostream>

namespace shell {

namespace {
// The queue never holds a code twice, so it never grows beyond the number of codes.
constexpr std::size_t kQueueCapacity = 100;
}  // namespace

CmdProcessor::CmdProcessor(logging::Logger log, Work work)
    : log_(std::move(log)), work_(std::move(work)) {}

CmdProcessor::~CmdProcessor() { Close(); }

bool CmdProcessor::addCmdNoLock(Cmd cmd) {
  if (queued_.contains(cmd)) {
    log_.Info("Discarding refresh command", "command", static_cast<int>(cmd));
    return false;
  }
  if (cmdChn_.size() >= kQueueCapacity) return false;
  queued_.insert(cmd);
  cmdChn_.push_back(cmd);
  cv_.notify_all();
  return true;
}

bool CmdProcessor::addCmd(Cmd cmd) {
  std::lock_guard lk(mu_);
  return addCmdNoLock(cmd);
}

void CmdProcessor::CheckApiKey(bool firstTimeExperience) {
  std::lock_guard lk(mu_);
  // A waiting check keeps true once asked for: false then true gives true, and true then false
  // stays true.
  if (addCmdNoLock(Cmd::CheckApiKey) || firstTimeExperience) checkApiArg_ = firstTimeExperience;
}

void CmdProcessor::Run() {
  std::unique_lock lk(mu_);
  if (closed_ || running_) return;
  running_ = true;
  for (;;) {
    cv_.wait(lk, [&] { return closing_ || !cmdChn_.empty(); });
    if (closing_) break;
    const Cmd cmd = cmdChn_.front();
    cmdChn_.pop_front();
    // Erased before the work runs, so a request made during the run is queued again and sees fresh
    // state.
    queued_.erase(cmd);
    const bool arg = checkApiArg_;
    // Set under the same lock as the pop, so WaitIdle cannot take the gap for idleness.
    busy_ = true;
    lk.unlock();
    const int code = static_cast<int>(cmd);
    if (code < 0 || code >= kCmdCount) {
      std::cerr << "Unknown refresh command " << code << std::endl;
      std::abort();
    }
    work_(cmd, arg);
    lk.lock();
    busy_ = false;
    cv_.notify_all();
  }
  running_ = false;
  closed_ = true;
  cv_.notify_all();
}

core::Error CmdProcessor::Close() {
  std::unique_lock lk(mu_);
  if (closing_) {
    cv_.wait(lk, [&] { return !running_; });
    return {};
  }
  closing_ = true;
  cv_.notify_all();
  // The command under way finishes first; those still queued are never run.
  cv_.wait(lk, [&] { return !running_; });
  closed_ = true;
  return {};
}

std::deque<Cmd> CmdProcessor::Pending() const {
  std::lock_guard lk(mu_);
  return cmdChn_;
}

bool CmdProcessor::WaitIdle(std::chrono::milliseconds timeout) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, timeout, [&] { return cmdChn_.empty() && !busy_; });
}

}  // namespace shell
