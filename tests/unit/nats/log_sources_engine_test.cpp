// The log sources that read the cluster's server container, against a real container of the
// world's node image on the real engine: the API server's audit log copied out of it and its
// Docker log.
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "docker_test_support.hpp"
#include "k3d/k3d.hpp"
#include "nats/adapters.hpp"

namespace {

using core::Context;
using dockertest::Eventually;
using dockertest::kNodeImage;

constexpr const char* kAuditLog = "/var/log/vexa/audit/audit.log";

class LogSourcesEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!dockertest::EngineAnswers()) GTEST_SKIP() << "no container engine (tests/world/engine up)";
    if (!cli_.ImageInspect(ctx_, kNodeImage)) {
      GTEST_SKIP() << kNodeImage << " missing (tests/world/images/build)";
    }
    name_ = dockertest::UniqueName("nl");
    port_ = dockertest::FreePort(SOCK_STREAM);
    // A server node as the cluster library labels it, running the world's node image with the
    // audit log the node's cluster configuration asks for.
    docker::ContainerConfig c;
    c.image = kNodeImage;
    c.cmd = {"server", std::string("--kube-apiserver-arg=audit-log-path=") + kAuditLog};
    c.labels = {{k3d::kLabelApp, k3d::kLabelAppValue},
                {k3d::kLabelCluster, name_},
                {k3d::kLabelRole, "server"}};
    c.portBindings = {{"6443/tcp", "127.0.0.1", std::to_string(port_)}};
    auto id = cli_.ContainerCreate(ctx_, k3d::ServerNodeName(name_, 0), c);
    ASSERT_TRUE(id) << id.error().message();
    id_ = *id;
    ASSERT_FALSE(cli_.ContainerStart(ctx_, id_));
  }
  void TearDown() override {
    if (!id_.empty()) cli_.ContainerRemove(ctx_, id_, {.force = true, .removeVolumes = true});
  }

  natsclient::NodeLogSources sources(const std::string& cluster) {
    natsclient::NodeLogSourcesOptions o;
    o.ClusterName = cluster;
    return natsclient::NodeLogSources(o);
  }

  static core::Error collect(const std::function<core::Error(const natsclient::LogWriter&)>& f,
                             std::string& out) {
    out.clear();
    return f([&](std::string_view c) {
      out.append(c);
      return core::Error();
    });
  }

  Context ctx_ = Context::Background();
  docker::Client cli_{docker::ClientOptions{}};
  std::string name_;
  std::string id_;
  int port_ = 0;
};

}  // namespace

TEST_F(LogSourcesEngineTest, AuditLogAndContainerLogOfTheServerContainer) {
  auto src = sources(name_);
  std::string log;
  // The container's Docker log: the server's start-up lines.
  ASSERT_TRUE(Eventually([&] {
    return !collect([&](const auto& w) { return src.ServerContainerLog(ctx_, w); }, log) &&
           log.find("k3s is up and running") != std::string::npos;
  })) << log;

  // A request to the API server lands in its audit log, which is copied out of the container.
  httplib::SSLClient api("127.0.0.1", port_);
  api.enable_server_certificate_verification(false);
  api.set_connection_timeout(5);
  ASSERT_TRUE(
      Eventually([&] { return static_cast<bool>(api.Get("/version?probe=nats-log-test")); }));
  std::string audit;
  ASSERT_TRUE(Eventually([&] {
    return !collect([&](const auto& w) { return src.CopyServerFile(ctx_, kAuditLog, w); }, audit) &&
           audit.find("nats-log-test") != std::string::npos;
  })) << audit;

  // A folder is not a log; a path that does not exist is an error of the copy.
  auto dir = src.CopyServerFile(ctx_, "/var/log/vexa/audit",
                                [](std::string_view) { return core::Error(); });
  EXPECT_EQ(dir.message(), "copy file: expected regular file: 53");
  auto missing =
      src.CopyServerFile(ctx_, "/no/such.log", [](std::string_view) { return core::Error(); });
  EXPECT_EQ(missing.message().rfind("copy file: copy from container: ", 0), 0u)
      << missing.message();

  // A writer that fails ends the container log with "std copy".
  auto full = core::Error::New("disk full");
  auto werr = src.ServerContainerLog(ctx_, [&](std::string_view) { return full; });
  EXPECT_EQ(werr.message(), "std copy: disk full");
  EXPECT_TRUE(core::is(werr, full));
}

TEST_F(LogSourcesEngineTest, AClusterWithoutServerContainerIsAnError) {
  auto none = sources(name_ + "-absent");
  auto sink = [](std::string_view) { return core::Error(); };
  auto err = none.ServerContainerLog(ctx_, sink);
  EXPECT_EQ(err.message().rfind("find container: ", 0), 0u) << err.message();
  err = none.CopyServerFile(ctx_, kAuditLog, sink);
  EXPECT_EQ(err.message().rfind("find container: ", 0), 0u) << err.message();

  // An engine that cannot be reached.
  natsclient::NodeLogSourcesOptions o;
  o.ClusterName = name_;
  o.NewDockerClient = [] {
    docker::ClientOptions away;
    away.socketPath = "/nonexistent/docker.sock";
    return core::Result<std::unique_ptr<docker::Client>>(std::make_unique<docker::Client>(away));
  };
  natsclient::NodeLogSources offline(o);
  err = offline.ServerContainerLog(ctx_, sink);
  EXPECT_EQ(err.message().rfind("find container: ", 0), 0u) << err.message();
}
