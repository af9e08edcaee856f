// Text forms of values in the manner of the template language's host: default forms, printf,
// quoting, the escapers and time layouts.
#include <charconv>
#include <cmath>

#include <fmt/format.h>
#include <unicode/uchar.h>

#include "workload/tmpl/gotime.hpp"
#include "workload/tmpl/internal.hpp"

namespace workload::tmpl {
namespace {

// Decodes one UTF-8 sequence at s[i]; returns the code point (0xFFFD and length 1 when invalid).
std::uint32_t decodeRune(std::string_view s, std::size_t i, std::size_t& len) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  // The length stays 1 until every check has passed, so each early return of 0xFFFD moves a caller
  // on by a single byte and decoding can pick up again at the next one.
  len = 1;
  if (c < 0x80) return c;
  int n = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c < 0xE0 ? 2 : 0;
  // A sequence cut off by the end of the text counts as invalid, which also keeps the loop below
  // from reading past s.
  if (n == 0 || i + static_cast<std::size_t>(n) > s.size()) return 0xFFFD;
  // Keeps the payload bits of the lead byte: five for a pair, four for a triple, three for a
  // quadruple. For E2 82 AC this gives 2, then 0x82, then 0x20AC, the euro sign.
  std::uint32_t r = c & (0xFF >> (n + 1));
  for (int k = 1; k < n; ++k) {
    unsigned char cc = static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]);
    if ((cc & 0xC0) != 0x80) return 0xFFFD;
    r = (r << 6) | (cc & 0x3F);
  }
  // Refuses overlong forms, values above 0x10FFFF and surrogates, even though their bytes have the
  // right shape. Two-byte overlong forms need no test here, since lead bytes C0 and C1 already got
  // n == 0.
  if ((n == 3 && r < 0x800) || (n == 4 && (r < 0x10000 || r > 0x10FFFF)) ||
      (r >= 0xD800 && r <= 0xDFFF))
    return 0xFFFD;
  len = static_cast<std::size_t>(n);
  return r;
}

// Printable in the sense %q uses: letters, marks, numbers, punctuation and symbols, plus the
// ASCII blank. Other blanks, format and control characters, private use and unassigned code
// points are written as escapes.
bool isPrintable(std::uint32_t r) {
  if (r == ' ') return true;
  constexpr std::uint32_t kPrintable =
      U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK | U_GC_P_MASK | U_GC_S_MASK;
  // The general category is turned into a one-bit mask, so a single AND tests membership in all
  // the accepted groups.
  return (U_GET_GC_MASK(static_cast<UChar32>(r)) & kPrintable) != 0;
}

// Called on entry to each list or map, whose elements are formatted one level deeper. A value
// exactly at the limit still passes; the next level throws, which bounds the mutual recursion of
// formatContainer and formatArg.
void checkDepth(int depth, Env& env) {
  if (depth > env.limits().maxValueDepth) {
    throw ExecError(fmt::format("value nested deeper than {} levels", env.limits().maxValueDepth));
  }
}

// The flags, width and precision of one printf directive. -1 means not given, which differs from
// 0: an integer 0 with precision 0 prints no digits, while without a precision it prints "0".
struct Spec {
  bool minus = false, plus = false, sharp = false, zero = false, space = false;
  int width = -1, prec = -1;
};

// Appends s filled up to the width. Left alignment wins over zero fill, and zero fill applies only
// when the caller says the text is numeric, so strings and infinities get blanks instead.
void pad(std::string& out, std::string s, const Spec& sp, bool numeric) {
  if (sp.width < 0 || static_cast<int>(s.size()) >= sp.width) {
    out += s;
    return;
  }
  std::size_t fill = static_cast<std::size_t>(sp.width) - s.size();
  if (sp.minus) {
    out += s;
    out.append(fill, ' ');
  } else if (sp.zero && numeric) {
    // Zeros go between the sign and the digits: "-42" at width 6 has a fill of 3 and becomes
    // "-00042", not "000-42".
    std::size_t signLen = (!s.empty() && (s[0] == '-' || s[0] == '+' || s[0] == ' ')) ? 1 : 0;
    out += s.substr(0, signLen);
    out.append(fill, '0');
    out += s.substr(signLen);
  } else {
    out.append(fill, ' ');
    out += s;
  }
}

