#include "core/ftp.h"

#include <curl/curl.h>

#include <atomic>
#include <cctype>
#include <charconv>
#include <ctime>
#include <functional>
#include <vector>

#include "base/strings.h"
#include "core/limit.h"
#include "core/naming.h"
#include "core/stall.h"

namespace corvel::core {

const Error errFTPReply = Error::Sentinel("FTP server reply");

namespace {

constexpr long connectTimeoutMs = 15000;
// Waiting for one reply on the control connection (also bounds the QUIT at close).
constexpr long replyTimeoutSecs = 15;
// Ends at or past this mark are the unknown-size marker.
constexpr int64_t unknownEndMark = int64_t(1) << 61;

// Characters kept as they are when the decoded path goes back into a URL for libcurl.
bool plainPathChar(unsigned char c) {
  return std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '/';
}

std::string encodePath(std::string_view path) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : path) {
    if (plainPathChar(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// Text that goes into an FTP command line must not be able to end it early.
bool hasControlChar(std::string_view s) {
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7f) return true;
  return false;
}

std::string rfc3339(time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

std::string lastPathElement(std::string_view path) {
  auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

Error replyError(int code, std::string_view line) {
  (void)code;
  return Error::Wrap(std::string(line), errFTPReply);
}

// libcurl failures that are about the connection itself, whatever the server said last.
bool transportFailure(CURLcode c) {
  switch (c) {
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_WRITE_ERROR:
    case CURLE_ABORTED_BY_CALLBACK:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
      return true;
    default:
      return false;
  }
}

}  // namespace

// A libcurl handle pair bound to one site: the multi handle keeps the control connection
// between operations and lets a cancellation interrupt a transfer at once.
struct ftpConn::Impl {
  struct reply {
    std::string verb;  // the command it answers ("" for the greeting)
    int code = 0;
    std::string line;  // code and text as the server sent them
  };

  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  char errbuf[CURL_ERROR_SIZE] = {};
  std::string fileURL;

  // State of the transfer in progress.
  std::string lastVerb;
  std::string pending;  // an incomplete reply line
  std::vector<reply> replies;
  std::function<bool(const char*, size_t)> onData;  // false: stop the transfer here
  bool stopped = false;
  std::atomic<bool> cancelled{false};

  Impl() {
    easy = curl_easy_init();
    multi = curl_multi_init();
    curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, 1L);
  }
  ~Impl() {
    curl_multi_cleanup(multi);  // closes the cached control connection (QUIT when usable)
    curl_easy_cleanup(easy);
  }

  const reply* find(std::string_view verb) const {
    for (auto it = replies.rbegin(); it != replies.rend(); ++it)
      if (it->verb == verb) return &*it;
    return nullptr;
  }

  // Commands and replies as libcurl sends and receives them. Only a command's verb is kept:
  // the rest may be a password.
  static int onDebug(CURL*, curl_infotype type, char* p, size_t n, void* ud) {
    auto* c = static_cast<Impl*>(ud);
    std::string_view s(p, n);
    if (type == CURLINFO_HEADER_OUT) {
      c->lastVerb = ToUpper(s.substr(0, s.find_first_of(" \r\n")));
    } else if (type == CURLINFO_HEADER_IN) {
      c->pending.append(s);
      for (size_t eol; (eol = c->pending.find('\n')) != std::string::npos;) {
        std::string line = c->pending.substr(0, eol);
        c->pending.erase(0, eol + 1);
        while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
        // "NNN text" ends a reply; "NNN-text" and other lines continue it.
        if (line.size() >= 3 && std::isdigit(static_cast<unsigned char>(line[0])) &&
            std::isdigit(static_cast<unsigned char>(line[1])) && std::isdigit(static_cast<unsigned char>(line[2])) &&
            (line.size() == 3 || line[3] == ' ')) {
          reply r{c->lastVerb, 0, line};
          std::from_chars(line.data(), line.data() + 3, r.code);
          c->replies.push_back(std::move(r));
        }
      }
    }
    return 0;
  }

  static size_t onWrite(char* p, size_t size, size_t nmemb, void* ud) {
    auto* c = static_cast<Impl*>(ud);
    size_t n = size * nmemb;
    if (c->cancelled.load(std::memory_order_relaxed)) return 0;
    // Without a sink (SIZE, MDTM) libcurl writes what it learnt as header text: discarded.
    if (c->onData && !c->onData(p, n)) {
      c->stopped = true;
      return 0;
    }
    return n;
  }

  void setup(const ftpSite& s) {
    fileURL = "ftp://" + s.Addr + "/" + encodePath(s.Path);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "ftp");
    curl_easy_setopt(easy, CURLOPT_PROXY, "");  // FTP never goes through a proxy
    curl_easy_setopt(easy, CURLOPT_USERNAME, s.User.c_str());
    curl_easy_setopt(easy, CURLOPT_PASSWORD, s.Pass.c_str());
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, connectTimeoutMs);
    curl_easy_setopt(easy, CURLOPT_SERVER_RESPONSE_TIMEOUT, replyTimeoutSecs);
    curl_easy_setopt(easy, CURLOPT_FTP_FILEMETHOD, static_cast<long>(CURLFTPMETHOD_NOCWD));
    // Data connections go to the control connection's host, whatever PASV names.
    curl_easy_setopt(easy, CURLOPT_FTP_SKIP_PASV_IP, 1L);
    curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(easy, CURLOPT_VERBOSE, 1L);  // feeds onDebug; nothing is printed
    curl_easy_setopt(easy, CURLOPT_DEBUGFUNCTION, onDebug);
    curl_easy_setopt(easy, CURLOPT_DEBUGDATA, this);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, onWrite);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
  }

