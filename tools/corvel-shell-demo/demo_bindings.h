// A toy binding table for trying and testing the shells before the application object exists.
//
//   Hello()                 → {"greeting": text, "version": "1.1.2"}
//   Add(a, b)               → a + b (numbers)
//   Echo(...args)           → the arguments, as one array
//   Fail(text)              → fails with exactly this text
//   Sleep(ms)               → ms, after waiting that long (at most 10 s): a slow binding
//   EmitEvents(name, count) → count, after emitting `count` events `name` with payloads
//                             {"seq": 0..count-1, "of": count} from the calling thread
//   ShowWindow()            → shows the window
//   Quit()                  → asks the shell to quit
#pragma once

#include <functional>
#include <string>

#include "shell/shell.h"

namespace corvel::demo {

struct DemoHooks {
  std::function<void(const std::string& name, const Json& payload)> emit;  // to the page
  std::function<void()> show;
  std::function<void()> quit;
};

// The hooks may be empty (as when only the names are needed); the methods then do nothing there.
shell::Bindings DemoBindings(DemoHooks hooks);

}  // namespace corvel::demo