// The digits of v, read as unsigned when `unsignedBits` (a uint64's).
std::string intText(std::int64_t v, char verb, const Spec& sp, bool unsignedBits = false) {
  bool neg = !unsignedBits && v < 0;
  // Negating in unsigned arithmetic gives the right magnitude for the smallest int64 too, whose
  // positive counterpart does not fit a signed 64-bit integer.
  std::uint64_t u = neg ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
  int base = verb == 'x' || verb == 'X' ? 16 : verb == 'o' || verb == 'O' ? 8 : verb == 'b' ? 2 : 10;
  // The longest result is 64 binary digits, so the buffer is large enough for every base and the
  // error code needs no test.
  char buf[80];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, u, base);
  std::string digits(buf, p);
  if (verb == 'X') {
    for (auto& c : digits) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  // For integers the precision is a minimum digit count: 42 with precision 5 gives "00042". The
  // sign and prefix are added afterwards and do not count towards it.
  if (sp.prec >= 0 && static_cast<int>(digits.size()) < sp.prec) {
    digits.insert(0, static_cast<std::size_t>(sp.prec) - digits.size(), '0');
  }
  if (sp.prec == 0 && v == 0) digits.clear();
  std::string prefix;
  if (sp.sharp) {
    if (verb == 'x') prefix = "0x";
    if (verb == 'X') prefix = "0X";
    // An octal text that already starts with 0, for instance through the precision, gets no second
    // one.
    if (verb == 'o' && (digits.empty() || digits[0] != '0')) prefix = "0";
    if (verb == 'b') prefix = "0b";
  }
  if (verb == 'O') prefix = "0o";
  std::string sign = neg ? "-" : sp.plus ? "+" : sp.space ? " " : "";
  return sign + prefix + digits;
}

// The "type=value" text inside printf's error markers, such as "string=hi". A nil has no type to
// show and stands alone as "<nil>".
std::string typeAndValue(const Value& v, Env& env) {
  if (v.isNil()) return "<nil>";
  return TypeName(v) + "=" + FormatValue(v, env);
}

// Reports a verb that does not suit the value inside the output instead of throwing, so %d of the
// string hi gives "%!d(string=hi)". Width and flags are not applied to the marker.
void badVerb(std::string& out, char verb, const Value& v, Env& env) {
  out += "%!";
  out += verb;
  out += "(" + typeAndValue(v, env) + ")";
}

// Declared ahead because formatContainer and formatArg call each other.
void formatArg(std::string& out, const Value& v, char verb, const Spec& sp, Env& env, int depth);

// %x of a float: hexadecimal mantissa and a binary exponent of at least two digits (0x1.4p+02).
std::string hexFloat(double d, bool upper, int prec) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  char buf[64];
  if (prec < 0) {
    std::snprintf(buf, sizeof buf, "%a", d);
  } else {
    // The cap of 20 digits keeps the longest text, with sign, prefix and exponent, well within the
    // 64 bytes of buf.
    std::snprintf(buf, sizeof buf, "%.*a", std::min(prec, 20), d);
  }
  std::string s = buf;
  auto p = s.find('p');
  if (p != std::string::npos && p + 2 < s.size() + 1) {
    // Skips the 'p' and the sign to reach the exponent digits. C writes 5.0 as 0x1.4p+2; its
    // one-digit exponent "2" gets a zero in front.
    std::string exp = s.substr(p + 2);
    if (exp.size() < 2) s = s.substr(0, p + 2) + "0" + exp;
  }
  if (upper) {
    for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return s;
}

// Verb and spec are handed on to every element, so a width pads each element and not the bracketed
// whole: a list of 1 and 2 under %3d gives "[  1   2]". Each entry also costs one env step, so
// large containers count against the run's budget.
void formatContainer(std::string& out, const Value& v, char verb, const Spec& sp, Env& env,
                     int depth) {
  checkDepth(depth, env);
  if (v.kind() == Value::Kind::List) {
    out += '[';
    bool first = true;
    for (const auto& e : *v.asList()) {
      env.step();
      if (!first) out += ' ';
      first = false;
      formatArg(out, e, verb, sp, env, depth + 1);
    }
    out += ']';
    return;
  }
  out += "map[";
  bool first = true;
  for (const auto& [k, e] : *v.asMap()) {
    env.step();
    if (!first) out += ' ';
    first = false;
    formatArg(out, Value(k), verb, sp, env, depth + 1);
    out += ':';
    formatArg(out, e, verb, sp, env, depth + 1);
  }
  out += ']';
}

