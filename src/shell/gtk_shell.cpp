#include "shell/gtk_shell.h"

#include <gtk/gtk.h>
#include <libnotify/notify.h>
#include <webkit2/webkit2.h>

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "sysint/tray_host.h"

namespace corvel::shell {

namespace {

constexpr const char* kScheme = "corvel";
constexpr const char* kPageOrigin = "corvel://app/";
constexpr const char* kStartPage = "corvel://app/index.html";
constexpr const char* kMessageHandler = "corvel";
// The program's desktop id: the desktop entry's and the icon's name. Docks and window lists find
// the entry of a window by this name (its Wayland app id, its X11 class).
constexpr const char* kAppId = "app.corvel.Corvel";

// The page's transport (see shell.h), defined before any script of the page runs. Calls travel as
// JSON text both ways so that every value keeps its JSON form; the reply is {"result": v} or
// {"error": "text"}.
constexpr const char* kTransportScript = R"js((() => {
  const handler = window.webkit.messageHandlers.corvel;
  const transport = {
    onEvent: null,
    call(name, args) {
      const message = JSON.stringify({ name: String(name), args: Array.isArray(args) ? args : [] });
      return handler.postMessage(message).then((text) => {
        const reply = JSON.parse(text);
        if ("error" in reply) throw new Error(reply.error);
        return reply.result;
      });
    },
  };
  Object.defineProperty(window, "__corvelTransport", { value: transport, enumerable: false });
})();)js";

// The frameless window's resize handles: thin strips along its edges and squares at its corners,
// laid over the page, each with its edge and the cursor that says which way it pulls.
constexpr int kEdge = 5, kCorner = 12;
struct ResizeZone {
  GdkWindowEdge edge;
  const char* cursor;
  GtkAlign halign, valign;
  int width, height;  // -1: the whole side
};
constexpr ResizeZone kResizeZones[] = {
    {GDK_WINDOW_EDGE_NORTH, "n-resize", GTK_ALIGN_FILL, GTK_ALIGN_START, -1, kEdge},
    {GDK_WINDOW_EDGE_SOUTH, "s-resize", GTK_ALIGN_FILL, GTK_ALIGN_END, -1, kEdge},
    {GDK_WINDOW_EDGE_WEST, "w-resize", GTK_ALIGN_START, GTK_ALIGN_FILL, kEdge, -1},
    {GDK_WINDOW_EDGE_EAST, "e-resize", GTK_ALIGN_END, GTK_ALIGN_FILL, kEdge, -1},
    {GDK_WINDOW_EDGE_NORTH_WEST, "nw-resize", GTK_ALIGN_START, GTK_ALIGN_START, kCorner, kCorner},
    {GDK_WINDOW_EDGE_NORTH_EAST, "ne-resize", GTK_ALIGN_END, GTK_ALIGN_START, kCorner, kCorner},
    {GDK_WINDOW_EDGE_SOUTH_WEST, "sw-resize", GTK_ALIGN_START, GTK_ALIGN_END, kCorner, kCorner},
    {GDK_WINDOW_EDGE_SOUTH_EAST, "se-resize", GTK_ALIGN_END, GTK_ALIGN_END, kCorner, kCorner},
};

bool IsOwnPage(const char* uri) {
  return uri && g_str_has_prefix(uri, kPageOrigin);
}

// Goes by the text from the last dot on, so "/app.min.js" is looked up as ".js". The match is
// case-sensitive, and an unlisted or absent extension gives the generic binary type.
std::string MimeTypeOf(const std::string& path) {
  static const std::map<std::string, std::string> kTypes = {
      {".html", "text/html"},       {".js", "text/javascript"},   {".mjs", "text/javascript"},
      {".css", "text/css"},         {".json", "application/json"}, {".svg", "image/svg+xml"},
      {".png", "image/png"},        {".ico", "image/x-icon"},      {".woff2", "font/woff2"},
      {".txt", "text/plain"},
  };
  auto dot = path.rfind('.');
  if (dot != std::string::npos) {
    auto it = kTypes.find(path.substr(dot));
    if (it != kTypes.end()) return it->second;
  }
  return "application/octet-stream";
}

// Looks for whole segments, so "/a/../b" and "/a/.." count while "/a..b" is an ordinary name.
bool HasDotSegment(const std::string& path) {
  return path.find("/../") != std::string::npos || path.ends_with("/..") ||
         path.find("/./") != std::string::npos;
}

// The transport script tells failure from success by the presence of the "error" key, so exactly
// one of the two keys is set. An operation without a value of its own answers {"result":null}.
std::string ReplyText(const Result<Json>& r) {
  Json reply = Json::object();
  if (r.ok())
    reply["result"] = r.value();
  else
    reply["error"] = ToValidUTF8(r.error().message());
  return DumpCompact(reply);
}

// Takes ownership of err and frees it, so the caller must not touch it afterwards. Null, or an
// error without a message, gives "unknown error".
std::string TakeGError(GError* err) {
  std::string text = err && err->message ? err->message : "unknown error";
  if (err) g_error_free(err);
  return text;
}

}  // namespace

// Everything the shell shares between the main thread and the others. Fields marked "main" are
// touched only on the main thread; the rest are guarded by mu.
struct GtkShell::State : std::enable_shared_from_this<GtkShell::State> {
  // Set by Run before the window exists.
  WindowOptions opts;
  bool hideNeedsTrayHost = false;  // set before Run
  std::thread::id mainThread;  // the thread inside Run; default while not running

