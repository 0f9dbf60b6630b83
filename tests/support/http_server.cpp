/*
 * Runs a small HTTP/1.1 server inside the test process and makes it misbehave on request: failing
 * statuses, stalls, cut bodies, wrong ranges, broken framing. One thread accepts connections and
 * each connection gets its own thread, whose Session loops through reading a request, deciding on
 * a Plan and sending it. Tests change the entries and read the request log from other threads, so
 * both are guarded by mu_, while file contents are immutable buffers that are swapped and not
 * edited. changed_ wakes waiting tests as requests arrive and finish, and wakeFd_ becomes readable
 * at shutdown to end the blocking polls.
 */
#include "support/http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <strings.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>
#include <stdexcept>

namespace corvel {

// Sent with a success status in place of the content of a file whose html option is set.
const char kSignInPage[] =
    "<!DOCTYPE html>\n<html><head><title>Sign in</title></head>\n"
    "<body><h1>Sign in to continue</h1>\n"
    "<form method=\"post\" action=\"/login\"><input name=\"user\"> "
    "<input name=\"password\" type=\"password\"> <button>Sign in</button></form>\n"
    "</body></html>\n";

// The same seed and length give the same bytes, so a test can rebuild the expected content. Each
// 64-bit draw supplies up to eight bytes, lowest first: n = 10 takes two draws and uses two bytes
// of the second.
std::string RandomBytes(size_t n, uint64_t seed) {
  std::mt19937_64 gen(seed);
  std::string out(n, '\0');
  size_t i = 0;
  while (i < n) {
    uint64_t v = gen();
    for (int k = 0; k < 8 && i < n; ++k, ++i) out[i] = static_cast<char>(v >> (8 * k));
  }
  return out;
}

// The first match wins when a header is repeated. A missing header and an empty one both give "",
// so HasHeader is needed to tell them apart.
std::string FindHeader(const HeaderList& headers, const std::string& name) {
  for (const auto& [k, v] : headers)
    if (strcasecmp(k.c_str(), name.c_str()) == 0) return v;
  return "";
}

bool HasHeader(const HeaderList& headers, const std::string& name) {
  for (const auto& h : headers)
    if (strcasecmp(h.first.c_str(), name.c_str()) == 0) return true;
  return false;
}

namespace {

constexpr std::time_t kDefaultLastModified = 1700000000;  // Tue, 14 Nov 2023 22:13:20 GMT

std::string HttpDate(std::time_t t) {
  std::tm tm{};
  // gmtime_r fills the caller's tm; gmtime's shared buffer would be overwritten by other
  // connection threads.
  gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

// The tag depends on the content alone, so equal contents share a tag. The quotes are part of the
// value, which lets Decide compare it with If-Range as received. A 256-byte file gets a tag that
// starts with "100-, the size in hex.
std::string ContentETag(const std::string& content) {
  uint64_t h = 1469598103934665603ull;  // FNV-1a
  for (unsigned char c : content) h = (h ^ c) * 1099511628211ull;
  char buf[64];
  std::snprintf(buf, sizeof buf, "\"%zx-%016llx\"", content.size(),
                static_cast<unsigned long long>(h));
  return buf;
}

const char* Reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 408: return "Request Timeout";
    case 410: return "Gone";
    case 416: return "Range Not Satisfiable";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    // A test may pick a status that is not listed; the status line still gets some text.
    default: return "Status";
  }
}

std::string Trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t\r");
  return s.substr(b, e - b + 1);
}

bool ParseInt(const std::string& s, int64_t& out) {
  // Eighteen digits stay below 10^18, which fits int64_t, so the loop cannot overflow. A sign is
  // refused like any other non-digit, and out may hold a partial value after a failure.
  if (s.empty() || s.size() > 18) return false;
  out = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    out = out * 10 + (c - '0');
  }
  return true;
}

enum class RangeKind { None, Ok, Unsatisfiable };

// A single "bytes=a-b", "bytes=a-" or "bytes=-n" range over size bytes. Anything else (several
// ranges, other units, bad syntax) is ignored, as servers may do.
RangeKind ParseRange(const std::string& header, int64_t size, int64_t& start, int64_t& end) {
  std::string h = Trim(header);
  if (h.rfind("bytes=", 0) != 0) return RangeKind::None;
  std::string spec = Trim(h.substr(6));
  if (spec.find(',') != std::string::npos) return RangeKind::None;
  size_t dash = spec.find('-');
  if (dash == std::string::npos) return RangeKind::None;
  std::string a = Trim(spec.substr(0, dash)), b = Trim(spec.substr(dash + 1));
  int64_t x = 0, y = 0;
  // The suffix form counts from the end: with size 100, "-30" gives 70 to 99, and "-500" is cut to
  // the whole file, 0 to 99. A suffix of zero bytes, or any suffix of an empty file, has nothing
  // to send.
  if (a.empty()) {
    if (!ParseInt(b, y)) return RangeKind::None;
    if (y == 0 || size == 0) return RangeKind::Unsatisfiable;
    start = std::max<int64_t>(0, size - y);
    end = size - 1;
    return RangeKind::Ok;
  }
  if (!ParseInt(a, x)) return RangeKind::None;
  if (b.empty()) {
    // An open end skips the y < x test below, so "bytes=100-" on 100 bytes reaches the size check
    // and is unsatisfiable instead of being ignored as bad syntax.
    y = size - 1;
  } else if (!ParseInt(b, y) || y < x) {
    return RangeKind::None;
  }
  if (x >= size) return RangeKind::Unsatisfiable;
  start = x;
  // An end past the file is cut, not refused: "90-200" over 100 bytes gives 90 to 99.
  end = std::min(y, size - 1);
  return RangeKind::Ok;
}

