// List functions. Each takes a list of any element type and, apart from slice, returns a new
// list of interface values; a wrong type fails the template (the must variants are the same
// functions, as a failure ends the template either way).
#include <fmt/format.h>

#include <cmath>

#include "workload/tmpl/funcs/support.hpp"

namespace workload::tmpl::funcs::lists {
namespace {

// The host dereferences the type of a nil argument and fails.
constexpr const char* kNilDeref =
    "runtime error: invalid memory address or nil pointer dereference";

// A list argument, or the failure "Cannot <what> on type <kind>".
const std::shared_ptr<List>& listOf(const Value& v, const char* what) {
  if (v.isNil()) throw FuncError(kNilDeref);
  if (v.kind() != Value::Kind::List) {
    throw FuncError(fmt::format("Cannot {} on type {}", what, KindName(v)));
  }
  return v.asList();
}

// A new list, its entries counted against the engine's limits.
std::shared_ptr<List> newList(Env& env, std::size_t n) {
  env.step(n + 1);
  env.charge(n * sizeof(Value));
  auto l = env.newList();
  l->reserve(n);
  return l;
}

Value fnList(Env& env, Args a) {
  auto l = newList(env, a.size());
  l->assign(a.begin(), a.end());
  return Value(l);
}

Value fnPush(Env& env, Args a) {
  const auto& src = *listOf(a[0], "push");
  auto l = newList(env, src.size() + 1);
  l->assign(src.begin(), src.end());
  l->push_back(a[1]);
  return Value(l);
}

Value fnPrepend(Env& env, Args a) {
  const auto& src = *listOf(a[0], "prepend");
  auto l = newList(env, src.size() + 1);
  l->push_back(a[1]);
  l->insert(l->end(), src.begin(), src.end());
  return Value(l);
}

Value fnFirst(Env&, Args a) {
  const auto& l = *listOf(a[0], "find first");
  return l.empty() ? Value::Null() : l.front();
}

Value fnLast(Env&, Args a) {
  const auto& l = *listOf(a[0], "find last");
  return l.empty() ? Value::Null() : l.back();
}

Value fnRest(Env& env, Args a) {
  const auto& src = *listOf(a[0], "find rest");
  if (src.empty()) return Value(newList(env, 0)).withHost(Value::Host::NilList);
  auto l = newList(env, src.size());
  l->assign(src.begin() + 1, src.end());
  return Value(l);
}

Value fnInitial(Env& env, Args a) {
  const auto& src = *listOf(a[0], "find initial");
  if (src.empty()) return Value(newList(env, 0)).withHost(Value::Host::NilList);
  auto l = newList(env, src.size());
  l->assign(src.begin(), src.end() - 1);
  return Value(l);
}

Value fnReverse(Env& env, Args a) {
  const auto& src = *listOf(a[0], "find reverse");
  auto l = newList(env, src.size());
  l->assign(src.rbegin(), src.rend());
  return Value(l);
}

Value fnCompact(Env& env, Args a) {
  const auto& src = *listOf(a[0], "compact");
  auto l = newList(env, src.size());
  for (const auto& v : src) {
    if (!isEmpty(v)) l->push_back(v);
  }
  return Value(l);
}

bool inList(Env& env, const List& haystack, const Value& needle) {
  for (const auto& h : haystack) {
    if (deepEqual(env, needle, h)) return true;
  }
  return false;
}

Value fnUniq(Env& env, Args a) {
  const auto& src = *listOf(a[0], "find uniq");
  auto l = newList(env, src.size());
  for (const auto& v : src) {
    if (!inList(env, *l, v)) l->push_back(v);
  }
  return Value(l);
}

Value fnWithout(Env& env, Args a) {
  const auto& src = *listOf(a[0], "find without");
  List omit(a.begin() + 1, a.end());
  auto l = newList(env, src.size());
  for (const auto& v : src) {
    if (!inList(env, omit, v)) l->push_back(v);
  }
  return Value(l);
}

Value fnHas(Env& env, Args a) {
  if (a[1].isNil()) return Value(false);
  return Value(inList(env, *listOf(a[1], "find has"), a[0]));
}

// slice LIST [START [END]]: a part of the list, of the list's own type; the two positions are
// converted loosely, as int does.
Value fnSlice(Env& env, Args a) {
  if (a[0].isNil()) throw FuncError(kNilDeref);
  if (a[0].kind() != Value::Kind::List) {
    throw FuncError(fmt::format("list should be type of slice or array but {}", KindName(a[0])));
  }
  const auto& src = *a[0].asList();
  if (src.empty()) return Value::Null();
  std::int64_t n = static_cast<std::int64_t>(src.size());
  std::int64_t start = a.size() > 1 ? toInt64(a[1]) : 0;
  std::int64_t end = a.size() > 2 ? toInt64(a[2]) : n;
  if (start < 0 || end < start || end > n) {
    throw FuncError("reflect.Value.Slice: slice index out of bounds");
  }
  auto l = newList(env, static_cast<std::size_t>(end - start));
  l->assign(src.begin() + start, src.begin() + end);
  return Value(l).withHost(a[0].host());
}

Value fnConcat(Env& env, Args a) {
  auto l = newList(env, 0);
  for (const auto& v : a) {
    if (v.isNil()) throw FuncError(kNilDeref);
    if (v.kind() != Value::Kind::List) {
      throw FuncError(fmt::format("Cannot concat type {} as list", KindName(v)));
    }
    const auto& src = *v.asList();
    env.step(src.size());
    env.charge(src.size() * sizeof(Value));
    l->insert(l->end(), src.begin(), src.end());
  }
  // Nothing appended leaves the host's result a nil list.
  return l->empty() ? Value(l).withHost(Value::Host::NilList) : Value(l);
}

// chunk SIZE LIST: the list cut into lists of SIZE entries, the last one shorter. The count and
// sizes are worked out in floating point as the reference does, so a size of zero or below fails
// as it fails there (and a size below zero with a one-entry list still works).
Value fnChunk(Env& env, Args a) {
  std::int64_t size = integer(a[0]);
  if (a[1].isNil()) throw FuncError(kNilDeref);
  if (a[1].kind() != Value::Kind::List) {
    throw FuncError(fmt::format("Cannot chunk type {}", KindName(a[1])));
  }
  const auto& src = *a[1].asList();
  auto n = static_cast<std::int64_t>(src.size());
  double count = std::floor(static_cast<double>(n - 1) / static_cast<double>(size)) + 1;
  if (!(count >= 0 && count <= static_cast<double>(n) + 1)) {
    throw FuncError("runtime error: makeslice: len out of range");
  }
  auto cs = static_cast<std::int64_t>(count);
  auto out = newList(env, static_cast<std::size_t>(cs));
  for (std::int64_t i = 0; i < cs; ++i) {
    std::int64_t clen = size;
    if (i == cs - 1) {
      clen = static_cast<std::int64_t>(
          std::floor(std::fmod(static_cast<double>(n), static_cast<double>(size))));
      if (clen == 0) clen = size;
    }
    if (clen < 0) throw FuncError("runtime error: makeslice: len out of range");
    if (i * size + clen > n) throw FuncError("reflect: slice index out of range");
    auto part = newList(env, static_cast<std::size_t>(clen));
    part->assign(src.begin() + i * size, src.begin() + i * size + clen);
    out->push_back(Value(part));
  }
  return Value(out).withHost(Value::Host::Lists);
}

}  // namespace
}  // namespace workload::tmpl::funcs::lists

