#include "core/transport.h"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>

#include "base/strings.h"
#include "core/proxy.h"

namespace corvel::core {

const char* const defaultUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/130.0.0.0 Safari/537.36";

const Error errNotSent = Error::Sentinel("the request was not needed");
const Error errHeaderTooLarge = Error::Sentinel("the server's answer header was too large");

namespace {

constexpr long connectTimeoutMs = 15000;
constexpr auto headerTimeout = std::chrono::seconds(30);
constexpr long keepAlivePeriod = 30;
constexpr auto idleLifetime = std::chrono::seconds(90);
constexpr size_t maxIdleTotal = 256;
constexpr int maxPerHost = 64;
constexpr int maxRedirects = 10;
constexpr int64_t defaultReadSize = 1 << 20;
// A redirect answer's body is read this far so its connection can be reused; beyond, the
// connection is closed instead.
constexpr int64_t redirectBodyLimit = 64 << 10;
// Wake-ups: over a real path a connection is woken for every packet or two (about 3 KB at
// 4 MiB/s), and the context switches cost more than the bytes. While much of a body is still to
// come, the socket's receive low-water mark lets it sleep until a stretch has arrived; a short
// poll bounds how long a slower trickle waits, after which whatever came is read. The mark is
// dropped well before the body's end (TLS records, bytes OpenSSL already holds), so it never
// waits for bytes that will not come.
constexpr int lowWaterBytes = 64 << 10;
constexpr int64_t lowWaterMargin = 64 << 10;
constexpr int lowWaterWaitMs = 20;

bool tokenChar(unsigned char c) {
  if (c >= 'a' && c <= 'z') return true;
  if (c >= 'A' && c <= 'Z') return true;
  if (c >= '0' && c <= '9') return true;
  // strchr also matches the string's terminating zero, so a zero byte would pass as a token
  // character without the second test.
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != 0;
}

// Refuses control characters other than tab. A CR or LF in a value would end the header line early
// and turn the rest into a line of its own. Bytes from 0x80 up pass.
bool validHeaderValue(std::string_view v) {
  for (unsigned char c : v)
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  return true;
}

}  // namespace

// Upper-cases the first letter and each letter after a dash and lowers the others: "x-API-key"
// becomes "X-Api-Key" and "ETAG" becomes "Etag". Lookups compare names exactly, so code that reads
// a header must spell it in this form.
std::string canonicalHeaderKey(std::string_view name) {
  for (unsigned char c : name)
    if (!tokenChar(c)) return std::string(name);
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    else if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

void applyHeaders(Header& req, const Header& job) {
  for (const auto& [name, values] : job) {
    auto& dst = req[canonicalHeaderKey(name)];
    dst.insert(dst.end(), values.begin(), values.end());
  }
  // The loop above stored job names in canonical form, so a job's "user-agent" is found here too.
  // An entry whose first value is empty counts as none and is replaced as a whole.
  auto ua = req.find("User-Agent");
  if (ua == req.end() || ua->second.empty() || ua->second.front().empty())
    req["User-Agent"] = {defaultUserAgent};
}

// The view points into this Response's headers and is valid only while they stay unchanged. An
// absent header and an empty one both give an empty view; has tells them apart.
std::string_view Response::get(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (k == name) return v;
  return {};
}

bool Response::has(std::string_view name) const {
  for (const auto& h : headers)
    if (h.first == name) return true;
  return false;
}

// Gives -1 for a length that is not one plain number: "12a" stops before the end, "-5" is
// negative, and a value too large for 64 bits fails to convert. "10, 10" also gives -1, although
// conflictingLength accepts it.
int64_t Response::contentLength() const {
  if (EqualFold(TrimSpace(get("Transfer-Encoding")), "chunked") || !has("Content-Length")) return -1;
  auto v = TrimSpace(get("Content-Length"));
  int64_t n = -1;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || p != v.data() + v.size() || n < 0) return -1;
  return n;
}

namespace {

// ---- addresses ----

struct link {
  std::string url;     // normalised, as sent
  std::string host;    // lower case, without port
  std::string origin;  // scheme://host:port, the unit of connection reuse and of the host limit
};

// Parses a link, or resolves ref against base when base is given. Only http and https.
Result<link> parseLink(const std::string& ref, const std::string* base) {
  // The URL handle is freed on each return path, the error returns included.
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  if (!u) return Error::New("out of memory");
  // The base goes in first; setting the link on the same handle afterwards makes libcurl resolve a
  // relative one against it. Without a base, a relative link fails in the next call.
  if (base && curl_url_set(u.get(), CURLUPART_URL, base->c_str(), 0) != CURLUE_OK)
    return Error::New("bad base address");
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, ref.c_str(), CURLU_URLENCODE);
  if (rc != CURLUE_OK) return Errorf("parse %q: %s", ref, ToLower(curl_url_strerror(rc)));
  // Reads one part of the address, or an empty string when it is missing. libcurl allocates the
  // text, so it is copied and then freed.
  auto part = [&](CURLUPart p, unsigned flags = 0) {
    char* s = nullptr;
    std::string out;
    if (curl_url_get(u.get(), p, &s, flags) == CURLUE_OK && s) out = s;
    curl_free(s);
    return out;
  };
  std::string scheme = ToLower(part(CURLUPART_SCHEME));
  if (scheme != "http" && scheme != "https") return Errorf("unsupported protocol scheme %q", scheme);
  link l;
  l.host = ToLower(part(CURLUPART_HOST));
  if (l.host.empty()) return Errorf("parse %q: no host in address", ref);
  l.url = part(CURLUPART_URL);
  // The default port is filled in, so an https link without a port and one that names 443 share
  // one origin, and with it one slot count and the same idle connections.
  l.origin = scheme + "://" + l.host + ":" + part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  return l;
}

// Authorization-like headers follow a redirect only to the first host or its subdomains.
bool sameSite(std::string_view dest, std::string_view first) {
  if (dest == first) return true;
  // The character before the matching tail must be a dot. With first "files.test", "eu.files.test"
  // has a dot at index 13 - 10 - 1 = 2 and matches; "myfiles.test" has a "y" at index 1 and does
  // not.
  return dest.size() > first.size() && dest.ends_with(first) && dest[dest.size() - first.size() - 1] == '.';
}

// Compares exactly, so it relies on the names having been made canonical by applyHeaders.
bool credentialHeader(std::string_view name) {
  return name == "Authorization" || name == "Www-Authenticate" || name == "Cookie";
}

// Headers that describe the message itself; libcurl writes its own.
bool framingHeader(std::string_view name) {
  return name == "Host" || name == "Content-Length" || name == "Transfer-Encoding" || name == "Trailer";
}

struct slistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using slist = std::unique_ptr<curl_slist, slistDeleter>;

// Builds the header list for one hop. A bad name or value is a permanent error, since sending the
// same request again could not help. Names are checked before any header is skipped, so a bad name
// fails the request even on a hop without credentials.
Result<slist> headerList(const Header& h, bool withCredentials) {
  slist out;
  auto add = [&](const std::string& line) {
    // On a list that already has entries, append returns the same head pointer. Ownership is
    // therefore released before reset; a plain reset would free the list just extended. On failure
    // it returns null and the old list stays owned.
    curl_slist* n = curl_slist_append(out.get(), line.c_str());
    if (n) {
      (void)out.release();
      out.reset(n);
    }
  };
  bool accept = false;
  for (const auto& [name, values] : h) {
    for (unsigned char c : name)
      if (!tokenChar(c)) return Permanent(Errorf("invalid header field name %q", name));
    if (framingHeader(name) || (!withCredentials && credentialHeader(name))) continue;
    accept = accept || name == "Accept";
    for (const auto& v : values) {
      if (!validHeaderValue(v)) return Permanent(Errorf("invalid header field value for %q", name));
      // "Name;" is libcurl's way of sending a header with an empty value.
      add(v.empty() ? name + ";" : name + ": " + v);
    }
  }
  // A name with a colon and no value tells libcurl to leave out its own default header of that
  // name.
  if (!accept) add("Accept:");  // no header of libcurl's own beyond Host
  return out;
}

// What a request's late headers need at libcurl's call before the request goes out: the
// function, the header list it extends, and what it gave.
struct lateCall {
  const std::function<std::optional<Header>()>* fn = nullptr;
  curl_slist* list = nullptr;
  bool withCredentials = false;
  bool called = false;
  std::optional<Header> got;
  Error err;  // the headers cannot be sent
};

int beforeRequest(void* p, char*, char*, int, int) {
  auto* c = static_cast<lateCall*>(p);
  if (c->called) return CURL_PREREQFUNC_OK;  // a later request on the same transfer
  c->called = true;
  c->got = (*c->fn)();
  if (!c->got) return CURL_PREREQFUNC_ABORT;
  auto lines = headerList(*c->got, c->withCredentials);
  if (!lines) {
    c->err = lines.error();
    return CURL_PREREQFUNC_ABORT;
  }
  // The list is read when the request is written, after this call: the lines join its end.
  for (curl_slist* n = lines->get(); n; n = n->next)
    if (std::string_view(n->data) != "Accept:") curl_slist_append(c->list, n->data);
  return CURL_PREREQFUNC_OK;
}

// ---- libcurl process state: DNS cache, TLS sessions and trusted certificates ----

struct shared {
  CURLSH* share = nullptr;
  std::mutex locks[CURL_LOCK_DATA_LAST];
  std::once_flag trustedOnce;
  X509_STORE* trusted = nullptr;

