// A toy binding table for the shell's tests: echo, arithmetic, errors, event streams, slow calls,
// dialogs and quit, plus a counter of every call that reached a handler.
#pragma once

#include "shell/shell.h"

namespace corvel::shell {

Bindings ToyBindings(Shell& shell);

}  // namespace corvel::shell
