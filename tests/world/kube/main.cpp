// vexa-kube-standin: the Kubernetes API server of the test world.
//
//   vexa-kube-standin [--listen HOST:PORT] [--data-dir DIR] [--kubeconfig PATH] ...
//   vexa-kube-standin server [k3s server arguments]   (entry point of the node image)
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <cstring>

#include "certs.hpp"
#include "server.hpp"
#include "store.hpp"
#include "world.hpp"

namespace {

using namespace kubeworld;

// Writes one line to stderr with the time in UTC and flushes it at once. The formatted time takes
// 20 characters, well within buf.
void logLine(const std::string& level, const std::string& msg) {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  std::fprintf(stderr, "time=\"%s\" level=%s msg=\"%s\"\n", buf, level.c_str(), msg.c_str());
  std::fflush(stderr);
}

std::string base64(const std::string& in) {
  static const char* tbl = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    // The casts stop a byte of 0x80 or more from being sign-extended into the neighbouring bits.
    unsigned v = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8 | (unsigned char)in[i + 2];
    out += {tbl[v >> 18], tbl[(v >> 12) & 63], tbl[(v >> 6) & 63], tbl[v & 63]};
  }
  if (i + 1 == in.size()) {
    unsigned v = (unsigned char)in[i] << 16;
    out += {tbl[v >> 18], tbl[(v >> 12) & 63], '=', '='};
  } else if (i + 2 == in.size()) {
    // Two leftover bytes give three characters and one "=": "Hi" is 0x48 0x69, which splits into
    // 18, 6 and 36, so "SGk=".
    unsigned v = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8;
    out += {tbl[v >> 18], tbl[(v >> 12) & 63], tbl[(v >> 6) & 63], '='};
  }
  return out;
}

// Embeds the CA and the client pair as base64, which keeps each multi-line PEM on one YAML line.
// Returns false if the file can't be written or moved into place.
bool writeKubeconfig(const std::string& path, const std::string& server, const TlsMaterial& tls) {
  std::string text = fmt::format(
      "apiVersion: v1\n"
      "clusters:\n"
      "- cluster:\n"
      "    certificate-authority-data: {}\n"
      "    server: {}\n"
      "  name: default\n"
      "contexts:\n"
      "- context:\n"
      "    cluster: default\n"
      "    user: default\n"
      "  name: default\n"
      "current-context: default\n"
      "kind: Config\n"
      "preferences: {{}}\n"
      "users:\n"
      "- name: default\n"
      "  user:\n"
      "    client-certificate-data: {}\n"
      "    client-key-data: {}\n",
      base64(tls.caCertPem), server, base64(tls.clientCertPem), base64(tls.clientKeyPem));
  std::error_code ec;
  auto parent = std::filesystem::path(path).parent_path();
  // A bare file name has no parent to create. An error here is ignored because opening the file
  // below would then fail and be reported.
  if (!parent.empty()) std::filesystem::create_directories(parent, ec);
  std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::trunc);
    ::chmod(tmp.c_str(), 0600);
    out << text;
    if (!out) return false;
  }
  // The stream has been closed by the end of the inner scope, so the text is flushed before the
  // file takes its final name.
  return std::rename(tmp.c_str(), path.c_str()) == 0;
}

// Returns 2 so that callers can print the help and end with that exit status in one statement.
int usage() {
  std::fprintf(stderr,
               "usage: vexa-kube-standin [--listen HOST:PORT] [--data-dir DIR] [--kubeconfig PATH]\n"
               "         [--kubeconfig-server URL] [--tls-san NAME]... [--node-name NAME]\n"
               "         [--no-controllers] [--no-operator] [--start-delay-ms N]\n"
               "         [--capacity-cpu Q] [--capacity-memory Q] [--capacity-storage Q]\n"
               "         [--audit-log PATH] [--admin-any-peer]\n"
               "       vexa-kube-standin server [k3s server arguments]\n");
  return 2;
}

}  // namespace


