// Type conversion and reflection.
#include <charconv>
#include <string_view>

#include "workload/tmpl/funcs/support.hpp"

namespace workload::tmpl::funcs::types {
namespace {

Value fnToString(Env& env, Args a) { return Value(strval(env, a[0])); }

Value fnAtoi(Env& env, Args a) {
  const std::string& s = str(env, a[0]);
  std::string_view t = s;
  if (!t.empty() && t[0] == '+') t.remove_prefix(1);
  std::int64_t n = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
  if (t.empty() || ec != std::errc() || p != t.data() + t.size()) return Value(std::int64_t{0});
  return Value(n);
}
Value fnInt(Env&, Args a) { return Value(toInt64(a[0])); }
Value fnFloat64(Env&, Args a) { return Value(toFloat64(a[0])); }

}  // namespace
}  // namespace workload::tmpl::funcs::types

namespace workload::tmpl::funcs {

void AddTypesFuncs(FuncTable& t) {
  using namespace types;
  AddFuncs(t, {
                  {"toString", {1, 1, fnToString}},
                  {"atoi", {1, 1, fnAtoi}},
                  {"int", {1, 1, fnInt}},
                  {"int64", {1, 1, fnInt}},
                  {"float64", {1, 1, fnFloat64}},
              });
}

}  // namespace workload::tmpl::funcs
