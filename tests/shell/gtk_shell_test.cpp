// GtkShell in a real window under a private Xvfb display and D-Bus session.
#include "shell/gtk_shell.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <vector>
#include <thread>

#include "demo_bindings.h"
#include "support/loopback.h"
#include "support/tempdir.h"
#include "support/eventually.h"
#include "support/xvfb.h"

// Under the sanitizers: full stacks (the desktop libraries have no frame pointers), so that a leak
// is told by where it came from. fontconfig, JavaScriptCore and GLib's start-up keep process-wide
// caches until exit; anything else leaked fails the test.
extern "C" const char* __asan_default_options() { return "fast_unwind_on_malloc=0"; }
// The sanitizer runtime looks this function up by name, hence the C linkage. Each suppression is
// its own "leak:" line and is matched against the module and function names in the leak's stack.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\nleak:libjavascriptcoregtk-4.1.so\nleak:_dl_init\n";
}

namespace corvel::shell {
namespace {

using namespace std::chrono_literals;

using corvel::testsupport::Eventually;

// A flag one thread raises and another waits for.
class Signal {
 public:
  // The flag is set under the mutex and is never lowered, so a raise that comes before the wait is
  // not lost and later waits return at once.
  void Raise() {
    std::lock_guard lk(mu_);
    raised_ = true;
    cv_.notify_all();
  }
  // Returns false only when the limit passes with the flag still down. The default of 90 s is
  // shorter than RunGuarded's 120 s: a driver whose page never calls back gives up first, and the
  // watchdog then ends the window.
  bool Wait(std::chrono::seconds limit = 90s) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return raised_; });
  }
  bool Raised() {
    std::lock_guard lk(mu_);
    return raised_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool raised_ = false;
};

// Runs fn on the GTK main thread as soon as the loop gets to it (for what the shell's interface
// does not offer: finding a dialog, closing the window as a window manager would).
void OnGtkThread(std::function<bool()> fn) {
  // The source owns a heap copy of fn, because the caller has usually moved on by the time it
  // runs; the destroy notify deletes the copy when the source is removed. The first run comes
  // after 20 ms.
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, 20,
      [](gpointer data) -> gboolean {
        // fn returns true when it is finished. On false it runs again 20 ms later, so a function
        // that looks for a dialog can keep looking until the dialog is there.
        return (*static_cast<std::function<bool()>*>(data))() ? G_SOURCE_REMOVE : G_SOURCE_CONTINUE;
      },
      new std::function<bool()>(std::move(fn)), [](gpointer data) { delete static_cast<std::function<bool()>*>(data); });
}

// Must run on the GTK thread. Gives the visible toplevel with exactly this title, the last one in
// GTK's list if several match, or null. A window that exists but is not shown yet counts as
// absent, which keeps the pollers waiting.
GtkWindow* ToplevelTitled(const std::string& title) {
  GtkWindow* found = nullptr;
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l; l = l->next) {
    auto* w = GTK_WINDOW(l->data);
    // The title may be null, and comparing a std::string with a null pointer is undefined, so it
    // is tested first.
    if (gtk_window_get_title(w) && title == gtk_window_get_title(w) && gtk_widget_get_visible(GTK_WIDGET(w)))
      found = w;
  }
  // Frees only the list cells; the windows still belong to GTK.
  g_list_free(all);
  return found;
}

