/*
 * Finds out whether the node can work on this computer and turns what it sees into a list of Check
 * values with a verdict, a finding and a fix. RunChecks starts one thread for each group of
 * checks, bounds each with its own deadline, and joins the results in table order. The groups hand
 * nothing to each other: one that depends on the engine, the server or the cluster probes it again
 * and warns "Not checked" where another group reports the cause. Some rules, such as
 * EngineAccessVerdict and ClockVerdict, work on plain facts passed in. The state shared between
 * calls is the tray report that ReportTrayHost leaves for CheckDesktop.
 */
#include "control/checks.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <locale>
#include <sstream>
#include <thread>
#include <variant>

#include "backend/client.hpp"
#include "backend/errors.hpp"
#include "config/node_config.hpp"
#include "control/size_format.hpp"
#include "core/process.hpp"
#include "core/semver.hpp"
#include "core/strings.hpp"
#include "docker/client.hpp"
#include "http/http.hpp"
#include "kube/client.hpp"
#include "kube/kubeconfig.hpp"
#include "kube/operator_resources.hpp"
#include "platform/build_values.hpp"
#include "platform/host_probe.hpp"

namespace control {

namespace fs = std::filesystem;

namespace {

// The oldest engine API this program works with.
constexpr std::string_view kMinEngineApi = "1.40";
// CheckCluster looks the server container up by exactly this name, so it has to match the name the
// cluster is created with.
constexpr std::string_view kServerContainer = "k3d-vexa-node-server-0";
// CheckPorts filters the engine's containers by this label to tell the cluster's own published
// ports from those of other programs.
constexpr std::string_view kClusterLabel = "k3d.cluster=vexa-node";

// -1 means nobody has reported yet, 0 no tray host, 1 a tray host. Atomic because CheckDesktop
// reads it on a thread of RunChecks while ReportTrayHost may be writing it.
std::atomic<int> reportedTray{-1};

// An empty fix means there is nothing to do: ChecksText then prints no fix line and ChecksJson
// writes null.
Check make(std::string id, std::string title, Verdict v, std::string finding,
           std::string fix = {}) {
  return Check{std::move(id), std::move(title), v, std::move(finding), std::move(fix)};
}

bool darwin(const CheckSettings& s) { return s.host.os == platform::Os::Darwin; }

// The settings come first, then what the environment tells the Docker client, then the default
// socket. CheckEngine, CheckPorts and CheckCluster all ask here, so they judge the same engine.
std::string engineSocket(const CheckSettings& s) {
  if (!s.engineSocket.empty()) return s.engineSocket;
  if (auto o = docker::OptionsFromEnv()) return o->socketPath;
  return std::string(docker::kDefaultSocket);
}

std::string startEngineFix(const CheckSettings& s) {
  return darwin(s) ? "Start Docker Desktop and wait until it says it is running"
                   : "Start the container engine: sudo systemctl start docker";
}

// The first line of an error text, kept short enough for one line of a dialog.
std::string shortText(const std::string& text) {
  // Without a line break find gives npos, and substr then takes the whole text.
  std::string t = text.substr(0, text.find('\n'));
  // 157 characters and the three dots make 160, so a shortened text is exactly as long as the
  // longest one left whole.
  if (t.size() > 160) t = t.substr(0, 157) + "...";
  return t;
}

// The "g" format drops trailing zeros: 5000 ms gives "5 s" and 1500 ms gives "1.5 s".
std::string seconds(std::chrono::milliseconds d) {
  return fmt::format("{:g} s", static_cast<double>(d.count()) / 1000.0);
}

// What connecting to a Unix socket gives: 0 when something accepts, else errno.
int connectUnix(const std::string& path, const core::Context& ctx) {
  // Zeroed as a whole, so the path copied in below is followed by a zero byte without one being
  // written.
  sockaddr_un a{};
  // Refusing equality as well keeps one byte for the closing zero: with a sun_path of 108 bytes
  // the longest path accepted has 107.
  if (path.size() >= sizeof a.sun_path) return ENAMETOOLONG;
  a.sun_family = AF_UNIX;
  std::memcpy(a.sun_path, path.data(), path.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0) return errno;
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  int err = rc == 0 ? 0 : errno;
  if (err == EINPROGRESS || err == EAGAIN) {
    pollfd p{fd, POLLOUT, 0};
    // A context without a deadline still gets a limit of five seconds.
    const auto left = ctx.Remaining().value_or(std::chrono::seconds(5));
    const int ms =
        static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(left).count());
    // A negative timeout would make poll wait without end, so a deadline already passed is raised
    // to 0, which only looks once.
    if (::poll(&p, 1, std::max(ms, 0)) <= 0) {
      err = ETIMEDOUT;
    } else {
      // Being writable only says that the connection attempt has ended. SO_ERROR tells how, and
      // puts 0 into err when it succeeded.
      socklen_t len = sizeof err;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    }
  }
  ::close(fd);
  return err;
}

// What CheckEngine learns about the engine by probing it once; its later checks read this instead
// of connecting again. connectErr says something only when socketExists is true, and client is
// made only after a connection succeeded.
struct EngineState {
  std::string socket;
  bool socketExists = false;
  int connectErr = 0;
  std::unique_ptr<docker::Client> client;
  core::Error pingErr;
  // When this is true client is set, which CheckEngine relies on when it asks for the version and
  // the data folder. Without the socketExists test, the initial connectErr of 0 would pass for a
  // connection.
  bool answers() const { return socketExists && connectErr == 0 && !pingErr; }
};

// Shared by the checks that need an answering engine, so that they name the same socket in the
// same words.
std::string notReachedFinding(const EngineState& e) {
  return fmt::format("Not checked: the container engine does not answer at {}", e.socket);
}

std::string diskFinding(const std::string& what, const std::string& path,
                        const platform::DiskSpace& d) {
  // Everything that is not available counts as used: 25 free of 100 gives 0.75, shown as "75%
  // used". A total of 0 gives 0 instead of a division by zero.
  const double used =
      d.total ? 1.0 - static_cast<double>(d.available) / static_cast<double>(d.total) : 0.0;
  return fmt::format("{} free of {} ({:.0f}% used) where {} ({})", FormatSize(d.available),
                     FormatSize(d.total), used * 100.0, what, path);
}

// Failing is tested first, as a disk below failBytes would usually meet the warning limits too.
// The share matters beside the amount: with a warnUsed of 0.9, a disk with 8 parts free of 100 is
// at 0.92 and warns even if those 8 exceed warnBytes. Callers pass mayFail as false where a full
// disk should be no more than a warning.
Verdict diskVerdict(const CheckSettings& s, const platform::DiskSpace& d, bool mayFail) {
  const double used =
      d.total ? 1.0 - static_cast<double>(d.available) / static_cast<double>(d.total) : 0.0;
  if (mayFail && d.available < s.failBytes) return Verdict::Failing;
  if (d.available < s.warnBytes || used >= s.warnUsed) return Verdict::Warning;
  return Verdict::Ok;
}

// An http(s) URL's parts.
struct UrlParts {
  // The host is stored without the brackets of an IPv6 address. While splitUrl works, port 0 means
  // that none was given.
  std::string scheme, host;
  int port = 0;
};
std::optional<UrlParts> splitUrl(const std::string& url) {
  const auto sep = url.find("://");
  if (sep == std::string::npos) return std::nullopt;
  UrlParts u;
  // Lower-cased because the callers compare the scheme with plain "https", "http" and "tls".
  u.scheme = core::ToLower(url.substr(0, sep));
  std::string rest = url.substr(sep + 3);
  // The path goes before the search for "@", as an "@" inside the path would otherwise be taken
  // for the end of the user part.
  rest = rest.substr(0, rest.find_first_of("/?#"));
  // The last "@" counts, so a password that contains one does not end up in the host.
  if (auto at = rest.rfind('@'); at != std::string::npos) rest = rest.substr(at + 1);
  // An IPv6 address has colons of its own; only the closing bracket shows where it ends and the
  // port begins.
  if (!rest.empty() && rest.front() == '[') {
    const auto close = rest.find(']');
    if (close == std::string::npos) return std::nullopt;
    u.host = rest.substr(1, close - 1);
    rest = rest.substr(close + 1);
  } else {
    const auto colon = rest.rfind(':');
    u.host = rest.substr(0, colon);
    // The colon is kept at the front of rest, so that both branches meet in the same test for a
    // port below.
    rest = colon == std::string::npos ? std::string() : rest.substr(colon);
  }
  if (!rest.empty() && rest.front() == ':') {
    // stoi throws on an empty text, on one that does not start with a number, and on a number too
    // large for int. "host:" is therefore refused rather than given the default port.
    try {
      u.port = std::stoi(rest.substr(1));
    } catch (...) {
      return std::nullopt;
    }
  }
  if (u.port == 0) {
    if (u.scheme == "https" || u.scheme == "tls")
      u.port = u.scheme == "https" ? 443 : 4222;
    else if (u.scheme == "http")
      u.port = 80;
    else
      u.port = 4222;
  }
  if (u.host.empty()) return std::nullopt;
  return u;
}

bool loopbackHost(const std::string& host) {
  if (host == "localhost" || host == "::1") return true;
  in_addr a{};
  return ::inet_pton(AF_INET, host.c_str(), &a) == 1 && (ntohl(a.s_addr) >> 24) == 127;
}

// The fallback looks at the running process and not at s.host, so a caller that checks another
// host view has to fill in s.backendUrl.
std::string backendUrl(const CheckSettings& s) {
  if (!s.backendUrl.empty()) return s.backendUrl;
  return config::getEnvValueOrDefault("VEXA_NODE_BACKEND_URL", platform::DefaultBackendUrl());
}

std::string natsUrl(const CheckSettings& s) {
  if (!s.natsUrl.empty()) return s.natsUrl;
  return config::getEnvValueOrDefault("VEXA_NODE_NATS_URL", platform::DefaultNatsUrl());
}

// An empty result means that the path could not be worked out. CheckConfig reports that itself;
// CheckPorts and CheckApiKey then fail to open the file and treat it as missing.
std::string configFile(const CheckSettings& s) {
  if (!s.configFile.empty()) return s.configFile;
  auto p = config::ConfigFilePath(s.host);
  return p ? *p : std::string();
}

// Why a transport failure happened, in the user's words, and what to do about it.
std::pair<std::string, std::string> transportFailure(const std::string& host,
                                                     const core::Error& err,
                                                     std::chrono::milliseconds bound) {
  // The cause is picked by looking for words in the lower-cased error text, and only then by the
  // kind of error. The first text returned is the finding and the second the fix. A change to the
  // wording of the HTTP client's errors can move a failure into the general answer at the end.
  const std::string text = err.message();
  const std::string lower = core::ToLower(text);
  const std::string net = "Check the internet connection, and any proxy or firewall in the way";
  if (lower.find("resolve host") != std::string::npos ||
      lower.find("could not resolve") != std::string::npos)
    return {fmt::format("The name {} does not resolve", host),
            "Check the internet connection and the computer's DNS settings"};
  if (lower.find("ssl") != std::string::npos || lower.find("certificate") != std::string::npos ||
      lower.find("tls") != std::string::npos)
    return {fmt::format("{} answers, but the TLS handshake fails: {}", host, shortText(text)),
            "Check the computer's clock and any proxy or security program that intercepts "
            "HTTPS"};
  // Either limit may strike first: the HTTP client's own timeout or the deadline of the context
  // that RunChecks made.
  if (core::is(err, http::ErrTimeout) || core::is(err, core::ErrDeadlineExceeded))
    return {fmt::format("{} did not answer within {}", host, seconds(bound)), net};
  return {fmt::format("{} cannot be reached: {}", host, shortText(text)), net};
}

}  // namespace

