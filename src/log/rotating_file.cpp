/*
 * Appends bytes to a log file and renames it to a time-stamped backup before a write would exceed
 * the size limit. The first write opens the file and picks up its present size; later writes add
 * to that count instead of asking the system again. A rotation closes, renames, reopens and then
 * prunes, reading each backup's time back from its name. One mutex guards the descriptor and the
 * count, so the private steps expect it to be held already.
 */
#include "log/rotating_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <system_error>
#include <vector>

#include <fmt/format.h>

namespace logging {

namespace fs = std::filesystem;
using SysTime = std::chrono::system_clock::time_point;

namespace {

constexpr std::size_t kStampLen = 23;  // 2024-04-09T23-01-17.123

// Takes the error number as an argument so that a caller can save errno before a cleanup call
// changes it.
core::Error sysError(std::string_view what, const std::string& path, int err) {
  return core::Error::New(fmt::format("{} {}: {}", what, path, std::strerror(err)));
}

std::pair<std::string, std::string> splitName(std::string_view fileName) {
  fs::path p{std::string(fileName)};
  return {p.stem().string(), p.extension().string()};
}

bool digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
  out = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

// The length is checked first because the fixed positions below are read without bounds checks. A
// date that does not exist, such as 2024-02-30, gives nothing rather than rolling over into March.
std::optional<SysTime> parseStamp(std::string_view s) {
  if (s.size() != kStampLen) return std::nullopt;
  static constexpr std::pair<std::size_t, char> seps[] = {{4, '-'},  {7, '-'},  {10, 'T'},
                                                          {13, '-'}, {16, '-'}, {19, '.'}};
  for (auto [pos, c] : seps) {
    if (s[pos] != c) return std::nullopt;
  }
  int y, mo, d, h, mi, sec, ms;
  if (!digits(s, 0, 4, y) || !digits(s, 5, 2, mo) || !digits(s, 8, 2, d) || !digits(s, 11, 2, h) ||
      !digits(s, 14, 2, mi) || !digits(s, 17, 2, sec) || !digits(s, 20, 3, ms)) {
    return std::nullopt;
  }
  using namespace std::chrono;
  const year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)},
                           day{static_cast<unsigned>(d)}};
  if (!ymd.ok() || h > 23 || mi > 59 || sec > 60) return std::nullopt;
  return sys_days{ymd} + hours{h} + minutes{mi} + seconds{sec} + milliseconds{ms};
}

core::Error writeAll(int fd, std::string_view bytes) {
  // A write may take only part of the bytes, so the rest is offered again until none is left; an
  // interrupted call is simply repeated.
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return core::Error::New(fmt::format("write log file: {}", std::strerror(errno)));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

std::string BackupName(const std::string& path, SysTime t) {
  using namespace std::chrono;
  const fs::path p{path};
  const auto [stem, ext] = splitName(p.filename().string());
  // Rounding down, not toward zero, keeps the time of day non-negative even before 1970. What lies
  // below a millisecond is lost, so BackupTime gives back the truncated time.
  const auto ms = floor<milliseconds>(t);
  const auto day = floor<days>(ms);
  const year_month_day ymd{day};
  const hh_mm_ss hms{ms - day};
  const std::string name =
      fmt::format("{}-{:04d}-{:02d}-{:02d}T{:02d}-{:02d}-{:02d}.{:03d}{}", stem, int(ymd.year()),
                  unsigned(ymd.month()), unsigned(ymd.day()), hms.hours().count(),
                  hms.minutes().count(), hms.seconds().count(), hms.subseconds().count(), ext);
  return (p.parent_path() / name).string();
}

std::optional<SysTime> BackupTime(std::string_view logFileName, std::string_view fileName) {
  const auto [stem, ext] = splitName(logFileName);
  // For "service.log" this is 7 + 1 + 23 + 4 = 35 characters. The exact length keeps out backups
  // of a log such as "service-audit.log", and it makes the index and substr below stay in range.
  const std::size_t want = stem.size() + 1 + kStampLen + ext.size();
  if (fileName.size() != want || !fileName.starts_with(stem) || fileName[stem.size()] != '-' ||
      !fileName.ends_with(ext)) {
    return std::nullopt;
  }
  return parseStamp(fileName.substr(stem.size() + 1, kStampLen));
}

RotatingFile::RotatingFile(std::string path, RotationOptions opts)
    : path_(std::move(path)), opts_(std::move(opts)) {}

RotatingFile::~RotatingFile() {
  if (fd_ >= 0) ::close(fd_);
}

SysTime RotatingFile::now() const {
  return opts_.clock ? opts_.clock() : std::chrono::system_clock::now();
}

core::Error RotatingFile::Write(std::string_view bytes) {
  std::lock_guard lock(mu_);
  if (fd_ < 0) {
    if (auto err = openExistingOrNew()) return err;
  }
  // An empty file is never rotated, so an oversized write does not leave an empty backup behind.
  // Reaching the limit exactly is allowed: with a limit of 100 and 90 bytes present, 10 more are
  // appended, while 11 cause a rotation first.
  if (size_ > 0 && size_ + bytes.size() > opts_.maxSize) {
    if (auto err = rotateLocked()) return err;
  }
  auto err = writeAll(fd_, bytes);
  // Count what may have reached the file even on failure so the limit still holds.
  size_ += bytes.size();
  return err;
}

core::Error RotatingFile::Rotate() {
  std::lock_guard lock(mu_);
  // Write calls rotateLocked directly because it already holds mu_, and std::mutex must not be
  // locked twice by one thread.
  return rotateLocked();
}

core::Error RotatingFile::Sync() {
  std::lock_guard lock(mu_);
  if (fd_ >= 0 && ::fsync(fd_) != 0) return sysError("sync log file", path_, errno);
  return {};
}

core::Error RotatingFile::openExistingOrNew() {
  const fs::path p{path_};
  std::error_code ec;
  if (p.has_parent_path()) {
    fs::create_directories(p.parent_path(), ec);
    if (ec) {
      return core::Error::New(fmt::format("create log folder: {}", ec.message()));
    }
  }
  // O_APPEND puts each write at the current end of the file, and O_CLOEXEC keeps the descriptor
  // out of programs started later.
  const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return sysError("open log file", path_, errno);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int e = errno;
    ::close(fd);
    return sysError("stat log file", path_, e);
  }
  fd_ = fd;
  // Content from an earlier run counts toward the limit too.
  size_ = static_cast<std::uint64_t>(st.st_size);
  return {};
}

