/*
 * Every request, whatever its method or path, funnels into one handler on the server's own thread.
 * The handler records the request first, then looks for a stored file, then rejects paths outside
 * /api/ and unknown keys, and last gives a canned JSON answer. A single mutex guards the keys,
 * files, request log and run state, so a test can add keys or files and read the log while the
 * server is running.
 */
#pragma once
// A backend and static file host on a loopback port for one test: it records every request and
// takes only the keys it was told about.
#include <httplib.h>

#include <chrono>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace nodetest {

class FakeBackend {
 public:
  struct Request {
    std::string method;
    std::string path;
    std::string body;
    std::string apiKey;
  };

  FakeBackend() {
    auto handler = [this](const httplib::Request& req, httplib::Response& res) {
      handle(req, res);
    };
    for (const char* pattern : {R"(/.*)"}) {
      server_.Get(pattern, handler);
      server_.Post(pattern, handler);
      server_.Patch(pattern, handler);
      server_.Put(pattern, handler);
      server_.Delete(pattern, handler);
    }
    // One request per connection, so that stopping never waits for an idle keep-alive.
    server_.set_keep_alive_max_count(1);
    server_.set_tcp_nodelay(true);
    // Binding comes before the thread starts, so port_ is already set when the constructor returns
    // and Url() needs no lock.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // stop() only ends a loop that has begun.
    for (int i = 0; i < 10000 && !server_.is_running(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  ~FakeBackend() {
    // The order matters: join() would wait forever on a listen loop that nobody had told to end.
    server_.stop();
    thread_.join();
  }

  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  void AcceptKey(const std::string& key) {
    std::lock_guard lk(mu_);
    keys_.insert(key);
  }
  // A file of the static host: path -> (body, ETag).
  void File(const std::string& path, const std::string& body, const std::string& etag) {
    std::lock_guard lk(mu_);
    files_[path] = {body, etag};
  }
  std::vector<Request> Requests() const {
    std::lock_guard lk(mu_);
    return requests_;
  }
  std::vector<Request> RequestsTo(const std::string& prefix) const {
    std::vector<Request> out;
    // Filters the copy from Requests() instead of locking here, because mu_ is not recursive and a
    // second lock on the same thread would hang.
    for (const auto& r : Requests()) {
      if (r.path.rfind(prefix, 0) == 0) out.push_back(r);
    }
    return out;
  }
  void Clear() {
    std::lock_guard lk(mu_);
    requests_.clear();
  }

 private:
  void handle(const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lk(mu_);
    requests_.push_back({req.method, req.path, req.body, req.get_header_value("X-API-KEY")});
    // Stored files are matched before the key check, so they are served without a key, even under
    // /api/.
    if (auto f = files_.find(req.path); f != files_.end()) {
      res.set_header("ETag", f->second.second);
      res.set_content(f->second.first, "application/yaml");
      return;
    }
    if (req.path.rfind("/api/", 0) != 0) {
      res.status = 404;
      return;
    }
    if (!keys_.count(req.get_header_value("X-API-KEY"))) {
      res.status = 401;
      res.set_content(R"({"message":"invalid api key"})", "application/json");
      return;
    }
    if (req.path.find("/run-state") != std::string::npos) {
      const std::string state = nlohmann::json::parse(req.body).value("runState", "");
      // The answer pairs the previous state with the requested one: a first request for "RUN" gets
      // old "STOP" and new "RUN", and the next one gets old "RUN".
      res.set_content(nlohmann::json{{"oldRunState", last_}, {"newRunState", state}}.dump(),
                      "application/json");
      last_ = state;
      return;
    }
    if (req.method == "GET") {
      res.set_content("[]", "application/json");
      return;
    }
    res.set_content("{}", "application/json");
  }

  mutable std::mutex mu_;
  std::set<std::string> keys_;
  std::map<std::string, std::pair<std::string, std::string>> files_;
  std::vector<Request> requests_;
  std::string last_ = "STOP";
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

}  // namespace nodetest
