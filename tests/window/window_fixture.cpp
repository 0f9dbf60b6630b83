/*
 * Helpers for tests that drive a running GTK window from outside its main loop. Functions that
 * touch widgets or the display go through OnMain, which queues the work on the main loop and
 * blocks the caller, so they need a running loop and a thread other than the main one. External
 * programs go through Spawn: Output waits for the program's end, while Openbox and Weston keep
 * theirs until destruction and return from their constructors only when the desktop answers.
 * PageApp supplies the window options and a flag raised by the page's first successful listing.
 */
#include "window_fixture.h"

#include <fcntl.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <stdexcept>

#include "support/eventually.h"
#include "support/loopback.h"

extern char** environ;

// Linked into every window test: the sanitizers' settings for programs that embed WebKitGTK
// (full unwinding for its allocations; the libraries' own start-up allocations are not leaks).
extern "C" const char* __asan_default_options() { return "fast_unwind_on_malloc=0"; }
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\nleak:libjavascriptcoregtk-4.1.so\nleak:_dl_init\n";
}

namespace corvel::window {
namespace {

using namespace std::chrono_literals;

// Starts argv (looked up on PATH) with extra environment entries and its output appended to out.
// The child is ended when the thread that started it ends, so a test that dies leaves no
// compositor or window manager behind.
pid_t Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv, const std::string& out) {
  std::vector<std::string> envs(extraEnv);
  for (char** e = environ; *e; ++e) envs.emplace_back(*e);  // the first of a name wins
  // Both pointer arrays are built before the fork: in a process with several threads the child may
  // not allocate, since another thread could have held the heap lock at the fork. They point into
  // argv and envs, so neither may change from here on.
  std::vector<char*> args, envp;
  for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);
  const pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid == 0) {  // only async-signal-safe calls from here on
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // The death signal covers only a parent that ends after prctl. If it ended earlier, the child
    // already has another parent, and this comparison catches that.
    if (::getppid() != parent) ::_exit(127);
    int in = ::open("/dev/null", O_RDONLY);
    int log = ::open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (in < 0 || log < 0) ::_exit(127);
    ::dup2(in, 0);
    ::dup2(log, 1);
    ::dup2(log, 2);
    ::execvpe(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  // A valid pid does not prove that the program started: a failed exec shows only as exit status
  // 127.
  return pid;
}

// Runs fn on the GTK main thread and waits for its answer.
template <class T>
T OnMain(std::function<T()> fn) {
  // The request lives on the caller's stack, which works because the caller stays blocked until
  // the main loop has filled the promise. Called on the main thread itself, this would wait for
  // ever.
  struct Ask {
    std::function<T()> fn;
    std::promise<T> done;
  } ask{std::move(fn), {}};
  auto result = ask.done.get_future();
  g_idle_add(
      [](gpointer data) -> gboolean {
        auto* a = static_cast<Ask*>(data);
        a->done.set_value(a->fn());
        // Runs once; a second run would set the same promise again, which throws.
        return G_SOURCE_REMOVE;
      },
      &ask);
  return result.get();
}

// Main thread only. The returned chooser is borrowed, and null means that no visible file dialog
// has exactly this title.
GtkFileChooser* OpenChooser(const std::string& title) {
  GtkFileChooser* found = nullptr;
  GList* windows = gtk_window_list_toplevels();
  for (GList* w = windows; w && !found; w = w->next) {
    if (!GTK_IS_FILE_CHOOSER_DIALOG(w->data) || !gtk_widget_get_visible(GTK_WIDGET(w->data))) continue;
    const char* t = gtk_window_get_title(GTK_WINDOW(w->data));
    if (t && title == t) found = GTK_FILE_CHOOSER(w->data);
  }
  g_list_free(windows);
  return found;
}

}  // namespace

