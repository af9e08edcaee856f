/*
 * Defines the node's options, parses them from the command line and environment, and turns them
 * into a NodeOptions record. ParseNodeOptionsOrExit shows the whole path: ComputeOptionDefaults
 * feeds AllOptionDefinitions, ParseOptions applies those definitions to the arguments, ReportParse
 * handles help and errors, and NodeOptionsFrom reads the typed values out. An argument beats an
 * environment variable, which beats the default. ParsedOptions keeps the values apart from the set
 * of names that were actually given, so a default can be told from a choice.
 */
#include "config/options.hpp"

#include "log/console.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>

#include "config/node_config.hpp"
#include "core/strings.hpp"

namespace config {

namespace {

// Accepts just these spellings; others such as "yes" or "tRUE" are errors rather than false.
core::Result<bool> parseBool(std::string_view text) {
  for (std::string_view t : {"1", "t", "T", "true", "TRUE", "True"}) {
    if (text == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "false", "FALSE", "False"}) {
    if (text == f) return false;
  }
  return core::Fail(core::Error::New("expected true or false"));
}

// Accepts one optional sign and decimal digits, with no blanks or separators. "+5" gives 5, "-5"
// gives -5, and "+-5" fails because a sign is still left among the digits.
core::Result<std::int64_t> parseInt(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  // Also rejects empty text and a lone sign, which makes text.front() below valid.
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) {
    return core::Fail(core::Error::New("not a decimal integer"));
  }
  // from_chars takes a leading '-' but not '+'.
  std::string_view num = text.front() == '+' ? text.substr(1) : text;
  std::int64_t v = 0;
  auto [ptr, ec] = std::from_chars(num.data(), num.data() + num.size(), v);
  if (ec == std::errc::result_out_of_range)
    return core::Fail(core::Error::New("value out of range"));
  if (ec != std::errc() || ptr != num.data() + num.size()) {
    return core::Fail(core::Error::New("not a decimal integer"));
  }
  return v;
}

// The typed value of a text given for def.
core::Result<OptionValue> parseValue(const OptionDef& def, std::string_view text) {
  // Each kind stores the variant member that the matching ParsedOptions accessor asks for; a
  // different member would read back as that accessor's fallback.
  switch (def.Kind) {
    case OptionKind::Text:
      return OptionValue(std::string(text));
    // Resolved while parsing, so a later change of working directory does not alter the value.
    case OptionKind::Path: {
      auto p = CurrentPathFlag::Resolve(text);
      if (!p) return core::Fail(p.error());
      return OptionValue(*p);
    }
    case OptionKind::Bool: {
      auto b = parseBool(text);
      if (!b) return core::Fail(b.error());
      return OptionValue(*b);
    }
    case OptionKind::Int: {
      auto i = parseInt(text);
      if (!i) return core::Fail(i.error());
      return OptionValue(*i);
    }
    case OptionKind::Duration: {
      auto d = core::ParseDuration(text);
      if (!d) return core::Fail(d.error());
      return OptionValue(*d);
    }
    case OptionKind::Choice: {
      auto c = ParseChoice(def, text);
      if (!c) return core::Fail(c.error());
      return OptionValue(ChoiceValue{*c});
    }
  }
  return core::Fail(core::Error::New("unsupported option kind"));
}

// Exact, case-sensitive match; the first definition of a name wins. The pointer refers into defs,
// so defs must outlive its use and not be resized meanwhile.
const OptionDef* findDef(const std::vector<OptionDef>& defs, std::string_view name) {
  for (const auto& d : defs) {
    if (d.Name == name) return &d;
  }
  return nullptr;
}

}  // namespace

std::string OptionValueText(const OptionDef& def, const OptionValue& v) {
  struct Visitor {
    const OptionDef& def;
    std::string operator()(std::monostate) const { return ""; }
    std::string operator()(const std::string& s) const { return s; }
    std::string operator()(bool b) const { return b ? "true" : "false"; }
    std::string operator()(std::int64_t i) const { return std::to_string(i); }
    std::string operator()(core::Duration d) const { return d.String(); }
    std::string operator()(ChoiceValue c) const {
      if (c.index >= 0 && static_cast<std::size_t>(c.index) < def.Choices.size()) {
        return def.Choices[static_cast<std::size_t>(c.index)];
      }
      return std::to_string(c.index);
    }
  };
  return std::visit(Visitor{def}, v);
}

