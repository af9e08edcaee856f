#pragma once
// The node's direct calls to the container engine: image pulls with their progress in the log,
// network connect/disconnect, the engine's version, an image cache that pulls each reference
// once, and the split of image references into location and version.
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/context.hpp"
#include "core/error.hpp"
#include "docker/client.hpp"
#include "log/logger.hpp"

namespace docker {

// The engine's registry authentication record. The node fills username, password and
// serveraddress; members left empty are not sent.
struct AuthConfig {
  std::string username;
  std::string password;
  std::string auth;
  std::string email;
  std::string serverAddress;
  std::string identityToken;
  std::string registryToken;
};

// The record as JSON (empty members left out), encoded with URL-safe Base64 with padding: the
// value of the X-Registry-Auth header.
core::Result<std::string> getRegistryAuth(const AuthConfig& auth);

// Sees each JSON object of a pull's progress stream, in order.
using PullObserver = std::function<void(const nlohmann::json& object)>;

// Pulls the reference (its tag only), writing each progress line to the log at debug level as
// "docker pull". Error objects inside the progress stream do not fail the pull: a missing image
// shows in the caller's inspect (or to an observer, which sees every decoded object).
core::Error DockerImagePull(const core::Context& ctx, Client& cli, const std::string& ref,
                            const std::optional<AuthConfig>& auth, const logging::Logger& log,
                            const PullObserver& observer = {});

// Connect / disconnect a container to / from a network with a client made for the call.
core::Error DockerNetworkConnect(const std::string& network, const std::string& container);
core::Error DockerNetworkDisconnect(const std::string& network, const std::string& container);

// The engine's version text and platform name; ctx bounds the call.
core::Result<std::pair<std::string, std::string>> DockerServerVersion(
    const core::Context& ctx = {});

// Credentials for a pull of ref: the maker's registry (a build value) gets VEXA_REGISTRY_USER
// and VEXA_REGISTRY_PASSWORD, read at each call; any other registry gets none.
std::optional<AuthConfig> registryCredentialsFor(std::string_view ref);

// Pulls each image reference once and remembers its inspect record. Not for use by several
// threads at once.
class ImageCache {
 public:
  // The image id of ref, pulling it on the first request for that reference in this cache.
  // ctx ends the pull early; observer sees its progress objects.
  core::Result<std::string> GetLatestImageId(const std::string& ref,
                                             const std::optional<logging::Logger>& log,
                                             const core::Context& ctx = core::Context::Background(),
                                             const PullObserver& observer = {});
  std::size_t size() const { return images_.size(); }

 private:
  std::map<std::string, ImageInfo> images_;
};

ImageCache NewImageCache();

// An image reference split at its one ":".
struct Spec {
  std::string Url;
  std::string Version;
};

// Location and tag, split at the one ":" of the tag, else "invalid spec". A registry port in
// the first path component ("127.0.0.1:5000/vexa/registry:2") belongs to the location.
core::Result<Spec> ParseSpec(std::string_view text);

namespace detail {
// Logs one line of a pull's progress: a JSON object member by member, other text (line ends
// removed) under "output", nothing for a blank line.
void logPullLine(std::string_view line, const logging::Logger& debug);
// The same for a line already decoded (object set) or not (object null).
void logPullLine(std::string_view line, const nlohmann::json& object, const logging::Logger& debug);
}  // namespace detail

}  // namespace docker
