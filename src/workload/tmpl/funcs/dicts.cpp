// Dictionary functions.
#include "workload/tmpl/funcs/support.hpp"

namespace workload::tmpl::funcs::dicts {
namespace {

Value fnDict(Env& env, Args a) {
  auto m = env.newMap();
  for (std::size_t i = 0; i < a.size(); i += 2) {
    env.step();
    std::string key = strval(env, a[i]);
    (*m)[key] = i + 1 < a.size() ? a[i + 1] : Value("");
  }
  return Value(m);
}
Value fnGet(Env& env, Args a) {
  const auto& m = mapArg(a[0]);
  auto it = m->find(str(env, a[1]));
  return it == m->end() ? Value("") : it->second;
}
Value fnSet(Env& env, Args a) {
  const auto& m = mapArg(a[0]);
  env.step();
  (*m)[str(env, a[1])] = a[2];
  return a[0];
}
Value fnUnset(Env& env, Args a) {
  const auto& m = mapArg(a[0]);
  m->erase(str(env, a[1]));
  return a[0];
}
Value fnHasKey(Env& env, Args a) { return Value(mapArg(a[0])->count(str(env, a[1])) > 0); }
Value fnKeys(Env& env, Args a) {
  auto l = env.newList();
  for (const auto& v : a) {
    for (const auto& [k, e] : *mapArg(v)) {
      env.step();
      env.charge(k.size());
      l->push_back(Value(k));
    }
  }
  return Value(l);
}
Value fnValues(Env& env, Args a) {
  auto l = env.newList();
  for (const auto& [k, e] : *mapArg(a[0])) {
    env.step();
    l->push_back(e);
  }
  return Value(l);
}

}  // namespace
}  // namespace workload::tmpl::funcs::dicts

namespace workload::tmpl::funcs {

void AddDictsFuncs(FuncTable& t) {
  using namespace dicts;
  AddFuncs(t, {
                  {"dict", {0, -1, fnDict}},
                  {"get", {2, 2, fnGet}},
                  {"set", {3, 3, fnSet}},
                  {"unset", {2, 2, fnUnset}},
                  {"hasKey", {2, 2, fnHasKey}},
                  {"keys", {0, -1, fnKeys}},
                  {"values", {1, 1, fnValues}},
              });
}

}  // namespace workload::tmpl::funcs
