/*
 * Builds a small certificate authority with OpenSSL and returns its certificates and keys as PEM
 * text. LoadOrCreateTls reads the CA and client pairs from disk or makes them through newKey and
 * issue, then has the CA sign a fresh server certificate. The CA must be ready first, since its
 * certificate and key sign the other two. OpenSSL objects sit in owning pointers, so the exception
 * thrown by check releases them on the way out.
 */
#include "certs.hpp"

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>

namespace kubeworld {
namespace {

namespace fs = std::filesystem;

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* c) const { X509_free(c); }
};
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;
using Bio = std::unique_ptr<BIO, BioFree>;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("tls: ") + what);
}

Key newKey() {
  Key k(EVP_EC_gen("P-256"));
  check(k != nullptr, "generate key");
  return k;
}

std::string bioText(BIO* b) {
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  // The memory belongs to the BIO and has no terminating zero, so it is copied by length while the
  // BIO still exists.
  return std::string(data, static_cast<std::size_t>(n));
}

std::string keyPem(EVP_PKEY* k) {
  Bio b(BIO_new(BIO_s_mem()));
  // No cipher is given, so the key text is unencrypted; files holding it are written with the
  // secret flag.
  check(PEM_write_bio_PrivateKey(b.get(), k, nullptr, nullptr, 0, nullptr, nullptr) == 1,
        "write key");
  return bioText(b.get());
}

std::string certPem(X509* c) {
  Bio b(BIO_new(BIO_s_mem()));
  check(PEM_write_bio_X509(b.get(), c) == 1, "write certificate");
  return bioText(b.get());
}

Key readKey(const std::string& pem) {
  // The BIO reads straight from the string's memory, so pem must outlive it.
  Bio b(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  Key k(PEM_read_bio_PrivateKey(b.get(), nullptr, nullptr, nullptr));
  check(k != nullptr, "read key");
  return k;
}

Cert readCert(const std::string& pem) {
  Bio b(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  Cert c(PEM_read_bio_X509(b.get(), nullptr, nullptr, nullptr));
  check(c != nullptr, "read certificate");
  return c;
}

void addExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The context tells OpenSSL which certificates to draw on for values computed from them, such as
  // a key identifier given as "hash".
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  check(ext != nullptr, "make extension");
  // X509_add_ext stores a copy, so the extension made here still has to be freed.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

struct Subject {
  std::string cn;
  std::string org;
};

// Makes a certificate for pub, signed with issuerKey. A null issuer means self-signed: the subject
// name is used as the issuer name too, and issuerKey must then be the private half of pub.
Cert issue(const Subject& subj, EVP_PKEY* pub, X509* issuer, EVP_PKEY* issuerKey, long days,
           const std::vector<std::pair<int, std::string>>& exts) {
  Cert c(X509_new());
  check(c != nullptr, "new certificate");
  // The version field counts from zero, so 2 means X.509 v3, which extensions require.
  X509_set_version(c.get(), 2);
  unsigned char serial[16];
  check(RAND_bytes(serial, sizeof serial) == 1, "random serial");
  // Clearing the top bit keeps the serial positive within 16 bytes; otherwise its DER form would
  // need a leading zero byte.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(c.get()));
  BN_free(bn);
  // Validity starts an hour in the past, so a peer whose clock runs slightly behind still accepts
  // a new certificate.
  X509_gmtime_adj(X509_getm_notBefore(c.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(c.get()), days * 24 * 3600);
  X509_NAME* name = X509_get_subject_name(c.get());
  if (!subj.org.empty())
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(subj.org.c_str()), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(subj.cn.c_str()), -1, -1, 0);
  X509_set_issuer_name(c.get(), issuer ? X509_get_subject_name(issuer) : name);
  // The key must be set before the extensions, because the "hash" subject key identifier is
  // computed from it.
  check(X509_set_pubkey(c.get(), pub) == 1, "set public key");
  X509* iss = issuer ? issuer : c.get();
  for (const auto& [nid, value] : exts) addExt(c.get(), iss, nid, value);
  // Signing comes last, as the signature covers everything set above. X509_sign returns the
  // signature's size, hence the test for a positive number.
  check(X509_sign(c.get(), issuerKey, EVP_sha256()) > 0, "sign certificate");
  return c;
}

// A file that can't be opened gives an empty string; for the CA pair, readCert or readKey then
// throws.
std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void writeFile(const fs::path& p, const std::string& data, bool secret) {
  fs::path tmp = p;
  tmp += ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    // The mode is narrowed before the data goes in, so the key is never in the file under the
    // default permissions.
    if (secret) ::chmod(tmp.c_str(), 0600);
    out << data;
    check(static_cast<bool>(out), "write file");
  }
  // The stream is closed by now, and the rename replaces the target in one step, so a reader sees
  // the old or the new file, not a partial one.
  fs::rename(tmp, p);
}

std::string sanText(const std::vector<std::string>& sans) {
  std::vector<std::string> names = {"127.0.0.1", "localhost"};
  // Empty and repeated names are dropped: given "localhost" and "node1", only "DNS:node1" follows
  // the two defaults.
  for (const auto& s : sans)
    if (!s.empty() && std::find(names.begin(), names.end(), s) == names.end()) names.push_back(s);
  std::string out;
  for (const auto& n : names) {
    unsigned char buf[16];
    // Clients match an IP address against IP entries, not DNS ones, so each name is classed by
    // whether it parses as an address.
    bool ip = inet_pton(AF_INET, n.c_str(), buf) == 1 || inet_pton(AF_INET6, n.c_str(), buf) == 1;
    if (!out.empty()) out += ",";
    out += (ip ? "IP:" : "DNS:") + n;
  }
  return out;
}

}  // namespace