void formatArg(std::string& out, const Value& v, char verb, const Spec& sp, Env& env, int depth) {
  // Values with a String method (versions, durations, months, weekdays) print as its text for
  // the text verbs; a byte slice is text for all of them but %v.
  if (std::string_view("vsxXq").find(verb) != std::string_view::npos) {
    // The text goes back in as a plain string with the same spec, so width, precision, quoting and
    // hex then work on the text. The depth stays as it is because nothing has been nested.
    if (auto text = StringerText(v)) return formatArg(out, Value(*text), verb, sp, env, depth);
    if (v.host() == Value::Host::Bytes && verb != 'v') {
      return formatArg(out, Value(BytesText(v)), verb, sp, env, depth);
    }
  }
  // A version is a struct of its parts (a pointer to one shows as &{...}) for the other verbs.
  if (IsVersion(v) && verb != 'T') {
    const Map& m = *v.asMap();
    // The ampersand appears only when the pointer itself is the argument. Inside a container the
    // depth is above 0 and the braces stand alone.
    if (v.host() == Value::Host::SemverVersion && depth == 0) out += '&';
    out += '{';
    bool first = true;
    for (const char* field : {"Major", "Minor", "Patch", "Prerelease", "Metadata", "Original"}) {
      if (!first) out += ' ';
      first = false;
      // A missing part prints as an empty text, which keeps all six positions in place.
      auto it = m.find(field);
      formatArg(out, it == m.end() ? Value("") : it->second, verb, sp, env, depth + 1);
    }
    out += '}';
    return;
  }
  // A certificate is a struct of two texts: {Cert Key}.
  if (v.host() == Value::Host::Certificate) {
    const Map& m = *v.asMap();
    out += '{';
    for (const char* field : {"Cert", "Key"}) {
      if (*field == 'K') out += ' ';
      auto it = m.find(field);
      formatArg(out, it == m.end() ? Value("") : it->second, verb, sp, env, depth + 1);
    }
    out += '}';
    return;
  }
  // A JSON number is the host's float64: every verb but %v (where it keeps its integer form)
  // formats it as a float.
  if (v.kind() == Value::Kind::Int && v.host() == Value::Host::Float64 && verb != 'v') {
    formatArg(out, Value(static_cast<double>(v.asInt())), verb, sp, env, depth);
    return;
  }
  switch (v.kind()) {
    case Value::Kind::Missing:
    case Value::Kind::Null:
      // Only %v treats nil as a value and pads it. Any other verb yields a marker such as
      // "%!d(<nil>)".
      if (verb == 'v') {
        pad(out, "<nil>", sp, false);
      } else {
        out += "%!";
        out += verb;
        out += "(<nil>)";
      }
      return;
    case Value::Kind::List:
    case Value::Kind::Map: {
      // Built apart from out so that its own size can be charged before it is appended. Nested
      // containers charge theirs as well, so inner text is counted once per level around it.
      std::string s;
      formatContainer(s, v, verb, sp, env, depth);
      env.charge(s.size());
      out += s;
      return;
    }
    case Value::Kind::Bool:
      if (verb == 'v' || verb == 't') return pad(out, v.asBool() ? "true" : "false", sp, false);
      return badVerb(out, verb, v, env);
    case Value::Kind::Int: {
      std::int64_t i = v.asInt();
      switch (verb) {
        case 'v':
        case 'd':
        case 'x':
        case 'X':
        case 'o':
        case 'O':
        case 'b':
          // %v prints as decimal. Only a uint64 is read as unsigned, so a stored -1 of that type
          // shows as 18446744073709551615.
          return pad(out, intText(i, verb == 'v' ? 'd' : verb, sp, v.host() == Value::Host::Uint64),
                     sp, true);
        case 'c': {
          std::string s;
          // A number outside the Unicode range cannot be encoded and is replaced by U+FFFD.
          appendUtf8(s, i < 0 || i > 0x10FFFF ? 0xFFFD : static_cast<std::uint32_t>(i));
          return pad(out, s, sp, false);
        }
        case 'q': {
          std::string s;
          appendUtf8(s, i < 0 || i > 0x10FFFF ? 0xFFFD : static_cast<std::uint32_t>(i));
          return pad(out, "'" + (s == "'" ? std::string("\\'") : s) + "'", sp, false);
        }
        case 'U': {
          // U+0041, at least four hex digits; with '#' the character follows when printable.
          std::string hex = fmt::format("{:X}", static_cast<std::uint64_t>(i));
          // The precision can only widen the number: 65 gives "U+0041", and with precision 6
          // "U+000041".
          int width = std::max(4, sp.prec);
          if (static_cast<int>(hex.size()) < width) {
            hex.insert(0, static_cast<std::size_t>(width) - hex.size(), '0');
          }
          std::string s = "U+" + hex;
          bool printable = i >= 0x20 && i <= 0x10FFFF && i != 0x7F && !(i >= 0xD800 && i <= 0xDFFF);
          if (sp.sharp && printable) {
            s += " '";
            appendUtf8(s, static_cast<std::uint32_t>(i));
            s += "'";
          }
          return pad(out, s, sp, false);
        }
        case 'e':
        case 'E':
        case 'f':
        case 'F':
        case 'g':
        case 'G': return badVerb(out, verb, v, env);
        default: return badVerb(out, verb, v, env);
      }
    }
    case Value::Kind::Float: {
      double d = v.asFloat();
      std::string s;
      switch (verb) {
        case 'v': s = FormatFloat(d, 'g', sp.prec); break;
        case 'e':
        case 'E':
        case 'f':
        case 'F':
        case 'g':
        // %e and %f default to six decimals, while %g without a precision keeps -1, which asks
        // FormatFloat for the shortest digits. So 1.5 is "1.500000" under %f and "1.5" under %g.
        case 'G': s = FormatFloat(d, verb, sp.prec < 0 && verb != 'g' && verb != 'G' ? 6 : sp.prec); break;
        case 'x':
        case 'X': s = hexFloat(d, verb == 'X', sp.prec); break;
        default: return badVerb(out, verb, v, env);
      }
      // Positive infinity already carries its plus and gets no second one. Because this runs
      // before the blank is considered, '+' wins when both flags are set.
      if (sp.plus && !s.empty() && s[0] != '-' && s[0] != '+') s = "+" + s;
      if (sp.space && !s.empty() && s[0] != '-' && s[0] != '+') s = " " + s;
      // Only finite numbers may be zero-filled; "NaN" and "+Inf" are padded with blanks.
      return pad(out, s, sp, std::isfinite(d));
    }
    case Value::Kind::String: {
      const std::string& str = v.asString();
      switch (verb) {
        case 'v':
        case 's': {
          std::string s = str;
          if (sp.prec >= 0 && static_cast<int>(s.size()) > sp.prec) {
            s = s.substr(0, static_cast<std::size_t>(sp.prec));
          }
          return pad(out, s, sp, false);
        }
        case 'q': return pad(out, QuoteGo(str), sp, false);
        case 'x':
        case 'X': {
          std::string s;
          // Reading each byte as unsigned gives exactly two hex digits for it, also from 0x80
          // upwards.
          for (unsigned char c : str) {
            s += verb == 'x' ? fmt::format("{:02x}", c) : fmt::format("{:02X}", c);
          }
          return pad(out, s, sp, false);
        }
        default: return badVerb(out, verb, v, env);
      }
    }
    case Value::Kind::Time:
      if (verb == 'v' || verb == 's') {
        return pad(out, FormatTime(v.asTime(), "2006-01-02 15:04:05.999999999 -0700 MST"), sp,
                   false);
      }
      return badVerb(out, verb, v, env);
  }
}

}  // namespace

