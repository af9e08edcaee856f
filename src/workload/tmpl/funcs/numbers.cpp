// Arithmetic: 64-bit integers wrapping like the host's, floats, the decimal arithmetic of the
// float functions (addf and the rest), sequences and rounding.
#include <fmt/format.h>
#include <openssl/bn.h>
#include <openssl/rand.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "workload/tmpl/funcs/support.hpp"

namespace workload::tmpl::funcs::numbers {
namespace {

// With no arguments the loop never runs and the sum is 0, which is why the table lets add take
// none.
Value fnAdd(Env&, Args a) {
  std::int64_t s = 0;
  for (const auto& v : a) s = wrapAdd(s, toInt64(v));
  return Value(s);
}
Value fnAdd1(Env&, Args a) { return Value(wrapAdd(toInt64(a[0]), 1)); }
// The subtraction is done on unsigned values because signed overflow is undefined in C++, while
// unsigned arithmetic wraps: 0 minus INT64_MIN comes back as INT64_MIN.
Value fnSub(Env&, Args a) {
  return Value(static_cast<std::int64_t>(static_cast<std::uint64_t>(toInt64(a[0])) -
                                         static_cast<std::uint64_t>(toInt64(a[1]))));
}
// The product starts at 1, the neutral value, so a single argument comes back as its converted
// integer.
Value fnMul(Env&, Args a) {
  std::int64_t p = 1;
  for (const auto& v : a) p = wrapMul(p, toInt64(v));
  return Value(p);
}
Value fnDiv(Env&, Args a) {
  std::int64_t x = toInt64(a[0]), y = toInt64(a[1]);
  if (y == 0) throw FuncError("runtime error: integer divide by zero");
  // The quotient would be 2^63, one more than int64 can hold, and the division itself would be
  // undefined. The wrapped answer is x again, so it is returned without dividing.
  if (x == INT64_MIN && y == -1) return Value(x);
  return Value(x / y);
}
Value fnMod(Env&, Args a) {
  std::int64_t x = toInt64(a[0]), y = toInt64(a[1]);
  if (y == 0) throw FuncError("runtime error: integer divide by zero");
  // Every integer leaves 0 when divided by -1. Answering early also keeps INT64_MIN % -1, which is
  // undefined in C++, from being evaluated.
  if (y == -1) return Value(std::int64_t{0});
  return Value(x % y);
}
// The first argument seeds the result, so at least one is needed; the table sets that minimum.
// With exactly one, subspan(1) is empty and the loop is skipped.
Value fnMax(Env&, Args a) {
  std::int64_t m = toInt64(a[0]);
  for (const auto& v : a.subspan(1)) m = std::max(m, toInt64(v));
  return Value(m);
}
Value fnMin(Env&, Args a) {
  std::int64_t m = toInt64(a[0]);
  for (const auto& v : a.subspan(1)) m = std::min(m, toInt64(v));
  return Value(m);
}

// The host's math.Max and math.Min: NaN wins, and +0 is larger than -0.
double goMax(double x, double y) {
  // Infinity is tested before NaN, so the larger of +Inf and NaN is +Inf; NaN wins only against
  // other values.
  if (std::isinf(x) && x > 0) return x;
  if (std::isinf(y) && y > 0) return y;
  if (std::isnan(x) || std::isnan(y)) return std::nan("");
  // Zeros of both signs compare equal, so the final comparison could not tell them apart. The sign
  // bit decides instead: if x is -0 the answer is y, which is +0 unless both are negative.
  if (x == 0 && x == y) return std::signbit(x) ? y : x;
  return x > y ? x : y;
}
// Mirror image of goMax: -Inf beats even NaN, NaN beats the rest, and between two zeros the
// negative one is the smaller.
double goMin(double x, double y) {
  if (std::isinf(x) && x < 0) return x;
  if (std::isinf(y) && y < 0) return y;
  if (std::isnan(x) || std::isnan(y)) return std::nan("");
  if (x == 0 && x == y) return std::signbit(x) ? x : y;
  return x < y ? x : y;
}
// The arguments are folded from left to right through goMax, so once a NaN has been met the result
// stays NaN unless a +Inf follows.
Value fnMaxf(Env&, Args a) {
  double m = toFloat64(a[0]);
  for (const auto& v : a.subspan(1)) m = goMax(m, toFloat64(v));
  return Value(m);
}
Value fnMinf(Env&, Args a) {
  double m = toFloat64(a[0]);
  for (const auto& v : a.subspan(1)) m = goMin(m, toFloat64(v));
  return Value(m);
}

// ---- decimal arithmetic ----
// A value is coefficient * 10^exp with an exact integer coefficient, as the reference's decimal
// library keeps it: sums and products are exact, quotients keep 16 digits after the point
// (rounded half away from zero), and the result is the float nearest the exact value.

struct BnFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
struct CtxFree {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

// Allocation failure is turned into a template failure here, so code that gets a Bn from this
// function can use it without a null test.
Bn newBn() {
  Bn b(BN_new());
  if (!b) throw FuncError("out of memory");
  return b;
}
// Takes the OpenSSL convention of 1 for success and 0 for failure. Functions that return a
// pointer, such as BN_copy, have to be compared with nullptr before they are passed in.
void check(int ok) {
  if (!ok) throw FuncError("decimal arithmetic failed");
}

// Div alone uses this: it scales its operands by this many extra digits and gives every quotient
// the exponent -16.
constexpr std::int64_t kDivisionPrecision = 16;

// Owns its coefficient through a unique_ptr, so a Decimal can be moved but not copied. The
// operations leave their operands unchanged and build a new value, which is what makes acc =
// acc.Add(...) work.
class Decimal {
 public:
  // The shortest decimal text that reads back as `d`, as an exact decimal.
  static Decimal FromFloat(double d) {
    // NaN and the infinities have no decimal digits to take apart, so a float function given one
    // of them fails instead of passing it on.
    if (std::isnan(d) || std::isinf(d)) {
      throw FuncError(fmt::format("Cannot create a Decimal from {}", FormatFloat(d, 'g', -1)));
    }
    Decimal r;
    // This also catches -0.0, whose sign is lost: the result is a plain 0 * 10^0.
    if (d == 0) return r;
    char buf[64];
    // Without a precision, to_chars writes the shortest digits that read back as the same double.
    // For 12.5 that is "1.25e+01": the digits are "125", the written exponent is 1 and two digits
    // follow the point, so the value becomes 125 * 10^-1.
    auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    std::string_view s(buf, static_cast<std::size_t>(res.ptr - buf));
    auto e = s.find('e');
    std::string digits;
    for (char c : s.substr(0, e)) {
      if (c == '-' || (c >= '0' && c <= '9')) digits += c;
    }
    std::int64_t exp10 = std::strtoll(std::string(s.substr(e + 1)).c_str(), nullptr, 10);
    std::size_t frac = s.substr(0, e).find('.');
    std::int64_t fracDigits =
        frac == std::string_view::npos ? 0 : static_cast<std::int64_t>(e - frac - 1);
    // BN_dec2bn fills the number it is pointed at when that pointer is not null. Passing a copy of
    // the pointer lets it write into coef_ while the unique_ptr stays the owner.
    BIGNUM* raw = r.coef_.get();
    check(BN_dec2bn(&raw, digits.c_str()) != 0);
    r.exp_ = exp10 - fracDigits;
    return r;
  }

