#pragma once
// Helpers shared by the logging tests: temporary folders, file reading, a settable clock, a
// scoped time zone and a sink that keeps records in memory.
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "log/logger.hpp"

namespace logtest {

namespace fs = std::filesystem;
using SysTime = std::chrono::system_clock::time_point;

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "vexa-log-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  fs::path path_;
};

inline std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void WriteFile(const fs::path& p, const std::string& content) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << content;
}

inline std::vector<std::string> ReadLines(const fs::path& p) {
  std::vector<std::string> lines;
  std::istringstream in(ReadFile(p));
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

// Every line of the file parsed as JSON; a line that does not parse fails the test.
inline std::vector<nlohmann::ordered_json> ReadRecords(const fs::path& p) {
  std::vector<nlohmann::ordered_json> out;
  for (const auto& l : ReadLines(p)) {
    auto j = nlohmann::ordered_json::parse(l, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << "not JSON: " << l.substr(0, 200);
    out.push_back(std::move(j));
  }
  return out;
}

inline std::vector<std::string> Keys(const nlohmann::ordered_json& j) {
  std::vector<std::string> k;
  for (auto it = j.begin(); it != j.end(); ++it) k.push_back(it.key());
  return k;
}

// UTC time from its parts.
inline SysTime Utc(int y, unsigned mo, unsigned d, int h, int mi, int s, int ms = 0) {
  using namespace std::chrono;
  return sys_days{year{y} / month{mo} / day{d}} + hours{h} + minutes{mi} + seconds{s} +
         milliseconds{ms};
}

class ManualClock {
 public:
  explicit ManualClock(SysTime t) : ns_(t.time_since_epoch().count()) {}
  SysTime Now() const { return SysTime(SysTime::duration(ns_.load())); }
  void Set(SysTime t) { ns_.store(t.time_since_epoch().count()); }
  void Advance(std::chrono::nanoseconds d) {
    ns_.fetch_add(std::chrono::duration_cast<SysTime::duration>(d).count());
  }
  std::function<SysTime()> Fn() {
    return [this] { return Now(); };
  }

 private:
  std::atomic<SysTime::rep> ns_;
};

class ScopedTz {
 public:
  explicit ScopedTz(const char* tz) {
    if (const char* old = ::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~ScopedTz() {
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  std::optional<std::string> old_;
};

// Keeps every record; enabled up to maxVerbosity.
class MemorySink final : public logging::Sink {
 public:
  explicit MemorySink(int maxVerbosity = 0) : max_(maxVerbosity) {}
  bool Enabled(int v) const override { return v <= max_; }
  void Write(logging::Record r) override {
    std::lock_guard lock(mu_);
    records_.push_back(std::move(r));
  }
  std::vector<logging::Record> Records() const {
    std::lock_guard lock(mu_);
    return records_;
  }

 private:
  int max_;
  mutable std::mutex mu_;
  std::vector<logging::Record> records_;
};

// Runs fn in a forked child and returns its exit status (128 + signal when killed). The child
// is killed and the test fails when it has not ended by the deadline, so a blocked writer in
// the child shows up as a failure rather than a hung test run.
inline int RunInChild(const std::function<int()>& fn,
                      std::chrono::seconds deadline = std::chrono::seconds(60)) {
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    int rc = 99;
    try {
      rc = fn();
    } catch (...) {
    }
    ::_exit(rc);
  }
  const auto end = std::chrono::steady_clock::now() + deadline;
  int status = 0;
  for (;;) {
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) break;
    if (std::chrono::steady_clock::now() > end) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      ADD_FAILURE() << "child did not finish by the deadline";
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return 128 + WTERMSIG(status);
}

// Writes all of s to fd; false when a write fails.
inline bool WriteAll(int fd, std::string_view s) {
  while (!s.empty()) {
    const ssize_t n = ::write(fd, s.data(), s.size());
    if (n <= 0) return false;
    s.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace logtest
