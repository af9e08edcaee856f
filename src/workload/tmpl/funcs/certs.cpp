// Private keys and X.509 certificates: genPrivateKey, genCA, genSelfSignedCert, genSignedCert
// (each also with a given key) and buildCustomCert. A certificate is a map of two PEM texts,
// "Cert" and "Key", tagged as the reference's certificate struct, so that templates read them
// as fields and only a certificate passes where one is wanted.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/decoder.h>
#include <openssl/dsa.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cctype>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "workload/tmpl/funcs/support.hpp"
#include "workload/tmpl/gotime.hpp"

namespace workload::tmpl::funcs::certs {
namespace {

// Step charges in proportion to the time each generation takes (see crypto.cpp). A 4096-bit
// RSA key takes about a second alone: one per template.
constexpr std::uint64_t kRsa2048Steps = 200'000;    // about 80 ms
constexpr std::uint64_t kRsa4096Steps = 1'500'000;  // about 1 s, varying
constexpr std::uint64_t kDsaSteps = 400'000;        // parameters and key: about 200 ms
constexpr std::uint64_t kSmallKeySteps = 2'000;
// Charged by makeCert on top of the key's own charge: a generated CA costs 200,000 + 2,000 steps,
// while one made with a given key costs only the 2,000.
constexpr std::uint64_t kSignSteps = 2'000;

// Makes an OpenSSL free function part of the pointer's type, so the owning pointers below need no
// stored deleter. They release their objects when FuncError is thrown, which the functions here
// rely on at every early exit.
template <auto Fn>
struct Deleter {
  template <typename T>
  void operator()(T* p) const {
    Fn(p);
  }
};
using PKey = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using PKeyCtx = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX_free>>;
using Bio = std::unique_ptr<BIO, Deleter<BIO_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509_free>>;

[[noreturn]] void fail(const std::string& what) { throw FuncError(what); }

// The memory still belongs to the BIO, so the text is copied out before the caller's BIO is freed.
std::string bioText(BIO* b) {
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  return std::string(data, static_cast<std::size_t>(n));
}

// ---- keys ----

PKey generate(Env& env, const std::string& type) {
  // Stays null on failure and for a type no branch knows, so the one check at the end covers every
  // case.
  EVP_PKEY* k = nullptr;
  if (type == "rsa2048" || type == "rsa4096") {
    // Charged before the key is made, so that a charge that throws stops the work before the time
    // is spent.
    env.step(type == "rsa2048" ? kRsa2048Steps : kRsa4096Steps);
    // The size goes through a variadic parameter that OpenSSL reads as a size_t, so the cast is
    // required; a plain int would be undefined behaviour.
    k = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA",
                          static_cast<size_t>(type == "rsa2048" ? 2048 : 4096));
  } else if (type == "ecdsa") {
    env.step(kSmallKeySteps);
    k = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  } else if (type == "ed25519") {
    env.step(kSmallKeySteps);
    k = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  } else if (type == "dsa") {
    // L=2048, N=256 parameters, then a key of them.
    env.step(kDsaSteps);
    PKeyCtx pctx(EVP_PKEY_CTX_new_from_name(nullptr, "DSA", nullptr));
    EVP_PKEY* params = nullptr;
    if (!pctx || EVP_PKEY_paramgen_init(pctx.get()) != 1 ||
        EVP_PKEY_CTX_set_dsa_paramgen_bits(pctx.get(), 2048) != 1 ||
        EVP_PKEY_CTX_set_dsa_paramgen_q_bits(pctx.get(), 256) != 1 ||
        EVP_PKEY_paramgen(pctx.get(), &params) != 1) {
      fail("failed to generate dsa params");
    }
    // Owns the parameters from here on, so they are released whether or not the key generation
    // succeeds.
    PKey p(params);
    PKeyCtx kctx(EVP_PKEY_CTX_new_from_pkey(nullptr, p.get(), nullptr));
    if (!kctx || EVP_PKEY_keygen_init(kctx.get()) != 1 || EVP_PKEY_keygen(kctx.get(), &k) != 1) {
      k = nullptr;
    }
  }
  if (!k) fail("failed to generate private key");
  return PKey(k);
}

bool isType(EVP_PKEY* k, const char* name) { return EVP_PKEY_is_a(k, name) == 1; }

// The PEM block the reference writes for a key: PKCS#1 for RSA, SEC 1 for EC, the OpenSSL
// form for DSA, PKCS#8 for the rest.
std::string keyPem(EVP_PKEY* k) {
  Bio b(BIO_new(BIO_s_mem()));
  // These three types have a block of their own, such as "RSA PRIVATE KEY"; an Ed25519 key gets
  // the general "PRIVATE KEY". The null cipher and password arguments below mean the key is
  // written unencrypted.
  bool traditional = isType(k, "RSA") || isType(k, "EC") || isType(k, "DSA");
  int ok =
      traditional
          ? PEM_write_bio_PrivateKey_traditional(b.get(), k, nullptr, nullptr, 0, nullptr, nullptr)
          : PEM_write_bio_PrivateKey(b.get(), k, nullptr, nullptr, 0, nullptr, nullptr);
  if (!b || ok != 1) fail("error pem-encoding key");
  return bioText(b.get());
}

// One PEM block: its type and bytes; false when the text holds none.
bool pemDecode(const std::string& text, std::string& type, std::string& der) {
  Bio b(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  char *name = nullptr, *header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  // Finds the first block and ignores whatever follows it. On failure type and der keep their old
  // contents.
  if (!b || PEM_read_bio(b.get(), &name, &header, &data, &len) != 1) return false;
  type = name;
  der.assign(reinterpret_cast<char*>(data), static_cast<std::size_t>(len));
  // OpenSSL allocated all three buffers and the caller must free them; the header is dropped
  // unread.
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  return true;
}

// Decodes a private key from DER, or returns null. The structure names the expected encoding; a
// null keytype leaves the algorithm to be read from the data itself.
PKey decodeDer(const std::string& der, const char* structure, const char* keytype) {
  EVP_PKEY* k = nullptr;
  std::unique_ptr<OSSL_DECODER_CTX, Deleter<OSSL_DECODER_CTX_free>> dctx(
      OSSL_DECODER_CTX_new_for_pkey(&k, "DER", structure, keytype, EVP_PKEY_KEYPAIR, nullptr,
                                    nullptr));
  if (!dctx) return nullptr;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  std::size_t n = der.size();
  // The call moves p forward and lowers n by what it consumed, so n != 0 means extra bytes after
  // the key, which count as a failure. The key may already exist by then and has no owner yet,
  // hence the explicit free.
  if (OSSL_DECODER_from_data(dctx.get(), &p, &n) != 1 || n != 0) {
    EVP_PKEY_free(k);
    return nullptr;
  }
  return PKey(k);
}

// The curves the reference knows.
bool knownCurve(EVP_PKEY* k) {
  char name[64] = {};
  std::size_t len = 0;
  if (EVP_PKEY_get_utf8_string_param(k, OSSL_PKEY_PARAM_GROUP_NAME, name, sizeof name, &len) != 1) {
    return false;
  }
  // A curve may be reported under its NIST name or its OpenSSL name, so both spellings are listed:
  // P-256 and prime256v1 are the same curve.
  std::string_view n(name, len);
  return n == "P-224" || n == "P-256" || n == "P-384" || n == "P-521" || n == "secp224r1" ||
         n == "prime256v1" || n == "secp384r1" || n == "secp521r1";
}

// A private key in PEM as the reference reads one.
PKey parseKeyPem(const std::string& text) {
  std::string type, der;
  if (!pemDecode(text, type, der)) fail("no PEM data in input");
  PKey k;
  if (type == "PRIVATE KEY") {
    // This block type does not name the algorithm, so any is decoded and the result is checked
    // afterwards. A DSA key is refused in this form, though the "DSA PRIVATE KEY" form below is
    // accepted.
    k = decodeDer(der, "PrivateKeyInfo", nullptr);
    if (!k || !(isType(k.get(), "RSA") || isType(k.get(), "EC") || isType(k.get(), "ED25519"))) {
      fail("decoding PEM as PKCS#8");
    }
  } else if (type.size() < 12 || type.compare(type.size() - 12, 12, " PRIVATE KEY") != 0) {
    fail("no private key data in PEM block of type " + type);
  } else {
    // The suffix " PRIVATE KEY" has 12 characters, so "RSA PRIVATE KEY" leaves "RSA". "ENCRYPTED
    // PRIVATE KEY" leaves "ENCRYPTED" and is refused by the next line.
    std::string kind = type.substr(0, type.size() - 12);
    if (kind != "RSA" && kind != "EC" && kind != "DSA") fail("invalid private key type " + type);
    k = decodeDer(der, "type-specific", kind.c_str());
    if (!k) fail("parsing " + kind + " private key from PEM");
  }
  // Checked after both branches, since an EC key can arrive in either form.
  if (isType(k.get(), "EC") && !knownCurve(k.get())) fail("unsupported elliptic curve");
  return k;
}

Value fnGenPrivateKey(Env& env, Args a) {
  const std::string& type = str(env, a[0]);
  std::string kind = type;
  if (type.empty() || type == "rsa") {
    // An empty type means RSA too. This function makes 4096-bit RSA keys, while the certificate
    // functions generate 2048-bit ones.
    kind = "rsa4096";
  } else if (type != "dsa" && type != "ecdsa" && type != "ed25519") {
    // An unknown type is no error: the message becomes the function's result and ends up in the
    // template's output.
    return made(env, "Unknown type " + type);
  }
  PKey k = generate(env, kind);
  return made(env, keyPem(k.get()));
}

// ---- certificates ----

std::vector<std::string> textList(const Value& v, const char* what) {
  std::vector<std::string> out;
  // Nil counts as an empty list, so a template can pass nil when it has no addresses or names.
  if (v.isNil()) return out;
  if (v.kind() != Value::Kind::List) wrongType("[]interface {}", v);
  for (const Value& e : *v.asList()) {
    if (e.kind() != Value::Kind::String) fail(fmt::format("{} is not a string", what));
    out.push_back(e.asString());
  }
  return out;
}

// An IP address as the reference parses one: dotted quad (no leading zeros) or IPv6; IPv4
// addresses, mapped ones too, are written in 4 bytes.
std::string parseIp(const std::string& s) {
  unsigned char buf[16];
  // A colon decides the family. Success gives 4 or 16 bytes and never none, so the empty string
  // can stand for a failed parse.
  if (s.find(':') == std::string::npos) {
    if (inet_pton(AF_INET, s.c_str(), buf) == 1)
      return std::string(reinterpret_cast<char*>(buf), 4);
    return "";
  }
  if (s.find('%') != std::string::npos || inet_pton(AF_INET6, s.c_str(), buf) != 1) return "";
  static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  if (std::memcmp(buf, kMapped, 12) == 0) return std::string(reinterpret_cast<char*>(buf) + 12, 4);
  return std::string(reinterpret_cast<char*>(buf), 16);
}

bool validUtf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // The lead byte gives the sequence's length: 0xC3 >> 5 is 6, so two bytes. Zero marks a byte
    // that cannot start a character, such as a stray continuation byte.
    int n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + static_cast<std::size_t>(n) > s.size()) return false;
    // The mask keeps the lead byte's payload bits: 0x1F, 0x0F or 0x07 for two, three or four
    // bytes. C3 A9 thus gives 3, then 3 << 6 | 0x29 = 0xE9.
    std::uint32_t r = n == 1 ? c : c & (0x7F >> n);
    for (int k = 1; k < n; ++k) {
      unsigned char cc = static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]);
      if ((cc & 0xC0) != 0x80) return false;
      r = (r << 6) | (cc & 0x3F);
    }
    // Refuses encodings longer than needed (C0 80 decodes to 0, below 0x80), values above U+10FFFF
    // and the surrogates.
    if ((n == 2 && r < 0x80) || (n == 3 && r < 0x800) ||
        (n == 4 && (r < 0x10000 || r > 0x10FFFF)) || (r >= 0xD800 && r <= 0xDFFF)) {
      return false;
    }
    i += static_cast<std::size_t>(n);
  }
  return true;
}

