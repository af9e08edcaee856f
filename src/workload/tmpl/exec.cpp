// Execution of parsed templates.
#include <algorithm>
#include <array>
#include <cmath>

#include <fmt/format.h>

#include "workload/tmpl/internal.hpp"
#include "workload/tmpl/methods.hpp"

namespace workload::tmpl {

// ---- Env ----

Env::~Env() {
  // Lists and maps are held through shared pointers, so two that contain each other would never be
  // freed. Clearing them here breaks such cycles. The two vectors still own each container while
  // it is emptied, so no clear sets off a deep chain of destructors.
  for (auto& l : lists_) l->clear();
  for (auto& m : maps_) m->clear();
}

// Adds to a running total for the whole execution. Reaching maxSteps exactly is allowed and the
// next step throws. Charging n at once lets a caller pay for a bulk operation, as walkRange does
// for its map snapshot.
void Env::step(std::uint64_t n) {
  steps_ += n;
  if (steps_ > limits_.maxSteps) {
    throw ExecError(fmt::format("template execution exceeds {} steps", limits_.maxSteps));
  }
}

// Counts the bytes of values as they are produced and gives nothing back when a value is dropped,
// so this bounds the work done and not the memory held at one moment.
void Env::charge(std::size_t bytes) {
  bytes_ += bytes;
  if (bytes_ > limits_.maxValueBytes) {
    throw ExecError(
        fmt::format("template values exceed {} bytes in total", limits_.maxValueBytes));
  }
}

// Containers must come from here or from newMap: that registers them for the clearing in the
// destructor and charges a step for each.
std::shared_ptr<List> Env::newList() {
  step();
  lists_.push_back(std::make_shared<List>());
  return lists_.back();
}

std::shared_ptr<Map> Env::newMap() {
  step();
  maps_.push_back(std::make_shared<Map>());
  return maps_.back();
}

std::chrono::system_clock::time_point Env::now() const {
  return opts_.clock ? opts_.clock() : std::chrono::system_clock::now();
}

Value Env::fromJson(const nlohmann::json& j, int depth) {
  if (depth > limits_.maxValueDepth) {
    throw ExecError(fmt::format("data nested deeper than {} levels", limits_.maxValueDepth));
  }
  step();
  switch (j.type()) {
    case nlohmann::json::value_t::null: return Value::Null();
    case nlohmann::json::value_t::boolean: return Value(j.get<bool>());
    // The host decodes every JSON number as float64; whole ones keep their integer form here.
    case nlohmann::json::value_t::number_integer:
      return Value(j.get<std::int64_t>()).withHost(Value::Host::Float64);
    case nlohmann::json::value_t::number_unsigned: {
      auto u = j.get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(INT64_MAX)) return Value(static_cast<double>(u));
      return Value(static_cast<std::int64_t>(u)).withHost(Value::Host::Float64);
    }
    case nlohmann::json::value_t::number_float: return Value(j.get<double>());
    case nlohmann::json::value_t::string: {
      const auto& s = j.get_ref<const std::string&>();
      charge(s.size());
      return Value(s);
    }
    case nlohmann::json::value_t::array: {
      auto l = newList();
      l->reserve(j.size());
      for (const auto& e : j) l->push_back(fromJson(e, depth + 1));
      return Value(l);
    }
    case nlohmann::json::value_t::object: {
      auto m = newMap();
      for (auto it = j.begin(); it != j.end(); ++it) {
        charge(it.key().size());
        m->emplace(it.key(), fromJson(it.value(), depth + 1));
      }
      return Value(m);
    }
    default: return Value::Null();  // binary and discarded values do not occur in parsed JSON
  }
}

namespace {

// Break and continue travel as return values: walkList hands the first one that is not Normal
// upwards until walkRange consumes it.
enum class Flow { Normal, Break, Continue };

class Executor {
 public:
  Executor(const Template::Impl& impl, const ExecOptions& opts)
      : impl_(impl), opts_(opts), env_(impl.limits, opts) {}