std::string_view ToString(Verdict v) {
  switch (v) {
    case Verdict::Ok:
      return "ok";
    case Verdict::Warning:
      return "warning";
    case Verdict::Failing:
      return "failing";
  }
  // Reached only by a number outside the enumeration, which is shown as failing so that it cannot
  // pass for good news.
  return "failing";
}

// The inverse of ToString for its three words, compared exactly. ChecksFromJson drops an entry for
// which this gives nothing.
std::optional<Verdict> VerdictFromString(std::string_view text) {
  if (text == "ok") return Verdict::Ok;
  if (text == "warning") return Verdict::Warning;
  if (text == "failing") return Verdict::Failing;
  return std::nullopt;
}

// The report holds for the whole process until the next call. CheckDesktop uses it when the
// settings bring no trayHost function of their own.
void ReportTrayHost(bool present) { reportedTray.store(present ? 1 : 0); }

// ---- container engine ----------------------------------------------------------------------

Check EngineAccessVerdict(const SocketFacts& socket, const UserFacts& user,
                          const std::function<std::string(unsigned)>& groupName) {
  // Decides from facts alone, without touching the system, by owner, group and everyone in turn.
  // Each step asks for both the read and the write bit. For a socket with mode 0660, owner 0 and
  // group 999, user 1000 passes when the process holds group 999, is told to log in again when
  // only the account has it, and is told to join the group otherwise.
  const std::string id = "engine-access", title = "Container engine access";
  auto has = [](const std::vector<unsigned>& list, unsigned g) {
    return std::find(list.begin(), list.end(), g) != list.end();
  };
  // The administrator is not held back by mode bits, so nothing else needs a look.
  if (user.uid == 0)
    return make(id, title, Verdict::Ok, fmt::format("{} may be used (administrator)", socket.path));
  if (socket.uid == user.uid && (socket.mode & 0600) == 0600)
    return make(id, title, Verdict::Ok, fmt::format("{} belongs to {}", socket.path, user.user));
  const std::string group = groupName(socket.gid);
  // The groups of the running process decide about access; those of the account only take effect
  // with a new login.
  if (has(user.processGroups, socket.gid) && (socket.mode & 0060) == 0060)
    return make(id, title, Verdict::Ok,
                fmt::format("{} may be used through group {}", socket.path, group));
  if ((socket.mode & 0006) == 0006)
    return make(id, title, Verdict::Ok, fmt::format("{} may be used by everyone", socket.path));
  // Reached when no rule lets this process in. Open group bits mean that membership is all that is
  // missing.
  if ((socket.mode & 0060) == 0060) {
    // The account is already in the group, so advice to add the user again would not help; the
    // session has to be renewed.
    if (has(user.accountGroups, socket.gid))
      return make(id, title, Verdict::Failing,
                  fmt::format("{} is in group {}, but this login session began before that",
                              user.user, group),
                  fmt::format("Log out and log in again (or restart the computer) so that group "
                              "{} applies",
                              group));
    return make(
        id, title, Verdict::Failing,
        fmt::format("{} belongs to group {}, and {} is not in it", socket.path, group, user.user),
        fmt::format("Add yourself to group {}: sudo usermod -aG {} {}; then log out and "
                    "log in again",
                    group, group, user.user));
  }
  // The group bits are closed as well, so joining the group would change nothing until the
  // socket's mode does. "{:04o}" prints a mode of 0600 with its leading zero.
  return make(id, title, Verdict::Failing,
              fmt::format("{} may be used only by its owner (uid {}, mode {:04o})", socket.path,
                          socket.uid, socket.mode & 07777),
              fmt::format("Give the engine's socket to group docker with mode 0660 (as its owner: "
                          "chgrp docker {0}; chmod 660 {0}) and join that group, then log in again",
                          socket.path));
}

Check EngineVersionVerdict(const std::string& version, const std::string& apiVersion,
                           const std::string& platform) {
  const std::string id = "engine-version", title = "Container engine version";
  const std::string text = fmt::format("Docker {}, API {} ({})", version, apiVersion, platform);
  // API versions have two parts, so "v" and ".0" are put around both to make full version texts:
  // "1.40" becomes "v1.40.0". Comparing the plain texts would place "1.5" after "1.40". An engine
  // at exactly the minimum passes.
  if (core::CompareVersionTexts("v" + apiVersion + ".0", "v" + std::string(kMinEngineApi) + ".0") <
      0)
    return make(id, title, Verdict::Failing,
                fmt::format("{}: older than API {}, which this program needs", text, kMinEngineApi),
                "Update the container engine (Docker 19.03 or later)");
  return make(id, title, Verdict::Ok, text);
}

