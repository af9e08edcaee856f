#pragma once
// YAML documents to JSON values (YAML 1.2 core schema for plain scalars; quoted stay text).
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace kubeworld {

// Parses every document of the text; throws std::runtime_error with the parser's message.
std::vector<nlohmann::json> YamlToJson(const std::string& text);

}  // namespace kubeworld