  // Converts the data, binds it to both dot and $, and walks the tree stored under the template's
  // own name, which must exist because the lookup is not checked. An ExecError from any depth ends
  // up here and discards the partial output; other exception types pass through to the caller.
  core::Result<std::string> run(const nlohmann::json& data) {
    try {
      Value dot = env_.fromJson(data);
      vars_.push_back({"$", dot});
      auto it = impl_.trees.find(impl_.name);
      walkList(*it->second, dot);
    } catch (const ExecError& e) {
      // The position and the template name are those in force when the error was thrown. That
      // works because neither is restored while the exception unwinds.
      return core::Fail(core::Errorf("template: {}: executing {} at <{}>: {}",
                                     Location(impl_.name, impl_.source, at_, true),
                                     QuoteGo(currentTemplate_), atText(), e.what()));
    }
    return std::move(out_);
  }

 private:
  const Template::Impl& impl_;
  const ExecOptions& opts_;
  Env env_;
  std::string out_;
  std::vector<std::pair<std::string, Value>> vars_;
  std::size_t at_ = 0, atEnd_ = 0;
  std::string currentTemplate_ = impl_.name;
  int callDepth_ = 0;
  const Command* outputLast_ = nullptr;  // the last command of the pipeline being printed
  int execDepth_ = 0;

  // Bounds the recursion of the executor itself: blocks inside templates called from blocks
  // inside templates... could otherwise exhaust the thread's stack.
  struct Nest {
    Executor& ex;
    explicit Nest(Executor& e) : ex(e) {
      if (++ex.execDepth_ > ex.impl_.limits.maxExecDepth) {
        throw ExecError(
            fmt::format("exceeded maximum execution depth ({})", ex.impl_.limits.maxExecDepth));
      }
    }
    ~Nest() { --ex.execDepth_; }
  };

  void mark(std::size_t pos, std::size_t end) {
    at_ = pos;
    // Keeps the range from running backwards when end lies before pos.
    atEnd_ = std::max(end, pos);
  }
  std::string atText() const {
    std::string_view s(impl_.source);
    if (at_ >= s.size()) return "";
    std::string_view t = s.substr(at_, std::min(atEnd_, s.size()) - at_);
    // Drops trailing blanks and the dash of a trim marker, so the message quotes just the
    // expression.
    while (!t.empty() && (t.back() == ' ' || t.back() == '\n' || t.back() == '\t' ||
                          t.back() == '\r' || t.back() == '-'))
      t.remove_suffix(1);
    // 77 bytes plus the three dots make 80, so a shortened text is as long as the longest
    // unshortened one.
    if (t.size() > 80) return std::string(t.substr(0, 77)) + "...";
    return std::string(t);
  }

  void write(std::string_view s) {
    // Checked before appending, so out_ itself stays within the limit.
    if (out_.size() + s.size() > impl_.limits.maxOutputBytes) {
      throw ExecError(
          fmt::format("template output exceeds {} bytes", impl_.limits.maxOutputBytes));
    }
    out_.append(s);
  }

  Flow walkList(const NodeList& list, const Value& dot) {
    Nest nest(*this);
    for (const auto& n : list) {
      Flow f = walk(*n, dot);
      if (f != Flow::Normal) return f;
    }
    return Flow::Normal;
  }

  Flow walk(const Node& n, const Value& dot) {
    env_.step();
    switch (n.type) {
      case Node::Type::Text: write(n.text); return Flow::Normal;
      case Node::Type::Action: {
        if (!n.pipe->decl.empty()) {
          evalPipeline(*n.pipe, dot);
          return Flow::Normal;
        }
        checkEscapers(*n.pipe);
        const Command* outer = outputLast_;
        outputLast_ = &n.pipe->cmds.back();
        Value v;
        try {
          v = evalPipeline(*n.pipe, dot);
        } catch (...) {
          outputLast_ = outer;
          throw;
        }
        outputLast_ = outer;
        printAction(*n.pipe, v);
        return Flow::Normal;
      }
      case Node::Type::If:
      case Node::Type::With: {
        std::size_t mark = vars_.size();
        Value v = evalPipeline(*n.pipe, dot);
        Flow f = Flow::Normal;
        if (IsTrue(v)) {
          f = walkList(n.list, n.type == Node::Type::With ? v : dot);
        } else {
          f = walkList(n.elseList, dot);
        }
        vars_.resize(mark);
        return f;
      }
      case Node::Type::Range: return walkRange(n, dot);
      case Node::Type::Template: return walkTemplate(n, dot);
      case Node::Type::Break: return Flow::Break;
      case Node::Type::Continue: return Flow::Continue;
    }
    return Flow::Normal;
  }