// Compares trimmed, lower-case text, so " JSON " matches an entry "json", and returns the entry's
// index, not its text. Of two entries that differ only in case, the first is found.
core::Result<int> ParseChoice(const OptionDef& def, std::string_view text) {
  std::string want = core::ToLower(core::TrimSpace(text));
  for (std::size_t i = 0; i < def.Choices.size(); ++i) {
    if (core::ToLower(def.Choices[i]) == want) return static_cast<int>(i);
  }
  // ChoiceError is a format string known only at run time, with one {} for the text as typed:
  // "unknown console mode {}" with "x" gives "unknown console mode x".
  return core::Fail(core::Error::New(fmt::format(fmt::runtime(def.ChoiceError), text)));
}

// ---- CurrentPathFlag -----------------------------------------------------------------------

CurrentPathFlag::CurrentPathFlag(OptionDef def) : def_(std::move(def)) {
  def_.Kind = OptionKind::Path;
  initial_ = !def_.DefaultText.empty() ? def_.DefaultText : OptionValueText(def_, def_.Default);
}

CurrentPathFlag NewCurrentPathFlag(const OptionDef& def) { return CurrentPathFlag(def); }

// Replaces only a text that is exactly "."; "./a" and an empty text come back unchanged.
core::Result<std::string> CurrentPathFlag::Resolve(std::string_view text) {
  if (text != ".") return std::string(text);
  std::vector<char> buf(4096);
  // Bounded: paths longer than 1 MiB are not worth supporting.
  while (buf.size() <= (1u << 20)) {
    if (::getcwd(buf.data(), buf.size()) != nullptr) return std::string(buf.data());
    if (errno != ERANGE) {
      return core::Fail(
          core::Error::Wrap("failed to get working directory",
                            core::Error::New(fmt::format("getwd: {}", std::strerror(errno)))));
    }
    // ERANGE means the buffer is too small. Doubling from 4096 tries sizes up to 1048576; the
    // next, 2097152, fails the loop condition.
    buf.resize(buf.size() * 2);
  }
  return core::Fail(core::Error::Wrap("failed to get working directory",
                                      core::Error::New("getwd: path too long")));
}

std::string CurrentPathFlag::GetValue(const ParsedOptions& ctx) const {
  // Get finds a value for options left at their default too, so IsSet is what separates a given
  // value from the initial one.
  if (const OptionValue* v = ctx.Get(def_.Name); v && ctx.IsSet(def_.Name)) {
    return OptionValueText(def_, *v);
  }
  return initial_;
}

std::optional<std::string> CurrentPathFlag::GetOptionalValue(const ParsedOptions& ctx) const {
  if (!ctx.IsSet(def_.Name)) return std::nullopt;
  return GetValue(ctx);
}

// ---- ParsedOptions -------------------------------------------------------------------------

const OptionValue* ParsedOptions::Get(const std::string& name) const {
  // The result points into the map and lasts no longer than this object. Null means the name was
  // not defined, since the parser enters a value for each definition.
  auto it = values_.find(name);
  return it == values_.end() ? nullptr : &it->second;
}

namespace {
// Undefined names and values of another type yield the fallback without an error, so the accessor
// called must match the option's Kind. An Int option read through Bool(), for example, gives
// false.
template <class T>
T getAs(const ParsedOptions& p, const std::string& name, T fallback) {
  if (const OptionValue* v = p.Get(name)) {
    if (const T* t = std::get_if<T>(v)) return *t;
  }
  return fallback;
}
}  // namespace

std::string ParsedOptions::String(const std::string& name) const {
  return getAs<std::string>(*this, name, {});
}
bool ParsedOptions::Bool(const std::string& name) const { return getAs<bool>(*this, name, false); }
std::int64_t ParsedOptions::Int(const std::string& name) const {
  return getAs<std::int64_t>(*this, name, 0);
}
core::Duration ParsedOptions::Duration(const std::string& name) const {
  return getAs<core::Duration>(*this, name, {});
}
int ParsedOptions::Choice(const std::string& name) const {
  return getAs<ChoiceValue>(*this, name, {}).index;
}

// ---- parser --------------------------------------------------------------------------------

