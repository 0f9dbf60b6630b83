/*
 * Calls Page against HTTP and TLS servers started inside the tests and checks the links, title or
 * error it returns. A test registers an answer for a path, fetches it with a context, and then
 * reads either the result or the error message. What the server recorded shows what was sent,
 * which is how the header and certificate tests get their evidence. The error texts are compared
 * too, since they differ between a bad address, a failed connection, a bad status and a broken
 * body.
 */
#include <gtest/gtest.h>

#include "base/strings.h"
#include "core/transport.h"
#include "grab/grab.h"
#include "support/http_server.h"
#include "support/tempdir.h"
#include "support/tls_server.h"

using namespace corvel;
using namespace corvel::grab;
using namespace std::chrono_literals;

namespace {

// Tests start from these options and add a status, a delay or a dropped connection.
FileOptions htmlFile() {
  FileOptions o;
  o.contentType = "text/html; charset=utf-8";
  return o;
}

std::vector<std::string> urls(const grab::Result& r) {
  std::vector<std::string> out;
  for (const auto& l : r.Links) out.push_back(l.URL);
  return out;
}

}  // namespace

TEST(Page, LinksResolveAgainstTheAddressThatAnswered) {
  HttpServer srv;
  srv.AddRedirect("/start", "/dir/sub/page.html");
  srv.AddFile("/dir/sub/page.html", "<title>Files</title><a href='file.zip'>file</a><a href='../up.pdf'>up</a>",
              htmlFile());
  // The links must resolve against the redirect's target: '../up.pdf' from /dir/sub/page.html is
  // /dir/up.pdf. Against /start it would have been /up.pdf.
  auto got = Page(Context::Background(), srv.URL("/start"));
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got->Title, "Files");
  EXPECT_EQ(urls(*got), (std::vector<std::string>{srv.URL("/dir/sub/file.zip"), srv.URL("/dir/up.pdf")}));
}

TEST(Page, ExtraHeadersAndTheDefaultUserAgent) {
  HttpServer srv;
  srv.AddFile("/p", "<a href=a.zip>a</a>", htmlFile());
  struct Case { Headers headers; std::string wantAgent; std::string wantCookie; };
  // The last row spells the header in lower case: it must still replace the default agent, not
  // travel beside it.
  const Case cases[] = {
      {{}, core::defaultUserAgent, ""},
      {{{"Cookie", {"session=1"}}, {"Referer", {"http://127.0.0.1/"}}}, core::defaultUserAgent, "session=1"},
      {{{"user-agent", {"Mine/2"}}}, "Mine/2", ""},
  };
  for (const auto& c : cases) {
    // Clears the previous round's record, so that the count of one below holds for this call
    // alone.
    srv.ClearRequests();
    auto got = Page(Context::Background(), srv.URL("/p"), c.headers);
    ASSERT_TRUE(got.ok()) << got.error().message();
    auto requests = srv.Requests("/p");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].Header("User-Agent"), c.wantAgent);
    EXPECT_EQ(requests[0].Header("Cookie"), c.wantCookie);
    int agents = 0;
    // Names are compared without regard to case, so a default sent next to the caller's
    // "user-agent" would make this 2.
    for (const auto& [name, value] : requests[0].headers) agents += EqualFold(name, "User-Agent");
    EXPECT_EQ(agents, 1);
  }
}

TEST(Page, StatusOtherThan200) {
  HttpServer srv;
  for (int status : {404, 403, 503}) {
    // The body holds a usable link, but with these statuses Page must return an error instead of
    // parsing it.
    FileOptions o = htmlFile();
    o.failStatus = status;
    srv.AddFile("/p", "<a href=a.zip>a</a>", o);
    auto got = Page(Context::Background(), srv.URL("/p"));
    ASSERT_FALSE(got.ok()) << status;
    EXPECT_EQ(got.error().message(), "page returned " + std::to_string(status) + " " +
                                         (status == 404 ? "Not Found" : status == 403 ? "Forbidden" : "Service Unavailable"));
  }
}