core::Error RotatingFile::rotateLocked() {
  if (fd_ >= 0) {
    ::close(fd_);
    // Marks the file as closed, so if a later step fails, the next Write opens the path again
    // instead of using a dead descriptor.
    fd_ = -1;
  }
  const fs::path p{path_};
  std::error_code ec;
  if (p.has_parent_path()) {
    fs::create_directories(p.parent_path(), ec);
    if (ec) {
      return core::Error::New(fmt::format("create log folder: {}", ec.message()));
    }
  }
  const SysTime t = now();
  if (fs::exists(p, ec)) {
    // Two rotations within one millisecond would give the same name and the rename would
    // silently replace the earlier backup, so step to the next free millisecond.
    SysTime stamp = t;
    std::string backup = BackupName(path_, stamp);
    for (int i = 0; i < 1000 && fs::exists(backup, ec); ++i) {
      stamp += std::chrono::milliseconds(1);
      backup = BackupName(path_, stamp);
    }
    fs::rename(p, backup, ec);
    if (ec) return core::Error::New(fmt::format("move log file to backup: {}", ec.message()));
  }
  const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return sysError("open log file", path_, errno);
  fd_ = fd;
  size_ = 0;
  // Uses the time of this rotation, not the stepped stamp. Failures while pruning are not
  // reported, since the new file is already usable.
  removeOldBackups(t);
  return {};
}

void RotatingFile::removeOldBackups(SysTime now) {
  const fs::path p{path_};
  const fs::path dir = p.has_parent_path() ? p.parent_path() : fs::path(".");
  const std::string logName = p.filename().string();
  std::vector<std::pair<SysTime, fs::path>> backups;
  std::error_code ec;
  // Collects first and deletes afterwards, so the folder is not changed while it is being listed.
  // Names that BackupTime does not recognise are left alone.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->is_regular_file(ec)) continue;
    if (auto t = BackupTime(logName, it->path().filename().string())) {
      backups.emplace_back(*t, it->path());
    }
  }
  // Newest first, so the index below is the number of newer backups ahead of an entry.
  std::sort(backups.begin(), backups.end(),
            [](const auto& a, const auto& b) { return a.first > b.first; });
  const SysTime cutoff = now - opts_.maxAge;
  for (std::size_t i = 0; i < backups.size(); ++i) {
    // With maxBackups = 3 and five backups, indexes 3 and 4 go, the two oldest. Zero or less turns
    // the count limit off, and maxAge works the same way; a backup exactly at the cutoff stays.
    const bool surplus = opts_.maxBackups > 0 && i >= static_cast<std::size_t>(opts_.maxBackups);
    const bool expired = opts_.maxAge.count() > 0 && backups[i].first < cutoff;
    if (surplus || expired) fs::remove(backups[i].second, ec);
  }
}

}  // namespace logging
