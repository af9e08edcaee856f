#pragma once
// Checkers of results that are random by nature (keys, certificates...): each says whether our
// result is of the same form as the reference's, as the corpus's "check" field names them.
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/strings.hpp"

namespace tmplref {

// Empty when `ours` and `ref` are of the same form, else what differs.
using Checker = std::function<std::string(const std::string& ours, const std::string& ref)>;

namespace forms {

// Rendered text is HTML-escaped; PEM and base64 need it back as it was.
inline std::string Unescape(const std::string& s) {
  static const std::pair<const char*, char> kEntities[] = {
      {"&#43;", '+'}, {"&#34;", '"'},  {"&#39;", '\''}, {"&lt;", '<'},
      {"&gt;", '>'},  {"&#00;", '\0'}, {"&amp;", '&'}};
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    bool hit = false;
    for (const auto& [name, ch] : kEntities) {
      std::size_t n = std::char_traits<char>::length(name);
      if (s.compare(i, n, name) == 0) {
        out += ch;
        i += n;
        hit = true;
        break;
      }
    }
    if (!hit) out += s[i++];
  }
  return out;
}

struct Block {
  std::string type;  // "CERTIFICATE", "RSA PRIVATE KEY", ...
  std::string pem;   // the whole block
};

// The PEM blocks of a text, and the text with each block replaced by a marker.
inline std::vector<Block> SplitPem(const std::string& text, std::string* rest) {
  std::vector<Block> blocks;
  rest->clear();
  std::size_t pos = 0;
  for (;;) {
    std::size_t b = text.find("-----BEGIN ", pos);
    if (b == std::string::npos) break;
    std::size_t te = text.find("-----", b + 11);
    if (te == std::string::npos) break;
    std::string type = text.substr(b + 11, te - b - 11);
    std::string end = "-----END " + type + "-----";
    std::size_t e = text.find(end, te);
    if (e == std::string::npos) break;
    e += end.size();
    if (e < text.size() && text[e] == '\n') ++e;
    *rest += text.substr(pos, b - pos) + "<" + type + ">";
    blocks.push_back({type, text.substr(b, e - b)});
    pos = e;
  }
  *rest += text.substr(pos);
  return blocks;
}

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct PKeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};

inline std::unique_ptr<X509, X509Free> ReadCert(const std::string& pem) {
  BIO* b = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* x = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
  BIO_free(b);
  return std::unique_ptr<X509, X509Free>(x);
}

inline std::unique_ptr<EVP_PKEY, PKeyFree> ReadKey(const std::string& pem) {
  BIO* b = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  EVP_PKEY* k = PEM_read_bio_PrivateKey(b, nullptr, nullptr, nullptr);
  BIO_free(b);
  return std::unique_ptr<EVP_PKEY, PKeyFree>(k);
}

inline std::string NameText(const X509_NAME* n) {
  BIO* b = BIO_new(BIO_s_mem());
  X509_NAME_print_ex(b, n, 0, XN_FLAG_RFC2253);
  char* data = nullptr;
  long len = BIO_get_mem_data(b, &data);
  std::string s(data, static_cast<std::size_t>(len));
  BIO_free(b);
  return s;
}

inline std::string KeyText(EVP_PKEY* k) {
  if (!k) return "no key";
  return std::string(EVP_PKEY_get0_type_name(k)) + "/" + std::to_string(EVP_PKEY_get_bits(k));
}

inline bool Critical(X509* x, int nid) {
  int i = X509_get_ext_by_NID(x, nid, -1);
  return i >= 0 && X509_EXTENSION_get_critical(X509_get_ext(x, i));
}

// What a certificate says apart from its random parts (key, serial, signature, start time).
inline std::string CertFacts(X509* x) {
  std::string f = "subject=" + NameText(X509_get_subject_name(x));
  f += " issuer=" + NameText(X509_get_issuer_name(x));
  f += " version=" + std::to_string(X509_get_version(x));
  int days = 0, secs = 0;
  ASN1_TIME_diff(&days, &secs, X509_get0_notBefore(x), X509_get0_notAfter(x));
  f += " key=" + KeyText(X509_get0_pubkey(x));
  f += " sig=" + std::string(OBJ_nid2sn(X509_get_signature_nid(x)));
  std::uint32_t flags = X509_get_extension_flags(x);
  f += (flags & EXFLAG_CA) ? " CA" : " not-CA";
  f += " bc-critical=" + std::to_string(Critical(x, NID_basic_constraints));
  f += " ku=" + std::to_string(X509_get_key_usage(x));
  f += " ku-critical=" + std::to_string(Critical(x, NID_key_usage));
  f += " eku=" + std::to_string(X509_get_extended_key_usage(x));
  f += " skid=" + std::to_string(X509_get0_subject_key_id(x) != nullptr);
  f += " akid=" + std::to_string(X509_get0_authority_key_id(x) != nullptr);
  auto* names =
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(x, NID_subject_alt_name, nullptr, nullptr));
  f += " san=[";
  for (int i = 0; names && i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* g = sk_GENERAL_NAME_value(names, i);
    int type = 0;
    const auto* v = static_cast<const ASN1_STRING*>(GENERAL_NAME_get0_value(g, &type));
    std::string bytes(reinterpret_cast<const char*>(ASN1_STRING_get0_data(v)),
                      static_cast<std::size_t>(ASN1_STRING_length(v)));
    f += (type == GEN_DNS     ? "dns:" + bytes
          : type == GEN_IPADD ? "ip:" + core::HexEncode(bytes)
                              : "other") +
         " ";
  }
  GENERAL_NAMES_free(names);
  f += "] san-critical=" + std::to_string(Critical(x, NID_subject_alt_name));
  return f;
}

