#pragma once
// Logging with a map of fields instead of a flat key/value list.
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "log/logger.hpp"

namespace logging {

using Fields = std::map<std::string, Value>;

namespace detail {
template <class T>
std::vector<Value> fieldPairs(const std::map<std::string, T>* fields) {
  std::vector<Value> kv;
  if (!fields) return kv;
  kv.reserve(fields->size() * 2);
  for (const auto& [k, v] : *fields) {
    kv.emplace_back(k);
    kv.push_back(ToValue(v));
  }
  return kv;
}
}  // namespace detail

// Writes an error record with the fields as pairs (no pairs when there are none).
template <class T = Value>
void LogError(const core::Error& err, std::string_view msg, const std::map<std::string, T>& fields,
              const Logger& log) {
  log.ErrorKV(err, msg, detail::fieldPairs(&fields));
}

// Writes an information record with the fields as pairs, only when `log` is enabled; the pairs
// are not even built otherwise.
template <class T = Value>
void LogInfo(std::string_view msg, const std::map<std::string, T>& fields, const Logger& log) {
  if (!log.Enabled()) return;
  log.InfoKV(msg, detail::fieldPairs(&fields));
}

// Absent field maps.
inline void LogError(const core::Error& err, std::string_view msg, std::nullptr_t,
                     const Logger& log) {
  log.ErrorKV(err, msg, {});
}
inline void LogInfo(std::string_view msg, std::nullptr_t, const Logger& log) {
  if (log.Enabled()) log.InfoKV(msg, {});
}

}  // namespace logging