  // One libcurl operation on the session's connection. No error when it completed or onData
  // stopped it; else ctx's error when cancelled, a reply error when the server refused, or
  // the transport error.
  Error perform(const Context& ctx, const std::string& url) {
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    errbuf[0] = 0;
    replies.clear();
    pending.clear();
    lastVerb.clear();
    stopped = false;
    cancelled.store(false);
    auto wake = ctx.OnCancel([this] {
      cancelled.store(true);
      curl_multi_wakeup(multi);
    });
    curl_multi_add_handle(multi, easy);
    CURLcode code = CURLE_OK;
    for (;;) {
      int running = 0;
      if (curl_multi_perform(multi, &running) != CURLM_OK) {
        code = CURLE_OUT_OF_MEMORY;
        break;
      }
      if (!running || cancelled.load()) break;
      curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    }
    int queued = 0;
    while (CURLMsg* m = curl_multi_info_read(multi, &queued))
      if (m->msg == CURLMSG_DONE) code = m->data.result;
    long osErrno = 0;
    curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &osErrno);
    curl_multi_remove_handle(multi, easy);  // an unfinished transfer drops its connection
    wake.Reset();

    if (stopped && !cancelled.load()) return {};
    if (cancelled.load() || ctx.Done()) return ctx.Err() ? ctx.Err() : ErrCanceled;
    if (code == CURLE_OK) return {};
    if (!transportFailure(code) && !replies.empty() && replies.back().code >= 400)
      return replyError(replies.back().code, replies.back().line);
    return transportError(code, errbuf, osErrno);
  }

  // A retrieval from offset (REST when offset > 0, RETR) up to byte last, or to the end of
  // the file when last < 0; data goes to sink. libcurl ends a bounded retrieval with ABOR, so
  // the control connection stays usable and is closed with QUIT.
  Error retrieve(const Context& ctx, int64_t offset, int64_t last, std::function<bool(const char*, size_t)> sink,
                 int64_t bufferSize) {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 0L);
    curl_easy_setopt(easy, CURLOPT_FILETIME, 0L);
    std::string range = Sprintf("%d-%d", offset, last);
    curl_easy_setopt(easy, CURLOPT_RANGE, last >= 0 ? range.c_str() : nullptr);
    curl_easy_setopt(easy, CURLOPT_RESUME_FROM_LARGE, static_cast<curl_off_t>(last >= 0 ? 0 : offset));
    curl_easy_setopt(easy, CURLOPT_BUFFERSIZE,
                     static_cast<long>(std::min<int64_t>(bufferSize, CURL_MAX_READ_SIZE)));
    onData = std::move(sink);
    Error err = perform(ctx, fileURL);
    onData = nullptr;
    curl_easy_setopt(easy, CURLOPT_RANGE, nullptr);
    return err;
  }
};

