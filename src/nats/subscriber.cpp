/*
 * Keeps one NATS connection subscribed to the node's command subject and passes each decodable
 * command to the handler, publishing its answer when the sender asked for one. A single loop
 * thread makes and tears down connections; other threads only set flags under loopMu and wake it,
 * so requests made while one is pending merge. Each connect starts by tearing down the previous
 * connection, then creates a fresh user key with which the library's callbacks fetch a JWT and
 * sign the server's nonce. Callback state lives in a separate heap object per connection, which is
 * freed only once the library is done with it.
 */
#include "nats/subscriber.hpp"

#include <nats/nats.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <list>
#include <mutex>
#include <optional>

#include "backend/client.hpp"
#include "core/context.hpp"
#include "nkeys/nkeys.hpp"

namespace natsclient {

// Node id "n1" gives "node.n1.command". The id is inserted unchanged, so a dot in it would add
// another subject level.
std::string CommandSubject(const std::string& nodeId) { return "node." + nodeId + ".command"; }

namespace {

using Clock = std::chrono::steady_clock;

// How long a tear-down waits for commands still being handled, and for the client library's
// closed event. Both are far above what a healthy connection needs; when they pass, the
// connection's callback state is kept rather than freed under a callback that may still run.
constexpr std::chrono::milliseconds kDrainWait{60000};
constexpr std::chrono::milliseconds kClosedEventWait{15000};

// Call this on the thread where the library call failed and before the next library call, because
// the library keeps its last error per thread. The detail is appended only when it adds something
// to the status text.
core::Error natsError(natsStatus s) {
  const char* last = nats_GetLastError(nullptr);
  std::string text = natsStatus_GetText(s);
  if (last && *last && text != last) text += std::string(": ") + last;
  return core::Error::New(text, "nats.Error");
}

core::Error connectionError(natsConnection* nc) {
  const char* text = nullptr;
  natsStatus s = natsConnection_GetLastError(nc, &text);
  if (s == NATS_OK) return {};
  std::string msg = natsStatus_GetText(s);
  if (text && *text && msg != text) msg = text;
  return core::Error::New(msg, "nats.Error");
}

// Gives an empty string when there is no connected server or the URL does not fit the buffer, so
// it is suitable for logging only.
std::string connectedUrl(natsConnection* nc) {
  char buf[512] = {0};
  if (natsConnection_GetConnectedUrl(nc, buf, sizeof buf) != NATS_OK) return {};
  return buf;
}

// Integer division drops the remainder: 1,500,000 ns becomes 1, and anything under a millisecond
// becomes 0.
std::int64_t millis(core::Duration d) { return d.ns / core::Duration::Millisecond; }

// A copy the client library frees with free().
char* mallocCopy(std::string_view s) {
  auto* p = static_cast<char*>(std::malloc(s.size() + 1));
  if (!p) return nullptr;
  std::memcpy(p, s.data(), s.size());
  p[s.size()] = '\0';
  return p;
}

}  // namespace

// What the client library's callbacks of one connection reach through their closure: the
// configuration copy that connection was made with and its key pair.
struct ConnCtx {
  // Weak, because this object can outlive the Core while it waits for late callbacks. Callbacks
  // lock it and skip the Core's part when it is gone.
  std::weak_ptr<NatsSubscriber::Core> core;
  NatsConfig cfg;
  logging::Logger log;

  // Guards key: library threads read it in onJwt and onSign while the run loop may be wiping it.
  std::mutex keyMu;
  std::optional<nkeys::KeyPair> key;

  // Set by the run loop before it closes the connection itself.
  std::atomic<bool> closing{false};
  // Number of onMsg calls now running. freeIfSettled refuses to delete this object until it is
  // back at zero.
  std::atomic<int> inflight{0};