// Decides how the common name is stored: as a PrintableString if every character is in this set,
// otherwise as a UTF8String, for example when it contains an underscore.
bool printable(std::string_view s) {
  for (unsigned char c : s) {
    bool ok = std::isalnum(c) || c == ' ' || c == '\'' || c == '(' || c == ')' || c == '+' ||
              c == ',' || c == '-' || c == '.' || c == '/' || c == ':' || c == '=' || c == '?' ||
              c == '*' || c == '&';
    if (!ok) return false;
  }
  return true;
}

// Adds an extension described in OpenSSL's configuration syntax. The callers pass fixed texts
// only, and values from a template must not come this way, since a comma in them would be read as
// syntax. X509_add_ext stores a copy, so e is freed on both paths.
void addExt(X509* x, X509V3_CTX* ctx, int nid, const char* value) {
  X509_EXTENSION* e = X509V3_EXT_conf_nid(nullptr, ctx, nid, value);
  if (!e || X509_add_ext(x, e, -1) != 1) {
    X509_EXTENSION_free(e);
    fail("error creating certificate extension");
  }
  X509_EXTENSION_free(e);
}

// What a certificate should contain, apart from its keys. The addresses are still text here;
// makeCert parses them. isCA decides the key usage and basic constraints, and whether a subject
// key identifier is added.
struct Request {
  std::string cn;
  std::vector<std::string> ips, dns;
  std::int64_t days = 0;
  bool isCA = false;
};

