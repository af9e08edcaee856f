#pragma once
// What every family of the function library shares: the argument conversions, the comparisons,
// the table type and the one way to add names to it.
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "workload/tmpl/internal.hpp"

namespace workload::tmpl::funcs {

using Args = std::span<const Value>;
using FuncTable = std::unordered_map<std::string_view, FuncDef>;
using FuncEntry = std::pair<std::string_view, FuncDef>;

// Adds a family's names. A name defined twice is a fault of the library itself, so it aborts
// (naming the function) rather than letting one family silently shadow another.
void AddFuncs(FuncTable& t, std::initializer_list<FuncEntry> entries);

// One function per family, each adding its own names; the table joins them all.
void AddBuiltinFuncs(FuncTable& t);
void AddStringsFuncs(FuncTable& t);
void AddListsFuncs(FuncTable& t);
void AddDictsFuncs(FuncTable& t);
void AddNumbersFuncs(FuncTable& t);
void AddDatesFuncs(FuncTable& t);
void AddEncodingFuncs(FuncTable& t);
void AddCryptoFuncs(FuncTable& t);
void AddCertFuncs(FuncTable& t);
void AddVersionsFuncs(FuncTable& t);
void AddPathsFuncs(FuncTable& t);
void AddRegexFuncs(FuncTable& t);
void AddWordCaseFuncs(FuncTable& t);
void AddTypesFuncs(FuncTable& t);
void AddDefaultsFuncs(FuncTable& t);

// The version 0.0.0 with no original text: what deepCopy makes of any version, since the
// library's copy takes exported fields only and a version has none. A pointer or a value.
Value ZeroVersion(Env& env, Value::Host host = Value::Host::SemverVersion);

// ---- arguments ----

// Throws the executor's "wrong type" error for an argument of the wrong kind.
[[noreturn]] void wrongType(const char* want, const Value& got);
// A text argument: only texts are accepted, as the host's typed parameters would.
const std::string& str(Env& env, const Value& v);
// A parameter of the host type int: an int (constants, len, int, atoi...) or a float constant
// with no fraction written as the argument (2.0); int64, bytes and float64 values are refused.
std::int64_t integer(const Value& v);
bool boolean(const Value& v);
// A map[string]interface {} parameter. A missing value, a function's nil or the constant nil
// passes as the host's nil map (nullptr): it reads as empty and fails on a write. A JSON null, a
// map of texts, a version or a certificate is of the wrong type.
Map* mapArg(const Value& v);
// A list; anything else fails with "cannot <fn> on type T".
std::shared_ptr<List> listArg(const Value& v, const char* fn);
// The text form any value takes where a function wants text of anything.
std::string strval(Env& env, const Value& v);
// Loose integer conversion: numbers truncate, texts parse (0 when they do not), bools are 0/1.
std::int64_t toInt64(const Value& v);
double toFloat64(const Value& v);
// A float in the host's syntax (underscores, hex with a 'p' exponent, Inf, NaN), or nothing when
// the text is not one or is out of range.
std::optional<double> parseGoFloat(std::string_view t);

// ---- values ----

// Empty as the defaults family means it: false, 0, "", nil, empty list or map (never a time).
bool isEmpty(const Value& v);
// Structural equality, each step charged and the depth bounded by the engine's limits.
bool deepEqual(Env& env, const Value& a, const Value& b, int depth = 0);
// A text a function made, charged to the engine's byte budget.
Value made(Env& env, std::string s);
// Results of the host types the reference's functions return besides those of JSON data: a
// list of texts ([]string), a map of texts (map[string]string), a list of ints ([]int) and the
// host's int (as against int64). Made here so that type and kind functions can tell them apart.
Value TextList(Env& env, std::vector<std::string> items);
Value TextMap(Env& env, std::vector<std::pair<std::string, std::string>> entries);
Value IntList(Env& env, const std::vector<std::int64_t>& items);
Value GoInt(std::int64_t n);

// ---- comparison of basic kinds (eq, lt and the rest) ----

enum class Basic { Bool, Int, Float, String, Other, Nil };
Basic basic(const Value& v);
bool equalBasic(Env& env, const Value& a, const Value& b);
bool lessBasic(const Value& a, const Value& b);

// ---- 64-bit arithmetic, wrapping like the host's ----

std::int64_t wrapAdd(std::int64_t x, std::int64_t y);
std::int64_t wrapMul(std::int64_t x, std::int64_t y);

// ---- strings: text as the host language sees it ----
namespace text {

// One code point of UTF-8 at s[i]: a byte that starts no valid sequence (overlong forms and
// surrogates included) reads as U+FFFD of size 1, as the host's decoder reads it.
struct Rune {
  char32_t r;
  std::size_t size;
};
inline constexpr char32_t kRuneError = 0xFFFD;
Rune decodeRune(std::string_view s, std::size_t i);
// The code point that ends at s[end) (end > 0), decoded backwards as the host does.
Rune decodeLastRune(std::string_view s, std::size_t end);
std::vector<char32_t> runes(std::string_view s);
std::string fromRunes(const std::vector<char32_t>& rs);

// The host's character classes and simple case mappings.
bool isSpace(char32_t r);
bool isUpper(char32_t r);
bool isLower(char32_t r);
bool isTitle(char32_t r);
bool isLetter(char32_t r);
bool isDigit(char32_t r);   // decimal digits
bool isNumber(char32_t r);  // any number category
bool isPunct(char32_t r);
char32_t toUpper(char32_t r);
char32_t toLower(char32_t r);
char32_t toTitle(char32_t r);

// Every code point mapped, bytes that are not UTF-8 written as U+FFFD.
template <typename F>
std::string mapRunes(std::string_view s, F&& f) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    Rune d = decodeRune(s, i);
    appendUtf8(out, static_cast<std::uint32_t>(f(d.r)));
    i += d.size;
  }
  return out;
}

// Charges a*b bytes, saturating, so a huge count fails on the limit instead of wrapping.
void chargeProduct(Env& env, std::uint64_t a, std::uint64_t b);

}  // namespace text

// ---- crypto ----

// Standard base64 with padding as the reference decodes it (line breaks skipped).
bool DecodeBase64Std(std::string_view text, std::string& out);
// Bytes from the system's secure random source; fails the template when it fails.
void RandomBytes(void* buf, std::size_t n);
// A bcrypt hash ("$2a$NN$" + salt + hash) of a password with a given raw 16-byte salt.
std::string BcryptHash(std::string_view password, int cost, const unsigned char salt[16]);
// scrypt (RFC 7914): n a power of two, r and p at least 1. False when OpenSSL's PBKDF2 fails.
bool Scrypt(std::string_view password, std::string_view salt, std::uint64_t n, std::uint32_t r,
            std::uint32_t p, unsigned char* out, std::size_t outLen);

}  // namespace workload::tmpl::funcs
