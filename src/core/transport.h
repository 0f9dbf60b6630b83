// The engine's one HTTP client (`httpClient`) and the request-header rule (`applyHeaders`).
//
// The client is built on libcurl. Requests are GETs whose bodies are pushed, as they arrive,
// straight from libcurl's receive buffer into a BodySink; nothing is copied or collected on the
// way. Many requests run at once from many threads: each request borrows a libcurl handle (with
// the keep-alive connection it holds) from the client's pool and runs it on the caller's thread.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace corvel::core {

// Header map: canonical name -> values. The same type as a job's `Headers`.
using Header = std::map<std::string, std::vector<std::string>>;

// The browser user agent sent when a request carries none of its own.
extern const char* const defaultUserAgent;

// "content-type" -> "Content-Type". A name holding a character not allowed in header names is
// returned unchanged.
std::string canonicalHeaderKey(std::string_view name);

// Adds every value of every job header to req (under the canonical name, added, not replacing),
// then sets "User-Agent" to the default when the request has none.
void applyHeaders(Header& req, const Header& job);

// No error when url can be made into a request: an absolute http or https address with a host.
Error checkLink(const std::string& url);

// One request. The client follows redirects itself (at most 10).
struct Request {
  std::string url;
  Header header;
  // Cancelling it aborts the request at once; the call then returns the context's error.
  Context ctx = Context::Background();
  // libcurl's receive buffer, i.e. the most bytes one body callback can bring; 0 = 1 MiB.
  int64_t readSize = 0;
  // The link the user added, when it is not url (a range request to the probed address, a
  // stream segment): credentials go only to its host and subdomains. Empty: url itself.
  std::string site;
  // Set: headers decided once the connection is open (TLS included), so that a connection can
  // be made before its request is known. Called once, on the request's thread, before the
  // request is sent; it may wait (its own wait must end when ctx is cancelled). Its headers
  // join `header`, for redirects too; nothing: the request is not sent and Get returns
  // errNotSent.
  std::function<std::optional<Header>()> lateHeaders;
};

// The request was not sent: lateHeaders gave nothing.
extern const Error errNotSent;  // "the request was not needed"

// The answer's head was larger than the client accepts (a broken or hostile server).
extern const Error errHeaderTooLarge;  // "the server's answer header was too large"

// The head of the answer that ends the redirect chain.
struct Response {
  int status = 0;
  std::string statusText;  // code and reason as the server sent them, e.g. "404 Not Found"
  std::string finalURL;    // address of the last request
  std::vector<std::pair<std::string, std::string>> headers;  // canonical names, in order

  // First value of the header (name in canonical form), "" when absent.
  std::string_view get(std::string_view name) const;
  bool has(std::string_view name) const;
  // The announced body length: Content-Length when present, valid and the body is not
  // chunked; otherwise -1.
  int64_t contentLength() const;
};

// Receives one answer. Either callback may stop the transfer by returning false; the request
// then ends without a transport error (the sink knows why it stopped) and its connection is
// closed unless the body was complete.
class BodySink {
 public:
  virtual ~BodySink() = default;
  // Once, with the final answer's head, before any body byte.
  virtual bool onResponse(const Response& resp) = 0;
  // Each piece of the body, straight from libcurl's buffer (valid only during the call).
  virtual bool onBody(const char* data, size_t n) = 0;
};

// Keeps the first `limit` bytes of a 200 answer's body and stops reading there (tooLarge
// then tells that more was coming); any other status ends the transfer after the head.
class cappedBodySink : public BodySink {
 public:
  explicit cappedBodySink(int64_t limit) : limit_(static_cast<size_t>(limit)) {}
  bool onResponse(const Response& resp) override {
    answered = true;
    status = resp.status;
    statusText = resp.statusText;
    finalURL = resp.finalURL;
    return status == 200;
  }
  bool onBody(const char* data, size_t n) override {
    size_t room = limit_ - body.size();
    body.append(data, std::min(n, room));
    tooLarge = n > room;
    return !tooLarge;  // past the cap: stop reading
  }

  bool answered = false;
  bool tooLarge = false;  // the body went on past the limit
  int status = 0;
  std::string statusText, finalURL, body;

 private:
  size_t limit_;
};

class Client {
 public:
  // Idle handles whose kept connection leads to the origin of url (scheme, host and port).
  int IdleConnections(const std::string& url);

  // Sends a GET and streams the answer into sink. Returns a transport error: the link cannot be
  // made into a request (marked permanent), no connection, name not resolved, TLS failure,
  // proxy failure, time-outs (15 s to connect, 30 s from request to response headers), a body
  // cut short, too many redirects, or the request context's error when it was cancelled.
  // Returns no error once the answer was complete or the sink stopped it.
  Error Get(const Request& req, BodySink& sink);

  Client();
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  struct Impl;

 private:
  Impl* impl_;
};

// The error of a failed libcurl transfer (a CURLcode, libcurl's error text and the system's
// errno): name-resolution failures and unreachable networks are marked offline.
Error transportError(int curlCode, const char* errbuf, long osErrno);

// The process-wide client, created on first use and never reconfigured.
Client& httpClient();

}  // namespace corvel::core
