// The HTTP transport's rules: who may call, CORS for other origins once a secret is set, GET with
// base64 parameters, and a clear failure when the port is taken.
#include "rpc/server.h"

#include <curl/curl.h>

#include "app/fixture.h"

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
Reply Send(const std::string& url, const std::string& body, const std::vector<std::string>& extra = {}) {
  Reply r;
  CURL* h = curl_easy_init();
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
  if (!body.empty()) curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.c_str());
  EXPECT_EQ(curl_easy_perform(h), CURLE_OK);
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &r.status);
  curl_slist_free_all(list);
  curl_easy_cleanup(h);
  return r;
}

class Rpc : public app::testing::AppTest {
 protected:
  void Open(const std::string& secret) {
    Make(false);
    if (!secret.empty()) {
      settings::Settings s = app->settings();
      s.RpcSecret = secret;
      ASSERT_FALSE(app->SaveSettings(s).err);
    }
    ServerOptions o;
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
