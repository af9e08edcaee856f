/*
 * Checks how the node configuration is turned into JSON, read back, saved to disk and used by the
 * settings that depend on it: start options, environment overrides, registry proxies and the first
 * log record. The disk tests each make a TempDir and reach it through hostIn, which maps the
 * environment so that the library finds its file there and not in the real home. Mind the two
 * result styles: GetConfig and DecodeNodeConfig give true on success, while SaveConfig returns an
 * error, so false means that it worked. The time zone test changes the process environment and
 * puts it back.
 */
#include "config/node_config.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "config/log_intro.hpp"
#include "config/registries.hpp"
#include "core/strings.hpp"
#include "test_dir.hpp"

namespace {

using config::NodeConfig;
using config::StartOptions;
using platform::EnvironmentType;
using vxtest::ReadFile;
using vxtest::TempDir;
using vxtest::WriteFile;

// A Linux host whose configuration lives in <dir>/.config/vexa-node.
platform::HostEnv hostIn(const std::string& dir, std::map<std::string, std::string> more = {}) {
  // The map is taken by value, so these two entries can be added without touching the caller's;
  // they also replace any the caller passed. HOME points elsewhere, so a lookup that went by it
  // would miss the file the tests expect.
  more["VEXA_CONTAINER_WORKSPACE_FOLDER"] = dir;
  more["HOME"] = dir + "/home";
  return platform::MapHost(platform::Os::Linux, std::move(more));
}

// Tests read and write this path directly, so it must stay the same as the one the library derives
// from hostIn.
std::string configFile(const std::string& dir) { return dir + "/.config/vexa-node/config.json"; }

// Lists whatever is in the folder, so a comparison with config.json alone also proves that no
// temporary or backup was left. Sorting is needed because directory_iterator gives no fixed order.
std::vector<std::string> dirEntries(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The form of a generated id: 32 lower-case hex digits, which is 16 bytes written out. Upper case
// is refused.
bool isHexId(const std::string& s) {
  return s.size() == 32 && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// A record with nearly all fields in use, shared by the encoding and round-trip tests.
// WorkloadLocalPath stays unset and NoRollback false so that the encoder's omissions show too.
NodeConfig fullConfig() {
  NodeConfig c;
  c.NodeId = "0123456789abcdef0123456789abcdef";
  c.ApiKey = "k";
  StartOptions o;
  o.DisableProxies = true;
  o.BootstrapLocalPath = "/b";
  o.ImageRegistryImage = "registry:2";
  o.IsDevContainer = true;
  o.NetworkRequirementTimeout = core::Duration(60 * core::Duration::Second);
  c.LastStartOptions = o;
  // The two files, like the two environment entries below, are added in reverse, so the output
  // shows that keys are written in sorted order. The quotes in the etag force escaping.
  c.StartFileVersions["operator.yml"] = {"etag", "\"abc\""};
  c.StartFileVersions["cluster.yml"] = {"checksum", "ff"};
  config::NetworkRequirements w{
      "w", "v1", {config::Port{std::nullopt, 30303, 30303, config::Protocol::UDP}}};
  // A workload without ports, which is written as null and not as an empty list.
  config::NetworkRequirements x{"x", "v2", {}};
  c.StartNetworkRequirements = {w, x};
  c.StartOptionsImported = false;
  c.Environment = {{"B", "2"}, {"A", "1"}};
  return c;
}

TEST(NodeConfigJson, ExactBytes) {
  NodeConfig minimal;
  // Just the three fields that are written even in a bare record: apiKey appears although it was
  // never set, while the unset start options and the empty maps and list are dropped.
  minimal.NodeId = "0123456789abcdef0123456789abcdef";
  minimal.StartOptionsImported = true;
  EXPECT_EQ(
      config::EncodeNodeConfig(minimal),
      R"({"nodeId":"0123456789abcdef0123456789abcdef","apiKey":"","startOptionsImported":true})");

  // The comparison is byte for byte, so key order and spelling are part of the format: port keys
  // begin with a capital, unlike the others. The timeout is in nanoseconds, 60 s giving
  // 60000000000, and an absent Host becomes null.
  EXPECT_EQ(
      config::EncodeNodeConfig(fullConfig()),
      R"({"nodeId":"0123456789abcdef0123456789abcdef","apiKey":"k","lastStartOptions":{"disableProxies":true,)"
      R"("bootstrapLocalPath":"/b","imageRegistryImage":"registry:2","isDevContainer":true,)"
      R"("networkRequirementTimeout":60000000000},"startFileVersions":{"cluster.yml":{"type":"checksum",)"
      R"("value":"ff"},"operator.yml":{"type":"etag","value":"\"abc\""}},"networkRequirements":[)"
      R"({"workloadName":"w","version":"v1","ports":[{"Host":null,"HostPort":30303,"ContainerPort":30303,)"
      R"("Protocol":"udp"}]},{"workloadName":"x","version":"v2","ports":null}],)"
      R"("startOptionsImported":false,"environment":{"A":"1","B":"2"}})");

  // Optional texts are written when present, even empty; both flags only when true.
  StartOptions o;
  o.WorkloadLocalPath = "";
  o.NoRollback = true;
  // Dumped through ordered_json, which keeps the order of insertion; a plain json object would
  // sort the keys and the text would differ.
  EXPECT_EQ(nlohmann::ordered_json(o).dump(),
            R"({"disableProxies":false,"workloadLocalPath":"","imageRegistryImage":"",)"
            R"("noRollback":true,"networkRequirementTimeout":0})");
}

TEST(NodeConfigJson, RoundTripAndLenientReading) {
  auto full = fullConfig();
  auto back = config::DecodeNodeConfig(config::EncodeNodeConfig(full));
  ASSERT_TRUE(back) << back.error().message();
  // Compares whole records, so a field added to the encoder but not to the decoder fails here as
  // soon as fullConfig sets it.
  EXPECT_EQ(*back, full);

  // Any spelling of the keys, unknown keys ignored, null leaves zero values.
  auto r = config::DecodeNodeConfig(
      R"({"NODEID":"abc","ApiKey":"key","extra":{"x":[1,2]},"LastStartOptions":)"
      R"({"DisableProxies":true,"NETWORKREQUIREMENTTIMEOUT":5,"bootstrapLocalPath":null,"other":1},)"
      R"("networkrequirements":[{"WorkloadName":"w","PORTS":[{"host":"127.0.0.1","hostport":1,)"
      R"("containerPort":2,"protocol":" UDP "}]}],"environment":{"A":null},"startFileVersions":null})");
  // Asserted before the fields are read, because a failed result holds no record.
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->NodeId, "abc");
  EXPECT_EQ(r->ApiKey, "key");
  ASSERT_TRUE(r->LastStartOptions);
  EXPECT_TRUE(r->LastStartOptions->DisableProxies);
  // A bare 5 is five nanoseconds, the same unit the encoder writes.
  EXPECT_EQ(r->LastStartOptions->NetworkRequirementTimeout.ns, 5);
  // Null leaves an optional unset.
  EXPECT_FALSE(r->LastStartOptions->BootstrapLocalPath);
  ASSERT_EQ(r->StartNetworkRequirements.size(), 1u);
  // The protocol is trimmed and read in any case, so " UDP " is accepted, and the port keys match
  // in lower case as well.
  EXPECT_EQ(r->StartNetworkRequirements[0].Ports,
            (std::vector<config::Port>{{"127.0.0.1", 1, 2, config::Protocol::UDP}}));
  // A null inside the map keeps its key; the entry is not dropped.
  EXPECT_EQ(r->Environment, (std::map<std::string, std::string>{{"A", ""}}));