  // In a pipeline whose value is printed, html and urlquery give way to the page's own escaper,
  // which only works as the last command: anywhere before it they fail the template.
  void checkEscapers(const Pipeline& p) {
    for (std::size_t i = 0; i + 1 < p.cmds.size(); ++i) {
      const Operand& op = p.cmds[i].args[0];
      if (op.kind == Operand::Kind::Func && (op.name == "html" || op.name == "urlquery")) {
        mark(p.cmds[i].pos, p.cmds[i].end);
        throw ExecError(
            fmt::format("predefined escaper {} disallowed in template", QuoteGo(op.name)));
      }
    }
  }

  void printAction(const Pipeline& p, const Value& v) {
    // A pipeline that ends in `html` has escaped its value already.
    const Command& last = p.cmds.back();
    // Looks at the last command alone: `.x | html` counts as escaped, while `html .x | printf
    // "%s"` does not and is escaped again.
    bool escaped = last.args[0].kind == Operand::Kind::Func && last.args[0].name == "html";
    if (opts_.escapeHtml && !escaped) {
      // The escaper is handed the pipeline's value; a nil or missing one contributes nothing,
      // so no "<no value>" marker ever lands in a manifest.
      if (!v.isNil()) write(HtmlEscapeText(FormatValue(v, env_)));
      return;
    }
    write(v.isNil() ? std::string("<no value>") : FormatValue(v, env_));
  }

  Flow walkRange(const Node& n, const Value& dot) {
    std::size_t varMark = vars_.size();
    // The declared variables are bound per iteration, not to the ranged value.
    Value v = evalPipeline(*n.pipe, dot, false);
    const auto& decl = n.pipe->decl;
    bool any = false;
    auto iteration = [&](const Value& key, const Value& elem) -> bool {
      env_.step();
      any = true;
      std::size_t m = vars_.size();
      if (decl.size() == 1) {
        bindVar(decl[0], elem, n.pipe->isAssign);
      } else if (decl.size() == 2) {
        bindVar(decl[0], key, n.pipe->isAssign);
        bindVar(decl[1], elem, n.pipe->isAssign);
      }
      Flow f = walkList(n.list, elem);
      vars_.resize(m);
      return f != Flow::Break;
    };
    switch (v.kind()) {
      case Value::Kind::List: {
        auto list = v.asList();  // keeps the list alive while the body runs
        for (std::size_t k = 0; k < list->size(); ++k) {
          Value index = Value(static_cast<std::int64_t>(k)).withHost(Value::Host::GoInt);
          if (!iteration(index, (*list)[k])) break;
        }
        break;
      }
      case Value::Kind::Map: {
        // A snapshot of the sorted entries, so that `set` in the body cannot disturb the walk.
        std::vector<std::pair<std::string, Value>> entries(v.asMap()->begin(), v.asMap()->end());
        env_.step(entries.size());
        for (const auto& [k, e] : entries) {
          if (!iteration(Value(k), e)) break;
        }
        break;
      }
      // A number is not a range in this language (loops over counts use `until`).
      case Value::Kind::Missing:
      case Value::Kind::Null: break;
      default:
        mark(n.pipe->pos, n.pipe->end);
        throw ExecError(fmt::format("range can't iterate over {}", FormatValue(v, env_)));
    }
    // Break and continue in the body end here; in the else branch they belong to an outer range.
    Flow f = Flow::Normal;
    if (!any) f = walkList(n.elseList, dot);
    vars_.resize(varMark);
    return f;
  }

