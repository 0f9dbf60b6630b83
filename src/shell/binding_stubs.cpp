#include "shell/binding_stubs.h"

namespace corvel::shell {

std::string BindingStubsScript(const Bindings& bindings) {
  Json names = Json::array();
  for (const auto& [name, handler] : bindings) names.push_back(name);
  return "// Written at build time from the program's binding table: do not edit.\n"
         "corvel.bind(" + DumpCompact(names) + ");\n";
}

}  // namespace corvel::shell