// Answers the file dialog titled `title` once it shows: with ACCEPT once it has `file` chosen
// (after choosing it when `choose`), or with CANCEL when file is empty.
void AnswerDialog(const std::string& title, const std::string& file, bool choose) {
  // The lambda's own copies are const and it runs once per tick, so the flag lives behind a shared
  // pointer to last from one tick to the next.
  auto chosen = std::make_shared<bool>(false);
  // Captured by value, since this function returns long before the dialog shows. Call it before
  // the Choose method: that call blocks its thread until the dialog is answered.
  OnGtkThread([=] {
    GtkWindow* w = ToplevelTitled(title);
    if (!w || !GTK_IS_FILE_CHOOSER_DIALOG(w)) return false;
    if (file.empty()) {
      gtk_dialog_response(GTK_DIALOG(w), GTK_RESPONSE_CANCEL);
      return true;
    }
    // The file is set until the chooser takes it once; later ticks only wait for it to become the
    // selection. Without choose nothing is set here, so the dialog is accepted only if the shell
    // itself preset the expected path.
    if (choose && !*chosen) *chosen = gtk_file_chooser_set_filename(GTK_FILE_CHOOSER(w), file.c_str());
    char* now = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(w));
    // The filename is null while nothing is selected. Accepting before it equals the wanted path
    // would hand the shell an empty or different answer.
    bool ready = now && file == now;  // the chooser loads folders in the background
    g_free(now);
    if (ready) gtk_dialog_response(GTK_DIALOG(w), GTK_RESPONSE_ACCEPT);
    return ready;
  });
}

// Sends a single close request through gtk_window_close, so the window gets its delete event as it
// would from a title bar button. The function always reports itself finished, so each call closes
// at most once.
void CloseLikeAWindowManager(const std::string& title) {
  OnGtkThread([title] {
    if (GtkWindow* w = ToplevelTitled(title)) gtk_window_close(w);
    return true;
  });
}

DialogOptions Dialog(std::string title, std::string directory = "", std::string filename = "",
                     std::vector<FileFilter> filters = {}) {
  DialogOptions d;
  d.title = std::move(title);
  d.directory = std::move(directory);
  d.filename = std::move(filename);
  d.filters = std::move(filters);
  return d;
}

// Returned as a set so that tables compare by their names alone, whatever their order or handlers.
std::set<std::string> TableNames(const Bindings& b) {
  std::set<std::string> names;
  for (const auto& [name, handler] : b) names.insert(name);
  return names;
}

// Width and height from a PNG file's header; {0, 0} when it is no PNG.
std::pair<int, int> PngSize(const std::string& path) {
  // Width and height end at byte 24, so nothing after that is needed; a shorter file has no
  // complete header.
  std::string head = ReadWholeFile(path).substr(0, 24);
  if (head.size() < 24 || head.compare(1, 3, "PNG") != 0) return {0, 0};
  // Reads a big-endian 32-bit number. A width of 1000 is stored as 00 00 03 E8: 3 * 256 + 232 =
  // 1000. The casts to unsigned char matter, because E8 in a signed char would be negative and
  // spoil the sum.
  auto be32 = [&](size_t at) {
    return (static_cast<unsigned char>(head[at]) << 24) | (static_cast<unsigned char>(head[at + 1]) << 16) |
           (static_cast<unsigned char>(head[at + 2]) << 8) | static_cast<unsigned char>(head[at + 3]);
  };
  return {be32(16), be32(20)};
}

// A stand-in notification daemon: owns org.freedesktop.Notifications on the session bus, on a
// thread and main context of its own, and records what Notify received.
class StandInNotificationService {
 public:
  // One Notify call as it arrived: replaces is the id the caller sent, id is the one it was given
  // back.
  struct Shown {
    std::string summary, body;
    uint32_t replaces = 0, id = 0;
  };

