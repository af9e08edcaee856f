/*
 * Gives tests access to a running world: its settings, a NATS connection for sending commands to
 * nodes, and removal of the node cluster's Docker objects. Settings are read from a KEY=VALUE file
 * into an Env, from which Commander::Connect takes the server URL and the paths of its JWT and
 * seed files. A connected Commander then wraps each command in an envelope, publishes it on the
 * node's subject and waits for one reply. Failures come back as core errors rather than
 * exceptions.
 */
#include "world/world_client.hpp"

#include <nats/nats.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "core/process.hpp"
#include "core/strings.hpp"
#include "nkeys/nkeys.hpp"

namespace world {

core::Result<std::string> ReadTextFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return core::Fail(core::Errorf("open {}: cannot read", path));
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

core::Result<Env> ReadEnvFile(const std::string& path) {
  auto text = ReadTextFile(path);
  if (!text) return core::Fail(text.error());
  Env env;
  for (const auto& raw : core::Split(*text, "\n")) {
    std::string_view line = core::TrimSpace(raw);
    // Comments are recognised at the start of a line; a # further on stays part of the value.
    if (line.empty() || line.front() == '#') continue;
    // The first equals sign splits the line, so "URL=a=b" gives the key URL and the value a=b. A
    // line without one, or with an empty key, fails the whole file.
    auto eq = line.find('=');
    if (eq == std::string_view::npos || eq == 0) {
      return core::Fail(core::Errorf("{}: malformed line {:?}", path, std::string(line)));
    }
    // A repeated key keeps its last value. Spaces next to the equals sign are not trimmed.
    env[std::string(line.substr(0, eq))] = std::string(line.substr(eq + 1));
  }
  return env;
}

core::Result<Env> LoadWorldEnv(const std::string& fallbackDir) {
  // An explicit file wins over a directory, and both win over the fallback. A variable set to the
  // empty string counts as unset. The first choice found is final: if its file cannot be read, the
  // next is not tried.
  if (const char* f = std::getenv("VEXA_WORLD_ENV"); f && *f) return ReadEnvFile(f);
  if (const char* d = std::getenv("VEXA_WORLD_DIR"); d && *d) {
    return ReadEnvFile(core::PathJoin({d, "world.env"}));
  }
  if (!fallbackDir.empty()) return ReadEnvFile(core::PathJoin({fallbackDir, "world.env"}));
  return core::Fail(core::Error::New("no test world: set VEXA_WORLD_DIR or VEXA_WORLD_ENV"));
}

core::Result<std::string> EnvValue(const Env& env, const std::string& key) {
  auto it = env.find(key);
  // An empty value is reported like a missing key, so callers never receive an empty setting.
  if (it == env.end() || it->second.empty()) {
    return core::Fail(core::Errorf("world env has no {}", key));
  }
  return it->second;
}

namespace {

core::Error natsError(std::string_view what, natsStatus s) {
  const char* last = nats_GetLastError(nullptr);
  return core::Errorf("{}: {}{}{}", what, natsStatus_GetText(s), last && *last ? ": " : "",
                      last ? last : "");
}

}  // namespace

// Holds what the credential callbacks need while connecting. The library stores its address as
// closure, so it lives on the heap and keeps that address when ownership moves into the Commander.
struct Commander::Impl {
  std::string jwt;
  std::optional<nkeys::KeyPair> key;
  natsConnection* nc = nullptr;