// Counts a "first N times" fault; true when it applies to this request.
bool TakeFault(int limit, int& done) {
  // A negative limit applies to every request and 0 to none. With limit 2, the calls that find
  // done at 0 and 1 return true and the third returns false. The caller must hold mu_, since done
  // is an Entry counter shared by the connections.
  if (limit >= 0 && done >= limit) return false;
  ++done;
  return true;
}

}  // namespace

// What is served at one path. The map and the sessions answering from it share ownership, so
// replacing or removing a path leaves running answers with the entry they found. Fields that
// change after the entry is published are guarded by mu_; fn is set before that and is called
// without the lock.
struct HttpServer::Entry {
  enum Kind { File, Redirect, Handler } kind = File;
  // Points to const so that an answer can go on reading its buffer without the lock after another
  // content has been put in place.
  std::shared_ptr<const std::string> content;
  FileOptions opts;
  std::string etag;
  std::time_t lastModified = kDefaultLastModified;
  // How many requests each fault has already hit. Update and UpdateAll set these back to zero,
  // which starts the "first N times" over.
  int failsDone = 0, stallsDone = 0, dropsDone = 0, ignoresDone = 0;
  uint64_t requestsSeen = 0;  // picks the node
  uint64_t rewrites = 0;      // RewriteInPlace calls: answers in flight follow them
  int sending = 0, peakSending = 0;  // answers being sent now, and at most
  std::string location;
  int redirectStatus = 302;
  HttpHandler fn;
};

// One accepted connection and its thread, owned by both conns_ and the thread itself. The thread
// must be joined before the last owner lets go, because destroying a joinable std::thread ends the
// process.
struct HttpServer::Conn {
  int fd = -1;
  uint64_t id = 0;
  std::thread thread;
  // Atomic because the connection's thread sets it without mu_ while the accept loop reads it.
  std::atomic<bool> finished{false};
};

// One planned answer: headers, and a body slice of a shared buffer with its faults.
struct Plan {
  int status = 200;
  HeaderList headers;
  std::shared_ptr<const std::string> body;
  // The slice of body to send. The positions in stallAfter and dropAfter count from the start of
  // this slice, not of the file, and -1 turns them off.
  int64_t offset = 0, length = 0;
  bool sendBody = true;
  bool chunked = false;
  int64_t stallAfter = -1, dropAfter = -1;
  bool dropWithReset = false;
  int64_t rateLimit = 0;
  std::chrono::milliseconds headerDelay{0};
  bool close = false;
  bool badChunkSize = false, noFinalChunk = false;
  // A file's answer (Session::entry_ is its file): the rewrite in place its body is of, and
  // whether it holds one of the file's connection slots.
  uint64_t rewrite = 0;
  bool holdsSlot = false;
};

// Serves one connection on its own thread, request after request. It borrows the descriptor, which
// Serve closes once Run has returned. Several sessions share the server, so whatever they touch in
// it goes through mu_.
class HttpServer::Session {
 public:
  Session(HttpServer& srv, int fd, uint64_t id) : srv_(srv), fd_(fd), id_(id) {}

  void Run() {
    while (true) {
      auto req = std::make_shared<HttpRequest>();
      if (!ReadRequest(*req)) return;
      req->connectionId = id_;
      {
        std::lock_guard lk(srv_.mu_);
        // Logged before it is answered, so a test can see a request whose answer is still held
        // back. The log and this loop share the object; status, bodyBytesSent and answered change
        // later, under mu_.
        srv_.requests_.push_back(req);
      }
      srv_.changed_.notify_all();
      if (srv_.stopping()) return;
      Plan plan = Decide(*req);
      Outcome out = Send(plan, *req);
      {
        std::lock_guard lk(srv_.mu_);
        // The slot is given back under the same lock that marks the request answered, so a test
        // woken by WaitForAnswers finds both done. Clearing entry_ keeps a following answer from a
        // handler or redirect from tracking this file's rewrites.
        req->answered = true;
        if (plan.holdsSlot) entry_->sending--;
        entry_.reset();
      }
      srv_.changed_.notify_all();
      // Stalling comes after the bookkeeping: the request already counts as answered while the
      // client waits for bytes that do not come.
      if (out == Outcome::Stall) Stall();
      if (out != Outcome::KeepOpen || plan.close) return;
    }
  }

 private:
  enum class Wake { Ready, Stop, Timeout };

