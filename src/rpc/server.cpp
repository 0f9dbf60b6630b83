/*
 * Serves the dispatcher's JSON-RPC over HTTP and WebSocket at /jsonrpc, on a thread with its own
 * GLib context. A request passes Gate once its headers are in; Handle then answers POST and GET,
 * while an upgraded connection goes to Socket and its messages to OnSocketMessage. Both hand the
 * text to the dispatcher and hold the answer back on a timer when it asks for a delay.
 * Notifications may come from other threads, so they reach the sockets through State::Post. Start
 * returns only once listening has succeeded or failed, and the destructor stops the loop and joins
 * the thread.
 */
#include "rpc/server.h"

#include <gio/gio.h>
#include <libsoup/soup.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <future>
#include <set>
#include <thread>

#include "base/strings.h"

namespace corvel::rpc {

struct Server::State {
  std::shared_ptr<Dispatcher> dispatcher;
  ServerOptions options;
  // Taken from the acceptor once it listens, before Start's promise is fulfilled, and not written
  // again, so other threads read it without a lock.
  int port = 0;
  int subscription = 0;

  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
  std::thread thread;
  // Each entry holds one reference, dropped by whoever removes it: the "closed" handler or the end
  // of the loop thread.
  std::set<SoupWebsocketConnection*> sockets;  // loop thread only
  std::unique_ptr<shell::Acceptor> acceptor;   // loop thread only
  bool remote = false;                         // listening beyond loopback: any Host header goes
  std::set<std::string> hosts;                 // the Host headers accepted while bound to loopback

  void Log(const std::string& line) const {
    if (options.log) options.log(line);
    else std::fprintf(stderr, "corvel rpc: %s\n", line.c_str());
  }