  Flow walkTemplate(const Node& n, const Value& dot) {
    auto it = impl_.trees.find(n.text);
    if (it == impl_.trees.end()) {
      mark(n.pos, n.pipe ? n.pipe->end : n.pos);
      throw ExecError(fmt::format("no such template {}", QuoteGo(n.text)));
    }
    // Evaluated before the variables are swapped out, because the argument may refer to variables
    // of the caller. Without a pipeline the called template gets a missing value as dot.
    Value arg = n.pipe ? evalPipeline(*n.pipe, dot) : Value();
    if (++callDepth_ > impl_.limits.maxCallDepth) {
      mark(n.pos, n.pipe ? n.pipe->end : n.pos);
      throw ExecError(
          fmt::format("exceeded maximum template depth ({})", impl_.limits.maxCallDepth));
    }
    // A called template sees only its own $.
    auto savedVars = std::move(vars_);
    vars_ = {{"$", arg}};
    std::string savedName = std::move(currentTemplate_);
    currentTemplate_ = n.text;
    // The returned Flow is dropped, so a break or continue inside the called template cannot end a
    // loop of the caller.
    walkList(*it->second, arg);
    currentTemplate_ = std::move(savedName);
    vars_ = std::move(savedVars);
    --callDepth_;
    return Flow::Normal;
  }

  void bindVar(const std::string& name, const Value& v, bool assign) {
    if (assign) {
      setVar(name, v);
    } else {
      vars_.push_back({name, v});
    }
  }

  void setVar(const std::string& name, const Value& v) {
    // Searching from the back finds the innermost binding, so an assignment inside a block reaches
    // an outer variable unless an inner one of that name shadows it.
    for (auto it = vars_.rbegin(); it != vars_.rend(); ++it) {
      if (it->first == name) {
        it->second = v;
        return;
      }
    }
    throw ExecError(fmt::format("undefined variable: {}", name));
  }

  // The reference points into vars_ and is valid until the next push or resize, so callers must
  // copy the value before evaluating anything else.
  const Value& getVar(const std::string& name) {
    for (auto it = vars_.rbegin(); it != vars_.rend(); ++it) {
      if (it->first == name) return it->second;
    }
    throw ExecError(fmt::format("undefined variable: {}", name));
  }

  Value evalPipeline(const Pipeline& p, const Value& dot, bool bind = true) {
    Nest nest(*this);
    Value v;
    bool hasFinal = false;
    for (const auto& cmd : p.cmds) {
      v = evalCommand(cmd, dot, hasFinal ? &v : nullptr);
      hasFinal = true;
      // The host unwraps each command's value, so a nil one has no type: a typed parameter
      // takes it (piped on, or from a parenthesised pipeline or a variable) as its zero value,
      // a nil map for instance, as it takes the constant nil. A nil read from a map or returned
      // by a function named as an argument is a nil interface value instead.
      if (v.kind() == Value::Kind::Null) v = Value::Null().withHost(Value::Host::UntypedNil);
      // A float constant is a float64 once it is a command's value.
      if (v.host() == Value::Host::FloatConstant) v = Value(v.asFloat());
    }
    if (bind) {
      for (const auto& name : p.decl) bindVar(name, v, p.isAssign);
    }
    return v;
  }

  Value evalCommand(const Command& cmd, const Value& dot, const Value* final) {
    env_.step();
    mark(cmd.pos, cmd.end);
    const Operand& first = cmd.args[0];
    // A chain of fields takes the command's arguments in its last field: a method's call
    // (now.Format "2006", "x" | now.Format).
    if (!first.fields.empty()) return chainFields(evalBase(first, dot), first, dot, &cmd, final);
    if (first.kind == Operand::Kind::Func) return callFunc(first, cmd, dot, final);
    if (cmd.args.size() > 1 || final) {
      if (first.kind == Operand::Kind::Field || first.kind == Operand::Kind::Variable ||
          first.kind == Operand::Kind::Pipe) {
        mark(first.pos, first.end);
        throw ExecError(fmt::format("can't give argument to non-function {}", operandText(first)));
      }
      throw ExecError(fmt::format("can't give argument to non-function {}", operandText(first)));
    }
    if (first.kind == Operand::Kind::Nil) throw ExecError("nil is not a command");
    return evalOperand(first, dot);
  }

