// The NATS command envelope and the argument decoders of the commands: nothing outside may crash
// them, and a node-monitor path that is accepted never climbs out of the service.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/strings.hpp"
#include "nats/envelope.hpp"
#include "nats/log_upload.hpp"
#include "nats/server.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto p = natsclient::DecodeNatsPayload(text);
  if (!p) {
    if (p.error().message().empty()) std::abort();
  } else if (p->Data.Args) {
    const natsclient::Json& args = *p->Data.Args;
    if (auto r = natsclient::DecodeUploadLogRequest(args)) {
      auto lr = natsclient::ToLogRequest(*r);
      if ((lr.TailLines && *lr.TailLines < 1) || (lr.LimitBytes && *lr.LimitBytes < 1)) {
        std::abort();
      }
      if (r->LogId.empty() || (r->Since && r->SinceTime)) std::abort();
    }
    (void)natsclient::DecodeUploadSystemLogRequest(args);
    if (args.contains("url") && args["url"].is_string()) {
      (void)natsclient::NodeMonitorPath(args["url"].get<std::string>());
    }
  }
  // The raw input as a node-monitor url.
  if (auto path = natsclient::NodeMonitorPath(std::string(text))) {
    if (path->empty() || (*path)[0] != '/') std::abort();
    for (const auto& seg : core::Split(*path, "/")) {
      if (seg == ".." || seg == ".") std::abort();
    }
  }
  return 0;
}
