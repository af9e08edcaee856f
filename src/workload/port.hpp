#pragma once
// Workload port texts: the parser of "[host:]hostPort[:containerPort][/protocol]" and the reader
// of the port annotation on Kubernetes objects. The port record itself, its protocol and its
// text and JSON forms are config::Port: the node configuration stores the same records.
#include <string>
#include <string_view>
#include <vector>

#include "config/port.hpp"
#include "core/error.hpp"

namespace workload {

// A decimal integer (optional sign, leading zeros allowed, no blanks) from 1 to 65535.
core::Result<int> PortNumberFromString(std::string_view text);

struct PortAndProtocol {
  int Port = 0;
  config::Protocol Protocol = config::Protocol::TCP;
};
// "port" or "port/protocol".
core::Result<PortAndProtocol> ParsePortProtocolFromString(std::string_view fragment);

// "[host:]hostPort[:containerPort][/protocol]" and the shorter forms.
core::Result<config::Port> PortFromString(std::string_view text);

// A comma-separated list of port texts; blank pieces are skipped, order and repeats kept.
core::Result<std::vector<config::Port>> ParsePortAnnotation(std::string_view text);

}  // namespace workload
