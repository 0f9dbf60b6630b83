// The HTTP transport's rules: who may call, CORS for other origins once a secret is set, GET with
// base64 parameters, and a clear failure when the port is taken.
#include "rpc/server.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fcntl.h>

#include <cstring>

#include "app/fixture.h"
#include "support/eventually.h"

namespace corvel::rpc {
namespace {

size_t collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

struct Reply {
  long status = 0;
  std::string body, headers;
};

// One request to the server; body empty means GET.
Reply Send(const std::string& url, const std::string& body, const std::vector<std::string>& extra = {},
           bool chunked = false) {
  Reply r;
  CURL* h = curl_easy_init();
  if (chunked) {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_READFUNCTION, +[](char* buf, size_t size, size_t n, void* data) -> size_t {
      auto* rest = static_cast<std::string_view*>(data);
      const size_t k = std::min(rest->size(), size * n);
      std::memcpy(buf, rest->data(), k);
      rest->remove_prefix(k);
      return k;
    });
  }
  std::string_view rest = body;
  curl_easy_setopt(h, CURLOPT_READDATA, &rest);
  curl_slist* list = nullptr;
  for (const auto& line : extra) list = curl_slist_append(list, line.c_str());
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &r.body);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, collect);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &r.headers);
  curl_easy_setopt(h, CURLOPT_TIMEOUT, 60L);
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  if (!body.empty() && !chunked) curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(body.size()));
  if (!body.empty() && !chunked) curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
  EXPECT_EQ(curl_easy_perform(h), CURLE_OK);
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &r.status);
  curl_slist_free_all(list);
  curl_easy_cleanup(h);
  return r;
}

// A raw TCP connection to 127.0.0.1:port from the loopback address `from`; -1 when refused.
int Connect(int port, const char* to = "127.0.0.1", const char* from = nullptr) {
  const bool v6 = std::strchr(to, ':') != nullptr;
  int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (from) {
    sockaddr_in src{};
    src.sin_family = AF_INET;
    ::inet_pton(AF_INET, from, &src.sin_addr);
    ::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src);
  }
  int rc;
  if (v6) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET6, to, &a.sin6_addr);
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, to, &a.sin_addr);
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  if (rc != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Whether the server closed fd within the time (read gives end of stream or an error).
bool ClosedByServer(int fd, std::chrono::milliseconds within) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(within.count())) <= 0) return false;
  char c;
  return ::recv(fd, &c, 1, MSG_DONTWAIT) <= 0;
}

class Rpc : public app::testing::AppTest {
 protected:
  void Open(const std::string& secret, ServerOptions o = {}) {
    Make(false);
    if (!secret.empty()) {
      settings::Settings s = app->settings();
      s.RpcSecret = secret;
      ASSERT_FALSE(app->SaveSettings(s).err);
    }
    o.port = 0;
    o.secretSet = [a = app] { return !a->settings().RpcSecret.empty(); };
    o.log = [](const std::string&) {};
    auto s = Server::Start(Dispatcher::New(app, mgr), o);
    ASSERT_TRUE(s.ok()) << s.error().message();
    server = std::move(*s);
    url = "http://127.0.0.1:" + std::to_string(server->Port()) + "/jsonrpc";
  }
  void TearDown() override {
    server.reset();
    AppTest::TearDown();
  }
  std::unique_ptr<Server> server;
  std::string url;
};

const std::string kStat = R"({"jsonrpc":"2.0","id":"1","method":"aria2.getGlobalStat","params":["token:pw"]})";

TEST_F(Rpc, WithoutASecretOnlyProgramsMayCall) {
  Open("");
  Reply program = Send(url, kStat);
  EXPECT_EQ(program.status, 200);
  EXPECT_NE(program.body.find("\"numActive\":\"0\""), std::string::npos) << program.body;
  // A web page (any Origin) could otherwise add downloads from any site the user visits.
  Reply page = Send(url, kStat, {"Origin: http://evil.example"});
  EXPECT_EQ(page.status, 403);
  EXPECT_NE(page.body.find("need a remote-control secret"), std::string::npos) << page.body;
  // DNS rebinding: a foreign host name is refused.
  EXPECT_EQ(Send(url, kStat, {"Host: evil.example:" + std::to_string(server->Port())}).status, 403);
  EXPECT_EQ(Send(url, kStat, {"Host: localhost:" + std::to_string(server->Port())}).status, 200);
}

