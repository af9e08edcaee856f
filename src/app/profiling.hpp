#pragma once
// The optional diagnostics listener: thread list, counters and memory figures of the process.
#include <atomic>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "log/logger.hpp"

namespace httplib {
class Server;
}

namespace app {

class ProfilingListener {
 public:
  // Serves on address ("host:port") from a thread of its own. extraCounters adds figures of
  // the running application to /debug/counters. When serving ends (for example because the
  // address cannot be bound) the error is logged with "profile-port listener".
  ProfilingListener(std::string address, logging::Logger log,
                    std::function<nlohmann::json()> extraCounters);
  ~ProfilingListener();  // stops serving and joins
  ProfilingListener(const ProfilingListener&) = delete;
  ProfilingListener& operator=(const ProfilingListener&) = delete;

 private:
  std::unique_ptr<httplib::Server> server_;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

}  // namespace app