  // A later spelling of the same key wins; top-level null is an empty record.
  auto last = config::DecodeNodeConfig(R"({"nodeId":"a","NodeID":"b"})");
  // Both spellings name one field, so they are applied in the order in which they stand in the
  // text.
  ASSERT_TRUE(last);
  EXPECT_EQ(last->NodeId, "b");
  auto null = config::DecodeNodeConfig("null");
  ASSERT_TRUE(null);
  EXPECT_EQ(*null, NodeConfig{});
}

TEST(NodeConfigJson, DamagedInputIsAnError) {
  // Lenient reading ends at wrong types: null is accepted, but a number for a text or an object
  // for a list is not. Durations must be whole numbers that fit 64 signed bits, and
  // 99999999999999999999 exceeds the limit of about 9.2e18. HostPort 4294967296 is 2^32, one more
  // than 32 bits hold. Bytes that are not UTF-8 and text after the closing brace also fail.
  const char* cases[] = {
      "",
      "{",
      "[]",
      "{\"nodeId\":5}",
      "{\"apiKey\":true}",
      "{\"lastStartOptions\":\"x\"}",
      "{\"lastStartOptions\":{\"networkRequirementTimeout\":1.5}}",
      "{\"lastStartOptions\":{\"networkRequirementTimeout\":\"60s\"}}",
      "{\"lastStartOptions\":{\"networkRequirementTimeout\":99999999999999999999}}",
      "{\"networkRequirements\":{}}",
      "{\"networkRequirements\":[{\"ports\":[{\"Protocol\":\"sctp\"}]}]}",
      "{\"networkRequirements\":[{\"ports\":[{\"Protocol\":6}]}]}",
      "{\"networkRequirements\":[{\"ports\":[{\"HostPort\":4294967296}]}]}",
      "{\"environment\":{\"A\":1}}",
      "{\"startFileVersions\":{\"a\":{\"type\":[]}}}",
      "{\"nodeId\":\"\xff\xfe\"}",
      "{} trailing",
  };
  // Stops at the first input that is accepted, as there would be no error to look at.
  for (const char* c : cases) {
    auto r = config::DecodeNodeConfig(c);
    ASSERT_FALSE(r) << c;
    EXPECT_FALSE(r.error().message().empty()) << c;
  }
}