  shared() {
    // Must run before other libcurl calls. The static in libcurl() makes it happen once, even when
    // several threads arrive together.
    curl_global_init(CURL_GLOBAL_ALL);
    share = curl_share_init();
    curl_share_setopt(share, CURLSHOPT_LOCKFUNC, lock);
    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, unlock);
    curl_share_setopt(share, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  static void lock(CURL*, curl_lock_data d, curl_lock_access, void* p) {
    static_cast<shared*>(p)->locks[d].lock();
  }
  static void unlock(CURL*, curl_lock_data d, void* p) { static_cast<shared*>(p)->locks[d].unlock(); }

  // The system's trusted certificates (OpenSSL's locations: SSL_CERT_FILE and SSL_CERT_DIR when
  // set, else the distribution's bundle and folder), read on the first TLS connection and used
  // by every later one. Reading the bundle costs about 0.1 s of CPU, as much as the handshake
  // and more; libcurl would read it again for each pooled handle.
  X509_STORE* trustedStore() {
    std::call_once(trustedOnce, [this] {
      X509_STORE* s = X509_STORE_new();
      if (s && X509_STORE_set_default_paths(s) == 1) {
        // As libcurl sets up its own store: trusted issuers first, and an intermediate in the
        // store is trusted as an anchor.
        X509_STORE_set_flags(s, X509_V_FLAG_TRUSTED_FIRST | X509_V_FLAG_PARTIAL_CHAIN);
        trusted = s;
      } else {
        X509_STORE_free(s);
      }
    });
    return trusted;
  }
};

shared& libcurl() {
  static auto* s = new shared();  // lives until exit: handles may be in use on other threads
  return *s;
}

// Before each TLS handshake: verify against the process's one store of trusted certificates.
CURLcode useTrustedStore(CURL*, void* sslCtx, void*) {
  X509_STORE* s = libcurl().trustedStore();
  if (!s) return CURLE_SSL_CACERT_BADFILE;
  SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(sslCtx), s);
  return CURLE_OK;
}

// ---- one transfer's state, seen by libcurl's callbacks ----

struct transfer {
  BodySink* sink = nullptr;
  std::atomic<bool>* cancelled = nullptr;
  Response resp;
  bool headDone = false;   // the final head (not 1xx) has ended
  bool redirect = false;   // the head is a redirect that will be followed
  std::string location;
  bool sinkStopped = false;
  int64_t discarded = 0;
  int64_t bodyLength = -1;  // the final answer's announced length
  int64_t bodyBytes = 0;    // of it, handed to the sink
  int64_t readSize = defaultReadSize;
  Error headError;  // the head cannot be trusted (set when the transfer was stopped for it)
};

// RFC 9112: differing Content-Length values make the message's length unknowable.
bool conflictingLength(const Response& r) {
  std::string first;
  bool seen = false;
  for (const auto& [k, v] : r.headers) {
    if (k != "Content-Length") continue;
    for (const std::string& item : Split(v, ',')) {  // "10, 10" is one value repeated
      std::string part(TrimSpace(item));
      if (seen && part != first) return true;
      first = part;
      seen = true;
    }
  }
  return false;
}

bool redirectCode(int code) { return code == 301 || code == 302 || code == 303 || code == 307 || code == 308; }

size_t onHeader(char* p, size_t size, size_t nitems, void* ud) {
  auto* t = static_cast<transfer*>(ud);
  size_t len = size * nitems;
  if (t->cancelled->load(std::memory_order_relaxed)) return 0;
  std::string_view line(p, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {  // a new head (after 1xx answers)
    t->resp.headers.clear();
    t->resp.status = 0;
    t->resp.statusText.clear();
    auto sp = line.find(' ');
    if (sp != std::string_view::npos) {
      t->resp.statusText = std::string(TrimSpace(line.substr(sp + 1)));
      std::from_chars(t->resp.statusText.data(), t->resp.statusText.data() + t->resp.statusText.size(),
                      t->resp.status);
    }
    return len;
  }
  if (line.empty()) {
    if (t->resp.status >= 100 && t->resp.status < 200) return len;  // an interim answer
    t->headDone = true;
    auto loc = t->resp.get("Location");
    if (redirectCode(t->resp.status) && !loc.empty()) {
      t->redirect = true;
      t->location = std::string(loc);
      return len;
    }
    if (conflictingLength(t->resp)) {
      t->headError = Permanent(Error::New("the server sent conflicting Content-Length headers"));
      return 0;
    }
    if (!t->sink->onResponse(t->resp)) {
      t->sinkStopped = true;
      return 0;
    }
    t->bodyLength = t->resp.contentLength();
    return len;
  }
  if (line.front() == ' ' || line.front() == '\t') {  // folded continuation
    if (!t->resp.headers.empty()) {
      t->resp.headers.back().second += ' ';
      t->resp.headers.back().second += TrimSpace(line);
    }
    return len;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return len;
  t->resp.headers.emplace_back(canonicalHeaderKey(line.substr(0, colon)),
                               std::string(TrimSpace(line.substr(colon + 1))));
  return len;
}

size_t onWrite(char* p, size_t size, size_t nmemb, void* ud) {
  auto* t = static_cast<transfer*>(ud);
  size_t n = size * nmemb;
  if (t->cancelled->load(std::memory_order_relaxed)) return 0;
  if (t->redirect) {
    t->discarded += static_cast<int64_t>(n);
    return t->discarded > redirectBodyLimit ? 0 : n;
  }
  t->bodyBytes += static_cast<int64_t>(n);
  if (!t->sink->onBody(p, n)) {
    t->sinkStopped = true;
    return 0;
  }
  return n;
}

// ---- pooled libcurl handles ----

// An easy handle with its own multi handle. The multi handle owns the handle's connection
// cache (at most one idle connection) and lets another thread interrupt a transfer at once.
struct handle {
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  std::string origin;  // where its idle connection leads
  Clock::time_point idleSince;
  char errbuf[CURL_ERROR_SIZE] = {};
  std::vector<curl_socket_t> sockets;            // its open connections, oldest first
  curl_socket_t markedSocket = CURL_SOCKET_BAD;  // the connection whose low-water mark is raised

  handle() {
    easy = curl_easy_init();
    multi = curl_multi_init();
    curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, 1L);
    curl_easy_setopt(easy, CURLOPT_SHARE, libcurl().share);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);  // followed here, with our header rule
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, connectTimeoutMs);
    curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(easy, CURLOPT_TCP_KEEPIDLE, keepAlivePeriod);
    curl_easy_setopt(easy, CURLOPT_TCP_KEEPINTVL, keepAlivePeriod);
    curl_easy_setopt(easy, CURLOPT_MAXAGE_CONN, static_cast<long>(idleLifetime.count()));
    curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(easy, CURLOPT_EXPECT_100_TIMEOUT_MS, 0L);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, onWrite);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
    // libcurl reads no certificates of its own; the handshake verifies against the shared store.
    curl_easy_setopt(easy, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, useTrustedStore);
    curl_easy_setopt(easy, CURLOPT_SOCKOPTFUNCTION, opened);
    curl_easy_setopt(easy, CURLOPT_SOCKOPTDATA, this);
    curl_easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, closing);
    curl_easy_setopt(easy, CURLOPT_CLOSESOCKETDATA, this);
  }
  ~handle() {
    curl_multi_cleanup(multi);
    curl_easy_cleanup(easy);
  }
  handle(const handle&) = delete;
  handle& operator=(const handle&) = delete;

  // The connection a transfer runs on. libcurl names it only after the transfer, so the handle
  // keeps the sockets libcurl opens and closes for it: between transfers it holds at most one
  // connection, which a transfer either reuses or replaces with a newer one.
  curl_socket_t connection() const { return sockets.empty() ? CURL_SOCKET_BAD : sockets.back(); }
  static int opened(void* p, curl_socket_t fd, curlsocktype purpose) {
    if (purpose == CURLSOCKTYPE_IPCXN) static_cast<handle*>(p)->sockets.push_back(fd);
    return CURL_SOCKOPT_OK;
  }
  static int closing(void* p, curl_socket_t fd) {
    auto* h = static_cast<handle*>(p);
    std::erase(h->sockets, fd);
    if (h->markedSocket == fd) h->markedSocket = CURL_SOCKET_BAD;
    return close(fd);
  }
};

