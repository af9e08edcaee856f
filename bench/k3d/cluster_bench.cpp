// Times of the cluster library on the real engine with the world's node image: create (until
// the server is ready), stop, and start of the existing cluster (until ready again), each the
// median of several runs, beside the floor: a plain run of the same image until its ready line.
//   k3d_cluster_bench [runs=3] [--unprivileged] [--image=vexa-world/k3s:dev]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "../common/engine_bench.hpp"
#include "core/strings.hpp"
#include "docker/client.hpp"
#include "k3d/k3d.hpp"

using namespace enginebench;

int main(int argc, char** argv) {
  int runs = 3;
  bool privileged = true;
  std::string image = "vexa-world/k3s:dev";
  for (int i = 1; i < argc; i++) {
    if (std::strcmp(argv[i], "--unprivileged") == 0) privileged = false;
    else if (std::strncmp(argv[i], "--image=", 8) == 0) image = argv[i] + 8;
    else runs = std::max(1, std::min(20, std::atoi(argv[i])));
  }
  docker::Client cli(docker::ClientOptions{});
  auto ctx = core::Context::Background();
  if (!cli.ImageInspect(ctx, image)) {
    std::fprintf(stderr, "image %s not found (tests/world/images/build)\n", image.c_str());
    return 1;
  }
  std::vector<double> floor, create, stop, start;
  for (int r = 0; r < runs; r++) {
    floor.push_back(PlainRun(cli, image, privileged));
    k3d::SimpleConfig s;
    s.name = "bench-" + core::NewUuidHex().substr(0, 8);
    s.image = image;
    auto cfg = k3d::TransformSimpleToClusterConfig(s);
    if (!cfg) {
      std::fprintf(stderr, "%s\n", cfg.error().message().c_str());
      return 1;
    }
    cfg->createOpts.privileged = privileged;
    auto t0 = Clock::now();
    if (auto e = k3d::ClusterRun(ctx, cli, *cfg)) {
      std::fprintf(stderr, "create: %s\n", e.message().c_str());
      if (auto c = k3d::ClusterGet(ctx, cli, s.name)) k3d::ClusterDelete(ctx, cli, *c, {});
      return 1;
    }
    create.push_back(SecondsSince(t0));
    auto c = k3d::ClusterGet(ctx, cli, s.name);
    t0 = Clock::now();
    k3d::ClusterStop(ctx, cli, *c);
    stop.push_back(SecondsSince(t0));
    c = k3d::ClusterGet(ctx, cli, s.name);
    t0 = Clock::now();
    auto err = k3d::ClusterStart(ctx, cli, *c, {});
    start.push_back(err ? -1 : SecondsSince(t0));
    k3d::ClusterDelete(ctx, cli, *c, {});
  }
  std::printf("runs: %d, image %s%s\n", runs, image.c_str(), privileged ? "" : " (unprivileged)");
  std::printf("plain run until ready (floor): %.2f s\n", Median(floor));
  std::printf("cluster create until ready:    %.2f s\n", Median(create));
  std::printf("cluster stop:                  %.2f s\n", Median(stop));
  std::printf("cluster start until ready:     %.2f s\n", Median(start));
  return 0;
}
