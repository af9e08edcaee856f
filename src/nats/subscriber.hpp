#pragma once
// NatsSubscriber owns the process's one NATS connection: it logs in with a user JWT fetched
// from the backend for a key pair made for that connection, subscribes to the node's command
// subject, hands each decoded command to its handler and publishes the handler's reply. It
// reconnects by itself; every change of state goes through its own loop thread.
#include <memory>
#include <optional>
#include <thread>

#include "core/error.hpp"
#include "log/logger.hpp"
#include "nats/config.hpp"
#include "nats/envelope.hpp"

namespace natsclient {

// Base of the handler interfaces; a handler implements NatsMessageHandler and may implement
// the other two.
class NatsHandler {
 public:
  virtual ~NatsHandler() = default;
};

class NatsMessageHandler : public virtual NatsHandler {
 public:
  // replyRequested: the message has a reply subject. Returns the reply, or none.
  virtual std::optional<NatsReply> OnMessage(const NatsPayload& payload, bool replyRequested) = 0;
};

class NatsConnectHandler : public virtual NatsHandler {
 public:
  virtual void OnConnect() = 0;
};

class NatsDisconnectHandler : public virtual NatsHandler {
 public:
  virtual void OnDisconnect() = 0;
};

// "node.<id>.command".
std::string CommandSubject(const std::string& nodeId);

class NatsSubscriber {
 public:
  // Fails with "cfg cannot be nil" or "handler interface must implement MessageHandler". The
  // subscriber keeps only a weak reference to the handler (the handler usually owns it). It
  // returns at once; connecting goes on in the background.
  static core::Result<std::unique_ptr<NatsSubscriber>> NewNatsSubscriber(
      const NatsConfig* cfg, logging::Logger log, std::shared_ptr<NatsHandler> handler);

  ~NatsSubscriber();
  NatsSubscriber(const NatsSubscriber&) = delete;
  NatsSubscriber& operator=(const NatsSubscriber&) = delete;

  // Stores a copy and reconnects with it.
  core::Error SetConfig(const NatsConfig* cfg);
  NatsConfig GetConfig() const;
  // Stops the loop after it has torn the connection down; later calls do nothing.
  void Close();

  struct Core;

 private:
  explicit NatsSubscriber(std::shared_ptr<Core> core);
  std::shared_ptr<Core> core_;
  std::thread loop_;
};

}  // namespace natsclient