  Decimal() : coef_(newBn()) { BN_zero(coef_.get()); }

  // Both operands are brought to the smaller exponent, as only scaling up keeps a coefficient
  // whole. For 1.5 + 0.25, 15 * 10^-1 becomes 150 * 10^-2, and 150 + 25 gives 175 * 10^-2.
  // Exponents far apart make a huge coefficient, which scaleUp charges for.
  Decimal Add(Env& env, const Decimal& o, bool subtract) const {
    std::int64_t e = std::min(exp_, o.exp_);
    Bn a = rescaled(env, e), b = o.rescaled(env, e);
    Decimal r;
    check(subtract ? BN_sub(r.coef_.get(), a.get(), b.get())
                   : BN_add(r.coef_.get(), a.get(), b.get()));
    r.exp_ = e;
    return r;
  }

  // Coefficients multiply and exponents add, with no rescaling: 1.5 * 0.25 is 15 * 25 = 375 with
  // exponent -1 + -2 = -3. Coefficients grow with each factor, so the cost is counted from their
  // size first.
  Decimal Mul(Env& env, const Decimal& o) const {
    env.step(limbs() + o.limbs());
    std::int64_t e = exp_ + o.exp_;
    if (e > INT32_MAX || e < INT32_MIN) {
      throw FuncError(fmt::format("exponent {} overflows an int32!", e));
    }
    Decimal r;
    check(BN_mul(r.coef_.get(), coef_.get(), o.coef_.get(), ctx()));
    r.exp_ = e;
    return r;
  }