  // Guards closedEvent and failedAt; inflight is also decremented under it, so freeIfSettled sees
  // all three consistently.
  std::mutex mu;
  std::condition_variable cv;
  bool closedEvent = false;
  // A connect that failed leaves no connection to close; its state is freed once any late
  // callback of the library would have run.
  std::optional<Clock::time_point> failedAt;
};

struct NatsSubscriber::Core : std::enable_shared_from_this<NatsSubscriber::Core> {
  logging::Logger log;
  // Weak, since the handler may own the subscriber, as NatsServer does; a strong pointer would
  // make a cycle that keeps both alive.
  std::weak_ptr<NatsHandler> handler;

  mutable std::mutex cfgMu;
  NatsConfig cfg;

  // Guards connectQueued, lastConnectStart, closeRequested and closeDone. loopCv serves both
  // directions: it wakes the loop for work and wakes Close when the loop is done.
  std::mutex loopMu;
  std::condition_variable loopCv;
  bool connectQueued = false;
  // When the loop last began a connect (guarded by loopMu).
  std::optional<Clock::time_point> lastConnectStart;
  bool closeRequested = false;
  bool closeDone = false;
  // Cancelled at close: ends the short-lived retry threads.
  core::Context life = core::Context::WithCancel(core::Context::Background());

  // The connection; touched by the run loop only.
  natsConnection* nc = nullptr;
  natsSubscription* sub = nullptr;
  // Owned through a raw pointer because the library holds the same address as its closure.
  // teardown either deletes it or moves it to retired.
  ConnCtx* conn = nullptr;
  // Callback states whose connection is gone but which could not be freed yet; each teardown tries
  // them again.
  std::list<ConnCtx*> retired;

  // Passing true drops the five-second wait for failed connects. A state with a running command,
  // or one whose closed event never came, is still left allocated.
  ~Core() {
    for (ConnCtx* c : retired) freeIfSettled(c, true);
  }

  NatsConfig getConfig() const {
    std::lock_guard lk(cfgMu);
    return cfg.Copy();
  }

  void queueConnect() {
    std::unique_lock lk(loopMu);
    if (connectQueued) {
      lk.unlock();
      log.V(1).Info("connect already queued");
      return;
    }
    connectQueued = true;
    lk.unlock();
    loopCv.notify_all();
    log.V(1).Info("queued connect");
  }

  void run() {
    log.Info("run");
    for (;;) {
      bool doClose = false;
      {
        std::unique_lock lk(loopMu);
        loopCv.wait(lk, [&] { return connectQueued || closeRequested; });
        // Close wins over a queued connect, so no new connection is made once closing was
        // requested.
        doClose = closeRequested;
        // Cleared before the work starts, not after it. A request that arrives during connect,
        // such as a new configuration, then sets the flag again and causes another pass.
        if (!doClose) connectQueued = false;
      }
      if (doClose) {
        log.Info("handle close");
        teardown();
        log.Info("leaving run");
        {
          std::lock_guard lk(loopMu);
          closeDone = true;
        }
        loopCv.notify_all();
        return;
      }
      log.Info("handle connect");
      teardown();
      {
        // Taken before connect, so that pacing counts from the start of the attempt even if the
        // server closes the connection during the handshake.
        std::lock_guard lk(loopMu);
        lastConnectStart = Clock::now();
      }
      if (auto err = connect()) {
        log.Error(err, "connect failed");
        retryLater();
      }
    }
  }

  // Sleeps on a detached thread so the loop stays free to handle a close or a new configuration
  // meanwhile. The thread holds only a weak pointer and so does not keep the Core alive while it
  // waits.
  void retryLater() {
    std::weak_ptr<Core> self = weak_from_this();
    core::Duration delay = getConfig().ConnectRetryDelay;
    core::Context until = life;
    std::thread([self, delay, until] {
      if (!until.SleepFor(delay.chrono())) return;
      if (auto c = self.lock()) c->queueConnect();
    }).detach();
  }