std::vector<Check> CheckEngine(const CheckSettings& s, const core::Context& ctx) {
  // The result has five checks in a fixed order: installed, running, access, version and disk,
  // whatever was found. Where an earlier check already shows the cause, the later ones warn
  // instead of failing, so that FirstFailing leads the user to the thing to fix.
  EngineState e;
  e.socket = engineSocket(s);
  struct stat st {};
  // st keeps the socket's owner, group and mode for the access check further down, which reads it
  // only when socketExists is true.
  e.socketExists = ::stat(e.socket.c_str(), &st) == 0;
  std::vector<Check> out;

  // Installed: a command of the engine, or its socket.
  std::string command;
  // The first command found is enough. If there is none, an existing socket also proves an engine,
  // such as one installed without its command-line tool.
  for (const auto& c : s.engineCommands)
    if (auto p = core::LookPath(c, s.searchPath)) {
      command = *p;
      break;
    }
  if (!command.empty()) {
    out.push_back(make("engine-installed", "Container engine installed", Verdict::Ok,
                       fmt::format("{} is installed", command)));
  } else if (e.socketExists) {
    out.push_back(make("engine-installed", "Container engine installed", Verdict::Ok,
                       fmt::format("The engine's socket {} exists", e.socket)));
  } else {
    out.push_back(make(
        "engine-installed", "Container engine installed", Verdict::Failing,
        fmt::format("No container engine: no docker command and no socket at {}", e.socket),
        darwin(s) ? "Install Docker Desktop, then start it"
                  : "Install Docker (on Debian or Ubuntu: sudo apt install docker.io), then start "
                    "it"));
  }

  // Reachable: something accepts on the socket and answers the engine's ping.
  if (e.socketExists) e.connectErr = connectUnix(e.socket, ctx);
  // Connecting alone is not enough: a program may accept and then stay silent. ApiVersion makes it
  // answer a request.
  if (e.socketExists && e.connectErr == 0) {
    docker::ClientOptions o;
    o.socketPath = e.socket;
    e.client = std::make_unique<docker::Client>(o);
    auto v = e.client->ApiVersion(ctx);
    if (!v) e.pingErr = v.error();
  }
  const std::string running = "engine-running", runningTitle = "Container engine running";
  if (!e.socketExists) {
    out.push_back(
        make(running, runningTitle, Verdict::Failing,
             fmt::format("The container engine is not running: there is no socket at {}", e.socket),
             startEngineFix(s)));
  } else if (e.connectErr == EACCES || e.connectErr == EPERM) {
    // A refused connection says nothing about whether the engine runs. This is a warning because
    // the access check below reports the same refusal as the failure.
    out.push_back(make(running, runningTitle, Verdict::Warning,
                       fmt::format("Not known: this user may not open {}", e.socket),
                       "Fix the container engine access first"));
  } else if (e.connectErr == ECONNREFUSED || e.connectErr == ENOENT) {
    // ECONNREFUSED means that the socket file is there but nobody listens on it, as after an
    // engine that ended without removing it. ENOENT means that the file went away between stat and
    // connect.
    out.push_back(
        make(running, runningTitle, Verdict::Failing,
             fmt::format("The container engine is not running: nothing answers at {}", e.socket),
             startEngineFix(s)));
  } else if (e.connectErr != 0) {
    // Anything else, such as a timeout, is shown with the system's own text.
    out.push_back(make(running, runningTitle, Verdict::Failing,
                       fmt::format("The container engine cannot be reached at {}: {}", e.socket,
                                   std::strerror(e.connectErr)),
                       startEngineFix(s)));
  } else if (e.pingErr) {
    out.push_back(make(running, runningTitle, Verdict::Failing,
                       fmt::format("The container engine at {} does not answer: {}", e.socket,
                                   shortText(e.pingErr.message())),
                       darwin(s) ? "Restart Docker Desktop"
                                 : "Restart the container engine: sudo systemctl restart docker"));
  } else {
    out.push_back(make(running, runningTitle, Verdict::Ok,
                       fmt::format("The container engine answers at {}", e.socket)));
  }

  // Permitted.
  if (!e.socketExists) {
    out.push_back(make("engine-access", "Container engine access", Verdict::Warning,
                       fmt::format("Not checked: there is no socket at {}", e.socket),
                       startEngineFix(s)));
  } else {
    const auto groups = platform::CurrentUserGroups();
    // The mask removes the bits for the file type, which would otherwise show up in the printed
    // mode.
    SocketFacts sf{e.socket, static_cast<unsigned>(st.st_uid), static_cast<unsigned>(st.st_gid),
                   static_cast<unsigned>(st.st_mode & 07777)};
    // The effective user is the one the system checks when the socket is opened.
    UserFacts uf{groups.user, static_cast<unsigned>(::geteuid()), groups.process, groups.account};
    Check c = EngineAccessVerdict(sf, uf, platform::GroupName);
    // The mode can allow what the system still refuses (a security module, a socket folder).
    if (c.verdict == Verdict::Ok && (e.connectErr == EACCES || e.connectErr == EPERM))
      c = make("engine-access", "Container engine access", Verdict::Failing,
               fmt::format("Opening {} is refused: {}", e.socket, std::strerror(e.connectErr)),
               "Check the permissions of the socket and of its folder");
    out.push_back(std::move(c));
  }

  // Version.
  if (!e.answers()) {
    out.push_back(make("engine-version", "Container engine version", Verdict::Warning,
                       notReachedFinding(e), "Fix the container engine first"));
  } else if (auto v = e.client->ServerVersion(ctx); !v) {
    // The engine answered a moment ago, so a missing version proves nothing wrong with it; hence a
    // warning.
    out.push_back(
        make("engine-version", "Container engine version", Verdict::Warning,
             fmt::format("The engine did not tell its version: {}", shortText(v.error().message())),
             "Restart the container engine"));
  } else {
    out.push_back(EngineVersionVerdict(v->version, v->apiVersion, v->os + " " + v->arch));
  }

  // Free space where the engine keeps its images.
  const std::string diskId = "engine-disk", diskTitle = "Space for images";
  // A folder named in the settings wins and must exist for its space to be measured. Only a folder
  // that the engine itself named may be absent here, which is taken to mean that it lies inside a
  // virtual machine.
  std::string dataDir = s.engineDataDir;
  if (dataDir.empty() && e.answers()) {
    if (auto info = e.client->Call(ctx, "GET", "/info")) {
      // With false as the last argument a bad text gives a discarded value instead of an
      // exception. That is no object, so dataDir just stays empty.
      auto j = nlohmann::json::parse(info->body, nullptr, false);
      if (j.is_object() && j.contains("DockerRootDir") && j["DockerRootDir"].is_string())
        dataDir = j["DockerRootDir"].get<std::string>();
    }
  }
  if (dataDir.empty()) {
    // Two causes end here, an engine that answers without naming a folder and one that does not
    // answer; only the second has a fix to offer.
    out.push_back(
        make(diskId, diskTitle, Verdict::Warning,
             e.answers() ? "The engine did not tell where it keeps images" : notReachedFinding(e),
             e.answers() ? "" : "Fix the container engine first"));
  } else if (std::error_code ec; !fs::exists(dataDir, ec) && s.engineDataDir.empty()) {
    // Docker Desktop keeps its images inside its own virtual machine.
    out.push_back(
        make(diskId, diskTitle, Verdict::Ok,
             fmt::format("The engine keeps images in {} inside its own virtual machine", dataDir)));
  } else if (auto d = platform::DiskSpaceAt(dataDir); !d) {
    out.push_back(make(diskId, diskTitle, Verdict::Warning, shortText(d.error().message())));
  } else {
    // A full disk may fail here, unlike in CheckRegistryCaches, because without space the engine
    // cannot store the images the node needs.
    const Verdict v = diskVerdict(s, *d, true);
    out.push_back(make(diskId, diskTitle, v, diskFinding("the engine keeps images", dataDir, *d),
                       v == Verdict::Ok ? ""
                                        : fmt::format("Free at least {} on that disk (docker "
                                                      "image prune removes unused images)",
                                                      FormatSize(s.warnBytes))));
  }
  return out;
}

// ---- host ports ----------------------------------------------------------------------------

