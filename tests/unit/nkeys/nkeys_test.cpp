/*
 * Exercises NATS key pairs from their text encoding up to signed JWTs. Pairs are freshly created
 * in each test, so the checks rest on lengths, prefixes and agreement between operations instead
 * of fixed keys. Calls that produce a value give a result that is false on failure, whereas Verify
 * gives an error that is false on success, so EXPECT_FALSE around Verify means that the signature
 * holds. Tests that keep a seed in a variable clear it with WipeText when done.
 */
#include "nkeys/nkeys.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "core/strings.hpp"

using nkeys::KeyPair;
using nkeys::PrefixByte;

namespace {

// JWT times are whole seconds since the Unix epoch, so the expiry cases below can add to or
// subtract from this value directly.
std::int64_t nowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Changes one character of an encoded text to another letter of the alphabet.
std::string flip(std::string s, std::size_t i) {
  // The result always differs from the input: 'A' becomes 'B' and anything else becomes 'A'. Both
  // letters belong to the base32 and base64url alphabets, so the altered text still decodes and
  // has to be caught by a later check. The index must lie inside the text.
  s[i] = s[i] == 'A' ? 'B' : 'A';
  return s;
}

}  // namespace

TEST(Nkeys, EncodingPrimitives) {
  EXPECT_EQ(nkeys::Crc16("123456789"), 0x31C3);  // CRC-16/XMODEM check value
  // Six bytes are 48 bits, which need ten characters of five bits; no "=" padding is added.
  EXPECT_EQ(nkeys::Base32Encode("foobar"), "MZXW6YTBOI");
  auto back = nkeys::Base32Decode("MZXW6YTBOI");
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, "foobar");
  EXPECT_FALSE(nkeys::Base32Decode("mzxw6ytboi"));  // lower case is not the NATS alphabet
  // The digit 1 is not in the base32 alphabet, which has only 2 to 7 besides the letters.
  EXPECT_FALSE(nkeys::Base32Decode("MZXW6YTBO1"));
}

TEST(Nkeys, KeyPairRoundTripsPerRole) {
  struct Case {
    PrefixByte type;
    char publicLetter;
    std::string seedPrefix;
  };
  for (const Case& c : {Case{PrefixByte::Operator, 'O', "SO"}, Case{PrefixByte::Account, 'A', "SA"},
                        Case{PrefixByte::User, 'U', "SU"}}) {
    SCOPED_TRACE(std::string(nkeys::PrefixName(c.type)));
    auto kp = KeyPair::Create(c.type);
    ASSERT_TRUE(kp) << kp.error().message();
    std::string pub = kp->PublicKey();
    // One prefix byte, 32 key bytes and a 2-byte checksum make 35 bytes, or 280 bits, which is
    // exactly 56 characters.
    EXPECT_EQ(pub.size(), 56u);
    EXPECT_EQ(pub[0], c.publicLetter);
    std::string seed = kp->Seed();
    // A seed has two prefix bytes, so 36 bytes or 288 bits, rounded up to 58 characters. The
    // prefix carries the role beside the seed mark, which lets FromSeed restore the type from the
    // text alone.
    EXPECT_EQ(seed.size(), 58u);
    EXPECT_EQ(seed.substr(0, 2), c.seedPrefix);

    auto again = KeyPair::FromSeed(seed);
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(again->PublicKey(), pub);
    EXPECT_EQ(again->Type(), c.type);
    EXPECT_EQ(again->Seed(), seed);
    nkeys::WipeText(seed);
    EXPECT_TRUE(seed.empty());

    auto type = nkeys::PublicKeyType(pub);
    ASSERT_TRUE(type);
    EXPECT_EQ(*type, c.type);
    for (PrefixByte other : {PrefixByte::Operator, PrefixByte::Account, PrefixByte::User}) {
      EXPECT_EQ(nkeys::IsValidPublicKey(other, pub), other == c.type);
    }

    auto sig = kp->Sign("nonce-123");
    ASSERT_TRUE(sig);
    EXPECT_EQ(sig->size(), 64u);
    EXPECT_FALSE(nkeys::Verify(pub, "nonce-123", *sig));
    EXPECT_TRUE(core::hasKind(nkeys::Verify(pub, "nonce-124", *sig), nkeys::kInvalidSignature));
    // A signature from the re-made pair verifies the same way: signing is deterministic.
    EXPECT_EQ(*again->Sign("nonce-123"), *sig);
  }
}

