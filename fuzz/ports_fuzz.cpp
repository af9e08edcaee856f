// Port texts and annotations from workload manifests: parsing must never crash, and every port
// that parses prints to a text that parses back to the same port.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <exception>

#include <nlohmann/json.hpp>

#include "config/port.hpp"
#include "core/bounded_read.hpp"
#include "workload/port.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto check = [](const config::Port& p) {
    if (p.HostPort < 1 || p.HostPort > 65535 || p.ContainerPort < 1 || p.ContainerPort > 65535) {
      std::abort();
    }
    // A host may contain text that the printed form cannot carry (a colon cannot be in it; blanks
    // around it are trimmed), so only hosts without those round-trip.
    auto again = workload::PortFromString(p.String());
    if (!p.Host && (!again || !(*again == p))) std::abort();
    // The stored JSON form reads back to the same port. A host with bytes that are not UTF-8
    // is written the way the configuration file writes it (bad bytes replaced) and only has to
    // read back as some port.
    nlohmann::ordered_json j = p;
    std::string stored;
    bool exact = true;
    try {
      stored = j.dump();
    } catch (const nlohmann::json::type_error&) {
      stored = j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
      exact = false;
    }
    auto back = nlohmann::ordered_json::parse(stored).get<config::Port>();
    if (exact && !(back == p)) std::abort();
  };
  if (auto p = workload::PortFromString(text)) check(*p);
  if (auto ports = workload::ParsePortAnnotation(text)) {
    for (const auto& p : *ports) check(p);
  }
  // A port record of the configuration file, read through the bounded reader as the
  // configuration is: reading may refuse it, never crash.
  if (auto j = core::ReadOrderedJson(text)) {
    try {
      (void)j->get<config::Port>();
    } catch (const std::exception&) {
    }
  }
  return 0;
}