namespace {

// The Go type of a value and its reflect kind, as printf's %T, typeOf and kindOf name them.
struct GoNames {
  const char* type;
  const char* kind;
};

// The host type decides first, because values of one kind can differ in it: an Int may be an int,
// a uint8 or a time.Month. The three hosts that break out of the first switch carry no name of
// their own and are named by their kind.
GoNames GoNamesOf(const Value& v) {
  using H = Value::Host;
  switch (v.host()) {
    case H::Natural:
    case H::UntypedNil:
    case H::FloatConstant:
      break;
    case H::GoInt: return {"int", "int"};
    case H::Float64: return {"float64", "float64"};
    case H::Uint8: return {"uint8", "uint8"};
    case H::Int32: return {"int32", "int32"};
    case H::Duration: return {"time.Duration", "int64"};
    case H::Month: return {"time.Month", "int"};
    case H::Weekday: return {"time.Weekday", "int"};
    case H::Uint64: return {"uint64", "uint64"};
    case H::Bytes: return {"[]uint8", "slice"};
    case H::Location: return {"*time.Location", "ptr"};
    case H::Strings:
    case H::NilStrings: return {"[]string", "slice"};
    case H::Ints: return {"[]int", "slice"};
    case H::Lists: return {"[][]interface {}", "slice"};
    case H::NilList: return {"[]interface {}", "slice"};
    case H::StringMap: return {"map[string]string", "map"};
    case H::SemverVersion: return {"*semver.Version", "ptr"};
    case H::SemverValue: return {"semver.Version", "struct"};
    case H::Certificate: return {"sprig.certificate", "struct"};
  }
  switch (v.kind()) {
    case Value::Kind::Missing:
    case Value::Kind::Null: break;
    case Value::Kind::Bool: return {"bool", "bool"};
    case Value::Kind::Int: return {"int64", "int64"};
    case Value::Kind::Float: return {"float64", "float64"};
    case Value::Kind::String: return {"string", "string"};
    case Value::Kind::List: return {"[]interface {}", "slice"};
    case Value::Kind::Map: return {"map[string]interface {}", "map"};
    case Value::Kind::Time: return {"time.Time", "struct"};
  }
  // Reached only for Missing and Null values without a named host type.
  return {"<nil>", "invalid"};
}

}  // namespace

