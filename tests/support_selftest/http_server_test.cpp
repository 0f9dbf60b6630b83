/*
 * Exercises the test HTTP server over real sockets and compares what a client receives with what
 * the server logged. Most tests change how one path is served, fetch it through libcurl and then
 * look at status, headers and body; RawConn takes over where the exact bytes or the end of a
 * connection matter. The fixture gives each of its tests a new server holding the same 100000
 * reproducible bytes, so options, request counts and connection numbers start afresh. Within a
 * test the order of fetches matters, because the log is read by index and the failure, stall and
 * drop options count requests.
 */
#include "support/http_server.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <thread>

using namespace corvel;
using namespace std::chrono_literals;

namespace {

// Keeps the transport result apart from the HTTP status. A 404 that arrives whole has code
// CURLE_OK and status 404, while a body cut short has an error code and may still have status 206.
struct Answer {
  CURLcode code = CURLE_OK;
  long status = 0;
  HeaderList headers;
  std::string body;
  std::string Header(const std::string& name) const { return FindHeader(headers, name); }
};

// Lets a test name just the fields it changes, as in {.head = true}. The defaults give a plain GET
// that does not follow redirects.
struct Get {
  std::vector<std::string> headers{};
  bool head = false;
  bool follow = false;
  long lowSpeedSeconds = 0;  // give up after this long below 1 byte/s
};

// A libcurl easy handle; reusing one Client keeps its connection alive between requests.
class Client {
 public:
  Client() : h_(curl_easy_init()) {}
  ~Client() { curl_easy_cleanup(h_); }

  Answer Fetch(const std::string& url, const Get& g = {}) {
    Answer a;
    // Clears the options of the previous fetch but keeps open connections, so one Client can send
    // different requests over the same connection.
    curl_easy_reset(h_);
    curl_slist* list = nullptr;
    // libcurl does not copy this list, so it must live until curl_easy_perform has returned; it is
    // freed after that.
    for (const auto& h : g.headers) list = curl_slist_append(list, h.c_str());
    curl_easy_setopt(h_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h_, CURLOPT_HTTPHEADER, list);
    curl_easy_setopt(h_, CURLOPT_NOBODY, g.head ? 1L : 0L);
    curl_easy_setopt(h_, CURLOPT_FOLLOWLOCATION, g.follow ? 1L : 0L);
    // Turns proxies off for every host, so a proxy set in the environment cannot come between the
    // test and the loopback server.
    curl_easy_setopt(h_, CURLOPT_NOPROXY, "*");
    // Limits the whole transfer, so a server that goes silent ends in an error code and does not
    // hang the test run.
    curl_easy_setopt(h_, CURLOPT_TIMEOUT, 60L);
    if (g.lowSpeedSeconds) {
      curl_easy_setopt(h_, CURLOPT_LOW_SPEED_LIMIT, 1L);
      curl_easy_setopt(h_, CURLOPT_LOW_SPEED_TIME, g.lowSpeedSeconds);
    }
    // The plus sign turns the lambda into a plain function pointer, which a variadic call such as
    // curl_easy_setopt needs. Returning anything but s * n would make libcurl abort the transfer.
    curl_easy_setopt(h_, CURLOPT_WRITEFUNCTION, +[](char* p, size_t s, size_t n, void* u) {
      static_cast<Answer*>(u)->body.append(p, s * n);
      return s * n;
    });
    curl_easy_setopt(h_, CURLOPT_WRITEDATA, &a);
    curl_easy_setopt(h_, CURLOPT_HEADERFUNCTION, +[](char* p, size_t s, size_t n, void* u) {
      std::string line(p, s * n);
      auto* ans = static_cast<Answer*>(u);
      if (line.rfind("HTTP/", 0) == 0) ans->headers.clear();  // keep the last answer's only
      size_t colon = line.find(':');
      // The status line and the blank line that ends the head normally have no colon and are
      // passed over. For "ETag: \"v2\"\r\n" the steps below cut the leading space and the line
      // end, leaving "\"v2\"" with its quotes. An empty value ends up as an empty string, since
      // npos + 1 wraps to 0 and everything is erased.
      if (colon != std::string::npos) {
        std::string v = line.substr(colon + 1);
        v.erase(0, v.find_first_not_of(' '));
        v.erase(v.find_last_not_of("\r\n") + 1);
        ans->headers.emplace_back(line.substr(0, colon), v);
      }
      return s * n;
    });
    curl_easy_setopt(h_, CURLOPT_HEADERDATA, &a);
    a.code = curl_easy_perform(h_);
    curl_easy_getinfo(h_, CURLINFO_RESPONSE_CODE, &a.status);
    curl_slist_free_all(list);
    return a;
  }

