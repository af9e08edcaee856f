// Times of the node's cluster layer on the real engine with the world's node image, each the
// median of several runs: Create (configuration file to a ready server with the kubeconfig
// merged), Stop, and Start of the stopped cluster until the server logs its ready line again;
// beside the floor, a plain run of the same image until the same line.
//   cluster_bench [runs=3] [--privileged] [--image=vexa-world/k3s:dev]
// The kubeconfig and the library's configuration folder go to a temporary folder.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "cluster/cluster.hpp"
#include "cluster/config.hpp"
#include "../common/engine_bench.hpp"
#include "core/strings.hpp"
#include "docker/client.hpp"
#include "k3d/k3d.hpp"

using namespace enginebench;

int main(int argc, char** argv) {
  int runs = 3;
  bool privileged = false;
  std::string image = "vexa-world/k3s:dev";
  for (int i = 1; i < argc; i++) {
    if (std::strcmp(argv[i], "--privileged") == 0)
      privileged = true;
    else if (std::strncmp(argv[i], "--image=", 8) == 0)
      image = argv[i] + 8;
    else
      runs = std::max(1, std::min(20, std::atoi(argv[i])));
  }
  docker::Client cli(docker::ClientOptions{});
  auto ctx = core::Context::Background();
  if (!cli.ImageInspect(ctx, image)) {
    std::fprintf(stderr, "image %s not found (tests/world/images/build)\n", image.c_str());
    return 1;
  }
  std::string tmpl =
      (std::filesystem::temp_directory_path() / "vexa-cluster-bench-XXXXXX").string();
  std::filesystem::path dir = ::mkdtemp(tmpl.data());
  ::setenv("KUBECONFIG", (dir / "kubeconfig").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (dir / "xdg").c_str(), 1);
  std::string file = (dir / "cluster.yml").string();
  std::ofstream(file) << "apiVersion: k3d.io/v1alpha5\nkind: Simple\nimage: " << image
                      << "\noptions:\n  k3d:\n    timeout: 120s\n";
  logging::Logger log;

  std::vector<double> floor, create, stop, start;
  int failures = 0;
  for (int r = 0; r < runs; r++) {
    floor.push_back(PlainRun(cli, image, privileged));
    cluster::CreateOptions o;
    o.Name = "bench-" + core::NewUuidHex().substr(0, 8);
    o.CfgPath = file;
    auto c = cluster::CreateCombinedOptions(o, &log);
    if (!c) {
      std::fprintf(stderr, "options: %s\n", c.error().message().c_str());
      return 1;
    }
    c->Cluster.createOpts.privileged = privileged;
    auto t0 = Clock::now();
    if (auto e = cluster::Create(*c, &log)) {
      std::fprintf(stderr, "create: %s\n", e.message().c_str());
      cluster::Delete({o.Name, false}, &log);
      return 1;
    }
    create.push_back(SecondsSince(t0));
    t0 = Clock::now();
    if (auto e = cluster::Stop(o.Name, log)) ++failures;
    stop.push_back(SecondsSince(t0));
    std::string since = NowSince();
    t0 = Clock::now();
    auto e = cluster::Start({o.Name}, log);
    bool ready = !e && WaitReady(cli, k3d::ServerNodeName(o.Name, 0), since);
    start.push_back(ready ? SecondsSince(t0) : -1);
    if (!ready) ++failures;
    cluster::Delete({o.Name, false}, &log);
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  std::printf("runs: %d, image %s%s\n", runs, image.c_str(), privileged ? "" : " (unprivileged)");
  std::printf("docker run until ready (floor):   %.2f s\n", Median(floor));
  std::printf("Create until ready + kubeconfig:  %.2f s\n", Median(create));
  std::printf("Stop:                             %.2f s\n", Median(stop));
  std::printf("Start until ready:                %.2f s\n", Median(start));
  if (failures) std::printf("failed steps: %d (counted as -1)\n", failures);
  return failures ? 1 : 0;
}
