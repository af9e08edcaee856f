/*
 * Provides ASCII text helpers, path joining, Base64 and hex coding, and random identifiers. The
 * functions keep no state between calls and do not consult the locale, so bytes outside ASCII pass
 * through case changes untouched. TrimSpace returns a view into the caller's text, which must
 * outlive the result. NewUuidHex builds on RandomBytes and HexEncode.
 */
#include "core/strings.hpp"

#include "core/sys.hpp"

namespace core {

std::string ToLower(std::string_view s) {
  std::string r(s);
  for (auto& c : r)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return r;
}

std::string ToUpper(std::string_view s) {
  std::string r(s);
  for (auto& c : r)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return r;
}

std::string_view TrimSpace(std::string_view s) {
  auto sp = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && sp(s.front())) s.remove_prefix(1);
  while (!s.empty() && sp(s.back())) s.remove_suffix(1);
  return s;
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); i++) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Keeps empty pieces: "a,,b" split on "," gives "a", "" and "b", and empty text gives one empty
// piece. An empty sep splits into single bytes instead, so there empty text gives none.
std::vector<std::string> Split(std::string_view s, std::string_view sep) {
  std::vector<std::string> out;
  if (sep.empty()) {
    for (char c : s) out.emplace_back(1, c);
    return out;
  }
  std::size_t start = 0;
  for (;;) {
    auto p = s.find(sep, start);
    if (p == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      break;
    }
    out.emplace_back(s.substr(start, p - start));
    start = p + sep.size();
  }
  return out;
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string r;
  for (std::size_t i = 0; i < parts.size(); i++) {
    if (i) r += sep;
    r += parts[i];
  }
  return r;
}

std::string ReplaceAll(std::string s, std::string_view from, std::string_view to) {
  // An empty from matches at every position, so the loop below would never end.
  if (from.empty()) return s;
  std::size_t pos = 0;
  while ((pos = s.find(from, pos)) != std::string::npos) {
    s.replace(pos, from.size(), to);
    // Stepping over the inserted text keeps it from being replaced again: "a" to "aa" turns "aba"
    // into "aabaa".
    pos += to.size();
  }
  return s;
}

bool StartsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool EndsWith(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

// Skips empty elements and trims slashes where elements meet: "/a/", "/b", "" and "c/" give
// "/a/b/c". Doubled slashes inside an element and ".." stay as they are, and a lone "/" is kept.
std::string PathJoin(const std::vector<std::string>& parts) {
  std::string r;
  for (const auto& p : parts) {
    if (p.empty()) continue;
    if (r.empty()) {
      r = p;
    } else {
      if (r.back() != '/') r += '/';
      std::string_view q = p;
      while (!q.empty() && q.front() == '/') q.remove_prefix(1);
      r += q;
    }
  }
  while (r.size() > 1 && r.back() == '/') r.pop_back();
  return r;
}

std::string PathJoin(std::initializer_list<std::string_view> parts) {
  std::vector<std::string> v;
  for (auto p : parts) v.emplace_back(p);
  return PathJoin(v);
}

std::string Base64Encode(std::string_view data, bool url, bool pad) {
  static const char* stdA = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  static const char* urlA = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  const char* a = url ? urlA : stdA;
  std::string out;
  std::size_t i = 0;
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(data[k]); };
  while (i + 3 <= data.size()) {
    // Three bytes make 24 bits, read as four 6-bit indexes: "Man" is 0x4D616E, giving 19, 22, 5
    // and 46, so "TWFu".
    unsigned v = (b(i) << 16) | (b(i + 1) << 8) | b(i + 2);
    out += a[(v >> 18) & 63];
    out += a[(v >> 12) & 63];
    out += a[(v >> 6) & 63];
    out += a[v & 63];
    i += 3;
  }
  std::size_t rest = data.size() - i;
  // A last single byte needs two characters and a last pair three, with zeros in the unused low
  // bits: "M" becomes "TQ==".
  if (rest == 1) {
    unsigned v = b(i) << 16;
    out += a[(v >> 18) & 63];
    out += a[(v >> 12) & 63];
    if (pad) out += "==";
  } else if (rest == 2) {
    unsigned v = (b(i) << 16) | (b(i + 1) << 8);
    out += a[(v >> 18) & 63];
    out += a[(v >> 12) & 63];
    out += a[(v >> 6) & 63];
    if (pad) out += "=";
  }
  return out;
}

// Stops at the first "=" and skips line breaks, spaces and tabs. On a bad character it returns
// false, with the bytes decoded so far left in out.
bool Base64Decode(std::string_view text, std::string& out) {
  out.clear();
  unsigned acc = 0;
  int bits = 0;
  for (char c : text) {
    int v;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
    else if (c >= '0' && c <= '9') v = c - '0' + 52;
    else if (c == '+' || c == '-') v = 62;
    else if (c == '/' || c == '_') v = 63;
    else if (c == '=') break;
    else if (c == '\n' || c == '\r' || c == ' ' || c == '\t') continue;
    else return false;
    acc = (acc << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  return true;
}

std::string HexEncode(std::string_view bytes) {
  static const char* d = "0123456789abcdef";
  std::string r;
  r.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    r += d[c >> 4];
    r += d[c & 15];
  }
  return r;
}

std::string NewUuidHex() {
  unsigned char b[16];
  RandomBytes(b, sizeof b);
  // The high half of byte 6 becomes 4, the version, and the top two bits of byte 8 become 10, the
  // variant: 0xff turns into 0x4f and 0xbf.
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  return HexEncode(std::string_view(reinterpret_cast<char*>(b), sizeof b));
}

}  // namespace core
