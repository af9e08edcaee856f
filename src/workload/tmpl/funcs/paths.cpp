// Path and URL functions.
#include "workload/tmpl/funcs/support.hpp"

namespace workload::tmpl::funcs {

void AddPathsFuncs(FuncTable& t) {
  // None yet; this family's functions and their names go here.
  AddFuncs(t, {});
}

}  // namespace workload::tmpl::funcs
