/*
 * Checks the judgements made before and during a download: whether an answer is the wanted file or
 * a web page, whether a failure means the machine is offline, and whether a response can be used
 * at all. Answers and errors are built by hand, and DoProbe is given only links it must refuse.
 * Most tests walk a table whose rows sit close to the border between two outcomes, so a changed
 * rule usually shows up as one named row.
 */
#include "core/probe.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "core/offline.h"
#include "core/transport.h"
#include "core/worker.h"

using namespace corvel;
using namespace corvel::core;

namespace {

// Messages are compared in full, so a change of wording has to be made here too. The file name in
// it is the wanted one, or the probed one if none was wanted.
const std::string expiredSetup =
    "the server sent a web page instead of setup.exe: the link may have expired, open it in your browser and try again";
const std::string signIn =
    "the site sent a sign-in page instead of the file: sign in again in your browser, then click the download link "
    "again";

// The order of the rules matters. A type other than HTML is accepted even from a sign-in host.
// Then sign-in pages are refused, even when index.html was wanted. Only then does the extension
// decide: setup.exe refuses a page, while .html or no extension accepts it. A backslash also
// separates folders, so "dir.v2\readme" has no extension.
TEST(PageInsteadOfFile, AcceptsFilesAndWantedPagesRefusesTheRest) {
  struct {
    const char* contentType;
    const char* finalURL;
    const char* wanted;
    const char* probed;
    std::string want;  // "" = accepted
  } cases[] = {
      {"application/octet-stream", "https://accounts.google.com/x", "setup.exe", "", ""},
      {"", "https://cdn.example/setup.exe", "setup.exe", "", ""},
      {"text/html; charset", "https://cdn.example/setup.exe", "setup.exe", "", ""},  // unparsable: accepted
      {"text/plain", "https://cdn.example/a", "setup.exe", "", ""},
      {"text/html; charset=utf-8", "https://accounts.google.com/file", "index.html", "", signIn},
      {"TEXT/HTML", "https://login.microsoftonline.com:443/x", "", "a.html", signIn},
      {"text/html", "https://login.live.com/", "a.htm", "", signIn},
      {"text/html", "https://signin.aws.amazon.com/", "a.htm", "", signIn},
      {"text/html", "https://appleid.apple.com/", "a.htm", "", signIn},
      {"text/html", "https://cdn.example/SSO?next=1", "page.php", "", signIn},
      {"text/html", "https://cdn.example/a/oauth2/cb", "page.php", "", signIn},
      {"text/html", "https://cdn.example/Log-In", "page.php", "", signIn},
      {"text/html", "https://cdn.example/login.html", "setup.exe", "", expiredSetup},  // not a path element
      {"text/html; charset=utf-8", "https://example.com/page", "index.html", "", ""},
      {"application/xhtml+xml", "https://example.com/page", "", "page.XHTML", ""},
      {"text/html", "https://example.com/page", "", "readme", ""},  // no extension: a page is fine
      {"text/html", "https://example.com/page", "dir.v2\\readme", "", ""},
      {"text/html", "https://example.com/dl", "setup.exe", "other.bin", expiredSetup},
      {"text/html", "https://example.com/dl", "", "setup.exe", expiredSetup},
  };
  // One comparison covers both outcomes, because an accepted page gives an empty Error whose
  // message is "".
  for (const auto& c : cases) {
    Probe p;
    p.ContentType = c.contentType;
    p.FinalURL = c.finalURL;
    p.Filename = c.probed;
    Error err = PageInsteadOfFile(p, c.wanted);
    EXPECT_EQ(err.message(), c.want) << c.contentType << " " << c.finalURL << " " << c.wanted;
    // Only refused rows carry an error to classify, and each of those must be permanent.
    if (err) {
      EXPECT_TRUE(IsPermanent(err));
    }
  }
}

TEST(IsOffline, ResolutionAndUnreachableNetworksButNeverPermanent) {
  // Shared by several rows: wrapped with %w it still counts as offline, but a Permanent anywhere
  // in the chain overrules it, even below another wrapper.
  Error noHost = Error::New("dial tcp: lookup nowhere.example: no such host");
  struct {
    Error err;
    bool want;
  } cases[] = {
      {Error(), false},
      {noHost, true},
      {Errorf("couldn't connect: %w", noHost), true},
      {Permanent(noHost), false},
      {Errorf("worker 0: exhausted retries: %w", Permanent(noHost)), false},
      {Error::New("connect: Network is unreachable"), true},
      {Error::New("server misbehaving"), true},
      {Error::New("connection refused"), false},
      {Error::New("server returned 503 Service Unavailable"), false},
      // What the transport makes of libcurl's failures (codes 6, 5, 7, 28).
      {transportError(6, "Could not resolve host: nowhere.example", 0), true},
      {transportError(5, "Could not resolve proxy: proxy.example", 0), true},
      {Errorf("couldn't connect: %w", transportError(6, "", 0)), true},
      {Permanent(transportError(6, "", 0)), false},
      {transportError(7, "Failed to connect to 10.1.1.1 port 80", ENETUNREACH), true},
      {transportError(7, "Failed to connect to 10.1.1.1 port 80", EHOSTUNREACH), true},
      {transportError(7, "Failed to connect to 127.0.0.1 port 1", ECONNREFUSED), false},
      {transportError(28, "Connection timed out after 15000 milliseconds", 0), false},
  };
  // The third argument of transportError is the errno. For code 7 it decides: ENETUNREACH and
  // EHOSTUNREACH count as offline, while ECONNREFUSED does not, since a refusal means that the
  // network was reached.
  for (const auto& c : cases) EXPECT_EQ(IsOffline(c.err), c.want) << c.err.message();
}

// The match is strict: lower-case "bytes", no space around the value, and a total or "*" after the
// slash. The range itself is not checked for sense, so 9223372036854775807-1/2 passes with the
// largest int64_t as its start, while one more overflows and is refused.
TEST(ContentRange, StartIsTheFirstNumberOfAWellFormedValue) {
  struct {
    const char* value;
    bool ok;
    int64_t start;
  } cases[] = {
      {"bytes 0-0/12345", true, 0},
      {"bytes 4194304-4499999/4500000", true, 4194304},
      {"bytes 7-9/*", true, 7},
      {"bytes 9223372036854775807-1/2", true, INT64_MAX},
      {"bytes 9223372036854775808-1/2", false, 0},  // does not fit
      {"bytes */1000", false, 0},
      {"bytes 1-2", false, 0},
      {"Bytes 1-2/3", false, 0},
      {" bytes 1-2/3", false, 0},
      {"bytes 1-2/3 ", false, 0},
      {"", false, 0},
  };
  for (const auto& c : cases) {
    // Reset for each row, so a value left by the previous one cannot make a check pass. After a
    // refusal its content is not looked at.
    int64_t start = 0;
    EXPECT_EQ(parseContentRangeStart(c.value, start), c.ok) << c.value;
    if (c.ok) {
      EXPECT_EQ(start, c.start) << c.value;
    }
  }
}

TEST(SameFileBody, WholeFileUnlessPageOrOtherSize) {
  // An empty argument leaves the header out altogether, which is how the rows express "not
  // announced", as opposed to a header with an empty value.
  auto resp = [](const char* type, const char* length) {
    Response r;
    r.status = 200;
    if (*type) r.headers.emplace_back("Content-Type", type);
    if (*length) r.headers.emplace_back("Content-Length", length);
    return r;
  };
  struct {
    Response r;
    int64_t total;
    bool want;
  } cases[] = {
      {resp("application/octet-stream", "1000"), 1000, true},
      {resp("application/octet-stream", ""), 1000, true},  // length not announced
      {resp("application/octet-stream", "999"), 1000, false},
      {resp("", "5"), -1, true},                            // total unknown
      {resp("Text/HTML; charset=utf-8", "1000"), 1000, false},
      {resp("application/xhtml+xml", "1000"), 1000, false},
      {resp("text/html", ""), -1, false},
  };
  // A page type refuses even when the length matches. Otherwise only a known length that differs
  // from a known total refuses: 999 against 1000 fails, while 5 against -1 passes.
  for (const auto& c : cases) EXPECT_EQ(sameFileBody(c.r, c.total), c.want);
}

TEST(Headers, JobHeadersAreAddedUnderCanonicalNamesAndUserAgentDefaults) {
  EXPECT_EQ(canonicalHeaderKey("content-range"), "Content-Range");
  EXPECT_EQ(canonicalHeaderKey("X-FOO-bar"), "X-Foo-Bar");
  EXPECT_EQ(canonicalHeaderKey("etag"), "Etag");
  // A space is not allowed in a header name, so the text comes back unchanged instead of being
  // capitalised.
  EXPECT_EQ(canonicalHeaderKey("bad name"), "bad name");

  Header req{{"Accept", {"*/*"}}};
  applyHeaders(req, {{"accept", {"text/plain"}}, {"cookie", {"a=1", "b=2"}}});
  EXPECT_EQ(req["Accept"], (std::vector<std::string>{"*/*", "text/plain"}));
  EXPECT_EQ(req["Cookie"], (std::vector<std::string>{"a=1", "b=2"}));
  EXPECT_EQ(req["User-Agent"], std::vector<std::string>{defaultUserAgent});

  Header own;
  applyHeaders(own, {{"user-agent", {"Mine/1"}}});
  EXPECT_EQ(own["User-Agent"], std::vector<std::string>{"Mine/1"});
  // One entry shows that the lower-case spelling was not kept beside the canonical one and that no
  // default agent was added.
  EXPECT_EQ(own.size(), 1u);
}

TEST(DoProbe, LinksThatCannotBecomeRequestsArePermanent) {
  for (const char* link : {"", "not a link", "ftp//x", "file:///etc/passwd", "http://", "mailto:a@b"}) {
    auto p = DoProbe(link, {});
    // Stops the test here if a link is accepted, since the lines below read the error of a failed
    // result.
    ASSERT_FALSE(p.ok()) << link;
    EXPECT_TRUE(p.error().message().starts_with("invalid link: ")) << p.error().message();
    EXPECT_TRUE(IsPermanent(p.error())) << link;
  }
}

}  // namespace
