#pragma once
// The node's command-line options: one table of definitions shared by every program of the
// node, a parser with the usual conventions, and the typed result.
//
// Conventions: "-name" or "--name"; the value after "=" or as the next argument; a boolean
// given alone means true and takes a value only after "="; "--" ends the options; the first
// argument that is not an option ends them too. Options not on the command line take the
// first set environment variable of their definition, else their default.
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/duration.hpp"
#include "core/error.hpp"
#include "platform/build_values.hpp"
#include "platform/user_dirs.hpp"

namespace config {

enum class OptionKind { Text, Path, Bool, Int, Duration, Choice };

// The value of a choice option: the index into its definition's Choices.
struct ChoiceValue {
  int index = 0;
  friend bool operator==(ChoiceValue, ChoiceValue) = default;
};

// monostate: no value (a path option without default).
using OptionValue =
    std::variant<std::monostate, std::string, bool, std::int64_t, core::Duration, ChoiceValue>;

struct OptionDef {
  std::string Name;
  std::string Usage;
  OptionKind Kind = OptionKind::Text;
  OptionValue Default;
  std::vector<std::string> EnvVars;  // the first one that is set wins
  bool Hidden = false;               // left out of the help output
  std::string DefaultText;           // shown as the default in help output when set
  // Choice options: the value names in numeric order, and the parse failure ("{}" = the text).
  std::vector<std::string> Choices;
  std::string ChoiceError;
};

// The text of a value as help output shows it ("10s", "true", "-1", "Color", a path).
std::string OptionValueText(const OptionDef& def, const OptionValue& v);

// Reads a choice: trimmed and lower-cased text compared with each lower-cased name in order;
// no match fails with ChoiceError filled with the text as given.
core::Result<int> ParseChoice(const OptionDef& def, std::string_view text);

class ParsedOptions;

// A path option: "." stands for the working directory at the time the value is set.
class CurrentPathFlag {
 public:
  explicit CurrentPathFlag(OptionDef def);

  const OptionDef& Definition() const { return def_; }
  // The text the value starts with: the default text, else the default value's text, else "".
  const std::string& InitialValue() const { return initial_; }
  // The stored form of a value given for the option.
  static core::Result<std::string> Resolve(std::string_view text);

  std::string GetValue(const ParsedOptions& ctx) const;
  // Absent when the option was not given.
  std::optional<std::string> GetOptionalValue(const ParsedOptions& ctx) const;

 private:
  OptionDef def_;
  std::string initial_;
};

CurrentPathFlag NewCurrentPathFlag(const OptionDef& def);

// The outcome of parsing: every defined option's value, which options were given (on the
// command line or through an environment variable), and the arguments after the options.
class ParsedOptions {
 public:
  bool IsSet(const std::string& name) const { return given_.contains(name); }
  const OptionValue* Get(const std::string& name) const;

  std::string String(const std::string& name) const;
  bool Bool(const std::string& name) const;
  std::int64_t Int(const std::string& name) const;
  core::Duration Duration(const std::string& name) const;
  int Choice(const std::string& name) const;

  std::vector<std::string> Args;

