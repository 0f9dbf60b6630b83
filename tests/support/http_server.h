// A fault-injecting HTTP/1.1 server for tests, on 127.0.0.1 at an ephemeral port.
//
//   HttpServer srv;                                   // listening once constructed
//   srv.AddFile("/f.bin", RandomBytes(1 << 20, 7));
//   srv.Update("/f.bin", [](FileOptions& o) { o.rateLimit = 64 * 1024; });
//   fetch(srv.URL("/f.bin"));
//   EXPECT_EQ(srv.RequestCount("/f.bin"), 1);
//
// Files answer HEAD and GET with Accept-Ranges, ETag, Last-Modified and single byte ranges
// (206/416, If-Range honoured). FileOptions switches faults on per path; Update() and
// UpdateAll() change them while the server runs. One thread per connection, keep-alive kept.
// The destructor closes everything and joins, even while answers are stalled or paced.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace corvel {

// Deterministic pseudo-random content: the same (n, seed) always gives the same bytes.
std::string RandomBytes(size_t n, uint64_t seed = 1);

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// Value of the first header called name (case-insensitive), or "" when absent.
std::string FindHeader(const HeaderList& headers, const std::string& name);
bool HasHeader(const HeaderList& headers, const std::string& name);

// The body of FileOptions::html answers.
extern const char kSignInPage[];

struct FileOptions {
  // Ranges: answer 200 with the whole body whatever the Range header says; for the first
  // ignoreRangesTimes range requests (-1: always).
  bool ignoreRanges = false;
  int ignoreRangesTimes = -1;
  // Leave out "Accept-Ranges: bytes" (ranges are still honoured unless ignoreRanges).
  bool noAcceptRanges = false;
  // 206 answers name a range starting this many bytes later (negative: earlier) than asked, and
  // carry the bytes of the range they name.
  int64_t contentRangeShift = 0;
  // 206 answers give "*" as the total: "Content-Range: bytes 0-0/*".
  bool unknownTotal = false;
  // Bodies are sent chunked, without Content-Length.
  bool chunked = false;
  // Bodies are sent without Content-Length and end when the server closes the connection.
  bool untilClose = false;
  // Answer 200 with a small sign-in page (text/html) instead of the file.
  bool html = false;
  // 206 answers carry their head (Content-Length: 0) but no body.
  bool emptyPartial = false;
  // Sent as Content-Encoding with 206 answers (the body stays the file's bytes).
  std::string partialEncoding{};
  // Chunked bodies: a chunk-size line that is not hexadecimal after the first chunk
  // (badChunkSize), or no final chunk and the connection closed (noFinalChunk).
  bool badChunkSize = false;
  bool noFinalChunk = false;
  // A second Content-Length header, 1000 more than the first.
  bool conflictingLength = false;

  // The one-byte probe ("Range: bytes=0-0") neither gets nor uses up the faults below (fail,
  // stall, drop, ignoreRanges), so that they hit the transfer's requests.
  bool faultsSpareProbe = false;
  // Answer failStatus (408, 429, 5xx, 404, ...) to the first failTimes requests (-1: always).
  int failStatus = 0;
  int failTimes = -1;
  std::string retryAfter{};  // Retry-After value sent with failStatus answers, if not empty

  // GET only: send the headers and stallAfterBytes body bytes, then nothing until the client
  // closes or the server stops. For the first stallTimes GETs (-1: always). -1: off.
  int64_t stallAfterBytes = -1;
  int stallTimes = -1;
  // GET only: close the connection after dropAfterBytes body bytes, for the first dropTimes
  // GETs (-1: always). -1: off. dropWithReset sends a TCP reset instead of a clean close.
  int64_t dropAfterBytes = -1;
  int dropTimes = -1;
  bool dropWithReset = false;

  // Body bytes per second on each connection, paced smoothly. 0: unlimited.
  int64_t rateLimit = 0;
  // Wait this long before sending the answer's headers.
  std::chrono::milliseconds headerDelay{0};
  // Answer with "Connection: close" and close the connection afterwards.
  bool closeConnection = false;

  // Several machines behind the one address, each with validators of its own (Apache's
  // inode-based ETags): request k for the path (every method and range, counted from 0) is
  // answered by node k % n with nodeETags[k % n] and nodeLastModified[k % n] (where given) as
  // its validators, If-Range included. The bytes are the same on every node.
  std::vector<std::string> nodeETags{};
  std::vector<std::time_t> nodeLastModified{};
  // At most this many answers for the path are sent at once (a file host's connection limit);
  // requests beyond it get limitStatus (with retryAfter, if set). 0: no limit.
  int maxConnections = 0;
  int limitStatus = 503;

  std::string contentType = "application/octet-stream";
  std::string contentDisposition{};  // sent as Content-Disposition when not empty
  HeaderList extraHeaders{};  // sent as given with every answer for the path
};

