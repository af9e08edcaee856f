#pragma once
// A template host on loopback for tests and benchmarks: serves fixed bodies by path and counts
// requests.
#include <httplib.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace wltest {

class TemplateHost {
 public:
  TemplateHost() {
    server_.Get(R"(/(.*))", [this](const httplib::Request& req, httplib::Response& res) {
      ++requests_;
      std::lock_guard lock(mu_);
      auto it = bodies_.find(req.path);
      if (it == bodies_.end()) {
        res.status = 404;
        res.set_content("not found", "text/plain");
        return;
      }
      res.set_content(it->second.first, it->second.second);
    });
    // One request per connection: a kept-alive connection would hold stop() for its timeout.
    server_.set_keep_alive_max_count(1);
    // The socket listens once bound, so requests made before the loop starts simply wait.
    server_.set_tcp_nodelay(true);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~TemplateHost() {
    server_.stop();
    thread_.join();
  }
  void serve(const std::string& path, const std::string& body,
             const std::string& contentType = "application/yaml") {
    std::lock_guard lock(mu_);
    bodies_[path] = {body, contentType};
  }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  int requests() const { return requests_; }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::atomic<int> requests_{0};
  std::mutex mu_;
  std::map<std::string, std::pair<std::string, std::string>> bodies_;  // path -> body, type
};

}  // namespace wltest