TEST_F(Rpc, WithASecretOtherOriginsMayCallWithTheToken) {
  Open("pw");
  const std::string origin = "Origin: http://ariang.example";
  // The browser's preflight of a JSON POST.
  Reply options = [&] {
    Reply r;
    CURL* h = curl_easy_init();
    curl_slist* list = curl_slist_append(nullptr, origin.c_str());
    list = curl_slist_append(list, "Access-Control-Request-Method: POST");
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, "OPTIONS");
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, collect);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &r.headers);
    curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
    EXPECT_EQ(curl_easy_perform(h), CURLE_OK);
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &r.status);
    curl_slist_free_all(list);
    curl_easy_cleanup(h);
    return r;
  }();
  EXPECT_EQ(options.status, 204);
  EXPECT_NE(options.headers.find("Access-Control-Allow-Origin: http://ariang.example"), std::string::npos);

  Reply call = Send(url, kStat, {origin, "Content-Type: application/json"});
  EXPECT_EQ(call.status, 200);
  EXPECT_NE(call.headers.find("Access-Control-Allow-Origin: http://ariang.example"), std::string::npos);
  EXPECT_NE(call.body.find("\"numActive\""), std::string::npos) << call.body;
  Reply wrong = Send(url, R"({"id":1,"method":"aria2.getGlobalStat","params":["token:no"]})", {origin});
  EXPECT_NE(wrong.body.find("\"Unauthorized\""), std::string::npos) << wrong.body;

  // GET with the parameters as base64 JSON: ["token:pw"].
  Reply get = Send(url + "?method=aria2.getGlobalStat&id=7&params=WyJ0b2tlbjpwdyJd", "");
  EXPECT_EQ(get.status, 200);
  EXPECT_NE(get.body.find("\"id\":\"7\""), std::string::npos) << get.body;
  EXPECT_NE(get.body.find("\"numActive\""), std::string::npos) << get.body;
}

TEST_F(Rpc, WithoutASecretWebPagesAndGetsMayOnlyRead) {
  Open("");
  // An <img src> GET sends no Origin: without a secret it may read, never change.
  const std::string add = url + "?method=aria2.addUri&id=1&params=" + "W1siaHR0cDovLzEyNy4wLjAuMToxL3guYmluIl1d";
  Reply get = Send(add, "");
  EXPECT_EQ(get.status, 400);
  EXPECT_NE(get.body.find("aria2.addUri changes downloads: send it as a POST request"), std::string::npos) << get.body;
  EXPECT_EQ(Send(url + "?method=aria2.shutdown&id=1", "").status, 400);
  EXPECT_TRUE(mgr->List().empty());
  Reply read = Send(url + "?method=aria2.tellActive&id=1", "");
  EXPECT_EQ(read.status, 200);
  EXPECT_EQ(read.body, R"({"id":"1","jsonrpc":"2.0","result":[]})");
  // A browser that says the request comes from another site is refused, whatever the method.
  for (const char* site : {"cross-site", "same-site"}) {
    EXPECT_EQ(Send(url, kStat, {std::string("Sec-Fetch-Site: ") + site}).status, 403) << site;
  }
  EXPECT_EQ(Send(url, kStat, {"Sec-Fetch-Site: none"}).status, 200);
  // A page may not read JSONP without a secret either.
  EXPECT_EQ(Send(url + "?method=aria2.tellActive&id=1&jsoncallback=cb", "").status, 403);
}

TEST_F(Rpc, AnswersCarryAria2sHttpStatusAndJsonp) {
  Open("pw");
  EXPECT_EQ(Send(url, kStat).status, 200);
  EXPECT_EQ(Send(url, R"({"id":1,"method":"aria2.getGlobalStat","params":["token:no"]})").status, 400);
  EXPECT_EQ(Send(url, R"({"id":1,"method":"aria2.nope","params":["token:pw"]})").status, 400);
  EXPECT_EQ(Send(url, R"({"id":1})").status, 400);
  Reply parse = Send(url, "not json");
  EXPECT_EQ(parse.status, 500);
  EXPECT_EQ(parse.body, R"({"id":null,"jsonrpc":"2.0","error":{"code":-32700,"message":"Parse error."}})");
  EXPECT_EQ(Send(url, R"([{"id":1,"method":"aria2.nope"}])").status, 200);  // a batch
  // GET with jsoncallback: JSONP, as aria2 answers it.
  Reply jsonp = Send(url + "?method=aria2.getVersion&id=7&params=WyJ0b2tlbjpwdyJd&jsoncallback=cb.f_1", "");
  EXPECT_EQ(jsonp.status, 200);
  EXPECT_TRUE(jsonp.body.starts_with(R"(cb.f_1({"id":"7","jsonrpc":"2.0","result":{)")) << jsonp.body;
  EXPECT_TRUE(jsonp.body.ends_with("})")) << jsonp.body;
  EXPECT_NE(jsonp.headers.find("Content-Type: text/javascript"), std::string::npos) << jsonp.headers;
  EXPECT_EQ(Send(url + "?method=aria2.getVersion&id=7&jsoncallback=alert(1)//", "").status, 400);
}

