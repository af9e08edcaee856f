// The template library's password hashing against known answers, and the bounds of its costly
// functions (the corpus compares the rest with the reference renderer).
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "workload/tmpl/funcs/support.hpp"
#include "workload/tmpl/template.hpp"

namespace {

// The 16 bytes of a bcrypt salt written in bcrypt's base64 alphabet (22 characters).
std::string bcryptSalt(std::string_view text) {
  static constexpr std::string_view kAlphabet =
      "./ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    acc = (acc << 6) | static_cast<std::uint32_t>(kAlphabet.find(c));
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  return out.substr(0, 16);
}

TEST(TemplateCrypto, BcryptMatchesKnownHashes) {
  struct Vector {
    std::string password;
    int cost;
    std::string hash;
  };
  const Vector vectors[] = {
      {"allmine", 10, "$2a$10$XajjQvNhvvRt5GSeFk1xFeyqRrsxkhBkUiQeg0dt.wU1qD4aFDcga"},
      // Past Blowfish's 56-byte key.
      {"012345678901234567890123456789012345678901234567890123456", 10,
       "$2a$10$XajjQvNhvvRt5GSeFk1xFe5l47dONXg781AmZtd869sO8zfsHuw7C"},
      {"U*U", 5, "$2a$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW"},
      {"", 4, "$2a$04$......................w74bL5gU7LSJClZClCa.Pkz14aTv/XO"},
      // Only the first 72 bytes count.
      {std::string(72, 'x'), 4, "$2a$04$abcdefghijklmnopqrstuubzadhGtS2zEF.gu0yd0opP6cVzb.e0i"},
      {std::string(80, 'x'), 4, "$2a$04$abcdefghijklmnopqrstuubzadhGtS2zEF.gu0yd0opP6cVzb.e0i"},
      {"p\xC3\xA4ssw\xC3\xB6rd", 6, "$2a$06$0123456789ABCDEFGHIJKu4I9nw.scBXL1b6MdO2RMJFUPlOexntK"},
  };
  for (const auto& v : vectors) {
    std::string salt = bcryptSalt(v.hash.substr(7, 22));
    EXPECT_EQ(workload::tmpl::funcs::BcryptHash(
                  v.password, v.cost, reinterpret_cast<const unsigned char*>(salt.data())),
              v.hash)
        << v.password;
  }
}

TEST(TemplateCrypto, ScryptMatchesKnownAnswersAndOpenSsl) {
  // RFC 7914's first vector.
  unsigned char out[64];
  ASSERT_TRUE(workload::tmpl::funcs::Scrypt("", "", 16, 1, 1, out, sizeof out));
  static const unsigned char kEmpty[64] = {
      0x77, 0xd6, 0x57, 0x62, 0x38, 0x65, 0x7b, 0x20, 0x3b, 0x19, 0xca, 0x42, 0xc1,
      0x8a, 0x04, 0x97, 0xf1, 0x6b, 0x48, 0x44, 0xe3, 0x07, 0x4a, 0xe8, 0xdf, 0xdf,
      0xfa, 0x3f, 0xed, 0xe2, 0x14, 0x42, 0xfc, 0xd0, 0x06, 0x9d, 0xed, 0x09, 0x48,
      0xf8, 0x32, 0x6a, 0x75, 0x3a, 0x0f, 0xc8, 0x1f, 0x17, 0xe8, 0xd3, 0xe0, 0xfb,
      0x2e, 0x0d, 0x36, 0x28, 0xcf, 0x35, 0xe2, 0x0c, 0x38, 0xd1, 0x89, 0x06};
  EXPECT_EQ(std::memcmp(out, kEmpty, sizeof out), 0);
  // OpenSSL's implementation on other parameters, including the library's own.
  struct Params {
    std::string password, salt;
    std::uint64_t n;
    std::uint32_t r, p;
    std::size_t len;
  };
  const Params params[] = {{"password", "NaCl", 1024, 8, 16, 64},
                           {"pw", "salt", 2, 1, 1, 10},
                           {"p\xC3\xA4ss", std::string("s\0lt", 4), 4096, 3, 2, 33},
                           {"long password", "com.lyndir.masterpassword", 32768, 8, 2, 64}};
  for (const auto& c : params) {
    std::vector<unsigned char> ours(c.len), ref(c.len);
    ASSERT_TRUE(
        workload::tmpl::funcs::Scrypt(c.password, c.salt, c.n, c.r, c.p, ours.data(), ours.size()));
    ASSERT_EQ(EVP_PBE_scrypt(c.password.data(), c.password.size(),
                             reinterpret_cast<const unsigned char*>(c.salt.data()), c.salt.size(),
                             c.n, c.r, c.p, std::uint64_t{1} << 30, ref.data(), ref.size()),
              1);
    EXPECT_EQ(ours, ref) << c.n << " " << c.r << " " << c.p;
  }
  EXPECT_FALSE(workload::tmpl::funcs::Scrypt("x", "y", 1000, 1, 1, out, sizeof out));
}

std::string renderError(const std::string& text, const nlohmann::json& data,
                        workload::tmpl::Limits limits = {}) {
  auto t = workload::tmpl::Template::Parse("t", text, limits);
  if (!t) return t.error().message();
  auto out = t->Execute(data);
  return out ? "" : out.error().message();
}

TEST(TemplateCrypto, CostlyFunctionsInALoopEndAtTheStepLimit) {
  // A smaller budget than the default, so that each loop ends after a call or two.
  workload::tmpl::Limits limits;
  limits.maxSteps = 300'000;
  nlohmann::json data = {{"l", nlohmann::json::array()}};
  for (int i = 0; i < 1000; ++i) data["l"].push_back(i);
  const char* loops[] = {
      "{{ range .l }}{{ bcrypt \"x\" }}{{ end }}",
      "{{ range .l }}{{ htpasswd \"u\" \"x\" }}{{ end }}",
      "{{ range .l }}{{ derivePassword 1 \"long\" \"p\" \"u\" \"s\" }}{{ end }}",
      "{{ range .l }}{{ genPrivateKey \"rsa\" }}{{ end }}",
      "{{ range .l }}{{ genPrivateKey \"dsa\" }}{{ end }}",
      "{{ range .l }}{{ genCA \"x\" 1 }}{{ end }}",
      "{{ range .l }}{{ genSelfSignedCert \"x\" nil nil 1 }}{{ end }}",
  };
  for (const char* text : loops) {
    EXPECT_NE(renderError(text, data, limits).find("steps"), std::string::npos) << text;
  }
}

TEST(TemplateCrypto, RandomBytesAreBoundedByTheValueLimit) {
  EXPECT_NE(renderError("{{ randBytes 100000000 }}", {}).find("bytes"), std::string::npos);
  EXPECT_NE(renderError("{{ randBytes 9223372036854775807 }}", {}).find("bytes"),
            std::string::npos);
  EXPECT_EQ(renderError("{{ randBytes 4096 }}", {}), "");
}

TEST(TemplateCrypto, OneLargeKeyFitsTheDefaultBudget) {
  EXPECT_EQ(renderError("{{ genPrivateKey \"rsa\" | len }}", {}), "");
  EXPECT_NE(renderError("{{ genPrivateKey \"rsa\" }}{{ genPrivateKey \"rsa\" }}", {}).find("steps"),
            std::string::npos);
}

TEST(TemplateCrypto, CertificatesReadAsFields) {
  auto t = workload::tmpl::Template::Parse(
      "t",
      "{{ $k := genPrivateKey \"ecdsa\" }}{{ $c := genCAWithKey \"ca\" 1 $k }}"
      "{{ if eq $c.Key $k }}same key{{ end }} {{ $c.Cert | len | lt 100 }}");
  ASSERT_TRUE(t) << t.error().message();
  auto out = t->Execute({});
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(*out, "same key true");
}

}  // namespace
