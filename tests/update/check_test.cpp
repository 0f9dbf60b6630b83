/*
 * Runs the update check against a local HTTPS server and pins the request it sends, the reply
 * fields it returns, the errors it reports and how it ends early. A test builds an Endpoint with a
 * canned or scripted responder, calls check with options that carry the server's URL and
 * certificate, then examines the result and, in some tests, the requests the server recorded. Each
 * Endpoint owns its server, so recorded requests do not mix between cases.
 */
#include <gtest/gtest.h>

#include <thread>

#include "support/tempdir.h"
#include "support/tls_server.h"
#include "update/update.h"

using namespace corvel;
using namespace corvel::update;
using namespace std::chrono_literals;

namespace {

constexpr const char* kPath = "/api/brisko/update.php";

// An update endpoint over HTTPS on loopback whose certificate the check is told to trust.
class Endpoint {
 public:
  explicit Endpoint(TlsServer::Responder respond) : server_(dir_.path(), std::move(respond)) {}
  static Endpoint Replying(int status, std::string reason, std::string body) {
    // Captures by copy, because the responder is called after this function's arguments are gone.
    return Endpoint([=](const std::string&) { return TlsServer::Answer(status, reason, body); });
  }

  CheckOptions Options(std::chrono::milliseconds limit = 10s) const {
    CheckOptions o;
    o.endpoint = server_.URL(kPath);
    o.limit = limit;
    o.caFile = server_.CertFile();
    return o;
  }
  corvel::Result<Status> Check(std::string_view current, const Context& ctx = Context::Background()) const {
    return check(ctx, current, Options());
  }
  TlsServer& server() { return server_; }

 private:
  // Must stay declared before server_, which is built from its path: members are initialised in
  // declaration order and destroyed in reverse, so the server also goes before its directory.
  TempDir dir_;
  TlsServer server_;
};

}  // namespace

TEST(Check, SendsExactRequest) {
  Endpoint ep = Endpoint::Replying(200, "OK", R"({"latest":"1.1.2"})");
  ASSERT_TRUE(ep.Check("1.1.2").ok());
  auto requests = ep.server().Requests();
  ASSERT_EQ(requests.size(), 1u);
  // The whole head is compared, so an added, missing or reordered header fails the test. The
  // running version appears twice, in the query and in the User-Agent.
  EXPECT_EQ(requests[0], "GET /api/brisko/update.php?v=1.1.2 HTTP/1.1\r\n"
                         "Host: 127.0.0.1:" + std::to_string(ep.server().Port()) + "\r\n"
                         "User-Agent: CorvelDownloadManager/1.1.2\r\n"
                         "Cache-Control: no-cache\r\n");
}

TEST(Check, ReadsTheReply) {
  struct Case {
    const char* name;
    const char* current;
    const char* body;
    Status want;  // Current is filled in from current
  };
  // Pieces compare as numbers and missing ones count as zero: 1.1.10 is newer than 1.1.2 because
  // 10 > 2, while 1.1 is older because its third piece is 0. An unreadable running version such as
  // dev is not reported as outdated. Latest loses its outer whitespace but keeps its v, and a page
  // address survives with a lower-case http or https scheme.
  const Case cases[] = {
      {"same version", "1.1.2", R"({"latest":"1.1.2"})", {"", "1.1.2", false, "", "", false}},
      {"newer patch", "1.1.2", R"({"latest":"1.1.10"})", {"", "1.1.10", false, "", "", true}},
      {"running is newer", "1.1.2", R"({"latest":"1.1"})", {"", "1.1", false, "", "", false}},
      {"equal with zero", "1.1.2", R"({"latest":"1.1.2.0"})", {"", "1.1.2.0", false, "", "", false}},
      {"older", "1.1.2", R"({"latest":"1.0.9"})", {"", "1.0.9", false, "", "", false}},
      {"trimmed, with v", "1.1.2", R"({"latest":"  v1.2.0\n"})", {"", "v1.2.0", false, "", "", true}},
      {"unreadable running version", "dev", R"({"latest":"9.9"})", {"", "9.9", false, "", "", false}},
      {"all fields", "1.1.2",
       R"({"latest":"2.0","force":true,"url":"https://get.example/dl","message":"Please update","extra":[1]})",
       {"", "2.0", true, "https://get.example/dl", "Please update", true}},
      {"plain http page kept", "1.1.2", R"({"latest":"2.0","url":"http://get.example/"})",
       {"", "2.0", false, "http://get.example/", "", true}},
      {"ftp page dropped", "1.1.2", R"({"latest":"2.0","url":"ftp://get.example/"})", {"", "2.0", false, "", "", true}},
      {"upper-case scheme dropped", "1.1.2", R"({"latest":"2.0","url":"HTTPS://get.example/"})",
       {"", "2.0", false, "", "", true}},
      {"forced but not older", "1.1.2", R"({"latest":"1.1.2","force":true})", {"", "1.1.2", true, "", "", false}},
      {"null fields stay empty", "1.1.2", R"({"latest":"1.1.2","url":null,"force":null})",
       {"", "1.1.2", false, "", "", false}},
  };
  for (const auto& c : cases) {
    Endpoint ep = Endpoint::Replying(200, "OK", c.body);
    auto got = ep.Check(c.current);
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().message();
    Status want = c.want;
    want.Current = c.current;
    EXPECT_EQ(DumpCompact(ToJson(*got)), DumpCompact(ToJson(want))) << c.name;
  }
  Endpoint forced = Endpoint::Replying(200, "OK", R"({"latest":"1.2","force":true})");
  EXPECT_TRUE(forced.Check("1.1.2")->Blocking());
}

TEST(Check, Failures) {
  struct Case {
    const char* name;
    int status;
    const char* reason;
    std::string body;
    std::string want;  // exact message, or "" for any decoder message
  };
  const std::string noVersion = "update server sent no usable version";
  // The status is judged before the body: the 404 carries a readable version and still fails with
  // the status text. Valid JSON without a usable version gets one fixed message, while a body that
  // is not JSON, or a numeric latest, gets the decoder's own. In the last case the cut falls
  // inside the run of m's, so the string never closes.
  const Case cases[] = {
      {"503", 503, "Service Unavailable", "{}", "update server answered 503 Service Unavailable"},
      {"404 with a version", 404, "Not Found", R"({"latest":"9"})", "update server answered 404 Not Found"},
      {"upper-case V", 200, "OK", R"({"latest":"V1.2.0"})", noVersion},
      {"suffix", 200, "OK", R"({"latest":"1.2-beta"})", noVersion},
      {"empty piece", 200, "OK", R"({"latest":"1..2"})", noVersion},
      {"negative piece", 200, "OK", R"({"latest":"1.-2"})", noVersion},
      {"empty", 200, "OK", R"({"latest":""})", noVersion},
      {"missing", 200, "OK", R"({"version":"1.2"})", noVersion},
      {"null reply", 200, "OK", "null", noVersion},
      {"not JSON", 200, "OK", "<html>", ""},
      {"wrong type", 200, "OK", R"({"latest":1.2})", ""},
      {"cut at 64 KiB", 200, "OK", R"({"latest":"1.2","message":")" + std::string(70000, 'm') + "\"}", ""},
  };
  for (const auto& c : cases) {
    Endpoint ep = Endpoint::Replying(c.status, c.reason, c.body);
    auto got = ep.Check("1.1.2");
    ASSERT_FALSE(got.ok()) << c.name;
    if (!c.want.empty()) {
      EXPECT_EQ(got.error().message(), c.want) << c.name;
    } else {
      // The decoder's wording is not pinned. It has to differ from the no-version message, which
      // shows that decoding itself failed.
      EXPECT_FALSE(got.error().message().empty()) << c.name;
      EXPECT_NE(got.error().message(), noVersion) << c.name;
    }
  }
}