 private:
  CURL* h_;
};

// Uses a temporary Client, so each call opens a connection of its own and closes it on return.
Answer Fetch(const std::string& url, const Get& g = {}) { return Client().Fetch(url, g); }

// A raw connection for what libcurl hides (exact bytes on the wire, the end of a stall).
class RawConn {
 public:
  explicit RawConn(int port) : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    // EXPECT and not ASSERT, because the fatal form contains a return that a constructor does not
    // allow.
    EXPECT_EQ(connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // After 30 s of silence recv fails with -1, which ReadAtLeast can tell from a close by the
    // peer.
    timeval tv{30, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~RawConn() { close(fd_); }
  void Send(const std::string& s) { ASSERT_EQ(send(fd_, s.data(), s.size(), 0), (ssize_t)s.size()); }
  // Reads until at least n bytes arrived in total, the peer closes, or 30 s pass.
  std::string ReadAtLeast(size_t n) {
    // got_ holds everything since the connection opened, so n counts from the first byte of the
    // answer and not from this call. Asking for 1 and later for 1200 returns the same beginning
    // both times.
    while (got_.size() < n) {
      char buf[65536];
      ssize_t r = recv(fd_, buf, sizeof buf, 0);
      if (r <= 0) {
        // Only an orderly close gives 0. A reset or a timeout gives -1 and leaves closed_ false.
        closed_ = r == 0;
        break;
      }
      got_.append(buf, r);
    }
    return got_;
  }
  // No answer can reach SIZE_MAX bytes, so the loop ends by a close, an error or the timeout.
  std::string ReadToClose() { return ReadAtLeast(SIZE_MAX); }
  bool closed() const { return closed_; }
  // Whether anything (data or a close) arrives within d.
  bool Readable(std::chrono::milliseconds d) {
    pollfd p{fd_, POLLIN, 0};
    return poll(&p, 1, static_cast<int>(d.count())) > 0;
  }

 private:
  int fd_;
  std::string got_;
  bool closed_ = false;
};

class HttpServerTest : public ::testing::Test {
 protected:
  HttpServerTest() { srv.AddFile("/f.bin", content); }
  const std::string content = RandomBytes(100000, 42);
  HttpServer srv;
};

}  // namespace

TEST(RandomBytes, IsDeterministicPerSeed) {
  EXPECT_EQ(RandomBytes(1000, 3), RandomBytes(1000, 3));
  EXPECT_NE(RandomBytes(1000, 3), RandomBytes(1000, 4));
  // A shorter result must be a prefix of a longer one. Since 13 is no multiple of 2, 4 or 8, this
  // also covers a length that ends inside a machine word.
  EXPECT_EQ(RandomBytes(13, 3), RandomBytes(1000, 3).substr(0, 13));
}

TEST_F(HttpServerTest, ServesByteRanges) {
  // One Range header and the answer it should get. "bytes=-10" means the last ten bytes, so it
  // starts at 100000 - 10 = 99990, and a suffix longer than the file is cut to the whole file but
  // still answered with 206. The last valid offset is 99999, which is why "bytes=100000-" gets
  // 416. An empty contentRange means the answer should carry no such header.
  struct Case {
    std::string range;
    long status;
    std::string contentRange;
    int64_t from, len;  // expected body slice of content
  } cases[] = {
      {"", 200, "", 0, 100000},
      {"bytes=0-99", 206, "bytes 0-99/100000", 0, 100},
      {"bytes=0-0", 206, "bytes 0-0/100000", 0, 1},
      {"bytes=99990-", 206, "bytes 99990-99999/100000", 99990, 10},
      {"bytes=-10", 206, "bytes 99990-99999/100000", 99990, 10},
      {"bytes=-200000", 206, "bytes 0-99999/100000", 0, 100000},
      {"bytes=50000-999999", 206, "bytes 50000-99999/100000", 50000, 50000},
      {"bytes=100000-", 416, "bytes */100000", 0, 0},
      {"bytes=-0", 416, "bytes */100000", 0, 0},
      {"bytes=0-1,5-6", 200, "", 0, 100000},  // several ranges: whole body
      {"bytes=9-3", 200, "", 0, 100000},      // malformed: ignored
      {"items=0-9", 200, "", 0, 100000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.range);
    Get g;
    // The first row sends no Range header at all, which is different from sending an empty one.
    if (!c.range.empty()) g.headers.push_back("Range: " + c.range);
    Answer a = Fetch(srv.URL("/f.bin"), g);
    ASSERT_EQ(a.code, CURLE_OK);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.Header("Content-Range"), c.contentRange);
    EXPECT_EQ(a.Header("Content-Length"), std::to_string(c.len));
    // A 416 has no slice of the file to compare; its Content-Length of 0 is still checked above.
    if (c.status != 416) {
      EXPECT_TRUE(a.body == content.substr(c.from, c.len));
    }
    EXPECT_EQ(a.Header("Accept-Ranges"), "bytes");
  }
}

TEST_F(HttpServerTest, HeadAnswersHeadersOnly) {
  Answer a = Fetch(srv.URL("/f.bin"), {.head = true});
  ASSERT_EQ(a.code, CURLE_OK);
  EXPECT_EQ(a.status, 200);
  // A HEAD answer announces the size a GET would deliver, although no body follows.
  EXPECT_EQ(a.Header("Content-Length"), "100000");
  EXPECT_EQ(a.Header("ETag"), srv.ETag("/f.bin"));
  // The fixture sets no date, so this is the default of the server helper: a fixed moment, not the
  // time of the run.
  EXPECT_EQ(a.Header("Last-Modified"), "Tue, 14 Nov 2023 22:13:20 GMT");
  EXPECT_TRUE(a.body.empty());
  EXPECT_EQ(srv.Requests("/f.bin").at(0).method, "HEAD");
  EXPECT_EQ(srv.Requests("/f.bin").at(0).bodyBytesSent, 0);
}

TEST_F(HttpServerTest, ValidatorsFollowChangesAndIfRange) {
  const std::string oldTag = srv.ETag("/f.bin"), oldDate = srv.LastModified("/f.bin");
  // With If-Range the range is honoured only while the validator, a tag or a date, still matches
  // the file; otherwise the whole file is sent with 200.
  auto ranged = [&](const std::string& ifRange) {
    return Fetch(srv.URL("/f.bin"), {.headers = {"Range: bytes=10-19", "If-Range: " + ifRange}});
  };
  EXPECT_EQ(ranged(oldTag).status, 206);
  EXPECT_EQ(ranged(oldDate).status, 206);

  // The new content is shorter but still contains bytes 10 to 19, so a 200 below is due to the
  // stale validator and not to a range that no longer fits.
  const std::string changed = RandomBytes(5000, 9);
  srv.SetContent("/f.bin", changed);
  // Both validators have to change. If one stayed the same, a client resuming with it would join
  // ten new bytes to an old copy.
  EXPECT_NE(srv.ETag("/f.bin"), oldTag);
  EXPECT_NE(srv.LastModified("/f.bin"), oldDate);
  for (const auto& stale : {oldTag, oldDate}) {
    Answer a = ranged(stale);
    EXPECT_EQ(a.status, 200);  // stale copy: whole new file
    EXPECT_TRUE(a.body == changed);
  }

  srv.SetETag("/f.bin", "\"v2\"");
  // Zero removes the Last-Modified header, just as the empty string further down removes ETag.
  srv.SetLastModified("/f.bin", 0);
  Answer a = Fetch(srv.URL("/f.bin"), {.head = true});
  EXPECT_EQ(a.Header("ETag"), "\"v2\"");
  EXPECT_FALSE(HasHeader(a.headers, "Last-Modified"));
  srv.SetETag("/f.bin", "");
  EXPECT_FALSE(HasHeader(Fetch(srv.URL("/f.bin"), {.head = true}).headers, "ETag"));
}

TEST_F(HttpServerTest, AnswerSwitches) {
  // Each row switches on one behaviour, or a group of headers in the last row, and says what the
  // same request for bytes 10 to 19 should then return.
  struct Case {
    const char* name;
    std::function<void(FileOptions&)> set;
    long status;
    std::function<void(const Answer&)> check;
  } cases[] = {
      {"ignoreRanges", [](FileOptions& o) { o.ignoreRanges = true; }, 200,
       [&](const Answer& a) {
         EXPECT_TRUE(a.body == content);
         EXPECT_EQ(a.Header("Content-Range"), "");
       }},
      {"contentRangeShift", [](FileOptions& o) { o.contentRangeShift = 5; }, 206,
       [&](const Answer& a) {
         // A shift of 5 moves both ends, 10 + 5 = 15 and 19 + 5 = 24. The body moves along with
         // the header, so the answer agrees with itself but not with the request.
         EXPECT_EQ(a.Header("Content-Range"), "bytes 15-24/100000");
         EXPECT_TRUE(a.body == content.substr(15, 10));
       }},
      {"unknownTotal", [](FileOptions& o) { o.unknownTotal = true; }, 206,
       [&](const Answer& a) {
         EXPECT_EQ(a.Header("Content-Range"), "bytes 10-19/*");
         EXPECT_TRUE(a.body == content.substr(10, 10));
       }},
      {"noAcceptRanges", [](FileOptions& o) { o.noAcceptRanges = true; }, 206,
       [&](const Answer& a) { EXPECT_FALSE(HasHeader(a.headers, "Accept-Ranges")); }},
      {"chunked", [](FileOptions& o) { o.chunked = true; }, 206,
       [&](const Answer& a) {
         EXPECT_EQ(a.Header("Transfer-Encoding"), "chunked");
         EXPECT_FALSE(HasHeader(a.headers, "Content-Length"));
         EXPECT_TRUE(a.body == content.substr(10, 10));
       }},
      {"untilClose", [](FileOptions& o) { o.untilClose = true; }, 206,
       [&](const Answer& a) {
         EXPECT_FALSE(HasHeader(a.headers, "Content-Length"));
         // With neither a length nor chunks, closing the connection is the only mark of the body's
         // end.
         EXPECT_EQ(a.Header("Connection"), "close");
         EXPECT_TRUE(a.body == content.substr(10, 10));
       }},
      {"html", [](FileOptions& o) { o.html = true; }, 200,
       [&](const Answer& a) {
         // The range is not honoured here either: the page replaces the file and comes with status
         // 200.
         EXPECT_EQ(a.Header("Content-Type"), "text/html; charset=utf-8");
         EXPECT_EQ(a.body, kSignInPage);
       }},
      {"headers",
       [](FileOptions& o) {
         o.contentDisposition = "attachment; filename=\"report.pdf\"";
         o.contentType = "application/pdf";
         o.extraHeaders = {{"X-One", "1"}, {"Cache-Control", "no-store"}};
       },
       206,
       [&](const Answer& a) {
         EXPECT_EQ(a.Header("Content-Disposition"), "attachment; filename=\"report.pdf\"");
         EXPECT_EQ(a.Header("Content-Type"), "application/pdf");
         // Asked for in lower case on purpose, since header names must match regardless of case.
         EXPECT_EQ(a.Header("x-one"), "1");
         EXPECT_EQ(a.Header("Cache-Control"), "no-store");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Adding the path again has to replace the options as well. If ignoreRanges survived from the
    // first row, the second would get 200 where it expects 206.
    srv.AddFile("/s.bin", content);
    srv.Update("/s.bin", c.set);
    Answer a = Fetch(srv.URL("/s.bin"), {.headers = {"Range: bytes=10-19"}});
    ASSERT_EQ(a.code, CURLE_OK);
    EXPECT_EQ(a.status, c.status);
    c.check(a);
  }
}

TEST_F(HttpServerTest, ChunkedBodyOnTheWire) {
  srv.AddFile("/c.txt", "hello world", {.chunked = true});
  RawConn c(srv.Port());
  // "Connection: close" makes the server end the connection after the answer; on a kept connection
  // ReadToClose would wait for the receive timeout.
  c.Send("GET /c.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  std::string got = c.ReadToClose();
  EXPECT_NE(got.find("Transfer-Encoding: chunked\r\n"), std::string::npos);
  // Chunk sizes are hexadecimal, so the 11 bytes of "hello world" are announced as "b". A chunk of
  // size 0 and an empty line end the body. Adding 4 skips the "\r\n\r\n" after the head.
  EXPECT_EQ(got.substr(got.find("\r\n\r\n") + 4), "b\r\nhello world\r\n0\r\n\r\n");
}

TEST_F(HttpServerTest, FailsFirstRequestsThenServes) {
  for (int status : {408, 429, 500, 503, 404}) {
    SCOPED_TRACE(status);
    // Sets the count again for each status, as the two failures of the previous round have been
    // used up.
    srv.Update("/f.bin", [&](FileOptions& o) {
      o.failStatus = status;
      o.failTimes = 2;
      o.retryAfter = "3";
    });
    for (int i = 0; i < 2; ++i) {
      // HEAD first, then GET: both kinds of request use up the failure count, so the third request
      // is the first to succeed.
      Answer a = Fetch(srv.URL("/f.bin"), {.head = i == 0});
      EXPECT_EQ(a.status, status);
      EXPECT_EQ(a.Header("Retry-After"), "3");
    }
    Answer ok = Fetch(srv.URL("/f.bin"));
    EXPECT_EQ(ok.status, 200);
    EXPECT_FALSE(HasHeader(ok.headers, "Retry-After"));
  }
  srv.Update("/f.bin", [](FileOptions& o) {
    o.failStatus = 503;
    // A count of -1 never runs out; three tries go one past the two failures used above.
    o.failTimes = -1;
    o.retryAfter = "";
  });
  for (int i = 0; i < 3; ++i) {
    Answer a = Fetch(srv.URL("/f.bin"));
    EXPECT_EQ(a.status, 503);
    EXPECT_FALSE(HasHeader(a.headers, "Retry-After"));
  }
}

TEST_F(HttpServerTest, UnknownPathIs404) { EXPECT_EQ(Fetch(srv.URL("/nope")).status, 404); }

TEST_F(HttpServerTest, RedirectChainsAndCrossHost) {
  // Three hops: /r leads to /r/1, that to /r/2, and that to /f.bin.
  srv.AddRedirectChain("/r", 3, "/f.bin");
  Answer a = Fetch(srv.URL("/r"), {.follow = true});
  ASSERT_EQ(a.code, CURLE_OK);
  EXPECT_EQ(a.status, 200);
  EXPECT_TRUE(a.body == content);
  EXPECT_EQ(srv.RequestCount("/r"), 1);
  EXPECT_EQ(srv.RequestCount("/r/1"), 1);
  EXPECT_EQ(srv.RequestCount("/r/2"), 1);
  // Comes after the counts are checked, because this fetch adds another request to /r/2.
  EXPECT_EQ(Fetch(srv.URL("/r/2")).Header("Location"), "/f.bin");

  srv.AddRedirect("/away", srv.OtherHostURL("/f.bin"), 307);
  Answer b = Fetch(srv.URL("/away"));
  EXPECT_EQ(b.status, 307);
  EXPECT_EQ(b.Header("Location"), "http://127.0.0.2:" + std::to_string(srv.Port()) + "/f.bin");
  Answer c = Fetch(srv.URL("/away"), {.follow = true});
  EXPECT_EQ(c.status, 200);
  EXPECT_TRUE(c.body == content);
  // The Host header of the last request shows that the client really went to the other address and
  // did not reuse the first one.
  EXPECT_EQ(srv.Requests("/f.bin").back().Header("Host"),
            "127.0.0.2:" + std::to_string(srv.Port()));
  EXPECT_EQ(srv.URLOn("localhost", "/x"), "http://localhost:" + std::to_string(srv.Port()) + "/x");
}

TEST_F(HttpServerTest, StallSendsHeadersAndSomeBytesThenNothing) {
  srv.Update("/f.bin", [](FileOptions& o) {
    o.stallAfterBytes = 1000;
    o.stallTimes = 1;
  });
  // HEAD requests never stall and do not use up the count.
  EXPECT_EQ(Fetch(srv.URL("/f.bin"), {.head = true}).code, CURLE_OK);
  {
    RawConn c(srv.Port());
    c.Send("GET /f.bin HTTP/1.1\r\nHost: x\r\n\r\n");
    // The length of the head is not known in advance, so a first read finds where it ends. With a
    // head of 200 bytes, the next read waits for 1200 in total.
    std::string got = c.ReadAtLeast(1);
    size_t head = got.find("\r\n\r\n") + 4;
    got = c.ReadAtLeast(head + 1000);
    EXPECT_TRUE(got.substr(head) == content.substr(0, 1000));
    // Neither data nor a close may arrive: a stalled connection stays open and silent.
    EXPECT_FALSE(c.Readable(300ms));
    // Two answers are the HEAD above and this GET, whose log entry therefore has index 1.
    ASSERT_TRUE(srv.WaitForAnswers("/f.bin", 2));
    EXPECT_EQ(srv.Requests("/f.bin")[1].bodyBytesSent, 1000);
    EXPECT_EQ(srv.RequestCount("/f.bin"), 2);
  }
  Answer b = Fetch(srv.URL("/f.bin"));  // only the first GET stalls
  EXPECT_EQ(b.code, CURLE_OK);
  EXPECT_TRUE(b.body == content);
}

TEST_F(HttpServerTest, DropsConnectionAfterBytes) {
  for (bool reset : {false, true}) {
    SCOPED_TRACE(reset);
    srv.Update("/f.bin", [&](FileOptions& o) {
      // The limit counts body bytes sent, not offsets in the file: a range starting at 100 is cut
      // after bytes 100 to 3099.
      o.dropAfterBytes = 3000;
      o.dropTimes = 1;
      o.dropWithReset = reset;
    });
    // Empties the log so that indexes 0 and 1 mean the two fetches of this round.
    srv.ClearRequests();
    Answer a = Fetch(srv.URL("/f.bin"), {.headers = {"Range: bytes=100-"}});
    EXPECT_NE(a.code, CURLE_OK);
    // A reset may overtake the bytes sent before it, even the head, so only the clean close
    // promises what the client saw.
    if (!reset) {
      EXPECT_EQ(a.status, 206);
      EXPECT_TRUE(a.body == content.substr(100, 3000));
    }
    Answer b = Fetch(srv.URL("/f.bin"), {.headers = {"Range: bytes=100-"}});
    EXPECT_EQ(b.code, CURLE_OK);
    EXPECT_TRUE(b.body == content.substr(100));
    ASSERT_TRUE(srv.WaitForAnswers("/f.bin", 2));
    auto reqs = srv.Requests("/f.bin");
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].bodyBytesSent, 3000);
    // The complete range is 100000 - 100 = 99900 bytes.
    EXPECT_EQ(reqs[1].bodyBytesSent, 99900);
    EXPECT_EQ(reqs[1].status, 206);
  }
}

TEST_F(HttpServerTest, RateLimitPacesTheBody) {
  srv.Update("/f.bin", [](FileOptions& o) { o.rateLimit = 50000; });
  auto start = std::chrono::steady_clock::now();
  Answer a = Fetch(srv.URL("/f.bin"), {.headers = {"Range: bytes=0-24999"}});
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(a.code, CURLE_OK);
  EXPECT_TRUE(a.body == content.substr(0, 25000));
  // 25000 bytes at 50000 bytes/s cannot arrive in much under half a second.
  EXPECT_GE(took, 450ms);
}

TEST_F(HttpServerTest, HeaderDelayHoldsTheAnswer) {
  srv.Update("/f.bin", [](FileOptions& o) { o.headerDelay = 300ms; });
  auto start = std::chrono::steady_clock::now();
  // A HEAD request has no body, so the time measured comes from the delay and not from a transfer.
  EXPECT_EQ(Fetch(srv.URL("/f.bin"), {.head = true}).status, 200);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
}

TEST_F(HttpServerTest, RecordsRequestsAndConnections) {
  // Two requests share this client's connection and the free Fetch opens another, which gives the
  // 2 connections and 3 requests expected below.
  Client keep;
  keep.Fetch(srv.URL("/f.bin?sig=1"), {.headers = {"X-Probe: yes", "Range: bytes=0-0"}});
  keep.Fetch(srv.URL("/f.bin"), {.head = true});
  Fetch(srv.URL("/f.bin"), {.head = true});
  ASSERT_TRUE(srv.WaitForAnswers("/f.bin", 3));
  auto reqs = srv.Requests("/f.bin");
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].method, "GET");
  // The log keeps the query in target, while the lookup by path finds the request without it.
  EXPECT_EQ(reqs[0].target, "/f.bin?sig=1");
  EXPECT_EQ(reqs[0].Header("x-probe"), "yes");
  EXPECT_EQ(reqs[0].Range(), "bytes=0-0");
  EXPECT_EQ(reqs[0].status, 206);
  EXPECT_EQ(reqs[0].bodyBytesSent, 1);
  EXPECT_EQ(reqs[1].Range(), "");
  EXPECT_EQ(reqs[0].connectionId, reqs[1].connectionId);  // kept alive
  EXPECT_NE(reqs[1].connectionId, reqs[2].connectionId);
  EXPECT_EQ(srv.ConnectionCount(), 2);
  EXPECT_EQ(srv.RequestCount(), 3);

