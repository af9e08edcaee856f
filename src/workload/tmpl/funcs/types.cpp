// Type conversion and reflection. Conversions are loose (numbers truncate, texts parse, nil is
// zero); the reflection functions name the host's types and kinds, which values carry.
#include <charconv>
#include <string_view>

#include "workload/tmpl/funcs/support.hpp"

namespace workload::tmpl::funcs::types {
namespace {

Value fnToString(Env& env, Args a) { return Value(strval(env, a[0])); }

// A decimal integer with an optional sign, clamped to 64 bits; 0 when the text is not one.
Value fnAtoi(Env& env, Args a) {
  std::string_view t = str(env, a[0]);
  bool neg = false;
  // Only one sign is taken off, so "+-5" still has a non-digit in it and gives 0.
  if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
    neg = t[0] == '-';
    t.remove_prefix(1);
  }
  // Once this check has passed, from_chars can fail only by overflow. A lone "-", "1.5" and " 7"
  // all end here.
  if (t.empty() || t.find_first_not_of("0123456789") != std::string_view::npos) {
    return GoInt(0);
  }
  std::uint64_t u = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), u);
  constexpr std::uint64_t kMax = static_cast<std::uint64_t>(INT64_MAX);
  // On overflow from_chars leaves u at 0, so ec has to be tested too. The negative side reaches
  // one further: a magnitude of 9223372036854775808 is kept after "-" but clamped without it.
  if (ec == std::errc::result_out_of_range || u > kMax + (neg ? 1 : 0)) {
    return GoInt(neg ? INT64_MIN : INT64_MAX);
  }
  // Negated while unsigned, because the magnitude of INT64_MIN does not fit a signed 64-bit
  // integer.
  if (neg) return GoInt(static_cast<std::int64_t>(0 - u));
  return GoInt(static_cast<std::int64_t>(u));
}
// Same conversion as int64, but GoInt marks the result as the host's int, which integer() accepts
// where it refuses an int64.
Value fnInt(Env&, Args a) { return GoInt(toInt64(a[0])); }
Value fnInt64(Env&, Args a) { return Value(toInt64(a[0])); }
Value fnFloat64(Env&, Args a) { return Value(toFloat64(a[0])); }

Value fnTypeOf(Env&, Args a) { return Value(TypeName(a[0])); }
Value fnKindOf(Env&, Args a) { return Value(KindName(a[0])); }
Value fnTypeIs(Env& env, Args a) { return Value(str(env, a[0]) == TypeName(a[1])); }
Value fnTypeIsLike(Env& env, Args a) {
  const std::string& want = str(env, a[0]);
  std::string got = TypeName(a[1]);
  // One-way: "T" matches both T and *T, while "*T" does not match a plain T.
  return Value(got == want || got == "*" + want);
}
Value fnKindIs(Env& env, Args a) { return Value(str(env, a[0]) == KindName(a[1])); }
Value fnDeepEqual(Env& env, Args a) { return Value(deepEqual(env, a[0], a[1])); }

}  // namespace
}  // namespace workload::tmpl::funcs::types

namespace workload::tmpl::funcs {

void AddTypesFuncs(FuncTable& t) {
  using namespace types;
  // The handlers index a[0] and a[1] without checking the size, so the counts in each entry must
  // cover what its handler reads.
  AddFuncs(t, {
                  {"toString", {1, 1, fnToString}},
                  {"atoi", {1, 1, fnAtoi}},
                  {"int", {1, 1, fnInt}},
                  {"int64", {1, 1, fnInt64}},
                  {"float64", {1, 1, fnFloat64}},
                  {"typeOf", {1, 1, fnTypeOf}},
                  {"typeIs", {2, 2, fnTypeIs}},
                  {"typeIsLike", {2, 2, fnTypeIsLike}},
                  {"kindOf", {1, 1, fnKindOf}},
                  {"kindIs", {2, 2, fnKindIs}},
                  {"deepEqual", {2, 2, fnDeepEqual}},
              });
}

}  // namespace workload::tmpl::funcs
