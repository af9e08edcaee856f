// The demo catalogue the local network is seeded with: every channel's manifest renders, with the
// channel's default values, to a deployment and a service, and the service's port annotation
// gives the host ports the node will publish (one workload TCP, one UDP, none shared).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>

#include "core/process.hpp"
#include "test_env.hpp"
#include "workload/manifest.hpp"
#include "workload/requirements.hpp"

namespace {

using nlohmann::json;

json DemoCatalogue() {
  auto r = core::RunProcess(
      {vexa::test::Path("VEXA_WORLD_DEMO_DIR") + "/catalogue.sh", "127.0.0.1:5999"});
  if (!r || r->exitCode != 0) return json();
  // With exceptions off, malformed output yields a discarded value, which is not an array. The
  // caller's single is_array check therefore covers a failed script and bad JSON alike.
  return json::parse(r->out, nullptr, false);
}

// The values a fresh node gets for a channel: the defaults of its options.
json Defaults(const json& channel) {
  json meta = json::object();
  for (const auto& o : channel["configOptions"]) {
    // An option without a default is left out of the metadata instead of being given an empty
    // value.
    if (o.contains("default")) meta[o["name"].get<std::string>()] = o["default"];
  }
  return meta;
}

TEST(DemoCatalogue, ChannelsRenderToADeploymentAndAServiceWithTheirPorts) {
  const json catalogue = DemoCatalogue();
  ASSERT_TRUE(catalogue.is_array()) << "catalogue.sh failed";

  // One expected row per workload and channel; ports is the text form of the single port the
  // rendered objects must publish.
  struct Want {
    std::string workload, channel, ports, image;
  };
  const std::vector<Want> wants = {
      {"demo-web", "stable", "127.0.0.1:18080:80/tcp", "127.0.0.1:5999/vexa/demo-web:1.0.0"},
      {"demo-relay", "stable", "127.0.0.1:30303:30303/udp", "127.0.0.1:5999/vexa/demo-relay:2.1.0"},
      {"demo-relay", "beta", "127.0.0.1:30304:30304/udp",
       "127.0.0.1:5999/vexa/demo-relay:2.2.0-beta.1"},
  };
  const auto scheme = workload::Scheme::BuiltIn();
  logging::Logger log;
  // Holds "protocol:port" keys gathered over all workloads, so it has to live outside the loops.
  std::set<std::string> stableHostPorts;
  std::size_t seen = 0;
  for (const auto& w : catalogue) {
    for (const auto& ch : w["channels"]) {
      const std::string name = w["name"], channel = ch["name"];
      SCOPED_TRACE(name + "/" + channel);
      auto want = std::find_if(wants.begin(), wants.end(), [&](const Want& x) {
        return x.workload == name && x.channel == channel;
      });
      // This must stop the test, because want is dereferenced below. It also makes a newly added
      // channel fail until it gets a row in wants.
      ASSERT_NE(want, wants.end()) << "unexpected channel";
      ++seen;
      workload::Resource r;
      r.Name = name;
      r.Version = ch["version"];
      r.Channel = channel;
      r.Metadata = Defaults(ch);
      r.WorkloadAccessLease = w["workloadAccessLease"];
      auto objects = workload::GetManifestObjects(
          &r, ch["files"]["manifest"].get<std::string>(),
          [](const std::string&) -> core::Result<std::string> { return std::string(); }, &scheme,
          log);
      ASSERT_TRUE(objects) << objects.error().message();
      // The size is asserted before elements 0 and 1 are indexed, and the order, deployment before
      // service, is part of what is tested.
      ASSERT_EQ(objects->size(), 2u);
      EXPECT_EQ((*objects)[0].Kind, "Deployment");
      EXPECT_EQ((*objects)[1].Kind, "Service");
      for (const auto& o : *objects) EXPECT_EQ(o.Namespace(), "vexa-user");
      EXPECT_EQ((*objects)[0].Object["spec"]["template"]["spec"]["containers"][0]["image"],
                want->image);

      std::vector<std::string> ports;
      for (const auto& o : *objects) {
        auto a = o.Annotations();
        auto it = a.find(workload::PortAnnotationKey());
        // Objects without the annotation are passed over; the comparison after the loop fails if
        // none carried it.
        if (it == a.end()) continue;
        auto parsed = workload::ParsePortAnnotation(it->second);
        ASSERT_TRUE(parsed) << parsed.error().message();
        for (const auto& p : *parsed) {
          ports.push_back(p.String());
          // insert reports false for a key already present, so two stable channels on the same
          // protocol and port fail. The same number under TCP and UDP makes two different keys.
          // Other channels never enter the set and may reuse a stable port.
          if (channel == "stable") {
            EXPECT_TRUE(stableHostPorts
                            .insert(config::ProtocolString(p.Protocol) + ":" + std::to_string(p.HostPort))
                            .second)
                << "host port shared between demo workloads: " << p.String();
          }
        }
      }
      // Comparing whole vectors demands exactly one port across both objects, so an extra one
      // fails too.
      EXPECT_EQ(ports, std::vector<std::string>{want->ports});
    }
  }
  // Without this count an empty catalogue would pass, as the loop body would never run.
  EXPECT_EQ(seen, wants.size());
}

}  // namespace
