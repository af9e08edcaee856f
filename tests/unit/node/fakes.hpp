/*
 * The fakes here record calls under a mutex or in atomics, so the code under test can run on its
 * own threads while the test thread reads the results. Readers hand out copies, which stay valid
 * while recording goes on. FakeNode is both the operations and the probe side of one node: Start,
 * Stop and Remove change a shared status that NodeStatusCode reports, and setters script failures
 * and delays. Tests usually poll these records through WaitFor instead of sleeping for a fixed
 * time.
 */
#pragma once
// Test doubles for the node machinery: a capturing log sink, a recording listener, a node whose
// probe follows what was done to it, and a wait helper with a deadline.
#include <algorithm>
#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "log/logger.hpp"
#include "node/controller.hpp"
#include "node/controller_monitor.hpp"

namespace nodetest {

using namespace std::chrono_literals;

// Polls pred until it holds or the deadline passes.
inline bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds limit = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    // One last check after the deadline, so a condition that came true during the final sleep
    // still counts.
    if (std::chrono::steady_clock::now() >= deadline) return pred();
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

class CaptureSink final : public logging::Sink {
 public:
  bool Enabled(int verbosity) const override { return verbosity <= 1; }
  void Write(logging::Record r) override {
    std::lock_guard lk(mu_);
    records_.push_back(std::move(r));
  }
  std::size_t Count(const std::string& msg) const {
    std::lock_guard lk(mu_);
    // Only whole messages match, so a message with extra text around msg is not counted.
    return std::count_if(records_.begin(), records_.end(),
                         [&](const logging::Record& r) { return r.message == msg; });
  }
  bool Has(const std::string& msg) const { return Count(msg) > 0; }
  std::vector<std::string> Messages() const {
    std::lock_guard lk(mu_);
    std::vector<std::string> out;
    for (const auto& r : records_) out.push_back(r.message);
    return out;
  }
  std::vector<logging::Record> Records() const {
    std::lock_guard lk(mu_);
    return records_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<logging::Record> records_;
};

// Flattens each callback into one "kind:value" string, so a test can compare order and content in
// a single list: NatsConnected(true) becomes "nats:true", and an empty monitoring error becomes
// "monitorError:none".
class RecordingListener final : public node::ControllerListener {
 public:
  void ActualStateChanged(const node::ControlState& s) override { add("actual:" + s); }
  void ApiKeyChanged(bool b) override { add(std::string("apiKey:") + (b ? "true" : "false")); }
  void DesiredStateChanged(const node::ControlState& s) override { add("desired:" + s); }
  void MonitoringErrorChanged(const core::Error& e) override {
    add("monitorError:" + (e ? e.message() : std::string("none")));
  }
  void NatsConnected(bool b) override { add(std::string("nats:") + (b ? "true" : "false")); }
  void RecommendRestartChanged(bool b) override {
    add(std::string("recommend:") + (b ? "true" : "false"));
  }
  void StartFailed(const core::Error& e) override { add("startFailed:" + e.message()); }
  void StartOptionsChanged(const node::StartOptions& o) override {
    add(std::string("startOptions:") + (o.DisableProxies ? "noProxies" : "proxies"));
  }
  void StartSucceeded() override { add("startSucceeded"); }
  void StartProgressed(const node::StartProgress& p) override { add("progress:" + p.Step); }

  std::vector<std::string> Events() const {
    std::lock_guard lk(mu_);
    return events_;
  }
  std::size_t Count(const std::string& e) const {
    std::lock_guard lk(mu_);
    return std::count(events_.begin(), events_.end(), e);
  }
  void Clear() {
    std::lock_guard lk(mu_);
    events_.clear();
  }

