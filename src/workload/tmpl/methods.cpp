// The one way from a value of the host's types to its methods: each family keeps its own table.
#include "workload/tmpl/methods.hpp"

namespace workload::tmpl {

std::string_view ParamTypeName(Param p) {
  switch (p) {
    case Param::String: return "string";
    case Param::Int: return "int";
    case Param::Duration: return "time.Duration";
    case Param::Time: return "time.Time";
    case Param::Location: return "*time.Location";
    case Param::Bytes: return "[]uint8";
    case Param::VersionPtr: return "*semver.Version";
    case Param::Any: return "interface {}";
  }
  // Reached only by a value outside the enumerators, since each of them returns above.
  return "";
}

// The host tag is tried first because durations, months and weekdays are Int values, and versions
// are maps, that the kind alone can't tell from plain ones.
const MethodDef* FindMethod(const Value& self, std::string_view name) {
  switch (self.host()) {
    case Value::Host::Duration:
    case Value::Host::Month:
    case Value::Host::Weekday:
    case Value::Host::Location: return FindTimeMethod(self, name);
    case Value::Host::SemverVersion:
    case Value::Host::SemverValue: return FindVersionMethod(self, name);
    default: break;
  }
  // An ordinary time carries the Natural tag, so it passes the switch and is known by its kind.
  if (self.kind() == Value::Kind::Time) return FindTimeMethod(self, name);
  return nullptr;
}

Value MakeBytes(Env& env, std::string_view s) {
  auto l = env.newList();
  // Each byte becomes a whole Value, so the charge is per element and comes before the allocation:
  // 10 bytes cost 240 where a Value takes 24.
  env.charge(s.size() * sizeof(Value));
  l->reserve(s.size());
  // Unsigned, so that byte 0xE9 becomes 233 and not -23 where char is signed.
  for (unsigned char c : s) {
    l->push_back(Value(static_cast<std::int64_t>(c)).withHost(Value::Host::Uint8));
  }
  return Value(l).withHost(Value::Host::Bytes);
}

}  // namespace workload::tmpl
