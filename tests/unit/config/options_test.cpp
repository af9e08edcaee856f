/*
 * Follows a command line option from its definition to its effect. ComputeOptionDefaults supplies
 * values that depend on user and environment, AllOptionDefinitions builds the table from them,
 * ParseOptions reads arguments against that table, and NodeOptionsFrom turns the result into typed
 * fields, or ReportParse into output and an exit status. ParseNodeOptionsOrExit runs the whole
 * chain for the process. Several checks go by position, so the order of the table matters. The
 * logging defaults and the working directory belong to the whole process, so the tests that change
 * them put them back.
 */
#include "config/options.hpp"
#include "log/console.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>

#include "core/strings.hpp"
#include "test_dir.hpp"

namespace {

using config::OptionDef;
using config::ParseResult;
using platform::EnvironmentType;

// Fixed values in place of those computed from the host, so the expected texts do not depend on
// the machine or the user.
config::OptionDefaults someDefaults() {
  return {"tls://nats.test:4222", "/home/a/.kube/config",
          "/home/a/.local/state/vexa-node/service.log"};
}

// Keeps the order of the table, which lets the callers check order and visibility in one
// comparison.
std::vector<std::string> visibleNames(const std::vector<OptionDef>& defs) {
  std::vector<std::string> names;
  for (const auto& d : defs) {
    if (!d.Hidden) names.push_back(d.Name);
  }
  return names;
}

// Expected names in table order; these four come after the node options in the full table.
const std::vector<std::string> kLogging = {"log-verbose", "log-mode", "log-time-format",
                                           "log-name-format"};
const std::vector<std::string> kNode = {"bootstrap-local-path",
                                        "workload-local-path",
                                        "nats-server-url",
                                        "nats-connect-retry-delay",
                                        "nats-connect-timeout",
                                        "nats-retry-on-failed-connect",
                                        "nats-max-reconnects",
                                        "nats-ping-interval",
                                        "nats-max-ping-out",
                                        "kubeconfig",
                                        "log-file",
                                        "profile-address",
                                        "dev-container",
                                        "start-file-check-interval"};

TEST(OptionTable, HiddenInProductionOnly) {
  auto prod = config::AllOptionDefinitions(EnvironmentType::Production, someDefaults());
  // Production shows 6 of the 18 options: these two and the four for logging.
  std::vector<std::string> wantProd = {"kubeconfig", "log-file"};
  wantProd.insert(wantProd.end(), kLogging.begin(), kLogging.end());
  EXPECT_EQ(visibleNames(prod), wantProd);

  // An unknown build is treated like staging: just production hides options.
  for (auto env : {EnvironmentType::Unknown, EnvironmentType::Staging}) {
    auto all = config::AllOptionDefinitions(env, someDefaults());
    std::vector<std::string> want = kNode;
    want.insert(want.end(), kLogging.begin(), kLogging.end());
    EXPECT_EQ(visibleNames(all), want);
  }

  // Help output of the production build names only the visible ones.
  std::string help = config::FormatUsage("vexa-node", prod);
  for (const auto& n : kNode) {
    bool visible = n == "kubeconfig" || n == "log-file";
    // The blank behind the name stops it from matching the start of a longer one. For the hidden
    // options the search must find nothing.
    EXPECT_EQ(help.find("--" + n + " ") != std::string::npos, visible) << n;
  }
  for (const auto& n : kLogging) EXPECT_NE(help.find("--" + n), std::string::npos) << n;
}

TEST(OptionTable, DefinitionsTextsDefaultsAndEnvironment) {
  // One expected row of the table. Default is kept as text, so options of different types fit one
  // struct.
  struct Want {
    const char* name;
    const char* usage;
    const char* defaultText;
    std::vector<std::string> env;
  };
  // Rows are matched by index, so a new option has to be entered here at the same place as in the
  // table.
  const Want wants[] = {
      {"bootstrap-local-path",
       "Loads cluster, operator, and vexanode manifests from specified path.  Use \".\" for the "
       "working directory.",
       "",
       {}},
      {"workload-local-path",
       "The path that will be monitored for local workload definitions.",
       "",
       {}},
      {"nats-server-url", "Set the url of the nats server.", "tls://nats.test:4222", {}},
      {"nats-connect-retry-delay", "The duration between NATS connection retries", "10s", {}},
      {"nats-connect-timeout",
       "The amount of time a NATS connection has to be established",
       "10s",
       {}},
      {"nats-retry-on-failed-connect",
       "Whether NATS will automatically retry on a failed connection",
       "true",
       {}},
      {"nats-max-reconnects",
       "The number of times NATS will attempt reconnect, negative is unlimited",
       "-1",
       {}},
      {"nats-ping-interval", "The duration between pings on idle NATS connections", "2m0s", {}},
      {"nats-max-ping-out",
       "The number of outstanding NATS ping requests before a connection is considered stale",
       "2",
       {}},
      {"kubeconfig",
       "The path to use when updating the .kube/config file.",
       "/home/a/.kube/config",
       {}},
      {"log-file",
       "The full path to the service log file.",
       "/home/a/.local/state/vexa-node/service.log",
       {}},
      {"profile-address",
       "The local HTTP address:port to listen for pprof requests.  Disabled by default.",
       "",
       {}},
      {"dev-container",
       "Sets whether the current environment is a vexa-node devcontainer.",
       "false",
       {"VEXA_NODE_DEV_CONTAINER"}},
      {"start-file-check-interval",
       "Set the interval that start files are checked for newer versions.",
       "10m0s",
       {}},
      {"log-verbose", "Enable verbose logging.", "false", {"VEXA_LOG_VERBOSE"}},
      {"log-mode", "Console log mode.  One of: Normal, Color, Json.", "Color", {"VEXA_LOG_MODE"}},
      {"log-time-format",
       "Console log time format.  One of: None, Epoch, EpochMillis, EpochNano, ISO8601, RFC3339, "
       "RFC3339Nano.",
       "None",
       {"VEXA_LOG_TIME_FORMAT"}},
      {"log-name-format",
       "Console log name format.  One of: Full, Tail.",
       "Tail",
       {"VEXA_LOG_NAME_FORMAT"}},
  };
  auto defs = config::AllOptionDefinitions(EnvironmentType::Unknown, someDefaults());
  // Asserted so that the loop cannot index past the end of wants when an option is added.
  ASSERT_EQ(defs.size(), std::size(wants));
  for (std::size_t i = 0; i < defs.size(); ++i) {
    const auto& d = defs[i];
    EXPECT_EQ(d.Name, wants[i].name);
    EXPECT_EQ(d.Usage, wants[i].usage) << d.Name;
    // Default values are compared as the help prints them: two minutes as 2m0s, and the log mode
    // by its name Color although the parsed option holds a number.
    EXPECT_EQ(config::OptionValueText(d, d.Default), wants[i].defaultText) << d.Name;
    EXPECT_EQ(d.EnvVars, wants[i].env) << d.Name;
  }
  // The log-mode usage text ends with the value list and a point, two blanks after the first.
  EXPECT_TRUE(core::EndsWith(defs[15].Usage, "Normal, Color, Json."));
  // Index 15 is log-mode: 14 node options come first, then log-verbose. "Console log mode" is 16
  // characters long, so the point must be at offset 16.
  EXPECT_EQ(defs[15].Usage.find(".  "), std::string("Console log mode").size());
}

TEST(OptionDefaults, UserAndEnvironmentDependentValues) {
  using platform::MapHost;
  auto linux = [](std::map<std::string, std::string> v) {
    return MapHost(platform::Os::Linux, std::move(v));
  };
  struct Case {
    platform::HostEnv host;
    EnvironmentType env;
    std::string nats, kube, logFile;
  };
  // Asked from the platform, so the test does not repeat the address.
  const std::string builtIn(platform::DefaultNatsUrl());
  // KUBECONFIG may list several paths divided by colons, and the first that is not empty is used:
  // /k1:/k2 gives /k1 and :/k2 gives /k2. The NATS variable counts outside production only. macOS
  // keeps its log under Library/Logs. In the last case no home is known, and the paths are left
  // empty with no error raised.
  const Case cases[] = {
      {linux({{"HOME", "/h"}}), EnvironmentType::Production, builtIn, "/h/.kube/config",
       "/h/.local/state/vexa-node/service.log"},
      {linux({{"HOME", "/h"},
              {"KUBECONFIG", "/k1:/k2"},
              {"VEXA_NODE_NATS_URL", "nats://127.0.0.1:4222"}}),
       EnvironmentType::Production, builtIn, "/k1", "/h/.local/state/vexa-node/service.log"},
      {linux({{"HOME", "/h"},
              {"KUBECONFIG", ":/k2"},
              {"VEXA_NODE_NATS_URL", "nats://127.0.0.1:4222"}}),
       EnvironmentType::Unknown, "nats://127.0.0.1:4222", "/k2",
       "/h/.local/state/vexa-node/service.log"},
      {MapHost(platform::Os::Darwin, {{"HOME", "/Users/a"}}), EnvironmentType::Production, builtIn,
       "/Users/a/.kube/config", "/Users/a/Library/Logs/service.log"},
      {linux({{"VEXA_CONTAINER_WORKSPACE_FOLDER", "/nonexistent-vx"}}), EnvironmentType::Unknown,
       builtIn, "", ""},
  };
  for (const auto& c : cases) {
    // Returns a plain value with no error to check; a default that cannot be found must not stop
    // the program from starting.
    auto d = config::ComputeOptionDefaults(c.host, c.env);
    EXPECT_EQ(d.NatsServerUrl, c.nats);
    EXPECT_EQ(d.Kubeconfig, c.kube);
    EXPECT_EQ(d.LogFile, c.logFile);
  }
}

// One command line with its environment and what must come of it. The check function is null in
// the Help and Failed rows, where there are no options to look at.
struct ParseCase {
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  ParseResult::Status status;
  std::string error;                                      // exact error text when Failed
  std::function<void(const config::NodeOptions&)> check;  // when Ok
};

TEST(OptionParser, Table) {
  using S = ParseResult::Status;
  using O = config::NodeOptions;
  const ParseCase cases[] = {
      {{},
       {},
       S::Ok,
       "",
       [](const O& o) {
         // With no arguments each option must come out at its default, taken from the table built
         // with someDefaults.
         EXPECT_FALSE(o.BootstrapLocalPath);
         EXPECT_EQ(o.NatsConnectRetryDelay.ns, 10'000'000'000);
         EXPECT_EQ(o.NatsPingInterval.ns, 120'000'000'000);
         EXPECT_EQ(o.StartFileCheckInterval.ns, 600'000'000'000);
         EXPECT_TRUE(o.NatsRetryOnFailedConnect);
         EXPECT_EQ(o.NatsMaxReconnects, -1);
         EXPECT_EQ(o.NatsMaxPingOut, 2);
         EXPECT_EQ(o.Kubeconfig, "/home/a/.kube/config");
         // The numbers are positions in the list that the usage text gives, counted from 0:
         // Normal, Color, Json makes Color 1. By the same count None is 0 among the time formats
         // and Tail is 1 among the name formats.
         EXPECT_EQ(o.LogMode, 1);
         EXPECT_EQ(o.LogTimeFormat, 0);
         EXPECT_EQ(o.LogNameFormat, 1);
         EXPECT_FALSE(o.LogVerbose);
       }},
      {{"--nats-max-reconnects", "5", "-nats-max-ping-out=-3", "--nats-connect-timeout=1h30m",
        "-kubeconfig", "-weird-but-a-value", "--profile-address=127.0.0.1:6060"},
       {},
       S::Ok,
       "",
       [](const O& o) {
         // One dash works like two, and a value may follow an equals sign or be the next argument.
         EXPECT_EQ(o.NatsMaxReconnects, 5);
         EXPECT_EQ(o.NatsMaxPingOut, -3);
         // 1h30m is 5400 seconds, written here in nanoseconds.
         EXPECT_EQ(o.NatsConnectTimeout.ns, 5400'000'000'000);
         // An option that needs a value takes the next argument even if it begins with a dash.
         EXPECT_EQ(o.Kubeconfig, "-weird-but-a-value");
         EXPECT_EQ(o.ProfileAddress, "127.0.0.1:6060");
       }},
      {{"--log-verbose", "--nats-retry-on-failed-connect=false", "--dev-container=true"},
       {},
       S::Ok,
       "",
       [](const O& o) {
         // A boolean named on its own is true; switching it off needs the form with the equals
         // sign.
         EXPECT_TRUE(o.LogVerbose);
         EXPECT_FALSE(o.NatsRetryOnFailedConnect);
         EXPECT_TRUE(o.DevContainer);
       }},
      // A boolean takes no separate value: "false" is the first argument after the options.
      {{"--nats-retry-on-failed-connect", "false", "--log-verbose"},
       {},
       S::Ok,
       "",
       [](const O& o) {
         EXPECT_TRUE(o.NatsRetryOnFailedConnect);
         EXPECT_FALSE(o.LogVerbose);
         // The first argument that is not an option ends the parsing, so --log-verbose behind it
         // is passed on as plain text and has no effect.
         EXPECT_EQ(o.Args, (std::vector<std::string>{"false", "--log-verbose"}));
       }},
      {{"--log-mode= JSON ", "--log-time-format", "rfc3339nano", "--log-name-format=full"},
       {},
       S::Ok,
       "",
       [](const O& o) {
         // Names of modes are trimmed and read in any case: " JSON " is entry 2, and rfc3339nano
         // is entry 6, the last of the time formats.
         EXPECT_EQ(o.LogMode, 2);
         EXPECT_EQ(o.LogTimeFormat, 6);
         EXPECT_EQ(o.LogNameFormat, 0);
       }},
      {{"--workload-local-path=", "--nats-server-url", "a", "--nats-server-url=b", "--", "-x"},
       {},
       S::Ok,
       "",
       [](const O& o) {
         ASSERT_TRUE(o.WorkloadLocalPath.empty());
         // A repeated option overwrites the earlier value, so b replaces a.
         EXPECT_EQ(o.NatsServerUrl, "b");
         // The double dash ends the options and is itself dropped; -x behind it is an argument and
         // not an unknown option.
         EXPECT_EQ(o.Args, std::vector<std::string>{"-x"});
       }},
      {{"--bootstrap-local-path", "/src/n"},
       {},
       S::Ok,
       "",
       [](const O& o) { EXPECT_EQ(o.BootstrapLocalPath, std::optional<std::string>("/src/n")); }},
      // Environment variables of the definitions; the command line wins over them.
      {{},
       {{"VEXA_LOG_VERBOSE", "true"},
        {"VEXA_LOG_MODE", "normal"},
        {"VEXA_NODE_DEV_CONTAINER", "1"}},
       S::Ok,
       "",
       [](const O& o) {
         EXPECT_TRUE(o.LogVerbose);
         EXPECT_EQ(o.LogMode, 0);
         // The text 1 counts as true. The words yes and maybe are refused further down.
         EXPECT_TRUE(o.DevContainer);
       }},
      {{"--log-verbose=false"},
       {{"VEXA_LOG_VERBOSE", "true"}, {"VEXA_LOG_NAME_FORMAT", ""}},
       S::Ok,
       "",
       [](const O& o) {
         // The environment said true, and the command line wins.
         EXPECT_FALSE(o.LogVerbose);
         EXPECT_EQ(o.LogNameFormat, 1);
       }},
      {{"-h"}, {}, S::Help, "", nullptr},
      {{"--log-verbose", "--help", "--bogus"}, {}, S::Help, "", nullptr},
      {{"--bogus"}, {}, S::Failed, "option provided but not defined: --bogus", nullptr},
      {{"-bogus=1"}, {}, S::Failed, "option provided but not defined: -bogus", nullptr},
      {{"---log-verbose"}, {}, S::Failed, "bad option syntax: ---log-verbose", nullptr},
      {{"--=x"}, {}, S::Failed, "bad option syntax: --=x", nullptr},
      {{"--nats-ping-interval"},
       {},
       S::Failed,
       "option needs an argument: --nats-ping-interval",
       nullptr},
      {{"--nats-max-reconnects", "ten"},
       {},
       S::Failed,
       "invalid value \"ten\" for option --nats-max-reconnects: not a decimal integer",
       nullptr},
      {{"--nats-max-ping-out=99999999999999999999"},
       {},
       S::Failed,
       "invalid value \"99999999999999999999\" for option --nats-max-ping-out: value out of range",
       nullptr},
      {{"--nats-connect-timeout=10"},
       {},
       S::Failed,
       "invalid value \"10\" for option --nats-connect-timeout: time: missing unit in duration "
       "\"10\"",
       nullptr},
      {{"--log-verbose=yes"},
       {},
       S::Failed,
       "invalid value \"yes\" for option --log-verbose: expected true or false",
       nullptr},
      {{"-log-mode", "plain"},
       {},
       S::Failed,
       "invalid value \"plain\" for option -log-mode: unknown console mode plain",
       nullptr},
      {{"--log-time-format=x"},
       {},
       S::Failed,
       "invalid value \"x\" for option --log-time-format: unknown time encoder x",
       nullptr},
      {{"--log-name-format=x"},
       {},
       S::Failed,
       "invalid value \"x\" for option --log-name-format: unknown name format x",
       nullptr},
      {{},
       {{"VEXA_LOG_VERBOSE", "maybe"}},
       S::Failed,
       "invalid value \"maybe\" from environment variable VEXA_LOG_VERBOSE for option "
       "--log-verbose: "
       "expected true or false",
       nullptr},
  };
  // One table serves all rows; parsing must not change it.
  auto defs = config::AllOptionDefinitions(EnvironmentType::Unknown, someDefaults());
  for (const auto& c : cases) {
    std::string label = core::Join(c.args, " ");
    // The host carries just the variables of the row, so settings of the real environment cannot
    // leak in.
    auto r = config::ParseOptions(defs, c.args, platform::MapHost(platform::Os::Linux, c.env));
    // Fatal, because the steps below read either the error or the options, and which of them is
    // filled depends on the status.
    ASSERT_EQ(r.status, c.status) << label << ": " << r.error.message();
    // Messages repeat the option with the dashes as typed and without its value, so -bogus=1 is
    // reported as -bogus. A bad value from the environment names the variable as well, since the
    // user typed no such option.
    if (c.status == S::Failed) {
      EXPECT_EQ(r.error.message(), c.error) << label;
    } else if (c.check) {
      // The check functions do not know their row; the trace adds the command line to any failure
      // inside them.
      SCOPED_TRACE(label);
      c.check(config::NodeOptionsFrom(r.options));
    }
  }
}

TEST(OptionParser, ReportPrintsAndGivesExitStatus) {
  auto defs = config::AllOptionDefinitions(EnvironmentType::Production, someDefaults());
  auto host = platform::MapHost(platform::Os::Linux, {});
  // Help and a failed parse both print this same text, so it is built once.
  const std::string usage = config::FormatUsage("vexa-node", defs);
  struct Case {
    std::vector<std::string> args;
    // Without a value the program carries on; with one it must exit with that status.
    std::optional<int> code;
    std::string out, err;
  };
  // Help was asked for, so it goes to the normal output with status 0. A mistake gives status 2,
  // with the message and then the usage on the error output.
  const Case cases[] = {
      {{"--log-verbose"}, std::nullopt, "", ""},
      {{"--help"}, 0, usage, ""},
      {{"--nats-max-ping-out", "x"},
       2,
       "",
       "invalid value \"x\" for option --nats-max-ping-out: not a decimal integer\n" + usage},
  };
  for (const auto& c : cases) {
    // New streams for each row, as text from an earlier one would add up.
    std::ostringstream out, err;
    auto r = config::ParseOptions(defs, c.args, host);
    EXPECT_EQ(config::ReportParse(r, "vexa-node", defs, out, err), c.code);
    EXPECT_EQ(out.str(), c.out);
    EXPECT_EQ(err.str(), c.err);
  }
  EXPECT_TRUE(core::StartsWith(usage, "Usage: vexa-node [options]\n"));
  // The help puts the word value behind options that need one.
  EXPECT_NE(usage.find("--log-mode value"), std::string::npos);
  // The default and the variable are shown together, so a user can find out how to set the option
  // without the command line.
  EXPECT_NE(usage.find("(default: Color) [$VEXA_LOG_MODE]"), std::string::npos);
}

TEST(OptionParser, ProcessWrapperExitsWithStatusTwo) {
  const char* argv[] = {"/usr/bin/vexa-node", "--no-such-option"};
  // The call ends its process, so EXPECT_EXIT runs it in a child and looks at the status and the
  // error output there. The first argument is a full path, while the usage shows just vexa-node,
  // its last part.
  EXPECT_EXIT(config::ParseNodeOptionsOrExit(2, argv), testing::ExitedWithCode(2),
              "option provided but not defined: --no-such-option\nUsage: vexa-node");
  const char* help[] = {"vexa-node", "-h"};
  EXPECT_EXIT(config::ParseNodeOptionsOrExit(2, help), testing::ExitedWithCode(0), "");
}

TEST(OptionParser, ConsoleOptionsReachTheLoggingDefaults) {
  const char* argv[] = {"vexa-node", "--log-mode=json", "--log-time-format=ISO8601",
                        "--log-name-format", "Full"};
  // Runs in the test process itself: valid options make the call return. The count 5 includes the
  // program name.
  auto o = config::ParseNodeOptionsOrExit(5, argv);
  EXPECT_EQ(o.LogMode, 2);
  // The call does more than return the options: it also sets the defaults that consoles made later
  // will use.
  EXPECT_EQ(logging::DefaultConsoleMode(), logging::ConsoleMode::Json);
  EXPECT_EQ(logging::DefaultTimeFormat(), logging::TimeFormat::ISO8601);
  EXPECT_EQ(logging::DefaultNameFormat(), logging::NameFormat::Full);
  // Back to Color, None and Tail, the defaults in the option table, so that tests run later in
  // this process do not inherit Json. An expectation that fails above does not skip this, since
  // EXPECT goes on.
  logging::SetDefaultConsoleMode(logging::ConsoleMode::Color);
  logging::SetDefaultTimeFormat(logging::TimeFormat::None);
  logging::SetDefaultNameFormat(logging::NameFormat::Tail);
}

// Changes the working directory for the length of a scope. The directory belongs to the whole
// process, so this must not be used while other threads rely on relative paths.
class WorkingDir {
 public:
  // The old directory is stored by the initialiser, before the body changes it.
  explicit WorkingDir(const std::string& dir) : old_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
  }
  // Runs also when a fatal assertion leaves the test early, so the following tests start from the
  // usual place.
  ~WorkingDir() { std::filesystem::current_path(old_); }

 private:
  std::filesystem::path old_;
};

TEST(CurrentPathFlag, DotIsTheWorkingDirectory) {
  vxtest::TempDir d;
  auto defs = config::NodeOptionDefinitions(EnvironmentType::Unknown, someDefaults());
  // Relies on bootstrap-local-path being the first definition, which the next line confirms.
  auto flag = config::NewCurrentPathFlag(defs[0]);
  EXPECT_EQ(flag.Definition().Name, "bootstrap-local-path");
  EXPECT_EQ(flag.InitialValue(), "");
  auto host = platform::MapHost(platform::Os::Linux, {});

  auto none = config::ParseOptions(defs, {}, host);
  // An option that was not given stays apart from one with a value here, while GetValue merges the
  // two into a plain text.
  EXPECT_EQ(flag.GetOptionalValue(none.options), std::nullopt);
  EXPECT_EQ(flag.GetValue(none.options), "");

  {
    // Declared after the TempDir and in an inner scope, so the process has left the folder before
    // it is deleted.
    WorkingDir wd(d.path());
    auto dot = config::ParseOptions(defs, {"--bootstrap-local-path=."}, host);
    ASSERT_EQ(dot.status, ParseResult::Status::Ok);
    // The system reports the working directory with links resolved, and the temporary folder may
    // lie behind one, so the expected path has to be resolved too.
    EXPECT_EQ(flag.GetOptionalValue(dot.options),
              std::optional<std::string>(std::filesystem::canonical(d.path()).string()));
    auto rel = config::ParseOptions(defs, {"--bootstrap-local-path", "./x"}, host);
    // A single dot is replaced, but a path that merely begins with one is passed on as typed.
    EXPECT_EQ(flag.GetValue(rel.options), "./x");
  }

  // The initial value: the default text, else the default value's text.
  OptionDef withText = defs[0];
  withText.DefaultText = "shown";
  withText.Default = std::string("value");
  EXPECT_EQ(config::NewCurrentPathFlag(withText).InitialValue(), "shown");
  withText.DefaultText.clear();
  EXPECT_EQ(config::NewCurrentPathFlag(withText).InitialValue(), "value");
}

TEST(CurrentPathFlag, VanishedWorkingDirectoryIsReported) {
  vxtest::TempDir d;
  std::string gone = d.path() + "/gone";
  std::filesystem::create_directory(gone);
  auto old = std::filesystem::current_path();
  // The process has to be inside the folder before it is removed; Linux then has no path to report
  // for the working directory.
  ASSERT_EQ(::chdir(gone.c_str()), 0);
  std::filesystem::remove(gone);
  // Both calls are made here, while the directory is gone, and their results are checked later.
  auto r = config::CurrentPathFlag::Resolve(".");
  // The dot is resolved during parsing, so the failure is an ordinary parse error and does not
  // wait until the value is used.
  auto parsed = config::ParseOptions(
      config::NodeOptionDefinitions(EnvironmentType::Unknown, someDefaults()),
      {"--bootstrap-local-path", "."}, platform::MapHost(platform::Os::Linux, {}));
  // Has to come before the assertions: a fatal one returns at once and would leave the remaining
  // tests in a folder that no longer exists.
  std::filesystem::current_path(old);
  ASSERT_FALSE(r);
  EXPECT_TRUE(core::StartsWith(r.error().message(), "failed to get working directory: "))
      << r.error().message();
  ASSERT_EQ(parsed.status, ParseResult::Status::Failed);
  // The parser puts the option name in front of the reason, so the user sees which argument needed
  // the directory.
  EXPECT_NE(parsed.error.message().find("--bootstrap-local-path: failed to get working directory"),
            std::string::npos);
}

}  // namespace