Check CheckPorts(const CheckSettings& s, const core::Context& ctx) {
  // Works in three steps: gather the ports the node wants, gather those its own cluster already
  // publishes, then test each wanted port and blame only holders that are not the cluster. All
  // conflicts end up in a single Check.
  const std::string id = "ports", title = "Host ports";
  struct Wanted {
    config::Port port;
    std::string workload;
  };
  std::vector<Wanted> wanted;
  // A list in the settings replaces the configuration's completely, even when it is empty. Its
  // ports carry no workload name, so their findings leave out "(for ...)".
  if (s.ports) {
    for (const auto& p : *s.ports) wanted.push_back({p, ""});
  } else {
    const std::string path = configFile(s);
    std::ifstream in(path, std::ios::binary);
    // A file that is missing or cannot be decoded adds no ports and no complaint, as CheckConfig
    // reports on the file.
    if (in) {
      std::ostringstream text;
      text << in.rdbuf();
      if (auto cfg = config::DecodeNodeConfig(text.str()))
        for (const auto& r : cfg->StartNetworkRequirements)
          for (const auto& p : r.Ports) wanted.push_back({p, r.WorkloadName});
    }
  }
  // Ports the node's own cluster publishes are held by the engine on its behalf; a cluster that
  // is stopped needs its API port free to start again.
  std::vector<std::pair<int, std::string>> ours;
  {
    docker::ClientOptions o;
    o.socketPath = engineSocket(s);
    struct stat st {};
    // If the engine cannot be asked, ours stays empty, and a port in use is then reported as held
    // by another program.
    if (::stat(o.socketPath.c_str(), &st) == 0 && connectUnix(o.socketPath, ctx) == 0) {
      docker::Client c(o);
      if (auto list = c.ContainerList(ctx, true, {{"label", {std::string(kClusterLabel)}}})) {
        for (const auto& ctr : *list) {
          // Only a running container holds its ports. A publicPort of 0 means that the port is not
          // published on the host, and an empty type counts as tcp so that it matches the pairs
          // looked up below.
          if (ctr.state == "running")
            for (const auto& p : ctr.ports)
              if (p.publicPort) ours.emplace_back(p.publicPort, p.type.empty() ? "tcp" : p.type);
          // The API port is read from the labels, which a stopped container still has, and only
          // from containers with the server role. If the cluster runs and publishes that port, it
          // is in ours too and counts as the cluster's own use.
          auto role = ctr.labels.find("k3d.role");
          auto api = ctr.labels.find("k3d.server.api.port");
          if (role == ctr.labels.end() || role->second != "server" || api == ctr.labels.end())
            continue;
          // stoi throws on a label that is no number; that container then adds no port and the
          // loop goes on.
          try {
            config::Port p;
            p.HostPort = std::stoi(api->second);
            auto ip = ctr.labels.find("k3d.server.api.hostIP");
            if (ip != ctr.labels.end() && !ip->second.empty()) p.Host = ip->second;
            if (p.HostPort > 0) wanted.push_back({p, "the cluster's API"});
          } catch (...) {
          }
        }
      }
    }
  }
  if (wanted.empty()) return make(id, title, Verdict::Ok, "No workload needs a host port");
  // Both lists grow together, so entry i of fixes belongs to entry i of held.
  std::vector<std::string> held, fixes;
  std::size_t usedByCluster = 0;
  for (const auto& w : wanted) {
    const std::string proto = w.port.Protocol == config::Protocol::UDP ? "udp" : "tcp";
    const std::string name = fmt::format("{}/{}", w.port.HostPort, proto);
    // Only a definite "in use" goes on from here; a port whose test itself failed is passed over
    // like a free one.
    auto freeNow = platform::PortFree(w.port.HostPort, proto, w.port.Host.value_or(""));
    if (!freeNow || *freeNow) continue;
    // Compared by port and protocol, without the host address.
    if (std::find(ours.begin(), ours.end(), std::make_pair(w.port.HostPort, proto)) != ours.end()) {
      ++usedByCluster;
      continue;
    }
    const std::string forWhom = w.workload.empty() ? "" : fmt::format(" (for {})", w.workload);
    // The holder cannot always be found. The other branch then gives the user a command that shows
    // it.
    if (auto h = platform::FindPortHolder(w.port.HostPort, proto)) {
      held.push_back(
          fmt::format("port {}{} is held by {} (pid {})", name, forWhom, h->command, h->pid));
      // Fixes and findings begin in lower case here; the first letter is raised once the first of
      // them has been chosen.
      fixes.push_back(fmt::format("stop {} or move it off port {}", h->command, w.port.HostPort));
    } else {
      held.push_back(fmt::format("port {}{} is held by another program", name, forWhom));
      fixes.push_back(
          darwin(s) ? fmt::format("free port {} (lsof -nP -i :{} shows who holds it)",
                                  w.port.HostPort, w.port.HostPort)
                    : fmt::format("free port {} (sudo ss -{}lnp 'sport = :{}' shows who holds it)",
                                  w.port.HostPort, proto == "udp" ? "u" : "t", w.port.HostPort));
    }
  }
  // Three good outcomes: all ports in use by the cluster, some of them, or none. With 3 wanted and
  // 1 in use the text reads "1 of the 3 ports the node needs are in use by its own cluster, the
  // others are free".
  if (held.empty()) {
    if (usedByCluster == wanted.size())
      return make(
          id, title, Verdict::Ok,
          fmt::format("The {} {} the node needs {} in use by its own cluster", wanted.size(),
                      wanted.size() == 1 ? "port" : "ports", wanted.size() == 1 ? "is" : "are"));
    if (usedByCluster)
      return make(id, title, Verdict::Ok,
                  fmt::format("{} of the {} ports the node needs are in use by its own cluster, "
                              "the others are free",
                              usedByCluster, wanted.size()));
    return make(id, title, Verdict::Ok,
                wanted.size() == 1
                    ? std::string("The port the node needs is free")
                    : fmt::format("All {} ports the node needs are free", wanted.size()));
  }
  // Only the first conflict is told in full, with a count of the rest: three held ports give "Port
  // 80/tcp is held by ..., and 2 more". The fix belongs to that first port as well.
  std::string finding = held.front();
  // toupper is undefined for negative values, which a plain char can have, hence the cast to
  // unsigned char.
  finding[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(finding[0])));
  if (held.size() > 1) finding += fmt::format(", and {} more", held.size() - 1);
  std::string fix = fixes.front();
  fix[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(fix[0])));
  return make(id, title, Verdict::Failing, finding, fix + ", then restart the node");
}

// ---- backend, clock, NATS ------------------------------------------------------------------

std::optional<std::chrono::system_clock::time_point> ParseHttpDate(std::string_view text) {
  // Accepts the form "Sun, 06 Nov 1994 08:49:37 GMT" and no other. Fields that get_time does not
  // set stay 0.
  std::tm tm{};
  std::istringstream in{std::string(text)};
  // Day and month names in the header are English whatever language the process runs in; the
  // classic locale reads them so.
  in.imbue(std::locale::classic());
  in >> std::get_time(&tm, "%a, %d %b %Y %H:%M:%S");
  if (in.fail()) return std::nullopt;
  // get_time stops before the zone. It must be GMT or UTC because the conversion below takes the
  // fields as UTC.
  std::string zone;
  in >> zone;
  if (zone != "GMT" && zone != "UTC") return std::nullopt;
  // timegm, not mktime, which would read the fields as local time and shift the result by the
  // computer's zone.
  const time_t t = ::timegm(&tm);
  // -1 is the mark of a failed conversion. It is also the last second before 1970, which is
  // refused with it.
  if (t == static_cast<time_t>(-1)) return std::nullopt;
  return std::chrono::system_clock::from_time_t(t);
}

// A missing or unreadable date is only a warning, since it says nothing about this computer's
// clock. now is passed in and should be taken when the answer arrives, as any delay after that
// looks like a clock running ahead.
Check ClockVerdict(const std::string& server, const std::optional<std::string>& dateHeader,
                   std::chrono::system_clock::time_point now, std::chrono::seconds tolerance) {
  const std::string id = "clock", title = "Clock";
  if (!dateHeader)
    return make(id, title, Verdict::Warning,
                fmt::format("{} sent no date, so the clock could not be compared", server),
                "Make sure the computer sets its clock automatically");
  auto theirs = ParseHttpDate(*dateHeader);
  if (!theirs)
    return make(id, title, Verdict::Warning,
                fmt::format("{} sent a date that cannot be read: {}", server, *dateHeader),
                "Make sure the computer sets its clock automatically");
  // The header's seconds are the server's time cut down to a whole second: ours is cut alike.
  const auto diff = std::chrono::duration_cast<std::chrono::seconds>(
      std::chrono::floor<std::chrono::seconds>(now) - *theirs);
  // diff keeps its sign for the wording at the end, and off is its size. With a tolerance of 30 s
  // an off of 31 s still passes the test below and 32 s does not.
  const auto off = diff.count() < 0 ? -diff : diff;
  // Two clocks cut to whole seconds may differ by one more than they do.
  if (off <= tolerance + std::chrono::seconds(1))
    return make(id, title, Verdict::Ok,
                fmt::format("This computer's clock agrees with {} (within {} s)", server,
                            std::max<long long>(off.count(), 1)));
  // The two largest units are enough for the user: 3725 s gives "1 h 2 min" and 90000 s gives "1 d
  // 1 h".
  const long long total = off.count();
  std::string amount;
  if (total >= 86400)
    amount = fmt::format("{} d {} h", total / 86400, total % 86400 / 3600);
  else if (total >= 3600)
    amount = fmt::format("{} h {} min", total / 3600, total % 3600 / 60);
  else
    amount = fmt::format("{} min {} s", total / 60, total % 60);
  // diff is our time minus the server's, so a positive value means that this computer is ahead.
  return make(id, title, Verdict::Failing,
              fmt::format("This computer's clock is {} {} {}'s, so the service's sign-in is "
                          "refused",
                          amount, diff.count() > 0 ? "ahead of" : "behind", server),
              "Set the clock automatically (Linux: sudo timedatectl set-ntp true; macOS: "
              "System Settings, General, Date & Time)");
}