  // Waits for events on the socket, or the server stopping, or timeoutMs (-1: none).
  Wake Wait(short events, int timeoutMs) {
    pollfd p[2] = {{fd_, events, 0}, {srv_.wakeFd_, POLLIN, 0}};
    while (true) {
      int n = poll(p, 2, timeoutMs);
      if (n < 0 && errno == EINTR) continue;
      // The stop signal is looked at before the socket, so shutdown wins even when the client
      // keeps sending. Ready can also mean an error or hang-up, which the caller's next recv or
      // send reports.
      if (n < 0 || (p[1].revents & POLLIN)) return Wake::Stop;
      return n == 0 ? Wake::Timeout : Wake::Ready;
    }
  }

  // Sleeps until t unless the server stops first; false when it stops.
  bool SleepUntil(std::chrono::steady_clock::time_point t) {
    while (true) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          t - std::chrono::steady_clock::now());
      if (left.count() <= 0) return true;
      pollfd p = {srv_.wakeFd_, POLLIN, 0};
      // left is truncated to whole milliseconds, so one is added to avoid waking just short of t.
      // Long waits go in steps of at most a second: 2500 ms takes three polls. Only wakeFd_ is
      // polled, so a positive result means the server is stopping.
      int n = poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count() + 1, 1000)));
      if (n > 0) return false;
    }
  }

  // Appends what the socket has to in_; false on close, error or stop.
  bool ReadMore() {
    char buf[16384];
    while (true) {
      ssize_t n = recv(fd_, buf, sizeof buf, 0);
      if (n > 0) {
        in_.append(buf, n);
        return true;
      }
      if (n == 0) return false;
      // The socket is non-blocking: recv is tried first, and only when it has nothing does the
      // thread wait for input or for the stop signal.
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
      if (Wait(POLLIN, -1) != Wake::Ready) return false;
    }
  }

  // Parses one request out of in_, reading more as needed. Bytes past its end stay in in_ for the
  // next call, so a client may send requests back to back. False ends the connection without an
  // answer.
  bool ReadRequest(HttpRequest& req) {
    size_t end;
    while ((end = in_.find("\r\n\r\n")) == std::string::npos) {
      // Bounds a head that does not end. The check comes before each read, so the buffer can pass
      // the limit by one read.
      if (in_.size() > 64 * 1024) return false;
      if (!ReadMore()) return false;
    }
    std::string head = in_.substr(0, end);
    in_.erase(0, end + 4);
    size_t lineEnd = head.find("\r\n");
    std::string line = head.substr(0, lineEnd);
    size_t s1 = line.find(' '), s2 = line.rfind(' ');
    // Splitting at the first and last space needs two different ones: "GET /x" without a version
    // is refused.
    if (s1 == std::string::npos || s2 == s1) return false;
    req.method = line.substr(0, s1);
    req.target = line.substr(s1 + 1, s2 - s1 - 1);
    req.version = line.substr(s2 + 1);
    req.path = req.target.substr(0, req.target.find('?'));
    // A request without headers has no line break inside head; pos then starts at the end and the
    // loop is skipped.
    size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
    while (pos < head.size()) {
      size_t e = head.find("\r\n", pos);
      if (e == std::string::npos) e = head.size();
      std::string h = head.substr(pos, e - pos);
      pos = e + 2;
      size_t colon = h.find(':');
      if (colon == std::string::npos) continue;
      req.headers.emplace_back(Trim(h.substr(0, colon)), Trim(h.substr(colon + 1)));
    }
    int64_t len = 0;
    // No Content-Length means no body, while one that is not a plain number drops the connection,
    // since the end of the request cannot be found.
    if (req.HasHeader("Content-Length") && !ParseInt(Trim(req.Header("Content-Length")), len))
      return false;
    while (static_cast<int64_t>(in_.size()) < len)
      if (!ReadMore()) return false;
    req.body = in_.substr(0, len);
    in_.erase(0, len);
    return true;
  }

  // Turns a request into a complete answer without writing to the socket. For a file it also sets
  // entry_, counts the request and may take a connection slot, which Run gives back after sending;
  // each planned file answer must therefore go on to that step.
  Plan Decide(const HttpRequest& req) {
    Plan p;
    bool http10 = req.version == "HTTP/1.0";
    p.close = http10 || strcasecmp(req.Header("Connection").c_str(), "close") == 0;
    // A HEAD answer keeps the Content-Length a GET would get; only the body is left out.
    p.sendBody = req.method != "HEAD";

    std::shared_ptr<Entry> e = srv_.Find(req.path);
    if (!e) {
      p.status = 404;
      p.body = std::make_shared<const std::string>("not found\n");
      p.length = p.body->size();
      p.headers = {{"Content-Type", "text/plain"}, {"Content-Length", std::to_string(p.length)}};
      return p;
    }
    if (e->kind == Entry::Handler) {
      // Runs without mu_, so a handler may call the server's own methods. Requests on different
      // connections can run it at the same time, and any state it keeps needs its own guarding.
      HttpResponse r = e->fn(req);
      p.status = r.status;
      p.headers = r.headers;
      p.body = std::make_shared<const std::string>(std::move(r.body));
      p.length = p.body->size();
      p.chunked = r.chunked;
      // A length set by the handler is left as it is, even if it differs from the body, so a test
      // can announce a wrong one.
      if (!r.chunked && !HasHeader(p.headers, "Content-Length"))
        p.headers.emplace_back("Content-Length", std::to_string(p.length));
      p.stallAfter = r.stallAfterBytes;
      p.dropAfter = r.dropAfterBytes;
      p.rateLimit = r.rateLimit;
      p.close = p.close || r.closeConnection;
      return p;
    }
    if (e->kind == Entry::Redirect) {
      std::lock_guard lk(srv_.mu_);
      p.status = e->redirectStatus;
      p.headers = {{"Location", e->location}, {"Content-Length", "0"}};
      p.length = 0;
      return p;
    }

    // A file: take a consistent snapshot of its state and counters.
    std::unique_lock lk(srv_.mu_);
    const FileOptions o = e->opts;
    auto content = e->content;
    std::string etag = e->etag;
    std::time_t modified = e->lastModified;
    // Requests take turns among the simulated nodes: with two tags, the first, second and third
    // request see tags 0, 1 and 0. Both node lists use the same number, so a tag and a date from
    // lists of equal length stay paired.
    const uint64_t node = e->requestsSeen++;
    if (!o.nodeETags.empty()) etag = o.nodeETags[node % o.nodeETags.size()];
    if (!o.nodeLastModified.empty()) modified = o.nodeLastModified[node % o.nodeLastModified.size()];
    std::string lastModified = modified ? HttpDate(modified) : "";
    entry_ = e;
    p.rewrite = e->rewrites;
    // Checked and taken under one lock, so two connections cannot both get the last slot. With
    // maxConnections 2 and two answers being sent, a third request is refused and holds no slot.
    const bool overLimit = o.maxConnections > 0 && e->sending >= o.maxConnections;
    if (!overLimit) {
      p.holdsSlot = true;
      e->peakSending = std::max(e->peakSending, ++e->sending);
    }
    bool spared = o.faultsSpareProbe && req.Range() == "bytes=0-0";
    // TakeFault stands last in each condition because it uses up one of the N times; a request
    // that does not qualify must not reach it. With failTimes and stallTimes both 1, the first GET
    // fails, the second stalls and the third is served normally.
    bool fail = !spared && o.failStatus != 0 && TakeFault(o.failTimes, e->failsDone);
    bool isGet = req.method == "GET" && !spared;
    bool stall = !fail && isGet && o.stallAfterBytes >= 0 && TakeFault(o.stallTimes, e->stallsDone);
    bool drop = !fail && isGet && o.dropAfterBytes >= 0 && TakeFault(o.dropTimes, e->dropsDone);
    bool ignoreRange = !fail && !spared && o.ignoreRanges && !req.Range().empty() && TakeFault(o.ignoreRangesTimes, e->ignoresDone);
    // From here on only the copies taken above are used, so a change by a test cannot mix old and
    // new state in one answer.
    lk.unlock();

    p.headerDelay = o.headerDelay;
    p.close = p.close || o.closeConnection;
    p.rateLimit = o.rateLimit;
    p.chunked = o.chunked;
    HeaderList& h = p.headers;
    if (overLimit) {
      p.status = o.limitStatus;
      p.body = std::make_shared<const std::string>("too many connections\n");
      p.length = p.body->size();
      // Error answers carry a Content-Length, so chunked framing is switched off to keep the two
      // from being sent together.
      p.chunked = false;
      h.emplace_back("Content-Type", "text/plain");
      h.emplace_back("Content-Length", std::to_string(p.length));
      if (!o.retryAfter.empty()) h.emplace_back("Retry-After", o.retryAfter);
      return p;
    }
    if (fail) {
      p.status = o.failStatus;
      p.body = std::make_shared<const std::string>(std::string(Reason(o.failStatus)) + "\n");
      p.length = p.body->size();
      p.chunked = false;
      h.emplace_back("Content-Type", "text/plain");
      h.emplace_back("Content-Length", std::to_string(p.length));
      if (!o.retryAfter.empty()) h.emplace_back("Retry-After", o.retryAfter);
      for (const auto& x : o.extraHeaders) h.push_back(x);
      return p;
    }
    if (stall) p.stallAfter = o.stallAfterBytes;
    if (drop) p.dropAfter = o.dropAfterBytes;
    p.dropWithReset = o.dropWithReset;

    // The page takes the place of the file whatever range was asked for, and carries no ETag,
    // Last-Modified or Content-Range. The stall and drop planned above still apply to it.
    if (o.html) {
      p.body = std::make_shared<const std::string>(kSignInPage);
      p.length = p.body->size();
      h.emplace_back("Content-Type", "text/html; charset=utf-8");
      if (!p.chunked) h.emplace_back("Content-Length", std::to_string(p.length));
      for (const auto& x : o.extraHeaders) h.push_back(x);
      return p;
    }

    const int64_t size = content->size();
    p.body = content;
    p.offset = 0;
    p.length = size;
    std::string contentRange;
    std::string range = req.Range();
    bool useRange = !range.empty() && !ignoreRange;
    std::string ifRange = req.Header("If-Range");
    if (useRange && req.HasHeader("If-Range") && ifRange != etag && ifRange != lastModified)
      useRange = false;  // the client's copy is stale: send the whole new file
    if (useRange) {
      int64_t start = 0, end = 0;
      switch (ParseRange(range, size, start, end)) {
        // A range that cannot be used leaves the plan as set up: status 200 and the whole file.
        case RangeKind::None:
          break;
        case RangeKind::Unsatisfiable:
          p.status = 416;
          p.length = 0;
          p.chunked = false;
          // No body follows, so there is nothing to stall or cut.
          p.stallAfter = p.dropAfter = -1;
          contentRange = "bytes */" + std::to_string(size);
          break;
        case RangeKind::Ok: {
          // The shift moves the range but keeps its span. With size 100, a request for 10-19 and a
          // shift of 5, the answer is 15-24, and Content-Range says so too: header and body agree
          // with each other but not with the request. Near the end the range shrinks: 95-99
          // shifted by 10 gives 99-99. An Ok range implies size > 0, so the clamp's bounds are in
          // order.
          int64_t span = end - start;
          start = std::clamp<int64_t>(start + o.contentRangeShift, 0, size - 1);
          end = std::min(start + span, size - 1);
          p.status = 206;
          p.offset = start;
          p.length = end - start + 1;
          contentRange = "bytes " + std::to_string(start) + "-" + std::to_string(end) + "/" +
                         (o.unknownTotal ? "*" : std::to_string(size));
          // Content-Range has already been built and still announces the full range.
          if (o.emptyPartial) p.length = 0;
          if (!o.partialEncoding.empty()) h.emplace_back("Content-Encoding", o.partialEncoding);
          break;
        }
      }
    }
    h.emplace_back("Content-Type", p.status == 416 ? "text/plain" : o.contentType);
    if (p.chunked)
      h.emplace_back("Transfer-Encoding", "chunked");
    else if (o.untilClose && p.status != 416)
      p.close = true;
    else
      h.emplace_back("Content-Length", std::to_string(p.length));
    // A second, different length next to the first, for clients that must notice the
    // contradiction.
    if (o.conflictingLength && !p.chunked) h.emplace_back("Content-Length", std::to_string(p.length + 1000));
    p.badChunkSize = o.badChunkSize;
    p.noFinalChunk = o.noFinalChunk;
    if (!o.noAcceptRanges) h.emplace_back("Accept-Ranges", "bytes");
    if (!contentRange.empty()) h.emplace_back("Content-Range", contentRange);
    if (!etag.empty()) h.emplace_back("ETag", etag);
    if (!lastModified.empty()) h.emplace_back("Last-Modified", lastModified);
    if (!o.contentDisposition.empty()) h.emplace_back("Content-Disposition", o.contentDisposition);
    // Appended, not merged: a name already present goes out twice.
    for (const auto& x : o.extraHeaders) h.push_back(x);
    return p;
  }

  bool WriteAll(const char* data, size_t len) {
    while (len > 0) {
      // MSG_NOSIGNAL turns a write to a closed connection into an error; otherwise SIGPIPE could
      // end the whole test process.
      ssize_t n = send(fd_, data, len, MSG_NOSIGNAL);
      if (n > 0) {
        data += n;
        len -= n;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
      if (Wait(POLLOUT, -1) != Wake::Ready) return false;
    }
    return true;
  }

  void SetStatus(HttpRequest& req, int status) {
    std::lock_guard lk(srv_.mu_);
    req.status = status;
  }

  void AddSent(HttpRequest& req, int64_t n) {
    std::lock_guard lk(srv_.mu_);
    // Called after the socket has taken a slice, so a client may hold bytes not yet counted here;
    // the total is final once the request is marked answered. Chunk framing is not included.
    req.bodyBytesSent += n;
  }

  // Sends nothing more until the client closes or the server stops.
  void Stall() {
    while (Wait(POLLIN, -1) == Wake::Ready) {
      char buf[4096];
      // Input is read and thrown away so that poll blocks again and the client's close shows up as
      // a zero read.
      ssize_t n = recv(fd_, buf, sizeof buf, 0);
      if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) return;
    }
  }

  enum class Outcome { KeepOpen, Close, Stall };

  // Sends the answer and says what becomes of the connection.
  Outcome Send(const Plan& p, HttpRequest& req) {
    if (p.headerDelay.count() > 0 &&
        !SleepUntil(std::chrono::steady_clock::now() + p.headerDelay))
      return Outcome::Close;
    std::string head = "HTTP/1.1 " + std::to_string(p.status) + " " + Reason(p.status) + "\r\n";
    head += "Date: " + HttpDate(std::time(nullptr)) + "\r\nServer: corvel-test\r\n";
    for (const auto& [k, v] : p.headers) head += k + ": " + v + "\r\n";
    if (p.close) head += "Connection: close\r\n";
    head += "\r\n";
    // Recorded before the head goes out, so a client that has the status line finds the same
    // status in the log.
    SetStatus(req, p.status);
    if (!WriteAll(head.data(), head.size())) return Outcome::Close;
    if (!p.sendBody || !p.body) return Outcome::KeepOpen;

    enum { Done, StallEnd, DropEnd } ending = Done;
    int64_t cut = p.length;
    // The earlier fault decides. With length 100, a stall at 40 and a drop at 60 end in a stall
    // after 40 bytes, while a drop at 20 comes first. On a tie the stall wins. A stall at exactly
    // the length sends everything and then hangs, whereas a drop there has no effect.
    if (p.stallAfter >= 0 && p.stallAfter <= cut) cut = p.stallAfter, ending = StallEnd;
    if (p.dropAfter >= 0 && p.dropAfter < cut) cut = p.dropAfter, ending = DropEnd;

    std::shared_ptr<const std::string> body = p.body;
    uint64_t rewrite = p.rewrite;
    const char* data = body->data() + p.offset;
    int64_t slice = 64 * 1024;
    // About fifty slices a second: 100000 bytes/s gives slices of 2000. The lower bound of 1 keeps
    // rates under 50 moving, where the division gives 0.
    if (p.rateLimit > 0) slice = std::clamp<int64_t>(p.rateLimit / 50, 1, 64 * 1024);
    auto start = std::chrono::steady_clock::now();
    int64_t sent = 0;
    while (sent < cut) {
      if (p.rateLimit > 0) {
        // Due times are measured from the start of the body, so a late slice does not delay the
        // following ones: at 100000 bytes/s the slice after the first 2000 bytes is due at 20 ms.
        auto due = start + std::chrono::nanoseconds(sent * 1000000000 / p.rateLimit);
        if (!SleepUntil(due)) return Outcome::Close;
      }
      if (entry_) {  // a rewrite in place: the rest comes from the new content
        std::lock_guard lk(srv_.mu_);
        // Only RewriteInPlace raises the counter, so after SetContent a running answer finishes
        // with the old bytes. The size is compared as well because SetContent may have changed it
        // in the meantime, and offset and cut are valid only for the old size.
        if (entry_->rewrites != rewrite && entry_->content->size() == body->size()) {
          rewrite = entry_->rewrites;
          body = entry_->content;
          data = body->data() + p.offset;
        }
      }
      int64_t n = std::min(slice, cut - sent);
      std::string chunk;
      if (p.chunked) {
        char size[32];
        std::snprintf(size, sizeof size, "%llx\r\n", static_cast<long long>(n));
        // The first chunk is left intact, so the client has accepted some data before the framing
        // breaks.
        if (p.badChunkSize && sent > 0) std::snprintf(size, sizeof size, "zz\r\n");
        chunk = size + std::string(data + sent, n) + "\r\n";
      }
      bool ok = p.chunked ? WriteAll(chunk.data(), chunk.size()) : WriteAll(data + sent, n);
      if (!ok) return Outcome::Close;
      sent += n;
      AddSent(req, n);
    }
    if (ending == StallEnd) {
      return Outcome::Stall;
    }
    if (ending == DropEnd) {
      if (p.dropWithReset) {
        // Lingering for zero seconds makes the later close send a reset instead of an orderly end;
        // the close itself happens in Serve.
        linger l{1, 0};
        setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
      }
      return Outcome::Close;
    }
    // Closing without the zero-size chunk lets the client tell that the body is incomplete,
    // although every byte was sent.
    if (p.chunked && p.noFinalChunk) return Outcome::Close;
    if (p.chunked && !WriteAll("0\r\n\r\n", 5)) return Outcome::Close;
    return Outcome::KeepOpen;
  }

  HttpServer& srv_;
  int fd_;
  uint64_t id_;
  // Bytes received but not yet consumed; they carry over from one request to the next.
  std::string in_;
  std::shared_ptr<Entry> entry_;  // the file being answered, if the answer is a file's
};

