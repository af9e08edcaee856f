// The client against the real engine: containers, logs, archive copy, exec with input,
// networks, volumes, version negotiation, and pulls from the world's local registry.
#include <gtest/gtest.h>

#include <thread>

#include <nlohmann/json.hpp>

#include "core/strings.hpp"
#include "docker/client.hpp"
#include "docker/operations.hpp"
#include "docker/tar.hpp"
#include "docker_test_support.hpp"

namespace {

using namespace dockertest;
using core::Context;

// Gives a test a client and lists of objects to clean up. Without an engine the test is skipped,
// and without the tool image it fails. Whatever is noted in the lists is removed even when an
// ASSERT ended the test early, because TearDown still runs then.
class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!EngineAnswers()) GTEST_SKIP() << "no container engine (tests/world/engine up)";
    ASSERT_TRUE(EnsureToolImage());
  }
  void TearDown() override {
    // Containers go first, since a network or volume still used by one cannot be removed. Errors
    // are ignored: a test may already have removed the object itself.
    for (auto& id : containers_) cli_.ContainerRemove(ctx_, id, {.force = true, .removeVolumes = true});
    for (auto& n : networks_) cli_.NetworkRemove(ctx_, n);
    for (auto& v : volumes_) cli_.VolumeRemove(ctx_, v, true);
  }
  // Starts a container of the tool image and returns its id, or an empty text when it could not be
  // created. cmd replaces the image's default "wait" and becomes the arguments of /tool.
  std::string run(std::vector<std::string> cmd, docker::Labels labels = {}) {
    docker::ContainerConfig c;
    c.image = kToolImage;
    c.cmd = std::move(cmd);
    c.labels = std::move(labels);
    auto id = cli_.ContainerCreate(ctx_, UniqueName("vexa-test"), c);
    EXPECT_TRUE(id.has_value()) << id.error().message();
    if (!id) return {};
    // Noted before the start, so a container that fails to start is removed as well.
    containers_.push_back(*id);
    EXPECT_FALSE(cli_.ContainerStart(ctx_, *id));
    return *id;
  }
  // Returns what has been logged so far as stdout and stderr. Without the follow option the call
  // ends although the container is still running, so it can be repeated while polling.
  std::pair<std::string, std::string> logs(const std::string& id) {
    std::string out, err;
    auto e = cli_.ContainerLogs(
        ctx_, id, {},
        [&](std::string_view s) {
          out.append(s);
          return core::Error();
        },
        [&](std::string_view s) {
          err.append(s);
          return core::Error();
        });
    EXPECT_FALSE(e) << e.message();
    return {out, err};
  }

  Context ctx_ = Context::Background();
  docker::Client cli_{docker::ClientOptions{}};
  std::vector<std::string> containers_, networks_, volumes_;
};

TEST_F(EngineTest, NegotiatesTheEnginesVersionAndReportsIt) {
  auto v = cli_.ApiVersion(ctx_);
  ASSERT_TRUE(v.has_value()) << v.error().message();
  auto sv = cli_.ServerVersion(ctx_);
  ASSERT_TRUE(sv.has_value());
  // The lower of the engine's newest and ours.
  std::string expect = sv->apiVersion < std::string(docker::kMaxApiVersion)
                           ? sv->apiVersion
                           : std::string(docker::kMaxApiVersion);
  EXPECT_EQ(*v, expect);
  // This function takes no client, so its answer comes by a separate route and must agree with the
  // one above.
  auto both = docker::DockerServerVersion();
  ASSERT_TRUE(both.has_value());
  EXPECT_EQ(both->first, sv->version);
  EXPECT_FALSE(both->first.empty());
  EXPECT_EQ(both->second, sv->platformName);
}