  // main
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitWebContext* web = nullptr;
  WebKitUserContentManager* content = nullptr;
  GMainLoop* loop = nullptr;
  GThreadPool* pool = nullptr;
  std::vector<GtkWidget*> resizeZones;
  std::unique_ptr<sysint::TrayHostWatch> hostWatch;  // with hideNeedsTrayHost
  bool trayHost = false;                             // a tray host is on the session bus
  bool live = false;       // the main loop runs
  bool pageReady = false;  // the page said "shell.ready" since its last load
  // The latest mouse press on the page, in root-window coordinates and with its event time, which
  // is what GTK needs to begin a window move on the page's behalf.
  struct Press {
    guint button = 0;
    double xRoot = 0, yRoot = 0;
    guint32 time = 0;
    bool down = false;
  } lastPress;
  struct OpenDialog;
  // The file dialogs still open. An entry owns its OpenDialog and one reference to the native
  // dialog; CloseDialog gives up both.
  std::map<GtkFileChooserNative*, OpenDialog*> dialogs;

  // guarded by mu
  std::mutex mu;
  std::condition_variable cv;  // a main-thread answer arrived, or closed became true
  std::deque<std::function<void()>> tasks;
  // True while an idle source is waiting to run the queue, so that a burst of tasks shares one
  // source.
  bool pumpScheduled = false;
  bool accepting = false;  // tasks handed over now will run on the main thread
  bool closed = false;     // the main loop has ended: nobody waits for it any more
  bool finished = false;   // Run has returned: events are dropped
  // Set by the first Run and never cleared, even when that Run fails: closed and finished go one
  // way, so the state can't serve a second window.
  bool ran = false;
  // Remembers a request to close that comes before the main loop runs, when there is no loop to
  // stop yet.
  bool quitRequested = false;
  std::vector<std::pair<std::string, Json>> events;  // emitted, not yet delivered
  // True while a FlushEvents is on its way; events emitted meanwhile join the same batch.
  bool flushScheduled = false;

  // A lock apart from mu, so a slow notification service holds up other notifications but not the
  // hand-over to the main thread.
  std::mutex notifyMu;  // libnotify state
  bool notifyOn = false;
  // The notifications made so far by the caller's id, each holding a reference that
  // ReleaseNotifications drops.
  std::map<std::string, NotifyNotification*> notes;

  // A default thread id matches no running thread, so before and after Run this is false for every
  // caller.
  bool OnMainThread() const { return std::this_thread::get_id() == mainThread; }

  // The one hand-over to the main thread: on it, fn runs at once; from any other thread it is
  // queued and runs in order. False when the main loop no longer takes work (fn never runs).
  bool Post(std::function<void()> fn) {
    // Runs fn without taking mu, so fn may lock it or post again. It also runs ahead of tasks that
    // other threads have already queued.
    if (OnMainThread()) {
      fn();
      return true;
    }
    std::lock_guard lk(mu);
    // The state before Build is done and after Run's last drain; the caller has to deal with the
    // refusal.
    if (!accepting) return false;
    tasks.push_back(std::move(fn));
    if (!pumpScheduled) {
      pumpScheduled = true;
      // An idle source always queues (g_main_context_invoke could run fn right here on this
      // thread while the loop is not running); it keeps the state alive until it has run.
      g_idle_add_full(G_PRIORITY_DEFAULT, &State::Pump, new std::shared_ptr<State>(shared_from_this()),
                      [](gpointer p) { delete static_cast<std::shared_ptr<State>*>(p); });
    }
    return true;
  }

  static gboolean Pump(gpointer p) {
    (*static_cast<std::shared_ptr<State>*>(p))->RunTasks();
    // One run per source. Removing it calls the destroy function given to g_idle_add_full, which
    // drops this source's share of the state.
    return G_SOURCE_REMOVE;
  }

  // Takes the whole queue under the lock but runs it outside, because the tasks lock mu
  // themselves. The flag is cleared in the same step, so a task posted during the batch schedules
  // a new pump instead of being stranded.
  void RunTasks() {
    std::deque<std::function<void()>> batch;
    {
      std::lock_guard lk(mu);
      batch.swap(tasks);
      pumpScheduled = false;
    }
    for (auto& fn : batch) fn();
  }

  // Runs start on the main thread and waits until it (or a callback it set up) calls complete.
  // When the main loop ends first, or no longer takes work, the answer is whenClosed.
  template <class T>
  Result<T> CallOnMain(std::function<void(std::function<void(Result<T>)>)> start, Result<T> whenClosed) {
    // On the heap and shared with complete, because the waiter may have left when the loop closed;
    // a late answer then still has somewhere to go.
    auto answer = std::make_shared<std::optional<Result<T>>>();
    auto self = shared_from_this();
    auto complete = [self, answer](Result<T> r) {
      {
        std::lock_guard lk(self->mu);
        // The first answer counts; later ones are ignored.
        if (!answer->has_value()) *answer = std::move(r);
      }
      self->cv.notify_all();
    };
    // Waiting here would block the very loop that has to deliver the answer. So only an answer
    // given inside start can be returned: Facts answers that way, while SaveSnapshot answers from
    // a later callback and gets the error.
    if (OnMainThread()) {
      start(complete);
      std::lock_guard lk(mu);
      if (answer->has_value()) return std::move(**answer);
      return Error::New("this can't wait on the window's own thread: call it from another thread");
    }
    if (!Post([start, complete] { start(complete); })) return whenClosed;
    std::unique_lock lk(mu);
    // Closing wakes the waiter as well. The answer is looked at first below, so one that arrived
    // together with the closing is still returned.
    cv.wait(lk, [&] { return answer->has_value() || closed; });
    if (answer->has_value()) return std::move(**answer);
    return whenClosed;
  }

  // --- events (main) ---

