// The page's binding stubs (bindings.js), written at build time from a binding table's method
// names, so the page's corvel.api holds exactly the methods the program binds.
#pragma once

#include <string>

#include "shell/shell.h"

namespace corvel::shell {

// The script text: `corvel.bind([...names in table order...]);` with a header line.
std::string BindingStubsScript(const Bindings& bindings);

}  // namespace corvel::shell