TEST_F(Rpc, BodiesOverTwoMegabytesAreRefusedAsTheyCome) {
  Open("pw");
  const std::string big = R"({"id":1,"method":"aria2.getGlobalStat","params":["token:pw"],"x":")" +
                          std::string(3 << 20, 'x') + R"("})";
  EXPECT_EQ(Send(url, big).status, 413);
  EXPECT_EQ(Send(url, big, {"Transfer-Encoding: chunked"}, true).status, 413);
  // Just under the limit is read and answered.
  const std::string fits = R"({"id":1,"method":"aria2.getGlobalStat","params":["token:pw"],"x":")" +
                           std::string((2 << 20) - 100, 'x') + R"("})";
  EXPECT_EQ(Send(url, fits).status, 200);
  EXPECT_EQ(Send(url, kStat, {"Transfer-Encoding: chunked"}, true).status, 200);
}

TEST_F(Rpc, ListensOnBothLoopbackAddressesAndNoWiderUnlessAsked) {
  Open("pw");
  const std::string v6 = "http://[::1]:" + std::to_string(server->Port()) + "/jsonrpc";
  if (int fd = Connect(server->Port(), "::1"); fd >= 0) {
    ::close(fd);
    Reply r = Send(v6, kStat);
    EXPECT_EQ(r.status, 200) << r.body;
  }
  // Not on the rest of 127.0.0.0/8, as it would be on 0.0.0.0.
  EXPECT_EQ(Connect(server->Port(), "127.0.0.2"), -1);
  server.reset();
  // Allowed beyond loopback without an address to listen on: still loopback only, and still
  // with the Host check against DNS rebinding.
  ServerOptions wide;
  wide.allowRemote = true;
  Open("pw", wide);
  EXPECT_EQ(Connect(server->Port(), "127.0.0.2"), -1);
  EXPECT_EQ(Send(url, kStat).status, 200);
  EXPECT_EQ(Send(url, kStat, {"Host: evil.example:" + std::to_string(server->Port())}).status, 403);
  server.reset();
  // Where the web front end listens (here 127.0.0.2), and there only.
  wide.host = "127.0.0.2";
  Open("pw", wide);
  EXPECT_EQ(Connect(server->Port(), "127.0.0.1"), -1);
  Reply there = Send("http://127.0.0.2:" + std::to_string(server->Port()) + "/jsonrpc", kStat);
  EXPECT_EQ(there.status, 200) << there.body;
}

TEST_F(Rpc, IdleAndSurplusConnectionsAreClosed) {
  ServerOptions o;
  o.limits = {.perServer = 6, .perAddress = 3, .idle = std::chrono::seconds(1)};
  Open("pw", o);
  std::vector<int> idle;
  for (int i = 0; i < 3; i++) idle.push_back(Connect(server->Port(), "127.0.0.1", "127.0.0.3"));
  for (int fd : idle) ASSERT_GE(fd, 0);
  // A fourth from the same address is closed at once; another address still gets in.
  int surplus = Connect(server->Port(), "127.0.0.1", "127.0.0.3");
  EXPECT_TRUE(ClosedByServer(surplus, std::chrono::seconds(10)));
  ::close(surplus);
  EXPECT_EQ(Send(url, kStat).status, 200);
  // The idle ones go after their timeout, and their places are free again.
  for (int fd : idle) {
    EXPECT_TRUE(ClosedByServer(fd, std::chrono::seconds(20)));
    ::close(fd);
  }
  std::vector<int> again;
  for (int i = 0; i < 3; i++) again.push_back(Connect(server->Port(), "127.0.0.1", "127.0.0.3"));
  for (int fd : again) {
    EXPECT_FALSE(ClosedByServer(fd, std::chrono::milliseconds(200)));
    ::close(fd);
  }
}

TEST_F(Rpc, AcceptingRecoversOnceDescriptorsAreFree) {
  Open("pw");
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  // Room for a few dozen more descriptors in this process, then fill it with connections, so
  // that the server's accept fails for want of descriptors.
  int highest = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ::close(highest);
  rlimit low = saved;
  low.rlim_cur = static_cast<rlim_t>(highest + 40);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> clients;
  for (int i = 0; i < 200; i++) {
    int fd = Connect(server->Port());
    if (fd < 0) break;
    clients.push_back(fd);
  }
  for (int fd : clients) ::close(fd);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  EXPECT_GT(clients.size(), 10u);
  EXPECT_TRUE(testsupport::Eventually([&] { return Send(url, kStat).status == 200; }, std::chrono::seconds(20)));
}

TEST_F(Rpc, ATakenPortIsAClearError) {
  Open("pw");
  ServerOptions o;
  o.port = server->Port();
  o.log = [](const std::string&) {};
  auto second = Server::Start(Dispatcher::New(app, mgr), o);
  ASSERT_FALSE(second.ok());
  EXPECT_NE(second.error().message().find("couldn't start remote control on port " + std::to_string(o.port)),
            std::string::npos)
      << second.error().message();
}

}  // namespace
}  // namespace corvel::rpc
