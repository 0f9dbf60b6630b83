#include "core/transport.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "core/probe.h"
#include "support/http_server.h"

using namespace corvel;
using namespace corvel::core;
using namespace std::chrono_literals;

namespace {

// Collects an answer's head and body.
struct collect : BodySink {
  // Returning true lets the transfer go on to the body.
  bool onResponse(const Response& r) override {
    resp = r;
    return true;
  }
  // The body may arrive in several pieces, so they are appended, and by length because the data
  // may contain NUL bytes.
  bool onBody(const char* d, size_t n) override {
    body.append(d, n);
    return true;
  }
  Response resp;
  std::string body;
};

// An empty Error means success. After a failure c may still hold what had arrived by then.
Error get(const std::string& url, collect& c, Header h = {}) {
  Request req;
  req.url = url;
  req.header = std::move(h);
  return httpClient().Get(req, c);
}

TEST(Transport, SendsOnlyTheRequestsHeadersOverHttp11WithoutCompression) {
  HttpServer srv;
  srv.AddFile("/f", "hello");
  collect c;
  // The Host entry must lose against the address in the URL, and the two X-Test values must arrive
  // as two header lines.
  ASSERT_FALSE(get(srv.URL("/f"), c, {{"X-Test", {"1", "2"}}, {"Host", {"evil.example"}}}));
  EXPECT_EQ(c.resp.status, 200);
  EXPECT_EQ(c.resp.statusText, "200 OK");
  EXPECT_EQ(c.body, "hello");
  EXPECT_EQ(c.resp.contentLength(), 5);
  auto r = srv.Requests("/f").at(0);
  EXPECT_EQ(r.version, "HTTP/1.1");
  // Without Accept-Encoding the server isn't invited to compress, so lengths and offsets refer to
  // the file's own bytes. libcurl sends an Accept header by default, so its absence has to be
  // arranged.
  EXPECT_FALSE(r.HasHeader("Accept-Encoding"));
  EXPECT_FALSE(r.HasHeader("Accept"));
  EXPECT_FALSE(r.HasHeader("Cookie"));
  EXPECT_EQ(r.Header("Host"), "127.0.0.1:" + std::to_string(srv.Port()));
  int xtest = 0;
  // Counts lines instead of looking the name up, since a lookup could not tell one line from two.
  for (const auto& [k, v] : r.headers) xtest += k == "X-Test";
  EXPECT_EQ(xtest, 2);
}

// A request whose headers are decided late, ended before it could go out, leaves its callback
// on nothing: the next request (on the handle it gave back) goes out as it is, nothing late
// called for it (before, it called the first one's callback through a gone frame).
TEST(Transport, ARequestEndedBeforeItWentOutLeavesNothingForTheNext) {
  HttpServer srv;
  srv.AddFile("/a", "hello");
  int lateCalls = 0;
  for (int i = 0; i < 3; i++) {
    Context ended = Context::Background().WithCancel();
    ended.Cancel();
    Request late;
    late.url = srv.URL("/a");
    late.ctx = ended;
    late.lateHeaders = [&]() -> std::optional<Header> {
      lateCalls++;
      return Header{};
    };
    collect none;
    EXPECT_TRUE(httpClient().Get(late, none));
    Request plain;
    plain.url = srv.URL("/a");
    collect c;
    ASSERT_FALSE(httpClient().Get(plain, c));
    EXPECT_EQ(c.body, "hello");
  }
  EXPECT_EQ(lateCalls, 0);
}

TEST(Transport, HeaderValuesThatWouldSplitTheRequestAreRefused) {
  HttpServer srv;
  srv.AddFile("/f", "x");
  // The NUL case passes its length of 3: built from the bare literal, the string would end at "a"
  // and be a valid value.
  for (const std::string& bad : std::vector<std::string>{"a\r\nX-Injected: 1", "a\nb", std::string("a\0b", 3)}) {
    collect c;
    Error err = get(srv.URL("/f"), c, {{"X-Test", {bad}}});
    EXPECT_TRUE(IsPermanent(err)) << err.message();
  }
  collect c;
  EXPECT_TRUE(IsPermanent(get(srv.URL("/f"), c, {{"Bad Name", {"1"}}})));
  // Zero covers the three bad values and the bad name: they are refused before anything is sent.
  EXPECT_EQ(srv.RequestCount(), 0);
}

TEST(Transport, RedirectsAreFollowedUpToTen) {
  HttpServer srv;
  srv.AddFile("/file.bin", "payload");
  // Ten redirects are exactly the limit and still reach the file; the chain of eleven is one too
  // many. The two chains also use different redirect statuses.
  srv.AddRedirectChain("/ten", 10, "/file.bin", 301);
  srv.AddRedirectChain("/eleven", 11, "/file.bin", 307);
  collect c;
  ASSERT_FALSE(get(srv.URL("/ten"), c));
  EXPECT_EQ(c.body, "payload");
  EXPECT_EQ(c.resp.finalURL, srv.URL("/file.bin"));
  collect d;
  Error err = get(srv.URL("/eleven"), d);
  EXPECT_EQ(err.message(), "stopped after 10 redirects");
  // The one request comes from the first chain; the second stopped before it reached the file.
  EXPECT_EQ(srv.RequestCount("/file.bin"), 1);
}

// Credentials go along to the first host only; everything else follows the redirect.
TEST(Transport, CrossHostRedirectDropsCredentialHeaders) {
  HttpServer srv;
  srv.AddFile("/file.bin", "payload");
  srv.AddRedirect("/same", "/file.bin");
  // Same server and port, but named localhost instead of 127.0.0.1. The differing name alone makes
  // it another host.
  srv.AddRedirect("/cross", srv.URLOn("localhost", "/file.bin"));
  Header h{{"Cookie", {"session=1"}},
           {"Authorization", {"Bearer x"}},
           {"Www-Authenticate", {"Basic"}},
           {"Referer", {"https://page.example/"}},
           {"Range", {"bytes=0-3"}},
           {"User-Agent", {"Agent/1"}}};
  for (auto [path, keepsCredentials] : {std::pair{"/same", true}, std::pair{"/cross", false}}) {
    SCOPED_TRACE(path);
    // Both paths end at /file.bin, so without clearing, at(0) would return the previous round's
    // request.
    srv.ClearRequests();
    collect c;
    ASSERT_FALSE(get(srv.URL(path), c, h));
    auto first = srv.Requests(path).at(0);
    auto last = srv.Requests("/file.bin").at(0);
    EXPECT_EQ(first.Header("Cookie"), "session=1");
    // The same-host round expects these three to survive, which shows that the drop depends on the
    // host and not on the redirect.
    for (const char* name : {"Cookie", "Authorization", "WWW-Authenticate"})
      EXPECT_EQ(last.HasHeader(name), keepsCredentials) << name;
    EXPECT_EQ(last.Header("Referer"), "https://page.example/");
    EXPECT_EQ(last.Header("Range"), "bytes=0-3");
    EXPECT_EQ(last.Header("User-Agent"), "Agent/1");
  }
}

// The proxy is proxyFunc's choice alone: libcurl must not pick one up from the environment.
TEST(Transport, EnvironmentProxiesAreNotUsedBehindTheProxyChoice) {
  HttpServer srv;
  srv.AddFile("/f", "direct");
  // Nothing is expected to listen on port 1, so a transfer that used either variable would fail
  // instead of returning the file. libcurl reads http_proxy in lower case only.
  setenv("http_proxy", "http://127.0.0.1:1", 1);
  setenv("ALL_PROXY", "http://127.0.0.1:1", 1);
  collect c;
  Error err = get(srv.URL("/f"), c);
  // Removed before the checks, because the environment belongs to the whole process and later
  // tests would see it.
  unsetenv("http_proxy");
  unsetenv("ALL_PROXY");
  EXPECT_FALSE(err) << err.message();
  EXPECT_EQ(c.body, "direct");
}

TEST(Transport, CancellationAbortsAWaitingRequestAtOnce) {
  HttpServer srv;
  // The head is held back for 20 s, so the client is still waiting for an answer when the cancel
  // comes.
  srv.AddFile("/slow", "x", {.headerDelay = 20s});
  Request req;
  req.url = srv.URL("/slow");
  req.ctx = Context::Background().WithCancel();
  std::thread canceller([&] {
    // Waiting for the request to arrive makes sure that a request under way is cancelled, not one
    // that has yet to be sent.
    srv.WaitForRequests("/slow", 1);
    req.ctx.Cancel();
  });
  collect c;
  auto t0 = Clock::now();
  Error err = httpClient().Get(req, c);
  // Joined before the checks: destroying a thread that is still joinable would end the program.
  canceller.join();
  EXPECT_TRUE(err.Is(ErrCanceled)) << err.message();
  // Well under the 20 s delay, so the return can't come from the server finally answering.
  EXPECT_LT(Clock::now() - t0, 5s);
}

TEST(Transport, RefusedConnectionIsATransportError) {
  HttpServer srv;
  std::string url = srv.URL("/x");
  collect c;
  {
    HttpServer other;  // take a port, then free it
    // The address outlives the server, whose destructor runs at the closing brace and leaves the
    // port without a listener.
    url = other.URL("/x");
  }
  Error err = get(url, c);
  ASSERT_TRUE(err);
  // Not permanent, so a caller may try again: the server could be back later.
  EXPECT_FALSE(IsPermanent(err));
  EXPECT_NE(err.message().find("connection refused"), std::string::npos) << err.message();
}

TEST(Transport, SinkMayStopTheAnswer) {
  HttpServer srv;
  srv.AddFile("/big", RandomBytes(8 << 20, 2));
  struct stopAfterFirst : BodySink {
    bool onResponse(const Response&) override { return true; }
    bool onBody(const char*, size_t n) override {
      got += n;
      // Refuses further data after the first piece, which is already counted in got.
      return false;
    }
    size_t got = 0;
  } s;
  Request req;
  req.url = srv.URL("/big");
  // A stop asked for by the sink is not reported as an error.
  EXPECT_FALSE(httpClient().Get(req, s));
  EXPECT_GT(s.got, 0u);
  // Fewer than the 8388608 bytes on offer, so the rest was not delivered.
  EXPECT_LT(s.got, size_t(8 << 20));
}

// Many transfers at once from many threads share the client.
TEST(Transport, ManyConcurrentTransfers) {
  HttpServer srv;
  std::string body = RandomBytes(200000, 3);
  srv.AddFile("/f", body);
  std::atomic<int> good{0};
  std::vector<std::thread> ts;
  // 12 threads with 5 transfers apiece make the 60 expected below.
  for (int t = 0; t < 12; t++)
    ts.emplace_back([&] {
      for (int i = 0; i < 5; i++) {
        collect c;
        // A failed transfer or a differing body leaves the count short. The counter is atomic
        // because the threads share it.
        if (!get(srv.URL("/f"), c) && c.body == body) good++;
      }
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(good.load(), 60);
  // Without reuse 60 transfers would need 60 connections; the bound of 24 leaves room for two per
  // thread.
  EXPECT_LE(srv.ConnectionCount(), 12 * 2);  // connections are reused
}

// One answer of `length` bytes whose body leaves in pieces: `pieces` writes of `pieceBytes`
// `gap` apart (each its own packet), then the rest at once; then the connection is closed.
class piecesServer {
 public:
  piecesServer(int64_t length, int pieces, int pieceBytes, std::chrono::microseconds gap) {
    listen_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(listen_, reinterpret_cast<sockaddr*>(&a), len) != 0 || listen(listen_, 1) != 0 ||
        getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      throw std::runtime_error("piecesServer: cannot listen");
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([=, this] {
      int fd = accept(listen_, nullptr, nullptr);
      if (fd < 0) return;
      int one = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      std::string head;
      char c;
      while (!head.ends_with("\r\n\r\n") && read(fd, &c, 1) == 1) head += c;
      auto send = [&](const std::string& s) { return write(fd, s.data(), s.size()) == static_cast<ssize_t>(s.size()); };
      bool ok = send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n");
      int64_t sent = 0;
      for (int i = 0; ok && i < pieces && !stop_; i++) {
        ok = send(std::string(pieceBytes, 'p'));
        sent += pieceBytes;
        std::this_thread::sleep_for(gap);
      }
      if (ok && !stop_) send(std::string(length - sent, 'r'));
      close(fd);
    });
  }
  ~piecesServer() {
    stop_ = true;
    shutdown(listen_, SHUT_RDWR);
    thread_.join();
    close(listen_);
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/f"; }

 private:
  int listen_ = -1, port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Counts the body's deliveries, and those that came before the first byte of the rest.
struct countPieces : BodySink {
  bool onResponse(const Response&) override { return true; }
  bool onBody(const char* d, size_t n) override {
    calls++;
    if (got == 0 || body.back() == 'p') piecesCalls++;
    body.append(d, n);
    got += n;
    return true;
  }
  int calls = 0, piecesCalls = 0;
  int64_t got = 0;
  std::string body;
};

// A long body arriving a packet at a time is read in stretches, not woken for every packet.
// (libcurl hands a read on in pieces of at most 16 KiB, so the sink sees a stretch as several.)
TEST(Transport, ALongBodyInSmallPacketsIsReadInStretches) {
  constexpr int64_t length = 2 << 20;
  constexpr int pieces = 800;
  piecesServer srv(length, pieces, 1448, std::chrono::microseconds(250));
  countPieces c;
  Request req;
  req.url = srv.URL();
  ASSERT_FALSE(httpClient().Get(req, c));
  ASSERT_EQ(c.got, length);
  EXPECT_EQ(c.body.find('r'), size_t(pieces) * 1448);
  // Woken for each packet or two, it would be hundreds.
  EXPECT_LT(c.piecesCalls, pieces / 4);
}

// What trickles in while much of the body is still to come is read as it comes, not held back
// until a stretch has gathered.
TEST(Transport, ATrickleIsReadWhileMuchIsStillToCome) {
  constexpr int pieces = 6;
  piecesServer srv(1 << 20, pieces, 100, std::chrono::milliseconds(250));
  countPieces c;
  Request req;
  req.url = srv.URL();
  ASSERT_FALSE(httpClient().Get(req, c));
  ASSERT_EQ(c.got, 1 << 20);
  EXPECT_GE(c.piecesCalls, pieces / 2);
}

// ---- probing against the server ----

TEST(DoProbe, RangeAnswerGivesSizeValidatorsAndName) {
  HttpServer srv;
  srv.AddFile("/dl", RandomBytes(12345, 4),
              {.contentType = "application/zip", .contentDisposition = "attachment; filename=\"report.zip\""});
  auto p = DoProbe(srv.URL("/dl"), {});
  ASSERT_TRUE(p.ok()) << p.error().message();
  // The probe asks for one byte, so the size has to come from the total in Content-Range, as in
  // "bytes 0-0/12345", and not from the length of the body.
  EXPECT_EQ(p->Size, 12345);
  EXPECT_TRUE(p->Ranges);
  EXPECT_EQ(p->FinalURL, srv.URL("/dl"));
  EXPECT_EQ(p->Filename, "report.zip");
  EXPECT_EQ(p->ETag, srv.ETag("/dl"));
  EXPECT_EQ(p->LastModified, srv.LastModified("/dl"));
  EXPECT_EQ(p->ContentType, "application/zip");
  EXPECT_EQ(srv.Requests("/dl").at(0).Range(), "bytes=0-0");
}

TEST(DoProbe, SizeAndRangesFromTheKindOfAnswer) {
  HttpServer srv;
  // A size of -1 means unknown. An answer with "*" as its total is reported as having no range
  // support, although the server did answer the range.
  struct {
    const char* name;
    FileOptions opts;
    int64_t size;
    bool ranges;
  } cases[] = {
      {"asterisk total", {.unknownTotal = true}, -1, false},
      {"chunked whole answer", {.ignoreRanges = true, .chunked = true}, -1, false},
      {"whole answer with length", {.ignoreRanges = true}, 50000, false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    srv.AddFile("/f", RandomBytes(50000, 5), c.opts);
    auto p = DoProbe(srv.URL("/f"), {});
    ASSERT_TRUE(p.ok()) << p.error().message();
    EXPECT_EQ(p->Size, c.size);
    EXPECT_EQ(p->Ranges, c.ranges);
  }
}

// A server that sends the whole file to the one-byte probe costs at most a little of it.
TEST(DoProbe, WholeFileAnswerIsNotDownloaded) {
  HttpServer srv;
  // At 16 MiB/s the 64 MiB would take about four seconds, which gives the probe time to hang up
  // while most of the file is unsent.
  srv.AddFile("/big", RandomBytes(64 << 20, 6), {.ignoreRanges = true, .rateLimit = 16 << 20});
  auto p = DoProbe(srv.URL("/big"), {});
  ASSERT_TRUE(p.ok()) << p.error().message();
  // The size is still known, from the announced length of the answer.
  EXPECT_EQ(p->Size, 64 << 20);
  EXPECT_LT(srv.Requests("/big").at(0).bodyBytesSent, 16 << 20);
}

TEST(DoProbe, StatusDecidesRetryable) {
  HttpServer srv;
  // Server errors, 408 and 429 may pass with time and stay retryable; 404 and 403 are permanent.
  struct {
    int status;
    std::string text;
    bool permanent;
  } cases[] = {
      {503, "server returned 503 Service Unavailable", false}, {500, "server returned 500 Internal Server Error", false},
      {408, "server returned 408 Request Timeout", false},     {429, "server returned 429 Too Many Requests", false},
      {404, "server returned 404 Not Found", true},            {403, "server returned 403 Forbidden", true},
  };
  for (const auto& c : cases) {
    srv.AddFile("/f", "x", {.failStatus = c.status});
    auto p = DoProbe(srv.URL("/f"), {});
    ASSERT_FALSE(p.ok());
    EXPECT_EQ(p.error().message(), c.text);
    EXPECT_EQ(IsPermanent(p.error()), c.permanent) << c.status;
  }
}

TEST(DoProbe, UserAgentAndRangeRules) {
  HttpServer srv;
  srv.AddFile("/f", "abc");
  // Lower-case names show that matching ignores case: "range" gives way to the probe's own, while
  // "cookie" is passed on.
  ASSERT_TRUE(DoProbe(srv.URL("/f"), {{"range", {"bytes=5-"}}, {"cookie", {"a=b"}}}).ok());
  ASSERT_TRUE(DoProbe(srv.URL("/f"), {{"user-agent", {"Mine/2"}}}).ok());
  auto reqs = srv.Requests("/f");
  EXPECT_EQ(reqs[0].Range(), "bytes=0-0");  // the job's Range never reaches the server
  // Used because the first probe named no agent; the second one's own value replaces it.
  EXPECT_EQ(reqs[0].Header("User-Agent"), defaultUserAgent);
  EXPECT_EQ(reqs[0].Header("Cookie"), "a=b");
  EXPECT_EQ(reqs[1].Header("User-Agent"), "Mine/2");
}

TEST(DoProbe, RedirectChainEndsAtTheAnsweringAddress) {
  HttpServer srv;
  srv.AddFile("/cdn/file.iso", RandomBytes(1000, 7));
  // Three hops, the last one to another host name, so the final address differs from the start in
  // both host and path.
  srv.AddRedirectChain("/go", 3, srv.URLOn("localhost", "/cdn/file.iso"));
  auto p = DoProbe(srv.URL("/go"), {});
  ASSERT_TRUE(p.ok()) << p.error().message();
  EXPECT_EQ(p->FinalURL, srv.URLOn("localhost", "/cdn/file.iso"));
  // With no Content-Disposition the name comes from the final address; the starting path would
  // have given "go".
  EXPECT_EQ(p->Filename, "file.iso");
  EXPECT_EQ(p->Size, 1000);
}

TEST(DoProbe, NoServerMeansCouldNotConnect) {
  std::string url;
  {
    HttpServer gone;
    url = gone.URL("/f");
  }
  auto p = DoProbe(url, {});
  ASSERT_FALSE(p.ok());
  EXPECT_TRUE(p.error().message().starts_with("couldn't connect: ")) << p.error().message();
  // An unreachable server is worth another try, unlike a 404.
  EXPECT_FALSE(IsPermanent(p.error()));
}

TEST(DoProbe, SignInPageIsRefusedByThePageCheck) {
  HttpServer srv;
  srv.AddFile("/login", "", {.html = true});
  auto p = DoProbe(srv.URL("/login"), {});
  // The probe itself accepts an HTML answer. Refusing it is left to PageInsteadOfFile, which also
  // gets the name of the wanted file.
  ASSERT_TRUE(p.ok()) << p.error().message();
  Error err = PageInsteadOfFile(*p, "setup.exe");
  EXPECT_TRUE(err.message().starts_with("the site sent a sign-in page")) << err.message();
}

}  // namespace
