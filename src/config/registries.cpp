#include "config/registries.hpp"

#include "config/node_config.hpp"

namespace config {

namespace {

struct Upstream {
  const char* name;
  const char* remote;
};

// Docker Hub serves its registry API on a host of its own; its short name carries no "-", as
// proxy container names end in "-<registry name>".
constexpr Upstream kUpstreams[] = {
    {"docker.io", "https://registry-1.docker.io"},
    {"public.ecr.aws", "https://public.ecr.aws"},
    {"gcr.io", "https://gcr.io"},
};

}  // namespace

core::Result<ImageRegistryMap> MakeImageRegistries(const platform::HostEnv& host,
                                                   platform::EnvironmentType env) {
  const std::string upstream =
      getEnvValueOrDefault(host, env, "VEXA_NODE_REGISTRY_UPSTREAM_URL", "");
  ImageRegistryMap m;
  for (const auto& u : kUpstreams) {
    auto vol = MakeRegistryVolumePath(host, u.name, true);
    if (!vol) return core::Fail(vol.error());
    ImageRegistry r;
    r.RemoteURL = upstream.empty() ? u.remote : upstream;
    r.Volume = *vol;
    m.emplace(u.name, std::move(r));
  }
  return m;
}

core::Result<ImageRegistryMap> MakeImageRegistries(const platform::HostEnv& host) {
  return MakeImageRegistries(host, platform::Environment());
}

core::Result<ImageRegistryMap> ImageRegistries() {
  return MakeImageRegistries(platform::ProcessHost());
}

}  // namespace config