  // The fourth answer announces the close, so the fifth request, though made by the same client,
  // has to arrive on a new connection. Their log indexes are 3 and 4.
  srv.Update("/f.bin", [](FileOptions& o) { o.closeConnection = true; });
  Answer a = keep.Fetch(srv.URL("/f.bin"), {.head = true});
  EXPECT_EQ(a.Header("Connection"), "close");
  keep.Fetch(srv.URL("/f.bin"), {.head = true});
  reqs = srv.Requests("/f.bin");
  EXPECT_NE(reqs[3].connectionId, reqs[4].connectionId);
}

TEST_F(HttpServerTest, CustomHandler) {
  srv.Handle("/api", [](const HttpRequest& r) {
    HttpResponse out;
    out.status = 201;
    out.headers = {{"Content-Type", "text/plain"}};
    out.body = r.method + ":" + r.body;
    return out;
  });
  CURL* h = curl_easy_init();
  std::string body;
  curl_easy_setopt(h, CURLOPT_URL, srv.URL("/api").c_str());
  // Setting this option turns the request into a POST. libcurl keeps only the pointer, which is
  // fine for a literal.
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, "abc");
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, +[](char* p, size_t s, size_t n, void* u) {
    static_cast<std::string*>(u)->append(p, s * n);
    return s * n;
  });
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
  EXPECT_EQ(curl_easy_perform(h), CURLE_OK);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(h);
  EXPECT_EQ(status, 201);
  EXPECT_EQ(body, "POST:abc");
  EXPECT_EQ(srv.Requests("/api").at(0).body, "abc");
}

