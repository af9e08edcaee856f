// The one place that joins the families' tables.
#include "workload/tmpl/funcs/support.hpp"

namespace workload::tmpl {

namespace {

const funcs::FuncTable& table() {
  // Built once, on first use; a function-local static is initialised thread-safely.
  static const funcs::FuncTable t = [] {
    funcs::FuncTable all;
    funcs::AddBuiltinFuncs(all);
    funcs::AddStringsFuncs(all);
    funcs::AddRegexFuncs(all);
    funcs::AddWordCaseFuncs(all);
    funcs::AddListsFuncs(all);
    funcs::AddDictsFuncs(all);
    funcs::AddNumbersFuncs(all);
    funcs::AddDatesFuncs(all);
    funcs::AddEncodingFuncs(all);
    funcs::AddCryptoFuncs(all);
    funcs::AddCertFuncs(all);
    funcs::AddVersionsFuncs(all);
    funcs::AddPathsFuncs(all);
    funcs::AddTypesFuncs(all);
    funcs::AddDefaultsFuncs(all);
    return all;
  }();
  return t;
}

}  // namespace

const FuncDef* FindFunc(std::string_view name) {
  const auto& t = table();
  auto it = t.find(name);
  return it == t.end() ? nullptr : &it->second;
}

}  // namespace workload::tmpl