// The transport error for a failed libcurl transfer.
Error transportError(CURLcode code, const char* errbuf, long osErrno) {
  std::string msg = errbuf && *errbuf ? errbuf : curl_easy_strerror(code);
  if (!msg.empty()) msg[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(msg[0])));
  bool offline = code == CURLE_COULDNT_RESOLVE_HOST || code == CURLE_COULDNT_RESOLVE_PROXY;
  if (osErrno != 0 && (code == CURLE_COULDNT_CONNECT || code == CURLE_OPERATION_TIMEDOUT ||
                       code == CURLE_RECV_ERROR || code == CURLE_SEND_ERROR)) {
    msg += " (" + ToLower(std::strerror(static_cast<int>(osErrno))) + ")";
    offline = offline || osErrno == ENETUNREACH || osErrno == EHOSTUNREACH || osErrno == ENETDOWN;
  }
  Error err = Error::New(msg);
  return offline ? Offline(err) : err;
}

}  // namespace

// Uses the same parser as get, so both accept the same links.
Error checkLink(const std::string& url) { return parseLink(url, nullptr).error(); }

Error transportError(int curlCode, const char* errbuf, long osErrno) {
  // The cast selects the overload above that takes a CURLcode; with a plain int this function
  // would call itself without end.
  return transportError(static_cast<CURLcode>(curlCode), errbuf, osErrno);
}

