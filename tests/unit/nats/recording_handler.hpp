/*
 * Keeps every payload and counts connects and disconnects under one mutex, and notifies after each
 * change. The subscriber calls the On... methods, while a test blocks in the Wait... methods until
 * a total is reached.
 */
#pragma once
// A subscriber handler that records what reaches it and answers with a reply naming the command.
#include <condition_variable>
#include <functional>
#include <mutex>
#include <vector>

#include "nats/subscriber.hpp"

namespace nats_test {

class RecordingHandler : public natsclient::NatsMessageHandler,
                         public natsclient::NatsConnectHandler,
                         public natsclient::NatsDisconnectHandler {
 public:
  std::optional<natsclient::NatsReply> OnMessage(const natsclient::NatsPayload& p,
                                                 bool replyRequested) override {
    std::lock_guard lk(mu);
    messages.push_back(p);
    cv.notify_all();
    // The message has been recorded by now; nullopt means that no reply is given.
    if (p.Data.Command == "SILENT") return std::nullopt;
    // A missing command is echoed as "" and missing arguments as null.
    return natsclient::Json{{"command", p.Data.Command.value_or("")},
                            {"args", p.Data.Args.value_or(natsclient::Json())},
                            {"replyRequested", replyRequested}};
  }
  void OnConnect() override {
    std::lock_guard lk(mu);
    ++connects;
    cv.notify_all();
  }
  void OnDisconnect() override {
    std::lock_guard lk(mu);
    ++disconnects;
    cv.notify_all();
  }

  // connects is a running total, so the first reconnect is awaited with n = 2. Gives false after
  // 20 seconds.
  bool WaitConnects(int n) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, std::chrono::seconds(20), [&] { return connects >= n; });
  }
  bool WaitDisconnects(int n) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, std::chrono::seconds(20), [&] { return disconnects >= n; });
  }
  int Connects() {
    std::lock_guard lk(mu);
    return connects;
  }
  std::size_t MessageCount() {
    std::lock_guard lk(mu);
    return messages.size();
  }

  // Guards the list and both counters; hold it when reading these public members directly.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<natsclient::NatsPayload> messages;
  int connects = 0;
  int disconnects = 0;
};

// Implements only the connect handler: not a valid subscriber handler.
class ConnectOnlyHandler : public natsclient::NatsConnectHandler {
 public:
  void OnConnect() override {}
};

}  // namespace nats_test
