// The headless service's guards: the password file, the --listen address, and the web front end in
// password mode (login page, session cookie, failed logins slowed, Origin and Host checks, HTTPS).
// The server listens on 127.0.0.2, which counts as an address that needs the password.
#include <curl/curl.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "base/files.h"
#include "shell/password.h"
#include "shell/web_listen.h"
#include "shell/web_shell.h"
#include "support/tempdir.h"
#include "toy_bindings.h"

namespace corvel::shell {
namespace {

// Each server test builds a Running, which runs a WebShell on its own thread and returns once the
// server has started or failed. It then sends real HTTP requests through curl Clients and checks
// the status, headers and body that come back. A Client carries its session from one request to
// the next as a cookie in curl's jar and a key picked out of the login reply, so a login must come
// before Call can succeed. CallCount shows whether a refused request still reached a handler. The
// tests before Running need no server and check the password file and the address rules directly.
constexpr const char* kPage = "/corvel/test-page";
constexpr const char* kPassword = "correct horse battery staple";

// A file that can't be examined gives 0, so a missing file fails the comparison with 0600. The
// mask drops the file type bits: a regular file's 0100600 becomes 0600.
unsigned ModeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// The hash of kPassword, made once (scrypt is slow on purpose).
const PasswordHash& TestHash() {
  // The static keeps the reference valid for the whole run; the first caller pays for the hashing.
  static const PasswordHash hash = *PasswordHash::Make(kPassword);
  return hash;
}

TEST(Headless, PasswordHashMatchesOnlyItsPassword) {
  const PasswordHash& h = TestHash();
  EXPECT_EQ(h.salt.size(), 16u);
  EXPECT_EQ(h.hash.find(kPassword), std::string::npos);
  struct Case {
    std::string tried;
    bool matches;
  } cases[] = {
      {kPassword, true},
      {"correct horse battery stapl", false},
      {std::string(kPassword) + " ", false},
      {"Correct horse battery staple", false},
      {"", false},
  };
  // The near misses are one character short, one space too long and different only in case, so a
  // match may not truncate, trim or fold case.
  for (const auto& c : cases) EXPECT_EQ(h.Matches(c.tried), c.matches) << c.tried;
  EXPECT_NE(PasswordHash::Make(kPassword)->salt, h.salt);  // a fresh salt every time
}

TEST(Headless, PasswordFileIsPrivateAndReadsBack) {
  TempDir dir;
  // A temporary file left readable by an earlier crash must not make the new file readable.
  dir.Write(std::string(kPasswordFile) + ".tmp", "stale");
  ::chmod((dir.path() + "/" + kPasswordFile + ".tmp").c_str(), 0644);
  // SavePassword returns an error that is true on failure, so false here means the file was
  // written.
  ASSERT_FALSE(SavePassword(dir.path(), TestHash()));
  const std::string path = dir.path() + "/" + kPasswordFile;
  EXPECT_EQ(ModeOf(path), 0600u);
  EXPECT_EQ(ReadFile(path)->find(kPassword), std::string::npos);
  auto loaded = LoadPassword(dir.path());
  ASSERT_TRUE(loaded.ok()) << loaded.error().message();
  EXPECT_TRUE(loaded->Matches(kPassword));
  EXPECT_FALSE(loaded->Matches("wrong"));
}

TEST(Headless, PasswordFileErrorsSayWhatToDo) {
  TempDir dir;
  // The directory is still empty here: a missing file has its own message, apart from that for a
  // damaged one.
  EXPECT_EQ(LoadPassword(dir.path()).error().message(),
            "no password is set for the web front end: set one with corvel --set-password");
  const std::string damaged = "the password file " + dir.path() + "/" + kPasswordFile +
                              " is damaged: set the password again with corvel --set-password";
  // The texts fail at different depths: nothing at all, cut-off JSON, JSON that is no object,
  // another algorithm, a number given as text, a salt that isn't hex, and a missing hash. All must
  // end in the same message, without a crash or a half-filled hash.
  for (const char* text : {"", "{", "[]", R"({"algorithm":"md5","N":1,"r":1,"p":1,"salt":"00","hash":"00"})",
                           R"({"algorithm":"scrypt","N":"x","r":8,"p":1,"salt":"00","hash":"00"})",
                           R"({"algorithm":"scrypt","N":16,"r":8,"p":1,"salt":"zz","hash":"00"})",
                           R"({"algorithm":"scrypt","N":16,"r":8,"p":1,"salt":"00"})"}) {
    dir.Write(kPasswordFile, text);
    EXPECT_EQ(LoadPassword(dir.path()).error().message(), damaged) << text;
  }
}

// An IPv6 host must stand in brackets, which are stripped from the result. Without them "::1:80"
// doesn't show where the host ends, so it is refused. A missing host means all IPv4 addresses, but
// a missing port is an error, and 65536 is one above the largest port.
TEST(Headless, ListenAddresses) {
  struct Case {
    std::string text;
    std::string host;  // "" when refused
    int port;
  } cases[] = {
      {"127.0.0.1:8080", "127.0.0.1", 8080}, {"0.0.0.0:0", "0.0.0.0", 0},
      {"[::1]:6800", "::1", 6800},           {"[::]:443", "::", 443},
      {":9000", "0.0.0.0", 9000},            {"nas.lan:8080", "nas.lan", 8080},
      {"127.0.0.1", "", 0},                  {"::1:80", "", 0},
      {"host:port", "", 0},                  {"host:65536", "", 0},
      {"host:-1", "", 0},                    {"host:", "", 0},
      {"[::1:80", "", 0},                    {"host:80x", "", 0},
  };
  for (const auto& c : cases) {
    auto got = ParseListen(c.text);
    if (c.host.empty()) {
      ASSERT_FALSE(got.ok()) << c.text;
      EXPECT_NE(got.error().message().find("is not HOST:PORT"), std::string::npos) << c.text;
      // A refused address has no host or port to compare.
      continue;
    }
    ASSERT_TRUE(got.ok()) << c.text << ": " << got.error().message();
    EXPECT_EQ(got->host, c.host) << c.text;
    EXPECT_EQ(got->port, c.port) << c.text;
  }
}

TEST(Headless, WhichAddressesNeedThePasswordAndWhichTravelInTheClear) {
  struct Case {
    const char* host;
    bool tokenGuarded;
    bool loopbackOnly;
  } cases[] = {
      {"127.0.0.1", true, true},  {"::1", true, true},      {"localhost", true, true},
      {"127.0.0.2", false, true}, {"0.0.0.0", false, false}, {"::", false, false},
      {"192.168.1.5", false, false}, {"nas.lan", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TokenGuarded(c.host), c.tokenGuarded) << c.host;
    EXPECT_EQ(LoopbackOnly(c.host), c.loopbackOnly) << c.host;
  }
}

// A WebShell (in password mode unless told otherwise) on a thread of its own.
class Running {
 public:
  // Blocks until the server has started or Run has failed. After a failure address stays empty, so
  // callers check runError before they use it.
  explicit Running(WebShellOptions options, FileSource files = {}) : shell(std::move(options)) {
    // Set before the thread starts, so the server has its file source from the first request on.
    if (files) shell.ServeFiles(std::move(files));
    // A GLib critical message now aborts the process, so it can't slip by in the log of a passing
    // test.
    g_log_set_always_fatal(static_cast<GLogLevelFlags>(G_LOG_FATAL_MASK | G_LOG_LEVEL_CRITICAL));
    std::promise<void> started;
    auto startedFuture = started.get_future();
    WindowOptions window;
    window.assetRoot = kPage;
    window.bindings = ToyBindings(shell);
    // The captured promise is a local of this constructor, which waits below until it is fulfilled
    // or Run has failed.
    window.onStartup = [&started] { started.set_value(); };
    // The lambda owns the window options and is mutable so that it can move them on into Run.
    thread = std::thread([this, window = std::move(window)]() mutable {
      runError = shell.Run(std::move(window));
      // Only a failed Run fulfils this promise. runError is written first, so the constructor's
      // thread can read it without a lock once the future is ready.
      if (runError) stopped.set_value();
    });
    auto failed = stopped.get_future();
    // A thread can't wait on two futures at once, so this waits 10 ms at a time for the start and
    // looks in between for a failure.
    while (startedFuture.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
      if (failed.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready) return;
    }
    address = shell.StartAddress();
  }
  ~Running() {
    // The thread uses this object's members, so it must have ended before they are destroyed.
    // After a failed Run the thread is finished but still has to be joined.
    shell.Quit();
    if (thread.joinable()) thread.join();
  }
  // "scheme://host:port"
  std::string Origin() const { return address.substr(0, address.size() - 1); }
  std::string Host() const { return Origin().substr(Origin().find("//") + 2); }