  Decimal Div(Env& env, const Decimal& o) const {
    if (BN_is_zero(o.coef_.get())) throw FuncError("decimal division by 0");
    // The quotient is to have exponent -16, so the dividend needs a factor of 10^e beforehand. For
    // 2 / 3, e is 16 and 2 * 10^16 / 3 truncates to 6666666666666666 with remainder 2.
    std::int64_t e = exp_ - o.exp_ + kDivisionPrecision;
    if (e > INT32_MAX || e < INT32_MIN) throw FuncError("overflow in decimal QuoRem");
    Bn aa = newBn(), bb = newBn();
    check(BN_copy(aa.get(), coef_.get()) != nullptr);
    check(BN_copy(bb.get(), o.coef_.get()) != nullptr);
    // With a negative e the divisor is multiplied instead, which gives the same ratio without a
    // fractional coefficient.
    scaleUp(env, e < 0 ? bb.get() : aa.get(), e < 0 ? -e : e);
    env.step(static_cast<std::uint64_t>(BN_num_bits(aa.get()) / 64 + BN_num_bits(bb.get()) / 64));
    Decimal q;
    Bn rem = newBn();
    // BN_div truncates toward zero and gives the remainder the dividend's sign.
    check(BN_div(q.coef_.get(), rem.get(), aa.get(), bb.get(), ctx()));
    q.exp_ = -kDivisionPrecision;
    // Round half away from zero: compare twice the remainder with the divisor.
    BN_set_negative(rem.get(), 0);
    check(BN_lshift1(rem.get(), rem.get()));
    Bn absB = newBn();
    check(BN_copy(absB.get(), bb.get()) != nullptr);
    BN_set_negative(absB.get(), 0);
    if (BN_cmp(rem.get(), absB.get()) >= 0) {
      // The sign comes from the operands because a quotient truncated to 0 carries none. Rounding
      // away from zero then means one less for a negative result and one more for a positive one;
      // in 2 / 3, twice the remainder is 4, at least 3, so the last 6 becomes 7.
      bool negative = BN_is_negative(coef_.get()) != BN_is_negative(o.coef_.get());
      check(negative ? BN_sub_word(q.coef_.get(), 1) : BN_add_word(q.coef_.get(), 1));
    }
    return q;
  }

  // The float nearest the exact value.
  double ToFloat(Env& env) const {
    // The string is allocated by OpenSSL and must go back through OPENSSL_free. The text has the
    // form "175e-2", which strtod reads as 1.75; this is the one place where the decimal is
    // narrowed to a double.
    char* dec = BN_bn2dec(coef_.get());
    if (!dec) throw FuncError("out of memory");
    std::string s = fmt::format("{}e{}", dec, exp_);
    OPENSSL_free(dec);
    env.charge(s.size());
    return std::strtod(s.c_str(), nullptr);
  }

 private:
  // Scratch space for the OpenSSL calls, created once per thread and reused, since a BN_CTX must
  // not be shared between threads running at the same time.
  static BN_CTX* ctx() {
    thread_local std::unique_ptr<BN_CTX, CtxFree> c(BN_CTX_new());
    if (!c) throw FuncError("out of memory");
    return c.get();
  }
  // The size in 64-bit words, rounded so that even a zero coefficient counts as one.
  std::uint64_t limbs() const {
    return static_cast<std::uint64_t>(BN_num_bits(coef_.get())) / 64 + 1;
  }

  // b *= 10^n, charged by the size of the result.
  static void scaleUp(Env& env, BIGNUM* b, std::int64_t n) {
    // n must not be negative, as it is cast to an unsigned word below. Callers see to that:
    // rescaled is given an exponent no larger than its own, and Div negates e when it is below
    // zero.
    if (n == 0) return;
    // 10^n has about 3.33n bits; count the work before making it.
    env.step(static_cast<std::uint64_t>(n) / 16 + 1);
    // 3.33n bits are about 0.42n bytes, so half of n covers the power of ten.
    env.charge(static_cast<std::size_t>(n) / 2 + 1);
    Bn p = newBn(), ten = newBn(), en = newBn();
    check(BN_set_word(ten.get(), 10));
    check(BN_set_word(en.get(), static_cast<BN_ULONG>(n)));
    check(BN_exp(p.get(), ten.get(), en.get(), ctx()));
    check(BN_mul(b, b, p.get(), ctx()));
  }

