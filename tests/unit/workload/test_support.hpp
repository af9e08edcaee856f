#pragma once
// Helpers shared by the workload tests: a temporary folder, file writing with chosen modification
// times, and a sink that keeps every log record.
#include <fcntl.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "log/logger.hpp"

namespace wltest {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "workload-test-XXXXXX").string();
    char* p = ::mkdtemp(tmpl.data());
    if (!p) std::abort();
    path_ = p;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

 private:
  std::string path_;
};

inline void writeFile(const std::string& path, const std::string& content) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

// Sets a path's modification time to whole seconds since the epoch.
inline void setMTime(const std::string& path, long seconds) {
  struct timespec ts[2];
  ts[0].tv_sec = ts[1].tv_sec = seconds;
  ts[0].tv_nsec = ts[1].tv_nsec = 0;
  ::utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW);
}

class RecordingSink : public logging::Sink {
 public:
  bool Enabled(int) const override { return true; }
  void Write(logging::Record r) override {
    std::lock_guard lock(mu_);
    records_.push_back(std::move(r));
  }
  std::vector<logging::Record> records() const {
    std::lock_guard lock(mu_);
    return records_;
  }
  // The first record with this message, or nullptr.
  const logging::Record* find(const std::string& message) {
    std::lock_guard lock(mu_);
    for (const auto& r : records_) {
      if (r.message == message) return &r;
    }
    return nullptr;
  }
  // The value of a key in a record's pairs, or null.
  static logging::Value value(const logging::Record& r, const std::string& key) {
    for (std::size_t i = 0; i + 1 < r.pairs.size(); i += 2) {
      if (r.pairs[i] == key) return r.pairs[i + 1];
    }
    return nullptr;
  }

 private:
  mutable std::mutex mu_;
  std::vector<logging::Record> records_;
};

}  // namespace wltest
