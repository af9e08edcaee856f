#pragma once
// Internals shared by the parser, the executor and the function library.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "workload/tmpl/template.hpp"
#include "workload/tmpl/value.hpp"

namespace workload::tmpl {

// ---- syntax tree ----

struct Pipeline;

struct Operand {
  enum class Kind { Field, Variable, Dot, Nil, Bool, Int, Float, String, Func, Pipe };
  Kind kind = Kind::Dot;
  std::string name;                 // variable name ("$x"), function name
  std::vector<std::string> fields;  // field chain after the term (.a.b)
  bool boolValue = false;
  std::int64_t intValue = 0;
  double floatValue = 0;
  std::string text;                 // string literal (decoded)
  std::shared_ptr<Pipeline> pipe;   // parenthesised pipeline
  std::size_t pos = 0, end = 0;     // source span
};

struct Command {
  std::vector<Operand> args;
  std::size_t pos = 0, end = 0;
};

struct Pipeline {
  std::vector<std::string> decl;  // declared or assigned variables
  bool isAssign = false;          // "=" rather than ":="
  std::vector<Command> cmds;
  std::size_t pos = 0, end = 0;
};

struct Node;
using NodeList = std::vector<std::unique_ptr<Node>>;

struct Node {
  enum class Type { Text, Action, If, Range, With, Template, Break, Continue };
  Type type = Type::Text;
  std::string text;                // Text: literal; Template: the called name
  std::shared_ptr<Pipeline> pipe;  // Action, If, Range, With, Template (may be null)
  NodeList list, elseList;         // If, Range, With
  std::size_t pos = 0;
};

struct Template::Impl {
  std::string name;
  std::string source;  // kept for positions in messages
  Limits limits;
  // Every template by name: the main one under `name`, then those of define and block.
  std::unordered_map<std::string, std::shared_ptr<const NodeList>> trees;
};

// "name:line:col" of a byte offset (col counts bytes from the line start, from 0).
std::string Location(const std::string& name, const std::string& source, std::size_t pos,
                     bool withColumn);

// ---- execution support ----

// A failure inside a function; the executor wraps it as "error calling f: message".
struct FuncError : std::runtime_error {
  using std::runtime_error::runtime_error;
};
// A failure of evaluation itself (fields, types, limits), reported at the current node.
struct ExecError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class Env {
 public:
  Env(const Limits& limits, const ExecOptions& opts) : limits_(limits), opts_(opts) {}
  ~Env();
  Env(const Env&) = delete;
  Env& operator=(const Env&) = delete;

  const Limits& limits() const { return limits_; }
  void step(std::uint64_t n = 1);
  // Charges text or entries that a function made or copied.
  void charge(std::size_t bytes);
  std::shared_ptr<List> newList();
  std::shared_ptr<Map> newMap();
  std::chrono::system_clock::time_point now() const;
  const ExecOptions& options() const { return opts_; }
  // Data from JSON, every list and map registered here.
  Value fromJson(const nlohmann::json& j, int depth = 0);

 private:
  const Limits& limits_;
  const ExecOptions& opts_;
  std::uint64_t steps_ = 0;
  std::size_t bytes_ = 0;
  // Every list and map made during one execution. They are emptied before they are dropped, so
  // no chain of nested values is ever torn down recursively.
  std::vector<std::shared_ptr<List>> lists_;
  std::vector<std::shared_ptr<Map>> maps_;
};

using FuncImpl = Value (*)(Env&, std::span<const Value>);
struct FuncDef {
  int minArgs;
  int maxArgs;  // -1: any number from minArgs on
  FuncImpl fn;
};
// The function table; "and" and "or" are also listed here (the executor evaluates them lazily).
const FuncDef* FindFunc(std::string_view name);

// ---- formatting in the host language's manner ----

// Default text form (%v): lists as [a b], maps as map[k:v], floats shortest with %e for large
// and small exponents. Nil is "<nil>". Walks are charged to env and bounded in depth.
void AppendValue(std::string& out, const Value& v, Env& env, int depth = 0);
std::string FormatValue(const Value& v, Env& env);
std::string FormatFloat(double d, char verb, int prec);  // 'g' with prec -1 is the shortest form
std::string QuoteGo(std::string_view s);                   // double-quoted with escapes
std::string Sprint(std::span<const Value> args, Env& env);
std::string Sprintln(std::span<const Value> args, Env& env);
std::string Sprintf(std::string_view format, std::span<const Value> args, Env& env);
std::string HtmlEscapeText(std::string_view s);    // the escaping of inserted values
std::string HtmlEscapeString(std::string_view s);  // the `html` function
std::string JsEscapeString(std::string_view s);
std::string QueryEscape(std::string_view s);
std::string FormatTime(Time t, std::string_view layout);  // in its zone, reference layout
// The text of a value whose host type has a String method (a version, a duration, a month, a
// weekday), which the text verbs and the library's text conversions use; nothing for others.
std::optional<std::string> StringerText(const Value& v);
// The bytes of a []uint8 value as text.
std::string BytesText(const Value& v);
// A []uint8 value of the bytes of `s`, its list registered with env.
Value MakeBytes(Env& env, std::string_view s);

// Appends the UTF-8 form of a code point (U+FFFD for surrogates and values past U+10FFFF).
inline void appendUtf8(std::string& out, std::uint32_t r) {
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = 0xFFFD;
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

}  // namespace workload::tmpl