  // A reconnect asked for by the connection's own events (closed, asynchronous error). It waits
  // until ConnectRetryDelay has passed since the last connect began: a connection that the
  // server ends at once (a refused JWT closes it during the handshake) would otherwise be made
  // again and again without pause.
  void queuePacedConnect() {
    core::Duration delay = getConfig().ConnectRetryDelay;
    std::optional<Clock::time_point> last;
    {
      std::lock_guard lk(loopMu);
      last = lastConnectStart;
    }
    // With a delay of 10 s and a connect begun 3 s ago, wait is 7 s. After 12 s it would be -2 s,
    // and the connect is queued at once.
    auto wait = last ? *last + delay.chrono() - Clock::now() : Clock::duration::zero();
    if (wait <= Clock::duration::zero()) {
      queueConnect();
      return;
    }
    log.V(1).Info("reconnect paced", "wait", core::Duration(wait).String());
    std::weak_ptr<Core> self = weak_from_this();
    core::Context until = life;
    std::thread([self, wait, until] {
      if (!until.SleepFor(wait)) return;
      if (auto c = self.lock()) c->queueConnect();
    }).detach();
  }

  core::Error connect();
  void teardown();
  void handleMessage(natsConnection* nc, natsMsg* msg);

  // Runs the handler on its own thread, so a slow OnConnect or OnDisconnect holds up neither the
  // library's callback thread nor the run loop. Nothing orders these threads: a connect and a
  // disconnect in quick succession may reach the handler in either order. Handlers without the
  // matching interface are skipped.
  static void spawnHandler(const std::weak_ptr<Core>& w, bool connected) {
    auto c = w.lock();
    if (!c) return;
    std::weak_ptr<NatsHandler> h = c->handler;
    std::thread([h, connected] {
      auto sp = h.lock();
      if (!sp) return;
      if (connected) {
        if (auto* x = dynamic_cast<NatsConnectHandler*>(sp.get())) x->OnConnect();
      } else {
        if (auto* x = dynamic_cast<NatsDisconnectHandler*>(sp.get())) x->OnDisconnect();
      }
    }).detach();
  }

  // Frees a connection's callback state once the library can no longer call into it.
  static bool freeIfSettled(ConnCtx* c, bool final = false) {
    {
      std::lock_guard lk(c->mu);
      if (c->inflight.load() != 0) return false;
      // A failed connect may never produce a closed event, so age stands in for it: five seconds,
      // or none at all when final is set.
      bool failedLongAgo =
          c->failedAt && (final || Clock::now() - *c->failedAt > std::chrono::seconds(5));
      if (!c->closedEvent && !failedLongAgo) return false;
    }
    // The lock's scope has ended by now, as it must: the mutex is a member of the object being
    // deleted.
    delete c;
    return true;
  }

  // ---- callbacks of the client library ----

  static natsStatus onJwt(char** userJWT, char** customErrTxt, void* closure) {
    auto* c = static_cast<ConnCtx*>(closure);
    c->log.Info("requesting token");
    std::string publicKey;
    {
      // Held only while the public key is read, so the slow backend request below does not block
      // onSign or the wipe in teardown.
      std::lock_guard lk(c->keyMu);
      if (!c->key || c->key->Wiped()) {
        auto err = core::Error::New("user key is gone");
        c->log.Error(err, "failed to produce public key");
        *customErrTxt = mallocCopy(err.message());
        return NATS_ERR;
      }
      publicKey = c->key->PublicKey();
    }
    backend::NodeApiClient api = NewApiClient(c->cfg);
    auto token = api.GetNatsJwt(backend::PublicKeyPayload{publicKey, c->cfg.NodeId});
    if (!token) {
      c->log.Error(token.error(), "failed to get Nats JWT");
      *customErrTxt = mallocCopy(token.error().message());
      return NATS_ERR;
    }
    *userJWT = mallocCopy(*token);
    // The library has its own copy now, so the token does not linger in this string's memory.
    nkeys::WipeText(*token);
    return *userJWT ? NATS_OK : NATS_NO_MEMORY;
  }

