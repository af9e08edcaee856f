// Date and time functions, on the engine's clock.
#include <chrono>

#include "workload/tmpl/funcs/support.hpp"

namespace workload::tmpl::funcs::dates {
namespace {

Value fnNow(Env& env, Args) {
  auto t = env.now();
  return Value(
      Time{std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count()});
}
Value fnDate(Env& env, Args a) {
  const std::string& layout = str(env, a[0]);
  Time t;
  switch (a[1].kind()) {
    case Value::Kind::Time:
      t = a[1].asTime();
      break;
    case Value::Kind::Int:
      t.unixNanos = wrapMul(a[1].asInt(), 1'000'000'000);
      break;
    default:
      t = fnNow(env, {}).asTime();  // anything else means now
  }
  env.step(layout.size());
  return made(env, FormatTime(t, layout));
}

}  // namespace
}  // namespace workload::tmpl::funcs::dates

namespace workload::tmpl::funcs {

void AddDatesFuncs(FuncTable& t) {
  using namespace dates;
  AddFuncs(t, {
                  {"now", {0, 0, fnNow}},
                  {"date", {2, 2, fnDate}},
              });
}

}  // namespace workload::tmpl::funcs