  std::string operandText(const Operand& o) const {
    std::string_view s(impl_.source);
    if (o.pos >= s.size()) return "";
    std::string_view t = s.substr(o.pos, std::min(o.end, s.size()) - o.pos);
    while (!t.empty() && (t.back() == ' ' || t.back() == '\n' || t.back() == '\t')) t.remove_suffix(1);
    return std::string(t);
  }

  Value evalOperand(const Operand& o, const Value& dot) {
    switch (o.kind) {
      case Operand::Kind::Nil: return Value::Null().withHost(Value::Host::UntypedNil);
      case Operand::Kind::Bool: return Value(o.boolValue);
      case Operand::Kind::Int: return Value(o.intValue).withHost(Value::Host::GoInt);
      case Operand::Kind::Float: return Value(o.floatValue).withHost(Value::Host::FloatConstant);
      case Operand::Kind::String: return Value(o.text);
      default: return chainFields(evalBase(o, dot), o, dot);
    }
  }

  // The value an operand's fields start from: dot, a variable, a parenthesised pipeline, or a
  // function called without arguments.
  Value evalBase(const Operand& o, const Value& dot) {
    switch (o.kind) {
      case Operand::Kind::Variable: return getVar(o.name);
      case Operand::Kind::Pipe: {
        std::size_t mark = vars_.size();
        Value v = evalPipeline(*o.pipe, dot);
        vars_.resize(mark);
        return v;
      }
      case Operand::Kind::Func: {
        // Called without arguments; failures point at its name.
        Command c;
        c.pos = o.pos;
        c.end = o.pos + o.name.size();
        c.args.push_back(o);
        return callFunc(o, c, dot, nullptr);
      }
      default: return dot;  // a field chain (.a.b) and dot itself
    }
  }

  // Where a failure to follow fields is reported: at the operand for a field or a variable, and
  // for a function's or a pipeline's value where its evaluation last was, as the host does.
  void markChain(const Operand& o) {
    if (o.kind == Operand::Kind::Field || o.kind == Operand::Kind::Variable) mark(o.pos, o.end);
  }

  // Follows o's fields from v. The last one takes `cmd`'s arguments and the piped value when
  // given; fields before it are called without any.
  Value chainFields(Value v, const Operand& o, const Value& dot, const Command* cmd = nullptr,
                    const Value* final = nullptr) {
    for (std::size_t i = 0; i < o.fields.size(); ++i) {
      const std::string& name = o.fields[i];
      bool last = i + 1 == o.fields.size();
      const Command* call = last ? cmd : nullptr;
      const Value* piped = last ? final : nullptr;
      bool hasArgs = (call && call->args.size() > 1) || piped;
      env_.step();
      if (const MethodDef* m = FindMethod(v, name)) {
        v = callMethod(v, *m, o, name, call, piped, dot);
        continue;
      }
      switch (v.kind()) {
        case Value::Kind::Map: {
          auto it = v.asMap()->find(name);
          if (IsVersion(v) || (v.host() == Value::Host::Certificate && it == v.asMap()->end())) {
            // An object of the library has only its own methods and fields, unlike a map.
            markChain(o);
            throw ExecError(fmt::format("can't evaluate field {} in type {}", name, TypeName(v)));
          }
          if (hasArgs) {
            markChain(o);
            throw ExecError(
                v.host() == Value::Host::Certificate
                    ? fmt::format("{} has arguments but cannot be invoked as function", name)
                    : fmt::format("{} is not a method but has arguments", name));
          }
          Value e = it == v.asMap()->end() ? Value() : it->second;
          v = e.kind() == Value::Kind::Null ? Value::Null() : std::move(e);
          break;
        }
        case Value::Kind::Missing: break;  // a missing value has no fields: still missing
        case Value::Kind::Null:
          markChain(o);
          throw ExecError(fmt::format("nil pointer evaluating interface {{}}.{}", name));
        default:
          markChain(o);
          throw ExecError(fmt::format("can't evaluate field {} in type {}", name, TypeName(v)));
      }
    }
    return v;
  }

