/*
 * Creates and removes the entry that starts the program at login. Enabling settles the executable
 * and the folder, taking defaults for empty options, then builds the platform's document as a
 * string and writes it out. Disabling works out the same file name and deletes that file. The path
 * is escaped for the format it lands in: XML on macOS, the Exec rules of a desktop entry
 * elsewhere.
 */
#include "shell/startup.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <vector>

#include "core/strings.hpp"

#ifdef __APPLE__
#include <mach-o/dyld.h>
#endif

namespace shell {

namespace {

core::Error errnoError(int err) { return core::Error::New(std::strerror(err)); }

// Element content for XML: the markup characters become entities, and a carriage return a
// character reference so that parsers do not fold it into a line feed.
core::Result<std::string> xmlText(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '\r':
        out += "&#13;";
        break;
      default:
        // The cast matters where char is signed: the bytes of non-ASCII UTF-8 text, such as 0xC3,
        // would be negative, count as below 0x20 and be refused. A byte like 0x0B does fail, since
        // XML 1.0 has no way to express it.
        if (static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\n') {
          return core::Fail(core::Errorf("character 0x{:02x} cannot be written in a property list",
                                         static_cast<unsigned>(static_cast<unsigned char>(c))));
        }
        out += c;
    }
  }
  return out;
}

// An unset variable and an empty one look the same to callers, which treat both as not set.
std::string envOr(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// The working folder at process start, for executables reported with a relative path.
const std::string& startupDir() {
  // Computed on the first call and kept from then on; an empty string records that the folder
  // could not be read.
  static const std::string dir = [] {
    std::error_code ec;
    auto p = std::filesystem::current_path(ec);
    return ec ? std::string() : p.string();
  }();
  return dir;
}
// Taken during static initialisation, before anything can change the working folder.
[[maybe_unused]] const bool startupDirTaken = (startupDir(), true);

// Replaces the file's content in place. Failing to open is reported under openPrefix, and failing
// later under a fixed prefix, so the message tells the two stages apart.
core::Error writeWhole(const std::string& path, const std::string& content,
                       std::string_view openPrefix) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return core::Error::Wrap(openPrefix, errnoError(errno));
  std::size_t done = 0;
  core::Error werr;
  while (done < content.size()) {
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Leaves the loop rather than the function, so that the descriptor is still closed below.
      werr = errnoError(errno);
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  // Close runs in every case, but its error counts only if writing had none, so the first cause is
  // the one reported.
  if (::close(fd) != 0 && !werr) werr = errnoError(errno);
  if (werr) return core::Error::Wrap("template generation failed", werr);
  return {};
}

}  // namespace

core::Result<std::string> LaunchAgentPlist(std::string_view label, std::string_view program) {
  // Both values are escaped before any output is built, so a refused character yields an error
  // naming the value and no partial document. A program path "/Applications/R&D.app" appears in
  // the list as "/Applications/R&amp;D.app".
  auto l = xmlText(label);
  if (!l) return core::Fail(core::Error::Wrap("label", l.error()));
  auto p = xmlText(program);
  if (!p) return core::Fail(core::Error::Wrap("program path", p.error()));
  std::string out;
  out += "\n";
  out += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  out +=
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
      "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n";
  out += "<plist version=\"1.0\">\n";
  out += "<dict>\n";
  out += "\t<key>Label</key>\n";
  out += "\t<string>" + *l + "</string>\n";
  out += "\t<key>ProgramArguments</key>\n";
  out += "\t<array>\n";
  out += "\t\t<string>/usr/bin/open</string>\n";
  // Each array element is one argument as it stands, without a shell in between, so spaces in the
  // path need no quoting.
  out += "\t\t<string>" + *p + "</string>\n";
  out += "\t</array>\n";
  out += "\t<key>ProcessType</key>\n";
  out += "\t<string>Interactive</string>\n";
  out += "\t<key>RunAtLoad</key>\n";
  out += "\t<true/>\n";
  out += "\t<key>KeepAlive</key>\n";
  // The open command exits once it has handed the program over, so keeping the job alive would
  // launch it again and again.
  out += "\t<false/>\n";
  out += "</dict>\n";
  out += "</plist>\n";
  return out;
}