ftpConn::ftpConn(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ftpConn::~ftpConn() = default;

bool isFTP(std::string_view link) { return HasPrefixFold(link, "ftp://"); }

Result<ftpSite> parseFTP(const std::string& link) {
  const Error invalid = permanentError(Error::New("invalid FTP link"));
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  if (!u || curl_url_set(u.get(), CURLUPART_URL, link.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return invalid;
  // CURLUE_OK with the text, the part's "absent" code, or another code for a bad part.
  auto part = [&](CURLUPart p, std::string& out, unsigned flags = 0) {
    char* s = nullptr;
    CURLUcode rc = curl_url_get(u.get(), p, &s, flags);
    if (rc == CURLUE_OK && s) out = s;
    curl_free(s);
    return rc;
  };
  // libcurl reads "ftp:///x" as host "x"; the link itself names no host.
  if (link.size() > 6 && link[6] == '/') return invalid;
  std::string scheme, host, port;
  if (part(CURLUPART_SCHEME, scheme) != CURLUE_OK || ToLower(scheme) != "ftp") return invalid;
  if (part(CURLUPART_HOST, host) != CURLUE_OK || host.empty()) return invalid;
  ftpSite s;
  CURLUcode rc = part(CURLUPART_PORT, port);
  if (rc != CURLUE_OK && rc != CURLUE_NO_PORT) return invalid;
  s.Addr = host + ":" + (rc == CURLUE_OK ? port : "21");
  s.User = "anonymous";
  s.Pass = "anonymous@";
  std::string user, pass;
  rc = part(CURLUPART_USER, user, CURLU_URLDECODE);
  if (rc == CURLUE_OK) {
    s.User = user;
    rc = part(CURLUPART_PASSWORD, pass, CURLU_URLDECODE);
    if (rc == CURLUE_OK) s.Pass = pass;
    else if (rc != CURLUE_NO_PASSWORD) return invalid;
  } else if (rc != CURLUE_NO_USER) {
    return invalid;
  }
  if (part(CURLUPART_PATH, s.Path, CURLU_URLDECODE) != CURLUE_OK) return invalid;
  // Decoded text goes into command lines: a line break would start a command of its own.
  if (hasControlChar(s.User) || hasControlChar(s.Pass) || hasControlChar(s.Path)) return invalid;
  if (s.Path.empty() || s.Path.back() == '/')
    return permanentError(Error::New("FTP link points at a folder, not a file"));
  return s;
}

int ftpReplyCode(const Error& err) {
  for (Error e = err; e; e = e.cause()) {
    if (e.cause() == errFTPReply) {
      const std::string& m = e.message();
      int code = 0;
      if (m.size() >= 3) std::from_chars(m.data(), m.data() + 3, code);
      return code;
    }
  }
  return 0;
}

Error ftpErr(const Error& err) {
  if (ftpReplyCode(err) >= 500) return permanentError(Errorf("FTP server: %w", err));
  return err;
}

Result<std::unique_ptr<ftpConn>> ftpSite::dial(const Context& ctx) const {
  auto impl = std::make_unique<ftpConn::Impl>();
  if (!impl->easy || !impl->multi) return Error::New("couldn't connect: out of memory");
  impl->setup(*this);
  // Connects and logs in; with no file named and no body wanted, nothing else is asked.
  curl_easy_setopt(impl->easy, CURLOPT_NOBODY, 1L);
  Error err = impl->perform(ctx, "ftp://" + Addr + "/");
  if (err) {
    if (ctx.Done()) return err;
    if (err.Is(errFTPReply)) return ftpErr(err);
    return Errorf("couldn't connect: %w", err);
  }
  return std::make_unique<ftpConn>(std::move(impl));
}

Result<FTPProbeResult> probeFTP(const Context& ctx, const std::string& link) {
  auto site = parseFTP(link);
  if (!site) return site.error();
  auto conn = site->dial(ctx);
  if (!conn) return conn.error();
  ftpConn::Impl& c = (*conn)->impl();

  Probe p;
  p.FinalURL = link;
  p.Filename = sanitizeFilename(lastPathElement(site->Path));

  // SIZE and MDTM: libcurl asks both for a request without a body. A failed MDTM is ignored.
  curl_easy_setopt(c.easy, CURLOPT_NOBODY, 1L);
  curl_easy_setopt(c.easy, CURLOPT_FILETIME, 1L);
  Error err = c.perform(ctx, c.fileURL);
  if (ctx.Done()) return ctx.Err();
  const auto* size = c.find("SIZE");
  if (size && size->code >= 400) {
    Error e = ftpErr(replyError(size->code, size->line));
    if (IsPermanent(e)) return e;
  } else if (err) {
    return ftpErr(err);
  }
  if (size && size->code == 213) {
    std::string_view v = TrimSpace(std::string_view(size->line).substr(3));
    int64_t n = -1;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    if (ec == std::errc() && end == v.data() + v.size() && n >= 0) p.Size = n;
  }
  curl_off_t mtime = -1;
  if (curl_easy_getinfo(c.easy, CURLINFO_FILETIME_T, &mtime) == CURLE_OK && mtime >= 0)
    p.LastModified = rfc3339(static_cast<time_t>(mtime));

  // Whether restarting at an offset works: one byte from the last one.
  if (p.Size > 1) {
    int64_t got = 0;
    Error e = c.retrieve(
        ctx, p.Size - 1, p.Size - 1,
        [&](const char*, size_t n) {
          got += static_cast<int64_t>(n);
          return true;
        },
        16384);
    if (ctx.Done()) return ctx.Err();
    p.Ranges = !e && got >= 1;
  }
  FTPProbeResult r;
  r.probe = std::move(p);
  r.source = std::make_shared<ftpSite>(std::move(*site));
  return r;
}

attempt ftpSite::streamFTP(Worker& w, const Context& ctx, int64_t start, int64_t end) {
  Context reqCtx = ctx.WithCancel();
  stallGuard guard(reqCtx);  // armed before connecting; firing aborts the transfer
  struct cancelOnExit {
    Context& c;
    ~cancelOnExit() { c.Cancel(); }
  } cancelReq{reqCtx};

  auto conn = dial(reqCtx);
  if (!conn) return {guard.wrap(conn.error()), IsPermanent(conn.error())};
  ftpConn::Impl& c = (*conn)->impl();

  // A single stream of unknown size reads until the server stops; any other range ends at
  // end, or earlier when a take-over lowers the worker's End while the data flows.
  const bool open = w.SingleStream && end >= unknownEndMark;
  int64_t offset = start;
  attempt failed;
  auto last = [&] { return std::min(end, w.End.load()); };
  auto sink = [&](const char* data, size_t n) {
    bool more = true;
    if (!open) {
      int64_t l = last();
      if (offset + static_cast<int64_t>(n) > l + 1) {
        n = static_cast<size_t>(std::max<int64_t>(l + 1 - offset, 0));
        more = false;
      }
    }
    attempt a = w.copyBody(ctx, data, n, offset, guard);
    if (a.err) {
      failed = {guard.wrap(a.err), a.permanent};
      return false;
    }
    // Past an End lowered into this range: another worker took over the rest of it.
    return more && (open || offset <= w.End.load() || w.End.load() >= end);
  };
  Error err = c.retrieve(reqCtx, start, open ? -1 : end, sink, readSize(effectiveRate(w.ownLimiter()), receiveBuffer));
  attempt flushed = w.flushBody();
  if (failed.err) return failed;
  if (flushed.err) return flushed;
  if (err) {
    Error e = ftpErr(err);
    return {guard.wrap(e), IsPermanent(e)};
  }
  if (open) {
    int64_t cur = w.Cur.load();
    w.setRange(cur, cur - 1);  // the range ends where the data ended
    return {};
  }
  // A file shorter than the range: retried (bytes so far are kept) rather than taken as done.
  if (offset <= last())
    return {Errorf("the server ended the transfer at byte %d, before the end of the range at byte %d", offset, last()),
            false};
  return {};
}

}  // namespace corvel::core