TEST(GetConfig, MissingFileGivesFreshIdsAndNeverWrites) {
  TempDir d;
  auto host = hostIn(d.path());
  // Read twice with no file: the ids must differ, which shows that an id lives only in the
  // returned record until someone saves it.
  auto a = config::GetConfig(host);
  auto b = config::GetConfig(host);
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(isHexId(a->NodeId)) << a->NodeId;
  EXPECT_TRUE(isHexId(b->NodeId));
  EXPECT_NE(a->NodeId, b->NodeId);
  EXPECT_TRUE(a->StartOptionsImported);
  EXPECT_FALSE(a->LastStartOptions);
  EXPECT_TRUE(a->ApiKey.empty());
  // Not even the folder is made by reading.
  EXPECT_FALSE(std::filesystem::exists(d.path() + "/.config"));

  // Saving is what makes the id permanent: from here on both reads return the stored one.
  ASSERT_FALSE(config::SaveConfig(host, *a));
  for (int i = 0; i < 2; ++i) {
    auto again = config::GetConfig(host);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->NodeId, a->NodeId);
  }
}

TEST(GetConfig, FillsInIdAndImportFlag) {
  TempDir d;
  auto host = hostIn(d.path());
  // Written by hand, not with SaveConfig, so that the file holds a state GetConfig has to
  // complete.
  WriteFile(configFile(d.path()), R"({"nodeId":"","apiKey":"k","startOptionsImported":false})");
  auto a = config::GetConfig(host);
  auto b = config::GetConfig(host);
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(isHexId(a->NodeId));
  // Each read makes up its own id again, since the completed record is not written back.
  EXPECT_NE(a->NodeId, b->NodeId);
  EXPECT_EQ(a->ApiKey, "k");
  // Nothing to import before the node ever started.
  EXPECT_TRUE(a->StartOptionsImported);
  // The stored false remains although the record says true: the correction is made in memory only.
  EXPECT_EQ(ReadFile(configFile(d.path())),
            R"({"nodeId":"","apiKey":"k","startOptionsImported":false})");

  // An empty lastStartOptions object still counts as an earlier start, so the import flag is left
  // as stored.
  WriteFile(configFile(d.path()),
            R"({"nodeId":"n","lastStartOptions":{},"startOptionsImported":false})");
  auto c = config::GetConfig(host);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->NodeId, "n");
  EXPECT_FALSE(c->StartOptionsImported);
}

