#pragma once
// Reading JSON that comes from outside (the engine, the cluster's API, the backend, NATS
// requests, release information) without letting a value of an unexpected kind end a thread.
// nlohmann's accessors throw on a kind mismatch; these readers answer an error value or a
// fallback instead, and JsonDecode turns whatever a decoder throws into an error.
#include <cstdint>
#include <exception>
#include <limits>
#include <map>
#include <new>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/error.hpp"

namespace core {

// The kind of a JSON value as the errors name it.
template <class J>
std::string_view JsonKind(const J& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null:
      return "null";
    case nlohmann::json::value_t::object:
      return "object";
    case nlohmann::json::value_t::array:
      return "array";
    case nlohmann::json::value_t::string:
      return "string";
    case nlohmann::json::value_t::boolean:
      return "bool";
    case nlohmann::json::value_t::binary:
      return "binary";
    case nlohmann::json::value_t::number_float:
      return "float";
    default:
      return "integer";
  }
}

// The member `key` of obj, or nullptr when obj is not an object or has no such member.
template <class J>
const J* JsonMember(const J& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(std::string(key));
  return it == obj.end() ? nullptr : &*it;
}

// The value at a path of member names, or nullptr where a step is missing or not an object.
template <class J>
const J* JsonAt(const J& obj, std::initializer_list<std::string_view> path) {
  const J* cur = &obj;
  for (auto key : path) {
    cur = JsonMember(*cur, key);
    if (!cur) return nullptr;
  }
  return cur;
}

// Lenient reads: the member when it is of the wanted kind, else the fallback.
template <class J>
std::string JsonStringOr(const J& obj, std::string_view key, std::string fallback = {}) {
  const J* v = JsonMember(obj, key);
  return v && v->is_string() ? v->template get<std::string>() : std::move(fallback);
}
template <class J>
bool JsonBoolOr(const J& obj, std::string_view key, bool fallback = false) {
  const J* v = JsonMember(obj, key);
  return v && v->is_boolean() ? v->template get<bool>() : fallback;
}
// Integers only (no fractions); values outside Int's range give the fallback too.
template <class Int = std::int64_t, class J>
Int JsonIntOr(const J& obj, std::string_view key, Int fallback = 0) {
  const J* v = JsonMember(obj, key);
  if (!v) return fallback;
  if (v->is_number_unsigned()) {
    auto u = v->template get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<Int>::max())) return fallback;
    return static_cast<Int>(u);
  }
  if (v->is_number_integer()) {
    auto i = v->template get<std::int64_t>();
    if (i < static_cast<std::int64_t>(std::numeric_limits<Int>::min()) ||
        i > static_cast<std::int64_t>(std::numeric_limits<Int>::max()))
      return fallback;
    return static_cast<Int>(i);
  }
  return fallback;
}

// Strict reads: absent or null gives the fallback, a value of another kind is an error that
// names the key ("<key>: want string, got integer").
template <class J>
Result<std::string> JsonString(const J& obj, std::string_view key, std::string fallback = {}) {
  const J* v = JsonMember(obj, key);
  if (!v || v->is_null()) return fallback;
  if (!v->is_string()) return Fail(Errorf("{}: want string, got {}", key, JsonKind(*v)));
  return v->template get<std::string>();
}
template <class J>
Result<bool> JsonBool(const J& obj, std::string_view key, bool fallback = false) {
  const J* v = JsonMember(obj, key);
  if (!v || v->is_null()) return fallback;
  if (!v->is_boolean()) return Fail(Errorf("{}: want bool, got {}", key, JsonKind(*v)));
  return v->template get<bool>();
}

