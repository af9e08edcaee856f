/*
 * Loads and saves the shell's preferences as a small JSON object. Loading and saving go through
 * the same reader, and saving changes its one key in the object it read, which is how unknown keys
 * survive. The new text goes to a temporary file that takes the real name only once it is
 * complete.
 */
#include "shell/shell_settings.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "config/node_config.hpp"
#include "core/bounded_read.hpp"

namespace shell {

namespace {

// A preferences file is tiny; anything larger is not ours.
constexpr std::size_t kSettingsCap = 64 * 1024;

core::Result<nlohmann::json> readSettingsObject(const std::string& path, bool& missing) {
  missing = false;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    // Only a file that does not exist counts as empty preferences; a permission problem, for
    // instance, is still an error.
    if (errno == ENOENT) {
      missing = true;
      return nlohmann::json::object();
    }
    return core::Fail(core::Errorf("cannot read {}: {}", path, std::strerror(errno)));
  }
  // The one byte beyond the cap reveals an oversized file: 65536 bytes pass, while 65537 fill the
  // buffer and are refused instead of being parsed cut off.
  std::string text(kSettingsCap + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(in.gcount()));
  if (text.size() > kSettingsCap) return core::Fail(core::Errorf("{} is too large", path));
  auto j = core::ReadJson(text);
  if (!j) return core::Fail(core::Error::Wrap(path, j.error()));
  if (!j->is_object()) return core::Fail(core::Errorf("{}: not a JSON object", path));
  return std::move(*j);
}

}  // namespace

core::Result<std::string> ShellSettingsPath() {
  auto cfg = config::ConfigFilePath();
  if (!cfg) return core::Fail(cfg.error());
  return (std::filesystem::path(*cfg).parent_path() / "shell.json").string();
}

core::Result<ShellSettings> LoadShellSettings(const std::string& path) {
  bool missing = false;
  auto j = readSettingsObject(path, missing);
  if (!j) return core::Fail(j.error());
  ShellSettings s;
  if (auto it = j->find("startAtLogin"); it != j->end()) {
    if (!it->is_boolean()) return core::Fail(core::Errorf("{}: startAtLogin is not a boolean", path));
    s.startAtLogin = it->get<bool>();
  }
  return s;
}

core::Error SaveShellSettings(const std::string& path, const ShellSettings& settings) {
  bool missing = false;
  auto j = readSettingsObject(path, missing);
  // A damaged file is replaced rather than kept in the way of the user's choice.
  nlohmann::json out = j ? std::move(*j) : nlohmann::json::object();
  out["startAtLogin"] = settings.startAtLogin;
  const std::string text = out.dump(2) + "\n";
  std::error_code ec;
  // The result is not checked here, because without the folder the open below fails and reports
  // the reason.
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
  const std::string tmp = path + ".tmp";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return core::Errorf("cannot write {}: {}", tmp, std::strerror(errno));
  std::size_t done = 0;
  while (done < text.size()) {
    // A write may take only part of the text, so the loop goes on from what was accepted.
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Kept before the clean-up calls, which may overwrite errno.
      const int e = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return core::Errorf("cannot write {}: {}", tmp, std::strerror(e));
    }
    done += static_cast<std::size_t>(n);
  }
  // Closing can still report a failed write, so the rename runs only after a successful close;
  // until then the old file stays untouched.
  if (::close(fd) != 0 || std::rename(tmp.c_str(), path.c_str()) != 0) {
    const int e = errno;
    ::unlink(tmp.c_str());
    return core::Errorf("cannot save {}: {}", path, std::strerror(e));
  }
  return {};
}

}  // namespace shell