  // Signs the server's nonce with the same key whose public half onJwt sent to the backend; the
  // two must match for the server to accept the token. The result is raw bytes with an explicit
  // length and no terminator.
  static natsStatus onSign(char** customErrTxt, unsigned char** signature, int* signatureLength,
                           const char* nonce, void* closure) {
    auto* c = static_cast<ConnCtx*>(closure);
    c->log.Info("signing request");
    // Starts as a failure and is replaced only if the key is still present, so a wiped key falls
    // into the error path below.
    core::Result<std::string> sig = core::Fail(core::Error::New("user key is gone"));
    {
      std::lock_guard lk(c->keyMu);
      if (c->key && !c->key->Wiped()) sig = c->key->SignNonce(nonce ? nonce : "");
    }
    if (!sig) {
      c->log.Error(sig.error(), "sign request failure");
      *customErrTxt = mallocCopy(sig.error().message());
      return NATS_ERR;
    }
    *signature = static_cast<unsigned char*>(std::malloc(sig->size()));
    if (!*signature) return NATS_NO_MEMORY;
    std::memcpy(*signature, sig->data(), sig->size());
    *signatureLength = static_cast<int>(sig->size());
    return NATS_OK;
  }

  // Registered only with RetryOnFailedConnect, when the library may complete the first connection
  // after natsConnection_Connect has returned. A connection that is up at once is announced by
  // connect() itself.
  static void onConnected(natsConnection* nc, void* closure) {
    auto* c = static_cast<ConnCtx*>(closure);
    c->log.Info("connected", "url", connectedUrl(nc));
    spawnHandler(c->core, true);
  }

  static void onReconnected(natsConnection* nc, void* closure) {
    auto* c = static_cast<ConnCtx*>(closure);
    c->log.Info("reconnected", "url", connectedUrl(nc));
    spawnHandler(c->core, true);
  }

  // Queues no connect: the library first retries by itself within MaxReconnects. Only when it
  // gives up does onClosed ask for a new connection.
  static void onDisconnected(natsConnection* nc, void* closure) {
    auto* c = static_cast<ConnCtx*>(closure);
    c->log.Error(connectionError(nc), "disconnect");
    spawnHandler(c->core, false);
  }

  static void onClosed(natsConnection* nc, void* closure) {
    auto* c = static_cast<ConnCtx*>(closure);
    bool expected = c->closing.load();
    c->log.Info("connection closed", "error", connectionError(nc), "expected", expected);
    // Without this check a deliberate teardown would queue a connect for the connection it is just
    // closing.
    if (!expected) {
      if (auto core = c->core.lock()) core->queuePacedConnect();
    }
    // Signalled last, because once closedEvent is set and the mutex released, the run loop may
    // delete c.
    std::lock_guard lk(c->mu);
    c->closedEvent = true;
    c->cv.notify_all();
  }

  // Asks for a whole new connection, even if the present one is still up, since the loop tears
  // down before it connects. The connection's own error text is preferred over the status passed
  // in.
  static void onError(natsConnection* nc, natsSubscription*, natsStatus s, void* closure) {
    auto* c = static_cast<ConnCtx*>(closure);
    core::Error err = connectionError(nc);
    if (!err) err = core::Error::New(natsStatus_GetText(s), "nats.Error");
    c->log.Error(err, "nats reported error");
    if (auto core = c->core.lock()) core->queuePacedConnect();
  }

