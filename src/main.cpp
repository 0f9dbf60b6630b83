// Process entry: the command line decides between the native-messaging host (one browser
// request, then exit) and the desktop application.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/app.h"
#include "app/desktop_linux.h"
#include "base/context.h"
#include "host/identity.h"
#include "host/messaging.h"
#include "host/register.h"
#include "ipc/pipe.h"
#include "platform/platform.h"
#include "queue/manager.h"
#include "queue/store.h"
#include "rpc/server.h"
#include "shell/gtk_shell.h"
#include "shell/web_shell.h"
#include "sysint/autostart.h"
#include "sysint/tray.h"

// Sanitizer builds only: fontconfig, JavaScriptCore and GLib's start-up keep process-wide caches
// until exit, which the leak checker would report at every quit.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\nleak:libjavascriptcoregtk-4.1.so\nleak:_dl_init\n";
}

namespace {

using namespace corvel;

int hostMode(const std::string& origin) {
  ::signal(SIGPIPE, SIG_IGN);  // a browser that went away is a failed write, not a crash
  return host::Serve(origin) ? 1 : 0;
}

bool hasArg(const std::vector<std::string>& args, const std::string& want) {
  for (const auto& a : args)
    if (a == want) return true;
  return false;
}

// A display the GTK window can open on.
bool displayAvailable() {
  auto set = [](const char* name) {
    const char* v = std::getenv(name);
    return v != nullptr && *v != '\0';
  };
  return set("DISPLAY") || set("WAYLAND_DISPLAY");
}

// The tray artwork is written out as an icon theme, because the indicator takes icons by name.
// Without a tray host there is no tray: the window then quits when closed instead of hiding into
// an icon nobody can see.
std::optional<sysint::TrayIcon> installTrayIcon() {
  if (!sysint::TrayHostPresent()) return std::nullopt;
  auto data = platform::DataDir();
  if (!data) return std::nullopt;
  auto icon = sysint::InstallTrayIcon(*data + "/Brisko/icons");
  if (!icon) return std::nullopt;
  return *icon;
}

// The window's options; the caller adds onStartup.
shell::WindowOptions windowOptions(app::App& a, bool minimized) {
  shell::WindowOptions o;
  o.title = "Corvel Download Manager";
  o.width = 1320;
  o.height = 800;
  o.minWidth = 940;
  o.minHeight = 580;
  o.background = {13, 15, 20, 255};
  o.startHidden = minimized;
  o.assetRoot = "/corvel/app";
  o.bindings = a.Bindings();
  o.onBeforeClose = [&a] { return a.beforeClose(); };
  o.onShutdown = [&a] { a.shutdown(); };
  return o;
}

// Turns SIGINT and SIGTERM into a clean quit through the shell. The handler is installed first
// thing and only writes a byte to a pipe (libraries may start threads that do not block signals,
// so sigwait cannot be relied on). Watch, called once the shell runs, reads the pipe on a thread
// of its own and asks the shell to quit, so a signal that came during start-up is not lost.
class QuitOnSignal {
 public:
  QuitOnSignal() {
    if (pipe2(fds_, O_CLOEXEC) != 0) return;
    writeEnd.store(fds_[1]);
    struct sigaction sa {};
    sa.sa_handler = [](int) {
      int fd = writeEnd.load();
      if (fd >= 0) (void)!write(fd, "q", 1);
    };
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
  }
  void Watch(shell::Shell& sh) {
    if (fds_[0] < 0 || thread_.joinable()) return;
    thread_ = std::thread([this, &sh] {
      char c = 0;
      while (read(fds_[0], &c, 1) == 1 && c == 'q') sh.Quit();
    });
  }
  // Ends the watch (before the shell goes away); later signals wait in the pipe.
  void Stop() {
    if (!thread_.joinable()) return;
    (void)!write(fds_[1], "x", 1);
    thread_.join();
  }
  ~QuitOnSignal() {
    // Signals from here on end the process as usual.
    ::signal(SIGINT, SIG_DFL);
    ::signal(SIGTERM, SIG_DFL);
    if (fds_[0] < 0) return;
    Stop();
    writeEnd.store(-1);
    close(fds_[0]);
    close(fds_[1]);
  }
  QuitOnSignal(const QuitOnSignal&) = delete;
  QuitOnSignal& operator=(const QuitOnSignal&) = delete;

 private:
  static inline std::atomic<int> writeEnd{-1};
  int fds_[2] = {-1, -1};
  std::thread thread_;
};

int desktopMode(const std::vector<std::string>& args) {
  QuitOnSignal quitOnSignal;
  ::signal(SIGPIPE, SIG_IGN);

  auto stateDir = queue::StateDir();
  if (!stateDir) return 1;
  auto mgr = queue::Manager::New(*stateDir);
  if (!mgr) return 1;

  const bool gui = displayAvailable();
  std::unique_ptr<shell::Shell> sh;
  shell::WebShell* web = nullptr;
  if (gui) {
    sh = std::make_unique<shell::GtkShell>();
  } else {
    auto w = std::make_unique<shell::WebShell>();
    web = w.get();
    sh = std::move(w);
  }

  app::Options opts;
  opts.desktop = app::LinuxDesktop(gui ? installTrayIcon() : std::nullopt);
  auto application = app::App::NewApp(*mgr, *stateDir, std::move(opts));

  auto listener = ipc::Listen([application](const ipc::Job& job) { return application->fromBrowser(job); });
  if (!listener) {
    ipc::Job show;
    show.action = "show";
    (void)ipc::Dial(show);
    return 0;
  }
  // Remote control over aria2's JSON-RPC, when the settings enable it: loopback only, served
  // until this function returns. A failure to listen is reported and the program runs on.
  std::unique_ptr<rpc::Server> remoteControl;
  if (const auto s = application->settings(); s.RpcEnabled) {
    auto dispatcher = rpc::Dispatcher::New(application, *mgr, {.shutdown = [application] { application->Quit(); }});
    auto started = rpc::Server::Start(
        dispatcher, {.port = static_cast<int>(s.RpcPort),
                     .secretSet = [application] { return !application->settings().RpcSecret.empty(); }});
    if (started.ok()) remoteControl = std::move(*started);
    else std::fprintf(stderr, "corvel: %s\n", started.error().message().c_str());
  }

  const bool minimized = hasArg(args, "--minimized");
  (void)host::Register();
  sysint::RefreshStartWithWindows();

  Context scheduler = Context::Background().WithCancel();
  std::thread schedulerTask([m = *mgr, scheduler] { m->Run(scheduler); });

  auto options = windowOptions(*application, minimized);
  options.onStartup = [&application, &sh, web, &quitOnSignal] {
    if (web)
      std::fprintf(stderr,
                   "corvel: no display found, so the window opens in your browser instead: open %s\n"
                   "        (the address works once, on this machine; Ctrl-C quits)\n",
                   web->StartAddress().c_str());
    application->startup(*sh);
    quitOnSignal.Watch(*sh);
  };
  Error err = sh->Run(std::move(options));
  quitOnSignal.Stop();
  if (err) {
    std::fprintf(stderr, "corvel: %s\n", err.message().c_str());
    std::_Exit(1);
  }
  scheduler.Cancel();
  schedulerTask.join();
  (*listener)->Close();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  host::Version = CORVEL_VERSION;
  std::vector<std::string> args(argv + 1, argv + argc);
  if (auto origin = host::HostModeOrigin(args)) return hostMode(*origin);
  return desktopMode(args);
}
