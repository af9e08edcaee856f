// The library's package-wide logger and its routing into the program's log.
#include <atomic>
#include <cstdlib>
#include <mutex>

#include "k3d/k3d.hpp"
#include "log/fields.hpp"

namespace k3d {

namespace {

// Guards the pointer held by current(), which must be locked before current() is called.
std::mutex gMu;
std::shared_ptr<const LibLogger>& current() {
  // Until SetK3dLogger is called, entries are discarded, though a Fatal one still ends the
  // process.
  static std::shared_ptr<const LibLogger> logger =
      std::make_shared<const LibLogger>(Level::Info, [](const Entry&) {});
  return logger;
}

}  // namespace

void LibLogger::Log(Level l, std::string message, std::map<std::string, logging::Value> fields) const {
  if (static_cast<int>(l) > static_cast<int>(level_)) return;
  if (formatter_) formatter_(Entry{l, std::move(message), std::move(fields)});
  // Exits after the formatter has run, so the message gets out first.
  if (l == Level::Fatal) std::exit(1);
}

// Returns a shared owner, so a logger in use survives being replaced by another thread.
std::shared_ptr<const LibLogger> Log() {
  std::lock_guard lk(gMu);
  return current();
}

core::Result<std::shared_ptr<const LibLogger>> SetK3dLogger(const std::optional<logging::Logger>& log) {
  if (!log) return core::Fail(core::Error::New("log cannot be nil"));
  logging::Logger target = *log;
  // Captures the target by value, since the formatter outlives this call.
  auto formatter = [target](const Entry& e) {
    switch (e.level) {
      case Level::Panic:
      case Level::Fatal:
      case Level::Error:
        logging::LogError(core::Error(), e.message, e.fields, target);
        break;
      // Debug and Trace share verbosity 1, so the target's own verbosity decides whether they
      // appear.
      case Level::Debug:
      case Level::Trace:
        logging::LogInfo(e.message, e.fields, target.V(1));
        break;
      default:
        logging::LogInfo(e.message, e.fields, target);
    }
  };
  auto logger = std::make_shared<const LibLogger>(Level::Info, formatter);
  std::lock_guard lk(gMu);
  current() = logger;
  return logger;
}

}  // namespace k3d
