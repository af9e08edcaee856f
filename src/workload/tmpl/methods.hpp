#pragma once
// Methods of the host values the engine models (times, durations, months, versions...), as the
// template language calls them on a value: by name, with parameters of the host's types, one
// result or a result and an error. Each family lists its own methods beside its other code; the
// evaluator checks the arguments against the parameters and calls through here.
#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "workload/tmpl/internal.hpp"

namespace workload::tmpl {

// The parameter types of the methods, as the evaluator checks arguments against them.
enum class Param : std::uint8_t {
  String,      // string
  Int,         // int
  Duration,    // time.Duration
  Time,        // time.Time
  Location,    // *time.Location
  Bytes,       // []uint8
  VersionPtr,  // *semver.Version
  Any,         // interface {}
};
// The host's name of a parameter type ("time.Duration").
std::string_view ParamTypeName(Param p);

using MethodImpl = Value (*)(Env& env, const Value& self, std::span<const Value> args);

struct MethodDef {
  std::string_view name;
  std::uint8_t arity = 0;
  std::array<Param, 3> params{};
  // The number of results of a method a template cannot call (more than one, or a second one
  // that is not an error); 0 for the callable ones.
  std::uint8_t badResults = 0;
  // Throws FuncError when the method's error result is set.
  MethodImpl fn = nullptr;
};

// The method `name` of the host type of `self`, or null when that type has none by the name.
const MethodDef* FindMethod(const Value& self, std::string_view name);

// The families' tables.
const MethodDef* FindTimeMethod(const Value& self, std::string_view name);     // gotime.cpp
const MethodDef* FindVersionMethod(const Value& self, std::string_view name);  // versions.cpp

}  // namespace workload::tmpl
