// Backup names, size rotation, how many backups stay and for how long.
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <set>

#include <gtest/gtest.h>

#include "log/file_log.hpp"
#include "log/rotating_file.hpp"
#include "log_test_util.hpp"

namespace {

namespace fs = std::filesystem;
using logtest::ReadFile;
using logtest::Utc;
using logtest::WriteFile;
using namespace std::chrono_literals;

// Directory iteration has no fixed order, so the names go into a set. Comparing whole sets also
// reveals files that should not be there.
std::set<std::string> FileNames(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

// Sets access and modification time alike. The ASSERT only leaves this helper, which is why it
// returns void, and the calling test goes on after a failure.
void SetMtime(const fs::path& p, std::time_t t) {
  timespec ts[2] = {{t, 0}, {t, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, 0), 0);
}

TEST(BackupNameTest, NamesCarryTheUtcRotationTime) {
  // The 456 microseconds must vanish, because names carry whole milliseconds.
  const auto t = Utc(2024, 4, 9, 23, 1, 17, 123) + 456us;
  struct Case {
    std::string path, want;
  };
  // The time goes before the last extension, so a.b.log becomes a.b-<time>.log, and at the end
  // when there is none. The colons of the time are written as hyphens.
  const Case cases[] = {
      {"/var/log/service.log", "/var/log/service-2024-04-09T23-01-17.123.log"},
      {"service.log", "service-2024-04-09T23-01-17.123.log"},
      {"/d/app", "/d/app-2024-04-09T23-01-17.123"},
      {"/d/a.b.log", "/d/a.b-2024-04-09T23-01-17.123.log"},
  };
  // This zone is five hours ahead of UTC. A name made from local time would read 04-01-17 on the
  // 10th.
  logtest::ScopedTz tz("XYZ-5");  // the local zone must not matter
  for (const auto& c : cases) EXPECT_EQ(logging::BackupName(c.path, t), c.want);
}

TEST(BackupNameTest, ReadsTheTimeBackFromNames) {
  struct Case {
    std::string file;
    bool isBackup;
  };
  // Each row after the second breaks one thing: the extension, the base name, the month (13), the
  // number of millisecond digits, the "T" between date and time, and a digit of the year.
  const Case cases[] = {
      {"service-2024-04-09T23-01-17.123.log", true},
      {"service.log", false},
      {"service-2024-04-09T23-01-17.123.txt", false},
      {"other-2024-04-09T23-01-17.123.log", false},
      {"service-2024-13-09T23-01-17.123.log", false},
      {"service-2024-04-09T23-01-17.12.log", false},
      {"service-2024-04-09 23-01-17.123.log", false},
      {"service-x024-04-09T23-01-17.123.log", false},
  };
  for (const auto& c : cases) {
    const auto t = logging::BackupTime("service.log", c.file);
    EXPECT_EQ(t.has_value(), c.isBackup) << c.file;
    if (t) {
      // The time read back equals the one BackupName was given, down to the millisecond.
      EXPECT_EQ(*t, Utc(2024, 4, 9, 23, 1, 17, 123));
    }
  }
}

TEST(RotatingFileTest, ElevenMegabytesLeaveOneFullBackup) {
  logtest::TempDir dir;
  // The clock stands still, so the name of the single backup is known beforehand.
  logtest::ManualClock clock(Utc(2024, 4, 9, 23, 1, 17, 123));
  logging::FileLogOptions o;
  o.path = dir.file("service.log");
  o.clock = clock.Fn();
  auto log = logging::NewFileLogger(o);
  ASSERT_TRUE(log);
  const std::string filler(900, 'x');
  // 10 MiB is 10,485,760 bytes, so 11,000,000 goes past the limit once and leaves about half a
  // megabyte in the new file.
  const std::uint64_t total = 11'000'000;
  std::uint64_t written = 0;
  int records = 0;
  while (written < total) {
    log->Info("fill", "i", records, "filler", filler);
    ++records;
    // The sizes of all files are added up afresh after each record, so the sum goes on growing
    // across the rotation.
    written = 0;
    for (const auto& e : fs::directory_iterator(dir.path())) written += e.file_size();
  }
  const auto names = FileNames(dir.path());
  const std::string backup = "service-2024-04-09T23-01-17.123.log";
  ASSERT_EQ(names, (std::set<std::string>{"service.log", backup}));
  const auto backupSize = fs::file_size(dir.path() / backup);
  EXPECT_LE(backupSize, 10u * 1024 * 1024);
  // A record here is a little under 1000 bytes: 900 of filler plus its keys and time. The file
  // rotates when the next record would no longer fit, so the gap left in the backup stays below
  // 1100.
  EXPECT_GT(backupSize, 10u * 1024 * 1024 - 1100);  // full up to less than one record
  // Nothing lost and every record whole.
  EXPECT_EQ(logtest::ReadRecords(dir.path() / backup).size() +
                logtest::ReadRecords(dir.path() / "service.log").size(),
            static_cast<std::size_t>(records));
}

TEST(RotatingFileTest, AFourthBackupRemovesTheOldest) {
  logtest::TempDir dir;
  logtest::ManualClock clock(Utc(2024, 4, 9, 23, 1, 17, 0));
  logging::RotationOptions o;
  // Two writes of 80 bytes make 160, which is over 100, so a file never holds more than one of
  // them. The number of backups is left at its default, and three remain at the end.
  o.maxSize = 100;
  o.clock = clock.Fn();
  logging::RotatingFile f(dir.file("service.log"), o);
  for (int i = 0; i < 5; ++i) {
    ASSERT_FALSE(f.Write(std::string(80, char('a' + i))));  // each write after the first rotates
    // Moving on by a second gives each backup its own time in the name.
    clock.Advance(1s);
  }
  // Rotations at :18, :19, :20, :21; the one at :18 (holding the a's) went with the fourth.
  EXPECT_EQ(FileNames(dir.path()), (std::set<std::string>{
                                       "service.log",
                                       "service-2024-04-09T23-01-19.000.log",
                                       "service-2024-04-09T23-01-20.000.log",
                                       "service-2024-04-09T23-01-21.000.log",
                                   }));
  // The b's were written at :18 and moved away by the next write at :19, so the backup is named
  // after the rotation and not after its content.
  EXPECT_EQ(ReadFile(dir.path() / "service-2024-04-09T23-01-19.000.log"), std::string(80, 'b'));
  EXPECT_EQ(ReadFile(dir.path() / "service.log"), std::string(80, 'e'));
}

TEST(RotatingFileTest, AgeAndOrderComeFromTheNamesNotFileDates) {
  logtest::TempDir dir;
  const auto now = Utc(2024, 4, 9, 12, 0, 0);
  logtest::ManualClock clock(now);
  const auto p = [&](const std::string& n) { return dir.path() / n; };
  // Dates of the files say the opposite of their names.
  const std::time_t longAgo = 1'000'000'000;  // 2001
  const std::time_t recent = std::chrono::system_clock::to_time_t(now);
  // Counting from 9 April 12:00, this name is 31 days old, although the file is dated today.
  WriteFile(p("service-2024-03-09T12-00-00.000.log"), "31 days");  // expired
  SetMtime(p("service-2024-03-09T12-00-00.000.log"), recent);
  WriteFile(p("service-2024-03-11T12-00-00.000.log"), "29 days");  // oldest of four: surplus
  SetMtime(p("service-2024-03-11T12-00-00.000.log"), recent);
  WriteFile(p("service-2024-04-08T12-00-00.000.log"), "1 day");
  // Dated 2001, this file would be the first to go if file dates were used. It must stay because
  // its name is a day old.
  SetMtime(p("service-2024-04-08T12-00-00.000.log"), longAgo);
  WriteFile(p("service-2024-04-09T11-00-00.000.log"), "1 hour");
  SetMtime(p("service-2024-04-09T11-00-00.000.log"), longAgo);
  // It has the right beginning and extension but no time in its name, so it is not counted as a
  // backup and is left alone.
  WriteFile(p("service-old.log"), "not a backup");
  // Older by name than all the rest, but it belongs to another base name, so this log must not
  // remove it.
  WriteFile(p("other-2024-01-01T00-00-00.000.log"), "another log's backup");
  WriteFile(p("service.log"), "previous run\n");

  logging::RotationOptions o;
  o.clock = clock.Fn();
  logging::RotatingFile f(p("service.log").string(), o);
  // The rotation first turns service.log into the backup of 12:00:00, which counts as the newest.
  // With the 31-day file gone that makes four, so the one of 11 March goes and three stay.
  ASSERT_FALSE(f.Rotate());
  EXPECT_EQ(FileNames(dir.path()), (std::set<std::string>{
                                       "service.log",
                                       "service-2024-04-08T12-00-00.000.log",
                                       "service-2024-04-09T11-00-00.000.log",
                                       "service-2024-04-09T12-00-00.000.log",
                                       "service-old.log",
                                       "other-2024-01-01T00-00-00.000.log",
                                   }));
  EXPECT_EQ(ReadFile(p("service-2024-04-09T12-00-00.000.log")), "previous run\n");
  // The new file exists as soon as Rotate returns, even though nothing has been written to it.
  EXPECT_EQ(ReadFile(p("service.log")), "");
}

TEST(RotatingFileTest, EveryStartBeginsANewFileInAFolderMadeIfMissing) {
  logtest::TempDir dir;
  logtest::ManualClock clock(Utc(2024, 4, 9, 23, 1, 17, 123));
  logging::FileLogOptions o;
  o.path = dir.file("logs/deeper/service.log");
  o.clock = clock.Fn();
  {
    // There is no earlier file, so this start makes the folders and leaves no backup behind.
    auto first = logging::NewFileLogger(o);
    ASSERT_TRUE(first) << first.error().message();
    first->Info("first run");
    first->Close();
  }
  EXPECT_EQ(FileNames(dir.path() / "logs/deeper"), (std::set<std::string>{"service.log"}));
  // Two more starts within the same millisecond must not overwrite each other's backups.
  for (int i = 0; i < 2; ++i) {
    // The clock does not move. The first round saves "first run" under .123, and the second finds
    // that name taken and uses .124 for the file of the round before.
    auto again = logging::NewFileLogger(o);
    ASSERT_TRUE(again);
    again->Info("next run");
  }
  EXPECT_EQ(FileNames(dir.path() / "logs/deeper"), (std::set<std::string>{
                                                       "service.log",
                                                       "service-2024-04-09T23-01-17.123.log",
                                                       "service-2024-04-09T23-01-17.124.log",
                                                   }));
  // The oldest content is still under the first name, so the later start did not write over it.
  EXPECT_NE(
      ReadFile(dir.path() / "logs/deeper/service-2024-04-09T23-01-17.123.log").find("first run"),
      std::string::npos);
  // The current file holds the record of the last start alone.
  EXPECT_EQ(logtest::ReadRecords(dir.path() / "logs/deeper/service.log").size(), 1u);
}

TEST(RotatingFileTest, FailsWhenTheFolderCannotBeMade) {
  logtest::TempDir dir;
  WriteFile(dir.path() / "file", "x");
  logging::FileLogOptions o;
  o.path = dir.file("file/service.log");  // a file where the folder should be
  auto log = logging::NewFileLogger(o);
  ASSERT_FALSE(log);
  // The prefix tells the caller which step failed, and the cause follows it.
  EXPECT_TRUE(log.error().message().starts_with("new file log: ")) << log.error().message();
}

}  // namespace