std::string TypeName(const Value& v) { return GoNamesOf(v).type; }

std::string KindName(const Value& v) { return GoNamesOf(v).kind; }

// Truth in the sense of a template condition: zero numbers, empty texts, empty containers and nil
// are false. The host type plays no part, and a time is true whatever it holds.
bool IsTrue(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Missing:
    case Value::Kind::Null: return false;
    case Value::Kind::Bool: return v.asBool();
    case Value::Kind::Int: return v.asInt() != 0;
    case Value::Kind::Float: return v.asFloat() != 0;
    case Value::Kind::String: return !v.asString().empty();
    case Value::Kind::List: return !v.asList()->empty();
    case Value::Kind::Map: return !v.asMap()->empty();
    case Value::Kind::Time: return true;
  }
  return false;
}

// A negative precision asks for the shortest digits that read back to the same double; otherwise
// the precision is applied as given. NaN and infinities return first, because the code below takes
// for granted that there are digits and an exponent to split.
std::string FormatFloat(double d, char verb, int prec) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  bool upper = verb == 'E' || verb == 'G' || verb == 'F';
  char lower = static_cast<char>(std::tolower(static_cast<unsigned char>(verb)));
  if (lower == 'g' && prec < 0) {
    // Shortest digits that read back exactly; exponent form outside [1e-4, 1e6).
    char buf[64];
    // Without a precision, to_chars yields the shortest exact digits. The scientific form is then
    // taken apart into sign, bare digits and exponent, and the layout is rebuilt by hand: 123.45
    // arrives as 1.2345e+02 and becomes digits "12345" with exponent 2.
    auto [p, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<std::size_t>(p - buf));
    bool neg = !sci.empty() && sci[0] == '-';
    if (neg) sci.remove_prefix(1);
    auto e = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, e)) {
      if (c != '.') digits += c;
    }
    int exp = std::stoi(std::string(sci.substr(e + 1)));
    std::string out = neg ? "-" : "";
    // 1234567 has exponent 6 and gives "1.234567e+06", while 123456 has exponent 5 and stays
    // plain.
    if (exp < -4 || exp >= 6) {
      out += digits[0];
      if (digits.size() > 1) {
        out += '.';
        out += digits.substr(1);
      }
      out += upper ? 'E' : 'e';
      out += exp < 0 ? '-' : '+';
      int a = std::abs(exp);
      // The exponent has at least two digits, as in 1e-07.
      if (a < 10) out += '0';
      out += std::to_string(a);
      return out;
    }
    // The point falls before, after or within the digits. 0.0001 has dp -3, so three zeros follow
    // "0."; 1500 has digits "15" and dp 4, so two zeros are added; 123.45 has dp 3 and is split
    // after "123".
    int dp = exp + 1;  // digits before the point
    if (dp <= 0) {
      out += "0." + std::string(static_cast<std::size_t>(-dp), '0') + digits;
    } else if (dp >= static_cast<int>(digits.size())) {
      out += digits + std::string(static_cast<std::size_t>(dp) - digits.size(), '0');
    } else {
      out += digits.substr(0, static_cast<std::size_t>(dp)) + "." +
             digits.substr(static_cast<std::size_t>(dp));
    }
    return out;
  }
  if (lower == 'e' && prec < 0) {
    std::string g = FormatFloat(d, 'g', -1);
    if (g.find('e') != std::string::npos) return g;
    char buf[64];
    auto [p, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    return std::string(buf, p);
  }
  if (lower == 'f' && prec < 0) {
    // The shortest digits laid out without an exponent, zeros filling up to the point: the
    // host writes 1.2345678901234567e19 as 12345678901234567000, not with its exact digits.
    char buf[64];
    auto [p, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<std::size_t>(p - buf));
    bool neg = !sci.empty() && sci[0] == '-';
    if (neg) sci.remove_prefix(1);
    auto e = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, e)) {
      if (c != '.') digits += c;
    }
    // In the example above the exponent 19 gives dp 20, and the 17 digits are followed by three
    // zeros.
    int dp = std::stoi(std::string(sci.substr(e + 1))) + 1;  // digits before the point
    std::string out = neg ? "-" : "";
    if (dp <= 0) {
      out += "0." + std::string(static_cast<std::size_t>(-dp), '0') + digits;
    } else if (dp >= static_cast<int>(digits.size())) {
      out += digits + std::string(static_cast<std::size_t>(dp) - digits.size(), '0');
    } else {
      out += digits.substr(0, static_cast<std::size_t>(dp)) + "." +
             digits.substr(static_cast<std::size_t>(dp));
    }
    return out;
  }
  std::string out;
  switch (lower) {
    case 'e': out = fmt::format("{:.{}e}", d, prec); break;
    case 'f': out = fmt::format("{:.{}f}", d, prec); break;
    default: {
      // %.Ng: C's rule (trailing zeros dropped) matches the host's closely enough.
      char buf[512];
      // C treats a %g precision of 0 as 1, and the call spells that out.
      std::snprintf(buf, sizeof buf, "%.*g", prec == 0 ? 1 : prec, d);
      out = buf;
    }
  }
  if (upper) {
    for (auto& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return out;
}

// Builds a double-quoted literal in one pass, copying printable characters as they are and
// escaping the rest. Each step advances by the decoded length, so a multi-byte character is never
// split.
std::string QuoteGo(std::string_view s) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len = 1;
    std::uint32_t r = decodeRune(s, i, len);
    unsigned char c = static_cast<unsigned char>(s[i]);
    // The length tells a broken byte from a genuine U+FFFD, which decodes with length 3. A stray
    // 0x80 becomes \x80 here, while the real character is handled as any other code point.
    if (r == 0xFFFD && len == 1 && c >= 0x80) {
      out += fmt::format("\\x{:02x}", c);
    } else if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (c < 0x20 || c == 0x7f) {
            out += fmt::format("\\x{:02x}", c);
          } else {
            out += static_cast<char>(c);
          }
      }
    } else if (!isPrintable(r)) {
      out += r < 0x10000 ? fmt::format("\\u{:04x}", r) : fmt::format("\\U{:08x}", r);
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  out += '"';
  return out;
}

