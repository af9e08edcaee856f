/*
 * Turns Ed25519 keys into checksummed base32 text and back, holds key pairs that sign, and builds
 * and checks JWTs signed with them. A public key's text is a type byte, 32 key bytes and a CRC; a
 * seed's text packs two type values into its first two bytes instead of one. Both forms are read
 * through decodeChecked, so the type bytes are looked at only after the checksum has matched. A
 * key pair starts from a random or decoded seed, signs until it is wiped or moved from, and can
 * still give its public key afterwards. EncodeJwt names the signing key inside the claims, and
 * DecodeJwt reads it from there to check the signature.
 */
#include "nkeys/nkeys.hpp"

#include <sodium.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "core/bounded_read.hpp"
#include "core/json.hpp"
#include "core/strings.hpp"

namespace nkeys {
namespace {

// A character's position is its five-bit value: 'A' is 0, 'Z' is 25, '2' is 26 and '7' is 31.
// Lower-case letters and '=' are absent, so Base32Decode refuses them.
constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
// Both an Ed25519 public key and the seed it is derived from have this many bytes.
constexpr std::size_t kKeyLen = 32;

// libsodium must be initialised once before use; a failure leaves no safe way to go on.
void ensureSodium() {
  // Threads that arrive during the first call wait for it to finish. sodium_init gives 1 when the
  // library is already set up, so only a negative result counts as failure.
  static std::once_flag once;
  std::call_once(once, [] {
    if (sodium_init() < 0) std::abort();
  });
}

core::Error kindError(std::string text, std::string_view kind) {
  return core::Error::New(std::move(text), std::string(kind));
}

// Seed and Private fall to the default: they mark secret material and can never be the type of a
// public key or of a key pair.
bool isPublicPrefix(std::uint8_t b) {
  switch (static_cast<PrefixByte>(b)) {
    case PrefixByte::Operator:
    case PrefixByte::Server:
    case PrefixByte::Cluster:
    case PrefixByte::Account:
    case PrefixByte::User:
      return true;
    default:
      return false;
  }
}

// The CRC is taken before either byte is appended and goes in low byte first, the order
// decodeChecked reads: 0x1234 is stored as 0x34, 0x12.
void appendCrc(std::string& raw) {
  std::uint16_t crc = Crc16(raw);
  raw.push_back(static_cast<char>(crc & 0xff));
  raw.push_back(static_cast<char>(crc >> 8));
}

// Decodes base32 and checks the trailing little-endian CRC; returns the bytes before it.
core::Result<std::string> decodeChecked(std::string_view text) {
  auto raw = Base32Decode(text);
  if (!raw) return core::Fail(raw.error());
  // Two CRC bytes and at least one byte before them; callers rely on this when they read the first
  // byte of the body without a length check.
  if (raw->size() < 3) return core::Fail(kindError("invalid encoded key", kInvalidEncoding));
  std::string body = raw->substr(0, raw->size() - 2);
  auto lo = static_cast<unsigned char>((*raw)[raw->size() - 2]);
  auto hi = static_cast<unsigned char>((*raw)[raw->size() - 1]);
  std::uint16_t want = static_cast<std::uint16_t>(lo | (hi << 8));
  bool ok = Crc16(body) == want;
  // The text may have been a seed, so the decoded bytes are cleared here, and the body too when
  // the checksum fails. On success the body passes to the caller, who must clear it if it is
  // secret, as FromSeed does.
  sodium_memzero(raw->data(), raw->size());
  if (!ok) {
    sodium_memzero(body.data(), body.size());
    return core::Fail(kindError("invalid checksum", kInvalidChecksum));
  }
  return body;
}

std::string b64url(std::string_view s) { return core::Base64Encode(s, true, false); }

}  // namespace

std::string_view PrefixName(PrefixByte p) {
  switch (p) {
    case PrefixByte::Seed:
      return "seed";
    case PrefixByte::Private:
      return "private";
    case PrefixByte::Operator:
      return "operator";
    case PrefixByte::Server:
      return "server";
    case PrefixByte::Cluster:
      return "cluster";
    case PrefixByte::Account:
      return "account";
    case PrefixByte::User:
      return "user";
  }
  // Reached only by a value outside the enumerators. Leaving out a default case lets the compiler
  // warn when a new enumerator has no name here.
  return "unknown";
}

// Collects bits from the left and emits a character for every five; the last one is filled with
// zero bits and no '=' is added. The byte 0xFF gives 31 and then 111 filled to 11100, which is 28,
// so the text is "74".
std::string Base32Encode(std::string_view bytes) {
  std::string out;
  // Bits divided by five, rounded up: the 35 bytes of a public key give 56 characters, the 36
  // bytes of a seed give 58.
  out.reserve((bytes.size() * 8 + 4) / 5);
  unsigned buffer = 0;
  int bits = 0;
  for (unsigned char c : bytes) {
    // Bits already emitted drift upwards and drop out of the unsigned value in time; the mask of
    // 31 hides them until then. At most 12 bits are pending here.
    buffer = (buffer << 8) | c;
    bits += 8;
    while (bits >= 5) {
      out.push_back(kAlphabet[(buffer >> (bits - 5)) & 31]);
      bits -= 5;
    }
  }
  if (bits > 0) out.push_back(kAlphabet[(buffer << (5 - bits)) & 31]);
  return out;
}

core::Result<std::string> Base32Decode(std::string_view text) {
  std::string out;
  out.reserve(text.size() * 5 / 8);
  unsigned buffer = 0;
  int bits = 0;
  for (char c : text) {
    auto pos = kAlphabet.find(c);
    if (pos == std::string_view::npos) {
      // The part decoded so far may belong to a seed, so it is cleared before the failure is
      // returned.
      sodium_memzero(out.data(), out.size());
      return core::Fail(kindError("invalid encoded key", kInvalidEncoding));
    }
    buffer = (buffer << 5) | static_cast<unsigned>(pos);
    bits += 5;
    // Emits a byte once eight bits are there; fewer than eight left at the end are dropped as the
    // encoder's fill. "74" carries ten bits, giving 0xFF and two dropped bits.
    if (bits >= 8) {
      out.push_back(static_cast<char>((buffer >> (bits - 8)) & 0xff));
      bits -= 8;
    }
  }
  return out;
}

// CRC-16 with polynomial 0x1021, start value 0, highest bit first. For the single byte 0x01 the
// register starts at 0x0100, seven shifts bring it to 0x8000, and the eighth pushes the bit out
// and leaves 0x1021.
std::uint16_t Crc16(std::string_view bytes) {
  std::uint16_t crc = 0;
  for (unsigned char c : bytes) {
    crc ^= static_cast<std::uint16_t>(c << 8);
    for (int i = 0; i < 8; ++i) {
      crc = (crc & 0x8000) ? static_cast<std::uint16_t>((crc << 1) ^ 0x1021)
                           : static_cast<std::uint16_t>(crc << 1);
    }
  }
  return crc;
}

core::Result<std::string> EncodePublicKey(PrefixByte type, std::string_view rawKey) {
  if (!isPublicPrefix(static_cast<std::uint8_t>(type))) {
    return core::Fail(kindError("invalid public key prefix", kInvalidPrefix));
  }
  if (rawKey.size() != kKeyLen) return core::Fail(core::Error::New("invalid key length"));
  std::string raw(1, static_cast<char>(type));
  raw.append(rawKey);
  appendCrc(raw);
  return Base32Encode(raw);
}

core::Result<PrefixByte> PublicKeyType(std::string_view text) {
  auto body = decodeChecked(text);
  if (!body) return core::Fail(body.error());
  auto prefix = static_cast<std::uint8_t>((*body)[0]);
  // The length is compared as well as the prefix because a matching checksum says nothing about
  // how many bytes it covers.
  if (body->size() != 1 + kKeyLen || !isPublicPrefix(prefix)) {
    return core::Fail(kindError("invalid public key", kInvalidPrefix));
  }
  return static_cast<PrefixByte>(prefix);
}

core::Result<std::string> DecodePublicKey(PrefixByte type, std::string_view text) {
  auto body = decodeChecked(text);
  if (!body) return core::Fail(body.error());
  if (body->size() != 1 + kKeyLen ||
      static_cast<std::uint8_t>((*body)[0]) != static_cast<std::uint8_t>(type)) {
    return core::Fail(
        kindError(fmt::format("not a {} public key", PrefixName(type)), kInvalidPrefix));
  }
  return body->substr(1);
}

bool IsValidPublicKey(PrefixByte type, std::string_view text) {
  return DecodePublicKey(type, text).has_value();
}

core::Error Verify(std::string_view publicKey, std::string_view data, std::string_view signature) {
  ensureSodium();
  // The text is decoded twice: first to learn its type, then to get the raw key under that type,
  // so a key of any public type can verify.
  auto type = PublicKeyType(publicKey);
  if (!type) return type.error();
  auto raw = DecodePublicKey(*type, publicKey);
  if (!raw) return raw.error();
  // libsodium takes a bare pointer and reads 64 bytes from it, so the length must be tested first;
  // the short circuit keeps a shorter signature from being read past its end.
  if (signature.size() != crypto_sign_BYTES ||
      crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(signature.data()),
                                  reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                                  reinterpret_cast<const unsigned char*>(raw->data())) != 0) {
    return kindError("signature verification failed", kInvalidSignature);
  }
  return {};
}

