#pragma once
// Option types of a console logger (mode, name format, time format) with their text forms and
// parse rules, and the process-wide defaults that the command-line options write into.
#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "log/logger.hpp"

namespace logging {

enum class ConsoleMode : int { Normal = 0, Color = 1, Json = 2 };
enum class NameFormat : int { Full = 0, Tail = 1 };
enum class TimeFormat : int {
  None = 0,
  Epoch = 1,
  EpochMillis = 2,
  EpochNano = 3,
  ISO8601 = 4,
  RFC3339 = 5,
  RFC3339Nano = 6,
};

// Every value of each type, in the order of its numbers (usage texts list them this way).
inline constexpr std::array<ConsoleMode, 3> kConsoleModes = {ConsoleMode::Normal,
                                                             ConsoleMode::Color, ConsoleMode::Json};
inline constexpr std::array<NameFormat, 2> kNameFormats = {NameFormat::Full, NameFormat::Tail};
inline constexpr std::array<TimeFormat, 7> kTimeFormats = {
    TimeFormat::None,    TimeFormat::Epoch,   TimeFormat::EpochMillis, TimeFormat::EpochNano,
    TimeFormat::ISO8601, TimeFormat::RFC3339, TimeFormat::RFC3339Nano};

// Text forms: "Normal", "Color", "Json", or "mode(7)" for a number without a name; likewise
// "nameformat(%v)" and "timeformat(%v)".
std::string ToString(ConsoleMode m);
std::string ToString(NameFormat f);
std::string ToString(TimeFormat f);

// Case-insensitive, surrounding white space ignored. Failures: "unknown console mode %v",
// "unknown name format %v", "unknown time encoder %v" with the text as given.
core::Result<ConsoleMode> ParseConsoleMode(std::string_view text);
core::Result<NameFormat> ParseNameFormat(std::string_view text);
core::Result<TimeFormat> ParseTimeFormat(std::string_view text);

// The time as the format writes it: nothing for None, seconds (floating) for Epoch,
// milliseconds (floating) for EpochMillis, nanoseconds (integer) for EpochNano, texts for the
// others (ISO8601 in local time with milliseconds, RFC3339 and RFC3339Nano in local time).
std::optional<Value> EncodeTime(TimeFormat f, std::chrono::system_clock::time_point t);

// Process-wide defaults of a console logger: Color, Tail and None until set.
ConsoleMode DefaultConsoleMode();
NameFormat DefaultNameFormat();
TimeFormat DefaultTimeFormat();
void SetDefaultConsoleMode(ConsoleMode m);
void SetDefaultNameFormat(NameFormat f);
void SetDefaultTimeFormat(TimeFormat f);

}  // namespace logging
