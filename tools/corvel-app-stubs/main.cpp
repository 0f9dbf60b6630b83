// Prints the page's binding stubs (bindings.js) for the application object's binding table; run
// at build time. The table is taken from a real App over an empty queue in a temporary folder.
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <system_error>

#include "app/app.h"
#include "queue/manager.h"
#include "shell/binding_stubs.h"

int main() {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path dir = fs::temp_directory_path(ec) / "corvel-app-stubs-XXXXXX";
  std::string tmpl = dir.string();
  if (ec || mkdtemp(tmpl.data()) == nullptr) {
    std::perror("corvel-app-stubs: temporary folder");
    return 1;
  }
  int rc = 1;
  {
    auto mgr = corvel::queue::Manager::New(tmpl);
    if (!mgr) {
      std::cerr << "corvel-app-stubs: " << mgr.error().message() << "\n";
    } else {
      corvel::app::Options opts;
      opts.defaultDir = tmpl;
      auto app = corvel::app::App::NewApp(*mgr, tmpl, std::move(opts));
      std::cout << corvel::shell::BindingStubsScript(app->Bindings());
      rc = std::cout.good() ? 0 : 1;
    }
  }
  fs::remove_all(tmpl, ec);
  return rc;
}
