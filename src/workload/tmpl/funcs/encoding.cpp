// Encodings (base64, base32, JSON) and hashes.
#include <fmt/format.h>
#include <openssl/sha.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/strings.hpp"
#include "workload/tmpl/funcs/support.hpp"

namespace workload::tmpl::funcs::encoding {
namespace {

// One UTF-8 sequence at s[i] as the host decodes it: an invalid or incomplete one is U+FFFD
// of length 1.
std::uint32_t decodeUtf8(std::string_view s, std::size_t i, std::size_t& len) {
  // Reads s[i + k] with no bounds check of its own. Callers must pass i < s.size(), and the later
  // bytes are read only after cont has checked that they exist.
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  unsigned char c = b(0);
  len = 1;
  if (c < 0x80) return c;
  // Tests that byte k exists and lies in [lo, hi]. The default range is that of a plain
  // continuation byte; only the second byte of a sequence ever needs a narrower one.
  auto cont = [&](std::size_t k, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return i + k < s.size() && b(k) >= lo && b(k) <= hi;
  };
  // C0 and C1 are left out because they could only start an overlong form of an ASCII character.
  if (c >= 0xC2 && c <= 0xDF && cont(1)) {
    len = 2;
    return (c & 0x1Fu) << 6 | (b(1) & 0x3Fu);
  }
  if (c >= 0xE0 && c <= 0xEF) {
    // After E0 a second byte below A0 would be an overlong form, and after ED one above 9F would
    // encode a surrogate. So ED A0 80 is not read as U+D800: its three bytes each come back as
    // U+FFFD of length 1 as the caller steps through them.
    unsigned char lo = c == 0xE0 ? 0xA0 : 0x80, hi = c == 0xED ? 0x9F : 0xBF;
    if (cont(1, lo, hi) && cont(2)) {
      len = 3;
      return (c & 0x0Fu) << 12 | (b(1) & 0x3Fu) << 6 | (b(2) & 0x3Fu);
    }
  }
  if (c >= 0xF0 && c <= 0xF4) {
    // The same narrowing for four bytes: F0 needs at least 90 to avoid an overlong form, and F4 at
    // most 8F to stay within U+10FFFF.
    unsigned char lo = c == 0xF0 ? 0x90 : 0x80, hi = c == 0xF4 ? 0x8F : 0xBF;
    if (cont(1, lo, hi) && cont(2) && cont(3)) {
      len = 4;
      return (c & 0x07u) << 18 | (b(1) & 0x3Fu) << 12 | (b(2) & 0x3Fu) << 6 | (b(3) & 0x3Fu);
    }
  }
  return 0xFFFD;
}

// ---- base64 and base32 ----

Value fnB64enc(Env& env, Args a) { return made(env, core::Base64Encode(str(env, a[0]))); }

// The 6-bit value of a base64 character, or -1. Padding and line breaks give -1 too, so b64Decode
// has to tell those apart from bad bytes itself.
int b64Value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Standard base64 with padding, line breaks skipped, the bits after the last byte ignored. The
// error gives the offset of the first bad byte as the host's decoder counts it.
std::optional<std::size_t> b64Decode(std::string_view src, std::string& out) {
  std::size_t si = 0;
  while (si < src.size()) {
    // One group of four characters, 24 bits. Slots that padding leaves unread stay zero, and dlen
    // counts the characters that were really there.
    std::uint32_t buf[4] = {0, 0, 0, 0};
    std::size_t dlen = 4;
    std::optional<std::size_t> err;
    for (std::size_t j = 0; j < 4; ++j) {
      if (si == src.size()) {
        // Running out between groups is the normal end of the text. Inside a group it is an error
        // placed j characters back: "TWFuTQ" stops with si = 6 and j = 2, so the offset is 4.
        if (j == 0) return std::nullopt;
        return si - j;
      }
      unsigned char in = static_cast<unsigned char>(src[si++]);
      int v = b64Value(in);
      if (v >= 0) {
        buf[j] = static_cast<std::uint32_t>(v);
        continue;
      }
      if (in == '\n' || in == '\r') {
        // A line break takes no slot in the group. At j = 0 the unsigned j wraps round, and the
        // loop's ++j brings it back to 0.
        --j;
        continue;
      }
      if (in != '=') return si - 1;
      // One character carries 6 bits, less than a byte, so padding cannot start before the third
      // slot.
      if (j < 2) return si - 1;
      // Padding in the third slot must come in a pair, possibly with line breaks between. "TQ="
      // ends too soon and reports offset 3, the size of the text.
      if (j == 2) {
        while (si < src.size() && (src[si] == '\n' || src[si] == '\r')) ++si;
        if (si == src.size()) return src.size();
        if (src[si] != '=') return si - 1;
        ++si;
      }
      while (si < src.size() && (src[si] == '\n' || src[si] == '\r')) ++si;
      // Only line breaks may follow the padding. The error is kept back rather than returned here,
      // so the bytes of this last group still reach out first.
      if (si < src.size()) err = si;
      dlen = j;
      break;
    }
    // Four 6-bit values make three bytes, and dlen characters give dlen - 1 of them. For "TQ=="
    // the values 19 and 16 make 0x4D0000 with dlen = 2, so one byte, 0x4D ('M'), is written.
    // "TR==" gives the same byte, as its extra low bits are dropped.
    std::uint32_t val = buf[0] << 18 | buf[1] << 12 | buf[2] << 6 | buf[3];
    for (std::size_t k = 0; k + 1 < dlen; ++k)
      out += static_cast<char>((val >> (16 - 8 * k)) & 0xFF);
    if (err) return err;
  }
  return std::nullopt;
}

Value fnB64dec(Env& env, Args a) {
  std::string out;
  // Bad input does not fail the template: the error message itself becomes the result, and bytes
  // decoded before the bad one are thrown away.
  if (auto bad = b64Decode(str(env, a[0]), out)) {
    return made(env, fmt::format("illegal base64 data at input byte {}", *bad));
  }
  return made(env, std::move(out));
}

constexpr std::string_view kB32 = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

Value fnB32enc(Env& env, Args a) {
  const std::string& s = str(env, a[0]);
  std::string out;
  // Every started block of 5 bytes becomes 8 characters, padding included, so this is the exact
  // final size.
  out.reserve((s.size() + 4) / 5 * 8);
  for (std::size_t i = 0; i < s.size(); i += 5) {
    std::size_t n = std::min<std::size_t>(5, s.size() - i);
    std::uint64_t block = 0;
    for (std::size_t k = 0; k < 5; ++k) {
      // Always builds a full 40-bit block, with zeros for the bytes past the end, so the shifts
      // below are the same for a short last block.
      block = block << 8 | (k < n ? static_cast<unsigned char>(s[i + k]) : 0u);
    }
    // Output characters carrying any input bit: 2, 4, 5, 7 or 8; the rest is padding.
    static constexpr std::size_t kChars[6] = {0, 2, 4, 5, 7, 8};
    // Takes 5 bits at a time from the top. For "M", n = 1 and the block is 0x4D00000000: the first
    // two groups are 9 and 20, giving "JU", and six '=' follow.
    for (std::size_t k = 0; k < 8; ++k) {
      out += k < kChars[n] ? kB32[(block >> (35 - 5 * k)) & 0x1F] : '=';
    }
  }
  return made(env, std::move(out));
}

// Standard base32 with padding, as the host's decoder reads it (line breaks are removed first,
// so error offsets count without them).
std::optional<std::size_t> b32Decode(std::string_view s, std::string& out) {
  // A copy without line breaks, so pos and every offset returned below refer to this text and not
  // to s.
  std::string src;
  for (char c : s) {
    if (c != '\r' && c != '\n') src += c;
  }
  const std::size_t olen = src.size();
  std::size_t pos = 0;
  bool end = false;
  while (pos < olen && !end) {
    std::uint8_t dbuf[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    std::size_t dlen = 8;
    // j moves on only when a character has been stored; every other way through the body returns
    // or breaks.
    for (std::size_t j = 0; j < 8;) {
      std::size_t left = olen - pos;
      // The text ended inside a block. The outer loop entered with pos < olen, so j is at least 1
      // here, and the offset is the start of the block.
      if (left == 0) return olen - left - j;
      char in = src[pos++];
      left = olen - pos;
      // '=' counts as padding only from the third slot on and within the last 8 characters.
      // Anywhere else it falls through to the alphabet lookup, which does not hold it, and is
      // reported as a bad byte.
      if (in == '=' && j >= 2 && left < 8) {
        // left no longer counts the '=' just read, so filling the block takes 7 - j more
        // characters. In "JU======" the first '=' comes at j = 2 with left = 5, which is just
        // enough.
        if (left + j < 8 - 1) return olen;
        for (std::size_t k = 0; k < 8 - 1 - j; ++k) {
          if (left > k && src[pos + k] != '=') return olen - left + k - 1;
        }
        dlen = j;
        end = true;
        // 3 or 6 characters are not a length that any number of whole bytes encodes to: one byte
        // takes 2 characters, two take 4, three take 5 and four take 7.
        if (dlen == 1 || dlen == 3 || dlen == 6) return olen - left - 1;
        break;
      }
      auto v = kB32.find(in);
      if (v == std::string_view::npos) return olen - left - 1;
      dbuf[j] = static_cast<std::uint8_t>(v);
      ++j;
    }
    std::uint64_t block = 0;
    for (auto d : dbuf) block = block << 5 | d;
    // Whole bytes held by dlen characters, the reverse of kChars in fnB32enc. The lengths with no
    // valid meaning are 0 here and have already returned above.
    static constexpr std::size_t kBytes[9] = {0, 0, 1, 0, 2, 3, 0, 4, 5};
    for (std::size_t k = 0; k < kBytes[dlen]; ++k) {
      out += static_cast<char>((block >> (32 - 8 * k)) & 0xFF);
    }
  }
  return std::nullopt;
}

Value fnB32dec(Env& env, Args a) {
  std::string out;
  // As in fnB64dec, a decoding error is returned as text and not thrown.
  if (auto bad = b32Decode(str(env, a[0]), out)) {
    return made(env, fmt::format("illegal base32 data at input byte {}", *bad));
  }
  return made(env, std::move(out));
}

// ---- hashes ----

Value fnSha256sum(Env& env, Args a) {
  // The hash covers the raw bytes of the text, with no UTF-8 check. digest must stay an array,
  // since sizeof digest gives the length to encode.
  const std::string& s = str(env, a[0]);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), digest);
  return Value(core::HexEncode(std::string_view(reinterpret_cast<char*>(digest), sizeof digest)));
}
Value fnSha1sum(Env& env, Args a) {
  const std::string& s = str(env, a[0]);
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(s.data()), s.size(), digest);
  return Value(core::HexEncode(std::string_view(reinterpret_cast<char*>(digest), sizeof digest)));
}
// The checksum is returned as a decimal number, unlike the hex text of the SHA functions. For "a",
// lo = 1 + 97 = 98 and hi = 98, so the result is 98 * 65536 + 98 = "6422626"; an empty text gives
// "1".
Value fnAdler32sum(Env& env, Args a) {
  const std::string& s = str(env, a[0]);
  std::uint32_t lo = 1, hi = 0;
  for (std::size_t i = 0; i < s.size();) {
    // Sums stay below 2^32 for 5552 bytes between reductions.
    std::size_t n = std::min<std::size_t>(5552, s.size() - i);
    for (std::size_t k = 0; k < n; ++k) {
      lo += static_cast<unsigned char>(s[i + k]);
      hi += lo;
    }
    // Both sums are reduced after every chunk, so each is below 65521 when the next one starts and
    // fits in 16 bits when they are joined at the end.
    lo %= 65521;
    hi %= 65521;
    i += n;
  }
  return Value(std::to_string(hi << 16 | lo));
}

