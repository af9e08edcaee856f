// Network requirements over 20 workloads: catalogue fetch, template downloads, rendering,
// decoding and port reading, measured end to end.
//
//   workload_requirements_bench [iterations]
//
// With a running test world (tests/world/world up; its env file found through VEXA_WORLD_ENV,
// VEXA_WORLD_DIR or build/world) the workloads and templates come from the backend stand-in;
// otherwise from a template host started in this process on 127.0.0.1.
#include <fmt/format.h>
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "requirements_fixture.hpp"
#include "unit/workload/http_server.hpp"
#include "workload/requirements.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using benchwl::manifestTemplate;
using benchwl::metadataFor;
using nlohmann::json;
// Both sources and the rendering loop run over the indexes 0 to 19. metadataFor gives each index a
// port of its own, 20000 to 20019, and the template adds 1000 for the udp port, 21000 to 21019.
// The label of the last report spells out 20, so it has to change together with this number.
constexpr int kWorkloads = 20;

// The timed loops see only this struct, so they run the same code for either source. The key and
// node id in cfg are also the ones setUpWorld registers, which is why the client configuration
// request finds its node.
struct Source {
  std::string description;
  workload::RequirementsSources sources;
  workload::RequirementsConfig cfg{"bench-key", "benchnode0000000000000000000000001", {}};
};

// Splits at the first '=', so a value may itself contain one; nothing is trimmed or unquoted, and
// a repeated key keeps its last value. A file that cannot be opened gives an empty map, which
// setUpWorld answers with false.
std::map<std::string, std::string> readEnvFile(const std::string& path) {
  std::map<std::string, std::string> env;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    auto eq = line.find('=');
    if (eq != std::string::npos && !line.empty() && line[0] != '#') {
      env[line.substr(0, eq)] = line.substr(eq + 1);
    }
  }
  return env;
}

// The variable naming the file wins over the one naming its folder. The last resort is relative,
// so it depends on the folder the program is started from.
std::string worldEnvPath() {
  if (const char* p = std::getenv("VEXA_WORLD_ENV")) return p;
  if (const char* d = std::getenv("VEXA_WORLD_DIR")) return std::string(d) + "/world.env";
  return "build/world/world.env";
}

// The client configuration as the backend client would read it, over loopback.
workload::ClientConfigFetcher httpFetcher(std::string baseUrl) {
  // The address is captured by value because the returned function is kept in Source and called
  // long after this one has returned.
  return [baseUrl](const core::Context&, const workload::ClientConfigRequest& req)
             -> core::Result<workload::ClientConfigResources> {
    httplib::Client c(baseUrl);
    auto res = c.Get(
        fmt::format("/api/v3/client-config/{}/node/{}?arch=amd64", req.NodeId, req.NodeVersion),
        httplib::Headers{{"X-API-KEY", req.ApiKey}});
    // An empty result means no HTTP answer at all; only after this check may the status be read.
    if (!res) return core::Fail(core::Error::New("client config: no answer"));
    if (res->status != 200)
      return core::Fail(core::Errorf("client config: status {}", res->status));
    auto j = json::parse(res->body, nullptr, false);
    workload::ClientConfigResources out;
    // Both lists go through one loop that writes straight into the result. An absent key reads as
    // an empty array, while one record that does not parse fails the whole fetch.
    for (auto [key, list] : {std::pair{"enabledResources", &out.EnabledResources},
                             std::pair{"dependentResources", &out.DependentResources}}) {
      for (const auto& r : j.value(key, json::array())) {
        auto parsed = workload::ResourceFromJson(r);
        if (!parsed) return core::Fail(parsed.error());
        list->push_back(std::move(*parsed));
      }
    }
    return out;
  };
}

// Fills src only after the catalogue and the node have both been accepted. On false src is
// untouched, so main can set up its own template host instead.
bool setUpWorld(const std::map<std::string, std::string>& env, Source& src) {
  auto it = env.find("VEXA_WORLD_BACKEND_URL");
  if (it == env.end()) return false;
  httplib::Client admin(it->second);
  auto post = [&](const std::string& path, const json& body) {
    auto r = admin.Post(("/__admin" + path).c_str(), body.dump(), "application/json");
    return r && r->status < 300;
  };
  json catalogue = json::array();
  json enabled = json::array();
  for (int i = 0; i < kWorkloads; ++i) {
    std::string name = fmt::format("bench-w{}", i);
    catalogue.push_back({{"name", name},
                         {"displayName", name},
                         {"channels",
                          {{{"name", "stable"},
                            {"version", fmt::format("1.0.{}", i)},
                            {"files", {{"manifest", manifestTemplate(i)}}}}}}});
    // The name must match the catalogue entry built above, since the node's enabled list carries
    // no manifest itself.
    enabled.push_back({{"name", name}, {"channel", "stable"}, {"metadata", metadataFor(i)}});
  }
  // The account may exist from an earlier run (409); the node and catalogue are replaced.
  post("/accounts", {{"id", "bench-account"}, {"apiKeys", {src.cfg.ApiKey}}});
  if (!post("/catalogue", catalogue)) return false;
  if (!post("/nodes",
            {{"nodeId", src.cfg.NodeId}, {"account", "bench-account"}, {"enabled", enabled}})) {
    return false;
  }
  src.description = "backend stand-in of the test world at " + it->second;
  src.sources.FetchClientConfig = httpFetcher(it->second);
  src.sources.BackendUrl = it->second;
  return true;
}

