// The language's own functions: logic, comparison, len, index, print and the escapers.
#include <fmt/format.h>

#include "workload/tmpl/funcs/support.hpp"

namespace workload::tmpl::funcs::builtins {
namespace {

// Implements the basic template functions over a span of argument values and registers them by
// name in AddBuiltinFuncs. The functions keep no state of their own; they return a Value or throw
// FuncError with the message the template's author sees. They read a[0], a[1] or a.back() without
// checking, relying on the argument counts given at registration. The logic functions return the
// deciding argument itself rather than a boolean, and the escapers share one routine that turns
// their arguments into text.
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
Value fnEq(Env& env, Args a) {
  // One argument is allowed at registration so that this message can be given here.
  if (a.size() == 1) throw FuncError("missing argument for comparison");
  // The first value is compared with each later one until one matches: eq 1 2 1 is true, and the
  // later values are not compared with each other.
  for (std::size_t i = 1; i < a.size(); ++i) {
    if (equalBasic(env, a[0], a[i])) return Value(true);
  }
  return Value(false);
}
Value fnNe(Env& env, Args a) { return Value(!equalBasic(env, a[0], a[1])); }
Value fnLt(Env&, Args a) { return Value(lessBasic(a[0], a[1])); }
bool lessOrEqual(Env& env, const Value& x, const Value& y) {
  return lessBasic(x, y) || equalBasic(env, x, y);
}
Value fnLe(Env& env, Args a) { return Value(lessOrEqual(env, a[0], a[1])); }
// The ordering functions are all built from less and equal, so gt is the negation of le: for 3 and
// 2 neither less nor equal holds, which gives true.
Value fnGt(Env& env, Args a) { return Value(!lessOrEqual(env, a[0], a[1])); }
Value fnGe(Env&, Args a) { return Value(!lessBasic(a[0], a[1])); }

Value fnLen(Env&, Args a) {
  const Value& v = a[0];
  switch (v.kind()) {
    case Value::Kind::String:
      // Counts bytes, not characters: a two-byte UTF-8 letter has length 2.
      return GoInt(static_cast<std::int64_t>(v.asString().size()));
    case Value::Kind::List:
      return GoInt(static_cast<std::int64_t>(v.asList()->size()));
    case Value::Kind::Map:
      // Versions and certificates are stored as maps but stand for structs, so they leave the
      // switch for the type error below.
      if (IsVersion(v) || v.host() == Value::Host::Certificate) break;
      return GoInt(static_cast<std::int64_t>(v.asMap()->size()));
    case Value::Kind::Missing:
      throw FuncError("reflect: call of reflect.Value.Type on zero Value");
    case Value::Kind::Null:
      throw FuncError("len of nil pointer");
    default:
      break;
  }
  throw FuncError(fmt::format("len of type {}", TypeName(v)));
}

// A position in a list or text: an integer of any size (a float, even a whole one, is not).
std::int64_t position(const Value& key, const char* what) {
  if (key.isNil()) throw FuncError(fmt::format("cannot {} slice/array with nil", what));
  if (basic(key) != Basic::Int) {
    throw FuncError(fmt::format("cannot {} slice/array with type {}", what, TypeName(key)));
  }
  return key.asInt();
}

Value fnIndex(Env& env, Args a) {
  Value v = a[0];
  if (v.isNil()) throw FuncError("index of untyped nil");
  // Each key is applied to the result of the one before, so index x 1 "a" reads x[1]["a"]. With no
  // keys the value comes back unchanged.
  for (std::size_t i = 1; i < a.size(); ++i) {
    env.step();
    const Value& key = a[i];
    switch (v.kind()) {
      case Value::Kind::List:
      case Value::Kind::String: {
        std::int64_t k = position(key, "index");
        bool text = v.kind() == Value::Kind::String;
        std::size_t n = text ? v.asString().size() : v.asList()->size();
        // The position just past the end has a message of its own below. For 3 elements, -1 and 4
        // fail here, 3 fails there, and 0 to 2 are valid.
        if (k < 0 || static_cast<std::uint64_t>(k) > n) {
          throw FuncError(fmt::format("index out of range: {}", k));
        }
        if (static_cast<std::uint64_t>(k) == n) {
          throw FuncError(text ? "reflect: string index out of range"
                               : "reflect: slice index out of range");
        }
        auto at = static_cast<std::size_t>(k);
        if (text) {
          // An element of a text is its byte as a number: position 1 of "abc" gives 98.
          v = Value(static_cast<std::int64_t>(static_cast<unsigned char>(v.asString()[at])))
                  .withHost(Value::Host::Uint8);
        } else {
          // Copied out before v is assigned, because v may hold the last reference to the list
          // that the element lives in.
          Value e = (*v.asList())[at];
          v = std::move(e);
        }
        break;
      }
      case Value::Kind::Map: {
        if (IsVersion(v) || v.host() == Value::Host::Certificate) {
          throw FuncError(fmt::format("can't index item of type {}", TypeName(v)));
        }
        if (key.isNil()) throw FuncError("value is nil; should be of type string");
        if (key.kind() != Value::Kind::String) {
          throw FuncError(fmt::format("value has type {}; should be string", TypeName(key)));
        }
        bool texts = v.host() == Value::Host::StringMap;
        auto it = v.asMap()->find(key.asString());
        if (it != v.asMap()->end()) {
          Value e = it->second;
          v = std::move(e);
        } else {
          // The element type's zero value: "" in a map of texts, nil otherwise.
          v = texts ? Value("") : Value();
        }
        break;
      }
      case Value::Kind::Missing:
      case Value::Kind::Null:
        // Reached when an earlier key led to nil and another key follows; a nil first argument was
        // already refused above.
        throw FuncError("index of nil pointer");
      default:
        throw FuncError(fmt::format("can't index item of type {}", TypeName(v)));
    }
  }
  return v;
}

// Templates cannot hold functions (data is JSON), so there is never anything to call.
Value fnCall(Env&, Args a) {
  if (a[0].isNil()) throw FuncError("call of nil");
  throw FuncError(fmt::format("non-function of type {}", TypeName(a[0])));
}

Value fnPrint(Env& env, Args a) { return Value(Sprint(a, env)); }
Value fnPrintln(Env& env, Args a) { return Value(Sprintln(a, env)); }
// The format must be a text; with nothing after it the subspan is empty.
Value fnPrintf(Env& env, Args a) { return Value(Sprintf(str(env, a[0]), a.subspan(1), env)); }

// The escapers read one text argument as is and several as print would join them, except that
// a nil argument reads as the text "<no value>" (print would write "<nil>"). At the end of a
// printed pipeline html and urlquery work differently; the executor handles that case.
std::string escaperInput(Env& env, Args a, bool nilMarker) {
  if (a.size() == 1 && a[0].kind() == Value::Kind::String) return str(env, a[0]);
  // Works on a copy, so that putting in the marker does not change the caller's arguments.
  std::vector<Value> args(a.begin(), a.end());
  for (auto& v : args) {
    if (nilMarker && v.isNil()) v = Value(std::string("<no value>"));
  }
  return Sprint(args, env);
}
Value fnHtml(Env& env, Args a) { return made(env, HtmlEscapeString(escaperInput(env, a, true))); }
Value fnJs(Env& env, Args a) { return made(env, JsEscapeString(escaperInput(env, a, true))); }
Value fnUrlquery(Env& env, Args a) { return made(env, QueryEscape(escaperInput(env, a, true))); }

}  // namespace
}  // namespace workload::tmpl::funcs::builtins

namespace workload::tmpl::funcs {

// Each entry gives the least and greatest number of arguments, with -1 for no upper limit, and
// then the function. The minimum is what keeps a[0], a[1] and a.back() valid, so change it
// together with the function's body.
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
                  {"call", {1, -1, fnCall}},
                  {"print", {0, -1, fnPrint}},
                  {"printf", {1, -1, fnPrintf}},
                  {"println", {0, -1, fnPrintln}},
                  {"html", {0, -1, fnHtml}},
                  {"js", {0, -1, fnJs}},
                  {"urlquery", {0, -1, fnUrlquery}},
              });
}

}  // namespace workload::tmpl::funcs
