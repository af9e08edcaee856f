/*
 * Connects to a NATS server with credentials read from files named in the environment, and
 * publishes each request with a reply subject that ends in its number. Replies arrive on the
 * client library's thread, where onReply reads the number back from the subject and records it
 * under a mutex. Test threads wait on those records or copy them. Connect is the only way to get
 * an object, and it returns null on any failure.
 */
#pragma once
// The backend's side of the command channel for reliability tests: a connection of the world's
// commander user that reconnects by itself (publishes made while the server is away wait in the
// client's buffer), sends numbered commands without waiting and counts the replies per number.
#include <nats/nats.h>

#include <cstdlib>
#include <cstring>
#include <map>

#include "core/strings.hpp"
#include "nkeys/nkeys.hpp"
#include "world/world_client.hpp"

namespace nats_test {

class Requester {
 public:
  // url: the server to use (default: the world's).
  static std::unique_ptr<Requester> Connect(const world::Env& env, const std::string& url = {}) {
    // The constructor is private, so make_unique cannot be used. The object lives on the heap
    // because the client's callbacks keep its address, which must not change.
    auto r = std::unique_ptr<Requester>(new Requester());
    auto jwt =
        world::ReadTextFile(world::EnvValue(env, "VEXA_WORLD_COMMANDER_JWT_FILE").value_or(""));
    auto seed =
        world::ReadTextFile(world::EnvValue(env, "VEXA_WORLD_COMMANDER_SEED_FILE").value_or(""));
    if (!jwt || !seed) return nullptr;
    r->jwt_ = std::string(core::TrimSpace(*jwt));
    std::string seedText(core::TrimSpace(*seed));
    auto key = nkeys::KeyPair::FromSeed(seedText);
    // Both copies of the seed are wiped before the key is checked, so a bad seed is cleared too.
    nkeys::WipeText(seedText);
    nkeys::WipeText(*seed);
    if (!key) return nullptr;
    r->key_ = std::make_unique<nkeys::KeyPair>(std::move(*key));
    std::string target =
        url.empty() ? world::EnvValue(env, "VEXA_WORLD_NATS_URL").value_or("") : url;
    // A fresh inbox for each object keeps the replies of different requesters apart.
    r->inbox_ = "_INBOX." + core::NewUuidHex();

    natsOptions* opts = nullptr;
    // Each step runs only if the one before succeeded, so the first error falls through to the
    // cleanup.
    natsStatus s = natsOptions_Create(&opts);
    if (s == NATS_OK) s = natsOptions_SetURL(opts, target.c_str());
    if (s == NATS_OK) s = natsOptions_SetTimeout(opts, 5000);
    // A negative limit means it never gives up reconnecting; the wait below is in milliseconds.
    if (s == NATS_OK) s = natsOptions_SetMaxReconnect(opts, -1);
    if (s == NATS_OK) s = natsOptions_SetReconnectWait(opts, 100);
    if (s == NATS_OK) s = natsOptions_SetRetryOnFailedConnect(opts, false, nullptr, nullptr);
    if (s == NATS_OK) {
      s = natsOptions_SetUserCredentialsCallbacks(opts, &Requester::onJwt, r.get(),
                                                  &Requester::onSign, r.get());
    }
    if (s == NATS_OK) s = natsConnection_Connect(&r->nc_, opts);
    // Needed on success and failure alike, as the connection works on its own copy of the options.
    natsOptions_Destroy(opts);
    if (s != NATS_OK) return nullptr;
    s = natsConnection_Subscribe(&r->sub_, r->nc_, (r->inbox_ + ".*").c_str(), &Requester::onReply,
                                 r.get());
    // The round trip makes sure the server knows the subscription before a first request can be
    // answered.
    if (s == NATS_OK) s = natsConnection_Flush(r->nc_);
    if (s != NATS_OK) return nullptr;
    return r;
  }

  // Also cleans up after a Connect that failed halfway, hence the null checks.
  ~Requester() {
    if (sub_) natsSubscription_Destroy(sub_);
    if (nc_) {
      natsConnection_Close(nc_);
      natsConnection_Destroy(nc_);
    }
  }