// A certificate for `key`, signed by `signer` (its own when there is no parent).
std::string makeCert(Env& env, const Request& r, EVP_PKEY* key, X509* parent, EVP_PKEY* signer) {
  env.step(kSignSteps);
  // Both keys are checked: a DSA key can be generated or parsed by the functions above, but can
  // neither be certified nor sign here.
  for (EVP_PKEY* k : {key, signer}) {
    if (isType(k, "DSA")) fail("x509: only RSA, ECDSA and Ed25519 keys supported");
  }
  std::vector<std::string> ipBytes;
  for (const auto& ip : r.ips) {
    std::string b = parseIp(ip);
    if (b.empty()) fail("error parsing ip: " + ip);
    ipBytes.push_back(std::move(b));
  }
  for (const auto& d : r.dns) {
    for (unsigned char c : d) {
      // DNS names are stored as IA5String, which holds ASCII only, so an international name has to
      // arrive in its encoded form.
      if (c >= 0x80) fail(fmt::format("x509: \"{}\" cannot be encoded as an IA5String", d));
    }
  }
  if (!validUtf8(r.cn)) fail("asn1: string not valid UTF-8");
  X509Ptr x(X509_new());
  // Versions count from zero in the encoding: 2 means X.509 v3, the version that allows
  // extensions.
  if (!x || X509_set_version(x.get(), 2) != 1) fail("error creating certificate");
  // A random serial below 2^128.
  unsigned char serial[16];
  RandomBytes(serial, sizeof serial);
  std::unique_ptr<BIGNUM, Deleter<BN_free>> bn(BN_bin2bn(serial, sizeof serial, nullptr));
  if (!bn || !BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(x.get()))) {
    fail("error creating certificate serial");
  }
  // Points into the certificate, which keeps ownership, so entries added here change it directly.
  X509_NAME* subject = X509_get_subject_name(x.get());
  if (!r.cn.empty()) {
    int type = printable(r.cn) ? V_ASN1_PRINTABLESTRING : V_ASN1_UTF8STRING;
    if (X509_NAME_add_entry_by_NID(subject, NID_commonName, type,
                                   reinterpret_cast<const unsigned char*>(r.cn.data()),
                                   static_cast<int>(r.cn.size()), -1, 0) != 1) {
      fail("error creating certificate subject");
    }
  }
  // Without a parent the issuer is the certificate's own subject. The setter copies the name, so
  // the common name has to be in place before this point.
  X509_NAME* issuer = parent ? X509_get_subject_name(parent) : subject;
  if (X509_set_issuer_name(x.get(), issuer) != 1) fail("error creating certificate issuer");
  // Valid from the engine's clock for the given days, as the host's durations count them.
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(env.now().time_since_epoch());
  Time from = TimeFromUnix(0, ns.count(), kUtcZone);
  // A day is 86,400 * 10^9 nanoseconds, so 365 days are 31,536,000,000,000,000. A signed 64-bit
  // count reaches only 106,751 days; the product goes through wrapMul because plain signed
  // overflow is undefined.
  Time to = AddDuration(from, wrapMul(r.days, 86'400'000'000'000LL));
  if (!ASN1_TIME_set(X509_getm_notBefore(x.get()), static_cast<time_t>(UnixSeconds(from))) ||
      !ASN1_TIME_set(X509_getm_notAfter(x.get()), static_cast<time_t>(UnixSeconds(to)))) {
    fail("asn1: cannot represent time as GeneralizedTime");
  }
  // Has to come before the extensions: the subject key identifier below is a hash of this public
  // key.
  if (X509_set_pubkey(x.get(), key) != 1) fail("error setting the certificate's public key");

  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, parent ? parent : x.get(), x.get(), nullptr, nullptr, 0);
  addExt(x.get(), &ctx, NID_key_usage,
         r.isCA ? "critical,digitalSignature,keyEncipherment,keyCertSign"
                : "critical,digitalSignature,keyEncipherment");
  addExt(x.get(), &ctx, NID_ext_key_usage, "serverAuth,clientAuth");
  addExt(x.get(), &ctx, NID_basic_constraints, r.isCA ? "critical,CA:TRUE" : "critical,CA:FALSE");
  if (r.isCA) addExt(x.get(), &ctx, NID_subject_key_identifier, "hash");
  // Links the certificate to its parent by copying the parent's subject key identifier. Nothing is
  // added when the two names are equal, as for a self-issued certificate, or when the parent has
  // no identifier.
  if (parent && X509_NAME_cmp(issuer, subject) != 0) {
    if (const ASN1_OCTET_STRING* skid = X509_get0_subject_key_id(parent)) {
      std::unique_ptr<AUTHORITY_KEYID, Deleter<AUTHORITY_KEYID_free>> akid(AUTHORITY_KEYID_new());
      akid->keyid = ASN1_OCTET_STRING_dup(skid);
      if (!akid->keyid || X509_add1_ext_i2d(x.get(), NID_authority_key_identifier, akid.get(), 0,
                                            X509V3_ADD_DEFAULT) != 1) {
        fail("error creating certificate extension");
      }
    }
  }
  if (!r.dns.empty() || !ipBytes.empty()) {
    // Built from values, never from a configuration text a name could change.
    std::unique_ptr<GENERAL_NAMES, Deleter<GENERAL_NAMES_free>> names(sk_GENERAL_NAME_new_null());
    auto push = [&](int type, const std::string& bytes) {
      GENERAL_NAME* g = GENERAL_NAME_new();
      ASN1_STRING* s =
          ASN1_STRING_type_new(type == GEN_DNS ? V_ASN1_IA5STRING : V_ASN1_OCTET_STRING);
      if (!g || !s || ASN1_STRING_set(s, bytes.data(), static_cast<int>(bytes.size())) != 1) {
        // Until the calls below succeed nothing owns g and s, so they are freed by hand.
        // Afterwards g owns s, and the list owns g.
        GENERAL_NAME_free(g);
        ASN1_STRING_free(s);
        fail("error creating certificate names");
      }
      GENERAL_NAME_set0_value(g, type, s);
      sk_GENERAL_NAME_push(names.get(), g);
    };
    for (const auto& d : r.dns) push(GEN_DNS, d);
    for (const auto& ip : ipBytes) push(GEN_IPADD, ip);
    // With an empty subject these names are the only identity in the certificate, and X.509 then
    // wants the extension marked critical.
    bool critical = X509_NAME_entry_count(subject) == 0;
    if (X509_add1_ext_i2d(x.get(), NID_subject_alt_name, names.get(), critical ? 1 : 0,
                          X509V3_ADD_DEFAULT) != 1) {
      fail("error creating certificate names");
    }
  }
  const EVP_MD* md = EVP_sha256();
  if (isType(signer, "ED25519")) {
    // Ed25519 does its own hashing, and OpenSSL refuses to sign with it if a digest is given.
    md = nullptr;
  } else if (isType(signer, "EC")) {
    int bits = EVP_PKEY_get_bits(signer);
    // The digest grows with the curve: P-224 and P-256 use SHA-256, P-384 uses SHA-384, and P-521
    // uses SHA-512.
    md = bits > 384 ? EVP_sha512() : bits > 256 ? EVP_sha384() : EVP_sha256();
  }
  // Signing comes last because the signature covers every field set above. Success returns the
  // signature's length, not 1, hence the comparison with zero.
  if (X509_sign(x.get(), signer, md) <= 0) fail("error creating certificate: signing failed");
  Bio b(BIO_new(BIO_s_mem()));
  if (!b || PEM_write_bio_X509(b.get(), x.get()) != 1) fail("error pem-encoding certificate");
  return bioText(b.get());
}