// One request serves both results: the server check and, from the Date header of the same answer,
// the clock check. Both are in the list on every path, so the clock never drops out silently.
std::vector<Check> CheckBackend(const CheckSettings& s, const core::Context& ctx) {
  const std::string url = backendUrl(s);
  const std::string id = "backend", title = "Vexa server";
  auto parts = splitUrl(url);
  // splitUrl also lets other schemes through, such as tls, which cannot be asked over HTTP.
  if (!parts || (parts->scheme != "https" && parts->scheme != "http"))
    return {
        make(id, title, Verdict::Failing, fmt::format("The server address {} is not valid", url),
             "Reinstall Vexa Node, or correct VEXA_NODE_BACKEND_URL"),
        make("clock", "Clock", Verdict::Warning, "Not checked: no server to compare with")};
  http::ClientOptions o;
  o.timeout = s.bound;
  // Following a redirect could end at another host, and the finding and the date would then no
  // longer be about the configured one.
  o.followRedirects = false;
  http::Client client(o);
  http::Request req;
  req.method = "GET";
  req.url = url;
  req.ctx = ctx;
  auto r = client.Do(req);
  // Taken directly after the answer, so that the work below does not count as a difference between
  // the clocks.
  const auto now = std::chrono::system_clock::now();
  const std::string host = parts->host;
  // Only a failure to get an answer counts. The status code is not looked at, so an error page
  // also shows that the server can be reached.
  if (!r) {
    auto [finding, fix] = transportFailure(host, r.error(), s.bound);
    return {make(id, title, Verdict::Failing, finding, fix),
            make("clock", "Clock", Verdict::Warning,
                 fmt::format("Not checked: {} was not reached", host))};
  }
  std::vector<Check> out;
  if (parts->scheme == "https") {
    out.push_back(
        make(id, title, Verdict::Ok, fmt::format("{} resolves and answers over TLS", host)));
  } else if (loopbackHost(host)) {
    // Plain HTTP is accepted here because the traffic does not leave the computer.
    out.push_back(make(id, title, Verdict::Ok,
                       fmt::format("{} answers (plain HTTP on this computer)", host)));
  } else {
    out.push_back(make(id, title, Verdict::Warning,
                       fmt::format("{} answers, but without TLS", host),
                       "Use an https address for the server"));
  }
  out.push_back(ClockVerdict(host, r->headers.Get("Date"), now, s.clockTolerance));
  return out;
}

namespace {

// Connects to host:port within the context's bound; the descriptor or an error text.
std::variant<int, std::string> tcpConnect(const std::string& host, int port,
                                          const core::Context& ctx, bool& resolved) {
  // No address family is set, so IPv4 and IPv6 addresses are both returned. The socket type keeps
  // each address from coming back once for every type.
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  const std::string service = std::to_string(port);
  const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &res);
  if (rc != 0) {
    // Lets CheckNats tell a name that does not resolve from a host that cannot be reached; the two
    // need different fixes.
    resolved = false;
    return std::string(::gai_strerror(rc));
  }
  resolved = true;
  std::string last = "no address";
  // Tries the addresses in the order given until one connects. The remaining time is read anew for
  // each, so they share one deadline. If all fail, the error of the last one tried is returned.
  for (addrinfo* a = res; a; a = a->ai_next) {
    const int fd = ::socket(a->ai_family, a->ai_socktype, a->ai_protocol);
    if (fd < 0) continue;
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    int err = ::connect(fd, a->ai_addr, a->ai_addrlen) == 0 ? 0 : errno;
    if (err == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          ctx.Remaining().value_or(std::chrono::seconds(5)));
      // The lower limit of 0 matters as in connectUnix: a negative timeout would wait without end.
      if (::poll(&p, 1, static_cast<int>(std::max<long long>(left.count(), 0))) <= 0) {
        err = ETIMEDOUT;
      } else {
        socklen_t len = sizeof err;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
      }
    }
    if (err == 0) {
      ::freeaddrinfo(res);
      // The descriptor belongs to the caller from here on and stays non-blocking, which the
      // waiting loop in tlsHandshake builds on.
      return fd;
    }
    last = std::strerror(err);
    ::close(fd);
  }
  ::freeaddrinfo(res);
  return last;
}

// Reads one line within the bound.
std::optional<std::string> readLine(int fd, const core::Context& ctx) {
  std::string line;
  // The limit stops a peer that keeps sending without a line break from filling memory.
  while (line.size() < 64 * 1024) {
    pollfd p{fd, POLLIN, 0};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        ctx.Remaining().value_or(std::chrono::seconds(5)));
    if (::poll(&p, 1, static_cast<int>(std::max<long long>(left.count(), 0))) <= 0)
      return std::nullopt;
    char buf[4096];
    // MSG_PEEK looks at the bytes without taking them. The line's length is then known before the
    // real read, and whatever follows it stays in the socket for tlsHandshake, which reads the
    // same descriptor.
    const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_PEEK);
    if (n <= 0) return std::nullopt;
    const std::string_view got(buf, static_cast<std::size_t>(n));
    const auto nl = got.find('\n');
    // For "INFO {}", CR, LF and two more bytes, the line break is at index 8, so 9 bytes are taken
    // and 2 stay. Without a line break everything seen is taken and the loop waits for more.
    const std::size_t take = nl == std::string_view::npos ? got.size() : nl + 1;
    const ssize_t r = ::recv(fd, buf, take, 0);
    if (r <= 0) return std::nullopt;
    line.append(buf, static_cast<std::size_t>(r));
    // The line is returned with its line break still on it.
    if (nl != std::string_view::npos) return line;
  }
  return std::nullopt;
}

// A TLS handshake on the connected descriptor, the certificate checked against host.
std::string tlsHandshake(int fd, const std::string& host, const core::Context& ctx) {
  // Returns an empty text on success, else the reason. It does not close fd, because a descriptor
  // given through SSL_set_fd stays the caller's.
  SSL_CTX* sctx = SSL_CTX_new(TLS_client_method());
  if (!sctx) return "cannot set up TLS";
  SSL_CTX_set_default_verify_paths(sctx);
  // With this setting a certificate that does not check out ends the handshake; without it a
  // client would go on regardless.
  SSL_CTX_set_verify(sctx, SSL_VERIFY_PEER, nullptr);
  SSL* ssl = SSL_new(sctx);
  SSL_set_fd(ssl, fd);
  // Names the wanted host in the handshake, so that a server with several certificates can choose
  // the right one.
  SSL_set_tlsext_host_name(ssl, host.c_str());
  // Without this the chain alone would be checked, and a valid certificate for some other name
  // would pass.
  SSL_set1_host(ssl, host.c_str());
  std::string err;
  for (;;) {
    const int rc = SSL_connect(ssl);
    if (rc == 1) break;
    const int e = SSL_get_error(ssl, rc);
    // On a non-blocking descriptor these two are not errors: OpenSSL needs the socket to become
    // readable or writable, after which SSL_connect is called again and carries on.
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
      pollfd p{fd, static_cast<short>(e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT), 0};
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          ctx.Remaining().value_or(std::chrono::seconds(5)));
      if (::poll(&p, 1, static_cast<int>(std::max<long long>(left.count(), 0))) <= 0) {
        err = "the TLS handshake did not finish in time";
        break;
      }
      continue;
    }
    // A certificate problem has a precise reason, such as an expired date, which helps the user
    // more than the general text.
    const long verify = SSL_get_verify_result(ssl);
    err = verify != X509_V_OK ? X509_verify_cert_error_string(verify) : "handshake refused";
    break;
  }
  SSL_free(ssl);
  SSL_CTX_free(sctx);
  return err;
}

}  // namespace