  static natsStatus onJwt(char** userJWT, char** customErrTxt, void* closure) {
    auto* self = static_cast<Impl*>(closure);
    *userJWT = strdup(self->jwt.c_str());
    (void)customErrTxt;
    return *userJWT ? NATS_OK : NATS_NO_MEMORY;
  }
  static natsStatus onSign(char** customErrTxt, unsigned char** signature, int* signatureLength,
                           const char* nonce, void* closure) {
    auto* self = static_cast<Impl*>(closure);
    auto sig = self->key->SignNonce(nonce);
    if (!sig) {
      *customErrTxt = strdup("signing failed");
      return NATS_ERR;
    }
    *signature = static_cast<unsigned char*>(std::malloc(sig->size()));
    // The library takes over this malloc'ed buffer and frees it after use.
    if (!*signature) return NATS_NO_MEMORY;
    std::memcpy(*signature, sig->data(), sig->size());
    *signatureLength = static_cast<int>(sig->size());
    return NATS_OK;
  }
};

Commander::Commander(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Commander::~Commander() {
  // The connection is closed in the destructor body, before impl_ is released, because its
  // callbacks point into Impl.
  if (impl_ && impl_->nc) natsConnection_Destroy(impl_->nc);
}

core::Result<std::unique_ptr<Commander>> Commander::Connect(const Env& env) {
  auto url = EnvValue(env, "VEXA_WORLD_NATS_URL");
  auto jwtFile = EnvValue(env, "VEXA_WORLD_COMMANDER_JWT_FILE");
  auto seedFile = EnvValue(env, "VEXA_WORLD_COMMANDER_SEED_FILE");
  if (!url) return core::Fail(url.error());
  if (!jwtFile) return core::Fail(jwtFile.error());
  if (!seedFile) return core::Fail(seedFile.error());
  auto jwt = ReadTextFile(*jwtFile);
  if (!jwt) return core::Fail(jwt.error());
  auto seed = ReadTextFile(*seedFile);
  if (!seed) return core::Fail(seed.error());
  // Key files usually end in a newline, which would not decode as part of the seed.
  std::string seedText(core::TrimSpace(*seed));
  nkeys::WipeText(*seed);
  auto key = nkeys::KeyPair::FromSeed(seedText);
  // Wiped before the result is checked, so the seed text is cleared on the failure path as well.
  nkeys::WipeText(seedText);
  if (!key) return core::Fail(core::Error::Wrap("commander seed", key.error()));

  auto impl = std::make_unique<Impl>();
  impl->jwt = std::string(core::TrimSpace(*jwt));
  impl->key = std::move(*key);

  natsOptions* opts = nullptr;
  natsStatus s = natsOptions_Create(&opts);
  if (s == NATS_OK) s = natsOptions_SetURL(opts, url->c_str());
  if (s == NATS_OK) s = natsOptions_SetTimeout(opts, 5000);
  if (s == NATS_OK) s = natsOptions_SetMaxReconnect(opts, 0);
  if (s == NATS_OK) {
    s = natsOptions_SetUserCredentialsCallbacks(opts, &Impl::onJwt, impl.get(), &Impl::onSign,
                                                impl.get());
  }
  if (s == NATS_OK) s = natsConnection_Connect(&impl->nc, opts);
  natsOptions_Destroy(opts);
  // On failure the local unique_ptr releases Impl, and no Commander is created.
  if (s != NATS_OK) return core::Fail(natsError("commander connect", s));
  return std::unique_ptr<Commander>(new Commander(std::move(impl)));
}

nlohmann::json Commander::Envelope(const std::string& nodeId, const std::string& command,
                                   const nlohmann::json& args) {
  nlohmann::json data = {{"command", command}};
  // Null args leave the field out, while an empty object is sent as "args": {}. For node n1 and
  // command PING with null args the result is {"pattern": "node.n1.command", "data": {"command":
  // "PING"}}.
  if (!args.is_null()) data["args"] = args;
  return {{"pattern", "node." + nodeId + ".command"}, {"data", data}};
}

// Sends the bytes as given, so a test can also send text that is not a valid envelope. Blocks
// until a reply arrives or the timeout passes.
core::Result<std::string> Commander::RequestRaw(const std::string& nodeId, const std::string& data,
                                                std::chrono::milliseconds timeout) {
  std::string subject = "node." + nodeId + ".command";
  natsMsg* reply = nullptr;
  natsStatus s =
      natsConnection_Request(&reply, impl_->nc, subject.c_str(), data.data(),
                             static_cast<int>(data.size()), static_cast<int64_t>(timeout.count()));
  if (s != NATS_OK) return core::Fail(natsError("request " + subject, s));
  // The text is copied out by length before the message that owns it is destroyed.
  std::string out(natsMsg_GetData(reply), static_cast<std::size_t>(natsMsg_GetDataLength(reply)));
  natsMsg_Destroy(reply);
  return out;
}

core::Result<nlohmann::json> Commander::Request(const std::string& nodeId,
                                                const std::string& command,
                                                const nlohmann::json& args,
                                                std::chrono::milliseconds timeout) {
  auto raw = RequestRaw(nodeId, Envelope(nodeId, command, args).dump(), timeout);
  if (!raw) return core::Fail(raw.error());
  // A reply that is not JSON becomes an error result, so callers handle it like a failed request.
  try {
    return nlohmann::json::parse(*raw);
  } catch (const nlohmann::json::exception& e) {
    return core::Fail(core::Errorf("reply is not JSON: {}", e.what()));
  }
}

core::Error RemoveNodeCluster() {
  // Containers go first, since Docker refuses to remove a network or volume still in use. With no
  // matching containers that step is skipped. A failed container removal exits with 1, while
  // failures to remove the network or volume, for instance because they do not exist, are ignored
  // through the final true.
  auto r = core::RunProcess({"sh", "-c",
                             "ids=$(docker ps -aq --filter label=k3d.cluster=vexa-node); "
                             "[ -z \"$ids\" ] || docker rm -f -v $ids >/dev/null || exit 1; "
                             "docker network rm k3d-vexa-node >/dev/null 2>&1; "
                             "docker volume rm -f k3d-vexa-node-images >/dev/null 2>&1; true"});
  if (!r) return r.error();
  if (r->exitCode != 0) return core::Errorf("removing the node cluster: {}", r->err);
  return {};
}

}  // namespace world