std::string DesktopExecValue(std::string_view program) {
  // First the argument quoting of the Exec key, then the escapes of a string value (which a
  // reader undoes first). "%" would start a field code, so it is doubled.
  static constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";
  // An empty program still gives a pair of quotes, because the argument would otherwise vanish
  // from the line.
  const bool quote = program.empty() || program.find_first_of(kReserved) != std::string_view::npos;
  std::string arg;
  if (quote) arg += '"';
  for (char c : program) {
    // All four characters are in the reserved set, so a path containing one is always quoted and
    // the backslash always stands inside quotes.
    if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) arg += '\\';
    if (c == '%') arg += '%';
    arg += c;
  }
  if (quote) arg += '"';
  std::string out;
  for (char c : arg) {
    switch (c) {
      // Doubles the backslashes added above as well: one backslash in the path becomes two in the
      // argument and four in the file. Likewise a$b is quoted as "a\$b" and stored as "a\\$b".
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string AutostartDesktopEntry(std::string_view name, std::string_view program) {
  std::string out;
  out += "[Desktop Entry]\n";
  out += "Type=Application\n";
  // The name goes in unescaped, so it has to be a single line; a line break would begin a new key.
  out += "Name=" + std::string(name) + "\n";
  out += "Exec=" + DesktopExecValue(program) + "\n";
  out += "Terminal=false\n";
  out += "X-GNOME-Autostart-enabled=true\n";
  out += "X-KDE-autostart-after=panel\n";
  return out;
}

core::Result<std::string> StartupFolder() {
#ifdef __APPLE__
  const std::string home = envOr("HOME");
  if (home.empty()) return core::Fail(core::Error::New("HOME is not set"));
  return core::PathJoin({home, "Library", "LaunchAgents"});
#else
  const std::string xdg = envOr("XDG_CONFIG_HOME");
  // Relative values are not valid for XDG_CONFIG_HOME and are ignored.
  if (!xdg.empty() && xdg.front() == '/') return core::PathJoin({xdg, "autostart"});
  const std::string home = envOr("HOME");
  if (home.empty()) return core::Fail(core::Error::New("HOME is not set"));
  return core::PathJoin({home, ".config", "autostart"});
#endif
}

core::Result<std::string> ExecutablePath() {
  std::string path;
#ifdef __APPLE__
  uint32_t size = 0;
  // With no buffer the call fails but stores the needed length in size, which the second call then
  // uses.
  _NSGetExecutablePath(nullptr, &size);
  std::vector<char> buf(size + 1, '\0');
  if (size == 0 || _NSGetExecutablePath(buf.data(), &size) != 0) {
    return core::Fail(core::Error::Wrap("error getting exe path",
                                        core::Error::New("cannot find executable path")));
  }
  path = buf.data();
#else
  std::error_code ec;
  // The link is read for its target, the path of the running program's file.
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) {
    return core::Fail(core::Error::Wrap("error getting exe path", core::Error::New(ec.message())));
  }
  path = p.string();
#endif
  if (path.empty()) {
    return core::Fail(core::Error::Wrap("error getting exe path",
                                        core::Error::New("cannot find executable path")));
  }
  if (path.front() != '/') {
    if (startupDir().empty()) {
      return core::Fail(core::Error::Wrap("error getting exe path",
                                          core::Error::New("working folder at start-up unknown")));
    }
    // With start-up folder /home/u, "./bin/app" loses its first two characters and is joined as
    // bin/app below /home/u.
    if (core::StartsWith(path, "./")) path.erase(0, 2);
    path = core::PathJoin({startupDir(), path});
  }
  return path;
}

core::Error enableProgramStartup(const StartupOptions& opts) {
  std::string exe = opts.executable;
  if (exe.empty()) {
    auto p = ExecutablePath();
    if (!p) return p.error();
    exe = *p;
  }
  std::string folder = opts.folder;
  if (folder.empty()) {
    auto f = StartupFolder();
    if (!f) return core::Error::Wrap("error finding start-up folder", f.error());
    folder = *f;
  }
#ifdef __APPLE__
  auto doc = LaunchAgentPlist(plistLabel, exe);
  if (!doc) return core::Error::Wrap("template generation failed", doc.error());
  // The file name comes from the label alone, so enabling again overwrites the earlier entry, and
  // disabling finds it without knowing the executable.
  const std::string path = core::PathJoin({folder, std::string(plistLabel) + ".plist"});
  return writeWhole(path, *doc, "error open plist file");
#else
  // Unlike LaunchAgents, the autostart folder is often missing on a fresh account.
  std::error_code ec;
  // A folder that already exists is not an error here.
  std::filesystem::create_directories(folder, ec);
  if (ec) {
    return core::Error::Wrap("error creating autostart folder", core::Error::New(ec.message()));
  }
  const std::string path = core::PathJoin({folder, std::string(plistLabel) + ".desktop"});
  return writeWhole(path, AutostartDesktopEntry(autostartName, exe), "error open autostart file");
#endif
}

core::Error disableProgramStartup(const StartupOptions& opts) {
  std::string folder = opts.folder;
  if (folder.empty()) {
    auto f = StartupFolder();
    if (!f) return core::Error::Wrap("error finding start-up folder", f.error());
    folder = *f;
  }
#ifdef __APPLE__
  const std::string path = core::PathJoin({folder, std::string(plistLabel) + ".plist"});
#else
  const std::string path = core::PathJoin({folder, std::string(plistLabel) + ".desktop"});
#endif
  // An entry that is already gone is the wanted result, so disabling twice succeeds.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    return core::Error::Wrap("error removing login start entry", errnoError(errno));
  return {};
}

}  // namespace shell
