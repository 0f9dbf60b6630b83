// Process entry: the command line decides between the native-messaging host (one browser
// request, then exit) and the desktop application.
#include <signal.h>

#include <cstdio>
#include <string>
#include <vector>

#include "host/identity.h"
#include "host/messaging.h"
#include "host/register.h"
#include "ipc/pipe.h"

namespace {

using namespace corvel;

int hostMode(const std::string& origin) {
  ::signal(SIGPIPE, SIG_IGN);  // a browser that went away is a failed write, not a crash
  return host::Serve(origin) ? 1 : 0;
}

// Until the desktop interface exists, the application only holds the instance socket: it
// accepts "show" and refuses downloads, so the browser is never told a dropped download was
// taken.
Error placeholderHandler(const ipc::Job& job) {
  if (job.action == "show") {
    std::fprintf(stderr, "corvel: show requested\n");
    return {};
  }
  return Error::New("desktop interface not built yet");
}

int desktopMode() {
  // Termination requests are taken by sigwait below; block them before any thread starts so
  // that every thread inherits the mask.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  auto listener = ipc::Listen(placeholderHandler);
  if (!listener) {
    ipc::Job show;
    show.action = "show";
    (void)ipc::Dial(show);
    return 0;
  }
  (void)host::Register();
  std::fprintf(stderr, "corvel: desktop interface not built yet; serving the instance socket until stopped\n");
  int sig = 0;
  sigwait(&stop, &sig);
  (*listener)->Close();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  host::Version = CORVEL_VERSION;
  std::vector<std::string> args(argv + 1, argv + argc);
  if (auto origin = host::HostModeOrigin(args)) return hostMode(*origin);
  return desktopMode();
}
