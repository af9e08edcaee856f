// List functions.
#include "workload/tmpl/funcs/support.hpp"

namespace workload::tmpl::funcs::lists {
namespace {

Value fnList(Env& env, Args a) {
  auto l = env.newList();
  env.step(a.size());
  l->assign(a.begin(), a.end());
  return Value(l);
}

Value fnFirst(Env&, Args a) {
  if (a[0].isNil()) return Value::Null();
  auto l = listArg(a[0], "find first");
  return l->empty() ? Value::Null() : l->front();
}
Value fnLast(Env&, Args a) {
  if (a[0].isNil()) return Value::Null();
  auto l = listArg(a[0], "find last");
  return l->empty() ? Value::Null() : l->back();
}
Value fnAppend(Env& env, Args a) {
  auto src = a[0].isNil() ? std::make_shared<List>() : listArg(a[0], "push");
  auto l = env.newList();
  env.step(src->size() + 1);
  l->reserve(src->size() + 1);
  l->assign(src->begin(), src->end());
  l->push_back(a[1]);
  return Value(l);
}
Value fnUniq(Env& env, Args a) {
  auto src = listArg(a[0], "uniq");
  auto l = env.newList();
  for (const auto& v : *src) {
    bool seen = false;
    for (const auto& u : *l) {
      if (deepEqual(env, u, v)) {
        seen = true;
        break;
      }
    }
    if (!seen) l->push_back(v);
  }
  return Value(l);
}
Value fnHas(Env& env, Args a) {
  if (a[1].isNil()) return Value(false);
  for (const auto& v : *listArg(a[1], "find has")) {
    if (deepEqual(env, a[0], v)) return Value(true);
  }
  return Value(false);
}

}  // namespace
}  // namespace workload::tmpl::funcs::lists

namespace workload::tmpl::funcs {

void AddListsFuncs(FuncTable& t) {
  using namespace lists;
  AddFuncs(t, {
                  {"list", {0, -1, fnList}},
                  {"first", {1, 1, fnFirst}},
                  {"last", {1, 1, fnLast}},
                  {"append", {2, 2, fnAppend}},
                  {"push", {2, 2, fnAppend}},
                  {"uniq", {1, 1, fnUniq}},
                  {"has", {2, 2, fnHas}},
              });
}

}  // namespace workload::tmpl::funcs