// ---- JSON out ----

struct JsonStyle {
  bool escapeHtml = true;
  bool indent = false;
};

// Writes s as a quoted JSON string. It steps by whole UTF-8 sequences, so a multi-byte character
// is either copied in one piece or replaced by one escape.
void appendString(std::string& out, std::string_view s, bool escapeHtml) {
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len = 1;
    std::uint32_t r = decodeUtf8(s, i, len);
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          if (c < 0x20 || (escapeHtml && (c == '<' || c == '>' || c == '&'))) {
            out += fmt::format("\\u00{:02x}", c);
          } else {
            out += static_cast<char>(c);
          }
      }
    } else if (r == 0xFFFD && len == 1) {
      // Length 1 marks a byte that could not be decoded. A real U+FFFD in the text has length 3
      // and is copied as it stands below.
      out += "\\ufffd";
    } else if (r == 0x2028 || r == 0x2029) {
      // The line and paragraph separators are escaped whatever escapeHtml says. They are legal in
      // JSON but were long not allowed in JavaScript string literals.
      out += fmt::format("\\u{:04x}", r);
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  out += '"';
}

void newline(std::string& out, int depth) {
  out += '\n';
  out.append(static_cast<std::size_t>(depth) * 2, ' ');
}

// Appends v to out, calling itself for list items and map entries with depth + 1; depth sets both
// the indentation and the nesting limit. When it throws, out is left half written, so callers must
// drop it, as encode does.
void appendJson(std::string& out, const Value& v, Env& env, const JsonStyle& st, int depth) {
  env.step();
  // Only a cycle (a map set into itself, a merge of a map with its own member) nests values
  // this deep: the host's encoder refuses those too, which the lenient forms answer with "".
  if (depth > env.limits().maxValueDepth) {
    throw FuncError(fmt::format("json: unsupported value: nested deeper than {} levels",
                                env.limits().maxValueDepth));
  }
  // Checked on entry to each value, so a growing text is stopped while it is being built and not
  // only when encode charges for it. It throws ExecError, not the FuncError that the lenient forms
  // catch.
  if (out.size() > env.limits().maxValueBytes) {
    throw ExecError(
        fmt::format("template values exceed {} bytes in total", env.limits().maxValueBytes));
  }
  switch (v.kind()) {
    case Value::Kind::Missing:
    case Value::Kind::Null:
      out += "null";
      return;
    case Value::Kind::Bool:
      out += v.asBool() ? "true" : "false";
      return;
    case Value::Kind::Int:
      if (v.host() == Value::Host::Uint64) {
        // An unsigned 64-bit number is held in the signed integer's bits. Without the cast,
        // 18446744073709551615 would be written as -1.
        out += std::to_string(static_cast<std::uint64_t>(v.asInt()));
        return;
      }
      out += std::to_string(v.asInt());
      return;
    case Value::Kind::Float: {
      double d = v.asFloat();
      // JSON has no way to write infinity or NaN.
      if (!std::isfinite(d)) {
        throw FuncError(fmt::format("json: unsupported value: {}", FormatFloat(d, 'g', -1)));
      }
      double m = std::fabs(d);
      // Plain digits are used from 1e-6 up to, but not including, 1e21, and for zero; exponents
      // outside that range.
      if (m != 0 && (m < 1e-6 || m >= 1e21)) {
        std::string s = FormatFloat(d, 'e', -1);
        // The encoder writes e-07 as e-7.
        auto e = s.find('e');
        // Only a negative exponent with a leading zero is shortened: 1e-07 becomes 1e-7, while
        // 1e-10 and 1e+21 stay as they are.
        if (e != std::string::npos && e + 2 < s.size() && s[e + 1] == '-' && s[e + 2] == '0') {
          s.erase(e + 2, 1);
        }
        out += s;
      } else {
        out += FormatFloat(d, 'f', -1);
      }
      return;
    }
    case Value::Kind::String:
      appendString(out, v.asString(), st.escapeHtml);
      return;
    case Value::Kind::Time: {
      // A zone has no exported fields.
      if (v.host() == Value::Host::Location) {
        out += "{}";
        return;
      }
      Time t = v.asTime();
      std::string s = FormatTime(t, "2006-01-02T15:04:05.999999999Z07:00");
      // The host refuses years it cannot write in four digits.
      if (s.size() < 4 || s[0] == '-' || s[4] != '-') {
        throw FuncError(
            "json: error calling MarshalJSON for type time.Time: Time.MarshalJSON: "
            "year outside of range [0,9999]");
      }
      appendString(out, s, st.escapeHtml);
      return;
    }
    case Value::Kind::List: {
      // A nil list (rest of an empty list, concat of none, no regexFindAll match) is null to
      // the host's encoder.
      if (v.host() == Value::Host::NilList || v.host() == Value::Host::NilStrings) {
        out += "null";
        return;
      }
      // Bytes encode as base64 text.
      if (v.host() == Value::Host::Bytes) {
        appendString(out, core::Base64Encode(BytesText(v)), st.escapeHtml);
        return;
      }
      // Only lists marked as nil become null above; an ordinary empty list is written as [].
      const auto& l = *v.asList();
      out += '[';
      for (std::size_t i = 0; i < l.size(); ++i) {
        if (i) out += ',';
        if (st.indent) newline(out, depth + 1);
        appendJson(out, l[i], env, st, depth + 1);
      }
      // The closing bracket gets its own line only when there were items, so an empty list stays
      // [] in the indented form too. Maps below do the same.
      if (st.indent && !l.empty()) newline(out, depth);
      out += ']';
      return;
    }
    case Value::Kind::Map: {
      const auto& m = *v.asMap();
      if (IsVersion(v)) {
        // A version encodes as its text.
        auto it = m.find("String");
        appendString(
            out,
            it != m.end() && it->second.kind() == Value::Kind::String ? it->second.asString() : "",
            st.escapeHtml);
        return;
      }
      out += '{';
      bool first = true;
      for (const auto& [k, e] : m) {
        if (!first) out += ',';
        first = false;
        if (st.indent) newline(out, depth + 1);
        appendString(out, k, st.escapeHtml);
        out += st.indent ? ": " : ":";
        appendJson(out, e, env, st, depth + 1);
      }
      if (st.indent && !m.empty()) newline(out, depth);
      out += '}';
      return;
    }
  }
}