  // Returns only once the name has been requested and answered, so a client made afterwards finds
  // the service. The thread is started in the body, when the members it uses are already
  // initialised.
  StandInNotificationService() {
    thread_ = std::thread([this] { Serve(); });
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return state_ != State::starting; });
    if (state_ != State::serving) {
      lk.unlock();
      // A throwing constructor gets no destructor call, and destroying a thread that is still
      // joinable terminates the program, so the thread is joined here first.
      thread_.join();
      throw std::runtime_error("stand-in notification service did not start: " + why_);
    }
  }
  // Quit makes g_main_loop_run return, and Serve then cleans up on its own thread. The loop is
  // released only after the join because that thread uses it until then.
  ~StandInNotificationService() {
    g_main_loop_quit(loop_);
    thread_.join();
    g_main_loop_unref(loop_);
  }
  // Hands out a copy under the lock, since OnMethod may append on the service's thread at the same
  // time.
  std::vector<Shown> shown() {
    std::lock_guard lk(mu_);
    return shown_;
  }

 private:
  enum class State { starting, serving, failed };

  // GDBus checks incoming calls against this description and refuses unknown methods or wrong
  // argument types itself, so OnMethod can unpack its parameters without checking them. Only the
  // first interface is registered.
  static constexpr const char* kInterface = R"(<node><interface name="org.freedesktop.Notifications">
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="Notify"><arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/></method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <method name="GetServerInformation"><arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/><arg type="s" direction="out"/></method>
    <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
    <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
  </interface></node>)";

  // The body of the service thread. Each step runs only if the one before it succeeded, so err
  // holds the first failure, and the cleanup at the end tests what was actually made.
  void Serve() {
    GMainContext* ctx = g_main_context_new();
    // Has to come before the connection and the object registration: GDBus delivers method calls
    // to the context that is the thread's default when the object is registered.
    g_main_context_push_thread_default(ctx);
    loop_ = g_main_loop_new(ctx, FALSE);
    GError* err = nullptr;
    // A private connection rather than the process's shared one, so the service appears on the bus
    // as a separate client and can be closed without touching the connection others use.
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        g_getenv("DBUS_SESSION_BUS_ADDRESS"),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &err);
    GDBusNodeInfo* info = bus ? g_dbus_node_info_new_for_xml(kInterface, &err) : nullptr;
    static const GDBusInterfaceVTable vtable = {&StandInNotificationService::OnMethod, nullptr, nullptr, {}};
    guint object = info ? g_dbus_connection_register_object(bus, "/org/freedesktop/Notifications",
                                                            info->interfaces[0], &vtable, this, nullptr, &err)
                        : 0;
    GVariant* owned = object ? g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                           "org.freedesktop.DBus", "RequestName",
                                                           g_variant_new("(su)", "org.freedesktop.Notifications", 4u),
                                                           G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000,
                                                           nullptr, &err)
                             : nullptr;
    {
      // The outcome and its reason are published together under the lock the constructor waits
      // with, so it never sees failed without the message that goes with it.
      std::lock_guard lk(mu_);
      state_ = owned ? State::serving : State::failed;
      if (err) why_ = err->message;
    }
    cv_.notify_all();
    if (owned) {
      g_variant_unref(owned);
      g_main_loop_run(loop_);
    }
    if (err) g_error_free(err);
    if (object) g_dbus_connection_unregister_object(bus, object);
    if (info) g_dbus_node_info_unref(info);
    if (bus) {
      // Closing the connection also makes the bus drop the name, so a later test starts without
      // this service.
      g_dbus_connection_close_sync(bus, nullptr, nullptr);
      g_object_unref(bus);
    }
    g_main_context_pop_thread_default(ctx);
    g_main_context_unref(ctx);
  }

  // Runs on the service's thread, inside its main loop. Every branch must answer the invocation,
  // or the caller would wait until its call times out.
  static void OnMethod(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                       GVariant* params, GDBusMethodInvocation* call, gpointer data) {
    auto* self = static_cast<StandInNotificationService*>(data);
    if (g_str_equal(method, "GetServerInformation")) {
      g_dbus_method_invocation_return_value(call, g_variant_new("(ssss)", "stand-in", "corvel tests", "1", "1.2"));
    } else if (g_str_equal(method, "GetCapabilities")) {
      const char* caps[] = {"body", nullptr};
      g_dbus_method_invocation_return_value(call, g_variant_new("(^as)", caps));
    } else if (g_str_equal(method, "Notify")) {
      const char *app, *icon, *summary, *body;
      guint32 replaces;
      // The & formats lend pointers into params instead of copying; they are valid only during
      // this call, and Shown copies the two it keeps into strings. The null targets skip the
      // actions, hints and timeout.
      g_variant_get(params, "(&su&s&s&s@as@a{sv}i)", &app, &replaces, &icon, &summary, &body, nullptr, nullptr, nullptr);
      // The entry is recorded before the reply is sent, so a caller that has its answer already
      // finds it in shown().
      std::lock_guard lk(self->mu_);
      // A replacement keeps the id it names, a new notification gets the list's size plus one.
      // Calls with replaces 0, 0 and 1 are given the ids 1, 2 and 1.
      Shown s{summary, body, replaces, replaces ? replaces : static_cast<uint32_t>(self->shown_.size() + 1)};
      self->shown_.push_back(s);
      g_dbus_method_invocation_return_value(call, g_variant_new("(u)", s.id));
    } else {
      // Reached by CloseNotification, which has no return values: a null value sends an empty
      // reply.
      g_dbus_method_invocation_return_value(call, nullptr);
    }
  }

  std::thread thread_;
  GMainLoop* loop_ = nullptr;
  std::mutex mu_;
  std::condition_variable cv_;
  State state_ = State::starting;
  std::string why_;
  std::vector<Shown> shown_;
};