// The destructor must end connections that are stalled or paced instead of waiting for them.
TEST(HttpServerShutdown, EndsStalledAndPacedConnections) {
  // The optional allows the server to be destroyed in the middle of the test while both client
  // sockets stay open.
  std::optional<HttpServer> srv(std::in_place);
  srv->AddFile("/stall", RandomBytes(1000), {.stallAfterBytes = 10});
  // 1048576 bytes at 1000 bytes/s would take over 17 minutes, so a destructor that waited for the
  // transfer could not go unnoticed.
  srv->AddFile("/slow", RandomBytes(1 << 20), {.rateLimit = 1000});
  RawConn stalled(srv->Port()), slow(srv->Port());
  stalled.Send("GET /stall HTTP/1.1\r\nHost: x\r\n\r\n");
  slow.Send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string got = stalled.ReadAtLeast(1);
  // Reading the head and all ten bytes first makes sure the stall has been reached before the
  // server is destroyed.
  got = stalled.ReadAtLeast(got.find("\r\n\r\n") + 4 + 10);
  slow.ReadAtLeast(1);
  srv.reset();
  stalled.ReadToClose();
  slow.ReadToClose();
  // Stays false when a read times out or the connection is reset, so this demands that the server
  // really closed its side.
  EXPECT_TRUE(stalled.closed());
  EXPECT_TRUE(slow.closed());
}