  // The same value written with the lower exponent e, which must not exceed exp_: 15 * 10^-1 asked
  // for at -2 gives the coefficient 150.
  Bn rescaled(Env& env, std::int64_t e) const {
    Bn b = newBn();
    check(BN_copy(b.get(), coef_.get()) != nullptr);
    scaleUp(env, b.get(), exp_ - e);
    return b;
  }

  // Trailing zeros are not removed, so one value can have several forms, such as 15 * 10^-1 and
  // 150 * 10^-2.
  Bn coef_;
  std::int64_t exp_ = 0;
};

enum class Op { Add, Sub, Mul, Div };

// Folds the operands from left to right, keeping the running value decimal until the end. That is
// why 0.1 and 0.2 add up to 0.3 and not to 0.30000000000000004. A chain of divisions is rounded to
// 16 places at each step.
double decimalOp(Env& env, const Value& first, Args rest, Op op) {
  Decimal acc = Decimal::FromFloat(toFloat64(first));
  for (const auto& v : rest) {
    env.step();
    Decimal d = Decimal::FromFloat(toFloat64(v));
    switch (op) {
      case Op::Add:
        acc = acc.Add(env, d, false);
        break;
      case Op::Sub:
        acc = acc.Add(env, d, true);
        break;
      case Op::Mul:
        acc = acc.Mul(env, d);
        break;
      case Op::Div:
        acc = acc.Div(env, d);
        break;
    }
  }
  return acc.ToFloat(env);
}

Value fnAdd1f(Env& env, Args a) {
  Value one(std::int64_t{1});
  return Value(decimalOp(env, a[0], Args(&one, 1), Op::Add));
}
// Starting from 0.0 lets addf run with no arguments; the three below take their first argument as
// the starting value and need at least one.
Value fnAddf(Env& env, Args a) { return Value(decimalOp(env, Value(0.0), a, Op::Add)); }
Value fnSubf(Env& env, Args a) { return Value(decimalOp(env, a[0], a.subspan(1), Op::Sub)); }
Value fnMulf(Env& env, Args a) { return Value(decimalOp(env, a[0], a.subspan(1), Op::Mul)); }
Value fnDivf(Env& env, Args a) { return Value(decimalOp(env, a[0], a.subspan(1), Op::Div)); }

// ---- rounding ----

Value fnFloor(Env&, Args a) { return Value(std::floor(toFloat64(a[0]))); }
Value fnCeil(Env&, Args a) { return Value(std::ceil(toFloat64(a[0]))); }

// 10 to a whole power by successive squaring, as the host's math.Pow computes it, so that
// results that are not exact round the same way.
double pow10Like(std::int64_t y) {
  if (y == 0) return 1;
  if (y == 1) return 10;
  double a1 = 1;
  std::int64_t ae = 0;
  int xe0 = 0;
  // The base is held as a fraction in [0.5, 1) and a power of two: 10 is 0.625 * 2^4. For y = 2,
  // squaring gives 0.390625, doubled to 0.78125 with exponent 7, and 0.78125 * 2^7 is 100.
  double x1 = std::frexp(10.0, &xe0);
  std::int64_t xe = xe0;
  // Negating in unsigned arithmetic gives the right magnitude even for INT64_MIN.
  std::uint64_t i = y < 0 ? 0 - static_cast<std::uint64_t>(y) : static_cast<std::uint64_t>(y);
  for (; i != 0; i >>= 1) {
    // A higher bit of the power is still to come, so the result is already far outside the range
    // of a double. Adding the exponent makes ldexp overflow, and the loop can stop before xe
    // itself grows too large.
    if (xe < -(1 << 12) || (1 << 12) < xe) {
      ae += xe;
      break;
    }
    if (i & 1) {
      a1 *= x1;
      ae += xe;
    }
    x1 *= x1;
    xe <<= 1;
    if (x1 < .5) {
      x1 += x1;
      --xe;
    }
  }
  if (y < 0) {
    a1 = 1 / a1;
    ae = -ae;
  }
  // Keeps the cast to int in range; 100000 is well past any exponent of a double, so the outcome
  // is unchanged.
  ae = std::clamp<std::int64_t>(ae, -100000, 100000);
  return std::ldexp(a1, static_cast<int>(ae));
}

// Stricter than toFloat64: just floats and integers are taken, and any other kind ends in
// wrongType.
double floatParam(const Value& v) {
  if (v.kind() == Value::Kind::Float) return v.asFloat();
  if (v.kind() == Value::Kind::Int) return static_cast<double>(v.asInt());
  wrongType("float64", v);
}

Value fnRound(Env&, Args a) {
  double roundOn = .5;
  // Every extra argument is checked for its type, but only the first of them sets the rounding
  // threshold.
  for (std::size_t i = 2; i < a.size(); ++i) {
    double r = floatParam(a[i]);
    if (i == 2) roundOn = r;
  }
  double val = toFloat64(a[0]);
  double pow = pow10Like(integer(a[1]));
  double digit = pow * val;
  double whole = 0;
  double frac = std::modf(digit, &whole);
  // Rounding 3.14159 to 2 places scales it to 314.159; the fraction .159 is below .5, so it drops
  // to 314 and gives 3.14. A higher threshold rounds up later: 2.5 to 0 places with .6 gives 2.
  double r = frac >= roundOn ? std::ceil(digit) : std::floor(digit);
  return Value(r / pow);
}

// Octal text (of any value's text form) to its value; 0 when it is not octal: an optional
// sign and octal digits only, within int64's range.
Value fnToDecimal(Env& env, Args a) {
  std::string s = strval(env, a[0]);
  std::string_view t = s;
  bool neg = false;
  if (!t.empty() && (t[0] == '-' || t[0] == '+')) {
    neg = t[0] == '-';
    t.remove_prefix(1);
  }
  std::uint64_t u = 0;
  // The whole text must be consumed: "755" gives 493, while "78" stops at the 8 and so gives 0.
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), u, 8);
  if (t.empty() || t[0] == '-' || ec != std::errc() || p != t.data() + t.size()) {
    return Value(std::int64_t{0});
  }
  const std::uint64_t limit = std::uint64_t{1} << 63;
  // The negative side reaches one further than the positive, to -2^63, so the limit depends on the
  // sign.
  if (u > (neg ? limit : limit - 1)) return Value(std::int64_t{0});
  return Value(neg ? static_cast<std::int64_t>(0 - u) : static_cast<std::int64_t>(u));
}

// ---- sequences ----

// The numbers from start toward stop (excluded) by step; none when step points away. The count
// is known before anything is made, so a huge one fails on the engine's limits at once.
std::vector<std::int64_t> stepRange(Env& env, std::int64_t start, std::int64_t stop,
                                    std::int64_t step) {
  if (stop == start || step == 0 || (stop > start) != (step > 0)) return {};
  // Magnitudes in unsigned arithmetic, where every int64 distance fits.
  std::uint64_t span = stop > start
                           ? static_cast<std::uint64_t>(stop) - static_cast<std::uint64_t>(start)
                           : static_cast<std::uint64_t>(start) - static_cast<std::uint64_t>(stop);
  std::uint64_t st =
      step > 0 ? static_cast<std::uint64_t>(step) : 0 - static_cast<std::uint64_t>(step);
  // The division is rounded up so that a last partial step still counts: 0 to 10 by 3 has a span
  // of 10, hence 3 + 1 = 4 numbers, 0, 3, 6 and 9.
  std::uint64_t n = span / st + (span % st != 0 ? 1 : 0);
  if (n > env.limits().maxSteps) {
    throw ExecError(fmt::format("template execution exceeds {} steps", env.limits().maxSteps));
  }
  env.step(n);
  env.charge(static_cast<std::size_t>(n) * 8);
  std::vector<std::int64_t> out;
  out.reserve(n);
  // The running value is unsigned because the step after the last number may pass the end of
  // int64, which would be undefined for a signed one.
  auto i = static_cast<std::uint64_t>(start);
  for (std::uint64_t k = 0; k < n; ++k, i += static_cast<std::uint64_t>(step)) {
    out.push_back(static_cast<std::int64_t>(i));
  }
  return out;
}

// Counts away from zero in either direction: 3 gives 0, 1, 2 and -3 gives 0, -1, -2.
Value fnUntil(Env& env, Args a) {
  std::int64_t count = integer(a[0]);
  return IntList(env, stepRange(env, 0, count, count < 0 ? -1 : 1));
}
Value fnUntilStep(Env& env, Args a) {
  return IntList(env, stepRange(env, integer(a[0]), integer(a[1]), integer(a[2])));
}

std::string joinInts(Env& env, const std::vector<std::int64_t>& v) {
  std::string out;
  for (auto n : v) {
    if (!out.empty()) out += ' ';
    out += std::to_string(n);
  }
  env.charge(out.size());
  return out;
}

// Like GNU seq: "seq last", "seq first last", "seq first step last".
Value fnSeq(Env& env, Args a) {
  std::vector<std::int64_t> p;
  // All arguments are converted before they are counted, so one of the wrong type fails even when
  // the count itself would give empty text.
  for (const auto& v : a) p.push_back(integer(v));
  std::int64_t start = 0, end = 0, step = 1;
  switch (p.size()) {
    case 1:
      // The sequence starts at 1 and may run downwards: a single 0 gives "1 0".
      start = 1;
      end = p[0];
      step = end < start ? -1 : 1;
      break;
    case 2:
      start = p[0];
      end = p[1];
      step = end < start ? -1 : 1;
      break;
    case 3: {
      start = p[0];
      step = p[1];
      end = p[2];
      // A positive step cannot reach a lower end, so 5 2 1 gives empty text.
      if (end < start && step > 0) return Value("");
      // The end is included: the stop lies one past it in the direction of the order.
      return Value(joinInts(env, stepRange(env, start, wrapAdd(end, end < start ? -1 : 1), step)));
    }
    default:
      return Value("");
  }
  // Here step is 1 or -1, so adding it to the end moves the excluded stop just past it: for 1 to 5
  // the stop is 6.
  return Value(joinInts(env, stepRange(env, start, wrapAdd(end, step), step)));
}

// A uniform number in [min, max); fails when the range is empty.
Value fnRandInt(Env&, Args a) {
  std::int64_t lo = integer(a[0]), hi = integer(a[1]);
  auto n =
      static_cast<std::int64_t>(static_cast<std::uint64_t>(hi) - static_cast<std::uint64_t>(lo));
  // Equal bounds give 0, and a range too wide for int64 wraps to a negative number; both are
  // refused here, before n is used as a divisor.
  if (n <= 0) throw FuncError("invalid argument to Intn");
  auto un = static_cast<std::uint64_t>(n);
  // Taking a remainder favours small results unless the accepted values are a multiple of un. For
  // un = 10, 2^64 leaves 6, so the top six values lie above the limit and are drawn again; for a
  // power of two nothing is rejected.
  std::uint64_t limit = UINT64_MAX - (UINT64_MAX % un + 1) % un;
  std::uint64_t r = 0;
  do {
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&r), sizeof r) != 1) {
      throw FuncError("no random bytes");
    }
  } while (r > limit);
  return GoInt(wrapAdd(static_cast<std::int64_t>(r % un), lo));
}

}  // namespace
}  // namespace workload::tmpl::funcs::numbers