struct OptionParser {
  // Runs in two passes: arguments in order, then environment variables for options the arguments
  // did not set. values_ starts with the default of each definition, while given_ holds only the
  // names that got a value from either pass. The first error ends the run.
  static ParseResult run(const std::vector<OptionDef>& defs, const std::vector<std::string>& args,
                         const platform::HostEnv& host) {
    ParseResult r;
    ParsedOptions& out = r.options;
    for (const auto& d : defs) out.values_[d.Name] = d.Default;

    auto fail = [&](core::Error e) {
      r.status = ParseResult::Status::Failed;
      r.error = std::move(e);
      return r;
    };

    // Declared outside the loop because its final position marks where Args begins.
    std::size_t i = 0;
    for (; i < args.size(); ++i) {
      const std::string& arg = args[i];
      // The "--" itself is dropped, and what follows is positional even if it starts with a dash:
      // {"--", "-x"} leaves Args as {"-x"}.
      if (arg == "--") {
        ++i;
        break;
      }
      if (arg.size() < 2 || arg[0] != '-') break;  // first non-option ends the options
      // One dash or two mean the same. A third dash is refused below, as is a missing name in
      // "--=x".
      std::size_t dashes = arg[1] == '-' ? 2 : 1;
      std::string_view body = std::string_view(arg).substr(dashes);
      if (body.empty() || body[0] == '-' || body[0] == '=') {
        return fail(core::Errorf("bad option syntax: {}", arg));
      }
      std::string_view name = body;
      std::optional<std::string_view> inlineValue;
      // Splits at the first = only: "--name=a=b" gives the value "a=b", and "--name=" gives an
      // empty value, which still counts as inline.
      if (auto eq = body.find('='); eq != std::string_view::npos) {
        name = body.substr(0, eq);
        inlineValue = body.substr(eq + 1);
      }
      std::string shown = std::string(dashes, '-') + std::string(name);
      // Takes effect at once, before later arguments or the environment are checked, and before
      // findDef, so a definition named h or help would not be reached.
      if (name == "h" || name == "help") {
        r.status = ParseResult::Status::Help;
        return r;
      }
      const OptionDef* def = findDef(defs, name);
      if (def == nullptr) return fail(core::Errorf("option provided but not defined: {}", shown));

      std::string text;
      if (inlineValue) {
        text = std::string(*inlineValue);
      } else if (def->Kind == OptionKind::Bool) {
        // A Bool does not take the next argument: in "--flag false" the word false ends the
        // options and goes to Args. Turning a flag off needs "--flag=false".
        text = "true";
      } else if (i + 1 < args.size()) {
        // The next argument is taken whatever it looks like, so "--name -1" passes a negative
        // number. The increment keeps the loop from reading it again as an option.
        text = args[++i];
      } else {
        return fail(core::Errorf("option needs an argument: {}", shown));
      }
      auto v = parseValue(*def, text);
      if (!v) {
        return fail(core::Error::WithCause(
            fmt::format("invalid value \"{}\" for option {}: {}", text, shown, v.error().message()),
            v.error()));
      }
      // A repeated option overwrites the earlier value, so the last one counts.
      out.values_[def->Name] = std::move(*v);
      out.given_.insert(def->Name);
    }
    out.Args.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());

    // Environment variables fill what the command line left out.
    for (const auto& d : defs) {
      if (out.given_.contains(d.Name)) continue;
      for (const auto& var : d.EnvVars) {
        auto val = host.Get(var);
        // A variable set to nothing counts as unset, and the next one in the list is tried.
        if (!val || val->empty()) continue;
        auto v = parseValue(d, *val);
        if (!v) {
          return fail(core::Error::WithCause(
              fmt::format("invalid value \"{}\" from environment variable {} for option --{}: {}",
                          *val, var, d.Name, v.error().message()),
              v.error()));
        }
        out.values_[d.Name] = std::move(*v);
        // Values from the environment count as given as well, so IsSet is true for them.
        out.given_.insert(d.Name);
        break;
      }
    }
    return r;
  }
};

ParseResult ParseOptions(const std::vector<OptionDef>& defs, const std::vector<std::string>& args,
                         const platform::HostEnv& host) {
  return OptionParser::run(defs, args, host);
}