void WipeText(std::string& s) {
  // The bytes must be overwritten before clear, which only resets the length and would leave them
  // in memory.
  if (!s.empty()) sodium_memzero(s.data(), s.size());
  s.clear();
  s.shrink_to_fit();
}

// ---- KeyPair ----

core::Result<KeyPair> KeyPair::Create(PrefixByte type) {
  ensureSodium();
  if (!isPublicPrefix(static_cast<std::uint8_t>(type))) {
    return core::Fail(kindError("invalid key pair type", kInvalidPrefix));
  }
  KeyPair kp;
  kp.type_ = type;
  // Only the seed is random; the public and secret keys are computed from it, which is why the
  // seed text alone can restore the pair.
  randombytes_buf(kp.seed_.data(), kp.seed_.size());
  crypto_sign_seed_keypair(kp.public_.data(), kp.secret_.data(), kp.seed_.data());
  kp.wiped_ = false;
  return kp;
}

core::Result<KeyPair> KeyPair::FromSeed(std::string_view seedText) {
  ensureSodium();
  auto body = decodeChecked(seedText);
  if (!body) return core::Fail(body.error());
  auto b0 = static_cast<std::uint8_t>((*body)[0]);
  auto b1 = body->size() > 1 ? static_cast<std::uint8_t>((*body)[1]) : 0;
  // Joins the type from the low three bits of the first byte and the high five of the second. For
  // type 0x68, Seed() stores 3 in the first byte and 0x40 in the second; here 3 << 5 is 0x60 and
  // 0x40 >> 3 is 8, together 0x68.
  auto type = static_cast<std::uint8_t>(((b0 & 7) << 5) | ((b1 & 0xf8) >> 3));
  bool ok = body->size() == 2 + kKeyLen &&
            (b0 & 0xf8) == static_cast<std::uint8_t>(PrefixByte::Seed) && isPublicPrefix(type);
  if (!ok) {
    // The checksum matched, so these bytes may be real key material even though the type or length
    // is wrong.
    sodium_memzero(body->data(), body->size());
    return core::Fail(kindError("invalid seed", kInvalidPrefix));
  }
  KeyPair kp;
  kp.type_ = static_cast<PrefixByte>(type);
  std::copy(body->begin() + 2, body->end(), kp.seed_.begin());
  sodium_memzero(body->data(), body->size());
  crypto_sign_seed_keypair(kp.public_.data(), kp.secret_.data(), kp.seed_.data());
  kp.wiped_ = false;
  return kp;
}

