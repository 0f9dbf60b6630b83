#include "shell/web_shell.h"

#include <gio/gio.h>
#include <libsoup/soup.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include "shell/web_transport_js.h"

namespace corvel::shell {
namespace {

// Served first in index.html, before any script of the page.
constexpr const char* kTransportPath = "/__corvel/transport.js";
// Events kept while no page listens; past this the oldest go (a page that comes back reloads
// its state anyway, and an unwatched program must not grow without end).
constexpr size_t kKeptEvents = 1000;

std::string RandomHex(size_t bytes) {
  std::string raw(bytes, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(bytes)) != 1) return "";
  static const char digits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char c : raw) {
    hex += digits[c >> 4];
    hex += digits[c & 15];
  }
  return hex;
}

// Compares secrets in constant time.
bool SameSecret(const std::string& a, const char* b) {
  if (!b || a.empty() || a.size() != strlen(b)) return false;
  return CRYPTO_memcmp(a.data(), b, a.size()) == 0;
}

std::string ContentTypeOf(const std::string& path) {
  static const std::map<std::string, std::string> types = {
      {".html", "text/html; charset=utf-8"}, {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"}, {".css", "text/css; charset=utf-8"},
      {".json", "application/json"}, {".svg", "image/svg+xml"}, {".png", "image/png"},
      {".ico", "image/x-icon"}, {".woff2", "font/woff2"}, {".txt", "text/plain; charset=utf-8"}};
  auto dot = path.rfind('.');
  if (dot != std::string::npos) {
    auto it = types.find(path.substr(dot));
    if (it != types.end()) return it->second;
  }
  return "application/octet-stream";
}

// The page's index.html with the transport script as the first thing the browser runs.
std::string WithTransport(std::string html) {
  const std::string tag = std::string("<script src=\"") + kTransportPath + "\"></script>";
  for (size_t at = html.find("<head"); at != std::string::npos; at = html.find("<head", at + 1)) {
    char next = at + 5 < html.size() ? html[at + 5] : '\0';
    if (next != '>' && next != ' ' && next != '\t' && next != '\n' && next != '\r') continue;  // <header>
    auto end = html.find('>', at);
    if (end == std::string::npos) break;
    return html.insert(end + 1, tag);
  }
  return tag + html;
}

}  // namespace

struct WebShell::State {
  WebShellOptions options;
  Bindings bindings;

  // Fixed while the server runs.
  std::string token, host, origin;
  int port = 0;

  std::mutex mu;  // guards what follows, up to the loop-thread-only part
  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
  bool quitRequested = false;
  std::string startAddress;
  bool tokenUsed = false;
  std::string session;  // the cookie's value once the token was exchanged
  std::deque<std::string> events;
  bool flushPosted = false;
  // Pickers the page was asked to show: id → the typed answer once it came ("" = cancelled).
  int pickSeq = 0;
  std::map<int, std::optional<std::string>> picks;
  std::condition_variable pickAnswered;

  // Loop thread only: open event sockets and whether each page said it is ready; calls not
  // yet ended; whether the server is on its way out.
  std::map<SoupWebsocketConnection*, bool> sockets;
  int callsOpen = 0;
  bool stopping = false;

  void Log(const std::string& line) const {
    if (options.log) {
      options.log(line);
    } else {
      std::fprintf(stderr, "corvel web: %s\n", line.c_str());
    }
  }

  // Any thread: the page's picker answered; an unknown or already answered id changes nothing.
  void AnswerPick(int id, std::string path) {
    std::lock_guard lock(mu);
    auto it = picks.find(id);
    if (it == picks.end() || it->second) return;
    it->second = std::move(path);
    pickAnswered.notify_all();
  }

  std::string CookieName() const { return "corvel-" + std::to_string(port); }