// Collects both columns first, since the left one can be aligned only once its longest entry is
// known. Hidden options are left out here but are still accepted by the parser.
std::string FormatUsage(std::string_view program, const std::vector<OptionDef>& defs) {
  std::vector<std::pair<std::string, std::string>> rows;
  for (const auto& d : defs) {
    if (d.Hidden) continue;
    std::string left = "--" + d.Name;
    if (d.Kind != OptionKind::Bool) left += " value";
    std::string right = d.Usage;
    std::string def = !d.DefaultText.empty() ? d.DefaultText : OptionValueText(d, d.Default);
    if (!def.empty()) right += fmt::format(" (default: {})", def);
    if (!d.EnvVars.empty()) {
      std::vector<std::string> vars;
      for (const auto& v : d.EnvVars) vars.push_back("$" + v);
      right += fmt::format(" [{}]", core::Join(vars, ", "));
    }
    rows.emplace_back(std::move(left), std::move(right));
  }
  rows.emplace_back("--help, -h", "show help");
  std::size_t width = 0;
  for (const auto& [l, _] : rows) width = std::max(width, l.size());
  std::string out = fmt::format("Usage: {} [options]\n\nOptions:\n", program);
  // The inner {} takes the width from the arguments. If "--help, -h" is the longest entry, width
  // is 10, and the 9 characters of "--x value" get one blank before the two that separate the
  // columns.
  for (const auto& [l, rtext] : rows) out += fmt::format("  {:<{}}  {}\n", l, width, rtext);
  return out;
}

// Turns a parse result into output and an exit code; nullopt means carry on. Requested help goes
// to out with code 0, while a failure goes to err with code 2, followed by the same usage text.
std::optional<int> ReportParse(const ParseResult& r, std::string_view program,
                               const std::vector<OptionDef>& defs, std::ostream& out,
                               std::ostream& err) {
  switch (r.status) {
    case ParseResult::Status::Ok:
      return std::nullopt;
    case ParseResult::Status::Help:
      out << FormatUsage(program, defs);
      out.flush();
      return 0;
    case ParseResult::Status::Failed:
      err << r.error.message() << "\n" << FormatUsage(program, defs);
      err.flush();
      return 2;
  }
  return 2;
}

// ---- the node's definitions ----------------------------------------------------------------

OptionDefaults ComputeOptionDefaults(const platform::HostEnv& host, platform::EnvironmentType env) {
  OptionDefaults d;
  d.NatsServerUrl =
      getEnvValueOrDefault(host, env, "VEXA_NODE_NATS_URL", platform::DefaultNatsUrl());
  // The Kubernetes client's rule: the first entry of KUBECONFIG, else ~/.kube/config.
  if (auto kc = host.Get("KUBECONFIG"); kc && !kc->empty()) {
    for (const auto& entry : core::Split(*kc, ":")) {
      // Empty entries are skipped: ":/a:/b" gives /a.
      if (!entry.empty()) {
        d.Kubeconfig = entry;
        break;
      }
    }
  }
  if (d.Kubeconfig.empty()) {
    if (auto home = platform::UserHomeDir(host))
      d.Kubeconfig = core::PathJoin({*home, ".kube", "config"});
  }
  // An unknown log folder leaves the default empty rather than failing, and the help text then
  // shows no default.
  if (auto lf = MakeLogFilePath(host, {"service.log"})) d.LogFile = *lf;
  return d;
}

