// The language's own functions: logic, comparison, len, index, print and the escapers.
#include <fmt/format.h>

#include "workload/tmpl/funcs/support.hpp"

namespace workload::tmpl::funcs::builtins {
namespace {

Value fnAnd(Env&, Args a) {
  for (const auto& v : a) {
    if (!IsTrue(v)) return v;
  }
  return a.back();
}
Value fnOr(Env&, Args a) {
  for (const auto& v : a) {
    if (IsTrue(v)) return v;
  }
  return a.back();
}
Value fnNot(Env&, Args a) { return Value(!IsTrue(a[0])); }
Value fnEq(Env&, Args a) {
  for (std::size_t i = 1; i < a.size(); ++i) {
    if (equalBasic(a[0], a[i])) return Value(true);
  }
  if (a.size() == 1) throw FuncError("missing argument for comparison");
  return Value(false);
}
Value fnNe(Env&, Args a) { return Value(!equalBasic(a[0], a[1])); }
Value fnLt(Env&, Args a) { return Value(lessBasic(a[0], a[1])); }
Value fnLe(Env&, Args a) { return Value(lessBasic(a[0], a[1]) || equalBasic(a[0], a[1])); }
Value fnGt(Env&, Args a) { return Value(!lessBasic(a[0], a[1]) && !equalBasic(a[0], a[1])); }
Value fnGe(Env&, Args a) { return Value(!lessBasic(a[0], a[1])); }

Value fnLen(Env&, Args a) {
  const Value& v = a[0];
  switch (v.kind()) {
    case Value::Kind::String:
      return Value(static_cast<std::int64_t>(v.asString().size()));
    case Value::Kind::List:
      return Value(static_cast<std::int64_t>(v.asList()->size()));
    case Value::Kind::Map:
      return Value(static_cast<std::int64_t>(v.asMap()->size()));
    case Value::Kind::Missing:
    case Value::Kind::Null:
      throw FuncError("len of nil pointer");
    default:
      throw FuncError(fmt::format("len of type {}", TypeName(v)));
  }
}

Value fnIndex(Env& env, Args a) {
  Value v = a[0];
  for (std::size_t i = 1; i < a.size(); ++i) {
    env.step();
    const Value& key = a[i];
    switch (v.kind()) {
      case Value::Kind::List: {
        if (key.kind() != Value::Kind::Int) {
          throw FuncError(fmt::format("cannot index slice/array with type {}", TypeName(key)));
        }
        std::int64_t k = key.asInt();
        auto& l = *v.asList();
        if (k < 0 || static_cast<std::size_t>(k) >= l.size()) {
          throw FuncError(fmt::format("index out of range: {}", k));
        }
        v = l[static_cast<std::size_t>(k)];
        break;
      }
      case Value::Kind::String: {
        if (key.kind() != Value::Kind::Int) {
          throw FuncError(fmt::format("cannot index slice/array with type {}", TypeName(key)));
        }
        std::int64_t k = key.asInt();
        if (k < 0 || static_cast<std::size_t>(k) >= v.asString().size()) {
          throw FuncError(fmt::format("index out of range: {}", k));
        }
        v = Value(static_cast<std::int64_t>(
            static_cast<unsigned char>(v.asString()[static_cast<std::size_t>(k)])));
        break;
      }
      case Value::Kind::Map: {
        if (key.kind() != Value::Kind::String) {
          if (key.isNil()) throw FuncError("value is nil; should be of type string");
          throw FuncError(fmt::format("value has type {}; should be string", TypeName(key)));
        }
        auto it = v.asMap()->find(key.asString());
        v = it == v.asMap()->end() ? Value() : it->second;
        break;
      }
      case Value::Kind::Missing:
      case Value::Kind::Null:
        throw FuncError("index of untyped nil");
      default:
        throw FuncError(fmt::format("can't index item of type {}", TypeName(v)));
    }
  }
  return v;
}

Value fnPrint(Env& env, Args a) { return Value(Sprint(a, env)); }
Value fnPrintln(Env& env, Args a) { return Value(Sprintln(a, env)); }
Value fnPrintf(Env& env, Args a) { return Value(Sprintf(str(env, a[0]), a.subspan(1), env)); }

// The escapers read one text argument as is, several as print would join them, except that a
// nil argument reads as the text "<no value>" (print would write "<nil>").
std::string escaperInput(Env& env, Args a) {
  if (a.size() == 1 && a[0].kind() == Value::Kind::String) return str(env, a[0]);
  std::vector<Value> args(a.begin(), a.end());
  for (auto& v : args) {
    if (v.isNil()) v = Value(std::string("<no value>"));
  }
  return Sprint(args, env);
}
Value fnHtml(Env& env, Args a) { return Value(HtmlEscapeString(escaperInput(env, a))); }
Value fnJs(Env& env, Args a) { return Value(JsEscapeString(escaperInput(env, a))); }
Value fnUrlquery(Env& env, Args a) { return Value(QueryEscape(escaperInput(env, a))); }

}  // namespace
}  // namespace workload::tmpl::funcs::builtins

namespace workload::tmpl::funcs {

void AddBuiltinFuncs(FuncTable& t) {
  using namespace builtins;
  AddFuncs(t, {
                  {"and", {1, -1, fnAnd}},
                  {"or", {1, -1, fnOr}},
                  {"not", {1, 1, fnNot}},
                  {"eq", {1, -1, fnEq}},
                  {"ne", {2, 2, fnNe}},
                  {"lt", {2, 2, fnLt}},
                  {"le", {2, 2, fnLe}},
                  {"gt", {2, 2, fnGt}},
                  {"ge", {2, 2, fnGe}},
                  {"len", {1, 1, fnLen}},
                  {"index", {1, -1, fnIndex}},
                  {"print", {0, -1, fnPrint}},
                  {"printf", {1, -1, fnPrintf}},
                  {"println", {0, -1, fnPrintln}},
                  {"html", {0, -1, fnHtml}},
                  {"js", {0, -1, fnJs}},
                  {"urlquery", {0, -1, fnUrlquery}},
              });
}

}  // namespace workload::tmpl::funcs
