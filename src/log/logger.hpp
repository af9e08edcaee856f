#pragma once
// The structured logger every component receives. A Logger is a cheap value: a shared sink
// plus a name chain, values added with WithValues and a verbosity. Pairs are given as a flat
// list, key then value:  log.Info("cluster started", "clusterName", name, "took", elapsed);
//
// The namespace is `logging` (a namespace called `log` would collide with ::log of <cmath>).
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/duration.hpp"
#include "core/error.hpp"

namespace logging {

using Value = nlohmann::ordered_json;

// Conversion of pair values into JSON values of their natural kind.
inline Value ToValue(const Value& v) { return v; }
// Invalid UTF-8 inside the value is replaced rather than thrown on.
inline Value ToValue(const nlohmann::json& v) {
  return Value::parse(v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}
inline Value ToValue(std::string_view s) { return Value(std::string(s)); }
inline Value ToValue(const std::string& s) { return Value(s); }
inline Value ToValue(const char* s) { return s ? Value(std::string(s)) : Value(nullptr); }
inline Value ToValue(bool b) { return Value(b); }
inline Value ToValue(std::nullptr_t) { return Value(nullptr); }
// Time spans are written as seconds in floating point.
inline Value ToValue(core::Duration d) { return Value(d.Seconds()); }
template <class Rep, class Per>
Value ToValue(std::chrono::duration<Rep, Per> d) {
  return Value(std::chrono::duration<double>(d).count());
}
inline Value ToValue(const core::Error& e) {
  return e ? Value(e.message()) : Value(nullptr);
}
template <class T>
  requires(std::is_arithmetic_v<T> && !std::is_same_v<T, bool>)
Value ToValue(T v) {
  return Value(v);
}
template <class T>
  requires(std::is_enum_v<T>)
Value ToValue(T v) {
  return Value(static_cast<std::underlying_type_t<T>>(v));
}
template <class T>
Value ToValue(const std::vector<T>& v) {
  Value a = Value::array();
  for (const auto& x : v) a.push_back(ToValue(x));
  return a;
}
template <class T>
Value ToValue(const std::map<std::string, T>& m) {
  Value o = Value::object();
  for (const auto& [k, x] : m) o[k] = ToValue(x);
  return o;
}
template <class T>
Value ToValue(const std::shared_ptr<T>& p) {
  return p ? ToValue(*p) : Value(nullptr);
}

// One record as handed to a sink.
struct Record {
  enum class Kind { Info, Error };
  Kind kind = Kind::Info;
  int verbosity = 0;
  std::string name;          // name chain joined with "."; empty when there is none
  std::string message;
  std::vector<Value> pairs;  // flat key/value list: WithValues pairs first, then the record's
  core::Error error;         // error records only; may be empty
};

// Texts of the error records that report a malformed key/value list.
inline constexpr std::string_view kOddPairsMessage =
    "malformed key/value list: odd number of entries";
inline constexpr std::string_view kNonTextKeyMessage =
    "malformed key/value list: key is not a text";

// Where records go. Implementations are thread-safe.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual bool Enabled(int verbosity) const = 0;
  virtual void Write(Record record) = 0;
  // Runs the closers (only the file log has any).
  virtual core::Error Close() { return {}; }
  // Called with an error record describing a malformed key/value list in a call; the call's
  // surplus entries are already dropped. A development sink aborts the process here.
  virtual void ReportMalformed(Record problem) { Write(std::move(problem)); }
};

// A sink that is never enabled and drops everything.
std::shared_ptr<Sink> NullSink();

class Logger {
 public:
  Logger();  // writes to the null sink
  explicit Logger(std::shared_ptr<Sink> sink, bool owner = false);

  template <class... A>
  void Info(std::string_view msg, A&&... kv) const {
    if (!Enabled()) return;
    InfoKV(msg, {ToValue(std::forward<A>(kv))...});
  }
  template <class... A>
  void Error(const core::Error& err, std::string_view msg, A&&... kv) const {
    ErrorKV(err, msg, {ToValue(std::forward<A>(kv))...});
  }
  template <class... A>
  Logger WithValues(A&&... kv) const {
    return WithValuesKV({ToValue(std::forward<A>(kv))...});
  }
  Logger V(int level) const;
  Logger WithName(std::string_view name) const;
  bool Enabled() const;
  // Closes the sink when this is the logger that owns it; derived loggers do nothing.
  core::Error Close() const;

  void InfoKV(std::string_view msg, std::vector<Value> kv) const;
  void ErrorKV(const core::Error& err, std::string_view msg, std::vector<Value> kv) const;
  Logger WithValuesKV(std::vector<Value> kv) const;

  int verbosity() const { return verbosity_; }
  const std::string& name() const { return name_; }
  const std::shared_ptr<Sink>& sink() const { return sink_; }

 private:
  // Drops the malformed tail of kv and reports it to the sink.
  void checked(std::vector<Value>& kv) const;

  std::shared_ptr<Sink> sink_;
  std::string name_;
  std::vector<Value> values_;
  int verbosity_ = 0;
  bool owner_ = false;
};

}  // namespace logging
