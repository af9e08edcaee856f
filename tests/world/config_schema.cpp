/*
 * Turns an option's text into a typed JSON value and tests that value against the option's
 * keywords, stopping at the first that fails. CheckMetadata walks the supplied entries, finds each
 * one's description by name and hands the text to CheckOptionValue, then puts the entry's name in
 * front of the reason it gets back. Coercion comes first because the resulting JSON type decides
 * which later checks apply: bounds for numbers, length and pattern for strings. No state is kept
 * between calls.
 */
#include "world/config_schema.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <regex>

namespace world {
namespace {

// Prints a limit for a message without a needless fraction: 65535 and 65535.0 both give "65535",
// while 0.5 stays "0.5". The 1e15 cap keeps the cast to long long well in range.
std::string numText(const nlohmann::json& n) {
  if (n.is_number_integer()) return std::to_string(n.get<long long>());
  double d = n.get<double>();
  if (std::floor(d) == d && std::fabs(d) < 1e15) return std::to_string(static_cast<long long>(d));
  return fmt::format("{}", d);
}

bool parseNumber(const std::string& s, double& out) {
  if (s.empty()) return false;
  const char* b = s.data();
  const char* e = b + s.size();
  auto r = std::from_chars(b, e, out);
  // Success needs the whole text to be consumed: "80a" parses as 80 but stops at the "a", so it is
  // refused. from_chars also takes no leading blank or plus sign.
  return r.ec == std::errc() && r.ptr == e;
}

bool parseInteger(const std::string& s, long long& out) {
  if (s.empty()) return false;
  const char* b = s.data();
  const char* e = b + s.size();
  auto r = std::from_chars(b, e, out);
  // An overflowing number sets r.ec, and "1.0" stops at the dot, so neither counts as an integer.
  return r.ec == std::errc() && r.ptr == e;
}

// Length in code points, as schema length keywords count.
std::size_t utf8Length(const std::string& s) {
  std::size_t n = 0;
  for (unsigned char c : s) {
    // UTF-8 continuation bytes have the form 10xxxxxx and are skipped; "é" is two bytes but counts
    // once.
    if ((c & 0xc0) != 0x80) ++n;
  }
  return n;
}

// An explicit null is treated like a missing keyword. The pointer refers into the option and is
// valid only as long as the option is.
const nlohmann::json* field(const nlohmann::json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return nullptr;
  return &*it;
}

}  // namespace

std::optional<std::string> CheckOptionValue(const nlohmann::json& option, const std::string& text) {
  std::string type = option.value("type", std::string());
  if (const auto* t = field(option, "type"); t && !t->is_string()) type.clear();

  // Coerce the text to the option's type; what fails to coerce fails the type keyword.
  nlohmann::json value = text;
  if (type == "integer") {
    long long v = 0;
    if (!parseInteger(text, v)) return "must be integer";
    value = v;
  } else if (type == "number") {
    double v = 0;
    if (!parseNumber(text, v)) return "must be number";
    value = v;
  } else if (type == "boolean") {
    if (text == "true") {
      value = true;
    } else if (text == "false") {
      value = false;
    } else {
      return "must be boolean";
    }
  }

  if (const auto* en = field(option, "enum"); en && en->is_array()) {
    bool found = false;
    for (const auto& allowed : *en) {
      // The comparison as doubles lets 1 in the list match a value coerced to 1.0.
      if (allowed == value || (allowed.is_number() && value.is_number() &&
                               allowed.get<double>() == value.get<double>())) {
        found = true;
        break;
      }
    }
    if (!found) return "must be equal to one of the allowed values";
  }

  if (value.is_number()) {
    double v = value.get<double>();
    struct Bound {
      const char* key;
      const char* op;
      bool (*ok)(double, double);
    };
    // Table order decides which bound is reported first. With maximum 65535, the text "70000" of
    // type integer gives "must be <= 65535".
    static const Bound bounds[] = {
        {"minimum", ">=", [](double v, double b) { return v >= b; }},
        {"maximum", "<=", [](double v, double b) { return v <= b; }},
        {"exclusiveMinimum", ">", [](double v, double b) { return v > b; }},
        {"exclusiveMaximum", "<", [](double v, double b) { return v < b; }},
    };
    for (const auto& b : bounds) {
      const auto* lim = field(option, b.key);
      if (lim && lim->is_number() && !b.ok(v, lim->get<double>())) {
        return fmt::format("must be {} {}", b.op, numText(*lim));
      }
    }
  }

  if (value.is_string()) {
    std::size_t len = utf8Length(text);
    if (const auto* mn = field(option, "minLength");
        mn && mn->is_number_integer() && len < mn->get<std::size_t>()) {
      return fmt::format("must NOT have fewer than {} characters", mn->get<std::size_t>());
    }
    if (const auto* mx = field(option, "maxLength");
        mx && mx->is_number_integer() && len > mx->get<std::size_t>()) {
      return fmt::format("must NOT have more than {} characters", mx->get<std::size_t>());
    }
    if (const auto* pat = field(option, "pattern"); pat && pat->is_string()) {
      std::string p = pat->get<std::string>();
      try {
        // regex_search accepts a match anywhere in the text, so a pattern must carry its own ^ and
        // $ to cover all of it.
        if (!std::regex_search(text, std::regex(p, std::regex::ECMAScript))) {
          return fmt::format("must match pattern \"{}\"", p);
        }
      } catch (const std::regex_error&) {
        return fmt::format("has an invalid pattern \"{}\" in its description", p);
      }
    }
  }
  return std::nullopt;
}

std::optional<std::string> CheckMetadata(const nlohmann::json& options,
                                         const nlohmann::json& metadata) {
  if (metadata.is_null()) return std::nullopt;
  if (!metadata.is_object()) return std::string(" must be object");
  // Only supplied entries are visited, so an option left out of the metadata is not reported.
  for (const auto& [name, v] : metadata.items()) {
    const nlohmann::json* opt = nullptr;
    if (options.is_array()) {
      for (const auto& o : options) {
        if (o.is_object() && o.value("name", std::string()) == name) {
          // The first description with the name wins if the list repeats it.
          opt = &o;
          break;
        }
      }
    }
    if (!opt) return fmt::format("/{} must NOT be an additional property", name);
    if (!v.is_string()) return fmt::format("/{} must be string", name);
    if (auto reason = CheckOptionValue(*opt, v.get<std::string>())) {
      return fmt::format("/{} {}", name, *reason);
    }
  }
  return std::nullopt;
}

}  // namespace world