// Returns the text of a value whose host type has a String method, and nothing for the rest, which
// tells formatArg to go on by kind. A version keeps its text in its map under "String"; if that
// entry is absent or no string, the version is printed as a struct.
std::optional<std::string> StringerText(const Value& v) {
  using H = Value::Host;
  switch (v.host()) {
    case H::SemverVersion:
    case H::SemverValue: {
      auto it = v.asMap()->find("String");
      if (it == v.asMap()->end() || it->second.kind() != Value::Kind::String) return std::nullopt;
      return it->second.asString();
    }
    case H::Duration: return DurationString(v.asInt());
    case H::Location: return ZoneName(v.asTime().zone);
    case H::Month: {
      std::int64_t m = v.asInt();
      // Months count from 1 and the table from 0, hence the subtraction; weekdays count from 0
      // already. A number outside the table is shown as such, so month 13 gives "%!Month(13)".
      if (m >= 1 && m <= 12) {
        return std::string(gotime::kLongMonths[static_cast<std::size_t>(m - 1)]);
      }
      return fmt::format("%!Month({})", m);
    }
    case H::Weekday: {
      std::int64_t d = v.asInt();
      if (d >= 0 && d <= 6) return std::string(gotime::kLongDays[static_cast<std::size_t>(d)]);
      return fmt::format("%!Weekday({})", d);
    }
    default: return std::nullopt;
  }
}