  void FlushEvents() {
    std::vector<std::pair<std::string, Json>> batch;
    {
      std::lock_guard lk(mu);
      // Cleared even when the page isn't ready. The events then stay in the list, and the next
      // Emit or the page's "shell.ready" tries again.
      flushScheduled = false;
      if (!pageReady || !view) return;
      batch.swap(events);
    }
    if (batch.empty()) return;
    // Emission order is kept. One event "x" with payload {"a":1} becomes the text [["x",{"a":1}]];
    // dumping that text once more below quotes it into a JavaScript string literal for JSON.parse.
    Json list = Json::array();
    for (auto& [name, payload] : batch) list.push_back(Json::array({name, std::move(payload)}));
    // The batch goes in as a JSON string parsed by the page, so that no payload key (such as
    // "__proto__") is read as JavaScript syntax.
    std::string script =
        "(() => { const t = window.__corvelTransport;"
        " if (!t || typeof t.onEvent !== 'function') return;"
        " for (const [n, p] of JSON.parse(" + DumpCompact(Json(DumpCompact(list))) + "))"
        " { try { t.onEvent(n, p); } catch (e) { console.error(e); } } })();";
    // Sent without a callback: errors thrown by the page's listener are logged there and don't
    // come back here.
    webkit_web_view_evaluate_javascript(view, script.data(), static_cast<gssize>(script.size()), nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
  }

  // --- the shell's own operations of the page (main) ---

  Result<Json> ShellOperation(const std::string& name, const Json& args) {
    if (name == "shell.ready") {
      // Must be set before the flush, which returns early while it is false. This delivers what
      // was emitted before the page could listen.
      pageReady = true;
      FlushEvents();
    } else if (name == "shell.minimise") {
      gtk_window_iconify(GTK_WINDOW(window));
    } else if (name == "shell.toggleMaximise") {
      ToggleMaximiseNow();
    } else if (name == "shell.setClipboard") {
      // The arguments come unchecked from the page, and get_ref throws on a value of another type.
      // Nothing in OnCall catches exceptions from here, so the type is tested first.
      if (args.empty() || !args[0].is_string())
        return Error::New("shell.setClipboard needs the text to copy");
      const std::string& text = args[0].get_ref<const std::string&>();
      gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), text.data(),
                             static_cast<gint>(text.size()));
    } else if (name == "shell.beginDrag") {
      // The press that started it must still be held; a drag begun after the release would
      // leave the window stuck to the pointer.
      if (lastPress.down && lastPress.button == 1)
        gtk_window_begin_move_drag(GTK_WINDOW(window), static_cast<gint>(lastPress.button),
                                   static_cast<gint>(lastPress.xRoot), static_cast<gint>(lastPress.yRoot),
                                   lastPress.time);
    } else {
      return Errorf("unknown method: %s", name);
    }
    return Json(nullptr);
  }

  // Hides the window where something can bring it back: into the tray while a tray host is
  // there, else onto the dock or window list (minimised).
  void HideNow() {
    if (!window) return;
    if (hideNeedsTrayHost && !trayHost) {
      gtk_window_iconify(GTK_WINDOW(window));
      gtk_widget_show(window);
    } else {
      gtk_widget_hide(window);
    }
  }

  // A hidden window whose tray host went away comes back minimised.
  void OnTrayHost(bool present) {
    trayHost = present;
    if (!present && window && gtk_widget_get_realized(window) && !gtk_widget_get_visible(window)) HideNow();
  }

  // Shared by the page's own operation and the public ToggleMaximise. The window is null once
  // TearDown has run.
  void ToggleMaximiseNow() {
    if (!window) return;
    if (gtk_window_is_maximized(GTK_WINDOW(window)))
      gtk_window_unmaximize(GTK_WINDOW(window));
    else
      gtk_window_maximize(GTK_WINDOW(window));
  }

  // --- dialogs (main) ---

  struct OpenDialog {
    // Passes the chosen path to the thread waiting in CallOnMain; an empty path means the dialog
    // was cancelled.
    std::function<void(Result<std::string>)> complete;
  };

  void OpenFileDialog(GtkFileChooserAction action, const DialogOptions& o,
                      std::function<void(Result<std::string>)> complete) {
    // Without a running loop no response could ever arrive, so a dialog asked for before the loop
    // starts or while Run drains its queue is answered as cancelled.
    if (!live || !window) {
      complete(std::string());
      return;
    }
    GtkFileChooserNative* d =
        gtk_file_chooser_native_new(o.title.c_str(), GTK_WINDOW(window), action, nullptr, nullptr);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(d);
    if (!o.directory.empty()) gtk_file_chooser_set_current_folder(chooser, o.directory.c_str());
    // A suggested name and the question about overwriting make sense just for saving; the other
    // actions pick something that exists.
    if (action == GTK_FILE_CHOOSER_ACTION_SAVE) {
      gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
      if (!o.filename.empty()) gtk_file_chooser_set_current_name(chooser, o.filename.c_str());
    }
    for (const auto& f : o.filters) {
      GtkFileFilter* filter = gtk_file_filter_new();
      gtk_file_filter_set_name(filter, f.name.c_str());
      for (const auto& pattern : f.patterns) gtk_file_filter_add_pattern(filter, pattern.c_str());
      gtk_file_chooser_add_filter(chooser, filter);  // takes the floating reference
    }
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(d), TRUE);
    // Entered in the map before the dialog is shown, because OnDialogResponse ignores a dialog it
    // can't find there.
    auto* open = new OpenDialog{std::move(complete)};
    dialogs[d] = open;
    g_signal_connect(d, "response", G_CALLBACK(&State::OnDialogResponse), this);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(d));
  }

  static void OnDialogResponse(GtkNativeDialog* d, gint response, gpointer data) {
    auto* s = static_cast<State*>(data);
    auto* native = GTK_FILE_CHOOSER_NATIVE(d);
    auto it = s->dialogs.find(native);
    if (it == s->dialogs.end()) return;
    std::string path;
    if (response == GTK_RESPONSE_ACCEPT) {
      // Returns a newly allocated string, or null when the choice has no local path; null leaves
      // path empty, the same answer as a cancel.
      if (char* f = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d))) {
        path = f;
        g_free(f);
      }
    }
    // Answer first, then close: CloseDialog deletes the object that holds this callback.
    it->second->complete(path);
    s->CloseDialog(it);
  }

  // Removes the entry and disconnects the handler before destroying the dialog, so the destruction
  // can't lead back into OnDialogResponse. It answers nobody: a response has been answered by
  // then, and in TearDown the waiters were already released through closed. The iterator is
  // invalid afterwards.
  void CloseDialog(std::map<GtkFileChooserNative*, OpenDialog*>::iterator it) {
    GtkFileChooserNative* d = it->first;
    delete it->second;
    dialogs.erase(it);
    g_signal_handlers_disconnect_by_data(d, this);
    gtk_native_dialog_destroy(GTK_NATIVE_DIALOG(d));
    g_object_unref(d);
  }

  Result<std::string> Choose(GtkFileChooserAction action, const DialogOptions& o) {
    // Tested before CallOnMain, which on this thread would first open the dialog and then report
    // that it can't wait for it.
    if (OnMainThread())
      return Error::New("a file dialog can't be opened on the window's own thread: call it from another thread");
    // The options are captured by copy: when closing ends the wait early, the queued start may
    // still run after the caller's own options are gone.
    return CallOnMain<std::string>(
        [this, action, o](std::function<void(Result<std::string>)> complete) {
          OpenFileDialog(action, o, std::move(complete));
        },
        std::string());  // the window closed: the same answer as a cancelled dialog
  }

  // --- page calls (main, then a worker) ---

  struct PendingCall {
    Handler handler;
    std::string name;
    Json args;
    // This and js are references held for the call, since the answer is given after OnCall has
    // returned. The task posted by RunCall releases both on the main thread.
    WebKitScriptMessageReply* reply;
    JSCContext* js;
  };

  // Main thread only, as it works on the page's JavaScript context. The page gets the text as a
  // string and parses it itself.
  void Reply(WebKitScriptMessageReply* reply, JSCContext* js, const std::string& text) {
    JSCValue* value = jsc_value_new_string(js, text.c_str());
    webkit_script_message_reply_return_value(reply, value);
    g_object_unref(value);
  }

  static gboolean OnCall(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                         gpointer data) {
    auto* s = static_cast<State*>(data);
    JSCContext* js = jsc_value_get_context(message);
    // Judged by the address the view shows at this moment, so a call made while the view is on
    // some other page gets an error. TRUE tells WebKit that the message has been taken care of.
    if (!s->view || !IsOwnPage(webkit_web_view_get_uri(s->view))) {
      s->Reply(reply, js, ReplyText(Error::New("calls are only accepted from the program's own page")));
      return TRUE;
    }
    // Stays null when the message is not a string or doesn't parse, so every malformed shape ends
    // in the one test below.
    Json call;
    if (jsc_value_is_string(message)) {
      char* text = jsc_value_to_string(message);
      auto parsed = ParseJson(text ? text : "");
      g_free(text);
      if (parsed.ok()) call = std::move(parsed.value());
    }
    // The order matters: the value must be known to be an object before its keys are looked at,
    // and a key must be known to exist before [] is used, which would otherwise insert it.
    if (!call.is_object() || !call.contains("name") || !call["name"].is_string() ||
        !call.contains("args") || !call["args"].is_array()) {
      s->Reply(reply, js, ReplyText(Error::New("malformed call from the page")));
      return TRUE;
    }
    std::string name = call["name"].get<std::string>();
    // Answered at once on this thread because these operations touch the window. The prefix is
    // reserved: a binding whose name starts with "shell." would never be reached.
    if (name.starts_with("shell.")) {
      s->Reply(reply, js, ReplyText(s->ShellOperation(name, call["args"])));
      return TRUE;
    }
    auto it = s->opts.bindings.find(name);
    if (it == s->opts.bindings.end()) {
      s->Reply(reply, js, ReplyText(Errorf("unknown method: %s", name)));
      return TRUE;
    }
    auto* pending = new PendingCall{it->second, std::move(name), std::move(call["args"]),
                                    webkit_script_message_reply_ref(reply), JSC_CONTEXT(g_object_ref(js))};
    // The main loop stays free while the handler runs, so a handler may call methods that wait for
    // the main thread, such as ChooseFolder.
    g_thread_pool_push(s->pool, pending, nullptr);
    return TRUE;
  }

  // A worker thread: runs one handler; its reply goes back to the main thread. The pool is
  // drained before the main thread stops taking work, so the hand-over cannot fail here.
  static void RunCall(gpointer data, gpointer user) {
    auto* call = static_cast<PendingCall*>(data);
    auto* s = static_cast<State*>(user);
    std::string text;
    try {
      // Runs without mu and possibly beside other handlers, since the pool has no thread limit;
      // handlers must guard the data they share.
      text = ReplyText(call->handler(call->args));
    } catch (const std::exception& e) {
      // A handler that throws (say, on an argument of the wrong type) fails its call, not the program.
      text = ReplyText(Errorf("%s failed: %s", call->name, e.what()));
    }
    s->Post([s, call, text] {
      s->Reply(call->reply, call->js, text);
      webkit_script_message_reply_unref(call->reply);
      g_object_unref(call->js);
      delete call;
    });
  }

  // --- page and window signals (main) ---

  static void ServeAsset(WebKitURISchemeRequest* request, gpointer data) {
    auto* s = static_cast<State*>(data);
    const char* requested = webkit_uri_scheme_request_get_path(request);
    std::string path = requested ? requested : "";
    // Both forms of the bare address mean the start page. The replaced path also goes on to
    // MimeTypeOf, so the page is served as HTML.
    if (path.empty() || path == "/") path = "/index.html";
    GBytes* bytes = nullptr;
    // With an assetRoot of "/ui", the path "/css/a.css" is looked up as "/ui/css/a.css". Another
    // host or a dot segment skips the lookup, and bytes stays null just as for an unknown name.
    if (IsOwnPage(webkit_uri_scheme_request_get_uri(request)) && !HasDotSegment(path))
      bytes = g_resources_lookup_data((s->opts.assetRoot + path).c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
    if (!bytes) {
      GError* err = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "%s is not part of the page", path.c_str());
      webkit_uri_scheme_request_finish_error(request, err);
      g_error_free(err);
      return;
    }
    // The stream keeps its own reference to the bytes, and WebKit its own to the stream, so both
    // local references can be dropped at the end.
    GInputStream* in = g_memory_input_stream_new_from_bytes(bytes);
    webkit_uri_scheme_request_finish(request, in, static_cast<gint64>(g_bytes_get_size(bytes)),
                                     MimeTypeOf(path).c_str());
    g_object_unref(in);
    g_bytes_unref(bytes);
  }

  static gboolean OnDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                 gpointer) {
    // Other decisions, such as those about responses, are left to WebKit's default handling.
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
      return FALSE;
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    // New windows are refused whatever their address. In this view only the program's page and
    // about:blank may load; g_strcmp0 copes with a null address.
    bool allowed = type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
                   (IsOwnPage(uri) || g_strcmp0(uri, "about:blank") == 0);
    if (allowed) return FALSE;
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }

  static void OnLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    // A new load discards the page's listener, so events are held back until the new page says
    // "shell.ready".
    if (event == WEBKIT_LOAD_STARTED) static_cast<State*>(data)->pageReady = false;
  }

  static gboolean OnWebProcessGone(WebKitWebView* view, WebKitWebProcessTerminationReason, gpointer data) {
    auto* s = static_cast<State*>(data);
    // Events wait for the reloaded page. While the window is closing there is no point in a
    // reload, hence the test of live.
    s->pageReady = false;
    if (s->live) webkit_web_view_reload(view);
    return FALSE;
  }

  static gboolean OnButton(GtkWidget*, GdkEventButton* e, gpointer data) {
    // Serves both the press and the release signal. Double and triple clicks have event types of
    // their own and change nothing here, and releasing another button leaves the recorded press
    // held.
    auto& press = static_cast<State*>(data)->lastPress;
    if (e->type == GDK_BUTTON_PRESS) {
      press = {e->button, e->x_root, e->y_root, e->time, true};
    } else if (e->type == GDK_BUTTON_RELEASE && e->button == press.button) {
      press.down = false;
    }
    return FALSE;  // the page still gets the press
  }

  static gboolean OnResizePress(GtkWidget* zone, GdkEventButton* e, gpointer data) {
    auto* s = static_cast<State*>(data);
    if (e->type != GDK_BUTTON_PRESS || e->button != 1) return FALSE;
    auto edge = static_cast<GdkWindowEdge>(GPOINTER_TO_INT(g_object_get_data(G_OBJECT(zone), "corvel-edge")));
    gtk_window_begin_resize_drag(GTK_WINDOW(s->window), edge, static_cast<gint>(e->button),
                                 static_cast<gint>(e->x_root), static_cast<gint>(e->y_root), e->time);
    return TRUE;
  }

  static void OnZoneRealize(GtkWidget* zone, gpointer) {
    // The overlay gives each of its children a window of its own: the cursor covers the zone alone.
    const char* name = static_cast<const char*>(g_object_get_data(G_OBJECT(zone), "corvel-cursor"));
    GdkCursor* cursor = gdk_cursor_new_from_name(gtk_widget_get_display(zone), name);
    gdk_window_set_cursor(gtk_widget_get_window(zone), cursor);
    if (cursor) g_object_unref(cursor);
  }

  // A maximised or full-screen window has no edges to pull.
  static gboolean OnWindowState(GtkWidget*, GdkEventWindowState* e, gpointer data) {
    auto* s = static_cast<State*>(data);
    bool fixed = e->new_window_state & (GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN |
                                        GDK_WINDOW_STATE_TILED);
    for (GtkWidget* zone : s->resizeZones) gtk_widget_set_visible(zone, !fixed);
    return FALSE;
  }

  static gboolean OnDelete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* s = static_cast<State*>(data);
    // A true answer keeps the window open. The callback runs without mu held, so it may call the
    // shell, for instance Hide.
    if (s->opts.onBeforeClose && s->opts.onBeforeClose()) return TRUE;
    {
      std::lock_guard lk(s->mu);
      s->quitRequested = true;
    }
    if (s->loop) g_main_loop_quit(s->loop);
    return TRUE;  // Run destroys the window once the loop has ended
  }

  // --- building and tearing down (main) ---

  void Build() {
    web = webkit_web_context_new();
    webkit_web_context_register_uri_scheme(web, kScheme, &State::ServeAsset, this, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web);
    webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);

    content = webkit_user_content_manager_new();
    const char* allow[] = {"corvel://app/*", nullptr};
    WebKitUserScript* transport =
        webkit_user_script_new(kTransportScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
    webkit_user_content_manager_add_script(content, transport);
    webkit_user_script_unref(transport);
    g_signal_connect(content, "script-message-with-reply-received::corvel", G_CALLBACK(&State::OnCall), this);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, kMessageHandler, nullptr);

    view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web, "user-content-manager", content,
                                        nullptr));
    WebKitSettings* settings = webkit_web_view_get_settings(view);
    webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
    const auto& c = opts.background;
    GdkRGBA bg{c.r / 255.0, c.g / 255.0, c.b / 255.0, c.a / 255.0};
    webkit_web_view_set_background_color(view, &bg);
    g_signal_connect(view, "decide-policy", G_CALLBACK(&State::OnDecidePolicy), this);
    g_signal_connect(view, "load-changed", G_CALLBACK(&State::OnLoadChanged), this);
    g_signal_connect(view, "web-process-terminated", G_CALLBACK(&State::OnWebProcessGone), this);
    g_signal_connect(view, "button-press-event", G_CALLBACK(&State::OnButton), this);
    g_signal_connect(view, "button-release-event", G_CALLBACK(&State::OnButton), this);

    window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), opts.title.c_str());
    gtk_window_set_icon_name(GTK_WINDOW(window), kAppId);
    gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
    gtk_window_set_default_size(GTK_WINDOW(window), opts.width, opts.height);
    GdkGeometry hints{};
    hints.min_width = opts.minWidth;
    hints.min_height = opts.minHeight;
    gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
    // The window's own colour shows before the page has painted.
    GtkCssProvider* css = gtk_css_provider_new();
    std::string rule = Sprintf("window { background-color: rgba(%d, %d, %d, %v); }", c.r, c.g, c.b, c.a / 255.0);
    gtk_css_provider_load_from_data(css, rule.c_str(), -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(css),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(css);
    g_signal_connect(window, "delete-event", G_CALLBACK(&State::OnDelete), this);
    g_signal_connect(window, "window-state-event", G_CALLBACK(&State::OnWindowState), this);

    // The page fills the window; the resize zones lie over its edges.
    GtkWidget* overlay = gtk_overlay_new();
    gtk_container_add(GTK_CONTAINER(overlay), GTK_WIDGET(view));
    for (const ResizeZone& z : kResizeZones) {
      GtkWidget* zone = gtk_event_box_new();
      gtk_event_box_set_visible_window(GTK_EVENT_BOX(zone), FALSE);
      gtk_widget_set_halign(zone, z.halign);
      gtk_widget_set_valign(zone, z.valign);
      gtk_widget_set_size_request(zone, z.width, z.height);
      g_object_set_data(G_OBJECT(zone), "corvel-edge", GINT_TO_POINTER(z.edge));
      g_object_set_data(G_OBJECT(zone), "corvel-cursor", const_cast<char*>(z.cursor));
      g_signal_connect(zone, "realize", G_CALLBACK(&State::OnZoneRealize), nullptr);
      g_signal_connect(zone, "button-press-event", G_CALLBACK(&State::OnResizePress), this);
      gtk_overlay_add_overlay(GTK_OVERLAY(overlay), zone);
      resizeZones.push_back(zone);
    }
    gtk_container_add(GTK_CONTAINER(window), overlay);
    gtk_widget_show_all(overlay);
  }

  void TearDown() {
    hostWatch.reset();
    while (!dialogs.empty()) CloseDialog(dialogs.begin());
    if (window) {
      g_signal_handlers_disconnect_by_data(window, this);
      g_signal_handlers_disconnect_by_data(view, this);
      for (GtkWidget* zone : resizeZones) g_signal_handlers_disconnect_by_data(zone, this);
      resizeZones.clear();
      gtk_widget_destroy(window);
    }
    window = nullptr;
    view = nullptr;
    if (content) {
      g_signal_handlers_disconnect_by_data(content, this);
      g_object_unref(content);
      content = nullptr;
    }
    if (web) {
      g_object_unref(web);
      web = nullptr;
    }
    // Let GTK and WebKit finish what the destruction queued (bounded: WebKit may keep timers).
    for (int i = 0; i < 1000 && g_main_context_pending(nullptr); ++i) g_main_context_iteration(nullptr, FALSE);
  }
};