  // Runs fn on the loop thread, later, from any thread.
  void Post(std::function<void()> fn) {
    // The function is moved to the heap because it must outlive this call. Its deleter belongs to
    // the source, so it is also freed when the context goes away before the source could run.
    GSource* source = g_idle_source_new();
    g_source_set_callback(
        source,
        [](gpointer data) -> gboolean {
          (*static_cast<std::function<void()>*>(data))();
          return G_SOURCE_REMOVE;
        },
        new std::function<void()>(std::move(fn)), [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
    g_source_attach(source, context);
    // The context holds its own reference after the attach, so removing the source there is what
    // frees it.
    g_source_unref(source);
  }

  // Asked anew at each use, not kept, so a change in the callback's answer counts from the next
  // request. A missing callback counts as no secret, which is the stricter case.
  bool SecretSet() const { return options.secretSet && options.secretSet(); }

  // The context outlives the loop thread: a notification may still post to it while the server stops.
  ~State() {
    if (loop) g_main_loop_unref(loop);
    if (context) g_main_context_unref(context);
  }
};

namespace {

using State = Server::State;

std::string Header(SoupServerMessage* msg, const char* name) {
  const char* v = soup_message_headers_get_one(soup_server_message_get_request_headers(msg), name);
  return v ? v : "";
}

void Answer(SoupServerMessage* msg, guint status, const char* type, const std::string& body) {
  // SOUP_MEMORY_COPY lets callers pass a temporary string: libsoup keeps its own copy until the
  // answer is written.
  soup_server_message_set_status(msg, status, nullptr);
  soup_server_message_set_response(msg, type, SOUP_MEMORY_COPY, body.data(), body.size());
}

// Callers on other origins are let in once a secret guards the calls.
void AllowOrigin(SoupServerMessage* msg, const std::string& origin) {
  // No Origin means no browser is waiting for these headers. Otherwise Gate has already required a
  // secret, so the caller's own origin is echoed, and Vary keeps a cache from reusing the answer
  // for another origin.
  if (origin.empty()) return;
  SoupMessageHeaders* h = soup_server_message_get_response_headers(msg);
  soup_message_headers_replace(h, "Access-Control-Allow-Origin", origin.c_str());
  soup_message_headers_replace(h, "Access-Control-Allow-Methods", "GET, POST, OPTIONS");
  soup_message_headers_replace(h, "Access-Control-Allow-Headers", "Content-Type");
  soup_message_headers_replace(h, "Access-Control-Max-Age", "1728000");
  soup_message_headers_append(h, "Vary", "Origin");
}

// Whether the browser says the request comes from a page of another site.
bool FromAnotherSite(SoupServerMessage* msg) {
  // "same-site" counts as foreign too, since it can be another subdomain or port. "same-origin",
  // "none" and a missing header, as from programs that are not browsers, answer false.
  const std::string site = Header(msg, "Sec-Fetch-Site");
  return site == "cross-site" || site == "same-site";
}

std::string RemoteHost(SoupServerMessage* msg) {
  const char* host = soup_server_message_get_remote_host(msg);
  return host ? host : "";
}

// Every request passes here once its headers are read; a refusal sets the status, so no handler
// runs and the body is read away without being kept.
void Gate(SoupServer*, SoupServerMessage* msg, const char* path, GHashTable*, gpointer data) {
  auto* s = static_cast<State*>(data);
  auto refuse = [&](guint status, const std::string& why) {
    s->Log(Sprintf("refused %s %s from %s: %s", soup_server_message_get_method(msg), path, RemoteHost(msg), why));
    shell::DiscardBody(msg);
    Answer(msg, status, "text/plain; charset=utf-8", "refused: " + why + "\n");
  };
  // LimitBody may set the status itself. The status is 0 until then, so any other value below
  // means the refusal is already made and only the log line is left to write.
  shell::LimitBody(msg, shell::kMaxRequestBody);
  if (soup_server_message_get_status(msg) != 0) {
    return s->Log(Sprintf("refused %s %s from %s: the body is too large", soup_server_message_get_method(msg), path,
                          RemoteHost(msg)));
  }
  // A page whose own host name resolves to this machine still sends that name in Host, so only the
  // listed names pass. The port is part of the match: on port 6800 "LOCALHOST:6800" passes after
  // lower-casing, while "localhost" alone or a missing header is refused.
  if (!s->remote && !s->hosts.contains(ToLower(Header(msg, "Host")))) {
    return refuse(SOUP_STATUS_FORBIDDEN, "wrong host");
  }
  const std::string origin = Header(msg, "Origin");
  // Both signs are needed: a page's plain GET, such as an image, carries no Origin but may carry
  // Sec-Fetch-Site.
  if ((!origin.empty() || FromAnotherSite(msg)) && !s->SecretSet()) {
    return refuse(SOUP_STATUS_FORBIDDEN,
                  "calls from web pages and browser extensions need a remote-control secret: set one in Corvel's "
                  "settings and give it to the client as its token");
  }
  // A browser's preflight carries no token, so it is answered here without the dispatcher. It
  // comes after the checks above, so a page gets no permission while no secret is set.
  if (std::string(soup_server_message_get_method(msg)) == "OPTIONS") {
    AllowOrigin(msg, origin);
    soup_server_message_set_status(msg, SOUP_STATUS_NO_CONTENT, nullptr);
  }
}

const char* QueryValue(GHashTable* query, const char* key) {
  // The text belongs to the query table and is valid only during the handler. Null stands for an
  // absent part, which RequestFromQuery accepts.
  return query ? static_cast<const char*>(g_hash_table_lookup(query, key)) : nullptr;
}

// A JSONP callback name: a dotted JavaScript identifier, nothing that could run as code.
bool CallbackName(std::string_view name) {
  // Looks at length and characters only: "app.done_1" passes, "alert(1)" fails at the parenthesis.
  // The unsigned char matters because isalnum is undefined for negative values.
  return !name.empty() && name.size() <= 128 && std::all_of(name.begin(), name.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '_' || c == '$' || c == '.';
  });
}

// Sends msg's answer (already set) only after delay, without holding up the loop meanwhile.
void AnswerLater(SoupServerMessage* msg, std::chrono::milliseconds delay, GMainContext* context) {
  struct Held {
    SoupServerMessage* msg;
    bool gone = false;  // the client left meanwhile
    gulong signal = 0;
  };
  // Held is shared by the "disconnected" handler and the timer. Both run on the loop thread, so
  // its flag needs no lock; the timer fires once and frees it.
  auto* held = new Held{msg};
  // Keeps the message alive until the timer fires, even if the client leaves and libsoup lets go
  // of it.
  g_object_ref(msg);
  held->signal = g_signal_connect_swapped(msg, "disconnected", G_CALLBACK(+[](Held* h) { h->gone = true; }), held);
  soup_server_message_pause(msg);
  GSource* timer = g_timeout_source_new(static_cast<guint>(delay.count()));
  g_source_set_callback(timer, [](gpointer data) -> gboolean {
                          auto* h = static_cast<Held*>(data);
                          // The handler must go before Held is deleted: the message may live on,
                          // and a later "disconnected" would write into freed memory.
                          g_signal_handler_disconnect(h->msg, h->signal);
                          if (!h->gone) soup_server_message_unpause(h->msg);
                          g_object_unref(h->msg);
                          delete h;
                          return G_SOURCE_REMOVE;
                        },
                        held, nullptr);
  // Attached to the server's own context, because g_timeout_add would use the default one, which
  // this thread does not run.
  g_source_attach(timer, context);
  g_source_unref(timer);
}

// aria2's HTTP status for an answer: 200 for a batch or a result, 500 for text that was not
// JSON, 400 for any other error.
guint StatusOf(const Json& answer) {
  // A batch is an array and so gets 200 even when answers inside it are errors; null, for nothing
  // to send, gets 200 too.
  if (!answer.is_object() || !answer.contains("error")) return SOUP_STATUS_OK;
  const Json& code = answer["error"]["code"];
  // The type is tested first because get<int> throws on a code that is not a number. For example,
  // -32700 gives 500, and code 1 gives 400.
  return code.is_number_integer() && code.get<int>() == -32700 ? SOUP_STATUS_INTERNAL_SERVER_ERROR
                                                              : SOUP_STATUS_BAD_REQUEST;
}

void Handle(SoupServer*, SoupServerMessage* msg, const char*, GHashTable* query, gpointer data) {
  auto* s = static_cast<State*>(data);
  const std::string method = soup_server_message_get_method(msg);
  if (method == "GET" && !Header(msg, "Upgrade").empty()) return;  // the WebSocket handler takes it
  // Without a secret, a GET may have come from any page (an <img> sends no Origin): it only reads.
  const Caller caller{RemoteHost(msg), method == "POST" || s->SecretSet()};
  Json answer;
  std::string callback;
  std::chrono::milliseconds delay{0};  // wrong tokens are answered late
  if (method == "POST") {
    // Joins the body's chunks into one block. The view passed to the dispatcher points into it, so
    // it is released only after Answer returns.
    GBytes* bytes = soup_message_body_flatten(soup_server_message_get_request_body(msg));
    gsize size = 0;
    auto* body = static_cast<const char*>(g_bytes_get_data(bytes, &size));
    answer = s->dispatcher->Answer(std::string_view(body ? body : "", size), caller, &delay);
    g_bytes_unref(bytes);
  } else if (method == "GET") {
    // A script of any page could read a JSONP answer: only a secret makes that safe.
    if (const char* cb = QueryValue(query, "jsoncallback")) {
      // The JSONP checks come before the dispatcher is called, so a refused request has had no
      // effect.
      if (!s->SecretSet()) {
        return Answer(msg, SOUP_STATUS_FORBIDDEN, "text/plain; charset=utf-8",
                      "refused: JSONP needs a remote-control secret: set one in Corvel's settings\n");
      }
      if (!CallbackName(cb)) {
        return Answer(msg, SOUP_STATUS_BAD_REQUEST, "text/plain; charset=utf-8",
                      "refused: jsoncallback must be a JavaScript name\n");
      }
      callback = cb;
    }
    answer = s->dispatcher->Handle(RequestFromQuery(QueryValue(query, "method"), QueryValue(query, "id"),
                                                    QueryValue(query, "params")),
                                   caller, &delay);
  } else {
    return Answer(msg, SOUP_STATUS_METHOD_NOT_ALLOWED, "text/plain; charset=utf-8", "use POST or GET\n");
  }
  AllowOrigin(msg, Header(msg, "Origin"));
  if (!callback.empty()) {
    Answer(msg, StatusOf(answer), "text/javascript", callback + "(" + DumpCompact(answer) + ")");
  } else {
    // Null means nothing is to be sent back, so the body stays empty instead of reading "null".
    Answer(msg, StatusOf(answer), "application/json-rpc", answer.is_null() ? "" : DumpCompact(answer));
  }
  if (delay.count() > 0) AnswerLater(msg, delay, s->context);
}

// Sends text on conn after delay, if it is still open then.
void SendLater(SoupWebsocketConnection* conn, std::string text, std::chrono::milliseconds delay, GMainContext* context) {
  struct Late {
    SoupWebsocketConnection* conn;
    std::string text;
  };
  // The "closed" handler may drop the set's reference during the wait, so the timer holds its own.
  // Other messages on this socket are still answered meanwhile and can overtake this one; the
  // client matches answers by id.
  g_object_ref(conn);
  GSource* timer = g_timeout_source_new(static_cast<guint>(delay.count()));
  g_source_set_callback(
      timer,
      [](gpointer data) -> gboolean {
        auto* l = static_cast<Late*>(data);
        if (soup_websocket_connection_get_state(l->conn) == SOUP_WEBSOCKET_STATE_OPEN) {
          soup_websocket_connection_send_text(l->conn, l->text.c_str());
        }
        g_object_unref(l->conn);
        return G_SOURCE_REMOVE;
      },
      new Late{conn, std::move(text)}, [](gpointer data) { delete static_cast<Late*>(data); });
  g_source_attach(timer, context);
  g_source_unref(timer);
}

void OnSocketMessage(SoupWebsocketConnection* c, gint type, GBytes* message, State* st) {
  if (type != SOUP_WEBSOCKET_DATA_TEXT) return;
  gsize size = 0;
  auto* text = static_cast<const char*>(g_bytes_get_data(message, &size));
  const auto* address = static_cast<const char*>(g_object_get_data(G_OBJECT(c), "corvel-address"));
  std::chrono::milliseconds delay{0};  // wrong tokens are answered late here too
  // mayChange is true even without a secret: the handshake passed Gate, and browsers send Origin
  // with it, so web pages were already refused there.
  std::string answer = st->dispatcher->HandleText(std::string_view(text ? text : "", size), {address ? address : "", true}, &delay);
  if (answer.empty()) return;
  if (delay.count() > 0) return SendLater(c, std::move(answer), delay, st->context);
  if (soup_websocket_connection_get_state(c) == SOUP_WEBSOCKET_STATE_OPEN) {
    soup_websocket_connection_send_text(c, answer.c_str());
  }
}

void Socket(SoupServer*, SoupServerMessage* msg, const char*, SoupWebsocketConnection* conn, gpointer data) {
  auto* s = static_cast<State*>(data);
  s->acceptor->KeepOpen(msg);
  // The handshake message is not at hand when later messages arrive, so the address is copied onto
  // the connection and freed with it.
  g_object_set_data_full(G_OBJECT(conn), "corvel-address", g_strdup(RemoteHost(msg).c_str()), g_free);
  g_object_ref(conn);
  s->sockets.insert(conn);
  g_signal_connect(conn, "message", G_CALLBACK(OnSocketMessage), s);
  g_signal_connect(conn, "closed", G_CALLBACK(+[](SoupWebsocketConnection* c, State* st) {
                     // erase returns 1 only while the connection is still in the set, so its
                     // reference is dropped once, even if "closed" comes after the set was
                     // cleared.
                     if (st->sockets.erase(c)) g_object_unref(c);
                   }),
                   s);
}

// Listens where the options say: the given address when remote, else 127.0.0.1 and, where the
// machine has IPv6, ::1.
Error Listen(State& s, bool remote) {
  auto listenOn = [&](const char* text, int port) {
    GInetAddress* addr = g_inet_address_new_from_string(text);
    // Only numeric addresses parse; a host name such as "localhost" ends in this error.
    if (!addr) return Errorf("%q is not an IP address", text);
    Error err = s.acceptor->Listen(addr, port);
    g_object_unref(addr);
    return err;
  };
  if (remote) return listenOn(s.options.host.c_str(), s.options.port);
  // IPv4 must succeed, while a failure on ::1 is ignored, since the machine may lack IPv6. The
  // second call takes its port from the acceptor so that both addresses share one.
  if (Error err = listenOn("127.0.0.1", s.options.port)) return err;
  (void)listenOn("::1", s.acceptor->Port());
  return {};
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
  // The thread gets a plain pointer to State, which stays valid because the thread is joined
  // before its owner lets go, both on failure below and in ~Server.
  s->thread = std::thread([s = s.get(), &listening] {
    // Makes this context the thread's default, so libsoup attaches its sources here and not to the
    // global context.
    g_main_context_push_thread_default(s->context);
    SoupServer* soup = soup_server_new("server-header", "corvel", nullptr);
    s->acceptor = std::make_unique<shell::Acceptor>(soup, s->context, nullptr, s->options.limits,
                                                    [s](const std::string& line) { s->Log(line); });
    s->remote = s->options.allowRemote && !s->options.host.empty() && !shell::LoopbackOnly(s->options.host);
    const bool remote = s->options.allowRemote && !s->options.host.empty();
    Error err = Listen(*s, remote);
    if (err) {
      listening.set_value(Errorf("couldn't start remote control on port %d: %s; choose another port in the settings",
                                 s->options.port, err.message()));
      s->acceptor.reset();
      g_object_unref(soup);
      g_main_context_pop_thread_default(s->context);
      return;
    }
    s->port = s->acceptor->Port();
    for (const char* name : {"127.0.0.1", "localhost", "[::1]"}) s->hosts.insert(name + (":" + std::to_string(s->port)));
    if (remote) {  // a loopback address of its own, such as 127.0.0.2
      const std::string& h = s->options.host;
      // An IPv6 address stands in brackets in a Host header: "::1" on port 6800 becomes
      // "[::1]:6800".
      s->hosts.insert(ToLower(h.find(':') != std::string::npos ? "[" + h + "]" : h) + ":" + std::to_string(s->port));
    }
    // Clients can connect as soon as Listen succeeds, but nothing is dispatched until the loop
    // runs, so the handlers are in place for the first request.
    soup_server_add_early_handler(soup, "/jsonrpc", Gate, s, nullptr);
    soup_server_add_handler(soup, "/jsonrpc", Handle, s, nullptr);
    soup_server_add_websocket_handler(soup, "/jsonrpc", nullptr, nullptr, Socket, s, nullptr);
    s->Log(Sprintf("remote control listening on %s port %d at /jsonrpc", remote ? s->options.host : "127.0.0.1 and ::1",
                   s->port));
    listening.set_value(Error{});

    g_main_loop_run(s->loop);

    s->acceptor->Close();
    soup_server_disconnect(soup);
    for (auto* conn : s->sockets) {
      if (soup_websocket_connection_get_state(conn) == SOUP_WEBSOCKET_STATE_OPEN) {
        soup_websocket_connection_close(conn, SOUP_WEBSOCKET_CLOSE_GOING_AWAY, nullptr);
      }
    }
    // Runs whatever is ready without blocking, which gives close frames and "closed" handlers
    // their chance before the references are dropped.
    while (g_main_context_iteration(s->context, FALSE)) {
    }
    // Drops the references of sockets whose "closed" has not come. Clearing the set afterwards
    // keeps a late signal from dropping them again.
    for (auto* conn : s->sockets) g_object_unref(conn);
    s->sockets.clear();
    s->acceptor.reset();
    g_object_unref(soup);
    while (g_main_context_iteration(s->context, FALSE)) {
    }
    g_main_context_pop_thread_default(s->context);
  });
  if (Error e = ready.get()) {
    // Joined before State is destroyed, because destroying a joinable std::thread terminates the
    // program.
    s->thread.join();
    return e;
  }
  // Notifications go to every open socket, from the loop thread.
  std::weak_ptr<State> weak = s;
  // The weak pointer keeps the subscription from prolonging State's life. The posted function
  // takes a plain pointer: a shared one, left waiting in the context that State owns, would keep
  // both alive for good.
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
  // Unsubscribing first stops new notifications. The quit is posted, not called, because
  // g_main_loop_quit has no effect on a loop that has not started running yet; as a source it runs
  // inside the loop.
  state_->dispatcher->Unsubscribe(state_->subscription);
  state_->Post([loop = state_->loop] { g_main_loop_quit(loop); });
  state_->thread.join();
}

int Server::Port() const { return state_->port; }

}  // namespace corvel::rpc