TEST(GetConfig, DamagedFileFailsAndIsLeftAlone) {
  // Each entry is a file that exists, so none may be taken for a first run; that would hand out a
  // new id and hide the damage.
  const std::string damaged[] = {"", "{\"nodeId\":", "[1]", "{\"nodeId\":7}", "\xff"};
  for (const auto& bytes : damaged) {
    TempDir d;
    auto host = hostIn(d.path());
    WriteFile(configFile(d.path()), bytes);
    auto r = config::GetConfig(host);
    ASSERT_FALSE(r) << bytes;
    EXPECT_TRUE(core::StartsWith(r.error().message(), "GetConfig, Unmarshal: "))
        << r.error().message();
    // The damaged bytes must survive for repair by hand, and the folder listing below shows that
    // no copy was made beside them.
    EXPECT_EQ(ReadFile(configFile(d.path())), bytes);
    EXPECT_EQ(dirEntries(d.path() + "/.config/vexa-node"), std::vector<std::string>{"config.json"});
  }

  TempDir d;
  // Such a path exists but cannot be read, so the error comes from the read step and the
  // missing-file rule does not apply.
  std::filesystem::create_directories(configFile(d.path()));  // a folder where the file belongs
  auto r = config::GetConfig(hostIn(d.path()));
  ASSERT_FALSE(r);
  EXPECT_TRUE(core::StartsWith(r.error().message(), "GetConfig, ReadFile: read "))
      << r.error().message();

  // With neither workspace nor home folder there is no path to look at. The prefix of each message
  // tells which step failed: configFilePath, ReadFile or Unmarshal.
  auto noHome = config::GetConfig(platform::MapHost(platform::Os::Linux, {}));
  ASSERT_FALSE(noHome);
  EXPECT_EQ(noHome.error().message(),
            "GetConfig, configFilePath: failed to get user directory while searching for base "
            "config directory: neither $XDG_CONFIG_HOME nor $HOME are defined");
}

TEST(SaveConfig, WritesExactBytesOwnerOnlyAndAtomically) {
  TempDir d;
  auto host = hostIn(d.path());
  NodeConfig c;
  c.NodeId = "0123456789abcdef0123456789abcdef";
  c.StartOptionsImported = true;
  // The .config folder does not exist yet, so saving has to make the folders as well.
  ASSERT_FALSE(config::SaveConfig(host, c));
  const std::string path = configFile(d.path());
  EXPECT_EQ(
      ReadFile(path),
      R"({"nodeId":"0123456789abcdef0123456789abcdef","apiKey":"","startOptionsImported":true})");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask 07777 keeps the permission bits and drops the file type; 0600 is read and write for
  // the owner alone. The file holds the API key.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat((d.path() + "/.config/vexa-node").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // 0022 selects the write bits of group and others. Their read bits are left open here.
  EXPECT_EQ(st.st_mode & 0022, 0u);

  // An older file readable by others is replaced by an owner-only one; no temporary is left.
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  // The content changes too, so the checks below see a real second save onto a file with mode
  // 0644.
  c.ApiKey = "secret";
  ASSERT_FALSE(config::SaveConfig(host, c));
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // Writing into the existing file would have kept 0644; the new mode shows that the file itself
  // was replaced.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(dirEntries(d.path() + "/.config/vexa-node"), std::vector<std::string>{"config.json"});
  auto back = config::GetConfig(host);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->ApiKey, "secret");
}

TEST(SaveConfig, FailuresKeepTheOldStateAndLeaveNoTemporary) {
  {
    // The file's place is taken by a folder: the rename fails, the temporary is removed.
    TempDir d;
    // The inner folder serves as a witness: if it is still there afterwards, the failed save
    // removed nothing.
    std::filesystem::create_directories(configFile(d.path()) + "/inner");
    auto err = config::SaveConfig(hostIn(d.path()), NodeConfig{});
    ASSERT_TRUE(err);
    EXPECT_TRUE(core::StartsWith(err.message(), "save config, write file: rename "))
        << err.message();
    // The one entry left is the folder named config.json, so the temporary written before the
    // rename is gone.
    EXPECT_EQ(dirEntries(d.path() + "/.config/vexa-node"), std::vector<std::string>{"config.json"});
    EXPECT_TRUE(std::filesystem::is_directory(configFile(d.path()) + "/inner"));
  }
  {
    // The configuration folder cannot be made.
    TempDir d;
    // A plain file stands where a parent folder is needed, so saving fails at mkdir, before any
    // file is written.
    WriteFile(d.path() + "/.config", "not a folder");
    auto err = config::SaveConfig(hostIn(d.path()), NodeConfig{});
    ASSERT_TRUE(err);
    EXPECT_TRUE(core::StartsWith(err.message(), "save config, mkdir: mkdir ")) << err.message();
    EXPECT_EQ(ReadFile(d.path() + "/.config"), "not a folder");
  }
  // Without a home the path itself cannot be worked out, which is the first of the three steps.
  auto err = config::SaveConfig(platform::MapHost(platform::Os::Linux, {}), NodeConfig{});
  ASSERT_TRUE(err);
  EXPECT_TRUE(core::StartsWith(err.message(), "save config, configFilePath: failed to get user "));
}