// Encodes into a fresh text and charges env for its full size once it is complete.
std::string encode(Env& env, const Value& v, JsonStyle st) {
  std::string out;
  appendJson(out, v, env, st, 0);
  env.charge(out.size());
  return out;
}

// The lenient forms give an empty text where the value has no JSON form; toRawJson fails.
Value fnToJson(Env& env, Args a) {
  // Only FuncError is turned into "". Any other exception, such as one for a limit passed, goes on
  // to the caller.
  try {
    return Value(encode(env, a[0], {}));
  } catch (const FuncError&) {
    return Value("");
  }
}
Value fnMustToJson(Env& env, Args a) { return Value(encode(env, a[0], {})); }
Value fnToPrettyJson(Env& env, Args a) {
  try {
    return Value(encode(env, a[0], {.escapeHtml = true, .indent = true}));
  } catch (const FuncError&) {
    return Value("");
  }
}
Value fnMustToPrettyJson(Env& env, Args a) {
  return Value(encode(env, a[0], {.escapeHtml = true, .indent = true}));
}
Value fnToRawJson(Env& env, Args a) { return Value(encode(env, a[0], {.escapeHtml = false})); }

// ---- JSON in ----

// A reader of JSON text with the host decoder's rules: the whole text is checked first (a
// syntax error gives no value at all); objects keep the last of repeated keys; invalid UTF-8
// and lone surrogates become U+FFFD; a number out of the float range becomes nil and marks the
// result as failed. Whole numbers that fit keep their integer form.
class JsonReader {
 public:
  // Keeps a view and not a copy, so the text must outlive the reader.
  JsonReader(Env& env, std::string_view s) : env_(env), s_(s) {}