KeyPair::KeyPair(KeyPair&& other) noexcept { *this = std::move(other); }

KeyPair& KeyPair::operator=(KeyPair&& other) noexcept {
  if (this != &other) {
    // The self-move test above matters because this call would otherwise erase the very keys about
    // to be copied.
    Wipe();
    type_ = other.type_;
    seed_ = other.seed_;
    public_ = other.public_;
    secret_ = other.secret_;
    wiped_ = other.wiped_;
    // The arrays are copied, not handed over, so the source is wiped to leave a single holder of
    // the secret. Its type and public key stay.
    other.Wipe();
  }
  return *this;
}

KeyPair::~KeyPair() { Wipe(); }

// Leaves the type and public key alone: PublicKey and Verify go on working, while Seed returns an
// empty text and Sign fails. Calling it again does no harm.
void KeyPair::Wipe() {
  sodium_memzero(seed_.data(), seed_.size());
  sodium_memzero(secret_.data(), secret_.size());
  wiped_ = true;
}

std::string KeyPair::PublicKey() const {
  std::string raw(reinterpret_cast<const char*>(public_.data()), public_.size());
  // Dereferenced without a check because Create and FromSeed admit only public types and the key
  // array has the required length.
  return *EncodePublicKey(type_, raw);
}

std::string KeyPair::Seed() const {
  if (wiped_) return {};
  auto t = static_cast<std::uint8_t>(type_);
  std::string raw;
  // Room for the whole seed and CRC up front: growing the string later could leave a copy of the
  // seed in freed memory that the wipe below never reaches.
  raw.reserve(2 + kKeyLen + 2);
  raw.push_back(static_cast<char>(static_cast<std::uint8_t>(PrefixByte::Seed) | (t >> 5)));
  raw.push_back(static_cast<char>((t & 31) << 3));
  raw.append(reinterpret_cast<const char*>(seed_.data()), seed_.size());
  appendCrc(raw);
  std::string text = Base32Encode(raw);
  sodium_memzero(raw.data(), raw.size());
  return text;
}