TEST(SaveConfig, ConcurrentSavesLeaveOneCompleteFile) {
  TempDir d;
  auto host = hostIn(d.path());
  constexpr int kThreads = 4;
  constexpr int kSaves = 25;
  std::vector<std::string> written;
  for (int t = 0; t < kThreads; ++t) {
    NodeConfig c;
    // Each thread gets its own letter and digit: thread 1 writes 32 times b and 4096 times 1. The
    // texts are equally long, so a mixture of two writers shows up in the content and not in the
    // length.
    c.NodeId = std::string(32, static_cast<char>('a' + t));
    c.ApiKey = std::string(4096, static_cast<char>('0' + t));
    written.push_back(config::EncodeNodeConfig(c));
  }
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    // The index is captured by value because the loop goes on changing it. The rest is by
    // reference, which holds because the threads are joined before those locals end.
    threads.emplace_back([&, t] {
      auto c = config::DecodeNodeConfig(written[static_cast<std::size_t>(t)]);
      for (int i = 0; i < kSaves; ++i) {
        // SaveConfig returns an error, so true counts as a failure. The counter is atomic since
        // four threads may raise it at once.
        if (config::SaveConfig(host, *c)) failures++;
      }
    });
  }
  // Must come before the file is read, or a save could still be replacing it.
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  std::string final = ReadFile(configFile(d.path()));
  // Which thread saves last is not fixed, so any of the four texts is right as long as it is
  // complete.
  EXPECT_NE(std::find(written.begin(), written.end(), final), written.end());
  EXPECT_EQ(dirEntries(d.path() + "/.config/vexa-node"), std::vector<std::string>{"config.json"});
}

