#include "shell/web_shell.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <sys/stat.h>
#include <ifaddrs.h>
#include <libsoup/soup.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "shell/login_html.h"
#include "shell/web_listen.h"
#include "shell/web_transport_js.h"

namespace corvel::shell {
namespace {

// Served first in index.html, before any script of the page.
constexpr const char* kTransportPath = "/__corvel/transport.js";
// A job's finished file: kFilesPath + the job's id.
constexpr const char* kFilesPath = "/file/";
// A download is sent in pieces of this size, each read when the one before has gone out.
constexpr size_t kFileChunk = 256 << 10;
// Events kept while no page listens; past this the oldest go (a page that comes back reloads
// its state anyway, and an unwatched program must not grow without end).
constexpr size_t kKeptEvents = 1000;
// Logged-in browsers kept at once; past this the oldest session ends.
constexpr size_t kKeptSessions = 64;
// One-time addresses not yet used; past this the oldest stops working.
constexpr size_t kKeptTokens = 16;
// Password checks under way at once (scrypt takes 64 MiB each); tries beyond wait in line, and
// past this many waiting the rest are turned away.
constexpr int kParallelLogins = 2;
constexpr guint kWaitingLogins = 16;
// The page's second half of its session: sent with every call and on the event socket, never
// in a cookie, so the cookie alone (which browsers also send to other servers on this host,
// whatever their port) opens nothing.
constexpr const char* kSessionHeader = "X-Corvel-Session";

using Clock = std::chrono::steady_clock;

// A client's wait before its next login is checked, after `failures` failed ones: 1 s, doubling,
// at most a minute.
Clock::duration LoginDelay(int failures) {
  return std::min<Clock::duration>(std::chrono::seconds(1LL << std::min(failures - 1, 6)), std::chrono::minutes(1));
}
constexpr guint kTooManyRequests = 429;  // libsoup 3.2 names no such status
// Failures are forgotten after this long without a new one.
constexpr auto kForgetFailures = std::chrono::minutes(15);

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

// One logged-in browser: its cookie's value and the key its page sends with each call.
struct Session {
  std::string cookie, key;
};

// One client's failed logins.
struct LoginFailures {
  int count = 0;
  Clock::time_point notBefore;  // no try is checked before this
  bool checking = false;        // a try is being checked right now
};

}  // namespace

struct WebShell::State {
  WebShellOptions options;
  Bindings bindings;
  FileSource files;  // set before Run

  // Fixed while the server runs. host is the main "name:port"; hosts every Host header accepted.
  std::string scheme, host, origin;
  std::set<std::string> hosts;
  int port = 0;

  std::mutex mu;  // guards what follows, up to the loop-thread-only part
  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
  bool quitRequested = false;
  std::string startAddress;
  std::deque<std::string> tokens;  // one-time tokens not yet used, newest last
  std::deque<Session> sessions;  // newest last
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
  std::map<std::string, LoginFailures> failures;  // by client address

  bool LoginMode() const { return options.password.has_value(); }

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

  // Under TLS the __Host- prefix makes browsers refuse the cookie from anywhere but this origin.
  std::string CookieName() const {
    return (scheme == "https" ? "__Host-corvel-" : "corvel-") + std::to_string(port);
  }