  WebShell shell;
  std::thread thread;
  std::string address;
  std::promise<void> stopped;
  Error runError;
};

// The port is left at its default, so tests take the real one from the running server's address.
// The log stays silent unless HEADLESS_TEST_LOG is set in the environment.
WebShellOptions PasswordMode() {
  WebShellOptions o;
  o.host = "127.0.0.2";
  o.password = TestHash();
  o.log = [](const std::string& line) { if (getenv("HEADLESS_TEST_LOG")) fprintf(stderr, "%s\n", line.c_str()); };
  return o;
}

// Serves as curl's callback for both body and headers. It appends because curl delivers the data
// in pieces, and it must return the full byte count, as any other value makes curl abort the
// transfer.
size_t Collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// One exchange with exactly the headers given (beyond the cookie jar's cookie).
struct Reply {
  // Stays 0 when no HTTP response came, as after a failed TLS handshake.
  long status = 0;
  std::string headers, body;
  // Searches the raw header block, case-sensitively. A text that ends in \r\n also pins down where
  // the header line ends.
  bool HasHeader(const std::string& line) const { return headers.find(line) != std::string::npos; }
};

class Client {
 public:
  explicit Client(std::string caFile = "") : h_(curl_easy_init()) {
    // Setting this option switches on curl's cookie engine, so the cookie from a login goes out
    // with later requests of the same Client. Redirects aren't followed, which is why tests can
    // see the 303 itself.
    curl_easy_setopt(h_, CURLOPT_COOKIEFILE, "");
    // A server that hangs ends the request with an error after a minute instead of blocking the
    // test run.
    curl_easy_setopt(h_, CURLOPT_TIMEOUT, 60L);
    if (!caFile.empty()) curl_easy_setopt(h_, CURLOPT_CAINFO, caFile.c_str());
  }
  // Requests leave from this loopback address.
  void From(const std::string& address) { curl_easy_setopt(h_, CURLOPT_INTERFACE, ("host!" + address).c_str()); }
  // Offers TLS 1.0 and 1.1 only (and the old ciphers they need).
  void OldTlsOnly() {
    curl_easy_setopt(h_, CURLOPT_SSLVERSION, long(CURL_SSLVERSION_TLSv1_0 | CURL_SSLVERSION_MAX_TLSv1_1));
    curl_easy_setopt(h_, CURLOPT_SSL_CIPHER_LIST, "DEFAULT:@SECLEVEL=0");
  }
  ~Client() { curl_easy_cleanup(h_); }