struct Client::Impl {
  // Guards active and idle. It is not held while a transfer runs or a handle is deleted.
  std::mutex mu;
  std::condition_variable hostFree;
  std::map<std::string, int> active;  // requests running per origin
  std::vector<handle*> idle;          // oldest first

  // Does not wait: it takes the newest idle handle for the origin, else the oldest one of another
  // origin, else a new one. The caller owns the handle until release.
  handle* acquire(const std::string& origin) {
    std::vector<handle*> stale;
    handle* h = nullptr;
    {
      std::lock_guard lk(mu);
      auto cutoff = Clock::now() - idleLifetime;
      // The comma expression puts each expired handle on the stale list while erasing it. They are
      // deleted after the lock is dropped, since closing connections may take time.
      std::erase_if(idle, [&](handle* c) { return c->idleSince < cutoff && (stale.push_back(c), true); });
      for (auto it = idle.rbegin(); it != idle.rend(); ++it)
        if ((*it)->origin == origin) {
          h = *it;
          // A reverse iterator's base points one element past it, so the next one's base is the
          // element found.
          idle.erase(std::next(it).base());
          break;
        }
      if (!h && !idle.empty()) {  // its old connection is closed once a new one is kept
        h = idle.front();
        idle.erase(idle.begin());
      }
    }
    for (handle* c : stale) delete c;
    return h ? h : new handle();
  }