PageApp::PageApp() {
  auto m = queue::Manager::New(state.path());
  if (!m.ok()) throw std::runtime_error("queue: " + m.error().message());
  mgr = *m;
  app::Options opts;
  opts.checkUpdate = [](const Context&) -> Result<update::Status> { return Error::New("offline"); };
  application = app::App::NewApp(mgr, state.path(), std::move(opts));
}

shell::WindowOptions PageApp::Options(shell::GtkShell& sh) {
  shell::WindowOptions o;
  o.title = "Corvel Download Manager";
  o.width = 1320;
  o.height = 800;
  o.minWidth = 940;
  o.minHeight = 580;
  o.assetRoot = "/corvel/app";
  o.bindings = application->Bindings();
  auto listJobs = o.bindings.at("ListJobs");
  // The wrapper holds its own reference to the flag, so it stays valid after the PageApp is gone.
  // The flag rises before the page receives the list, so painting may still lie ahead.
  o.bindings["ListJobs"] = [ready = ready, listJobs](const Json& args) {
    auto r = listJobs(args);
    if (r.ok()) *ready = true;
    return r;
  };
  // The application is shared with the hooks, but the shell is captured by reference and must
  // outlive them.
  o.onStartup = [app = application, &sh] { app->startup(sh); };
  o.onShutdown = [app = application] { app->shutdown(); };
  return o;
}

bool PageApp::Ready() const { return ready->load(); }

// True means only that a response was sent; the chooser may still ignore it, so callers repeat the
// call until their own operation finishes.
bool AnswerFileDialog(const std::string& title, const std::string& path) {
  return OnMain<bool>([&] {
    GtkFileChooser* chooser = OpenChooser(title);
    if (!chooser) return false;
    if (path.empty()) {
      gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_CANCEL);
      return true;
    }
    std::filesystem::path p(path);
    // A file to be saved may not exist yet, so folder and name are set apart: "/tmp/a/list.txt"
    // becomes folder "/tmp/a" and name "list.txt".
    if (gtk_file_chooser_get_action(chooser) == GTK_FILE_CHOOSER_ACTION_SAVE) {
      gtk_file_chooser_set_current_folder(chooser, p.parent_path().c_str());
      gtk_file_chooser_set_current_name(chooser, p.filename().c_str());
    } else {
      gtk_file_chooser_set_filename(chooser, path.c_str());
    }
    gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT);
    return true;
  });
}

std::vector<std::string> FiltersShowing(const std::string& title, const std::string& name) {
  return OnMain<std::vector<std::string>>([&] {
    std::vector<std::string> names;
    GtkFileChooser* chooser = OpenChooser(title);
    if (!chooser) return names;
    GSList* filters = gtk_file_chooser_list_filters(chooser);
    for (GSList* f = filters; f; f = f->next) {
      // Only the display name is offered to the filter, so the file need not exist.
      GtkFileFilterInfo info{};
      info.contains = GTK_FILE_FILTER_DISPLAY_NAME;
      info.display_name = name.c_str();
      GtkFileFilter* filter = GTK_FILE_FILTER(f->data);
      if (gtk_file_filter_filter(filter, &info)) names.emplace_back(gtk_file_filter_get_name(filter));
    }
    // Frees the list alone; the filters still belong to the chooser.
    g_slist_free(filters);
    return names;
  });
}

std::string DisplayType() {
  return OnMain<std::string>([] {
    GdkDisplay* d = gdk_display_get_default();
    return std::string(d ? G_OBJECT_TYPE_NAME(d) : "");
  });
}

