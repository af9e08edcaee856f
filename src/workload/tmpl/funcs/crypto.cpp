// Cryptographic functions: passwords, keys and certificates, encryption, random texts.
#include "workload/tmpl/funcs/support.hpp"

namespace workload::tmpl::funcs {

void AddCryptoFuncs(FuncTable& t) {
  // None yet; this family's functions and their names go here.
  AddFuncs(t, {});
}

}  // namespace workload::tmpl::funcs