namespace workload::tmpl::funcs {

void AddListsFuncs(FuncTable& t) {
  using namespace lists;
  AddFuncs(t, {
                  {"list", {0, -1, fnList}},       {"tuple", {0, -1, fnList}},
                  {"append", {2, 2, fnPush}},      {"push", {2, 2, fnPush}},
                  {"mustAppend", {2, 2, fnPush}},  {"mustPush", {2, 2, fnPush}},
                  {"prepend", {2, 2, fnPrepend}},  {"mustPrepend", {2, 2, fnPrepend}},
                  {"first", {1, 1, fnFirst}},      {"mustFirst", {1, 1, fnFirst}},
                  {"last", {1, 1, fnLast}},        {"mustLast", {1, 1, fnLast}},
                  {"rest", {1, 1, fnRest}},        {"mustRest", {1, 1, fnRest}},
                  {"initial", {1, 1, fnInitial}},  {"mustInitial", {1, 1, fnInitial}},
                  {"reverse", {1, 1, fnReverse}},  {"mustReverse", {1, 1, fnReverse}},
                  {"compact", {1, 1, fnCompact}},  {"mustCompact", {1, 1, fnCompact}},
                  {"uniq", {1, 1, fnUniq}},        {"mustUniq", {1, 1, fnUniq}},
                  {"without", {1, -1, fnWithout}}, {"mustWithout", {1, -1, fnWithout}},
                  {"has", {2, 2, fnHas}},          {"mustHas", {2, 2, fnHas}},
                  {"slice", {1, -1, fnSlice}},     {"mustSlice", {1, -1, fnSlice}},
                  {"concat", {0, -1, fnConcat}},   {"chunk", {2, 2, fnChunk}},
                  {"mustChunk", {2, 2, fnChunk}},
              });
}

}  // namespace workload::tmpl::funcs
