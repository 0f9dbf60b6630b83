#include "core/error_kind.h"

#include <gtest/gtest.h>

#include "core/probe.h"
#include "core/worker.h"
#include "support/http_server.h"
#include "support/loopback.h"

using namespace corvel;
using namespace corvel::core;

TEST(ErrorKind, OfTheEngineMessages) {
  struct Case {
    Error err;
    std::string kind;
  };
  const Case cases[] = {
      {Permanent(Error::New("server returned 404 Not Found")), "not-found"},
      {Errorf("worker 2: exhausted retries: %w", Error::New("unexpected status 404 Not Found")), "not-found"},
      {Permanent(Error::New("server returned 403 Forbidden")), "forbidden"},
      {Permanent(Error::New("server returned 401 Unauthorized")), "forbidden"},
      {Permanent(Error::New("unexpected status 410 Gone")), "forbidden"},
      {permanentError(Errorf("%w (got text/html, 120 bytes): the partial file is kept", errLinkStopped)), "forbidden"},
      {Permanent(Error::New("the server sent a web page instead of a.zip: the link may have expired")), "forbidden"},
      {Permanent(Error::New("the site sent a sign-in page instead of the file: sign in again")), "forbidden"},
      {Error::New("couldn't connect: failed to connect to 127.0.0.1 port 9: couldn't connect to server"),
       "unreachable"},
      {Error::New("recv failure: connection reset by peer"), "unreachable"},
      {Offline(Error::New("could not resolve host: files.example")), "unreachable"},
      {Error::New("connection timed out after 15001 milliseconds"), "unreachable"},
      {Errorf("worker 0: exhausted retries: %w", Error::New("connection stalled (no data for 20s)")), "unreachable"},
      {errFileChanged, "changed"},
      {Errorf("worker 1: %w", errFileChanged), "changed"},
      {Error::Wrap("not enough space in /dl for big.iso: it needs 4.0 GiB", errDiskFull), "disk-full"},
      {Permanent(Error::New("write /dl/a.bin: no space left on device")), "disk-full"},
      {Error::New("checksum mismatch \u2014 file is corrupt or not the expected one (got ab12)"), "checksum"},
      {Error::New("unsupported checksum type \"crc\" (use md5, sha1, sha256 or sha512)"), "checksum"},
      {Errorf("worker 0: exhausted retries: %w", Error::New("unexpected status 503 Service Unavailable")), "server"},
      {Error::New("server returned 500 Internal Server Error"), "server"},
      {Error::New("server returned 429 Too Many Requests"), "server"},
      {Permanent(Error::New("Content-Range start 100 != requested 0")), "server"},
      {Error::New("the server sent no data for the requested range"), "server"},
      {Permanent(Error::New("the server sent conflicting Content-Length headers")), "server"},
      {Error::New("segment: server returned 502 Bad Gateway"), "server"},
      {Error::New("couldn't connect: stopped after 10 redirects"), "server"},
      {Error::New("couldn't connect: failed to parse Location header \"file:///etc/passwd\": unsupported protocol"),
       "server"},
      {Error::New("create file: allocate /dl/a.iso: file too large"), "disk-full"},
      {Error::New("server returned 418 I'm a teapot"), ""},
      {Error::New("create dir: mkdir /x: permission denied"), ""},
      {Error{}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ErrorKindOf(c.err), c.kind) << c.err.message();
}

// The kinds of what the probe itself returns, from a live server and a closed port.
TEST(ErrorKind, OfRealProbes) {
  HttpServer srv;
  srv.Handle("/gone", [](const HttpRequest&) { return HttpResponse{.status = 410}; });
  srv.Handle("/busy", [](const HttpRequest&) { return HttpResponse{.status = 503}; });
  EXPECT_EQ(ErrorKindOf(DoProbe(srv.URL("/missing"), {}).error()), "not-found");
  EXPECT_EQ(ErrorKindOf(DoProbe(srv.URL("/gone"), {}).error()), "forbidden");
  EXPECT_EQ(ErrorKindOf(DoProbe(srv.URL("/busy"), {}).error()), "server");
  auto closed = DoProbe("http://127.0.0.1:" + std::to_string(FreeLoopbackPort()) + "/f", {});
  EXPECT_EQ(ErrorKindOf(closed.error()), "unreachable") << closed.error().message();
}
