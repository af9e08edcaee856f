#pragma once
// Starts the stand-in binary on a free loopback port in a private folder and talks to it with
// the real kubectl (private HOME and KUBECONFIG, so discovery caches never mix) or an HTTPS
// client holding the admin client certificate.
#include <httplib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/process.hpp"
#include "core/strings.hpp"
#include "test_env.hpp"

namespace kubeworld::testing {

// A file that cannot be opened gives an empty text. Start relies on this: no address is found in
// it and the port stays 0.
inline std::string ReadText(const std::filesystem::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class StandIn {
 public:
  explicit StandIn(std::vector<std::string> extra = {}) : extra_(std::move(extra)) {
    char tmpl[] = "/tmp/kubeworld-XXXXXX";
    dir_ = mkdtemp(tmpl);
    Start();
  }
  // Stops and starts again on the same data folder (and a new port).
  void Restart() {
    Stop();
    // Start takes the existence of this file as the sign of readiness, so a leftover one would end
    // the wait at once and yield the old port.
    std::filesystem::remove(Kubeconfig());
    // Zeroed so that a failed second start shows as Up() being false.
    port_ = 0;
    Start();
  }
  void Start() {
    auto extra = extra_;
    std::vector<std::string> argv = {vexa::test::Path("VEXA_KUBE_STANDIN"), "--listen",
                                     "127.0.0.1:0", "--data-dir", dir_ + "/data",
                                     "--kubeconfig", Kubeconfig(), "--start-delay-ms", "200"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    pid_ = fork();
    if (pid_ == 0) {
      std::string log = dir_ + "/standin.log";
      // Mode "w" empties the log, so after a Restart it holds the output of the latest run only.
      FILE* f = std::freopen(log.c_str(), "w", stderr);
      (void)f;
      // execv needs a null-terminated array of mutable pointers. They point into the strings of
      // argv, which must stay unchanged until the call.
      std::vector<char*> cargv;
      for (auto& a : argv) cargv.push_back(a.data());
      cargv.push_back(nullptr);
      execv(cargv[0], cargv.data());
      // Reached only when execv fails. _exit skips the exit handlers and stream buffers copied
      // from the test process, which would otherwise run or be written twice.
      _exit(127);
    }
    // Ready once the kubeconfig exists (it is written after the port is bound).
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!std::filesystem::exists(Kubeconfig()) && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::string kc = ReadText(Kubeconfig());
    auto pos = kc.find("server: https://127.0.0.1:");
    if (pos != std::string::npos) port_ = std::stoi(kc.substr(pos + 26));
  }
  ~StandIn() {
    // The process has to end before its folder is removed, or it could still write there.
    Stop();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  void Stop() {
    // Makes a second Stop harmless, and keeps a failed fork's -1 away from kill, where it would
    // mean every process the user may signal.
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status = 0;
      // Bounded: a stand-in that does not stop is a fault to see, not a test that hangs.
      auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
      // With WNOHANG the result is 0 while the child still runs; once it has ended, this call also
      // reaps it.
      while (waitpid(pid_, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() >= until) {
          ADD_FAILURE() << "the stand-in did not stop on SIGTERM within 15 s; killed";
          kill(pid_, SIGKILL);
          waitpid(pid_, &status, 0);
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      pid_ = -1;
    }
  }
  bool Up() const { return port_ > 0; }
  int Port() const { return port_; }
  std::string Dir() const { return dir_; }
  std::string Kubeconfig() const { return dir_ + "/kubeconfig.yaml"; }

  // A kubectl that could not be run comes back as exit code -1 with the reason in err, so callers
  // need only one kind of check.
  core::ProcessResult Kubectl(const std::vector<std::string>& args,
                              std::optional<std::string> stdinData = std::nullopt) const {
    std::vector<std::string> argv = {"kubectl"};
    argv.insert(argv.end(), args.begin(), args.end());
    core::ProcessOptions o;
    o.env = {{"HOME", dir_}, {"KUBECONFIG", Kubeconfig()}};
    o.stdinData = std::move(stdinData);
    auto r = core::RunProcess(argv, o);
    if (!r) return core::ProcessResult{-1, 0, "", r.error().message()};
    return *r;
  }

  // Without the certificate the caller is an unidentified client, but the server is still verified
  // against the CA in the data folder.
  std::unique_ptr<httplib::SSLClient> Client(bool withCert = true) const {
    std::unique_ptr<httplib::SSLClient> c;
    if (withCert)
      c = std::make_unique<httplib::SSLClient>("127.0.0.1", port_,
                                               dir_ + "/data/tls/client-admin.crt",
                                               dir_ + "/data/tls/client-admin.key");
    else
      c = std::make_unique<httplib::SSLClient>("127.0.0.1", port_);
    c->set_ca_cert_path((dir_ + "/data/tls/ca.crt").c_str());
    c->enable_server_certificate_verification(true);
    c->set_read_timeout(10);
    return c;
  }

  // Sets status to -1 and returns null when no answer came. A body that is not JSON is returned as
  // a JSON string, so plain text answers can be compared too.
  nlohmann::json GetJson(const std::string& path, int* status = nullptr) const {
    auto r = Client()->Get(path);
    if (status) *status = r ? r->status : -1;
    if (!r) return nullptr;
    try {
      return nlohmann::json::parse(r->body);
    } catch (...) {
      return r->body;
    }
  }

  // Polls `probe` until it holds or the deadline passes.
  static bool Eventually(const std::function<bool()>& probe,
                         std::chrono::milliseconds limit = std::chrono::seconds(15)) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (probe()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // One last try after the deadline catches a change made during the final sleep, and means that
    // even a zero limit probes once.
    return probe();
  }

 private:
  std::vector<std::string> extra_;
  std::string dir_;
  pid_t pid_ = -1;
  int port_ = 0;
};

inline bool HaveKubectl() { return core::LookPath("kubectl").has_value(); }

// The smallest definition of one of the operator's resource types (vexanodes, workloads...).
inline nlohmann::json NodeCrd(const std::string& plural, const std::string& kind) {
  using nlohmann::json;
  // The API requires a definition to be named plural, dot, group: "vexanodes" becomes
  // "vexanodes.node.vexa.network". The group is written twice here and both places must agree.
  return {{"apiVersion", "apiextensions.k8s.io/v1"},
          {"kind", "CustomResourceDefinition"},
          {"metadata", {{"name", plural + ".node.vexa.network"}}},
          {"spec",
           {{"group", "node.vexa.network"},
            {"names", {{"kind", kind}, {"plural", plural}}},
            {"scope", "Namespaced"},
            {"versions", json::array({{{"name", "v1"}, {"served", true}, {"storage", true}}})}}}};
}

}  // namespace kubeworld::testing