// Expects a list of integers and narrows each one to a byte, so it must be called only for values
// held in that form.
std::string BytesText(const Value& v) {
  std::string s;
  s.reserve(v.asList()->size());
  for (const auto& b : *v.asList()) s += static_cast<char>(b.asInt());
  return s;
}

// An empty Spec means no width, precision or flags: the plain %v form.
void AppendValue(std::string& out, const Value& v, Env& env, int depth) {
  formatArg(out, v, 'v', Spec{}, env, depth);
}

std::string FormatValue(const Value& v, Env& env) {
  std::string out;
  AppendValue(out, v, env);
  return out;
}

std::string Sprint(std::span<const Value> args, Env& env) {
  std::string out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    bool isStr = args[i].kind() == Value::Kind::String;
    // A blank goes only between two neighbours that are both not strings: 1, 2, "a", 3 gives "1
    // 2a3". Sprintln below separates all operands.
    if (i > 0 && !isStr && args[i - 1].kind() != Value::Kind::String) out += ' ';
    AppendValue(out, args[i], env);
  }
  env.charge(out.size());
  return out;
}

std::string Sprintln(std::span<const Value> args, Env& env) {
  std::string out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i > 0) out += ' ';
    AppendValue(out, args[i], env);
  }
  out += '\n';
  env.charge(out.size());
  return out;
}

// Walks the format once, reading flags, width, precision and verb in that order, while argi tracks
// the next argument to use. Misuse shows up as "%!" markers in the output; an exception comes only
// from the limits.
std::string Sprintf(std::string_view f, std::span<const Value> args, Env& env) {
  std::string out;
  std::size_t argi = 0;
  for (std::size_t i = 0; i < f.size();) {
    char c = f[i];
    if (c != '%') {
      out += c;
      ++i;
      continue;
    }
    ++i;
    Spec sp;
    // Flags may come in any order and repeat. A leading 0 is taken here as a flag, so %05d means
    // zero fill at width 5.
    for (; i < f.size(); ++i) {
      char fl = f[i];
      if (fl == '-') sp.minus = true;
      else if (fl == '+') sp.plus = true;
      else if (fl == '#') sp.sharp = true;
      else if (fl == '0') sp.zero = true;
      else if (fl == ' ') sp.space = true;
      else break;
    }
    bool badWidth = false, badPrec = false;
    // Reads a width or precision, either as digits or from an argument when a '*' stands there. It
    // moves i and argi itself, and leaves the target untouched when nothing is given or the number
    // is out of range.
    auto number = [&](int& into, bool& bad) {
      if (i < f.size() && f[i] == '*') {
        ++i;
        // A JSON number is refused even when whole, since it counts as a float64 and not as an
        // integer.
        if (argi < args.size() && args[argi].kind() == Value::Kind::Int &&
            args[argi].host() != Value::Host::Float64) {
          std::int64_t n = args[argi++].asInt();
          if (n > 1000000 || n < -1000000) {
            bad = true;
          } else {
            into = static_cast<int>(n);
            // A negative width taken from an argument means left alignment: -8 acts as the '-'
            // flag with width 8.
            if (into < 0) {
              sp.minus = true;
              into = -into;
            }
          }
        } else {
          // The position advances even when no argument is left, so argi can exceed args.size().
          // Later code must therefore compare with < or >= and not test for equality.
          ++argi;
          bad = true;
        }
        return;
      }
      if (i < f.size() && f[i] >= '0' && f[i] <= '9') {
        std::int64_t n = 0;
        while (i < f.size() && f[i] >= '0' && f[i] <= '9') {
          // n stops growing once it is above a million, so a long run of digits cannot overflow,
          // yet the loop still consumes all of them and the verb is found behind them.
          if (n <= 1000000) n = n * 10 + (f[i] - '0');
          ++i;
        }
        if (n > 1000000) {
          bad = true;
        } else {
          into = static_cast<int>(n);
        }
      }
    };
    number(sp.width, badWidth);
    if (i < f.size() && f[i] == '.') {
      ++i;
      // A point without digits after it means precision 0, not an absent one.
      sp.prec = 0;
      number(sp.prec, badPrec);
    }
    if (badWidth) out += "%!(BADWIDTH)";
    if (badPrec) out += "%!(BADPREC)";
    // Charged before any padding is built, so a short format with a huge width hits the budget
    // before the memory is used.
    if (sp.width > 0) env.charge(static_cast<std::size_t>(sp.width));
    if (sp.prec > 0) env.charge(static_cast<std::size_t>(sp.prec));
    // The format ended inside a directive: "50%" gives "50%!(NOVERB)".
    if (i >= f.size()) {
      out += "%!(NOVERB)";
      break;
    }
    std::size_t vlen = 1;
    // Only the length matters here. It keeps a multi-byte character in verb position whole, so
    // that the marker below repeats it complete.
    decodeRune(f, i, vlen);
    char verb = f[i];
    i += vlen;
    // A literal percent sign uses up no argument.
    if (verb == '%') {
      out += '%';
      continue;
    }
    if (vlen > 1 || !std::isalpha(static_cast<unsigned char>(verb))) {
      out += "%!" + std::string(f.substr(i - vlen, vlen));
      // An unknown verb still consumes its argument, so the directives after it stay matched with
      // theirs.
      if (argi < args.size()) {
        out += "(" + typeAndValue(args[argi++], env) + ")";
      } else {
        out += "(MISSING)";
      }
      continue;
    }
    if (argi >= args.size()) {
      out += "%!";
      out += verb;
      out += "(MISSING)";
      continue;
    }
    const Value& a = args[argi++];
    // Handled here because formatArg has no case that prints a type name.
    if (verb == 'T') {
      pad(out, TypeName(a), sp, false);
      continue;
    }
    formatArg(out, a, verb, sp, env, 0);
    // Tested after each formatted argument, so a long format stops early instead of first building
    // the whole result.
    if (out.size() > env.limits().maxOutputBytes) {
      throw ExecError(fmt::format("printf result exceeds {} bytes", env.limits().maxOutputBytes));
    }
  }
  // Arguments left over are listed at the end: "%d" with 1 and "x" gives "1%!(EXTRA string=x)",
  // where the 1 was consumed normally.
  if (argi < args.size()) {
    out += "%!(EXTRA ";
    for (std::size_t k = argi; k < args.size(); ++k) {
      if (k > argi) out += ", ";
      out += typeAndValue(args[k], env);
    }
    out += ")";
  }
  env.charge(out.size());
  return out;
}