  // Takes ownership back. With 64 idle handles for the origin already, h itself is dropped; with
  // 256 idle in all, the oldest makes room for it. The deletion happens outside the lock and does
  // nothing when drop is null.
  void release(handle* h) {
    h->idleSince = Clock::now();
    handle* drop = nullptr;
    {
      std::lock_guard lk(mu);
      auto sameHost = std::count_if(idle.begin(), idle.end(), [&](handle* c) { return c->origin == h->origin; });
      if (sameHost >= maxPerHost) {
        drop = h;
      } else {
        if (idle.size() >= maxIdleTotal) {
          drop = idle.front();
          idle.erase(idle.begin());
        }
        idle.push_back(h);
      }
    }
    delete drop;
  }

  // Waits for one of the origin's connection slots.
  Error enter(const std::string& origin, const Context& ctx) {
    // The callback takes the mutex so that its signal cannot fall between the Done check and the
    // wait below and be lost. It is registered before the lock is taken, and on return the lock is
    // released first, so a callback waiting for the mutex can finish.
    auto wake = ctx.OnCancel([this] {
      std::lock_guard lk(mu);
      hostFree.notify_all();
    });
    std::unique_lock lk(mu);
    for (;;) {
      if (ctx.Done()) return ctx.Err();
      // Looked up again after each wait, because leave may have erased the entry meanwhile. A
      // missing origin starts at 0.
      int& n = active[origin];
      if (n < maxPerHost) {
        n++;
        return {};
      }
      hostFree.wait(lk);
    }
  }