  // Runs fn on the loop thread, always later (never inline), from any thread.
  void Post(std::function<void()> fn) {
    std::lock_guard lock(mu);
    PostLocked(std::move(fn));
  }
  void PostLocked(std::function<void()> fn) {
    if (!context) return;
    GSource* source = g_idle_source_new();
    g_source_set_callback(
        source,
        [](gpointer data) -> gboolean {
          (*static_cast<std::function<void()>*>(data))();
          return G_SOURCE_REMOVE;
        },
        new std::function<void()>(std::move(fn)),
        [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
    g_source_attach(source, context);
    g_source_unref(source);
  }

  // Loop thread: hands the kept events to every ready page, in order; keeps them when none is.
  void FlushEvents() {
    std::deque<std::string> out;
    {
      std::lock_guard lock(mu);
      flushPosted = false;
      bool anyReady = false;
      for (auto& [conn, ready] : sockets) anyReady = anyReady || ready;
      if (!anyReady) return;
      out.swap(events);
    }
    for (const auto& frame : out) {
      for (auto& [conn, ready] : sockets) {
        if (ready && soup_websocket_connection_get_state(conn) == SOUP_WEBSOCKET_STATE_OPEN) {
          soup_websocket_connection_send_text(conn, frame.c_str());
        }
      }
    }
  }
};

namespace {

using State = WebShell::State;

void SetSecurityHeaders(State* s, SoupServerMessage* msg) {
  SoupMessageHeaders* h = soup_server_message_get_response_headers(msg);
  const std::string csp = "default-src 'self'; img-src 'self' data:; connect-src 'self' ws://" + s->host +
                          "; frame-ancestors 'none'; base-uri 'none'";
  soup_message_headers_replace(h, "Content-Security-Policy", csp.c_str());
  soup_message_headers_replace(h, "X-Frame-Options", "DENY");
  soup_message_headers_replace(h, "X-Content-Type-Options", "nosniff");
  soup_message_headers_replace(h, "Referrer-Policy", "no-referrer");
  soup_message_headers_replace(h, "Cache-Control", "no-store");
}

void Answer(SoupServerMessage* msg, guint status, const std::string& type, const std::string& body) {
  soup_server_message_set_status(msg, status, nullptr);
  soup_server_message_set_response(msg, type.c_str(), SOUP_MEMORY_COPY, body.data(), body.size());
}

void AnswerJson(SoupServerMessage* msg, guint status, const Json& reply) {
  Answer(msg, status, "application/json", DumpCompact(reply));
}

void Refuse(State* s, SoupServerMessage* msg, const char* path, guint status, const std::string& reason) {
  // The path only: the query may hold the token.
  s->Log(Sprintf("refused %s %s: %s", soup_server_message_get_method(msg), path, reason));
  Answer(msg, status, "text/plain; charset=utf-8",
         "refused: " + reason + "\nOpen the address that Corvel printed when it started.\n");
}

std::string Header(SoupServerMessage* msg, const char* name) {
  const char* v = soup_message_headers_get_one(soup_server_message_get_request_headers(msg), name);
  return v ? v : "";
}

bool HasSession(State* s, SoupServerMessage* msg) {
  std::string cookies = Header(msg, "Cookie");
  if (cookies.empty()) return false;
  GHashTable* jar = soup_header_parse_semi_param_list(cookies.c_str());
  auto* value = static_cast<const char*>(g_hash_table_lookup(jar, s->CookieName().c_str()));
  bool ok;
  {
    std::lock_guard lock(s->mu);
    ok = SameSecret(s->session, value);
  }
  g_hash_table_destroy(jar);
  return ok;
}

// The start address's token, exchanged once for the session cookie.
void ExchangeToken(State* s, SoupServerMessage* msg, const char* path, const char* token) {
  bool hadSession = HasSession(s, msg);
  std::string session;
  {
    std::lock_guard lock(s->mu);
    if (!s->tokenUsed && SameSecret(s->token, token)) {
      s->tokenUsed = true;
      s->session = RandomHex(16);
      session = s->session;
    }
  }
  if (session.empty() && !hadSession) return Refuse(s, msg, path, SOUP_STATUS_FORBIDDEN, "wrong or used token");
  if (!session.empty()) {
    const std::string cookie = s->CookieName() + "=" + session + "; Path=/; HttpOnly; SameSite=Strict";
    soup_message_headers_append(soup_server_message_get_response_headers(msg), "Set-Cookie", cookie.c_str());
  }
  soup_server_message_set_redirect(msg, SOUP_STATUS_SEE_OTHER, "/");
}

// Every request passes here once its headers are read; a refusal sets the status, so neither the
// body is read nor any handler runs.
void Gate(SoupServer*, SoupServerMessage* msg, const char* path, GHashTable* query, gpointer data) {
  auto* s = static_cast<State*>(data);
  SetSecurityHeaders(s, msg);
  if (s->stopping) return Refuse(s, msg, path, SOUP_STATUS_SERVICE_UNAVAILABLE, "the program is quitting");
  if (Header(msg, "Host") != s->host) return Refuse(s, msg, path, SOUP_STATUS_FORBIDDEN, "wrong host");

  const std::string method = soup_server_message_get_method(msg);
  const std::string p = path;
  auto* token = query ? static_cast<const char*>(g_hash_table_lookup(query, "token")) : nullptr;
  if (p == "/" && token && method == "GET") return ExchangeToken(s, msg, path, token);
  if (!HasSession(s, msg)) return Refuse(s, msg, path, SOUP_STATUS_FORBIDDEN, "no session");

  const bool isCall = p.starts_with("/call/");
  if (isCall || p == "/events") {
    if (Header(msg, "Origin") != s->origin) return Refuse(s, msg, path, SOUP_STATUS_FORBIDDEN, "foreign origin");
  }
  if (isCall) {
    if (method != "POST") return Refuse(s, msg, path, SOUP_STATUS_METHOD_NOT_ALLOWED, "calls are POST requests");
    const char* type =
        soup_message_headers_get_content_type(soup_server_message_get_request_headers(msg), nullptr);
    if (!type || g_ascii_strcasecmp(type, "application/json") != 0) {
      return Refuse(s, msg, path, SOUP_STATUS_UNSUPPORTED_MEDIA_TYPE, "calls are application/json");
    }
  } else if (method != "GET" && method != "HEAD") {
    return Refuse(s, msg, path, SOUP_STATUS_METHOD_NOT_ALLOWED, "only calls are POST requests");
  }
}

void ServeAsset(const std::string& assetRoot, SoupServerMessage* msg, const std::string& path) {
  if (path == kTransportPath) {
    return Answer(msg, SOUP_STATUS_OK, ContentTypeOf(path), kWebTransportJs);
  }
  const std::string file = path == "/" ? "/index.html" : path;
  GBytes* bytes = g_resources_lookup_data((assetRoot + file).c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
  if (!bytes) return Answer(msg, SOUP_STATUS_NOT_FOUND, "text/plain; charset=utf-8", "not found\n");
  gsize size = 0;
  auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
  std::string body(data, size);
  g_bytes_unref(bytes);
  if (file == "/index.html") body = WithTransport(std::move(body));
  Answer(msg, SOUP_STATUS_OK, ContentTypeOf(file), body);
}

// One call from the moment its request is paused until its message ends.
struct PendingCall {
  State* state;
  SoupServerMessage* msg;  // referenced until released
  const Handler* handler;
  Json args;
  bool ended = false;    // the message finished or its client went away
  bool handled = false;  // the handler returned
  gulong signalIds[2] = {0, 0};
};

// Loop thread, once both the handler returned and the message ended.
void Release(PendingCall* call) {
  for (gulong id : call->signalIds) g_signal_handler_disconnect(call->msg, id);
  g_object_unref(call->msg);
  delete call;
}

void OnCallEnded(PendingCall* call) {
  if (call->ended) return;
  call->ended = true;
  call->state->callsOpen--;
  if (call->handled) Release(call);
}

void RunCall(gpointer data, gpointer) {
  auto* call = static_cast<PendingCall*>(data);
  Json reply;
  try {
    Result<Json> r = (*call->handler)(call->args);
    reply = r.ok() ? Json{{"result", r.value()}} : Json{{"error", r.error().message()}};
  } catch (const std::exception& e) {
    reply = Json{{"error", std::string("internal error: ") + e.what()}};
  }
  std::string body = DumpCompact(reply);
  call->state->Post([call, body = std::move(body)] {
    call->handled = true;
    if (call->ended) return Release(call);  // nobody is waiting any more
    Answer(call->msg, SOUP_STATUS_OK, "application/json", body);
    soup_server_message_unpause(call->msg);  // OnCallEnded follows once the answer is written
  });
}

}  // namespace

namespace {

struct Server {
  State* state;
  std::string assetRoot;
  GThreadPool* pool = nullptr;

  void Call(SoupServerMessage* msg, const std::string& name) {
    GBytes* bytes = soup_message_body_flatten(soup_server_message_get_request_body(msg));
    gsize size = 0;
    auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
    Result<Json> args = ParseJson(std::string_view(data ? data : "", size));
    g_bytes_unref(bytes);
    if (!args.ok() || !args->is_array()) {
      return AnswerJson(msg, SOUP_STATUS_BAD_REQUEST, {{"error", "a call's arguments must be a JSON array"}});
    }
    // The shell's own operations: a browser tab has no window to move and writes its clipboard
    // itself, and readiness travels on the event socket.
    if (name == "shell.ready" || name == "shell.minimise" || name == "shell.toggleMaximise" ||
        name == "shell.beginDrag") {
      return AnswerJson(msg, SOUP_STATUS_OK, {{"result", nullptr}});
    }
    if (name == "shell.answerPick") {
      const Json& a = *args;
      if (a.size() != 2 || !a[0].is_number_integer() || !a[1].is_string()) {
        return AnswerJson(msg, SOUP_STATUS_OK, {{"error", "shell.answerPick needs an id and a path"}});
      }
      state->AnswerPick(a[0].get<int>(), a[1].get<std::string>());
      return AnswerJson(msg, SOUP_STATUS_OK, {{"result", nullptr}});
    }
    auto it = state->bindings.find(name);
    if (it == state->bindings.end()) {
      return AnswerJson(msg, SOUP_STATUS_OK, {{"error", Sprintf("no such method: %q", name)}});
    }
    auto* call = new PendingCall{state, msg, &it->second, std::move(*args)};
    g_object_ref(msg);
    call->signalIds[0] = g_signal_connect_swapped(msg, "finished", G_CALLBACK(OnCallEnded), call);
    call->signalIds[1] = g_signal_connect_swapped(msg, "disconnected", G_CALLBACK(OnCallEnded), call);
    state->callsOpen++;
    soup_server_message_pause(msg);
    g_thread_pool_push(pool, call, nullptr);
  }

  static void Handle(SoupServer*, SoupServerMessage* msg, const char* path, GHashTable*, gpointer data) {
    auto* self = static_cast<Server*>(data);
    std::string p = path;
    if (p.starts_with("/call/")) {
      char* name = g_uri_unescape_string(p.c_str() + 6, "/");
      if (!name) return AnswerJson(msg, SOUP_STATUS_NOT_FOUND, {{"error", "no such method"}});
      std::string n = name;
      g_free(name);
      return self->Call(msg, n);
    }
    char* decoded = g_uri_unescape_string(path, "/");
    if (!decoded) return Answer(msg, SOUP_STATUS_NOT_FOUND, "text/plain; charset=utf-8", "not found\n");
    std::string file = decoded;
    g_free(decoded);
    ServeAsset(self->assetRoot, msg, file);
  }

  static void Socket(SoupServer*, SoupServerMessage*, const char*, SoupWebsocketConnection* conn, gpointer data) {
    State* s = static_cast<Server*>(data)->state;
    g_object_ref(conn);
    s->sockets[conn] = false;
    s->Log("a page opened the event socket");
    g_signal_connect(conn, "message", G_CALLBACK(+[](SoupWebsocketConnection* c, gint type, GBytes* message, State* st) {
                       gsize size = 0;
                       auto* text = static_cast<const char*>(g_bytes_get_data(message, &size));
                       auto it = st->sockets.find(c);
                       if (it != st->sockets.end() && type == SOUP_WEBSOCKET_DATA_TEXT &&
                           std::string_view(text, size) == "ready") {
                         it->second = true;
                         st->FlushEvents();
                       }
                     }),
                     s);
    g_signal_connect(conn, "closed", G_CALLBACK(+[](SoupWebsocketConnection* c, State* st) {
                       if (st->sockets.erase(c)) {
                         st->Log("a page closed the event socket");
                         g_object_unref(c);
                       }
                     }),
                     s);
  }
};

}  // namespace

WebShell::WebShell(WebShellOptions options) : options_(std::move(options)), state_(std::make_shared<State>()) {
  state_->options = options_;
}

WebShell::~WebShell() = default;

Error WebShell::Run(WindowOptions options) {
  State* s = state_.get();
  std::string root = options.assetRoot;
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  if (!g_resources_get_info((root + "/index.html").c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr, nullptr, nullptr)) {
    return Errorf("the page is missing: no index.html under %q", root);
  }
  s->token = RandomHex(16);
  if (s->token.empty()) return Errorf("couldn't make a random token for the web front end");
  s->bindings = std::move(options.bindings);

  GMainContext* context = g_main_context_new();
  g_main_context_push_thread_default(context);
  SoupServer* soup = soup_server_new("server-header", "corvel", nullptr);
  GError* gerr = nullptr;
  if (!soup_server_listen_local(soup, options_.port, SOUP_SERVER_LISTEN_IPV4_ONLY, &gerr)) {
    Error err = Errorf("couldn't listen on 127.0.0.1:%d: %s", options_.port, gerr->message);
    g_error_free(gerr);
    g_object_unref(soup);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
    return err;
  }
  GSList* uris = soup_server_get_uris(soup);
  s->port = g_uri_get_port(static_cast<GUri*>(uris->data));
  g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
  s->host = "127.0.0.1:" + std::to_string(s->port);
  s->origin = "http://" + s->host;

  Server server{s, root};
  server.pool = g_thread_pool_new(RunCall, nullptr, -1, FALSE, nullptr);  // unbounded: a slow call never blocks others
  soup_server_add_early_handler(soup, "/", Gate, s, nullptr);
  soup_server_add_early_handler(soup, "/events", Gate, s, nullptr);
  soup_server_add_handler(soup, "/", Server::Handle, &server, nullptr);
  soup_server_add_websocket_handler(soup, "/events", s->origin.c_str(), nullptr, Server::Socket, &server, nullptr);

  GMainLoop* loop = g_main_loop_new(context, FALSE);
  {
    std::lock_guard lock(s->mu);
    s->context = context;
    s->loop = loop;
    s->quitRequested = false;
    s->tokenUsed = false;
    s->session.clear();
    s->startAddress = s->origin + "/?token=" + s->token;
    s->stopping = false;
    if (!s->events.empty() && !s->flushPosted) {
      s->flushPosted = true;
      s->PostLocked([s] { s->FlushEvents(); });
    }
  }
  s->Log("listening on " + s->origin + "/");
  if (options.onStartup) options.onStartup();
  bool quit;
  {
    std::lock_guard lock(s->mu);
    quit = s->quitRequested;
  }
  if (!quit) g_main_loop_run(loop);

  // Refuse new requests, let the calls under way finish and give their answers a moment to go
  // out (the page's call to quit gets its answer too), then close every connection.
  s->stopping = true;
  g_thread_pool_free(server.pool, FALSE, TRUE);
  bool late = false;
  GSource* timer = g_timeout_source_new(2000);
  g_source_set_callback(timer, [](gpointer flag) -> gboolean { return *static_cast<bool*>(flag) = true, G_SOURCE_REMOVE; }, &late, nullptr);
  g_source_attach(timer, context);
  while (s->callsOpen > 0 && !late) g_main_context_iteration(context, TRUE);
  g_source_destroy(timer);
  g_source_unref(timer);
  soup_server_disconnect(soup);
  for (auto& [conn, ready] : s->sockets) {
    if (soup_websocket_connection_get_state(conn) == SOUP_WEBSOCKET_STATE_OPEN) {
      soup_websocket_connection_close(conn, SOUP_WEBSOCKET_CLOSE_GOING_AWAY, nullptr);
    }
  }
  while (g_main_context_iteration(context, FALSE)) {
  }
  for (auto& [conn, ready] : s->sockets) g_object_unref(conn);
  s->sockets.clear();
  {
    std::lock_guard lock(s->mu);
    s->context = nullptr;
    s->loop = nullptr;
    s->startAddress.clear();
    s->flushPosted = false;
  }
  if (options.onShutdown) options.onShutdown();
  g_object_unref(soup);
  while (g_main_context_iteration(context, FALSE)) {
  }
  g_main_loop_unref(loop);
  g_main_context_pop_thread_default(context);
  g_main_context_unref(context);
  return {};
}

std::string WebShell::StartAddress() const {
  std::lock_guard lock(state_->mu);
  return state_->startAddress;
}

void WebShell::Emit(const std::string& name, const Json& payload) {
  std::string frame = DumpCompact(Json{{"name", name}, {"payload", payload}});
  State* s = state_.get();
  std::lock_guard lock(s->mu);
  s->events.push_back(std::move(frame));
  if (s->events.size() > kKeptEvents) s->events.pop_front();
  if (s->context && !s->flushPosted) {
    s->flushPosted = true;
    s->PostLocked([s] { s->FlushEvents(); });
  }
}

void WebShell::Quit() {
  State* s = state_.get();
  std::lock_guard lock(s->mu);
  s->quitRequested = true;
  s->pickAnswered.notify_all();  // a picker still waiting reads as cancelled
  // Posted rather than quit at once: a quit before the loop runs would otherwise be lost.
  if (s->loop) s->PostLocked([loop = s->loop] { g_main_loop_quit(loop); });
}

// A browser tab has no file dialogs: the page shows its own picker (a typed path) on the event
// "shell.pick" and answers with the call "shell.answerPick". The asking thread waits for that
// answer, or for Quit, which reads as cancelled.
Result<std::string> WebShell::Ask(DialogKind kind, const DialogOptions& d) {
  if (options_.dialogs) return options_.dialogs(kind, d);
  static const char* const kKinds[] = {"folder", "openFile", "saveFile"};
  Json filters = Json::array();
  for (const auto& f : d.filters) filters.push_back({{"name", f.name}, {"patterns", f.patterns}});
  State* s = state_.get();
  int id;
  {
    std::lock_guard lock(s->mu);
    if (s->quitRequested || !s->context) return std::string();  // no page to ask
    id = ++s->pickSeq;
    s->picks[id];
  }
  Emit("shell.pick", Json{{"id", id}, {"kind", kKinds[static_cast<int>(kind)]}, {"title", d.title},
                          {"directory", d.directory}, {"filename", d.filename}, {"filters", filters}});
  std::unique_lock lock(s->mu);
  s->pickAnswered.wait(lock, [&] { return s->quitRequested || s->picks[id].has_value(); });
  std::string answer = s->picks[id].value_or("");
  s->picks.erase(id);
  return answer;
}

Result<std::string> WebShell::ChooseFolder(const DialogOptions& o) { return Ask(DialogKind::folder, o); }
Result<std::string> WebShell::ChooseOpenFile(const DialogOptions& o) { return Ask(DialogKind::openFile, o); }
Result<std::string> WebShell::ChooseSaveFile(const DialogOptions& o) { return Ask(DialogKind::saveFile, o); }

Error WebShell::InitNotifications() { return Errorf("notifications are unavailable in the web front end"); }

Error WebShell::Notify(const std::string&, const std::string&, const std::string&) { return InitNotifications(); }

Error WebShell::OpenURL(const std::string& url) {
  GError* gerr = nullptr;
  if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &gerr)) {
    Error err = Errorf("couldn't open %s: %s", url, gerr->message);
    g_error_free(gerr);
    return err;
  }
  return {};
}

Error WebShell::SetClipboardText(const std::string&) {
  return Errorf("the web front end cannot write the clipboard: the page in the browser writes it");
}

}  // namespace corvel::shell