core::Result<std::string> KeyPair::Sign(std::string_view data) const {
  if (wiped_) return core::Fail(core::Error::New("key pair has no private key"));
  std::string sig(crypto_sign_BYTES, '\0');
  crypto_sign_detached(reinterpret_cast<unsigned char*>(sig.data()), nullptr,
                       reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                       secret_.data());
  return sig;
}

// Returns a signature whose first byte is not zero. About one ordinary signature in 256 starts
// with zero, and since Sign is deterministic, repeating it would give the same bytes; the code
// below therefore makes r differ on each attempt.
core::Result<std::string> KeyPair::SignNonce(std::string_view nonce) const {
  auto sig = Sign(nonce);
  // A failed Sign is returned here too, so past this line the pair is known to hold its seed.
  if (!sig || static_cast<unsigned char>((*sig)[0]) != 0) return sig;

  const auto* msg = reinterpret_cast<const unsigned char*>(nonce.data());
  // The expanded key: the clamped secret scalar, then the prefix that hedges r.
  unsigned char az[crypto_hash_sha512_BYTES];
  crypto_hash_sha512(az, seed_.data(), seed_.size());
  // The clamping of RFC 8032: clears the lowest three bits and the top bit, and sets the one below
  // it. Without it the scalar would not match the public key.
  az[0] &= 248;
  az[31] &= 127;
  az[31] |= 64;
  // The reduction reads 64 bytes, so the 32-byte scalar is widened with zeros.
  unsigned char wide[64] = {};
  std::memcpy(wide, az, 32);
  unsigned char a[crypto_core_ed25519_SCALARBYTES];
  crypto_core_ed25519_scalar_reduce(a, wide);

  std::string out(crypto_sign_BYTES, '\0');
  // R and S point at the two halves of the result, so writing them fills the signature in place.
  auto* R = reinterpret_cast<unsigned char*>(out.data());
  auto* S = R + 32;
  unsigned char noise[32], r[crypto_core_ed25519_SCALARBYTES], k[crypto_core_ed25519_SCALARBYTES];
  bool done = false;
  // An attempt fails about once in 256, so running out of all 64 is practically impossible; the
  // bound only guarantees an end.
  for (int attempt = 0; attempt < 64 && !done; ++attempt) {
    // r = H(prefix || fresh random bytes || nonce) mod L
    randombytes_buf(noise, sizeof noise);
    crypto_hash_sha512_state st;
    crypto_hash_sha512_init(&st);
    // Mixing in the secret prefix keeps r unpredictable even if the random bytes were poor. An r
    // used for two different messages would reveal the private scalar.
    crypto_hash_sha512_update(&st, az + 32, 32);
    crypto_hash_sha512_update(&st, noise, sizeof noise);
    crypto_hash_sha512_update(&st, msg, nonce.size());
    crypto_hash_sha512_final(&st, wide);
    crypto_core_ed25519_scalar_reduce(r, wide);
    // R[0] is the signature's first byte, the one that must not be zero. The variant without
    // clamping is needed because changing r here would break the equation for S.
    if (crypto_scalarmult_ed25519_base_noclamp(R, r) != 0 || R[0] == 0) continue;
    // S = r + H(R || A || nonce) * a mod L
    crypto_hash_sha512_init(&st);
    crypto_hash_sha512_update(&st, R, 32);
    crypto_hash_sha512_update(&st, public_.data(), public_.size());
    crypto_hash_sha512_update(&st, msg, nonce.size());
    crypto_hash_sha512_final(&st, wide);
    crypto_core_ed25519_scalar_reduce(k, wide);
    crypto_core_ed25519_scalar_mul(S, k, a);
    crypto_core_ed25519_scalar_add(S, S, r);
    // Checked like any other signature before it is accepted: a verifier derives the same hash
    // from R, the public key and the nonce, so it needs no knowledge of the random r.
    done = crypto_sign_verify_detached(R, msg, nonce.size(), public_.data()) == 0;
  }
  // Done before the result is tested, so success and failure both clear the secrets. r matters as
  // much as the key: with it, the private scalar follows from the signature.
  sodium_memzero(az, sizeof az);
  sodium_memzero(wide, sizeof wide);
  sodium_memzero(a, sizeof a);
  sodium_memzero(r, sizeof r);
  if (!done) return core::Fail(core::Error::New("cannot sign the nonce without a leading zero"));
  return out;
}