  void leave(const std::string& origin) {
    std::lock_guard lk(mu);
    // Erasing at zero keeps the map from growing with each origin ever visited.
    if (--active[origin] == 0) active.erase(origin);
    // Wakes all waiters because they share one condition variable but wait for different origins;
    // waking just one could pick a thread whose origin is still full.
    hostFree.notify_all();
  }

  Error perform(handle& h, transfer& t, const Context& ctx, std::atomic<bool>& cancelled);
  static void setLowWater(handle& h, const transfer& t, bool raise);
  Error get(const Request& req, BodySink& sink);
};

// Raises the connection's receive low-water mark while a long body comes in, or puts it back
// to one byte (as a kept connection must be for its next answer's head).
void Client::Impl::setLowWater(handle& h, const transfer& t, bool raise) {
  curl_socket_t fd = h.connection();
  if (fd == CURL_SOCKET_BAD) return;
  bool raised = h.markedSocket == fd;
  if (raise == raised) return;
  int mark = raise ? static_cast<int>(std::min<int64_t>(lowWaterBytes, t.readSize)) : 1;
  if (setsockopt(fd, SOL_SOCKET, SO_RCVLOWAT, &mark, sizeof mark) != 0) return;
  h.markedSocket = raise ? fd : CURL_SOCKET_BAD;
}

