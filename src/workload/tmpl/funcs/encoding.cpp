// Encodings (base64, JSON) and hashes.
#include <fmt/format.h>
#include <openssl/sha.h>

#include <cstdint>
#include <string_view>

#include "core/strings.hpp"
#include "workload/tmpl/funcs/support.hpp"

namespace workload::tmpl::funcs::encoding {
namespace {

Value fnToJson(Env& env, Args a) {
  try {
    return Value(JsonText(a[0], env));
  } catch (const FuncError&) {
    return Value("");  // values JSON cannot hold give an empty text
  }
}

Value fnB64enc(Env& env, Args a) { return made(env, core::Base64Encode(str(env, a[0]))); }
Value fnB64dec(Env& env, Args a) {
  // Standard alphabet with padding; a failure gives the decoder's message as the result.
  const std::string& s = str(env, a[0]);
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  std::size_t i = 0;
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (c == '\r' || c == '\n') continue;
    if (c == '=') break;
    auto k = kAlphabet.find(c);
    if (k == std::string_view::npos) {
      return Value(fmt::format("illegal base64 data at input byte {}", i));
    }
    acc = (acc << 6) | static_cast<std::uint32_t>(k);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  // Padding must complete the last quantum exactly.
  std::size_t dataChars = 0;
  for (std::size_t k = 0; k < i; ++k) dataChars += (s[k] != '\r' && s[k] != '\n');
  std::size_t rem = dataChars % 4;
  std::size_t pads = 0;
  std::size_t j = i;
  for (; j < s.size(); ++j) {
    if (s[j] == '\r' || s[j] == '\n') continue;
    if (s[j] != '=') return Value(fmt::format("illegal base64 data at input byte {}", j));
    ++pads;
  }
  if (rem == 1 || (rem != 0 && pads != 4 - rem) || (rem == 0 && pads != 0)) {
    return Value(fmt::format("illegal base64 data at input byte {}", i < s.size() ? i : s.size()));
  }
  return made(env, std::move(out));
}
Value fnSha256sum(Env& env, Args a) {
  const std::string& s = str(env, a[0]);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), digest);
  return Value(core::HexEncode(std::string_view(reinterpret_cast<char*>(digest), sizeof digest)));
}

}  // namespace
}  // namespace workload::tmpl::funcs::encoding

namespace workload::tmpl::funcs {

void AddEncodingFuncs(FuncTable& t) {
  using namespace encoding;
  AddFuncs(t, {
                  {"toJson", {1, 1, fnToJson}},
                  {"b64enc", {1, 1, fnB64enc}},
                  {"b64dec", {1, 1, fnB64dec}},
                  {"sha256sum", {1, 1, fnSha256sum}},
              });
}

}  // namespace workload::tmpl::funcs
