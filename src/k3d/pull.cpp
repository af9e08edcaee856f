// Image pulls before use: a first start on a bare machine finds none of the cluster's images.
#include <fmt/format.h>

#include <algorithm>
#include <mutex>

#include "core/thread.hpp"
#include "docker/operations.hpp"
#include "k3d/k3d.hpp"

namespace k3d {

namespace {

// A missing or non-integer field counts as 0, which the max calls in PullTally::Add then ignore.
std::int64_t number(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_number_integer() ? it->get<std::int64_t>() : 0;
}

std::string text(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The percent steps a pull reports: enough for a status line, few enough for the listeners.
int percent(std::int64_t done, std::int64_t total) {
  // Gives -1 while no size is known, and otherwise rounds down: 199 of 200 is 99.
  return total > 0 ? static_cast<int>(done * 100 / total) : -1;
}

core::Error pullOne(const core::Context& ctx, docker::Client& cli, const std::string& ref,
                    const PullOpts& opts) {
  Log()->Log(Level::Info, fmt::format("Pulling image '{}'", ref));
  PullTally tally;
  // Lies outside what percent returns, so it cannot equal a real value.
  int reported = -2;
  auto report = [&](bool force) {
    if (!opts.progress) return;
    const int now = percent(tally.Done(), tally.Total());
    // Unforced reports pass only when the whole percent changes, while the first and last are
    // forced.
    if (!force && now == reported) return;
    reported = now;
    opts.progress(Progress{"pull", ref, tally.Done(), tally.Total()});
  };
  report(true);
  auto observe = [&](const nlohmann::json& obj) {
    if (tally.Add(obj)) report(false);
  };
  const logging::Logger log = opts.log.value_or(logging::Logger());
  auto err =
      docker::DockerImagePull(ctx, cli, ref, docker::registryCredentialsFor(ref), log, observe);
  if (err) return core::Error::Wrap(fmt::format("pull image {}", ref), err);
  // A pull call without an error is not taken as proof: the image must now be present. If it is
  // not, an error message seen in the stream explains more than the failed lookup and is
  // preferred.
  if (auto info = cli.ImageInspect(ctx, ref); !info) {
    if (!tally.Error().empty()) {
      return core::Error::Wrap(fmt::format("pull image {}", ref), core::Error::New(tally.Error()));
    }
    return core::Error::Wrap(fmt::format("pull image {}", ref), info.error());
  }
  report(true);
  return {};
}

}  // namespace

// Returns true only if the byte sums changed. An error object is kept for pullOne to read
// afterwards and does not count as progress.
bool PullTally::Add(const nlohmann::json& obj) {
  if (!obj.is_object()) return false;
  if (auto e = text(obj, "error"); !e.empty()) {
    error_ = std::move(e);
    return false;
  }
  const std::string id = text(obj, "id");
  const std::string status = text(obj, "status");
  if (id.empty()) return false;
  const std::int64_t before = Done(), beforeTotal = Total();
  if (status == "Downloading") {
    Layer& l = layers_[id];
    auto detail = obj.find("progressDetail");
    if (detail != obj.end() && detail->is_object()) {
      // Neither value ever falls, and done is capped at total: current 700 with total 500 stores
      // 500. With no total known yet, done stays 0.
      l.total = std::max(l.total, number(*detail, "total"));
      l.done = std::min(std::max(l.done, number(*detail, "current")), l.total);
    }
  } else if (status == "Download complete" || status == "Extracting" || status == "Pull complete") {
    // A layer whose size was never shown (small ones skip "Downloading") adds nothing.
    if (auto it = layers_.find(id); it != layers_.end()) it->second.done = it->second.total;
  }
  return Done() != before || Total() != beforeTotal;
}

std::int64_t PullTally::Done() const {
  std::int64_t sum = 0;
  for (const auto& [id, l] : layers_) sum += l.done;
  return sum;
}

// Grows as further layers appear, so the percentage can drop: 50 of 100 is 50, and a second layer
// of 100 bytes makes it 25.
std::int64_t PullTally::Total() const {
  std::int64_t sum = 0;
  for (const auto& [id, l] : layers_) sum += l.total;
  return sum;
}

core::Error EnsureImages(const core::Context& ctx, docker::Client& cli,
                         const std::vector<std::string>& refs, const PullOpts& opts) {
  std::vector<std::string> missing;
  for (const auto& ref : refs) {
    if (std::find(missing.begin(), missing.end(), ref) != missing.end()) continue;
    auto info = cli.ImageInspect(ctx, ref);
    if (info) continue;
    if (!docker::IsNotFound(info.error())) {
      return core::Error::Wrap(fmt::format("inspect image {}", ref), info.error());
    }
    missing.push_back(ref);
  }
  if (missing.empty()) return {};
  if (missing.size() == 1) return pullOne(ctx, cli, missing.front(), opts);

  // Side by side, each on a client of its own: one after another they took the sum of their
  // times, where the engine fetches them together in little more than the longest one's. The
  // first to fail ends the others, and its error is the one returned; the progress reports
  // reach the caller one at a time.
  const core::Context pulls = core::Context::WithCancel(ctx);
  std::mutex mu;
  core::Error first;
  PullOpts each = opts;
  if (opts.progress) {
    each.progress = [&mu, &opts](const Progress& p) {
      std::lock_guard lk(mu);
      opts.progress(p);
    };
  }
  {
    std::vector<core::StoppableThread> runs;
    runs.reserve(missing.size());
    for (const auto& ref : missing) {
      runs.emplace_back([&, ref] {
        docker::Client own(cli.options());
        auto err = pullOne(pulls, own, ref, each);
        if (!err) return;
        std::lock_guard lk(mu);
        if (first) return;  // ended by that failure, or failed beside it
        first = std::move(err);
        pulls.Cancel();
      });
    }
  }
  return first;
}

}  // namespace k3d