core::Error KeyPair::Verify(std::string_view data, std::string_view signature) const {
  return nkeys::Verify(PublicKey(), data, signature);
}

// ---- JWTs ----

nlohmann::json OperatorClaims(const std::string& operatorKey, const std::string& name) {
  return {{"sub", operatorKey}, {"name", name}, {"nats", {{"type", "operator"}, {"version", 2}}}};
}

nlohmann::json AccountClaims(const std::string& accountKey, const std::string& name) {
  // In NATS claims -1 means no limit.
  nlohmann::json limits = {{"subs", -1},    {"data", -1}, {"payload", -1}, {"imports", -1},
                           {"exports", -1}, {"conn", -1}, {"leaf", -1},    {"wildcards", true}};
  return {{"sub", accountKey},
          {"name", name},
          {"nats", {{"limits", limits}, {"type", "account"}, {"version", 2}}}};
}

nlohmann::json UserClaims(const std::string& userKey, const std::string& name,
                          const std::vector<std::string>& pubAllow,
                          const std::vector<std::string>& subAllow,
                          std::optional<std::int64_t> expires) {
  nlohmann::json c = {{"sub", userKey},
                      {"name", name},
                      {"nats",
                       {{"pub", {{"allow", pubAllow}}},
                        {"sub", {{"allow", subAllow}}},
                        {"subs", -1},
                        {"data", -1},
                        {"payload", -1},
                        {"type", "user"},
                        {"version", 2}}}};
  // Seconds since the Unix epoch; without a value the claim is left out and DecodeJwt applies no
  // expiry.
  if (expires) c["exp"] = *expires;
  return c;
}

