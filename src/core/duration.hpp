#pragma once
// A signed span in nanoseconds with the usual compact text form ("1h30m0s", "2.5s", "300ms").
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/error.hpp"

namespace core {

struct Duration {
  std::int64_t ns = 0;

  static constexpr std::int64_t Nanosecond = 1;
  static constexpr std::int64_t Microsecond = 1000;
  static constexpr std::int64_t Millisecond = 1000 * Microsecond;
  static constexpr std::int64_t Second = 1000 * Millisecond;
  static constexpr std::int64_t Minute = 60 * Second;
  static constexpr std::int64_t Hour = 60 * Minute;

  constexpr Duration() = default;
  constexpr explicit Duration(std::int64_t n) : ns(n) {}
  template <class Rep, class Per>
  constexpr Duration(std::chrono::duration<Rep, Per> d)  // NOLINT: implicit on purpose
      : ns(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count()) {}

  constexpr std::chrono::nanoseconds chrono() const { return std::chrono::nanoseconds(ns); }
  constexpr double Seconds() const { return static_cast<double>(ns) / 1e9; }
  std::string String() const;

  friend constexpr auto operator<=>(Duration, Duration) = default;
};

// Parses the text form: an optional sign, then numbers with optional fractions each followed
// by a unit (ns, us, µs, μs, ms, s, m, h); the bare "0" is allowed.
Result<Duration> ParseDuration(std::string_view text);

// JSON: written as its text; read from a text or a number of nanoseconds (fraction dropped).
// Anything else fails with "invalid duration".
void to_json(nlohmann::json& j, const Duration& d);
void from_json(const nlohmann::json& j, Duration& d);  // throws std::runtime_error
Result<Duration> DurationFromJson(const nlohmann::json& j);

}  // namespace core
