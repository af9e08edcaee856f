/*
 * Checks where the instance lock file lives and that only one holder can have it at a time. The
 * first test varies TMPDIR under a guard; the second takes, contests and releases a lock in a
 * temporary folder.
 */
#include "platform/instance_lock.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

namespace {

// Puts a variable back when the test ends, telling an unset one from an empty one. Only the name's
// pointer is kept, so pass a string literal.
struct EnvGuard {
  std::optional<std::string> old;
  explicit EnvGuard(const char* name) : name_(name) {
    if (const char* v = std::getenv(name)) old = v;
  }
  ~EnvGuard() {
    if (old) {
      ::setenv(name_, old->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  const char* name_;
};

}  // namespace

TEST(InstanceLock, PathFollowsTmpdir) {
  EnvGuard g("TMPDIR");
  struct Case {
    // No value means the variable is unset. Unset and empty both fall back to /tmp, and a trailing
    // slash is not doubled.
    std::optional<std::string> tmpdir;
    std::string want;
  } cases[] = {{std::nullopt, "/tmp/vexa-lock"},
               {"", "/tmp/vexa-lock"},
               {"/var/folders/xy/T/", "/var/folders/xy/T/vexa-lock"},
               {"/scratch", "/scratch/vexa-lock"}};
  for (const auto& tc : cases) {
    if (tc.tmpdir) {
      ::setenv("TMPDIR", tc.tmpdir->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
    EXPECT_EQ(platform::InstanceLockPath(), tc.want);
  }
}

TEST(InstanceLock, HeldUntilReleased) {
  char tmpl[] = "/tmp/vexa-lock-test-XXXXXX";
  const std::filesystem::path dir = ::mkdtemp(tmpl);
  const std::string path = (dir / "vexa-lock").string();
  ASSERT_FALSE(platform::InstanceLock::Prepare(path));
  auto first = platform::InstanceLock::Acquire(path);
  ASSERT_TRUE(first.has_value()) << first.error().message();
  // A second holder is refused without waiting.
  auto second = platform::InstanceLock::Acquire(path);
  ASSERT_FALSE(second.has_value());
  EXPECT_NE(second.error().message().find(path), std::string::npos);
  // Dropping the holder releases the lock, so the same path can be acquired again.
  first->reset();
  auto third = platform::InstanceLock::Acquire(path);
  EXPECT_TRUE(third.has_value());
  // A folder that does not exist cannot hold the file.
  EXPECT_TRUE(platform::InstanceLock::Prepare((dir / "missing" / "vexa-lock").string()));
  std::filesystem::remove_all(dir);
}
