// Defaults and flow: default, empty, coalesce, all, any, ternary, fail. "Empty" is the
// reference's: false, zero, "", nil and empty lists and maps; a time or a version never is.
#include "workload/tmpl/funcs/support.hpp"

namespace workload::tmpl::funcs::defaults {
namespace {

// default DEFAULT [GIVEN...]: GIVEN's first value unless it is empty (only the first counts).
Value fnDefault(Env&, Args a) {
  if (a.size() < 2 || isEmpty(a[1])) return a[0];
  return a[1];
}
Value fnEmpty(Env&, Args a) { return Value(isEmpty(a[0])); }
Value fnCoalesce(Env&, Args a) {
  for (const auto& v : a) {
    if (!isEmpty(v)) return v;
  }
  return Value::Null();
}
Value fnAll(Env&, Args a) {
  for (const auto& v : a) {
    if (isEmpty(v)) return Value(false);
  }
  return Value(true);
}
Value fnAny(Env&, Args a) {
  for (const auto& v : a) {
    if (!isEmpty(v)) return Value(true);
  }
  return Value(false);
}
Value fnTernary(Env&, Args a) { return boolean(a[2]) ? a[0] : a[1]; }
// fail MESSAGE: ends the template with MESSAGE as its error.
Value fnFail(Env& env, Args a) { throw FuncError(str(env, a[0])); }

}  // namespace
}  // namespace workload::tmpl::funcs::defaults

namespace workload::tmpl::funcs {

void AddDefaultsFuncs(FuncTable& t) {
  using namespace defaults;
  AddFuncs(t, {
                  {"default", {1, -1, fnDefault}},
                  {"empty", {1, 1, fnEmpty}},
                  {"coalesce", {0, -1, fnCoalesce}},
                  {"all", {0, -1, fnAll}},
                  {"any", {0, -1, fnAny}},
                  {"ternary", {3, 3, fnTernary}},
                  {"fail", {1, 1, fnFail}},
              });
}

}  // namespace workload::tmpl::funcs
