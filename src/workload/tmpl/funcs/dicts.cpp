// Dictionary functions. Maps are shared: set, unset and merge change the map itself, seen
// through every variable that holds it, as the reference's maps are.
#include <fmt/format.h>

#include "workload/tmpl/funcs/support.hpp"
#include "workload/tmpl/gotime.hpp"

namespace workload::tmpl::funcs::dicts {
namespace {

const Value* lookup(const Map* m, std::string_view key) {
  if (!m) return nullptr;
  auto it = m->find(key);
  return it == m->end() ? nullptr : &it->second;
}

Value fnDict(Env& env, Args a) {
  auto m = env.newMap();
  for (std::size_t i = 0; i < a.size(); i += 2) {
    env.step();
    std::string key = strval(env, a[i]);
    m->insert_or_assign(std::move(key), i + 1 < a.size() ? a[i + 1] : Value(""));
  }
  return Value(m);
}

Value fnGet(Env& env, Args a) {
  const Value* v = lookup(mapArg(a[0]), str(env, a[1]));
  return v ? *v : Value("");
}

Value fnSet(Env& env, Args a) {
  Map* m = mapArg(a[0]);
  const std::string& key = str(env, a[1]);
  if (!m) throw FuncError("assignment to entry in nil map");
  env.step();
  env.charge(key.size() + sizeof(Value));
  m->insert_or_assign(key, a[2]);
  return a[0];
}

Value fnUnset(Env& env, Args a) {
  Map* m = mapArg(a[0]);
  const std::string& key = str(env, a[1]);
  if (!m) return Value(env.newMap());  // deleting from a nil map does nothing
  m->erase(key);
  return a[0];
}

Value fnHasKey(Env& env, Args a) {
  Map* m = mapArg(a[0]);
  return Value(lookup(m, str(env, a[1])) != nullptr);
}

Value fnPluck(Env& env, Args a) {
  const std::string& key = str(env, a[0]);
  auto l = env.newList();
  for (const auto& d : a.subspan(1)) {
    env.step();
    if (const Value* v = lookup(mapArg(d), key)) l->push_back(*v);
  }
  return Value(l);
}

// The keys of every map, in order (the reference's order is random; sorted is one of its
// orders and the one a reader can predict).
Value fnKeys(Env& env, Args a) {
  std::vector<std::string> keys;
  for (const auto& d : a) {
    const Map* m = mapArg(d);
    if (!m) continue;
    env.step(m->size());
    for (const auto& [k, e] : *m) keys.push_back(k);
  }
  return TextList(env, std::move(keys));
}

Value fnValues(Env& env, Args a) {
  auto l = env.newList();
  if (const Map* m = mapArg(a[0])) {
    env.step(m->size());
    env.charge(m->size() * sizeof(Value));
    for (const auto& [k, e] : *m) l->push_back(e);
  }
  return Value(l);
}

Value fnPick(Env& env, Args a) {
  const Map* m = mapArg(a[0]);
  auto out = env.newMap();
  for (const auto& k : a.subspan(1)) {
    env.step();
    const std::string& key = str(env, k);
    if (const Value* v = lookup(m, key)) out->insert_or_assign(key, *v);
  }
  return Value(out);
}

Value fnOmit(Env& env, Args a) {
  const Map* m = mapArg(a[0]);
  std::vector<std::string_view> drop;
  for (const auto& k : a.subspan(1)) drop.push_back(str(env, k));
  auto out = env.newMap();
  if (m) {
    env.step(m->size() * (drop.size() + 1));
    for (const auto& [k, v] : *m) {
      if (std::find(drop.begin(), drop.end(), k) == drop.end()) out->emplace(k, v);
    }
  }
  return Value(out);
}

// ---- merge: the rules of the reference's merging library, for maps of interface values ----
//
// For each key of src: a nil src value is skipped (or, overwriting, stored); a src map is first
// merged into a dst map under the same key, in place; then dst keeps its value when it is not
// empty and src's is a map or list, and otherwise takes src's when overwriting or when its own
// is missing or empty. So without overwrite only missing or empty entries are filled, and with
// overwrite a non-empty dst value still wins over a src map.
void mergeInto(Env& env, Map& dst, const Map& src, bool overwrite, int depth) {
  if (depth > env.limits().maxValueDepth) {
    throw ExecError(fmt::format("value nested deeper than {} levels", env.limits().maxValueDepth));
  }
  // A snapshot: src may be dst itself, or nested in it.
  std::vector<std::pair<std::string, Value>> entries(src.begin(), src.end());
  env.step(entries.size());
  for (auto& [key, s] : entries) {
    auto it = dst.find(key);
    bool present = it != dst.end();
    if (s.isNil()) {
      if (overwrite) dst.insert_or_assign(key, Value::Null());
      continue;
    }
    bool srcMap =
        s.kind() == Value::Kind::Map && !IsVersion(s) && s.host() != Value::Host::Certificate;
    bool srcList = s.kind() == Value::Kind::List;
    if (srcMap && present && it->second.kind() == Value::Kind::Map &&
        it->second.host() == s.host()) {
      Value nested = it->second;  // keeps the nested map alive while it is merged
      mergeInto(env, *nested.asMap(), *s.asMap(), overwrite, depth + 1);
      it = dst.find(key);
      present = it != dst.end();
    }
    // Overwriting, a src list replaces dst's value whatever it is, even with an empty list.
    if (srcList && overwrite) {
      env.charge(key.size() + sizeof(Value));
      dst.insert_or_assign(key, s);
      continue;
    }
    bool dstEmpty = !present || isEmpty(it->second);
    if (!dstEmpty && (srcMap || srcList)) continue;
    if (overwrite || dstEmpty) {
      env.charge(key.size() + sizeof(Value));
      dst.insert_or_assign(key, s);
    }
  }
}

Value merge(Env& env, Args a, bool overwrite) {
  Map* dst = mapArg(a[0]);
  std::vector<const Map*> srcs;
  for (const auto& v : a.subspan(1)) srcs.push_back(mapArg(v));
  Value result = a[0];
  for (const Map* src : srcs) {
    if (!src) continue;
    if (!dst) {
      // A nil destination becomes a new map (the caller's stays nil).
      result = Value(env.newMap());
      dst = result.asMap().get();
    }
    if (dst) mergeInto(env, *dst, *src, overwrite, 0);
  }
  if (!dst) return Value(env.newMap());
  return result;
}
Value fnMerge(Env& env, Args a) { return merge(env, a, false); }
Value fnMergeOverwrite(Env& env, Args a) { return merge(env, a, true); }

Value copyOf(Env& env, const Value& v, int depth) {
  env.step();
  if (depth > env.limits().maxValueDepth) {
    throw ExecError(fmt::format("value nested deeper than {} levels", env.limits().maxValueDepth));
  }
  switch (v.kind()) {
    case Value::Kind::List: {
      auto l = env.newList();
      l->reserve(v.asList()->size());
      env.charge(v.asList()->size() * sizeof(Value));
      for (const auto& e : *v.asList()) l->push_back(copyOf(env, e, depth + 1));
      return Value(l).withHost(v.host());
    }
    case Value::Kind::Map: {
      if (IsVersion(v)) return ZeroVersion(env, v.host());
      auto m = env.newMap();
      for (const auto& [k, e] : *v.asMap()) {
        env.charge(k.size() + sizeof(Value));
        m->emplace(k, copyOf(env, e, depth + 1));
      }
      return Value(m).withHost(v.host());
    }
    case Value::Kind::Time:
      // A zone's fields are not exported: its copy is the host's zero Location.
      if (v.host() == Value::Host::Location) {
        return Value(Time{0, 0, kZeroLocation}).withHost(Value::Host::Location);
      }
      return v;
    default:
      return v;  // texts are immutable, the rest are plain values
  }
}

Value fnDeepCopy(Env& env, Args a) {
  if (a[0].isNil()) throw FuncError("reflect: call of reflect.Value.Type on zero Value");
  return copyOf(env, a[0], 0);
}

// dig KEY... DEFAULT MAP: the value at the path of keys, DEFAULT where a key is missing; a step
// through anything but a map fails.
Value fnDig(Env& env, Args a) {
  if (a.size() < 3) throw FuncError("dig needs at least three arguments");
  auto notMap = [](const Value& v) {
    return FuncError(
        fmt::format("interface conversion: interface {{}} is {}, not map[string]interface {{}}",
                    v.isNil() ? "nil" : TypeName(v)));
  };
  const Value& last = a[a.size() - 1];
  if (last.kind() != Value::Kind::Map || last.host() != Value::Host::Natural) throw notMap(last);
  const Value& def = a[a.size() - 2];
  std::vector<std::string_view> keys;
  for (std::size_t i = 0; i + 2 < a.size(); ++i) {
    if (a[i].kind() != Value::Kind::String) {
      throw FuncError(fmt::format("interface conversion: interface {{}} is {}, not string",
                                  a[i].isNil() ? "nil" : TypeName(a[i])));
    }
    keys.push_back(a[i].asString());
  }
  const Map* m = last.asMap().get();
  for (std::size_t i = 0; i < keys.size(); ++i) {
    env.step();
    auto it = m->find(keys[i]);
    if (it == m->end()) return def;
    if (i + 1 == keys.size()) return it->second;
    const Value& next = it->second;
    if (next.kind() != Value::Kind::Map || next.host() != Value::Host::Natural) throw notMap(next);
    m = next.asMap().get();
  }
  return def;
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
                  {"pluck", {1, -1, fnPluck}},
                  {"keys", {0, -1, fnKeys}},
                  {"values", {1, 1, fnValues}},
                  {"pick", {1, -1, fnPick}},
                  {"omit", {1, -1, fnOmit}},
                  {"merge", {1, -1, fnMerge}},
                  {"mustMerge", {1, -1, fnMerge}},
                  {"mergeOverwrite", {1, -1, fnMergeOverwrite}},
                  {"mustMergeOverwrite", {1, -1, fnMergeOverwrite}},
                  {"deepCopy", {1, 1, fnDeepCopy}},
                  {"mustDeepCopy", {1, 1, fnDeepCopy}},
                  {"dig", {0, -1, fnDig}},
              });
}

}  // namespace workload::tmpl::funcs
