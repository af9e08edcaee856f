#pragma once
// The plain text form of a value decoded from JSON, as the menu shows option values: booleans
// "true"/"false", numbers in the shortest form that reads back to the same double (exponent
// form below 1e-4 and from 1e6 on: 1e+06), texts as they are, null "<nil>", lists "[a b]",
// objects "map[k:v ...]" in ascending key order.
#include <nlohmann/json.hpp>
#include <string>

namespace control {

std::string PlainText(const nlohmann::ordered_json& value);
std::string PlainNumber(double value);

}  // namespace control
