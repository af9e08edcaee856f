/*
 * Turns decoded JSON into display text by recursion: PlainText walks lists and objects, and hands
 * numbers of every JSON type to PlainNumber. PlainNumber takes the shortest digits from
 * std::to_chars and places the decimal point itself.
 */
#include "control/plain_text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string_view>
#include <system_error>
#include <vector>

namespace control {

std::string PlainNumber(double value) {
  // NaN and infinities have no digits or exponent to split, so they leave before the parsing
  // below.
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  // Shortest round-trip digits in scientific form: d[.ddd]e±XX.
  char buf[64];
  // The shortest scientific form of a double is far below 64 characters, so the buffer cannot run
  // out.
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  const auto ePos = sci.find('e');
  std::string_view mant = sci.substr(0, ePos);
  const int exp = std::stoi(std::string(sci.substr(ePos + 1)));
  bool negative = false;
  if (!mant.empty() && mant.front() == '-') {
    negative = true;
    mant.remove_prefix(1);
  }
  // The digits without their point: 1.25e+03 gives "125" with exponent 3.
  std::string digits;
  for (char c : mant)
    if (c != '.') digits.push_back(c);
  std::string out = negative ? "-" : "";
  // 1234567 has exponent 6 and becomes "1.234567e+06"; 123456 has exponent 5 and is written out
  // below.
  if (exp < -4 || exp >= 6) {
    out += digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    out += fmt::format("e{}{:02d}", exp < 0 ? '-' : '+', std::abs(exp));
    return out;
  }
  if (exp < 0) {
    // For 0.00012 the digits are "12" and the exponent -4, so three zeros follow the point.
    out += "0." + std::string(static_cast<std::size_t>(-exp - 1), '0') + digits;
    return out;
  }
  // Digits before the point: 1500 has digits "15" and length 4, so two zeros are added; 12.5 has
  // length 2 and is split after "12".
  const auto intLen = static_cast<std::size_t>(exp + 1);
  if (digits.size() <= intLen) {
    out += digits + std::string(intLen - digits.size(), '0');
  } else {
    out += digits.substr(0, intLen) + "." + digits.substr(intLen);
  }
  return out;
}

std::string PlainText(const nlohmann::ordered_json& v) {
  switch (v.type()) {
    case nlohmann::ordered_json::value_t::null:
      return "<nil>";
    case nlohmann::ordered_json::value_t::boolean:
      return v.get<bool>() ? "true" : "false";
    case nlohmann::ordered_json::value_t::number_integer:
      // Integers go through double to share the format, so 1000000 shows as "1e+06".
      return PlainNumber(static_cast<double>(v.get<std::int64_t>()));
    case nlohmann::ordered_json::value_t::number_unsigned:
      return PlainNumber(static_cast<double>(v.get<std::uint64_t>()));
    case nlohmann::ordered_json::value_t::number_float:
      return PlainNumber(v.get<double>());
    case nlohmann::ordered_json::value_t::string:
      return v.get<std::string>();
    case nlohmann::ordered_json::value_t::array: {
      std::string out = "[";
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ' ';
        first = false;
        out += PlainText(e);
      }
      return out + "]";
    }
    case nlohmann::ordered_json::value_t::object: {
      // ordered_json iterates in insertion order, so the keys are sorted separately.
      std::vector<std::string> keys;
      for (const auto& [k, _] : v.items()) keys.push_back(k);
      std::sort(keys.begin(), keys.end());
      std::string out = "map[";
      bool first = true;
      for (const auto& k : keys) {
        if (!first) out += ' ';
        first = false;
        out += k + ":" + PlainText(v.at(k));
      }
      return out + "]";
    }
    default:
      return "";
  }
}

}  // namespace control