class GtkShellTest : public ::testing::Test {
 protected:
  // A display that cannot start throws; turned into a fatal failure here, it skips the test body
  // instead of letting the shell run without a display.
  void SetUp() override { ASSERT_NO_THROW(XvfbSession::Shared()); }

  // The demo's table, wired to the shell, plus onCall(name) seen before each demo method runs.
  static Bindings Demo(GtkShell& shell, std::function<void(const std::string&)> onCall = nullptr) {
    // The callbacks hold the shell by reference, so it must outlive the table.
    Bindings b = demo::DemoBindings({
        .emit = [&shell](const std::string& n, const Json& p) { shell.Emit(n, p); },
        .show = [&shell] { shell.Show(); },
        .quit = [&shell] { shell.Quit(); },
    });
    if (onCall)
      for (auto& [name, handler] : b)
        handler = [name, handler, onCall](const Json& args) {
          onCall(name);
          auto r = handler(args);
          onCall(name + ":done");
          return r;
        };
    return b;
  }

  static WindowOptions Options(const std::string& root, const std::string& title) {
    WindowOptions o;
    o.title = title;
    o.width = 1000;
    o.height = 640;
    o.minWidth = 600;
    o.minHeight = 400;
    o.assetRoot = root;
    return o;
  }

  // Runs the window until it quits; after 120 s a watchdog quits it and fails the test.
  Error RunGuarded(GtkShell& shell, WindowOptions o) {
    // Run blocks this thread until the window ends, so the time limit needs a thread of its own.
    // Raising done wakes the watchdog early, and the join keeps done and shell alive for as long
    // as it uses them.
    Signal done;
    std::thread watchdog([&] {
      if (!done.Wait(120s)) {
        ADD_FAILURE() << "the window was still running after 120 s";
        shell.Quit();
      }
    });
    Error err = shell.Run(std::move(o));
    done.Raise();
    watchdog.join();
    return err;
  }
};

TEST_F(GtkShellTest, ContractCasesPassInTheWindowAndAPageCallQuits) {
  GtkShell shell;
  WindowOptions o = Options("/corvel/test/contract", "contract");
  o.bindings = Demo(shell);
  std::mutex mu;
  Json report;
  std::string clipboard;
  o.bindings["Report"] = [&](const Json& args) -> Result<Json> {
    // Read before the lock is taken, so the mutex is not held while the shell answers.
    auto clip = shell.ClipboardText();
    std::lock_guard lk(mu);
    report = args.at(0);
    clipboard = clip.ok() ? clip.value() : "error: " + clip.error().message();
    return Json(nullptr);
  };
  // With fewer than six arguments, at(5) throws, which puts an exception in place of a returned
  // error on the way back to the page.
  o.bindings["Throw"] = [](const Json& args) -> Result<Json> { return Json(args.at(5).get<int>()); };
  int shutdowns = 0, closes = 0;
  // The numbers let a lost or reordered event be told apart. The second payload carries
  // "__proto__", a key with a special meaning in JavaScript, so it shows whether payloads arrive
  // as plain data.
  o.onStartup = [&] {
    shell.Emit("early", Json{{"n", 1}});
    shell.Emit("early", Json::parse(R"({"n": 2, "__proto__": "kept"})"));
    shell.Emit("early", Json{{"n", 3}});
  };
  // True keeps the window open, so if Quit did ask here, the window would stay and the count below
  // would show it.
  o.onBeforeClose = [&] { return ++closes > 0; };
  o.onShutdown = [&] { ++shutdowns; };

  ASSERT_FALSE(RunGuarded(shell, std::move(o)));
  EXPECT_EQ(shutdowns, 1);
  EXPECT_EQ(closes, 0) << "Quit is no close: it must not ask onBeforeClose";
  ASSERT_TRUE(report.is_object()) << "the page never reported";
  // A case the page left out of its report reads as "not run" and fails, rather than passing
  // unnoticed.
  for (const char* name : {"round trip", "errors", "event", "early events", "concurrent calls while events stream",
                           "clipboard", "window operations", "local storage", "navigation away is refused"})
    EXPECT_EQ(report["cases"].value(name, std::string("not run")), "ok") << name;
  EXPECT_EQ(report["stubs"].get<std::set<std::string>>(), TableNames(demo::DemoBindings({})))
      << "the stubs the page got differ from the binding table";
  EXPECT_EQ(clipboard, "copied by the page ✓");
}