  Reply Get(const std::string& url, std::vector<std::string> headers = {}) {
    // Puts the handle back to GET after an earlier POST, since curl keeps options between
    // requests.
    curl_easy_setopt(h_, CURLOPT_HTTPGET, 1L);
    return Perform(url, headers);
  }
  Reply Post(const std::string& url, const std::string& body, std::vector<std::string> headers) {
    // curl keeps only a pointer to the body, so the string must live until Perform returns.
    // Setting it also turns the request into a POST.
    curl_easy_setopt(h_, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(h_, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    return Perform(url, headers);
  }
  // A login as the form sends it, from origin.
  Reply Login(const Running& r, const std::string& password, const std::string& origin) {
    // The password's spaces must be encoded to survive the form format: "correct horse" is sent as
    // "correct%20horse". curl allocates the result, so curl_free releases it once the body holds a
    // copy.
    char* escaped = curl_easy_escape(h_, password.c_str(), static_cast<int>(password.size()));
    std::string body = std::string("username=corvel&password=") + escaped;
    curl_free(escaped);
    std::vector<std::string> headers = {"Content-Type: application/x-www-form-urlencoded"};
    // An empty origin stands for a request without the header.
    if (!origin.empty()) headers.push_back("Origin: " + origin);
    return Post(r.Origin() + "/login", body, headers);
  }
  Reply Call(const Running& r, const std::string& name, std::vector<std::string> extra = {}) {
    // These are the headers of a proper call from the page. Before a login the key is empty, so
    // the call has no session to show.
    std::vector<std::string> headers = {"Origin: " + r.Origin(), "Content-Type: application/json",
                                        "X-Corvel-Session: " + key};
    for (const auto& e : extra) {  // replaces the header of the same name ("Origin:" drops it)
      // Compares only the names before the colon, with exact case, so an extra header takes the
      // place of the default instead of being sent beside it.
      std::erase_if(headers, [&](const std::string& h) { return h.substr(0, h.find(':')) == e.substr(0, e.find(':')); });
      headers.push_back(e);
    }
    return Post(r.Origin() + "/call/" + name, "[]", headers);
  }
  // The result of the last transfer. It tells a broken connection or handshake from a refusal that
  // came as an HTTP status.
  CURLcode code = CURLE_OK;
  std::string key;  // the session's key, from the address a login sends the page to

 private:
  Reply Perform(const std::string& url, const std::vector<std::string>& headers) {
    Reply reply;
    curl_slist* list = nullptr;
    for (const auto& h : headers) list = curl_slist_append(list, h.c_str());
    curl_easy_setopt(h_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h_, CURLOPT_HTTPHEADER, list);
    curl_easy_setopt(h_, CURLOPT_WRITEFUNCTION, Collect);
    // The handle keeps these pointers to a local reply after the return, so every request must set
    // them again before it runs.
    curl_easy_setopt(h_, CURLOPT_WRITEDATA, &reply.body);
    curl_easy_setopt(h_, CURLOPT_HEADERFUNCTION, Collect);
    curl_easy_setopt(h_, CURLOPT_HEADERDATA, &reply.headers);
    code = curl_easy_perform(h_);
    curl_easy_getinfo(h_, CURLINFO_RESPONSE_CODE, &reply.status);
    // curl reads the list during the transfer, so it can be freed only afterwards.
    curl_slist_free_all(list);
    // The marker is 16 characters long and the key is the 32 after it. A reply without the marker
    // leaves the earlier key in place, so the session lasts over later requests.
    if (auto at = reply.headers.find("#corvel-session="); at != std::string::npos) key = reply.headers.substr(at + 16, 32);
    return reply;
  }
  CURL* h_;
};

// Reads the number after the first colon of the reply. The call doesn't count itself: the login
// test expects 1 after one Echo and 2 after the next, although it asked in between.
int CallCount(Client& c, const Running& r) {
  Reply reply = c.Call(r, "CallCount");
  EXPECT_EQ(reply.status, 200) << reply.body;
  return std::stoi(reply.body.substr(reply.body.find(':') + 1));
}

// Seconds from a Retry-After header.
int RetryAfter(const Reply& reply) {
  auto at = reply.headers.find("Retry-After: ");
  // "Retry-After: " has 13 characters. A missing header gives -1, which no expected wait can
  // equal.
  return at == std::string::npos ? -1 : std::stoi(reply.headers.substr(at + 13));
}

TEST(Headless, LoginIsRequiredAndGivesAStrictCookie) {
  Running r(PasswordMode());
  ASSERT_FALSE(r.runError) << r.runError.message();
  ASSERT_TRUE(r.address.starts_with("http://127.0.0.2:")) << r.address;
  EXPECT_EQ(r.address.find("token"), std::string::npos);
  auto again = r.shell.NewStartAddress();  // what corvel --new-link prints here
  ASSERT_TRUE(again.ok()) << again.error().message();
  // Without a token in it the address never needs renewing, so a new link is the same as the
  // first.
  EXPECT_EQ(*again, r.address);

  Client c;
  Reply page = c.Get(r.Origin() + "/");
  EXPECT_EQ(page.status, 303);
  EXPECT_TRUE(page.HasHeader("/login\r\n")) << page.headers;
  // Opening the page redirects to the login, but a call, a script or the event stream gets 403 and
  // a header that names the login page.
  for (const auto& refused : {c.Call(r, "Echo"), c.Get(r.Origin() + "/page.js"), c.Get(r.Origin() + "/events")}) {
    EXPECT_EQ(refused.status, 403) << refused.body;
    EXPECT_TRUE(refused.HasHeader("X-Corvel-Login: /login\r\n")) << refused.headers;  // where the page goes
  }
  // There is no token to use in password mode.
  EXPECT_EQ(c.Get(r.Origin() + "/?token=0123456789abcdef0123456789abcdef").status, 303);
  EXPECT_EQ(c.Get(r.Origin() + "/page.js?token=0123456789abcdef0123456789abcdef").status, 403);

  Reply form = c.Get(r.Origin() + "/login");
  EXPECT_EQ(form.status, 200);
  for (const char* part : {"<form method=\"post\" action=\"/login\">", "autocomplete=\"username\"",
                           "type=\"password\" autocomplete=\"current-password\""}) {
    EXPECT_NE(form.body.find(part), std::string::npos) << part;
  }
  // Forbids other pages to show the login form inside a frame.
  EXPECT_TRUE(form.HasHeader("frame-ancestors 'none'")) << form.headers;

  Reply in = c.Login(r, kPassword, r.Origin());
  EXPECT_EQ(in.status, 303) << in.body;
  EXPECT_TRUE(in.HasHeader("; Path=/; HttpOnly; SameSite=Strict\r\n")) << in.headers;
  // This server speaks plain HTTP, where a browser wouldn't accept a cookie marked Secure.
  EXPECT_FALSE(in.HasHeader("Secure")) << in.headers;
  EXPECT_EQ(c.Get(r.Origin() + "/").status, 200);
  EXPECT_EQ(c.Call(r, "Echo").status, 200);
  EXPECT_EQ(CallCount(c, r), 1);  // the refused call reached no handler
  // A second browser logs in beside the first, which stays in.
  Client other;
  EXPECT_EQ(other.Login(r, kPassword, r.Origin()).status, 303);
  EXPECT_EQ(other.Call(r, "Echo").status, 200);
  EXPECT_EQ(CallCount(c, r), 2);
}

TEST(Headless, FailedLoginsMakeTheClientWaitLongerEachTime) {
  Running r(PasswordMode());
  Client c;
  Reply wrong = c.Login(r, "guess", r.Origin());
  EXPECT_EQ(wrong.status, 401);
  EXPECT_NE(wrong.body.find("Wrong password."), std::string::npos);
  // Until the wait is over, not even the right password is checked.
  Reply early = c.Login(r, kPassword, r.Origin());
  EXPECT_EQ(early.status, 429);
  EXPECT_FALSE(early.HasHeader("Set-Cookie")) << early.headers;
  EXPECT_EQ(RetryAfter(early), 1);

  // A burst of guesses at once: at most one is checked, the rest are turned away unchecked.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  std::vector<std::future<long>> burst;
  for (int i = 0; i < 8; i++) {
    // Every thread gets its own Client because a curl handle must not be used by two threads at
    // once. They all come from the same address and so share one wait.
    burst.push_back(std::async(std::launch::async, [&r] { return Client().Login(r, "guess", r.Origin()).status; }));
  }
  int checked = 0, slowed = 0;
  for (auto& f : burst) {
    long status = f.get();
    checked += status == 401;
    slowed += status == 429;
  }
  EXPECT_LE(checked, 1);
  EXPECT_EQ(checked + slowed, 8);
  // The wait doubles with each failure.
  Reply after = c.Login(r, kPassword, r.Origin());
  EXPECT_EQ(after.status, 429);
  // A guess checked in the burst is the second failure and raises the wait from 1 to 2 seconds; if
  // none was checked, nothing was added.
  EXPECT_EQ(RetryAfter(after), checked == 1 ? 2 : 1);
  // Once it is over, the right password gets in.
  std::this_thread::sleep_for(std::chrono::seconds(RetryAfter(after)) + std::chrono::milliseconds(100));
  // Succeeds although the right password was turned away twice before, so tries made during a wait
  // don't lengthen it.
  EXPECT_EQ(c.Login(r, kPassword, r.Origin()).status, 303);
  EXPECT_EQ(c.Get(r.Origin() + "/").status, 200);
}

TEST(Headless, CrossSiteRequestsAndForeignHostsAreRefused) {
  Running r(PasswordMode());
  Client c;
  // A login form on another site (login CSRF), or with no Origin at all.
  for (const std::string& origin : {std::string("http://attacker.example"), std::string("null"),
                                   "http://127.0.0.1:" + r.Host().substr(r.Host().find(':') + 1), std::string()}) {
    Reply refused = c.Login(r, kPassword, origin);
    EXPECT_EQ(refused.status, 403) << origin;
    EXPECT_FALSE(refused.HasHeader("Set-Cookie")) << origin;
  }
  Reply in = c.Login(r, kPassword, r.Origin());
  ASSERT_EQ(in.status, 303);  // those were not counted as failures
  // "Set-Cookie: " has 12 characters. The cut at the first semicolon keeps name and value and
  // drops the attributes, which don't belong in a Cookie header.
  const auto at = in.headers.find("Set-Cookie: ") + 12;
  const std::string cookie = "Cookie: " + in.headers.substr(at, in.headers.find(';', at) - at);
  const int before = CallCount(c, r);
  struct Case {
    const char* name;
    std::vector<std::string> headers;
  } cases[] = {
      {"foreign Origin", {"Origin: http://attacker.example"}},
      {"no Origin", {"Origin:"}},
      {"Origin with another scheme", {"Origin: https://" + r.Host()}},
      {"wrong Host (DNS rebinding)", {"Host: attacker.example:" + r.Host().substr(r.Host().find(':') + 1)}},
      {"Host of another address", {"Host: 127.0.0.1:" + r.Host().substr(r.Host().find(':') + 1)}},
      {"form content type", {"Content-Type: application/x-www-form-urlencoded"}},
  };
  for (auto& k : cases) {
    k.headers.push_back(cookie);  // by hand: curl keeps no cookie for a request with its own Host
    Client other;
    // Key and cookie are both valid, so the one changed header is the only ground for refusal.
    other.key = c.key;
    EXPECT_EQ(other.Call(r, "Echo", k.headers).status, k.name == std::string("form content type") ? 415 : 403)
        << k.name;
  }
  // The Host check covers the login page as well, which otherwise needs no session.
  EXPECT_EQ(Client().Get(r.Origin() + "/login", {"Host: attacker.example"}).status, 403);
  EXPECT_EQ(CallCount(c, r), before);  // none of them reached a handler
}

TEST(Headless, OnlyTwoPasswordsAreCheckedAtOnceAndAFewWait) {
  Running r(PasswordMode());
  ASSERT_FALSE(r.runError) << r.runError.message();
  // Each address's first try is checked; from many addresses at once, two run, a few wait in
  // line, and the rest are turned away before their password is even read.
  std::vector<std::future<long>> tries;
  for (int i = 0; i < 30; i++) {
    tries.push_back(std::async(std::launch::async, [&r, i] {
      Client c;
      c.From("127.0.0." + std::to_string(10 + i));
      return c.Login(r, "guess", r.Origin()).status;
    }));
  }
  int checked = 0, busy = 0;
  for (auto& t : tries) {
    const long status = t.get();
    checked += status == 401;
    busy += status == 503;
  }
  // The exact split depends on timing, so only the sum is fixed: each try is either checked (401)
  // or turned away as busy (503).
  EXPECT_EQ(checked + busy, 30);
  EXPECT_GT(busy, 0);
  EXPECT_GE(checked, 2);
}

TEST(Headless, HttpsWithASelfSignedCertificate) {
  TempDir dir;
  const std::string cert = dir.path() + "/cert.pem", key = dir.path() + "/key.pem";
  const std::string make = "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.2 "
                           "-addext subjectAltName=IP:127.0.0.2 -keyout " + key + " -out " + cert + " 2>/dev/null";
  // Needs the openssl program on the machine. The certificate names the IP address as a
  // subjectAltName, so that curl's check of the host succeeds.
  ASSERT_EQ(std::system(make.c_str()), 0) << make;

  WebShellOptions o = PasswordMode();
  o.tlsCert = cert;
  o.tlsKey = key;
  Running r(o);
  ASSERT_FALSE(r.runError) << r.runError.message();
  ASSERT_TRUE(r.address.starts_with("https://127.0.0.2:")) << r.address;
  // A self-signed certificate is its own authority, so the client is given it as the CA file.
  Client c(cert);
  Reply in = c.Login(r, kPassword, r.Origin());
  EXPECT_EQ(in.status, 303) << c.code << " " << in.body;
  // Browsers accept the __Host- prefix only on a cookie that is Secure, has Path=/ and names no
  // domain.
  EXPECT_TRUE(in.HasHeader("Set-Cookie: __Host-corvel-")) << in.headers;
  EXPECT_TRUE(in.HasHeader("; HttpOnly; SameSite=Strict; Secure\r\n")) << in.headers;
  Reply page = c.Get(r.Origin() + "/");
  EXPECT_EQ(page.status, 200);
  EXPECT_TRUE(page.HasHeader("connect-src 'self' wss://" + r.Host() + ";")) << page.headers;
  EXPECT_EQ(c.Call(r, "Echo").status, 200);
  EXPECT_EQ(CallCount(c, r), 1);
  // Plain HTTP on the same port gets nothing, nor does TLS older than 1.2.
  Client plain;
  plain.Get("http://" + r.Host() + "/login");
  EXPECT_NE(plain.code, CURLE_OK);
  Client old(cert);
  // The client is made willing to use the old versions, so that the handshake fails because of the
  // server's minimum.
  old.OldTlsOnly();
  old.Get(r.Origin() + "/login");
  EXPECT_NE(old.code, CURLE_OK);

  // One pair has no key file, the other has certificate and key swapped. The message must name
  // both files in the order given.
  for (const auto& [certFile, keyFile] : {std::pair{cert, dir.path() + "/missing.pem"}, std::pair{key, cert}}) {
    WebShellOptions broken = PasswordMode();
    broken.tlsCert = certFile;
    broken.tlsKey = keyFile;
    WindowOptions window;
    window.assetRoot = kPage;
    // Run is called on the test's own thread, as it has to return with the error instead of
    // serving.
    Error err = WebShell(broken).Run(window);
    EXPECT_TRUE(err.message().starts_with("couldn't load the TLS certificate " + certFile + " with the key " + keyFile))
        << err.message();
  }
}

// The page in a browser tab fetches a job's finished file: only with its session's cookie and
// key, only the file the program names for the job id (never a path from the request), with
// its name, its type and one byte range.
TEST(WebFiles, AJobsFileGoesOnlyToTheLoggedInPageWithItsNameAndRanges) {
  TempDir dir;
  const std::string content = "0123456789abcdefghij";
  dir.Write("Bericht “final”.txt", content);
  dir.Write("secret", "not for the browser");
  std::string big;  // several pieces of the sending
  // Counting numbers make the pieces differ, so one that is lost, repeated or out of order changes
  // the content.
  for (int i = 0; big.size() < 700000; i++) big += std::to_string(i) + ",";
  dir.Write("big.bin", big);
  // Declared before the server, so the list and its mutex outlive the thread that may still call
  // the file source.
  std::vector<std::string> asked;
  std::mutex askedMu;
  WebShellOptions options;
  options.log = PasswordMode().log;
  Running r(options, [&](const std::string& id) -> Result<ServedFile> {
    {
      // The file source runs while the server handles a request, not on the test's thread, so the
      // list needs the lock.
      std::lock_guard lock(askedMu);
      asked.push_back(id);
    }
    if (id == "done") return ServedFile{dir.path() + "/Bericht “final”.txt", "Bericht “final”.txt"};
    if (id == "big") return ServedFile{dir.path() + "/big.bin", "big.bin"};
    if (id == "gone") return ServedFile{dir.path() + "/nothing", "nothing"};
    if (id == "folder") return ServedFile{dir.path(), "x"};
    // The error's text reaches the browser as the body of a 404, which the refusals below check.
    return Error::New(id == "running" ? "download isn't finished yet" : "no such job: " + id);
  });
  ASSERT_FALSE(r.runError) << r.runError.message();
  // No password is set, so the address ends in a token and Origin() would cut only its last
  // character.
  const std::string origin = r.address.substr(0, r.address.find("/?token="));
  Client page;
  // Opening the start address trades the token for a cookie, and the redirect carries the key that
  // Perform picks up.
  ASSERT_EQ(page.Get(r.address).status, 303);
  ASSERT_EQ(page.key.size(), 32u);
  const std::string file = origin + "/file/done?session=" + page.key;

  Reply whole = page.Get(file);
  EXPECT_EQ(whole.status, 200) << whole.body;
  EXPECT_EQ(whole.body, content);
  EXPECT_TRUE(whole.HasHeader("Content-Type: text/plain")) << whole.headers;
  EXPECT_TRUE(whole.HasHeader("Accept-Ranges: bytes")) << whole.headers;
  // The plain name replaces each byte outside ASCII, so a curly quote of three UTF-8 bytes becomes
  // three underscores. The second form carries the exact name, percent-encoded.
  EXPECT_TRUE(whole.HasHeader("Content-Disposition: attachment; filename=\"Bericht ___final___.txt\"; "
                              "filename*=UTF-8''Bericht%20%E2%80%9Cfinal%E2%80%9D.txt\r\n"))
      << whole.headers;

  // The file has 20 bytes, so the last position is 19: "-2" means 18 to 19, and "18-99" is clipped
  // to the same. A range that starts at 20, runs backwards or asks for the last 0 bytes gets 416
  // with the size.
  struct Case {
    std::string range;
    long status;
    std::string body, contentRange;
  } cases[] = {
      {"bytes=0-3", 206, "0123", "bytes 0-3/20"},
      {"bytes=15-", 206, "fghij", "bytes 15-19/20"},
      {"bytes=-2", 206, "ij", "bytes 18-19/20"},
      {"bytes=18-99", 206, "ij", "bytes 18-19/20"},
      {"bytes=20-", 416, "", "bytes */20"},
      {"bytes=5-2", 416, "", "bytes */20"},
      {"bytes=-0", 416, "", "bytes */20"},
      {"bytes=0-1,4-5", 200, content, ""},  // several ranges: the whole file
      {"items=0-3", 200, content, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.range);
    Reply part = page.Get(file, {"Range: " + c.range});
    EXPECT_EQ(part.status, c.status);
    if (c.status != 416) {
      EXPECT_EQ(part.body, c.body);
    }
    if (!c.contentRange.empty()) {
      EXPECT_TRUE(part.HasHeader("Content-Range: " + c.contentRange + "\r\n")) << part.headers;
    }
  }

  Reply bigWhole = page.Get(origin + "/file/big?session=" + page.key);
  EXPECT_EQ(bigWhole.status, 200);
  // Compared inside EXPECT_TRUE so that a failure prints the sizes and not 700000 characters.
  EXPECT_TRUE(bigWhole.body == big) << bigWhole.body.size() << " bytes of " << big.size();
  Reply bigPart = page.Get(origin + "/file/big?session=" + page.key, {"Range: bytes=200000-600000"});
  EXPECT_EQ(bigPart.status, 206);
  // Both ends of a range count, so 200000 to 600000 is 400001 bytes.
  EXPECT_TRUE(bigPart.body == big.substr(200000, 400001)) << bigPart.body.size();

  struct Refusal {
    std::string what, address;
    std::vector<std::string> headers;
    long status;
    std::string body;
  } refusals[] = {
      {"no key", origin + "/file/done", {}, 403, "refused: no session"},
      {"a wrong key", origin + "/file/done?session=0123456789abcdef0123456789abcdef", {}, 403, "refused: no session"},
      {"from another site", file, {"Sec-Fetch-Site: cross-site"}, 403, "refused: foreign origin"},
      {"a foreign origin", file, {"Origin: http://evil.test"}, 403, "refused: foreign origin"},
      {"a job not done", origin + "/file/running?session=" + page.key, {}, 404, "download isn't finished yet"},
      {"a file gone", origin + "/file/gone?session=" + page.key, {}, 404, "file is no longer at "},
      {"a folder", origin + "/file/folder?session=" + page.key, {}, 404, "file is no longer at "},
      {"a path", origin + "/file/..%2Fsecret?session=" + page.key, {}, 400, ""},  // refused by the server itself
      {"an absolute path", origin + "/file/%2Ftmp%2Fsecret?session=" + page.key, {}, 404, "no such job: /tmp/secret"},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.what);
    Reply refused = page.Get(c.address, c.headers);
    EXPECT_EQ(refused.status, c.status);
    // An empty expected text matches any body, so that row checks only the status.
    EXPECT_NE(refused.body.find(c.body), std::string::npos) << refused.body;
    EXPECT_EQ(refused.body.find("not for the browser"), std::string::npos);
  }
  // Another browser without a session of its own gets nothing, even with the page's key.
  Client other;
  // The address holds a valid key, but this client has no cookie; both are needed.
  EXPECT_EQ(other.Get(file).status, 403);
  std::lock_guard lock(askedMu);
  // Even "/tmp/secret", answered with "no such job", must be turned down before the file source is
  // asked, although the words are the same as its own.
  for (const auto& id : asked) EXPECT_EQ(id.find('/'), std::string::npos) << "a path reached the program: " << id;
}

}  // namespace
}  // namespace corvel::shell
