/*
 * Runs one command line against the node: it parses the words, sends an operation over the control
 * socket and prints the answer as text or as one JSON line. RunCtl builds a Ctl, whose Run strips
 * the shared flags, settles the socket path and picks the command's method. Methods that need a
 * node go through call, which hands back a result or an exit status already reported. The logs,
 * doctor and diagnose commands fall back to local paths and checks when no node answers, and the
 * update check does not ask the node. Wrong usage is thrown as Usage and becomes exit status 2 in
 * RunCtl.
 */
#include "control/ctl.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <iostream>
#include <thread>
#include <variant>

#include "config/node_config.hpp"
#include "control/client.hpp"
#include "control/server.hpp"
#include "control/size_format.hpp"
#include "control/workloads.hpp"
#include "core/strings.hpp"
#include "platform/build_values.hpp"

namespace control {

namespace {

// These are process exit statuses that scripts may test, and CtlUsage lists the same numbers, so
// the two must change together.
constexpr int kOk = 0;
constexpr int kFailed = 1;
constexpr int kUsage = 2;

// Thrown inside this file only: a usage error with its text.
struct Usage {
  // Holds just the sentence about the mistake; RunCtl puts the program name before it and the
  // pointer to --help after it.
  std::string text;
};

// Serves a single command line: Run sets json_ and path_ first, and the command methods depend on
// both. Those methods return the exit status, or throw Usage before they contact the node.
class Ctl {
 public:
  Ctl(CtlIo io, CtlOptions o) : io_(std::move(io)), o_(std::move(o)) {}

  int Run(std::vector<std::string> args);

 private:
  // Writes to the error stream, so standard output stays usable for results, and returns the
  // status so that callers can write "return fail(...)".
  int fail(const std::string& message) {
    io_.err << o_.program << ": " << message << "\n";
    return kFailed;
  }
  std::string startHint() const {
    return fmt::format("start it with \"systemctl --user start vexa-node\" or \"{} --headless\"",
                       o_.program);
  }
  // One request; the result or the exit status with its line already written.
  std::variant<Json, int> call(const std::string& op, const Json& args,
                               std::chrono::milliseconds deadline);
  // An indent of -1 keeps the output on one line. The replace handler substitutes bytes that are
  // not valid UTF-8; the default handler would throw on them, and a stray byte in a name or
  // message would cost the whole answer.
  void printJson(const Json& j) {
    io_.out << j.dump(-1, ' ', false, Json::error_handler_t::replace) << "\n";
  }

  int status();
  int runState(const std::string& op);
  int setApiKey();
  int rename(const std::string& name);
  int workloads(const std::vector<std::string>& args);
  int proxies(const std::vector<std::string>& args);
  int logs(const std::vector<std::string>& args);
  int updateCheck();
  int doctor();
  int diagnose(const std::vector<std::string>& args);
  // The checks of the running node, or run here when none runs; `running` tells which.
  std::vector<Check> checks(bool& running);