TEST(Nkeys, ChecksumRejectsEveryFlippedCharacter) {
  auto kp = KeyPair::Create(PrefixByte::User);
  ASSERT_TRUE(kp);
  std::string pub = kp->PublicKey();
  // The 56 characters have no spare bits, so even a change in the last one alters the decoded
  // bytes. At position 0 the change turns 'U' into 'A', the letter of an account key.
  for (std::size_t i = 0; i < pub.size(); ++i) {
    auto r = nkeys::DecodePublicKey(PrefixByte::User, flip(pub, i));
    EXPECT_FALSE(r) << "position " << i;
  }
  std::string seed = kp->Seed();
  // Positions 0 and 1 are left out because they spell the seed mark and the role; a change there
  // could fail for a reason other than the checksum.
  for (std::size_t i : {std::size_t{2}, std::size_t{20}, std::size_t{40}}) {
    auto r = KeyPair::FromSeed(flip(seed, i));
    ASSERT_FALSE(r) << "position " << i;
    EXPECT_TRUE(core::hasKind(r.error(), nkeys::kInvalidChecksum));
  }
  nkeys::WipeText(seed);
}

TEST(Nkeys, WrongRoleOrKindIsRefused) {
  auto account = KeyPair::Create(PrefixByte::Account);
  ASSERT_TRUE(account);
  // The account key is intact and its checksum is right, so the role alone causes the refusal.
  auto r = nkeys::DecodePublicKey(PrefixByte::User, account->PublicKey());
  ASSERT_FALSE(r);
  EXPECT_TRUE(core::hasKind(r.error(), nkeys::kInvalidPrefix));
  EXPECT_EQ(r.error().message(), "not a user public key");

  std::string seed = account->Seed();
  EXPECT_FALSE(nkeys::PublicKeyType(seed));               // a seed is not a public key
  EXPECT_FALSE(KeyPair::FromSeed(account->PublicKey()));  // nor a public key a seed
  // Seed marks a kind of encoded text and is no role that a pair could have.
  EXPECT_FALSE(KeyPair::Create(PrefixByte::Seed));
  EXPECT_FALSE(nkeys::IsValidPublicKey(PrefixByte::User, ""));
  EXPECT_FALSE(nkeys::IsValidPublicKey(PrefixByte::User, "U"));
  nkeys::WipeText(seed);
}

// The NATS client library sends no signature when its first byte is zero, so a nonce signature
// never starts with one; other nonces keep the deterministic signature.
TEST(Nkeys, NonceSignatureNeverStartsWithZero) {
  auto kp = KeyPair::Create(PrefixByte::User);
  ASSERT_TRUE(kp);
  std::string pub = kp->PublicKey();
  int zeroLed = 0;
  // About one signature in 256 qualifies, so three are expected within some 770 nonces. The cap of
  // 2000 leaves a chance of roughly 1 in 2500 of finding none.
  for (int i = 0; i < 2000 && zeroLed < 3; ++i) {
    std::string nonce = "nonce-" + std::to_string(i);
    auto plain = kp->Sign(nonce);
    auto sig = kp->SignNonce(nonce);
    ASSERT_TRUE(plain && sig);
    ASSERT_EQ(sig->size(), 64u);
    EXPECT_NE(static_cast<unsigned char>((*sig)[0]), 0) << nonce;
    // A replacement signature must pass the ordinary Verify with the same public key, since the
    // verifying side knows nothing of the substitution.
    EXPECT_FALSE(nkeys::Verify(pub, nonce, *sig)) << nonce;
    if (static_cast<unsigned char>((*plain)[0]) == 0) {
      ++zeroLed;
      EXPECT_NE(*sig, *plain);
      EXPECT_TRUE(core::hasKind(nkeys::Verify(pub, nonce + "x", *sig), nkeys::kInvalidSignature));
    } else {
      EXPECT_EQ(*sig, *plain) << nonce;
    }
  }
  // About one nonce in 256 has a deterministic signature led by a zero byte.
  EXPECT_GT(zeroLed, 0);
  kp->Wipe();
  EXPECT_FALSE(kp->SignNonce("x"));
}

