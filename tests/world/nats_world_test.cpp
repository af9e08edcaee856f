// The world's NATS server with user JWTs issued by the backend stand-in.
#include <nats/nats.h>

#include <condition_variable>
#include <cstring>
#include <mutex>

#include "nkeys/nkeys.hpp"
#include "world/world_test_support.hpp"

using world_test::json;
using world_test::Unique;
using world_test::WorldTest;

namespace {

// A node-side connection: a fresh user key pair, a JWT from the stand-in for it, and the
// server's nonce signed with the pair, as the node does it.
struct NodeConnection {
  std::string jwt;
  std::optional<nkeys::KeyPair> key;
  // Stays null until Connect succeeds, which is why the destructor checks it. The library holds
  // this object's address as callback closure, so the object must stay in place and outlive the
  // connection.
  natsConnection* nc = nullptr;

  std::mutex mu;
  std::condition_variable cv;
  // Filled by onError on a library thread and read by the test, so access goes through mu.
  std::vector<std::string> asyncErrors;

  ~NodeConnection() {
    if (nc) natsConnection_Destroy(nc);
  }

  static natsStatus onJwt(char** userJWT, char**, void* closure) {
    *userJWT = strdup(static_cast<NodeConnection*>(closure)->jwt.c_str());
    // The library frees the copied JWT itself, so it must come from malloc, which strdup uses.
    return *userJWT ? NATS_OK : NATS_NO_MEMORY;
  }
  static natsStatus onSign(char**, unsigned char** sig, int* len, const char* nonce,
                           void* closure) {
    // Runs during Connect, when the server has sent its nonce. It uses whatever key is set at that
    // moment, which need not be the one the JWT names.
    auto s = static_cast<NodeConnection*>(closure)->key->SignNonce(nonce);
    if (!s) return NATS_ERR;
    *sig = static_cast<unsigned char*>(std::malloc(s->size()));
    if (!*sig) return NATS_NO_MEMORY;
    std::memcpy(*sig, s->data(), s->size());
    *len = static_cast<int>(s->size());
    return NATS_OK;
  }
  // The server's permission refusals arrive here, after the call that caused them has already
  // returned. Each is stored as "status text: detail" for WaitForError to search.
  static void onError(natsConnection* nc, natsSubscription*, natsStatus status, void* closure) {
    auto* self = static_cast<NodeConnection*>(closure);
    const char* text = nullptr;
    natsConnection_GetLastError(nc, &text);
    std::lock_guard lk(self->mu);
    self->asyncErrors.push_back(std::string(natsStatus_GetText(status)) + ": " +
                                (text ? text : ""));
    self->cv.notify_all();
  }

  natsStatus Connect(const std::string& url) {
    natsOptions* opts = nullptr;
    natsStatus s = natsOptions_Create(&opts);
    if (s == NATS_OK) s = natsOptions_SetURL(opts, url.c_str());
    // With no reconnects, a refused or lost connection ends at once instead of being retried
    // behind the test's back.
    if (s == NATS_OK) s = natsOptions_SetMaxReconnect(opts, 0);
    if (s == NATS_OK) s = natsOptions_SetTimeout(opts, 5000);
    if (s == NATS_OK) s = natsOptions_SetErrorHandler(opts, &onError, this);
    if (s == NATS_OK) {
      s = natsOptions_SetUserCredentialsCallbacks(opts, &onJwt, this, &onSign, this);
    }
    if (s == NATS_OK) s = natsConnection_Connect(&nc, opts);
    // The connection keeps its own copy of the options, so they can go whether or not connecting
    // worked.
    natsOptions_Destroy(opts);
    return s;
  }

  // Waits for an asynchronous error whose text contains `what`.
  bool WaitForError(const std::string& what) {
    std::unique_lock lk(mu);
    // The predicate is checked before the first wait and scans the whole list, so an error that
    // arrived before this call is found too. Entries are not removed; after ten seconds without a
    // match the result is false.
    return cv.wait_for(lk, std::chrono::seconds(10), [&] {
      for (const auto& e : asyncErrors) {
        if (e.find(what) != std::string::npos) return true;
      }
      return false;
    });
  }
};

// Answers every command with {"echo": <command>} on the message's reply subject.
void echoReply(natsConnection* nc, natsSubscription*, natsMsg* msg, void*) {
  // With exceptions turned off, malformed text gives a discarded value that is not an object, so
  // the answer becomes "not json" and nothing is thrown through the C callback.
  json in =
      json::parse(std::string(natsMsg_GetData(msg), natsMsg_GetDataLength(msg)), nullptr, false);
  json out = {{"echo", in.is_object() ? in["data"]["command"] : json("not json")}};
  std::string data = out.dump();
  if (natsMsg_GetReply(msg)) {
    natsConnection_Publish(nc, natsMsg_GetReply(msg), data.data(), static_cast<int>(data.size()));
  }
  // The subscription callback owns the message and must destroy it, also when there was no reply
  // subject.
  natsMsg_Destroy(msg);
}

}  // namespace

class WorldNats : public WorldTest {
 protected:
  void SetUp() override {
    WorldTest::SetUp();
    // A failed ASSERT in the base SetUp leaves just that function, so it has to be checked here
    // before env_ is used.
    if (HasFatalFailure()) return;
    auto url = world::EnvValue(env_, "VEXA_WORLD_NATS_URL");
    ASSERT_TRUE(url) << url.error().message();
    natsUrl_ = *url;
  }