 private:
  friend struct OptionParser;
  std::map<std::string, OptionValue> values_;
  std::set<std::string> given_;
};

struct ParseResult {
  enum class Status { Ok, Help, Failed };
  Status status = Status::Ok;
  ParsedOptions options;
  core::Error error;  // Failed only; names the option
};

// Parses args (without the program path) against defs. Never prints or exits.
ParseResult ParseOptions(const std::vector<OptionDef>& defs, const std::vector<std::string>& args,
                         const platform::HostEnv& host);

// The help text listing every definition that is not hidden.
std::string FormatUsage(std::string_view program, const std::vector<OptionDef>& defs);

// Prints what a parse outcome calls for: help to out, or the error and the help to err.
// Returns the exit status the program should end with (0 after help, 2 after an error), or
// nullopt when it should go on.
std::optional<int> ReportParse(const ParseResult& r, std::string_view program,
                               const std::vector<OptionDef>& defs, std::ostream& out,
                               std::ostream& err);

// ---- the node's definitions ----------------------------------------------------------------

inline constexpr std::string_view BootstrapLocalPathFlag = "bootstrap-local-path";
inline constexpr std::string_view WorkloadLocalPathFlag = "workload-local-path";
inline constexpr std::string_view NatsServerUrlFlag = "nats-server-url";
inline constexpr std::string_view NatsConnectRetryDelayFlag = "nats-connect-retry-delay";
inline constexpr std::string_view NatsConnectTimeoutFlag = "nats-connect-timeout";
inline constexpr std::string_view NatsRetryOnFailedConnectFlag = "nats-retry-on-failed-connect";
inline constexpr std::string_view NatsMaxReconnectsFlag = "nats-max-reconnects";
inline constexpr std::string_view NatsPingIntervalFlag = "nats-ping-interval";
inline constexpr std::string_view NatsMaxPingOutFlag = "nats-max-ping-out";
inline constexpr std::string_view KubeconfigFlag = "kubeconfig";
inline constexpr std::string_view LogFileFlag = "log-file";
inline constexpr std::string_view ProfileAddressFlag = "profile-address";
inline constexpr std::string_view DevContainerFlag = "dev-container";
inline constexpr std::string_view StartFileCheckIntervalFlag = "start-file-check-interval";
inline constexpr std::string_view LogVerboseFlag = "log-verbose";
inline constexpr std::string_view LogModeFlag = "log-mode";
inline constexpr std::string_view LogTimeFormatFlag = "log-time-format";
inline constexpr std::string_view LogNameFormatFlag = "log-name-format";

// Defaults that depend on the user and the environment.
struct OptionDefaults {
  std::string NatsServerUrl;  // VEXA_NODE_NATS_URL through getEnvValueOrDefault, else built in
  std::string Kubeconfig;     // first entry of KUBECONFIG, else ~/.kube/config, else ""
  std::string LogFile;        // MakeLogFilePath("service.log"), else ""
};
OptionDefaults ComputeOptionDefaults(const platform::HostEnv& host, platform::EnvironmentType env);

// Value names and defaults of the console logger's option types, in numeric order.
// Taken from the logging library's value lists and process-wide defaults.
struct ConsoleChoices {
  std::vector<std::string> Modes;
  std::vector<std::string> TimeFormats;
  std::vector<std::string> NameFormats;
  int DefaultMode = 0;
  int DefaultTimeFormat = 0;
  int DefaultNameFormat = 0;
  ConsoleChoices();
};

// The node options. In the production build all are hidden but "kubeconfig" and "log-file".
std::vector<OptionDef> NodeOptionDefinitions(platform::EnvironmentType env,
                                             const OptionDefaults& defaults);
// The logging options; never hidden.
std::vector<OptionDef> LoggingOptionDefinitions(const ConsoleChoices& choices = {});
// Node options followed by logging options.
std::vector<OptionDef> AllOptionDefinitions(platform::EnvironmentType env,
                                            const OptionDefaults& defaults,
                                            const ConsoleChoices& choices = {});

// Typed view of a parse of AllOptionDefinitions.
struct NodeOptions {
  std::optional<std::string> BootstrapLocalPath;
  std::string WorkloadLocalPath;
  std::string NatsServerUrl;
  core::Duration NatsConnectRetryDelay;
  core::Duration NatsConnectTimeout;
  bool NatsRetryOnFailedConnect = true;
  std::int64_t NatsMaxReconnects = -1;
  core::Duration NatsPingInterval;
  std::int64_t NatsMaxPingOut = 2;
  std::string Kubeconfig;
  std::string LogFile;
  std::string ProfileAddress;
  bool DevContainer = false;
  core::Duration StartFileCheckInterval;
  bool LogVerbose = false;
  int LogMode = 1;
  int LogTimeFormat = 0;
  int LogNameFormat = 1;
  std::vector<std::string> Args;
};
NodeOptions NodeOptionsFrom(const ParsedOptions& p);

// Writes the three console options into the logging library's default console mode, time
// format and name format.
void ApplyConsoleDefaults(const NodeOptions& o);

// Parses the process's arguments with the node's definitions for this build; prints help or
// the error with the help and exits (status 0 or 2) when the outcome calls for it. Applies the
// console defaults.
NodeOptions ParseNodeOptionsOrExit(int argc, const char* const* argv);

}  // namespace config