TEST_F(GtkShellTest, DemoWindowHasItsTitleSizeAndNoFrameAndASnapshotShowsThePage) {
  GtkShell shell;
  WindowOptions o = Options("/corvel/demo", "Corvel shell demo");
  Signal rendered;
  o.bindings = Demo(shell, [&](const std::string& name) {
    if (name == "EmitEvents:done") rendered.Raise();  // the page calls it once it has shown the greeting
  });
  const std::string artifacts = std::string(std::getenv("CORVEL_BINARY_DIR")) + "/artifacts";
  const std::string png = artifacts + "/shell-demo.png";
  std::filesystem::create_directories(artifacts);
  // A picture left from an earlier run could otherwise satisfy the size check.
  std::filesystem::remove(png);
  GtkShell::WindowFacts facts;
  // Starts as an error so that a driver which gives up before the snapshot fails the test instead
  // of looking like a success.
  Error snapshot = Error::New("not taken"), copied;
  std::string pasted;
  // The window occupies the main thread, so the shell is driven from a second one. Its results are
  // read only after the join.
  std::thread driver([&] {
    if (!rendered.Wait()) return;
    // The page can call its bindings before the window counts as visible, so the facts are polled;
    // the last ones read are kept for the checks below.
    Eventually([&] {
      auto f = shell.Facts();
      if (f.ok()) facts = f.value();
      return f.ok() && f->visible;
    });
    snapshot = shell.SaveSnapshot(png);
    copied = shell.SetClipboardText("copied from another thread");
    pasted = shell.ClipboardText().value_or("error");
    shell.Quit();
  });
  Error err = RunGuarded(shell, std::move(o));
  driver.join();
  ASSERT_FALSE(err) << err.message();
  ASSERT_TRUE(rendered.Raised()) << "the demo page never called its bindings";
  EXPECT_EQ(facts.title, "Corvel shell demo");
  EXPECT_TRUE(facts.visible);
  EXPECT_FALSE(facts.decorated);
  EXPECT_EQ(facts.width, 1000);
  EXPECT_EQ(facts.height, 640);
  EXPECT_EQ(facts.uri, "corvel://app/index.html");
  ASSERT_FALSE(snapshot) << snapshot.message();
  EXPECT_EQ(PngSize(png), std::make_pair(1000, 640)) << png;
  EXPECT_FALSE(copied) << copied.message();
  EXPECT_EQ(pasted, "copied from another thread");
}

TEST_F(GtkShellTest, HiddenStartLoadsThePageAndShowRevealsTheWindow) {
  GtkShell shell;
  WindowOptions o = Options("/corvel/demo", "hidden");
  o.startHidden = true;
  Signal loaded;
  // Empty means the page never ran, which is a different failure from a page that ran in a visible
  // window.
  std::optional<bool> visibleWhilePageRan;
  o.bindings = Demo(shell, [&](const std::string& name) {
    if (name != "Hello") return;
    auto f = shell.Facts();
    // If the facts can't be read the window counts as visible, so the check below fails rather
    // than passing on no evidence.
    visibleWhilePageRan = f.ok() ? f->visible : true;
    loaded.Raise();
  });
  bool shown = false;
  std::thread driver([&] {
    if (!loaded.Wait()) return;
    shell.Show();
    shown = Eventually([&] {
      auto f = shell.Facts();
      return f.ok() && f->visible;
    });
    shell.Quit();
  });
  ASSERT_FALSE(RunGuarded(shell, std::move(o)));
  driver.join();
  ASSERT_TRUE(visibleWhilePageRan.has_value()) << "the hidden window's page never ran";
  EXPECT_FALSE(*visibleWhilePageRan);
  EXPECT_TRUE(shown);
}