// Runs one request/answer exchange on h.
Error Client::Impl::perform(handle& h, transfer& t, const Context& ctx, std::atomic<bool>& cancelled) {
  curl_easy_setopt(h.easy, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h.easy, CURLOPT_WRITEDATA, &t);
  h.errbuf[0] = 0;
  auto start = Clock::now();
  std::optional<Clock::time_point> headDeadline;
  bool headTimedOut = false;
  curl_multi_add_handle(h.multi, h.easy);
  CURLcode code = CURLE_OK;
  for (;;) {
    int running = 0;
    if (curl_multi_perform(h.multi, &running) != CURLM_OK) {
      code = CURLE_OUT_OF_MEMORY;
      break;
    }
    if (!running || cancelled.load()) break;
    int waitMs = 1000;
    if (!t.headDone) {
      if (!headDeadline) {
        curl_off_t sent = 0;  // microseconds from start until the request went out
        curl_easy_getinfo(h.easy, CURLINFO_PRETRANSFER_TIME_T, &sent);
        if (sent > 0) headDeadline = start + std::chrono::microseconds(sent) + headerTimeout;
      }
      if (headDeadline) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*headDeadline - Clock::now()).count();
        if (left <= 0) {
          headTimedOut = true;
          break;
        }
        waitMs = static_cast<int>(std::min<long long>(waitMs, left + 1));
      }
    }
    bool longBody = t.headDone && !t.redirect && t.bodyLength >= 0 &&
                    t.bodyLength - t.bodyBytes >= lowWaterBytes + lowWaterMargin;
    setLowWater(h, t, longBody);
    if (longBody) waitMs = std::min(waitMs, lowWaterWaitMs);
    int events = 0;
    curl_multi_poll(h.multi, nullptr, 0, waitMs, &events);
    if (events == 0 && h.markedSocket != CURL_SOCKET_BAD) {  // time is up: read what has come
      int waiting = 0;
      if (ioctl(h.markedSocket, FIONREAD, &waiting) == 0 && waiting > 0) setLowWater(h, t, false);
    }
  }
  setLowWater(h, t, false);
  int queued = 0;
  while (CURLMsg* m = curl_multi_info_read(h.multi, &queued))
    if (m->msg == CURLMSG_DONE) code = m->data.result;
  long osErrno = 0;
  curl_easy_getinfo(h.easy, CURLINFO_OS_ERRNO, &osErrno);
  curl_multi_remove_handle(h.multi, h.easy);  // an unfinished transfer is dropped with its connection

  if (t.headError) return t.headError;
  if (t.sinkStopped) return {};
  if (cancelled.load()) return ctx.Err() ? ctx.Err() : ErrCanceled;
  // libcurl refuses a head beyond its limit as if memory had run out.
  if (!t.headDone && code == CURLE_OUT_OF_MEMORY) return errHeaderTooLarge;
  if (headTimedOut) return Error::New("timeout awaiting response headers");
  if (t.redirect && code == CURLE_WRITE_ERROR) return {};  // redirect body cut short
  if (code != CURLE_OK) return transportError(code, h.errbuf, osErrno);
  if (!t.headDone) return Error::New("server sent no answer");
  return {};
}