namespace {

// A listening socket on addr:port (port 0: any); -1 with errno set on failure.
int Listen(const char* addr, int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, addr, &a.sin_addr);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 128) != 0) {
    // close may overwrite errno, which the constructor needs in order to recognise a port in use.
    int e = errno;
    close(fd);
    errno = e;
    return -1;
  }
  return fd;
}

}  // namespace

HttpServer::HttpServer() {
  // Created before the threads because they all poll it. It is written once, at shutdown, and not
  // read back, so it stays readable and a single write wakes every thread.
  wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wakeFd_ < 0) throw std::runtime_error("test server: eventfd failed");
  // The second address must get the same port; try a few ports until one is free on both.
  for (int attempt = 0; attempt < 20; ++attempt) {
    listenFd_ = Listen("127.0.0.1", 0);
    if (listenFd_ < 0) throw std::runtime_error(std::string("test server: ") + strerror(errno));
    sockaddr_in addr{};
    socklen_t alen = sizeof addr;
    getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &alen);
    port_ = ntohs(addr.sin_port);
    otherFd_ = Listen("127.0.0.2", port_);
    // Only a port already in use is worth another try. On any other error the server runs on the
    // first address alone, and OtherHostURL throws.
    if (otherFd_ >= 0 || errno != EADDRINUSE) break;
    close(listenFd_);
  }
  acceptThread_ = std::thread([this] { AcceptLoop(); });
}