// The state is shared because queued tasks, idle sources and waiting calls hold it too and may
// outlast this object.
GtkShell::GtkShell() : s_(std::make_shared<State>()) {}

GtkShell::~GtkShell() { ReleaseNotifications(); }

Error GtkShell::Run(WindowOptions options) {
  State& s = *s_;
  {
    std::lock_guard lk(s.mu);
    if (s.ran) return Error::New("this window has already run: make a new shell to open another");
    s.ran = true;
  }
  g_set_prgname(kAppId);
  if (!gtk_init_check(nullptr, nullptr))
    return Error::New("can't open the window: no display is available (run it inside a desktop session, or set DISPLAY)");
  const std::string index = options.assetRoot + "/index.html";
  if (!g_resources_get_info(index.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr, nullptr, nullptr))
    return Errorf("can't open the window: the page %s is not built into the program (rebuild it)", index);

  s.opts = std::move(options);
  s.mainThread = std::this_thread::get_id();
  s.loop = g_main_loop_new(nullptr, FALSE);
  GError* err = nullptr;
  s.pool = g_thread_pool_new(&State::RunCall, &s, -1, FALSE, &err);
  if (!s.pool) {
    s.mainThread = {};
    g_main_loop_unref(s.loop);
    s.loop = nullptr;
    return Errorf("can't open the window: no worker threads: %s", TakeGError(err));
  }
  s.Build();
  {
    std::lock_guard lk(s.mu);
    s.accepting = true;
  }

  if (s.hideNeedsTrayHost) {
    s.trayHost = sysint::TrayHostPresent();
    s.hostWatch = std::make_unique<sysint::TrayHostWatch>([&s](bool present) { s.OnTrayHost(present); });
  }

  if (s.opts.onStartup) s.opts.onStartup();
  webkit_web_view_load_uri(s.view, kStartPage);
  if (s.opts.startHidden) {
    gtk_widget_realize(s.window);  // the page loads and runs; the window waits for Show
    s.HideNow();
  } else {
    gtk_widget_show(s.window);
  }

  bool quit;
  {
    std::lock_guard lk(s.mu);
    quit = s.quitRequested;
  }
  s.live = true;
  if (!quit) g_main_loop_run(s.loop);
  s.live = false;

  {
    std::lock_guard lk(s.mu);
    s.closed = true;
  }
  s.cv.notify_all();  // waits for the main thread give up (dialogs answer "cancelled")
  if (s.opts.onShutdown) s.opts.onShutdown();
  g_thread_pool_free(s.pool, FALSE, TRUE);  // running calls finish; their replies are queued
  s.pool = nullptr;
  s.RunTasks();
  {
    std::lock_guard lk(s.mu);
    s.accepting = false;
    s.finished = true;
    s.events.clear();
  }
  s.RunTasks();
  s.TearDown();
  g_main_loop_unref(s.loop);
  s.loop = nullptr;
  s.mainThread = {};
  return Error();
}

