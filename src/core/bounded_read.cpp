#include "core/bounded_read.hpp"

#include <fmt/format.h>
#include <yaml-cpp/depthguard.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/parser.h>

#include <algorithm>
#include <sstream>
#include <utility>
#include <vector>

namespace core {

namespace {

Error limitError(std::string text) {
  return Error::New(std::move(text), std::string(kInputLimitKind));
}

Error sizeError(std::size_t size, const InputLimits& limits) {
  return limitError(
      fmt::format("input of {} bytes is larger than {} bytes", size, limits.maxBytes));
}

// yaml-cpp's tree takes 100 to 330 bytes of memory per byte of text, and inside a flow
// collection its parser queues every token before reporting the first: a 32 MiB text could take
// 10 GB before any limit is checked. YAML is therefore held to 2 MiB, and nodes are counted
// while parsing, before the tree is built; together they keep the worst case near 500 MB. What
// we read as YAML stays far under 2 MiB: kubeconfigs and cluster configurations are a few KiB,
// and a manifest document is one Kubernetes object (kept to about 1.5 MiB by the cluster)
// rendered from a template of at most 1 MiB.
constexpr std::size_t kMaxYamlBytes = 2u << 20;

Error depthError(const InputLimits& limits) {
  return limitError(fmt::format("nesting deeper than {} levels", limits.maxDepth));
}

template <class J>
Result<J> readJson(std::string_view text, const InputLimits& limits) {
  if (auto e = CheckJsonLimits(text, limits)) return Fail(e);
  try {
    return J::parse(text.begin(), text.end());
  } catch (const typename J::exception& e) {
    return Fail(Error::New(e.what()));
  }
}

// Raised from the event handler below to stop the parser at the first limit passed.
struct LimitPassed {
  Error error;
};

// Counts nodes and nesting as the parser reports them, before any tree is built. An alias
// counts as the whole node it names, from the size and height recorded when that node ended,
// so a text of aliases (a few hundred bytes can name a billion nodes) is checked in time
// proportional to its length instead of to its expansion.
class YamlLimitCounter final : public YAML::EventHandler {
 public:
  explicit YamlLimitCounter(const InputLimits& limits) : limits_(limits) {}

  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark&, YAML::anchor_t anchor) override { leaf(anchor); }
  void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t anchor,
                const std::string&) override {
    leaf(anchor);
  }
  void OnAlias(const YAML::Mark&, YAML::anchor_t anchor) override {
    // A node not ended yet is one the alias is inside of: a cycle, endlessly deep.
    if (anchor >= anchors_.size() || !anchors_[anchor].ended) {
      throw LimitPassed{depthError(limits_)};
    }
    add(anchors_[anchor].size);
  }
  void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value) override {
    open(anchor);
  }
  void OnSequenceEnd() override { close(); }
  void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t anchor,
                  YAML::EmitterStyle::value) override {
    open(anchor);
  }
  void OnMapEnd() override { close(); }

 private:
  struct Size {
    std::size_t nodes = 0;
    int height = 0;  // levels of sequences and maps, this node's included
  };
  struct Anchor {
    Size size;
    bool ended = false;
  };
  struct Open {
    Size size;
    YAML::anchor_t anchor = 0;
  };

  void named(YAML::anchor_t anchor, Size size, bool ended) {
    if (anchor == YAML::NullAnchor) return;
    if (anchors_.size() <= anchor) anchors_.resize(anchor + 1);
    anchors_[anchor] = {size, ended};
  }
  // Counts `nodes` more; every count stays within the limit, so no sum can overflow.
  void count(std::size_t nodes) {
    total_ += nodes;
    if (total_ > limits_.maxYamlNodes) {
      throw LimitPassed{
          limitError(fmt::format("document expands to more than {} nodes", limits_.maxYamlNodes))};
    }
  }
  // A finished node of this size under the open ones.
  void attach(Size size) {
    if (open_.empty()) return;
    open_.back().size.nodes += size.nodes;
    open_.back().size.height = std::max(open_.back().size.height, size.height + 1);
  }
  void add(Size size) {
    count(size.nodes);
    if (open_.size() + static_cast<std::size_t>(size.height) >
        static_cast<std::size_t>(limits_.maxDepth)) {
      throw LimitPassed{depthError(limits_)};
    }
    attach(size);
  }
  void leaf(YAML::anchor_t anchor) {
    add({1, 0});
    named(anchor, {1, 0}, true);
  }
  void open(YAML::anchor_t anchor) {
    count(1);
    if (open_.size() + 1 > static_cast<std::size_t>(limits_.maxDepth)) {
      throw LimitPassed{depthError(limits_)};
    }
    open_.push_back({{1, 1}, anchor});
    named(anchor, {}, false);
  }
  void close() {
    Open done = open_.back();
    open_.pop_back();
    named(done.anchor, done.size, true);
    attach(done.size);
  }

  const InputLimits& limits_;
  std::vector<Open> open_;
  std::vector<Anchor> anchors_;
  std::size_t total_ = 0;
};

}  // namespace

Error CheckJsonLimits(std::string_view text, const InputLimits& limits) {
  if (text.size() > limits.maxBytes) return sizeError(text.size(), limits);
  int depth = 0;
  bool inString = false;
  bool escaped = false;
  for (char c : text) {
    if (inString) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limits.maxDepth) return depthError(limits);
    } else if (c == ']' || c == '}') {
      // More closings than openings: not JSON, and the parser stops there.
      if (--depth < 0) return {};
    }
  }
  return {};
}

Result<nlohmann::json> ReadJson(std::string_view text, const InputLimits& limits) {
  return readJson<nlohmann::json>(text, limits);
}

Result<nlohmann::ordered_json> ReadOrderedJson(std::string_view text, const InputLimits& limits) {
  return readJson<nlohmann::ordered_json>(text, limits);
}

Result<YAML::Node> ReadYaml(std::string_view text, const InputLimits& limits) {
  if (text.size() > limits.maxBytes) return Fail(sizeError(text.size(), limits));
  if (text.size() > kMaxYamlBytes) {
    return Fail(limitError(
        fmt::format("YAML input of {} bytes is larger than {} bytes", text.size(), kMaxYamlBytes)));
  }
  YAML::Node root;
  try {
    std::string copy(text);
    {
      std::istringstream in(copy);
      YAML::Parser parser(in);
      YamlLimitCounter counter(limits);
      parser.HandleNextDocument(counter);
    }
    root = YAML::Load(copy);
  } catch (const LimitPassed& passed) {
    return Fail(passed.error);
  } catch (const YAML::DeepRecursion&) {
    // The parser's own guard, deeper than ours.
    return Fail(depthError(limits));
  } catch (const YAML::Exception& e) {
    YamlSyntax where;
    if (!e.mark.is_null()) {
      where.line = e.mark.line + 1;
      where.column = e.mark.column + 1;
    }
    where.message = e.msg;
    return Fail(Error::WithPayload(e.what(), std::move(where)));
  }
  return root;
}

}  // namespace core