Check CheckNats(const CheckSettings& s, const core::Context& ctx) {
  // Goes as far as the first line of the NATS protocol and, where called for, the TLS handshake.
  // It does not log in, so a good result says nothing about credentials.
  const std::string id = "nats", title = "Message service";
  const std::string url = natsUrl(s);
  auto parts = splitUrl(url);
  if (!parts)
    return make(id, title, Verdict::Failing, fmt::format("The address {} is not valid", url),
                "Reinstall Vexa Node, or correct VEXA_NODE_NATS_URL");
  bool resolved = true;
  auto conn = tcpConnect(parts->host, parts->port, ctx, resolved);
  if (auto* text = std::get_if<std::string>(&conn)) {
    if (!resolved)
      return make(id, title, Verdict::Failing,
                  fmt::format("The name {} does not resolve", parts->host),
                  "Check the internet connection and the computer's DNS settings");
    return make(id, title, Verdict::Failing,
                fmt::format("{}:{} cannot be reached: {}", parts->host, parts->port, *text),
                "Check the internet connection, and any proxy or firewall in the way");
  }
  // The descriptor has to be closed from here on, so each branch below sets c and all of them run
  // on to the single close at the end.
  const int fd = std::get<int>(conn);
  auto info = readLine(fd, ctx);
  Check c;
  // A NATS server speaks first, with an INFO line sent before the client says anything. Silence or
  // another greeting means that something else answers at this address.
  if (!info || !core::StartsWith(*info, "INFO ")) {
    c = make(id, title, Verdict::Failing,
             fmt::format("{}:{} accepts connections but does not answer as a message service",
                         parts->host, parts->port),
             "Check any proxy or firewall in the way");
  } else {
    // 5 is the length of "INFO ". The line break at the end is white space to the JSON parser.
    auto j = nlohmann::json::parse(info->substr(5), nullptr, false);
    // Either side can ask for TLS: the server in its INFO line, or the address through its tls
    // scheme.
    const bool tls = (j.is_object() && j.value("tls_required", false)) || parts->scheme == "tls";
    if (tls) {
      // The handshake runs on the same connection, after the INFO line that was sent in plain
      // text.
      const std::string err = tlsHandshake(fd, parts->host, ctx);
      c = err.empty()
              ? make(id, title, Verdict::Ok,
                     fmt::format("{} resolves and answers over TLS", parts->host))
              : make(id, title, Verdict::Failing,
                     fmt::format("{} answers, but the TLS handshake fails: {}", parts->host, err),
                     "Check the computer's clock and any proxy or security program in "
                     "the way");
    } else if (loopbackHost(parts->host)) {
      c = make(id, title, Verdict::Ok,
               fmt::format("{} answers (without TLS on this computer)", parts->host));
    } else {
      c = make(id, title, Verdict::Warning, fmt::format("{} answers, but without TLS", parts->host),
               "Use a tls:// address for the message service");
    }
  }
  ::close(fd);
  return c;
}

// ---- API key and configuration -------------------------------------------------------------

Check CheckApiKey(const CheckSettings& s, const core::Context& ctx) {
  const std::string id = "api-key", title = "API key";
  const std::string setFix =
      "Choose \"Set API key\" in the menu, or run: vexa-node ctl set-api-key";
  const std::string path = configFile(s);
  std::ifstream in(path, std::ios::binary);
  // A configuration file that cannot be opened is treated as a key that was never set.
  if (!in) return make(id, title, Verdict::Failing, "No API key is set", setFix);
  std::ostringstream text;
  text << in.rdbuf();
  auto cfg = config::DecodeNodeConfig(text.str());
  // Only a warning, since CheckConfig reports the invalid file as the failure.
  if (!cfg)
    return make(id, title, Verdict::Warning, "Not checked: the configuration file cannot be read",
                "Fix the configuration file first");
  // A key made only of blanks counts as none.
  if (core::TrimSpace(cfg->ApiKey).empty())
    return make(id, title, Verdict::Failing, "No API key is set", setFix);
  backend::ClientOptions bo;
  bo.timeout = s.bound;
  backend::NodeApiClient api(backendUrl(s), cfg->ApiKey, platform::Version(), bo);
  // The list of workloads is fetched only to see whether the server accepts the key; its content
  // is not used.
  auto r = api.WorkLoads(ctx);
  if (r) return make(id, title, Verdict::Ok, "An API key is set and the Vexa server accepts it");
  // Only this error puts the blame on the key. With any other one the key may well be good, so the
  // result is a warning and points to the connection.
  if (core::is(r.error(), backend::ErrUnauthorized))
    return make(id, title, Verdict::Failing, "The Vexa server refuses this API key",
                "Copy the key again from the dashboard and set it with \"Set API key\"");
  return make(id, title, Verdict::Warning,
              "An API key is set, but it could not be checked: the Vexa server did not answer",
              "Fix the connection to the Vexa server first");
}

// Takes no context because it only touches local files. It gives two checks, for the file and for
// its folder, or just the first when the path cannot be worked out.
std::vector<Check> CheckConfig(const CheckSettings& s) {
  std::vector<Check> out;
  const std::string path = configFile(s);
  const std::string fileId = "config-file", fileTitle = "Configuration file";
  const auto groups = platform::CurrentUserGroups();
  // When the name is not known, the shell fills in "$USER" as the user runs the suggested command.
  const std::string user = groups.user.empty() ? "$USER" : groups.user;
  struct stat st {};
  if (path.empty()) {
    out.push_back(make(fileId, fileTitle, Verdict::Failing,
                       "The configuration folder cannot be found (HOME is not set)",
                       "Run Vexa Node from a normal login session"));
    return out;
  }
  if (::stat(path.c_str(), &st) != 0) {
    out.push_back(
        make(fileId, fileTitle, Verdict::Ok,
             fmt::format("{} does not exist yet; it is written when the API key is set", path)));
  } else {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
      out.push_back(make(fileId, fileTitle, Verdict::Failing,
                         fmt::format("{} cannot be read: {}", path, std::strerror(errno)),
                         fmt::format("Make it yours again: sudo chown {} {}", user, path)));
    } else {
      std::ostringstream text;
      text << in.rdbuf();
      auto cfg = config::DecodeNodeConfig(text.str());
      const unsigned mode = static_cast<unsigned>(st.st_mode & 0777);
      // Content comes before mode, as an invalid file stops the node while a mode that is too open
      // does not. Only the exact mode 0600, which SaveConfig gives the file, gets past the next
      // test.
      if (!cfg) {
        out.push_back(
            make(fileId, fileTitle, Verdict::Failing,
                 fmt::format("{} is not valid: {}", path, shortText(cfg.error().message())),
                 fmt::format("Move {} aside; the node writes a new one (set the API "
                             "key again)",
                             path)));
      } else if (mode != 0600) {
        out.push_back(make(fileId, fileTitle, Verdict::Warning,
                           fmt::format("{} has mode {:04o}; it holds the API key and should be "
                                       "readable by you alone",
                                       path, mode),
                           fmt::format("chmod 600 {}", path)));
      } else {
        out.push_back(
            make(fileId, fileTitle, Verdict::Ok, fmt::format("{} is readable, mode 0600", path)));
      }
    }
  }

  // The folder: every save writes a temporary file there and renames it.
  const std::string dirId = "config-folder", dirTitle = "Configuration folder";
  fs::path dir = fs::path(path).parent_path();
  std::error_code ec;
  // Climbs to the nearest folder that exists, because missing ones can be made when saving. If
  // "/home/u/.config" exists and "/home/u/.config/x" does not, the test file goes into
  // "/home/u/.config". At the root the parent is the folder itself, which ends the loop.
  fs::path existing = dir;
  while (!fs::exists(existing, ec) && existing.has_parent_path() &&
         existing.parent_path() != existing)
    existing = existing.parent_path();
  // The process id keeps two processes that check at the same time from using the same name.
  const std::string probe =
      (existing / fmt::format(".vexa-node-write-check-{}", ::getpid())).string();
  // Really making a file also finds a read-only disk, which the mode bits would not show. O_EXCL
  // refuses a file that is already there, so the unlink below removes only what was made here.
  const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    // Saved at once, because the calls that build the message may change errno.
    const int err = errno;
    out.push_back(make(
        dirId, dirTitle, Verdict::Failing,
        fmt::format("{} cannot be written: {}", existing.string(), std::strerror(err)),
        err == EROFS
            ? "Put the home folder on a writable disk"
            : fmt::format("Make it yours again: sudo chown -R {} {}", user, existing.string())));
  } else {
    ::close(fd);
    ::unlink(probe.c_str());
    out.push_back(make(dirId, dirTitle, Verdict::Ok,
                       existing == dir
                           ? fmt::format("{} is writable", dir.string())
                           : fmt::format("{} does not exist yet and can be made", dir.string())));
  }
  return out;
}

// ---- cluster -------------------------------------------------------------------------------

