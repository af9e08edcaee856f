#include "kube/quantity.hpp"

#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>
#include <utility>

namespace kube {

const core::Error ErrQuantityFormat = core::Error::New(
    "quantities must match the regular expression "
    "'^([+-]?[0-9.]+)([eEinumkKMGTP]*[-+]?[0-9]*)$'");
const core::Error ErrQuantitySuffix = core::Error::New("unable to parse quantity's suffix");
const core::Error ErrQuantityRange = core::Error::New("quantity is out of range");

namespace {

using U128 = QuantityMantissa;
constexpr U128 kU128Max = ~U128(0);

// Significant digits accepted in a mantissa; 10^36 leaves room for the canonical form's
// multiplication by 100.
constexpr std::size_t kMaxDigits = 36;
// Bound on decimal exponents written in the text.
constexpr int kMaxExponent = 10000;

struct Suffix {
  std::string_view text;
  int base;
  int exponent;
};

constexpr Suffix kSuffixes[] = {
    {"", 10, 0},   {"n", 10, -9}, {"u", 10, -6}, {"m", 10, -3}, {"k", 10, 3},  {"M", 10, 6},
    {"G", 10, 9},  {"T", 10, 12}, {"P", 10, 15}, {"E", 10, 18}, {"Ki", 2, 10}, {"Mi", 2, 20},
    {"Gi", 2, 30}, {"Ti", 2, 40}, {"Pi", 2, 50}, {"Ei", 2, 60},
};

bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool mulOk(U128& v, U128 by) {
  if (by != 0 && v > kU128Max / by) return false;
  v *= by;
  return true;
}

std::optional<U128> pow10(int n) {
  U128 v = 1;
  for (int i = 0; i < n; ++i)
    if (!mulOk(v, 10)) return std::nullopt;
  return v;
}

std::string u128Text(U128 v) {
  if (v == 0) return "0";
  std::string s;
  while (v > 0) {
    s.insert(s.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
    v /= 10;
  }
  return s;
}

// True when the suffix text has the shape the regular expression allows, so that a failure to
// understand it is a suffix error rather than a format error.
bool suffixShapeOk(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size() && std::string_view("eEinumkKMGTP").find(s[i]) != std::string_view::npos)
    ++i;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  while (i < s.size() && isDigit(s[i])) ++i;
  return i == s.size();
}

std::string_view decimalSuffix(int exponent) {
  for (const auto& s : kSuffixes)
    if (s.base == 10 && s.exponent == exponent) return s.text;
  return "?";
}

}  // namespace

core::Result<Quantity> ParseQuantity(std::string_view text) {
  if (text.empty()) return core::Fail(ErrQuantityFormat);
  std::size_t i = 0;
  bool negative = false;
  if (text[i] == '+' || text[i] == '-') {
    negative = text[i] == '-';
    ++i;
  }
  std::string digits;
  int scale = 0;
  bool anyDigit = false, seenDot = false;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (isDigit(c)) {
      anyDigit = true;
      digits.push_back(c);
      if (seenDot) --scale;
    } else if (c == '.' && !seenDot) {
      seenDot = true;
    } else {
      break;
    }
    if (digits.size() > 4096) return core::Fail(ErrQuantityRange);
  }
  if (!anyDigit) return core::Fail(ErrQuantityFormat);
  std::string_view suffix = text.substr(i);
  if (!suffixShapeOk(suffix)) return core::Fail(ErrQuantityFormat);

  int base = 10, exponent = 0;
  QuantityFormat format = QuantityFormat::DecimalSI;
  bool known = false;
  for (const auto& s : kSuffixes)
    if (s.text == suffix) {
      base = s.base;
      exponent = s.exponent;
      format = s.base == 2 ? QuantityFormat::BinarySI : QuantityFormat::DecimalSI;
      known = true;
      break;
    }
  if (!known) {
    // "e3", "E-2": a decimal exponent.
    if (suffix.size() < 2 || (suffix[0] != 'e' && suffix[0] != 'E'))
      return core::Fail(ErrQuantitySuffix);
    std::size_t j = 1;
    bool negExp = false;
    if (suffix[j] == '+' || suffix[j] == '-') negExp = suffix[j++] == '-';
    if (j >= suffix.size()) return core::Fail(ErrQuantitySuffix);
    int e = 0;
    for (; j < suffix.size(); ++j) {
      if (!isDigit(suffix[j])) return core::Fail(ErrQuantitySuffix);
      e = e * 10 + (suffix[j] - '0');
      if (e > kMaxExponent) return core::Fail(ErrQuantityRange);
    }
    exponent = negExp ? -e : e;
    format = QuantityFormat::DecimalExponent;
  }

