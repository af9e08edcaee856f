// Defaults and flow: default, empty, coalesce, ternary.
#include "workload/tmpl/funcs/support.hpp"

namespace workload::tmpl::funcs::defaults {
namespace {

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
Value fnTernary(Env&, Args a) { return boolean(a[2]) ? a[0] : a[1]; }

}  // namespace
}  // namespace workload::tmpl::funcs::defaults

namespace workload::tmpl::funcs {

void AddDefaultsFuncs(FuncTable& t) {
  using namespace defaults;
  AddFuncs(t, {
                  {"default", {1, -1, fnDefault}},
                  {"empty", {1, 1, fnEmpty}},
                  {"coalesce", {0, -1, fnCoalesce}},
                  {"ternary", {3, 3, fnTernary}},
              });
}

}  // namespace workload::tmpl::funcs
