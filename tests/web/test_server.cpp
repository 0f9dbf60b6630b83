// A WebShell serving the test page with a toy binding table, for the browser tests.
// Prints "start: <address>" on standard output once it listens; its log goes to standard error.
// Usage: webshell_test_server [--port N]
#include <cstdio>
#include <cstring>
#include <string>

#include <glib.h>

#include "shell/web_shell.h"
#include "toy_bindings.h"

int main(int argc, char** argv) {
  using namespace corvel;
  using namespace corvel::shell;
  // A critical from GLib or libsoup is a fault the tests must see.
  g_log_set_always_fatal(static_cast<GLogLevelFlags>(G_LOG_FATAL_MASK | G_LOG_LEVEL_CRITICAL));
  WebShellOptions options;
  for (int i = 1; i + 1 < argc; i++) {
    if (std::strcmp(argv[i], "--port") == 0) options.port = std::atoi(argv[i + 1]);
  }
  // Dialogs answer with a path made from their title, so a test can see which one was asked.
  options.dialogs = [](DialogKind, const DialogOptions& d) -> Result<std::string> {
    return d.title.empty() ? std::string() : "/picked/" + d.title;
  };
  WebShell shell(options);
  WindowOptions window;
  window.title = "Corvel shell test";
  window.assetRoot = "/corvel/test-page";
  window.bindings = ToyBindings(shell);
  window.onStartup = [&] {
    // Sent before any page exists: kept until the page says it is ready.
    shell.Emit("early", 1);
    shell.Emit("early", Json{{"text", "two"}});
    std::printf("start: %s\n", shell.StartAddress().c_str());
    std::fflush(stdout);
  };
  Error err = shell.Run(std::move(window));
  if (err) {
    std::fprintf(stderr, "webshell_test_server: %s\n", err.message().c_str());
    return 1;
  }
  return 0;
}