HttpServer::~HttpServer() {
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
  }
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = write(wakeFd_, &one, sizeof one);
  // The accept thread goes first, since it alone changes conns_; the loop below then needs no
  // lock. Holding mu_ there would deadlock, as sessions take it to finish. The descriptors are
  // closed last because the threads poll them.
  acceptThread_.join();
  for (auto& c : conns_)
    if (c->thread.joinable()) c->thread.join();
  close(listenFd_);
  if (otherFd_ >= 0) close(otherFd_);
  close(wakeFd_);
}

bool HttpServer::stopping() const {
  std::lock_guard lk(mu_);
  return stopping_;
}

void HttpServer::AcceptLoop() {
  while (true) {
    pollfd p[3] = {{wakeFd_, POLLIN, 0}, {listenFd_, POLLIN, 0}, {otherFd_, POLLIN, 0}};
    int n = poll(p, otherFd_ >= 0 ? 3 : 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || (p[0].revents & POLLIN)) return;
    // When both listeners are ready, the second is still ready at the next poll and gets its turn
    // then.
    int from = (p[1].revents & POLLIN) ? listenFd_ : otherFd_;
    int fd = accept4(from, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) continue;
    int yes = 1;
    // Small paced slices go out at once instead of being held back to be merged.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    auto conn = std::make_shared<Conn>();
    conn->fd = fd;
    std::lock_guard lk(mu_);
    // Join connections that have ended so threads do not pile up in long tests.
    std::erase_if(conns_, [](const std::shared_ptr<Conn>& c) {
      // finished is set after the thread's last use of mu_, so joining while holding it cannot
      // deadlock and waits only for the thread to return.
      if (!c->finished) return false;
      c->thread.join();
      return true;
    });
    conn->id = nextConnId_++;
    conn->thread = std::thread([this, conn] { Serve(conn); });
    conns_.push_back(conn);
  }
}

