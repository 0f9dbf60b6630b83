/*
 * Answers aria2's JSON-RPC on the path /jsonrpc from a libsoup server that runs on one thread with
 * its own GLib main context. A request first meets Gate, which may refuse it; then Handle answers
 * plain HTTP, or Socket takes over an upgraded connection and answers its text messages. Start
 * blocks until the thread has bound its port or failed, and subscribes to notifications only once
 * it listens. Notifications and the stop request come from other threads, so they enter the loop
 * through Post, which keeps the socket set on a single thread.
 */
#include "rpc/server.h"

#include <gio/gio.h>
#include <libsoup/soup.h>

#include <cstdio>
#include <future>
#include <set>
#include <thread>

namespace corvel::rpc {

struct Server::State {
  std::shared_ptr<Dispatcher> dispatcher;
  ServerOptions options;
  int port = 0;
  int subscription = 0;

  // Created in Start before the thread begins, so Post has a context to attach to from then on.
  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
  std::thread thread;
  std::set<SoupWebsocketConnection*> sockets;  // loop thread only

  void Log(const std::string& line) const {
    if (options.log) options.log(line);
    else std::fprintf(stderr, "corvel rpc: %s\n", line.c_str());
  }

  // Runs fn on the loop thread, later, from any thread.
  void Post(std::function<void()> fn) {
    // The source is attached to this server's own context, where g_idle_add would have used the
    // default one. It owns the heap copy of the function, and its destroy callback frees that copy
    // whether the source ran or was dropped with the context.
    GSource* source = g_idle_source_new();
    g_source_set_callback(
        source,
        [](gpointer data) -> gboolean {
          (*static_cast<std::function<void()>*>(data))();
          return G_SOURCE_REMOVE;
        },
        new std::function<void()>(std::move(fn)), [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
    g_source_attach(source, context);
    g_source_unref(source);
  }

  bool SecretSet() const { return options.secretSet && options.secretSet(); }

  // The context outlives the loop thread: a notification may still post to it while the server stops.
  ~State() {
    if (loop) g_main_loop_unref(loop);
    if (context) g_main_context_unref(context);
  }
};

namespace {

using State = Server::State;

// A missing header and an empty one both come back as "", so callers cannot tell them apart.
std::string Header(SoupServerMessage* msg, const char* name) {
  const char* v = soup_message_headers_get_one(soup_server_message_get_request_headers(msg), name);
  return v ? v : "";
}

void Answer(SoupServerMessage* msg, guint status, const char* type, const std::string& body) {
  soup_server_message_set_status(msg, status, nullptr);
  // libsoup must take its own copy, because body may be a temporary or a local that is gone before
  // the response is written.
  soup_server_message_set_response(msg, type, SOUP_MEMORY_COPY, body.data(), body.size());
}

// Callers on other origins are let in once a secret guards the calls.
void AllowOrigin(SoupServerMessage* msg, const std::string& origin) {
  if (origin.empty()) return;
  SoupMessageHeaders* h = soup_server_message_get_response_headers(msg);
  soup_message_headers_replace(h, "Access-Control-Allow-Origin", origin.c_str());
  soup_message_headers_replace(h, "Access-Control-Allow-Methods", "GET, POST, OPTIONS");
  soup_message_headers_replace(h, "Access-Control-Allow-Headers", "Content-Type");
  soup_message_headers_replace(h, "Access-Control-Max-Age", "1728000");
  // The allowed origin depends on the caller, so a cache must not serve one origin's answer to
  // another.
  soup_message_headers_append(h, "Vary", "Origin");
}

// Every request passes here once its headers are read; a refusal sets the status, so no body is
// read and no handler runs.
void Gate(SoupServer*, SoupServerMessage* msg, const char* path, GHashTable*, gpointer data) {
  auto* s = static_cast<State*>(data);
  auto refuse = [&](guint status, const std::string& why) {
    s->Log(Sprintf("refused %s %s: %s", soup_server_message_get_method(msg), path, why));
    Answer(msg, status, "text/plain; charset=utf-8", "refused: " + why + "\n");
  };
  if (!s->options.allowRemote) {
    // The comparison uses the port actually bound, so an ephemeral port works too. With 6800
    // bound, "localhost:6800" passes, while "localhost" alone or another name with the same port
    // is refused.
    const std::string host = Header(msg, "Host"), port = ":" + std::to_string(s->port);
    if (host != "127.0.0.1" + port && host != "localhost" + port) return refuse(SOUP_STATUS_FORBIDDEN, "wrong host");
  }
  const std::string origin = Header(msg, "Origin");
  if (!origin.empty() && !s->SecretSet()) {
    return refuse(SOUP_STATUS_FORBIDDEN,
                  "calls from web pages and browser extensions need a remote-control secret: set one in Corvel's "
                  "settings and give it to the client as its token");
  }
  // A browser's preflight carries no token and no call, so it is answered here and never reaches
  // the dispatcher.
  if (std::string(soup_server_message_get_method(msg)) == "OPTIONS") {
    AllowOrigin(msg, origin);
    soup_server_message_set_status(msg, SOUP_STATUS_NO_CONTENT, nullptr);
  }
}

// GET /jsonrpc?method=M&id=I&params=BASE64(JSON array), as aria2 takes it.
Json RequestFromQuery(GHashTable* query) {
  auto get = [&](const char* key) -> const char* {
    return query ? static_cast<const char*>(g_hash_table_lookup(query, key)) : nullptr;
  };
  Json request = Json::object();
  if (const char* m = get("method")) request["method"] = m;
  // Query values are text, so id=7 is answered with the string "7", not the number.
  if (const char* id = get("id")) request["id"] = id;
  if (const char* p = get("params")) {
    gsize size = 0;
    guchar* raw = g_base64_decode(p, &size);
    auto params = ParseJson(std::string_view(reinterpret_cast<const char*>(raw), size));
    g_free(raw);
    // Text that does not parse is replaced by a string, so the dispatcher sees params of the wrong
    // type rather than a call without any.
    request["params"] = params.ok() ? *params : Json("not a list");
  }
  return request;
}

void Handle(SoupServer*, SoupServerMessage* msg, const char*, GHashTable* query, gpointer data) {
  auto* s = static_cast<State*>(data);
  const std::string method = soup_server_message_get_method(msg);
  if (method == "GET" && !Header(msg, "Upgrade").empty()) return;  // the WebSocket handler takes it
  std::string answer;
  if (method == "POST") {
    GBytes* bytes = soup_message_body_flatten(soup_server_message_get_request_body(msg));
    gsize size = 0;
    auto* body = static_cast<const char*>(g_bytes_get_data(bytes, &size));
    // The view points into bytes, which therefore must stay referenced until the call returns. An
    // empty body may give a null pointer, hence the fallback.
    answer = s->dispatcher->HandleText(std::string_view(body ? body : "", size));
    g_bytes_unref(bytes);
  } else if (method == "GET") {
    answer = DumpCompact(s->dispatcher->Handle(RequestFromQuery(query)));
  } else {
    return Answer(msg, SOUP_STATUS_METHOD_NOT_ALLOWED, "text/plain; charset=utf-8", "use POST or GET\n");
  }
  // An Origin that gets this far passed Gate, so a secret was set when the headers were read.
  AllowOrigin(msg, Header(msg, "Origin"));
  Answer(msg, SOUP_STATUS_OK, "application/json-rpc", answer);
}

void Socket(SoupServer*, SoupServerMessage*, const char*, SoupWebsocketConnection* conn, gpointer data) {
  auto* s = static_cast<State*>(data);
  // This reference belongs to the set. It is dropped by "closed", or by the thread's shutdown for
  // sockets still in the set then.
  g_object_ref(conn);
  s->sockets.insert(conn);
  g_signal_connect(conn, "message", G_CALLBACK(+[](SoupWebsocketConnection* c, gint type, GBytes* message, State* st) {
                     if (type != SOUP_WEBSOCKET_DATA_TEXT) return;
                     gsize size = 0;
                     auto* text = static_cast<const char*>(g_bytes_get_data(message, &size));
                     std::string answer = st->dispatcher->HandleText(std::string_view(text ? text : "", size));
                     if (!answer.empty() && soup_websocket_connection_get_state(c) == SOUP_WEBSOCKET_STATE_OPEN) {
                       soup_websocket_connection_send_text(c, answer.c_str());
                     }
                   }),
                   s);
  g_signal_connect(conn, "closed", G_CALLBACK(+[](SoupWebsocketConnection* c, State* st) {
                     // Only a connection still in the set is released, so a "closed" that arrives
                     // after the set was cleared does not drop the reference twice.
                     if (st->sockets.erase(c)) g_object_unref(c);
                   }),
                   s);
}

}  // namespace

Result<std::unique_ptr<Server>> Server::Start(std::shared_ptr<Dispatcher> dispatcher, ServerOptions options) {
  auto s = std::make_shared<State>();
  s->dispatcher = std::move(dispatcher);
  s->options = std::move(options);
  s->context = g_main_context_new();
  s->loop = g_main_loop_new(s->context, FALSE);

  std::promise<Error> listening;
  auto ready = listening.get_future();
  // The thread works on a raw pointer, so State must not be released before the thread is joined.
  // The promise lives on Start's stack, so the thread must not touch it after set_value.
  s->thread = std::thread([s = s.get(), &listening] {
    // libsoup attaches its sources to the thread's default context, so this has to come before the
    // server starts to listen.
    g_main_context_push_thread_default(s->context);
    SoupServer* soup = soup_server_new("server-header", "corvel", nullptr);
    GError* gerr = nullptr;
    const auto flags = SOUP_SERVER_LISTEN_IPV4_ONLY;
    const bool ok = s->options.allowRemote ? soup_server_listen_all(soup, s->options.port, flags, &gerr)
                                           : soup_server_listen_local(soup, s->options.port, flags, &gerr);
    if (!ok) {
      listening.set_value(Errorf("couldn't start remote control on port %d: %s; choose another port in the settings",
                                 s->options.port, gerr->message));
      g_error_free(gerr);
      g_object_unref(soup);
      g_main_context_pop_thread_default(s->context);
      return;
    }
    // The configured port may be 0, so the real one is read back here, before Gate needs it and
    // before Start returns it through Port.
    GSList* uris = soup_server_get_uris(soup);
    s->port = g_uri_get_port(static_cast<GUri*>(uris->data));
    g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
    // Requests are served only while the context is iterated, so adding the handlers before the
    // loop runs means none can slip past Gate.
    soup_server_add_early_handler(soup, "/jsonrpc", Gate, s, nullptr);
    soup_server_add_handler(soup, "/jsonrpc", Handle, s, nullptr);
    soup_server_add_websocket_handler(soup, "/jsonrpc", nullptr, nullptr, Socket, s, nullptr);
    s->Log(Sprintf("remote control listening on %s:%d/jsonrpc", s->options.allowRemote ? "0.0.0.0" : "127.0.0.1",
                   s->port));
    listening.set_value(Error{});

    g_main_loop_run(s->loop);

    // The server stops listening first, so no new socket joins the set while the open ones are
    // being closed.
    soup_server_disconnect(soup);
    for (auto* conn : s->sockets) {
      if (soup_websocket_connection_get_state(conn) == SOUP_WEBSOCKET_STATE_OPEN) {
        soup_websocket_connection_close(conn, SOUP_WEBSOCKET_CLOSE_GOING_AWAY, nullptr);
      }
    }
    // Each pass runs what is ready without waiting, which gives close frames a chance to go out
    // and "closed" handlers a chance to empty the set. A slow peer cannot hold up the shutdown;
    // its socket is released below.
    while (g_main_context_iteration(s->context, FALSE)) {
    }
    for (auto* conn : s->sockets) g_object_unref(conn);
    s->sockets.clear();
    g_object_unref(soup);
    while (g_main_context_iteration(s->context, FALSE)) {
    }
    g_main_context_pop_thread_default(s->context);
  });
  if (Error e = ready.get()) {
    // Destroying a std::thread that is still joinable ends the program, so the failed thread is
    // joined before State goes.
    s->thread.join();
    return e;
  }
  // Notifications go to every open socket, from the loop thread.
  std::weak_ptr<State> weak = s;
  // State holds the dispatcher, so a strong pointer in the subscription would form a cycle. The
  // posted function keeps a raw pointer for a similar reason: it sits in State's own context and
  // is freed with it if it never runs.
  s->subscription = s->dispatcher->Subscribe([weak](const Json& note) {
    auto st = weak.lock();
    if (!st) return;
    st->Post([st = st.get(), text = DumpCompact(note)] {
      for (auto* conn : st->sockets) {
        if (soup_websocket_connection_get_state(conn) == SOUP_WEBSOCKET_STATE_OPEN) {
          soup_websocket_connection_send_text(conn, text.c_str());
        }
      }
    });
  });
  return std::unique_ptr<Server>(new Server(std::move(s)));
}

Server::~Server() {
  // Unsubscribing comes first to stop further notifications. One already under way may still post;
  // if the thread has ended, its function stays unrun until the context is freed.
  state_->dispatcher->Unsubscribe(state_->subscription);
  // The quit is posted because g_main_loop_quit has no lasting effect on a loop that has not
  // started yet; from inside the loop it cannot come too early.
  state_->Post([loop = state_->loop] { g_main_loop_quit(loop); });
  state_->thread.join();
}

int Server::Port() const { return state_->port; }

}  // namespace corvel::rpc
