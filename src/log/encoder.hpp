#pragma once
// The JSON line form of a record: "level", "ts", "logger", "msg", the pairs, then "error".
#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "log/logger.hpp"

namespace logging {

using Clock = std::function<std::chrono::system_clock::time_point()>;

// Local time in ISO 8601 form with milliseconds and a numeric zone offset, "Z" when the offset
// is zero: 2024-04-10T01:01:17.123+02:00.
std::string FormatLocalTime(std::chrono::system_clock::time_point t);

// "info" for verbosity 0, "debug" for 1 and more, "error" for error records.
std::string_view LevelText(const Record& r);

// One record as a JSON object followed by a line feed. Texts that are not valid UTF-8 have
// their bad bytes replaced, so a line is always valid JSON. Pairs are expected well formed (the
// Logger checks them); a stray trailing key or a key that is not a text is skipped here.
std::string EncodeRecord(const Record& r, std::chrono::system_clock::time_point t);

// Appends s as a JSON string.
void AppendJsonString(std::string& out, std::string_view s);

}  // namespace logging