void HttpServer::Serve(std::shared_ptr<Conn> conn) {
  Session(*this, conn->fd, conn->id).Run();
  close(conn->fd);
  // Must stay the last step: once it is set, the accept loop may join this thread with mu_ held.
  conn->finished = true;
}

std::shared_ptr<HttpServer::Entry> HttpServer::Find(const std::string& path) const {
  std::lock_guard lk(mu_);
  auto it = entries_.find(path);
  return it == entries_.end() ? nullptr : it->second;
}

std::string HttpServer::URL(const std::string& path) const { return URLOn("127.0.0.1", path); }

std::string HttpServer::URLOn(const std::string& host, const std::string& path) const {
  return "http://" + host + ":" + std::to_string(port_) + path;
}

std::string HttpServer::OtherHostURL(const std::string& path) const {
  if (otherFd_ < 0) throw std::logic_error("test server: 127.0.0.2 is not available");
  return URLOn("127.0.0.2", path);
}

// Puts a fresh entry at path, with counters at zero, replacing whatever was there. The tag is
// computed before content is moved away, and the hashing is done before taking the lock.
void HttpServer::AddFile(const std::string& path, std::string content, FileOptions opts) {
  auto e = std::make_shared<Entry>();
  e->etag = ContentETag(content);
  e->content = std::make_shared<const std::string>(std::move(content));
  e->opts = std::move(opts);
  std::lock_guard lk(mu_);
  entries_[path] = e;
}