// Builds the list from its parameters alone and reads no environment variable itself. The order of
// the list is the order in the help text.
std::vector<OptionDef> NodeOptionDefinitions(platform::EnvironmentType env,
                                             const OptionDefaults& defaults) {
  using core::Duration;
  // These four helpers pair a Kind with a default of the matching type. The ParsedOptions
  // accessors rely on that pairing: with a default of another type they would return their own
  // fallback instead.
  auto text = [](std::string_view name, std::string usage, std::string def) {
    OptionDef d;
    d.Name = std::string(name);
    d.Usage = std::move(usage);
    d.Kind = OptionKind::Text;
    d.Default = std::move(def);
    return d;
  };
  auto span = [](std::string_view name, std::string usage, std::int64_t ns) {
    OptionDef d;
    d.Name = std::string(name);
    d.Usage = std::move(usage);
    d.Kind = OptionKind::Duration;
    d.Default = Duration(ns);
    return d;
  };
  auto boolean = [](std::string_view name, std::string usage, bool def) {
    OptionDef d;
    d.Name = std::string(name);
    d.Usage = std::move(usage);
    d.Kind = OptionKind::Bool;
    d.Default = def;
    return d;
  };
  auto integer = [](std::string_view name, std::string usage, std::int64_t def) {
    OptionDef d;
    d.Name = std::string(name);
    d.Usage = std::move(usage);
    d.Kind = OptionKind::Int;
    d.Default = def;
    return d;
  };

  OptionDef bootstrap;
  bootstrap.Name = std::string(BootstrapLocalPathFlag);
  bootstrap.Usage =
      "Loads cluster, operator, and vexanode manifests from specified path.  Use \".\" for the "
      "working directory.";
  // No default is set: NodeOptionsFrom asks IsSet and leaves the path unset unless it was given.
  bootstrap.Kind = OptionKind::Path;

  OptionDef devContainer = boolean(
      DevContainerFlag, "Sets whether the current environment is a vexa-node devcontainer.", false);
  devContainer.EnvVars = {"VEXA_NODE_DEV_CONTAINER"};

  std::vector<OptionDef> defs = {
      bootstrap,
      text(WorkloadLocalPathFlag, "The path that will be monitored for local workload definitions.",
           ""),
      text(NatsServerUrlFlag, "Set the url of the nats server.", defaults.NatsServerUrl),
      span(NatsConnectRetryDelayFlag, "The duration between NATS connection retries",
           10 * Duration::Second),
      span(NatsConnectTimeoutFlag, "The amount of time a NATS connection has to be established",
           10 * Duration::Second),
      boolean(NatsRetryOnFailedConnectFlag,
              "Whether NATS will automatically retry on a failed connection", true),
      integer(NatsMaxReconnectsFlag,
              "The number of times NATS will attempt reconnect, negative is unlimited", -1),
      span(NatsPingIntervalFlag, "The duration between pings on idle NATS connections",
           2 * Duration::Minute),
      integer(NatsMaxPingOutFlag,
              "The number of outstanding NATS ping requests before a connection is considered "
              "stale",
              2),
      text(KubeconfigFlag, "The path to use when updating the .kube/config file.",
           defaults.Kubeconfig),
      text(LogFileFlag, "The full path to the service log file.", defaults.LogFile),
      text(ProfileAddressFlag,
           "The local HTTP address:port to listen for pprof requests.  Disabled by default.", ""),
      devContainer,
      span(StartFileCheckIntervalFlag,
           "Set the interval that start files are checked for newer versions.",
           10 * Duration::Minute),
  };
  if (env == platform::EnvironmentType::Production) {
    // Hiding affects only the help text; the options still work. The logging options are added
    // afterwards in AllOptionDefinitions and stay visible.
    for (auto& d : defs) d.Hidden = d.Name != KubeconfigFlag && d.Name != LogFileFlag;
  }
  return defs;
}

std::vector<OptionDef> LoggingOptionDefinitions(const ConsoleChoices& choices) {
  auto choice = [](std::string_view name, std::string_view what, std::vector<std::string> names,
                   int def, std::string errorFormat, std::string env) {
    OptionDef d;
    d.Name = std::string(name);
    // names is still needed here and is moved into Choices below, so this must come first.
    d.Usage = fmt::format("{}.  One of: {}.", what, core::Join(names, ", "));
    d.Kind = OptionKind::Choice;
    d.Choices = std::move(names);
    d.Default = ChoiceValue{def};
    d.ChoiceError = std::move(errorFormat);
    d.EnvVars = {std::move(env)};
    return d;
  };
  OptionDef verbose;
  verbose.Name = std::string(LogVerboseFlag);
  verbose.Usage = "Enable verbose logging.";
  verbose.Kind = OptionKind::Bool;
  verbose.Default = false;
  verbose.EnvVars = {"VEXA_LOG_VERBOSE"};
  return {
      verbose,
      choice(LogModeFlag, "Console log mode", choices.Modes, choices.DefaultMode,
             "unknown console mode {}", "VEXA_LOG_MODE"),
      choice(LogTimeFormatFlag, "Console log time format", choices.TimeFormats,
             choices.DefaultTimeFormat, "unknown time encoder {}", "VEXA_LOG_TIME_FORMAT"),
      choice(LogNameFormatFlag, "Console log name format", choices.NameFormats,
             choices.DefaultNameFormat, "unknown name format {}", "VEXA_LOG_NAME_FORMAT"),
  };
}

std::vector<OptionDef> AllOptionDefinitions(platform::EnvironmentType env,
                                            const OptionDefaults& defaults,
                                            const ConsoleChoices& choices) {
  auto defs = NodeOptionDefinitions(env, defaults);
  auto logs = LoggingOptionDefinitions(choices);
  defs.insert(defs.end(), logs.begin(), logs.end());
  return defs;
}

