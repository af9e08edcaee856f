// Words re-joined in snake, kebab and camel case, words found as the library finds them: runs of
// capitals, of lower case letters, of digits, of punctuation, parted by '-', '_' and spaces.
#include <cstdint>
#include <string>
#include <string_view>

#include "workload/tmpl/funcs/support.hpp"

namespace workload::tmpl::funcs::wordcase {
namespace {

using text::decodeRune;

// Splits text into runs of one character class and joins them again in lower case with '_' or '-',
// or capitalises each part for camel case. nextWord cuts one run off the front of a string and
// hands back the remainder; lowerCased feeds that remainder in again until nothing is left, and
// decides from the classes of neighbouring runs where a connector goes. lowerWord writes a run
// out. fnCamelcase does without runs and walks code points, holding one back. Runs are views into
// the input, so the input must outlive the walk.
enum class Word { Invalid, Number, Upper, Alpha, Connector, Punct, Other };

bool isConnector(char32_t r) { return r == '-' || r == '_' || text::isSpace(r); }
// A letter that is not one of the common CJK ideographs.
bool isAlphabet(char32_t r) {
  if (!text::isLetter(r)) return false;
  if (r < 0x3400) return true;
  if ((r >= 0x4E00 && r <= 0x9FCC) || (r >= 0x3400 && r <= 0x4D85) ||
      (r >= 0x20000 && r <= 0x2B81D))
    return false;
  return true;
}
// The next decodable code point and the bytes up to its end; `prev` when there is none.
text::Rune nextValid(std::string_view s, char32_t prev) {
  // Undecodable bytes are counted into size, so they travel with the code point that follows them.
  // When none follows, prev comes back with the size of the whole tail, and the tail joins the run
  // being read.
  std::size_t size = 0;
  while (!s.empty()) {
    auto d = decodeRune(s, 0);
    size += d.size;
    if (d.r != text::kRuneError) return {d.r, size};
    s.remove_prefix(d.size);
  }
  return {prev, size};
}
struct NextWord {
  Word type = Word::Invalid;
  std::string_view word, rest;
};
NextWord nextWord(std::string_view str) {
  NextWord w;
  if (str.empty()) return w;
  std::string_view rest = str;
  text::Rune first = nextValid(rest, text::kRuneError);
  char32_t r = first.r;
  std::size_t size = first.size;
  std::size_t offset = size;
  auto take = [&](auto pred) {
    // rest is cut only after pred accepts, so a refused code point, with the bad bytes before it,
    // starts the next word.
    while (!rest.empty()) {
      auto n = nextValid(rest, r);
      r = n.r;
      size = n.size;
      if (!pred(r)) break;
      offset += size;
      rest.remove_prefix(size);
    }
  };
  if (r == text::kRuneError) {
    return {Word::Invalid, str.substr(0, offset), str.substr(offset)};
  }
  if (isConnector(r)) {
    w.type = Word::Connector;
    rest.remove_prefix(size);
    take(isConnector);
  } else if (text::isPunct(r)) {
    w.type = Word::Punct;
    rest.remove_prefix(size);
    take(text::isPunct);
  } else if (text::isUpper(r)) {
    w.type = Word::Upper;
    rest.remove_prefix(size);
    if (!rest.empty()) {
      auto n = nextValid(rest, r);
      r = n.r;
      size = n.size;
      if (text::isUpper(r)) {
        std::size_t prevSize = size;
        offset += size;
        rest.remove_prefix(size);
        while (!rest.empty()) {
          auto m = nextValid(rest, r);
          r = m.r;
          size = m.size;
          if (!text::isUpper(r)) break;
          prevSize = size;
          offset += size;
          rest.remove_prefix(size);
        }
        // "HTTPStatus" is "HTTP" then "Status": the last capital starts the next word.
        if (!rest.empty() && isAlphabet(r)) {
          // "HTTPS" has been taken when 't' stops the loop, so offset goes from 5 back to 4. It
          // goes back by prevSize because a capital may span several bytes.
          offset -= prevSize;
          rest = str.substr(offset);
        }
      } else if (isAlphabet(r)) {
        // One capital followed by lower case letters is a single Upper word, as in "Status", so
        // Upper does not mean capitals throughout.
        offset += size;
        rest.remove_prefix(size);
        take([](char32_t c) { return isAlphabet(c) && !text::isUpper(c); });
      }
    }
  } else if (isAlphabet(r)) {
    w.type = Word::Alpha;
    rest.remove_prefix(size);
    take([](char32_t c) { return isAlphabet(c) && !text::isUpper(c); });
  } else if (text::isNumber(r)) {
    w.type = Word::Number;
    rest.remove_prefix(size);
    take(text::isNumber);
  } else {
    w.type = Word::Other;
    rest.remove_prefix(size);
    while (!rest.empty()) {
      auto n = nextValid(rest, r);
      r = n.r;
      size = n.size;
      if (size == 0 || isConnector(r) || isAlphabet(r) || text::isNumber(r) || text::isPunct(r))
        break;
      offset += size;
      rest.remove_prefix(size);
    }
  }
  w.word = str.substr(0, offset);
  w.rest = rest;
  return w;
}
void lowerWord(std::string& out, Word type, std::string_view word, char connector) {
  // Alpha runs were cut so as to hold no capitals and can be copied whole. In the other branch
  // each connector code point becomes one connector, so "a--b" turns into "a__b".
  if (type != Word::Upper && type != Word::Connector) {
    out += word;
    return;
  }
  for (std::size_t i = 0; i < word.size();) {
    auto d = decodeRune(word, i);
    i += d.size;
    if (isConnector(d.r)) {
      out += connector;
    } else {
      appendUtf8(out, static_cast<std::uint32_t>(text::isUpper(d.r) ? text::toLower(d.r) : d.r));
    }
  }
}
std::string lowerCased(Env& env, std::string_view str, char c) {
  std::string out;
  if (str.empty()) return out;
  NextWord w = nextWord(str);
  auto advance = [&] {
    env.step();
    w = nextWord(w.rest);
  };
  // The last word is left to the call after the loop. Where an inner loop has used up the text,
  // that word is empty and Invalid and adds nothing.
  while (!w.rest.empty()) {
    if (w.type != Word::Connector) lowerWord(out, w.type, w.word, c);
    Word prev = w.type;
    std::string_view last = w.word;
    advance();
    switch (prev) {
      case Word::Number:
        // Lower case letters and digits stay attached to a number that starts a group: "2xx3Foo"
        // gives "2xx3_foo".
        while (w.type == Word::Alpha || w.type == Word::Number) {
          lowerWord(out, w.type, w.word, c);
          advance();
        }
        if (w.type != Word::Invalid && w.type != Word::Punct && w.type != Word::Connector) out += c;
        break;
      case Word::Connector:
        lowerWord(out, prev, last, c);
        break;
      case Word::Punct:
        break;
      default:
        if (w.type != Word::Number) {
          if (w.type != Word::Connector && w.type != Word::Punct) out += c;
          break;
        }
        // A number that ends the text joins the word before it without a connector: "Bld4" becomes
        // "bld4", the 4 being written after the loop.
        if (w.rest.empty()) break;
        last = w.word;
        advance();
        // A number belongs to the word before it ("Bld4Floor" is "bld4_floor") unless lower
        // case letters follow it ("HTTP2xx" is "http_2xx").
        if (w.type != Word::Alpha) {
          lowerWord(out, Word::Number, last, c);
          if (w.type != Word::Connector && w.type != Word::Punct) out += c;
          break;
        }
        out += c;
        lowerWord(out, Word::Number, last, c);
        while (w.type == Word::Alpha || w.type == Word::Number) {
          lowerWord(out, w.type, w.word, c);
          advance();
        }
        if (w.type != Word::Invalid && w.type != Word::Connector && w.type != Word::Punct) out += c;
    }
  }
  lowerWord(out, w.type, w.word, c);
  return out;
}
Value fnSnakecase(Env& env, Args a) { return made(env, lowerCased(env, str(env, a[0]), '_')); }
Value fnKebabcase(Env& env, Args a) { return made(env, lowerCased(env, str(env, a[0]), '-')); }
Value fnCamelcase(Env& env, Args a) {
  std::string_view s = str(env, a[0]);
  std::string out;
  if (s.empty()) return Value(out);
  auto put = [&](char32_t r) { appendUtf8(out, static_cast<std::uint32_t>(r)); };
  char32_t r0 = 0, r1 = 0;
  std::size_t size = 0;
  // Leading connectors are kept as they are.
  while (!s.empty()) {
    auto d = decodeRune(s, 0);
    r0 = d.r;
    size = d.size;
    s.remove_prefix(size);
    if (!isConnector(r0)) {
      r0 = text::toUpper(r0);
      break;
    }
    put(r0);
  }
  if (s.empty()) {
    if (size != 0) put(r0);
    return made(env, std::move(out));
  }
  while (!s.empty()) {
    // r1 is the code point held back and r0 the new one, so a connector can be dropped once
    // something else is seen after it. "foo_bar" gives "FooBar"; in "foo__bar" one connector is
    // written and one dropped, giving "Foo_Bar".
    r1 = r0;
    auto d = decodeRune(s, 0);
    r0 = d.r;
    s.remove_prefix(d.size);
    if (isConnector(r0) && isConnector(r1)) {
      put(r1);
      continue;
    }
    if (isConnector(r1)) {
      r0 = text::toUpper(r0);
    } else {
      // Capitals inside a word are lowered, so "fooBar" becomes "Foobar".
      r0 = text::toLower(r0);
      put(r1);
    }
  }
  // The held code point still has to go out. A connector at the end is kept this way: "foo_"
  // becomes "Foo_".
  put(r0);
  return made(env, std::move(out));
}

}  // namespace
}  // namespace workload::tmpl::funcs::wordcase

namespace workload::tmpl::funcs {

void AddWordCaseFuncs(FuncTable& t) {
  using namespace wordcase;
  AddFuncs(t, {
                  {"snakecase", {1, 1, fnSnakecase}},
                  {"kebabcase", {1, 1, fnKebabcase}},
                  {"camelcase", {1, 1, fnCamelcase}},
              });
}

}  // namespace workload::tmpl::funcs