std::vector<Check> CheckCluster(const CheckSettings& s, const core::Context& ctx) {
  // Gives three checks on every path: server, API and operator. Each needs the one before it, so
  // the first that does not succeed fills in the rest as "Not checked" and returns.
  std::vector<Check> out;
  const std::string runFix =
      "Choose \"Run\" in the menu (or: vexa-node ctl run); the node makes "
      "and starts its cluster";
  const std::string socket = engineSocket(s);
  struct stat st {};
  bool serverRunning = false;
  if (::stat(socket.c_str(), &st) != 0 || connectUnix(socket, ctx) != 0) {
    out.push_back(make("cluster-server", "Cluster server", Verdict::Warning,
                       "Not checked: the container engine does not answer",
                       "Fix the container engine first"));
  } else {
    docker::ClientOptions o;
    o.socketPath = socket;
    docker::Client c(o);
    auto info = c.ContainerInspect(ctx, std::string(kServerContainer));
    // No container is the ordinary state before the first run, so this is a warning with "Run" as
    // the fix and not a failure.
    if (!info && docker::IsNotFound(info.error())) {
      out.push_back(make("cluster-server", "Cluster server", Verdict::Warning,
                         "The node's cluster does not exist yet", runFix));
    } else if (!info) {
      out.push_back(make("cluster-server", "Cluster server", Verdict::Warning,
                         fmt::format("The cluster's server could not be looked at: {}",
                                     shortText(info.error().message())),
                         "Restart the container engine"));
    } else if (!info->running) {
      out.push_back(
          make("cluster-server", "Cluster server", Verdict::Warning,
               fmt::format("The cluster's server container {} is not running ({})",
                           kServerContainer, info->status.empty() ? "stopped" : info->status),
               runFix));
    } else {
      serverRunning = true;
      out.push_back(make("cluster-server", "Cluster server", Verdict::Ok,
                         fmt::format("{} is running", kServerContainer)));
    }
  }

  // Used only once the server is known to run.
  const std::string path =
      s.kubeconfigPath.empty() ? kube::DefaultKubeconfigPath() : s.kubeconfigPath;
  if (!serverRunning) {
    const std::string why = "Not checked: the cluster's server is not running";
    out.push_back(make("cluster-api", "Cluster API", Verdict::Warning, why, runFix));
    out.push_back(make("operator", "Node operator", Verdict::Warning, why, runFix));
    return out;
  }
  // With the server running, an unreadable access configuration can no longer be explained by a
  // missing cluster, so it is a failure.
  auto rc = kube::RestConfigFromFile(path);
  if (!rc) {
    out.push_back(make("cluster-api", "Cluster API", Verdict::Failing,
                       fmt::format("The cluster's access configuration cannot be read: {}",
                                   shortText(rc.error().message())),
                       "Choose \"Restart\" in the menu (or: vexa-node ctl restart)"));
    out.push_back(make("operator", "Node operator", Verdict::Warning,
                       "Not checked: the cluster's API cannot be reached",
                       "Fix the cluster's API first"));
    return out;
  }
  kube::RestClientOptions ko;
  ko.ctx = ctx;
  ko.timeout = s.bound;
  auto rest = std::make_shared<const kube::RestClient>(*rc, ko);
  kube::Clientset cs(rest);
  // Asks for the version because that needs no object in the cluster to exist.
  auto version = cs.RawGet("/version");
  if (!version) {
    out.push_back(make("cluster-api", "Cluster API", Verdict::Failing,
                       fmt::format("The cluster's API at {} does not answer: {}", rc->Host,
                                   shortText(version.error().message())),
                       "Choose \"Restart\" in the menu (or: vexa-node ctl restart)"));
    out.push_back(make("operator", "Node operator", Verdict::Warning,
                       "Not checked: the cluster's API does not answer",
                       "Fix the cluster's API first"));
    return out;
  }
  auto vj = nlohmann::json::parse(*version, nullptr, false);
  // An answer without a readable version still proves that the API is up; only the text in the
  // finding changes.
  const std::string gitVersion =
      vj.is_object() && vj.contains("gitVersion") && vj["gitVersion"].is_string()
          ? vj["gitVersion"].get<std::string>()
          : std::string("unknown version");
  out.push_back(make("cluster-api", "Cluster API", Verdict::Ok,
                     fmt::format("The cluster's API answers at {} ({})", rc->Host, gitVersion)));

  auto dep = cs.GetDeployment(kube::OperatorNamespace, kube::OperatorDeployment);
  if (!dep && kube::IsNotFound(dep.error())) {
    out.push_back(make("operator", "Node operator", Verdict::Warning,
                       "The node operator is not installed yet", runFix));
  } else if (!dep) {
    out.push_back(make("operator", "Node operator", Verdict::Warning,
                       fmt::format("The node operator could not be looked at: {}",
                                   shortText(dep.error().message())),
                       "Choose \"Restart\" in the menu if this stays so"));
  } else {
    // value returns a copy, and binding it to a const reference keeps that copy alive to the end
    // of the block.
    const auto& status = (*dep).value("status", nlohmann::json::object());
    const auto& spec = (*dep).value("spec", nlohmann::json::object());
    // Kubernetes leaves readyReplicas out while it is 0, so a missing field has to count as 0.
    // replicas defaults to 1 in the same way.
    const long long ready = status.value("readyReplicas", 0LL);
    const long long want = spec.value("replicas", 1LL);
    // One ready replica is enough: 1 of 2 is still Ok.
    if (ready >= 1)
      out.push_back(make("operator", "Node operator", Verdict::Ok,
                         fmt::format("The node operator runs ({} of {} ready)", ready, want)));
    else
      out.push_back(make("operator", "Node operator", Verdict::Warning,
                         fmt::format("The node operator is not ready (0 of {})", want),
                         "Wait a minute; if it stays so, choose \"Restart\" in the menu"));
  }
  return out;
}

// ---- desktop -------------------------------------------------------------------------------

std::vector<Check> CheckDesktop(const CheckSettings& s, const core::Context& ctx) {
  std::vector<Check> out;
  // Without a desktop session neither a tray nor a login entry matters, so the list stays empty
  // and the group does not appear in the result.
  if (!s.desktop.value_or(platform::DesktopSession(s.host))) return out;

  // Empty means not known, which is a warning below, unlike a known false, which fails. The
  // sources are asked in order: the settings' function, the report from ReportTrayHost, then the
  // platform.
  std::optional<bool> tray;
  if (s.trayHost) {
    // Under RunChecks this runs on a worker thread, so the function has to be callable from there.
    tray = s.trayHost();
  } else if (const int r = reportedTray.load(); r >= 0) {
    tray = r == 1;
  } else if (darwin(s)) {
    tray = true;  // the menu bar is always there
  } else if (s.host.Get("DBUS_SESSION_BUS_ADDRESS")) {
    // A StatusNotifier host registers this name on the session bus.
    auto r2 =
        core::RunProcess({"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus",
                          "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner",
                          "string:org.kde.StatusNotifierWatcher"},
                         {}, ctx);
    // Only a clear yes is taken over. If dbus-send is missing or fails, or the answer is no, tray
    // stays empty and the user gets the softer warning.
    if (r2 && r2->exitCode == 0 && r2->out.find("boolean true") != std::string::npos) tray = true;
  }
  if (!tray) {
    out.push_back(make("tray", "Tray host", Verdict::Warning,
                       "Could not tell whether this desktop has a system tray",
                       "If no Vexa Node icon shows, use a desktop with a system tray, or "
                       "vexa-node ctl"));
  } else if (*tray) {
    out.push_back(make("tray", "Tray host", Verdict::Ok, "The desktop has a system tray"));
  } else {
    out.push_back(make("tray", "Tray host", Verdict::Failing,
                       "This desktop has no system tray, so the Vexa Node menu cannot show",
                       "Add a system tray (on GNOME: the AppIndicator extension), or use "
                       "vexa-node ctl"));
  }

  std::string entry = s.loginEntryPath;
  if (entry.empty()) {
    // On failure entry stays empty, which counts as not present below.
    if (auto p = platform::LoginEntryPath(s.host)) entry = *p;
  }
  std::string settings = s.shellSettingsPath;
  // "shell.json" lies in the same folder as "config.json".
  if (settings.empty()) settings = (fs::path(configFile(s)).parent_path() / "shell.json").string();
  bool chosen = true;  // the shell's default
  {
    std::ifstream in(settings, std::ios::binary);
    if (in) {
      std::ostringstream text;
      text << in.rdbuf();
      auto j = nlohmann::json::parse(text.str(), nullptr, false);
      // A missing or invalid file, or a value that is not a boolean, leaves the default of true in
      // place.
      if (j.is_object() && j.contains("startAtLogin") && j["startAtLogin"].is_boolean())
        chosen = j["startAtLogin"].get<bool>();
    }
  }
  struct stat st {};
  const bool present = !entry.empty() && ::stat(entry.c_str(), &st) == 0;
  // Equal values mean that the system does what the user chose, on or off. The two branches below
  // cover the two ways they can differ.
  if (chosen == present) {
    out.push_back(make("login", "Start at login", Verdict::Ok,
                       chosen ? "Vexa Node starts at login, as chosen"
                              : "Vexa Node does not start at login, as chosen"));
  } else if (chosen) {
    out.push_back(make("login", "Start at login", Verdict::Warning,
                       fmt::format("Start at login is chosen, but {} is missing", entry),
                       "Turn \"Start at Login\" off and on again in the menu"));
  } else {
    out.push_back(make("login", "Start at login", Verdict::Warning,
                       fmt::format("Start at login is turned off, but {} still starts it", entry),
                       fmt::format("Remove {}", entry)));
  }
  return out;
}