// Expects options parsed with AllOptionDefinitions; one missing from the definitions would come
// through as an accessor fallback such as "" or 0.
NodeOptions NodeOptionsFrom(const ParsedOptions& p) {
  auto n = [](std::string_view s) { return std::string(s); };
  NodeOptions o;
  // Left unset unless given, so that no path and an empty path stay distinct.
  if (p.IsSet(n(BootstrapLocalPathFlag)))
    o.BootstrapLocalPath = p.String(n(BootstrapLocalPathFlag));
  o.WorkloadLocalPath = p.String(n(WorkloadLocalPathFlag));
  o.NatsServerUrl = p.String(n(NatsServerUrlFlag));
  o.NatsConnectRetryDelay = p.Duration(n(NatsConnectRetryDelayFlag));
  o.NatsConnectTimeout = p.Duration(n(NatsConnectTimeoutFlag));
  o.NatsRetryOnFailedConnect = p.Bool(n(NatsRetryOnFailedConnectFlag));
  o.NatsMaxReconnects = p.Int(n(NatsMaxReconnectsFlag));
  o.NatsPingInterval = p.Duration(n(NatsPingIntervalFlag));
  o.NatsMaxPingOut = p.Int(n(NatsMaxPingOutFlag));
  o.Kubeconfig = p.String(n(KubeconfigFlag));
  o.LogFile = p.String(n(LogFileFlag));
  o.ProfileAddress = p.String(n(ProfileAddressFlag));
  o.DevContainer = p.Bool(n(DevContainerFlag));
  o.StartFileCheckInterval = p.Duration(n(StartFileCheckIntervalFlag));
  o.LogVerbose = p.Bool(n(LogVerboseFlag));
  o.LogMode = p.Choice(n(LogModeFlag));
  o.LogTimeFormat = p.Choice(n(LogTimeFormatFlag));
  o.LogNameFormat = p.Choice(n(LogNameFormatFlag));
  o.Args = p.Args;
  return o;
}

// The defaults are enumerator values used as positions in the name lists, and ApplyConsoleDefaults
// casts positions back to enumerators. This holds only while each of the three arrays lists its
// enumerators in numeric order starting at zero.
ConsoleChoices::ConsoleChoices()
    : DefaultMode(static_cast<int>(logging::DefaultConsoleMode())),
      DefaultTimeFormat(static_cast<int>(logging::DefaultTimeFormat())),
      DefaultNameFormat(static_cast<int>(logging::DefaultNameFormat())) {
  for (auto m : logging::kConsoleModes) Modes.push_back(logging::ToString(m));
  for (auto f : logging::kTimeFormats) TimeFormats.push_back(logging::ToString(f));
  for (auto f : logging::kNameFormats) NameFormats.push_back(logging::ToString(f));
}

void ApplyConsoleDefaults(const NodeOptions& o) {
  logging::SetDefaultConsoleMode(static_cast<logging::ConsoleMode>(o.LogMode));
  logging::SetDefaultTimeFormat(static_cast<logging::TimeFormat>(o.LogTimeFormat));
  logging::SetDefaultNameFormat(static_cast<logging::NameFormat>(o.LogNameFormat));
}

// Order matters: the definitions need the computed defaults, and the console settings are applied
// only after a successful parse, because help and errors end the process before that.
NodeOptions ParseNodeOptionsOrExit(int argc, const char* const* argv) {
  auto host = platform::ProcessHost();
  auto env = platform::Environment();
  auto defs = AllOptionDefinitions(env, ComputeOptionDefaults(host, env));
  std::vector<std::string> args;
  for (int k = 1; k < argc; ++k) args.emplace_back(argv[k]);
  // argc may be 0 and argv[0] null, in which case a fixed name is shown. A path such as /usr/bin/x
  // is cut to x below.
  std::string program = argc > 0 && argv[0] ? argv[0] : "vexa-node";
  if (auto slash = program.find_last_of('/'); slash != std::string::npos) {
    program = program.substr(slash + 1);
  }
  auto r = ParseOptions(defs, args, host);
  if (auto code = ReportParse(r, program, defs, std::cout, std::cerr)) std::exit(*code);
  auto o = NodeOptionsFrom(r.options);
  ApplyConsoleDefaults(o);
  return o;
}

}  // namespace config
