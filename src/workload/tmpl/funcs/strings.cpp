// Text functions: trimming, case, cutting, joining and splitting, quoting, random texts.
#include <fmt/format.h>
#include <sodium.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/strings.hpp"

#include "workload/tmpl/funcs/support.hpp"

namespace workload::tmpl::funcs::strings {
namespace {

using text::decodeRune;
using text::mapRunes;

// An int argument as a size: negative counts are the caller's to reject first.
std::size_t count(std::int64_t n) { return static_cast<std::size_t>(n); }

// ---- case ----

Value fnUpper(Env& env, Args a) {
  const std::string& s = str(env, a[0]);
  // An all-ASCII text, the empty one included, takes the byte-wise path. One byte of 0x80 or more
  // sends the whole text through mapRunes, since changing bytes singly cannot map a multi-byte
  // character.
  if (std::all_of(s.begin(), s.end(),
                  [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    return made(env, core::ToUpper(s));
  }
  return made(env, mapRunes(s, text::toUpper));
}
Value fnLower(Env& env, Args a) {
  const std::string& s = str(env, a[0]);
  if (std::all_of(s.begin(), s.end(),
                  [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    return made(env, core::ToLower(s));
  }
  return made(env, mapRunes(s, text::toLower));
}
// What ends a word for title: ASCII other than letters, digits and '_', and any space.
bool titleSeparator(char32_t r) {
  if (r <= 0x7F) {
    bool word =
        (r >= '0' && r <= '9') || (r >= 'a' && r <= 'z') || (r >= 'A' && r <= 'Z') || r == '_';
    // Digits and '_' keep a word going, so "a_b" has one word start, while an ASCII apostrophe
    // ends a word and "it's" becomes "It'S".
    return !word;
  }
  // Beyond ASCII only a space separates. A typographic apostrophe (U+2019) is neither letter,
  // digit nor space, so the letter after it keeps its case.
  if (text::isLetter(r) || text::isDigit(r)) return false;
  return text::isSpace(r);
}
Value fnTitle(Env& env, Args a) {
  // The initial space makes the first character a word start.
  char32_t prev = ' ';
  return made(env, mapRunes(str(env, a[0]), [&](char32_t r) {
                // This tests the character before r, so it must run before prev is overwritten.
                // prev holds the source character, not the mapped one.
                bool start = titleSeparator(prev);
                prev = r;
                return start ? text::toTitle(r) : r;
              }));
}
Value fnUntitle(Env& env, Args a) {
  bool next = true;
  return made(env, mapRunes(str(env, a[0]), [&](char32_t r) {
                if (text::isSpace(r)) {
                  next = true;
                  return r;
                }
                // Whatever follows a space uses up the flag, letter or not: "Hello World" gives
                // "hello world", but in "(ABC" the parenthesis takes the turn and the letters stay
                // as they are.
                if (next) {
                  next = false;
                  return text::toLower(r);
                }
                return r;
              }));
}
Value fnSwapcase(Env& env, Args a) {
  // True at the start and after whitespace. It matters only for lower-case letters, which take the
  // title form at a word start and the upper form elsewhere; the two differ for a few characters,
  // such as the single-character digraphs.
  bool space = true;
  return made(env, mapRunes(str(env, a[0]), [&](char32_t r) {
                if (text::isUpper(r) || text::isTitle(r)) {
                  space = false;
                  return text::toLower(r);
                }
                if (text::isLower(r)) {
                  if (space) {
                    space = false;
                    return text::toTitle(r);
                  }
                  return text::toUpper(r);
                }
                // Any other character resets the flag too, so the 'a' in "1a" is not at a word
                // start.
                space = text::isSpace(r);
                return r;
              }));
}

// ---- trimming ----

Value fnTrim(Env& env, Args a) {
  // Trimming only narrows a view of the argument; the bytes are copied once, on return.
  std::string_view s = str(env, a[0]);
  while (!s.empty()) {
    auto d = decodeRune(s, 0);
    if (!text::isSpace(d.r)) break;
    s.remove_prefix(d.size);
  }
  while (!s.empty()) {
    // Decoding backwards from the end removes a multi-byte space whole. The emptiness test comes
    // first in both loops, so a text of nothing but spaces ends as the empty text.
    auto d = text::decodeLastRune(s, s.size());
    if (!text::isSpace(d.r)) break;
    s.remove_suffix(d.size);
  }
  return Value(std::string(s));
}
Value fnTrimAll(Env& env, Args a) {
  // The first argument is a set of characters, not a prefix: cutting "-+" from "+-a-+" leaves "a",
  // whatever the order at either end.
  auto cut = text::runes(str(env, a[0]));
  std::string_view s = str(env, a[1]);
  if (cut.empty()) return Value(std::string(s));
  auto in = [&](char32_t r) { return std::find(cut.begin(), cut.end(), r) != cut.end(); };
  // Each character tested may scan the whole set, so the cost follows the product of both sizes:
  // 1024 bytes against 4 characters cost 1 + 4096 / 256 = 17 steps.
  env.step(1 + s.size() * cut.size() / 256);
  while (!s.empty()) {
    auto d = decodeRune(s, 0);
    if (!in(d.r)) break;
    s.remove_prefix(d.size);
  }
  while (!s.empty()) {
    auto d = text::decodeLastRune(s, s.size());
    if (!in(d.r)) break;
    s.remove_suffix(d.size);
  }
  return Value(std::string(s));
}
Value fnTrimPrefix(Env& env, Args a) {
  const std::string& p = str(env, a[0]);
  std::string_view s = str(env, a[1]);
  // Removed once at most: prefix "a" on "aab" leaves "ab". A text without the prefix comes back
  // unchanged.
  if (s.starts_with(p)) s.remove_prefix(p.size());
  return Value(std::string(s));
}
Value fnTrimSuffix(Env& env, Args a) {
  const std::string& p = str(env, a[0]);
  std::string_view s = str(env, a[1]);
  if (s.ends_with(p)) s.remove_suffix(p.size());
  return Value(std::string(s));
}
// Whitespace goes byte by byte, each kept byte written as the code point of its value: the
// library's own way, so text with both spaces and non-ASCII letters comes out re-encoded.
Value fnNospace(Env& env, Args a) {
  const std::string& s = str(env, a[0]);
  std::string out;
  bool removed = false;
  for (unsigned char c : s) {
    if (text::isSpace(c)) {
      removed = true;
      continue;
    }
    // A two-byte letter such as U+00E9 (bytes C3 A9) is written as U+00C3 and U+00A9, four bytes
    // in all.
    appendUtf8(out, c);
  }
  // With no whitespace found, the argument itself is returned, so its non-ASCII letters are not
  // re-encoded.
  return removed ? made(env, std::move(out)) : Value(s);
}
// The first byte of each word, words parted by whitespace bytes, written as nospace writes.
Value fnInitials(Env& env, Args a) {
  const std::string& s = str(env, a[0]);
  std::string out;
  // Starting inside a gap makes the first word count without a leading space. Repeated spaces only
  // set the flag again: "First  Try" gives "FT".
  bool gap = true;
  for (unsigned char c : s) {
    if (text::isSpace(c)) {
      gap = true;
    } else if (gap) {
      appendUtf8(out, c);
      gap = false;
    }
  }
  return made(env, std::move(out));
}

// ---- search and replace ----

// Finds a non-empty needle in time linear in the text however the needle repeats itself
// (prefix-function search), so a crafted needle cannot make a search quadratic.
class Finder {
 public:
  explicit Finder(std::string_view needle) : needle_(needle), fail_(needle.size(), 0) {
    // fail_[i] is the length of the longest proper prefix of the needle that also ends at position
    // i; "abab" gives 0, 0, 1, 2. The first entry stays 0, so the loop starts at 1.
    for (std::size_t i = 1, k = 0; i < needle.size(); ++i) {
      while (k > 0 && needle[i] != needle[k]) k = fail_[k - 1];
      if (needle[i] == needle[k]) ++k;
      fail_[i] = k;
    }
  }
  // The first hit at or after pos, or npos.
  std::size_t find(std::string_view s, std::size_t pos) const {
    // k counts the needle characters matched so far. On a mismatch k falls back through fail_
    // while i never moves back, which keeps the search linear. The needle must not be empty,
    // because needle_[k] is read at once; callers handle the empty case before building a Finder.
    for (std::size_t i = pos, k = 0; i < s.size(); ++i) {
      while (k > 0 && s[i] != needle_[k]) k = fail_[k - 1];
      if (s[i] == needle_[k]) ++k;
      // The match ends at i, so it starts at i + 1 - k: "ab" in "xab" completes at i = 2 with k =
      // 2 and returns 1.
      if (k == needle_.size()) return i + 1 - k;
    }
    return std::string_view::npos;
  }

 private:
  // Only a view is kept, so the needle's text must outlive the Finder.
  std::string_view needle_;
  std::vector<std::size_t> fail_;
};

Value fnReplace(Env& env, Args a) {
  const std::string& from = str(env, a[0]);
  const std::string& to = str(env, a[1]);
  const std::string& s = str(env, a[2]);
  std::string out;
  if (from.empty()) {
    // An empty pattern matches before every character and at the end.
    for (std::size_t i = 0; i < s.size();) {
      // Stepping by whole characters keeps the replacement from landing inside one: "ab" with "-"
      // gives "-a-b-", and an empty text gives just "-".
      auto d = decodeRune(s, i);
      out += to;
      out.append(s, i, d.size);
      env.charge(to.size());
      i += d.size;
    }
    out += to;
    return made(env, std::move(out));
  }
  Finder finder(from);
  env.step(1 + (s.size() + from.size()) / 256);
  std::size_t pos = 0;
  for (;;) {
    std::size_t hit = finder.find(s, pos);
    if (hit == std::string::npos) break;
    out.append(s, pos, hit - pos);
    out += to;
    env.charge(to.size());
    // The search resumes after the hit in the source text, so matches do not overlap and inserted
    // text is not searched again: "aa" to "b" turns "aaa" into "ba".
    pos = hit + from.size();
  }
  out.append(s, pos);
  return made(env, std::move(out));
}
Value fnContains(Env& env, Args a) {
  const std::string& sub = str(env, a[0]);
  const std::string& s = str(env, a[1]);
  env.step(1 + (s.size() + sub.size()) / 256);
  // An empty needle is in every text, and Finder cannot take one, so this answer has to come
  // first.
  if (sub.empty()) return Value(true);
  return Value(Finder(sub).find(s, 0) != std::string::npos);
}
Value fnHasPrefix(Env& env, Args a) {
  const std::string& p = str(env, a[0]);
  return Value(std::string_view(str(env, a[1])).starts_with(p));
}
Value fnHasSuffix(Env& env, Args a) {
  const std::string& p = str(env, a[0]);
  return Value(std::string_view(str(env, a[1])).ends_with(p));
}

// ---- quoting and joining ----

Value fnQuote(Env& env, Args a) {
  std::string out;
  bool first = true;
  for (const auto& v : a) {
    // Skipping nil before the separator is written means a nil argument leaves no extra space:
    // "a", nil, "b" come out as two quoted texts with one space between.
    if (v.isNil()) continue;
    if (!first) out += ' ';
    first = false;
    out += QuoteGo(strval(env, v));
  }
  return made(env, std::move(out));
}
Value fnSquote(Env& env, Args a) {
  std::string out;
  bool first = true;
  for (const auto& v : a) {
    if (v.isNil()) continue;
    if (!first) out += ' ';
    first = false;
    out += '\'';
    AppendValue(out, v, env);
    out += '\'';
  }
  return made(env, std::move(out));
}
Value fnCat(Env& env, Args a) {
  std::string out;
  bool first = true;
  for (const auto& v : a) {
    if (v.isNil()) continue;
    if (!first) out += ' ';
    first = false;
    AppendValue(out, v, env);
  }
  return made(env, std::move(out));
}
std::string indentText(Env& env, std::int64_t n, const std::string& s) {
  // A negative count must be refused before the casts below, which would turn it into a huge size.
  if (n < 0) throw FuncError("strings: negative Repeat count");
  // The part after the last newline counts as a line even when empty, matching the padding written
  // below.
  std::size_t lines = static_cast<std::size_t>(std::count(s.begin(), s.end(), '\n')) + 1;
  text::chargeProduct(env, static_cast<std::uint64_t>(n), lines);
  std::string pad(count(n), ' ');
  // Padding goes before the first line and after every newline, so "a\n" with n = 2 becomes "  a\n
  // ": blank lines and an empty last line are padded too.
  std::string out = pad;
  out.reserve(s.size() + lines * pad.size());
  for (char c : s) {
    out += c;
    if (c == '\n') out += pad;
  }
  return out;
}
Value fnIndent(Env& env, Args a) {
  std::int64_t n = integer(a[0]);
  return made(env, indentText(env, n, str(env, a[1])));
}
Value fnNindent(Env& env, Args a) {
  std::int64_t n = integer(a[0]);
  // The newline goes in front of the padding, so the indented block starts on a line of its own.
  return made(env, "\n" + indentText(env, n, str(env, a[1])));
}
Value fnPlural(Env& env, Args a) {
  const std::string& one = str(env, a[0]);
  const std::string& many = str(env, a[1]);
  // Only exactly 1 selects the singular; 0 and negative counts take the plural.
  return Value(integer(a[2]) == 1 ? one : many);
}
Value fnRepeat(Env& env, Args a) {
  std::int64_t n = integer(a[0]);
  const std::string& s = str(env, a[1]);
  if (n < 0) throw FuncError("strings: negative Repeat count");
  // Nothing repeated any number of times is nothing: no work to do, however large the count.
  if (n == 0 || s.empty()) return Value(std::string());
  // The cost is charged before the buffer is reserved, so keep this order: the result's size is
  // the product of two values chosen by the template.
  text::chargeProduct(env, static_cast<std::uint64_t>(n), s.size());
  std::string out;
  out.reserve(count(n) * s.size());
  for (std::int64_t i = 0; i < n; ++i) out += s;
  return Value(std::move(out));
}

// ---- cutting ----

Value fnSubstr(Env& env, Args a) {
  std::int64_t start = integer(a[0]), end = integer(a[1]);
  const std::string& s = str(env, a[2]);
  std::int64_t len = static_cast<std::int64_t>(s.size());
  std::int64_t from = start < 0 ? 0 : start;
  // A negative start means "from the beginning" and leaves end unclamped. Otherwise a negative or
  // too large end means the end of the text. On "hello", (1, -1) gives "ello" and (-1, 3) gives
  // "hel", while (-1, 9) fails the check below.
  std::int64_t to = (start < 0) ? end : (end < 0 || end > len) ? len : end;
  // After this check 0 <= from <= to <= len holds, so both casts to a size are sound. Positions
  // count bytes, not characters.
  if (from > len || to > len || to < 0 || from > to) {
    throw FuncError(fmt::format("slice bounds out of range [{}:{}] with length {}", from, to, len));
  }
  return Value(s.substr(count(from), count(to - from)));
}
Value fnTrunc(Env& env, Args a) {
  std::int64_t c = integer(a[0]);
  const std::string& s = str(env, a[1]);
  std::int64_t len = static_cast<std::int64_t>(s.size());
  // A negative count keeps the last -c bytes: -3 on "hello" starts at 5 - 3 = 2 and gives "llo".
  // When -c reaches the length or more, the whole text is returned at the end.
  if (c < 0 && len + c > 0) return Value(s.substr(count(len + c)));
  if (c >= 0 && len > c) return Value(s.substr(0, count(c)));
  return Value(s);
}
// Ellipses around a window of at most `width` bytes that starts near `offset`.
std::string abbreviate(const std::string& s, std::int64_t offset, std::int64_t width) {
  std::int64_t len = static_cast<std::int64_t>(s.size());
  if (s.empty()) return s;
  if (width < 4) return std::string();
  if (len <= width) return s;
  if (offset > len) offset = len;
  // An offset too near the end is pulled back so the window is filled: length 20, width 10 and
  // offset 18 move to 20 - 7 = 13, and the result is "..." plus the last 7 bytes.
  if (len - offset < width - 3) offset = len - (width - 3);
  // Up to offset 4 a leading "..." would save at most one byte, so the text is shown from its
  // start and cut only on the right.
  if (offset <= 4) return s.substr(0, count(width - 3)) + "...";
  // Two ellipses and at least one byte between them need 3 + 1 + 3 = 7.
  if (width < 7) return std::string();
  // More text remains on the right, so the rest is cut again from offset 0 and the recursion goes
  // one level deep. Length 20, offset 5, width 10: "..." plus 4 bytes plus "..." is 10 bytes.
  if (offset + width - 3 < len) return "..." + abbreviate(s.substr(count(offset)), 0, width - 3);
  return "..." + s.substr(count(len - (width - 3)));
}
Value fnAbbrev(Env& env, Args a) {
  std::int64_t width = integer(a[0]);
  const std::string& s = str(env, a[1]);
  // Too small a width returns the text whole here, whereas abbreviate itself would return an empty
  // text.
  if (width < 4) return Value(s);
  return made(env, abbreviate(s, 0, width));
}
Value fnAbbrevboth(Env& env, Args a) {
  std::int64_t left = integer(a[0]), right = integer(a[1]);
  const std::string& s = str(env, a[2]);
  if (right < 4 || (left > 0 && right < 7)) return Value(s);
  return made(env, abbreviate(s, left, right));
}

// ---- wrapping (by bytes, at spaces) ----

std::string wrapText(Env& env, const std::string& s, std::int64_t width, std::string nl,
                     bool longWords) {
  if (s.empty()) return s;
  if (nl.empty()) nl = "\n";
  if (width < 1) width = 1;
  // The cap keeps w + 1 below from overflowing for a huge width.
  std::size_t w = static_cast<std::size_t>(std::min<std::int64_t>(width, INT64_MAX / 2));
  std::size_t len = s.size(), off = 0;
  std::string out;
  // More than w bytes remain on each pass, so the window of w + 1 bytes lies inside the text and
  // off never passes len.
  while (len - off > w) {
    env.step();
    // Spaces at the start of a line are dropped, but only while more than w bytes remain; a short
    // last line keeps its own.
    if (s[off] == ' ') {
      ++off;
      continue;
    }
    // The extra byte lets a line be exactly w long when a space follows it: "hello world" at width
    // 5 sees "hello " and breaks after "hello".
    std::string_view window(s.data() + off, w + 1);
    env.step(1 + window.size() / 256);
    // The last space in the window gives the longest line that fits. It cannot be at 0, since the
    // first byte was just found not to be a space, so no empty line is written. The space itself
    // is dropped.
    std::size_t sp = window.rfind(' ');
    if (sp != std::string_view::npos) {
      out.append(s, off, sp);
      out += nl;
      off += sp + 1;
    } else if (longWords) {
      // A word longer than the width is cut into pieces of w bytes: "abcdefgh" at 3 becomes "abc",
      // "def", "gh".
      out.append(s, off, w);
      out += nl;
      off += w;
    } else {
      // An overlong word stays whole and its line exceeds the width. The window held no space, so
      // the search can start at its last byte.
      std::size_t next = s.find(' ', off + w);
      if (next == std::string::npos) {
        out.append(s, off);
        off = len;
      } else {
        out.append(s, off, next - off);
        out += nl;
        off = next + 1;
      }
    }
    env.charge(nl.size());
  }
  out.append(s, off);
  return out;
}
Value fnWrap(Env& env, Args a) {
  std::int64_t w = integer(a[0]);
  // The empty separator becomes a newline in wrapText, and long words are left whole; wrapWith
  // cuts them instead.
  return made(env, wrapText(env, str(env, a[1]), w, "", false));
}
Value fnWrapWith(Env& env, Args a) {
  std::int64_t w = integer(a[0]);
  const std::string& nl = str(env, a[1]);
  return made(env, wrapText(env, str(env, a[2]), w, nl, true));
}

// ---- splitting ----

// The host's split: at most n pieces (n < 0: all), an empty separator parting characters.
std::vector<std::string> splitText(Env& env, const std::string& s, const std::string& sep,
                                   std::int64_t n) {
  std::vector<std::string> parts;
  if (n == 0) return parts;
  // With an empty separator an empty text gives no pieces, whereas any other separator gives one
  // empty piece.
  if (sep.empty()) {
    for (std::size_t i = 0; i < s.size();) {
      env.step();
      // The last piece allowed takes all that is left: "abc" with n = 2 gives "a" and "bc".
      if (n > 0 && parts.size() + 1 == static_cast<std::uint64_t>(n)) {
        parts.push_back(s.substr(i));
        break;
      }
      auto d = decodeRune(s, i);
      parts.push_back(s.substr(i, d.size));
      i += d.size;
    }
    return parts;
  }
  Finder finder(sep);
  env.step(1 + (s.size() + sep.size()) / 256);
  std::size_t pos = 0;
  for (;;) {
    env.step();
    // Stopping one piece short leaves the remainder for the push after the loop: "a,b,c" with n =
    // 2 gives "a" and "b,c", and n = 1 gives the whole text.
    if (n > 0 && parts.size() + 1 == static_cast<std::uint64_t>(n)) break;
    std::size_t hit = finder.find(s, pos);
    if (hit == std::string::npos) break;
    parts.push_back(s.substr(pos, hit - pos));
    pos = hit + sep.size();
  }
  // The tail is added even when empty, so "a," split at "," gives "a" and an empty piece.
  parts.push_back(s.substr(pos));
  return parts;
}
Value partsMap(Env& env, std::vector<std::string> parts) {
  // Pieces are keyed by position with a leading underscore: "a,b" split at "," becomes _0 = "a"
  // and _1 = "b".
  std::vector<std::pair<std::string, std::string>> entries;
  entries.reserve(parts.size());
  for (std::size_t i = 0; i < parts.size(); ++i)
    entries.emplace_back("_" + std::to_string(i), std::move(parts[i]));
  return TextMap(env, std::move(entries));
}
Value fnSplit(Env& env, Args a) {
  const std::string& sep = str(env, a[0]);
  return partsMap(env, splitText(env, str(env, a[1]), sep, -1));
}
Value fnSplitn(Env& env, Args a) {
  const std::string& sep = str(env, a[0]);
  std::int64_t n = integer(a[1]);
  return partsMap(env, splitText(env, str(env, a[2]), sep, n));
}
Value fnSplitList(Env& env, Args a) {
  const std::string& sep = str(env, a[0]);
  return TextList(env, splitText(env, str(env, a[1]), sep, -1));
}

// Any value as a list of texts: a list's non-nil items in their text form, nil as no items,
// anything else as one item.
std::vector<std::string> textsOf(Env& env, const Value& v) {
  std::vector<std::string> out;
  if (v.kind() == Value::Kind::List) {
    for (const auto& e : *v.asList()) {
      env.step();
      if (!e.isNil()) out.push_back(strval(env, e));
    }
  } else if (!v.isNil()) {
    out.push_back(strval(env, v));
  }
  return out;
}
Value fnToStrings(Env& env, Args a) { return TextList(env, textsOf(env, a[0])); }
Value fnJoin(Env& env, Args a) {
  const std::string& sep = str(env, a[0]);
  auto parts = textsOf(env, a[1]);
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    // The separator depends on the index, not on the output so far, so empty items still count:
    // "a", "", "b" joined with "-" give "a--b". Nil items were already dropped by textsOf.
    if (i) out += sep;
    out += parts[i];
  }
  return made(env, std::move(out));
}
Value fnSortAlpha(Env& env, Args a) {
  const Value& v = a[0];
  // Anything but a list gives a list of one text. That includes nil, for which textsOf would give
  // no items.
  if (v.kind() != Value::Kind::List) return TextList(env, {strval(env, v)});
  auto items = textsOf(env, v);
  env.step(items.size());
  // Texts compare byte by byte, so "10" sorts before "9" and ASCII capitals before small letters.
  std::sort(items.begin(), items.end());
  return TextList(env, std::move(items));
}

// ---- random texts ----

constexpr std::string_view kAlpha = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
constexpr std::string_view kDigits = "0123456789";
constexpr std::string_view kAlnum =
    "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

// n characters drawn uniformly from the alphabet; a negative count gives the empty text.
Value randomText(Env& env, std::int64_t n, std::string_view alphabet) {
  if (n <= 0) return Value(std::string());
  // libsodium has to be initialised before the first draw; the static runs this once, even with
  // several threads.
  [[maybe_unused]] static const int ready = sodium_init();
  text::chargeProduct(env, static_cast<std::uint64_t>(n), 1);
  env.step(1 + count(n) / 64);
  std::string out(count(n), '\0');
  // The bound passed to randombytes_uniform is exclusive, so the index stays within the alphabet,
  // and the draw has no modulo bias.
  for (auto& c : out)
    c = alphabet[randombytes_uniform(static_cast<std::uint32_t>(alphabet.size()))];
  return Value(std::move(out));
}
std::string printableAscii() {
  std::string s;
  // Runs from space (32) to '~' (126), 95 characters. Stopping below 127 also keeps a signed char
  // from overflowing.
  for (char c = ' '; c < 127; ++c) s += c;
  return s;
}
Value fnRandAlphaNum(Env& env, Args a) { return randomText(env, integer(a[0]), kAlnum); }
Value fnRandAlpha(Env& env, Args a) { return randomText(env, integer(a[0]), kAlpha); }
Value fnRandNumeric(Env& env, Args a) { return randomText(env, integer(a[0]), kDigits); }
Value fnRandAscii(Env& env, Args a) {
  // randomText takes a view, so the alphabet needs storage that lasts through the call; the static
  // also builds it only once.
  static const std::string ascii = printableAscii();
  return randomText(env, integer(a[0]), ascii);
}
Value fnShuffle(Env& env, Args a) {
  // Shuffling decoded characters rather than bytes keeps multi-byte ones whole.
  auto rs = text::runes(str(env, a[0]));
  [[maybe_unused]] static const int ready = sodium_init();
  env.step(1 + rs.size() / 64);
  // A Fisher-Yates shuffle from the end: for three characters, index 2 swaps with one of 0 to 2,
  // then index 1 with one of 0 to 1. A text of one character or none needs no draw.
  for (std::size_t i = rs.size(); i > 1; --i) {
    // j may equal i - 1, leaving the character in place; without that choice the orders would not
    // be equally likely.
    std::size_t j = randombytes_uniform(static_cast<std::uint32_t>(i));
    std::swap(rs[i - 1], rs[j]);
  }
  return made(env, text::fromRunes(rs));
}

Value fnHello(Env&, Args) { return Value("Hello!"); }

}  // namespace
}  // namespace workload::tmpl::funcs::strings

namespace workload::tmpl::funcs {

void AddStringsFuncs(FuncTable& t) {
  using namespace strings;
  // The two numbers are the least and most arguments, with -1 for no upper limit. Handlers index
  // their arguments without checking how many there are, so the minimum must cover the highest
  // index each one reads.
  AddFuncs(t, {
                  {"upper", {1, 1, fnUpper}},
                  {"lower", {1, 1, fnLower}},
                  {"title", {1, 1, fnTitle}},
                  {"untitle", {1, 1, fnUntitle}},
                  {"swapcase", {1, 1, fnSwapcase}},
                  {"trim", {1, 1, fnTrim}},
                  {"trimall", {2, 2, fnTrimAll}},
                  {"trimAll", {2, 2, fnTrimAll}},
                  {"trimPrefix", {2, 2, fnTrimPrefix}},
                  {"trimSuffix", {2, 2, fnTrimSuffix}},
                  {"nospace", {1, 1, fnNospace}},
                  {"initials", {1, 1, fnInitials}},
                  {"replace", {3, 3, fnReplace}},
                  {"contains", {2, 2, fnContains}},
                  {"hasPrefix", {2, 2, fnHasPrefix}},
                  {"hasSuffix", {2, 2, fnHasSuffix}},
                  {"quote", {0, -1, fnQuote}},
                  {"squote", {0, -1, fnSquote}},
                  {"cat", {0, -1, fnCat}},
                  {"indent", {2, 2, fnIndent}},
                  {"nindent", {2, 2, fnNindent}},
                  {"plural", {3, 3, fnPlural}},
                  {"repeat", {2, 2, fnRepeat}},
                  {"substr", {3, 3, fnSubstr}},
                  {"trunc", {2, 2, fnTrunc}},
                  {"abbrev", {2, 2, fnAbbrev}},
                  {"abbrevboth", {3, 3, fnAbbrevboth}},
                  {"wrap", {2, 2, fnWrap}},
                  {"wrapWith", {3, 3, fnWrapWith}},
                  {"split", {2, 2, fnSplit}},
                  {"splitn", {3, 3, fnSplitn}},
                  {"splitList", {2, 2, fnSplitList}},
                  {"toStrings", {1, 1, fnToStrings}},
                  {"join", {2, 2, fnJoin}},
                  {"sortAlpha", {1, 1, fnSortAlpha}},
                  {"randAlphaNum", {1, 1, fnRandAlphaNum}},
                  {"randAlpha", {1, 1, fnRandAlpha}},
                  {"randNumeric", {1, 1, fnRandNumeric}},
                  {"randAscii", {1, 1, fnRandAscii}},
                  {"shuffle", {1, 1, fnShuffle}},
                  {"hello", {0, 0, fnHello}},
              });
}

}  // namespace workload::tmpl::funcs
