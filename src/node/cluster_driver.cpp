// The cluster steps of a node start over the cluster module.
#include <fmt/format.h>

#include <mutex>
#include <optional>
#include <set>

#include "cluster/cluster.hpp"
#include "cluster/config.hpp"
#include "cluster/outdated.hpp"
#include "core/thread.hpp"
#include "node/node_start.hpp"

namespace node {

namespace {

class RealClusterDriver final : public ClusterDriver {
 public:
  core::Result<bool> Exists(const logging::Logger&) override {
    return cluster::Exists(std::string(NodeClusterName));
  }
  core::Error Start(const logging::Logger& log) override {
    return cluster::Start(cluster::StartClusterOptions{std::string(NodeClusterName)}, log);
  }
  core::Error Stop(const logging::Logger& log) override {
    return cluster::Stop(std::string(NodeClusterName), log);
  }
  core::Error Delete(bool isDevContainer, const logging::Logger& log) override {
    return cluster::Delete(cluster::DeleteOptions{std::string(NodeClusterName), isDevContainer},
                           &log);
  }
  core::Error Configure(const std::string& clusterConfigPath, const StartOptions& options,
                        const std::vector<config::NetworkRequirements>& requirements,
                        const std::vector<std::string>& images, const logging::Logger& log,
                        const StartScope& scope) override {
    combined_.reset();
    cache_ = docker::NewImageCache();
    pulled_.clear();
    progress_ = serialized(scope.Progress);
    scope_ = clusterScope(scope.Ctx, progress_);
    // The start's images come side by side: the proxies' image (pulled whatever the engine
    // holds, for its latest id) on a thread of its own, the node image and the caller's images
    // (where the engine lacks them) with the configuration. The first failure ends the other.
    const core::Context pulls = core::Context::WithCancel(scope.Ctx);
    std::mutex mu;
    core::Error first;
    auto fail = [&](core::Error err) {
      std::lock_guard lk(mu);
      if (first) return;
      first = std::move(err);
      pulls.Cancel();
    };
    {
      core::StoppableThread registry;
      if (!options.DisableProxies) {
        registry = core::StoppableThread([&] {
          if (auto id = latest(options.ImageRegistryImage, log, pulls); !id) {
            fail(RegistryImagePullError(options.ImageRegistryImage, id.error()));
          }
        });
      }
      cluster::OpScope validate = scope_;
      validate.Ctx = pulls;
      auto combined = cluster::createClusterCombinedOptions(clusterConfigPath, options,
                                                            requirements, log, validate, images);
      if (combined) {
        combined_ = std::move(*combined);
      } else {
        fail(combined.error());
      }
    }
    if (first) combined_.reset();
    return first;
  }
  core::Result<std::string> LatestImageId(const std::string& image,
                                          const logging::Logger& log) override {
    return latest(image, log, scope_.Ctx);
  }
  core::Error UpdateKubeconfig(const logging::Logger& log) override {
    if (auto err = configured()) return err;
    return cluster::UpdateKubeconfig(*combined_, log);
  }
  core::Result<bool> IsOperatorOutdated(const logging::Logger&) override {
    return cluster::isCurrentOperatorOutdated();
  }
  core::Result<bool> IsNodeOutdated(const docker::Spec& desiredImage,
                                    const logging::Logger& log) override {
    if (auto err = configured()) return core::Fail(err);
    return cluster::isCurrentNodeOutdated(desiredImage, *combined_, log);
  }
  core::Result<bool> IsProxyOutdated(const StartOptions& options,
                                     const logging::Logger& log) override {
    if (auto err = configured()) return core::Fail(err);
    return cluster::isImageProxyOutdated(options, *combined_, cache_, log);
  }
  core::Error Create(const logging::Logger& log, const std::function<void()>& serverUp,
                     const std::function<void()>& serverReady) override {
    if (auto err = configured()) return err;
    return cluster::Create(*combined_, &log, scope_, serverReady, serverUp);
  }
  core::Error ImportImages(const std::vector<std::string>& images,
                           const logging::Logger& log) override {
    for (const auto& image : images) {
      if (auto err = cluster::ImportImage(std::string(NodeClusterName), image, scope_, &log)) {
        return err;
      }
    }
    return {};
  }

 private:
  core::Error configured() const {
    return combined_ ? core::Error() : core::Error::New("cluster configuration not prepared");
  }
  // The image's id, pulled on the first request for it since Configure.
  core::Result<std::string> latest(const std::string& image, const logging::Logger& log,
                                   const core::Context& ctx) {
    if (!progress_ || pulled_.contains(image)) return cache_.GetLatestImageId(image, log, ctx);
    // The cache pulls on every first request, present or not: show it like any other pull.
    k3d::PullTally tally;
    progress_(StartProgress{.Step = "pull", .Subject = image, .Done = 0, .Total = 0});
    auto id = cache_.GetLatestImageId(image, log, ctx, [&](const nlohmann::json& obj) {
      if (tally.Add(obj)) {
        progress_(StartProgress{
            .Step = "pull", .Subject = image, .Done = tally.Done(), .Total = tally.Total()});
      }
    });
    if (id) pulled_.insert(image);
    return id;
  }
  // The caller's progress, one report at a time: pulls side by side report from their threads.
  static StartProgressFn serialized(StartProgressFn progress) {
    if (!progress) return {};
    return [progress = std::move(progress),
            mu = std::make_shared<std::mutex>()](const StartProgress& p) {
      std::lock_guard lk(*mu);
      progress(p);
    };
  }
  // The library's reports in the node's terms; a pull's subject stays its image reference.
  static cluster::OpScope clusterScope(const core::Context& ctx, const StartProgressFn& progress) {
    cluster::OpScope out{.Ctx = ctx, .Progress = {}};
    if (progress) {
      out.Progress = [progress](const k3d::Progress& p) {
        progress(
            StartProgress{.Step = p.step, .Subject = p.image, .Done = p.done, .Total = p.total});
      };
    }
    return out;
  }

  std::optional<cluster::CombinedOptions> combined_;
  cluster::OpScope scope_;
  StartProgressFn progress_;
  docker::ImageCache cache_ = docker::NewImageCache();
  std::set<std::string> pulled_;  // what cache_ holds, pulled by latest()
};

}  // namespace

std::shared_ptr<ClusterDriver> NewClusterDriver() { return std::make_shared<RealClusterDriver>(); }

core::Result<bool> LocalClusterExists() { return cluster::Exists(std::string(NodeClusterName)); }

}  // namespace node