  // A connection for `node` whose JWT the stand-in issued for `jwtNode`'s subject.
  std::unique_ptr<NodeConnection> NodeWithJwtFor(const std::string& jwtNode) {
    auto conn = std::make_unique<NodeConnection>();
    auto kp = nkeys::KeyPair::Create(nkeys::PrefixByte::User);
    EXPECT_TRUE(kp);
    // ASSERT macros cannot be used in a function that returns a value. Failures are recorded with
    // EXPECT and reported as null, which callers must check.
    if (!kp) return nullptr;
    auto a = Call("POST", "/api/v3/nats-jwt",
                  json{{"publicKey", kp->PublicKey()}, {"nodeId", jwtNode}}.dump());
    EXPECT_EQ(a.status, 201) << a.body;
    if (a.status != 201) return nullptr;
    conn->jwt = a.Json()["token"].get<std::string>();
    conn->key = std::move(*kp);
    return conn;
  }

  std::string natsUrl_;
};

// Covers the whole path: issued JWT, signed nonce, subscription on the node's own subject, and a
// command sent from a second connection and answered on its reply subject.
TEST_F(WorldNats, NodeConnectsWithIssuedJwtAndAnswersCommands) {
  std::string node = NewNode();
  auto conn = NodeWithJwtFor(node);
  ASSERT_TRUE(conn);
  ASSERT_EQ(conn->Connect(natsUrl_), NATS_OK) << nats_GetLastError(nullptr);

  natsSubscription* sub = nullptr;
  std::string subject = "node." + node + ".command";
  ASSERT_EQ(natsConnection_Subscribe(&sub, conn->nc, subject.c_str(), &echoReply, nullptr),
            NATS_OK);
  // Flush waits for a round trip to the server, so the subscription is in place before the
  // commander, on its own connection, sends the request.
  ASSERT_EQ(natsConnection_Flush(conn->nc), NATS_OK);

  auto commander = world::Commander::Connect(env_);
  ASSERT_TRUE(commander) << commander.error().message();
  auto reply =
      (*commander)->Request(node, "REPORT_STATUS", json::object(), std::chrono::seconds(5));
  ASSERT_TRUE(reply) << reply.error().message();
  // The echo shows that the command name arrived under data.command of the envelope.
  EXPECT_EQ(*reply, (json{{"echo", "REPORT_STATUS"}}));

  // The envelope is what the helper sends.
  EXPECT_EQ(
      world::Commander::Envelope(node, "PULL_CONFIG", {{"a", 1}}),
      (json{{"pattern", subject}, {"data", {{"command", "PULL_CONFIG"}, {"args", {{"a", 1}}}}}}));
  {
    std::lock_guard lk(conn->mu);
    EXPECT_TRUE(conn->asyncErrors.empty());
  }
  natsSubscription_Destroy(sub);
}

TEST_F(WorldNats, JwtForAnotherNodeCannotSubscribeOrPublishElsewhere) {
  std::string node = NewNode();
  std::string other = NewNode();
  auto conn = NodeWithJwtFor(node);
  ASSERT_TRUE(conn);
  ASSERT_EQ(conn->Connect(natsUrl_), NATS_OK) << nats_GetLastError(nullptr);

  natsSubscription* sub = nullptr;
  std::string otherSubject = "node." + other + ".command";
  // Subscribing succeeds locally even when the server will refuse it. The refusal comes later
  // through the error handler, hence NATS_OK here and the wait below.
  ASSERT_EQ(natsConnection_Subscribe(&sub, conn->nc, otherSubject.c_str(), &echoReply, nullptr),
            NATS_OK);
  natsConnection_Flush(conn->nc);
  EXPECT_TRUE(conn->WaitForError("Permissions Violation for Subscription to \"" + otherSubject))
      << "the server accepted a subscription outside the JWT's allow list";

  // Nobody answers on the other node's subject.
  auto commander = world::Commander::Connect(env_);
  ASSERT_TRUE(commander) << commander.error().message();
  auto reply =
      (*commander)->Request(other, "REPORT_STATUS", json::object(), std::chrono::seconds(2));
  // Any failure counts here, be it the two-second timeout or the server reporting that there are
  // no responders.
  EXPECT_FALSE(reply);

  // Publishing anywhere but a reply inbox is refused too.
  const char* data = "{}";
  natsConnection_PublishString(conn->nc, otherSubject.c_str(), data);
  natsConnection_Flush(conn->nc);
  EXPECT_TRUE(conn->WaitForError("Permissions Violation for Publish to \"" + otherSubject));
  natsSubscription_Destroy(sub);
}

TEST_F(WorldNats, JwtOfAnotherKeyPairIsRejected) {
  std::string node = NewNode();
  auto conn = NodeWithJwtFor(node);
  ASSERT_TRUE(conn);
  // Sign the nonce with a different key than the one the JWT names.
  auto stranger = nkeys::KeyPair::Create(nkeys::PrefixByte::User);
  ASSERT_TRUE(stranger);
  // The swap must come before Connect, since onSign reads the key while connecting. The JWT still
  // carries the first pair's public key, so the signature cannot match it.
  conn->key = std::move(*stranger);
  EXPECT_NE(conn->Connect(natsUrl_), NATS_OK);
}
