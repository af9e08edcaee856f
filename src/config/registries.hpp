#pragma once
// The upstream registries that the local registry proxies mirror.
#include <map>
#include <string>

#include "core/error.hpp"
#include "platform/build_values.hpp"
#include "platform/user_dirs.hpp"

namespace config {

// Credentials of a registry, as the k3s registry configuration names them.
struct RegistryAuthConfig {
  std::string Username;
  std::string Password;
  std::string Auth;
  std::string IdentityToken;
  friend bool operator==(const RegistryAuthConfig&, const RegistryAuthConfig&) = default;
};

struct ImageRegistry {
  RegistryAuthConfig AuthConfig;
  std::string RemoteURL;      // upstream registry a proxy forwards to
  std::string Volume;         // host folder of the proxy's cache
  std::string RemoteAddress;  // when set, mirror to this address instead of a local proxy

  bool RequiresAuth() const {
    return !AuthConfig.Username.empty() || !AuthConfig.Password.empty() ||
           !AuthConfig.Auth.empty() || !AuthConfig.IdentityToken.empty();
  }
  friend bool operator==(const ImageRegistry&, const ImageRegistry&) = default;
};

// Registry host name (never containing "-") -> registry.
using ImageRegistryMap = std::map<std::string, ImageRegistry>;

// Builds the table with host-side cache folders for the given host view. Outside production
// builds, "VEXA_NODE_REGISTRY_UPSTREAM_URL" (environment, else the configuration's Environment
// entry) sends every proxy to that one upstream instead of its public registry: a local network
// has no way to the public ones.
core::Result<ImageRegistryMap> MakeImageRegistries(const platform::HostEnv& host,
                                                   platform::EnvironmentType env);
core::Result<ImageRegistryMap> MakeImageRegistries(const platform::HostEnv& host);

// The table of this process, computed at each call (a few path joins); a failure to compute
// the cache folders is the caller's error, never an end of the process.
core::Result<ImageRegistryMap> ImageRegistries();

}  // namespace config
