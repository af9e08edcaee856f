/*
 * Checks how the host ports needed by a node's workloads are worked out: a fake source supplies
 * the workload lists, the templates come from a loopback host or a local folder, and the ports are
 * read from an annotation on the rendered objects. Tests fill the fixture's lists and
 * configuration first and then call run(), which passes them on through sources(). Counters on the
 * fake source and the host show what was really fetched. The tests at the end cover comparing port
 * sets and the JSON form of the records.
 */
#include "workload/requirements.hpp"

#include <gtest/gtest.h>

#include "http_server.hpp"
#include "test_support.hpp"

namespace {

using nlohmann::json;
using workload::NetworkRequirements;
using config::Port;
using config::Protocol;
using workload::Resource;

// A Deployment whose port annotation is `ports` (no annotation when empty).
std::string manifest(const std::string& name, const std::string& ports) {
  // Ends in a newline, so two manifests can be joined with "---\n" into one template.
  std::string text = "apiVersion: apps/v1\nkind: Deployment\nmetadata:\n  name: " + name + "\n";
  if (!ports.empty()) {
    // The quotes matter for a lone number: 8080 without them would be a YAML number, and
    // annotations that aren't strings are refused.
    text += "  annotations:\n    " + workload::PortAnnotationKey() + ": \"" + ports + "\"\n";
  }
  return text;
}

// GoogleTest builds a new fixture for each test, so the lists and counters start empty. Tests that
// loop over cases inside one body have to clear the list themselves.
class Requirements : public ::testing::Test {
 protected:
  wltest::TemplateHost host;
  wltest::TempDir localDir;
  // Copied when the fake source is called, not when sources() is, so a test may change them up to
  // that moment.
  std::vector<Resource> enabled, dependent;
  int fetches = 0;
  // The key and node id must match the values the fake source expects below.
  workload::RequirementsConfig cfg{"api-key", "node-id", {}};

  // A remote workload whose template the host serves.
  void remote(const std::string& name, const std::string& version, const std::string& body) {
    Resource r;
    r.Name = name;
    r.Version = version;
    // The path comes from the name, so adding the same name again replaces its body. The table
    // tests rely on this when they reuse names.
    r.Files["manifest"] = host.url("/" + name + ".yml");
    host.serve("/" + name + ".yml", body);
    enabled.push_back(r);
  }

  workload::RequirementsSources sources() {
    workload::RequirementsSources s;
    // The fake fetch below doesn't use this address; its answer comes from the fixture's lists.
    s.BackendUrl = "http://127.0.0.1:1";
    s.NodeVersion = "v3.6.6";
    // Holds a pointer to the fixture, so the returned sources must not outlive the test.
    s.FetchClientConfig = [this](const core::Context&, const workload::ClientConfigRequest& req)
        -> core::Result<workload::ClientConfigResources> {
      ++fetches;
      // EXPECT and not ASSERT, because a failing ASSERT returns without a value and this lambda
      // has to return one.
      EXPECT_EQ(req.ApiKey, "api-key");
      EXPECT_EQ(req.NodeId, "node-id");
      return workload::ClientConfigResources{enabled, dependent};
    };
    return s;
  }