TEST(Check, ReadsOnlyTheFirst64KiB) {
  // Valid JSON and padding up to exactly 65536 bytes; the junk after it is never read.
  std::string body = R"({"latest":"1.2.0"})";
  // The JSON takes 18 bytes, so 65518 spaces follow and the junk starts at offset 65536. Reading
  // one byte more would bring in the j and make the text invalid.
  body += std::string(65536 - body.size(), ' ') + "junk";
  Endpoint ep = Endpoint::Replying(200, "OK", body);
  auto got = ep.Check("1.1.2");
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got->Latest, "1.2.0");
}

TEST(Check, FollowsRedirects) {
  Endpoint ep([](const std::string& head) {
    if (head.starts_with("GET /api/brisko/update.php?v=1.1.2 "))
      return std::string("HTTP/1.1 302 Found\r\nLocation: /moved?v=1.1.2\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    return TlsServer::Answer(200, "OK", R"({"latest":"1.3"})");
  });
  auto got = ep.Check("1.1.2");
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got->Latest, "1.3");
  EXPECT_EQ(ep.server().Requests().size(), 2u);
}

TEST(Check, RefusesAnUntrustedCertificate) {
  Endpoint ep = Endpoint::Replying(200, "OK", R"({"latest":"1.3"})");
  CheckOptions options = ep.Options();
  options.caFile.clear();  // the system's trust store does not know the test certificate
  auto got = check(Context::Background(), "1.1.2", options);
  ASSERT_FALSE(got.ok());
  EXPECT_NE(got.error().message().find("certificate"), std::string::npos) << got.error().message();
  // The handshake fails before any HTTP is sent, so the server has recorded no request.
  EXPECT_TRUE(ep.server().Requests().empty());
}

TEST(Check, EndsAtTheTimeLimitOrWhenCancelled) {
  auto slow = [](const std::string&) {
    // Five times the 200 ms used below, so the limit or the cancel comes well before the reply.
    std::this_thread::sleep_for(1000ms);
    return TlsServer::Answer(200, "OK", R"({"latest":"1.3"})");
  };
  {
    Endpoint ep(slow);
    auto got = check(Context::Background(), "1.1.2", ep.Options(200ms));
    ASSERT_FALSE(got.ok());
    EXPECT_TRUE(got.error().Is(ErrDeadlineExceeded)) << got.error().message();
  }
  {
    Endpoint ep(slow);
    Context ctx = Context::Background().WithCancel();
    std::thread canceller([&] {
      std::this_thread::sleep_for(200ms);
      ctx.Cancel();
    });
    // Keeps the default 10-second limit, so the cancel after 200 ms is what ends the call.
    auto got = check(ctx, "1.1.2", ep.Options());
    // Joined before the assertions: a failing ASSERT returns from the test, and destroying a
    // thread that is still joinable terminates the program.
    canceller.join();
    ASSERT_FALSE(got.ok());
    EXPECT_TRUE(got.error().Is(ErrCanceled)) << got.error().message();
  }
}

TEST(Check, NoServer) {
  CheckOptions options;
  {
    Endpoint ep = Endpoint::Replying(200, "OK", "{}");
    options = ep.Options();
  }  // stopped: nothing listens on its port any more
  auto got = check(Context::Background(), "1.1.2", options);
  ASSERT_FALSE(got.ok());
  EXPECT_FALSE(got.error().message().empty());
}
