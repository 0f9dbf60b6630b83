// corvel-shell-demo: the GTK window with a toy binding table and a small page.
//   corvel-shell-demo [--hidden]
// --hidden starts with the window hidden; the page still loads (it shows itself after 2 s).
#include <cstring>
#include <iostream>

#include "demo_bindings.h"
#include "shell/gtk_shell.h"

int main(int argc, char** argv) {
  corvel::shell::GtkShell shell;
  corvel::shell::WindowOptions opts;
  opts.title = "Corvel shell demo";
  opts.width = 960;
  opts.height = 640;
  opts.minWidth = 640;
  opts.minHeight = 420;
  opts.assetRoot = "/corvel/demo";
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--hidden") == 0) opts.startHidden = true;
  opts.bindings = corvel::demo::DemoBindings({
      .emit = [&shell](const std::string& name, const corvel::Json& payload) { shell.Emit(name, payload); },
      .show = [&shell] { shell.Show(); },
      .quit = [&shell] { shell.Quit(); },
  });
  opts.onStartup = [&shell] { shell.Emit("demo:log", "the window started; this event waited for the page"); };
  if (auto err = shell.Run(std::move(opts))) {
    std::cerr << "corvel-shell-demo: " << err.message() << "\n";
    return 1;
  }
  return 0;
}