// One received request, as recorded by the server.
struct HttpRequest {
  std::string method;
  std::string target;  // as sent, with the query
  std::string path;    // target without the query
  std::string version;
  HeaderList headers{};
  std::string body{};
  uint64_t connectionId = 0;  // 1, 2, ... per accepted connection: equal ids mean a reused one
  int status = 0;             // status answered (0 until the answer is decided)
  int64_t bodyBytesSent = 0;  // body bytes actually written to the socket so far
  // The server has written all it will for this answer (a stalled one: up to the stall; a
  // dropped one: up to the drop). bodyBytesSent is final from then on.
  bool answered = false;

  std::string Header(const std::string& name) const { return FindHeader(headers, name); }
  bool HasHeader(const std::string& name) const { return corvel::HasHeader(headers, name); }
  std::string Range() const { return Header("Range"); }
};

// What a custom handler answers. Content-Length is added unless chunked or given in headers.
struct HttpResponse {
  int status = 200;
  HeaderList headers{};
  std::string body{};
  bool chunked = false;
  int64_t stallAfterBytes = -1;  // as in FileOptions, for this one answer
  int64_t dropAfterBytes = -1;
  int64_t rateLimit = 0;
  bool closeConnection = false;
};

using HttpHandler = std::function<HttpResponse(const HttpRequest&)>;

class HttpServer {
 public:
  HttpServer();  // listening on 127.0.0.1 at an ephemeral port; throws when that fails
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  int Port() const { return port_; }
  // "http://127.0.0.1:PORT" + path.
  std::string URL(const std::string& path) const;
  // The same server under another host name, e.g. URLOn("localhost", "/f").
  std::string URLOn(const std::string& host, const std::string& path) const;
  // "http://127.0.0.2:PORT" + path: the same server as another host that still resolves to
  // 127.0.0.0/8 only (unlike "localhost", which may try ::1 first). For cross-host redirects.
  std::string OtherHostURL(const std::string& path) const;

  // Serves content at path (matched without the query). The ETag is derived from the content;
  // Last-Modified is a fixed date.
  void AddFile(const std::string& path, std::string content, FileOptions opts = {});
  // Changes a file's options while the server runs (counters of "first N" faults restart).
  void Update(const std::string& path, const std::function<void(FileOptions&)>& change);
  // Changes the options of every file.
  void UpdateAll(const std::function<void(FileOptions&)>& change);
  // Replaces the content; the ETag follows the new content and Last-Modified moves on a minute.
  void SetContent(const std::string& path, std::string content);
  // Rewrites the file in place, as a program writing over the served file does: answers already
  // being sent go on with the new content's bytes from where they are (under the validators they
  // began with), and later answers have the new validators, as with SetContent. content must be
  // of the same size.
  void RewriteInPlace(const std::string& path, std::string content);
  // Sets the ETag header value as sent, quotes included ("" leaves the header out).
  void SetETag(const std::string& path, const std::string& etag);
  // Sets Last-Modified (0 leaves the header out).
  void SetLastModified(const std::string& path, std::time_t t);
  std::string ETag(const std::string& path) const;
  std::string LastModified(const std::string& path) const;  // as sent

  // Answers every request for path with a redirect to location (a path or a full URL).
  void AddRedirect(const std::string& path, const std::string& location, int status = 302);
  // A chain of n redirects starting at path: path -> path/1 -> ... -> path/(n-1) -> location.
  void AddRedirectChain(const std::string& path, int n, const std::string& location,
                        int status = 302);
  // Answers requests for path with fn (runs on the connection's thread; may be called
  // concurrently). Replaces any file or redirect at path.
  void Handle(const std::string& path, HttpHandler fn);
  void Remove(const std::string& path);

  // Recorded requests, oldest first; "" for path means every path.
  std::vector<HttpRequest> Requests(const std::string& path = "") const;
  int RequestCount(const std::string& path = "") const;
  // Body bytes sent so far for path ("" = every path).
  int64_t BodyBytesSent(const std::string& path = "") const;
  int ConnectionCount() const;
  void ClearRequests();
  // The most answers for path that were being sent at one time.
  int PeakConnections(const std::string& path) const;
  // Waits until at least n requests for path have arrived; false on timeout.
  bool WaitForRequests(const std::string& path, int n,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // Waits until at least n requests for path are answered (see HttpRequest::answered). A client
  // can hold the last byte before the server has counted it; wait before checking the counts.
  bool WaitForAnswers(const std::string& path, int n,
                      std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

 private:
  struct Entry;
  struct Conn;
  class Session;
  friend class Session;

  void AcceptLoop();
  void Serve(std::shared_ptr<Conn> conn);
  std::shared_ptr<Entry> Find(const std::string& path) const;
  Entry& FileAt(const std::string& path) const;
  bool stopping() const;

  int listenFd_ = -1;
  int otherFd_ = -1;  // the same port on 127.0.0.2
  int wakeFd_ = -1;  // eventfd, readable once stopping
  int port_ = 0;
  std::thread acceptThread_;

  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  bool stopping_ = false;
  std::map<std::string, std::shared_ptr<Entry>> entries_;
  std::vector<std::shared_ptr<HttpRequest>> requests_;
  uint64_t nextConnId_ = 1;
  std::vector<std::shared_ptr<Conn>> conns_;
};

}  // namespace corvel
