#pragma once
// The values templates work with: what JSON holds plus "missing" (a map key that is not there)
// and a point in time. Lists and maps are shared by reference, as in the template language's own
// host, so `set` on a map is seen through every variable that holds it.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace workload::tmpl {

class Value;
using List = std::vector<Value>;
using Map = std::map<std::string, Value, std::less<>>;

// A point in time as the template language's host keeps it: seconds counted from the start of
// year 1 (so the host's zero time and far years fit), nanoseconds, and the zone it is shown in
// (a handle of gotime.hpp's zones; 0 is UTC). Trivially copyable, as small as a pointer pair.
struct Time {
  std::int64_t sec = 0;
  std::int32_t nsec = 0;  // 0 .. 999999999
  std::uint32_t zone = 0;
};

class Value {
 public:
  enum class Kind : std::uint8_t { Missing, Null, Bool, Int, Float, String, List, Map, Time };

  Value() = default;  // missing
  static Value Null() { return Value(std::nullptr_t{}); }
  Value(std::nullptr_t) : v_(std::nullptr_t{}) {}
  Value(bool b) : v_(b) {}
  Value(std::int64_t i) : v_(i) {}
  Value(int i) : v_(static_cast<std::int64_t>(i)) {}
  Value(double d) : v_(d) {}
  Value(std::string s) : v_(std::make_shared<const std::string>(std::move(s))) {}
  Value(std::string_view s) : Value(std::string(s)) {}
  Value(const char* s) : Value(std::string(s)) {}
  Value(std::shared_ptr<List> l) : v_(std::move(l)) {}
  Value(std::shared_ptr<Map> m) : v_(std::move(m)) {}
  Value(Time t) : v_(t) {}

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool isMissing() const { return kind() == Kind::Missing; }
  // Missing or null: the "nil" of the template language.
  bool isNil() const { return kind() == Kind::Missing || kind() == Kind::Null; }
  bool isNumber() const { return kind() == Kind::Int || kind() == Kind::Float; }

  bool asBool() const { return std::get<bool>(v_); }
  std::int64_t asInt() const { return std::get<std::int64_t>(v_); }
  double asFloat() const { return std::get<double>(v_); }
  const std::string& asString() const { return *std::get<StrPtr>(v_); }
  const std::shared_ptr<List>& asList() const { return std::get<std::shared_ptr<List>>(v_); }
  const std::shared_ptr<Map>& asMap() const { return std::get<std::shared_ptr<Map>>(v_); }
  Time asTime() const { return std::get<Time>(v_); }

 private:
  using StrPtr = std::shared_ptr<const std::string>;
  // Order matches Kind.
  std::variant<std::monostate, std::nullptr_t, bool, std::int64_t, double, StrPtr,
               std::shared_ptr<List>, std::shared_ptr<Map>, Time>
      v_;
};

// The host language's type name of a value, used in messages ("string", "int", "float64",
// "[]interface {}", "map[string]interface {}", "<nil>").
std::string TypeName(const Value& v);

// Truth as `if` sees it: false, 0, "", empty list or map, nil and missing are false.
bool IsTrue(const Value& v);

}  // namespace workload::tmpl
