#pragma once
// Timing helpers shared by the benchmarks that run the world's node image on the real engine.
#include <algorithm>
#include <chrono>
#include <ctime>
#include <string>
#include <vector>

#include "core/strings.hpp"
#include "docker/client.hpp"
#include "k3d/k3d.hpp"

namespace enginebench {

using Clock = std::chrono::steady_clock;

inline double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

inline double SecondsSince(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

// The engine's "since" for log reads: one second back, so a line of this second is kept.
inline std::string NowSince() { return std::to_string(std::time(nullptr) - 1); }

// Follows the container's log from `since` until the server's ready line (at most 2 minutes).
inline bool WaitReady(docker::Client& cli, const std::string& id, const std::string& since) {
  auto ctx = core::Context::WithTimeout(core::Context::Background(), std::chrono::minutes(2));
  bool ready = false;
  auto sink = [&](std::string_view s) -> core::Error {
    if (core::ToLower(s).find(k3d::kReadyLogServer) != std::string::npos) {
      ready = true;
      return core::Error::New("ready");
    }
    return {};
  };
  docker::LogsOptions o;
  o.follow = true;
  o.since = since;
  cli.ContainerLogs(ctx, id, o, sink, sink);
  return ready;
}

// The floor: create and start of the image with the server command, until its ready line.
// Seconds, or -1 when it never got ready.
inline double PlainRun(docker::Client& cli, const std::string& image, bool privileged) {
  auto ctx = core::Context::Background();
  const std::string name = "vexa-bench-plain-" + core::NewUuidHex().substr(0, 8);
  const auto t0 = Clock::now();
  docker::ContainerConfig c;
  c.image = image;
  c.cmd = {"server"};
  c.privileged = privileged;
  c.env = {"K3S_KUBECONFIG_OUTPUT=/output/kubeconfig.yaml", "K3S_TOKEN=bench"};
  c.portBindings = {{"6443/tcp", "127.0.0.1", ""}};
  const std::string since = NowSince();
  auto id = cli.ContainerCreate(ctx, name, c);
  if (!id) return -1;
  const bool ok = !cli.ContainerStart(ctx, *id) && WaitReady(cli, *id, since);
  const double took = SecondsSince(t0);
  cli.ContainerRemove(ctx, *id, {.force = true, .removeVolumes = true});
  return ok ? took : -1;
}

}  // namespace enginebench
