// Cryptographic functions: password hashes, derived passwords, encryption, random texts. Keys
// and certificates are in certs.cpp, the bcrypt and scrypt algorithms in files of their own.
#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/strings.hpp"
#include "workload/tmpl/funcs/support.hpp"

namespace workload::tmpl::funcs {

// ---- crypto helpers shared with certs.cpp ----

bool DecodeBase64Std(std::string_view text, std::string& out) {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string s;
  s.reserve(text.size());
  for (char c : text) {
    if (c != '\r' && c != '\n') s += c;  // line breaks are skipped, as the reference does
  }
  out.clear();
  if (s.size() % 4 != 0) return false;
  for (std::size_t q = 0; q < s.size(); q += 4) {
    std::uint32_t acc = 0;
    int pads = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      char c = s[q + k];
      if (c == '=') {
        // Padding only ends the text, after at least two symbols.
        if (q + 4 != s.size() || k < 2) return false;
        pads++;
        acc <<= 6;
        continue;
      }
      if (pads) return false;
      auto v = kAlphabet.find(c);
      if (v == std::string_view::npos) return false;
      acc = (acc << 6) | static_cast<std::uint32_t>(v);
    }
    out += static_cast<char>(acc >> 16);
    if (pads < 2) out += static_cast<char>((acc >> 8) & 0xFF);
    if (pads < 1) out += static_cast<char>(acc & 0xFF);
  }
  return true;
}

void RandomBytes(void* buf, std::size_t n) {
  if (n == 0) return;
  if (RAND_bytes(static_cast<unsigned char*>(buf), static_cast<int>(n)) != 1) {
    throw FuncError("the random source failed");
  }
}

namespace crypto {
namespace {

// Work charged to the step budget, about 2000 steps for each millisecond it takes, so that the
// engine's step limit (2 million by default: about a second) bounds a template that calls them
// in a loop. Charged before the work, so a call past the limit never starts.
constexpr std::uint64_t kBcryptSteps = 100'000;  // cost 10: about 45 ms
constexpr std::uint64_t kScryptSteps = 200'000;  // N=32768, r=8, p=2: about 90 ms

std::string bcryptRandom(Env& env, std::string_view password) {
  env.step(kBcryptSteps);
  unsigned char salt[16];
  RandomBytes(salt, sizeof salt);
  return BcryptHash(password, 10, salt);
}

Value fnBcrypt(Env& env, Args a) { return made(env, bcryptRandom(env, str(env, a[0]))); }

Value fnHtpasswd(Env& env, Args a) {
  const std::string& user = str(env, a[0]);
  const std::string& pass = str(env, a[1]);
  if (user.find(':') != std::string::npos) return made(env, "invalid username: " + user);
  return made(env, user + ":" + bcryptRandom(env, pass));
}

// ---- random texts ----

Value fnRandBytes(Env& env, Args a) {
  std::int64_t n = integer(a[0]);
  if (n < 0) throw FuncError("randBytes: negative count");
  env.charge(static_cast<std::size_t>(n));
  env.step(1 + static_cast<std::uint64_t>(n) / 64);
  std::string buf(static_cast<std::size_t>(n), '\0');
  RandomBytes(buf.data(), buf.size());
  return made(env, core::Base64Encode(buf));
}

Value fnUuidv4(Env& env, Args) {
  unsigned char b[16];
  RandomBytes(b, sizeof b);
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  std::string hex = core::HexEncode(std::string_view(reinterpret_cast<char*>(b), sizeof b));
  return made(env, hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
                       hex.substr(16, 4) + "-" + hex.substr(20));
}

// ---- AES ----

// The password's first 32 bytes, zero-padded: the reference's AES-256 key.
std::array<unsigned char, 32> aesKey(const std::string& password) {
  std::array<unsigned char, 32> key{};
  std::memcpy(key.data(), password.data(), std::min(password.size(), key.size()));
  return key;
}

// Raw AES-256-CBC over whole blocks, padding done by the caller.
std::string cbc(bool encrypt, const std::array<unsigned char, 32>& key, const unsigned char* iv,
                std::string_view in) {
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                      EVP_CIPHER_CTX_free);
  std::string out(in.size() + 16, '\0');
  int n = 0, m = 0;
  if (!ctx ||
      EVP_CipherInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, key.data(), iv, encrypt ? 1 : 0) !=
          1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1 ||
      EVP_CipherUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &n,
                       reinterpret_cast<const unsigned char*>(in.data()),
                       static_cast<int>(in.size())) != 1 ||
      EVP_CipherFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + n, &m) != 1) {
    throw FuncError("AES failed");
  }
  out.resize(static_cast<std::size_t>(n + m));
  return out;
}