// The file entry at path (caller holds mu_); throws when there is none, since that is a test bug.
HttpServer::Entry& HttpServer::FileAt(const std::string& path) const {
  auto it = entries_.find(path);
  if (it == entries_.end() || it->second->kind != Entry::File)
    throw std::logic_error("test server: no file at " + path);
  return *it->second;
}

void HttpServer::Update(const std::string& path, const std::function<void(FileOptions&)>& change) {
  std::lock_guard lk(mu_);
  Entry& e = FileAt(path);
  // Runs with mu_ held, so change must not call back into the server. Answers already planned keep
  // the options they copied.
  change(e.opts);
  e.failsDone = e.stallsDone = e.dropsDone = e.ignoresDone = 0;
}

void HttpServer::UpdateAll(const std::function<void(FileOptions&)>& change) {
  std::lock_guard lk(mu_);
  for (auto& [path, e] : entries_) {
    if (e->kind != Entry::File) continue;
    change(e->opts);
    e->failsDone = e->stallsDone = e->dropsDone = e->ignoresDone = 0;
  }
}

void HttpServer::SetContent(const std::string& path, std::string content) {
  std::string etag = ContentETag(content);
  auto shared = std::make_shared<const std::string>(std::move(content));
  std::lock_guard lk(mu_);
  Entry& e = FileAt(path);
  e.content = shared;
  e.etag = etag;
  // HTTP dates count whole seconds, so a step of a minute makes the new date visibly different. A
  // date of 0 means no Last-Modified header and stays so.
  if (e.lastModified) e.lastModified += 60;
}

