// Prints the page's binding stubs for the demo's binding table (run at build time).
#include <iostream>

#include "demo_bindings.h"
#include "shell/binding_stubs.h"

int main() {
  std::cout << corvel::shell::BindingStubsScript(corvel::demo::DemoBindings({}));
  return std::cout.good() ? 0 : 1;
}