TEST(StartOptions, IsDefault) {
  EXPECT_TRUE(config::DefaultStartOptions().IsDefault());
  // 60 seconds in nanoseconds.
  EXPECT_EQ(config::DefaultStartOptions().NetworkRequirementTimeout.ns, 60'000'000'000);
  EXPECT_EQ(config::DefaultStartOptions().ImageRegistryImage,
            platform::DefaultRegistryProxyImage());
  using Change = void (*)(StartOptions&);
  // Each lambda changes one field, so a field left out of the comparison in IsDefault fails under
  // its own index. They capture nothing, which lets them convert to plain function pointers.
  const Change changes[] = {
      [](StartOptions& o) { o.DisableProxies = true; },
      [](StartOptions& o) { o.BootstrapLocalPath = ""; },
      [](StartOptions& o) { o.WorkloadLocalPath = "/w"; },
      [](StartOptions& o) { o.ImageRegistryImage = "other:1"; },
      [](StartOptions& o) { o.IsDevContainer = true; },
      [](StartOptions& o) { o.NoRollback = true; },
      [](StartOptions& o) {
        // One second below the default of 60.
        o.NetworkRequirementTimeout = core::Duration(59 * core::Duration::Second);
      },
  };
  for (std::size_t i = 0; i < std::size(changes); ++i) {
    // A fresh default for every change, so that an earlier one cannot hide a field that is not
    // compared.
    StartOptions o = config::DefaultStartOptions();
    changes[i](o);
    EXPECT_FALSE(o.IsDefault()) << i;
  }
}

TEST(EnvLookup, ProductionIgnoresOverridesOtherBuildsHonourThem) {
  TempDir d;
  const std::string var = "VEXA_NODE_BACKEND_URL";
  NodeConfig c;
  c.NodeId = "n";
  // The override in the file; only folder d holds it.
  c.Environment = {{var, "http://from-config"}};
  ASSERT_FALSE(config::SaveConfig(hostIn(d.path()), c));

  struct Case {
    EnvironmentType env;
    std::optional<std::string> envVar;
    bool withConfig;
    std::string want;
  };
  // The order of lookup is environment variable, then saved configuration, then default.
  // Production skips the first two, so it answers default with both present.
  const Case cases[] = {
      {EnvironmentType::Production, "http://from-env", true, "default"},
      {EnvironmentType::Production, std::nullopt, true, "default"},
      {EnvironmentType::Staging, "http://from-env", true, "http://from-env"},
      {EnvironmentType::Unknown, "", true, ""},
      {EnvironmentType::Unknown, std::nullopt, true, "http://from-config"},
      {EnvironmentType::Unknown, std::nullopt, false, "default"},
  };
  // A folder without a configuration, for the case where the default is all that remains.
  TempDir empty;
  for (const auto& c2 : cases) {
    std::map<std::string, std::string> vars;
    if (c2.envVar) vars[var] = *c2.envVar;
    // hostIn adds its folder entries to vars, so the variable under test and the file location
    // reach the lookup through one host.
    auto host = hostIn(c2.withConfig ? d.path() : empty.path(), vars);
    EXPECT_EQ(config::getEnvValueOrDefault(host, c2.env, var, "default"), c2.want)
        << static_cast<int>(c2.env) << " " << c2.envVar.value_or("<unset>");
  }
  // A damaged file falls back to the default.
  WriteFile(configFile(empty.path()), "{");
  EXPECT_EQ(config::getEnvValueOrDefault(hostIn(empty.path()), EnvironmentType::Unknown, var, "d"),
            "d");
}

TEST(ImageRegistries, ThreeHttpsUpstreamsWithHostSideCaches) {
  // The workspace has two paths, one inside the container and one on the host. Docker mounts
  // volumes from the host, so the cache path has to be built from the second.
  auto host = platform::MapHost(
      platform::Os::Linux,
      {{"VEXA_CONTAINER_WORKSPACE_FOLDER", "/ws"}, {"VEXA_HOST_WORKSPACE_FOLDER", "C:\\src\\n"}});
  auto m = config::MakeImageRegistries(host);
  ASSERT_TRUE(m) << m.error().message();
  ASSERT_EQ(m->size(), 3u);
  for (const auto& [name, reg] : *m) {
    // A dash would break GetRegistryNameFromContainerName in the cluster code, which takes the
    // text after the last dash as the registry name.
    EXPECT_EQ(name.find('-'), std::string::npos) << name;
    EXPECT_TRUE(core::StartsWith(reg.RemoteURL, "https://")) << name;
    // Backslashes become slashes: C:\src\n turns into C:/src/n before the cache folder is added.
    // Each registry has a folder under its own name.
    EXPECT_EQ(reg.Volume, "C:/src/n/.config/vexa-node/registry/" + name);
    EXPECT_FALSE(reg.RequiresAuth());
    EXPECT_TRUE(reg.RemoteAddress.empty());
  }
  EXPECT_EQ(m->at("docker.io").RemoteURL, "https://registry-1.docker.io");
  EXPECT_TRUE(m->contains("public.ecr.aws"));
  EXPECT_TRUE(m->contains("gcr.io"));

  // No workspace or home folder is known, so there is nowhere to put a cache and the whole call
  // fails.
  auto bad = config::MakeImageRegistries(platform::MapHost(platform::Os::Darwin, {}));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(core::StartsWith(
      bad.error().message(), "failed to get registry path: get registry path: GetHostConfigPath: "))
      << bad.error().message();
}

// A local network points every proxy at its own upstream; a production build never does.
TEST(ImageRegistries, UpstreamOverrideOutsideProduction) {
  auto host = platform::MapHost(platform::Os::Linux,
                                {{"VEXA_CONTAINER_WORKSPACE_FOLDER", "/ws"},
                                 {"VEXA_HOST_WORKSPACE_FOLDER", "/src/n"},
                                 {"VEXA_NODE_REGISTRY_UPSTREAM_URL", "http://upstream:5000"}});
  auto local = config::MakeImageRegistries(host, EnvironmentType::Unknown);
  ASSERT_TRUE(local) << local.error().message();
  // The override replaces each upstream, and here plain http is accepted.
  for (const auto& [name, reg] : *local) EXPECT_EQ(reg.RemoteURL, "http://upstream:5000") << name;
  // The same host with the same variable; only the build kind differs.
  auto prod = config::MakeImageRegistries(host, EnvironmentType::Production);
  ASSERT_TRUE(prod) << prod.error().message();
  EXPECT_EQ(prod->at("docker.io").RemoteURL, "https://registry-1.docker.io");
  EXPECT_EQ(prod->at("gcr.io").RemoteURL, "https://gcr.io");
}

TEST(ErrApiKeyNeeded, Text) {
  EXPECT_EQ(config::ErrApiKeyNeeded.message(), "please set your api key first");
  // Wrapping adds text but keeps the identity, so callers can still recognise this error below
  // other messages.
  EXPECT_TRUE(core::is(core::Error::Wrap("set", config::ErrApiKeyNeeded), config::ErrApiKeyNeeded));
}

// Keeps the records it is given for later inspection. It has no lock, so it suits loggers used
// from one thread.
class CaptureSink : public logging::Sink {
 public:
  // Takes verbosity 0 and below; more verbose records are refused.
  bool Enabled(int v) const override { return v <= 0; }
  void Write(logging::Record r) override { records.push_back(std::move(r)); }
  std::vector<logging::Record> records;
};

TEST(LogIntro, RecordKeysInOrder) {
  TempDir d;
  auto host = hostIn(d.path());
  NodeConfig c;
  c.NodeId = "abcd";
  ASSERT_FALSE(config::SaveConfig(host, c));
  auto sink = std::make_shared<CaptureSink>();
  logging::Logger log(sink);
  // The first record is written with a readable configuration. The file is then damaged and a
  // second one written, which must still appear: the intro does not depend on a good file.
  config::WriteLogIntro(log, host, {"/usr/bin/vexa-node", "--log-verbose"},
                        {"24.0.5", "Docker Engine - Community"});
  WriteFile(configFile(d.path()), "{");
  config::WriteLogIntro(log, host, {"p"}, {});

  ASSERT_EQ(sink->records.size(), 2u);
  const auto& r = sink->records[0];
  EXPECT_EQ(r.message, "log.intro");
  EXPECT_EQ(r.kind, logging::Record::Kind::Info);
  std::vector<std::string> keys;
  // Pairs is a flat list of key, value, key, value, so keys sit at even places. Writing i + 1 <
  // size avoids a subtraction that would wrap round on an empty list.
  for (std::size_t i = 0; i + 1 < r.pairs.size(); i += 2)
    keys.push_back(r.pairs[i].get<std::string>());
  EXPECT_EQ(keys, (std::vector<std::string>{"nodeId", "platform", "nodeVersion", "nodeEnvironment",
                                            "commandLineArgs", "timezone", "dockerVersion",
                                            "dockerServer"}));
  // Eight keys with their values make 16 entries; asserted because the lines below index up to 15.
  ASSERT_EQ(r.pairs.size(), 16u);
  EXPECT_EQ(r.pairs[1], "abcd");
  EXPECT_EQ(r.pairs[3], "linux");
  EXPECT_EQ(r.pairs[5], std::string(platform::Version()));
  EXPECT_EQ(r.pairs[7], platform::EnvironmentString(platform::Environment()));
  EXPECT_EQ(r.pairs[9], logging::Value::array({"/usr/bin/vexa-node", "--log-verbose"}));
  EXPECT_EQ(r.pairs[11], config::LocalTimeZoneAbbrev());
  EXPECT_EQ(r.pairs[13], "24.0.5");
  EXPECT_EQ(r.pairs[15], "Docker Engine - Community");
  // Unreadable configuration: empty node id; no engine: empty texts.
  const auto& r2 = sink->records[1];
  // The keys without a value are still written, so both records have the same shape.
  ASSERT_EQ(r2.pairs.size(), 16u);
  EXPECT_EQ(r2.pairs[1], "");
  EXPECT_EQ(r2.pairs[13], "");
  EXPECT_EQ(r2.pairs[15], "");
}

TEST(LogIntro, TimeZoneAbbreviation) {
  const char* old = std::getenv("TZ");
  // Copied now because setenv may overwrite or free the text that getenv points to. Afterwards the
  // old pointer is only compared with null.
  std::string saved = old ? old : "";
  ::setenv("TZ", "UTC", 1);
  // TZ was changed just above, so the answer has to follow the environment at the time of the
  // call.
  EXPECT_EQ(config::LocalTimeZoneAbbrev(), "UTC");
  // An unset TZ is not the same as an empty one, so it is removed again. The tzset call then makes
  // the C library take up the restored zone for later tests.
  if (old) {
    ::setenv("TZ", saved.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

}  // namespace