  CtlIo io_;
  CtlOptions o_;
  // Set by --json anywhere on the command line.
  bool json_ = false;
  // Socket path, filled in by Run before a command is chosen; call, logs, checks and diagnose dial
  // it.
  std::string path_;
};

std::variant<Json, int> Ctl::call(const std::string& op, const Json& args,
                                  std::chrono::milliseconds deadline) {
  // A new connection is made for this request and closed when client goes out of scope, so nothing
  // carries over between calls.
  auto client = Client::Dial(path_);
  if (!client) {
    // Dial wraps ErrNotRunning with the path, hence the test with core::is rather than a
    // comparison of messages.
    if (core::is(client.error(), ErrNotRunning)) {
      // With --json, status still gives its reader an object to parse when no node runs. The line
      // below reports the same on the error stream, and the exit status is 1.
      if (op == "status" && json_) printJson(Json{{"running", false}});
      return fail(fmt::format("Vexa Node is not running; {}", startHint()));
    }
    return fail(client.error().message());
  }
  auto answer = (*client)->Call(op, args, deadline);
  if (!answer) return fail(answer.error().message());
  // Call can succeed although the operation failed on the node; ResultOf turns such an answer into
  // an error, which is why there are two checks after the exchange.
  auto result = ResultOf(*answer);
  if (!result) return fail(result.error().message());
  return *result;
}

int Ctl::Run(std::vector<std::string> args) {
  // Flags that every command takes.
  std::vector<std::string> rest;
  // The shared flags may stand before or after the command. The bare word "help" counts just while
  // no other word has been kept, so "rename help" still names a node "help", whereas --help shows
  // the usage wherever it stands.
  for (const auto& a : args) {
    if (a == "--json") {
      json_ = true;
    } else if (a == "-h" || a == "--help" || (a == "help" && rest.empty())) {
      io_.out << CtlUsage(o_.program);
      return kOk;
    } else {
      rest.push_back(a);
    }
  }
  if (rest.empty()) throw Usage{"a command is required"};
  // An explicit path in the options wins over the user's default socket, whose lookup can itself
  // fail.
  if (o_.socketPath.empty()) {
    auto p = ControlSocketPath();
    if (!p) return fail(p.error().message());
    path_ = *p;
  } else {
    path_ = o_.socketPath;
  }
  const std::string cmd = rest.front();
  const std::vector<std::string> params(rest.begin() + 1, rest.end());
  // Throws when extra words follow a command. Used on the left of a comma operator below, it is
  // evaluated first, so the command does not start if it throws.
  auto noParams = [&] {
    if (!params.empty()) throw Usage{fmt::format("\"{}\" takes no arguments", cmd)};
  };
  if (cmd == "status") return noParams(), status();
  // The command word is itself the operation name sent to the node, so a word added here must also
  // be an operation the node knows.
  if (cmd == "run" || cmd == "stop" || cmd == "restart" || cmd == "remove")
    return noParams(), runState(cmd);
  if (cmd == "set-api-key") {
    // Checked apart from noParams so that someone who typed the key as an argument learns where it
    // belongs. The message does not repeat the argument.
    if (!params.empty())
      throw Usage{
          "set-api-key takes no arguments: the key is read from standard input, so it "
          "never shows in the process list"};
    return setApiKey();
  }
  if (cmd == "rename") {
    if (params.size() != 1) throw Usage{"rename takes one argument, the new name (quote it)"};
    return rename(params[0]);
  }
  if (cmd == "workloads") return workloads(params);
  if (cmd == "proxies") return proxies(params);
  if (cmd == "logs") return logs(params);
  if (cmd == "doctor") return noParams(), doctor();
  if (cmd == "diagnose") return diagnose(params);
  if (cmd == "update") {
    if (params.size() != 1 || params[0] != "check")
      throw Usage{"the update command is \"update check\""};
    return updateCheck();
  }
  throw Usage{fmt::format("unknown command \"{}\"", cmd)};
}

int Ctl::status() {
  // The pattern used by the commands below: an int in the variant means the error line is already
  // written, so it is returned as it is and nothing more is printed.
  auto r = call("status", Json::object(), o_.statusDeadline);
  if (auto* code = std::get_if<int>(&r)) return *code;
  const Json& s = std::get<Json>(r);
  if (json_) {
    printJson(s);
    return kOk;
  }
  // A missing, null or non-string field gives an empty string. Reading it with get directly would
  // throw on another type, and RunCtl would then end the command with its "does not understand"
  // line.
  auto text = [](const Json& j, const char* key) {
    return j.contains(key) && j[key].is_string() ? j[key].get<std::string>() : std::string();
  };
  // The default is null, so a missing summary fails the is_object test and prints "state unknown".
  const Json summary = s.value("summary", Json());
  io_.out << "Vexa Node " << text(s, "version") << ": "
          << (summary.is_object() ? text(summary, "text") : std::string("state unknown")) << "\n";
  io_.out << fmt::format("  {:<16}{}\n", "desired state", text(s, "desiredState"));
  io_.out << fmt::format("  {:<16}{}\n", "actual state", text(s, "actualState"));
  io_.out << fmt::format(
      "  {:<16}{}\n", "service",
      s.value("service", Json::object()).value("connected", false) ? "connected" : "disconnected");
  // A null id means the node has none yet and gets its own wording; a field that is absent
  // altogether prints as blank.
  io_.out << fmt::format("  {:<16}{}\n", "node id",
                         s.contains("nodeId") && s["nodeId"].is_null()
                             ? std::string("not assigned yet")
                             : text(s, "nodeId"));
  io_.out << fmt::format("  {:<16}{}\n", "api key",
                         s.value("apiKeySet", false) ? "set" : "not set");
  const Json so = s.value("startOptions", Json());
  if (so.is_object())
    io_.out << fmt::format("  {:<16}{}\n", "proxies",
                           so.value("disableProxies", false) ? "disabled" : "enabled");
  if (s.value("restartRecommended", false))
    io_.out << "  a restart is recommended to apply changes\n";
  // Both errors are optional and printed just when they are strings. Turning one side into
  // std::string makes the comparison one of text, not of pointers.
  for (const char* key : {"monitorError", "startError"})
    if (s.contains(key) && s[key].is_string())
      io_.out << fmt::format("  {:<16}{}\n",
                             key == std::string("monitorError") ? "monitor error" : "start error",
                             s[key].get<std::string>());
  const Json progress = s.value("startProgress", Json());
  if (progress.is_object())
    io_.out << fmt::format("  {:<16}{} {}\n", "starting", text(progress, "step"),
                           text(progress, "subject"));
  io_.out << "Pods:\n";
  const Json pods = s.value("pods", Json::array());
  if (pods.empty()) io_.out << "  none\n";
  for (const auto& p : pods) {
    // A pod without a status string is shown as "Starting...", so a pod with no reported status is
    // not printed with a blank.
    const std::string st = text(p, "status");
    io_.out << fmt::format("  {} {}: {}\n", text(p, "name"), text(p, "version"),
                           st.empty() ? "Starting..." : st);
    for (const auto& line : p.value("extendedStatus", Json::array()))
      if (line.is_string()) io_.out << "    " << line.get<std::string>() << "\n";
  }
  io_.out << "Ports:\n";
  const Json ports = s.value("ports", Json::array());
  if (ports.empty()) io_.out << "  none\n";
  for (const auto& p : ports) {
    // The type of the default decides what value converts to, so the explicit 64-bit zero keeps
    // the number from being read as a plain int. A finished line looks like "8080/tcp: open
    // (name)", with the error after the status if there is one.
    std::string line = fmt::format("{}/{}: {}", p.value("port", std::int64_t{0}),
                                   text(p, "protocol"), text(p, "status"));
    if (p.contains("error") && p["error"].is_string()) line += ": " + p["error"].get<std::string>();
    io_.out << "  " << line << " (" << text(p, "workload") << ")\n";
  }
  io_.out << "Registry caches:\n";
  const Json caches = s.value("registryCaches", Json::array());
  if (caches.empty()) io_.out << "  none\n";
  for (const auto& c : caches)
    io_.out << fmt::format("  {} disk usage: {}\n", text(c, "name"),
                           FormatSize(c.value("size", std::uint64_t{0})));
  // Parts of the state that could not be read, keyed by what they are. The object needs a name of
  // its own, because items() refers to it for the whole loop and must not be given a temporary.
  const Json errors = s.value("errors", Json::object());
  for (const auto& [what, message] : errors.items())
    io_.out << fmt::format("  could not read {}: {}\n", what,
                           message.is_string() ? message.get<std::string>() : message.dump());
  return kOk;
}

int Ctl::runState(const std::string& op) {
  // Success means the desired state was stored. The command does not wait for the node to reach
  // it; status shows desired and actual state side by side.
  auto r = call(op, Json::object(), o_.actionDeadline);
  if (auto* code = std::get_if<int>(&r)) return *code;
  const Json& res = std::get<Json>(r);
  if (json_) {
    printJson(res);
    return kOk;
  }
  io_.out << "Desired state " << res.value("desiredState", "") << " stored; the node follows it.\n";
  return kOk;
}

int Ctl::setApiKey() {
  std::optional<std::string> key;
  // readSecret gives nothing when there is no terminal, and the key is then the first line of the
  // input stream, as in a pipe. An empty line typed at the prompt is a value, so it does not cause
  // a second read.
  if (io_.readSecret) key = io_.readSecret("Enter API key: ");
  if (!key) {
    std::string line;
    std::getline(io_.in, line);
    key = line;
  }
  // Trimming removes a carriage return or blanks picked up while pasting or piping; a key made of
  // blanks alone is refused before the node is asked.
  const std::string trimmed(core::TrimSpace(*key));
  if (trimmed.empty()) return fail("no API key given on standard input");
  // The key travels inside a JSON request line. Allowing it half of kMaxRequestLine leaves the
  // rest for the operation around it and for characters that grow when escaped.
  if (trimmed.size() > kMaxRequestLine / 2) return fail("the API key is too long");
  auto r = call("set-api-key", Json{{"apiKey", trimmed}}, o_.actionDeadline);
  if (auto* code = std::get_if<int>(&r)) return *code;
  if (json_) {
    printJson(std::get<Json>(r));
  } else {
    io_.out << "API key set.\n";
  }
  return kOk;
}

int Ctl::rename(const std::string& name) {
  // Trimming serves just this test; the name is sent as typed. The message below prefers the name
  // in the answer and falls back to the typed one.
  if (core::TrimSpace(name).empty()) throw Usage{"the new name is empty"};
  auto r = call("rename", Json{{"name", name}}, o_.actionDeadline);
  if (auto* code = std::get_if<int>(&r)) return *code;
  if (json_) {
    printJson(std::get<Json>(r));
  } else {
    io_.out << "Node renamed to \"" << std::get<Json>(r).value("name", name) << "\".\n";
  }
  return kOk;
}

int Ctl::workloads(const std::vector<std::string>& args) {
  if (args.empty()) throw Usage{"workloads needs a subcommand: list, enable, disable or options"};
  const std::string sub = args[0];
  if (sub == "list") {
    if (args.size() != 1) throw Usage{"workloads list takes no arguments"};
    auto r = call("workloads.list", Json::object(), o_.actionDeadline);
    if (auto* code = std::get_if<int>(&r)) return *code;
    const Json& list = std::get<Json>(r);
    if (json_) {
      printJson(list);
      return kOk;
    }
    io_.out << fmt::format("{:<24} {:<8} {:<12} {:<12} {}\n", "NAME", "ENABLED", "CHANNEL",
                           "VERSION", "CHANNELS");
    for (const auto& w : list) {
      // Puts "-" in the column for a null or missing field, so the row keeps a visible entry
      // there.
      auto textOr = [&](const char* key) {
        return w.contains(key) && w[key].is_string() ? w[key].get<std::string>() : "-";
      };
      std::vector<std::string> channels;
      for (const auto& c : w.value("channels", Json::array()))
        if (c.is_string()) channels.push_back(c.get<std::string>());
      io_.out << fmt::format("{:<24} {:<8} {:<12} {:<12} {}\n", textOr("name"),
                             w.value("enabled", false) ? "yes" : "no", textOr("channel"),
                             textOr("version"), fmt::join(channels, ","));
    }
    return kOk;
  }
  if (sub == "enable") {
    std::string name, channel;
    // The first word that does not begin with "-" is the name; a second such word or an unknown
    // flag is wrong usage. If --channel is given twice, the last one counts.
    for (std::size_t i = 1; i < args.size(); ++i) {
      if (args[i] == "--channel") {
        if (i + 1 >= args.size()) throw Usage{"--channel needs a value"};
        channel = args[++i];
      } else if (args[i].rfind("--channel=", 0) == 0) {
        // Skips the 10 characters of "--channel=", so "--channel=beta" gives "beta". An empty
        // value leaves channel empty, the same as not giving the flag.
        channel = args[i].substr(10);
      } else if (name.empty() && args[i].rfind("-", 0) != 0) {
        name = args[i];
      } else {
        throw Usage{fmt::format("unexpected argument \"{}\"", args[i])};
      }
    }
    if (name.empty()) throw Usage{"workloads enable NAME [--channel C]"};
    Json a = {{"name", name}};
    // The field is left out when no channel was named, so the choice is the node's; the channel
    // printed below comes from its answer.
    if (!channel.empty()) a["channel"] = channel;
    auto r = call("workloads.enable", a, o_.actionDeadline);
    if (auto* code = std::get_if<int>(&r)) return *code;
    const Json& res = std::get<Json>(r);
    if (json_) {
      printJson(res);
    } else if (res.value("changed", false)) {
      io_.out << "Workload " << name << " enabled on channel " << res.value("channel", "") << ".\n";
    } else {
      io_.out << "Workload " << name << " is already enabled on channel "
              << res.value("channel", "") << ".\n";
    }
    return kOk;
  }
  if (sub == "disable") {
    if (args.size() != 2) throw Usage{"workloads disable NAME"};
    auto r = call("workloads.disable", Json{{"name", args[1]}}, o_.actionDeadline);
    if (auto* code = std::get_if<int>(&r)) return *code;
    const Json& res = std::get<Json>(r);
    if (json_) {
      printJson(res);
    } else {
      io_.out << "Workload " << args[1]
              << (res.value("changed", false) ? " disabled.\n" : " was not enabled.\n");
    }
    return kOk;
  }
  if (sub == "options") {
    if (args.size() < 2) throw Usage{"workloads options NAME [KEY=VALUE...]"};
    Json set = Json::object();
    for (std::size_t i = 2; i < args.size(); ++i) {
      // Splits at the first "=", so "A=b=c" sets A to "b=c". A leading "=" is refused because the
      // key would be empty.
      const auto eq = args[i].find('=');
      if (eq == std::string::npos || eq == 0)
        throw Usage{fmt::format("\"{}\" is not KEY=VALUE (KEY= clears a value)", args[i])};
      const std::string key = args[i].substr(0, eq);
      const std::string value = args[i].substr(eq + 1);
      // JSON null stands for clearing the option, which keeps "KEY=" distinct from a key that was
      // not mentioned. When a key is repeated, the last value wins.
      set[key] = value.empty() ? Json() : Json(value);
    }
    Json a = {{"name", args[1]}};
    // Without assignments the "set" field is omitted and the request just reads the options. Both
    // uses get the same kind of answer, so the printing below serves both.
    if (!set.empty()) a["set"] = set;
    auto r = call("workloads.options", a, o_.actionDeadline);
    if (auto* code = std::get_if<int>(&r)) return *code;
    const Json& res = std::get<Json>(r);
    if (json_) {
      printJson(res);
      return kOk;
    }
    io_.out << res.value("name", "") << " (channel " << res.value("channel", "") << ")\n";
    const Json options = res.value("options", Json::array());
    if (options.empty()) io_.out << "  no options\n";
    for (const auto& o : options) {
      // The answer is put back into a WorkloadOption so that OptionLineTitle can word the line.
      // Title, value and default are filled just when present, leaving the other members at their
      // initial values.
      WorkloadOption w;
      w.Name = o.value("name", "");
      if (o.contains("title") && o["title"].is_string()) w.Title = o["title"].get<std::string>();
      if (o.contains("value") && o["value"].is_string()) w.Value = o["value"].get<std::string>();
      if (o.contains("default") && !o["default"].is_null()) w.Default = o["default"];
      std::string line = fmt::format("  {:<20} {}", w.Name, OptionLineTitle(w));
      std::vector<std::string> choices;
      for (const auto& c : o.value("choices", Json::array()))
        if (c.is_string()) choices.push_back(c.get<std::string>());
      if (!choices.empty()) line += fmt::format("  [{}]", fmt::join(choices, "|"));
      io_.out << line << "\n";
    }
    return kOk;
  }
  throw Usage{fmt::format("unknown workloads subcommand \"{}\"", sub)};
}

int Ctl::proxies(const std::vector<std::string>& args) {
  if (args.size() != 1) throw Usage{"proxies list | proxies purge"};
  if (args[0] == "list") {
    auto r = call("proxies.list", Json::object(), o_.statusDeadline);
    if (auto* code = std::get_if<int>(&r)) return *code;
    const Json& res = std::get<Json>(r);
    if (json_) {
      printJson(res);
      return kOk;
    }
    // Three outcomes are kept apart: true, false, and "unknown" for a missing or null field, so a
    // setting that could not be read is not shown as disabled.
    const Json enabled = res.value("enabled", Json());
    io_.out << "Registry proxies: "
            << (enabled.is_boolean() ? (enabled.get<bool>() ? "enabled" : "disabled") : "unknown")
            << "\n";
    for (const auto& c : res.value("caches", Json::array()))
      io_.out << fmt::format("  {} disk usage: {}  {}\n", c.value("name", ""),
                             FormatSize(c.value("size", std::uint64_t{0})), c.value("path", ""));
    return kOk;
  }
  if (args[0] == "purge") {
    auto r = call("proxies.purge", Json::object(), o_.actionDeadline);
    if (auto* code = std::get_if<int>(&r)) return *code;
    if (json_) {
      printJson(std::get<Json>(r));
    } else {
      io_.out << "Registry proxy storage purged.\n";
    }
    return kOk;
  }
  throw Usage{fmt::format("unknown proxies subcommand \"{}\"", args[0])};
}

// The last `lines` lines of the file (only its last 16 MiB are looked at).
std::string tail(std::ifstream& in, std::size_t lines) {
  // Needed because the count below is compared after being raised and could never equal zero; the
  // whole text would be returned instead.
  if (lines == 0) return {};
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  // Bounds the memory used for a large log. If the window holds fewer line breaks than asked for,
  // the text starts at the window's edge, which may be in the middle of a line.
  const std::streamoff window = std::min<std::streamoff>(size, 16 << 20);
  in.seekg(size - window);
  std::string text(static_cast<std::size_t>(window), '\0');
  in.read(text.data(), window);
  // The file can shrink between measuring and reading, so the text is cut to what was really read.
  text.resize(static_cast<std::size_t>(in.gcount()));
  // Walk back over `lines` line breaks; a break that ends the text does not start a line.
  std::size_t pos = text.size();
  if (pos > 0 && text[pos - 1] == '\n') --pos;
  std::size_t start = 0;
  // For "a\nb\nc\n" and 2 lines, pos starts at 5, on the final break. The breaks at 3 and 1 are
  // counted, start becomes 2 and "b\nc\n" is returned. If the breaks run out first, start stays 0
  // and the whole text is returned. The test pos > 0 keeps pos - 1 from wrapping around.
  for (std::size_t count = 0; pos > 0;) {
    const std::size_t nl = text.rfind('\n', pos - 1);
    if (nl == std::string::npos) break;
    if (++count == lines) {
      start = nl + 1;
      break;
    }
    pos = nl;
  }
  return text.substr(start);
}

int Ctl::logs(const std::vector<std::string>& args) {
  bool follow = false;
  std::size_t lines = 100;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "-f" || args[i] == "--follow") {
      follow = true;
    } else if (args[i] == "-n" || args[i] == "--lines") {
      if (i + 1 >= args.size()) throw Usage{"-n needs a number of lines"};
      const std::string& v = args[++i];
      // The digit test rejects signs and trailing letters that stoul would accept, and nine digits
      // at most keep the number within its range, so the conversion cannot throw.
      if (v.empty() || !std::all_of(v.begin(), v.end(), ::isdigit) || v.size() > 9)
        throw Usage{fmt::format("\"{}\" is not a number of lines", v)};
      lines = std::stoul(v);
    } else {
      throw Usage{fmt::format("unexpected argument \"{}\" (logs [-f] [-n LINES])", args[i])};
    }
  }
  // The running node names its log; without one, the log of this user's last run.
  std::string path;
  // Asking the node is an attempt and not a requirement: a failed connection, exchange or
  // operation leaves path empty and leads to the default below.
  if (auto client = Client::Dial(path_)) {
    if (auto answer = (*client)->Call("logs", Json::object(), o_.statusDeadline)) {
      if (auto r = ResultOf(*answer); r && r->contains("path") && (*r)["path"].is_string())
        path = (*r)["path"].get<std::string>();
    }
  }
  if (path.empty()) {
    auto p = config::MakeLogFilePath({"service.log"});
    if (!p) return fail(p.error().message());
    path = *p;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(fmt::format("cannot read the log {}", path));
  io_.out << tail(in, lines);
  io_.out.flush();
  if (!follow) return kOk;
  // A short read in tail leaves the stream in a failed state, in which seekg does nothing, so the
  // flags are cleared first.
  in.clear();
  in.seekg(0, std::ios::end);
  std::streamoff offset = in.tellg();
  struct stat first {};
  ::stat(path.c_str(), &first);
  // The inode tells a replaced file from one that merely grew, as the path stays the same through
  // a rotation.
  ino_t inode = first.st_ino;
  // The file is polled, one look per followInterval. With stopFollowing unset, the loop has no end
  // of its own and runs until the process is stopped.
  while (!(o_.stopFollowing && o_.stopFollowing())) {
    std::this_thread::sleep_for(o_.followInterval);
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) continue;  // between a rotation's rename and the new file
    // A new inode means another file now has this name; a size below the offset, say 120 after 500
    // bytes were read, means the same file was cut. Reading on from the old offset would miss the
    // new content.
    if (st.st_ino != inode || st.st_size < offset) {
      // Rotated or truncated: the new file from its start.
      in = std::ifstream(path, std::ios::binary);
      inode = st.st_ino;
      offset = 0;
    }
    if (st.st_size <= offset) continue;
    // An earlier read may have hit the end of the file and set the failure flags, which would
    // block the seek.
    in.clear();
    in.seekg(offset);
    std::string chunk(static_cast<std::size_t>(st.st_size - offset), '\0');
    in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    chunk.resize(static_cast<std::size_t>(in.gcount()));
    // Advances by the bytes really read and not by the size from stat, so anything a short read
    // left behind is picked up in the next round.
    offset += static_cast<std::streamoff>(chunk.size());
    io_.out << chunk;
    io_.out.flush();
  }
  return kOk;
}