  core::Result<std::vector<NetworkRequirements>> run(const core::Context& ctx = {}) {
    return workload::GetNetworkRequirements(ctx, &cfg, localDir.path(), logging::Logger(),
                                            sources());
  }
};

TEST_F(Requirements, DerivesPortsPerWorkloadInCatalogueOrder) {
  // Two objects in one template: their ports are gathered into a single record for the workload, 2
  // + 1 = 3, and "web2" gets no record of its own.
  remote("web", "v1",
         manifest("web", "8080:80, 0.0.0.0:443:8443/tcp") + "---\n" + manifest("web2", "9000/udp"));
  remote("plain", "v2", manifest("plain", ""));
  remote("ping", "v1", manifest("ping", "8080"));  // left out: would clash with web
  // Built by hand because remote() adds to the enabled list, and this one belongs in the dependent
  // list.
  Resource dep;
  dep.Name = "dns";
  dep.Version = "v5";
  dep.Files["manifest"] = host.url("/dns.yml");
  host.serve("/dns.yml", manifest("dns", "53/tcp,53/udp"));
  dependent.push_back(dep);

  auto reqs = run();
  ASSERT_TRUE(reqs) << reqs.error().message();
  ASSERT_EQ(reqs->size(), 3u);
  EXPECT_EQ((*reqs)[0].WorkloadName, "web");
  EXPECT_EQ((*reqs)[0].Version, "v1");
  ASSERT_EQ((*reqs)[0].Ports.size(), 3u);
  // The extra parentheses keep the preprocessor from splitting the braces at their commas.
  EXPECT_EQ((*reqs)[0].Ports[1], (Port{"0.0.0.0", 443, 8443, Protocol::TCP}));
  EXPECT_EQ((*reqs)[0].Ports[2].String(), "9000:9000/udp");
  EXPECT_EQ((*reqs)[1].WorkloadName, "plain");
  EXPECT_TRUE((*reqs)[1].Ports.empty());
  // A workload without ports still gets a record, and its empty list is written as null, not [].
  EXPECT_EQ(nlohmann::ordered_json((*reqs)[1]).dump(),
            R"({"workloadName":"plain","version":"v2","ports":null})");
  EXPECT_EQ((*reqs)[2].WorkloadName, "dns");
  // TCP and UDP on port 53 don't clash.
  EXPECT_EQ((*reqs)[2].Ports.size(), 2u);
  EXPECT_EQ(fetches, 1);
}

TEST_F(Requirements, ReusesStoredRecordsOfTheSameVersion) {
  remote("web", "v2", manifest("web", "8080"));
  // The body isn't a manifest, so fetching it by mistake would fail the whole call.
  remote("db", "v7", "this template must not be fetched");
  NetworkRequirements storedDb{"db", "v7", {Port{std::nullopt, 5432, 5432, Protocol::TCP}}};
  NetworkRequirements staleWeb{"web", "v1", {Port{std::nullopt, 1, 1, Protocol::TCP}}};
  // The stored ports take no part in the duplicate check, even when they clash.
  NetworkRequirements storedClash{"db", "v7", {Port{std::nullopt, 8080, 8080, Protocol::TCP}}};
  // Only storedDb matches a listed name and version. staleWeb is v1 against v2, so web is worked
  // out afresh and gets 8080 in place of 1.
  cfg.StartNetworkRequirements = {storedDb, staleWeb};
  auto reqs = run();
  ASSERT_TRUE(reqs) << reqs.error().message();
  ASSERT_EQ(reqs->size(), 2u);
  EXPECT_EQ((*reqs)[0].Version, "v2");
  EXPECT_EQ((*reqs)[0].Ports[0].HostPort, 8080);
  // The result follows the order of the workload list, although db came first among the stored
  // records.
  EXPECT_EQ((*reqs)[1], storedDb);
  EXPECT_EQ(host.requests(), 1);

  cfg.StartNetworkRequirements = {storedClash};
  auto again = run();
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ((*again)[1], storedClash);
}

TEST_F(Requirements, DuplicateHostPortsAreRefusedPerProtocol) {
  struct Case {
    const char* a;
    const char* b;
    const char* error;  // empty: passes
  };
  // A clash is decided by protocol and host port alone. The host address doesn't separate two
  // ports (first case), sharing a container port is no clash (last case), and a workload can clash
  // with itself ("8080, 8080").
  const Case cases[] = {
      {"8080/tcp", "127.0.0.1:8080:80", "duplicate workload host port tcp:8080"},
      {"53/tcp", "53/udp", ""},
      {"5000/udp", "5000:6000/udp", "duplicate workload host port udp:5000"},
      {"8080, 8080", "", "duplicate workload host port tcp:8080"},
      {"80:8080", "8080", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " / " + c.b);
    // Without this the workloads of the previous case would stay in the list and clash with the
    // new ones.
    enabled.clear();
    remote("one", "v1", manifest("one", c.a));
    remote("two", "v1", manifest("two", c.b));
    auto reqs = run();
    if (*c.error) {
      ASSERT_FALSE(reqs);
      EXPECT_EQ(reqs.error().message(), c.error);
    } else {
      EXPECT_TRUE(reqs) << reqs.error().message();
    }
  }
}

TEST_F(Requirements, LocalWorkloadsReplaceRemoteOnesAndTheirProblemsAreOnlyLogged) {
  remote("web", "v1", manifest("web", "8080"));
  remote("api", "v1", manifest("api", "9090"));
  // The folder's name is the workload's name, and the file name under files is the key that remote
  // workloads use, "manifest".
  wltest::writeFile(localDir / "web/files/manifest", manifest("web", "7070"));
  // The times are set after the writes because creating entries in a folder changes the folder's
  // own time. The value 100 shows up in the expected version, v0.0.100.
  wltest::setMTime(localDir / "web/files/manifest", 100);
  wltest::setMTime(localDir / "web", 100);
  wltest::writeFile(localDir / "broken/metadata", "[]");  // skipped, never fails the call
  auto reqs = run();
  ASSERT_TRUE(reqs) << reqs.error().message();
  ASSERT_EQ(reqs->size(), 2u);
  EXPECT_EQ((*reqs)[0].WorkloadName, "web");
  EXPECT_EQ((*reqs)[0].Version, "v0.0.100");
  EXPECT_EQ((*reqs)[0].Ports[0].HostPort, 7070);
  EXPECT_EQ(host.requests(), 1);  // only api's template came over HTTP

  // A local path that does not exist is only logged too.
  auto noLocal = workload::GetNetworkRequirements({}, &cfg, localDir / "missing", logging::Logger(),
                                                  sources());
  ASSERT_TRUE(noLocal) << noLocal.error().message();
  // Without the local copy, web is back on the remote template's 8080.
  EXPECT_EQ((*noLocal)[0].Ports[0].HostPort, 8080);
}

TEST_F(Requirements, FailuresEndTheWholeCall) {
  EXPECT_EQ(workload::GetNetworkRequirements({}, nullptr, "", logging::Logger(), sources())
                .error()
                .message(),
            "nil cfg");

  auto failing = sources();
  failing.FetchClientConfig = [](const core::Context&, const workload::ClientConfigRequest&)
      -> core::Result<workload::ClientConfigResources> {
    return core::Fail(core::Error::New("401 Unauthorized: unauthorized"));
  };
  EXPECT_EQ(workload::GetNetworkRequirements({}, &cfg, "", logging::Logger(), failing)
                .error()
                .message(),
            "get workloads remote: 401 Unauthorized: unauthorized");

  // The cases fail one step further on each time: download, decoding, then reading the ports. Only
  // the start is compared, as the 404 message ends in a url whose port changes from run to run.
  const std::pair<std::string, std::string> cases[] = {
      {"", "get manifest template: http error status 404 Not Found for url "},
      {"apiVersion: x/v1\nkind: Thing\n", "get manifest objects: decode resource yml: no kind"},
      {manifest("w", "70000"), "get required ports: parse ping ports: parse network port 70000: "},
  };
  for (const auto& [body, want] : cases) {
    SCOPED_TRACE(want);
    enabled.clear();
    remote("w", "v1", body);
    // An empty body would be served with success and render to no objects, so the download failure
    // needs a path the host doesn't serve.
    if (body.empty()) enabled.back().Files["manifest"] = host.url("/missing.yml");
    auto reqs = run();
    ASSERT_FALSE(reqs);
    EXPECT_EQ(reqs.error().message().rfind(want, 0), 0u) << reqs.error().message();
  }

  // The context bounds the template downloads.
  enabled.clear();
  remote("w", "v1", manifest("w", "1"));
  auto ctx = core::Context::WithCancel(core::Context::Background());
  // The fake source ignores its context, so the cancellation has to be noticed by the code under
  // test.
  ctx.Cancel();
  auto cancelled = run(ctx);
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(core::is(cancelled.error(), core::ErrCanceled)) << cancelled.error().message();
}

TEST(PortSets, MakePortMapAndEqualPorts) {
  // Parse results are dereferenced unchecked, so the texts given here must be valid ports.
  auto req = [](const std::string& name, std::vector<std::string> texts) {
    NetworkRequirements r{name, "v1", {}};
    for (const auto& t : texts) r.Ports.push_back(*workload::PortFromString(t));
    return r;
  };
  // Entries are keyed by the printed port. "8080:80" and "8080:80/tcp" print alike, so three ports
  // make two entries.
  auto map = workload::MakePortMap({req("a", {"8080:80", "53/udp"}), req("b", {"8080:80/tcp"})});
  EXPECT_EQ(map.size(), 2u);
  EXPECT_EQ(map.at("8080:80/tcp").ContainerPort, 80);
  EXPECT_EQ(map.at("53:53/udp").Protocol, Protocol::UDP);

  struct Case {
    std::vector<NetworkRequirements> lhs, rhs;
    bool equal;
  };
  // Ports are compared as sets: workload names, grouping, order and repeats don't count, while
  // host and protocol do. A record without ports equals no records at all.
  const Case cases[] = {
      {{req("a", {"8080:80/tcp"})}, {req("b", {"8080:80/tcp"}), req("c", {"8080:80/tcp"})}, true},
      {{req("a", {"8080:80/tcp"})}, {req("a", {"8080:80/udp"})}, false},
      {{req("a", {"1", "2"})}, {req("x", {"2"}), req("y", {"1"})}, true},
      {{req("a", {"localhost:1"})}, {req("a", {"1"})}, false},
      {{}, {req("a", {})}, true},
      {{req("a", {"1"})}, {}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(workload::EqualPorts(c.lhs, c.rhs), c.equal);
}

TEST_F(Requirements, ReadsTheNodeConfiguration) {
  remote("web", "v2", manifest("web", "8080"));
  remote("db", "v7", "not fetched: the stored record has this version");
  config::NodeConfig node;
  node.ApiKey = "api-key";
  node.NodeId = "node-id";
  node.StartNetworkRequirements = {
      {"db", "v7", {config::Port{"127.0.0.1", 5432, 5432, config::Protocol::UDP}}}};
  // The cast gives the null pointer the NodeConfig type, so it is this overload's own null check
  // that answers.
  EXPECT_EQ(workload::GetNetworkRequirements({}, static_cast<const config::NodeConfig*>(nullptr),
                                             "", logging::Logger(), sources().FetchClientConfig)
                .error()
                .message(),
            "nil cfg");
  // This overload takes just the fetch function. The function points at the fixture and not at the
  // temporary sources, so it stays usable once taken out.
  auto reqs = workload::GetNetworkRequirements({}, &node, "", logging::Logger(),
                                               sources().FetchClientConfig);
  ASSERT_TRUE(reqs) << reqs.error().message();
  ASSERT_EQ(reqs->size(), 2u);
  EXPECT_EQ((*reqs)[1].Ports[0], (Port{"127.0.0.1", 5432, 5432, Protocol::UDP}));
  // The records are the configuration's own: the stored one comes back as it was.
  EXPECT_EQ((*reqs)[1], node.StartNetworkRequirements[0]);
  EXPECT_EQ((*reqs)[0].Ports[0].String(), "8080:8080/tcp");
}

TEST(PortSets, NetworkRequirementsJson) {
  using nlohmann::ordered_json;
  NetworkRequirements r{"web", "v1", {Port{std::nullopt, 30303, 30303, Protocol::UDP}}};
  // ordered_json keeps keys in the order they were added, which lets the dump be compared with a
  // fixed text.
  ordered_json j = r;
  EXPECT_EQ(j.dump(),
            R"({"workloadName":"web","version":"v1","ports":[{"Host":null,"HostPort":30303,)"
            R"("ContainerPort":30303,"Protocol":"udp"}]})");
  EXPECT_EQ(ordered_json::parse(j.dump()).get<NetworkRequirements>(), r);
  // Reading ignores key case and unknown keys; null ports are none.
  EXPECT_EQ(ordered_json::parse(R"({"WORKLOADNAME":"w","version":"2","ports":null,"x":1})")
                .get<NetworkRequirements>(),
            (NetworkRequirements{"w", "2", {}}));
  // An unknown protocol name must throw and not fall back to TCP.
  EXPECT_THROW(ordered_json::parse(R"({"ports":[{"Protocol":"x"}]})").get<NetworkRequirements>(),
               std::exception);
}

}  // namespace