void HttpServer::RewriteInPlace(const std::string& path, std::string content) {
  std::string etag = ContentETag(content);
  auto shared = std::make_shared<const std::string>(std::move(content));
  std::lock_guard lk(mu_);
  Entry& e = FileAt(path);
  // Running answers switch buffers at their current position, which works only if the sizes match.
  // The throw comes before anything is changed.
  if (shared->size() != e.content->size()) throw std::logic_error("test server: a rewrite in place keeps the size");
  e.content = shared;
  e.etag = etag;
  if (e.lastModified) e.lastModified += 60;
  // Raised under the same lock as the content swap, so a session that sees the new count also gets
  // the new bytes.
  e.rewrites++;
}

int HttpServer::PeakConnections(const std::string& path) const {
  std::lock_guard lk(mu_);
  return FileAt(path).peakSending;
}

void HttpServer::SetETag(const std::string& path, const std::string& etag) {
  std::lock_guard lk(mu_);
  // Lasts until SetContent or RewriteInPlace computes a tag again. An empty tag leaves the header
  // out.
  FileAt(path).etag = etag;
}

void HttpServer::SetLastModified(const std::string& path, std::time_t t) {
  std::lock_guard lk(mu_);
  FileAt(path).lastModified = t;
}

std::string HttpServer::ETag(const std::string& path) const {
  std::lock_guard lk(mu_);
  return FileAt(path).etag;
}

std::string HttpServer::LastModified(const std::string& path) const {
  std::lock_guard lk(mu_);
  std::time_t t = FileAt(path).lastModified;
  return t ? HttpDate(t) : "";
}

void HttpServer::AddRedirect(const std::string& path, const std::string& location, int status) {
  auto e = std::make_shared<Entry>();
  e->kind = Entry::Redirect;
  e->location = location;
  e->redirectStatus = status;
  std::lock_guard lk(mu_);
  entries_[path] = e;
}

void HttpServer::AddRedirectChain(const std::string& path, int n, const std::string& location,
                                  int status) {
  // With path "/a" and n = 3 the hops are /a to /a/1, /a/1 to /a/2, and /a/2 to location. With n =
  // 0 nothing is added.
  for (int i = 0; i < n; ++i) {
    std::string from = i == 0 ? path : path + "/" + std::to_string(i);
    std::string to = i == n - 1 ? location : path + "/" + std::to_string(i + 1);
    AddRedirect(from, to, status);
  }
}

void HttpServer::Handle(const std::string& path, HttpHandler fn) {
  auto e = std::make_shared<Entry>();
  e->kind = Entry::Handler;
  e->fn = std::move(fn);
  std::lock_guard lk(mu_);
  entries_[path] = e;
}

void HttpServer::Remove(const std::string& path) {
  std::lock_guard lk(mu_);
  entries_.erase(path);
}

std::vector<HttpRequest> HttpServer::Requests(const std::string& path) const {
  std::lock_guard lk(mu_);
  std::vector<HttpRequest> out;
  // Returns copies, since sessions go on updating the logged objects. An empty path selects all
  // requests; otherwise the match is on the path without its query.
  for (const auto& r : requests_)
    if (path.empty() || r->path == path) out.push_back(*r);
  return out;
}

int64_t HttpServer::BodyBytesSent(const std::string& path) const {
  std::lock_guard lk(mu_);
  int64_t n = 0;
  for (const auto& r : requests_)
    if (path.empty() || r->path == path) n += r->bodyBytesSent;
  return n;
}

int HttpServer::RequestCount(const std::string& path) const {
  std::lock_guard lk(mu_);
  return static_cast<int>(std::count_if(requests_.begin(), requests_.end(), [&](const auto& r) {
    return path.empty() || r->path == path;
  }));
}

int HttpServer::ConnectionCount() const {
  std::lock_guard lk(mu_);
  // Derived from the next id to be given out, so it includes closed connections and ClearRequests
  // does not reset it.
  return static_cast<int>(nextConnId_ - 1);
}

void HttpServer::ClearRequests() {
  std::lock_guard lk(mu_);
  // A session still answering keeps its request alive through its own pointer, but that request no
  // longer shows up in the log or the counts.
  requests_.clear();
}

bool HttpServer::WaitForRequests(const std::string& path, int n,
                                 std::chrono::milliseconds timeout) const {
  std::unique_lock lk(mu_);
  // n is a total over the current log, not a number of new requests, so requests that arrived
  // before the call count too. Returns false if the time runs out first.
  return changed_.wait_for(lk, timeout, [&] {
    return std::count_if(requests_.begin(), requests_.end(), [&](const auto& r) {
             return path.empty() || r->path == path;
           }) >= n;
  });
}

bool HttpServer::WaitForAnswers(const std::string& path, int n,
                                std::chrono::milliseconds timeout) const {
  std::unique_lock lk(mu_);
  return changed_.wait_for(lk, timeout, [&] {
    return std::count_if(requests_.begin(), requests_.end(), [&](const auto& r) {
             // An answer counts once sending has ended in any way, including a stall, a drop or a
             // client that went away.
             return (path.empty() || r->path == path) && r->answered;
           }) >= n;
  });
}

}  // namespace corvel