int Ctl::updateCheck() {
  Updater::Options uo = o_.updater;
  // The order matters: binUrl falls back to apiUrl, which must have its own default by then.
  if (uo.apiUrl.empty()) uo.apiUrl = DefaultUpdatesUrl();
  if (uo.binUrl.empty()) uo.binUrl = uo.apiUrl;
  const std::string current = uo.currentVersion;
  if (uo.env == platform::EnvironmentType::Unknown) {
    // Development builds have no releases to compare with.
    if (json_) {
      // The fields match those of a real check, with "checked" false and "latest" null, so a
      // reader can tell "not looked" from "nothing newer".
      printJson(Json{{"current", current},
                     {"latest", nullptr},
                     {"updateAvailable", false},
                     {"checked", false}});
    } else {
      io_.out << "This build (" << current << ") does not look for releases.\n";
    }
    return kOk;
  }
  Updater updater(uo);
  // The context bounds the request to checkTimeout, so a server that does not answer ends in an
  // error instead of a hang.
  auto r = updater.CheckRelease(
      core::Context::WithTimeout(core::Context::Background(), uo.checkTimeout));
  if (!r) return fail(fmt::format("cannot check for a release: {}", r.error().message()));
  const auto& [newer, latest] = *r;
  if (json_) {
    printJson(Json{{"current", current},
                   {"latest", latest.empty() ? Json() : Json(latest)},
                   {"updateAvailable", newer},
                   {"checked", true}});
    return kOk;
  }
  if (newer) {
    io_.out << "Vexa Node " << latest << " is available (this is " << current << ").\n";
  } else {
    io_.out << "Vexa Node " << current << " is up to date.\n";
  }
  return kOk;
}

