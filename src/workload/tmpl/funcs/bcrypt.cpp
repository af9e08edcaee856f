// bcrypt: Blowfish with the expensive key schedule, as in OpenBSD's and the reference's
// implementations ($2a$, the key's terminating NUL included).
#include <fmt/format.h>

#include <array>
#include <cstring>
#include <string>
#include <string_view>

#include "workload/tmpl/funcs/blowfish_pi.hpp"
#include "workload/tmpl/funcs/support.hpp"

namespace workload::tmpl::funcs {
namespace crypto {
namespace {

// Computes a bcrypt password hash: BcryptHash keys a Blowfish cipher from password and salt,
// repeats the key schedule 2^cost times, encrypts a fixed text with the result and formats it. The
// subkeys and S-boxes live in one object and expand changes them in place, so the calls must keep
// their order: the salted expansion first, then password and salt in turn, then the encryption.
class Blowfish {
 public:
  Blowfish() {
    std::memcpy(p_.data(), kPiWords, sizeof p_);
    std::memcpy(s_.data(), kPiWords + 18, sizeof s_);
  }
  void encrypt(std::uint32_t& l, std::uint32_t& r) const {
    std::uint32_t xl = l, xr = r;
    xl ^= p_[0];
    for (int i = 1; i <= 16; i += 2) {
      xr ^= f(xl) ^ p_[static_cast<std::size_t>(i)];
      xl ^= f(xr) ^ p_[static_cast<std::size_t>(i + 1)];
    }
    xr ^= p_[17];
    l = xr;
    r = xl;
  }
  // The key schedule; with a salt, the salt's words are mixed into each block first.
  void expand(std::string_view key, std::string_view salt) {
    std::size_t j = 0;
    for (auto& w : p_) w ^= word(key, j);
    std::uint32_t l = 0, r = 0;
    // Not reset between the two fills: the 9 blocks for p_ use up 72 salt bytes, so with a 16-byte
    // salt the S-boxes start at byte 8.
    std::size_t k = 0;
    auto fill = [&](std::uint32_t* out, std::size_t n) {
      for (std::size_t i = 0; i < n; i += 2) {
        if (!salt.empty()) {
          l ^= word(salt, k);
          r ^= word(salt, k);
        }
        // l and r carry over from block to block, and each encryption already uses the words
        // replaced before it.
        encrypt(l, r);
        out[i] = l;
        out[i + 1] = r;
      }
    };
    fill(p_.data(), p_.size());
    fill(s_.data(), s_.size());
  }

 private:
  // Reads cyclically, so data must not be empty: "ab" with its NUL gives 61 62 00 61 and leaves j
  // at 1.
  static std::uint32_t word(std::string_view data, std::size_t& j) {
    std::uint32_t w = 0;
    for (int i = 0; i < 4; ++i) {
      w = (w << 8) | static_cast<unsigned char>(data[j]);
      j = (j + 1) % data.size();
    }
    return w;
  }
  std::uint32_t f(std::uint32_t x) const {
    return ((s_[x >> 24] + s_[256 + ((x >> 16) & 0xFF)]) ^ s_[512 + ((x >> 8) & 0xFF)]) +
           s_[768 + (x & 0xFF)];
  }
  std::array<std::uint32_t, 18> p_;
  std::array<std::uint32_t, 1024> s_;
};

constexpr std::string_view kBcryptAlphabet =
    "./ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

// Base64 in bcrypt's alphabet, without padding.
std::string bcryptBase64(const unsigned char* p, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; i += 3) {
    std::uint32_t v = static_cast<std::uint32_t>(p[i]) << 16;
    if (i + 1 < n) v |= static_cast<std::uint32_t>(p[i + 1]) << 8;
    if (i + 2 < n) v |= p[i + 2];
    // One leftover byte gives 2 characters and two give 3, so the 16-byte salt becomes 22
    // characters and the 23 hash bytes become 31.
    std::size_t chars = n - i >= 3 ? 4 : n - i + 1;
    for (std::size_t k = 0; k < chars; ++k) out += kBcryptAlphabet[(v >> (18 - 6 * k)) & 0x3F];
  }
  return out;
}

}  // namespace
}  // namespace crypto

std::string BcryptHash(std::string_view password, int cost, const unsigned char salt[16]) {
  using crypto::Blowfish;
  std::string key(password);
  key += '\0';  // the terminating NUL takes part, as in the C implementations
  std::string_view saltView(reinterpret_cast<const char*>(salt), 16);
  Blowfish bf;
  bf.expand(key, saltView);
  // A cost of 10 means 1024 rounds of two unsalted expansions each.
  for (std::uint64_t i = 0; i < (1ULL << cost); ++i) {
    bf.expand(key, {});
    bf.expand(saltView, {});
  }
  static constexpr char kMagic[] = "OrpheanBeholderScryDoubt";
  std::array<std::uint32_t, 6> words{};
  for (std::size_t i = 0; i < 6; ++i) {
    for (std::size_t k = 0; k < 4; ++k) {
      // Packed big-endian: "Orph" becomes 0x4F727068.
      words[i] = (words[i] << 8) | static_cast<unsigned char>(kMagic[i * 4 + k]);
    }
  }
  for (std::size_t i = 0; i < 6; i += 2) {
    for (int n = 0; n < 64; ++n) bf.encrypt(words[i], words[i + 1]);
  }
  unsigned char out[24];
  for (std::size_t i = 0; i < 6; ++i) {
    for (std::size_t k = 0; k < 4; ++k)
      out[i * 4 + k] = static_cast<unsigned char>(words[i] >> (24 - 8 * k));
  }
  // Only 23 of the 24 bytes are written, as every implementation does.
  return fmt::format("$2a${:02}${}{}", cost, crypto::bcryptBase64(salt, 16),
                     crypto::bcryptBase64(out, 23));
}

}  // namespace workload::tmpl::funcs
