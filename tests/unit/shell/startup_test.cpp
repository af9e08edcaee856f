/*
 * Checks the two ways of starting the program at login: a macOS property list and a Linux
 * autostart entry. The text builders are compared with complete expected documents and with
 * awkward paths. enableProgramStartup is then run against temporary folders and the file it leaves
 * is read back. TempDir and EnvGuard undo each test's changes to the disk and the environment when
 * they go out of scope.
 */
#include "shell/startup.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <QString>
#include <QXmlStreamReader>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace shell {
namespace {

namespace fs = std::filesystem;

// Binary mode keeps the bytes as they are on disk. A file that cannot be opened reads as an empty
// string, so the comparison in the caller fails instead of this helper.
std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

struct TempDir {
  fs::path path;
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "shell-startup-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so the template has to be a writable string and
    // not a literal.
    path = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// Sets or unsets an environment variable for one test and puts the old value back.
struct EnvGuard {
  std::string name;
  std::optional<std::string> old;
  EnvGuard(std::string n, std::optional<std::string> value) : name(std::move(n)) {
    // The value is copied before the variable is changed, because the pointer from getenv may not
    // survive setenv. A variable that was not set leaves old empty and is unset again at the end.
    if (const char* v = std::getenv(name.c_str())) old = v;
    if (value)
      ::setenv(name.c_str(), value->c_str(), 1);
    else
      ::unsetenv(name.c_str());
  }
  ~EnvGuard() {
    if (old)
      ::setenv(name.c_str(), old->c_str(), 1);
    else
      ::unsetenv(name.c_str());
  }
};

TEST(LaunchAgent, DocumentByteForByte) {
  auto doc = LaunchAgentPlist(plistLabel, "/Applications/X.app/Contents/MacOS/x");
  ASSERT_TRUE(doc.has_value());
  const std::string want =
      "\n"
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
      "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n"
      "<dict>\n"
      "\t<key>Label</key>\n"
      "\t<string>com.vexa.node</string>\n"
      "\t<key>ProgramArguments</key>\n"
      "\t<array>\n"
      "\t\t<string>/usr/bin/open</string>\n"
      "\t\t<string>/Applications/X.app/Contents/MacOS/x</string>\n"
      "\t</array>\n"
      "\t<key>ProcessType</key>\n"
      "\t<string>Interactive</string>\n"
      "\t<key>RunAtLoad</key>\n"
      "\t<true/>\n"
      "\t<key>KeepAlive</key>\n"
      "\t<false/>\n"
      "</dict>\n"
      "</plist>\n";
  EXPECT_EQ(*doc, want);
}

// Reads the list back with an XML parser: the string elements in document order.
std::vector<std::string> plistStrings(const std::string& doc, QString* error) {
  // The document starts with a line feed before the declaration; the parser wants it first.
  QXmlStreamReader xml(QString::fromStdString(doc.substr(1)));
  std::vector<std::string> out;
  while (!xml.atEnd()) {
    // Key elements are passed over by name. readElementText moves the reader to the matching end
    // tag, so the loop carries on behind the element.
    if (xml.readNext() == QXmlStreamReader::StartElement && xml.name() == u"string") {
      out.push_back(xml.readElementText().toStdString());
    }
  }
  // Written only on failure: the caller passes an empty string and takes one that is still empty
  // as proof of a well-formed document.
  if (xml.hasError()) *error = xml.errorString();
  return out;
}

TEST(LaunchAgent, MarkupInLabelOrPathStillGivesAWellFormedList) {
  // Each path holds something XML treats specially: an ampersand, angle brackets, the end mark of
  // a CDATA section, quotes, and a carriage return, which a parser turns into a line feed unless
  // it is written as a character reference. The last has non-ASCII letters and a space.
  const std::vector<std::string> paths = {
      "/Users/a&b/Apps/x", "/Users/a/<odd>/x",
      "/Users/a/]]>/x",    "/Users/a/quote\"'/x",
      "/Users/a/cr\r/x",   "/Users/ü/Applications/Vexa Node.app/Contents/MacOS/vexa",
  };
  for (const auto& path : paths) {
    SCOPED_TRACE(path);
    auto doc = LaunchAgentPlist("com.vexa.node&<x>", path);
    ASSERT_TRUE(doc.has_value());
    QString error;
    auto strings = plistStrings(*doc, &error);
    EXPECT_TRUE(error.isEmpty()) << error.toStdString();
    ASSERT_EQ(strings.size(), 4u);
    EXPECT_EQ(strings[0], "com.vexa.node&<x>");
    EXPECT_EQ(strings[1], "/usr/bin/open");
    EXPECT_EQ(strings[2], path);
    EXPECT_EQ(strings[3], "Interactive");
  }
  // The parser would accept other spellings of the ampersand too, so the escaped form itself is
  // checked here.
  EXPECT_NE(LaunchAgentPlist(plistLabel, "/a&b")->find("<string>/a&amp;b</string>"),
            std::string::npos);
}

TEST(LaunchAgent, CharactersXmlCannotCarryAreRefused) {
  // The literal is split because a hex escape takes every hex digit that follows: "\x01b" would be
  // the single character 0x1b.
  auto doc = LaunchAgentPlist(plistLabel, std::string("/tmp/a\x01"
                                                      "b"));
  ASSERT_FALSE(doc.has_value());
  EXPECT_EQ(doc.error().message(),
            "program path: character 0x01 cannot be written in a property list");
}

TEST(Autostart, EntryByteForByte) {
  EXPECT_EQ(AutostartDesktopEntry(autostartName, "/opt/vexa/bin/vexa-node"),
            "[Desktop Entry]\n"
            "Type=Application\n"
            "Name=Vexa Node\n"
            "Exec=/opt/vexa/bin/vexa-node\n"
            "Terminal=false\n"
            "X-GNOME-Autostart-enabled=true\n"
            "X-KDE-autostart-after=panel\n");
}

TEST(Autostart, ExecValueQuotesAndEscapes) {
  struct Case {
    const char* path;
    const char* want;
  };
  // Two layers of escaping add up. Inside quotes a dollar sign gets a backslash, and that
  // backslash is doubled again as part of a desktop entry string, so $x becomes \\$x in the file.
  // One backslash in the path therefore ends up as four. A percent sign is doubled but needs no
  // quotes.
  const Case cases[] = {
      {"/opt/vexa/vexa-node", "/opt/vexa/vexa-node"},
      {"/home/a/My Apps/vexa", "\"/home/a/My Apps/vexa\""},
      {"/home/a/50%/vexa", "/home/a/50%%/vexa"},
      {"/home/a/$x`y`/v", "\"/home/a/\\\\$x\\\\`y\\\\`/v\""},
      {"/home/a/q\"/v", "\"/home/a/q\\\\\"/v\""},
      {"/home/a/b\\s/v", "\"/home/a/b\\\\\\\\s/v\""},
      {"/home/a/&;|/v", "\"/home/a/&;|/v\""},
      {"/home/a/tab\t/v", "\"/home/a/tab\\t/v\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DesktopExecValue(c.path), c.want) << c.path;
  }
}

TEST(Autostart, FolderFollowsXdgConfigHomeThenHome) {
  struct Case {
    std::optional<std::string> xdg;
    std::optional<std::string> home;
    std::optional<std::string> want;  // nothing: an error
  };
  const Case cases[] = {
      {"/x/conf", "/home/a", "/x/conf/autostart"},
      {"relative/conf", "/home/a", "/home/a/.config/autostart"},
      {"", "/home/a", "/home/a/.config/autostart"},
      {std::nullopt, "/home/a", "/home/a/.config/autostart"},
      {std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    // Both guards end with the iteration, so each case starts from the environment the test
    // program was given.
    EnvGuard xdg("XDG_CONFIG_HOME", c.xdg);
    EnvGuard home("HOME", c.home);
    auto got = StartupFolder();
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(*got, *c.want);
    } else {
      EXPECT_FALSE(got.has_value());
    }
  }
}

TEST(Autostart, WritesAndReplacesTheWholeEntry) {
  TempDir tmp;
  const fs::path folder = tmp.path / "config" / "autostart";  // missing: gets created
  ASSERT_FALSE(enableProgramStartup(
      {.executable = "/a/much/longer/path/to/vexa-node", .folder = folder.string()}));
  const fs::path file = folder / "com.vexa.node.desktop";
  // The second path is shorter than the first: writing over the old entry without cutting it off
  // would leave its tail in the file.
  ASSERT_FALSE(enableProgramStartup({.executable = "/b/vexa", .folder = folder.string()}));
  EXPECT_EQ(readFile(file), AutostartDesktopEntry(autostartName, "/b/vexa"));
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                fs::perms::others_read);
  ASSERT_FALSE(enableProgramStartup({.executable = "/b/vexa", .folder = folder.string()}));
  EXPECT_EQ(readFile(file), AutostartDesktopEntry(autostartName, "/b/vexa"));
}

TEST(Autostart, DefaultsToTheRunningExecutableAndTheXdgFolder) {
  TempDir tmp;
  EnvGuard xdg("XDG_CONFIG_HOME", tmp.path.string());
  // With no options given, the folder comes from XDG_CONFIG_HOME, which points into the temporary
  // directory and keeps the user's own autostart folder out of the test.
  ASSERT_FALSE(enableProgramStartup());
  auto exe = ExecutablePath();
  ASSERT_TRUE(exe.has_value());
  EXPECT_TRUE(fs::path(*exe).is_absolute());
  EXPECT_TRUE(fs::equivalent(*exe, "/proc/self/exe"));
  EXPECT_EQ(readFile(tmp.path / "autostart" / "com.vexa.node.desktop"),
            AutostartDesktopEntry(autostartName, *exe));
}

TEST(Autostart, UnwritableTargetIsAnError) {
  TempDir tmp;
  // A directory where the entry file should be: opening it for writing fails.
  fs::create_directories(tmp.path / "com.vexa.node.desktop");
  auto err = enableProgramStartup({.executable = "/b/vexa", .folder = tmp.path.string()});
  ASSERT_TRUE(err);
  // rfind with position 0 matches only at the start, so this is a prefix check; the text after the
  // prefix is left open.
  EXPECT_EQ(err.message().rfind("error open autostart file: ", 0), 0u) << err.message();
}

}  // namespace
}  // namespace shell
