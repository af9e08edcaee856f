#pragma once
// What both command-channel benchmarks need from the test world: its backend and NATS
// addresses, a fresh account with a key and a node name, and a handler that says when the
// node's connection is up.
#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

#include "core/error.hpp"
#include "core/strings.hpp"
#include "nats/server.hpp"
#include "world/world_client.hpp"

namespace natsbench {

class Connected : public natsclient::NatsConnectHandler {
 public:
  void OnConnect() override {
    std::lock_guard lk(mu_);
    connected_ = true;
    cv_.notify_all();
  }
  bool Wait(std::chrono::seconds limit) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return connected_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool connected_ = false;
};

struct BenchAccount {
  world::Env env;
  std::string backend;  // the backend stand-in's base URL
  std::string natsUrl;
  std::string account, key, node;
};

// A new account of the world (in `worldDir`) with one key; the node is not associated yet.
inline core::Result<BenchAccount> NewBenchAccount(const std::string& worldDir) {
  auto env = world::LoadWorldEnv(worldDir);
  if (!env) return core::Fail(core::Error::Wrap("start tests/world/world up", env.error()));
  auto backend = world::EnvValue(*env, "VEXA_WORLD_BACKEND_URL");
  auto natsUrl = world::EnvValue(*env, "VEXA_WORLD_NATS_URL");
  if (!backend || !natsUrl) return core::Fail(core::Error::New("incomplete world env"));
  const std::string suffix = core::NewUuidHex().substr(0, 12);
  BenchAccount a{
      *env, *backend, *natsUrl, "bench-" + suffix, "bench-key-" + suffix, "bench-" + suffix};
  httplib::Client admin(a.backend);
  auto r = admin.Post("/__admin/accounts",
                      nlohmann::json{{"id", a.account}, {"apiKeys", {a.key}}}.dump(),
                      "application/json");
  if (!r || r->status != 201) return core::Fail(core::Error::New("cannot create the account"));
  return a;
}

}  // namespace natsbench