  // Calls a method of a host value: the count of arguments first, then each argument against
  // its parameter's type as the host checks it, the piped value last.
  Value callMethod(const Value& self, const MethodDef& m, const Operand& o, const std::string& name,
                   const Command* cmd, const Value* final, const Value& dot) {
    std::size_t written = cmd ? cmd->args.size() - 1 : 0;
    std::size_t given = written + (final ? 1 : 0);
    if (given != m.arity) {
      throw ExecError(
          fmt::format("wrong number of args for {}: want {} got {}", name, m.arity, given));
    }
    if (m.badResults) {
      throw ExecError(fmt::format("can't call method/function {} with {} results", QuoteGo(name),
                                  m.badResults));
    }
    std::array<Value, 3> args;
    for (std::size_t k = 0; k < written; ++k) {
      args[k] = methodArg(cmd->args[k + 1], m.params[k], dot);
    }
    if (final) args[written] = checkArg(*final, m.params[written]);
    try {
      Value r = m.fn(env_, self, std::span<const Value>(args.data(), given));
      if (r.kind() == Value::Kind::Null) return Value::Null();
      return r;
    } catch (const FuncError& e) {
      mark(o.pos, o.end);
      throw ExecError(fmt::format("error calling {}: {}", name, e.what()));
    }
  }

  static bool nilable(Param p) {
    return p == Param::Location || p == Param::Bytes || p == Param::VersionPtr || p == Param::Any;
  }

  // An argument written in the command: a constant must suit the parameter's kind as written
  // (a whole number for an integer, a quoted text for a text); anything else is evaluated and
  // must be of the parameter's type.
  Value methodArg(const Operand& a, Param p, const Value& dot) {
    mark(a.pos, a.end);
    std::string_view type = ParamTypeName(p);
    switch (a.kind) {
      case Operand::Kind::Nil:
        if (nilable(p)) return Value::Null().withHost(Value::Host::UntypedNil);
        throw ExecError(fmt::format("cannot assign nil to {}", type));
      case Operand::Kind::Bool:
      case Operand::Kind::Int:
      case Operand::Kind::Float:
      case Operand::Kind::String: break;
      default: return checkArg(evalOperand(a, dot), p);
    }
    switch (p) {
      case Param::String:
        if (a.kind == Operand::Kind::String) return Value(a.text);
        throw ExecError(fmt::format("expected string; found {}", operandText(a)));
      case Param::Int:
      case Param::Duration: {
        auto host = p == Param::Int ? Value::Host::GoInt : Value::Host::Duration;
        if (a.kind == Operand::Kind::Int) return Value(a.intValue).withHost(host);
        if (a.kind == Operand::Kind::Float && std::trunc(a.floatValue) == a.floatValue &&
            std::fabs(a.floatValue) < 9.2e18) {
          return Value(static_cast<std::int64_t>(a.floatValue)).withHost(host);
        }
        throw ExecError(fmt::format("expected integer; found {}", operandText(a)));
      }
      case Param::Any: {
        Value v = evalOperand(a, dot);
        return v.host() == Value::Host::FloatConstant ? Value(v.asFloat()) : v;
      }
      default:
        throw ExecError(fmt::format("can't handle {} for arg of type {}", operandText(a), type));
    }
  }

