/*
 * Parses a listen address, judges how exposed it is, and runs the accepting side of a libsoup
 * server. Each listening socket has a source on the server's loop; when it fires, acceptFrom takes
 * the waiting clients and admit counts each one, sets its timeout, wraps it in TLS if asked and
 * passes it to libsoup. The counts fall again in gone, which GObject calls when a connection
 * object dies, so nobody has to report a closed connection. The maps have no lock, which is why
 * everything stays on the loop's thread. The body helpers work on single requests and share
 * nothing with the Acceptor.
 */
#include "shell/web_listen.h"

#include <gio/gio.h>
#include <libsoup/soup.h>
#include <sys/resource.h>

#include <charconv>
#include <cstdlib>
#include <mutex>

namespace corvel::shell {

Result<ListenAddress> ParseListen(const std::string& text) {
  auto bad = [&] {
    return Errorf("--listen %q is not HOST:PORT (for example 0.0.0.0:8080, [::]:8080 or myhost.lan:8080)", text);
  };
  // The last colon splits off the port, so "[::]:8080" gives the host "[::]" and the port "8080".
  const auto colon = text.rfind(':');
  if (colon == std::string::npos) return bad();
  ListenAddress out;
  std::string host = text.substr(0, colon);
  const std::string port = text.substr(colon + 1);
  if (host.starts_with("[")) {
    if (!host.ends_with("]")) return bad();
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string::npos) {
    return bad();  // an IPv6 address needs its brackets
  }
  // With the host left out, as in ":8080", this listens on every IPv4 interface.
  out.host = host.empty() ? "0.0.0.0" : host;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), out.port);
  // from_chars stops at the first character that is not part of a number, so "80x" is caught by
  // the end check; "-1" and "70000" parse but fail the range check.
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || out.port < 0 || out.port > 65535) {
    return bad();
  }
  return out;
}

bool TokenGuarded(const std::string& host) {
  return host == "127.0.0.1" || host == "::1" || host == "localhost";
}

bool LoopbackOnly(const std::string& host) {
  if (host == "localhost") return true;
  GInetAddress* addr = g_inet_address_new_from_string(host.c_str());
  if (!addr) return false;  // a name could resolve anywhere
  const bool loopback = g_inet_address_get_is_loopback(addr);
  g_object_unref(addr);
  return loopback;
}

}  // namespace corvel::shell

// ---- Acceptor -----------------------------------------------------------------------------------

namespace corvel::shell {

void RaiseDescriptorLimit() {
  static std::once_flag once;
  std::call_once(once, [] {
    rlimit r{};
    // Only the soft limit moves, which needs no privilege. A failure is ignored and the process
    // goes on with the limit it had.
    if (::getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur < r.rlim_max) {
      r.rlim_cur = r.rlim_max;
      (void)::setrlimit(RLIMIT_NOFILE, &r);
    }
  });
}

namespace {

// TLS 1.0 and 1.1 are broken: GLib's GnuTLS backend takes its protocol choice from this
// variable, read once before its first connection. A value the user set is theirs.
void RequireModernTls() {
  static std::once_flag once;
  // The final 0 tells setenv to leave an existing value alone.
  std::call_once(once, [] { ::setenv("G_TLS_GNUTLS_PRIORITY", "NORMAL:%COMPAT:-VERS-ALL:+VERS-TLS1.3:+VERS-TLS1.2", 0); });
}

std::string AddressText(GSocketAddress* a) {
  if (!a || !G_IS_INET_SOCKET_ADDRESS(a)) return "";
  char* text = g_inet_address_to_string(g_inet_socket_address_get_address(G_INET_SOCKET_ADDRESS(a)));
  std::string out = text;
  g_free(text);
  return out;
}

// "address:port" of a socket address: what tells two connections apart.
std::string EndpointText(GSocketAddress* a) {
  if (!a || !G_IS_INET_SOCKET_ADDRESS(a)) return "";
  // IPv6 addresses get no brackets here; the text is only compared with other results of this
  // function.
  return AddressText(a) + ":" + std::to_string(g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(a)));
}

}  // namespace

// What gone needs to lower the right count and KeepOpen to find the right socket.
struct Acceptor::Conn {
  std::string address;   // the client's address, as counted
  std::string endpoint;  // its address and port
  GSocket* socket;       // owned by the connection
};

// The server and the context are kept without a reference, so both must outlive the Acceptor; the
// certificate gets a reference of its own.
Acceptor::Acceptor(SoupServer* soup, GMainContext* context, GTlsCertificate* tls, ConnectionLimits limits,
                   std::function<void(const std::string&)> log)
    : soup_(soup), context_(context), tls_(tls), limits_(limits), log_(std::move(log)) {
  RaiseDescriptorLimit();
  // Connections handed over this way are closed after their request: say so, so that clients
  // do not send a second request that nobody reads.
  g_signal_connect(soup_, "request-read", G_CALLBACK(+[](SoupServer*, SoupServerMessage* msg, gpointer) {
                     SoupMessageHeaders* request = soup_server_message_get_request_headers(msg);
                     // A WebSocket handshake keeps its connection, unless it was already refused.
                     if (soup_message_headers_header_contains(request, "Connection", "Upgrade") &&
                         soup_server_message_get_status(msg) == 0) {
                       return;
                     }
                     soup_message_headers_replace(soup_server_message_get_response_headers(msg), "Connection", "close");
                   }),
                   nullptr);
  if (tls_) {
    RequireModernTls();
    g_object_ref(tls_);
  }
}