  // Starts a new session for the answer msg: its cookie, and a redirect to the page that hands
  // the page its key in the address's fragment (which browsers never send anywhere).
  void StartSession(SoupServerMessage* msg) {
    Session session{RandomHex(16), RandomHex(16)};
    {
      std::lock_guard lock(mu);
      sessions.push_back(session);
      if (sessions.size() > kKeptSessions) sessions.pop_front();
    }
    const std::string cookie = CookieName() + "=" + session.cookie + "; Path=/; HttpOnly; SameSite=Strict" +
                               (scheme == "https" ? "; Secure" : "");
    soup_message_headers_append(soup_server_message_get_response_headers(msg), "Set-Cookie", cookie.c_str());
    soup_server_message_set_redirect(msg, SOUP_STATUS_SEE_OTHER, ("/#corvel-session=" + session.key).c_str());
  }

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

std::string Header(SoupServerMessage* msg, const char* name) {
  const char* v = soup_message_headers_get_one(soup_server_message_get_request_headers(msg), name);
  return v ? v : "";
}

// "name:port" in lower case, with the scheme's default port when the text names none.
std::string NormalHost(std::string hostPort, const std::string& scheme) {
  std::transform(hostPort.begin(), hostPort.end(), hostPort.begin(), [](unsigned char c) { return g_ascii_tolower(c); });
  const auto bracket = hostPort.rfind(']');
  const auto colon = hostPort.rfind(':');
  if (colon == std::string::npos || (bracket != std::string::npos && colon < bracket)) {
    hostPort += scheme == "https" ? ":443" : ":80";
  }
  return hostPort;
}

// The request's Host when it names this server, "" otherwise.
std::string KnownHost(State* s, SoupServerMessage* msg) {
  std::string host = NormalHost(Header(msg, "Host"), s->scheme);
  return s->hosts.contains(host) ? host : "";
}

// True when the request's Origin is the page's own: this scheme and the host it was sent to.
bool SameOrigin(State* s, SoupServerMessage* msg) {
  const std::string origin = Header(msg, "Origin");
  const std::string prefix = s->scheme + "://";
  if (!origin.starts_with(prefix)) return false;
  const std::string host = KnownHost(s, msg);
  return !host.empty() && NormalHost(origin.substr(prefix.size()), s->scheme) == host;
}

void SetSecurityHeaders(State* s, SoupServerMessage* msg, bool loginPage = false) {
  SoupMessageHeaders* h = soup_server_message_get_response_headers(msg);
  std::string host = KnownHost(s, msg);
  if (host.empty()) host = s->host;
  const std::string ws = s->scheme == "https" ? "wss://" : "ws://";
  // The login page is one self-contained file: its own style and nothing else.
  const std::string csp = loginPage ? "default-src 'none'; style-src 'unsafe-inline'; form-action 'self'; "
                                      "frame-ancestors 'none'; base-uri 'none'"
                                    : "default-src 'self'; img-src 'self' data:; connect-src 'self' " + ws + host +
                                          "; frame-ancestors 'none'; base-uri 'none'";
  soup_message_headers_replace(h, "Content-Security-Policy", csp.c_str());
  soup_message_headers_replace(h, "X-Frame-Options", "DENY");
  soup_message_headers_replace(h, "X-Content-Type-Options", "nosniff");
  // The login form's POST must carry its Origin, which browsers replace by "null" under no-referrer.
  soup_message_headers_replace(h, "Referrer-Policy", loginPage ? "same-origin" : "no-referrer");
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
  DiscardBody(msg);
  // The path only: the query may hold the token.
  s->Log(Sprintf("refused %s %s: %s (from %s)", soup_server_message_get_method(msg), path, reason,
                 soup_server_message_get_remote_host(msg) ?: "?"));
  const char* what = s->LoginMode() ? "Log in at the address that Corvel printed when it started.\n"
                                    : "Open the address that Corvel printed when it started.\n";
  Answer(msg, status, "text/plain; charset=utf-8", "refused: " + reason + "\n" + what);
}

// The login page, with a line saying why it is shown again.
void AnswerLoginPage(State* s, SoupServerMessage* msg, guint status, const std::string& message) {
  SetSecurityHeaders(s, msg, true);
  std::string page = kLoginHtml;
  const std::string mark = "<!--message-->";
  page.replace(page.find(mark), mark.size(), message);  // our own fixed texts: nothing to escape
  Answer(msg, status, "text/html; charset=utf-8", page);
}

// Whether the request carries a session's cookie and, when key is set, that session's key too.
bool HasSession(State* s, SoupServerMessage* msg, const char* key = nullptr, bool needKey = false) {
  std::string cookies = Header(msg, "Cookie");
  if (cookies.empty()) return false;
  GHashTable* jar = soup_header_parse_semi_param_list(cookies.c_str());
  auto* value = static_cast<const char*>(g_hash_table_lookup(jar, s->CookieName().c_str()));
  bool ok = false;
  {
    std::lock_guard lock(s->mu);
    for (const auto& session : s->sessions) {
      ok = (SameSecret(session.cookie, value) && (!needKey || SameSecret(session.key, key))) || ok;
    }
  }
  g_hash_table_destroy(jar);
  return ok;
}

// A one-time address's token, exchanged once for the session cookie.
void ExchangeToken(State* s, SoupServerMessage* msg, const char* path, const char* token) {
  bool hadSession = HasSession(s, msg);
  bool fresh = false;
  {
    std::lock_guard lock(s->mu);
    for (auto it = s->tokens.begin(); it != s->tokens.end() && !fresh; ++it) {
      if (SameSecret(*it, token)) {
        s->tokens.erase(it);
        fresh = true;
      }
    }
  }
  if (!fresh && !hadSession) return Refuse(s, msg, path, SOUP_STATUS_FORBIDDEN, "wrong or used token");
  if (fresh) return s->StartSession(msg);
  soup_server_message_set_redirect(msg, SOUP_STATUS_SEE_OTHER, "/");
}

// Every request passes here once its headers are read; a refusal sets the status, so neither the
// body is read nor any handler runs.
void Gate(SoupServer*, SoupServerMessage* msg, const char* path, GHashTable* query, gpointer data) {
  auto* s = static_cast<State*>(data);
  SetSecurityHeaders(s, msg);
  LimitBody(msg, kMaxRequestBody);
  if (soup_server_message_get_status(msg) != 0) return s->Log(Sprintf("refused %s: the body is too large", path));
  if (s->stopping) return Refuse(s, msg, path, SOUP_STATUS_SERVICE_UNAVAILABLE, "the program is quitting");
  if (KnownHost(s, msg).empty()) return Refuse(s, msg, path, SOUP_STATUS_FORBIDDEN, "wrong host");

  const std::string method = soup_server_message_get_method(msg);
  const std::string p = path;
  if (s->LoginMode() && p == "/login") {
    if (method == "GET" || method == "HEAD") return;
    if (method != "POST") return Refuse(s, msg, path, SOUP_STATUS_METHOD_NOT_ALLOWED, "log in with a POST request");
    // A login from another site's form would plant that site's session here.
    if (!SameOrigin(s, msg)) return Refuse(s, msg, path, SOUP_STATUS_FORBIDDEN, "foreign origin");
    return;
  }
  auto* token = query ? static_cast<const char*>(g_hash_table_lookup(query, "token")) : nullptr;
  if (!s->LoginMode() && p == "/" && token && method == "GET") return ExchangeToken(s, msg, path, token);
  const bool isCall = p.starts_with("/call/");
  const bool isDownload = p.starts_with(kFilesPath);
  // The calls, the events and the downloads need the session's key as well; the page's own files
  // only its cookie. A socket and a download cannot carry a header of ours: they name the key in
  // their query.
  const bool inQuery = p == "/events" || isDownload;
  const char* key = inQuery ? (query ? static_cast<const char*>(g_hash_table_lookup(query, "session")) : nullptr)
                            : soup_message_headers_get_one(soup_server_message_get_request_headers(msg), kSessionHeader);
  if (!HasSession(s, msg, key, isCall || inQuery)) {
    if (s->LoginMode() && p == "/" && method == "GET") {
      return soup_server_message_set_redirect(msg, SOUP_STATUS_SEE_OTHER, "/login");
    }
    // Tells an open page whose session ended (the program restarted) where to log in again.
    if (s->LoginMode()) {
      soup_message_headers_replace(soup_server_message_get_response_headers(msg), "X-Corvel-Login", "/login");
    }
    return Refuse(s, msg, path, SOUP_STATUS_FORBIDDEN, "no session");
  }

  if (isCall || p == "/events") {
    if (!SameOrigin(s, msg)) return Refuse(s, msg, path, SOUP_STATUS_FORBIDDEN, "foreign origin");
  }
  // A download is a navigation, which carries no Origin: where the browser says it comes from,
  // that must be this page (or the user, typing the address).
  if (isDownload) {
    const std::string site = Header(msg, "Sec-Fetch-Site");
    if ((!site.empty() && site != "same-origin" && site != "none") ||
        (!Header(msg, "Origin").empty() && !SameOrigin(s, msg))) {
      return Refuse(s, msg, path, SOUP_STATUS_FORBIDDEN, "foreign origin");
    }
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

// The one byte range a Range header asks of a file of size bytes. A header that is not one
// range of bytes (several, another unit, a typo) is ignored: the whole file is sent.
enum class RangeAsk { whole, part, unsatisfiable };
RangeAsk ParseRange(const std::string& header, int64_t size, int64_t& first, int64_t& last) {
  if (!g_str_has_prefix(header.c_str(), "bytes=")) return RangeAsk::whole;
  const std::string spec = header.substr(6);
  const auto dash = spec.find('-');
  if (dash == std::string::npos || spec.find_first_not_of("0123456789-") != std::string::npos ||
      spec.find('-', dash + 1) != std::string::npos) {
    return RangeAsk::whole;
  }
  const std::string a = spec.substr(0, dash), b = spec.substr(dash + 1);
  if ((a.empty() && b.empty()) || a.size() > 18 || b.size() > 18) return RangeAsk::whole;
  if (a.empty()) {  // the last b bytes
    const int64_t n = std::stoll(b);
    if (n == 0 || size == 0) return RangeAsk::unsatisfiable;
    first = std::max<int64_t>(0, size - n);
    last = size - 1;
    return RangeAsk::part;
  }
  first = std::stoll(a);
  last = b.empty() ? size - 1 : std::min<int64_t>(std::stoll(b), size - 1);
  if (first >= size || (!b.empty() && std::stoll(b) < first)) return RangeAsk::unsatisfiable;
  return RangeAsk::part;
}

// A file on its way out, a piece at a time.
struct FileSend {
  int fd;
  int64_t at, left;
};

// Adds the next piece of f to msg's body, or ends the body.
void SendNextPiece(SoupServerMessage* msg, FileSend* f) {
  SoupMessageBody* body = soup_server_message_get_response_body(msg);
  if (f->left <= 0) return soup_message_body_complete(body);
  const size_t n = static_cast<size_t>(std::min<int64_t>(f->left, kFileChunk));
  auto* buf = static_cast<char*>(g_malloc(n));
  ssize_t got;
  do {
    got = ::pread(f->fd, buf, n, f->at);
  } while (got < 0 && errno == EINTR);
  if (got <= 0) {  // the file shrank or went: the client sees a short body, not made-up bytes
    g_free(buf);
    f->left = 0;
    return soup_message_body_complete(body);
  }
  f->at += got;
  f->left -= got;
  soup_message_body_append_take(body, reinterpret_cast<guchar*>(buf), static_cast<gsize>(got));
}

// The name with every byte a quoted-string cannot carry plainly (or an old browser would read
// wrongly) replaced by "_".
std::string PlainName(const std::string& name) {
  std::string out;
  for (unsigned char c : name) out += c < 0x20 || c >= 0x7f || c == '"' || c == '\\' || c == '%' ? '_' : char(c);
  return out;
}

// Loop thread: the job's finished file, as a download.
void ServeFile(State* s, SoupServerMessage* msg, const std::string& path) {
  auto fail = [msg](guint status, const std::string& text) {
    Answer(msg, status, "text/plain; charset=utf-8", text + "\n");
  };
  if (!s->files) return fail(SOUP_STATUS_NOT_FOUND, "downloads are not served here");
  char* decoded = g_uri_unescape_string(path.c_str() + strlen(kFilesPath), nullptr);
  const std::string id = decoded ? decoded : "";
  g_free(decoded);
  // The id names a job of the queue; nothing of the request is ever taken as a path.
  auto file = id.empty() || id.find('/') != std::string::npos ? Result<ServedFile>(Errorf("no such job: %s", id))
                                                              : s->files(id);
  if (!file) return fail(SOUP_STATUS_NOT_FOUND, file.error().message());
  int fd = ::open(file->path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    if (fd >= 0) ::close(fd);
    return fail(SOUP_STATUS_NOT_FOUND, Sprintf("file is no longer at %s", file->path));
  }
  const int64_t size = st.st_size;
  SoupMessageHeaders* h = soup_server_message_get_response_headers(msg);
  int64_t first = 0, last = size - 1;
  const RangeAsk ask = ParseRange(Header(msg, "Range"), size, first, last);
  if (ask == RangeAsk::unsatisfiable) {
    ::close(fd);
    soup_message_headers_replace(h, "Content-Range", Sprintf("bytes */%d", size).c_str());
    return fail(SOUP_STATUS_REQUESTED_RANGE_NOT_SATISFIABLE, Sprintf("the file has %d bytes", size));
  }
  gchar* guessed = g_content_type_guess(file->name.c_str(), nullptr, 0, nullptr);
  gchar* mime = guessed ? g_content_type_get_mime_type(guessed) : nullptr;
  soup_message_headers_replace(h, "Content-Type", mime ? mime : "application/octet-stream");
  g_free(mime);
  g_free(guessed);
  soup_message_headers_replace(h, "Content-Disposition", AttachmentHeader(file->name).c_str());
  soup_message_headers_replace(h, "Accept-Ranges", "bytes");
  if (ask == RangeAsk::part) {
    soup_message_headers_replace(h, "Content-Range", Sprintf("bytes %d-%d/%d", first, last, size).c_str());
  }
  soup_server_message_set_status(msg, ask == RangeAsk::part ? SOUP_STATUS_PARTIAL_CONTENT : SOUP_STATUS_OK, nullptr);
  const int64_t length = size == 0 ? 0 : last - first + 1;
  soup_message_headers_set_encoding(h, SOUP_ENCODING_CONTENT_LENGTH);
  soup_message_headers_set_content_length(h, length);
  SoupMessageBody* body = soup_server_message_get_response_body(msg);
  if (soup_server_message_get_method(msg) == std::string("HEAD")) {
    ::close(fd);
    return soup_message_body_complete(body);
  }
  soup_message_body_set_accumulate(body, FALSE);
  auto* send = new FileSend{fd, first, length};
  g_signal_connect(msg, "wrote-chunk", G_CALLBACK(+[](SoupServerMessage* m, FileSend* f) { SendNextPiece(m, f); }), send);
  g_signal_connect_data(
      msg, "finished", G_CALLBACK(+[](SoupServerMessage*, FileSend*) {}), send,
      [](gpointer data, GClosure*) {
        auto* f = static_cast<FileSend*>(data);
        ::close(f->fd);
        delete f;
      },
      G_CONNECT_DEFAULT);
  SendNextPiece(msg, send);
}

// What to do with a message once its work is done, on the loop thread; the message is null when
// its client went away meanwhile.
using Finish = std::function<void(SoupServerMessage*)>;

// Work for a pool thread (a call, a password check) from the moment its request is paused until
// its message ends.
struct PendingCall {
  State* state;
  SoupServerMessage* msg;  // referenced until released
  std::function<Finish()> work;
  bool ended = false;    // the message finished or its client went away
  bool handled = false;  // the work is done
  gulong signalIds[2] = {0, 0};
};

// Loop thread, once both the work is done and the message ended.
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
  Finish finish = call->work();
  call->state->Post([call, finish = std::move(finish)] {
    call->handled = true;
    if (call->ended) {  // nobody is waiting any more
      finish(nullptr);
      return Release(call);
    }
    finish(call->msg);
    soup_server_message_unpause(call->msg);  // OnCallEnded follows once the answer is written
  });
}

// Pauses msg and runs work on the pool; its Finish answers on the loop thread.
void RunOnPool(State* s, GThreadPool* pool, SoupServerMessage* msg, std::function<Finish()> work) {
  auto* call = new PendingCall{s, msg, std::move(work)};
  g_object_ref(msg);
  call->signalIds[0] = g_signal_connect_swapped(msg, "finished", G_CALLBACK(OnCallEnded), call);
  call->signalIds[1] = g_signal_connect_swapped(msg, "disconnected", G_CALLBACK(OnCallEnded), call);
  s->callsOpen++;
  soup_server_message_pause(msg);
  g_thread_pool_push(pool, call, nullptr);
}

// Whose failed logins a request counts towards: its IPv4 address, or the /64 network of its IPv6
// address (one host holds a whole /64, so single addresses would let it guess without waiting).
std::string ClientOf(SoupServerMessage* msg) {
  const char* remote = soup_server_message_get_remote_host(msg);
  if (!remote) return "";
  GInetAddress* addr = g_inet_address_new_from_string(remote);
  if (!addr || g_inet_address_get_family(addr) != G_SOCKET_FAMILY_IPV6) {
    if (addr) g_object_unref(addr);
    return remote;
  }
  const guint8* bytes = g_inet_address_to_bytes(addr);
  static const guint8 v4Mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(bytes, v4Mapped, 12) == 0) {  // an IPv4 client of a dual-stack listener
    g_object_unref(addr);
    return remote;
  }
  guint8 prefix[16] = {};
  std::memcpy(prefix, bytes, 8);
  GInetAddress* net = g_inet_address_new_from_bytes(prefix, G_SOCKET_FAMILY_IPV6);
  char* text = g_inet_address_to_string(net);
  std::string client = std::string(text) + "/64";
  g_free(text);
  g_object_unref(net);
  g_object_unref(addr);
  return client;
}

// Loop thread: a try at the password from client, answered after the check on the pool.
void Login(State* s, GThreadPool* pool, SoupServerMessage* msg, const std::string& client) {
  const auto now = Clock::now();
  // Forget quiet clients, so the table stays small.
  std::erase_if(s->failures, [&](const auto& entry) {
    return !entry.second.checking && now - entry.second.notBefore > kForgetFailures;
  });
  LoginFailures& f = s->failures[client];
  if (f.checking || now < f.notBefore) {
    const auto wait = std::chrono::ceil<std::chrono::seconds>(std::max(f.notBefore - now, Clock::duration(0)));
    const long seconds = std::max<long>(1, wait.count());
    s->Log(Sprintf("refused a login from %s: too many failed logins", client));
    soup_message_headers_replace(soup_server_message_get_response_headers(msg), "Retry-After",
                                 std::to_string(seconds).c_str());
    AnswerLoginPage(s, msg, kTooManyRequests, Sprintf("Too many failed logins: wait %d seconds and try again.", seconds));
    return soup_server_message_set_status(msg, kTooManyRequests, "Too Many Requests");
  }

  // Each check takes 64 MiB for a fifth of a second: a few at once, the rest in line.
  if (g_thread_pool_unprocessed(pool) >= kWaitingLogins) {
    s->Log(Sprintf("refused a login from %s: too many logins are being checked", client));
    soup_message_headers_replace(soup_server_message_get_response_headers(msg), "Retry-After", "2");
    return AnswerLoginPage(s, msg, SOUP_STATUS_SERVICE_UNAVAILABLE, "Too many logins at once: try again in a moment.");
  }
  GBytes* bytes = soup_message_body_flatten(soup_server_message_get_request_body(msg));
  gsize size = 0;
  auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
  std::string body(data ? data : "", size);
  g_bytes_unref(bytes);
  GHashTable* form = soup_form_decode(body.c_str());
  auto* typed = static_cast<const char*>(g_hash_table_lookup(form, "password"));
  std::string password = typed ? typed : "";
  g_hash_table_destroy(form);

  f.checking = true;
  RunOnPool(s, pool, msg, [s, client, password = std::move(password)]() -> Finish {
    const bool right = !password.empty() && s->options.password->Matches(password);
    // The pool's threads outlive the server: OpenSSL's state for this one must not stay behind.
    OPENSSL_thread_stop();
    return [s, client, right](SoupServerMessage* m) {
      LoginFailures& f = s->failures[client];
      f.checking = false;
      if (right) {
        s->failures.erase(client);
        s->Log(Sprintf("%s logged in", client));
        if (!m) return;
        return s->StartSession(m);
      }
      f.count++;
      f.notBefore = Clock::now() + LoginDelay(f.count);
      s->Log(Sprintf("failed login from %s (%d in a row)", client, f.count));
      if (m) AnswerLoginPage(s, m, SOUP_STATUS_UNAUTHORIZED, "Wrong password.");
    };
  });
}

}  // namespace

namespace {

struct Server {
  State* state;
  std::string assetRoot;
  GThreadPool* pool = nullptr;       // calls
  GThreadPool* loginPool = nullptr;  // password checks
  Acceptor* acceptor = nullptr;

