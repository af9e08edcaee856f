/*
 * Table-driven checks of how the node's folders, config file, registry and log locations follow
 * from the operating system and a handful of environment variables. Cases build a fake host from
 * an Os and a map of variables, hand it to the config functions, and pass the result to one shared
 * helper that compares either the path or the exact error text. No state is carried from one case
 * to the next.
 */
#include <gtest/gtest.h>

#include "config/node_config.hpp"

namespace {

using platform::MapHost;
using platform::Os;

// Expected value, or the error text when it starts with "!".
void expectPath(const core::Result<std::string>& r, const std::string& want,
                const std::string& what) {
  // The marker is cut off before comparing, so "!x" demands a failure whose whole message is "x".
  // An empty want goes to the other branch and demands a success holding an empty path.
  if (!want.empty() && want[0] == '!') {
    // A failed ASSERT returns from this helper and not from the calling test, so the remaining
    // cases still run. The streamed *r is evaluated just when the assertion fails, which is when r
    // holds a value to print.
    ASSERT_FALSE(r) << what << ": " << *r;
    EXPECT_EQ(r.error().message(), want.substr(1)) << what;
  } else {
    ASSERT_TRUE(r) << what << ": " << r.error().message();
    EXPECT_EQ(*r, want) << what;
  }
}

TEST(ConfigPaths, BaseAndFileAndHostFolders) {
  struct Case {
    const char* what;
    Os os;
    std::map<std::string, std::string> vars;
    std::string base, file, host, registry, hostRegistry, volume;
  };
  // The innermost error text. Outer functions put their own prefix before it, so the "no home"
  // case spells out how the prefixes pile up for each lookup.
  const std::string noDir =
      "failed to get user directory while searching for base config directory: $HOME is not "
      "defined";
  // The container folder wins over HOME, and being set is what counts: an empty value gives the
  // relative ".config/vexa-node" although HOME is there. The host folder changes just the
  // host-side columns. In "windows host workspace" the base stays under /workspaces/n while the
  // host path becomes C:/Users/a/src/n, its backslashes turned into slashes.
  const Case cases[] = {
      {"macos",
       Os::Darwin,
       {{"HOME", "/Users/a"}},
       "/Users/a/Library/Application Support/vexa-node",
       "/Users/a/Library/Application Support/vexa-node/config.json",
       "/Users/a/Library/Application Support/vexa-node",
       "/Users/a/Library/Application Support/vexa-node/registry",
       "/Users/a/Library/Application Support/vexa-node/registry",
       "/Users/a/Library/Application Support/vexa-node/registry/gcr.io"},
      {"linux xdg",
       Os::Linux,
       {{"HOME", "/home/a"}, {"XDG_CONFIG_HOME", "/xdg"}},
       "/xdg/vexa-node",
       "/xdg/vexa-node/config.json",
       "/xdg/vexa-node",
       "/xdg/vexa-node/registry",
       "/xdg/vexa-node/registry",
       "/xdg/vexa-node/registry/gcr.io"},
      {"container workspace",
       Os::Darwin,
       {{"VEXA_CONTAINER_WORKSPACE_FOLDER", "/workspaces/n"}},
       "/workspaces/n/.config/vexa-node",
       "/workspaces/n/.config/vexa-node/config.json",
       "/workspaces/n/.config/vexa-node",
       "/workspaces/n/.config/vexa-node/registry",
       "/workspaces/n/.config/vexa-node/registry",
       "/workspaces/n/.config/vexa-node/registry/gcr.io"},
      {"empty container workspace still counts",
       Os::Linux,
       {{"VEXA_CONTAINER_WORKSPACE_FOLDER", ""}, {"HOME", "/home/a"}},
       ".config/vexa-node",
       ".config/vexa-node/config.json",
       ".config/vexa-node",
       ".config/vexa-node/registry",
       ".config/vexa-node/registry",
       ".config/vexa-node/registry/gcr.io"},
      {"windows host workspace",
       Os::Linux,
       {{"VEXA_CONTAINER_WORKSPACE_FOLDER", "/workspaces/n"},
        {"VEXA_HOST_WORKSPACE_FOLDER", "C:\\Users\\a\\src\\n"}},
       "/workspaces/n/.config/vexa-node",
       "/workspaces/n/.config/vexa-node/config.json",
       "C:/Users/a/src/n/.config/vexa-node",
       "/workspaces/n/.config/vexa-node/registry",
       "C:/Users/a/src/n/.config/vexa-node/registry",
       "C:/Users/a/src/n/.config/vexa-node/registry/gcr.io"},
      {"backslashes in the container workspace",
       Os::Linux,
       {{"VEXA_CONTAINER_WORKSPACE_FOLDER", "D:\\w"}},
       "D:/w/.config/vexa-node",
       "D:/w/.config/vexa-node/config.json",
       "D:/w/.config/vexa-node",
       "D:/w/.config/vexa-node/registry",
       "D:/w/.config/vexa-node/registry",
       "D:/w/.config/vexa-node/registry/gcr.io"},
      {"no home",
       Os::Darwin,
       {},
       "!" + noDir,
       "!" + noDir,
       "!GetHostConfigPath: " + noDir,
       "!get registry path: " + noDir,
       "!get registry path: GetHostConfigPath: " + noDir,
       "!failed to get registry path: get registry path: GetHostConfigPath: " + noDir},
      {"no home, host workspace set",
       Os::Darwin,
       {{"VEXA_HOST_WORKSPACE_FOLDER", "/h"}},
       "!" + noDir,
       "!" + noDir,
       "/h/.config/vexa-node",
       "!get registry path: " + noDir,
       "/h/.config/vexa-node/registry",
       "/h/.config/vexa-node/registry/gcr.io"},
  };
  for (const auto& c : cases) {
    auto host = MapHost(c.os, c.vars);
    // The suffix added to this label tells which of the six lookups failed.
    std::string w = c.what;
    expectPath(config::GetConfigBaseDir(host), c.base, w + " base");
    expectPath(config::ConfigFilePath(host), c.file, w + " file");
    expectPath(config::GetHostConfigPath(host), c.host, w + " host");
    // The flag picks the parent folder: false builds on the base folder, true on the host folder.
    // The two columns differ just where a host workspace is set.
    expectPath(config::GetRegistryPath(host, false), c.registry, w + " registry");
    expectPath(config::GetRegistryPath(host, true), c.hostRegistry, w + " host registry");
    // The volume path is the host registry folder plus the registry name. With no home but a host
    // workspace of /h it still succeeds, so the host side must not depend on finding the base
    // folder.
    expectPath(config::MakeRegistryVolumePath(host, "gcr.io", true), c.volume, w + " volume");
  }
}

TEST(ConfigPaths, LogFilePath) {
  struct Case {
    Os os;
    std::map<std::string, std::string> vars;
    // Joined in order below the log folder; a backslash inside an element counts as a separator,
    // so {"x", "y\\z.log"} ends in x/y/z.log.
    std::vector<std::string> elems;
    std::string want;
  };
  // Darwin puts the elements straight into Library/Logs, while Linux adds the application folder
  // below the state folder. XDG_STATE_HOME replaces the whole ~/.local/state part, not just HOME.
  const Case cases[] = {
      {Os::Darwin, {{"HOME", "/Users/a"}}, {"service.log"}, "/Users/a/Library/Logs/service.log"},
      {Os::Darwin, {{"HOME", "/Users/a"}}, {"x", "y\\z.log"}, "/Users/a/Library/Logs/x/y/z.log"},
      {Os::Linux,
       {{"HOME", "/home/a"}},
       {"service.log"},
       "/home/a/.local/state/vexa-node/service.log"},
      {Os::Linux,
       {{"HOME", "/home/a"}, {"XDG_STATE_HOME", "/state"}},
       {"service.log"},
       "/state/vexa-node/service.log"},
      {Os::Darwin, {}, {"service.log"}, "!make log file path, user home dir: $HOME is not defined"},
  };
  for (const auto& c : cases) {
    // The expected text doubles as the label, since these cases have no name.
    expectPath(config::MakeLogFilePath(MapHost(c.os, c.vars), c.elems), c.want, c.want);
  }
}

}  // namespace