Error Client::Impl::get(const Request& req, BodySink& sink) {
  auto first = parseLink(req.url, nullptr);
  if (!first) return Permanent(first.error());
  link cur = *first;
  link site = *first;
  if (!req.site.empty())
    if (auto s = parseLink(req.site, nullptr)) site = *s;
  std::atomic<bool> cancelled{false};
  handle* h = acquire(cur.origin);
  Error result;
  {
    auto stop = req.ctx.OnCancel([&] {
      cancelled.store(true);
      curl_multi_wakeup(h->multi);
    });
    int64_t readSize = std::min<int64_t>(req.readSize > 0 ? req.readSize : defaultReadSize, CURL_MAX_READ_SIZE);
    curl_easy_setopt(h->easy, CURLOPT_BUFFERSIZE, static_cast<long>(readSize));
    Header header = req.header;  // with the late headers once they are known
    for (int redirects = 0;; redirects++) {
      auto headers = headerList(header, sameSite(cur.host, site.host));
      if (!headers) {
        result = headers.error();
        break;
      }
      lateCall late;
      const bool lateNow = req.lateHeaders && redirects == 0;
      auto proxy = proxyFunc(cur.url);
      if (!proxy) {
        result = proxy.error();
        break;
      }
      curl_easy_setopt(h->easy, CURLOPT_URL, cur.url.c_str());
      curl_easy_setopt(h->easy, CURLOPT_HTTPHEADER, headers->get());
      // "" turns proxies off, environment variables included: the choice is proxyFunc's alone.
      curl_easy_setopt(h->easy, CURLOPT_PROXY, proxy->c_str());

      if ((result = enter(cur.origin, req.ctx))) break;
      // Set only now, and unset right after the transfer: a handle going back to the pool with
      // it set would call it, for another request, on this frame's gone `late`.
      if (lateNow) {
        late.fn = &req.lateHeaders;
        late.list = headers->get();
        late.withCredentials = sameSite(cur.host, site.host);
        curl_easy_setopt(h->easy, CURLOPT_PREREQFUNCTION, beforeRequest);
        curl_easy_setopt(h->easy, CURLOPT_PREREQDATA, &late);
      }
      transfer t;
      t.sink = &sink;
      t.cancelled = &cancelled;
      t.resp.finalURL = cur.url;
      t.readSize = readSize;
      result = perform(*h, t, req.ctx, cancelled);
      leave(cur.origin);
      h->origin = cur.origin;
      curl_easy_setopt(h->easy, CURLOPT_HTTPHEADER, nullptr);
      if (lateNow) {
        curl_easy_setopt(h->easy, CURLOPT_PREREQFUNCTION, nullptr);
        curl_easy_setopt(h->easy, CURLOPT_PREREQDATA, nullptr);
        if (late.err) result = late.err;
        else if (late.called && !late.got && !cancelled.load()) result = errNotSent;
        if (late.got)
          for (const auto& [name, values] : *late.got) header[name] = values;
      }
      if (result || !t.redirect) break;

      if (redirects == maxRedirects) {
        result = Errorf("stopped after %d redirects", maxRedirects);
        break;
      }
      auto next = parseLink(t.location, &cur.url);
      if (!next) {
        result = Errorf("failed to parse Location header %q: %w", t.location, next.error());
        break;
      }
      cur = *next;
    }
  }  // the cancel callback is gone before the handle goes back to the pool
  release(h);
  return result;
}

int Client::IdleConnections(const std::string& url) {
  auto l = parseLink(url, nullptr);
  if (!l) return 0;
  std::lock_guard lk(impl_->mu);
  return static_cast<int>(
      std::count_if(impl_->idle.begin(), impl_->idle.end(), [&](handle* c) { return c->origin == l->origin; }));
}

// Starts libcurl's process state here, before the first request needs a handle.
Client::Client() : impl_(new Impl) { libcurl(); }

Client::~Client() {
  // Frees only idle handles. One borrowed by a running Get is not in the list, so no request may
  // be running when the client is destroyed.
  for (handle* h : impl_->idle) delete h;
  delete impl_;
}

Error Client::Get(const Request& req, BodySink& sink) { return impl_->get(req, sink); }

Client& httpClient() {
  static auto* c = new Client();  // lives until exit, like the connections it keeps
  return *c;
}

}  // namespace corvel::core