// Callable from any thread, before Run too; after Run has returned the event is dropped. The
// payload is copied into the list.
void GtkShell::Emit(const std::string& name, const Json& payload) {
  auto s = s_;
  {
    std::lock_guard lk(s->mu);
    if (s->finished) return;
    s->events.emplace_back(name, payload);
    // The pending flush takes the whole list, so a burst of 100 events can reach the page in one
    // script.
    if (s->flushScheduled) return;
    s->flushScheduled = true;
  }
  // Called with mu released: on the main thread the flush runs right here and locks mu itself.
  if (!s->Post([s] { s->FlushEvents(); })) {
    std::lock_guard lk(s->mu);
    s->flushScheduled = false;  // kept until the page is ready
  }
}

// Handles a window that is hidden, minimised or behind others: it is shown, restored and then
// brought to the front.
void GtkShell::Show() {
  auto s = s_;
  s->Post([s] {
    if (!s->window) return;
    gtk_widget_show(s->window);
    gtk_window_deiconify(GTK_WINDOW(s->window));
    gtk_window_present(GTK_WINDOW(s->window));
  });
}

void GtkShell::Hide() {
  auto s = s_;
  s->Post([s] { s->HideNow(); });
}

void GtkShell::SetHideNeedsTrayHost(bool on) { s_->hideNeedsTrayHost = on; }

