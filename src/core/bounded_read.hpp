#pragma once
// The one way JSON and YAML from outside (the backend, NATS, the cluster, the engine, the static
// host, files) become values. Copying, comparing and printing those values recurse, so text that
// is too large or nested too deeply is refused here, before anything else walks it.
#include <yaml-cpp/yaml.h>

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace core {

struct InputLimits {
  // Bodies the HTTP client collects are capped at 32 MiB; nothing we read is bigger.
  std::size_t maxBytes = 32u << 20;
  // Far beyond any record we read (Kubernetes objects reach about 20 levels) and far below what
  // a thread's stack can take when the value is copied or printed.
  int maxDepth = 200;
  // YAML aliases let a small text stand for a huge tree: nodes visited with aliases expanded.
  std::size_t maxYamlNodes = 1'000'000;
};

// Kind of the errors that name a limit ("nesting deeper than 200 levels").
inline constexpr std::string_view kInputLimitKind = "InputLimitError";

// Where a YAML text failed to parse (line and column from 1; 0 when unknown).
struct YamlSyntax {
  int line = 0;
  int column = 0;
  std::string message;
};

// Empty when the text is within the size limit and its arrays and objects nest no deeper than
// the depth limit. Scans without recursion; texts that are not JSON are left to the parser.
Error CheckJsonLimits(std::string_view text, const InputLimits& limits = {});

// Parses one JSON value within the limits. A syntax error carries the parser's text.
Result<nlohmann::json> ReadJson(std::string_view text, const InputLimits& limits = {});
Result<nlohmann::ordered_json> ReadOrderedJson(std::string_view text,
                                               const InputLimits& limits = {});

// Parses the first YAML document within the limits; an empty text gives a null node. A syntax
// error carries the parser's text and a YamlSyntax payload. Cycles made with aliases (an anchor
// used inside itself) are refused as too deep.
Result<YAML::Node> ReadYaml(std::string_view text, const InputLimits& limits = {});

}  // namespace core