// Takes a copy because it sorts. The index is p times the count, rounded down and capped at the
// last element: 30 samples give index 15 for 0.5 and 28 for 0.95. The list must not be empty, or
// size() - 1 wraps around.
double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

// Needs at least one sample, for the division as well as for the maximum.
void report(const char* what, const std::vector<double>& ms) {
  double sum = 0;
  for (double x : ms) sum += x;
  std::printf("%-44s n=%zu  mean %.2f ms  p50 %.2f ms  p95 %.2f ms  max %.2f ms\n", what, ms.size(),
              sum / static_cast<double>(ms.size()), percentile(ms, 0.5), percentile(ms, 0.95),
              *std::max_element(ms.begin(), ms.end()));
}

}  // namespace

int main(int argc, char** argv) {
  // Text that is no number reads as 0 and is raised to 1, so every sample list that is reported
  // has an entry.
  int iterations = argc > 1 ? std::clamp(std::atoi(argv[1]), 1, 1000) : 30;
  Source src;
  src.sources.NodeVersion = "v3.6.6";
  // Declared out here so the host outlives the timed loops that download from it; it stays null
  // when the test world serves the templates.
  std::unique_ptr<wltest::TemplateHost> host;
  if (!setUpWorld(readEnvFile(worldEnvPath()), src)) {
    host = std::make_unique<wltest::TemplateHost>();
    std::vector<workload::Resource> resources;
    for (int i = 0; i < kWorkloads; ++i) {
      workload::Resource r;
      r.Name = fmt::format("bench-w{}", i);
      r.Version = fmt::format("1.0.{}", i);
      r.Metadata = metadataFor(i);
      std::string path = fmt::format("/files/workloads/{}/manifest", r.Name);
      host->serve(path, manifestTemplate(i));
      // The resource carries a URL, not the text, so the manifest still has to be fetched over
      // loopback HTTP.
      r.Files["manifest"] = host->url(path);
      resources.push_back(std::move(r));
    }
    src.description = "in-process template host on 127.0.0.1 (no test world running)";
    src.sources.FetchClientConfig =
        [resources](
            const core::Context&,
            const workload::ClientConfigRequest&) -> core::Result<workload::ClientConfigResources> {
      // Each fetch copies the list from memory, so here the timings hold no client configuration
      // request, and they do not compare directly with those taken against the test world.
      return workload::ClientConfigResources{resources, {}};
    };
  }
  std::printf("workloads: %d, iterations: %d, source: %s\n", kWorkloads, iterations,
              src.description.c_str());

  std::vector<double> fresh, reused;
  std::vector<workload::NetworkRequirements> last;
  for (int k = 0; k < iterations; ++k) {
    // A new context per iteration gives each run its own 20 seconds; a shared one would let early
    // runs use up the time of later ones.
    auto ctx = core::Context::WithTimeout(core::Context::Background(), std::chrono::seconds(20));
    auto t0 = Clock::now();
    auto reqs = workload::GetNetworkRequirements(ctx, &src.cfg, "", logging::Logger(), src.sources);
    fresh.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    if (!reqs) {
      std::fprintf(stderr, "GetNetworkRequirements failed: %s\n", reqs.error().message().c_str());
      return 1;
    }
    // The records of the final run become the stored ones of the next loop and the measure its
    // results are checked against.
    last = std::move(*reqs);
  }
  std::size_t ports = workload::MakePortMap(last).size();
  std::printf("records: %zu, distinct ports: %zu\n", last.size(), ports);

  // With every record stored at its version nothing is downloaded or rendered.
  workload::RequirementsConfig stored = src.cfg;
  stored.StartNetworkRequirements = last;
  for (int k = 0; k < iterations; ++k) {
    auto t0 = Clock::now();
    auto reqs = workload::GetNetworkRequirements({}, &stored, "", logging::Logger(), src.sources);
    reused.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    // The time counts only if reuse yields the same ports as rendering did, so a difference ends
    // the benchmark.
    if (!reqs || !workload::EqualPorts(*reqs, last)) {
      std::fprintf(stderr, "reuse run differs\n");
      return 1;
    }
  }

  // Rendering alone, without the network.
  std::vector<double> render;
  auto scheme = workload::Scheme::BuiltIn();
  auto noPath = [](const std::string&) -> core::Result<std::string> { return std::string(); };
  for (int k = 0; k < iterations; ++k) {
    // One sample covers all 20 manifests, including building their metadata and template text.
    auto t0 = Clock::now();
    for (int i = 0; i < kWorkloads; ++i) {
      workload::Resource r;
      r.Name = "w";
      r.Metadata = metadataFor(i);
      auto objs =
          workload::GetManifestObjects(&r, manifestTemplate(i), noPath, &scheme, logging::Logger());
      if (!objs) return 1;
    }
    render.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }

  report("GetNetworkRequirements, all rendered", fresh);
  report("GetNetworkRequirements, stored records reused", reused);
  report("render+decode of 20 manifests (no network)", render);
  return 0;
}