void GtkShell::Minimise() {
  auto s = s_;
  s->Post([s] {
    if (s->window) gtk_window_iconify(GTK_WINDOW(s->window));
  });
}

void GtkShell::ToggleMaximise() {
  auto s = s_;
  s->Post([s] { s->ToggleMaximiseNow(); });
}

void GtkShell::SetAlwaysOnTop(bool on) {
  auto s = s_;
  s->Post([s, on] {
    if (s->window) gtk_window_set_keep_above(GTK_WINDOW(s->window), on);
  });
}

void GtkShell::Quit() {
  auto s = s_;
  {
    std::lock_guard lk(s->mu);
    s->quitRequested = true;  // seen by Run when Quit comes before the loop starts
  }
  s->Post([s] {
    // Before the loop runs there is nothing to stop; Run then goes by quitRequested.
    if (s->live && s->loop) g_main_loop_quit(s->loop);
  });
}

// Blocks the calling thread until the person answers. An empty path means cancelled, or that the
// window closed meanwhile.
Result<std::string> GtkShell::ChooseFolder(const DialogOptions& options) {
  return s_->Choose(GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, options);
}

Result<std::string> GtkShell::ChooseOpenFile(const DialogOptions& options) {
  return s_->Choose(GTK_FILE_CHOOSER_ACTION_OPEN, options);
}