TEST(Nkeys, WipedPairCannotSign) {
  auto kp = KeyPair::Create(PrefixByte::User);
  ASSERT_TRUE(kp);
  std::string pub = kp->PublicKey();
  KeyPair moved = std::move(*kp);
  EXPECT_TRUE(kp->Wiped());  // the moved-from pair keeps nothing secret
  EXPECT_FALSE(kp->Sign("x"));
  // After a wipe, Seed returns an empty text while Sign reports failure, so callers of Seed have
  // to check for empty.
  moved.Wipe();
  EXPECT_TRUE(moved.Seed().empty());
  EXPECT_FALSE(moved.Sign("x"));
  EXPECT_EQ(moved.PublicKey(), pub);  // the public half stays usable
}

TEST(Nkeys, JwtSignedAndVerified) {
  auto op = KeyPair::Create(PrefixByte::Operator);
  auto acct = KeyPair::Create(PrefixByte::Account);
  auto user = KeyPair::Create(PrefixByte::User);
  ASSERT_TRUE(op && acct && user);

  auto claims = nkeys::UserClaims(user->PublicKey(), "node-1", {"_INBOX.>"}, {"node.n1.command"});
  // EncodeJwt takes the issuer from the signing pair: UserClaims was never given the account key,
  // yet "iss" holds it after decoding.
  auto jwt = nkeys::EncodeJwt(claims, *acct);
  ASSERT_TRUE(jwt) << jwt.error().message();

  // The list names the roles accepted as issuer. The same token is refused further down when only
  // an operator may have signed it.
  auto decoded = nkeys::DecodeJwt(*jwt, {PrefixByte::Account});
  ASSERT_TRUE(decoded) << decoded.error().message();
  EXPECT_EQ(decoded->header["alg"], "ed25519-nkey");
  EXPECT_EQ(decoded->header["typ"], "JWT");
  EXPECT_EQ(decoded->claims["iss"], acct->PublicKey());
  EXPECT_EQ(decoded->claims["sub"], user->PublicKey());
  EXPECT_EQ(decoded->claims["nats"]["type"], "user");
  EXPECT_EQ(decoded->claims["nats"]["version"], 2);
  EXPECT_EQ(decoded->claims["nats"]["sub"]["allow"][0], "node.n1.command");
  EXPECT_FALSE(decoded->claims.contains("type"));  // kept inside "nats" only
  EXPECT_TRUE(decoded->claims["jti"].is_string());
  EXPECT_TRUE(decoded->claims["iat"].is_number_integer());

  // The account JWT must come from an operator; a user JWT from an account.
  auto acctJwt = nkeys::EncodeJwt(nkeys::AccountClaims(acct->PublicKey(), "NODES"), *op);
  ASSERT_TRUE(acctJwt);
  EXPECT_TRUE(nkeys::DecodeJwt(*acctJwt, {PrefixByte::Operator}));
  EXPECT_FALSE(nkeys::DecodeJwt(*jwt, {PrefixByte::Operator}));

  // Tampering with the claims or the signature breaks verification.
  auto parts = core::Split(*jwt, ".");
  // The forgery keeps the real header and signature but widens the subscription to ">", which
  // matches every subject. The issuer is filled in by hand so that the claims name the right
  // account and the signature is what fails.
  auto forged = claims;
  forged["nats"]["sub"]["allow"] = {">"};
  forged["iss"] = acct->PublicKey();
  std::string forgedJwt =
      parts[0] + "." + core::Base64Encode(forged.dump(), true, false) + "." + parts[2];
  EXPECT_FALSE(nkeys::DecodeJwt(forgedJwt));
  // An early character is changed because the last one of a 64-byte signature carries four unused
  // bits, where a change might not alter the bytes.
  std::string badSig = parts[0] + "." + parts[1] + "." + flip(parts[2], 5);
  EXPECT_FALSE(nkeys::DecodeJwt(badSig));
  EXPECT_FALSE(nkeys::DecodeJwt("a.b"));

  // An expired token fails; one that expires later passes.
  auto expired =
      nkeys::EncodeJwt(nkeys::UserClaims(user->PublicKey(), "u", {}, {}, nowSeconds() - 10), *acct);
  // Encoding accepts an expiry in the past; the time is checked on decoding.
  ASSERT_TRUE(expired);
  EXPECT_FALSE(nkeys::DecodeJwt(*expired));
  auto later = nkeys::EncodeJwt(
      nkeys::UserClaims(user->PublicKey(), "u", {}, {}, nowSeconds() + 3600), *acct);
  ASSERT_TRUE(later);
  EXPECT_TRUE(nkeys::DecodeJwt(*later));
}