  // Significant digits only: leading zeros go, trailing zeros move into the scale.
  std::size_t first = digits.find_first_not_of('0');
  Quantity q;
  q.format_ = format;
  if (first == std::string::npos) return q;  // zero
  digits.erase(0, first);
  while (!digits.empty() && digits.back() == '0') {
    digits.pop_back();
    ++scale;
  }
  if (digits.size() > kMaxDigits) return core::Fail(ErrQuantityRange);
  U128 m = 0;
  for (char c : digits) m = m * 10 + static_cast<unsigned>(c - '0');
  if (base == 2) {
    if (m > (kU128Max >> exponent)) return core::Fail(ErrQuantityRange);
    m <<= exponent;
    // The product may have more significant digits than any text is read with; such a value
    // would print a form that cannot be read back.
    while (m % 10 == 0) {
      m /= 10;
      ++scale;
    }
    if (m >= *pow10(static_cast<int>(kMaxDigits))) return core::Fail(ErrQuantityRange);
  } else {
    scale += exponent;
  }
  // Nothing finer than a nano unit: round up, away from zero.
  if (scale < -9) {
    int drop = -9 - scale;
    auto div = pow10(drop);
    if (!div) {
      m = 1;
    } else {
      U128 rest = m % *div;
      m = m / *div + (rest != 0 ? 1 : 0);
    }
    scale = -9;
  }
  if (scale > kMaxExponent) return core::Fail(ErrQuantityRange);
  q.negative_ = negative;
  q.mantissa_ = m;
  q.scale_ = scale;
  return q;
}

std::string Quantity::String() const {
  if (mantissa_ == 0) return "0";
  std::string sign = negative_ ? "-" : "";
  QuantityFormat format = format_;
  U128 whole = 0;
  if (format == QuantityFormat::BinarySI) {
    // Whole values of at least 1024 keep the binary form; smaller or fractional ones would
    // lose precision or read oddly, so they are written in decimal.
    bool exact = false;
    if (scale_ >= 0) {
      auto p = pow10(scale_);
      whole = mantissa_;
      exact = p && mulOk(whole, *p);
    } else if (auto p = pow10(-scale_); p && mantissa_ % *p == 0) {
      whole = mantissa_ / *p;
      exact = true;
    }
    if (!exact || whole < 1024) format = QuantityFormat::DecimalSI;
  }
  if (format == QuantityFormat::BinarySI) {
    int exp = 0;
    while (whole % 1024 == 0 && exp < 6) {
      whole /= 1024;
      ++exp;
    }
    static constexpr std::string_view names[] = {"", "Ki", "Mi", "Gi", "Ti", "Pi", "Ei"};
    return sign + u128Text(whole) + std::string(names[exp]);
  }
  U128 amount = mantissa_;
  int exp = scale_;
  while (amount % 10 == 0) {
    amount /= 10;
    ++exp;
  }
  // The exponent becomes a multiple of three.
  int r = exp % 3;
  int shift = (r == 1 || r == -2) ? 1 : (r == 2 || r == -1) ? 2 : 0;
  U128 widened = amount;
  if (shift > 0 && mulOk(widened, shift == 1 ? 10 : 100)) {
    amount = widened;
    exp -= shift;
  }
  std::string out = sign + u128Text(amount);
  if (format == QuantityFormat::DecimalSI && exp % 3 == 0) {
    std::string_view s = decimalSuffix(exp);
    if (s != "?") return out + std::string(s);
  }
  if (exp == 0) return out;
  return out + "e" + std::to_string(exp);
}

double Quantity::AsApproximateFloat64() const {
  long double v = 0;
  // Through text keeps all the mantissa's digits in the conversion.
  v = std::strtold(u128Text(mantissa_).c_str(), nullptr);
  v *= std::pow(10.0L, static_cast<long double>(scale_));
  double d = static_cast<double>(v);
  return negative_ ? -d : d;
}

}  // namespace kube