TlsMaterial LoadOrCreateTls(const std::string& dir, const std::vector<std::string>& sans) {
  fs::create_directories(dir);
  ::chmod(dir.c_str(), 0700);
  fs::path d(dir);
  TlsMaterial m;
  Key caKey;
  Cert ca;
  // Both halves must exist; if either is missing, a new pair is made.
  if (fs::exists(d / "ca.crt") && fs::exists(d / "ca.key")) {
    m.caCertPem = readFile(d / "ca.crt");
    m.caKeyPem = readFile(d / "ca.key");
    ca = readCert(m.caCertPem);
    caKey = readKey(m.caKeyPem);
  } else {
    caKey = newKey();
    ca = issue({"vexa-world-ca", ""}, caKey.get(), nullptr, caKey.get(), 3650,
               {{NID_basic_constraints, "critical,CA:TRUE"},
                {NID_key_usage, "critical,digitalSignature,keyCertSign,cRLSign"},
                {NID_subject_key_identifier, "hash"}});
    m.caCertPem = certPem(ca.get());
    m.caKeyPem = keyPem(caKey.get());
    // The key is written first, so in a fresh folder a stop between the two writes leaves no
    // ca.crt and the next start makes a new pair.
    writeFile(d / "ca.key", m.caKeyPem, true);
    writeFile(d / "ca.crt", m.caCertPem, false);
  }
  if (fs::exists(d / "client-admin.crt") && fs::exists(d / "client-admin.key")) {
    m.clientCertPem = readFile(d / "client-admin.crt");
    m.clientKeyPem = readFile(d / "client-admin.key");
  } else {
    Key k = newKey();
    // Kubernetes reads the common name as the user and the organization as a group; system:masters
    // is its built-in group with full access.
    Cert c = issue({"system:admin", "system:masters"}, k.get(), ca.get(), caKey.get(), 3650,
                   {{NID_basic_constraints, "critical,CA:FALSE"},
                    {NID_key_usage, "critical,digitalSignature"},
                    {NID_ext_key_usage, "clientAuth"}});
    m.clientCertPem = certPem(c.get());
    m.clientKeyPem = keyPem(k.get());
    writeFile(d / "client-admin.key", m.clientKeyPem, true);
    writeFile(d / "client-admin.crt", m.clientCertPem, false);
  }
  // The server pair is not written to dir; it exists only in the returned material.
  Key sk = newKey();
  Cert sc = issue({"kube-apiserver", ""}, sk.get(), ca.get(), caKey.get(), 3650,
                  {{NID_basic_constraints, "critical,CA:FALSE"},
                   {NID_key_usage, "critical,digitalSignature,keyEncipherment"},
                   {NID_ext_key_usage, "serverAuth"},
                   {NID_subject_alt_name, sanText(sans)}});
  m.serverCertPem = certPem(sc.get());
  m.serverKeyPem = keyPem(sk.get());
  return m;
}

}  // namespace kubeworld
