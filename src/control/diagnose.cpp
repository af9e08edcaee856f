/*
 * Gathers a node's state into one gzipped tar bundle with known secrets replaced. WriteDiagnostics
 * reads the configuration first, then the container engine, the cluster, the service log and the
 * checks, and holds every text in memory. One Scrubber is shared by all these steps: the
 * configuration and the containers' environment teach it literal secrets, and its patterns catch
 * others by their shape or by the name beside them. Only when everything is gathered is each text
 * scrubbed and written through TarGz. An unreachable engine or cluster becomes a line in
 * errors.txt, while a failure to write the archive ends the call with an error.
 */
#include "control/diagnose.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <fmt/chrono.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>

#include "core/strings.hpp"
#include "docker/client.hpp"
#include "kube/client.hpp"
#include "kube/kubeconfig.hpp"
#include "log/rotating_file.hpp"
#include "platform/build_values.hpp"

namespace control {

namespace fs = std::filesystem;
using OJson = nlohmann::ordered_json;

namespace {

// Parts of names that mark a secret. "key" alone would hit harmless names ("keys", "monkey"),
// so it counts only as a whole word of the name or in "apikey".
constexpr std::string_view kSecretWords[] = {"password", "passwd", "secret",     "token",
                                             "jwt",      "seed",   "credential", "private",
                                             "auth",     "apikey", "cookie"};

// The words of a name: split at "_", "-", ".", blanks and lower-to-upper case changes.
std::vector<std::string> nameWords(std::string_view name) {
  // Gives lower-case words: "apiKey" becomes "api" and "key", while "monkey" stays one word. A run
  // of capitals is not split, so "APIKey" gives the single word "apikey". Digits stay with the
  // letters before them.
  std::vector<std::string> words;
  std::string cur;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (!std::isalnum(static_cast<unsigned char>(c))) {
      if (!cur.empty()) words.push_back(cur), cur.clear();
      continue;
    }
    // The split needs a lower-case letter just before the capital; the capital itself then starts
    // the next word.
    if (std::isupper(static_cast<unsigned char>(c)) && i > 0 &&
        std::islower(static_cast<unsigned char>(name[i - 1])) && !cur.empty())
      words.push_back(cur), cur.clear();
    cur += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  if (!cur.empty()) words.push_back(cur);
  return words;
}

// Cheap looks at a line before the patterns run, so a large log costs a scan, not a regex
// per line.
bool hasSecretWord(const std::string& line) {
  // Scrub asks this before it looks at names, so a word added to kSecretWords must also contain an
  // entry of this list; otherwise lines holding it skip the name check. "pass" stands in for
  // "password" and "passwd", "key" for "apikey".
  static const std::string_view words[] = {"key", "pass", "secret", "token", "jwt", "seed",
                                           "auth", "cred", "private", "cookie", "pwd"};
  const std::string lower = core::ToLower(line);
  for (auto w : words)
    if (lower.find(w) != std::string::npos) return true;
  return false;
}

// Looser than the seed pattern on purpose of the test: that pattern needs at least 52 characters
// in a row, all from this alphabet, so whatever it could match has a run of 50 and gets through.
bool hasLongBase32Run(const std::string& line) {
  std::size_t run = 0;
  for (char c : line) {
    const bool b32 = (c >= 'A' && c <= 'Z') || (c >= '2' && c <= '7');
    run = b32 ? run + 1 : 0;
    if (run >= 50) return true;
  }
  return false;
}

}  // namespace

// Two tests, because separators can hide a word or make one. With separators dropped, "api_key"
// and "api-key" both contain "apikey". The short words count only whole: "signing_key" is secret,
// "monkey" and "keys" are not. The first test is broad, so "author" matches through "auth".
bool IsSecretName(std::string_view name) {
  const std::string lower = core::ToLower(name);
  std::string squashed;
  for (char c : lower)
    if (std::isalnum(static_cast<unsigned char>(c))) squashed += c;
  for (auto w : kSecretWords)
    if (squashed.find(w) != std::string::npos) return true;
  for (const auto& w : nameWords(name))
    if (w == "key" || w == "pass" || w == "pwd") return true;
  return false;
}

void Scrubber::AddSecret(std::string value) {
  value = std::string(core::TrimSpace(value));
  // A value this short would also turn up inside ordinary words and numbers, and replacing it
  // everywhere would garble the text. It is therefore not searched for elsewhere, though
  // redactJson still replaces it in its own place.
  if (value.size() < 4) return;
  if (std::find(secrets_.begin(), secrets_.end(), value) != secrets_.end()) return;
  secrets_.push_back(std::move(value));
  // Longer values first, so a secret that contains another is replaced whole.
  std::sort(secrets_.begin(), secrets_.end(),
            [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
}

// Works in two passes: learnt values are replaced literally across the whole text, so one that
// spans lines is found too, and then the patterns run line by line. The order of AddSecret and
// Scrub matters, since only values added before the call are known to it.
std::string Scrubber::Scrub(std::string_view input) const {
  std::string text(input);
  for (const auto& s : secrets_) {
    for (std::size_t pos = 0; (pos = text.find(s, pos)) != std::string::npos;) {
      text.replace(pos, s.size(), kRedacted);
      // Continues after the inserted marker, so the loop ends even if the secret were part of the
      // marker's own text.
      pos += kRedacted.size();
    }
  }
  // JWTs (three base64url parts, the first a JSON header), NATS seeds, URL credentials, and
  // values of members or pairs whose names say they are secret.
  static const std::regex jwt(R"(eyJ[A-Za-z0-9_-]{4,}\.[A-Za-z0-9_-]{4,}\.[A-Za-z0-9_-]{4,})");
  static const std::regex seed(R"(S[OAUNCPX][A-Z2-7]{50,})");
  static const std::regex userinfo(R"(([A-Za-z][A-Za-z0-9+.-]*://)[^/\s:@"']+:[^/\s@"']+@)");
  // The value part steps over backslash escapes, so an escaped quote inside a JSON string does not
  // end the match early and leave the rest of the value behind.
  static const std::regex member(R"re("([A-Za-z0-9_.-]+)"(\s*:\s*)"((?:[^"\\]|\\.)*)")re");
  // The value ends at a blank, quote, comma, semicolon or ampersand: in "token=abc&page=2" only
  // "abc" is replaced.
  static const std::regex pair(R"(\b([A-Za-z0-9_.-]+)=([^\s"',;&]+))");
  std::string out;
  out.reserve(text.size());
  std::istringstream lines(text);
  std::string line;
  bool first = true;
  // std::getline returns the same single line for "a" and "a\n", so the final newline is noted
  // here and put back at the end.
  const bool endsWithNewline = !text.empty() && text.back() == '\n';
  while (std::getline(lines, line)) {
    if (!first) out += '\n';
    first = false;
    if (line.find("eyJ") != std::string::npos)
      line = std::regex_replace(line, jwt, std::string(kRedacted));
    if (hasLongBase32Run(line)) line = std::regex_replace(line, seed, std::string(kRedacted));
    // The marker is part of a replacement format here, where "$" has a special meaning, so
    // kRedacted must not contain one.
    if (line.find("://") != std::string::npos && line.find('@') != std::string::npos)
      line = std::regex_replace(line, userinfo, "$1" + std::string(kRedacted) + "@");
    if (!hasSecretWord(line)) {
      out += line;
      continue;
    }
    std::string rebuilt;
    // Rebuilds the line from the text between matches and the matches themselves, changing only
    // those whose first group is a secret name. The result is swapped into line after the loop,
    // because the iterators point into line until then; the second call thus works on the outcome
    // of the first.
    auto replaceNamed = [&](const std::regex& re, auto&& build) {
      rebuilt.clear();
      auto begin = std::sregex_iterator(line.begin(), line.end(), re);
      std::size_t last = 0;
      for (auto it = begin; it != std::sregex_iterator(); ++it) {
        const auto& m = *it;
        rebuilt.append(line, last, static_cast<std::size_t>(m.position(0)) - last);
        rebuilt += IsSecretName(m.str(1)) ? build(m) : m.str(0);
        last = static_cast<std::size_t>(m.position(0) + m.length(0));
      }
      rebuilt.append(line, last, std::string::npos);
      line.swap(rebuilt);
    };
    replaceNamed(member, [](const std::smatch& m) {
      return fmt::format("\"{}\"{}\"{}\"", m.str(1), m.str(2), kRedacted);
    });
    replaceNamed(pair,
                 [](const std::smatch& m) { return fmt::format("{}={}", m.str(1), kRedacted); });
    out += line;
  }
  if (endsWithNewline) out += '\n';
  return out;
}

namespace {

// Walks the whole tree and changes it in place. Under a secret name, a non-empty string is both
// taught to the scrubber and replaced; numbers, objects and arrays are replaced whole. Empty
// strings, nulls and booleans stay, so a reader can still see that a setting is unset or switched
// off.
void redactJson(OJson& j, Scrubber& scrubber) {
  if (j.is_object()) {
    for (auto it = j.begin(); it != j.end(); ++it) {
      if (IsSecretName(it.key())) {
        if (it.value().is_string()) {
          if (!it.value().get<std::string>().empty()) {
            scrubber.AddSecret(it.value().get<std::string>());
            it.value() = std::string(kRedacted);
          }
        } else if (!it.value().is_null() && !it.value().is_boolean()) {
          it.value() = std::string(kRedacted);
        }
        continue;
      }
      redactJson(it.value(), scrubber);
    }
  } else if (j.is_array()) {
    for (auto& e : j) redactJson(e, scrubber);
  }
}

}  // namespace

core::Result<std::string> RedactConfig(std::string_view text, Scrubber& scrubber) {
  // With exceptions turned off, bad input gives a discarded value instead of a throw. The error
  // text is fixed and quotes nothing of the input, as it ends up in errors.txt.
  auto j = OJson::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object())
    return core::Fail(core::Error::New("config.json is not a JSON object"));
  redactJson(j, scrubber);
  // The environment overrides: values under names that say nothing may still be URLs with
  // credentials; the scrubber's patterns see to those below.
  std::string out = j.dump(2);
  return scrubber.Scrub(out);
}

namespace {

// Owns the file descriptor and the libarchive writer. Call Open first, then Add for each file,
// then Close; only a successful Close tells that the archive is complete. The destructor releases
// both on early returns too.
class TarGz {
 public:
  explicit TarGz(const std::string& path) : path_(path) {}
  ~TarGz() {
    // The writer goes before the descriptor, since freeing it may still write pending data there,
    // and libarchive does not close a descriptor it was handed.
    if (a_) archive_write_free(a_);
    if (fd_ >= 0) ::close(fd_);
  }

  // The mode given to open applies only when the file is created, so fchmod also narrows the
  // rights of a file that was already there. On failure, whatever was opened is left to the
  // destructor.
  core::Error Open() {
    // The bundle holds logs: only its owner reads it.
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd_ < 0) return core::Errorf("cannot write {}: {}", path_, std::strerror(errno));
    ::fchmod(fd_, 0600);
    a_ = archive_write_new();
    if (!a_ || archive_write_add_filter_gzip(a_) != ARCHIVE_OK ||
        archive_write_set_format_pax_restricted(a_) != ARCHIVE_OK ||
        archive_write_open_fd(a_, fd_) != ARCHIVE_OK)
      return core::Errorf("cannot start the archive {}: {}", path_,
                          a_ ? archive_error_string(a_) : "out of memory");
    return {};
  }

  core::Error Add(const std::string& name, std::string_view content) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, name.c_str());
    // A tar header comes before the data and states its length, so the size must be set before the
    // header is written and must equal what follows.
    archive_entry_set_size(e, static_cast<la_int64_t>(content.size()));
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, 0600);
    archive_entry_set_mtime(e, std::time(nullptr), 0);
    core::Error err;
    if (archive_write_header(a_, e) != ARCHIVE_OK) {
      err = core::Errorf("archive {}: {}", name, archive_error_string(a_));
    } else if (!content.empty() && archive_write_data(a_, content.data(), content.size()) < 0) {
      err = core::Errorf("archive {}: {}", name, archive_error_string(a_));
    }
    // Reached on success and failure alike, so the entry is not leaked; the writer keeps no need
    // of it after the data.
    archive_entry_free(e);
    return err;
  }

  core::Error Close() {
    if (archive_write_close(a_) != ARCHIVE_OK)
      return core::Errorf("cannot finish {}: {}", path_, archive_error_string(a_));
    // EINVAL means that the target, such as a pipe, cannot be synced, which is no loss of data.
    // Other errors count, because the bytes may not have reached the disk.
    if (::fsync(fd_) != 0 && errno != EINVAL)
      return core::Errorf("cannot finish {}: {}", path_, std::strerror(errno));
    return {};
  }

 private:
  std::string path_;
  int fd_ = -1;
  archive* a_ = nullptr;
};

// Returns nothing when the file cannot be opened, and an empty string for an empty file. With the
// default cap of 64 MiB, a log of 100 MiB is read from offset 36 MiB to its end.
std::optional<std::string> readFile(const std::string& path, std::size_t cap = 64u << 20) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  // A log over the cap keeps its end, where the trouble is.
  const std::streamoff start =
      size > static_cast<std::streamoff>(cap) ? size - static_cast<std::streamoff>(cap) : 0;
  in.seekg(start);
  std::string text(static_cast<std::size_t>(size - start), '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  // The log may be rotated or cut while it is read; this drops the unread zero bytes at the end.
  // What is appended after the size was taken is not read.
  text.resize(static_cast<std::size_t>(in.gcount()));
  return text;
}

// An explicit setting wins, then the Docker environment, then the default socket.
std::string engineSocketOf(const DiagnoseSettings& s) {
  if (!s.engineSocket.empty()) return s.engineSocket;
  if (auto o = docker::OptionsFromEnv()) return o->socketPath;
  return std::string(docker::kDefaultSocket);
}

OJson buildValues() {
  OJson b;
  b["version"] = std::string(platform::Version());
  b["environment"] = platform::EnvironmentString(platform::Environment());
  b["os"] = std::string(platform::OsName());
  b["arch"] = std::string(platform::ArchName());
  b["backendUrl"] = std::string(platform::DefaultBackendUrl());
  b["dashboardUrl"] = std::string(platform::DefaultDashboardUrl());
  b["natsUrl"] = std::string(platform::DefaultNatsUrl());
  b["staticUrl"] = std::string(platform::DefaultStaticUrl());
  b["k3sImage"] = std::string(platform::K3sClusterImage());
  b["makerRegistry"] = std::string(platform::MakerRegistryHost());
  b["registryProxyImage"] = std::string(platform::DefaultRegistryProxyImage());
  return b;
}

// Follows the keys one by one and gives an empty string when a step is missing or the value is
// null. Strings come without quotes, other values as JSON text, so both "8" and 8 give 8.
std::string nested(const nlohmann::json& j, std::initializer_list<const char*> path) {
  const nlohmann::json* cur = &j;
  for (const char* k : path) {
    if (!cur->is_object() || !cur->contains(k)) return {};
    cur = &(*cur)[k];
  }
  return cur->is_string() ? cur->get<std::string>() : (cur->is_null() ? "" : cur->dump());
}

}  // namespace

// The time is cut to whole seconds, as %S would otherwise print a fraction, and is given in UTC:
// 07:08:09.9 becomes T070809Z.
std::string DefaultDiagnosticsName(std::chrono::system_clock::time_point t) {
  return fmt::format("vexa-node-diagnostics-{:%Y%m%dT%H%M%SZ}.tar.gz",
                     std::chrono::floor<std::chrono::seconds>(t));
}

core::Error WriteDiagnostics(const DiagnoseSettings& s, const core::Context& ctx) {
  Scrubber scrub;
  std::vector<std::string> errors;
  // Contents must wait here unscrubbed: a secret learnt late, from a container's environment, may
  // also stand in a file gathered earlier.
  std::vector<std::pair<std::string, std::string>> files;  // name, content (scrubbed later)

  // config.json first: its secrets teach the scrubber what to look for everywhere else.
  if (auto text = readFile(s.configFile, 1u << 20)) {
    if (auto red = RedactConfig(*text, scrub)) {
      files.emplace_back("config.json", *red);
    } else {
      // Text that does not parse cannot be redacted by name, so the file is left out instead of
      // being added as it is.
      errors.push_back(fmt::format("config.json left out: {}", red.error().message()));
    }
  } else {
    errors.push_back(fmt::format("config.json: {} cannot be read", s.configFile));
  }

  // The engine and the cluster's containers. Registry proxies carry their upstream password in
  // their environment: it is learnt here, and the environment never goes into the bundle.
  const std::string socket = engineSocketOf(s);
  {
    docker::ClientOptions o;
    o.socketPath = socket;
    docker::Client c(o);
    // One time limit covers all engine calls below together, not each of them; the cluster calls
    // later get a limit of their own.
    const auto bounded = core::Context::WithTimeout(ctx, s.bound);
    // Doubles as the test of whether the engine answers: if it fails, the other calls are skipped
    // and one line reports it.
    if (auto v = c.Call(bounded, "GET", "/version")) {
      files.emplace_back("engine/version.json", v->body);
      if (auto info = c.Call(bounded, "GET", "/info")) {
        files.emplace_back("engine/info.json", info->body);
      } else {
        errors.push_back("engine info: " + info.error().message());
      }
      if (auto list = c.ContainerList(bounded, true, {{"label", {"app=k3d"}}})) {
        OJson containers = OJson::array();
        for (const auto& ctr : *list) {
          if (auto info = c.ContainerInspect(bounded, ctr.id))
            for (const auto& e : info->env) {
              // Splits at the first "=" only, since values may hold more: "DB_PASSWORD=a=b"
              // teaches the scrubber "a=b".
              const auto eq = e.find('=');
              if (eq != std::string::npos && IsSecretName(e.substr(0, eq)))
                scrub.AddSecret(e.substr(eq + 1));
            }
          for (const auto& [k, v] : ctr.labels)
            if (IsSecretName(k)) scrub.AddSecret(v);
          OJson one;
          // Docker reports names with a leading slash, which substr(1) removes; a container
          // without names is listed by its id.
          one["name"] = ctr.names.empty() ? ctr.id : ctr.names.front().substr(1);
          one["image"] = ctr.image;
          one["state"] = ctr.state;
          one["status"] = ctr.status;
          auto role = ctr.labels.find("k3d.role");
          one["role"] = role == ctr.labels.end() ? "" : role->second;
          OJson ports = OJson::array();
          for (const auto& p : ctr.ports)
            if (p.publicPort)
              ports.push_back(
                  fmt::format("{}:{}->{}/{}", p.ip, p.publicPort, p.privatePort, p.type));
          one["ports"] = ports;
          containers.push_back(std::move(one));
        }
        files.emplace_back("cluster/containers.json", containers.dump(2));
      } else {
        errors.push_back("cluster containers: " + list.error().message());
      }
    } else {
      errors.push_back(fmt::format("engine at {}: {}", socket, v.error().message()));
    }
  }

  // Kubernetes nodes and pods, summed up (no specs: they may carry workload settings).
  {
    const std::string path =
        s.kubeconfigPath.empty() ? kube::DefaultKubeconfigPath() : s.kubeconfigPath;
    std::error_code ec;
    if (!fs::exists(path, ec)) {
      errors.push_back(fmt::format("kubernetes: no access configuration at {}", path));
    } else if (auto rc = kube::RestConfigFromFile(path); !rc) {
      errors.push_back("kubernetes: " + rc.error().message());
    } else {
      kube::RestClientOptions ko;
      ko.ctx = core::Context::WithTimeout(ctx, s.bound);
      kube::Clientset cs(std::make_shared<const kube::RestClient>(*rc, ko));
      if (auto nodes = cs.ListNodes()) {
        OJson list = OJson::array();
        for (const auto& n : nodes->value("items", nlohmann::json::array())) {
          OJson one;
          one["name"] = nested(n, {"metadata", "name"});
          // Stays empty when the node reports no Ready condition, which keeps that case apart from
          // "False" and "Unknown".
          std::string ready;
          for (const auto& c : n.value("status", nlohmann::json::object())
                                   .value("conditions", nlohmann::json::array()))
            if (c.value("type", "") == "Ready") ready = c.value("status", "");
          one["ready"] = ready;
          one["kubeletVersion"] = nested(n, {"status", "nodeInfo", "kubeletVersion"});
          one["cpu"] = nested(n, {"status", "capacity", "cpu"});
          one["memory"] = nested(n, {"status", "capacity", "memory"});
          list.push_back(std::move(one));
        }
        files.emplace_back("kubernetes/nodes.json", list.dump(2));
      } else {
        errors.push_back("kubernetes nodes: " + nodes.error().message());
      }
      if (auto pods = cs.RawGet("/api/v1/pods")) {
        auto j = nlohmann::json::parse(*pods, nullptr, false);
        OJson list = OJson::array();
        if (j.is_object())
          for (const auto& p : j.value("items", nlohmann::json::array())) {
            OJson one;
            one["namespace"] = nested(p, {"metadata", "namespace"});
            one["name"] = nested(p, {"metadata", "name"});
            one["phase"] = nested(p, {"status", "phase"});
            // Sums over the pod's containers: two containers, one of them ready, with 3 and 1
            // restarts give "1/2" and 4. A pod without container statuses yet shows "0/0".
            int restarts = 0, ready = 0, total = 0;
            for (const auto& cs2 : p.value("status", nlohmann::json::object())
                                       .value("containerStatuses", nlohmann::json::array())) {
              ++total;
              if (cs2.value("ready", false)) ++ready;
              restarts += cs2.value("restartCount", 0);
            }
            one["ready"] = fmt::format("{}/{}", ready, total);
            one["restarts"] = restarts;
            one["node"] = nested(p, {"spec", "nodeName"});
            list.push_back(std::move(one));
          }
        files.emplace_back("kubernetes/pods.json", list.dump(2));
      } else {
        errors.push_back("kubernetes pods: " + pods.error().message());
      }
    }
  }

  // The service log and its backups.
  if (!s.logFile.empty()) {
    const fs::path log(s.logFile);
    if (auto text = readFile(s.logFile)) {
      files.emplace_back("logs/" + log.filename().string(), *text);
    } else {
      errors.push_back(fmt::format("log: {} cannot be read", s.logFile));
    }
    std::error_code ec;
    // With the error code, a folder that cannot be opened yields no entries instead of throwing,
    // and the bundle goes on without backups.
    for (const auto& e : fs::directory_iterator(log.parent_path(), ec)) {
      const std::string name = e.path().filename().string();
      if (!logging::BackupTime(log.filename().string(), name)) continue;
      if (auto text = readFile(e.path().string())) files.emplace_back("logs/" + name, *text);
    }
  }

  OJson checks;
  checks["checks"] = ChecksJson(s.checks);
  files.emplace_back("checks.json", checks.dump(2));
  files.emplace_back("checks.txt", ChecksText(s.checks));
  files.emplace_back("build.json", buildValues().dump(2));
  std::string errText;
  for (const auto& e : errors) errText += e + "\n";
  // Written only when something went wrong. Being an ordinary entry of files, it is scrubbed like
  // the rest, which matters because error messages may quote URLs.
  if (!errText.empty()) files.emplace_back("errors.txt", errText);
  files.emplace_back(
      "README.txt",
      "Vexa Node diagnostics, made by \"vexa-node ctl diagnose\".\n"
      "The API key, passwords, tokens, JWTs and seeds are replaced by <redacted>.\n"
      "checks.txt: what the node checked; logs/: the service log and its backups;\n"
      "engine/: the container engine; cluster/ and kubernetes/: the local cluster;\n"
      "build.json: this program's build; errors.txt: what could not be collected.\n");

  const std::string top = fs::path(s.output).filename().string();
  // Everything unpacks into one folder named after the output: "out/node.tar.gz" gives "node". A
  // name without ".tar" is used whole, and ".tar.gz" alone leaves nothing, so the fixed name steps
  // in.
  std::string folder = top;
  if (auto dot = folder.find(".tar"); dot != std::string::npos) folder = folder.substr(0, dot);
  if (folder.empty()) folder = "vexa-node-diagnostics";
  TarGz tar(s.output);
  if (auto err = tar.Open()) return err;
  // Scrubbing happens here, after the last AddSecret, so each file is checked against the full set
  // of learnt secrets. Entry names are not scrubbed.
  for (const auto& [name, content] : files)
    if (auto err = tar.Add(folder + "/" + name, scrub.Scrub(content))) return err;
  return tar.Close();
}

}  // namespace control