  // An evaluated argument against a parameter: nil or missing is the zero value of a type that
  // has nil; otherwise the types must be the same.
  static Value checkArg(const Value& v, Param p) {
    std::string_view type = ParamTypeName(p);
    if (v.isMissing() || v.host() == Value::Host::UntypedNil) {
      if (nilable(p)) return Value::Null().withHost(Value::Host::UntypedNil);
      throw ExecError(fmt::format("invalid value; expected {}", type));
    }
    if (p == Param::Any) return v;
    // A null of the data is an empty interface value, of no parameter's type.
    std::string got = v.kind() == Value::Kind::Null ? "interface {}" : TypeName(v);
    if (got != type) {
      throw ExecError(fmt::format("wrong type for value; expected {}; got {}", type, got));
    }
    return v;
  }

  Value callFunc(const Operand& fnOp, const Command& cmd, const Value& dot, const Value* final) {
    const std::string& name = fnOp.name;
    const FuncDef* def = FindFunc(name);
    int argc = static_cast<int>(cmd.args.size()) - 1 + (final ? 1 : 0);
    if (def->maxArgs >= 0 && def->minArgs == def->maxArgs && argc != def->minArgs) {
      mark(cmd.pos, cmd.end);
      throw ExecError(
          fmt::format("wrong number of args for {}: want {} got {}", name, def->minArgs, argc));
    }
    if (argc < def->minArgs) {
      mark(cmd.pos, cmd.end);
      throw ExecError(fmt::format("wrong number of args for {}: want at least {} got {}", name,
                                  def->minArgs, argc));
    }
    if (def->maxArgs >= 0 && argc > def->maxArgs) {
      mark(cmd.pos, cmd.end);
      throw ExecError(fmt::format("wrong number of args for {}: want at most {} got {}", name,
                                  def->maxArgs, argc));
    }
    // and / or stop at the first value that decides the result.
    if (name == "and" || name == "or") {
      Value v;
      for (int k = 0; k < argc; ++k) {
        v = k + 1 < static_cast<int>(cmd.args.size()) ? evalOperand(cmd.args[k + 1], dot) : *final;
        bool truth = IsTrue(v);
        if ((name == "and" && !truth) || (name == "or" && truth)) break;
      }
      return v;
    }
    std::vector<Value> args;
    args.reserve(static_cast<std::size_t>(argc));
    if (&cmd == outputLast_ && (name == "html" || name == "urlquery")) {
      // The page's escaper takes their place. Called alone, either joins its arguments as print
      // does ("<nil>" for nil). Piped, html escapes the piped value alone and never evaluates
      // its arguments (a nil value reads as "<no value>"); urlquery runs as itself.
      if (!final) {
        for (std::size_t k = 1; k < cmd.args.size(); ++k) {
          args.push_back(evalOperand(cmd.args[k], dot));
        }
        mark(cmd.pos, cmd.end);
        std::string text = Sprint(args, env_);
        env_.charge(text.size());
        return Value(name == "html" ? HtmlEscapeString(text) : QueryEscape(text));
      }
      if (name == "html") {
        std::string text = final->isNil() ? std::string("<no value>")
                                          : Sprint(std::span<const Value>(final, 1), env_);
        env_.charge(text.size());
        return Value(HtmlEscapeString(text));
      }
    }
    for (std::size_t k = 1; k < cmd.args.size(); ++k) args.push_back(evalOperand(cmd.args[k], dot));
    if (final) args.push_back(*final);
    mark(cmd.pos, cmd.end);
    try {
      // A function's nil result is a nil interface value (see evalPipeline).
      Value r = def->fn(env_, args);
      if (r.kind() == Value::Kind::Null) return Value::Null();
      return r;
    } catch (const FuncError& e) {
      throw ExecError(fmt::format("error calling {}: {}", name, e.what()));
    }
  }
};

}  // namespace

core::Result<std::string> Template::Execute(const nlohmann::json& data,
                                            const ExecOptions& opts) const {
  // A fresh Executor for each call keeps variables, output and limit counters separate between
  // executions of the same template.
  Executor ex(*impl_, opts);
  return ex.run(data);
}

}  // namespace workload::tmpl
