// Decoding backend answers: every record either decodes or fails with a message, and a decoded
// record written out and read back writes out the same text again. A 400 answer with any body
// maps to a bad request error.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "backend/client.hpp"
#include "backend/records.hpp"

namespace {

template <class T>
void roundTrip(std::string_view text) {
  auto first = backend::Decode<T>(text);
  if (!first) {
    if (first.error().message().empty()) std::abort();
    return;
  }
  std::string once = backend::ToJson(*first).dump();
  auto second = backend::Decode<T>(once);
  if (!second) std::abort();
  if (backend::ToJson(*second).dump() != once) std::abort();
}

void list(std::string_view text) {
  auto first = backend::Decode<std::vector<backend::Workloads>>(text);
  if (!first) return;
  backend::Json a = backend::Json::array();
  for (const auto& w : *first) a.push_back(backend::ToJson(w));
  auto second = backend::Decode<std::vector<backend::Workloads>>(a.dump());
  if (!second || *second != *first) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  roundTrip<backend::ClientConfig>(text);
  roundTrip<backend::Resource>(text);
  roundTrip<backend::WorkloadDescription>(text);
  roundTrip<backend::NodeMetadataPayload>(text);
  roundTrip<backend::RunStateResponse>(text);
  roundTrip<backend::UserJwt>(text);
  roundTrip<backend::ServerHealth>(text);
  roundTrip<backend::UploadLogStatus>(text);
  list(text);

  http::Response answer;
  answer.statusCode = 400;
  answer.status = "400 Bad Request";
  answer.body = std::string(text);
  auto err = backend::HandleError(answer);
  if (!err || !err.message().starts_with("bad request: ")) std::abort();
  if (!core::as<backend::ErrBadRequest>(err)) std::abort();
  return 0;
}