TEST_F(GtkShellTest, CloseAsksBeforeCloseAndEndsTheWindowOnlyWhenAllowed) {
  GtkShell shell;
  WindowOptions o = Options("/corvel/demo", "closing");
  Signal loaded;
  o.bindings = Demo(shell, [&](const std::string& name) {
    if (name == "Hello") loaded.Raise();
  });
  // Atomic because the shell's callbacks change them while the driver thread reads them.
  std::atomic<int> asks = 0, shutdowns = 0;
  // True means keep the window. The first close makes asks 1 and is refused; the second makes it
  // 2, returns false and lets the window end.
  o.onBeforeClose = [&] { return ++asks == 1; };  // the first close is kept (hidden to the tray)
  o.onShutdown = [&] { ++shutdowns; };
  bool keptOpen = false;
  std::thread driver([&] {
    if (!loaded.Wait()) return;
    CloseLikeAWindowManager("closing");
    // Waits until the first close has been asked about, then checks that the shell still answers
    // and has not shut down. The second close is sent only after that, so the two requests can't
    // merge.
    keptOpen = Eventually([&] { return asks == 1; }) && shell.Facts().ok() && shutdowns == 0;
    CloseLikeAWindowManager("closing");
  });
  ASSERT_FALSE(RunGuarded(shell, std::move(o)));
  driver.join();
  EXPECT_TRUE(keptOpen);
  EXPECT_EQ(asks, 2);
  EXPECT_EQ(shutdowns, 1);
}

TEST_F(GtkShellTest, FileDialogsAnswerTheChosenPathOrCancelledAndEndWithTheWindow) {
  TempDir dir;
  const std::string links = dir.Write("links.txt", "https://example.invalid/a\n");
  GtkShell shell;
  WindowOptions o = Options("/corvel/demo", "dialogs");
  Signal loaded;
  o.bindings = Demo(shell, [&](const std::string& name) {
    if (name == "Hello") loaded.Raise();
  });
  std::optional<Result<std::string>> onMainThread;
  // onStartup runs on the main thread, the one that would have to serve the dialog, so the call
  // must come back with an error instead of blocking.
  o.onStartup = [&] { onMainThread = shell.ChooseFolder(Dialog("never shown")); };
  // Filled by the driver alone and read after the join, so it needs no lock.
  std::vector<std::pair<std::string, Result<std::string>>> answers;
  std::thread driver([&] {
    if (!loaded.Wait()) return;
    AnswerDialog("Import links", links, true);
    answers.emplace_back("open", shell.ChooseOpenFile(Dialog("Import links", dir.path(), "", {{"Text files", {"*.txt"}}})));
    AnswerDialog("Choose download folder", "", false);
    answers.emplace_back("folder", shell.ChooseFolder(Dialog("Choose download folder", dir.path())));
    // Nothing is chosen here: the dialog is accepted only once the directory and filename passed
    // to the shell have produced this path.
    AnswerDialog("Export list", dir.path() + "/list.txt", false);
    answers.emplace_back("save", shell.ChooseSaveFile(Dialog("Export list", dir.path(), "list.txt")));
    // Nobody answers this one: quitting the window must end the wait.
    OnGtkThread([&] {
      // Quit must come while the dialog is open, so this polls until the title shows up.
      if (!ToplevelTitled("Never answered")) return false;
      shell.Quit();
      return true;
    });
    answers.emplace_back("unanswered", shell.ChooseOpenFile(Dialog("Never answered")));
  });
  ASSERT_FALSE(RunGuarded(shell, std::move(o)));
  driver.join();

  ASSERT_TRUE(onMainThread.has_value());
  EXPECT_FALSE(onMainThread->ok()) << "a dialog on the main thread would wait for itself";
  // A cancelled dialog and one cut short by the window's end both give a successful result with an
  // empty path, not an error.
  const std::pair<std::string, std::string> want[] = {
      {"open", links}, {"folder", ""}, {"save", dir.path() + "/list.txt"}, {"unanswered", ""}};
  ASSERT_EQ(answers.size(), std::size(want));
  for (size_t i = 0; i < answers.size(); ++i) {
    EXPECT_EQ(answers[i].first, want[i].first);
    ASSERT_TRUE(answers[i].second.ok()) << want[i].first << ": " << answers[i].second.error().message();
    EXPECT_EQ(answers[i].second.value(), want[i].second) << want[i].first;
  }
}