  // The value, or nullopt with `error` set for a syntax error.
  std::optional<Value> Read(std::string& error) {
    skipSpace();
    // The first pass builds nothing and leaves pos_ at the point of failure, which the message
    // uses. Space may follow the value, but other text, as in "1 2", is an error.
    if (!validValue(0) || (skipSpace(), pos_ != s_.size())) {
      error = pos_ >= s_.size() ? "unexpected end of JSON input"
                                : fmt::format("invalid character {} in JSON input",
                                              QuoteGo(std::string_view(&s_[pos_], 1)));
      return std::nullopt;
    }
    // The second pass starts again from the beginning. string, number and value index s_ without
    // bounds checks, and may do so only because the first pass accepted the whole text.
    pos_ = 0;
    skipSpace();
    Value v = value(0);
    // A number out of range sets error but still returns the value, so callers have to look at
    // both.
    if (rangeError_) error = rangeMessage_;
    return v;
  }

 private:
  void skipSpace() {
    while (pos_ < s_.size() &&
           (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) {
      ++pos_;
    }
  }
  // Leaves pos_ alone when the word does not match. value depends on this to try one word after
  // another and then a number.
  bool literal(std::string_view word) {
    if (s_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }
  bool digits() {
    std::size_t start = pos_;
    while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
    return pos_ > start;
  }
  bool validNumber() {
    if (pos_ < s_.size() && s_[pos_] == '-') ++pos_;
    // A leading 0 must stand alone. For "01" this accepts the 0, and the 1 left behind is then
    // rejected by the caller as stray text.
    if (pos_ < s_.size() && s_[pos_] == '0') {
      ++pos_;
    } else if (!digits()) {
      return false;
    }
    if (pos_ < s_.size() && s_[pos_] == '.') {
      ++pos_;
      if (!digits()) return false;
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      if (!digits()) return false;
    }
    return true;
  }
  static int hexVal(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    char l = static_cast<char>(c | 0x20);
    if (l >= 'a' && l <= 'f') return l - 'a' + 10;
    return -1;
  }
  // Expects pos_ on the opening quote and leaves it after the closing one. Invalid UTF-8 passes
  // here; string replaces it later.
  bool validString() {
    ++pos_;  // opening quote
    while (pos_ < s_.size()) {
      auto c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (c < 0x20) return false;
      if (c == '\\') {
        ++pos_;
        if (pos_ >= s_.size()) return false;
        char e = s_[pos_];
        if (e == 'u') {
          // pos_ is on the 'u' here. It moves to the last hex digit, and the common ++pos_ at the
          // end of the loop steps past it.
          for (int k = 1; k <= 4; ++k) {
            if (pos_ + k >= s_.size() || hexVal(s_[pos_ + k]) < 0) return false;
          }
          pos_ += 4;
        } else if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) {
          return false;
        }
      }
      ++pos_;
    }
    return false;
  }
  bool validValue(int depth) {
    env_.step();
    // This also bounds the recursion of value, which has no limit check of its own and only sees
    // text that passed here.
    if (depth > env_.limits().maxValueDepth) {
      throw ExecError(
          fmt::format("data nested deeper than {} levels", env_.limits().maxValueDepth));
    }
    if (pos_ >= s_.size()) return false;
    char c = s_[pos_];
    if (c == '{' || c == '[') {
      char close = c == '{' ? '}' : ']';
      ++pos_;
      skipSpace();
      if (pos_ < s_.size() && s_[pos_] == close) {
        ++pos_;
        return true;
      }
      // A comma always leads back to the top, where another key or value is required, so trailing
      // commas such as [1,] are rejected.
      for (;;) {
        if (c == '{') {
          if (pos_ >= s_.size() || s_[pos_] != '"' || !validString()) return false;
          skipSpace();
          if (pos_ >= s_.size() || s_[pos_] != ':') return false;
          ++pos_;
          skipSpace();
        }
        if (!validValue(depth + 1)) return false;
        skipSpace();
        if (pos_ >= s_.size()) return false;
        if (s_[pos_] == close) {
          ++pos_;
          return true;
        }
        if (s_[pos_] != ',') return false;
        ++pos_;
        skipSpace();
      }
    }
    if (c == '"') return validString();
    if (c == 't') return literal("true");
    if (c == 'f') return literal("false");
    if (c == 'n') return literal("null");
    // Everything else is tried as a number. A stray character fails there because a digit must
    // come first, or after the '-'.
    return validNumber();
  }

  // Reading a text already checked.
  std::string string() {
    ++pos_;
    std::string out;
    auto hex4 = [&](std::size_t at) {
      std::uint32_t r = 0;
      for (std::size_t k = 0; k < 4; ++k)
        r = r << 4 | static_cast<std::uint32_t>(hexVal(s_[at + k]));
      return r;
    };
    while (s_[pos_] != '"') {
      char c = s_[pos_];
      if (c == '\\') {
        char e = s_[pos_ + 1];
        pos_ += 2;
        switch (e) {
          case 'b':
            out += '\b';
            break;
          case 'f':
            out += '\f';
            break;
          case 'n':
            out += '\n';
            break;
          case 'r':
            out += '\r';
            break;
          case 't':
            out += '\t';
            break;
          case 'u': {
            std::uint32_t r = hex4(pos_);
            pos_ += 4;
            if (r >= 0xD800 && r < 0xDC00 && pos_ + 6 <= s_.size() && s_[pos_] == '\\' &&
                s_[pos_ + 1] == 'u') {
              bool hex = true;
              for (std::size_t k = 0; k < 4; ++k) hex = hex && hexVal(s_[pos_ + 2 + k]) >= 0;
              std::uint32_t lo = hex ? hex4(pos_ + 2) : 0;
              if (lo >= 0xDC00 && lo < 0xE000) {
                r = 0x10000 + ((r - 0xD800) << 10) + (lo - 0xDC00);
                pos_ += 6;
              }
            }
            appendUtf8(out, r);  // a lone surrogate becomes U+FFFD
            break;
          }
          default:
            out += e;  // " \ /
        }
        continue;
      }
      std::size_t len = 1;
      std::uint32_t r = decodeUtf8(s_, pos_, len);
      if (r == 0xFFFD && len == 1) {
        out += "\xEF\xBF\xBD";
      } else {
        out.append(s_.substr(pos_, len));
      }
      pos_ += len;
    }
    ++pos_;
    env_.charge(out.size());
    return out;
  }

  // The float nearest a JSON number, read without a decimal point (digits and a power of ten)
  // so that the process's locale cannot change how it reads.
  static double decimalText(std::string_view text) {
    std::string digits;
    std::int64_t exp10 = 0;
    std::size_t i = 0;
    if (text[0] == '-') {
      digits += '-';
      ++i;
    }
    bool fraction = false;
    for (; i < text.size() && text[i] != 'e' && text[i] != 'E'; ++i) {
      if (text[i] == '.') {
        fraction = true;
      } else {
        digits += text[i];
        if (fraction) --exp10;
      }
    }
    if (i < text.size()) {
      ++i;
      bool neg = text[i] == '-';
      if (text[i] == '-' || text[i] == '+') ++i;
      // The exponent is capped at 1e9 while it is read, so a long run of digits cannot overflow e.
      // That is already far outside what a double can hold.
      std::int64_t e = 0;
      for (; i < text.size(); ++i)
        e = std::min<std::int64_t>(e * 10 + (text[i] - '0'), 1'000'000'000);
      exp10 += neg ? -e : e;
    }
    std::string t = fmt::format("{}e{}", digits, exp10);
    return std::strtod(t.c_str(), nullptr);
  }

  Value number() {
    std::size_t start = pos_;
    // Called only to move pos_ past the number; the result is known to be true from the first
    // pass.
    validNumber();
    std::string_view text = s_.substr(start, pos_ - start);
    // "-0" is sent to the float path because an integer would lose its sign. "1.0" and "1e3" go
    // there too, though their values are whole.
    bool whole = text.find_first_of(".eE") == std::string_view::npos && text != "-0";
    if (whole) {
      std::int64_t n = 0;
      auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
      // An integer beyond 64 bits, such as 9223372036854775808, fails here and is read as a float
      // below.
      if (ec == std::errc() && p == text.data() + text.size()) {
        return Value(n).withHost(Value::Host::Float64);  // a float64 in integer form
      }
    }
    double d = decimalText(text);
    if (std::isinf(d)) {
      // Only the first number out of range is kept for the message. Reading goes on, so the rest
      // of the document is still built.
      if (!rangeError_) {
        rangeError_ = true;
        rangeMessage_ =
            fmt::format("json: cannot unmarshal number {} into Go value of type float64", text);
      }
      return Value::Null();
    }
    return Value(d);
  }

  // Builds the value at pos_ and leaves pos_ just after it. The loops look only for the closing
  // bracket and skip commas, since the first pass has already checked the grammar.
  Value value(int depth) {
    char c = s_[pos_];
    if (c == '{') {
      auto m = env_.newMap();
      ++pos_;
      skipSpace();
      while (s_[pos_] != '}') {
        std::string k = string();
        skipSpace();
        ++pos_;  // ':'
        skipSpace();
        Value v = value(depth + 1);
        // Assigning rather than inserting is what makes the last of repeated keys win.
        m->insert_or_assign(std::move(k), std::move(v));
        skipSpace();
        if (s_[pos_] == ',') {
          ++pos_;
          skipSpace();
        }
      }
      ++pos_;
      return Value(m);
    }
    if (c == '[') {
      auto l = env_.newList();
      ++pos_;
      skipSpace();
      while (s_[pos_] != ']') {
        // Charged before each item is read, so a long list counts against the budget as it grows.
        env_.charge(8);
        l->push_back(value(depth + 1));
        skipSpace();
        if (s_[pos_] == ',') {
          ++pos_;
          skipSpace();
        }
      }
      ++pos_;
      return Value(l);
    }
    env_.step();
    if (c == '"') return Value(string());
    if (literal("true")) return Value(true);
    if (literal("false")) return Value(false);
    if (literal("null")) return Value::Null();
    return number();
  }

  Env& env_;
  std::string_view s_;
  std::size_t pos_ = 0;
  bool rangeError_ = false;
  std::string rangeMessage_;
};

// The decoded value; nil when the text is not JSON.
Value fnFromJson(Env& env, Args a) {
  std::string error;
  JsonReader r(env, str(env, a[0]));
  // The error text is ignored, so a number out of range costs only itself: {"a":1e999} gives a map
  // whose a is nil.
  return r.Read(error).value_or(Value::Null());
}
Value fnMustFromJson(Env& env, Args a) {
  std::string error;
  JsonReader r(env, str(env, a[0]));
  auto v = r.Read(error);
  // A syntax error and a number out of range both end up here. Read sets error whenever it returns
  // no value, so v can be read once error is empty.
  if (!error.empty()) throw FuncError(error);
  return *v;
}

}  // namespace
}  // namespace workload::tmpl::funcs::encoding