TEST_F(EngineTest, ContainerLifecycleWithLabelsAndSeparatedLogs) {
  // A random label value makes the filter below match this container alone, whatever else runs on
  // the engine.
  std::string mark = UniqueName("mark");
  std::string id = run({"streams", "to stdout", "to stderr"}, {{"vexa.test", mark}});
  ASSERT_FALSE(id.empty());

  auto listed = cli_.ContainerList(ctx_, true, {{"label", {"vexa.test=" + mark}}});
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].id, id);
  EXPECT_EQ((*listed)[0].labels.at("vexa.test"), mark);
  EXPECT_EQ((*listed)[0].image, kToolImage);

  auto info = cli_.ContainerInspect(ctx_, id);
  ASSERT_TRUE(info.has_value());
  EXPECT_TRUE(info->running);
  // The tool's output reaches the log some time after the start, so the test polls instead of
  // reading once.
  ASSERT_TRUE(Eventually([&] { return logs(id).second == "to stderr\n"; }));
  auto [out, err] = logs(id);
  EXPECT_EQ(out, "to stdout\n");
  EXPECT_EQ(err, "to stderr\n");

  ASSERT_FALSE(cli_.ContainerStop(ctx_, id, {.timeoutSeconds = 5}));
  info = cli_.ContainerInspect(ctx_, id);
  ASSERT_TRUE(info.has_value());
  EXPECT_FALSE(info->running);
  EXPECT_EQ(info->status, "exited");

  // Works without force because the container has been stopped. Its id stays in containers_, and
  // the second removal in TearDown fails without effect.
  ASSERT_FALSE(cli_.ContainerRemove(ctx_, id, {}));
  auto gone = cli_.ContainerInspect(ctx_, id);
  ASSERT_FALSE(gone.has_value());
  EXPECT_TRUE(docker::IsNotFound(gone.error()));
  EXPECT_TRUE(core::StartsWith(gone.error().message(), "Error response from daemon: "));
  // The same kind of error must come from a call that returns a bare error and not a result with a
  // value.
  auto again = cli_.ContainerStart(ctx_, id);
  EXPECT_TRUE(docker::IsNotFound(again));
}

TEST_F(EngineTest, FollowedLogsEndWhenTheContextIsCancelled) {
  std::string id = run({"ticker"});
  auto ctx = Context::WithCancel(ctx_);
  std::atomic<int> chunks{0};
  core::Error result;
  std::thread follower([&] {
    docker::LogsOptions o;
    o.follow = true;
    // Written by the follower thread and read after the join, which orders the two, so result
    // needs no lock.
    result = cli_.ContainerLogs(
        ctx, id, o,
        [&](std::string_view) {
          ++chunks;
          return core::Error();
        },
        nullptr);
  });
  // Two chunks prove that the stream is running, so the cancel interrupts a call in progress and
  // not one that has yet to begin.
  ASSERT_TRUE(Eventually([&] { return chunks.load() >= 2; }));
  ctx.Cancel();
  follower.join();
  EXPECT_TRUE(core::is(result, core::ErrCanceled)) << result.message();
}

TEST_F(EngineTest, CopiesFilesOutAsTar) {
  std::string id = run({"wait"});
  struct Case {
    std::string path;
    // In a tar header '0' marks a regular file and '5' a directory.
    char typeflag;
    std::string name;
    std::string content;
  } cases[] = {
      {"/data/hello.txt", '0', "hello.txt", "hello from the image\n"},
      {"/data/sub", '5', "sub", ""},
  };
  for (const auto& c : cases) {
    auto s = cli_.CopyFromContainer(ctx_, id, c.path);
    ASSERT_TRUE(s.has_value()) << s.error().message();
    docker::TarReader tar(**s);
    // The first entry is the requested path itself, named without its parent folders.
    auto h = tar.Next();
    ASSERT_TRUE(h.has_value()) << h.error().message();
    EXPECT_EQ(h->typeflag, c.typeflag) << c.path;
    // A directory's name ends in a slash inside the archive, so "sub" is expected as "sub/".
    EXPECT_EQ(core::TrimSpace(h->name), c.name + (c.typeflag == '5' ? "/" : ""));
    std::string content;
    char buf[100];
    for (;;) {
      auto n = tar.Read(buf, sizeof buf);
      ASSERT_TRUE(n.has_value());
      // Zero marks the end of the entry; for the directory it comes on the first read.
      if (*n == 0) break;
      content.append(buf, *n);
    }
    EXPECT_EQ(content, c.content);
  }
  auto missing = cli_.CopyFromContainer(ctx_, id, "/no/such/file");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(docker::IsNotFound(missing.error()));

  // And in: a tar unpacked into a folder of the container.
  auto tarBytes = docker::MakeTar({{"put.txt", "put here\n", 0644}});
  ASSERT_TRUE(tarBytes.has_value());
  // The target folder must already exist in the container; EnsureToolImage put /tmp into the
  // image.
  ASSERT_FALSE(cli_.CopyToContainer(ctx_, id, "/tmp", *tarBytes));
  auto back = cli_.CopyFromContainer(ctx_, id, "/tmp/put.txt");
  ASSERT_TRUE(back.has_value());
  docker::TarReader tar(**back);
  ASSERT_TRUE(tar.Next().has_value());
  char buf[64];
  auto n = tar.Read(buf, sizeof buf);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(std::string(buf, *n), "put here\n");
}