core::Result<std::string> EncodeJwt(nlohmann::json claims, const KeyPair& issuer) {
  if (issuer.Wiped()) return core::Fail(core::Error::New("issuer key pair has no private key"));
  if (!claims.is_object()) return core::Fail(core::Error::New("claims must be an object"));
  // Replaces any issuer the caller set, so the claim names the key that signs. An "iat" given by
  // the caller is kept, which makes the result repeatable.
  claims["iss"] = issuer.PublicKey();
  if (!claims.contains("iat")) {
    claims["iat"] = std::chrono::duration_cast<std::chrono::seconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
  }
  // The id is a digest of the claims without it, so equal claims give equal ids.
  claims.erase("jti");
  // nlohmann::json keeps object keys sorted, so the digest does not depend on the order in which
  // claims were added.
  std::string body = claims.dump();
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(body.data()), body.size());
  claims["jti"] = Base32Encode(std::string_view(reinterpret_cast<char*>(digest), sizeof digest));

  std::string header = b64url(R"({"typ":"JWT","alg":"ed25519-nkey"})");
  // The claims are written out a second time because they now include the id. The signature covers
  // the encoded text, not the JSON behind it.
  std::string signingInput = header + "." + b64url(claims.dump());
  auto sig = issuer.Sign(signingInput);
  if (!sig) return core::Fail(sig.error());
  return signingInput + "." + b64url(*sig);
}

// The verifying key comes from the token's own "iss", so success shows that this key signed it,
// not whose key it is; callers narrow that by type with issuerTypes, where an empty list admits
// every public type.
core::Result<DecodedJwt> DecodeJwt(std::string_view jwt, std::vector<PrefixByte> issuerTypes) {
  auto parts = core::Split(jwt, ".");
  if (parts.size() != 3) return core::Fail(core::Error::New("jwt: expected three parts"));
  std::string headerText, claimsText, sig;
  if (!core::Base64Decode(parts[0], headerText) || !core::Base64Decode(parts[1], claimsText) ||
      !core::Base64Decode(parts[2], sig)) {
    return core::Fail(core::Error::New("jwt: invalid base64"));
  }
  DecodedJwt out;
  auto header = core::ReadJson(headerText);
  if (!header) return core::Fail(core::Errorf("jwt: invalid json: {}", header.error().message()));
  auto claims = core::ReadJson(claimsText);
  if (!claims) return core::Fail(core::Errorf("jwt: invalid json: {}", claims.error().message()));
  out.header = std::move(*header);
  out.claims = std::move(*claims);
  if (!out.header.is_object() || !out.claims.is_object()) {
    return core::Fail(core::Error::New("jwt: header and claims must be objects"));
  }
  if (core::JsonStringOr(out.header, "alg") != "ed25519-nkey") {
    return core::Fail(core::Error::New("jwt: unsupported algorithm"));
  }
  auto issIt = out.claims.find("iss");
  if (issIt == out.claims.end() || !issIt->is_string()) {
    return core::Fail(core::Error::New("jwt: missing issuer"));
  }
  std::string iss = issIt->get<std::string>();
  auto issType = PublicKeyType(iss);
  if (!issType) return core::Fail(core::Error::Wrap("jwt: issuer", issType.error()));
  if (!issuerTypes.empty() &&
      std::find(issuerTypes.begin(), issuerTypes.end(), *issType) == issuerTypes.end()) {
    return core::Fail(core::Errorf("jwt: issuer of type {} not allowed", PrefixName(*issType)));
  }
  // Uses the parts exactly as received; encoding the parsed JSON again could order or space it
  // differently and break the match.
  if (auto err = Verify(iss, parts[0] + "." + parts[1], sig)) {
    return core::Fail(core::Error::Wrap("jwt", err));
  }
  if (auto exp = out.claims.find("exp"); exp != out.claims.end() && exp->is_number_integer()) {
    auto now = std::chrono::duration_cast<std::chrono::seconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
    // The expiry second itself already counts as expired: "exp" 1000 is refused at time 1000 and
    // accepted at 999.
    if (exp->get<std::int64_t>() <= now) return core::Fail(core::Error::New("jwt: expired"));
  }
  return out;
}

}  // namespace nkeys
