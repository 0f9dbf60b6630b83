// Process entry: the command line decides between the native-messaging host (one browser
// request, then exit), the desktop application, the headless service (the web front end alone)
// and setting the headless service's password; --help and --version answer without touching
// anything (packaging/man/corvel.1 says what --help says).
#include <curl/curl.h>
#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/app.h"
#include "app/desktop_linux.h"
#include "base/context.h"
#include "base/files.h"
#include "base/strings.h"
#include "host/identity.h"
#include "host/messaging.h"
#include "host/register.h"
#include "ipc/pipe.h"
#include "platform/platform.h"
#include "queue/manager.h"
#include "queue/store.h"
#include "rpc/server.h"
#include "settings/settings.h"
#include "shell/gtk_shell.h"
#include "shell/password.h"
#include "shell/web_listen.h"
#include "shell/web_shell.h"
#include "sysint/autostart.h"
#include "torrent/torrent.h"
#include "sysint/tray.h"

// Sanitizer builds only: fontconfig, JavaScriptCore and GLib's start-up keep process-wide caches
// until exit, which the leak checker would report at every quit.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\nleak:libjavascriptcoregtk-4.1.so\nleak:_dl_init\n";
}

namespace {

using namespace corvel;

constexpr const char* kUsage =
    "usage: corvel [--minimized]\n"
    "       corvel [--minimized] LINK|FILE.torrent...\n"
    "       corvel --headless [--listen HOST:PORT] [--tls-cert FILE --tls-key FILE]\n"
    "       corvel --set-password\n"
    "       corvel --new-link\n"
    "Try 'corvel --help' for more.\n";

constexpr const char* kHelp = R"(Usage: corvel [--minimized]
       corvel [--minimized] LINK|FILE.torrent...
       corvel --headless [--listen HOST:PORT] [--tls-cert FILE --tls-key FILE]
       corvel --set-password
       corvel --new-link
       corvel --help | --version
Corvel Download Manager: segmented HTTP(S), FTP and HLS video downloads that survive restarts,
with a persistent queue, in a window whose whole interface is one web page.

Modes:
  (no option)          the desktop program: its window, tray icon and download queue; a second
                       start brings the running window to the front. Without a display the
                       window opens in your browser instead, at the one-time address printed at
                       start (it works once, on this machine)
  --minimized          start the desktop program with its window out of sight
  --bt-listen=ADDRESS:PORT
                       torrents take peers only on this address (port 0: any free one), with
                       DHT, local peer discovery, UPnP and NAT-PMP off whatever the settings
                       say: a private swarm (default: the settings' port on every address);
                       also with --headless
  LINK, FILE.torrent   add these downloads: magnet links, http(s) and ftp links and .torrent
                       files (also as file:// addresses); with the program already running
                       they go to it
  --headless           the queue and the web front end only, without any display: a service
                       for a home server; open the address it prints. SIGTERM or Ctrl-C pauses
                       the running downloads and quits
    --listen HOST:PORT   where the web front end listens (default: 127.0.0.1 on a free port;
                       also [::1]:PORT, 0.0.0.0:PORT); any address but 127.0.0.1, ::1 and
                       localhost needs the password set with --set-password
    --tls-cert FILE --tls-key FILE
                       serve HTTPS with this certificate and key (PEM)
  --set-password       set the headless web front end's password: typed twice at a terminal,
                       or the first line of standard input
  --new-link           print a fresh one-time address of the running program's page in the
                       browser, for one more browser (with a password: the address to log in
                       at); exit status 1 when no instance runs
  -h, --help           show this help and exit
  --version            show the version and exit

The browser extension starts corvel with its origin as argument ("--chrome-host ORIGIN",
"chrome-extension://..." or the Firefox add-on's ID): that is the native-messaging host, which
answers one request of the browser and is not meant to be run by hand.

Files: the settings, the queue and the password in ~/.config/Brisko; downloads go to the
Downloads folder unless the settings say otherwise.
Downloading from a shell instead: corvel-get --help.

Exit status: 0 after a normal quit (also when a running instance was asked to show itself),
1 when it cannot start (the reason is printed), 2 for bad usage.
)";

// Options that take the next argument as their value; --headless only.
bool takesValue(const std::string& a) { return a == "--listen" || a == "--tls-cert" || a == "--tls-key"; }

constexpr std::string_view kBtListen = "--bt-listen=";

// The address of --bt-listen=ADDRESS:PORT among the arguments ("" when none is given).
Result<std::string> btListen(const std::vector<std::string>& args) {
  std::string address;
  for (const auto& a : args) {
    if (!a.starts_with(kBtListen)) continue;
    address = a.substr(kBtListen.size());
    const auto colon = address.rfind(':');
    int port = -1;
    if (colon != std::string::npos) {
      const char* end = address.data() + address.size();
      auto [p, ec] = std::from_chars(address.data() + colon + 1, end, port);
      if (ec != std::errc() || p != end) port = -1;
    }
    if (colon == std::string::npos || colon == 0 || port < 0 || port > 65535)
      return Errorf("--bt-listen: want ADDRESS:PORT (e.g. 127.0.0.1:0), got %q", address);
  }
  return address;
}

// What is wrong with the options of a start that is not host mode ("" when nothing).
std::string usageProblem(const std::vector<std::string>& args) {
  if (auto listen = btListen(args); !listen) return listen.error().message();
  bool headless = false;
  for (const auto& a : args) headless = headless || a == "--headless";
  for (size_t i = 0; i < args.size(); i++) {
    const std::string& a = args[i];
    if (takesValue(a)) {
      if (!headless) return a + " is an option of --headless";
      i++;  // its value, checked by the headless mode
      continue;
    }
    if (a == "--minimized" || a == "--headless" || a == "--set-password" || a == "--new-link") continue;
    if (a.starts_with(kBtListen)) continue;
    if (a.starts_with("-") && a != "-") return "unknown option " + a;
  }
  return "";
}

int hostMode(const std::string& origin) {
  ::signal(SIGPIPE, SIG_IGN);  // a browser that went away is a failed write, not a crash
  return host::Serve(origin) ? 1 : 0;
}

// The instance socket's request for a fresh address of the page in the browser.
constexpr const char* kNewLinkAction = "new-link";

// What the running instance answers to kNewLinkAction: web is its web front end, null when the
// page is in the window.
ipc::Answerers instanceAnswerers(shell::WebShell* web) {
  return {{kNewLinkAction, [web](const ipc::Job&) -> Result<std::string> {
             if (!web) {
               return Error::New("Corvel Download Manager shows its page in its window on this desktop: there is "
                                 "no browser address to open");
             }
             return web->NewStartAddress();
           }}};
}

// The page in the browser fetches the finished files of the queue's jobs from the web front end.
void serveFinishedFiles(shell::WebShell& web, const std::shared_ptr<app::App>& application) {
  web.ServeFiles([application](const std::string& id) -> Result<shell::ServedFile> {
    auto file = application->FileToServe(id);
    if (!file) return file.error();
    return shell::ServedFile{file->path, file->name};
  });
}

// A link given on the command line (as the desktop entry passes links and files) as the queue
// takes it: magnet and http(s)/ftp links as they are; an existing .torrent file, named by a
// path or a file:// address, as its absolute path (the instance that adds it may have another
// working folder). Anything else is refused with what was expected.
Result<std::string> startLink(const std::string& arg) {
  const std::string lower = ToLower(arg);
  if (lower.starts_with("magnet:?") || lower.starts_with("http://") || lower.starts_with("https://") ||
      lower.starts_with("ftp://")) {
    return arg;
  }
  std::string path = arg;
  if (lower.starts_with("file:")) {
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
    char* host = nullptr;
    char* decoded = nullptr;
    bool local = u && curl_url_set(u.get(), CURLUPART_URL, arg.c_str(), 0) == CURLUE_OK &&
                 curl_url_get(u.get(), CURLUPART_PATH, &decoded, CURLU_URLDECODE) == CURLUE_OK;
    if (local && curl_url_get(u.get(), CURLUPART_HOST, &host, 0) == CURLUE_OK) {
      local = std::string_view(host).empty() || ToLower(host) == "localhost";
    }
    path = local ? decoded : "";
    curl_free(host);
    curl_free(decoded);
    if (path.empty()) return Errorf("%q is not a file on this machine", arg);
  }
  std::error_code ec;
  namespace fs = std::filesystem;
  const fs::path absolute = fs::absolute(path, ec).lexically_normal();
  if (ec || !ToLower(absolute.filename().string()).ends_with(".torrent") || !fs::is_regular_file(absolute, ec)) {
    return Errorf("%q is not a magnet link, an http(s) or ftp link, or an existing .torrent file", arg);
  }
  return absolute.string();
}

// The links among the arguments (those that are no options); a refused one is reported and
// left out.
std::vector<std::string> startLinks(const std::vector<std::string>& args) {
  std::vector<std::string> links;
  for (const auto& a : args) {
    if (a.starts_with("-") && a != "-") continue;
    auto link = startLink(a);
    if (link) links.push_back(*link);
    else std::fprintf(stderr, "corvel: ignored: %s\n", link.error().message().c_str());
  }
  return links;
}

// A link of the command line for the instance socket's handler: a download the browser might
// have sent, without a name or headers.
ipc::Job downloadRequest(const std::string& link) {
  ipc::Job j;
  j.url = link;
  return j;
}

// The queue's options that come from the settings, read before the queue loads (the application
// object reads them again with everything else). headless: the mode whose defaults apply.
queue::Options queueOptions(const std::string& stateDir, bool headless) {
  queue::Options o;
  o.resumeUnfinished = settings::Load(stateDir, queue::DefaultDir(), headless).ResumeAtStart;
  return o;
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
// The tray shows the icon whenever a tray host is there (it may come after the start); the window
// hides into it only then, and is minimised instead while no host could show the icon.
std::optional<sysint::TrayIcon> installTrayIcon() {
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

// Remote control over aria2's JSON-RPC, when the settings enable it, served until the returned
// object goes. It listens beyond loopback only where the web front end itself does behind a
// password, and then only with a secret set. A failure to listen is reported and the program
// runs on.
// remoteHost: where the web front end listens beyond loopback behind a password ("" = loopback
// only); the remote control never listens wider than that.
std::unique_ptr<rpc::Server> startRemoteControl(const std::shared_ptr<app::App>& application,
                                                const std::shared_ptr<queue::Manager>& mgr,
                                                const std::string& remoteHost) {
  const auto s = application->settings();
  if (!s.RpcEnabled) return nullptr;
  const bool remoteAllowed = !remoteHost.empty();
  const bool remote = remoteAllowed && !s.RpcSecret.empty();
  if (remoteAllowed && !remote) {
    std::fprintf(stderr, "corvel: remote control listens on 127.0.0.1 only until a secret is set in the settings\n");
  }
  auto dispatcher = rpc::Dispatcher::New(application, mgr, {.shutdown = [application] { application->Quit(); }});
  rpc::ServerOptions options;
  options.port = static_cast<int>(s.RpcPort);
  options.host = remote ? remoteHost : std::string();
  options.allowRemote = remote;
  options.secretSet = [application] { return !application->settings().RpcSecret.empty(); };
  auto started = rpc::Server::Start(dispatcher, std::move(options));
  if (!started.ok()) {
    std::fprintf(stderr, "corvel: %s\n", started.error().message().c_str());
    return nullptr;
  }
  return std::move(*started);
}

// A second start: the links go to the running instance, which then comes to the front. Exit code
// 1 when it did not take one of them.
int handOver(const std::vector<std::string>& links) {
  int code = 0;
  for (const auto& link : links) {
    if (Error e = ipc::Dial(downloadRequest(link))) {
      std::fprintf(stderr, "corvel: the running Corvel Download Manager did not take %s: %s\n", link.c_str(),
                   e.message().c_str());
      code = 1;
    }
  }
  ipc::Job show;
  show.action = "show";
  (void)ipc::Dial(show);
  return code;
}

int desktopMode(const std::vector<std::string>& args) {
  QuitOnSignal quitOnSignal;
  ::signal(SIGPIPE, SIG_IGN);
  const std::vector<std::string> links = startLinks(args);
  // The queue belongs to the running instance: a second start leaves it alone. (Two first starts
  // at once both get here; the one that loses the socket hands over below.)
  if (ipc::Running()) return handOver(links);
  torrent::ListenOnly(*btListen(args));  // before the application configures the torrent session

  auto stateDir = queue::StateDir();
  if (!stateDir) return 1;
  auto mgr = queue::Manager::New(*stateDir, queueOptions(*stateDir, false));
  if (!mgr) return 1;

  const bool gui = displayAvailable();
  std::unique_ptr<shell::Shell> sh;
  shell::WebShell* web = nullptr;
  if (gui) {
    auto gtk = std::make_unique<shell::GtkShell>();
    gtk->SetHideNeedsTrayHost(true);
    sh = std::move(gtk);
  } else {
    auto w = std::make_unique<shell::WebShell>();
    web = w.get();
    sh = std::move(w);
  }

  app::Options opts;
  opts.desktop = app::LinuxDesktop(gui ? installTrayIcon() : std::nullopt);
  auto application = app::App::NewApp(*mgr, *stateDir, std::move(opts));
  if (web) serveFinishedFiles(*web, application);

  auto listener = ipc::Listen([application](const ipc::Job& job) { return application->fromBrowser(job); },
                              instanceAnswerers(web));
  if (!listener && !listener.error().Is(ipc::ErrAlreadyRunning)) {
    std::fprintf(stderr, "corvel: %s\n", listener.error().message().c_str());
    return 1;
  }
  if (!listener) return handOver(links);
  for (const auto& link : links) {
    if (Error e = application->fromBrowser(downloadRequest(link))) {
      std::fprintf(stderr, "corvel: couldn't add %s: %s\n", link.c_str(), e.message().c_str());
    }
  }
  auto remoteControl = startRemoteControl(application, *mgr, "");

  const bool minimized = hasArg(args, "--minimized");
  (void)host::Register();
  sysint::RefreshStartWithWindows();

  Context scheduler = Context::Background().WithCancel();
  std::thread schedulerTask([m = *mgr, scheduler] { m->Run(scheduler); });

  auto options = windowOptions(*application, minimized);
  options.onStartup = [&application, &sh, web, &quitOnSignal] {
    if (web)
      std::fprintf(stderr,
                   "corvel: no display found, so the window opens in your browser instead: open %s "
                   "(it works once, on this machine; corvel --new-link gives another; Ctrl-C quits)\n",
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
  torrent::Shutdown();
  (*listener)->Close();
  return 0;
}

// --- The headless service ---------------------------------------------------------------------

constexpr const char* kHeadlessUsage =
    "usage: corvel --headless [--listen HOST:PORT] [--tls-cert FILE --tls-key FILE]";

struct HeadlessArgs {
  shell::ListenAddress listen;
  std::string tlsCert, tlsKey;
};

Result<HeadlessArgs> parseHeadlessArgs(const std::vector<std::string>& args) {
  HeadlessArgs out;
  for (size_t i = 0; i < args.size(); i++) {
    const std::string& a = args[i];
    if (a == "--headless" || a.starts_with(kBtListen)) continue;
    auto value = [&]() -> Result<std::string> {
      if (i + 1 >= args.size()) return Errorf("%s needs a value\n%s", a, kHeadlessUsage);
      return args[++i];
    };
    if (a == "--listen" || a == "--tls-cert" || a == "--tls-key") {
      auto v = value();
      if (!v) return v.error();
      if (a == "--listen") {
        auto listen = shell::ParseListen(*v);
        if (!listen) return listen.error();
        out.listen = *listen;
      } else {
        (a == "--tls-cert" ? out.tlsCert : out.tlsKey) = *v;
      }
      continue;
    }
    return Errorf("unknown argument %q\n%s", a, kHeadlessUsage);
  }
  if (out.tlsCert.empty() != out.tlsKey.empty()) {
    return Errorf("HTTPS needs both --tls-cert and --tls-key\n%s", kHeadlessUsage);
  }
  return out;
}

// The queue, the application object and the web front end, with no GTK at all: for a machine
// without a display, run as a service. Quits on SIGTERM or SIGINT (jobs paused, queue written).
int headlessMode(const std::vector<std::string>& args) {
  QuitOnSignal quitOnSignal;
  ::signal(SIGPIPE, SIG_IGN);
  auto fail = [](const std::string& message) {
    std::fprintf(stderr, "corvel: %s\n", message.c_str());
    return 1;
  };

  auto parsed = parseHeadlessArgs(args);
  if (!parsed) return fail(parsed.error().message());
  torrent::ListenOnly(*btListen(args));  // before the application configures the torrent session
  auto stateDir = queue::StateDir();
  if (!stateDir) return fail(stateDir.error().message());

  shell::WebShellOptions web;
  web.host = parsed->listen.host;
  web.port = parsed->listen.port;
  web.tlsCert = parsed->tlsCert;
  web.tlsKey = parsed->tlsKey;
  if (!shell::TokenGuarded(web.host)) {
    auto password = shell::LoadPassword(*stateDir);
    if (!password) {
      return fail(Sprintf("listening on %s needs a password: %s", web.host, password.error().message()));
    }
    web.password = *password;
  }

  auto mgr = queue::Manager::New(*stateDir, queueOptions(*stateDir, true));
  if (!mgr) return fail(mgr.error().message());
  auto sh = std::make_unique<shell::WebShell>(web);
  app::Options opts;
  opts.desktop = app::LinuxDesktop(std::nullopt);
  opts.headless = true;
  auto application = app::App::NewApp(*mgr, *stateDir, std::move(opts));
  serveFinishedFiles(*sh, application);

  // Owning the instance socket keeps this the only instance, and brings browser captures here.
  auto listener = ipc::Listen([application](const ipc::Job& job) { return application->fromBrowser(job); },
                              instanceAnswerers(sh.get()));
  if (!listener && !listener.error().Is(ipc::ErrAlreadyRunning)) return fail(listener.error().message());
  if (!listener) return fail("Corvel is already running for this user: quit it before starting the headless service");
  (void)host::Register();
  auto remoteControl = startRemoteControl(application, *mgr, web.password ? web.host : std::string());

  Context scheduler = Context::Background().WithCancel();
  std::thread schedulerTask([m = *mgr, scheduler] { m->Run(scheduler); });

  auto options = windowOptions(*application, false);
  const bool login = web.password.has_value();
  const bool clear = web.tlsCert.empty() && !shell::LoopbackOnly(web.host);
  options.onStartup = [&] {
    if (login) {
      std::fprintf(stderr,
                   "corvel: running headless: open %s and log in with the password set by corvel --set-password "
                   "(SIGTERM or Ctrl-C quits)\n",
                   sh->StartAddress().c_str());
    } else {
      std::fprintf(stderr,
                   "corvel: running headless: open %s (it works once, on this machine; corvel --new-link gives "
                   "another; SIGTERM or Ctrl-C quits)\n",
                   sh->StartAddress().c_str());
    }
    if (clear) {
      std::fprintf(stderr,
                   "corvel: warning: TLS is off: the password and everything you do travel unencrypted over the "
                   "network; give --tls-cert FILE --tls-key FILE to serve HTTPS\n");
    }
    application->startup(*sh);
    quitOnSignal.Watch(*sh);
  };
  Error err = sh->Run(std::move(options));
  quitOnSignal.Stop();
  scheduler.Cancel();
  schedulerTask.join();
  torrent::Shutdown();
  (*listener)->Close();
  if (err) return fail(err.message());
  return 0;
}

// Reads one line from the terminal without echoing it.
std::optional<std::string> readHidden(const char* prompt) {
  static termios saved;
  std::fprintf(stderr, "%s", prompt);
  if (tcgetattr(STDIN_FILENO, &saved) != 0) return std::nullopt;
  // Ctrl-C at the prompt must not leave the terminal silent.
  ::signal(SIGINT, [](int) {
    tcsetattr(STDIN_FILENO, TCSANOW, &saved);
    std::_Exit(130);
  });
  termios quiet = saved;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
  std::string line;
  const bool got = static_cast<bool>(std::getline(std::cin, line));
  tcsetattr(STDIN_FILENO, TCSANOW, &saved);
  ::signal(SIGINT, SIG_DFL);
  std::fprintf(stderr, "\n");
  if (!got) return std::nullopt;
  return line;
}

// corvel --set-password: the headless service's password, typed twice at a terminal or read as
// the first line of standard input.
int setPasswordMode() {
  auto stateDir = queue::StateDir();
  if (!stateDir) {
    std::fprintf(stderr, "corvel: %s\n", stateDir.error().message().c_str());
    return 1;
  }
  std::optional<std::string> password;
  if (isatty(STDIN_FILENO)) {
    password = readHidden("New password for the web front end: ");
    auto again = password ? readHidden("The same password again: ") : std::nullopt;
    if (password && again != password) {
      std::fprintf(stderr, "corvel: the two passwords differ: nothing was saved\n");
      return 1;
    }
  } else {
    std::string line;
    if (std::getline(std::cin, line)) password = line;
  }
  if (password && password->ends_with('\r')) password->pop_back();
  if (!password || password->empty()) {
    std::fprintf(stderr, "corvel: the password is empty: nothing was saved\n");
    return 1;
  }
  auto hash = shell::PasswordHash::Make(*password);
  Error err = hash ? shell::SavePassword(*stateDir, *hash) : hash.error();
  if (err) {
    std::fprintf(stderr, "corvel: couldn't save the password: %s\n", err.message().c_str());
    return 1;
  }
  std::fprintf(stderr, "corvel: password saved in %s; corvel --headless uses it from its next start\n",
               JoinPath(*stateDir, shell::kPasswordFile).c_str());
  return 0;
}

// corvel --new-link: asks the running instance for a fresh address of its page and prints it.
int newLinkMode() {
  ipc::Job request;
  request.action = kNewLinkAction;
  auto address = ipc::Ask(request);
  if (!address) {
    if (address.error().Is(ipc::ErrNotRunning)) {
      std::fprintf(stderr, "corvel: %s: start it with corvel or corvel --headless\n",
                   address.error().message().c_str());
    } else {
      std::fprintf(stderr, "corvel: %s\n", address.error().message().c_str());
    }
    return 1;
  }
  std::printf("%s\n", address->c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Each download runs on threads of its own; glibc would give every one its own heap arena,
  // which are seldom returned, so a long-running queue's memory would only grow. Two arenas keep
  // it flat at no measurable cost (a user's own MALLOC_ARENA_MAX still wins).
  if (!std::getenv("MALLOC_ARENA_MAX")) mallopt(M_ARENA_MAX, 2);
  host::Version = CORVEL_VERSION;
  std::vector<std::string> args(argv + 1, argv + argc);
  // The browsers' arguments come first: whatever else they pass is theirs.
  if (auto origin = host::HostModeOrigin(args)) return hostMode(*origin);
  if (hasArg(args, "--help") || hasArg(args, "-h")) {
    std::fputs(kHelp, stdout);
    return 0;
  }
  if (hasArg(args, "--version")) {
    std::printf("Corvel Download Manager %s\n", CORVEL_VERSION);
    return 0;
  }
  if (std::string problem = usageProblem(args); !problem.empty()) {
    std::fprintf(stderr, "corvel: %s\n%s", problem.c_str(), kUsage);
    return 2;
  }
  if (hasArg(args, "--set-password")) return setPasswordMode();
  if (hasArg(args, "--new-link")) return newLinkMode();
  if (hasArg(args, "--headless")) return headlessMode(args);
  return desktopMode(args);
}