namespace workload::tmpl::funcs {

void AddNumbersFuncs(FuncTable& t) {
  using namespace numbers;
  // Each entry gives the least and the greatest number of arguments, -1 meaning no upper limit.
  // The functions index their arguments without looking at the size, so the minimum must cover
  // every index they read unconditionally.
  AddFuncs(t, {
                  {"add", {0, -1, fnAdd}},     {"add1", {1, 1, fnAdd1}},
                  {"sub", {2, 2, fnSub}},      {"mul", {1, -1, fnMul}},
                  {"div", {2, 2, fnDiv}},      {"mod", {2, 2, fnMod}},
                  {"max", {1, -1, fnMax}},     {"biggest", {1, -1, fnMax}},
                  {"min", {1, -1, fnMin}},     {"maxf", {1, -1, fnMaxf}},
                  {"minf", {1, -1, fnMinf}},   {"add1f", {1, 1, fnAdd1f}},
                  {"addf", {0, -1, fnAddf}},   {"subf", {1, -1, fnSubf}},
                  {"mulf", {1, -1, fnMulf}},   {"divf", {1, -1, fnDivf}},
                  {"floor", {1, 1, fnFloor}},  {"ceil", {1, 1, fnCeil}},
                  {"round", {2, -1, fnRound}}, {"toDecimal", {1, 1, fnToDecimal}},
                  {"until", {1, 1, fnUntil}},  {"untilStep", {3, 3, fnUntilStep}},
                  {"seq", {0, -1, fnSeq}},     {"randInt", {2, 2, fnRandInt}},
              });
}

}  // namespace workload::tmpl::funcs