Value certificate(Env& env, std::string cert, std::string key) {
  auto m = env.newMap();
  // Charged before the texts are moved into the map, since their sizes are not reliable
  // afterwards.
  env.charge(cert.size() + key.size());
  (*m)["Cert"] = Value(std::move(cert));
  (*m)["Key"] = Value(std::move(key));
  // The tag is what signerOf looks for; a plain map with the same two entries is refused there.
  return Value(m).withHost(Value::Host::Certificate);
}

// Reads the four arguments shared by the self-signed and signed functions, in template order, so
// the first wrong one is the one reported. isCA stays false.
Request baseRequest(Env& env, const Value& cn, const Value& ips, const Value& dns,
                    const Value& days) {
  Request r;
  r.cn = str(env, cn);
  r.ips = textList(ips, "ip");
  r.dns = textList(dns, "alternate dns name");
  r.days = integer(days);
  return r;
}

// Takes ownership of the new certificate's key and returns it as PEM beside the certificate. The
// parent and signer are only borrowed; a null signer means the key signs its own certificate.
Value issue(Env& env, const Request& r, PKey key, X509* parent, EVP_PKEY* signer) {
  std::string cert = makeCert(env, r, key.get(), parent, signer ? signer : key.get());
  return certificate(env, std::move(cert), keyPem(key.get()));
}