// The square must lie wholly inside the image, as the coordinates are not checked. Alpha is
// ignored and the channels weigh the same: a pixel of 30, 60, 90 counts as 60.
double Brightness(const std::string& png, int x, int y, int side) {
  GError* err = nullptr;
  GdkPixbuf* pix = gdk_pixbuf_new_from_file(png.c_str(), &err);
  if (!pix) {
    g_clear_error(&err);
    return -1;
  }
  const int n = gdk_pixbuf_get_n_channels(pix), stride = gdk_pixbuf_get_rowstride(pix);
  const guchar* px = gdk_pixbuf_read_pixels(pix);
  double sum = 0;
  for (int j = y; j < y + side; j++)
    for (int i = x; i < x + side; i++) {
      // Rows can be padded, so the row offset uses the stride, not width times channels.
      const guchar* p = px + j * stride + i * n;
      sum += (p[0] + p[1] + p[2]) / 3.0;
    }
  g_object_unref(pix);
  return sum / (side * side);
}

std::optional<std::string> Output(const std::vector<std::string>& argv) {
  TempDir dir;
  const std::string out = dir.path() + "/out";
  pid_t pid = Spawn(argv, {}, out);
  if (pid < 0) return std::nullopt;
  int st = 0;
  // A signal can interrupt the wait. Without the retry st would stay 0, which reads as a
  // successful exit while the program is still running.
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) return std::nullopt;  // 127: not found
  return ReadWholeFile(out);
}

Openbox::Openbox() {
  const std::string log = dir_.path() + "/openbox.log";
  if (!Output({"sh", "-c", "command -v openbox"})) throw std::runtime_error("openbox is missing (apt-get install openbox)");
  pid_ = Spawn({"openbox", "--sm-disable"}, {}, log);
  if (pid_ < 0) throw std::runtime_error("can't start openbox");
  // openbox has taken the display once the root window names its check window.
  bool managing = testsupport::Eventually(
      [] {
        auto out = Output({"xprop", "-root", "_NET_SUPPORTING_WM_CHECK"});
        return out && out->find("window id") != std::string::npos;
      },
      30s);
  if (!managing) {
    // A constructor that throws gets no destructor call, so the child is stopped here.
    StopChild(pid_);
    throw std::runtime_error("openbox did not take the display: " + ReadWholeFile(log));
  }
}

Openbox::~Openbox() { StopChild(pid_); }

Weston::Weston() {
  const std::string runtime = dir_.path() + "/run";
  std::filesystem::create_directory(runtime);
  std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
  const std::string log = dir_.path() + "/weston.log";
  if (!Output({"sh", "-c", "command -v weston"})) throw std::runtime_error("weston is missing (apt-get install weston)");
  // The output is larger than the 1320 by 800 page window, and an idle time of 0 keeps the
  // compositor from going idle during a slow test.
  pid_ = Spawn({"weston", "--backend=headless-backend.so", "--socket=corvel-test", "--width=1600", "--height=1000",
                "--idle-time=0"},
               {"XDG_RUNTIME_DIR=" + runtime}, log);
  if (pid_ < 0) throw std::runtime_error("can't start weston");
  socket_ = runtime + "/corvel-test";
  struct stat st;
  if (!testsupport::Eventually([&] { return ::stat(socket_.c_str(), &st) == 0 && S_ISSOCK(st.st_mode); }, 30s)) {
    StopChild(pid_);
    throw std::runtime_error("weston did not start: " + ReadWholeFile(log));
  }
}

Weston::~Weston() { StopChild(pid_); }

// Call this before GTK opens its display, and before other threads read the environment. If the
// start throws, the pointer stays null and the environment is untouched, so a later call tries
// again.
Weston& Weston::Shared() {
  static std::unique_ptr<Weston> weston;
  if (!weston) {
    weston = std::make_unique<Weston>();
    setenv("WAYLAND_DISPLAY", weston->Socket().c_str(), 1);  // a path: no XDG_RUNTIME_DIR needed
    setenv("GDK_BACKEND", "wayland", 1);
    unsetenv("DISPLAY");
    setenv("NO_AT_BRIDGE", "1", 1);
    // Keeps settings in memory, away from the user's stored ones.
    setenv("GSETTINGS_BACKEND", "memory", 1);
  }
  return *weston;
}

}  // namespace corvel::window
