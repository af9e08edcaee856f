#pragma once
// Validation of workload option values against their schema-style descriptions, answering
// with the pointer-and-reason texts a JSON-schema validator gives ("/port must be <= 65535").
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace world {

// Checks one option value given as text (options travel as texts and are coerced to the
// option's "type" first, as a coercing validator does). Returns the reason of the first
// failing keyword, or nothing when the value fits.
std::optional<std::string> CheckOptionValue(const nlohmann::json& option, const std::string& text);

// Checks a whole metadata object (text to text) against a list of option descriptions.
// Returns "/<name> <reason>" for the first failure, or nothing. Unknown names fail too.
std::optional<std::string> CheckMetadata(const nlohmann::json& options,
                                         const nlohmann::json& metadata);

}  // namespace world
