// scrypt (RFC 7914) for derivePassword. The library builds are compiled for size, and the
// generic implementation spends its time converting byte order inside the mixing loop; this one
// keeps the blocks as native 32-bit words from the first PBKDF2 to the last.
#include <openssl/evp.h>

#include <cstring>
#include <memory>

#include "workload/tmpl/funcs/support.hpp"

namespace workload::tmpl::funcs {
namespace {

inline std::uint32_t rotl(std::uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

// out = Salsa20/8(a xor b), 16 words.
inline void salsa8Xor(const std::uint32_t* a, const std::uint32_t* b, std::uint32_t* out) {
  std::uint32_t in[16], x[16];
  for (int i = 0; i < 16; ++i) in[i] = x[i] = a[i] ^ b[i];
  for (int round = 0; round < 8; round += 2) {
    x[4] ^= rotl(x[0] + x[12], 7), x[8] ^= rotl(x[4] + x[0], 9);
    x[12] ^= rotl(x[8] + x[4], 13), x[0] ^= rotl(x[12] + x[8], 18);
    x[9] ^= rotl(x[5] + x[1], 7), x[13] ^= rotl(x[9] + x[5], 9);
    x[1] ^= rotl(x[13] + x[9], 13), x[5] ^= rotl(x[1] + x[13], 18);
    x[14] ^= rotl(x[10] + x[6], 7), x[2] ^= rotl(x[14] + x[10], 9);
    x[6] ^= rotl(x[2] + x[14], 13), x[10] ^= rotl(x[6] + x[2], 18);
    x[3] ^= rotl(x[15] + x[11], 7), x[7] ^= rotl(x[3] + x[15], 9);
    x[11] ^= rotl(x[7] + x[3], 13), x[15] ^= rotl(x[11] + x[7], 18);
    x[1] ^= rotl(x[0] + x[3], 7), x[2] ^= rotl(x[1] + x[0], 9);
    x[3] ^= rotl(x[2] + x[1], 13), x[0] ^= rotl(x[3] + x[2], 18);
    x[6] ^= rotl(x[5] + x[4], 7), x[7] ^= rotl(x[6] + x[5], 9);
    x[4] ^= rotl(x[7] + x[6], 13), x[5] ^= rotl(x[4] + x[7], 18);
    x[11] ^= rotl(x[10] + x[9], 7), x[8] ^= rotl(x[11] + x[10], 9);
    x[9] ^= rotl(x[8] + x[11], 13), x[10] ^= rotl(x[9] + x[8], 18);
    x[12] ^= rotl(x[15] + x[14], 7), x[13] ^= rotl(x[12] + x[15], 9);
    x[14] ^= rotl(x[13] + x[12], 13), x[15] ^= rotl(x[14] + x[13], 18);
  }
  for (int i = 0; i < 16; ++i) out[i] = x[i] + in[i];
}

// BlockMix of `in` (2r blocks of 16 words), xored first with `extra` when given, into `out`.
void blockMix(const std::uint32_t* in, const std::uint32_t* extra, std::uint32_t* out,
              std::size_t r) {
  std::uint32_t x[16], t[16];
  const std::size_t last = (2 * r - 1) * 16;
  for (int i = 0; i < 16; ++i) x[i] = extra ? in[last + i] ^ extra[last + i] : in[last + i];
  for (std::size_t i = 0; i < 2 * r; ++i) {
    const std::uint32_t* b = in + i * 16;
    if (extra) {
      for (int k = 0; k < 16; ++k) t[k] = b[k] ^ extra[i * 16 + k];
      b = t;
    }
    salsa8Xor(x, b, x);
    // Even blocks go to the first half, odd ones to the second.
    std::memcpy(out + ((i % 2) * r + i / 2) * 16, x, sizeof x);
  }
}

}  // namespace

bool Scrypt(std::string_view password, std::string_view salt, std::uint64_t n, std::uint32_t r,
            std::uint32_t p, unsigned char* out, std::size_t outLen) {
  if (n < 2 || (n & (n - 1)) != 0 || r == 0 || p == 0) return false;
  const std::size_t words = 32 * static_cast<std::size_t>(r);  // one 128r-byte block
  std::unique_ptr<unsigned char[]> b(new unsigned char[words * 4 * p]);
  if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                        reinterpret_cast<const unsigned char*>(salt.data()),
                        static_cast<int>(salt.size()), 1, EVP_sha256(),
                        static_cast<int>(words * 4 * p), b.get()) != 1) {
    return false;
  }
  std::unique_ptr<std::uint32_t[]> v(new std::uint32_t[words * n]);
  std::unique_ptr<std::uint32_t[]> x(new std::uint32_t[words]), y(new std::uint32_t[words]);
  for (std::uint32_t block = 0; block < p; ++block) {
    unsigned char* bytes = b.get() + static_cast<std::size_t>(block) * words * 4;
    for (std::size_t i = 0; i < words; ++i) {
      const unsigned char* q = bytes + 4 * i;
      x[i] = static_cast<std::uint32_t>(q[0]) | static_cast<std::uint32_t>(q[1]) << 8 |
             static_cast<std::uint32_t>(q[2]) << 16 | static_cast<std::uint32_t>(q[3]) << 24;
    }
    for (std::uint64_t i = 0; i < n; ++i) {
      std::memcpy(v.get() + i * words, x.get(), words * 4);
      blockMix(x.get(), nullptr, y.get(), r);
      std::swap(x, y);
    }
    for (std::uint64_t i = 0; i < n; ++i) {
      // Integerify: the last block's first 64 bits, little-endian, modulo n.
      std::uint64_t j = (x[words - 16] | static_cast<std::uint64_t>(x[words - 15]) << 32) & (n - 1);
      blockMix(x.get(), v.get() + j * words, y.get(), r);
      std::swap(x, y);
    }
    for (std::size_t i = 0; i < words; ++i) {
      for (int k = 0; k < 4; ++k) bytes[4 * i + k] = static_cast<unsigned char>(x[i] >> (8 * k));
    }
  }
  return PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), b.get(),
                           static_cast<int>(words * 4 * p), 1, EVP_sha256(),
                           static_cast<int>(outLen), out) == 1;
}

}  // namespace workload::tmpl::funcs