TEST_F(GtkShellTest, RunFailsOrEndsCleanlyAtItsEdges) {
  {
    GtkShell shell;
    // Called without the watchdog, since Run is expected to fail before any window opens.
    Error err = shell.Run(Options("/corvel/no-such-page", "missing"));
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message(),
              "can't open the window: the page /corvel/no-such-page/index.html is not built into the program "
              "(rebuild it)");
  }
  {
    GtkShell shell;
    WindowOptions o = Options("/corvel/demo", "quit at start");
    int shutdowns = 0;
    // Quitting from inside onStartup must still end Run without an error and call onShutdown
    // exactly once.
    o.onStartup = [&] { shell.Quit(); };
    o.onShutdown = [&] { ++shutdowns; };
    EXPECT_FALSE(RunGuarded(shell, std::move(o)));
    EXPECT_EQ(shutdowns, 1);
    // After the window has ended, the rest of the interface is harmless and says so.
    shell.Emit("late", Json(1));
    shell.Show();
    shell.Quit();
    EXPECT_TRUE(shell.SetClipboardText("x"));
    EXPECT_TRUE(shell.Facts().error());
    // After the end a dialog counts as cancelled: an empty path. The fallback "error" keeps a
    // failed result from passing for it.
    EXPECT_EQ(shell.ChooseFolder({}).value_or("error"), "");
    Error again = shell.Run(Options("/corvel/demo", "again"));
    ASSERT_TRUE(again);
    EXPECT_EQ(again.message(), "this window has already run: make a new shell to open another");
  }
}