 private:
  void add(std::string e) {
    std::lock_guard lk(mu_);
    events_.push_back(std::move(e));
  }
  mutable std::mutex mu_;
  std::vector<std::string> events_;
};

// A node that remembers what was done to it; the probe reports its state from that.
class FakeNode final : public node::NodeOperations, public node::NodeProbe {
 public:
  core::Error Start(const node::StartOptions& o, const logging::Logger& log) override {
    // Passes an empty progress function and a background context, so scripted progress is skipped
    // and a held start has no caller to cancel it.
    return Start(core::Context::Background(), {}, o, log);
  }
  core::Error Start(const core::Context& ctx, const node::StartProgressFn& progress,
                    const node::StartOptions& o, const logging::Logger&) override {
    std::unique_lock lk(mu_);
    ops_.push_back("start");
    lastOptions_ = o;
    // Progress is reported with mu_ held, so a callback must not call this node's own methods:
    // each of them locks mu_ and would hang.
    for (const auto& p : progress_) {
      if (progress) progress(p);
    }
    if (holdStart_) {
      // A long start (image pulls) that only the caller's cancellation ends.
      lk.unlock();
      // The lock is released for the wait, so a test can still read Ops() or probe the node
      // meanwhile. Without a cancel the wait ends after 30 seconds and the start goes on as usual.
      // HoldStart(false) does not shorten a wait that has already begun, as the flag is read once.
      ctx.WaitUntilDone(std::chrono::steady_clock::now() + std::chrono::seconds(30));
      lk.lock();
      if (ctx.Done()) return core::Error::Wrap("pull image node:1", ctx.Err());
    }
    // Each start takes one queued result, and an empty error in the queue means success. With
    // {error, none} queued, the first start fails and leaves status_ as it was, and the second one
    // succeeds. Once the queue is empty, starts succeed.
    if (!startResults_.empty()) {
      core::Error e = startResults_.front();
      startResults_.pop_front();
      if (e) return e;
    }
    // The start call ends once the operator is deployed; its pod may never come up.
    status_ = operatorNeverReady_ ? "starting" : "running";
    return {};
  }
  core::Error Stop(const logging::Logger&) override {
    std::unique_lock lk(mu_);
    ops_.push_back("stop");
    // Waiting on the condition variable gives up mu_, which is what lets HoldStop(false) get in
    // and release the stop. The "stop" entry is already in ops_ by then, so a test can see that
    // the stop is under way.
    cv_.wait(lk, [&] { return !holdStop_; });
    // A failing stop returns before the status changes, so the node still reports what it did
    // before.
    if (stopError_) return stopError_;
    if (status_ == "running" || status_ == "starting") status_ = "stopped";
    return {};
  }
  core::Error Remove(bool, const logging::Logger&) override {
    std::lock_guard lk(mu_);
    ops_.push_back("remove");
    status_ = "none";
    return {};
  }
  core::Error EngineVersion(const logging::Logger&) override {
    std::lock_guard lk(mu_);
    // Only engine checks are counted here; NodeStatusCode leaves the counter alone.
    ++probes_;
    return engineUp_ ? core::Error() : core::Error::New("engine not answering");
  }
  core::Result<std::string> NodeStatusCode(const logging::Logger&) override {
    std::lock_guard lk(mu_);
    if (statusError_) return core::Fail(statusError_);
    // A fresh start reports "starting" once before "running", as a real operator does.
    if (status_ == "running" && reportStarting_) {
      // The flag clears itself on use, so the next status read reports "running".
      reportStarting_ = false;
      return std::string("starting");
    }
    // A removed node is "none" inside but reads as "stopped" from outside; other codes pass
    // through unchanged.
    return status_ == "none" ? std::string("stopped") : status_;
  }

  void SetStatus(std::string s) {
    std::lock_guard lk(mu_);
    status_ = std::move(s);
  }
  void SetEngineUp(bool up) {
    std::lock_guard lk(mu_);
    engineUp_ = up;
  }
  void SetStatusError(core::Error e) {
    std::lock_guard lk(mu_);
    statusError_ = std::move(e);
  }
  void QueueStartResults(std::vector<core::Error> r) {
    std::lock_guard lk(mu_);
    startResults_.assign(r.begin(), r.end());
  }
  void SetStopError(core::Error e) {
    std::lock_guard lk(mu_);
    stopError_ = std::move(e);
  }
  void HoldStop(bool hold) {
    std::lock_guard lk(mu_);
    holdStop_ = hold;
    // Wakes a Stop that is blocked in its wait; it checks holdStop_ again and sleeps on if the
    // flag is still set.
    cv_.notify_all();
  }
  void HoldStart(bool hold) {
    std::lock_guard lk(mu_);
    holdStart_ = hold;
  }
  // Reported by every start before it ends.
  void StartReports(std::vector<node::StartProgress> p) {
    std::lock_guard lk(mu_);
    progress_ = std::move(p);
  }
  void ReportStartingOnce() {
    std::lock_guard lk(mu_);
    reportStarting_ = true;
  }
  // Every start leaves the node "starting": the operator's image never runs.
  void OperatorNeverReady() {
    std::lock_guard lk(mu_);
    operatorNeverReady_ = true;
  }
  std::vector<std::string> Ops() const {
    std::lock_guard lk(mu_);
    return ops_;
  }
  std::size_t OpCount(const std::string& op) const {
    std::lock_guard lk(mu_);
    return std::count(ops_.begin(), ops_.end(), op);
  }
  int Probes() const {
    std::lock_guard lk(mu_);
    return probes_;
  }
  node::StartOptions LastOptions() const {
    std::lock_guard lk(mu_);
    return lastOptions_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::string status_ = "stopped";
  bool engineUp_ = true;
  bool holdStop_ = false;
  bool reportStarting_ = false;
  bool operatorNeverReady_ = false;
  bool holdStart_ = false;
  std::vector<node::StartProgress> progress_;
  core::Error statusError_;
  core::Error stopError_;
  // Used from the front, one entry per start that gets as far as its result.
  std::deque<core::Error> startResults_;
  std::vector<std::string> ops_;
  int probes_ = 0;
  node::StartOptions lastOptions_;
};

// Counts completions in atomics, so they can arrive on one thread while the test polls on another.
class CountingNotifier final : public node::Notifier {
 public:
  void OnRemoveComplete(const logging::Logger&) override { removes_.fetch_add(1); }
  void OnRestartComplete(const logging::Logger&) override { restarts_.fetch_add(1); }
  int Removes() const { return removes_.load(); }
  int Restarts() const { return restarts_.load(); }

 private:
  std::atomic<int> removes_{0};
  std::atomic<int> restarts_{0};
};

}  // namespace nodetest