Value fnEncryptAES(Env& env, Args a) {
  const std::string& password = str(env, a[0]);
  const std::string& plain = str(env, a[1]);
  if (plain.empty()) return Value("");
  env.step(1 + plain.size() / 64);
  std::string content = plain;
  std::size_t pad = 16 - content.size() % 16;
  content.append(pad, static_cast<char>(pad));
  unsigned char iv[16];
  RandomBytes(iv, sizeof iv);
  std::string out(reinterpret_cast<char*>(iv), sizeof iv);
  out += cbc(true, aesKey(password), iv, content);
  return made(env, core::Base64Encode(out));
}

Value fnDecryptAES(Env& env, Args a) {
  const std::string& password = str(env, a[0]);
  const std::string& text = str(env, a[1]);
  if (text.empty()) return Value("");
  env.step(1 + text.size() / 64);
  std::string crypt;
  if (!DecodeBase64Std(text, crypt)) throw FuncError("illegal base64 data");
  // What the reference does not check it fails on (a panic there): short or ragged input.
  if (crypt.size() < 16) throw FuncError("decryptAES: input shorter than one block");
  if (crypt.size() % 16 != 0) throw FuncError("decryptAES: input not full blocks");
  if (crypt.size() == 16) throw FuncError("decryptAES: no data after the IV");
  std::string plain =
      cbc(false, aesKey(password), reinterpret_cast<const unsigned char*>(crypt.data()),
          std::string_view(crypt).substr(16));
  // The padding is removed by its last byte's count, unchecked, as the reference does.
  std::size_t pad = static_cast<unsigned char>(plain.back());
  if (pad > plain.size()) throw FuncError("decryptAES: padding longer than the data");
  plain.resize(plain.size() - pad);
  return made(env, std::move(plain));
}

// ---- derived passwords (the Master Password algorithm) ----

const std::map<std::string, std::vector<std::string>, std::less<>>& passwordTemplates() {
  static const std::map<std::string, std::vector<std::string>, std::less<>> t = {
      {"maximum", {"anoxxxxxxxxxxxxxxxxx", "axxxxxxxxxxxxxxxxxno"}},
      {"long",
       {"CvcvnoCvcvCvcv", "CvcvCvcvnoCvcv", "CvcvCvcvCvcvno", "CvccnoCvcvCvcv", "CvccCvcvnoCvcv",
        "CvccCvcvCvcvno", "CvcvnoCvccCvcv", "CvcvCvccnoCvcv", "CvcvCvccCvcvno", "CvcvnoCvcvCvcc",
        "CvcvCvcvnoCvcc", "CvcvCvcvCvccno", "CvccnoCvccCvcv", "CvccCvccnoCvcv", "CvccCvccCvcvno",
        "CvcvnoCvccCvcc", "CvcvCvccnoCvcc", "CvcvCvccCvccno", "CvccnoCvcvCvcc", "CvccCvcvnoCvcc",
        "CvccCvcvCvccno"}},
      {"medium", {"CvcnoCvc", "CvcCvcno"}},
      {"short", {"Cvcn"}},
      {"basic", {"aaanaaan", "aannaaan", "aaannaaa"}},
      {"pin", {"nnnn"}},
  };
  return t;
}