// ---- registry caches -----------------------------------------------------------------------

Check CheckRegistryCaches(const CheckSettings& s, const core::Context& ctx) {
  const std::string id = "registry-caches", title = "Registry caches";
  std::string dir = s.registryDir;
  if (dir.empty()) {
    auto p = config::GetRegistryPath(s.host, true);
    if (!p) return make(id, title, Verdict::Warning, shortText(p.error().message()));
    dir = *p;
  }
  std::error_code ec;
  std::uint64_t bytes = 0;
  std::size_t caches = 0;
  bool complete = true;
  // A folder that does not exist yet is no error; the counts stay at 0 and the finding says that
  // there is no cache yet.
  if (fs::is_directory(dir, ec)) {
    for (const auto& e : fs::directory_iterator(dir, ec)) {
      // Each folder directly below counts as one cache, since each registry has a volume folder of
      // its own; loose files are left out.
      if (!e.is_directory(ec)) continue;
      ++caches;
      auto size = platform::SizeOfFolder(e.path().string(), ctx);
      bytes += size.bytes;
      // One size that could not be counted to the end makes the total a lower bound, shown as "at
      // least".
      complete = complete && size.complete;
    }
  }
  auto d = platform::DiskSpaceAt(dir);
  if (!d) return make(id, title, Verdict::Warning, shortText(d.error().message()));
  const std::string used =
      caches == 0 ? "No registry cache yet"
                  : fmt::format("{} {} use {}{}", caches, caches == 1 ? "cache" : "caches",
                                complete ? "" : "at least ", FormatSize(bytes));
  // false keeps this at a warning at worst, so below it is enough to tell Ok from the rest.
  const Verdict v = diskVerdict(s, *d, false);
  const double pct =
      d->total ? 100.0 * (1.0 - static_cast<double>(d->available) / static_cast<double>(d->total))
               : 0.0;
  if (v == Verdict::Ok)
    return make(id, title, Verdict::Ok,
                fmt::format("{}; {} free beside them", used, FormatSize(d->available)));
  return make(id, title, Verdict::Warning,
              fmt::format("{}; the disk holding them is nearly full: {} free ({:.0f}% used)", used,
                          FormatSize(d->available), pct),
              "Free space on that disk, or choose \"Purge Proxy Storage\" in the menu");
}

// ---- all together --------------------------------------------------------------------------

std::vector<Check> RunChecks(const CheckSettings& settings, const core::Context& ctx) {
  using Group = std::function<std::vector<Check>(const core::Context&)>;
  // The functions below hold references to the settings and run on other threads. That works
  // because all threads are joined before this function returns.
  const CheckSettings& s = settings;
  // The order here is the order of the checks in the result, and so decides which failure
  // FirstFailing finds first.
  const std::vector<std::pair<std::string, Group>> groups = {
      {"Container engine", [&](const core::Context& c) { return CheckEngine(s, c); }},
      {"Host ports", [&](const core::Context& c) { return std::vector<Check>{CheckPorts(s, c)}; }},
      {"Vexa server", [&](const core::Context& c) { return CheckBackend(s, c); }},
      {"Message service",
       [&](const core::Context& c) { return std::vector<Check>{CheckNats(s, c)}; }},
      {"API key", [&](const core::Context& c) { return std::vector<Check>{CheckApiKey(s, c)}; }},
      {"Configuration", [&](const core::Context&) { return CheckConfig(s); }},
      {"Cluster", [&](const core::Context& c) { return CheckCluster(s, c); }},
      {"Desktop", [&](const core::Context& c) { return CheckDesktop(s, c); }},
      {"Registry caches",
       [&](const core::Context& c) { return std::vector<Check>{CheckRegistryCaches(s, c)}; }},
  };
  // Sized before the threads start: each writes only its own element, so no lock is needed and no
  // element moves.
  std::vector<std::vector<Check>> results(groups.size());
  {
    std::vector<std::thread> threads;
    threads.reserve(groups.size());
    for (std::size_t i = 0; i < groups.size(); ++i) {
      // i is copied because the loop changes it while the thread runs. An exception that left a
      // group's function would end the whole process, as it does for any std::thread.
      threads.emplace_back([&, i] {
        // Each group has the full bound to itself. As they run side by side, nine groups with 10 s
        // each take about 10 s together and not 90. An earlier deadline or a cancellation of ctx
        // still applies.
        const auto bounded = core::Context::WithTimeout(ctx, s.bound);
        results[i] = groups[i].second(bounded);
        // A check that ran past its bound says so rather than passing as a finding of its own.
        if (bounded.Done() && !ctx.Done())
          for (auto& c : results[i])
            if (c.verdict != Verdict::Ok && c.finding.find("within") == std::string::npos)
              c.finding += fmt::format(" (the check ran into its bound of {})", seconds(s.bound));
      });
    }
    // Nothing may read results before this, since a thread could still be writing to it.
    for (auto& t : threads) t.join();
  }
  std::vector<Check> all;
  for (auto& r : results)
    for (auto& c : r) all.push_back(std::move(c));
  return all;
}

bool AnyFailing(const std::vector<Check>& checks) { return FirstFailing(checks).has_value(); }

// Returns a copy, so the result stays valid after the list is gone.
std::optional<Check> FirstFailing(const std::vector<Check>& checks) {
  for (const auto& c : checks)
    if (c.verdict == Verdict::Failing) return c;
  return std::nullopt;
}

// Writes verdicts as the words of ToString, which ChecksFromJson reads back. The ordered type
// keeps the keys in the order they are set here.
nlohmann::ordered_json ChecksJson(const std::vector<Check>& checks) {
  auto list = nlohmann::ordered_json::array();
  for (const auto& c : checks) {
    nlohmann::ordered_json j;
    j["id"] = c.id;
    j["title"] = c.title;
    j["verdict"] = std::string(ToString(c.verdict));
    j["finding"] = c.finding;
    // An empty fix is written as null, not as "", so that a reader can tell that there is nothing
    // to do.
    j["fix"] = c.fix.empty() ? nlohmann::ordered_json() : nlohmann::ordered_json(c.fix);
    list.push_back(std::move(j));
  }
  return list;
}

// Tolerant on purpose of input from elsewhere: anything but an array gives an empty list, and
// entries that are no object or have no known verdict are left out. An empty list has no failing
// check, so callers cannot tell bad input from good news by AnyFailing.
std::vector<Check> ChecksFromJson(const nlohmann::ordered_json& j) {
  std::vector<Check> out;
  if (!j.is_array()) return out;
  // A missing key or a value that is no string reads as an empty text; this also turns the null of
  // an empty fix back into "".
  auto text = [](const nlohmann::ordered_json& o, const char* key) {
    return o.contains(key) && o[key].is_string() ? o[key].get<std::string>() : std::string();
  };
  for (const auto& e : j) {
    if (!e.is_object()) continue;
    auto v = VerdictFromString(text(e, "verdict"));
    if (!v) continue;
    out.push_back(Check{text(e, "id"), text(e, "title"), *v, text(e, "finding"), text(e, "fix")});
  }
  return out;
}

std::string ChecksText(const std::vector<Check>& checks) {
  std::string out;
  for (const auto& c : checks) {
    const std::string mark = c.verdict == Verdict::Ok        ? "ok"
                             : c.verdict == Verdict::Warning ? "warning"
                                                             : "FAILING";
    // The columns are padded to 8 and 28 characters. The fix line leaves both blank, so that it
    // starts under the finding it belongs to.
    out += fmt::format("{:<8} {:<28} {}\n", mark, c.title, c.finding);
    if (!c.fix.empty()) out += fmt::format("{:<8} {:<28} fix: {}\n", "", "", c.fix);
  }
  return out;
}

}  // namespace control