TEST_F(EngineTest, ExecStreamsInputToTheProcessAndItsOutputBack) {
  std::string id = run({"wait"});
  docker::ExecConfig ec;
  // An exec does not pass through the image's entry point, so the tool is named here, unlike in
  // run().
  ec.cmd = {"/tool", "count"};
  ec.attachStdin = true;
  auto exec = cli_.ExecCreate(ctx_, id, ec);
  ASSERT_TRUE(exec.has_value()) << exec.error().message();
  // 3145745 bytes, more than pipes and sockets usually buffer, so the input has to flow while the
  // process reads it. The extra 17 leave an uneven last piece.
  const std::size_t total = 3 * 1024 * 1024 + 17;
  std::size_t sent = 0;
  unsigned long long sum = 0;
  // Hands out the next bytes on each call and returns 0 once total is reached, which marks the end
  // of the input. It adds up the bytes as it goes, so the expected sum is known after the stream
  // has ended.
  http::BodyReader in = [&](char* buf, std::size_t len) -> core::Result<std::size_t> {
    std::size_t k = std::min(len, total - sent);
    for (std::size_t i = 0; i < k; i++) {
      // The value follows from the position in the whole stream, not in buf: position 9 gives 279
      // % 251 = 28. The pattern repeats after 251 bytes and so does not line up with power-of-two
      // buffers.
      buf[i] = static_cast<char>((sent + i) * 31 % 251);
      sum += static_cast<unsigned char>(buf[i]);
    }
    sent += k;
    return k;
  };
  std::string out, err;
  auto e = cli_.ExecStartAttached(
      ctx_, *exec, in,
      [&](std::string_view s) {
        out.append(s);
        return core::Error();
      },
      [&](std::string_view s) {
        err.append(s);
        return core::Error();
      });
  ASSERT_FALSE(e) << e.message();
  // The tool's count shows lost or doubled bytes, and its sum shows altered ones.
  EXPECT_EQ(out, fmt::format("{} {}\n", total, sum));
  EXPECT_EQ(err, "");
  auto info = cli_.ExecInspect(ctx_, *exec);
  ASSERT_TRUE(info.has_value());
  EXPECT_FALSE(info->running);
  EXPECT_EQ(info->exitCode, 0);

  // A program that does not exist: the start succeeds, the exit code tells.
  docker::ExecConfig missing;
  missing.cmd = {"/no-such-program"};
  auto bad = cli_.ExecCreate(ctx_, id, missing);
  ASSERT_TRUE(bad.has_value());
  cli_.ExecStartAttached(ctx_, *bad, nullptr, nullptr, nullptr);
  auto badInfo = cli_.ExecInspect(ctx_, *bad);
  ASSERT_TRUE(badInfo.has_value());
  EXPECT_NE(badInfo->exitCode, 0);
}

TEST_F(EngineTest, NetworkConnectAndDisconnect) {
  std::string net = UniqueName("vexa-test-net");
  auto netId = cli_.NetworkCreate(ctx_, net, {{"vexa.test", "1"}});
  ASSERT_TRUE(netId.has_value()) << netId.error().message();
  // Covers an ASSERT that ends the test early; the list is emptied again once the test has removed
  // the network itself.
  networks_.push_back(net);
  std::string id = run({"wait"});
  // The engine reports a container's name with a leading slash, which substr drops.
  auto name = cli_.ContainerInspect(ctx_, id)->name.substr(1);

  ASSERT_FALSE(docker::DockerNetworkConnect(net, name));
  auto n = cli_.NetworkInspect(ctx_, net);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(n->labels.at("vexa.test"), "1");
  // The map is keyed by container id, although the connect call was given the name.
  ASSERT_EQ(n->containers.count(id), 1u);
  EXPECT_EQ(n->containers.at(id).name, name);
  EXPECT_FALSE(cli_.ContainerInspect(ctx_, id)->networkIps.at(net).empty());

  ASSERT_FALSE(docker::DockerNetworkDisconnect(net, name));
  EXPECT_TRUE(cli_.NetworkInspect(ctx_, net)->containers.empty());
  // The container is no longer attached, so a repeated disconnect has to report an error and not
  // pass silently.
  auto twice = docker::DockerNetworkDisconnect(net, name);
  ASSERT_TRUE(twice);
  EXPECT_NE(twice.message().find("is not connected to network"), std::string::npos)
      << twice.message();

  // The engine's name filter also matches parts of names, so the count of 1 rests on the random
  // part of the name.
  auto listed = cli_.NetworkList(ctx_, {{"name", {net}}});
  ASSERT_TRUE(listed.has_value());
  EXPECT_EQ(listed->size(), 1u);
  ASSERT_FALSE(cli_.NetworkRemove(ctx_, net));
  networks_.clear();
  EXPECT_TRUE(docker::IsNotFound(cli_.NetworkInspect(ctx_, net).error()));
}