Result<std::string> GtkShell::ChooseSaveFile(const DialogOptions& options) {
  return s_->Choose(GTK_FILE_CHOOSER_ACTION_SAVE, options);
}

// Independent of the main loop. Calling it again once started does nothing and succeeds.
Error GtkShell::InitNotifications() {
  State& s = *s_;
  std::lock_guard lk(s.notifyMu);
  if (s.notifyOn) return Error();
  // The title is empty until Run has stored its options, so an earlier call registers under the
  // fixed name.
  const std::string app = s.opts.title.empty() ? "Corvel Download Manager" : s.opts.title;
  if (!notify_is_initted() && !notify_init(app.c_str()))
    return Error::New("desktop notifications are unavailable: libnotify could not start");
  // notify_init succeeds without a notification service; asking the service who it is tells.
  char *name = nullptr, *vendor = nullptr, *version = nullptr, *spec = nullptr;
  if (!notify_get_server_info(&name, &vendor, &version, &spec)) {
    // Undoes the start, so a later attempt goes through notify_init again and may succeed if a
    // service has appeared by then.
    notify_uninit();
    return Error::New("desktop notifications are unavailable: no notification service runs on this desktop");
  }
  g_free(name);
  g_free(vendor);
  g_free(version);
  g_free(spec);
  s.notifyOn = true;
  return Error();
}

Error GtkShell::Notify(const std::string& id, const std::string& title, const std::string& body) {
  State& s = *s_;
  std::lock_guard lk(s.notifyMu);
  if (!s.notifyOn) return Error::New("desktop notifications are unavailable: they were not started");
  const std::string t = ToValidUTF8(title), b = ToValidUTF8(body);
  // A reference to the map's slot: a new id starts as null, and the notification made below is
  // stored straight into the map. It stays there if showing fails, so the next call with this id
  // updates it.
  NotifyNotification*& n = s.notes[id];
  if (!n)
    n = notify_notification_new(t.c_str(), b.c_str(), nullptr);
  else
    notify_notification_update(n, t.c_str(), b.c_str(), nullptr);  // same id: replaces the shown one
  GError* err = nullptr;
  if (!notify_notification_show(n, &err)) return Errorf("couldn't show the notification: %s", TakeGError(err));
  return Error();
}