// The facts of every block of one text, and what is wrong with them (a key that does not
// match the certificate before it, a signature that its issuer's key does not verify).
inline std::vector<std::string> Facts(const std::vector<Block>& blocks, std::string* problem,
                                      std::vector<long long>* validity) {
  std::vector<std::string> facts;
  std::vector<std::unique_ptr<X509, X509Free>> certs;
  X509* last = nullptr;
  for (const auto& b : blocks) {
    if (b.type == "CERTIFICATE") {
      auto x = ReadCert(b.pem);
      if (!x) {
        *problem = "a certificate does not parse";
        return facts;
      }
      facts.push_back(CertFacts(x.get()));
      int days = 0, secs = 0;
      ASN1_TIME_diff(&days, &secs, X509_get0_notBefore(x.get()), X509_get0_notAfter(x.get()));
      validity->push_back(static_cast<long long>(days) * 86400 + secs);
      bool verified = false;
      X509_NAME* issuer = X509_get_issuer_name(x.get());
      if (X509_NAME_cmp(issuer, X509_get_subject_name(x.get())) == 0) {
        verified = X509_verify(x.get(), X509_get0_pubkey(x.get())) == 1;
      }
      for (const auto& c : certs) {
        if (!verified && X509_NAME_cmp(issuer, X509_get_subject_name(c.get())) == 0) {
          verified = X509_verify(x.get(), X509_get0_pubkey(c.get())) == 1;
        }
      }
      if (!verified) *problem = "a certificate's signature does not verify with its issuer's key";
      last = x.get();
      certs.push_back(std::move(x));
    } else if (b.type.ends_with("PRIVATE KEY")) {
      auto k = ReadKey(b.pem);
      if (!k) {
        *problem = "a " + b.type + " does not parse";
        return facts;
      }
      facts.push_back(b.type + " " + KeyText(k.get()));
      if (last && EVP_PKEY_eq(X509_get0_pubkey(last), k.get()) != 1) {
        *problem = "a key does not match the certificate before it";
      }
      last = nullptr;
    } else {
      facts.push_back("block " + b.type);
    }
  }
  return facts;
}

// Base64 texts: the sizes of what they decode to.
inline std::string DecodedSize(const std::string& s) {
  std::string out;
  if (!core::Base64Decode(Unescape(s), out)) return "not base64";
  return std::to_string(out.size());
}

}  // namespace forms

inline std::map<std::string, Checker>& Checkers() {
  static std::map<std::string, Checker> checkers = {
      // Same length in bytes: random texts of a given size.
      {"same-length",
       [](const std::string& ours, const std::string& ref) -> std::string {
         if (ours.size() == ref.size()) return "";
         return "lengths differ: " + std::to_string(ours.size()) + " against " +
                std::to_string(ref.size());
       }},
      // PEM texts (certificates and private keys): the text around them equal, the blocks of
      // the same types, each parsing, certificates with the same subject, issuer, names,
      // validity length, key type and size, signature algorithm, CA flag and usages, each key
      // matching its certificate and each signature verifying.
      {"pem",
       [](const std::string& ours, const std::string& ref) -> std::string {
         std::string oursRest, refRest, problem;
         auto ob = forms::SplitPem(forms::Unescape(ours), &oursRest);
         auto rb = forms::SplitPem(forms::Unescape(ref), &refRest);
         if (ob.empty()) return "ours holds no PEM block";
         if (oursRest != refRest)
           return "text around the PEM differs: " + oursRest + " against " + refRest;
         std::vector<long long> ov, rv;
         auto of = forms::Facts(ob, &problem, &ov);
         if (!problem.empty()) return "ours: " + problem;
         auto rf = forms::Facts(rb, &problem, &rv);
         if (!problem.empty()) return "the reference's: " + problem;
         if (of.size() != rf.size()) return "the number of blocks differs";
         for (std::size_t i = 0; i < of.size(); ++i) {
           if (of[i] != rf[i])
             return "block " + std::to_string(i) + ": " + of[i] + "\n  against " + rf[i];
         }
         // Validity in whole seconds: the reference reads its clock twice, so one second apart
         // is the same length.
         for (std::size_t i = 0; i < ov.size(); ++i) {
           if (ov[i] - rv[i] > 1 || rv[i] - ov[i] > 1) {
             return "validity lengths differ: " + std::to_string(ov[i]) + "s against " +
                    std::to_string(rv[i]) + "s";
           }
         }
         return "";
       }},
      // Base64 of random bytes: both decode, to the same size.
      {"base64-size",
       [](const std::string& ours, const std::string& ref) -> std::string {
         std::string o = forms::DecodedSize(ours), r = forms::DecodedSize(ref);
         if (o == r && o != "not base64") return "";
         return "decoded sizes differ: " + o + " against " + r;
       }},
  };
  return checkers;
}

}  // namespace tmplref