TEST(GtkShellProcess, WithoutADisplayTheDemoExitsWithAnError) {
  const std::string demo = std::string(std::getenv("CORVEL_BINARY_DIR")) + "/tools/corvel-shell-demo/corvel-shell-demo";
  // A separate process gets an environment without either display variable while this one keeps
  // its own. Its stderr is joined to stdout because popen reads only the latter.
  FILE* p = popen(("env -u DISPLAY -u WAYLAND_DISPLAY '" + demo + "' 2>&1").c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[512];
  while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  // pclose gives a wait status, not the exit code, so it has to be unpacked with the W macros.
  int status = pclose(p);
  ASSERT_TRUE(WIFEXITED(status)) << out;
  EXPECT_EQ(WEXITSTATUS(status), 1) << out;
  EXPECT_NE(out.find("corvel-shell-demo: can't open the window: no display is available"), std::string::npos) << out;
}

TEST_F(GtkShellTest, NotificationsWithoutAServiceFailAtOnce) {
  // The fixture's bus activates nothing, as on a desktop without a notification daemon.
  GtkShell shell;
  Error init = shell.InitNotifications();
  ASSERT_TRUE(init);
  EXPECT_EQ(init.message(), "desktop notifications are unavailable: no notification service runs on this desktop");
  // A failed start leaves the shell usable: Notify reports that notifications were not started, a
  // different message from the one the start itself gave.
  Error notify = shell.Notify("job-1", "Download complete", "file.iso");
  ASSERT_TRUE(notify);
  EXPECT_EQ(notify.message(), "desktop notifications are unavailable: they were not started");
  shell.ReleaseNotifications();
}

TEST_F(GtkShellTest, NotificationsReachTheServiceAndTheSameIdReplacesItsNotification) {
  // Made before the shell, so the name is already owned when InitNotifications looks for it, and
  // destroyed after the shell.
  StandInNotificationService service;
  GtkShell shell;
  ASSERT_FALSE(shell.InitNotifications());
  struct Case {
    std::string id, title, body;
    // job-1 and job-2 are given the ids 1 and 2, so the second job-1 must arrive with replaces set
    // to 1.
    uint32_t replaces;  // the service's id of the notification it replaces, 0 for a new one
  } cases[] = {
      {"job-1", "Download complete", "ubuntu.iso", 0},
      {"job-2", "Download failed", "video.mp4: the server refused the range", 0},
      {"job-1", "Download complete", "ubuntu.iso (verified)", 1},
  };
  for (const auto& c : cases) EXPECT_FALSE(shell.Notify(c.id, c.title, c.body)) << c.body;
  auto shown = service.shown();
  ASSERT_EQ(shown.size(), std::size(cases));
  for (size_t i = 0; i < shown.size(); ++i) {
    EXPECT_EQ(shown[i].summary, cases[i].title);
    EXPECT_EQ(shown[i].body, cases[i].body);
    EXPECT_EQ(shown[i].replaces, cases[i].replaces) << cases[i].body;
  }
  shell.ReleaseNotifications();
  EXPECT_TRUE(shell.Notify("job-3", "after release", ""));
}

TEST(GtkShellOpenURL, WebAddressesGoToTheDefaultBrowserAndNothingElseDoes) {
  // A stand-in browser registered as the desktop's https and http handler writes what it got.
  TempDir home;
  const std::string got = home.path() + "/opened.txt";
  // Appends one line per start, because each opened address runs the script as a new process. The
  // quoted "$1" keeps an address with ? and & in one piece.
  const std::string handler = home.Write("browser.sh", "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + got + "'\n");
  // The desktop entry runs the script directly, so it needs the execute permission.
  std::filesystem::permissions(handler, std::filesystem::perms::owner_all);
  home.Write("data/applications/stand-in-browser.desktop",
             "[Desktop Entry]\nType=Application\nName=Stand-in browser\nExec=" + handler +
                 " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n");
  home.Write("config/mimeapps.list",
             "[Default Applications]\nx-scheme-handler/https=stand-in-browser.desktop\n"
             "x-scheme-handler/http=stand-in-browser.desktop\n");
  // GLib remembers these directories after first looking them up, so they are set before the shell
  // opens an address. The data dirs point at a path that was never created, which keeps the
  // system's own browsers out of the search.
  setenv("XDG_DATA_HOME", (home.path() + "/data").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (home.path() + "/config").c_str(), 1);
  setenv("XDG_DATA_DIRS", (home.path() + "/none").c_str(), 1);

  GtkShell shell;
  struct Case {
    std::string url;
    bool opens;
  } cases[] = {
      {"https://example.invalid/update?from=1.1.2&to=1.2.0", true},
      {"http://example.invalid/page", true},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"ftp://example.invalid/file", false},
      {"", false},
  };
  // A multiset ignores the order but counts repeats, so an address opened twice does not match.
  std::multiset<std::string> want;
  for (const auto& c : cases) {
    Error err = shell.OpenURL(c.url);
    EXPECT_EQ(!err, c.opens) << c.url << ": " << (err ? err.message() : "opened");
    if (c.opens) want.insert(c.url);
  }
  auto opened = [&] {  // the handlers run as separate processes, in any order
    std::multiset<std::string> lines;
    std::istringstream in(ReadWholeFile(got));
    for (std::string line; std::getline(in, line);) lines.insert(line);
    return lines;
  };
  EXPECT_EQ(shell.OpenURL("file:///etc/passwd").message(),
            "can't open \"file:///etc/passwd\": only http and https addresses open in the browser");
  // OpenURL returns before the browser script has written its line, so the file is read again
  // until it holds exactly the two web addresses; a refused address in it would prevent the match.
  EXPECT_TRUE(Eventually([&] { return opened() == want; }, 30s)) << ReadWholeFile(got);
}

}  // namespace
}  // namespace corvel::shell
