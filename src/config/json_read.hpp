#pragma once
// Reading helpers for the records of "config.json": keys match without regard to case (an exact
// match first), unknown keys are ignored, null leaves a field at its zero value, and a value of
// the wrong kind throws JsonReadError naming the field.
#include <fmt/format.h>

#include <cstdint>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/strings.hpp"

namespace config::jsonread {

struct JsonReadError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

template <class J>
std::string_view kindName(const J& v) {
  // Messages of the configuration say "number" for both kinds of number.
  std::string_view k = core::JsonKind(v);
  return k == "integer" || k == "float" ? std::string_view("number") : k;
}

[[noreturn]] inline void typeMismatch(std::string_view got, std::string_view field,
                                      std::string_view want) {
  throw JsonReadError(
      fmt::format("cannot unmarshal {} into field {} of type {}", got, field, want));
}

// Calls fn(field, value) for every member of obj whose key names one of the fields. Members are
// visited in document order, so a later spelling of the same field wins.
template <class J, class Fn>
void forFields(const J& obj, std::string_view recordName,
               std::initializer_list<std::string_view> fields, Fn&& fn) {
  if (obj.is_null()) return;
  if (!obj.is_object()) typeMismatch(kindName(obj), recordName, "object");
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    const std::string& key = it.key();
    std::string_view match;
    for (auto f : fields) {
      if (f == key) {
        match = f;
        break;
      }
    }
    if (match.empty()) {
      for (auto f : fields) {
        if (core::EqualFold(f, key)) {
          match = f;
          break;
        }
      }
    }
    if (!match.empty()) fn(match, it.value());
  }
}

template <class J>
void readString(const J& v, std::string_view field, std::string& out) {
  if (v.is_null()) return;
  if (!v.is_string()) typeMismatch(kindName(v), field, "string");
  out = v.template get<std::string>();
}

template <class J>
void readOptString(const J& v, std::string_view field, std::optional<std::string>& out) {
  if (v.is_null()) {
    out.reset();
    return;
  }
  if (!v.is_string()) typeMismatch(kindName(v), field, "string");
  out = v.template get<std::string>();
}

template <class J>
void readBool(const J& v, std::string_view field, bool& out) {
  if (v.is_null()) return;
  if (!v.is_boolean()) typeMismatch(kindName(v), field, "bool");
  out = v.template get<bool>();
}

// Integers only: fractions, exponents and values out of the target's range are refused.
template <class J, class Int>
void readInt(const J& v, std::string_view field, Int& out) {
  if (v.is_null()) return;
  if (v.is_number_unsigned()) {
    auto u = v.template get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<Int>::max())) {
      typeMismatch(fmt::format("number {}", u), field, "integer");
    }
    out = static_cast<Int>(u);
    return;
  }
  if (v.is_number_integer()) {
    auto i = v.template get<std::int64_t>();
    if (i < static_cast<std::int64_t>(std::numeric_limits<Int>::min()) ||
        i > static_cast<std::int64_t>(std::numeric_limits<Int>::max())) {
      typeMismatch(fmt::format("number {}", i), field, "integer");
    }
    out = static_cast<Int>(i);
    return;
  }
  if (v.is_number_float()) typeMismatch(fmt::format("number {}", v.dump()), field, "integer");
  typeMismatch(kindName(v), field, "integer");
}

// An object of texts; null values give empty texts.
template <class J>
void readStringMap(const J& v, std::string_view field, std::map<std::string, std::string>& out) {
  if (v.is_null()) {
    out.clear();
    return;
  }
  if (!v.is_object()) typeMismatch(kindName(v), field, "object");
  for (auto it = v.begin(); it != v.end(); ++it) {
    std::string s;
    readString(it.value(), field, s);
    out[it.key()] = std::move(s);
  }
}

}  // namespace config::jsonread
