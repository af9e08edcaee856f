/*
 * Turns log records into single JSON lines on the standard error stream. NewStderrSink hands out
 * the sink as a shared Sink. Its Write builds the whole object and its text first, then takes the
 * mutex for output alone, so threads can share one sink.
 */
#include "app/stderr_log.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <ctime>
#include <mutex>

namespace app {

namespace {

std::string timestamp() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  char zone[8];
  std::strftime(zone, sizeof zone, "%z", &tm);
  std::string z = zone;
  if (z == "+0000") {
    z = "Z";
  } else if (z.size() == 5) {
    // strftime gives the zone without a colon: "+0200" becomes "+02:00".
    z.insert(3, ":");
  }
  return fmt::format("{}.{:03d}{}", buf, static_cast<int>(ms), z);
}

class StderrSink final : public logging::Sink {
 public:
  explicit StderrSink(bool verbose) : verbose_(verbose) {}
  // Verbosity 2 and above is off even in verbose mode.
  bool Enabled(int v) const override { return v == 0 || (v == 1 && verbose_); }
  void Write(logging::Record r) override {
    logging::Value j = logging::Value::object();
    j["level"] = r.kind == logging::Record::Kind::Error ? "error"
                 : r.verbosity == 0                     ? "info"
                                                        : "debug";
    j["ts"] = timestamp();
    if (!r.name.empty()) j["logger"] = r.name;
    j["msg"] = r.message;
    // Needs a key and a value, so a last key without a value is left out: three entries give one
    // field.
    for (std::size_t i = 0; i + 1 < r.pairs.size(); i += 2) {
      const std::string key =
          r.pairs[i].is_string() ? r.pairs[i].get<std::string>() : r.pairs[i].dump();
      j[key] = r.pairs[i + 1];
    }
    if (r.error) j["error"] = r.error.message();
    // Replaces invalid UTF-8, which would otherwise make dump throw.
    const std::string line =
        j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
    std::lock_guard lk(mu_);
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  }

 private:
  const bool verbose_;
  std::mutex mu_;
};

}  // namespace

std::shared_ptr<logging::Sink> NewStderrSink(bool verbose) {
  return std::make_shared<StderrSink>(verbose);
}

}  // namespace app
