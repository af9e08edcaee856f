/*
 * Turns YAML text into one JSON value per document by walking the parsed node tree recursively.
 * Sequences become arrays, maps become objects, and plain scalars get their type from their
 * spelling. Errors raised by the YAML library leave as std::runtime_error, so callers need not
 * know its exception types.
 */
#include "yaml_json.hpp"

#include <charconv>
#include <regex>
#include <stdexcept>

#include <yaml-cpp/yaml.h>

namespace kubeworld {
namespace {

nlohmann::json scalarValue(const YAML::Node& n) {
  const std::string& s = n.Scalar();
  // A quoted or explicitly tagged scalar is text.
  if (n.Tag() != "?") return s;
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return nullptr;
  if (s == "true" || s == "True" || s == "TRUE") return true;
  if (s == "false" || s == "False" || s == "FALSE") return false;
  static const std::regex intRe("^[-+]?[0-9]+$");
  static const std::regex floatRe(R"(^[-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?$)");
  if (std::regex_match(s, intRe)) {
    long long v = 0;
    // from_chars does not accept a leading plus, so "+5" is parsed starting at the 5.
    const char* b = s.data() + (s[0] == '+' ? 1 : 0);
    auto [p, ec] = std::from_chars(b, s.data() + s.size(), v);
    // An integer outside long long, such as 99999999999999999999, stays text instead of falling
    // through to an inexact double.
    if (ec == std::errc() && p == s.data() + s.size()) return v;
    return s;
  }
  if (std::regex_match(s, floatRe)) {
    try {
      return std::stod(s);
    } catch (...) {
      // stod throws when the value is out of range, as for 1e999, and the text is kept.
      return s;
    }
  }
  return s;
}

nlohmann::json convert(const YAML::Node& n) {
  switch (n.Type()) {
    case YAML::NodeType::Null:
    case YAML::NodeType::Undefined:
      return nullptr;
    case YAML::NodeType::Scalar:
      return scalarValue(n);
    case YAML::NodeType::Sequence: {
      nlohmann::json a = nlohmann::json::array();
      for (const auto& e : n) a.push_back(convert(e));
      return a;
    }
    case YAML::NodeType::Map: {
      nlohmann::json o = nlohmann::json::object();
      for (const auto& kv : n) o[kv.first.as<std::string>()] = convert(kv.second);
      return o;
    }
  }
  return nullptr;
}

}  // namespace

std::vector<nlohmann::json> YamlToJson(const std::string& text) {
  std::vector<nlohmann::json> out;
  try {
    for (const auto& doc : YAML::LoadAll(text)) {
      if (doc.IsNull()) continue;
      out.push_back(convert(doc));
    }
  } catch (const YAML::Exception& e) {
    throw std::runtime_error(e.what());
  }
  return out;
}

}  // namespace kubeworld
