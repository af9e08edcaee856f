#pragma once
// Values fixed when the program is built: version, environment, default endpoints and images,
// and the names of the operating system and CPU the binary was built for.
#include <string>
#include <string_view>

namespace platform {

// The build environment. Numbers are part of the text form of unknown values.
enum class EnvironmentType : int { Unknown = 0, Staging = 1, Production = 2 };

// "unknown", "staging", "production"; any other value "env(<number>)".
std::string EnvironmentString(EnvironmentType env);

// The program version from the VERSION file, surrounding white space removed ("v3.6.6").
std::string_view Version();
// The environment chosen with VEXA_ENVIRONMENT when the build was configured.
EnvironmentType Environment();

// Built-in endpoints, used when no environment override applies.
std::string_view DefaultBackendUrl();
std::string_view DefaultDashboardUrl();
std::string_view DefaultNatsUrl();
// Base URL of the maker's static file host ("https://static.example.net").
std::string_view DefaultStaticUrl();
// Host of the maker's static file host, without scheme ("static.example.net").
std::string_view StaticFileHost();

// Image reference of the k3s server node, trimmed.
std::string_view K3sClusterImage();
// Registry host of the maker's own images.
std::string_view MakerRegistryHost();
// Image of the local registry proxy containers.
std::string_view DefaultRegistryProxyImage();

enum class Os { Darwin, Linux };
// The operating system this binary was built for.
Os CurrentOs();
// "darwin" or "linux".
std::string_view OsName(Os os);
inline std::string_view OsName() { return OsName(CurrentOs()); }
// "amd64" or "arm64": the CPU this binary was built for.
std::string_view ArchName();

}  // namespace platform