  void Call(SoupServerMessage* msg, const std::string& path) {
    GBytes* bytes = soup_message_body_flatten(soup_server_message_get_request_body(msg));
    gsize size = 0;
    auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
    Result<WebCall> call = DecodeCall(path, std::string_view(data ? data : "", size));
    g_bytes_unref(bytes);
    if (!call.ok()) return AnswerJson(msg, SOUP_STATUS_BAD_REQUEST, {{"error", call.error().message()}});
    const std::string& name = call->name;
    Json args = std::move(call->args);
    // The shell's own operations: a browser tab has no window to move and writes its clipboard
    // itself, and readiness travels on the event socket.
    if (name == "shell.ready" || name == "shell.minimise" || name == "shell.toggleMaximise" ||
        name == "shell.beginDrag") {
      return AnswerJson(msg, SOUP_STATUS_OK, {{"result", nullptr}});
    }
    if (name == "shell.answerPick") {
      const Json& a = args;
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
    RunOnPool(state, pool, msg, [handler = &it->second, args = std::move(args)]() -> Finish {
      Json reply;
      try {
        Result<Json> r = (*handler)(args);
        reply = r.ok() ? Json{{"result", r.value()}} : Json{{"error", r.error().message()}};
      } catch (const std::exception& e) {
        reply = Json{{"error", std::string("internal error: ") + e.what()}};
      }
      return [body = DumpCompact(reply)](SoupServerMessage* m) {
        if (m) Answer(m, SOUP_STATUS_OK, "application/json", body);
      };
    });
  }

  static void Handle(SoupServer*, SoupServerMessage* msg, const char* path, GHashTable*, gpointer data) {
    auto* self = static_cast<Server*>(data);
    std::string p = path;
    if (self->state->LoginMode() && p == "/login") {
      if (soup_server_message_get_method(msg) == std::string("POST")) {
        return Login(self->state, self->loginPool, msg, ClientOf(msg));
      }
      return AnswerLoginPage(self->state, msg, SOUP_STATUS_OK, "");
    }
    if (p.starts_with("/call/")) return self->Call(msg, p);
    if (p.starts_with(kFilesPath)) return ServeFile(self->state, msg, p);
    char* decoded = g_uri_unescape_string(path, "/");
    if (!decoded) return Answer(msg, SOUP_STATUS_NOT_FOUND, "text/plain; charset=utf-8", "not found\n");
    std::string file = decoded;
    g_free(decoded);
    ServeAsset(self->assetRoot, msg, file);
  }

  static void Socket(SoupServer*, SoupServerMessage* msg, const char*, SoupWebsocketConnection* conn, gpointer data) {
    State* s = static_cast<Server*>(data)->state;
    static_cast<Server*>(data)->acceptor->KeepOpen(msg);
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

namespace {

// The certificate and key for HTTPS, as TLS needs them.
Result<GTlsCertificate*> LoadCertificate(const std::string& certFile, const std::string& keyFile) {
  if (certFile.empty() || keyFile.empty()) return Errorf("HTTPS needs both a certificate and its key: give --tls-cert and --tls-key");
  if (!g_tls_backend_supports_tls(g_tls_backend_get_default())) {
    return Errorf("HTTPS is unavailable: GLib has no TLS support here (install glib-networking)");
  }
  GError* gerr = nullptr;
  GTlsCertificate* cert = g_tls_certificate_new_from_files(certFile.c_str(), keyFile.c_str(), &gerr);
  if (!cert) {
    Error err = Errorf("couldn't load the TLS certificate %s with the key %s: %s", certFile, keyFile, gerr->message);
    g_error_free(gerr);
    return err;
  }
  return cert;
}

// "[addr]" for an IPv6 address, so that a port can follow.
std::string Bracketed(const std::string& host) {
  return host.find(':') != std::string::npos && !host.starts_with("[") ? "[" + host + "]" : host;
}

// The addresses of every interface of this machine, and its host names: what a browser elsewhere
// may call a server that listens on all of them.
std::vector<std::string> MachineNames() {
  std::vector<std::string> names = {"localhost"};
  char hostname[256] = {};
  if (gethostname(hostname, sizeof hostname - 1) == 0 && hostname[0]) {
    names.push_back(hostname);
    if (!strchr(hostname, '.')) names.push_back(std::string(hostname) + ".local");
  }
  ifaddrs* all = nullptr;
  if (getifaddrs(&all) != 0) return names;
  for (ifaddrs* i = all; i; i = i->ifa_next) {
    if (!i->ifa_addr) continue;
    GSocketAddress* sa = g_socket_address_new_from_native(i->ifa_addr, i->ifa_addr->sa_family == AF_INET6
                                                                             ? sizeof(sockaddr_in6)
                                                                             : sizeof(sockaddr_in));
    if (!sa || !G_IS_INET_SOCKET_ADDRESS(sa)) {
      if (sa) g_object_unref(sa);
      continue;
    }
    GInetAddress* addr = g_inet_socket_address_get_address(G_INET_SOCKET_ADDRESS(sa));
    if (!g_inet_address_get_is_link_local(addr)) {
      char* text = g_inet_address_to_string(addr);
      names.push_back(Bracketed(text));
      g_free(text);
    }
    g_object_unref(sa);
  }
  freeifaddrs(all);
  return names;
}

struct Listening {
  int port = 0;
  std::string shownName;           // the name in the start address
  std::vector<std::string> names;  // every name a Host header may carry, without the port
};

// Listens on every address that host names (an address, or a name resolved now) at port.
Result<Listening> Listen(Acceptor& acceptor, const std::string& host, int port) {
  std::string bare = host;
  if (bare.starts_with("[") && bare.ends_with("]")) bare = bare.substr(1, bare.size() - 2);
  const std::string shown = Bracketed(bare) + ":" + std::to_string(port);
  GList* addresses = nullptr;
  if (GInetAddress* literal = g_inet_address_new_from_string(bare.c_str())) {
    addresses = g_list_append(nullptr, literal);
  } else {
    GResolver* resolver = g_resolver_get_default();
    GError* gerr = nullptr;
    addresses = g_resolver_lookup_by_name(resolver, bare.c_str(), nullptr, &gerr);
    g_object_unref(resolver);
    if (!addresses) {
      Error err = Errorf("couldn't listen on %s: %s", shown, gerr->message);
      g_error_free(gerr);
      return err;
    }
  }
  Listening out;
  out.port = port;
  out.shownName = Bracketed(bare);
  out.names.push_back(Bracketed(bare));
  bool any = false;
  Error err;
  for (GList* a = addresses; a && !err; a = a->next) {
    auto* addr = G_INET_ADDRESS(a->data);
    any = any || g_inet_address_get_is_any(addr);
    char* text = g_inet_address_to_string(addr);
    out.names.push_back(Bracketed(text));
    g_free(text);
    if (Error e = acceptor.Listen(addr, out.port)) {
      err = Errorf("couldn't listen on %s: %s", shown, e.message());
    } else {
      out.port = acceptor.Port();  // the first address fixes an ephemeral port for the rest
    }
  }
  g_list_free_full(addresses, g_object_unref);
  if (err) return err;
  if (any) {
    auto machine = MachineNames();
    out.names.insert(out.names.end(), machine.begin(), machine.end());
    out.shownName = machine.size() > 1 ? machine[1] : "localhost";  // the host name
  }
  return out;
}

}  // namespace

Result<WebCall> DecodeCall(std::string_view path, std::string_view body) {
  if (!path.starts_with("/call/")) return Errorf("not a call");
  char* name = g_uri_unescape_segment(path.data() + 6, path.data() + path.size(), "/");
  if (!name) return Errorf("no such method");
  WebCall call{name, nullptr};
  g_free(name);
  auto args = ParseJson(body, {.maxBytes = kMaxRequestBody});
  if (!args.ok() || !args->is_array()) return Errorf("a call's arguments must be a JSON array");
  call.args = std::move(*args);
  return call;
}

std::string AttachmentHeader(const std::string& name) {
  char* exact = g_uri_escape_string(name.c_str(), "!#$&+-.^_`|~", FALSE);  // RFC 5987 attr-char
  std::string header = "attachment; filename=\"" + PlainName(name) + "\"; filename*=UTF-8''" + exact;
  g_free(exact);
  return header;
}

void WebShell::ServeFiles(FileSource source) { state_->files = std::move(source); }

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
  const std::string token = RandomHex(16);
  if (token.empty()) return Errorf("couldn't make a random token for the web front end");
  s->bindings = std::move(options.bindings);

  GMainContext* context = g_main_context_new();
  g_main_context_push_thread_default(context);
  SoupServer* soup = soup_server_new("server-header", "corvel", nullptr);
  auto fail = [&](Error err) {
    g_object_unref(soup);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
    return err;
  };
  s->scheme = "http";
  GTlsCertificate* tls = nullptr;
  if (!options_.tlsCert.empty() || !options_.tlsKey.empty()) {
    auto cert = LoadCertificate(options_.tlsCert, options_.tlsKey);
    if (!cert) return fail(cert.error());
    tls = *cert;
    s->scheme = "https";
  }
  auto acceptor = std::make_unique<Acceptor>(soup, context, tls, options_.limits, [s](const std::string& line) { s->Log(line); });
  if (tls) g_object_unref(tls);
  auto listening = Listen(*acceptor, options_.host, options_.port);
  if (!listening) {
    acceptor.reset();
    return fail(listening.error());
  }
  s->port = listening->port;
  s->host = NormalHost(listening->shownName + ":" + std::to_string(s->port), s->scheme);
  s->origin = s->scheme + "://" + s->host;
  s->hosts.clear();
  for (const auto& name : listening->names) s->hosts.insert(NormalHost(name + ":" + std::to_string(s->port), s->scheme));

  Server server{s, root};
  server.pool = g_thread_pool_new(RunCall, nullptr, -1, FALSE, nullptr);  // unbounded: a slow call never blocks others
  server.loginPool = g_thread_pool_new(RunCall, nullptr, kParallelLogins, FALSE, nullptr);
  server.acceptor = acceptor.get();
  soup_server_add_early_handler(soup, "/", Gate, s, nullptr);
  soup_server_add_early_handler(soup, "/events", Gate, s, nullptr);
  soup_server_add_handler(soup, "/", Server::Handle, &server, nullptr);
  // The origin is checked by Gate, against whichever name the page was opened with.
  soup_server_add_websocket_handler(soup, "/events", nullptr, nullptr, Server::Socket, &server, nullptr);

  GMainLoop* loop = g_main_loop_new(context, FALSE);
  {
    std::lock_guard lock(s->mu);
    s->context = context;
    s->loop = loop;
    s->quitRequested = false;
    s->tokens = {token};
    s->sessions.clear();
    s->startAddress = s->origin + (s->LoginMode() ? "/" : "/?token=" + token);
    s->stopping = false;
    s->failures.clear();
    if (!s->events.empty() && !s->flushPosted) {
      s->flushPosted = true;
      s->PostLocked([s] { s->FlushEvents(); });
    }
  }
  // The caller prints the one address to open (with its token): a bare origin beside it would
  // only be a second address that does not work.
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
  acceptor->Close();
  g_thread_pool_free(server.pool, FALSE, TRUE);
  g_thread_pool_free(server.loginPool, FALSE, TRUE);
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
  acceptor.reset();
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

Result<std::string> WebShell::NewStartAddress() {
  State* s = state_.get();
  std::lock_guard lock(s->mu);
  if (!s->context) return Errorf("the web front end is not running yet: try again in a moment");
  if (s->LoginMode()) return s->origin + "/";
  std::string token = RandomHex(16);
  if (token.empty()) return Errorf("couldn't make a random token for the web front end");
  s->tokens.push_back(token);
  if (s->tokens.size() > kKeptTokens) s->tokens.pop_front();
  return s->origin + "/?token=" + token;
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
