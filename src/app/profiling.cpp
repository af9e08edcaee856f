#include "app/profiling.hpp"

#include <dirent.h>
#include <httplib.h>

#include <chrono>
#include <fstream>
#include <sstream>

#include "core/process.hpp"

namespace app {

namespace {

// A file that cannot be opened gives an empty string, as when a thread exits between the listing
// and the read.
std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::string> listDir(const std::string& path) {
  std::vector<std::string> out;
  if (DIR* d = ::opendir(path.c_str())) {
    while (dirent* e = ::readdir(d)) {
      const std::string n = e->d_name;
      if (n != "." && n != "..") out.push_back(n);
    }
    ::closedir(d);
  }
  return out;
}

nlohmann::json threads() {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& tid : listDir("/proc/self/task")) {
    std::string comm = readFile("/proc/self/task/" + tid + "/comm");
    while (!comm.empty() && comm.back() == '\n') comm.pop_back();
    // The state letter follows the parenthesised name in stat.
    const std::string stat = readFile("/proc/self/task/" + tid + "/stat");
    // The last parenthesis counts, since a name may contain some itself: in "42 (a b) S 1" it is
    // at index 7, so the state is at 9.
    const auto close = stat.rfind(')');
    const std::string state =
        close != std::string::npos && close + 2 < stat.size() ? stat.substr(close + 2, 1) : "";
    list.push_back({{"tid", tid}, {"name", comm}, {"state", state}});
  }
  return list;
}

nlohmann::json memory() {
  nlohmann::json m = nlohmann::json::object();
  std::istringstream in(readFile("/proc/self/status"));
  for (std::string line; std::getline(in, line);) {
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    const std::string key = line.substr(0, colon);
    // Values stay text with their unit, so "VmRSS:   1234 kB" becomes "VmRSS": "1234 kB".
    if (key.rfind("Vm", 0) != 0 && key.rfind("Rss", 0) != 0 && key != "Threads") continue;
    auto v = line.substr(colon + 1);
    v.erase(0, v.find_first_not_of(" \t"));
    m[key] = v;
  }
  return m;
}

void splitAddress(const std::string& addr, std::string& host, int& port) {
  const auto colon = addr.rfind(':');
  host = colon == std::string::npos ? addr : addr.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (host.empty()) host = "0.0.0.0";
  port = -1;
  if (colon != std::string::npos) {
    try {
      port = std::stoi(addr.substr(colon + 1));
    } catch (...) {
      port = -1;
    }
  }
}

}  // namespace

ProfilingListener::ProfilingListener(std::string address, logging::Logger log,
                                     std::function<nlohmann::json()> extraCounters)
    : server_(std::make_unique<httplib::Server>()) {
  auto json = [](httplib::Response& res, const nlohmann::json& j) {
    res.set_content(j.dump(2) + "\n", "application/json");
  };
  server_->Get("/debug/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("/debug/threads\n/debug/counters\n/debug/memory\n", "text/plain");
  });
  server_->Get("/debug/threads",
               [json](const httplib::Request&, httplib::Response& res) { json(res, threads()); });
  server_->Get("/debug/memory",
               [json](const httplib::Request&, httplib::Response& res) { json(res, memory()); });
  server_->Get("/debug/counters", [json, extraCounters](const httplib::Request&,
                                                        httplib::Response& res) {
    nlohmann::json c = {
        {"uptimeSeconds",
         std::chrono::duration<double>(std::chrono::steady_clock::now() - core::ProcessStartTime())
             .count()},
        {"threads", listDir("/proc/self/task").size()},
        {"openFiles", listDir("/proc/self/fd").size()},
    };
    if (extraCounters) c.update(extraCounters());
    json(res, c);
  });
  // Bind here so that a failure is reported at once and stop() always finds the socket.
  std::string host;
  int port = 0;
  splitAddress(address, host, port);
  if (port < 0 || port > 65535) {
    log.Error(core::Errorf("listen tcp {}: invalid port", address), "profile-port listener");
    return;
  }
  if (!server_->bind_to_port(host, port)) {
    log.Error(core::Errorf("listen tcp {}: address unavailable", address), "profile-port listener");
    return;
  }
  log.Info("profile-port listening", "address", address);
  thread_ = std::thread([this, log = std::move(log)] {
    server_->listen_after_bind();
    done_ = true;
    log.V(1).Info("profile-port listener ended");
  });
}

ProfilingListener::~ProfilingListener() {
  if (thread_.joinable()) {
    // stop() only ends a loop that has begun; a loop that already ended needs nothing.
    while (!server_->is_running() && !done_) std::this_thread::yield();
    server_->stop();
    thread_.join();
  }
}

}  // namespace app