TEST(Page, ReadsAtMost8MiB) {
  HttpServer srv;
  std::string body = "<a href='/before.zip'>before</a><p>";
  // Fills the body up to 10 bytes before the cap. The closing p tag takes 4 of them, so the second
  // anchor has 6 bytes left and is cut inside its tag. Going over the cap is not an error: the
  // links before it are still returned.
  body += std::string(maxPageBytes - body.size() - 10, 'x');
  body += "</p><a href='/after.zip'>after</a>";  // begins 6 bytes before the cap
  srv.AddFile("/big", body, htmlFile());
  auto got = Page(Context::Background(), srv.URL("/big"));
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(urls(*got), (std::vector<std::string>{srv.URL("/before.zip")}));

  // The counterpart: the total is exactly maxPageBytes, so losing even the last byte would cut the
  // closing tag and the link with it.
  std::string exact = "<a href='/last.zip'>last</a>";  // ends exactly at the cap
  srv.AddFile("/exact", std::string(maxPageBytes - exact.size(), ' ') + exact, htmlFile());
  got = Page(Context::Background(), srv.URL("/exact"));
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(urls(*got), (std::vector<std::string>{srv.URL("/last.zip")}));
}

TEST(Page, TransportFailures) {
  HttpServer srv;
  FileOptions slow = htmlFile();
  // Far longer than the 200 ms deadline below, so the context ends the request before any header
  // arrives.
  slow.headerDelay = 5s;
  srv.AddFile("/slow", "<a href=a.zip>a</a>", slow);
  auto got = Page(Context::Background().WithTimeout(200ms), srv.URL("/slow"));
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "couldn't load the page: context deadline exceeded");
  // The added prefix must not hide the cause: callers can still recognise the deadline through Is.
  EXPECT_TRUE(got.error().Is(ErrDeadlineExceeded));

  FileOptions cut = htmlFile();
  // Here the headers arrive and the body breaks off after 10 bytes. That is an error too, not a
  // short page, and its message lacks the prefix used when no answer came.
  cut.dropAfterBytes = 10;
  srv.AddFile("/cut", "<a href=a.zip>a</a><a href=b.zip>b</a>", cut);
  got = Page(Context::Background(), srv.URL("/cut"));
  ASSERT_FALSE(got.ok());
  EXPECT_FALSE(got.error().message().starts_with("couldn't load the page")) << got.error().message();

  std::string closed;
  { HttpServer gone; closed = gone.URL("/p"); }  // nothing listens there any more
  got = Page(Context::Background(), closed);
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(got.error().message().starts_with("couldn't load the page: ")) << got.error().message();
}

TEST(Page, AddressWithoutSchemeIsFetchedOverVerifiedHttps) {
  TempDir dir;
  // This handler would answer any request that got through, so the empty request list below means
  // that the client gave up during the handshake.
  TlsServer tls(dir.path(), [](const std::string&) {
    return TlsServer::Answer(200, "OK", "<a href='/a.zip'>a</a>", "text/html");
  });
  // The program trusts only the system's certificates, so the handshake with the test's own
  // certificate must fail: proof that https was used and that the certificate was checked.
  auto got = Page(Context::Background(), "  127.0.0.1:" + std::to_string(tls.Port()) + "/page  ");
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(got.error().message().starts_with("couldn't load the page: ")) << got.error().message();
  EXPECT_NE(got.error().message().find("certificate"), std::string::npos) << got.error().message();
  // At least one connection must have reached this server; otherwise the failure could come from
  // somewhere else.
  EXPECT_GE(tls.Connections(), 1);
  EXPECT_TRUE(tls.Requests().empty());
}

TEST(Page, InvalidAddress) {
  // No address, only spaces, no host, and a space before the host: each is refused with the bare
  // message, without the prefix of a failed load.
  for (const char* address : {"", "   ", "http://", "https:// spaced.example/"}) {
    auto got = Page(Context::Background(), address);
    ASSERT_FALSE(got.ok()) << address;
    EXPECT_EQ(got.error().message(), "invalid address") << '"' << address << '"';
  }
}
