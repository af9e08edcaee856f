/*
 * Gives typed access to constants fixed at build time and turns the target system and CPU into
 * their text names. Nothing here reads the environment or can fail at run time.
 */
#include "platform/build_values.hpp"

#include <fmt/format.h>

#include "core/strings.hpp"
#include "platform/build_info.hpp"

namespace platform {

// A number outside the enum matches no case and reaches the last line: 7 gives "env(7)". This can
// occur because Environment() casts the build's number without checking it.
std::string EnvironmentString(EnvironmentType env) {
  switch (env) {
    case EnvironmentType::Unknown:
      return "unknown";
    case EnvironmentType::Staging:
      return "staging";
    case EnvironmentType::Production:
      return "production";
  }
  return fmt::format("env({})", static_cast<int>(env));
}

std::string_view Version() { return build_info::kVersion; }

EnvironmentType Environment() { return static_cast<EnvironmentType>(build_info::kEnvironment); }

std::string_view DefaultBackendUrl() { return build_info::kBackendUrl; }
std::string_view DefaultDashboardUrl() { return build_info::kDashboardUrl; }
std::string_view DefaultNatsUrl() { return build_info::kNatsUrl; }

std::string_view DefaultStaticUrl() { return build_info::kStaticUrl; }

std::string_view StaticFileHost() {
  std::string_view url = build_info::kStaticUrl;
  for (std::string_view scheme : {"https://", "http://"}) {
    if (core::StartsWith(url, scheme)) {
      url.remove_prefix(scheme.size());
      // At most one scheme is removed.
      break;
    }
  }
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return url;
}

std::string_view K3sClusterImage() { return build_info::kK3sImage; }
std::string_view MakerRegistryHost() { return build_info::kMakerRegistry; }
std::string_view DefaultRegistryProxyImage() { return build_info::kRegistryImage; }

Os CurrentOs() {
#if defined(__APPLE__)
  return Os::Darwin;
#elif defined(__linux__)
  return Os::Linux;
#else
#error "unsupported operating system: only macOS and Linux are built"
#endif
}

// Any value other than Darwin gives "linux", so a third system needs its own case here.
std::string_view OsName(Os os) { return os == Os::Darwin ? "darwin" : "linux"; }

std::string_view ArchName() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#else
#error "unsupported CPU: only amd64 and arm64 are built"
#endif
}

}  // namespace platform
