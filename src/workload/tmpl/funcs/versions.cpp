// Semantic version functions.
#include "workload/tmpl/funcs/support.hpp"

namespace workload::tmpl::funcs {

void AddVersionsFuncs(FuncTable& t) {
  // None yet; this family's functions and their names go here.
  AddFuncs(t, {});
}

}  // namespace workload::tmpl::funcs