Acceptor::~Acceptor() {
  Close();
  // Connections can outlive the Acceptor. Without this, their end would call gone with a dangling
  // pointer.
  for (auto& [conn, c] : conns_) g_object_weak_unref(G_OBJECT(conn), reinterpret_cast<GWeakNotify>(gone), this);
  if (tls_) g_object_unref(tls_);
}

Error Acceptor::Listen(GInetAddress* address, int port) {
  GError* gerr = nullptr;
  GSocket* s = g_socket_new(g_inet_address_get_family(address), G_SOCKET_TYPE_STREAM, G_SOCKET_PROTOCOL_TCP, &gerr);
  GSocketAddress* where = g_inet_socket_address_new(address, port);
  // The backlog takes effect when listening starts, so the comma expression sets it between bind
  // and listen.
  const bool ok = s && g_socket_bind(s, where, TRUE, &gerr) && (g_socket_set_listen_backlog(s, 128), true) &&
                  g_socket_listen(s, &gerr);
  g_object_unref(where);
  if (!ok) {
    Error err = Errorf("%s", gerr ? gerr->message : "no socket");
    if (gerr) g_error_free(gerr);
    if (s) g_object_unref(s);
    return err;
  }
  // acceptFrom accepts until the call would block; on a blocking socket that last accept would
  // stall the whole loop.
  g_socket_set_blocking(s, FALSE);
  // Reads the port back from the socket, because for port 0 the kernel picks it during bind.
  if (GSocketAddress* local = g_socket_get_local_address(s, nullptr)) {
    port_ = g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(local));
    g_object_unref(local);
  }
  listeners_[s] = nullptr;
  watch(s);
  return {};
}

void Acceptor::watch(GSocket* listener) {
  GSource* source = g_socket_create_source(listener, G_IO_IN, nullptr);
  GSocketSourceFunc ready = [](GSocket* l, GIOCondition, gpointer self) -> gboolean {
    return static_cast<Acceptor*>(self)->acceptFrom(l);
  };
  // A socket source calls its function with the socket and condition first, as GIO documents.
  g_source_set_callback(source, reinterpret_cast<GSourceFunc>(reinterpret_cast<void (*)()>(ready)), this, nullptr);
  g_source_attach(source, context_);
  // The map keeps the reference from creation and the context holds another, so whoever replaces
  // this entry must first unref the old source.
  listeners_[listener] = source;
}

bool Acceptor::acceptFrom(GSocket* listener) {
  for (;;) {
    GError* gerr = nullptr;
    GSocket* client = g_socket_accept(listener, nullptr, &gerr);
    if (client) {
      admit(client);
      continue;
    }
    const bool later = g_error_matches(gerr, G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK);
    const std::string why = gerr->message;
    g_error_free(gerr);
    if (later) return G_SOURCE_CONTINUE;
    // Out of descriptors (or another passing shortage): the waiting clients stay queued in the
    // kernel; look again in a moment instead of spinning or giving up.
    if (!warnedFull_ && log_) log_("can't take new connections for now: " + why);
    warnedFull_ = true;
    GSource* pause = g_timeout_source_new(100);
    struct Retry {
      Acceptor* self;
      GSocket* listener;
    };
    // Puts a fresh watch in place of this timer. If Close comes first, it destroys the timer, so
    // the retry never runs on a closed listener, and the destroy function still frees the Retry.
    g_source_set_callback(pause, [](gpointer data) -> gboolean {
                            auto* r = static_cast<Retry*>(data);
                            g_source_unref(r->self->listeners_[r->listener]);
                            r->self->watch(r->listener);
                            return G_SOURCE_REMOVE;
                          },
                          new Retry{this, listener}, [](gpointer data) { delete static_cast<Retry*>(data); });
    g_source_attach(pause, context_);
    g_source_unref(listeners_[listener]);
    listeners_[listener] = pause;
    // Removes the watch that is being dispatched; left in place, it would fire again at once
    // because clients are still waiting.
    return G_SOURCE_REMOVE;
  }
}