std::vector<Check> Ctl::checks(bool& running) {
  running = false;
  if (auto client = Client::Dial(path_)) {
    // Set as soon as the socket accepts, before the answer is known. When the exchange then fails,
    // the checks run here although running is true, so the flag says that a node is there, not who
    // ran the checks.
    running = true;
    // The checks run within their own bound; the exchange gets some room beyond it.
    const auto deadline = o_.checks.bound + std::chrono::seconds(5);
    if (auto answer = (*client)->Call("doctor", Json::object(), deadline)) {
      if (auto r = ResultOf(*answer); r && r->contains("checks"))
        return ChecksFromJson((*r)["checks"]);
    }
    // An older node without this operation, or one that did not answer: look from here.
  }
  return RunChecks(o_.checks);
}

int Ctl::doctor() {
  bool running = false;
  const auto found = checks(running);
  // Just failing checks decide "ok" and the exit status; a run with warnings alone still exits
  // with 0.
  const bool failing = AnyFailing(found);
  if (json_) {
    printJson(Json{{"running", running}, {"ok", !failing}, {"checks", ChecksJson(found)}});
  } else {
    io_.out << ChecksText(found);
    std::size_t warnings = 0, failures = 0;
    for (const auto& c : found) {
      if (c.verdict == Verdict::Warning) ++warnings;
      if (c.verdict == Verdict::Failing) ++failures;
    }
    io_.out << fmt::format("\n{} checks: {} failing, {} {}{}.\n", found.size(), failures, warnings,
                           warnings == 1 ? "warning" : "warnings",
                           running ? "" : " (no node runs; checked from here)");
  }
  return failing ? kFailed : kOk;
}

