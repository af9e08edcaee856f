// The cluster steps of a node start over the cluster module.
#include <optional>

#include "cluster/cluster.hpp"
#include "cluster/config.hpp"
#include "cluster/outdated.hpp"
#include "node/node_start.hpp"

namespace node {

namespace {

// Runs the cluster steps against one fixed cluster name. Configure prepares the options, scope,
// progress callback and image cache that later steps share; the steps that read the combined
// options return an error until it has succeeded, while Exists, Start, Stop and Delete work
// without it.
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
                        const logging::Logger& log, const StartScope& scope) override {
    // Old options are dropped first, so a failed Configure leaves the driver unconfigured instead
    // of running on an earlier start's settings. The fresh cache likewise forgets images looked up
    // before.
    combined_.reset();
    cache_ = docker::NewImageCache();
    scope_ = clusterScope(scope);
    progress_ = scope.Progress;
    auto combined = cluster::createClusterCombinedOptions(clusterConfigPath, options, requirements,
                                                          log, scope_);
    if (!combined) return combined.error();
    combined_ = std::move(*combined);
    return {};
  }
  core::Result<std::string> LatestImageId(const std::string& image,
                                          const logging::Logger& log) override {
    // With no progress callback the plain lookup is used, because calling an empty function object
    // would throw.
    if (!progress_) return cache_.GetLatestImageId(image, log, scope_.Ctx);
    // The cache pulls on every first request, present or not: show it like any other pull.
    k3d::PullTally tally;
    // Announces the pull before any message arrives, while the total is still unknown.
    progress_(StartProgress{.Step = "pull", .Subject = image, .Done = 0, .Total = 0});
    // The lambda refers to the local tally and to image, so it is valid only during this call. It
    // reports only when Add returns true.
    auto id = cache_.GetLatestImageId(image, log, scope_.Ctx, [&](const nlohmann::json& obj) {
      if (tally.Add(obj)) {
        progress_(StartProgress{
            .Step = "pull", .Subject = image, .Done = tally.Done(), .Total = tally.Total()});
      }
    });
    return id;
  }
  core::Error UpdateKubeconfig(const logging::Logger& log) override {
    // This test must come before *combined_, since dereferencing an empty optional is undefined
    // behaviour.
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
    // Shares the cache with LatestImageId, so both work from the same lookups.
    return cluster::isImageProxyOutdated(options, *combined_, cache_, log);
  }
  core::Error Create(const logging::Logger& log,
                     const std::function<void()>& serverReady) override {
    if (auto err = configured()) return err;
    return cluster::Create(*combined_, &log, scope_, serverReady);
  }
  core::Error ImportImages(const std::vector<std::string>& images,
                           const logging::Logger& log) override {
    // Images are imported one by one in the given order, and the first failure ends the loop with
    // the rest untried. An empty list succeeds.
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
  // The library's reports in the node's terms; a pull's subject stays its image reference.
  static cluster::OpScope clusterScope(const StartScope& scope) {
    cluster::OpScope out{.Ctx = scope.Ctx, .Progress = {}};
    // Without a callback, Progress stays empty, so the library sees that there is none and not a
    // wrapper that would throw when called.
    if (scope.Progress) {
      // The callback is captured by copy because the result is kept in scope_ after Configure has
      // returned, when the caller's scope may be gone.
      out.Progress = [progress = scope.Progress](const k3d::Progress& p) {
        progress(
            StartProgress{.Step = p.step, .Subject = p.image, .Done = p.done, .Total = p.total});
      };
    }
    return out;
  }

  // Empty until Configure succeeds, which is what configured() tests.
  std::optional<cluster::CombinedOptions> combined_;
  cluster::OpScope scope_;
  StartProgressFn progress_;
  docker::ImageCache cache_ = docker::NewImageCache();
};

}  // namespace

std::shared_ptr<ClusterDriver> NewClusterDriver() { return std::make_shared<RealClusterDriver>(); }

core::Result<bool> LocalClusterExists() { return cluster::Exists(std::string(NodeClusterName)); }

}  // namespace node