TEST_F(EngineTest, VolumesAreCreatedListedAndRemoved) {
  std::string name = UniqueName("vexa-test-vol");
  // The name doubles as the label value, so the label filter finds this volume and no other.
  auto v = cli_.VolumeCreate(ctx_, name, {{"vexa.test", name}});
  ASSERT_TRUE(v.has_value()) << v.error().message();
  volumes_.push_back(name);
  EXPECT_EQ(v->name, name);
  auto listed = cli_.VolumeList(ctx_, {{"label", {"vexa.test=" + name}}});
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].name, name);
  ASSERT_FALSE(cli_.VolumeRemove(ctx_, name, false));
  // Emptied so that TearDown does not try to remove the volume again.
  volumes_.clear();
  EXPECT_TRUE(cli_.VolumeList(ctx_, {{"label", {"vexa.test=" + name}}})->empty());
}

// Pulls from the world's loopback registry (tests/world/images/registry up).
class PullTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    // A skip or failed ASSERT in the base SetUp returns from that function alone, so this one has
    // to look before it goes on.
    if (IsSkipped() || HasFatalFailure()) return;
    const char* reg = std::getenv("VEXA_WORLD_REGISTRY");
    // An empty variable counts as unset, and both fall back to the local address.
    registry_ = reg && *reg ? reg : "127.0.0.1:5000";
    // /v2/ is the base address of the registry API. With -f curl exits nonzero on an HTTP error,
    // and -m limits the wait to five seconds.
    auto ping = core::RunProcess({"curl", "-fsS", "-m", "5", "http://" + registry_ + "/v2/"});
    if (!ping || ping->exitCode != 0) GTEST_SKIP() << "no local registry (tests/world/images/registry up)";
    ref_ = registry_ + "/vexa/node-operator:dev";
    // Removes a copy left by an earlier run, so the pull has something to fetch. The error when
    // there is none is ignored.
    cli_.ImageRemove(ctx_, ref_, true);
  }
  void TearDown() override {
    // ref_ is still empty when SetUp ended early, and then there is no image to remove.
    if (!ref_.empty()) cli_.ImageRemove(ctx_, ref_, true);
    EngineTest::TearDown();
  }
  std::string registry_, ref_;
};

TEST_F(PullTest, PullWritesProgressRecordsAndTheImageArrives) {
  auto sink = std::make_shared<RecordingSink>();
  logging::Logger log(sink);
  ASSERT_FALSE(docker::DockerImagePull(ctx_, cli_, ref_, std::nullopt, log));
  auto begin = sink->WithMessage("pulling image");
  ASSERT_EQ(begin.size(), 1u);
  EXPECT_EQ(begin[0].verbosity, 1);
  EXPECT_EQ(RecordingSink::Get(begin[0], "image"), ref_);
  auto progress = sink->WithMessage("docker pull");
  // How many progress records arrive depends on the image and the engine, so a lower bound is
  // checked, together with the digest line that comes near the end of a pull.
  ASSERT_GE(progress.size(), 2u);
  bool sawDigest = false;
  for (const auto& r : progress) {
    EXPECT_EQ(r.verbosity, 1);
    // Records without a status give null here, so the type is tested before the text is read.
    auto status = RecordingSink::Get(r, "status");
    if (status.is_string() && core::StartsWith(status.get<std::string>(), "Digest: ")) sawDigest = true;
  }
  EXPECT_TRUE(sawDigest);
  auto info = cli_.ImageInspect(ctx_, ref_);
  ASSERT_TRUE(info.has_value());
  EXPECT_TRUE(core::StartsWith(info->id, "sha256:"));
}

