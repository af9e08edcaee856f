// Nothing the shell waits on may hold it forever: neither a person who leaves a dialog open nor
// a cluster that does not answer. Each test waits with a generous bound and fails past it.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <string>

#include "backend/errors.hpp"
#include "core/strings.hpp"
#include "shell/node_access_impl.hpp"
#include "shell_fixture.hpp"
#include "stalled_servers.hpp"

namespace shell {
namespace {

namespace fs = std::filesystem;
using testing::Eventually;
using testing::FakeNode;
using testing::ShellFixture;
using testing::SilentListener;

constexpr auto kBound = std::chrono::seconds(10);

template <class F>
bool endsWithin(F&& fn, std::chrono::seconds bound = kBound) {
  auto done = std::async(std::launch::async, std::forward<F>(fn));
  return done.wait_for(bound) == std::future_status::ready;
}

TEST(Quit, EndsWhileADialogIsOpen) {
  struct Case {
    std::string name;
    core::Error probeError;  // the key check fails with it (refresh thread), or
    bool about;              // the About box is open (a thread of its own)
  };
  const std::vector<Case> cases = {
      {"cannot connect, on the refresh thread", backend::ErrInternalServer, false},
      {"key refused, on the refresh thread", backend::ErrUnauthorized, false},
      {"about box, on its own thread", {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ShellFixture f;
    std::atomic<int> stops{0};
    f.shell->SetStopApplication([&] { ++stops; });
    f.node.probeError = c.probeError;
    f.dialogs.Script({ScriptedDialogs::Held(ScriptedDialogs::Ok())});
    f.shell->InitializeMenu();
    if (c.about) {
      f.shell->HandleClick(f.shell->Item(menu::About)->Id());
    } else {
      f.shell->Processor().CheckApiKey(false);
    }
    ASSERT_TRUE(Eventually([&] { return f.dialogs.HeldNow() == 1; }));

    ASSERT_TRUE(endsWithin([&] { f.shell->QuitApplication(); }));
    EXPECT_EQ(stops.load(), 1);
    EXPECT_EQ(f.backend.QuitCalls(), 1);
    {
      std::lock_guard lk(f.node.mu);
      EXPECT_GE(f.node.closes, 1);
    }
    // The dismissed dialog leads nowhere: no key entry follows a refusal at quit.
    ASSERT_TRUE(endsWithin([&] { f.shell->Shutdown(); }));
    EXPECT_EQ(f.dialogs.AskedSoFar().size(), 1u);
  }
}

// The shell's node with the cluster read through the product's access (the default
// kubeconfig); everything else is the fake.
class ClusterReadingNode : public FakeNode {
 public:
  explicit ClusterReadingNode(std::chrono::milliseconds readTimeout)
      : real_({}, logging::Logger{}, settings(readTimeout)) {}
  core::Result<kube::HeartbeatStatus> GetHeartbeatStatus() override {
    return real_.GetHeartbeatStatus();
  }
  core::Result<std::optional<kube::PodStatusMap>> PodDeployStatus(bool all) override {
    return real_.PodDeployStatus(all);
  }
  void Close() override {
    FakeNode::Close();
    real_.Close();
  }

 private:
  static NodeAccessImpl::Settings settings(std::chrono::milliseconds t) {
    NodeAccessImpl::Settings s;
    s.clusterReadTimeout = t;
    return s;
  }
  NodeAccessImpl real_;
};

// KUBECONFIG naming a cluster whose API server takes connections and never answers.
class HungCluster {
 public:
  HungCluster() {
    dir_ = fs::temp_directory_path() / ("vexa-hung-cluster-" + core::NewUuidHex());
    fs::create_directories(dir_);
    const fs::path file = dir_ / "config";
    std::ofstream(file) << "apiVersion: v1\nkind: Config\ncurrent-context: hung\n"
                           "clusters:\n- name: hung\n  cluster:\n    server: "
                        << api_.Url()
                        << "\ncontexts:\n- name: hung\n  context:\n    cluster: hung\n"
                           "    user: hung\nusers:\n- name: hung\n  user: {}\n";
    if (const char* old = std::getenv("KUBECONFIG")) saved_ = old;
    ::setenv("KUBECONFIG", file.c_str(), 1);
  }
  ~HungCluster() {
    if (saved_) {
      ::setenv("KUBECONFIG", saved_->c_str(), 1);
    } else {
      ::unsetenv("KUBECONFIG");
    }
    fs::remove_all(dir_);
  }
  const SilentListener& Api() const { return api_; }

 private:
  SilentListener api_;
  fs::path dir_;
  std::optional<std::string> saved_;
};

// A shell over a node whose cluster reads go to the hung API server.
struct HungClusterShell {
  HungCluster cluster;
  ClusterReadingNode node;
  ShellFixture f;
  explicit HungClusterShell(std::chrono::milliseconds readTimeout) : node(readTimeout) {
    node.config = f.node.config;
    Shell::Options o;
    o.log = logging::Logger(f.sink);
    o.enableStartup = [] { return core::Error(); };
    o.updater.env = platform::EnvironmentType::Unknown;
    f.shell->Shutdown();
    f.shell = std::make_unique<Shell>(f.tray, f.dialogs, node, std::move(o));
    f.shell->InitializeMenu();
    f.shell->Listener().DesiredStateChanged("RUN");
    f.shell->Listener().ActualStateChanged("RUN");
  }
};

TEST(ClusterReads, AHungApiServerCostsARefreshItsDeadlineOnly) {
  HungClusterShell s(std::chrono::milliseconds(300));
  auto hb = s.node.GetHeartbeatStatus();
  ASSERT_FALSE(hb.has_value());
  EXPECT_TRUE(core::is(hb.error(), core::ErrDeadlineExceeded)) << hb.error().message();

  s.f.shell->Processor().RefreshAll();
  ASSERT_TRUE(s.f.shell->Processor().WaitIdle(kBound));
  // Every status line was still drawn: the reads failed and said so.
  EXPECT_EQ(s.f.status(), (std::pair<std::string, std::string>{"GREEN", "Node is Running"}));
  EXPECT_GE(s.f.sink->Count("heartbeat status retrieval error"), 1u);
  EXPECT_GE(s.f.sink->Count("refresh port status, get pod deploy status"), 1u);
  EXPECT_TRUE(s.f.shell->FindWorkloadStatus("empty")->IsVisible());
}

TEST(ClusterReads, QuitCancelsAReadUnderWay) {
  // A deadline far beyond the test's bound: only the cancellation can end the read in time.
  HungClusterShell s(std::chrono::hours(1));
  s.f.shell->Processor().RefreshStatus();
  ASSERT_TRUE(Eventually([&] { return s.cluster.Api().HasPendingConnection(); }));
  ASSERT_TRUE(endsWithin([&] { s.f.shell->QuitApplication(); }));
  EXPECT_EQ(s.f.backend.QuitCalls(), 1);
}

}  // namespace
}  // namespace shell
