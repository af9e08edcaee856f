#pragma once
// RFC 3339 times as the Kubernetes API writes and reads them.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace kube {

using TimePoint = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;

// "2006-01-02T15:04:05Z", with an optional fraction and a "Z" or "+hh:mm" offset.
std::optional<TimePoint> ParseRfc3339(std::string_view text);
// Up to nine fraction digits with trailing zeros dropped (none when whole) and the local
// offset from UTC ("Z" when it is zero): "2026-12-16T10:30:00.1234+01:00".
std::string FormatRfc3339NanoLocal(TimePoint t);

}  // namespace kube