TEST_F(PullTest, AMissingTagPullsWithoutErrorButTheInspectFails) {
  auto sink = std::make_shared<RecordingSink>();
  logging::Logger log(sink);
  std::string missing = registry_ + "/vexa/node-operator:no-such-tag";
  // The engine may refuse at once or report the error inside the stream; either way the pull
  // call itself only fails when it cannot start.
  auto err = docker::DockerImagePull(ctx_, cli_, missing, std::nullopt, log);
  // With no error from the call, the refusal must have been logged from the stream; otherwise a
  // failed pull would leave no trace.
  if (!err) {
    bool sawError = false;
    for (const auto& r : sink->WithMessage("docker pull")) {
      if (!RecordingSink::Get(r, "error").is_null()) sawError = true;
    }
    EXPECT_TRUE(sawError);
  }
  auto cache = docker::NewImageCache();
  auto id = cache.GetLatestImageId(missing, log);
  ASSERT_FALSE(id.has_value());
  // err tells how this engine refuses, and so where the cache stops: a pull that starts leads to a
  // failing inspect, a refused one ends at the pull.
  if (!err) {
    EXPECT_TRUE(core::StartsWith(id.error().message(), "get latest image id, inspect: "))
        << id.error().message();
  } else {
    EXPECT_TRUE(core::StartsWith(id.error().message(), "get latest image id, pull: "));
  }
  // A failed lookup must leave no entry behind.
  EXPECT_EQ(cache.size(), 0u);
}

TEST_F(PullTest, ImageCachePullsOncePerCache) {
  // The order of these three matters: they are destroyed in reverse, so the variable is restored
  // first, then the relay stops, and its folder goes last.
  TempDir dir;
  EngineRelay relay(dir.path() / "engine.sock", "/images/create?");
  ScopedEnv host("DOCKER_HOST", relay.DockerHost().c_str());
  auto sink = std::make_shared<RecordingSink>();
  logging::Logger log(sink);

  auto first = docker::NewImageCache();
  auto a = first.GetLatestImageId(ref_, log);
  ASSERT_TRUE(a.has_value()) << a.error().message();
  // Answered from the cache: the id is the same and the relay still counts one pull.
  auto b = first.GetLatestImageId(ref_, log);
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(relay.Count(), 1);

  // A new cache knows nothing of the first one's result, so it pulls again although the engine now
  // has the image.
  auto second = docker::NewImageCache();
  auto c = second.GetLatestImageId(ref_, log);
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(*c, *a);
  EXPECT_EQ(relay.Count(), 2);
  // No credentials travel to a registry that is not the maker's.
  for (const auto& line : relay.Seen()) {
    EXPECT_FALSE(core::StartsWith(core::ToLower(line), "x-registry-auth:")) << line;
  }
}

TEST_F(PullTest, CredentialsTravelAsTheRegistryAuthHeaderAndNeverReachTheLog) {
  TempDir dir;
  EngineRelay relay(dir.path() / "engine.sock", "/images/create?");
  ScopedEnv host("DOCKER_HOST", relay.DockerHost().c_str());
  // Made after DOCKER_HOST is set, so its requests pass through the relay, where the header can be
  // read.
  auto cli = docker::Client::FromEnv();
  ASSERT_TRUE(cli.has_value());
  auto sink = std::make_shared<RecordingSink>();
  docker::AuthConfig auth;
  auth.username = "robot";
  auth.password = "pull-secret-123";
  auth.serverAddress = registry_;
  ASSERT_FALSE(docker::DockerImagePull(ctx_, **cli, ref_, auth, logging::Logger(sink)));
  std::string header;
  for (const auto& line : relay.Seen()) {
    // 16 is the length of "x-registry-auth:". The name is compared in lower case because header
    // names ignore case.
    if (core::StartsWith(core::ToLower(line), "x-registry-auth:")) header = line.substr(16);
  }
  std::string raw;
  ASSERT_TRUE(core::Base64Decode(core::TrimSpace(header), raw)) << header;
  // Compared as parsed JSON, so the order of the keys and the spacing do not matter.
  EXPECT_EQ(nlohmann::json::parse(raw),
            (nlohmann::json{{"username", "robot"}, {"password", "pull-secret-123"},
                            {"serveraddress", registry_}}));
  // Searches messages, values and error texts. The check after it, that progress was logged at
  // all, keeps this one from passing on an empty log.
  EXPECT_EQ(sink->AllText().find("pull-secret-123"), std::string::npos);
  EXPECT_FALSE(sink->WithMessage("docker pull").empty());
}

}  // namespace