  // Owns msg and destroys it whether or not it was handled. The locked Core stays alive for the
  // whole command; if it is already gone, the message is dropped without a reply.
  static void onMsg(natsConnection* nc, natsSubscription*, natsMsg* msg, void* closure) {
    auto* c = static_cast<ConnCtx*>(closure);
    c->inflight.fetch_add(1);
    if (auto core = c->core.lock()) core->handleMessage(nc, msg);
    natsMsg_Destroy(msg);
    std::lock_guard lk(c->mu);
    c->inflight.fetch_sub(1);
  }
};

// Runs on the loop thread with nc empty, which the preceding teardown ensures. On failure
// everything made here is released or retired, and the returned error makes run() schedule a
// retry.
core::Error NatsSubscriber::Core::connect() {
  log.Info("connect");
  auto key = nkeys::KeyPair::Create(nkeys::PrefixByte::User);
  if (!key) return core::Error::Wrap("failed to create user", key.error());
  NatsConfig c = getConfig();

  auto* ctx = new ConnCtx();
  ctx->core = weak_from_this();
  ctx->cfg = c.Copy();
  ctx->log = log;
  ctx->key = std::move(*key);

  natsOptions* opts = nullptr;
  // Each step runs only while s is NATS_OK, so the first failure skips the rest and its status
  // reaches natsError below.
  natsStatus s = natsOptions_Create(&opts);
  if (s == NATS_OK) s = natsOptions_SetURL(opts, c.NatsUrl.c_str());
  if (s == NATS_OK) {
    s = natsOptions_SetUserCredentialsCallbacks(opts, &Core::onJwt, ctx, &Core::onSign, ctx);
  }
  if (s == NATS_OK) {
    s = natsOptions_SetRetryOnFailedConnect(
        opts, c.RetryOnFailedConnect, c.RetryOnFailedConnect ? &Core::onConnected : nullptr, ctx);
  }
  if (s == NATS_OK) s = natsOptions_SetReconnectWait(opts, millis(c.ConnectRetryDelay));
  if (s == NATS_OK) s = natsOptions_SetTimeout(opts, millis(c.ConnectTimeout));
  if (s == NATS_OK) s = natsOptions_SetMaxReconnect(opts, c.MaxReconnects);
  if (s == NATS_OK) s = natsOptions_SetPingInterval(opts, millis(c.PingInterval));
  if (s == NATS_OK) s = natsOptions_SetMaxPingsOut(opts, c.MaxPingOut);
  if (s == NATS_OK) s = natsOptions_SetDisconnectedCB(opts, &Core::onDisconnected, ctx);
  if (s == NATS_OK) s = natsOptions_SetReconnectedCB(opts, &Core::onReconnected, ctx);
  if (s == NATS_OK) s = natsOptions_SetClosedCB(opts, &Core::onClosed, ctx);
  if (s == NATS_OK) s = natsOptions_SetErrorHandler(opts, &Core::onError, ctx);

  natsConnection* conn = nullptr;
  bool connectedNow = false;
  if (s == NATS_OK) {
    s = natsConnection_Connect(&conn, opts);
    connectedNow = s == NATS_OK;
    // The library goes on connecting in the background, and its connection object already accepts
    // a subscription. connectedNow stays false, which leaves the announcement to onConnected.
    if (s == NATS_NOT_YET_CONNECTED) s = NATS_OK;
  }
  // Read before natsOptions_Destroy, so that no other library call comes between the failure and
  // its error text.
  core::Error connectErr = s == NATS_OK ? core::Error() : natsError(s);
  natsOptions_Destroy(opts);
  if (connectErr) {
    {
      // A late onJwt or onSign may still hold ctx, so the key is wiped under its mutex and the
      // state is retired instead of deleted.
      std::lock_guard lk(ctx->keyMu);
      ctx->key->Wipe();
    }
    if (conn) natsConnection_Destroy(conn);
    ctx->closing.store(true);
    {
      std::lock_guard lk(ctx->mu);
      ctx->failedAt = Clock::now();
    }
    retired.push_back(ctx);
    return core::Error::Wrap("failed to create nats connection", connectErr);
  }
  nc = conn;
  this->conn = ctx;

  std::string subject = CommandSubject(c.NodeId);
  s = natsConnection_Subscribe(&sub, nc, subject.c_str(), &Core::onMsg, ctx);
  if (s != NATS_OK) {
    // Copied first, because the library calls in teardown could replace the last error.
    core::Error err = natsError(s);
    sub = nullptr;
    teardown();
    return core::Error::Wrap("failed to create nats subscription", err);
  }
  if (connectedNow) {
    // The subscription reaches the server before anybody hears of the connection.
    if (natsConnection_FlushTimeout(nc, std::max<std::int64_t>(millis(c.ConnectTimeout), 1)) !=
        NATS_OK) {
      log.V(1).Info("flush after subscribe failed");
    }
    log.Info("connected", "url", connectedUrl(nc));
    spawnHandler(weak_from_this(), true);
  }
  return {};
}

// Order matters: mark as closing, drain the subscription, close, wait for the closed event, and
// only then destroy the connection and wipe the key. It does nothing more than sweep retired when
// there is no connection, so run() can call it before every connect.
void NatsSubscriber::Core::teardown() {
  // Earlier connections whose callbacks were still pending at their tear-down.
  retired.remove_if([](ConnCtx* c) { return freeIfSettled(c); });
  if (!nc) return;
  log.V(1).Info("close");
  conn->closing.store(true);
  if (sub) {
    // Let the command being handled finish and its reply go out. A drain needs the server, so
    // without a connection the subscription is just dropped.
    if (natsConnection_Status(nc) == NATS_CONN_STATUS_CONNECTED &&
        natsSubscription_DrainTimeout(sub, kDrainWait.count()) == NATS_OK) {
      // Blocks the run loop for up to kDrainWait, so a long command delays a reconnect or close by
      // that much.
      natsSubscription_WaitForDrainCompletion(sub, kDrainWait.count());
    } else {
      natsSubscription_Unsubscribe(sub);
    }
    natsSubscription_Destroy(sub);
    sub = nullptr;
  }
  natsConnection_Close(nc);
  {
    std::unique_lock lk(conn->mu);
    // onClosed runs on a library thread and still uses conn, hence the wait. If it times out,
    // freeIfSettled below declines and the state moves to retired.
    conn->cv.wait_for(lk, kClosedEventWait, [&] { return conn->closedEvent; });
  }
  natsConnection_Destroy(nc);
  nc = nullptr;
  {
    std::lock_guard lk(conn->keyMu);
    if (conn->key) conn->key->Wipe();
  }
  if (!freeIfSettled(conn)) retired.push_back(conn);
  conn = nullptr;
}

// Runs on the library's delivery thread, called from onMsg. Replies go out on the connection the
// message came from, passed in as c, because nc belongs to the run loop.
void NatsSubscriber::Core::handleMessage(natsConnection* c, natsMsg* msg) {
  auto start = Clock::now();
  const char* subj = natsMsg_GetSubject(msg);
  const char* rep = natsMsg_GetReply(msg);
  std::string subject = subj ? subj : "";
  std::string reply = rep ? rep : "";
  const char* raw = natsMsg_GetData(msg);
  std::string data =
      raw ? std::string(raw, static_cast<std::size_t>(natsMsg_GetDataLength(msg))) : std::string();
  log.Info("handle message", "subject", subject, "reply", reply, "data", data);

  auto payload = DecodeNatsPayload(data);
  // An undecodable command gets no answer, even if a reply subject was given; the sender sees only
  // its own timeout.
  if (!payload) {
    log.Error(payload.error(), "failed to deserialize payload");
    return;
  }
  Json payloadJson = ToJson(*payload);
  log.V(1).Info("parsed payload", "payload", payloadJson);

  // The shared pointer keeps the handler alive until OnMessage has returned. A null h makes the
  // cast null as well, so one check covers both cases.
  auto h = handler.lock();
  auto* mh = dynamic_cast<NatsMessageHandler*>(h.get());
  if (!mh) return;
  const bool replyRequested = !reply.empty();
  std::optional<NatsReply> out = mh->OnMessage(*payload, replyRequested);
  if (replyRequested && out) {
    log.V(1).Info("nats sending reply");
    // Invalid UTF-8 in the answer, for example from command output, becomes the replacement
    // character; by default dump would throw here.
    std::string body = out->dump(-1, ' ', false, Json::error_handler_t::replace);
    natsStatus s =
        natsConnection_Publish(c, reply.c_str(), body.data(), static_cast<int>(body.size()));
    if (s != NATS_OK) log.Error(natsError(s), "nats response publish", "payload", *out);
  } else if (replyRequested) {
    log.Error(core::Error::New("a reply was expected but not provided"),
              "a reply was expected but not provided");
  } else if (out) {
    log.Error(core::Error::New("unexpected reply"), "unexpected reply", "payload", *out);
  }
  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  log.Info("processed message", "payload", payloadJson, "elapsed",
           static_cast<std::int64_t>(elapsed.count()));
}

// ---- NatsSubscriber ----

NatsSubscriber::NatsSubscriber(std::shared_ptr<Core> core) : core_(std::move(core)) {}

// A null handler fails the same check as one without NatsMessageHandler, since the cast gives null
// for both. The subscriber does not keep the handler alive; the caller must. Success means only
// that the loop was started, not that a connection exists.
core::Result<std::unique_ptr<NatsSubscriber>> NatsSubscriber::NewNatsSubscriber(
    const NatsConfig* cfg, logging::Logger log, std::shared_ptr<NatsHandler> handler) {
  if (!cfg) return core::Fail(core::Error::New("cfg cannot be nil"));
  if (!dynamic_cast<NatsMessageHandler*>(handler.get())) {
    return core::Fail(core::Error::New("handler interface must implement MessageHandler"));
  }
  log.Info("connection parameters", "ConnectRetryDelay", cfg->ConnectRetryDelay.String(),
           "ConnectTimeout", cfg->ConnectTimeout.String(), "RetryOnFailedConnect",
           cfg->RetryOnFailedConnect, "MaxReconnects", cfg->MaxReconnects, "PingInterval",
           cfg->PingInterval.String(), "MaxPingOut", cfg->MaxPingOut);
  auto core = std::make_shared<Core>();
  core->log = log;
  core->handler = handler;
  core->cfg = cfg->Copy();
  std::unique_ptr<NatsSubscriber> s(new NatsSubscriber(core));
  // The thread holds its own shared pointer, so the Core outlives the loop. Its fields are filled
  // in before this point because run() starts reading them at once.
  s->loop_ = std::thread([core] { core->run(); });
  core->queueConnect();
  return s;
}

NatsSubscriber::~NatsSubscriber() { Close(); }

// Stores the copy before queueing, so the connect this triggers sees the new values. It returns
// without waiting, and a later connection failure is only logged.
core::Error NatsSubscriber::SetConfig(const NatsConfig* cfg) {
  if (!cfg) return core::Error::New("cfg cannot be nil");
  {
    std::lock_guard lk(core_->cfgMu);
    core_->cfg = cfg->Copy();
  }
  core_->queueConnect();
  return {};
}

NatsConfig NatsSubscriber::GetConfig() const { return core_->getConfig(); }

// Returns after the loop has torn down the connection and ended, which includes any drain. It must
// not be called on the loop thread, which would wait for itself. A second call returns at once,
// even while the first is still waiting.
void NatsSubscriber::Close() {
  {
    std::unique_lock lk(core_->loopMu);
    if (core_->closeRequested) return;
    core_->closeRequested = true;
  }
  core_->loopCv.notify_all();
  // Wakes the detached retry threads early, so none of them sleeps out its delay and queues a
  // connect after the close.
  core_->life.Cancel();
  {
    std::unique_lock lk(core_->loopMu);
    core_->loopCv.wait(lk, [&] { return core_->closeDone; });
  }
  if (loop_.joinable()) loop_.join();
}

}  // namespace natsclient
