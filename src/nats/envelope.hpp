#pragma once
// The command envelope the backend sends over NATS, and the reply.
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "nats/config.hpp"

namespace natsclient {

struct NatsMessage {
  std::optional<std::string> Command;
  std::optional<Json> Args;  // an object when present
};

struct NatsPayload {
  std::optional<std::string> Pattern;  // routing label of the sender; only logged
  NatsMessage Data;
};

// A reply: an object of dynamic values, sent JSON-encoded.
using NatsReply = Json;

// Decodes a message's data. Keys match without regard to case (of two spellings of one key the
// later one counts), unknown keys are ignored, null leaves a field absent, and a
// value of the wrong kind fails.
core::Result<NatsPayload> DecodeNatsPayload(std::string_view data);

Json ToJson(const NatsPayload& p);

// The text of a dynamic value as it appears in error messages: texts bare, the rest as JSON.
std::string ValueText(const Json& v);

}  // namespace natsclient