void GtkShell::ReleaseNotifications() {
  State& s = *s_;
  std::lock_guard lk(s.notifyMu);
  // The objects are released before libnotify is shut down. Afterwards InitNotifications can start
  // it anew.
  for (auto& [id, n] : s.notes) g_object_unref(n);
  s.notes.clear();
  if (s.notifyOn) notify_uninit();
  s.notifyOn = false;
}

Error GtkShell::OpenURL(const std::string& url) {
  // Only web addresses: any other scheme (file:, a desktop handler's own) would start whatever
  // program the desktop associates with it.
  const char* scheme = g_uri_peek_scheme(url.c_str());  // interned, lower case
  bool web = scheme && (g_str_equal(scheme, "http") || g_str_equal(scheme, "https"));
  if (!web) return Errorf("can't open %q: only http and https addresses open in the browser", url);
  GError* err = nullptr;
  if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &err))
    return Errorf("couldn't open %s in the browser: %s", url, TakeGError(err));
  return Error();
}

Error GtkShell::SetClipboardText(const std::string& text) {
  auto s = s_;
  auto r = s->CallOnMain<bool>(
      [s, text](std::function<void(Result<bool>)> complete) {
        // Reached when the task runs after the window is gone. The value true below merely marks
        // success, as CallOnMain needs a result to wait for.
        if (!s->window) return complete(Error::New("can't copy: the window is closed"));
        gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), text.data(), static_cast<gint>(text.size()));
        complete(true);
      },
      Error::New("can't copy: the window is closed"));
  return r.ok() ? Error() : r.error();
}

Result<std::string> GtkShell::ClipboardText() {
  auto s = s_;
  using Complete = std::function<void(Result<std::string>)>;
  return s->CallOnMain<std::string>(
      [s](Complete complete) {
        if (!s->window) return complete(Error::New("the window is closed"));
        gtk_clipboard_request_text(
            gtk_clipboard_get(GDK_SELECTION_CLIPBOARD),
            [](GtkClipboard*, const gchar* text, gpointer data) {
              // Takes back the callback allocated for this request and frees it after the answer.
              // Null means the clipboard holds no text, which is answered as an empty string
              // rather than an error.
              std::unique_ptr<Complete> done(static_cast<Complete*>(data));
              (*done)(std::string(text ? text : ""));
            },
            new Complete(std::move(complete)));
      },
      Error::New("the window is closed"));
}

Result<GtkShell::WindowFacts> GtkShell::Facts() {
  auto s = s_;
  return s->CallOnMain<WindowFacts>(
      [s](std::function<void(Result<WindowFacts>)> complete) {
        if (!s->window) return complete(Error::New("the window is closed"));
        WindowFacts f;
        GtkWindow* w = GTK_WINDOW(s->window);
        f.title = gtk_window_get_title(w) ? gtk_window_get_title(w) : "";
        GdkWindow* gw = gtk_widget_get_window(s->window);
        if (gw) {
          f.width = gdk_window_get_width(gw);
          f.height = gdk_window_get_height(gw);
        }
        f.visible = gtk_widget_get_visible(s->window) && gw && gdk_window_is_viewable(gw);
        f.shown = gtk_widget_get_visible(s->window);
        f.minimised = gw && (gdk_window_get_state(gw) & GDK_WINDOW_STATE_ICONIFIED);
        f.decorated = gtk_window_get_decorated(w);
        f.maximised = gtk_window_is_maximized(w);
        f.uri = webkit_web_view_get_uri(s->view) ? webkit_web_view_get_uri(s->view) : "";
        complete(f);
      },
      Error::New("the window is closed"));
}

Error GtkShell::SaveSnapshot(const std::string& pngPath) {
  auto s = s_;
  using Complete = std::function<void(Result<bool>)>;
  // Carries what the snapshot callback needs past the end of the starting task; the callback owns
  // it and frees it on every path.
  struct Job {
    Complete complete;
    std::string path;
  };
  auto r = s->CallOnMain<bool>(
      [s, pngPath](Complete complete) {
        if (!s->view) return complete(Error::New("the window is closed"));
        webkit_web_view_get_snapshot(
            s->view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
            [](GObject* view, GAsyncResult* res, gpointer data) {
              std::unique_ptr<Job> job(static_cast<Job*>(data));
              GError* err = nullptr;
              cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(view), res, &err);
              if (!surface) return job->complete(Errorf("couldn't take a snapshot: %s", TakeGError(err)));
              // Written beside the target and then renamed over it, so a reader of the path
              // doesn't find a half-written image.
              const std::string tmp = job->path + ".tmp";
              cairo_status_t st = cairo_surface_write_to_png(surface, tmp.c_str());
              cairo_surface_destroy(surface);
              if (st != CAIRO_STATUS_SUCCESS || std::rename(tmp.c_str(), job->path.c_str()) != 0) {
                // Reached when either the writing or the renaming failed, so no temporary file is
                // left behind.
                std::remove(tmp.c_str());
                return job->complete(Errorf("couldn't write %s: %s", job->path, cairo_status_to_string(st)));
              }
              job->complete(true);
            },
            new Job{std::move(complete), pngPath});
      },
      Error::New("the window is closed"));
  return r.ok() ? Error() : r.error();
}

}  // namespace corvel::shell
