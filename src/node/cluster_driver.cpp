// The cluster steps of a node start over the cluster module.
#include <optional>

#include "cluster/cluster.hpp"
#include "cluster/config.hpp"
#include "cluster/outdated.hpp"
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
                        const logging::Logger& log) override {
    combined_.reset();
    cache_ = docker::NewImageCache();
    auto combined = cluster::createClusterCombinedOptions(clusterConfigPath, options, requirements, log);
    if (!combined) return combined.error();
    combined_ = std::move(*combined);
    return {};
  }
  core::Result<std::string> LatestImageId(const std::string& image,
                                          const logging::Logger& log) override {
    return cache_.GetLatestImageId(image, log);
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
  core::Error Create(const logging::Logger& log) override {
    if (auto err = configured()) return err;
    return cluster::Create(*combined_, &log);
  }
  core::Error ImportImages(const std::vector<std::string>& images,
                           const logging::Logger&) override {
    for (const auto& image : images) {
      if (auto err = cluster::ImportImage(std::string(NodeClusterName), image)) return err;
    }
    return {};
  }

 private:
  core::Error configured() const {
    return combined_ ? core::Error() : core::Error::New("cluster configuration not prepared");
  }
  std::optional<cluster::CombinedOptions> combined_;
  docker::ImageCache cache_ = docker::NewImageCache();
};

}  // namespace

std::shared_ptr<ClusterDriver> NewClusterDriver() { return std::make_shared<RealClusterDriver>(); }

core::Result<bool> LocalClusterExists() { return cluster::Exists(std::string(NodeClusterName)); }

}  // namespace node