// Reads for the inside of a JsonDecode, where a record is read field by field: a value of the
// wrong kind throws JsonKindError naming the key, which JsonDecode turns into its error.
struct JsonKindError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The member as T (text, bool, integer or floating-point number); absent or null gives the
// fallback. Integers out of T's range and fractions where an integer is wanted are wrong kinds.
template <class T, class J>
T JsonField(const J& obj, std::string_view key, T fallback = T{}) {
  const J* v = JsonMember(obj, key);
  if (!v || v->is_null()) return fallback;
  auto wrong = [&](std::string_view want) {
    return JsonKindError(fmt::format("{}: want {}, got {}", key, want, JsonKind(*v)));
  };
  if constexpr (std::is_same_v<T, std::string>) {
    if (!v->is_string()) throw wrong("string");
    return v->template get<std::string>();
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!v->is_boolean()) throw wrong("bool");
    return v->template get<bool>();
  } else if constexpr (std::is_floating_point_v<T>) {
    if (!v->is_number()) throw wrong("number");
    return v->template get<T>();
  } else {
    static_assert(std::is_integral_v<T>, "JsonField reads texts, bools and numbers");
    if (!v->is_number_integer()) throw wrong("integer");
    auto outOfRange = [&] {
      return JsonKindError(fmt::format("{}: {} is out of range", key, v->dump()));
    };
    if (v->is_number_unsigned()) {
      auto u = v->template get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) throw outOfRange();
      return static_cast<T>(u);
    }
    auto i = v->template get<std::int64_t>();
    if constexpr (std::is_signed_v<T>) {
      if (i < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
          i > static_cast<std::int64_t>(std::numeric_limits<T>::max()))
        throw outOfRange();
    } else {
      if (i < 0 || static_cast<std::uint64_t>(i) > std::numeric_limits<T>::max())
        throw outOfRange();
    }
    return static_cast<T>(i);
  }
}

// The member when it is an object or a list; absent or null gives an empty one.
template <class J>
const J& JsonObjectField(const J& obj, std::string_view key) {
  static const J empty = J::object();
  const J* v = JsonMember(obj, key);
  if (!v || v->is_null()) return empty;
  if (!v->is_object())
    throw JsonKindError(fmt::format("{}: want object, got {}", key, JsonKind(*v)));
  return *v;
}
template <class J>
const J& JsonArrayField(const J& obj, std::string_view key) {
  static const J empty = J::array();
  const J* v = JsonMember(obj, key);
  if (!v || v->is_null()) return empty;
  if (!v->is_array()) throw JsonKindError(fmt::format("{}: want array, got {}", key, JsonKind(*v)));
  return *v;
}
// The document itself must be of this kind.
template <class J>
const J& JsonExpectObject(const J& v) {
  if (!v.is_object()) throw JsonKindError(fmt::format("want object, got {}", JsonKind(v)));
  return v;
}
template <class J>
const J& JsonExpectArray(const J& v) {
  if (!v.is_array()) throw JsonKindError(fmt::format("want array, got {}", JsonKind(v)));
  return v;
}

namespace detail {
// nlohmann's texts start with "[json.exception.type_error.302] "; the rest is what matters.
inline std::string jsonExceptionText(std::string_view what) {
  if (what.starts_with("[json.exception.")) {
    auto end = what.find("] ");
    if (end != std::string_view::npos) what.remove_prefix(end + 2);
  }
  return std::string(what);
}
}  // namespace detail

// Runs fn, a decoder that may throw (nlohmann's accessors, from_json functions), and returns its
// value, or "<what>: <the exception's text>" as an error. Memory exhaustion is not a decoding
// error and goes on.
template <class Fn>
auto JsonDecode(std::string_view what, Fn&& fn) -> Result<std::invoke_result_t<Fn>> {
  try {
    if constexpr (std::is_void_v<std::invoke_result_t<Fn>>) {
      fn();
      return {};
    } else {
      return fn();
    }
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception& e) {
    return Fail(Error::New(fmt::format("{}: {}", what, detail::jsonExceptionText(e.what()))));
  }
}

// A record read with its from_json, as an error value instead of an exception.
template <class T, class J>
Result<T> JsonGet(const J& j, std::string_view what) {
  return JsonDecode(what, [&] { return j.template get<T>(); });
}

}  // namespace core