// Takes over the caller's reference to client on every path.
void Acceptor::admit(GSocket* client) {
  warnedFull_ = false;
  GSocketAddress* remote = g_socket_get_remote_address(client, nullptr);
  GSocketAddress* local = g_socket_get_local_address(client, nullptr);
  const std::string address = AddressText(remote);
  auto release = [&] {
    if (remote) g_object_unref(remote);
    if (local) g_object_unref(local);
  };
  // With the default limits, an address that has 32 connections open gets its 33rd closed here,
  // before any TLS work is spent on it.
  if (conns_.size() >= limits_.perServer || perAddress_[address] >= limits_.perAddress) {
    if (log_) log_(Sprintf("closed a connection from %s: too many open connections", address));
    g_socket_close(client, nullptr);
    g_object_unref(client);
    return release();
  }
  g_socket_set_timeout(client, static_cast<guint>(limits_.idle.count()));
  GSocketConnection* conn = g_socket_connection_factory_create_connection(client);
  GIOStream* stream = G_IO_STREAM(conn);
  if (tls_) {
    GError* gerr = nullptr;
    GIOStream* secure = g_tls_server_connection_new(stream, tls_, &gerr);
    if (!secure) {
      if (log_) log_(Sprintf("closed a connection from %s: %s", address, gerr->message));
      g_error_free(gerr);
      g_object_unref(conn);
      g_object_unref(client);
      return release();
    }
    stream = secure;
  }
  // Keyed by the inner connection even under TLS, where stream is the wrapper around it. Recorded
  // before the hand-over, so that gone finds the entry however soon the server drops the
  // connection.
  conns_[conn] = std::make_unique<Conn>(Conn{address, EndpointText(remote), client});
  perAddress_[address]++;
  g_object_weak_ref(G_OBJECT(conn), reinterpret_cast<GWeakNotify>(gone), this);
  soup_server_accept_iostream(soup_, stream, local, remote, nullptr);
  // Only the TLS wrapper has a reference of its own to give up; without TLS, stream and conn are
  // the same object.
  if (stream != G_IO_STREAM(conn)) g_object_unref(stream);
  g_object_unref(conn);
  g_object_unref(client);  // the connection holds it
  release();
}

// The connection is already being disposed of, so its pointer serves only as a key.
void Acceptor::gone(void* self, void* connection) {
  auto* a = static_cast<Acceptor*>(self);
  auto it = a->conns_.find(connection);
  if (it == a->conns_.end()) return;
  // The address lives in the Conn, so the count must be updated before the entry is erased.
  if (--a->perAddress_[it->second->address] == 0) a->perAddress_.erase(it->second->address);
  a->conns_.erase(it);
}

void Acceptor::KeepOpen(SoupServerMessage* msg) {
  const std::string endpoint = EndpointText(soup_server_message_get_remote_address(msg));
  for (auto& [conn, c] : conns_)
    if (c->endpoint == endpoint) g_socket_set_timeout(c->socket, 0);
}

void Acceptor::Close() {
  for (auto& [listener, source] : listeners_) {
    if (source) {
      g_source_destroy(source);
      g_source_unref(source);
    }
    g_socket_close(listener, nullptr);
    g_object_unref(listener);
  }
  // Makes a second Close harmless: the destructor calls it again after an explicit one.
  listeners_.clear();
}

// ---- Request bodies -----------------------------------------------------------------------------

void DiscardBody(SoupServerMessage* msg) {
  soup_message_body_set_accumulate(soup_server_message_get_request_body(msg), FALSE);
}

// Call at most once per message: a second call would free the counter that the first chunk handler
// still uses.
void LimitBody(SoupServerMessage* msg, size_t max) {
  SoupMessageHeaders* h = soup_server_message_get_request_headers(msg);
  const auto refuse = [](SoupServerMessage* m) {
    DiscardBody(m);
    const std::string text = "refused: the request is larger than " + std::to_string(kMaxRequestBody >> 20) + " MiB\n";
    soup_server_message_set_status(m, SOUP_STATUS_REQUEST_ENTITY_TOO_LARGE, nullptr);
    soup_server_message_set_response(m, "text/plain; charset=utf-8", SOUP_MEMORY_COPY, text.data(), text.size());
  };
  if (soup_message_headers_get_encoding(h) == SOUP_ENCODING_CONTENT_LENGTH) {
    // A body of exactly max bytes passes.
    if (static_cast<uint64_t>(soup_message_headers_get_content_length(h)) > max) refuse(msg);
    return;
  }
  // Chunked (or read until the end): counted as it comes.
  struct Count {
    size_t max, seen = 0;
    void (*refuse)(SoupServerMessage*);
  };
  auto* count = new Count{max, 0, +refuse};
  // Ties the counter's life to the message, whose signal handler uses it.
  g_object_set_data_full(G_OBJECT(msg), "corvel-body-count", count, [](gpointer c) { delete static_cast<Count*>(c); });
  g_signal_connect(msg, "got-chunk", G_CALLBACK(+[](SoupServerMessage* m, GBytes* chunk, Count* c) {
                     // Refuses once only: with max 10 and chunks of 6 bytes, seen goes 6, then 12
                     // and refuses; later chunks fail the first test and are not counted.
                     const bool over = c->seen <= c->max && (c->seen += g_bytes_get_size(chunk)) > c->max;
                     if (over) c->refuse(m);
                   }),
                   count);
}

}  // namespace corvel::shell