// Works in a single pass, so the ampersands it writes are not escaped again. It differs from
// HtmlEscapeString only in also escaping '+'.
std::string HtmlEscapeText(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      case '+': out += "&#43;"; break;
      // A NUL byte is replaced by the UTF-8 bytes of U+FFFD, as HTML does not allow it.
      case '\0': out += "\xEF\xBF\xBD"; break;
      default: out += c;
    }
  }
  return out;
}

std::string HtmlEscapeString(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      case '\0': out += "\xEF\xBF\xBD"; break;
      default: out += c;
    }
  }
  return out;
}

std::string JsEscapeString(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len = 1;
    std::uint32_t r = decodeRune(s, i, len);
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '\\': out += "\\\\"; break;
        case '\'': out += "\\'"; break;
        case '"': out += "\\\""; break;
        case '<': out += "\\u003C"; break;
        case '>': out += "\\u003E"; break;
        case '&': out += "\\u0026"; break;
        case '=': out += "\\u003D"; break;
        default:
          if (c < 0x20) {
            out += fmt::format("\\u{:04X}", c);
          } else {
            out += static_cast<char>(c);
          }
      }
    } else if (r == 0xFFFD && len == 1) {
      out += "\\uFFFD";
    } else if (r < 0xA0 || r == 0x2028 || r == 0x2029) {
      out += fmt::format("\\u{:04X}", r);
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  return out;
}

// Works byte by byte, so a multi-byte character becomes several escapes: é gives "%C3%A9". A blank
// becomes '+', and a real plus sign therefore has to become "%2B" to stay distinct.
std::string QueryEscape(std::string_view s) {
  std::string out;
  // The unsigned type matters: std::isalnum is undefined for negative arguments, which a signed
  // char would yield for bytes from 0x80 upwards.
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

}  // namespace workload::tmpl
