#pragma once
// The values templates work with: what JSON holds plus "missing" (a map key that is not there)
// and a point in time. Lists and maps are shared by reference, as in the template language's own
// host, so `set` on a map is seen through every variable that holds it.
//
// Besides its kind, a value carries the host language's type where one kind stands for several
// of them (int, int64 and a JSON number kept in integer form; []string and []interface {}; ...),
// so that typeOf, kindOf, deepEqual and the comparisons tell them apart as the host does. The
// tag is one byte: a value stays as small as a pointer pair.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <new>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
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

  // The host type, where the kind alone does not say it. Natural is the kind's own type: int64
  // for Int, float64 for Float, []interface {} for List, map[string]interface {} for Map.
  enum class Host : std::uint8_t {
    Natural,
    // Null kind
    UntypedNil,  // the constant nil written in the template (typed parameters take it as their
                 // zero value: a nil map), as against a null of the data
    // Float kind
    FloatConstant,  // a float written in the template, while it is an argument: a whole one
                    // fits an int parameter, as the host's untyped constants do
    // Int kind
    GoInt,     // int: constants in the template, len, atoi, int, range indexes
    Float64,   // float64 with no fraction, from JSON data: kept in integer form
    Uint8,     // a byte (index of a text)
    Int32,     // a rune
    Duration,  // time.Duration (nanoseconds), printed as "1h2m3s"
    Month,     // time.Month (1..12), printed as its name
    Weekday,   // time.Weekday (0 is Sunday), printed as its name
    Uint64,    // uint64 (a version's parts), in the same 64 bits
    // List kind
    Strings,     // []string
    Ints,        // []int
    Lists,       // [][]interface {}
    NilList,     // a nil []interface {} (rest of an empty list, concat of none): empty, JSON null
    NilStrings,  // a nil []string (regexFindAll without a match): empty, JSON null
    Bytes,       // []uint8 (a method's encoded form): its elements are Uint8 values
    // Time kind
    Location,  // *time.Location: the zone of the time (its instant is not used)
    // Map kind
    StringMap,  // map[string]string
    // Opaque values of the library, held as maps of their fields
    SemverVersion,  // *semver.Version
    SemverValue,    // semver.Version, as its Inc and Set methods return it: no pointer methods
    Certificate,    // sprig.certificate {Cert, Key}
  };

  Value() noexcept : kind_(Kind::Missing) {}  // missing
  static Value Null() { return Value(std::nullptr_t{}); }
  Value(std::nullptr_t) noexcept : kind_(Kind::Null) {}
  Value(bool b) noexcept : b_(b), kind_(Kind::Bool) {}
  Value(std::int64_t i) noexcept : i_(i), kind_(Kind::Int) {}
  Value(int i) noexcept : Value(static_cast<std::int64_t>(i)) {}
  Value(double d) noexcept : d_(d), kind_(Kind::Float) {}
  Value(std::string s)
      : s_(std::make_shared<const std::string>(std::move(s))), kind_(Kind::String) {}
  Value(std::string_view s) : Value(std::string(s)) {}
  Value(const char* s) : Value(std::string(s)) {}
  Value(std::shared_ptr<List> l) noexcept : l_(std::move(l)), kind_(Kind::List) {}
  Value(std::shared_ptr<Map> m) noexcept : m_(std::move(m)), kind_(Kind::Map) {}
  Value(Time t) noexcept : t_(t), kind_(Kind::Time) {}

  Value(const Value& o) noexcept : kind_(o.kind_), host_(o.host_) { copyFrom(o); }
  Value(Value&& o) noexcept : kind_(o.kind_), host_(o.host_) {
    moveFrom(std::move(o));
    o.destroy();  // a moved-from value is missing, never a dangling text, list or map
    o.kind_ = Kind::Missing;
    o.host_ = Host::Natural;
  }
  Value& operator=(const Value& o) noexcept {
    if (this != &o) {
      Value t(o);
      destroy();
      kind_ = t.kind_;
      host_ = t.host_;
      moveFrom(std::move(t));
    }
    return *this;
  }
  Value& operator=(Value&& o) noexcept {
    if (this != &o) {
      // o may be held inside this value's own list or map: take it before letting go.
      Value t(std::move(o));
      destroy();
      kind_ = t.kind_;
      host_ = t.host_;
      moveFrom(std::move(t));
    }
    return *this;
  }
  ~Value() { destroy(); }

  Kind kind() const { return kind_; }
  Host host() const { return host_; }
  // The same value seen as another host type of its kind.
  Value withHost(Host h) const& {
    Value v(*this);
    v.host_ = h;
    return v;
  }
  Value withHost(Host h) && {
    host_ = h;
    return std::move(*this);
  }

  bool isMissing() const { return kind() == Kind::Missing; }
  // Missing or null: the "nil" of the template language.
  bool isNil() const { return kind() == Kind::Missing || kind() == Kind::Null; }
  bool isNumber() const { return kind() == Kind::Int || kind() == Kind::Float; }

  bool asBool() const { return check(Kind::Bool), b_; }
  std::int64_t asInt() const { return check(Kind::Int), i_; }
  double asFloat() const { return check(Kind::Float), d_; }
  const std::string& asString() const { return check(Kind::String), *s_; }
  const std::shared_ptr<List>& asList() const { return check(Kind::List), l_; }
  const std::shared_ptr<Map>& asMap() const { return check(Kind::Map), m_; }
  Time asTime() const { return check(Kind::Time), t_; }

 private:
  using StrPtr = std::shared_ptr<const std::string>;

  void check(Kind k) const {
    if (kind_ != k) throw std::bad_variant_access();
  }
  void copyFrom(const Value& o) noexcept {
    switch (o.kind_) {
      case Kind::Bool:
        b_ = o.b_;
        break;
      case Kind::Int:
        i_ = o.i_;
        break;
      case Kind::Float:
        d_ = o.d_;
        break;
      case Kind::Time:
        new (&t_) Time(o.t_);
        break;
      case Kind::String:
        new (&s_) StrPtr(o.s_);
        break;
      case Kind::List:
        new (&l_) std::shared_ptr<List>(o.l_);
        break;
      case Kind::Map:
        new (&m_) std::shared_ptr<Map>(o.m_);
        break;
      default:
        break;
    }
  }
  void moveFrom(Value&& o) noexcept {
    switch (o.kind_) {
      case Kind::String:
        new (&s_) StrPtr(std::move(o.s_));
        break;
      case Kind::List:
        new (&l_) std::shared_ptr<List>(std::move(o.l_));
        break;
      case Kind::Map:
        new (&m_) std::shared_ptr<Map>(std::move(o.m_));
        break;
      case Kind::Time:
        new (&t_) Time(std::move(o.t_));
        break;
      default:
        copyFrom(o);
        break;
    }
  }
  void destroy() noexcept {
    switch (kind_) {
      case Kind::String:
        s_.~StrPtr();
        break;
      case Kind::List:
        l_.~shared_ptr<List>();
        break;
      case Kind::Map:
        m_.~shared_ptr<Map>();
        break;
      case Kind::Time:
        t_.~Time();
        break;
      default:
        break;
    }
  }

  union {
    bool b_;
    std::int64_t i_;
    double d_;
    Time t_;
    StrPtr s_;
    std::shared_ptr<List> l_;
    std::shared_ptr<Map> m_;
  };
  Kind kind_;
  Host host_ = Host::Natural;
};
// The payload (a pointer pair, or a time) and the two tag bytes.
static_assert(sizeof(Value) <= std::max(sizeof(std::shared_ptr<Map>), sizeof(Time)) + 8,
              "a value stays as small as its payload and its tags");

// A version of the library, as a pointer or as a value: both print and encode as their text.
inline bool IsVersion(const Value& v) {
  return v.host() == Value::Host::SemverVersion || v.host() == Value::Host::SemverValue;
}

// The host language's type name of a value, used in messages and by typeOf ("string", "int",
// "int64", "float64", "[]interface {}", "[]string", "map[string]interface {}", "<nil>").
std::string TypeName(const Value& v);
// The host's kind of a value as kindOf names it ("int", "float64", "slice", "map", "struct",
// "ptr", "invalid" for nil).
std::string KindName(const Value& v);

// Truth as `if` sees it: false, 0, "", empty list or map, nil and missing are false.
bool IsTrue(const Value& v);

}  // namespace workload::tmpl
