#pragma once
// NATS key pairs in the NATS text encoding (base32 of a prefix byte, the key and a CRC-16),
// Ed25519 signing through libsodium, and the JWTs of decentralised NATS authentication.
//
// Seeds are secrets: KeyPair keeps its private key in memory it wipes on destruction, and
// nothing in this module ever prints a seed. Callers holding a seed text wipe it with WipeText.
#include <array>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace nkeys {

// The first five bits of an encoded key name its role.
enum class PrefixByte : std::uint8_t {
  Seed = 18 << 3,      // 'S'
  Private = 15 << 3,   // 'P'
  Operator = 14 << 3,  // 'O'
  Server = 13 << 3,    // 'N'
  Cluster = 2 << 3,    // 'C'
  Account = 0,         // 'A'
  User = 20 << 3,      // 'U'
};

// "operator", "account", "user", ... for messages.
std::string_view PrefixName(PrefixByte p);

// Error kinds (core::hasKind) of decoding failures.
inline constexpr std::string_view kInvalidEncoding = "nkeys.InvalidEncoding";
inline constexpr std::string_view kInvalidChecksum = "nkeys.InvalidChecksum";
inline constexpr std::string_view kInvalidPrefix = "nkeys.InvalidPrefix";
inline constexpr std::string_view kInvalidSignature = "nkeys.InvalidSignature";

// Base32 (RFC 4648 alphabet, no padding) as NATS writes keys.
std::string Base32Encode(std::string_view bytes);
core::Result<std::string> Base32Decode(std::string_view text);

// CRC-16/XMODEM (poly 0x1021, init 0).
std::uint16_t Crc16(std::string_view bytes);

// Encodes a 32-byte public key with its role prefix.
core::Result<std::string> EncodePublicKey(PrefixByte type, std::string_view rawKey);
// Decodes a public key text, checking its checksum and that its role is `type`.
core::Result<std::string> DecodePublicKey(PrefixByte type, std::string_view text);
// True when `text` is a well-formed public key of role `type`.
bool IsValidPublicKey(PrefixByte type, std::string_view text);
// The role of a public key text (checksum checked).
core::Result<PrefixByte> PublicKeyType(std::string_view text);

// Verifies an Ed25519 signature of data made by the key whose public text is given.
core::Error Verify(std::string_view publicKey, std::string_view data, std::string_view signature);

// Overwrites a text holding secret material, then empties it.
void WipeText(std::string& s);

class KeyPair {
 public:
  // A fresh key pair of the given role from the system's random source.
  static core::Result<KeyPair> Create(PrefixByte type);
  // A key pair from an encoded seed ("SO...", "SA...", "SU...").
  static core::Result<KeyPair> FromSeed(std::string_view seedText);

  KeyPair(KeyPair&& other) noexcept;
  KeyPair& operator=(KeyPair&& other) noexcept;
  KeyPair(const KeyPair&) = delete;
  KeyPair& operator=(const KeyPair&) = delete;
  ~KeyPair();

  PrefixByte Type() const { return type_; }
  // The encoded public key ("O...", "A...", "U...").
  std::string PublicKey() const;
  // The encoded seed. The caller owns a secret: wipe it with WipeText when done.
  std::string Seed() const;
  // The raw 64-byte Ed25519 signature of data.
  core::Result<std::string> Sign(std::string_view data) const;
  // The signature of a NATS server's connect nonce, for the client library's signature
  // callback. That library takes the signature's bytes for an empty text when the first byte
  // is zero and sends no signature at all, so the server refuses one connect in 256. Such a
  // signature is made again with a random per-signature secret (valid Ed25519, only not
  // deterministic) until its first byte is not zero; every other one is Sign's.
  core::Result<std::string> SignNonce(std::string_view nonce) const;
  core::Error Verify(std::string_view data, std::string_view signature) const;
  // Forgets the private key; signing fails afterwards.
  void Wipe();
  bool Wiped() const { return wiped_; }

 private:
  KeyPair() = default;
  PrefixByte type_ = PrefixByte::User;
  std::array<unsigned char, 32> seed_{};
  std::array<unsigned char, 32> public_{};
  std::array<unsigned char, 64> secret_{};
  bool wiped_ = true;
};

// ---- JWTs ----

// Claims of an operator JWT: iss = sub = the operator's public key.
nlohmann::json OperatorClaims(const std::string& operatorKey, const std::string& name);
// Claims of an account JWT without limits (the server reads -1 as unlimited).
nlohmann::json AccountClaims(const std::string& accountKey, const std::string& name);
// Claims of a user JWT with publish and subscribe allow lists. `expires` is a Unix time or none.
nlohmann::json UserClaims(const std::string& userKey, const std::string& name,
                          const std::vector<std::string>& pubAllow,
                          const std::vector<std::string>& subAllow,
                          std::optional<std::int64_t> expires = std::nullopt);

// Sets "iss" (the signer's public key), "iat" (now, unless present) and "jti" (a hash of the
// claims), then signs header.payload with the issuer's key.
core::Result<std::string> EncodeJwt(nlohmann::json claims, const KeyPair& issuer);

struct DecodedJwt {
  nlohmann::json header;
  nlohmann::json claims;
};

// Decodes a JWT and verifies its signature with the key named by its "iss" claim, whose role
// must be one of `issuerTypes` (any role when empty). An expired token ("exp" in the past) fails.
core::Result<DecodedJwt> DecodeJwt(std::string_view jwt, std::vector<PrefixByte> issuerTypes = {});

}  // namespace nkeys