Value fnGenCA(Env& env, Args a) {
  // The values are matched by position, so they depend on the order of the fields in Request.
  Request r{str(env, a[0]), {}, {}, integer(a[1]), true};
  return issue(env, r, generate(env, "rsa2048"), nullptr, nullptr);
}
Value fnGenCAWithKey(Env& env, Args a) {
  Request r{str(env, a[0]), {}, {}, integer(a[1]), true};
  return issue(env, r, parseKeyPem(str(env, a[2])), nullptr, nullptr);
}
Value fnGenSelfSigned(Env& env, Args a) {
  Request r = baseRequest(env, a[0], a[1], a[2], a[3]);
  return issue(env, r, generate(env, "rsa2048"), nullptr, nullptr);
}
Value fnGenSelfSignedWithKey(Env& env, Args a) {
  Request r = baseRequest(env, a[0], a[1], a[2], a[3]);
  return issue(env, r, parseKeyPem(str(env, a[4])), nullptr, nullptr);
}

// The signing certificate and key of a certificate value.
struct Signer {
  X509Ptr cert;
  PKey key;
};
Signer signerOf(Env& env, const Value& ca) {
  if (ca.host() != Value::Host::Certificate) wrongType("sprig.certificate", ca);
  // Reads one entry and reports a missing or non-text one as a wrong type, like an argument that
  // is no certificate at all.
  auto field = [&](const char* name) -> std::string {
    auto it = ca.asMap()->find(name);
    if (it == ca.asMap()->end() || it->second.kind() != Value::Kind::String) {
      wrongType("sprig.certificate", ca);
    }
    return str(env, it->second);
  };
  std::string type, der;
  if (!pemDecode(field("Cert"), type, der)) fail("unable to decode certificate");
  // d2i_X509 moves the pointer it is given, so it gets a separate one and der stays intact.
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!cert) fail("error parsing certificate: decodedSignerCert.Bytes");
  return Signer{std::move(cert), parseKeyPem(field("Key"))};
}

