/*
 * Pulls images, changes network membership and asks for the server version through a docker
 * Client, and chooses the credentials that go with a pull. The cache joins these parts: on a miss
 * it creates a client, looks up credentials for the reference, runs the pull to the end of its
 * stream, then inspects the image and stores the record. Pull progress arrives as raw chunks, is
 * cut into lines, decoded once and handed to the log and the observer.
 */
#include "docker/operations.hpp"

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "core/bounded_read.hpp"
#include "core/strings.hpp"
#include "platform/build_values.hpp"

namespace docker {

namespace {

// getenv returns null for an unset variable, and building a string from null is undefined, so
// unset and empty both come back as an empty string.
std::string envOrEmpty(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

}  // namespace

namespace detail {

namespace {

// Returns JSON null for text that does not parse and for arrays, numbers or strings, so callers
// need only test is_object().
nlohmann::json decodePullLine(std::string_view line) {
  auto obj = core::ReadJson(line);
  if (obj && obj->is_object()) return std::move(*obj);
  return nullptr;
}

}  // namespace

void logPullLine(std::string_view line, const logging::Logger& debug) {
  logPullLine(line, decodePullLine(line), debug);
}

// Keys and values alternate in kv. nlohmann::json keeps its members sorted by key, so
// {"status":"x","id":"a"} is logged with id before status.
void logPullLine(std::string_view line, const nlohmann::json& obj, const logging::Logger& debug) {
  if (obj.is_object()) {
    std::vector<logging::Value> kv;
    for (auto it = obj.begin(); it != obj.end(); ++it) {
      kv.emplace_back(it.key());
      kv.push_back(logging::ToValue(it.value()));
    }
    debug.InfoKV("docker pull", std::move(kv));
    return;
  }
  std::string text = core::ReplaceAll(core::ReplaceAll(std::string(line), "\r", ""), "\n", "");
  if (!text.empty()) debug.Info("docker pull", "output", text);
}

}  // namespace detail

core::Result<std::string> getRegistryAuth(const AuthConfig& auth) {
  // The ordered type keeps the insertion order below, so equal records give the same text. A
  // record with no member set becomes "{}", which encodes to "e30=".
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  auto put = [&](const char* key, const std::string& v) {
    if (!v.empty()) j[key] = v;
  };
  put("username", auth.username);
  put("password", auth.password);
  put("auth", auth.auth);
  put("email", auth.email);
  put("serveraddress", auth.serverAddress);
  put("identitytoken", auth.identityToken);
  put("registrytoken", auth.registryToken);
  std::string text;
  // Strict handling makes dump throw on text that is not valid UTF-8; the catch turns that into an
  // ordinary error result.
  try {
    text = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
  } catch (const std::exception& e) {
    return core::Fail(core::Errorf("error encoding authConfig. err: {}", e.what()));
  }
  return core::Base64Encode(text, /*url=*/true, /*pad=*/true);
}

core::Error DockerImagePull(const core::Context& ctx, Client& cli, const std::string& ref,
                            const std::optional<AuthConfig>& auth, const logging::Logger& log,
                            const PullObserver& observer) {
  logging::Logger debug = log.V(1);
  debug.Info("pulling image", "image", ref);
  std::string encoded;
  if (auth) {
    auto e = getRegistryAuth(*auth);
    if (!e) return e.error();
    encoded = std::move(*e);
  }
  auto stream = cli.ImagePull(ctx, ref, encoded);
  if (!stream) return stream.error();
  // Asked once per pull. With neither debug logging nor an observer the lines are not decoded, but
  // the stream is still read to its end.
  const bool logging = debug.Enabled();
  auto line = [&](std::string_view text) {
    if (!logging && !observer) return;
    const nlohmann::json obj = detail::decodePullLine(text);
    if (logging) detail::logPullLine(text, obj, debug);
    if (observer && obj.is_object()) observer(obj);
  };
  // Holds the bytes after the last newline until the rest of the line arrives. If a chunk ends in
  // {"id" and the next begins with :"a"} and a newline, the line is delivered once, whole, on the
  // second read.
  std::string pending;
  char buf[4096];
  for (;;) {
    auto n = (*stream)->Read(buf, sizeof buf);
    if (!n || *n == 0) break;
    pending.append(buf, *n);
    std::size_t start = 0;
    for (std::size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      // The view points into pending, so the consumed bytes are erased only after the inner loop;
      // an observer gets the decoded object, not this view.
      line(std::string_view(pending).substr(start, nl - start));
    }
    pending.erase(0, start);
  }
  // The stream may end without a final newline; this delivers that last line.
  if (!pending.empty()) line(pending);
  (*stream)->Close();
  // A cancelled pull is not a finished one.
  return ctx.Err();
}

core::Error DockerNetworkConnect(const std::string& network, const std::string& container) {
  auto cli = Client::FromEnv();
  if (!cli) return cli.error();
  return (*cli)->NetworkConnect(core::Context::Background(), network, container);
}

core::Error DockerNetworkDisconnect(const std::string& network, const std::string& container) {
  auto cli = Client::FromEnv();
  if (!cli) return cli.error();
  return (*cli)->NetworkDisconnect(core::Context::Background(), network, container, false);
}

core::Result<std::pair<std::string, std::string>> DockerServerVersion(const core::Context& ctx) {
  auto cli = Client::FromEnv();
  if (!cli) return core::Fail(cli.error());
  auto v = (*cli)->ServerVersion(ctx);
  if (!v) return core::Fail(v.error());
  return std::make_pair(v->version, v->platformName);
}

// With host "r.example", the reference "r.example/app:1" has "/" at index 9 and matches, while
// "r.example.net/app" has "." there and gets nothing. An empty host is refused first, since it
// would be a prefix of every reference.
std::optional<AuthConfig> registryCredentialsFor(std::string_view ref) {
  std::string_view host = platform::MakerRegistryHost();
  // The whole host, up to the "/": "public.ecr.aws.example.net/..." is another registry and
  // must never see the maker's credentials.
  if (host.empty() || !core::StartsWith(ref, host) ||
      (ref.size() > host.size() && ref[host.size()] != '/')) {
    return std::nullopt;
  }
  AuthConfig a;
  a.serverAddress = std::string(host);
  a.username = envOrEmpty("VEXA_REGISTRY_USER");
  a.password = envOrEmpty("VEXA_REGISTRY_PASSWORD");
  return a;
}

ImageCache NewImageCache() { return ImageCache(); }

// A hit answers from the map without making a client. A failed pull or inspect stores nothing, so
// the next request for that reference tries again.
core::Result<std::string> ImageCache::GetLatestImageId(const std::string& ref,
                                                       const std::optional<logging::Logger>& log,
                                                       const core::Context& ctx,
                                                       const PullObserver& observer) {
  if (!log) return core::Fail(core::Error::New("log cannot be nil"));
  if (auto it = images_.find(ref); it != images_.end()) return it->second.id;
  auto cli = Client::FromEnv();
  if (!cli) return core::Fail(core::Error::Wrap("get latest image id, client", cli.error()));
  if (auto err = DockerImagePull(ctx, **cli, ref, registryCredentialsFor(ref), *log, observer)) {
    return core::Fail(core::Error::Wrap("get latest image id, pull", err));
  }
  auto info = (*cli)->ImageInspect(ctx, ref);
  if (!info) return core::Fail(core::Error::Wrap("get latest image id, inspect", info.error()));
  // Copied out before the record is moved into the map.
  std::string id = info->id;
  images_[ref] = std::move(*info);
  return id;
}

// For "host:5000/app:2" the last "/" is at 9 and the tag's ":" at 13, giving Url "host:5000/app"
// and Version "2". Without a port, the first ":" is the tag's own and lies after the last "/", so
// the port check is skipped.
core::Result<Spec> ParseSpec(std::string_view text) {
  const auto invalid = [] { return core::Fail(core::Error::New("invalid spec")); };
  // The tag's ":" comes after the last "/"; before it only a registry port may hold one.
  const auto slash = text.rfind('/');
  const std::size_t nameStart = slash == std::string_view::npos ? 0 : slash + 1;
  const auto colon = text.find(':', nameStart);
  if (colon == std::string_view::npos || text.find(':', colon + 1) != std::string_view::npos) {
    return invalid();
  }
  if (slash != std::string_view::npos) {
    const auto firstSlash = text.find('/');
    const auto portColon = text.find(':');
    if (portColon < slash) {
      // When the ":" lies beyond the first "/", this unsigned length wraps and substr clamps it;
      // the test below then rejects the text before looking at port.
      const auto port = text.substr(portColon + 1, firstSlash - portColon - 1);
      if (portColon > firstSlash || port.empty() ||
          port.find_first_not_of("0123456789") != std::string_view::npos) {
        return invalid();
      }
    }
  }
  return Spec{std::string(text.substr(0, colon)), std::string(text.substr(colon + 1))};
}

}  // namespace docker