int Ctl::diagnose(const std::vector<std::string>& args) {
  // Works on a copy of the options, in which the steps below fill in what is still empty; values
  // already set are kept, except that --output replaces the file name.
  DiagnoseSettings ds = o_.diagnose;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--output" || args[i] == "-o") {
      if (i + 1 >= args.size()) throw Usage{"--output needs a file name"};
      ds.output = args[++i];
    } else if (args[i].rfind("--output=", 0) == 0) {
      ds.output = args[i].substr(9);
    } else {
      throw Usage{fmt::format("unexpected argument \"{}\" (diagnose [--output FILE])", args[i])};
    }
  }
  if (ds.output.empty()) ds.output = DefaultDiagnosticsName(std::chrono::system_clock::now());
  // Without a configuration path the command stops, whereas a missing log path further down is
  // tolerated and the bundle is written without one.
  if (ds.configFile.empty()) {
    auto p = config::ConfigFilePath();
    if (!p) return fail(p.error().message());
    ds.configFile = *p;
  }
  if (ds.logFile.empty()) {
    if (auto client = Client::Dial(path_)) {
      if (auto answer = (*client)->Call("logs", Json::object(), o_.statusDeadline)) {
        if (auto r = ResultOf(*answer); r && r->contains("path") && (*r)["path"].is_string())
          ds.logFile = (*r)["path"].get<std::string>();
      }
    }
  }
  if (ds.logFile.empty()) {
    auto p = config::MakeLogFilePath({"service.log"});
    if (p) ds.logFile = *p;
  }
  // Taken from the check settings so that the bundle and checks run from here look at the same
  // engine and cluster.
  if (ds.engineSocket.empty()) ds.engineSocket = o_.checks.engineSocket;
  if (ds.kubeconfigPath.empty()) ds.kubeconfigPath = o_.checks.kubeconfigPath;
  bool running = false;
  // The checks must finish before WriteDiagnostics, which takes their results from ds. Failing
  // checks do not change the exit status here, since a bundle is wanted most when something is
  // wrong.
  ds.checks = checks(running);
  if (auto err = WriteDiagnostics(ds)) return fail(err.message());
  if (json_) {
    printJson(Json{{"path", ds.output}});
  } else {
    io_.out << "Diagnostics written to " << ds.output
            << ".\nSecrets (API key, passwords, tokens) are replaced by <redacted>; attach the "
               "file to your support request.\n";
  }
  return kOk;
}