// "ctr image import [--all-platforms] -" of the node image: reads the engine's image archive
// from standard input and records the tags of its manifest as images present in the node, the
// way a container runtime reports an import. Other ctr commands are not served.
static int ctrMain(const std::vector<std::string>& args) {
  // Only the first two words and the final "-" are compared; whatever stands between them, such as
  // --all-platforms, is accepted unread.
  if (args.size() < 3 || args[0] != "image" || args[1] != "import" || args.back() != "-") {
    std::fprintf(stderr, "ctr (stand-in): only \"image import [--all-platforms] -\" is served\n");
    return 1;
  }
  std::string manifest;
  // A tar archive is a row of 512-byte blocks: a header, then the entry's data filled up to a
  // whole block.
  std::vector<char> header(512);
  auto readFull = [](char* p, std::size_t n) {
    std::cin.read(p, static_cast<std::streamsize>(n));
    // A short read counts as failure, so the header loop also ends at an input that stops without
    // an end marker.
    return static_cast<std::size_t>(std::cin.gcount()) == n;
  };
  std::size_t archiveBytes = 0;
  while (readFull(header.data(), header.size())) {
    archiveBytes += header.size();
    if (header[0] == '\0') break;  // end of archive
    // A name that fills all 100 bytes has no terminating zero, so its length is bounded.
    std::string name(header.data(), strnlen(header.data(), 100));
    const std::string sizeText(header.data() + 124, strnlen(header.data() + 124, 12));
    // The size field is octal text: "00000002001" means 1025 bytes.
    const std::size_t size = std::strtoull(sizeText.c_str(), nullptr, 8);
    // Rounds up to whole blocks: 1025 gives 1536 / 512 = 3 blocks, so 1536 bytes are read. An
    // exact multiple stays as it is, and 0 stays 0.
    const std::size_t padded = (size + 511) / 512 * 512;
    std::string body(padded, '\0');
    if (padded && !readFull(body.data(), padded)) {
      std::fprintf(stderr, "ctr: unexpected end of the image archive\n");
      return 1;
    }
    archiveBytes += padded;
    // The padding is cut off, since zero bytes after the JSON would make it fail to parse.
    if (name == "manifest.json") manifest = body.substr(0, size);
  }
  // Drain what follows the end marker, as the engine's stream goes on until it is closed.
  for (char c; std::cin.get(c);) ++archiveBytes;
  // If no manifest.json was found the text is empty, which parses to a discarded value and falls
  // into the same error as bad JSON.
  nlohmann::json m = nlohmann::json::parse(manifest, nullptr, false);
  if (!m.is_array()) {
    std::fprintf(stderr, "ctr: the archive has no readable manifest.json\n");
    return 1;
  }
  const std::filesystem::path record = "/var/lib/rancher/k3s/agent/containerd/imported-images";
  std::error_code ec;
  std::filesystem::create_directories(record.parent_path(), ec);
  // Opened for appending, so records of earlier imports stay and importing a tag again adds
  // another line.
  std::ofstream out(record, std::ios::app);
  for (const auto& image : m) {
    const std::string config = image.value("Config", "");
    for (const auto& tag : image.value("RepoTags", nlohmann::json::array())) {
      if (!tag.is_string()) continue;
      out << tag.get<std::string>() << " " << config << "\n";
      std::printf("unpacking %s (%s)...done\n", tag.get<std::string>().c_str(), config.c_str());
    }
  }
  std::fflush(stdout);
  // If the record couldn't be opened the stream is in a failed state, and the exit status is 1
  // although the tags were printed.
  return out ? 0 : 1;
}

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  // The node image links ctr to this program.
  if (std::filesystem::path(argv[0]).filename() == "ctr") return ctrMain(args);
  bool k3sMode = !args.empty() && args[0] == "server";
  ServerOptions so;
  WorldOptions wo;
  std::string dataDir = "./kube-data";
  std::string kubeconfig;
  std::string kubeconfigServer;
  std::vector<std::string> sans;
  char host[256] = {0};
  // One byte less than the buffer is offered, so the zero-filled last byte ends the name even if
  // it is cut short.
  gethostname(host, sizeof host - 1);
  // These defaults are set before the arguments are read, so an explicit option still overrides
  // them.
  if (k3sMode) {
    so.host = "0.0.0.0";
    so.port = 6443;
    so.adminAnyPeer = true;  // behind the engine's port forwarding; the client cert still holds
    dataDir = "/var/lib/rancher/k3s/server/vexa-world";
    const char* out = std::getenv("K3S_KUBECONFIG_OUTPUT");
    kubeconfig = out && *out ? out : "/etc/rancher/k3s/k3s.yaml";
    kubeconfigServer = "https://127.0.0.1:6443";
    wo.nodeName = host;
    sans.push_back(host);
  }
  // Server mode starts at 1 to step over the word "server" itself.
  for (std::size_t i = k3sMode ? 1 : 0; i < args.size(); ++i) {
    std::string a = args[i];
    std::string value;
    bool hasValue = false;
    // Splits "--name=value" at the first "=", so "--kube-apiserver-arg=audit-log-path=/x" keeps
    // "audit-log-path=/x" as its value. Short options are not split.
    if (auto eq = a.find('='); eq != std::string::npos && a.rfind("--", 0) == 0) {
      value = a.substr(eq + 1);
      a = a.substr(0, eq);
      hasValue = true;
    }
    // Gives the value after "=" or else takes the following argument and moves i past it. Call it
    // once per option, as a second call could swallow the next one.
    auto next = [&]() -> std::string {
      if (hasValue) return value;
      if (i + 1 >= args.size()) {
        std::fprintf(stderr, "missing value for %s\n", a.c_str());
        std::exit(usage());
      }
      return args[++i];
    };
    if (a == "--listen") {
      std::string v = next();
      // The last colon is the separator, so a host that contains colons itself stays whole.
      auto colon = v.rfind(':');
      if (colon == std::string::npos) return usage();
      so.host = v.substr(0, colon);
      so.port = std::atoi(v.substr(colon + 1).c_str());
    } else if (a == "--https-listen-port") {
      so.port = std::atoi(next().c_str());
    } else if (a == "--data-dir" || a == "-d") {
      dataDir = next();
      // Appends the same tail as the built-in default, so "--data-dir /var/lib/rancher/k3s" lands
      // in the same folder as giving no option.
      if (k3sMode) dataDir += "/server/vexa-world";
    } else if (a == "--kubeconfig" || a == "--write-kubeconfig" || a == "-o") {
      kubeconfig = next();
    } else if (a == "--kubeconfig-server") {
      kubeconfigServer = next();
    } else if (a == "--tls-san") {
      sans.push_back(next());
    } else if (a == "--node-name") {
      wo.nodeName = next();
    } else if (a == "--no-controllers") {
      wo.controllers = false;
    } else if (a == "--no-operator") {
      wo.operatorSim = false;
    } else if (a == "--start-delay-ms") {
      wo.startDelay = std::chrono::milliseconds(std::atol(next().c_str()));
    } else if (a == "--capacity-cpu") {
      wo.capacityCpu = next();
    } else if (a == "--capacity-memory") {
      wo.capacityMemory = next();
    } else if (a == "--capacity-storage") {
      wo.capacityStorage = next();
    } else if (a == "--audit-log") {
      so.auditLogPath = next();
    } else if (a == "--admin-any-peer") {
      so.adminAnyPeer = true;
    } else if (a == "--kube-apiserver-arg") {
      std::string v = next();
      // 15 is the length of "audit-log-path="; other API server arguments are accepted and
      // dropped.
      if (v.rfind("audit-log-path=", 0) == 0) so.auditLogPath = v.substr(15);
    } else if (k3sMode) {
      // Other k3s server arguments (--disable, --token, node labels...) change nothing here.
      logLine("info", "ignoring server argument " + args[i]);
    } else if (a == "--help" || a == "-h") {
      // Reached only outside server mode, where the branch above takes all remaining arguments,
      // this one included.
      return usage();
    } else {
      std::fprintf(stderr, "unknown argument %s\n", args[i].c_str());
      return usage();
    }
  }
  // Decided after the loop so that it follows a --data-dir given anywhere on the command line.
  if (kubeconfig.empty()) kubeconfig = dataDir + "/kubeconfig.yaml";

  // Signals are taken by one thread so that a stop request ends the server cleanly.
  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGINT);
  sigaddset(&sigs, SIGTERM);
  // Must come before any thread is started: new threads inherit the mask, and sigwait needs the
  // signals blocked everywhere, or one could end the process by default action.
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);
  // Writing to a connection the peer has closed then returns an error instead of killing the
  // process.
  std::signal(SIGPIPE, SIG_IGN);

  try {
    if (!so.auditLogPath.empty()) {
      std::error_code ec;
      std::filesystem::create_directories(std::filesystem::path(so.auditLogPath).parent_path(), ec);
    }
    Store store(dataDir + "/db");
    TlsMaterial tls = LoadOrCreateTls(dataDir + "/tls", sans);
    // World receives the options on the next line, so the folder has to be filled in first.
    wo.dataDir = dataDir;
    World world(store, wo);
    ApiServer server(store, world, tls, so);
    // Binding comes before the kubeconfig is written, so the file names the port actually obtained
    // and is left untouched when listening fails.
    int port = server.Bind();
    if (port <= 0) {
      logLine("error", fmt::format("cannot listen on {}:{}", so.host, so.port));
      return 1;
    }
    if (kubeconfigServer.empty()) {
      // A wildcard or empty listen host is no destination for a client, so the loopback address
      // goes into the URL.
      std::string h = so.host == "0.0.0.0" || so.host.empty() ? "127.0.0.1" : so.host;
      kubeconfigServer = fmt::format("https://{}:{}", h, port);
    }
    if (!writeKubeconfig(kubeconfig, kubeconfigServer, tls)) {
      logLine("error", "cannot write kubeconfig " + kubeconfig);
      return 1;
    }
    world.Start();
    // Declared after the server it captures, so leaving the block joins this thread before the
    // server is destroyed.
    std::jthread sigThread([&] {
      int sig = 0;
      sigwait(&sigs, &sig);
      logLine("info", fmt::format("received signal {}, shutting down", sig));
      // Also runs after Serve has returned when the wake-up signal below ends the wait, so Stop
      // must tolerate a server that has already finished.
      server.Stop();
    });
    logLine("info", "Wrote kubeconfig " + kubeconfig);
    logLine("info", fmt::format("Running kube-apiserver on https://{}:{}", so.host, port));
    logLine("info", "k3s is up and running");
    server.Serve();
    // The world is stopped only after Serve has returned.
    world.Stop();
    // The signal thread may still wait when the server ended on its own.
    pthread_kill(sigThread.native_handle(), SIGTERM);
  } catch (const std::exception& e) {
    // Exceptions from setup, such as an unreadable CA file, end up here and become exit status 1.
    logLine("error", e.what());
    return 1;
  }
  return 0;
}