std::string_view templateChars(char c) {
  switch (c) {
    case 'V':
      return "AEIOU";
    case 'C':
      return "BCDFGHJKLMNPQRSTVWXYZ";
    case 'v':
      return "aeiou";
    case 'c':
      return "bcdfghjklmnpqrstvwxyz";
    case 'A':
      return "AEIOUBCDFGHJKLMNPQRSTVWXYZ";
    case 'a':
      return "AEIOUaeiouBCDFGHJKLMNPQRSTVWXYZbcdfghjklmnpqrstvwxyz";
    case 'n':
      return "0123456789";
    case 'o':
      return "@&%?,=[]_:-+*$#!'^~;()/.";
    case 'x':
      return "AEIOUaeiouBCDFGHJKLMNPQRSTVWXYZbcdfghjklmnpqrstvwxyz0123456789!@#$%^&*()";
    default:
      return "";
  }
}

void appendBE32(std::string& s, std::uint32_t v) {
  for (int i = 3; i >= 0; --i) s += static_cast<char>((v >> (8 * i)) & 0xFF);
}

Value fnDerivePassword(Env& env, Args a) {
  // A number written in the template sets the uint32 by truncation; negative ones, int64
  // results and numbers of the data (float64 there) are refused, as the host refuses them.
  std::int64_t counter = integer(a[0]);
  if (counter < 0) wrongType("uint32", a[0]);
  const std::string& type = str(env, a[1]);
  const std::string& password = str(env, a[2]);
  const std::string& user = str(env, a[3]);
  const std::string& site = str(env, a[4]);
  auto it = passwordTemplates().find(type);
  if (it == passwordTemplates().end()) return made(env, "cannot find password template " + type);
  env.step(kScryptSteps);
  static constexpr std::string_view kSeed = "com.lyndir.masterpassword";
  std::string salt(kSeed);
  appendBE32(salt, static_cast<std::uint32_t>(user.size()));
  salt += user;
  unsigned char key[64];
  // N=32768, r=8, p=2: 32 MiB of working memory for the call.
  if (!Scrypt(password, salt, 32768, 8, 2, key, sizeof key)) {
    return made(env, "failed to derive password: scrypt failed");
  }
  std::string msg(kSeed);
  appendBE32(msg, static_cast<std::uint32_t>(site.size()));
  msg += site;
  appendBE32(msg, static_cast<std::uint32_t>(counter));
  unsigned char seed[32];
  unsigned int seedLen = sizeof seed;
  if (!HMAC(EVP_sha256(), key, sizeof key, reinterpret_cast<const unsigned char*>(msg.data()),
            msg.size(), seed, &seedLen)) {
    throw FuncError("HMAC failed");
  }
  const auto& templates = it->second;
  const std::string& tmpl = templates[seed[0] % templates.size()];
  std::string out;
  for (std::size_t i = 0; i < tmpl.size(); ++i) {
    std::string_view chars = templateChars(tmpl[i]);
    out += chars[seed[i + 1] % chars.size()];
  }
  return made(env, std::move(out));
}

}  // namespace
}  // namespace crypto

void AddCryptoFuncs(FuncTable& t) {
  using namespace crypto;
  AddFuncs(t, {
                  {"bcrypt", {1, 1, fnBcrypt}},
                  {"htpasswd", {2, 2, fnHtpasswd}},
                  {"randBytes", {1, 1, fnRandBytes}},
                  {"uuidv4", {0, 0, fnUuidv4}},
                  {"encryptAES", {2, 2, fnEncryptAES}},
                  {"decryptAES", {2, 2, fnDecryptAES}},
                  {"derivePassword", {5, 5, fnDerivePassword}},
              });
}

}  // namespace workload::tmpl::funcs