Value fnGenSigned(Env& env, Args a) {
  Request r = baseRequest(env, a[0], a[1], a[2], a[3]);
  // Read before the key is generated, so a broken CA fails without paying for an RSA key. It also
  // has to outlive the call to issue, which gets raw pointers into it.
  Signer s = signerOf(env, a[4]);
  return issue(env, r, generate(env, "rsa2048"), s.cert.get(), s.key.get());
}
Value fnGenSignedWithKey(Env& env, Args a) {
  Request r = baseRequest(env, a[0], a[1], a[2], a[3]);
  Signer s = signerOf(env, a[4]);
  return issue(env, r, parseKeyPem(str(env, a[5])), s.cert.get(), s.key.get());
}

Value fnBuildCustomCert(Env& env, Args a) {
  std::string cert, key;
  if (!DecodeBase64Std(str(env, a[0]), cert)) fail("unable to decode base64 certificate");
  if (!DecodeBase64Std(str(env, a[1]), key)) fail("unable to decode base64 private key");
  std::string type, der;
  if (!pemDecode(cert, type, der)) fail("unable to decode certificate");
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  X509Ptr x(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!x) fail("error parsing certificate: decodedCert.Bytes");
  // Parsed only as a check that throws on an unusable key. The result keeps both PEM texts exactly
  // as they were decoded from base64.
  parseKeyPem(key);
  return certificate(env, std::move(cert), std::move(key));
}

}  // namespace
}  // namespace workload::tmpl::funcs::certs

namespace workload::tmpl::funcs {

// The counts are exact, with least and greatest equal, because the functions read their arguments
// by fixed position. The WithKey forms take one more, the PEM key, in last place.
void AddCertFuncs(FuncTable& t) {
  using namespace certs;
  AddFuncs(t, {
                  {"genPrivateKey", {1, 1, fnGenPrivateKey}},
                  {"buildCustomCert", {2, 2, fnBuildCustomCert}},
                  {"genCA", {2, 2, fnGenCA}},
                  {"genCAWithKey", {3, 3, fnGenCAWithKey}},
                  {"genSelfSignedCert", {4, 4, fnGenSelfSigned}},
                  {"genSelfSignedCertWithKey", {5, 5, fnGenSelfSignedWithKey}},
                  {"genSignedCert", {5, 5, fnGenSigned}},
                  {"genSignedCertWithKey", {6, 6, fnGenSignedWithKey}},
              });
}

}  // namespace workload::tmpl::funcs
