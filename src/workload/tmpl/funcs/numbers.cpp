// Arithmetic: 64-bit integers, wrapping like the host's; the float functions belong here too.
#include <algorithm>
#include <cstdint>

#include "workload/tmpl/funcs/support.hpp"

namespace workload::tmpl::funcs::numbers {
namespace {

Value fnAdd(Env&, Args a) {
  std::int64_t s = 0;
  for (const auto& v : a) s = wrapAdd(s, toInt64(v));
  return Value(s);
}
Value fnAdd1(Env&, Args a) { return Value(wrapAdd(toInt64(a[0]), 1)); }
Value fnSub(Env&, Args a) { return Value(wrapAdd(toInt64(a[0]), 0 - toInt64(a[1]))); }
Value fnMul(Env&, Args a) {
  std::int64_t p = 1;
  for (const auto& v : a) p = wrapMul(p, toInt64(v));
  return Value(p);
}
Value fnDiv(Env&, Args a) {
  std::int64_t x = toInt64(a[0]), y = toInt64(a[1]);
  if (y == 0) throw FuncError("runtime error: integer divide by zero");
  if (x == INT64_MIN && y == -1) return Value(x);
  return Value(x / y);
}
Value fnMod(Env&, Args a) {
  std::int64_t x = toInt64(a[0]), y = toInt64(a[1]);
  if (y == 0) throw FuncError("runtime error: integer divide by zero");
  if (y == -1) return Value(std::int64_t{0});
  return Value(x % y);
}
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

}  // namespace
}  // namespace workload::tmpl::funcs::numbers

namespace workload::tmpl::funcs {

void AddNumbersFuncs(FuncTable& t) {
  using namespace numbers;
  AddFuncs(t, {
                  {"add", {0, -1, fnAdd}},
                  {"add1", {1, 1, fnAdd1}},
                  {"sub", {2, 2, fnSub}},
                  {"mul", {1, -1, fnMul}},
                  {"div", {2, 2, fnDiv}},
                  {"mod", {2, 2, fnMod}},
                  {"max", {1, -1, fnMax}},
                  {"min", {1, -1, fnMin}},
              });
}

}  // namespace workload::tmpl::funcs