// Reads a line from the terminal with echo off; nothing without a terminal.
std::optional<std::string> readSecretFromTerminal(const std::string& prompt) {
  // Returning nothing tells setApiKey to read the key from its input stream, which lets a script
  // pipe it in.
  if (!::isatty(STDIN_FILENO)) return std::nullopt;
  // The prompt goes to the error stream so that it does not mix with a result on standard output,
  // such as the line from --json.
  std::cerr << prompt << std::flush;
  termios old{};
  const bool haveTerm = ::tcgetattr(STDIN_FILENO, &old) == 0;
  if (haveTerm) {
    // Just the echo flag is cleared on a copy, so line editing still works, and old stays intact
    // for the restore. TCSAFLUSH also drops input typed before the change.
    termios quiet = old;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
  }
  std::string line;
  std::getline(std::cin, line);
  // Must follow the read however it ended, or the user's shell would be left without echo. It is
  // skipped when the settings could not be read, as old then holds nothing to restore.
  if (haveTerm) ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &old);
  // The user's Enter was not echoed, so the line break is written here.
  std::cerr << "\n";
  return line;
}

}  // namespace

std::string CtlUsage(const std::string& program) {
  // This is a fmt format string in which {0} is the program name; a literal brace added to the
  // text has to be doubled.
  return fmt::format(
      "usage: {0} ctl COMMAND [--json]\n"
      "\n"
      "Controls the Vexa Node that runs for this user (tray or --headless).\n"
      "\n"
      "commands:\n"
      "  status                          state, service connection, pods, ports, caches\n"
      "  run | stop | restart | remove   store the node's run state; the node follows it\n"
      "  set-api-key                     read the API key from standard input (no echo)\n"
      "  rename NAME                     give the node a display name\n"
      "  workloads list\n"
      "  workloads enable NAME [--channel C]\n"
      "  workloads disable NAME\n"
      "  workloads options NAME [KEY=VALUE...]   show or set options; KEY= clears one\n"
      "  proxies list | proxies purge    registry proxy caches\n"
      "  logs [-f] [-n LINES]            print (and follow) the service log\n"
      "  update check                    look for a newer release\n"
      "  doctor                          check what the node needs, with fixes; exit 1 when\n"
      "                                  a check fails (works without a running node)\n"
      "  diagnose [--output FILE]        write a .tar.gz for a support request (secrets\n"
      "                                  replaced)\n"
      "\n"
      "--json prints the result as one JSON line (see docs/ctl.md).\n"
      "Exit status: 0 success, 1 failure, 2 wrong usage.\n",
      program);
}

int RunCtl(const std::vector<std::string>& args, CtlIo io, CtlOptions options) {
  // The name is copied and the error stream bound before io and options are moved into Ctl,
  // because the handlers below still need both after the move.
  const std::string program = options.program;
  std::ostream& err = io.err;
  Ctl ctl(std::move(io), std::move(options));
  // The one place where Usage is caught. Json exceptions end here too, which is why the command
  // methods can read fields with value and get without guarding against each wrong type. Output
  // written before the exception stays written.
  try {
    return ctl.Run(args);
  } catch (const Usage& u) {
    err << program << " ctl: " << u.text << " (see \"" << program << " ctl --help\")\n";
    return kUsage;
  } catch (const nlohmann::json::exception&) {
    // An answer of another shape than this client reads (a node of another version).
    err << program << ": the node sent an answer this program does not understand\n";
    return kFailed;
  }
}

int CtlMain(const std::vector<std::string>& args) {
  // Binds the process's standard streams and the terminal reader; RunCtl itself takes its streams
  // from the caller, so it can run on others.
  CtlIo io{std::cin, std::cout, std::cerr, readSecretFromTerminal};
  return RunCtl(args, std::move(io));
}

}  // namespace control
