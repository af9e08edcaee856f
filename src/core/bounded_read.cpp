#include "core/bounded_read.hpp"

#include <fmt/format.h>
#include <yaml-cpp/depthguard.h>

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

// yaml-cpp builds its whole tree (and, inside a flow collection, queues every token) before the
// node and depth limits can be checked, at 100 to 330 bytes of memory per byte of text: a 32 MiB
// text could take 10 GB. YAML is therefore held to 2 MiB, which caps that at about 650 MB and
// which what we read as YAML stays far under: kubeconfigs and cluster configurations are a few
// KiB, and a manifest document is one Kubernetes object (kept to about 1.5 MiB by the cluster)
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

// Walks the parsed tree with its own stack, aliases expanded, counting nodes and depth.
Error checkYamlTree(const YAML::Node& root, const InputLimits& limits) {
  std::vector<std::pair<YAML::Node, int>> todo;
  todo.emplace_back(root, 1);
  std::size_t visited = 0;
  while (!todo.empty()) {
    auto [node, depth] = std::move(todo.back());
    todo.pop_back();
    if (++visited > limits.maxYamlNodes) {
      return limitError(fmt::format("document expands to more than {} nodes", limits.maxYamlNodes));
    }
    if (!node.IsSequence() && !node.IsMap()) continue;
    if (depth > limits.maxDepth) return depthError(limits);
    for (auto it = node.begin(); it != node.end(); ++it) {
      if (node.IsSequence()) {
        todo.emplace_back(*it, depth + 1);
      } else {
        todo.emplace_back(it->first, depth + 1);
        todo.emplace_back(it->second, depth + 1);
      }
    }
  }
  return {};
}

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
    return Fail(limitError(fmt::format("YAML input of {} bytes is larger than {} bytes",
                                       text.size(), kMaxYamlBytes)));
  }
  YAML::Node root;
  try {
    root = YAML::Load(std::string(text));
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
  if (auto e = checkYamlTree(root, limits)) return Fail(e);
  return root;
}

}  // namespace core