namespace workload::tmpl::funcs {

void AddEncodingFuncs(FuncTable& t) {
  using namespace encoding;
  // The handlers read a[0] without looking at the size, so they depend on the argument count of
  // exactly one given here. toRawJson and mustToRawJson share one handler that throws, while the
  // other must forms have their own.
  AddFuncs(t, {
                  {"b64enc", {1, 1, fnB64enc}},
                  {"b64dec", {1, 1, fnB64dec}},
                  {"b32enc", {1, 1, fnB32enc}},
                  {"b32dec", {1, 1, fnB32dec}},
                  {"sha1sum", {1, 1, fnSha1sum}},
                  {"sha256sum", {1, 1, fnSha256sum}},
                  {"adler32sum", {1, 1, fnAdler32sum}},
                  {"toJson", {1, 1, fnToJson}},
                  {"mustToJson", {1, 1, fnMustToJson}},
                  {"toPrettyJson", {1, 1, fnToPrettyJson}},
                  {"mustToPrettyJson", {1, 1, fnMustToPrettyJson}},
                  {"toRawJson", {1, 1, fnToRawJson}},
                  {"mustToRawJson", {1, 1, fnToRawJson}},
                  {"fromJson", {1, 1, fnFromJson}},
                  {"mustFromJson", {1, 1, fnMustFromJson}},
              });
}

}  // namespace workload::tmpl::funcs