  // Publishes the raw data as request number n (replies come to inbox.n).
  bool Send(const std::string& nodeId, int n, const std::string& data) {
    // Request 7 gets the reply subject inbox_ + ".7", which the ".*" subscription matches.
    std::string reply = inbox_ + "." + std::to_string(n);
    std::string subject = "node." + nodeId + ".command";
    // Success means the client took the message, not that the server or the node has it.
    return natsConnection_PublishRequest(nc_, subject.c_str(), reply.c_str(), data.data(),
                                         static_cast<int>(data.size())) == NATS_OK;
  }
  bool SendCommand(const std::string& nodeId, int n, const std::string& command,
                   const nlohmann::json& args = nullptr) {
    return Send(nodeId, n, world::Commander::Envelope(nodeId, command, args).dump());
  }
  // Waits up to 5 seconds for the server to confirm that it has processed what was published
  // before.
  bool Flush() { return natsConnection_FlushTimeout(nc_, 5000) == NATS_OK; }

  // Waits until pred holds for the replies (number -> count of replies; last reply data).
  bool Wait(const std::function<bool(const std::map<int, int>&)>& pred,
            std::chrono::seconds limit = std::chrono::seconds(30)) {
    // pred runs with mu_ held, so it must use the map it is given: calling Counts or Order from it
    // would deadlock.
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return pred(counts_); });
  }
  std::map<int, int> Counts() {
    std::lock_guard lk(mu_);
    return counts_;
  }
  // An empty string may mean no reply or an empty one; Counts tells them apart.
  std::string ReplyOf(int n) {
    std::lock_guard lk(mu_);
    auto it = data_.find(n);
    return it == data_.end() ? std::string() : it->second;
  }
  // Forgets the replies so far.
  void Reset() {
    std::lock_guard lk(mu_);
    counts_.clear();
    data_.clear();
    order_.clear();
  }
  // Reply numbers in arrival order.
  std::vector<int> Order() {
    std::lock_guard lk(mu_);
    return order_;
  }

 private:
  Requester() = default;

  // The client library frees the returned string, so it gets a malloc'd copy and not a pointer
  // into jwt_.
  static natsStatus onJwt(char** userJWT, char**, void* closure) {
    auto* self = static_cast<Requester*>(closure);
    *userJWT = strdup(self->jwt_.c_str());
    return *userJWT ? NATS_OK : NATS_NO_MEMORY;
  }
  // Signs the server's nonce. The signature goes into a malloc'd buffer because the library frees
  // it.
  static natsStatus onSign(char** customErrTxt, unsigned char** signature, int* signatureLength,
                           const char* nonce, void* closure) {
    auto* self = static_cast<Requester*>(closure);
    auto sig = self->key_->SignNonce(nonce);
    if (!sig) {
      *customErrTxt = strdup("signing failed");
      return NATS_ERR;
    }
    *signature = static_cast<unsigned char*>(std::malloc(sig->size()));
    if (!*signature) return NATS_NO_MEMORY;
    std::memcpy(*signature, sig->data(), sig->size());
    *signatureLength = static_cast<int>(sig->size());
    return NATS_OK;
  }
  static void onReply(natsConnection*, natsSubscription*, natsMsg* msg, void* closure) {
    auto* self = static_cast<Requester*>(closure);
    std::string subject = natsMsg_GetSubject(msg);
    // Takes the part after the last dot, so a subject ending in ".12" gives 12.
    int n = std::atoi(subject.substr(subject.rfind('.') + 1).c_str());
    std::string data(natsMsg_GetData(msg), static_cast<std::size_t>(natsMsg_GetDataLength(msg)));
    // The callback owns the message, so it is destroyed here, after the subject and data have been
    // copied out.
    natsMsg_Destroy(msg);
    std::lock_guard lk(self->mu_);
    // A second reply to the same number raises its count and is added to order_ again, while data_
    // keeps only the latest.
    ++self->counts_[n];
    self->data_[n] = std::move(data);
    self->order_.push_back(n);
    self->cv_.notify_all();
  }

  std::string jwt_;
  std::unique_ptr<nkeys::KeyPair> key_;
  std::string inbox_;
  natsConnection* nc_ = nullptr;
  natsSubscription* sub_ = nullptr;
  // Guards counts_, data_ and order_, which the client's thread fills while tests read them.
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<int, int> counts_;
  std::map<int, std::string> data_;
  std::vector<int> order_;
};

}  // namespace nats_test
