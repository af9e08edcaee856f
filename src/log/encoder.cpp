/*
 * Builds one log line as JSON by appending to a single string. Fixed parts are written directly,
 * while names, messages, keys and values pass through the escaping helpers, which keep the line
 * valid and free of raw line feeds.
 */
#include "log/encoder.hpp"

#include <ctime>

#include <fmt/format.h>

namespace logging {

namespace {

// By default the library throws on invalid UTF-8 when dumping; replacing keeps a bad text from
// losing the record.
constexpr auto kReplace = nlohmann::json::error_handler_t::replace;

void appendValue(std::string& out, const Value& v) {
  if (v.is_string()) {
    AppendJsonString(out, v.get_ref<const std::string&>());
    return;
  }
  // An indent of -1 selects the compact form, so nested values stay on one line.
  out += v.dump(-1, ' ', false, kReplace);
}

}  // namespace

std::string FormatLocalTime(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto secs = floor<seconds>(t);
  // Truncates: 999.9 ms is written as 999 and never carries into the next second.
  const auto ms = duration_cast<milliseconds>(t - secs).count();
  const std::time_t tt = system_clock::to_time_t(secs);
  std::tm tm{};
  localtime_r(&tt, &tm);
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}.{:03d}",
                                tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                                tm.tm_sec, static_cast<int>(ms));
  long off = tm.tm_gmtoff;
  if (off == 0) {
    out += 'Z';
  } else {
    const char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    out += fmt::format("{}{:02d}:{:02d}", sign, off / 3600, (off % 3600) / 60);
  }
  return out;
}

std::string_view LevelText(const Record& r) {
  // Kind is tested first, so an error record's verbosity has no effect.
  if (r.kind == Record::Kind::Error) return "error";
  return r.verbosity <= 0 ? "info" : "debug";
}

void AppendJsonString(std::string& out, std::string_view s) {
  // Plain printable ASCII is by far the common case and needs no escaping.
  bool plain = true;
  for (unsigned char c : s) {
    if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') {
      plain = false;
      break;
    }
  }
  if (plain) {
    out += '"';
    out += s;
    out += '"';
    return;
  }
  out += Value(std::string(s)).dump(-1, ' ', false, kReplace);
}

std::string EncodeRecord(const Record& r, std::chrono::system_clock::time_point t) {
  std::string out;
  out.reserve(128 + r.message.size());
  // Level and time need no escaping: one is a fixed word, the other digits and plain punctuation.
  out += "{\"level\":\"";
  out += LevelText(r);
  out += "\",\"ts\":\"";
  out += FormatLocalTime(t);
  out += '"';
  if (!r.name.empty()) {
    out += ",\"logger\":";
    AppendJsonString(out, r.name);
  }
  out += ",\"msg\":";
  AppendJsonString(out, r.message);
  // Testing i + 1 leaves out a key without a value: three entries yield one pair.
  for (std::size_t i = 0; i + 1 < r.pairs.size(); i += 2) {
    // JSON names must be strings; the first key that is not ends the pairs, later ones included.
    if (!r.pairs[i].is_string()) break;
    out += ',';
    AppendJsonString(out, r.pairs[i].get_ref<const std::string&>());
    out += ':';
    appendValue(out, r.pairs[i + 1]);
  }
  if (r.kind == Record::Kind::Error && r.error) {
    out += ",\"error\":";
    AppendJsonString(out, r.error.message());
  }
  out += "}\n";
  return out;
}

}  // namespace logging
